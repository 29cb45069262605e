/*
 * Converts server addresses to and from JSON and derives the pool key of a server configuration.
 * Reading goes through the checked factories of AbsolutePath and Port, so a relative path or port
 * 0 is refused whether it comes from JSON or from code. The key is built by laying the
 * configuration out as one text in a fixed order and hashing its bytes.
 */
#include "tessary-core/domain/server_address.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "codec/utf8.h"

namespace tessary {

namespace {

constexpr codec::Field kSocketFields[] = {{"path"}};
// The closing `true` lets unknown members pass, so a record with an additional "extra" member
// still reads.
constexpr codec::RecordShape kSocketShape{"struct variant ServerAddress::UnixSocket", kSocketFields,
                                          true};
constexpr codec::Field kTcpFields[] = {{"port"}};
constexpr codec::RecordShape kTcpShape{"struct variant ServerAddress::Tcp", kTcpFields, true};
// The position in this table is the number ServerAddress::read gets back: 0 for stdio, 1 for
// unix-socket, 2 for tcp. Reordering the rows means changing the cases there too.
constexpr codec::Variant kAddressVariants[] = {
    {"stdio"},
    {"unix-socket", codec::VariantForm::kStruct, &kSocketShape},
    {"tcp", codec::VariantForm::kStruct, &kTcpShape},
};
constexpr codec::TaggedShape kAddressShape{"transport", "internally tagged enum ServerAddress",
                                           kAddressVariants};

bool label_char(char c) {
  // Plain ASCII ranges keep the label independent of the process locale, which a shared key needs.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string_view name(ServerTransport transport) {
  switch (transport) {
    case ServerTransport::kStdio: return "Stdio";
    case ServerTransport::kUnixSocket: return "UnixSocket";
    case ServerTransport::kTcp: return "Tcp";
  }
  return "Stdio";
}

// The constructor is private, so outside code has to pass this check to make a path from a
// filesystem path.
std::expected<AbsolutePath, std::string> AbsolutePath::from(std::filesystem::path path) {
  if (!path.is_absolute()) return std::unexpected(fmt::format("`{}` is not an absolute path", path.string()));
  return AbsolutePath(std::move(path));
}

std::expected<codec::Node, std::string> AbsolutePath::to_json() const {
  // JSON text has to be UTF-8, but a file name may hold other bytes, so a path can be valid here
  // and still not be writable.
  if (!codec::valid_utf8(path_.native())) {
    return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  }
  return codec::Node(path_.native());
}

codec::Read<AbsolutePath> AbsolutePath::read(codec::Source& source) {
  auto text = source.string();
  if (!text) return std::unexpected(std::move(text.error()));
  auto path = from(std::move(*text));
  if (!path) return std::unexpected(source.refusal(std::move(path.error())));
  return std::move(*path);
}

std::expected<Port, std::string> Port::from(std::uint16_t number) {
  if (number == 0) return std::unexpected(std::string("0 is not a dialable port"));
  return Port(number);
}

codec::Read<Port> Port::read(codec::Source& source) {
  // The bound is applied before the narrowing cast below. Without it 65536 would wrap to 0, and
  // 65537 would pass as port 1.
  auto number = source.unsigned_integer(65535, "u16");
  if (!number) return std::unexpected(std::move(number.error()));
  auto port = from(static_cast<std::uint16_t>(*number));
  if (!port) return std::unexpected(source.refusal(std::move(port.error())));
  return *port;
}

ServerTransport ServerAddress::transport() const {
  // The numbers follow the order of the alternatives in `where`, so reordering that variant
  // changes the result here.
  switch (where.index()) {
    case 1: return ServerTransport::kUnixSocket;
    case 2: return ServerTransport::kTcp;
    default: return ServerTransport::kStdio;
  }
}

std::string ServerAddress::text() const {
  if (const auto* socket = std::get_if<UnixSocket>(&where)) return socket->path.text();
  if (const auto* tcp = std::get_if<Tcp>(&where)) return std::to_string(tcp->port.number());
  return {};
}

std::expected<codec::Node, std::string> ServerAddress::to_json() const {
  if (const auto* socket = std::get_if<UnixSocket>(&where)) {
    auto path = socket->path.to_json();
    if (!path) return path;
    return codec::Node::object().add("transport", "unix-socket").add("path", std::move(*path));
  }
  if (const auto* tcp = std::get_if<Tcp>(&where)) {
    return codec::Node::object().add("transport", "tcp").add("port", unsigned{tcp->port.number()});
  }
  return codec::Node::object().add("transport", "stdio");
}

codec::Read<ServerAddress> ServerAddress::read(codec::Source& source) {
  std::optional<AbsolutePath> path;
  std::optional<Port> port;
  // The callback stores one member's value. Stdio has no fields, so anything other than variant 1
  // is tcp.
  auto variant = source.tagged(kAddressShape, [&](std::size_t which, std::size_t, codec::Source& v) {
    if (which == 1) return codec::assign(path, AbsolutePath::read(v));
    return codec::assign(port, Port::read(v));
  });
  if (!variant) return std::unexpected(std::move(variant.error()));
  // A missing member has already been refused by now, so the optional that belongs to the chosen
  // variant is filled and may be dereferenced.
  switch (*variant) {
    case 1: return ServerAddress{UnixSocket{std::move(*path)}};
    case 2: return ServerAddress{Tcp{*port}};
    default: return ServerAddress{Stdio{}};
  }
}

// The hashed text is the base, then a line per assignment, then a line per argument. Base "t" with
// B=2, A=1 and "--x" gives "t\nA=1\nB=2\n--x". Arguments keep their order, since only assignments
// are sorted.
std::string pool_key(std::string_view base, std::span<const KeyAssignment> env,
                     std::span<const std::string> extra_args) {
  std::string key(base);
  std::vector<const KeyAssignment*> sorted;
  sorted.reserve(env.size());
  for (const KeyAssignment& assignment : env) sorted.push_back(&assignment);
  // Sorting makes the key independent of the order in which different names are given. It must be
  // stable, because A=1 then A=2 is a different configuration from A=2 then A=1.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const KeyAssignment* a, const KeyAssignment* b) { return a->first < b->first; });
  for (const KeyAssignment* assignment : sorted) {
    key += '\n';
    key += assignment->first;
    key += '=';
    // An unset variable adds only "A=", the same bytes as an empty value, so both give one key.
    if (assignment->second) key += *assignment->second;
  }
  for (const std::string& arg : extra_args) {
    key += '\n';
    key += arg;
  }

  std::string label;
  for (const char c : base) {
    // The cap counts kept characters, not those read. Whatever is cut or skipped still reaches the
    // hash through `key`.
    if (label.size() == 32) break;
    if (label_char(c)) label += c;
  }
  // Not the FNV prime: the pool's keys were always made with this multiplier.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Bytes are taken as unsigned, since a negative char would be sign-extended and flip the upper
  // bits of the hash. The multiplication wraps modulo 2^64 by design of unsigned arithmetic.
  for (const unsigned char byte : key) {
    hash ^= byte;
    hash *= 0x1000000001b3ULL;
  }
  return fmt::format("{}-{:016x}", label, hash);
}

}  // namespace tessary
