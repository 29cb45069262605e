// Turn credentials: every supervision turn's agent reaches the HTTP API with
// a bearer credential of its own, scoped to the turn's print. The server keeps
// only the SHA-256 digest of each live credential, in memory; nothing
// survives a restart.
//
// Two locks: each scope's own and the registry's. Issuing takes the scope's
// and, inside it, the registry's; revoking takes the scope's alone, then the
// registry's; admitting takes the registry's alone. A request that acts as a
// turn enters its scope and stays in it until it is answered; revoking waits
// for those inside to leave, so once a revocation returns no request of the
// turn acts any more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "halvora-core/turn_access.h"
#include "halvora-server/credentials/credential.h"
#include "halvora-supervisor-api/access.h"
#include "halvora-types/ids.h"

namespace halvora_server {

class Scope;

// What a live credential was issued for.
struct AdmittedTurn {
  std::string session;
  halvora::PrintId print;
  Digest digest{};

  friend bool operator==(const AdmittedTurn&, const AdmittedTurn&) = default;
};

class Registry {
 public:
  explicit Registry(std::optional<halvora::SocketAddress> server) : server_(std::move(server)) {}

  // The session and print of the live credential with this text, if any.
  std::optional<AdmittedTurn> admit(std::string_view presented) const;

 private:
  friend class Scope;
  friend class TurnCredentials;

  struct Held {
    std::string session;
    halvora::PrintId print;
    std::uint64_t generation = 0;
    std::weak_ptr<Scope> scope;
  };
  struct DigestHash {
    std::size_t operator()(const Digest& d) const;
  };

  void forget(std::uint64_t generation);  // caller holds `mutex_`

  const std::optional<halvora::SocketAddress> server_;
  mutable std::mutex mutex_;
  std::unordered_map<Digest, Held, DigestHash> held_;
  std::atomic<std::uint64_t> next_generation_{0};
};

// A request admitted as a turn, inside its scope until dropped.
class TurnTicket {
 public:
  TurnTicket(TurnTicket&& other) noexcept : scope_(std::move(other.scope_)) {}
  TurnTicket& operator=(TurnTicket&&) = delete;
  ~TurnTicket();

 private:
  friend class TurnCredentials;
  explicit TurnTicket(std::shared_ptr<Scope> scope) : scope_(std::move(scope)) {}

  std::shared_ptr<Scope> scope_;
};

// One opened turn: its access, and the revocation that ends it.
class Scope : public halvora::TurnAccess, public std::enable_shared_from_this<Scope> {
 public:
  Scope(std::shared_ptr<Registry> registry, std::uint64_t generation, halvora::PrintId print)
      : registry_(std::move(registry)), generation_(generation), print_(print) {}

  // Mints a credential for the session, replacing the turn's earlier one.
  std::expected<halvora::TurnPass, halvora::SupervisorError> issue(
      const halvora::TurnSession& session) override;
  // Refuses every later issue, waits for the requests inside the scope to
  // leave, and forgets the turn's credentials.
  void revoke();

  std::uint64_t generation() const { return generation_; }
  const halvora::PrintId& print() const { return print_; }

 private:
  friend class TurnCredentials;
  friend class TurnTicket;

  const std::shared_ptr<Registry> registry_;
  const std::uint64_t generation_;
  const halvora::PrintId print_;

  std::mutex mutex_;
  std::condition_variable left_;
  bool returned_ = false;
  std::size_t inside_ = 0;
};

// The server's turn authority. Copies share one registry.
class TurnCredentials : public halvora::TurnAuthority {
 public:
  explicit TurnCredentials(std::optional<halvora::SocketAddress> server)
      : registry_(std::make_shared<Registry>(std::move(server))) {}

  halvora::OpenedTurn open(const halvora::PrintId& print_id) override;

  std::optional<AdmittedTurn> admit(std::string_view presented) const {
    return registry_->admit(presented);
  }
  // Enters the scope of an admitted credential: none when the credential
  // was revoked or replaced since it was admitted.
  std::optional<TurnTicket> enter(const AdmittedTurn& admitted) const;

  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace halvora_server
