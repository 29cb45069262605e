/*
 * Issues, looks up and revokes the per-turn bearer credentials. Opening a turn creates a scope
 * with its own generation number; issuing registers a token's digest under that number, and
 * revoking erases whatever carries it. A request is first admitted by digest, then enters the
 * scope and holds a ticket that delays revocation until it is dropped.
 */
#include "halvora-server/credentials/turn_credentials.h"

#include <cstring>
#include <utility>

namespace halvora_server {
namespace {

std::unexpected<halvora::SupervisorError> refused(std::string detail) {
  return std::unexpected(
      halvora::SupervisorError{halvora::SupervisorError::Unavailable{std::move(detail)}});
}

}  // namespace

// The leading bytes of a SHA-256 digest are already evenly spread, so they serve as the hash
// unmixed. The map still compares whole digests on a collision.
std::size_t Registry::DigestHash::operator()(const Digest& d) const {
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

std::optional<AdmittedTurn> Registry::admit(std::string_view presented) const {
  std::lock_guard lock(mutex_);
  const Digest digest = sha256(presented);
  const auto found = held_.find(digest);
  if (found == held_.end()) return std::nullopt;
  return AdmittedTurn{found->second.session, found->second.print, digest};
}

void Registry::forget(std::uint64_t generation) {
  std::erase_if(held_, [&](const auto& entry) { return entry.second.generation == generation; });
}

// A moved-from ticket holds no scope and must not be counted out twice. The lock is released
// before the `scope_` member goes, so the mutex outlives it.
TurnTicket::~TurnTicket() {
  if (!scope_) return;
  std::lock_guard lock(scope_->mutex_);
  if (--scope_->inside_ == 0) scope_->left_.notify_all();
}

std::expected<halvora::TurnPass, halvora::SupervisorError> Scope::issue(
    const halvora::TurnSession& session) {
  auto token = mint_token();
  if (!token) {
    return refused(
        "no credential could be minted for the turn, because the operating system's random "
        "source refused: " +
        token.error().reason);
  }
  // Taken before the token is moved into the pass, which leaves `token` unusable.
  const Digest digest = sha256(*token);
  auto pass = halvora::TurnPass::make(registry_->server_, std::move(*token));
  if (!pass) return std::unexpected(std::move(pass.error()));

  std::lock_guard scope_lock(mutex_);
  // The scope's lock stays held until the entry is in, so a revocation either is seen here or
  // comes later and erases the entry.
  if (returned_) return refused("the turn this run belongs to has already returned");
  std::lock_guard registry_lock(registry_->mutex_);
  // Must precede the insertion: both entries carry the same generation, so forgetting afterwards
  // would erase the new one.
  registry_->forget(generation_);
  registry_->held_.insert_or_assign(
      digest, Registry::Held{session.name(), print_, generation_, weak_from_this()});
  return pass;
}

void Scope::revoke() {
  {
    std::unique_lock scope_lock(mutex_);
    returned_ = true;
    // Waiting releases the scope's lock, which leaving tickets need. A thread holding a ticket of
    // this scope must not call this, as it would wait for itself.
    left_.wait(scope_lock, [&] { return inside_ == 0; });
  }
  std::lock_guard registry_lock(registry_->mutex_);
  registry_->forget(generation_);
}

halvora::OpenedTurn TurnCredentials::open(const halvora::PrintId& print_id) {
  const std::uint64_t generation = registry_->next_generation_.fetch_add(1);
  auto scope = std::make_shared<Scope>(registry_, generation, print_id);
  // The callback's copy keeps the scope alive until the turn is revoked; the registry holds only a
  // weak pointer.
  return halvora::OpenedTurn(scope, [scope] { scope->revoke(); });
}

std::optional<TurnTicket> TurnCredentials::enter(const AdmittedTurn& admitted) const {
  std::shared_ptr<Scope> scope;
  {
    std::lock_guard lock(registry_->mutex_);
    const auto found = registry_->held_.find(admitted.digest);
    if (found == registry_->held_.end()) return std::nullopt;
    // The registry's lock is dropped before the scope's is taken, since issuing nests them the
    // other way round. Hence the second look-up below.
    scope = found->second.scope.lock();
  }
  if (!scope) return std::nullopt;
  std::lock_guard scope_lock(scope->mutex_);
  if (scope->returned_) return std::nullopt;
  {
    // Issued again since it was looked up: the earlier credential is gone.
    std::lock_guard lock(registry_->mutex_);
    const auto found = registry_->held_.find(admitted.digest);
    if (found == registry_->held_.end() || found->second.generation != scope->generation_) {
      return std::nullopt;
    }
  }
  ++scope->inside_;
  // The temporary ticket is emptied by the move into the result, so its destructor returns early
  // instead of locking the mutex held here.
  return TurnTicket(std::move(scope));
}

}  // namespace halvora_server
