// The result of one filament preflight: for each tool a file needs, whether
// the spool loaded on it holds enough and can be trusted. How the figures and
// verdicts are worked out is the supervisor's; these records only carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-core/records/ids.h"
#include "halvora-core/records/spool.h"
#include "halvora-types/timestamp.h"

namespace halvora {

// A line's verdict, and the check's. No order of severity: weighing one
// against another is the supervisor's business.
enum class PreflightVerdict {
  kPassed,
  kUnchecked,        // the tool has no spool loaded; also a check with no line
  kInsufficient,     // fewer grams than required plus the buffer
  kUnverifiedSpool,  // the spool's figures cannot be relied on
  kNoAnalysis,       // the printer had no analysis of the file
  kOverridden,       // a refusing verdict the request overrode
  kWarned,           // a refusing verdict the spool policy only warns of
};

// "unverified_spool"
std::string_view name(PreflightVerdict verdict);
codec::Node to_json(PreflightVerdict verdict);
// The bare name, or an object whose one member is the name, holding null.
codec::Read<PreflightVerdict> read_preflight_verdict(codec::Source& source);

// One tool's line. Grams are absent when not worked out; one that is not
// finite is written as null and so reads back as absent.
struct PreflightTool {
  std::int64_t tool = 0;
  std::optional<SpoolId> spool_id{};
  std::optional<std::string> spool_name{};
  std::optional<double> required_g{};
  std::optional<double> buffer_g{};
  std::optional<double> remaining_g{};
  // A copy of the loaded spool's marks: why it is unverified.
  std::vector<UnverifiedMark> marks{};
  PreflightVerdict verdict = PreflightVerdict::kUnchecked;

  // Absent members and empty `marks` left out.
  codec::Node to_json() const;
  // `null` for an optional member reads as absent; a missing `marks` as none.
  static codec::Read<PreflightTool> read(codec::Source& source);

  friend bool operator==(const PreflightTool&, const PreflightTool&) = default;
};

// One check of one file.
struct Preflight {
  std::string file_name;               // as the printer names it; not held to file-name rules
  std::vector<PreflightTool> tools{};  // in the order the check produced them
  PreflightVerdict verdict = PreflightVerdict::kUnchecked;
  Timestamp checked_at;

  codec::Node to_json() const;
  // Read back from a print's start event; every member required.
  static codec::Read<Preflight> read(codec::Source& source);

  friend bool operator==(const Preflight&, const Preflight&) = default;
};

}  // namespace halvora
