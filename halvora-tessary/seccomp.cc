#include "halvora-tessary/seccomp.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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
  const Rule rules[] = {
      {"unshare", SCMP_SYS(unshare), SCMP_ACT_ERRNO(EPERM), unshare_user.data(), 1},
      {"clone", SCMP_SYS(clone), SCMP_ACT_ERRNO(EPERM), clone_user.data(), 1},
      {"clone3", SCMP_SYS(clone3), SCMP_ACT_ERRNO(ENOSYS), nullptr, 0},
  };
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
