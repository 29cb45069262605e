// The one document that says what the supervisor knows of a print: what the
// agent's `context` command and the operator read.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "halvora-core/kinds.h"
#include "halvora-core/records/intervention.h"
#include "halvora-core/records/manifest.h"
#include "halvora-core/records/policy.h"
#include "halvora-core/records/print.h"
#include "halvora-printer-api/snapshot.h"
#include "halvora-types/event.h"

namespace halvora {

// Adds `value` under `name` unless it is absent; fails when it will not render.
template <class T>
std::expected<void, WriteError> add_written(codec::Node& node, std::string name,
                                            const std::optional<T>& value) {
  if (!value) return {};
  auto written = value->to_json();
  if (!written) return std::unexpected(written.error());
  node.add(std::move(name), std::move(*written));
  return {};
}

// Replaces the record's `state` in `print_node` with the printer's while
// the printer's job is the print, still open: "starting", "pausing",
// "resuming" or "cancelling" while the printer is on its way, the state it
// reached once it says so, and beside it `job_state`, the printer's own
// words. Otherwise the record's: the state the print opened in, or how it
// ended.
void add_printers_state(codec::Node& print_node, const PrintRecord& print,
                        const std::optional<JobSnapshot>& job);

// The printer's job as `job`, its `state` the word the printer's own words
// give ("starting" while OctoPrint says Starting), as the print's state reads.
std::expected<void, WriteError> add_job(codec::Node& node, const std::optional<JobSnapshot>& job);

struct PrintContext {
  PrintRecord print;
  std::optional<PrinterSnapshot> printer;  // absent when the read failed
  std::optional<JobSnapshot> job;          // absent when the read failed
  // Why the printer could not be read, when either read failed.
  std::optional<std::string> printer_unread;
  std::optional<JobManifest> manifest;
  EffectiveBounds bounds;
  std::vector<Intervention> interventions;  // active ones, oldest applied first
  std::vector<EventRecord> recent_events;   // newest first
  std::optional<ImageRef> latest_image;     // of the newest recent event with one
  // The person the print waits for, when it does; written within `print`.
  std::optional<PrintWaitingPayload> waiting_for_person{};

  // "the printer could not be read: {why}", when it could not: what `status`
  // and `context` answer, so that a missing printer is never taken for one
  // with nothing to say.
  std::optional<std::string> unread_sentence() const;

  // Members in this order, absent ones left out; fails on a reported figure
  // that is not finite.
  std::expected<codec::Node, WriteError> to_json() const;
};

}  // namespace halvora
