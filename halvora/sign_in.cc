/*
 * Runs an agent tool's own login as a child process at the terminal and passes its exit status
 * back. `sign_in` loads the configuration and hands its values to `sign_in_as`, which looks up the
 * recipe, prepares the tool's directory, announces the login on stderr and calls `run_login`. That
 * one forks, and learns through a pipe whether the program started at all. A login that could not
 * start is an error; one that ran and failed is an ordinary value holding its status.
 */
#include "halvora/sign_in.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "halvora-server/start/config.h"
#include "halvora-tessary/agent_user.h"
#include "halvora-tessary/sign_in.h"
#include "halvora/locations.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace halvora {

namespace {

// The interrupt and quit signals ignored for this object's life.
class IgnoredTerminalSignals {
 public:
  // Each call sets the new disposition and saves the old one, so the destructor restores what was
  // there, whatever it was.
  IgnoredTerminalSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &interrupt_);
    ::sigaction(SIGQUIT, &ignore, &quit_);
  }
  // A copy would restore the old dispositions a second time, possibly while the signals should
  // still be ignored.
  IgnoredTerminalSignals(const IgnoredTerminalSignals&) = delete;
  IgnoredTerminalSignals& operator=(const IgnoredTerminalSignals&) = delete;
  ~IgnoredTerminalSignals() {
    ::sigaction(SIGINT, &interrupt_, nullptr);
    ::sigaction(SIGQUIT, &quit_, nullptr);
  }

 private:
  struct sigaction interrupt_ {};
  struct sigaction quit_ {};
};

// This process's environment with `variable` set to `value`.
std::vector<std::string> environment_with(const std::string& variable, const std::string& value) {
  std::vector<std::string> entries;
  const std::string prefix = variable + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // Drops every earlier entry of the variable, so the one added below is the only one the child
    // can find. The `=` in the prefix keeps longer names: `CODEX_HOME=` does not match
    // `CODEX_HOME_OLD=x`.
    if (!std::string_view(*entry).starts_with(prefix)) entries.emplace_back(*entry);
  }
  entries.push_back(prefix + value);
  return entries;
}

// The pointers borrow the strings' own storage, so `texts` must outlive the result and stay
// unchanged while it is in use. The null at the end is what execve takes as the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// The program as PATH finds it (an unset PATH finds nothing); a name with a
// slash is taken as it is.
std::optional<std::string> on_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  // `/usr/bin::/bin` yields `/usr/bin`, an empty entry that is skipped, then `/bin`. A shell would
  // take the empty entry for the current directory; here it is not searched.
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view directory = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (directory.empty()) continue;
    std::string candidate = std::string(directory) + "/" + program;
    struct stat status;
    // Directories usually carry the execute bit too, so the candidate must also be a regular file.
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// Follows the shell's convention: exit 3 gives 3, and an end by SIGINT, signal 2, gives 130. 255
// is left for a status that is neither.
int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 255;
}

}  // namespace

// Everything that allocates, from the argument lists to the search of PATH, is done before the
// fork, because the child may make only async-signal-safe calls.
std::expected<int, std::string> run_login(const Login& login) {
  // The tool sees its name as the caller gave it in argv[0], not the path found for it.
  std::vector<std::string> argv_texts{login.program};
  argv_texts.insert(argv_texts.end(), login.arguments.begin(), login.arguments.end());
  std::vector<std::string> env_texts = environment_with(login.variable, login.directory.string());
  // Taken only once both lists are complete, as growing them afterwards could move the strings.
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  const auto program = on_path(login.program);
  // Gives the same text a failed exec would for a missing file, without starting a child.
  if (!program) return std::unexpected(std::string(std::strerror(ENOENT)));
  // The child reports a failed exec through this pipe, which a successful
  // exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));

  // In place before the fork, so that an interrupt typed at the terminal cannot end this process
  // while the login handles it. The destructor restores the dispositions on each way out in the
  // parent.
  IgnoredTerminalSignals ignored;
  const pid_t child = ::fork();
  if (child < 0) {
    // Kept at once, since the closes below may change errno.
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::string(std::strerror(error)));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::close(report[0]);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // Exec resets handlers but keeps ignored signals ignored, so what the parent ignores has to be
    // reset by hand. The kernel refuses the change for SIGKILL and SIGSTOP, which are at their
    // default anyway, so results are not looked at.
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
    // The signal mask survives both fork and exec, so it is emptied as well.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    int error = 0;
    // A directory that cannot be entered is reported through the pipe just like a failed exec.
    if (::chdir(login.directory.c_str()) != 0) {
      error = errno;
    } else {
      ::execve(program->c_str(), argv.data(), envp.data());
      // Reached only on failure, since a successful execve does not return.
      error = errno;
    }
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int exec_error = 0;
  ssize_t got;
  // The parent has closed its own writing end; otherwise this read would never see the end of the
  // pipe. A successful exec gives 0 bytes, a failure gives the whole errno value.
  while ((got = ::read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    // The child is already ending; waiting for it here keeps it from staying behind as a zombie.
    // Its 127 is dropped, because the errno value says more.
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::string(std::strerror(exec_error)));
  }

  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0) {
    if (errno != EINTR) return 255;
  }
  return status_of(wait_status);
}


// Checks in order that the tool is known, that its directory can be prepared and that its program
// starts, each failure with its own advice. `config_path` only appears in messages and is not
// opened here.
std::expected<int, Failure> sign_in_as(const std::filesystem::path& config_path,
                                       const std::filesystem::path& state_dir, std::string_view harness) {
  const HarnessSignIn* recipe = HarnessSignIn::of(harness);
  if (recipe == nullptr) {
    std::vector<std::string> supported;
    for (std::string_view identity : HarnessSignIn::supported()) supported.push_back(fmt::format("`{}`", identity));
    return std::unexpected(Failure::of(
        Code::kLocal, fmt::format("`supervisor.harness` in {} is `{}`, and this program signs in only {}. Configure "
                                  "one of those, or sign `{}` in for the service's user by its own means.",
                                  locations::display(config_path), harness, fmt::join(supported, " and "),
                                  harness)));
  }
  auto directory = recipe->prepare(state_dir);
  if (!directory) {
    return std::unexpected(Failure::of(
        Code::kLocal, fmt::format("{} could not be created: {}. Run this as the user the service runs as, which owns "
                                  "`state_dir`.",
                                  locations::display(recipe->directory(state_dir)), directory.error().message())));
  }
  const std::vector<std::string> arguments(recipe->login_args.begin(), recipe->login_args.end());
  // Written and flushed before the login starts, so it stands above the login's own output.
  const std::string notice = stderr_line(fmt::format("signing {} in with `{} {}`, keeping its sign-in in {}", harness,
                                                     recipe->program, fmt::join(arguments, " "),
                                                     locations::display(*directory)));
  (void)std::fwrite(notice.data(), 1, notice.size(), stderr);
  (void)std::fflush(stderr);
  const char* path = std::getenv("PATH");
  const std::filesystem::path program = recipe->program_on(path != nullptr ? path : "");
  // A root server hands the directory to the user its turns' agent runs as:
  // it is taken back first, so that the login, root too, writes nowhere that
  // user may change meanwhile. The next turn hands it over again.
  if (::geteuid() == 0) {
    // Neither a symbolic link nor a file is accepted in the directory's place, and the change of
    // owner works on the descriptor, so it applies to the very directory that was opened.
    if (auto held = tessary::UniqueFd::open(*directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) {
      hand_over(held->get(), AgentUser{.as = {.uid = 0, .gid = 0, .groups = {}}, .name = "root"});
    }
  }
  auto status = run_login(Login{program.string(), arguments, std::string(recipe->directory_variable), *directory});
  // Only a login that never started ends here. One that ran and exited with 3 is returned as 3
  // below.
  if (!status) {
    return std::unexpected(Failure::of(
        Code::kLocal, fmt::format("`{}` could not be run: {}. Install the {} harness where this user's PATH finds "
                                  "it, then sign in again.",
                                  locations::display(program), status.error(), harness)));
  }
  return *status;
}

std::expected<int, Failure> sign_in(const std::filesystem::path& config_path) {
  auto config = halvora_server::SignInConfig::load(config_path);
  if (!config) {
    return std::unexpected(Failure::of(
        Code::kLocal, fmt::format("{}. Signing in reads `state_dir` and `supervisor.harness` from the server's own "
                                  "configuration; name it with `--config`.",
                                  config.error().message())));
  }
  return sign_in_as(config_path, config->state_dir, config->harness.text());
}

}  // namespace halvora
