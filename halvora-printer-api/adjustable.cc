/*
 * Turns adjustables into text and back, and describes them as JSON Schema. Text goes through
 * from_str, which tries the fixed names first and hands whatever follows the tool prefix to
 * parse_tool; read sends a decoded string down the same path. The names are spelled in from_str,
 * in to_string and in the header's pattern, so a new kind has to be added to all three.
 */
#include "halvora-printer-api/adjustable.h"

#include <fmt/format.h>

#include <limits>

#include "codec/refusal.h"

namespace halvora {
namespace {

constexpr std::string_view kToolTargetPrefix = "tool_target:";

// A signed decimal integer: an optional sign, then digits only; the reasons are
// those of the standard integer reader, found scanning left to right.
std::expected<std::int64_t, std::string_view> parse_tool(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  const bool negative = text.front() == '-';
  if (text.front() == '+' || negative) text.remove_prefix(1);
  // A sign with nothing after it gets another reason than empty text, so the two checks stay
  // apart.
  if (text.empty()) return std::unexpected("invalid digit found in string");
  // Accumulated towards the sign, so the smallest value fits.
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    const int digit = c - '0';
    if (negative) {
      // Division truncates towards zero: at -922337203685477580 a digit 8 still passes and gives
      // the minimum, a 9 is refused.
      if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
        return std::unexpected("number too small to fit in target type");
      }
      value = value * 10 - digit;
    } else {
      // Tested before multiplying, because signed overflow is undefined. At 922337203685477580 a
      // digit 7 passes and gives the maximum; for 8 the bound drops to 922337203685477579 and the
      // number is refused.
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return std::unexpected("number too large to fit in target type");
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

std::string AdjustableError::message() const {
  return fmt::format("not an adjustable: {}", detail);
}

std::expected<Adjustable, AdjustableError> Adjustable::from_str(std::string_view text) {
  if (text == "feedrate") return feedrate();
  if (text == "flowrate") return flowrate();
  if (text == "bed_target") return bed_target();
  if (text == "fan") return fan();
  if (text.starts_with(kToolTargetPrefix)) {
    auto tool = parse_tool(text.substr(kToolTargetPrefix.size()));
    if (!tool) {
      return std::unexpected(AdjustableError{
          fmt::format("{} carries no tool number: {}", codec::quote_literal(text), tool.error())});
    }
    return tool_target(*tool);
  }
  return std::unexpected(
      AdjustableError{fmt::format("{} names no adjustable", codec::quote_literal(text))});
}

// Writes the tool number in plain decimal, so a text read as tool_target:+3 or tool_target:003
// comes back as tool_target:3.
std::string Adjustable::to_string() const {
  switch (kind_) {
    case Kind::kFeedrate: return "feedrate";
    case Kind::kFlowrate: return "flowrate";
    case Kind::kToolTarget: return fmt::format("{}{}", kToolTargetPrefix, tool_);
    case Kind::kBedTarget: return "bed_target";
    case Kind::kFan: return "fan";
  }
  return {};
}

codec::Read<Adjustable> Adjustable::read(codec::Source& source) {
  return source.parsed([](const std::string& text) { return from_str(text); });
}

codec::Value Adjustable::schema() {
  return codec::Value::object({
      {"type", "string"},
      {"title", "Adjustable"},
      {"description", "One thing an adjustment may change."},
      {"pattern", kAdjustablePattern},
  });
}

codec::Value adjustable_map_schema(codec::Value value_schema) {
  // Member names that miss the pattern have no schema of their own, and additionalProperties false
  // then rejects them.
  return codec::Value::object({
      {"type", "object"},
      {"patternProperties", codec::Value::object({{kAdjustablePattern, std::move(value_schema)}})},
      {"additionalProperties", false},
  });
}

}  // namespace halvora
