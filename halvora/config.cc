/*
 * Turns environment variables and TOML files into a server address and an optional bearer
 * credential, or into an `Unconfigured` that says what the user must change. `load` gathers the
 * inputs through a `Places`, has `read_document` pull the raw strings out of each file, lets the
 * variables override them, and only then validates what is left with `address_of` and
 * `Credential::make`. Each raw string travels as a `Sourced`, so a refusal can name the variable
 * or file that supplied it. Failures come back as `std::expected` values, and
 * `Unconfigured::message` turns them into sentences.
 */
#include "halvora/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "codec/toml.h"
#include "codec/utf8.h"

namespace halvora::config {

namespace {

// Accepts decimal digits only, so a sign or a space is refused. Leading zeros pass ("08420" gives
// 8420), and so does "0".
std::optional<std::uint16_t> port_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  // A number too large for 16 bits is reported as out of range: "65535" passes, "65536" gives
  // none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// The scope must be an interface number: "2" passes, while a name such as "eth0" gives none.
std::optional<std::uint32_t> scope_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t scope = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), scope);
  // There is no digit check beforehand here, so comparing `end` is what refuses trailing text:
  // "2x" parses as 2 but stops at the x.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return scope;
}

std::string trimmed(std::string_view text) { return std::string(codec::trim_unicode_space(text)); }

// The string under `key` in `table`, trimmed; none when absent or not a string.
std::optional<std::string> string_in(const toml::table& table, std::string_view key) {
  // A key that holds another type, such as `server = 8420`, yields null just as a missing key
  // does, so it counts as unset rather than as an error.
  const auto* value = table.get_as<std::string>(key);
  if (value == nullptr) return std::nullopt;
  return trimmed(value->get());
}

// Looks only inside the `[client]` table; a key of the same name at the top level is not found.
std::optional<std::string> in_file(const toml::table& root, std::string_view key) {
  const auto* client = root.get_as<toml::table>("client");
  if (client == nullptr) return std::nullopt;
  return string_in(*client, key);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress result;
  if (text.starts_with('[')) {
    // The port's colon is searched for together with the bracket, because the IPv6 address has
    // colons of its own. For "[::1]:8420" `close` is 4, the host is the 3 characters from index 1,
    // and the port text starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(1, close - 1));
    const auto port = port_of(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::uint32_t scope = 0;
    // The scope is cut off before conversion because `inet_pton` does not accept a "%" suffix.
    // "fe80::1%2" becomes host "fe80::1" and scope 2; an empty scope, as in "fe80::1%", refuses
    // the whole address.
    if (const auto percent = host.find('%'); percent != std::string::npos) {
      const auto parsed = scope_of(std::string_view(host).substr(percent + 1));
      if (!parsed) return std::nullopt;
      scope = *parsed;
      host.resize(percent);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage_);
    if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
    // `family()` reads this value back through `storage_`, and `text()` uses it to choose the IPv6
    // or IPv4 layout.
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    v6->sin6_scope_id = scope;
    result.length_ = sizeof(sockaddr_in6);
    return result;
  }
  // An IPv6 address without brackets also arrives here: "::1:80" splits into "::1" and "80", and
  // `inet_pton` then refuses "::1" as IPv4. Host names are refused at the same call, since nothing
  // is looked up.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = port_of(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage_);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  result.length_ = sizeof(sockaddr_in);
  return result;
}

std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    // A scope of 0 means none was given and is left out; any other is printed as a number, which
    // `parse` can read back.
    const std::string scope = v6->sin6_scope_id != 0 ? fmt::format("%{}", v6->sin6_scope_id) : "";
    return fmt::format("[{}{}]:{}", host, scope, ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage_);
  ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(v4->sin_port));
}

// Picks the sentence by the type held in `cause`. `std::visit` needs an overload for each
// alternative, so adding one to the variant without a sentence here does not compile.
std::string Unconfigured::message() const {
  struct Say {
    std::string operator()(const Unreadable& c) const {
      return fmt::format(
          "the configuration file {} could not be read: {}. Point this program at a file it can "
          "read with `--config <path>`, or set {} to the address the supervisor answers on and {} "
          "to the credential it is configured with",
          c.path, c.error, kServerVariable, kCredentialVariable);
    }
    std::string operator()(const NotADocument& c) const {
      return fmt::format(
          "the configuration file {} is not a document this program can read: {}. Correct that "
          "file, or set {} to the address the supervisor answers on",
          c.path, c.error, kServerVariable);
    }
    std::string operator()(const NoServer& c) const {
      // Without a path there is no file to recommend, so the sentence offers only the variable.
      if (!c.path) {
        return fmt::format(
            "this program has no supervisor to talk to: nothing named one. Set {} to the address "
            "it answers on, such as `{}127.0.0.1:8420`",
            kServerVariable, kScheme);
      }
      return fmt::format(
          "this program has no supervisor to talk to: nothing named one. Run `halvora credential "
          "issue` to write your own client configuration, write `[client]` with `server = "
          "\"{}127.0.0.1:8420\"` into {}{}, or set {} to that address",
          kScheme, *c.path, c.leave_out_config ? " and leave out `--config`" : "",
          kServerVariable);
    }
    std::string operator()(const NotAnAddress& c) const {
      return fmt::format(
          "`{}`, named by {}, is not an address this program can reach: it takes "
          "`{}<address>:<port>`, with an address rather than a name. Correct it there",
          c.text, c.source, kScheme);
    }
    std::string operator()(const EmptyCredential& c) const {
      return fmt::format(
          "the credential named by {} is empty, and a credential nothing has to carry is no "
          "credential. Give it a value there, or remove it",
          c.source);
    }
    std::string operator()(const ControlCharacter& c) const {
      return fmt::format(
          "the credential named by {} holds a control character (a line break, say), which no "
          "request header can carry, so nothing was sent. Give it the credential alone there",
          c.source);
    }
  };
  return std::visit(Say{}, cause);
}

// The only way to obtain a `Credential` from text, since the constructor is private. Trimming
// serves just the blank test; the text is stored as passed in. Blankness is tested first, so a
// text of spaces is reported as empty.
std::expected<Credential, Unconfigured> Credential::make(std::string text,
                                                         std::string_view source) {
  if (codec::trim_unicode_space(text).empty()) {
    return std::unexpected(Unconfigured{Unconfigured::EmptyCredential{std::string(source)}});
  }
  const bool control = std::ranges::any_of(text, [](char c) {
    // Where `char` is signed, the bytes of a non-ASCII UTF-8 character are negative and would
    // compare below 0x20; the cast keeps such characters from being taken for control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (control) {
    return std::unexpected(Unconfigured{Unconfigured::ControlCharacter{std::string(source)}});
  }
  return Credential(std::move(text));
}

// Uses the effective user, so a run through sudo counts as root. `read` keeps its default,
// `read_text`.
Places process_places() {
  return Places{.lookup = locations::from_environment,
                .user_file = locations::operator_client_config(),
                .server_file = std::string(locations::kServerConfig),
                .root = ::geteuid() == 0};
}

// The descriptor stays open and belongs to the caller. On an error the bytes gathered so far are
// dropped.
std::expected<std::string, int> read_all(int fd) {
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is not a failure; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<std::string, FileError> read_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // `errno` is copied at once, since later library calls may change it.
    const int error = errno;
    return std::unexpected(FileError{error, std::strerror(error)});
  }
  auto text = read_all(fd);
  ::close(fd);
  if (!text) return std::unexpected(FileError{text.error(), std::strerror(text.error())});
  // Error number 0 matches neither ENOENT nor EACCES, so `load` refuses such a file instead of
  // passing over it.
  if (!codec::valid_utf8(*text)) return std::unexpected(FileError{0, "stream did not contain valid UTF-8"});
  return std::move(*text);
}

// `path` is the displayed form and is used only to label values and errors; the file has already
// been read. Missing keys are not errors: a valid document with neither setting gives empty
// `FileValues`.
std::expected<FileValues, Unconfigured> read_document(std::string_view path,
                                                      std::string_view text) {
  auto document = codec::TomlDocument::parse(text);
  if (!document) {
    // The parser's quoted source lines are removed first, because the document may contain the
    // credential.
    return std::unexpected(Unconfigured{Unconfigured::NotADocument{
        std::string(path), without_the_quoted_source(document.error().text())}});
  }
  const toml::table& root = document->root();
  FileValues values;
  auto server = in_file(root, "server");
  // `[client] server` wins over a top-level `listen`. The credential has no such fallback.
  if (!server) server = string_in(root, "listen");
  if (server) values.server = Sourced{std::move(*server), std::string(path)};
  if (auto credential = in_file(root, "credential")) {
    values.credential = Sourced{std::move(*credential), std::string(path)};
  }
  values.client_table = root.get_as<toml::table>("client") != nullptr;
  return values;
}

// A `--config` file without a `[client]` table leads to the user's file with `leave_out_config`
// true, because passing `--config` again would keep that file from being read. Without `--config`
// the result is the same path with the flag false.
std::optional<SettingsFile> settings_file_to_edit(const std::optional<std::string>& config_path,
                                                  bool client_table, const Places& places) {
  if (config_path && client_table) return SettingsFile{locations::display(*config_path), false};
  if (!places.user_file) return std::nullopt;
  return SettingsFile{locations::display(*places.user_file), config_path.has_value()};
}

// A variable that is set but blank gives an empty string, not none, so it still overrides the
// files and is then refused during validation.
std::optional<std::string> in_environment(const locations::Lookup& lookup, std::string_view name) {
  auto value = lookup(std::string(name).c_str());
  if (!value || !codec::valid_utf8(*value)) return std::nullopt;
  return trimmed(*value);
}

std::expected<SocketAddress, Unconfigured> address_of(std::string_view text,
                                                      std::string_view source) {
  std::string_view rest = text;
  if (rest.starts_with(kScheme)) rest.remove_prefix(kScheme.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (auto address = SocketAddress::parse(rest)) return *address;
  return std::unexpected(
      Unconfigured{Unconfigured::NotAnAddress{std::string(text), std::string(source)}});
}

// For example, "bad value", "3 | x = ]" and "  | ^" on separate lines give just "bad value".
// Nothing is added for dropped or blank lines, so "; " stands only between kept ones.
std::string without_the_quoted_source(std::string_view error) {
  std::string joined;
  while (!error.empty()) {
    const auto end = error.find('\n');
    std::string_view line = error.substr(0, end);
    error = end == std::string_view::npos ? std::string_view() : error.substr(end + 1);
    const auto first = line.find_first_not_of(" \t\r");
    const bool gutter = first != std::string_view::npos && line[first] == '|';
    // The first test catches marker lines that begin with the bar, the second numbered source
    // lines such as "3 | x = ]". A message line that itself contains " | " is dropped too.
    if (gutter || line.find(" | ") != std::string_view::npos) continue;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += line;
  }
  return joined;
}

std::expected<ClientSettings, Unconfigured> load(const std::optional<std::string>& config_path) {
  return load(config_path, process_places());
}

// Everything outside the process is reached through `places`, so a caller can supply its own
// lookup, paths and reader.
std::expected<ClientSettings, Unconfigured> load(const std::optional<std::string>& config_path,
                                                 const Places& places) {
  const auto server_variable = in_environment(places.lookup, kServerVariable);
  const auto credential_variable = in_environment(places.lookup, kCredentialVariable);
  FileValues found;
  // Whether the `--config` file holds the client's settings: read once, here.
  bool client_table = false;

  // A named file is read even when both variables are set, so an unreadable or malformed one is
  // always an error. It also replaces both candidate files: what it lacks is not sought there.
  if (config_path) {
    auto text = places.read(*config_path);
    const std::string shown = locations::display(*config_path);
    if (!text) return std::unexpected(Unconfigured{Unconfigured::Unreadable{shown, text.error().text}});
    auto values = read_document(shown, *text);
    if (!values) return std::unexpected(values.error());
    found = std::move(*values);
    client_table = found.client_table;
  } else if (!server_variable || !credential_variable) {
    std::optional<Unconfigured::Unreadable> denied;
    // The user's file comes first and so takes precedence. Server and credential are filled
    // separately, so they may come from different files, and the second file is not opened once
    // both are found.
    for (const auto* candidate : {places.user_file ? &*places.user_file : nullptr, &places.server_file}) {
      if (candidate == nullptr) continue;
      if (found.server && found.credential) break;
      const std::string shown = locations::display(*candidate);
      auto text = places.read(*candidate);
      if (!text) {
        // An absent file is normal and skipped. A denied one is remembered, the first taking
        // priority, while the search goes on; any other failure ends it.
        if (text.error().error_number == ENOENT) continue;
        if (text.error().error_number == EACCES) {
          if (!denied) denied = Unconfigured::Unreadable{shown, text.error().text};
          continue;
        }
        return std::unexpected(Unconfigured{Unconfigured::Unreadable{shown, text.error().text}});
      }
      auto values = read_document(shown, *text);
      if (!values) return std::unexpected(values.error());
      if (!found.server) found.server = std::move(values->server);
      if (!found.credential) found.credential = std::move(values->credential);
    }
    // Denial matters only if no server turned up elsewhere. It is reported ahead of `NoServer`,
    // since the denied file may be the one that names it.
    if (denied && !found.server && !server_variable) return std::unexpected(Unconfigured{*denied});
  }

  // Overriding before validation means a malformed value in a file goes unnoticed when a variable
  // replaces it.
  if (server_variable) found.server = Sourced{*server_variable, std::string(kServerVariable)};
  if (credential_variable) {
    found.credential = Sourced{*credential_variable, std::string(kCredentialVariable)};
  }
  if (!found.server) {
    const auto file = settings_file_to_edit(config_path, client_table, places);
    return std::unexpected(Unconfigured{Unconfigured::NoServer{
        file ? std::optional(file->path) : std::nullopt, file && file->leave_out_config}});
  }
  auto address = address_of(found.server->text, found.server->source);
  if (!address) return std::unexpected(address.error());
  ClientSettings settings{.credential = std::nullopt,
                          .address = *address,
                          .to_edit = settings_file_to_edit(config_path, client_table, places)};
  if (found.credential) {
    // A missing credential is allowed and leaves the field empty, but one that is present and
    // unusable fails the whole load.
    auto credential = Credential::make(found.credential->text, found.credential->source);
    if (!credential) return std::unexpected(credential.error());
    settings.credential = std::move(*credential);
  }
  if (places.root) {
    const std::optional<std::string> sudo_user = places.lookup("SUDO_USER");
    // An unset or empty `SUDO_USER`, or one that says root, identifies no ordinary account, so the
    // placeholder is used.
    settings.operator_account =
        sudo_user && !sudo_user->empty() && *sudo_user != "root" ? *sudo_user : "<your account>";
  }
  return settings;
}

}  // namespace halvora::config
