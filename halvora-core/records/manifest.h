// What a sliced job declares about itself and about what may be adjusted
// while it prints. The record checks nothing: it may only narrow the safety
// envelope, and the policy works out what that means.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/schema.h"
#include "codec/source.h"
#include "halvora-printer-api/adjustable.h"
#include "halvora-types/reported.h"

namespace halvora {

struct JobManifest {
  static constexpr std::string_view kSchemaName = "JobManifest";

  // As the slicer named it: plain text, not held to the printer's file-name rules.
  std::string file_name;
  std::string material;
  double nozzle_diameter_mm = 0;
  std::string slicer_profile;
  // Held as read: a range need not be ordered nor lie inside the envelope.
  std::map<Adjustable, Range> allowed;
  std::map<std::string, std::string> metadata;

  codec::Node to_json() const;
  // Every member required; an object, or an array of the six in order.
  static codec::Read<JobManifest> read(codec::Source& source);
  static codec::Value schema(codec::SchemaBuilder& builder);

  friend bool operator==(const JobManifest&, const JobManifest&) = default;
};

}  // namespace halvora
