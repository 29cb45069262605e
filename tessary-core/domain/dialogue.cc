/*
 * Holds the client side of a JSON-RPC conversation with an agent, one message per line, in two
 * dialects: app server threads and ACP sessions. It does no input or output itself: open gives the
 * first line to send, on_line takes each received line and returns what to write back, and
 * interrupt returns the message that stops a turn. phase_ moves from initializing through starting
 * to in-turn and finished, and replies are matched against stored request ids. A redirection waits
 * in queued_prompt_ until finish sends it as the next turn of the same session.
 */
#include "tessary-core/domain/dialogue.h"

#include <algorithm>
#include <array>

#include "codec/source.h"
#include "tessary-core/domain/text.h"

namespace tessary {
namespace {

using codec::Value;

// The version the library announces to an app server.
constexpr std::string_view kClientVersion = "0.12.3";

constexpr std::array<std::string_view, 5> kAppServerApprovals = {
    "applyPatchApproval",
    "execCommandApproval",
    "item/fileChange/requestApproval",
    "item/permissions/requestApproval",
    "item/commandExecution/requestApproval",
};

std::string line(const Value& message) { return codec::compact(message) + "\n"; }

std::string request(std::uint64_t id, std::string_view method, Value params) {
  return line(Value::object(
      {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}));
}

std::string notification(std::string_view method, Value params) {
  return line(
      Value::object({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}}));
}

std::string response(const Value& id, Value result) {
  return line(Value::object({{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}));
}

// The member at `path` when it is a text.
std::optional<std::string> text_at(const Value& value,
                                   std::initializer_list<std::string_view> path) {
  const Value* at = &value;
  for (std::string_view name : path) {
    at = at->find(name);
    if (at == nullptr) return std::nullopt;
  }
  if (!at->is_string()) return std::nullopt;
  return at->as_string();
}

// The member `name`, or null when there is none.
const Value& member(const Value& value, std::string_view name) {
  // Static, so the reference returned for an absent member stays valid after the call; a found
  // member lives only as long as `value`.
  static const Value kAbsent;
  const Value* found = value.find(name);
  return found != nullptr ? *found : kAbsent;
}

Value text_input(const std::string& text) {
  return Value::array({Value::object({{"type", "text"}, {"text", text}})});
}

Value sandbox_policy(PermissionMode mode, const std::string& cwd) {
  switch (mode) {
    case PermissionMode::kAuto:
      return Value::object({{"type", "workspaceWrite"},
                            {"writableRoots", Value::array({cwd})},
                            {"networkAccess", false}});
    case PermissionMode::kBypass: return Value::object({{"type", "dangerFullAccess"}});
    // A mode not named above gets the narrowest policy, so a newly added one starts out read-only.
    default: return Value::object({{"type", "readOnly"}});
  }
}

// Takes an option as an object or as an [id, kind] pair. A missing kind reads as kOther, but a
// kind that isn't a text makes the entry unreadable.
std::optional<PermissionOption> read_option(const Value& entry) {
  const Value* id = nullptr;
  const Value* kind = nullptr;
  if (entry.is_object()) {
    id = entry.find("optionId");
    kind = entry.find("kind");
  } else if (entry.is_array() && entry.as_array().size() == 2) {
    id = &entry.as_array()[0];
    kind = &entry.as_array()[1];
  }
  if (id == nullptr || !id->is_string()) return std::nullopt;
  if (kind != nullptr && !kind->is_string()) return std::nullopt;
  return PermissionOption{id->as_string(),
                          kind ? option_kind_from(kind->as_string()) : OptionKind::kOther};
}

}  // namespace

OptionKind option_kind_from(std::string_view text) {
  if (text == "allow_once") return OptionKind::kAllowOnce;
  if (text == "allow_always") return OptionKind::kAllowAlways;
  if (text == "reject_once") return OptionKind::kRejectOnce;
  if (text == "reject_always") return OptionKind::kRejectAlways;
  return OptionKind::kOther;
}

std::optional<std::string> acp_allow_option(const Value& options) {
  if (!options.is_array()) return std::nullopt;
  std::vector<PermissionOption> read;
  for (const Value& entry : options.as_array()) {
    auto option = read_option(entry);
    // One unreadable entry voids the whole list, even if another could be allowed.
    if (!option) return std::nullopt;
    read.push_back(std::move(*option));
  }
  // The order of kinds outranks the order of the list: with an allow_always option "a" ahead of an
  // allow_once option "b", "b" is chosen, the narrower grant.
  for (OptionKind wanted : {OptionKind::kAllowOnce, OptionKind::kAllowAlways}) {
    const auto found = std::find_if(read.begin(), read.end(),
                                    [&](const PermissionOption& o) { return o.kind == wanted; });
    if (found != read.end()) return found->option_id;
  }
  return std::nullopt;
}

std::optional<Dialogue> Dialogue::make(ControlMechanism mechanism, DialogueSettings settings) {
  // Elsewhere a false app_server() is taken to mean ACP, so other mechanisms must be turned away
  // here.
  if (mechanism != ControlMechanism::kCodexAppServer && mechanism != ControlMechanism::kAcpCancel) {
    return std::nullopt;
  }
  return Dialogue(mechanism, std::move(settings));
}

std::vector<std::string> Dialogue::open() {
  initialize_id_ = take_id();
  Value params =
      app_server()
          ? Value::object({{"clientInfo", Value::object({{"name", "tessary"},
                                                         {"title", "tessary"},
                                                         {"version", kClientVersion}})}})
          : Value::object({{"protocolVersion", 1},
                           {"clientCapabilities",
                            Value::object({{"fs", Value::object({{"readTextFile", false},
                                                                 {"writeTextFile", false}})}})}});
  return {request(initialize_id_, "initialize", std::move(params))};
}

DialogueStep Dialogue::on_line(std::string_view text) {
  text = trim(text);
  if (text.empty() || phase_ == Phase::kFinished) return DialogueStep::nothing();
  auto message = codec::parse(text);
  if (!message) return DialogueStep::nothing();
  const Value* method = message->find("method");
  if (method != nullptr && method->is_string()) {
    // A method marks a message that the peer began, so this is tested before replies. With an id
    // it is a request that needs an answer, without one a notification.
    if (message->find("id") != nullptr) return DialogueStep::write({answer_request(*message)});
    return on_notification(method->as_string(), member(*message, "params"));
  }
  return on_response(*message);
}

std::string Dialogue::answer_request(const Value& message) const {
  // on_line has already checked that `method` is a text and that `id` exists; both are
  // dereferenced here unchecked.
  const std::string& method = message.find("method")->as_string();
  const Value& id = *message.find("id");
  const bool approval = std::find(kAppServerApprovals.begin(), kAppServerApprovals.end(), method) !=
                        kAppServerApprovals.end();
  if (app_server() && approval) {
    return response(
        id, Value::object({{"decision", settings_.deny_approvals ? "denied" : "approved"}}));
  }
  if (!app_server() && method == "session/request_permission") {
    std::optional<std::string> chosen;
    if (!settings_.deny_approvals)
      chosen = acp_allow_option(member(member(message, "params"), "options"));
    Value outcome = chosen ? Value::object({{"outcome", "selected"}, {"optionId", *chosen}})
                           : Value::object({{"outcome", "cancelled"}});
    return response(id, Value::object({{"outcome", std::move(outcome)}}));
  }
  // Other requests get an empty result, so the peer isn't left waiting for a reply.
  return response(id, Value::Object{});
}

DialogueStep Dialogue::on_notification(std::string_view method, const Value& params) {
  // ACP notifications only supply text here; that turn ends with the reply to "session/prompt",
  // whereas the app server announces the end by "turn/completed".
  if (!app_server()) {
    if (method == "session/update" &&
        text_at(params, {"update", "sessionUpdate"}) == "agent_message_chunk") {
      if (auto chunk = text_at(params, {"update", "content", "text"})) collected_text_ += *chunk;
    }
    return DialogueStep::nothing();
  }
  if (method == "turn/completed") return finish();
  if (method == "item/agentMessage/delta") {
    if (auto delta = text_at(params, {"delta"})) push_text(text_at(params, {"itemId"}), *delta);
  } else if (method == "turn/started") {
    turn_id_ = text_at(params, {"turn", "id"});
  }
  return DialogueStep::nothing();
}

DialogueStep Dialogue::on_response(const Value& message) {
  const Value* id_value = message.find("id");
  if (id_value == nullptr || id_value->kind() != codec::Kind::kUnsigned) {
    return DialogueStep::nothing();
  }
  const std::uint64_t id = id_value->as_unsigned();
  // Pairs each phase with the one id it waits for, so an error for another request, such as
  // "turn/interrupt", doesn't end the turn.
  const bool awaited = (phase_ == Phase::kInitializing && id == initialize_id_) ||
                       (phase_ == Phase::kStarting && id == start_id_) ||
                       (phase_ == Phase::kInTurn && id == turn_request_);
  if (const Value* error = message.find("error"); error != nullptr && awaited) {
    // Only an error before the turn is kept as refusal_; one during a turn ends it and lets a
    // queued redirection follow.
    if (phase_ != Phase::kInTurn) {
      const Value* text = error->is_object() ? error->find("message") : nullptr;
      refusal_ = text != nullptr && text->is_string() ? text->as_string() : codec::compact(*error);
    }
    return finish();
  }
  const Value& answered = member(message, "result");
  if (phase_ == Phase::kInitializing && id == initialize_id_) {
    phase_ = Phase::kStarting;
    std::vector<std::string> lines;
    if (app_server()) lines.push_back(notification("initialized", Value::Object{}));
    lines.push_back(start_request());
    return DialogueStep::write(std::move(lines));
  }
  if (phase_ == Phase::kStarting && id == start_id_) return on_started(answered);
  // For ACP this reply is the end of the turn; for the app server it gives the id that interrupt
  // needs.
  if (turn_request_ == id) {
    if (!app_server()) return finish();
    turn_id_ = text_at(answered, {"turn", "id"});
  }
  return DialogueStep::nothing();
}

DialogueStep Dialogue::on_started(const Value& result) {
  session_id_ = app_server() ? text_at(result, {"thread", "id"}) : text_at(result, {"sessionId"});
  // Without a session id no turn can be addressed, so the dialogue ends. Nothing can be queued
  // yet, since interrupt requires the in-turn phase.
  if (!session_id_) return finish();
  phase_ = Phase::kInTurn;
  return DialogueStep::write({turn_request(*session_id_, settings_.prompt)});
}

DialogueStep Dialogue::finish() {
  // Taking the prompt out of the queue makes a redirection run once; the next end of turn finds
  // the queue empty and finishes, unless another interrupt has refilled it.
  std::optional<std::string> queued = std::exchange(queued_prompt_, std::nullopt);
  if (!queued || !session_id_) {
    phase_ = Phase::kFinished;
    return DialogueStep::finished();
  }
  // Puts the new turn's text on its own line. Forgetting the item keeps push_text from adding a
  // second line feed: "Hello", then "World" from another item, end up with just one between them.
  if (!collected_text_.empty()) {
    collected_text_ += '\n';
    current_item_.reset();
  }
  // Until the new turn's id arrives, interrupt must refuse rather than name the turn that has
  // ended.
  turn_id_.reset();
  phase_ = Phase::kInTurn;
  return DialogueStep::write({turn_request(*session_id_, *queued)});
}

void Dialogue::push_text(const std::optional<std::string>& item, std::string_view delta) {
  // Text from different items is split by a line feed; a delta without an item id joins on
  // directly and leaves the current item as it was.
  if (item && current_item_ && *item != *current_item_) collected_text_ += '\n';
  if (item) current_item_ = item;
  collected_text_ += delta;
}

std::string Dialogue::start_request() {
  start_id_ = take_id();
  if (!app_server()) {
    return request(start_id_, "session/new",
                   Value::object({{"cwd", settings_.cwd}, {"mcpServers", Value::Array{}}}));
  }
  Value params = thread_start_params();
  if (!settings_.resume_thread) return request(start_id_, "thread/start", std::move(params));
  params.as_object().insert_or_assign("threadId", *settings_.resume_thread);
  return request(start_id_, "thread/resume", std::move(params));
}

std::string Dialogue::turn_request(const std::string& session, const std::string& text) {
  // A fresh id for each turn means that a late reply to an earlier one no longer matches.
  turn_request_ = take_id();
  return request(*turn_request_, app_server() ? "turn/start" : "session/prompt",
                 turn_params(session, text));
}

Value Dialogue::thread_start_params() const {
  Value params = Value::object({{"cwd", settings_.cwd}, {"approvalPolicy", "never"}});
  if (settings_.model) params.as_object().insert_or_assign("model", *settings_.model);
  return params;
}

Value Dialogue::turn_params(const std::string& session, const std::string& text) const {
  if (!app_server()) return Value::object({{"sessionId", session}, {"prompt", text_input(text)}});
  return Value::object({{"threadId", session},
                        {"cwd", settings_.cwd},
                        {"input", text_input(text)},
                        {"approvalPolicy", "never"},
                        {"sandboxPolicy", sandbox_policy(settings_.mode, settings_.cwd)}});
}

std::optional<std::vector<std::string>> Dialogue::interrupt(
    std::optional<std::string> redirection) {
  // On an empty return the redirection is dropped too, because it is queued only after these
  // checks.
  if (phase_ != Phase::kInTurn || !session_id_) return std::nullopt;
  std::string message;
  if (app_server()) {
    // The id comes from "turn/started" or the reply to "turn/start", so a turn just requested
    // can't be interrupted until one of them arrives.
    if (!turn_id_) return std::nullopt;
    message = request(take_id(), "turn/interrupt",
                      Value::object({{"threadId", *session_id_}, {"turnId", *turn_id_}}));
  } else {
    message = notification("session/cancel", Value::object({{"sessionId", *session_id_}}));
  }
  // The text waits for the running turn to end, when finish sends it. A later interrupt with a
  // text replaces it; one without leaves it in place.
  if (redirection) queued_prompt_ = std::move(redirection);
  return std::vector<std::string>{std::move(message)};
}

std::optional<std::string> Dialogue::answer_text() const {
  const std::string_view trimmed = trim(collected_text_);
  if (trimmed.empty()) return std::nullopt;
  // Copied, because `trimmed` is a view into collected_text_, which later lines can change.
  return std::string(trimmed);
}

std::string_view Dialogue::text_source() const {
  return app_server() ? "jsonrpc:codex-app-server" : "jsonrpc:acp-session-update";
}

}  // namespace tessary
