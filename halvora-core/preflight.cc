/*
 * Weighs the filament a file needs against the spools loaded and decides whether a start may go
 * on. The supervisor reads the file's facts, then the spools, and hands both to the pure rules,
 * which give a verdict per line and the worst of them overall. A start check then asks those lines
 * for a reason to refuse. With none, the caller's decision passes through untouched; otherwise the
 * mode and the actor settle whether the lines are relabelled or the start is rejected.
 */
#include "halvora-core/preflight.h"

#include <algorithm>
#include <utility>

#include "halvora-core/accounting.h"
#include "halvora-core/supervisor.h"

namespace halvora {
namespace {

// Cubic millimetres to cubic centimetres to grams, in that order.
double grams_for(double length_mm, const SpoolRecord& spool) {
  // 12000 mm of 1.75 mm filament at 1.24 g/cm3 comes to about 35.79 g. Another order of operations
  // could change the last bit, and with it the verdict on a spool holding exactly enough.
  const double r = spool.diameter_mm * 0.5;
  return ((length_mm * (3.141592653589793 * r * r)) / 1000) * spool.density_g_cm3;
}

// Leaves the verdict and both figures to the caller; without an analysis the figures stay unset.
PreflightTool spool_line(std::int64_t tool, const SpoolRecord& spool) {
  return PreflightTool{.tool = tool,
                       .spool_id = spool.id,
                       .spool_name = spool.name,
                       .remaining_g = spool.remaining_g,
                       .marks = spool.trust.marks()};
}

// Must name the same verdicts that `refusal` looks for, or a line let through could still refuse
// the start. `unchecked` is not among them, so a tool without a spool holds nothing up.
bool blocks(PreflightVerdict verdict) {
  return verdict == PreflightVerdict::kInsufficient ||
         verdict == PreflightVerdict::kUnverifiedSpool || verdict == PreflightVerdict::kNoAnalysis;
}

// 0 for the worst verdict (`insufficient`) up to 6 for `passed`.
int rank(PreflightVerdict verdict) {
  // Without a default label the compiler can warn of a new verdict left unranked; the return below
  // takes only values outside the enumerators.
  switch (verdict) {
    case PreflightVerdict::kInsufficient:
      return 0;
    case PreflightVerdict::kUnverifiedSpool:
      return 1;
    case PreflightVerdict::kNoAnalysis:
      return 2;
    case PreflightVerdict::kWarned:
      return 3;
    case PreflightVerdict::kOverridden:
      return 4;
    case PreflightVerdict::kUnchecked:
      return 5;
    case PreflightVerdict::kPassed:
      return 6;
  }
  return 6;
}

}  // namespace

PreflightVerdict preflight::overall(std::span<const PreflightTool> tools) {
  // `std::ranges::min` needs at least one element.
  if (tools.empty()) return PreflightVerdict::kUnchecked;
  return std::ranges::min(tools, {}, [](const PreflightTool& t) { return rank(t.verdict); }).verdict;
}

Preflight preflight::judge(std::string file_name, const FileFacts* facts,
                           std::span<const SpoolRecord> spools, const SpoolPolicy& policy,
                           Timestamp now) {
  std::vector<PreflightTool> tools;
  // An analysis that is present but empty stays in this branch and gives no lines; only a missing
  // one falls back to the loaded spools.
  if (facts && facts->filament) {
    for (const auto& [tool, length_mm] : accounting::lengths_of(*facts->filament)) {
      // Negated rather than written as `<=`, so that a NaN length, which compares false, is
      // skipped too.
      if (!(length_mm > accounting::kFedThresholdMm)) continue;
      // The tool is wrapped in an optional so that a spool on no tool cannot match; of two spools
      // on one tool the first is taken.
      const auto spool = std::ranges::find(spools, std::optional(tool), &SpoolRecord::loaded_on_tool);
      if (spool == spools.end()) {
        tools.push_back(PreflightTool{.tool = tool, .verdict = PreflightVerdict::kUnchecked});
        continue;
      }
      PreflightTool line = spool_line(tool, *spool);
      const double required = grams_for(length_mm, *spool);
      // With 10 % and a 5 g minimum, a need of 35.79 g gets 5 g, and one of 357.9 g gets 35.79 g.
      const double buffer = std::max(policy.buffer_percent * required / 100, policy.buffer_min_g);
      line.required_g = required;
      line.buffer_g = buffer;
      // Strictly greater, so exactly enough passes. Shortage is tested before trust: a spool both
      // short and marked reads as short.
      line.verdict = required + buffer > spool->remaining_g ? PreflightVerdict::kInsufficient
                     : spool->trust.is_verified()          ? PreflightVerdict::kPassed
                                                           : PreflightVerdict::kUnverifiedSpool;
      tools.push_back(std::move(line));
    }
  } else {
    for (const auto& spool : spools) {
      if (!spool.loaded_on_tool) continue;
      PreflightTool line = spool_line(*spool.loaded_on_tool, spool);
      line.verdict = spool.trust.is_verified() ? PreflightVerdict::kNoAnalysis
                                               : PreflightVerdict::kUnverifiedSpool;
      tools.push_back(std::move(line));
    }
  }
  // Worked out before `tools` is moved from in the next statement.
  const auto verdict = overall(tools);
  return Preflight{std::move(file_name), std::move(tools), verdict, now};
}

std::optional<RejectionReason> preflight::refusal(const Preflight& checked,
                                                  std::uint64_t waited_s) {
  const auto first_reason = [](const PreflightTool& line) -> std::optional<UnverifiedReason> {
    if (line.marks.empty()) return std::nullopt;
    return line.marks.front().reason;
  };
  // One pass per verdict, worst first, so a short spool on tool 1 is told before a marked one on
  // tool 0. `judge` fills every figure of a short line; the fallbacks only matter for lines built
  // elsewhere.
  for (const auto& line : checked.tools) {
    if (line.verdict != PreflightVerdict::kInsufficient) continue;
    return RejectionReason::InsufficientFilament{.tool = line.tool,
                                                 .spool_id = line.spool_id.value_or(SpoolId()),
                                                 .spool_name = line.spool_name.value_or(""),
                                                 .required_g = line.required_g.value_or(0),
                                                 .buffer_g = line.buffer_g.value_or(0),
                                                 .remaining_g = line.remaining_g.value_or(0),
                                                 .unverified = first_reason(line)};
  }
  for (const auto& line : checked.tools) {
    // `front()` below needs a mark to be there.
    if (line.verdict != PreflightVerdict::kUnverifiedSpool || line.marks.empty()) continue;
    return RejectionReason::UnverifiedSpool{.tool = line.tool,
                                            .spool_id = line.spool_id.value_or(SpoolId()),
                                            .spool_name = line.spool_name.value_or(""),
                                            .reason = line.marks.front().reason};
  }
  if (std::ranges::any_of(checked.tools, [](const PreflightTool& line) {
        return line.verdict == PreflightVerdict::kNoAnalysis;
      })) {
    return RejectionReason::AnalysisUnavailable{checked.file_name, waited_s};
  }
  return std::nullopt;
}

Preflight preflight::let_through(Preflight checked, PreflightVerdict verdict) {
  for (auto& line : checked.tools) {
    // Only the verdict changes; figures and marks stay, so the record still shows what was wrong.
    if (blocks(line.verdict)) line.verdict = verdict;
  }
  checked.verdict = overall(checked.tools);
  return checked;
}

CoreResult<Preflight> Supervisor::preflight(const FileName& file) {
  // A file the printer cannot describe is judged without its analysis; a
  // printer nobody can read is no verdict on the file.
  const auto facts = read_file_facts(file);
  if (!facts && facts.error().unanswered()) return std::unexpected(CoreError(facts.error()));
  auto spools = stores_.filament->loaded_spools();
  if (!spools) return core_error(spools);
  // Before `::` only namespaces and types are looked up, so this finds the namespace and not the
  // member function of the same name. The facts and spools are borrowed for the call alone.
  return preflight::judge(file.text(), facts ? &*facts : nullptr, *spools, config_.spools,
                          clock_->now());
}

CoreResult<Supervisor::StartCheck> Supervisor::start_check(const PrintAction::StartPrint& start,
                                                           PolicyDecision decision) {
  const SpoolPolicy& policy = config_.spools;
  // Switched off, neither the printer nor the store is read.
  if (policy.preflight == PreflightMode::kOff) {
    return StartCheck{Preflight{.file_name = start.file_name.text(),
                                .tools = {},
                                .verdict = PreflightVerdict::kUnchecked,
                                .checked_at = clock_->now()},
                      std::move(decision)};
  }
  auto checked = preflight(start.file_name);
  // A check that could not be made is an error in every other mode, `warn` included.
  if (!checked) return std::unexpected(checked.error());
  auto refused = preflight::refusal(*checked, policy.analysis_wait_seconds);
  if (!refused) return StartCheck{std::move(*checked), std::move(decision)};
  // Comes before the override, so in this mode an operator's override is recorded as `warned`.
  if (policy.preflight == PreflightMode::kWarn) {
    return StartCheck{preflight::let_through(std::move(*checked), PreflightVerdict::kWarned),
                      std::move(decision)};
  }
  // Only the operator stands behind a start the spools may not carry.
  if (start.override_filament_check && start.actor.actor_class() == ActorClass::kOperator) {
    return StartCheck{preflight::let_through(std::move(*checked), PreflightVerdict::kOverridden),
                      std::move(decision)};
  }
  // The lines keep their refusing verdicts, and the rejection replaces whatever decision came in.
  return StartCheck{std::move(*checked), PolicyDecision::rejected(std::move(*refused))};
}

}  // namespace halvora
