// Helpers shared by the readers of OctoPrint's documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "codec/json.h"
#include "codec/source.h"

namespace halvora::octoprint {

// A record of type T whose members `fill(record, field, value)` reads.
template <class T, class Fill>
codec::Read<T> read_record(codec::Source& source, const codec::RecordShape& shape, Fill fill) {
  T record{};
  auto done = source.record(shape, [&](std::size_t field, codec::Source& value) -> codec::Status {
    return fill(record, field, value);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return record;
}

// An optional member: null leaves `slot` empty.
template <class T, class Reader>
codec::Status maybe(std::optional<T>& slot, codec::Source& source, Reader reader) {
  return codec::optional(slot, source, reader);
}

inline codec::Read<std::string> read_string(codec::Source& s) { return s.string(); }
inline codec::Read<std::int64_t> read_i64(codec::Source& s) { return s.i64(); }
inline codec::Read<double> read_f64(codec::Source& s) { return s.f64(); }
inline codec::Read<bool> read_bool(codec::Source& s) { return s.boolean(); }

// An object of free member names, its values kept unread; of two members of
// one name the later stays. Anything but an object is refused as no map.
codec::Read<codec::Value::Object> read_free_object(codec::Source& source);

// The number of a member named "tool" and a decimal number no larger than
// `max`, one leading "+" and leading zeros allowed.
std::optional<std::uint64_t> tool_number(std::string_view name, std::uint64_t max);

}  // namespace halvora::octoprint
