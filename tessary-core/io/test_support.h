// Test doubles for the input/output layer: a fixed environment, a
// temporary directory tree and a control-socket client.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "tessary-core/io/environment.h"
#include "tessary-core/io/posix.h"

namespace tessary {

// Runs `undo` when the scope ends, however it ends: a failed ASSERT returns
// early, and what the test changed or started must not outlive it.
template <typename F>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(F undo) : undo_(std::move(undo)) {}
  ~AtScopeEnd() { undo_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  F undo_;
};

class FakeEnvironment final : public Environment {
 public:
  FakeEnvironment() = default;
  explicit FakeEnvironment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}

  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

  std::optional<std::string> raw(std::string_view name) const override {
    const auto found = vars_.find(name);
    if (found == vars_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Below `base`, for a test whose paths must stay short whatever TMPDIR is.
  explicit TempDir(const std::filesystem::path& base) {
    std::string pattern = (base / "tessary-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& root() const { return root_; }

  // Creates `relative` (and its parents) under the root.
  std::filesystem::path dir(const std::filesystem::path& relative) const {
    std::filesystem::create_directories(root_ / relative);
    return root_ / relative;
  }

  // Writes `text` to `relative` under the root with `mode`.
  std::filesystem::path file(const std::filesystem::path& relative, std::string_view text,
                             mode_t mode = 0644) const {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

 private:
  std::filesystem::path root_;
};

// XDG_STATE_HOME pointed at a fresh directory while the object lives, so that
// a run through the process environment keeps its state there.
class ScopedStateHome {
 public:
  ScopedStateHome() {
    if (const char* before = std::getenv("XDG_STATE_HOME")) before_ = before;
    ::setenv("XDG_STATE_HOME", dir_.root().c_str(), 1);
  }
  ScopedStateHome(const ScopedStateHome&) = delete;
  ScopedStateHome& operator=(const ScopedStateHome&) = delete;
  ~ScopedStateHome() {
    if (before_) {
      ::setenv("XDG_STATE_HOME", before_->c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
  }

  const std::filesystem::path& root() const { return dir_.root(); }

 private:
  TempDir dir_;
  std::optional<std::string> before_;
};

// The whole file's bytes.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every entry under `root` by relative path: a file's bytes, or "<dir>".
inline std::map<std::string, std::string> directory_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    entries[std::filesystem::relative(entry.path(), root).string()] =
        entry.is_directory() ? "<dir>" : read_file(entry.path());
  }
  return entries;
}

// Whether a control client closes its sending side once the request is out.
// A client that keeps it open is answered at the request's line feed; only a
// half-closed one can send a request without one.
enum class RequestEnd { kKeepOpen, kHalfClose };

// Sends `request` as it is over the control socket at `socket` and reads the
// answer to its end; "connect failed" when nobody listens there.
// A connection to the control socket at `socket`; an empty handle when
// nobody listens there.
inline UniqueFd connect_control(const std::filesystem::path& socket) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

inline std::string ask(const std::filesystem::path& socket, std::string_view request,
                       RequestEnd end = RequestEnd::kHalfClose) {
  UniqueFd fd = connect_control(socket);
  if (fd.get() < 0) return "connect failed";
  (void)write_all(fd.get(), request);
  if (end == RequestEnd::kHalfClose) ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

}  // namespace tessary
