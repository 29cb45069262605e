/*
 * Keeps a long-running server per pool entry and lets several processes share it through leases.
 * An entry is a private directory with the record `server.json`, a `leases` directory and a
 * `.lock` file. `acquire` locks the entry, reconciles it, reuses or starts a server and writes a
 * lease; a release deletes the lease and reconciles again, which starts the idle clock or stops
 * the server. A stored pid counts only together with its identity, the process's start time,
 * because pids are reused. Nothing here runs in the background, so an idle server ends at a
 * reconciliation after its limit.
 */
#include "tessary-core/io/server_pool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "tessary-core/domain/text.h"
#include "tessary-core/io/atomic.h"
#include "tessary-core/io/process.h"
#include "tessary-core/io/state.h"
#include "tessary-core/io/warnings.h"

namespace tessary::server_pool {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a server gets to end after SIGTERM before its group is killed.
constexpr auto kStopGrace = 3s;
// The pause between two looks in `wait_gone`; a wait can overrun its limit by about this much.
constexpr auto kStopPoll = 20ms;

IoError io_error(std::error_code code, std::string text) { return {code, std::move(text)}; }

IoError private_directory_refused(const fs::path& dir, std::error_code code) {
  return io_error(code, fmt::format("the server pool directory `{}` is {}; remove it or point the "
                                    "pool elsewhere",
                                    path_text(dir), code.message()));
}

// The server children this process started, so that they are reaped.
struct Spawned {
  // Guards `pids` between threads that start, stop or reap servers. It is not held during a wait:
  // the one `waitpid` made under it uses WNOHANG.
  std::mutex mutex;
  std::vector<pid_t> pids;
};
Spawned& spawned() {
  static Spawned list;
  return list;
}

// Tells whether the server is our own child and takes it off the list. From then on
// `reap_finished` no longer collects it, so the caller has to wait for it or put it back.
bool remove_spawned(pid_t pid) {
  Spawned& list = spawned();
  std::lock_guard lock(list.mutex);
  const auto found = std::find(list.pids.begin(), list.pids.end(), pid);
  if (found == list.pids.end()) return false;
  list.pids.erase(found);
  return true;
}

// The state letter and start time of a process, from the fields after the
// last ")" of its stat file (the name may hold anything).
struct ProcStat {
  char state;
  std::string start_time;
};
std::optional<ProcStat> proc_stat(pid_t pid) {
  auto fd = UniqueFd::open(fmt::format("/proc/{}/stat", pid), O_RDONLY);
  if (!fd) return std::nullopt;
  auto read = read_all(fd->get());
  if (!read) return std::nullopt;
  const std::string& text = *read;
  // Searched from the back: a process named `a) R` contains a `)` of its own, and the first one
  // would cut the line inside the name.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const std::vector<std::string_view> fields = split_whitespace(std::string_view(text).substr(close + 1));
  // The first field after the name is number 3 of the stat line, so index 19 is number 22, the
  // start time. It stays text because it is only compared.
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  return ProcStat{fields[0][0], std::string(fields[19])};
}

// Signal 0 delivers nothing and only checks that the pid exists and may be signalled. A zombie
// passes, which is why `is_same_process` asks for the identity as well.
bool accepts_signals(pid_t pid) { return ::kill(pid, 0) == 0; }

// Alive and still the process the identity was taken from.
bool is_same_process(pid_t pid, std::string_view identity) {
  if (!accepts_signals(pid)) return false;
  const std::optional<std::string> now = process_identity(pid);
  return now && *now == identity;
}

struct LeaseHolder {
  std::uint32_t pid;
  std::string identity;
};

// The order matters: readers get a field's position in this table, so `pid` is 0 and `identity` is
// 1.
constexpr codec::Field kHolderFields[] = {{"pid"}, {"identity"}};
constexpr codec::RecordShape kHolderShape{"struct LeaseHolder", kHolderFields, true};
// The positions are the case numbers in `ServerRecord::read`; a field added or moved here has to
// be added or moved there too.
constexpr codec::Field kRecordFields[] = {{"pid"},
                                          {"identity"},
                                          {"argv"},
                                          {"address"},
                                          {"idle_since", codec::Presence::kOptional}};
constexpr codec::RecordShape kRecordShape{"struct ServerRecord", kRecordFields, true};

codec::Read<std::uint32_t> read_pid(codec::Source& source) {
  auto pid = source.u32();
  // To `kill`, 0 means the caller's own process group and not a process, so such a pid is refused
  // on reading.
  if (pid && *pid == 0) return std::unexpected(source.refusal("0 is not a process id"));
  return pid;
}

codec::Read<std::string> read_identity(codec::Source& source) {
  auto identity = source.string();
  // `process_identity` never gives an empty text, so an empty one could match no process.
  if (identity && identity->empty()) {
    return std::unexpected(source.refusal("a process identity must not be empty"));
  }
  return identity;
}

codec::Read<LeaseHolder> read_holder(codec::Source& source) {
  LeaseHolder holder{};
  auto done = source.record(kHolderShape, [&](std::size_t field, codec::Source& v) {
    if (field == 0) return codec::assign(holder.pid, read_pid(v));
    return codec::assign(holder.identity, read_identity(v));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return holder;
}

// `start` takes `argv.front()` without a check and relies on this test, made when a plan is built.
// A first word of blanks counts as no program.
bool valid_argv(std::span<const std::string> argv) {
  return !argv.empty() && !trim(argv.front()).empty();
}

// This process's pid and identity, for its leases.
std::optional<LeaseHolder> own_identity() {
  const pid_t pid = ::getpid();
  std::optional<std::string> identity = process_identity(pid);
  if (pid <= 0 || !identity) return std::nullopt;
  return LeaseHolder{static_cast<std::uint32_t>(pid), std::move(*identity)};
}

// A fresh version 7 UUID in its simple form.
std::string uuid7_simple() {
  std::uint8_t bytes[16];
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Bytes 0 to 5 take the low 48 bits of the millisecond clock, highest byte first: i = 0 shifts
  // by 40 and i = 5 by 0. Ids of a later millisecond therefore sort later.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  std::size_t got = 0;
  // `getrandom` may deliver fewer bytes than asked for, so the loop continues behind those already
  // filled.
  while (got < 10) {
    const ssize_t n = ::getrandom(bytes + 6 + got, 10 - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // The upper half of byte 6 becomes the version and the top two bits of byte 8 the variant, the
  // rest staying random: 0xab turns into 0x7b, and 0xff into 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x70);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::expected<void, IoError> write_lease(const fs::path& file, const LeaseHolder& holder) {
  codec::Node node = codec::Node::object().add("pid", unsigned{holder.pid}).add("identity", holder.identity);
  // O_EXCL fails on a name that exists, so a lease never overwrites another one.
  auto fd = open_regular(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return std::unexpected(IoError::of(fd.error()));
  if (auto written = write_all(fd->get(), codec::compact(node)); !written) {
    return std::unexpected(IoError::of(written.error()));
  }
  // Closing is checked too, since some file systems report a failed write only then.
  if (auto closed = fd->close(); !closed) return std::unexpected(IoError::of(closed.error()));
  return {};
}

// A missing, unreadable or malformed file all read as no lease, and `count_live_leases` then
// deletes it. Leases are written and counted under the entry's lock, so one still being written is
// not taken for a broken one.
std::optional<LeaseHolder> read_lease(const fs::path& file) {
  auto fd = open_regular(file, O_RDONLY);
  if (!fd) return std::nullopt;
  auto text = read_all(fd->get());
  if (!text) return std::nullopt;
  auto holder = codec::from_text<LeaseHolder>(*text, &read_holder);
  if (!holder) return std::nullopt;
  return std::move(*holder);
}

// Live leases of the entry; the files of the others are deleted.
std::size_t count_live_leases(const fs::path& entry) {
  std::error_code error;
  std::size_t live = 0;
  // If `leases` does not exist yet, the error code form gives an empty range and the count is 0.
  for (const fs::directory_entry& file : fs::directory_iterator(entry / "leases", error)) {
    const std::optional<LeaseHolder> holder = read_lease(file.path());
    // A holder that died without releasing is found here: its pid is gone or now shows another
    // start time.
    if (holder && is_same_process(static_cast<pid_t>(holder->pid), holder->identity)) {
      ++live;
    } else {
      fs::remove(file.path(), error);
    }
  }
  return live;
}

// Waits until the process has ended, up to `limit`: our own child is reaped,
// another process is watched until it is gone or no longer the same one.
bool wait_gone(pid_t pid, std::string_view identity, bool own_child,
               std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // An ended child remains a zombie until it is waited for, so `waitpid` both detects the end
    // and clears it away. ECHILD means there is nothing left to wait for, which counts as ended.
    if (own_child) {
      int status = 0;
      const pid_t waited = ::waitpid(pid, &status, WNOHANG);
      if (waited == pid || (waited < 0 && errno == ECHILD)) return true;
    } else if (!is_same_process(pid, identity)) {
      return true;
    }
    // Tested after the look at the process, so even a limit of zero gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStopPoll);
  }
}

// The process's command line as the argument vector it was started with.
std::optional<std::vector<std::string>> command_line_of(pid_t pid) {
  auto fd = UniqueFd::open(fmt::format("/proc/{}/cmdline", pid), O_RDONLY);
  if (!fd) return std::nullopt;
  auto text = read_all(fd->get());
  if (!text) return std::nullopt;
  std::vector<std::string> argv;
  std::string_view rest = *text;
  // Each argument ends with a NUL, so `a`, NUL, NUL, `b`, NUL gives `a`, an empty argument and
  // `b`, with no extra empty one at the end.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    argv.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return argv;
}

bool owned_by_us(pid_t pid) {
  struct stat st {};
  // A pid without a /proc entry fails the `stat` and counts as not ours.
  return ::stat(fmt::format("/proc/{}", pid).c_str(), &st) == 0 && st.st_uid == ::getuid();
}

// Stops the recorded server, which the caller has checked is still the
// recorded process: SIGTERM to its group and itself, a bounded wait, then
// SIGKILL to the group. Never waits without end.
void stop_server(const ServerRecord& record) {
  const auto pid = static_cast<pid_t>(record.pid);
  // Taken off the list first, so that a concurrent `reap_finished` cannot collect the child during
  // the stop. Until it is waited for, its pid cannot pass to another process.
  const bool own_child = remove_spawned(pid);
  const StopSignal target = stop_signal_for(record, own_child);
  if (target == StopSignal::kNone) {
    warn("the pool record names process {}, which is not a server the "
         "pool started; it was left alone and the record forgotten",
         pid);
    return;
  }
  // A negative pid addresses the whole group of that number.
  const auto signal = [&](int number) {
    if (target == StopSignal::kGroup) ::kill(-pid, number);
    ::kill(pid, number);
  };
  signal(SIGTERM);
  // Two waits of 3 s bound the stop at about 6 s, during which the caller may hold the entry's
  // lock.
  if (wait_gone(pid, record.identity, own_child, kStopGrace)) return;
  signal(SIGKILL);
  // Only an own child goes back on the list; any other process is reaped by its own parent.
  if (!wait_gone(pid, record.identity, own_child, kStopGrace) && own_child) {
    // Left for a later reaping rather than blocking under the entry's lock.
    Spawned& list = spawned();
    std::lock_guard lock(list.mutex);
    list.pids.push_back(pid);
  }
}

void forget_record(const fs::path& entry) {
  std::error_code ignored;
  fs::remove(entry / "server.json", ignored);
}

// Runs under the entry's lock and succeeds only once `server.json` names the new server. The
// server works in the entry directory.
std::expected<ServerRecord, IoError> start(const fs::path& entry, const LaunchPlan& plan) {
  Command command;
  command.program = plan.argv.front();
  command.args.assign(plan.argv.begin() + 1, plan.argv.end());
  command.env_set = plan.env;
  command.env_remove = plan.env_remove;
  command.cwd = entry;
  auto pid = spawn_detached(command);
  if (!pid) return std::unexpected(std::move(pid.error()));
  if (*pid <= 0) return std::unexpected(io_error(IoKind::kOther, "0 is not a process id"));
  {
    // Listed before the steps that can fail, because `stop_server` recognises the child as our own
    // by this list.
    Spawned& list = spawned();
    std::lock_guard lock(list.mutex);
    list.pids.push_back(*pid);
  }
  std::optional<std::string> identity = process_identity(*pid);
  // An empty identity serves only to stop the child again: for an own child `wait_gone` goes by
  // `waitpid` and does not look at it.
  ServerRecord record{static_cast<std::uint32_t>(*pid), identity.value_or(""), plan.argv,
                      plan.address, std::nullopt};
  if (!identity) {
    // Our own child, unreaped: its pid cannot belong to anyone else yet.
    stop_server(record);
    return std::unexpected(io_error(
        IoKind::kOther, fmt::format("could not read the identity of spawned server pid {}", *pid)));
  }
  if (auto written = write_record(entry, record); !written) {
    // A server the pool does not know of would never be stopped.
    stop_server(record);
    return std::unexpected(std::move(written.error()));
  }
  return record;
}

// Needs the entry's lock. Gives the record of a server that is still running, or none if there was
// none, it has ended or it was stopped here. Dead leases are deleted in each case, even without a
// record.
std::expected<std::optional<ServerRecord>, IoError> reconcile_locked(const fs::path& entry,
                                                                     std::chrono::seconds idle_limit) {
  reap_finished();
  const std::size_t live = count_live_leases(entry);
  std::optional<ServerRecord> record = read_record(entry);
  if (!record) return std::nullopt;
  if (!record->is_running()) {
    // Gone, or its pid now names another process that must not be signalled.
    forget_record(entry);
    return std::nullopt;
  }
  if (live > 0) {
    // A live lease ends the idle period; the file is rewritten only when there is a mark to clear.
    if (record->idle_since) {
      record->idle_since.reset();
      if (auto written = write_record(entry, *record); !written) return std::unexpected(written.error());
    }
    return record;
  }
  const std::int64_t now = unix_seconds_now();
  if (record->idle_since) {
    // With a limit of 60 s and a mark of 1000, the server stays at 1059 (59 < 60) and is stopped
    // at 1060. If the clock was set back, the negative difference is raised to 0 and the server
    // stays.
    if (std::max<std::int64_t>(now - *record->idle_since, 0) < idle_limit.count()) return record;
  } else if (idle_limit.count() > 0) {
    // The first pass that finds no live lease only starts the idle clock. With a limit of 0 this
    // branch is skipped and the server is stopped at once.
    record->idle_since = now;
    if (auto written = write_record(entry, *record); !written) return std::unexpected(written.error());
    return record;
  }
  // The record is deleted after the stop, so it still names the server if this process dies in
  // between.
  stop_server(*record);
  forget_record(entry);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> resolve_root(const std::optional<std::string_view>& root,
                                     const Environment& env) {
  return state_dir(root, "servers", env);
}

// The same pid with another start time is another process. A zombie gets no identity, so a server
// that ended but was not reaped counts as gone.
std::optional<std::string> process_identity(pid_t pid) {
  std::optional<ProcStat> stat = proc_stat(pid);
  if (!stat || stat->state == 'Z' || stat->start_time.empty()) return std::nullopt;
  return std::move(stat->start_time);
}

bool ServerRecord::is_running() const {
  reap_finished();
  return is_same_process(static_cast<pid_t>(pid), identity);
}

// The address is turned into JSON first because it is the one part whose conversion can fail here.
std::expected<std::string, std::string> ServerRecord::render() const {
  auto where = address.to_json();
  if (!where) return std::unexpected(std::move(where.error()));
  codec::Node args = codec::Node::array();
  for (const std::string& arg : argv) args.push(arg);
  codec::Node node = codec::Node::object()
                         .add("pid", unsigned{pid})
                         .add("identity", identity)
                         .add("argv", std::move(args))
                         .add("address", std::move(*where))
                         .add("idle_since", codec::or_null(idle_since));
  return codec::pretty(node) + "\n";
}

codec::Read<ServerRecord> ServerRecord::read(codec::Source& source) {
  ServerRecord record{0, {}, {}, ServerAddress{ServerAddress::Stdio{}}, std::nullopt};
  auto done = source.record(kRecordShape, [&](std::size_t field, codec::Source& v) -> codec::Status {
    switch (field) {
      case 0: return codec::assign(record.pid, read_pid(v));
      case 1: return codec::assign(record.identity, read_identity(v));
      case 2: {
        auto seq = v.seq([&](std::size_t, codec::Source& element) {
          auto arg = element.string();
          if (!arg) return codec::Status(std::unexpected(std::move(arg.error())));
          record.argv.push_back(std::move(*arg));
          return codec::Status();
        });
        // Checked only if the list itself was read, so that an error in one element is not
        // replaced by this one.
        if (seq && !valid_argv(record.argv)) return std::unexpected(v.refusal("a launch argv must name a program"));
        return seq;
      }
      case 3: return codec::assign(record.address, ServerAddress::read(v));
      default: return codec::optional(record.idle_since, v, [](codec::Source& s) { return s.i64(); });
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return record;
}

// No record also covers a file that cannot be read or parsed; a reconciliation then treats the
// entry as having no server.
std::optional<ServerRecord> read_record(const fs::path& entry) {
  auto fd = open_regular(entry / "server.json", O_RDONLY);
  if (!fd) return std::nullopt;
  auto text = read_all(fd->get());
  if (!text) return std::nullopt;
  auto record = codec::from_text<ServerRecord>(*text, &ServerRecord::read);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::expected<void, IoError> write_record(const fs::path& entry, const ServerRecord& record) {
  auto text = record.render();
  if (!text) return std::unexpected(io_error(IoKind::kInvalidData, std::move(text.error())));
  // The temporary name is fixed. That works because the writers here hold the entry's lock, so no
  // two use it at once.
  auto written = replace_file(entry / "server.json", *text, entry / "server.json.tmp", 0600);
  if (!written) return std::unexpected(IoError::of(written.error()));
  return {};
}

std::vector<std::string> render(std::span<const std::string> argv_template,
                                const ServerAddress& address) {
  const std::string text = address.text();
  std::vector<std::string> out;
  out.reserve(argv_template.size());
  for (const std::string& element : argv_template) {
    std::string rendered;
    std::string_view rest = element;
    // `x{address}y` with the address text `S` becomes `xSy`; 9 is the length of the marker.
    // Inserted text is not searched again, so an address that contains the marker cannot cause a
    // loop.
    for (std::size_t at; (at = rest.find("{address}")) != std::string_view::npos;) {
      rendered.append(rest.substr(0, at)).append(text);
      rest.remove_prefix(at + 9);
    }
    out.push_back(rendered.append(rest));
  }
  return out;
}

std::expected<LaunchPlan, IoError> LaunchPlan::make(std::string_view program, const ServeCommand& serve,
                                                    std::span<const std::string> extra,
                                                    ServerAddress address, EnvPairs env) {
  if (address.transport() != serve.transport) {
    return std::unexpected(io_error(
        IoKind::kInvalidInput, fmt::format("a `{}` address cannot back a server declared as `{}`",
                                           name(address.transport()), name(serve.transport))));
  }
  // The plan keeps the template with its markers beside the rendered argv, because `backs` has to
  // render it again with another address. The extra arguments go last.
  std::vector<std::string> argv_template{std::string(program)};
  for (const std::string_view arg : serve.serve_args) argv_template.emplace_back(arg);
  for (const std::string_view arg : serve.address_args) argv_template.emplace_back(arg);
  argv_template.insert(argv_template.end(), extra.begin(), extra.end());
  std::vector<std::string> argv = render(argv_template, address);
  if (!valid_argv(argv)) {
    return std::unexpected(io_error(IoKind::kInvalidInput, "a launch argv must name a program"));
  }
  return LaunchPlan{std::move(argv), std::move(argv_template), std::move(env), std::move(address), {}};
}

// A running server may use another address than this plan would, so the template is rendered with
// the recorded address before comparing. A different program, flag or extra argument makes the
// plans differ; the environment is not recorded and plays no part.
bool LaunchPlan::backs(const ServerRecord& record) const {
  return record.address.transport() == address.transport() &&
         render(argv_template, record.address) == record.argv;
}

// The directory is created and checked before `.lock` is opened in it. Nothing here deletes the
// lock file: a process holding the old file and one opening a new file of that name would not
// exclude each other.
std::expected<EntryLock, IoError> EntryLock::acquire(const fs::path& entry) {
  if (auto made = create_private_directories(entry); !made) {
    return std::unexpected(IoError::of(made.error()));
  }
  if (auto checked = check_private_directory(entry); !checked) {
    return std::unexpected(private_directory_refused(entry, checked.error()));
  }
  auto fd = open_regular(entry / ".lock", O_WRONLY | O_CREAT, 0600);
  if (!fd) return std::unexpected(IoError::of(fd.error()));
  if (auto locked = lock_exclusive(fd->get()); !locked) {
    return std::unexpected(IoError::of(locked.error()));
  }
  return EntryLock(std::move(*fd));
}

EntryLock::~EntryLock() {
  // Does nothing when no descriptor is held, as after a move.
  if (fd_.get() >= 0) (void)unlock(fd_.get());
}

std::expected<std::optional<ServerRecord>, IoError> reconcile(const fs::path& entry,
                                                              std::chrono::seconds idle_limit) {
  // Held until the return, so other users of the lock see the whole pass as one step.
  auto lock = EntryLock::acquire(entry);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return reconcile_locked(entry, idle_limit);
}

// Works in a fixed order under one lock: reconcile, reuse or start, write the lease, update the
// record. Without the lock, another process could find the server before its lease exists and stop
// it as idle.
std::expected<ServerLease, IoError> acquire(const fs::path& root, std::string_view key,
                                            const LaunchPlan& plan, std::chrono::seconds grace) {
  const fs::path entry = root / key;
  // The root, the entry and its leases are private directories, none of
  // them reached through a link planted at its name.
  for (const fs::path& dir : {root, entry}) {
    if (auto made = create_private_directories(dir); !made) {
      return std::unexpected(IoError::of(made.error()));
    }
    if (auto checked = check_private_directory(dir); !checked) {
      return std::unexpected(private_directory_refused(dir, checked.error()));
    }
  }
  auto lock = EntryLock::acquire(entry);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto made = create_private_directories(entry / "leases"); !made) {
    return std::unexpected(IoError::of(made.error()));
  }
  if (auto checked = check_private_directory(entry / "leases"); !checked) {
    return std::unexpected(private_directory_refused(entry / "leases", checked.error()));
  }

  // Settled before any server is started, so a process that cannot hold a lease leaves no new
  // server behind.
  const std::optional<LeaseHolder> self = own_identity();
  if (!self) {
    return std::unexpected(io_error(IoKind::kUnsupported,
                                    "this process has no readable identity, so it cannot take a pool lease"));
  }
  // Our own lease does not exist yet, so with a grace of 0 and no other holder a running server is
  // stopped here and a fresh one started below.
  auto running = reconcile_locked(entry, grace);
  if (!running) return std::unexpected(std::move(running.error()));

  ServerRecord record;
  if (*running && plan.backs(**running)) {
    record = std::move(**running);
  } else {
    // A server of another plan is left to a later reconciliation.
    if (*running) forget_record(entry);
    auto started = start(entry, plan);
    if (!started) return std::unexpected(std::move(started.error()));
    record = std::move(*started);
  }

  // The UUID keeps apart several leases taken by the same process.
  const fs::path lease_file = entry / "leases" / fmt::format("{}-{}.lease", self->pid, uuid7_simple());
  if (auto written = write_lease(lease_file, *self); !written) return std::unexpected(written.error());
  // A reused server may still carry the idle mark from before this lease. If the record cannot be
  // written, the lease file is removed again, since no `ServerLease` would exist to release it.
  record.idle_since.reset();
  if (auto written = write_record(entry, record); !written) {
    std::error_code ignored;
    fs::remove(lease_file, ignored);
    return std::unexpected(written.error());
  }
  return ServerLease(std::move(record), entry, lease_file, grace);
}

// The duty to release moves along: the source's `held_` turns false, so its destructor leaves the
// lease file alone.
ServerLease::ServerLease(ServerLease&& other) noexcept
    : record_(std::move(other.record_)),
      entry_(std::move(other.entry_)),
      lease_file_(std::move(other.lease_file_)),
      grace_(other.grace_),
      held_(std::exchange(other.held_, false)) {}

ServerLease& ServerLease::operator=(ServerLease&& other) noexcept {
  if (this != &other) {
    // The lease held so far is given up first; once its path is overwritten, nothing in this
    // object could remove the file.
    release();
    record_ = std::move(other.record_);
    entry_ = std::move(other.entry_);
    lease_file_ = std::move(other.lease_file_);
    grace_ = other.grace_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

ServerLease::~ServerLease() { release(); }

void ServerLease::release() {
  // Makes a second call do nothing, so an explicit release may be followed by the destructor.
  if (!std::exchange(held_, false)) return;
  std::error_code ignored;
  // The file goes first, so that the reconciliation no longer counts this lease. If it was the
  // last one, that pass sets the idle mark or, with a grace of 0, stops the server.
  fs::remove(lease_file_, ignored);
  (void)reconcile(entry_, grace_);
}

StopSignal stop_signal_for(const ServerRecord& record, bool own_child) {
  const auto pid = static_cast<pid_t>(record.pid);
  // To `kill`, -1 means every process we may signal, and a recorded pid of 4294967295 turns into
  // -1 here. Process 1 and this process itself are left alone as well.
  if (pid <= 1 || pid == ::getpid()) return StopSignal::kNone;
  const pid_t group = ::getpgid(pid);
  // A failed lookup means there is no such process. One that shares our group is left alone, since
  // a signal to that group would reach this process too.
  if (group < 0 || group == ::getpgrp()) return StopSignal::kNone;
  // Our unreaped child cannot be anyone else; any other process must show
  // that it is the recorded server.
  if (!own_child && !(owned_by_us(pid) && command_line_of(pid) == record.argv)) {
    return StopSignal::kNone;
  }
  // The group is signalled only when the server leads it, that is, when its number equals the pid;
  // otherwise it may hold processes that do not belong to the server.
  return group == pid ? StopSignal::kGroup : StopSignal::kProcess;
}

void reap_finished() {
  Spawned& list = spawned();
  std::lock_guard lock(list.mutex);
  // A child still running answers 0 and stays listed; an ended one answers its pid and is dropped.
  // Asking for the listed pids, not for any child, leaves the exit status of other children, such
  // as jobs, to the code that waits for them.
  std::erase_if(list.pids, [](pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
  });
}

}  // namespace tessary::server_pool
