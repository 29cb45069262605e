#include "halvora-tessary/seccomp.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "halvora-tessary/sandbox.h"
#include "halvora-types/shared_library.h"

namespace halvora {
namespace {

// The soname of libseccomp 2, whose headers the entries' types come from.
constexpr const char* kSoname = "libseccomp.so.2";

struct Library {
  decltype(&::seccomp_init) init;
  decltype(&::seccomp_release) release;
  decltype(&::seccomp_attr_set) attr_set;
  decltype(&::seccomp_rule_add_array) rule_add;
  decltype(&::seccomp_export_bpf) export_bpf;
};

std::expected<Library, std::string> open_library() {
  auto opened = SharedLibrary::open(kSoname);
  if (!opened) {
    return std::unexpected(fmt::format(
        "libseccomp could not be loaded ({}); install the libseccomp2 package", opened.error()));
  }
  Library lib{};
  opened->find(lib.init, "seccomp_init");
  opened->find(lib.release, "seccomp_release");
  opened->find(lib.attr_set, "seccomp_attr_set");
  opened->find(lib.rule_add, "seccomp_rule_add_array");
  opened->find(lib.export_bpf, "seccomp_export_bpf");
  if (!opened->missing().empty()) {
    return std::unexpected(
        fmt::format("the libseccomp installed ({}) has no `{}`", kSoname, opened->missing()));
  }
  return lib;
}

const std::expected<Library, std::string>& loaded() {
  static const std::expected<Library, std::string> library = open_library();
  return library;
}

// The argument of `clone` that holds its flags: the second on s390, whose
// kernel takes the stack first, the first elsewhere.
#if defined(__s390__)
constexpr unsigned int kCloneFlagsArg = 1;
#else
constexpr unsigned int kCloneFlagsArg = 0;
#endif

// A call the filter refuses, and how.
struct Refused {
  const char* name;
  int syscall;
  int error;
};

// Each with the answer a kernel gives where it lacks the call, or a caller
// its privilege: what the caller already handles.
std::vector<Refused> refused_calls() {
  constexpr int kAbsent = ENOSYS;
  constexpr int kPrivileged = EPERM;
  return {
      // The keyrings: shared by every process of a user the host knows.
      {"add_key", SCMP_SYS(add_key), kAbsent},
      {"keyctl", SCMP_SYS(keyctl), kAbsent},
      {"request_key", SCMP_SYS(request_key), kAbsent},
      {"io_uring_setup", SCMP_SYS(io_uring_setup), kAbsent},
      {"io_uring_enter", SCMP_SYS(io_uring_enter), kAbsent},
      {"io_uring_register", SCMP_SYS(io_uring_register), kAbsent},
      {"name_to_handle_at", SCMP_SYS(name_to_handle_at), kAbsent},
      {"perf_event_open", SCMP_SYS(perf_event_open), kPrivileged},
      {"userfaultfd", SCMP_SYS(userfaultfd), kPrivileged},
      {"bpf", SCMP_SYS(bpf), kPrivileged},
      {"open_by_handle_at", SCMP_SYS(open_by_handle_at), kPrivileged},
      {"lookup_dcookie", SCMP_SYS(lookup_dcookie), kPrivileged},
      {"fanotify_init", SCMP_SYS(fanotify_init), kPrivileged},
      {"syslog", SCMP_SYS(syslog), kPrivileged},
      {"setns", SCMP_SYS(setns), kPrivileged},
      // Mounts, old and new.
      {"mount", SCMP_SYS(mount), kPrivileged},
      {"umount2", SCMP_SYS(umount2), kPrivileged},
      {"pivot_root", SCMP_SYS(pivot_root), kPrivileged},
      {"open_tree", SCMP_SYS(open_tree), kPrivileged},
      {"move_mount", SCMP_SYS(move_mount), kPrivileged},
      {"fsopen", SCMP_SYS(fsopen), kPrivileged},
      {"fsconfig", SCMP_SYS(fsconfig), kPrivileged},
      {"fsmount", SCMP_SYS(fsmount), kPrivileged},
      {"fspick", SCMP_SYS(fspick), kPrivileged},
      {"mount_setattr", SCMP_SYS(mount_setattr), kPrivileged},
      {"quotactl", SCMP_SYS(quotactl), kPrivileged},
      {"quotactl_fd", SCMP_SYS(quotactl_fd), kPrivileged},
      {"swapon", SCMP_SYS(swapon), kPrivileged},
      {"swapoff", SCMP_SYS(swapoff), kPrivileged},
      // The machine's own: its kernel, modules, clock and accounting.
      {"reboot", SCMP_SYS(reboot), kPrivileged},
      {"kexec_load", SCMP_SYS(kexec_load), kPrivileged},
      {"kexec_file_load", SCMP_SYS(kexec_file_load), kPrivileged},
      {"init_module", SCMP_SYS(init_module), kPrivileged},
      {"finit_module", SCMP_SYS(finit_module), kPrivileged},
      {"delete_module", SCMP_SYS(delete_module), kPrivileged},
      {"acct", SCMP_SYS(acct), kPrivileged},
      {"settimeofday", SCMP_SYS(settimeofday), kPrivileged},
      {"clock_settime", SCMP_SYS(clock_settime), kPrivileged},
      {"stime", SCMP_SYS(stime), kPrivileged},
      {"vhangup", SCMP_SYS(vhangup), kPrivileged},
      {"iopl", SCMP_SYS(iopl), kPrivileged},
      {"ioperm", SCMP_SYS(ioperm), kPrivileged},
      // Long gone from the kernel, or never on this architecture: ignored
      // where libseccomp knows no number for them.
      {"uselib", SCMP_SYS(uselib), kAbsent},
      {"ustat", SCMP_SYS(ustat), kAbsent},
      {"sysfs", SCMP_SYS(sysfs), kAbsent},
      {"_sysctl", SCMP_SYS(_sysctl), kAbsent},
      {"create_module", SCMP_SYS(create_module), kAbsent},
      {"get_kernel_syms", SCMP_SYS(get_kernel_syms), kAbsent},
      {"query_module", SCMP_SYS(query_module), kAbsent},
      {"nfsservctl", SCMP_SYS(nfsservctl), kAbsent},
      {"vm86", SCMP_SYS(vm86), kAbsent},
      {"vm86old", SCMP_SYS(vm86old), kAbsent},
  };
}

// The personas `personality` is refused: all but Linux's own (0), 32-bit
// (PER_LINUX32, 8), a 2.6 version number (UNAME26, 0x20000), both
// together, and the query (0xffffffff), as container engines allow. One
// comparison a rule, as libseccomp takes: an odd persona with any other
// bit clear (every allowed one but the query is even), an even one with a
// bit outside the allowed flags set, and any beyond 32 bits.
std::vector<scmp_arg_cmp> foreign_personas() {
  constexpr scmp_datum_t kAllowedFlags = 0x20008;
  constexpr scmp_datum_t kQuery = 0xffffffff;
  const auto masked = [](scmp_datum_t mask, scmp_datum_t value) {
    return scmp_arg_cmp{.arg = 0, .op = SCMP_CMP_MASKED_EQ, .datum_a = mask, .datum_b = value};
  };
  std::vector<scmp_arg_cmp> refused;
  for (unsigned int bit = 1; bit < 32; ++bit) {
    const scmp_datum_t one = scmp_datum_t{1} << bit;
    refused.push_back(masked(1 | one, 1));
    if ((one & kAllowedFlags) == 0) refused.push_back(masked(1 | one, one));
  }
  refused.push_back(scmp_arg_cmp{.arg = 0, .op = SCMP_CMP_GT, .datum_a = kQuery, .datum_b = 0});
  return refused;
}

// libseccomp's failures are negated errno values.
std::string said(int failed) { return std::strerror(failed < 0 ? -failed : failed); }

}  // namespace

std::expected<std::string, std::string> user_namespace_filter_program() {
  const auto& lib = loaded();
  if (!lib) return std::unexpected(lib.error());
  const scmp_filter_ctx filter = lib->init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return std::unexpected(std::string("libseccomp could not start a filter"));
  struct Release {
    const Library& lib;
    scmp_filter_ctx filter;
    ~Release() { lib.release(filter); }
  } release{*lib, filter};
  // A call through another of the kernel's interfaces (32-bit, x32) would
  // pass by every rule below, which name this one's numbers: no agent needs
  // one. Older kernels can end only the thread.
  if (lib->attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS) < 0) {
    (void)lib->attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL);
  }
  const auto with_new_user = [](unsigned int arg) {
    return scmp_arg_cmp{.arg = arg,
                        .op = SCMP_CMP_MASKED_EQ,
                        .datum_a = CLONE_NEWUSER,
                        .datum_b = CLONE_NEWUSER};
  };
  const std::array<scmp_arg_cmp, 1> unshare_user = {with_new_user(0)};
  const std::array<scmp_arg_cmp, 1> clone_user = {with_new_user(kCloneFlagsArg)};
  struct Rule {
    const char* name;
    int syscall;
    std::uint32_t action;
    const scmp_arg_cmp* args;
    unsigned int count;
  };
  std::vector<Rule> rules = {
      {"unshare", SCMP_SYS(unshare), SCMP_ACT_ERRNO(EPERM), unshare_user.data(), 1},
      {"clone", SCMP_SYS(clone), SCMP_ACT_ERRNO(EPERM), clone_user.data(), 1},
      {"clone3", SCMP_SYS(clone3), SCMP_ACT_ERRNO(ENOSYS), nullptr, 0},
  };
  // What no agent tool needs and container engines refuse too: kernel
  // interfaces a program runs without, each refused as a kernel without it
  // (ENOSYS) or a caller without the privilege (EPERM) is answered, on
  // which programs fall back (libuv from io_uring to its threads). The
  // keyrings would also let a turn leave keys to the next where the agent
  // runs as a user the host shares (`nobody`).
  for (const Refused& refused : refused_calls()) {
    const auto error = static_cast<std::uint32_t>(refused.error);
    rules.push_back({refused.name, refused.syscall, SCMP_ACT_ERRNO(error), nullptr, 0});
  }
  // `personality` only for the personas programs ask for (Linux, 32-bit,
  // a 2.6 version number) and the query: another would turn off the
  // randomised layout of what the agent runs, say.
  const std::vector<scmp_arg_cmp> persona_refusals = foreign_personas();
  for (const scmp_arg_cmp& refused : persona_refusals) {
    rules.push_back({"personality", SCMP_SYS(personality), SCMP_ACT_ERRNO(EPERM), &refused, 1});
  }
  // No System V segment larger than the sandbox's own limits allow, as a
  // turn's IPC namespace with the kernel's limits (a container's read-only
  // /proc/sys) would make one: "Invalid argument", as above `shmmax`.
  const std::array<scmp_arg_cmp, 1> large_segment = {scmp_arg_cmp{
      .arg = 1, .op = SCMP_CMP_GT, .datum_a = kSandboxShmBytes, .datum_b = 0}};
  rules.push_back({"shmget", SCMP_SYS(shmget), SCMP_ACT_ERRNO(EINVAL), large_segment.data(), 1});
  for (const Rule& rule : rules) {
    if (const int failed = lib->rule_add(filter, rule.action, rule.syscall, rule.count, rule.args);
        failed < 0) {
      return std::unexpected(
          fmt::format("libseccomp could not add the rule for `{}`: {}", rule.name, said(failed)));
    }
  }
  tessary::UniqueFd out(::memfd_create("halvora-filter", MFD_CLOEXEC));
  if (out.get() < 0) {
    return std::unexpected(fmt::format("no memory file for the filter: {}", std::strerror(errno)));
  }
  if (const int failed = lib->export_bpf(filter, out.get()); failed < 0) {
    return std::unexpected(fmt::format("libseccomp could not write the filter: {}", said(failed)));
  }
  auto program = tessary::read_all(out.get());
  if (!program) {
    return std::unexpected(fmt::format("the filter could not be read back: {}", program.error().message()));
  }
  return std::move(*program);
}

std::expected<std::shared_ptr<const tessary::UniqueFd>, std::string> sealed_filter_file(
    std::string_view program) {
  tessary::UniqueFd file(::memfd_create("halvora-filter", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (file.get() < 0) {
    return std::unexpected(fmt::format("no memory file for the filter: {}", std::strerror(errno)));
  }
  if (auto written = tessary::write_all(file.get(), program); !written) {
    return std::unexpected(fmt::format("the filter could not be written: {}", written.error().message()));
  }
  // Sealed, it is what every launch reads, in a copy of its own (see
  // `tessary::Command::passed_fds`).
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return std::unexpected(fmt::format("the filter could not be sealed: {}", std::strerror(errno)));
  }
  return std::make_shared<const tessary::UniqueFd>(std::move(file));
}

}  // namespace halvora
