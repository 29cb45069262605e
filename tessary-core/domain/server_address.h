// Where a tool server listens, as the pool records it, and the pool key that
// names one server configuration.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "codec/json.h"
#include "codec/source.h"
#include "tessary-core/domain/harness.h"

namespace tessary {

// "Stdio", "UnixSocket", "Tcp".
std::string_view name(ServerTransport transport);

class AbsolutePath {
 public:
  // Refuses a relative path with "`{}` is not an absolute path".
  static std::expected<AbsolutePath, std::string> from(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  std::string text() const { return path_.string(); }

  // A string; a path that is not UTF-8 cannot be written.
  std::expected<codec::Node, std::string> to_json() const;
  static codec::Read<AbsolutePath> read(codec::Source& source);

  friend bool operator==(const AbsolutePath&, const AbsolutePath&) = default;

 private:
  explicit AbsolutePath(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A TCP port on the local host; never 0.
class Port {
 public:
  static std::expected<Port, std::string> from(std::uint16_t number);

  std::uint16_t number() const { return number_; }
  static codec::Read<Port> read(codec::Source& source);

  friend bool operator==(const Port&, const Port&) = default;

 private:
  explicit Port(std::uint16_t number) : number_(number) {}
  std::uint16_t number_;
};

inline constexpr std::string_view kNotDialable = "a stdio server has no address to dial";

struct ServerAddress {
  struct Stdio {
    friend bool operator==(const Stdio&, const Stdio&) = default;
  };
  struct UnixSocket {
    AbsolutePath path;
    friend bool operator==(const UnixSocket&, const UnixSocket&) = default;
  };
  struct Tcp {
    Port port;
    friend bool operator==(const Tcp&, const Tcp&) = default;
  };

  std::variant<Stdio, UnixSocket, Tcp> where;

  ServerTransport transport() const;
  // What "{address}" becomes in a launch command: the port in decimal, the
  // socket path, or nothing.
  std::string text() const;

  // {"transport": ..., "path"|"port": ...}.
  std::expected<codec::Node, std::string> to_json() const;
  static codec::Read<ServerAddress> read(codec::Source& source);

  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// One environment assignment of a pool key: a name and its value, absent
// when the variable is unset.
using KeyAssignment = std::pair<std::string, std::optional<std::string>>;

// The name of a server configuration's pool entry: a label of at most 32
// safe characters of `base`, "-", and a 64-bit hash of the whole
// configuration in 16 hexadecimal digits. Every process sharing a pool must
// compute the same keys, so the hash must never change.
std::string pool_key(std::string_view base, std::span<const KeyAssignment> env,
                     std::span<const std::string> extra_args);

}  // namespace tessary
