/*
 * Reads JSON objects with free member names, either whole into a map of unread values or one name
 * at a time for the number behind "tool".
 */
#include "halvora-octoprint/reading.h"

namespace halvora::octoprint {

codec::Read<codec::Value::Object> read_free_object(codec::Source& source) {
  codec::Value::Object object;
  auto done = source.map([&](std::string_view name, codec::Source& value) -> codec::Status {
    auto read = value.value();
    if (!read) return std::unexpected(std::move(read.error()));
    object.insert_or_assign(std::string(name), std::move(*read));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return object;
}

std::optional<std::uint64_t> tool_number(std::string_view name, std::uint64_t max) {
  if (!name.starts_with("tool")) return std::nullopt;
  std::string_view digits = name.substr(4);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the sum cannot wrap: with `max` 255 and `value` 25, a 6 is
    // refused (25 > 24) and a 5 gives 255.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace halvora::octoprint
