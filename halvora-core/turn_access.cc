#include "halvora-core/turn_access.h"

#include <utility>

namespace halvora {

OpenedTurn::OpenedTurn(std::shared_ptr<TurnAccess> access,
                       std::move_only_function<void()> revoke)
    : access_(std::move(access)), revoke_(std::move(revoke)) {}

OpenedTurn::OpenedTurn(OpenedTurn&& other) noexcept
    : access_(std::move(other.access_)), revoke_(std::exchange(other.revoke_, std::nullopt)) {}

OpenedTurn& OpenedTurn::operator=(OpenedTurn&& other) noexcept {
  if (this != &other) {
    run_revoke();
    access_ = std::move(other.access_);
    revoke_ = std::exchange(other.revoke_, std::nullopt);
  }
  return *this;
}

OpenedTurn::~OpenedTurn() { run_revoke(); }

void OpenedTurn::revoke() && {
  run_revoke();
  access_.reset();
}

void OpenedTurn::run_revoke() noexcept {
  // Taken out first, so the action cannot run twice, even if it throws.
  auto action = std::exchange(revoke_, std::nullopt);
  if (!action || !*action) return;
  try {
    (*action)();
  } catch (...) {
    // A revoke that fails cannot be retried from here; the access it guards
    // is dropped with the turn all the same.
  }
}

std::expected<TurnPass, SupervisorError> NoAccess::issue(const TurnSession&) {
  return std::unexpected(SupervisorError{
      SupervisorError::Unavailable{"this supervisor issues its turns no credential"}});
}

}  // namespace halvora
