/*
 * Bounds, sums, writes and reads the figures a turn reports as spent. Throughout, an absent figure
 * stays distinct from a zero: it is skipped in the sum and left out of the JSON. `within_reason`
 * drops implausible figures one by one and keeps the rest, while `read` checks only the form of
 * the values and does not apply those bounds.
 */
#include "halvora-supervisor-api/spend.h"

#include <cmath>

#include <fmt/format.h>

namespace halvora {
namespace {

using codec::Presence;
// The order matters: `read` switches on the position in this table.
constexpr codec::Field kFields[] = {
    {"input_tokens", Presence::kOptional},      {"output_tokens", Presence::kOptional},
    {"cache_read_tokens", Presence::kOptional}, {"cache_write_tokens", Presence::kOptional},
    {"cost_usd", Presence::kOptional},
};
constexpr codec::RecordShape kShape{"struct TurnUsage", kFields};

// Clears a figure above the bound and notes it when a list is given. The bound itself is kept:
// 1000000000000 stays, 1000000000001 goes.
void keep_tokens(std::optional<std::uint64_t>& figure, std::string_view kind,
                 std::vector<std::string>* left_out) {
  if (!figure || *figure <= kMostTurnTokens) return;
  if (left_out) left_out->push_back(fmt::format("{} tokens written {}", kind, *figure));
  figure.reset();
}

}  // namespace

TurnUsage within_reason(TurnUsage usage, std::vector<std::string>* left_out) {
  if (usage.cost_usd) {
    const double cost = *usage.cost_usd;
    // A cost of -0 is nothing spent, and is kept as 0.
    if (cost == 0) usage.cost_usd = 0.0;
    // `isfinite` is needed for NaN, which compares false with both bounds and would otherwise
    // pass. A cost of exactly 1000 is kept.
    if (!std::isfinite(cost) || cost < 0 || cost > kMostTurnCostUsd) {
      if (left_out) left_out->push_back(fmt::format("a cost written {}", cost));
      usage.cost_usd.reset();
    }
  }
  keep_tokens(usage.input_tokens, "input", left_out);
  keep_tokens(usage.output_tokens, "output", left_out);
  keep_tokens(usage.cache_read_tokens, "cache read", left_out);
  keep_tokens(usage.cache_write_tokens, "cache write", left_out);
  return usage;
}

bool TurnUsage::empty() const {
  return !input_tokens && !output_tokens && !cache_read_tokens && !cache_write_tokens && !cost_usd;
}

std::optional<std::uint64_t> TurnUsage::tokens() const {
  // Starts absent, so a reported 0 gives 0 while no report gives nothing. 1200, 80, 30000 and 5
  // add up to 31285. Figures that went through `within_reason` sum to at most four times
  // `kMostTurnTokens`, far below the type's limit.
  std::optional<std::uint64_t> sum;
  for (const auto& figure : {input_tokens, output_tokens, cache_read_tokens, cache_write_tokens}) {
    if (figure) sum = sum.value_or(0) + *figure;
  }
  return sum;
}

codec::Node TurnUsage::to_json() const {
  codec::Node node = codec::Node::object();
  if (input_tokens) node.add("input_tokens", *input_tokens);
  if (output_tokens) node.add("output_tokens", *output_tokens);
  if (cache_read_tokens) node.add("cache_read_tokens", *cache_read_tokens);
  if (cache_write_tokens) node.add("cache_write_tokens", *cache_write_tokens);
  if (cost_usd) node.add("cost_usd", *cost_usd);
  return node;
}

codec::Read<TurnUsage> TurnUsage::read(codec::Source& source) {
  TurnUsage usage;
  const auto u64 = [](codec::Source& s) { return s.u64(); };
  auto done = source.record(kShape, [&](std::size_t field, codec::Source& value) {
    switch (field) {
      case 0: return codec::optional(usage.input_tokens, value, u64);
      case 1: return codec::optional(usage.output_tokens, value, u64);
      case 2: return codec::optional(usage.cache_read_tokens, value, u64);
      case 3: return codec::optional(usage.cache_write_tokens, value, u64);
      // Index 4, the cost, is the one figure read as a floating-point number.
      default:
        return codec::optional(usage.cost_usd, value, [](codec::Source& s) { return s.f64(); });
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // A record written with -0 (before it was read as 0) reads as 0.
  if (usage.cost_usd == 0.0) usage.cost_usd = 0.0;
  return usage;
}

}  // namespace halvora
