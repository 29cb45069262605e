// Event intake's records: a print claimed for a supervision turn, and what
// intake answers for one alert.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "halvora-core/inbox.h"
#include "halvora-core/records/print.h"
#include "halvora-printer-api/snapshot.h"
#include "halvora-printer-api/state.h"
#include "halvora-types/event.h"
#include "halvora-vision-api/address.h"
#include "halvora-vision-api/alert.h"

namespace halvora {

// A print claimed for a turn: the arrival that claimed it and those queued
// after it, oldest first, with the events of older ones the queue left out.
struct PendingTurn {
  PrintRecord print;
  Arrival arrival;
  std::vector<Arrival> further{};
  std::vector<EventId> left_out{};
};

// An alert as recorded, with what remains to follow it up; the print, the
// picture and the detection only when the alert names a print.
struct RecordedAlert {
  EventRecord event;
  std::optional<PrintRecord> print{};
  std::optional<WebAddress> image{};
  std::optional<Detection> detection{};
  bool filament_change = false;
};

struct Received {
  std::optional<PendingTurn> turn;  // absent when nothing was claimed
  EventRecord event;                // as the event store returned it
};

// One reading of the printer's job, with the instant it was read.
struct ObservedJob {
  JobSnapshot job;
  Timestamp observed_at;

  bool is_active() const;
  // The job's start, when its printing time is known (present and not negative).
  std::optional<Timestamp> started_at() const;
  // The printing time, known only while the job is printing.
  std::optional<std::int64_t> printing_time_s() const;
};

// What settling the open prints against a job found.
struct SettledPrints {
  std::optional<PrintRecord> running;  // the open print the job stands for
  std::vector<PrintId> closed;         // the prints it closed out
};

// The print listing after the printer's job was adopted.
struct ListedPrints {
  std::vector<PrintRecord> prints;     // a page of the prints, newest opened first
  std::optional<PrintRecord> running;  // the print the printer's job stands for
  bool more = false;                   // older prints follow the page
  std::optional<JobSnapshot> job;      // the printer's job, when it could be read
};

namespace events {
// "operational", "printing", ...; none for a state the printer named itself.
std::optional<std::string> state_name(const PrinterState& state);
// Operational, error or offline: the printer runs no print any more.
bool shows_ended(const PrinterState& state);
}  // namespace events

namespace listing {
// Whether a print may be the job an alert reports: unknown starts match, and
// so does a start no more than 120 whole seconds after the print's.
bool may_have_started_it(const PrintRecord& print, const std::optional<Timestamp>& started);
// "the print reached {}"
std::string reached_reason(const PrinterState& state);
// Why a print the printer's state ended is over, as its outcome tells it
// ("the print was cancelled"); `reached_reason` where the outcome is unknown.
std::string ended_reason(const std::optional<PrintOutcome>& outcome, const PrinterState& state);
// Whether the printer's printing time may still be the recorded job's.
bool may_be_same_job(const PrintRecord& print, const ObservedJob& observed);
// How a reading of the printer's job ends a print: the state to end it with,
// the reason (none when the printer's state ended it: the close-out words it
// from the outcome), and whether its settlement takes the job.
struct Ending {
  PrinterState state;
  std::optional<std::string> reason;
  bool with_job = false;
};
// None while the job may still be the print's, and when the reading cannot
// tell (a state of the printer's own naming, or an active job of no file).
std::optional<Ending> ending_of(const PrintRecord& print, const ObservedJob& observed);
}  // namespace listing

}  // namespace halvora
