/*
 * Puts a new credential into the operator's settings file and prints the matching verifier line
 * for the server, or derives that line from a credential read from a descriptor. Issuing first
 * goes through the refusals that need no writing: no home, a bad address, an existing file, a
 * failed draw. Only then does it create directories, fill a staging file beside the target and put
 * it in place in one step, so a reader sees no half-written file. Both commands end in the same
 * output function, and errors travel back as a Failure with a code.
 */
#include "halvora/credential.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "codec/json.h"
#include "codec/utf8.h"
#include "halvora-server/credentials/credential.h"
#include "halvora/config.h"
#include "halvora/render.h"

namespace halvora::credential {

namespace {

constexpr std::string_view kDefaultServer = "http://127.0.0.1:8420";
constexpr int kStagingNames = 64;

// strerror may reuse its buffer on the next call, so the text is copied out at once.
std::string system_error(int error_number) { return std::strerror(error_number); }

// A TOML basic string's content.
std::string escaped(std::string_view text) {
  // A backslash goes before each quote and backslash: `q"b\s` becomes `q\"b\\s`.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Every missing directory on the way, owner-only; those that exist are left alone.
std::expected<void, int> make_directories(const std::filesystem::path& directory) {
  // Grows one component at a time, so for /a/b it tries /, /a and then /a/b.
  std::filesystem::path built;
  for (const auto& part : directory) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(errno);
  }
  // EEXIST above also arises when the name belongs to a plain file, so the last component is
  // checked here. stat follows links, so a link to a directory is accepted.
  struct stat status;
  if (::stat(directory.c_str(), &status) != 0) return std::unexpected(errno);
  if (!S_ISDIR(status.st_mode)) return std::unexpected(ENOTDIR);
  return {};
}

// write may take only part of the text, so the loop drops what was taken and goes on. The fsync
// makes the content durable before the caller gives the file its final name.
std::expected<void, int> write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::unexpected(errno);
    // Zero bytes taken from a non-empty text would repeat forever, so it ends as an I/O error.
    if (wrote == 0) return std::unexpected(EIO);
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::fsync(fd) != 0) return std::unexpected(errno);
  return {};
}

// The receiver owns both members: it has to close the descriptor and remove the staging name.
struct Staged {
  int fd;
  std::filesystem::path path;
};

// A new file beside `file` under the first free staging name; created, never
// opened through a link.
std::expected<Staged, std::string> stage(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  std::optional<int> denied;
  for (int n = 0; n < kStagingNames; ++n) {
    std::filesystem::path staged = file.parent_path() / fmt::format(".{}.{}.new", name, n);
    // O_EXCL makes the open fail with EEXIST on a taken name, even a dangling link. The mode
    // applies from creation, so the credential is at no time readable by others.
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return Staged{fd, std::move(staged)};
    if (errno == EEXIST) continue;
    // A refusal does not end the search; the first one is kept and, if no name works, reported
    // instead of the advice to remove leftovers.
    if (errno == EACCES) {
      if (!denied) denied = errno;
      continue;
    }
    return std::unexpected(system_error(errno));
  }
  if (denied) return std::unexpected(system_error(*denied));
  return std::unexpected(fmt::format(
      "every name it is staged under beside it is taken — remove the `.{}.*.new` files there that no issue still "
      "running is writing",
      name));
}

Failure already_there(const std::string& shown) {
  return Failure::of(Code::kLocal,
                     fmt::format("{} is already there, and it may carry the credential the server knows you by. Give "
                                 "`{}` to issue a new one in its place — after which the old one stops working once "
                                 "the server is given the new verifier",
                                 shown, "--replace"));
}

// lstat looks at the link itself, so a dangling link also counts as something there.
bool something_at(const std::filesystem::path& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

IssuePlaces process_places() {
  return IssuePlaces{
      .file = locations::operator_client_config(),
      .lookup = locations::from_environment,
      .draw = []() -> std::expected<std::string, std::string> {
        auto credential = halvora_server::ApiCredential::generate();
        if (!credential) return std::unexpected(credential.error().reason);
        return credential->text();
      },
  };
}

std::string settings_text(std::string_view server, std::string_view credential) {
  return fmt::format("[client]\nserver = \"{}\"\ncredential = \"{}\"\n", escaped(server), escaped(credential));
}

std::expected<std::string, Failure> issue(bool replace, bool json) { return issue(replace, json, process_places()); }

std::expected<std::string, Failure> issue(bool replace, bool json, const IssuePlaces& places) {
  if (!places.file) {
    return std::unexpected(Failure::of(
        Code::kLocal,
        "there is no configuration home to keep your credential in: set the variable your platform keeps it under "
        "— `XDG_CONFIG_HOME` or `HOME` on Linux, `HOME` on macOS, `APPDATA` on Windows"));
  }
  const std::filesystem::path& file = *places.file;
  const std::string shown = locations::display(file);

  std::string server(kDefaultServer);
  // A variable that is set but empty leaves the default server in place.
  if (auto variable = config::in_environment(places.lookup, config::kServerVariable); variable && !variable->empty()) {
    server = std::move(*variable);
  }
  if (auto address = config::address_of(server, config::kServerVariable); !address) {
    return std::unexpected(Failure::of(Code::kLocal, address.error()));
  }
  if (!server.starts_with(config::kScheme)) server = std::string(config::kScheme) + server;

  // Refuses early, before a credential is drawn. A file can still appear after this check, so the
  // link call below has the final say.
  if (!replace && something_at(file)) return std::unexpected(already_there(shown));
  auto credential = places.draw();
  if (!credential) {
    return std::unexpected(Failure::of(
        Code::kFailed,
        fmt::format("no credential could be drawn, because the operating system's random source refused: {}",
                    credential.error())));
  }
  const std::string text = settings_text(server, *credential);
  auto unwritten = [&](std::string why) {
    return std::unexpected(Failure::of(Code::kLocal, fmt::format("{} could not be written: {}", shown, why)));
  };

  if (auto made = make_directories(file.parent_path()); !made) return unwritten(system_error(made.error()));
  // Staging in the target's own directory keeps both names on one file system, which rename and
  // link require.
  auto staged = stage(file);
  if (!staged) return unwritten(staged.error());
  auto written = write_whole(staged->fd, text);
  // The descriptor is closed even after a failed write. A close error counts only if the write
  // succeeded, so the first cause is the one reported.
  const int closed = ::close(staged->fd);
  if (written && closed != 0) written = std::unexpected(errno);
  std::optional<int> placed_error;
  if (written) {
    // rename swaps the file in atomically and replaces a link itself, not its target. link fails
    // with EEXIST if the name is taken, so without `replace` nothing is overwritten.
    if (replace) {
      if (::rename(staged->path.c_str(), file.c_str()) != 0) placed_error = errno;
    } else if (::link(staged->path.c_str(), file.c_str()) != 0) {
      placed_error = errno;
    }
  }
  // A successful rename has used up the staging name; link leaves it as a second name for the same
  // file, so it must go. The errors were saved above because unlink may change errno.
  if (!written || placed_error || !replace) (void)::unlink(staged->path.c_str());
  if (!written) return unwritten(system_error(written.error()));
  // The file appeared after the first check, so the answer is the same as there.
  if (placed_error == EEXIST && !replace) return std::unexpected(already_there(shown));
  if (placed_error) return unwritten(system_error(*placed_error));

  auto verifier = halvora_server::ApiCredential::make(*credential);
  if (!verifier) return unwritten(verifier.error().reason);
  return verifier_output(verifier->verifier().to_string(), json, shown);
}

std::expected<std::string, Failure> verifier(bool json, int fd) {
  auto read = config::read_all(fd);
  if (!read) {
    return std::unexpected(
        Failure::of(Code::kRefused, fmt::format("standard input could not be read: {}", system_error(read.error()))));
  }
  std::string input = std::move(*read);
  if (!codec::valid_utf8(input)) {
    return std::unexpected(Failure::of(Code::kRefused, "standard input is not text. Pipe the credential in, on its own"));
  }
  // Removes exactly one line ending. CRLF is tested first, or its carriage return would stay
  // behind as part of the credential.
  if (input.ends_with("\r\n")) {
    input.resize(input.size() - 2);
  } else if (input.ends_with('\n')) {
    input.pop_back();
  }
  auto credential = halvora_server::ApiCredential::make(std::move(input));
  if (!credential) {
    return std::unexpected(Failure::of(
        Code::kRefused, fmt::format("what standard input carries is not a credential: {}", credential.error().reason)));
  }
  return verifier_output(credential->verifier().to_string(), json, std::nullopt);
}

std::string verifier_output(std::string_view verifier, bool json, const std::optional<std::string>& settings_file) {
  if (json) {
    codec::Value::Object members;
    // Without a settings file the member is left out rather than set to null.
    if (settings_file) members.insert_or_assign("client_config", codec::Value(*settings_file));
    members.insert_or_assign("credential_verifier", codec::Value(verifier));
    return render::render(codec::Value(std::move(members)), true);
  }
  // The extra lines start with `#`, so the whole output is valid TOML to paste. The dotted key has
  // to precede the first table header, because TOML would otherwise read it as part of that table.
  std::string text = fmt::format(
      "api.credential_verifier = \"{}\"\n# Put the line above in the server's configuration, {}, before its first "
      "[table] header (or as `credential_verifier = ...` inside its [api] table), then restart the service so it "
      "reads it.\n",
      verifier, locations::kServerConfig);
  if (settings_file) {
    text += fmt::format("# Your credential is in {}, readable by you alone; every command you run reads it from there.\n",
                        *settings_file);
  }
  return text;
}

}  // namespace halvora::credential
