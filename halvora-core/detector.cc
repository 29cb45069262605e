/*
 * Keeps an entry for each print the detector paused and turns the agent's adjustments of that
 * print into a later resume. An alert enters the print, an adjustment made while the printer is
 * paused arms `adjusted` with a due time, and `resume_due_detector_pauses` takes the due entries
 * out and resumes them. A pause by the agent disarms the entry; a resume or cancel, or the agent's
 * stop, removes it. The table is guarded by `detector_mutex_`, released before events are recorded
 * or actions requested.
 */
#include "halvora-core/detector.h"

#include <fmt/format.h>


#include "halvora-core/supervisor.h"

namespace halvora {

// The views point into this object's own strings, so they hold only while it lives unchanged.
std::vector<std::string_view> DetectorPause::Adjusted::reasons() const {
  std::vector<std::string_view> all{first_reason};
  all.insert(all.end(), later_reasons.begin(), later_reasons.end());
  return all;
}

void Supervisor::note_detector_pause(const PrintId& print_id, const EventId& event_id,
                                     const Detection& verdict) {
  std::lock_guard lock(detector_mutex_);
  auto [it, inserted] = detector_pause_table_.try_emplace(print_id, DetectorPause{
                                                                        .adjusted = std::nullopt,
                                                                        .detector_verdict = verdict,
                                                                        .event_id = event_id,
                                                                    });
  // A repeated alert replaces the verdict and the event id but leaves an armed `adjusted`, with
  // its reasons and due time, as it was.
  if (!inserted) {
    it->second.detector_verdict = verdict;
    it->second.event_id = event_id;
  }
}

bool Supervisor::detector_paused(const PrintId& print_id) const {
  std::lock_guard lock(detector_mutex_);
  return detector_pause_table_.contains(print_id);
}

std::optional<DetectorPause> Supervisor::forget_detector_pause(const PrintId& print_id) {
  std::lock_guard lock(detector_mutex_);
  auto node = detector_pause_table_.extract(print_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::optional<DetectorPause> Supervisor::take_adjusted_detector_pause(const PrintId& print_id) {
  std::lock_guard lock(detector_mutex_);
  auto it = detector_pause_table_.find(print_id);
  // An entry no adjustment has armed stays in the table.
  if (it == detector_pause_table_.end() || !it->second.adjusted) return std::nullopt;
  return std::move(detector_pause_table_.extract(it).mapped());
}

bool Supervisor::withdraw_detector_resume(const PrintId& print_id, std::string_view why) {
  // Copied out under the lock, because the entry may be gone by the time the failure is recorded.
  EventId event_id;
  {
    std::lock_guard lock(detector_mutex_);
    auto it = detector_pause_table_.find(print_id);
    if (it == detector_pause_table_.end() || !it->second.adjusted) return false;
    // Disarms the resume but keeps the entry, so a further adjustment can arm it again.
    it->second.adjusted.reset();
    event_id = it->second.event_id;
  }
  record_port_failure(
      print_id, event_id, PortFailureSite::kDetectorAcknowledgement,
      fmt::format("the print stays paused and its detection unacknowledged: {}", why));
  return true;
}

void Supervisor::follow_the_detectors_pause(const PrintId& print_id, const PrintAction& action,
                                            const PrinterSnapshot* snapshot) {
  if (!detector_paused(print_id)) return;
  const ActionKind kind = action.kind();
  const bool ends_the_pause = kind == ActionKind::kResume || kind == ActionKind::kCancel;
  // Only the agent's adjustments arm a resume. Another actor's resume or cancel drops the entry,
  // and its other actions leave it alone.
  if (action.actor().actor_class() != ActorClass::kAgent) {
    if (ends_the_pause) forget_detector_pause(print_id);
    return;
  }

  const bool paused = snapshot && snapshot->connection.kind() == PrinterState::Kind::kPaused;
  if (action.adjustment() && paused) {
    const Timestamp now = clock_->now();
    const auto later = clock::plus_seconds(now, config_.detector_pause_wait.count());
    // Where no later instant can be given, the resume is due at once.
    const Timestamp resume_at = later ? *later : now;
    std::lock_guard lock(detector_mutex_);
    // Looked up again because the lock was not held since the check at the top.
    auto it = detector_pause_table_.find(print_id);
    if (it == detector_pause_table_.end()) return;
    auto& adjusted = it->second.adjusted;
    if (!adjusted) {
      adjusted = DetectorPause::Adjusted{action.reason(), {}, resume_at};
    } else {
      adjusted->later_reasons.push_back(action.reason());
      // Each adjustment restarts the wait: with a wait of 60 s, adjustments at 0 s and 40 s make
      // the resume due at 100 s.
      adjusted->resume_at = resume_at;
    }
    return;
  }
  if (ends_the_pause) {
    forget_detector_pause(print_id);
    return;
  }
  const auto* acknowledgement = std::get_if<PrintAction::AcknowledgeFailure>(&action.variant());
  if (acknowledgement && acknowledgement->disposition == AcknowledgementDisposition::kStop) {
    forget_detector_pause(print_id);
    return;
  }
  // The agent holding the print itself overrides the resume its earlier
  // adjustment armed.
  if (kind == ActionKind::kPause) {
    withdraw_detector_resume(print_id, "the supervising agent paused the print itself");
  }
}

void Supervisor::resume_due_detector_pauses() {
  const Timestamp now = clock_->now();
  std::vector<std::pair<PrintId, DetectorPause>> due;
  {
    std::lock_guard lock(detector_mutex_);
    for (auto it = detector_pause_table_.begin(); it != detector_pause_table_.end();) {
      const auto& adjusted = it->second.adjusted;
      if (adjusted && adjusted->resume_at <= now) {
        // Due entries leave the table under the lock and are resumed after it, so no second pass
        // can pick up the same one.
        due.emplace_back(it->first, std::move(it->second));
        it = detector_pause_table_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [print_id, pause] : due) resume_detector_pause(print_id, std::move(pause));
}

void Supervisor::resume_detector_pause(const PrintId& print_id, DetectorPause pause) {
  std::string reasons;
  if (pause.adjusted) {
    for (const auto reason : pause.adjusted->reasons()) {
      if (!reasons.empty()) reasons += "; ";
      reasons += reason;
    }
  }
  const PrintAction resume = PrintAction::Resume{
      fmt::format("the detector paused this print and the supervising agent adjusted it while "
                  "paused ({}); resuming so the adjustment takes effect",
                  reasons),
      Actor::System{}};
  auto outcome = request_action(print_id, resume);
  // A resume that was not carried out leaves the detection uncleared.
  if (!outcome || !outcome->execution.carried_out()) return;
  if (auto cleared = vision_->clear_detection(pause.detector_verdict); !cleared) {
    record_port_failure(print_id, pause.event_id, PortFailureSite::kDetectorAcknowledgement,
                        cleared.error().message());
  }
}

}  // namespace halvora
