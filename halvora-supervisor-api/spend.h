// What one turn spent, as its agent tool reported it: tokens of each kind and
// the cost, each absent where the tool said nothing of it. A figure the tool
// did not report is never written as zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"

namespace halvora {

struct TurnUsage {
  std::optional<std::uint64_t> input_tokens{};
  std::optional<std::uint64_t> output_tokens{};
  std::optional<std::uint64_t> cache_read_tokens{};
  std::optional<std::uint64_t> cache_write_tokens{};
  std::optional<double> cost_usd{};

  // No figure at all.
  bool empty() const;
  // Every token reported, of each kind; absent when no kind was reported.
  std::optional<std::uint64_t> tokens() const;

  // Only the members reported.
  codec::Node to_json() const;
  // Any subset of the members.
  static codec::Read<TurnUsage> read(codec::Source& source);

  friend bool operator==(const TurnUsage&, const TurnUsage&) = default;
};

// The most one turn is taken to cost or to use of a kind of token. A figure
// beyond it, a negative cost or a cost that is no number is a fault of the
// report, not a spending: counted, one such turn would hold the day's bound
// reached whatever it is raised to.
inline constexpr double kMostTurnCostUsd = 1000;
inline constexpr std::uint64_t kMostTurnTokens = 1'000'000'000'000;

// `usage` without the figures no turn can have; each one left out is named
// in `left_out` as the tool's unreadable figures are ("a cost written
// 1e+308", "input tokens written 1000000000001"), when given.
TurnUsage within_reason(TurnUsage usage, std::vector<std::string>* left_out = nullptr);

// What the adapter learnt of a run, answered or not.
struct TurnSpend {
  // The model the tool says it ran, when it says.
  std::optional<std::string> model{};
  // The tool's own session, when it told one.
  std::optional<std::string> session_id{};
  // Absent when the tool reported nothing.
  std::optional<TurnUsage> usage{};

  friend bool operator==(const TurnSpend&, const TurnSpend&) = default;
};

// The tool a turn runs on and the model it is asked for, as the adapter is configured.
struct TurnTool {
  std::string tool;
  std::optional<std::string> model{};

  friend bool operator==(const TurnTool&, const TurnTool&) = default;
};

}  // namespace halvora
