// The client's settings: the server's address and the bearer credential, from
// `HALVORA_SERVER` and `HALVORA_CREDENTIAL`, from the one file named with
// `--config`, or from the operator's own `client.toml` and then the server's
// configuration file; and the five ways they can be unusable.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "halvora/locations.h"

namespace halvora::config {

inline constexpr std::string_view kServerVariable = "HALVORA_SERVER";
inline constexpr std::string_view kCredentialVariable = "HALVORA_CREDENTIAL";
inline constexpr std::string_view kScheme = "http://";

// An IP address with a port; host names are never held.
class SocketAddress {
 public:
  // "127.0.0.1:8420", "[::1]:8420", "[fe80::1%2]:80"; anything else is none.
  static std::optional<SocketAddress> parse(std::string_view text);

  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const { return length_; }
  int family() const { return storage_.ss_family; }
  // The usual text: dotted IPv4 and port, or bracketed IPv6 and port.
  std::string text() const;

  friend bool operator==(const SocketAddress& a, const SocketAddress& b) {
    return a.text() == b.text();
  }

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

struct Unconfigured {
  struct Unreadable {
    std::string path;
    std::string error;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };
  struct NotADocument {
    std::string path;
    std::string error;  // the TOML reader's, without its quoted source
    friend bool operator==(const NotADocument&, const NotADocument&) = default;
  };
  struct NoServer {
    // The client settings file to write the server into (none without a
    // configuration home), and whether `--config`, which names another
    // file, must then be left out.
    std::optional<std::string> path;
    bool leave_out_config = false;
    friend bool operator==(const NoServer&, const NoServer&) = default;
  };
  struct NotAnAddress {
    std::string text;  // as resolved, before any prefix or slash was dropped
    std::string source;
    friend bool operator==(const NotAnAddress&, const NotAnAddress&) = default;
  };
  struct EmptyCredential {
    std::string source;
    friend bool operator==(const EmptyCredential&, const EmptyCredential&) = default;
  };

  struct ControlCharacter {
    std::string source;
    friend bool operator==(const ControlCharacter&, const ControlCharacter&) = default;
  };

  std::variant<Unreadable, NotADocument, NoServer, NotAnAddress, EmptyCredential, ControlCharacter>
      cause;

  // The whole sentence the user sees.
  std::string message() const;

  friend bool operator==(const Unconfigured&, const Unconfigured&) = default;
};

// A bearer credential, held exactly as resolved; never blank, and free of
// control characters, which would end its header line and begin another.
class Credential {
 public:
  static std::expected<Credential, Unconfigured> make(std::string text, std::string_view source);
  const std::string& text() const { return text_; }

  friend bool operator==(const Credential&, const Credential&) = default;

 private:
  explicit Credential(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The file a sentence tells the user to put a client setting in: the one
// named with `--config` when it is a client settings file (it has a
// `[client]` table), else the user's own `client.toml`, where `credential
// issue` writes, with `--config` then to be left out. Never the server's
// configuration, which refuses a `[client]` table. None without a
// configuration home.
struct SettingsFile {
  std::string path;  // as shown
  bool leave_out_config = false;
  friend bool operator==(const SettingsFile&, const SettingsFile&) = default;
};

struct ClientSettings {
  std::optional<Credential> credential;
  SocketAddress address;
  // Where a sentence tells the user to set the credential (`SettingsFile`).
  std::optional<SettingsFile> to_edit = std::nullopt;
  // Set when this program runs as root: the account the operator's own
  // client configuration belongs to, as `sudo -u` takes it (the one sudo
  // was run from, else a placeholder).
  std::optional<std::string> operator_account = std::nullopt;

  // "http://" and the address.
  std::string place() const { return std::string(kScheme) + address.text(); }
};

// A value and where it came from: a variable's name or a file's displayed path.
struct Sourced {
  std::string text;
  std::string source;
  friend bool operator==(const Sourced&, const Sourced&) = default;
};

// What one settings file names.
struct FileValues {
  std::optional<Sourced> server;
  std::optional<Sourced> credential;
  bool client_table = false;  // the file has a `[client]` table
  friend bool operator==(const FileValues&, const FileValues&) = default;
};


// A file read whole as UTF-8 text, or why not.
struct FileError {
  int error_number = 0;  // 0 when the bytes are not UTF-8
  std::string text;
};
std::expected<std::string, FileError> read_text(const std::filesystem::path& path);
// Every byte up to the end, or the system error.
std::expected<std::string, int> read_all(int fd);

// Where resolution looks: the environment and the two candidate files.
struct Places {
  locations::Lookup lookup;
  std::optional<std::filesystem::path> user_file;  // none without a configuration home
  std::filesystem::path server_file;
  std::function<std::expected<std::string, FileError>(const std::filesystem::path&)> read = read_text;
  bool root = false;  // this program runs as root
};
Places process_places();

std::expected<ClientSettings, Unconfigured> load(const std::optional<std::string>& config_path);
std::expected<ClientSettings, Unconfigured> load(const std::optional<std::string>& config_path,
                                                 const Places& places);

std::expected<FileValues, Unconfigured> read_document(std::string_view path, std::string_view text);

// The file `SettingsFile` names; `client_table` says whether the `--config`
// file has one, as `load` read it.
std::optional<SettingsFile> settings_file_to_edit(const std::optional<std::string>& config_path,
                                                  bool client_table, const Places& places);

// The variable's value trimmed; none when unset or not valid UTF-8.
std::optional<std::string> in_environment(const locations::Lookup& lookup, std::string_view name);

std::expected<SocketAddress, Unconfigured> address_of(std::string_view text, std::string_view source);

// A TOML refusal without the quoted source lines and their gutter, its lines
// joined with "; ".
std::string without_the_quoted_source(std::string_view error);

}  // namespace halvora::config
