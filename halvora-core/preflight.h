// Whether the spools loaded on a printer's tools can feed a file: one line
// per tool the file needs, and what such a check makes of a start. Pure rules;
// the supervisor reads the file's facts and the spools and hands them in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "halvora-core/config.h"
#include "halvora-core/records/policy.h"
#include "halvora-core/records/preflight.h"
#include "halvora-core/records/spool.h"
#include "halvora-printer-api/file.h"
#include "halvora-types/timestamp.h"

namespace halvora::preflight {

// The worst of the lines' verdicts; `unchecked` without a line.
PreflightVerdict overall(std::span<const PreflightTool> tools);

// The check of `file_name` against the spools, in the store's order, checked
// at `now`. With the file's analysis, one line per tool it needs; without it,
// one line per loaded spool, since nothing says which of them it needs.
Preflight judge(std::string file_name, const FileFacts* facts,
                std::span<const SpoolRecord> spools, const SpoolPolicy& policy, Timestamp now);

// What the check holds against a start: the first short spool, else the
// first marked one, else the missing analysis, which the start waited
// `waited_s` seconds for.
std::optional<RejectionReason> refusal(const Preflight& checked, std::uint64_t waited_s);

// Every line that would refuse a start marked `verdict` (`overridden` or
// `warned`) instead, and the overall verdict worked out again.
Preflight let_through(Preflight checked, PreflightVerdict verdict);

}  // namespace halvora::preflight
