// The report of one supervised run, and the parts its run modes fill: the
// fallback chain, the named session, the batch and control.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/json.h"
#include "tessary-core/domain/control.h"
#include "tessary-core/domain/fallback.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/mode.h"
#include "tessary-core/domain/report.h"

namespace tessary {

struct FallThrough {
  std::string harness;  // the registry id, then the identity once the run names it
  std::optional<std::string> error;
  FallThroughReason reason;

  friend bool operator==(const FallThrough&, const FallThrough&) = default;
};

struct FallbackReport {
  std::vector<FallThrough> fall_through;
  std::optional<std::string> answered_by;
  bool answered_without_work = false;

  friend bool operator==(const FallbackReport&, const FallbackReport&) = default;
};

struct SessionReport {
  std::string name;  // sanitised
  std::optional<std::string> session_id;
  std::string path;
  bool resumed = false;

  friend bool operator==(const SessionReport&, const SessionReport&) = default;
};

struct BatchReport {
  std::size_t prompts = 0;
  bool min_tokens = false;
  bool forked = false;

  friend bool operator==(const BatchReport&, const BatchReport&) = default;
};

// What the control socket of a controlled run saw.
struct ControlReport {
  std::string path;
  ControlMechanism mechanism = ControlMechanism::kClaudeControlRequest;
  std::vector<ControlEvent> events;

  friend bool operator==(const ControlReport&, const ControlReport&) = default;
};

// What a mocked run hands the report once its hooks are taken down.
struct MockReport {
  std::optional<std::string> spy_file;
  std::optional<codec::Value> rules;  // the document as read

  friend bool operator==(const MockReport&, const MockReport&) = default;
};

inline constexpr std::string_view kReportSchemaVersion = "0.9";
inline constexpr std::string_view kDefaultVersion = "0.12.3";

struct RunReport {
  std::string schema_version = std::string(kReportSchemaVersion);
  std::string version = std::string(kDefaultVersion);
  std::string prompt;
  std::vector<std::string> config_sources;
  std::vector<RunResult> results;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> models;
  std::optional<std::string> resume;
  bool fork = false;
  std::optional<SessionReport> session;
  std::optional<FallbackReport> fallback;
  std::optional<MockReport> mock;
  std::optional<std::string> history_path;
  std::optional<ControlReport> control;
  std::optional<codec::Value> schema;
  std::optional<std::uint32_t> schema_max_retries;
  std::optional<BatchReport> batch;
  PermissionMode permission_mode = PermissionMode::kDefault;
  bool bypass = false;
  bool plan = false;

  friend bool operator==(const RunReport&, const RunReport&) = default;
};

// Judges one candidate of a fallback chain: whether the chain goes on.
bool fallback_step(const RunResult& result, bool multi_model, FallbackReport& report);

// 1 when no candidate ended the chain; else the last result decides.
int fallback_exit(std::span<const RunResult> results, bool chain_ended);

// "{harness} [{reason}]" per passed-over candidate.
std::vector<std::string> failure_summary(std::span<const FallThrough> fall_through);

}  // namespace tessary
