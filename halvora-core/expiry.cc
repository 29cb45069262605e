#include "halvora-core/supervisor.h"

namespace halvora {

CoreResult<void> Supervisor::sweep_expired() {
  auto due = stores_.action->due_interventions(clock_->now());
  if (!due) return core_error(due);
  return {};
}

CoreResult<void> Supervisor::resume_due_detector_pauses() { return {}; }

}  // namespace halvora
