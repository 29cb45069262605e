// Long-lived agent-tool servers shared between runs and processes through a
// pool on disk: one private entry directory per server configuration with
// the server's record, a lock file and one lease file per process using it.
// A server nobody leases is stopped once it has stayed idle past its grace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/source.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/server_address.h"
#include "tessary-core/io/environment.h"
#include "tessary-core/io/posix.h"

namespace tessary::server_pool {

// The explicit root when given and non-empty, else the state directory's
// "servers", else none.
std::optional<std::filesystem::path> resolve_root(const std::optional<std::string_view>& root,
                                                  const Environment& env);

// A process's start time after boot, as /proc prints it: it tells a process
// apart from a later one with the same pid. None when the process is gone,
// has exited (a zombie) or its stat file cannot be read.
std::optional<std::string> process_identity(pid_t pid);

struct ServerRecord {
  std::uint32_t pid;
  std::string identity;
  std::vector<std::string> argv;
  ServerAddress address;
  std::optional<std::int64_t> idle_since;  // seconds since 1970

  // Whether the recorded process still runs: alive, and its identity is the
  // recorded one (a reused pid is another process).
  bool is_running() const;

  // Two-space indented JSON and a line end.
  std::expected<std::string, std::string> render() const;
  static codec::Read<ServerRecord> read(codec::Source& source);

  friend bool operator==(const ServerRecord&, const ServerRecord&) = default;
};

std::optional<ServerRecord> read_record(const std::filesystem::path& entry);
std::expected<void, IoError> write_record(const std::filesystem::path& entry,
                                          const ServerRecord& record);

// Every "{address}" in every element replaced by the address's text.
std::vector<std::string> render(std::span<const std::string> argv_template,
                                const ServerAddress& address);

struct LaunchPlan {
  std::vector<std::string> argv;
  std::vector<std::string> argv_template;
  EnvPairs env;
  ServerAddress address;
  std::vector<std::string> env_remove = {};  // unset for the server, over `env`

  // The program, the server mode's arguments, its address arguments, then
  // `extra`; the address must be of the declared transport.
  static std::expected<LaunchPlan, IoError> make(std::string_view program, const ServeCommand& serve,
                                                 std::span<const std::string> extra,
                                                 ServerAddress address, EnvPairs env);

  // Whether this plan started the recorded server.
  bool backs(const ServerRecord& record) const;
};

// The exclusive lock on an entry's ".lock", held while the object lives.
class EntryLock {
 public:
  // Creates the private entry directory, then waits for the lock.
  static std::expected<EntryLock, IoError> acquire(const std::filesystem::path& entry);

  EntryLock(EntryLock&&) noexcept = default;
  EntryLock& operator=(EntryLock&&) noexcept = default;
  ~EntryLock();

 private:
  explicit EntryLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// A claim on a running server; dropping it releases the claim, and the
// last release marks the server idle (or stops it, with no grace).
class ServerLease {
 public:
  ServerLease(ServerRecord record, std::filesystem::path entry, std::filesystem::path lease_file,
              std::chrono::seconds grace)
      : record_(std::move(record)),
        entry_(std::move(entry)),
        lease_file_(std::move(lease_file)),
        grace_(grace) {}
  ServerLease(ServerLease&& other) noexcept;
  ServerLease& operator=(ServerLease&& other) noexcept;
  ServerLease(const ServerLease&) = delete;
  ServerLease& operator=(const ServerLease&) = delete;
  ~ServerLease();

  const ServerRecord& record() const { return record_; }
  const std::filesystem::path& entry() const { return entry_; }
  const std::filesystem::path& lease_file() const { return lease_file_; }

  void release();

 private:
  ServerRecord record_;
  std::filesystem::path entry_;
  std::filesystem::path lease_file_;
  std::chrono::seconds grace_;
  bool held_ = true;
};

// A lease on the entry's server, started detached when none runs for `plan`.
std::expected<ServerLease, IoError> acquire(const std::filesystem::path& root, std::string_view key,
                                            const LaunchPlan& plan, std::chrono::seconds grace);

// Under the entry's lock: clears dead leases, forgets a dead server, marks
// an unleased one idle and stops it once idle longer than `idle_limit`.
// Gives the record of the server still running, if any.
std::expected<std::optional<ServerRecord>, IoError> reconcile(const std::filesystem::path& entry,
                                                              std::chrono::seconds idle_limit);

// What stopping a recorded server may signal. Never a pid of 1 or less, this
// process or a process of its group; nothing when the process cannot be
// shown to be the server this pool started (the same user, and its command
// line the recorded argv, unless it is `own_child`), and its group only when
// that group is its own.
enum class StopSignal { kNone, kProcess, kGroup };
StopSignal stop_signal_for(const ServerRecord& record, bool own_child);

// Collects every server child of this process that has exited.
void reap_finished();

}  // namespace tessary::server_pool
