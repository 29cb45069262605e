// One camera image the store keeps as a content-addressed file. Written
// only, from the store's columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/json.h"
#include "halvora-types/ids.h"
#include "halvora-types/timestamp.h"

namespace halvora {

struct ImageRecord {
  ImageId id;
  PrintId print_id;
  EventId event_id;                         // the event it came with
  std::optional<std::string> source_url{};  // where it was fetched from, if anywhere
  Timestamp fetched_at;
  std::string content_type;  // as received
  std::int64_t byte_len = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits
  // Relative to the state directory: "images/{first two digits}/{sha256}".
  std::string relative_path;

  codec::Node to_json() const;

  friend bool operator==(const ImageRecord&, const ImageRecord&) = default;
};

}  // namespace halvora
