// The rules every filament write of the core shares: how per-tool lengths are
// summed, which spool is on a tool, how much a tool fed beyond what a print's
// ledger holds and under which segment, how millimetres become grams, and the
// three ledger writes (a charge, a pending charge, a spool mark) with the
// events that announce them. The rules only build records; the filament store
// writes a whole batch of them in one transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "halvora-core/clock.h"
#include "halvora-core/error.h"
#include "halvora-core/records/charge.h"
#include "halvora-core/records/ids.h"
#include "halvora-core/records/print.h"
#include "halvora-core/records/spool.h"
#include "halvora-core/store.h"
#include "halvora-printer-api/file.h"
#include "halvora-printer-api/snapshot.h"
#include "halvora-types/event.h"
#include "halvora-types/file_name.h"

namespace halvora {

// Millimetres of filament per tool, by tool ascending.
using ToolLengths = std::map<std::int64_t, double>;

// Filament a tool fed that is still to be charged or pended.
struct Feed {
  ChargeKey key;
  double length_mm = 0;
  ChargeMethod method = ChargeMethod::kSlicerEstimate;
  std::optional<double> analysed_length_mm{};  // the tool's length in the file's analysis
  std::optional<FilePosition> position{};
  std::optional<std::string> note{};

  friend bool operator==(const Feed&, const Feed&) = default;
};

// The running remaining weight of each spool one accounting pass debited; a
// spool it has not debited has its stored figure. Made afresh for every pass.
class Figures {
 public:
  double now(const SpoolRecord& spool) const;
  // The spool's figure before and after; never clamped, so it may go below 0.
  std::pair<double, double> debit(const SpoolRecord& spool, double grams);

 private:
  std::map<SpoolId, double> running_;
};

// The file's analysed filament per tool and the printer's facts of the file.
struct FileAnalysis {
  std::optional<ToolLengths> lengths{};
  std::optional<FileFacts> facts{};
};

namespace accounting {

// What the ledger already holds for one print: its own charges, in the
// store's order, and the pending charges that name it.
struct PrintLedger {
  std::vector<ChargeRecord> charges;
  std::vector<PendingCharge> pending;

  // Every tool with a charge or a pending charge.
  std::set<std::int64_t> tools() const;
  // The segment the tool's next write is keyed to: one past the highest
  // print-keyed segment charged or pended on it, 0 when there is none.
  std::uint32_t open_segment(std::int64_t tool) const;
  // The spool the tool's latest segment was charged to.
  std::optional<SpoolId> last_spool(std::int64_t tool) const;
  // Millimetres charged and pended on the tool, whatever their keys.
  double booked_mm(std::int64_t tool) const;
};

// Lengths measured for a print up to some point, and how.
struct Extrusion {
  ToolLengths lengths;
  ChargeMethod method = ChargeMethod::kSlicerEstimate;
  std::optional<std::string> note{};

  friend bool operator==(const Extrusion&, const Extrusion&) = default;
};

// A tool has fed something new only beyond this many millimetres.
inline constexpr double kFedThresholdMm = 0.000001;

// Sums per tool, skipping negative tools and lengths that are negative or
// not finite (-0.0 counts as 0), and leaving out a tool whose sum overflows.
ToolLengths lengths_of(std::span<const ToolFilament> filament);

// Where the print is in its file, when the job is its running one (printing
// or paused, of its file or of any file when the print names none) and
// reports a position of 0 or more. A size of 0 or less is left out.
std::optional<FilePosition> position_from(const JobSnapshot& job, const PrintRecord& print,
                                          Timestamp observed_at);

// The print's file name, when it is one the printer can be asked for.
std::optional<FileName> file_of(const PrintRecord& print);

// The first unretired spool loaded on the tool; failing that, of the retired
// ones naming it, the one updated last (the later in the list on a tie).
const SpoolRecord* spool_on_tool(std::span<const SpoolRecord> spools, std::int64_t tool);

// The reasons of the spool's marks, in their order.
std::vector<UnverifiedReason> marks_of(const SpoolTrust& trust);

// Whether a filament change nobody confirmed was signalled on the spool
// during this print, or during any print.
bool holds_change_mark(const SpoolRecord& spool, const PrintId& print_id);
bool holds_any_change_mark(const SpoolRecord& spool);

// What the tool fed beyond the ledger, keyed to its open segment; none when
// that is not above the threshold. `analysed` gives the feed its analysed
// length (0 for a tool it does not name).
std::optional<Feed> feed_to(const PrintId& print_id, std::int64_t tool, const PrintLedger& ledger,
                            const Extrusion& extrusion, const std::optional<FilePosition>& position,
                            const std::optional<ToolLengths>& analysed);

// What decides how a print ended.
struct Ending {
  std::optional<std::int64_t> size_bytes{};  // the file's, from the printer's facts
  PrinterState state;
  std::optional<JobSnapshot> job{};
  std::optional<FileName> file{};  // the print's
  std::optional<FilePosition> position{};  // the print's last
  // The printer records the file finished since the print opened.
  bool printer_recorded_finish = false;
  // A cancel of the print was carried out.
  bool cancelled = false;

  // Completed when the position reached the file's end, the job of its file
  // reports it whole, or the printer recorded it finished; otherwise
  // cancelled when a cancel was carried out, failed in an error or offline
  // state, and cancelled in any other.
  PrintOutcome outcome() const;
};

// What a print's settlement read before it writes.
struct Closing {
  std::optional<ToolLengths> analysed{};
  std::optional<FilePosition> position{};
  std::optional<Extrusion> figures{};  // what to charge up to
  // The print was never seen running and did not complete: its spools get a
  // mark whatever is charged.
  bool uncharged = false;
  PrintOutcome outcome = PrintOutcome::kCompleted;
};

// A settlement's ledger writes, each in ascending tool order.
struct ClosingWrites {
  std::vector<Charge> charges;
  std::vector<Pend> pends;
  std::vector<SpoolMutation> mutations;
};

// The writes that close a print's ledger on `tools` and on every tool the
// figures name. Without figures nothing is charged and each tool's spool is
// marked; with them each tool's feed is charged to its spool, pended when an
// unconfirmed change on that spool (or, with no spool, on the spool its
// last segment went to) leaves the feeding spool unknown, or charged to no
// spool. Any builder's failure drops the whole batch.
CoreResult<ClosingWrites> closing_writes(Clock& clock, const PrintId& print_id,
                                         std::set<std::int64_t> tools, const Closing& closing,
                                         std::span<const SpoolRecord> spools,
                                         const PrintLedger& ledger);

// π × (d × 0.5) × (d × 0.5) × length ÷ 1000 × density, in that order.
double grams_of(const SpoolRecord& spool, double length_mm);

// The draft of an event the filament accounting raises, received at `at`;
// fails only when the payload will not render.
template <EventPayload P>
CoreResult<EventDraft> draft_at(Timestamp at, std::optional<PrintId> print_id, EventSource source,
                                const P& payload) {
  auto draft = EventDraft::of(std::move(source), payload, at, std::move(print_id));
  if (!draft) return std::unexpected(CoreError(draft.error()));
  return std::move(*draft);
}

// The three ledger writes, each with its event, at the clock's reading.
//
// A charge of the feed to the spool, debiting `figures` by its grams; with
// no spool, a charge of the length alone.
CoreResult<Charge> charge_of(Clock& clock, const Feed& feed, const SpoolRecord* spool,
                             Figures& figures, const EventSource& source);
// The feed waiting for a spool, announced for `print_id` by the system.
CoreResult<Pend> pend_of(Clock& clock, const Feed& feed, const PrintId& print_id);
// The spool marked unverified for `reason`, announced by the system.
CoreResult<SpoolMutation> mark_of(Clock& clock, const SpoolId& spool_id, UnverifiedReason reason,
                                  std::optional<PrintId> print_id);

}  // namespace accounting
}  // namespace halvora
