// What the library says to OpenCode and Crush servers and how it reads what
// they say back: identifiers safe to put in a path, every request of a turn,
// and the meaning of one event payload.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codec/json.h"
#include "tessary-core/domain/http.h"

namespace tessary::http {

enum class Dialect { kOpencode, kCrush };

// An identifier a tool server issued: 1 to 128 ASCII letters, digits, "-",
// "." or "_", not only dots.
class ResourceId {
 public:
  static std::expected<ResourceId, std::string> from(std::string_view text);
  const std::string& text() const { return text_; }
  friend bool operator==(const ResourceId&, const ResourceId&) = default;

 private:
  explicit ResourceId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The client id presented to a Crush server in a query: 1 to 128 ASCII
// letters, digits or "-".
class ClientId {
 public:
  static std::expected<ClientId, std::string> from(std::string_view text);
  const std::string& text() const { return text_; }
  friend bool operator==(const ClientId&, const ClientId&) = default;

 private:
  explicit ClientId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct OpencodeModel {
  std::string provider;
  std::string id;

  // "provider/id", split at the first "/"; none without one or with an empty side.
  static std::optional<OpencodeModel> parse(std::string_view text);
  friend bool operator==(const OpencodeModel&, const OpencodeModel&) = default;
};

struct OpencodeTurn {
  ResourceId session;
  friend bool operator==(const OpencodeTurn&, const OpencodeTurn&) = default;
};
struct CrushTurn {
  ResourceId workspace;
  ResourceId session;
  ClientId client;
  friend bool operator==(const CrushTurn&, const CrushTurn&) = default;
};
using TurnAddress = std::variant<OpencodeTurn, CrushTurn>;

struct PermissionAsk {
  ResourceId id;
  std::optional<ResourceId> session;
  codec::Value data;  // sent back unchanged in a Crush reply
  friend bool operator==(const PermissionAsk&, const PermissionAsk&) = default;
};

namespace event {
struct Admitted {
  friend bool operator==(const Admitted&, const Admitted&) = default;
};
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace event
using TurnEvent = std::variant<PermissionAsk, event::Admitted, event::Text, event::Idle, event::Other>;

// The id in an answer body: "data"."id" or "id", a valid `ResourceId`.
std::optional<ResourceId> parse_id(std::string_view body);

Request crush_open_request(std::string_view working_dir, bool ask_permissions,
                           const ClientId& client);
Request opencode_open_request(std::string_view working_dir, const std::optional<OpencodeModel>& model);
Request session_request(const CrushTurn& turn);
Request prompt_request(const TurnAddress& turn, std::string_view prompt);
Request interrupt_request(const TurnAddress& turn);
// The answer that proves a server is up is judged by `is_ready_answer`.
Request readiness_request(Dialect dialect);
// Whether an answer to the readiness request is the tool server's own.
bool is_ready_answer(Dialect dialect, std::uint16_t status, std::string_view body);
Request event_stream_request(const TurnAddress& turn);
// None for an OpenCode ask that names another session.
std::optional<Request> permission_reply_request(const TurnAddress& turn, const PermissionAsk& ask,
                                                bool refuse);
// Only for Crush when permissions are not to be asked.
std::optional<Request> skip_permissions_request(const TurnAddress& turn, bool ask_permissions);

TurnEvent classify_event(Dialect dialect, std::string_view payload);

}  // namespace tessary::http
