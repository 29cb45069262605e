/*
 * Builds the HTTP requests that take a Crush or an OpenCode server through a prompt turn, and
 * sorts the JSON events the server sends back. ResourceId and ClientId check their characters on
 * creation, which is why their text goes into paths and queries unescaped. Requests choose their
 * form by the alternative a TurnAddress holds, or by Dialect where no turn is needed. A
 * PermissionAsk made by classify_event is the input permission_reply_request answers.
 */
#include "tessary-core/domain/tool_requests.h"

#include <fmt/format.h>

#include "codec/source.h"

namespace tessary::http {

namespace {

// Plain ranges keep the answer independent of the locale, and bytes of multi-byte UTF-8 characters
// are refused.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `rest` starts with a slash and has no query of its own, since the client id is appended as the
// query: "/events" gives "/v1/workspaces/<workspace>/events?client_id=<client>".
std::string crush_path(const CrushTurn& turn, std::string_view rest) {
  return fmt::format("/v1/workspaces/{}{}?client_id={}", turn.workspace.text(), rest,
                     turn.client.text());
}

// Null for a null or non-object value, so nested lookups can be chained without a check between
// the steps.
const codec::Value* member(const codec::Value* value, std::string_view name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->find(name);
}

// An absent member, one that is not a string and an id with refused characters all give the same
// empty result. A caller that must tell absent from unusable has to ask member() first.
std::optional<ResourceId> id_member(const codec::Value* value, std::string_view name) {
  const codec::Value* found = member(value, name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  auto id = ResourceId::from(found->as_string());
  if (!id) return std::nullopt;
  return std::move(*id);
}

TurnEvent crush_event(std::string_view type, const codec::Value& root) {
  if (type == "message") return event::Admitted{};
  if (type == "run_complete") return event::Idle{};
  if (type != "permission_request") return event::Other{};
  // The request sits two levels down, in a `payload` inside the event's `payload`.
  const codec::Value* data = member(member(&root, "payload"), "payload");
  std::optional<ResourceId> id = id_member(data, "id");
  if (!id) return event::Other{};
  // The whole object is kept, not just the ids, because permission_reply_request sends it back to
  // Crush.
  return PermissionAsk{std::move(*id), id_member(data, "session_id"),
                       data != nullptr ? *data : codec::Value()};
}

TurnEvent opencode_event(std::string_view type, const codec::Value& root) {
  const codec::Value* data = member(&root, "data");
  // The dot is required after the word, so a type such as "permissions" is not taken for a
  // request.
  if (type == "permission" || (type.size() > 10 && type.starts_with("permission."))) {
    std::optional<ResourceId> id =
        id_member(data, member(data, "id") != nullptr ? "id" : "requestID");
    if (!id) return event::Other{};
    std::optional<ResourceId> session;
    // A session that is present but unusable drops the event. Passing it on as absent would let
    // permission_reply_request answer it under the current turn's session.
    if (member(data, "sessionID") != nullptr) {
      session = id_member(data, "sessionID");
      if (!session) return event::Other{};
    }
    return PermissionAsk{std::move(*id), std::move(session), data != nullptr ? *data : codec::Value()};
  }
  if (type == "session.idle") return event::Idle{};
  if (type == "session.next.prompt.admitted") return event::Admitted{};
  if (type == "session.next.text.ended") {
    const codec::Value* text = member(data, "text");
    if (text != nullptr && text->is_string()) return event::Text{text->as_string()};
  }
  return event::Other{};
}

}  // namespace

std::expected<ResourceId, std::string> ResourceId::from(std::string_view text) {
  if (text.empty() || text.size() > 128) {
    return std::unexpected(fmt::format("`{}` is not a usable id (empty or over 128 characters)", text));
  }
  // A slash, question mark or percent sign would change the path the id is placed in, so
  // everything outside this small set is refused.
  for (const char c : text) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '_') {
      return std::unexpected(fmt::format("`{}` carries characters no id may put in a path", text));
    }
  }
  // "." and ".." pass the loop above but mean a directory step in a path. Any run of dots is
  // refused, while "a.b" stays valid. Empty text would match here too, but has already been turned
  // away.
  if (text.find_first_not_of('.') == std::string_view::npos) {
    return std::unexpected(fmt::format("`{}` traverses rather than names a resource", text));
  }
  return ResourceId(std::string(text));
}

// Narrower than ResourceId, without dots or underscores; as the value goes in a query and not in a
// path, there is no check for runs of dots.
std::expected<ClientId, std::string> ClientId::from(std::string_view text) {
  if (text.empty() || text.size() > 128) {
    return std::unexpected(fmt::format("`{}` is not a usable client id", text));
  }
  for (const char c : text) {
    if (!ascii_alnum(c) && c != '-') {
      return std::unexpected(
          fmt::format("`{}` carries characters no query parameter may hold", text));
    }
  }
  return ClientId(std::string(text));
}

// Splits at the first slash only, so "a/b/c" gives "a" and "b/c". Text with no slash, or with
// nothing on one side of it, is refused.
std::optional<OpencodeModel> OpencodeModel::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return std::nullopt;
  return OpencodeModel{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

std::optional<ResourceId> parse_id(std::string_view body) {
  auto value = codec::parse(body);
  if (!value) return std::nullopt;
  const codec::Value* data = member(&*value, "data");
  // Accepts the id inside `data` or at the top level. Once `data` exists it alone is searched,
  // even if it holds no id.
  return id_member(data != nullptr ? data : &*value, "id");
}

Request crush_open_request(std::string_view working_dir, bool ask_permissions,
                           const ClientId& client) {
  // The client id travels in the body here because crush_path needs a workspace, which this
  // request is still asking for.
  return Request::make(Method::kPost, "/v1/workspaces",
                       codec::Value::object({{"client_id", client.text()},
                                             {"path", working_dir},
                                             {"yolo", !ask_permissions}}));
}

Request opencode_open_request(std::string_view working_dir,
                              const std::optional<OpencodeModel>& model) {
  codec::Value body = codec::Value::object(
      {{"location", codec::Value::object({{"directory", working_dir}})}});
  // Without a model the key is left out altogether, not sent as null.
  if (model) {
    body.as_object().emplace(
        "model", codec::Value::object({{"id", model->id}, {"providerID", model->provider}}));
  }
  return Request::make(Method::kPost, "/api/session", std::move(body));
}

// Reads only the turn's workspace and client; its session plays no part in this request.
Request session_request(const CrushTurn& turn) {
  return Request::make(Method::kPost, crush_path(turn, "/sessions"),
                       codec::Value::object({{"title", "tessary"}}));
}

Request prompt_request(const TurnAddress& turn, std::string_view prompt) {
  if (const auto* crush = std::get_if<CrushTurn>(&turn)) {
    return Request::make(
        Method::kPost, crush_path(*crush, "/agent"),
        codec::Value::object({{"prompt", prompt}, {"session_id", crush->session.text()}}));
  }
  // Reached only when the turn is not a CrushTurn; std::get throws if it holds anything but an
  // OpencodeTurn.
  const auto& opencode = std::get<OpencodeTurn>(turn);
  return Request::make(Method::kPost, fmt::format("/api/session/{}/prompt", opencode.session.text()),
                       codec::Value::object({{"prompt", codec::Value::object({{"text", prompt}})}}));
}

Request interrupt_request(const TurnAddress& turn) {
  if (const auto* crush = std::get_if<CrushTurn>(&turn)) {
    return Request::make(
        Method::kPost,
        crush_path(*crush, fmt::format("/agent/sessions/{}/cancel", crush->session.text())),
        codec::Value(codec::Value::Object{}));
  }
  return Request::make(
      Method::kPost,
      fmt::format("/api/session/{}/interrupt", std::get<OpencodeTurn>(turn).session.text()),
      codec::Value(codec::Value::Object{}));
}

Request readiness_request(Dialect dialect) {
  return Request::make(Method::kGet, dialect == Dialect::kCrush ? "/v1/health" : "/api/health");
}

// The status code is ignored for both dialects. For OpenCode only a JSON object whose `healthy` is
// the boolean true counts, so {"healthy":"true"} is not ready.
bool is_ready_answer(Dialect dialect, std::uint16_t, std::string_view body) {
  // Crush listens on a socket inside the private pool entry, so whatever
  // answers there is its server. An OpenCode port can be taken by anything,
  // and OpenCode answers unknown paths with a web page: only its health
  // document proves it.
  if (dialect == Dialect::kCrush) return true;
  auto value = codec::parse(body);
  if (!value || !value->is_object()) return false;
  const codec::Value* healthy = value->find("healthy");
  return healthy != nullptr && healthy->is_bool() && healthy->as_bool();
}

Request event_stream_request(const TurnAddress& turn) {
  if (const auto* crush = std::get_if<CrushTurn>(&turn)) {
    return Request::make(Method::kGet, crush_path(*crush, "/events"));
  }
  // The path names no session, so events of other sessions can arrive here as well;
  // permission_reply_request filters their asks.
  return Request::make(Method::kGet, "/api/event");
}

std::optional<Request> permission_reply_request(const TurnAddress& turn, const PermissionAsk& ask,
                                                bool refuse) {
  if (const auto* crush = std::get_if<CrushTurn>(&turn)) {
    return Request::make(
        Method::kPost, crush_path(*crush, "/permissions/grant"),
        codec::Value::object({{"action", refuse ? "deny" : "allow"}, {"permission", ask.data}}));
  }
  const auto& opencode = std::get<OpencodeTurn>(turn);
  // An ask that names another session gets no reply. One that names none is answered under this
  // turn's session.
  if (ask.session && *ask.session != opencode.session) return std::nullopt;
  return Request::make(
      Method::kPost,
      fmt::format("/api/session/{}/permission/{}/reply", opencode.session.text(), ask.id.text()),
      codec::Value::object({{"reply", refuse ? "reject" : "once"}}));
}

std::optional<Request> skip_permissions_request(const TurnAddress& turn, bool ask_permissions) {
  const auto* crush = std::get_if<CrushTurn>(&turn);
  // Empty for OpenCode, and for Crush when permissions are to be asked; crush_open_request sets
  // `yolo` on the same condition.
  if (crush == nullptr || ask_permissions) return std::nullopt;
  return Request::make(Method::kPost, crush_path(*crush, "/permissions/skip"),
                       codec::Value::object({{"skip", true}}));
}

TurnEvent classify_event(Dialect dialect, std::string_view payload) {
  auto root = codec::parse(payload);
  if (!root) return event::Other{};
  const codec::Value* type_member = member(&*root, "type");
  // A missing or non-string type becomes empty text, which matches no branch of either dialect and
  // ends as Other.
  const std::string_view type = type_member != nullptr && type_member->is_string()
                                    ? std::string_view(type_member->as_string())
                                    : std::string_view();
  return dialect == Dialect::kCrush ? crush_event(type, *root) : opencode_event(type, *root);
}

}  // namespace tessary::http
