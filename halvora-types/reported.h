// Inclusive ranges and reported figures.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/schema.h"
#include "codec/source.h"

namespace halvora {

// A writer's refusal: a value that has no faithful JSON form.
struct WriteError {
  std::string detail;

  const std::string& message() const { return detail; }

  friend bool operator==(const WriteError&, const WriteError&) = default;
};

// An inclusive interval. It holds no invariant: whoever accepts a range from
// outside checks that its bounds are finite and ordered, if it needs them so.
struct Range {
  static constexpr std::string_view kSchemaName = "Range";

  double min = 0;
  double max = 0;

  bool contains(double v) const { return min <= v && v <= max; }

  codec::Node to_json() const;
  // From an object of `min` and `max`, or an array of the two.
  static codec::Read<Range> read(codec::Source& source);
  static codec::Value schema(codec::SchemaBuilder& builder);

  friend bool operator==(const Range&, const Range&) = default;
};

// A figure as the printer reported it, flagged when it lies outside what the
// reporter accepts as plausible. Written only, never read back.
struct Reported {
  double value = 0;
  bool out_of_range = false;

  // Refuses a value that is not finite: writing it as null would read back as
  // a figure the source did not report.
  std::expected<codec::Node, WriteError> to_json() const;

  friend bool operator==(const Reported&, const Reported&) = default;
};

}  // namespace halvora
