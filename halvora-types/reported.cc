/*
 * Turns ranges and reported figures into JSON nodes and reads ranges back. Range::read takes its
 * field names and their order from one shared shape, while Range::schema spells the same two
 * required keys again, so a change to one needs the other. Range writes its bounds unchecked;
 * Reported can refuse, and its refusal carries the spelling of the value.
 */
#include "halvora-types/reported.h"

#include <fmt/format.h>

#include <cmath>

namespace halvora {
namespace {

// The position here is the index Range::read gets back: 0 for `min`, 1 for `max`. Swapping the
// entries would swap the bounds.
constexpr codec::Field kRangeFields[] = {{"min"}, {"max"}};
constexpr codec::RecordShape kRangeShape{"struct Range", kRangeFields};

// Expects a value that is not finite: a plain 3.0 would come out as `inf`.
std::string_view non_finite_spelling(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

}  // namespace

codec::Node Range::to_json() const { return codec::Node::object().add("min", min).add("max", max); }

codec::Read<Range> Range::read(codec::Source& source) {
  Range range;
  auto done = source.record(kRangeShape, [&](std::size_t field, codec::Source& value) {
    return codec::assign(field == 0 ? range.min : range.max, value.f64());
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return range;
}

codec::Value Range::schema(codec::SchemaBuilder&) {
  const auto bound = [](std::string_view description) {
    return codec::Value::object(
        {{"type", "number"}, {"format", "double"}, {"description", description}});
  };
  return codec::Value::object({
      {"type", "object"},
      {"description", "An inclusive pair of 64-bit floats."},
      {"properties", codec::Value::object({
                         {"min", bound("The lowest value the range admits, inclusive.")},
                         {"max", bound("The highest value the range admits, inclusive.")},
                     })},
      {"required", codec::Value::array({"min", "max"})},
      {"additionalProperties", false},
  });
}

std::expected<codec::Node, WriteError> Reported::to_json() const {
  if (!std::isfinite(value)) {
    return std::unexpected(WriteError{fmt::format(
        "a non-finite reported value ({}) has no JSON number spelling, and emitting it as `null` "
        "would parse back as a field the source did not report",
        non_finite_spelling(value))});
  }
  return codec::Node::object().add("value", value).add("out_of_range", out_of_range);
}

}  // namespace halvora
