/*
 * Charges filament for prints the printer counted but the supervisor never settled. A pass reads
 * the printer's per-file success and failure counts, compares them with the stored tallies,
 * subtracts the prints settled since the last look, and turns the rest into charges, unverified
 * marks on spools and events. The free functions do the arithmetic without touching any store,
 * while the Supervisor methods fetch the data, hold the turns and write the result. Each file adds
 * to one shared batch, which goes to the filament store in a single call after the last file
 * succeeds.
 */
#include "halvora-core/unobserved.h"

#include <algorithm>

#include "halvora-core/supervisor.h"

namespace halvora {
namespace {

// False means the sum overflowed, and out must then not be used.
bool add(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}
bool sub(std::int64_t a, std::int64_t b, std::int64_t& out) {
  return !__builtin_sub_overflow(a, b, &out);
}

// What grew beyond the old count and the settled prints, raised to 0.
bool unseen(std::int64_t old_count, std::int64_t new_count, std::int64_t settled,
            std::int64_t& out) {
  std::int64_t grown = 0;
  if (!sub(new_count, old_count, grown) || !sub(grown, settled, out)) return false;
  out = std::max<std::int64_t>(out, 0);
  return true;
}

}  // namespace

namespace unobserved {

// Negative counts, or counts whose sum overflows, disqualify a file. Callers drop it from the
// pass, so no new tally is written for it.
bool usable(const FileFacts& file) {
  std::int64_t total = 0;
  return file.successes >= 0 && file.failures >= 0 && add(file.successes, file.failures, total);
}

// Returns completed prints first and all other outcomes second. An entry settled exactly at since
// still counts, and without since the whole history of the name does.
std::pair<std::int64_t, std::int64_t> settled_since(std::span<const SettledPrint> entries,
                                                    std::string_view name,
                                                    const std::optional<Timestamp>& since) {
  std::pair<std::int64_t, std::int64_t> counts{0, 0};
  for (const auto& entry : entries) {
    if (entry.file_name != name) continue;
    if (since && entry.settled_at < *since) continue;
    ++(entry.outcome == PrintOutcome::kCompleted ? counts.first : counts.second);
  }
  return counts;
}

// Numbers the unseen prints so that the last one equals the printer's new total. From 3 successes
// and 1 failure to 5 and 2, with 1 completed print settled, there remain 1 success and 1 failure;
// the total is 7, so they become prints 6 and 7. An overflow yields an empty list.
std::vector<UnseenPrint> unseen_between(std::int64_t old_successes, std::int64_t old_failures,
                                        std::int64_t new_successes, std::int64_t new_failures,
                                        std::int64_t settled_completed,
                                        std::int64_t settled_other) {
  std::int64_t successes = 0, failures = 0, count = 0, total = 0, first = 0;
  if (!unseen(old_successes, new_successes, settled_completed, successes) ||
      !unseen(old_failures, new_failures, settled_other, failures) ||
      !add(successes, failures, count) || !add(new_successes, new_failures, total) ||
      !sub(total, count, first) || !add(first, 1, first) ||
      count > unobserved::kMostUnseenPerPass) {
    return {};
  }
  std::vector<UnseenPrint> prints;
  prints.reserve(static_cast<std::size_t>(count));
  // The counts do not tell the real order of the prints, so successes take the lower numbers and
  // failures follow.
  for (std::int64_t i = 0; i < count; ++i) {
    prints.push_back({first + i, i < successes ? PrintOutcome::kCompleted : PrintOutcome::kFailed});
  }
  return prints;
}

// Without filament facts any spool may have been used, so all are returned. Otherwise only spools
// on a tool whose length exceeds the threshold qualify. The pointers refer into the caller's span
// and must not outlive it.
std::vector<const SpoolRecord*> spools_for(const FileFacts& file,
                                           std::span<const SpoolRecord> spools) {
  std::vector<const SpoolRecord*> fed;
  if (!file.filament) {
    for (const auto& spool : spools) fed.push_back(&spool);
    return fed;
  }
  const ToolLengths lengths = accounting::lengths_of(*file.filament);
  for (const auto& spool : spools) {
    if (!spool.loaded_on_tool) continue;
    auto length = lengths.find(*spool.loaded_on_tool);
    if (length != lengths.end() && length->second > accounting::kFedThresholdMm) {
      fed.push_back(&spool);
    }
  }
  return fed;
}

}  // namespace unobserved

PrinterResult<std::vector<FileFacts>> Supervisor::read_printed_files() {
  return printer_->printed_files();
}

// Observes the job and settles open prints under one printer turn, held until return. A failed
// observation gives an empty list, not an error; a failed settlement is passed on.
CoreResult<std::vector<PrintId>> Supervisor::settle_with_printer() {
  auto printer_turn = printer_turn_.acquire(own_key_);
  auto observed = observe_job();
  if (!observed) return {};
  auto settled = settle_open_prints(*observed);
  if (!settled) return std::unexpected(settled.error());
  return std::move(settled->closed);
}

CoreResult<std::vector<EventRecord>> Supervisor::account_unobserved_prints() {
  // The tallies are as of before the read: a print settled after it is
  // taken off this pass and, should the printer count it only next pass,
  // again then.
  const Timestamp now = clock_->now();
  // Read before the lock: a slow printer holds up no spool command.
  auto files = read_printed_files();
  if (!files) return core_error(files);
  // Held to the end of the pass, so the tallies read next and the batch written last belong to the
  // same turn.
  auto ledger_turn = filament_turn_.acquire(own_key_);

  auto stored = stores_.filament->file_tallies();
  if (!stored) return core_error(stored);
  std::vector<const FileFacts*> usable;
  for (const auto& file : *files) {
    if (unobserved::usable(file)) usable.push_back(&file);
  }

  // The first pass ever only learns the counts: what ran before is nobody's.
  if (stored->empty()) {
    std::vector<FileTally> baseline;
    for (const FileFacts* file : usable) {
      baseline.push_back(
          {file->name.text(), file->origin, 0, file->successes, file->failures, now});
    }
    auto written = stores_.filament->account_tallies(std::move(baseline), {}, {}, {});
    if (!written) return core_error(written);
    return std::move(*written);
  }

  auto spools = stores_.filament->loaded_spools();
  if (!spools) return core_error(spools);
  auto entries = settlements_of(*files);
  if (!entries) return std::unexpected(entries.error());

  // Any error below returns before the write, so no tally moves forward without its charges, marks
  // and events.
  UnobservedBatch batch;
  for (const FileFacts* file : usable) {
    auto tally = std::ranges::find_if(*stored, [&](const FileTally& t) {
      return t.file_name == file->name.text() && t.origin == file->origin;
    });
    // A file with no tally is compared against zero counts, with every settled print of its name
    // subtracted.
    const FileTally* found = tally == stored->end() ? nullptr : &*tally;
    if (auto accounted = account_file(*file, found, *entries, *spools, now, batch); !accounted) {
      return std::unexpected(accounted.error());
    }
  }
  auto written =
      stores_.filament->account_tallies(std::move(batch.tallies), std::move(batch.charges),
                                        std::move(batch.mutations), std::move(batch.events));
  if (!written) return core_error(written);
  return std::move(*written);
}

CoreResult<std::vector<SettledPrint>> Supervisor::settlements_of(std::span<const FileFacts> files) {
  auto prints = stores_.print->prints();
  if (!prints) return core_error(prints);
  std::vector<SettledPrint> entries;
  for (const auto& print : *prints) {
    // A print counts against the name on every origin: the store keeps no
    // origin.
    if (!print.file_name || std::ranges::none_of(files, [&](const FileFacts& file) {
          return file.name.text() == *print.file_name;
        })) {
      continue;
    }
    auto settlement = stores_.filament->print_settlement(print.id);
    if (!settlement) return core_error(settlement);
    if (!*settlement) continue;
    entries.push_back({*print.file_name, (*settlement)->settled_at, (*settlement)->outcome});
  }
  return entries;
}

CoreResult<void> Supervisor::account_file(const FileFacts& file, const FileTally* stored,
                                          std::span<const SettledPrint> entries,
                                          std::span<const SpoolRecord> spools, Timestamp now,
                                          UnobservedBatch& batch) {
  const std::string& name = file.name.text();
  std::uint32_t generation = 0;
  std::int64_t old_successes = 0, old_failures = 0;
  auto [settled_completed, settled_other] = unobserved::settled_since(
      entries, name, stored ? std::optional(stored->observed_at) : std::nullopt);
  const auto fed = unobserved::spools_for(file, spools);
  bool account_prints = true;

  if (stored) {
    // One falling counter is enough to mean a reset, even if the other grew.
    if (file.successes < stored->successes || file.failures < stored->failures) {
      // The printer's history of the file was reset. Prints settled since
      // the last look cannot be told apart from unwatched ones, so none is
      // accounted then; otherwise the new count is all unwatched.
      generation = stored->generation + 1;
      const bool settled_any = settled_completed + settled_other > 0;
      const auto disposition =
          settled_any ? RebaselineDisposition::kUnverified : RebaselineDisposition::kAccounted;
      auto event =
          draft_of(std::nullopt, kinds::system_source(),
                   FileTallyRebaselinedPayload{name, file.origin, stored->generation, generation,
                                               stored->successes, stored->failures, file.successes,
                                               file.failures, disposition});
      if (!event) return std::unexpected(event.error());
      batch.events.push_back(std::move(*event));
      // Old counts stay 0 after a reset, so with nothing settled a file going from 5 successes to
      // 2 yields prints 1 and 2.
      settled_completed = settled_other = 0;
      if (settled_any) {
        account_prints = false;
        for (const SpoolRecord* spool : fed) {
          auto mark =
              mark_of(spool->id, UnverifiedReason{UnverifiedReason::TallyReset{name, file.origin}},
                      std::nullopt);
          if (!mark) return std::unexpected(mark.error());
          batch.mutations.push_back(std::move(*mark));
        }
      }
    } else {
      generation = stored->generation;
      old_successes = stored->successes;
      old_failures = stored->failures;
    }
  }

  const std::optional<Timestamp> printed_at =
      file.last_print ? std::optional(file.last_print->at) : std::nullopt;
  const ToolLengths lengths =
      file.filament ? accounting::lengths_of(*file.filament) : ToolLengths{};
  const auto unseen =
      account_prints ? unobserved::unseen_between(old_successes, old_failures, file.successes,
                                                  file.failures, settled_completed, settled_other)
                     : std::vector<UnseenPrint>{};
  for (const UnseenPrint& print : unseen) {
    const bool completed = print.outcome == PrintOutcome::kCompleted;
    bool charged = false;
    if (completed && file.filament) {
      for (const auto& [tool, length] : lengths) {
        if (length <= accounting::kFedThresholdMm) continue;
        // The generation is part of the key because print numbers start again after a reset; print
        // 1 of generation 0 and print 1 of generation 1 stay distinct.
        const Feed feed{ChargeKey{ChargeKey::Unobserved{file.origin, name, generation,
                                                        print.print_number, tool}},
                        length, ChargeMethod::kUnobservedEstimate, length};
        auto charge = charge_of(feed, accounting::spool_on_tool(spools, tool), batch.figures,
                                kinds::system_source());
        if (!charge) return std::unexpected(charge.error());
        // The charge is kept even when it names no spool, but the event reports charged only if at
        // least one tool's charge has one.
        charged = charged || charge->spool_id.has_value();
        batch.charges.push_back(std::move(*charge));
      }
    } else {
      // A failed print, or one without filament facts, has no length to charge, so the spools it
      // may have used are marked unverified instead.
      for (const SpoolRecord* spool : fed) {
        auto mark = mark_of(
            spool->id,
            UnverifiedReason{UnverifiedReason::UnaccountedPrint{name, printed_at.value_or(now)}},
            std::nullopt);
        if (!mark) return std::unexpected(mark.error());
        batch.mutations.push_back(std::move(*mark));
      }
    }
    auto event = draft_of(std::nullopt, kinds::system_source(),
                          UnaccountedPrintPayload{name, printed_at, completed, charged});
    if (!event) return std::unexpected(event.error());
    batch.events.push_back(std::move(*event));
  }

  // Added even when no print was unseen, since its time becomes the starting point for counting
  // settled prints on the next pass.
  batch.tallies.push_back({name, file.origin, generation, file.successes, file.failures, now});
  return {};
}

}  // namespace halvora
