// How a supervision turn gets its access: the server installs a turn
// authority, which opens one credential per turn and takes it back once the
// turn is over.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "halvora-supervisor-api/access.h"
#include "halvora-types/ids.h"

namespace halvora {

// One turn's access and the action that ends it. The action runs exactly
// once: on `revoke`, or when the turn is dropped without it, also while an
// exception unwinds.
class OpenedTurn {
 public:
  OpenedTurn(std::shared_ptr<TurnAccess> access, std::move_only_function<void()> revoke);
  OpenedTurn(OpenedTurn&& other) noexcept;
  OpenedTurn& operator=(OpenedTurn&& other) noexcept;
  ~OpenedTurn();

  const std::shared_ptr<TurnAccess>& access() const { return access_; }

  // Ends the turn's access now and lets go of it.
  void revoke() &&;

 private:
  void run_revoke() noexcept;

  std::shared_ptr<TurnAccess> access_;
  std::optional<std::move_only_function<void()>> revoke_;
};

class TurnAuthority {
 public:
  virtual ~TurnAuthority() = default;
  virtual OpenedTurn open(const PrintId& print_id) = 0;
};

// The access of a turn opened without an authority: no pass is ever issued.
class NoAccess : public TurnAccess {
 public:
  // "this supervisor issues its turns no credential", as the harness being unavailable.
  std::expected<TurnPass, SupervisorError> issue(const TurnSession& session) override;
};

}  // namespace halvora
