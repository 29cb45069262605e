// Adjustable values: what an adjustment may change, and the key of every map
// of allowed ranges. One text names one adjustable everywhere.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/source.h"

namespace halvora {

inline constexpr std::string_view kAdjustablePattern =
    "^(feedrate|flowrate|bed_target|fan|tool_target:-?[0-9]+)$";

struct AdjustableError {
  std::string detail;

  // "not an adjustable: {detail}"
  std::string message() const;

  friend bool operator==(const AdjustableError&, const AdjustableError&) = default;
};

class Adjustable {
 public:
  // In the order values compare.
  enum class Kind { kFeedrate, kFlowrate, kToolTarget, kBedTarget, kFan };

  static Adjustable feedrate() { return Adjustable(Kind::kFeedrate, 0); }
  static Adjustable flowrate() { return Adjustable(Kind::kFlowrate, 0); }
  static Adjustable tool_target(std::int64_t tool) { return Adjustable(Kind::kToolTarget, tool); }
  static Adjustable bed_target() { return Adjustable(Kind::kBedTarget, 0); }
  static Adjustable fan() { return Adjustable(Kind::kFan, 0); }

  // "feedrate", "flowrate", "tool_target:{n}", "bed_target" or "fan", matched
  // exactly; the tool number may carry a sign and leading zeros.
  static std::expected<Adjustable, AdjustableError> from_str(std::string_view text);

  Kind kind() const { return kind_; }
  // The tool of a `kToolTarget`.
  std::int64_t tool() const { return tool_; }

  std::string to_string() const;

  codec::Node to_json() const { return codec::Node(to_string()); }
  static codec::Read<Adjustable> read(codec::Source& source);
  // Not published as a definition of its own: maps keyed by it use the pattern.
  static codec::Value schema();

  // By kind, then tool targets by tool number.
  friend auto operator<=>(const Adjustable&, const Adjustable&) = default;

 private:
  Adjustable(Kind kind, std::int64_t tool) : kind_(kind), tool_(tool) {}

  Kind kind_;
  std::int64_t tool_;  // zero unless a tool target
};

// A map keyed by adjustables, as a JSON object named by their texts. Written
// straight to text its members keep the map's order; as a value, byte order.
template <class V, class Write>
codec::Node write_adjustable_map(const std::map<Adjustable, V>& map, Write write_value) {
  codec::Node node = codec::Node::object();
  for (const auto& [key, value] : map) node.add(key.to_string(), write_value(value));
  return node;
}

// Reads every member name as an adjustable; of two names of one adjustable
// (tool_target:1, tool_target:01) the later value stays.
template <class V>
codec::Read<std::map<Adjustable, V>> read_adjustable_map(
    codec::Source& source, codec::Read<V> (*read_value)(codec::Source&)) {
  std::map<Adjustable, V> map;
  auto done = source.map([&](std::string_view name, codec::Source& value) -> codec::Status {
    auto key = Adjustable::from_str(name);
    if (!key) return std::unexpected(value.key_refusal(key.error().message()));
    auto read = read_value(value);
    if (!read) return std::unexpected(std::move(read.error()));
    map.insert_or_assign(*key, std::move(*read));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return map;
}

// The schema of a map from adjustables to values of `value_schema`.
codec::Value adjustable_map_schema(codec::Value value_schema);

}  // namespace halvora
