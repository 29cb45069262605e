/*
 * Serves the HTTP API under `/v1` in two stages around the request body. `Api::plan` works from
 * the head alone: it authenticates the caller, and `routed` matches path and method against the
 * operation tables, parses path and query values and checks rights, leaving an `Admitted` in the
 * plan. `Api::handle` gets that value back, holds a ticket while a turn's request runs, and
 * `serve` picks the handler by body kind or, for reads, by name. Handlers go through the
 * supervisor and stores of the shared `ApiContext` and return their refusals as ordinary answers.
 */
#include "halvora-server/api/api.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include "codec/refusal.h"
#include "codec/utf8.h"
#include "halvora-core/bounds.h"
#include "halvora-core/kinds.h"
#include "halvora-core/records/spool_command.h"
#include "halvora-core/turn_record.h"
#include "halvora-notify/notifier.h"
#include "halvora-obico/events.h"
#include "halvora-server/api/operations.h"
#include "halvora-server/pictures/picture.h"
#include "halvora-server/loops/reconcile.h"
#include "halvora-server/api/wire.h"
#include "halvora-server/loops/room.h"
#include "halvora-supervisor-api/session.h"
#include "halvora-vision-api/alert.h"
#include "halvora-types/service_words.h"

namespace halvora_server {
namespace {

namespace http = boost::beast::http;
using halvora::ActionKind;
using halvora::Actor;
using halvora::PrintAction;
using halvora::PrintId;
using BodyKind = OperationBody::Kind;

// Kept without a trailing slash: `plan` accepts either exactly this or this followed by `/`, and
// `routed` strips exactly this many characters before it splits the path.
constexpr std::string_view kPrefix = "/v1";
constexpr std::string_view kCredentialIssue = "halvora credential issue";
constexpr std::string_view kNoReason =
    "every mutating request carries a `reason`, and this one carries none";
constexpr std::string_view kNotADocument = "a spool command's body is a document of its fields";

// --- Routing. -------------------------------------------------------------------

std::vector<std::string_view> segments_of(std::string_view path) {
  // The segments are views into `path`, so they must not outlive the text they were cut from.
  std::vector<std::string_view> segments;
  // One leading slash is dropped and empty segments are kept: `/a/b` gives `a` and `b`, `/a/`
  // gives `a` and an empty one, and an empty path gives a single empty segment. A trailing slash
  // therefore changes the count that `matches` compares.
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    // With no slash left, `find` gives `npos` and `substr` takes the whole rest, so the last
    // segment is pushed before the loop ends.
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// The size is tested first because `front` and `back` may not be called on an empty segment, which
// `segments_of` can produce.
bool is_parameter(std::string_view segment) {
  return segment.size() > 1 && segment.front() == '{' && segment.back() == '}';
}

// Gives 0 to 15 for a digit of either case, `f` and `F` both being 15, and -1 for anything else;
// the caller must test for -1 before it shifts.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes percent escapes in one segment. It runs after the path was split, so an escaped slash
// (`%2F`) ends up inside the value and never makes a new segment. A broken escape such as `%zz` is
// kept as it was sent, and a `+` stays a plus.
std::string percent_decoded(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Both hex digits must lie inside the segment: `%41` has size 3, so at 0 the test 2 < 3 holds,
    // while for `%4` it fails and the percent sign is copied as it stands.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      const int high = hex_digit(segment[i + 1]);
      const int low = hex_digit(segment[i + 2]);
      if (high >= 0 && low >= 0) {
        // The shift binds tighter than the `|`: for `%41`, 4 << 4 is 64, and 64 | 1 is 65, the
        // letter `A`.
        out += static_cast<char>(high << 4 | low);
        // Skips the two digits; the loop's own step then passes the third character of the escape.
        i += 2;
        continue;
      }
    }
    out += segment[i];
  }
  return out;
}

// What the plan decided from a request's head, handed to `handle`.
struct Admitted {
  // Points at a row of the operation tables and owns nothing. `routed` sets it before any reader
  // of the query or the handlers use it.
  const Operation* operation = nullptr;
  Caller caller;
  // Filled only when the matched row's path has `{print_id}`. Handlers dereference it without a
  // test, so a handler that does so may serve only rows with that parameter; the same holds for
  // `spool` and `image` below.
  std::optional<PrintId> print;
  std::optional<halvora::SpoolId> spool;
  std::optional<halvora::ImageId> image;
  // The query as the operation read it.
  QueryPairs query;
  std::optional<std::uint32_t> count;  // `limit` or `wait_s`
  // The history's cursors.
  std::optional<halvora::EventId> before;
  std::optional<halvora::EventId> after;
  bool include_retired = false;
  std::optional<std::string> file_name;
  std::optional<std::string> target_name;  // the notification target a test names
};

// The history's page cursors: one at most, each an event id.
std::expected<void, HttpResponse> read_cursors(Admitted& admitted) {
  for (auto [name, slot] : {std::pair{"before", &admitted.before}, {"after", &admitted.after}}) {
    auto text = query_text(admitted.query, name);
    if (!text) return std::unexpected(std::move(text.error()));
    // A cursor that was not given leaves its slot empty, which is no error.
    if (!*text) continue;
    auto id = halvora::EventId::from_str(**text);
    if (!id) return std::unexpected(refusal(400, will_not_do(name, **text, id.error().message())));
    *slot = *id;
  }
  // Tested once both are parsed, so a malformed cursor is reported before the clash of the two.
  if (admitted.before && admitted.after) {
    return std::unexpected(refusal(
        400, "a history read takes `before` (older events) or `after` (newer ones), not both"));
  }
  return {};
}

// The operation's query record, read before its caller's scope is checked.
std::expected<void, HttpResponse> read_query(Admitted& admitted) {
  // Operations not named here pass with their query unread. `prints`, `turns` and
  // `printer_history` parse `admitted.query` in their handlers, so a bad query of theirs is
  // refused only there, after the rights checks in `routed`.
  const std::string_view name = admitted.operation->name;
  if (name == "history" || name == "look") {
    // The two operations share `count`, which holds seconds for `look` and a page length for
    // `history`; the row's name tells which is meant.
    auto count = query_u32(admitted.query, name == "look" ? "wait_s" : "limit");
    if (!count) return std::unexpected(std::move(count.error()));
    admitted.count = *count;
    if (name == "history") return read_cursors(admitted);
  } else if (name == "spools") {
    auto flag = query_flag(admitted.query, "include_retired");
    if (!flag) return std::unexpected(std::move(flag.error()));
    admitted.include_retired = *flag;
  } else if (name == "preflight") {
    auto text = query_text(admitted.query, "file_name");
    if (!text) return std::unexpected(std::move(text.error()));
    admitted.file_name = std::move(*text);
  } else if (name == "notify_test") {
    auto text = query_text(admitted.query, "name");
    if (!text) return std::unexpected(std::move(text.error()));
    admitted.target_name = std::move(*text);
  }
  return {};
}

// The path parameters of a matched route, or the framework's 400.
std::expected<void, HttpResponse> read_parameters(const Operation& op,
                                                  std::span<const std::string_view> segments,
                                                  Admitted& admitted) {
  // The caller must have matched `segments` against this row already: `matches` proved the counts
  // equal, which keeps `segments[i]` in range.
  const auto pattern = segments_of(op.path);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (!is_parameter(pattern[i])) continue;
    const std::string text = percent_decoded(segments[i]);
    // Takes the braces off, so a refusal names `print_id` and not `{print_id}`.
    const std::string_view name = pattern[i].substr(1, pattern[i].size() - 2);
    const auto refused = [&](const halvora::IdentifierError&) {
      // The parser's own error is dropped. The refusal quotes what was sent, escaped because
      // decoding can yield any byte, and says what the parameter takes.
      return std::unexpected(refusal(400, will_not_do(name, codec::escape_text(text, 100), kTakesId)));
    };
    if (pattern[i] == "{print_id}") {
      auto id = PrintId::from_str(text);
      if (!id) return refused(id.error());
      admitted.print = *id;
    } else if (pattern[i] == "{spool_id}") {
      auto id = halvora::SpoolId::from_str(text);
      if (!id) return refused(id.error());
      admitted.spool = *id;
    } else {
      // Any parameter with another name lands here and is read as an image id, so a row with a new
      // kind of parameter needs a branch of its own above.
      auto id = halvora::ImageId::from_str(text);
      if (!id) return refused(id.error());
      admitted.image = *id;
    }
  }
  return {};
}

// Literal segments are compared as they were sent, without decoding, so an escaped letter in a
// fixed part of the path finds no row.
bool matches(const Operation& op, std::span<const std::string_view> segments) {
  const auto pattern = segments_of(op.path);
  if (pattern.size() != segments.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_parameter(pattern[i])) {
      // An empty segment never fills a parameter: against a pattern `/a/{print_id}`, the path
      // `/a/` has the right count but does not match, and it is answered as an unknown path and
      // not as a bad id.
      if (segments[i].empty()) return false;
    } else if (pattern[i] != segments[i]) {
      return false;
    }
  }
  return true;
}

// Verbs no row can declare give no method. An empty optional equals no row's method, so `routed`
// then answers 405 with the allowed methods if the path itself is known, or 404 if it is not.
std::optional<Method> method_of(http::verb verb) {
  switch (verb) {
    case http::verb::get:
      return Method::kGet;
    case http::verb::post:
      return Method::kPost;
    case http::verb::put:
      return Method::kPut;
    default:
      return std::nullopt;
  }
}

// --- The caller's rights. -------------------------------------------------------

std::optional<HttpResponse> operator_refused(const Caller& caller, std::string_view command) {
  // Like the two checks below, it returns nothing when the request may go on and the finished 403
  // when it may not, so callers return whatever they are given.
  if (caller.is_operator()) return std::nullopt;
  return refusal(403, fmt::format("this request authenticated as {} and asks for `{}`, which is "
                                  "the operator's alone: a supervision turn's credential does "
                                  "not reach it",
                                  caller.description(), command));
}

std::optional<HttpResponse> scope_refused(const Caller& caller, const PrintId& print) {
  // The operator is let through first because only a turn's caller has a `turn` to dereference.
  if (caller.is_operator() || caller.turn->print == print) return std::nullopt;
  return refusal(403, fmt::format("this request authenticated as {} and names print {}: a "
                                  "supervision turn's credential reaches its own print alone",
                                  caller.description(), print.to_string()));
}

// Compares the actor a body names with the caller its credential proved. An agent passes only from
// a turn of the same session, the operator only from the operator's credential, and the system
// from no credential at all. So even the operator cannot act under an agent's name.
std::optional<HttpResponse> claim_refused(const Caller& caller, const Actor& actor) {
  constexpr std::string_view kSystem =
      "no credential may claim the system, whose actions are the server's own";
  constexpr std::string_view kOther =
      "a request acts as the identity its credential authenticated, and no other";
  std::string claimed;
  std::string_view reason;
  if (const Actor::Agent* agent = actor.agent()) {
    // The operator has no `turn`, so an agent's claim made with the operator's credential falls
    // through to the refusal.
    if (caller.turn && caller.turn->session == agent->session_name) return std::nullopt;
    claimed = fmt::format("the agent in session `{}`", agent->session_name);
    reason = kOther;
  } else if (actor.actor_class() == halvora::ActorClass::kSystem) {
    claimed = "the system";
    reason = kSystem;
  } else {
    // Whatever is neither an agent nor the system is taken as the operator.
    if (caller.is_operator()) return std::nullopt;
    claimed = "the operator";
    reason = kOther;
  }
  return refusal(403, fmt::format("this request authenticated as {} and claims to be {}: {}",
                                  caller.description(), claimed, reason));
}

// The reason trimmed, or the refusal of a missing or blank one.
std::expected<std::string, HttpResponse> reason_of(const std::optional<std::string>& reason) {
  // A reason of two spaces is refused with the same words as a missing one, while ` too hot `
  // comes back as `too hot`. Callers should use the returned text, not the one in the body.
  if (!reason) return std::unexpected(refusal(400, kNoReason));
  const std::string_view trimmed = codec::trim_unicode_space(*reason);
  if (trimmed.empty()) return std::unexpected(refusal(400, kNoReason));
  return std::string(trimmed);
}

// One `ActionBody` serves many action kinds, so members that only some kinds need are optional in
// it. `into_action` uses this refusal for those its kind cannot do without.
HttpResponse needs(std::string_view member) {
  return refusal(400,
                 fmt::format("this operation needs `{}`, and the request carries none", member));
}

// --- Print actions. ----------------------------------------------------------------

std::expected<PrintAction, HttpResponse> into_action(ActionBody body, ActionKind kind) {
  // Takes the body by value and moves its actor out, so the claim must be checked before the body
  // is handed over.
  auto reason = reason_of(body.reason);
  if (!reason) return std::unexpected(std::move(reason.error()));
  Actor actor = std::move(body.actor);
  switch (kind) {
    case ActionKind::kPause:
      return PrintAction::Pause{*reason, actor};
    case ActionKind::kResume:
      return PrintAction::Resume{*reason, actor};
    case ActionKind::kCancel:
      return PrintAction::Cancel{*reason, actor};
    case ActionKind::kStartPrint:
      // Members are tested one after another and the first missing one ends it, so a request that
      // lacks both is told of `file_name` alone.
      if (!body.file_name) return std::unexpected(needs("file_name"));
      if (!body.manifest) return std::unexpected(needs("manifest"));
      return PrintAction::StartPrint{*body.file_name, *body.manifest,
                                     body.override_filament_check, *reason, actor};
    case ActionKind::kSetFeedrateFactor:
      if (!body.factor) return std::unexpected(needs("factor"));
      // Only presence is checked here. A factor such as 9.0 goes on as it was sent, to be judged
      // when the supervisor is asked, and an absent `duration_s` is passed on as absent.
      return PrintAction::SetFeedrateFactor{*body.factor, body.duration_s, *reason, actor};
    case ActionKind::kSetFlowrateFactor:
      if (!body.factor) return std::unexpected(needs("factor"));
      return PrintAction::SetFlowrateFactor{*body.factor, body.duration_s, *reason, actor};
    case ActionKind::kSetToolTargetC:
      if (!body.tool) return std::unexpected(needs("tool"));
      if (!body.target_c) return std::unexpected(needs("target_c"));
      return PrintAction::SetToolTargetC{*body.tool, *body.target_c, body.duration_s, *reason,
                                         actor};
    case ActionKind::kSetBedTargetC:
      if (!body.target_c) return std::unexpected(needs("target_c"));
      return PrintAction::SetBedTargetC{*body.target_c, body.duration_s, *reason, actor};
    case ActionKind::kSetFanPercent:
      if (!body.percent) return std::unexpected(needs("percent"));
      return PrintAction::SetFanPercent{*body.percent, body.duration_s, *reason, actor};
    // Stands for the acknowledgement, but catches every kind without a case above. A new print
    // action left out of the switch would be asked for an `event_id`, so give it a case of its
    // own.
    default:
      if (!body.event_id) return std::unexpected(needs("event_id"));
      if (!body.disposition) return std::unexpected(needs("disposition"));
      return PrintAction::AcknowledgeFailure{*body.event_id, *body.disposition, *reason, actor};
  }
}

// A decided action's answer and its status: 409 when the policy refused it,
// 502 when the printer did.
std::pair<unsigned, codec::Node> action_reply(halvora::ActionOutcome outcome) {
  // The record is moved out of `outcome` here, so everything below must read `reply.record`
  // instead.
  ActionAnswer reply{std::move(outcome.record), std::move(outcome.intervention), std::nullopt,
                     std::move(outcome.print_ended)};
  // A record without an outcome carries no printer failure, so an accepted action that has none is
  // answered 200.
  if (reply.record.outcome && reply.record.outcome->failure) {
    reply.printer_refusal = reply.record.outcome->failure;
  }
  // The decision is looked at before the printer's failure, so a rejected action is 409 in any
  // case; 502 needs an accepted one that the printer then refused.
  const unsigned status = !reply.record.decision.is_accepted() ? 409
                          : reply.printer_refusal              ? 502
                                                               : 200;
  return {status, reply.to_json()};
}

HttpResponse print_action(const ApiContext& context, const Admitted& admitted,
                          const HttpRequest& request) {
  auto body = record_body<ActionBody>(request, admitted.operation);
  if (!body) return std::move(body.error());
  // Must stay ahead of `into_action`, which consumes the body together with its actor. It also
  // means that a false claim is refused before a missing reason or member is.
  if (auto refused = claim_refused(admitted.caller, body->actor)) return std::move(*refused);
  // The kind comes from the matched row, never from the body, so a body cannot turn one endpoint's
  // action into another's.
  auto action = into_action(std::move(*body), admitted.operation->body.action_kind());
  if (!action) return std::move(action.error());
  auto outcome = context.supervisor->request_action(*admitted.print, *action);
  // Only a request that could not be carried through to a decision ends here. A refusal by the
  // policy or the printer is a successful outcome, and `action_reply` gives it its status and full
  // record.
  if (!outcome) return refusal(outcome.error());
  auto [status, reply] = action_reply(std::move(*outcome));
  return answer(status, reply);
}

// --- A person's answer. ------------------------------------------------------------

// The steps a person's answer stands for, in their order: the one for the
// printer, when the print is still its job and the printer is not already
// where the answer would take it, then the alert's acknowledgement.
std::vector<PrintAction> answer_steps(const ApiContext& context, const AnswerBody& body,
                                      const std::string& reason, bool print_open) {
  using D = halvora::AcknowledgementDisposition;
  // The list may be empty: `kWatch` asks nothing of the printer, and without an `event_id` there
  // is no alert to acknowledge. `kContinue` with an `event_id` on a paused open print gives a
  // resume and then an acknowledgement; while the print is running it gives the acknowledgement
  // alone.
  std::vector<PrintAction> steps;
  if (print_open && body.answer == D::kStop) {
    steps.emplace_back(PrintAction::Cancel{reason, Actor::Operator{}});
  } else if (print_open && body.answer == D::kContinue) {
    // A print the printer already runs again goes on without a resume; any
    // other state is the policy's to judge.
    auto job = context.supervisor->read_job();
    // A job that cannot be read counts as not printing, so the resume is still asked for and the
    // failure, if it lasts, shows in that step's own answer.
    if (!job || job->state.kind() != halvora::PrinterState::Kind::kPrinting) {
      steps.emplace_back(PrintAction::Resume{reason, Actor::Operator{}});
    }
  }
  // Comes last on purpose: `person_answer` stops at the first step not done, so an alert stays
  // unacknowledged when the cancel or resume it was answered with did not happen.
  if (body.event_id) {
    steps.emplace_back(PrintAction::AcknowledgeFailure{*body.event_id, body.answer, reason,
                                                       Actor::Operator{}});
  }
  return steps;
}

// "Resume it", "Keep it paused" and "Stop it…" as one request each, carried
// out whole whatever the printer reports between its steps: each goes the
// same road as its own action endpoint, and the first not done ends it.
HttpResponse person_answer(const ApiContext& context, const Admitted& admitted,
                           const HttpRequest& request) {
  auto body = record_body<AnswerBody>(request, admitted.operation);
  if (!body) return std::move(body.error());
  // Used when the person gave no reason. A reason that was given but is blank is refused below,
  // not replaced by this one.
  std::string reason = fmt::format("the operator's answer: {}", halvora::name(body->answer));
  if (body->reason) {
    auto given = reason_of(body->reason);
    if (!given) return std::move(given.error());
    reason = std::move(*given);
  }
  const PrintId& id = *admitted.print;
  auto stored = context.stores.print->print(id);
  if (!stored) return refusal(stored.error());
  // An unknown print is told apart here from an ended one, which goes on and may still have its
  // alert acknowledged.
  if (!*stored) return refusal(404, "there is no print " + id.to_string());
  // Read from the printer first: a print that ended there before the answer
  // came is closed, and nothing is asked of the printer for it.
  auto current = context.supervisor->still_the_job(id);
  if (!current) return refusal(current.error());
  // The record is read a second time because the check above may have closed the print; `stored`
  // was read before it and could still show it as open.
  auto now = context.stores.print->print(id);
  if (!now) return refusal(now.error());
  // The printer must still have this print as its job, and the store must hold it without an end.
  // If either fails, `answer_steps` leaves the printer's step out.
  const bool print_open = *current && *now && !(*now)->ended_at;

  codec::Node steps = codec::Node::array();
  // Stays 200 unless a step fails, and then takes that step's status; with no steps at all the
  // answer is a 200 with an empty list.
  unsigned status = 200;
  for (const PrintAction& action : answer_steps(context, *body, reason, print_open)) {
    auto outcome = context.supervisor->request_action(id, action);
    unsigned step_status = 0;
    codec::Node step;
    if (outcome) {
      std::tie(step_status, step) = action_reply(std::move(*outcome));
    } else {
      // A step that failed outright still gets its entry, with an `error` in place of a record, so
      // the person sees how far the answer got.
      step_status = status_of(outcome.error());
      step = codec::Node::object().add("error", outcome.error().message());
    }
    auto& members = step.as_object();
    // Put at the front so that every entry opens with its kind and status, whichever of the two
    // forms above it has.
    members.insert(members.begin(), {{"kind", codec::Node(halvora::name(action.kind()))},
                                     {"status", codec::Node(step_status)}});
    steps.push(std::move(step));
    // Later steps are neither tried nor listed: if the cancel is answered 409, the reply is a 409
    // with that one step, and the acknowledgement was never asked for.
    if (step_status != 200) {
      status = step_status;
      break;
    }
  }
  codec::Node reply = codec::Node::object().add("steps", std::move(steps));
  // Explains a missing printer step. `kWatch` would have had none anyway, so it gets no such
  // sentence, and the test of `*now` guards the dereference below.
  if (!print_open && *now && body->answer != halvora::AcknowledgementDisposition::kWatch) {
    reply.add("print_ended", context.supervisor->ended_before_sentence(**now, "this answer") +
                                 ", so nothing was asked of the printer");
  }
  return answer(status, reply);
}

// --- Spool commands. ---------------------------------------------------------------

std::expected<Actor, HttpResponse> claimed_actor(const codec::Value& body) {
  // Read from the raw document, ahead of the whole command, so that a false claim is refused
  // before the other fields are judged.
  const codec::Value* actor = body.find("actor");
  if (actor == nullptr) return std::unexpected(needs("actor"));
  auto read = codec::from_value(*actor, &Actor::read);
  if (!read) {
    return std::unexpected(refusal(
        400, fmt::format("`actor` is not an actor this system has: {}", read.error().text())));
  }
  return std::move(*read);
}

std::expected<halvora::SpoolCommand, HttpResponse> spool_command_of(
    ActionKind kind, const std::optional<halvora::SpoolId>& spool, codec::Value body) {
  // Completes the client's own document and then parses it whole: `command` comes from the matched
  // row and `spool_id` from the path. A body holding only an actor and a reason, sent to a spool's
  // endpoint, is read as if it had named both.
  if (!body.is_object()) return std::unexpected(refusal(400, kNotADocument));
  codec::Value::Object& members = body.as_object();
  const codec::Value* given = members.contains("reason") ? &members.at("reason") : nullptr;
  // A reason that is not a string, such as a number, is answered like a missing one.
  if (given == nullptr || !given->is_string()) return std::unexpected(refusal(400, kNoReason));
  // `given` points into the body, so its text is copied out here, before the member it points at
  // is replaced.
  auto reason = reason_of(std::string(given->as_string()));
  if (!reason) return std::unexpected(std::move(reason.error()));
  // The trimmed text takes the place of what was sent, so the command carries the trimmed reason.
  members.insert_or_assign("reason", codec::Value(*reason));
  // These names are refused even when they agree with the path, instead of being overwritten
  // without a word. The loop must run before the two insertions below, which add these very
  // members.
  for (const std::string_view named : {"command", "spool_id"}) {
    if (members.contains(named)) {
      return std::unexpected(refusal(
          400, fmt::format("a spool command's body does not carry `{}`: the operation it is "
                           "sent to names it",
                           named)));
    }
  }
  members.insert_or_assign("command", codec::Value(halvora::name(kind)));
  // On a route without a spool the member stays out, and the command's reader decides whether that
  // kind can do without it.
  if (spool) members.insert_or_assign("spool_id", codec::Value(spool->to_string()));
  auto command = codec::from_value(body, &halvora::SpoolCommand::read);
  if (!command) {
    return std::unexpected(refusal(400, fmt::format("this is not a `{}` body: {}",
                                                    halvora::name(kind), command.error().text())));
  }
  return std::move(*command);
}

HttpResponse spool_command(const ApiContext& context, const Admitted& admitted,
                           const HttpRequest& request) {
  auto body = json_body(request);
  if (!body) return std::move(body.error());
  // Needed before `claimed_actor`, which looks a member up in the body.
  if (!body->is_object()) return refusal(400, kNotADocument);
  auto actor = claimed_actor(*body);
  if (!actor) return std::move(actor.error());
  // Checked while the body is still whole; the next call moves it away.
  if (auto refused = claim_refused(admitted.caller, *actor)) return std::move(*refused);
  auto command = spool_command_of(admitted.operation->body.action_kind(), admitted.spool,
                                  std::move(*body));
  if (!command) return std::move(command.error());
  auto outcome = context.supervisor->request_spool_command(*command);
  if (!outcome) return refusal(outcome.error());
  SpoolCommandAnswer reply{std::move(outcome->decision), std::move(outcome->spool),
                           std::move(outcome->events)};
  // A rejected command still gets the full answer with its decision, and only the status differs
  // from an accepted one.
  return answer(reply.decision.is_accepted() ? 200 : 409, reply.to_json());
}

// --- Manifests. ----------------------------------------------------------------------

Handled manifest_get(const ApiContext& context, const Admitted& admitted) {
  auto manifest = context.stores.print->manifest(*admitted.print);
  if (!manifest) return refusal(manifest.error());
  auto print = context.stores.print->print(*admitted.print);
  if (!print) return refusal(print.error());
  ManifestAnswer reply{std::move(*manifest), {}};
  // A print the store has no record of gives an empty list of narrowings here, not a 404.
  if (*print) reply.narrowings = std::move((*print)->narrowings);
  return answer(200, reply.to_json());
}

HttpResponse manifest_set(const ApiContext& context, const Admitted& admitted,
                          const HttpRequest& request) {
  auto body = record_body<ManifestBody>(request, admitted.operation);
  if (!body) return std::move(body.error());
  if (auto reason = reason_of(body->reason); !reason) return std::move(reason.error());
  // Sets the manifest against the configured bounds before anything is stored; only the narrowings
  // of the result are used below.
  const halvora::Bounds bounds =
      halvora::effective_bounds(context.supervisor->config().bounds, &body->manifest);
  // The manifest is stored as it was sent, without applying the narrowings to it. They are
  // recorded after it, one by one, and returned beside it in the answer.
  if (auto put = context.stores.print->put_manifest(*admitted.print, body->manifest); !put) {
    return refusal(put.error());
  }
  for (const halvora::ManifestNarrowing& narrowing : bounds.narrowings) {
    auto recorded = context.stores.print->record_narrowing(*admitted.print, narrowing);
    if (!recorded) return refusal(recorded.error());
  }
  return answer(200, ManifestAnswer{std::move(body->manifest), bounds.narrowings}.to_json());
}

// --- Reads. ---------------------------------------------------------------------------

// A turn reads what its own print's reads give it, and no other print: the
// listing and the timelines it is given are confined to that print.
bool confined_away(const Caller& caller, const PrintId& print) {
  // The operator has no `turn` and so is never confined.
  return caller.turn && caller.turn->print != print;
}

// One query pair read into its slot; the refusal's text where it does not parse.
template <typename Slot, typename Parse>
std::optional<std::string> read_into(Slot& slot, Parse parse, std::string_view name,
                                     std::string_view value, std::string_view takes) {
  // Returns nothing on success and the refusal's text on failure, so a result means trouble. For
  // `limit`, the value `20` fills the slot and gives nothing, while `abc` leaves the slot as it
  // was and gives a sentence. `parse` may return an optional or an expected, since only its truth
  // and value are used.
  auto parsed = parse(value);
  if (!parsed) return will_not_do(name, value, takes);
  slot = *parsed;
  return std::nullopt;
}

// A query read pair by pair in the order given, each by `read_one`, which
// gives the refusal's text of a pair it will not take. A name given twice is
// refused, unless it is `repeatable`.
template <typename ReadOne>
std::optional<HttpResponse> read_query(const QueryPairs& pairs, ReadOne read_one,
                                       std::string_view repeatable = {}) {
  // Holds views into `pairs`, which outlives this call, so no name is copied.
  std::vector<std::string_view> seen;
  for (const auto& [name, value] : pairs) {
    if (name != repeatable) {
      // A repeated name is refused before its second value is parsed: `limit=5&limit=9` fails at
      // the second pair instead of letting either value win.
      if (std::ranges::find(seen, name) != seen.end()) return refusal(400, given_twice(name));
      seen.push_back(name);
    }
    // The first pair that `read_one` will not take ends the reading, so one request is told of one
    // mistake.
    if (std::optional<std::string> refused = read_one(name, value)) {
      return refusal(400, std::move(*refused));
    }
  }
  return std::nullopt;
}

// Both members may be absent: without `until` no print is left out for its age, and `page_size`
// settles the length when `limit` is missing.
struct PrintsQuery {
  std::optional<halvora::Timestamp> until;
  std::optional<std::uint32_t> limit;
};

std::expected<PrintsQuery, HttpResponse> prints_query(const QueryPairs& pairs) {
  PrintsQuery query;
  auto refused = read_query(pairs, [&](std::string_view name, std::string_view value) {
    if (name == "until") return read_into(query.until, halvora::Timestamp::from_str, name, value, kTakesInstant);
    if (name == "limit") return read_into(query.limit, parse_u32, name, value, kTakesCount);
    // An unknown name is refused, not ignored; otherwise a misspelt `until` would quietly give an
    // unfiltered list.
    return std::optional<std::string>(
        fmt::format("the list of prints takes no `{}`; it takes `limit` and `until`", name));
  });
  if (refused) return std::unexpected(std::move(*refused));
  return query;
}

Handled list_and_adopt_prints(const ApiContext& context, const Admitted& admitted) {
  auto query = prints_query(admitted.query);
  if (!query) return std::move(query.error());
  auto limit = halvora::page_size(query->limit);
  if (!limit) return refusal(limit.error());
  auto listed = context.supervisor->list_and_adopt_prints(query->until, *limit);
  if (!listed) return refusal(listed.error());
  // A turn's page is its own print alone, wherever the printer's page ends.
  if (admitted.caller.turn) {
    auto own = context.stores.print->print(admitted.caller.turn->print);
    if (!own) return refusal(halvora::CoreError(own.error()));
    // The supervisor's page is thrown away for a turn, but the rest of the listing is kept: `job`
    // and `running` are still needed below. Clearing `more` keeps the note about older prints out
    // of a turn's answer.
    listed->prints.clear();
    listed->more = false;
    // The comparison is strict, so a print opened exactly at `until` is left out. Paging depends
    // on that: the next page is asked for with the opening instant of the oldest print already
    // listed.
    if (*own && (!query->until || (*own)->opened_at < *query->until)) {
      listed->prints.push_back(std::move(**own));
    }
  }
  codec::Node prints = codec::Node::array();
  for (const halvora::PrintRecord& print : listed->prints) {
    codec::Node node = print_json(print);
    // An ended print is given no waiting state, and the supervisor is not asked about it.
    with_state(node, print, listed->job,
               print.ended_at ? std::nullopt : context.supervisor->waiting_for_person(print.id));
    prints.push(std::move(node));
  }
  codec::Node reply = codec::Node::object().add("prints", std::move(prints));
  // A turn is told of the running print only when it is its own; otherwise the member is simply
  // absent.
  if (listed->running && !confined_away(admitted.caller, listed->running->id)) {
    reply.add("active", listed->running->id.to_json());
  }
  // With no room the listing may not know the printer's job: said of the open prints here.
  if (context.known_full && context.known_full()) {
    reply.add("no_room", std::string(kNotSupervisedForRoom));
  }
  // Must be tested first: a page of no prints has no oldest one, and `back` may not be called on
  // an empty list in the branch below.
  if (listed->more && listed->prints.empty()) {
    reply.add("more", "prints follow: ask for them with a `limit` of 1 or more");
  } else if (listed->more) {
    reply.add("more", fmt::format("older prints follow: ask for them with `until` at {}, the "
                                  "instant the oldest print listed was opened",
                                  listed->prints.back().opened_at.to_string()));
  }
  return answer(200, reply);
}

Handled status(const ApiContext& context, const Admitted& admitted) {
  const PrintId& id = *admitted.print;
  auto stored = context.stores.print->print(id);
  if (!stored) return refusal(stored.error());
  if (!*stored) return refusal(404, "there is no print " + id.to_string());
  auto gathered =
      context.supervisor->context(std::move(**stored), halvora::Supervisor::ContextScope::kStatus);
  if (!gathered) return refusal(gathered.error());
  auto session = context.stores.session->session(id);
  if (!session) return refusal(session.error());
  codec::Node print = print_json(gathered->print);
  with_state(print, gathered->print, gathered->job, gathered->waiting_for_person);
  codec::Node reply = codec::Node::object().add("print", std::move(print));
  // Can fail although the printer was read, because a figure that is not finite makes a snapshot
  // unwritable. The error then goes to `answer` in place of a reply, and no half-built document is
  // sent.
  if (auto added = halvora::add_written(reply, "printer", gathered->printer); !added) {
    return answer(200, std::unexpected(added.error()));
  }
  if (auto added = halvora::add_job(reply, gathered->job); !added) {
    return answer(200, std::unexpected(added.error()));
  }
  // A print without a supervision session gets no `session` member at all.
  if (*session) reply.add("session", (*session)->to_json());
  reply.add("interventions", halvora::list_to_json(gathered->interventions));
  // Missing sections would read as a printer with nothing to say.
  if (auto unread = gathered->unread_sentence()) reply.add("printer_unread", std::move(*unread));
  // Asked only of an open print, since an ended one is no longer supervised in any case.
  if (!gathered->print.ended_at && context.known_full && context.known_full()) {
    reply.add("no_room", std::string(kNotSupervisedForRoom));
  }
  return answer(200, reply);
}

Handled context(const ApiContext& context, const Admitted& admitted) {
  auto gathered = context.supervisor->context(*admitted.print);
  if (!gathered) return refusal(gathered.error());
  std::optional<std::filesystem::path> path;
  if (gathered->latest_image) {
    auto lookup = context.stores.image->image(gathered->latest_image->id);
    if (!lookup) return refusal(lookup.error());
    // This can still be empty when the record outlived its file, so `image_path` is left out both
    // then and when the print has no picture.
    path = lookup->file;
  }
  auto written = gathered->to_json();
  if (!written) return answer(200, std::unexpected(written.error()));
  codec::Node reply = codec::Node::object().add("context", std::move(*written));
  if (path) reply.add("image_path", path->string());
  return answer(200, reply);
}

Handled image(const ApiContext& context, const Admitted& admitted) {
  auto lookup = context.stores.image->image(*admitted.image);
  if (!lookup) return refusal(lookup.error());
  // The route names only a picture, so `routed` had no print to check the caller against. The
  // owning print is known once the record is read, and the scope has to be checked here, before
  // anything of the record is returned.
  if (auto refused = scope_refused(admitted.caller, lookup->record.print_id)) {
    return std::move(*refused);
  }
  codec::Node reply = codec::Node::object().add("record", lookup->record.to_json());
  // A record without a `path` means that the picture's file is no longer kept.
  if (lookup->file) reply.add("path", lookup->file->string());
  return answer(200, reply);
}

// The picture's bytes, under the same scope as its record.
Handled image_content(const ApiContext& context, const Admitted& admitted) {
  auto lookup = context.stores.image->image(*admitted.image);
  if (!lookup) return refusal(lookup.error());
  if (auto refused = scope_refused(admitted.caller, lookup->record.print_id)) {
    return std::move(*refused);
  }
  // The record and its file have separate lives, so a picture can be known here and still have no
  // bytes to send.
  if (!lookup->file) {
    return refusal(404, fmt::format("picture {} is recorded, but its file is no longer in the "
                                    "server's state directory",
                                    admitted.image->to_string()));
  }
  auto bytes = read_picture(*lookup->file, lookup->record.byte_len);
  // A file that is recorded as present but cannot be read is the server's trouble and not the
  // caller's, hence 500 and not 404.
  if (!bytes) return refusal(500, bytes.error());
  return picture_answer(lookup->record.content_type, std::move(*bytes));
}

// The camera's picture as it is now, for the operator's page: the print
// must be one the server knows, and nothing is recorded.
Handled camera(const ApiContext& context, const Admitted& admitted) {
  const PrintId& id = *admitted.print;
  auto stored = context.stores.print->print(id);
  if (!stored) return refusal(stored.error());
  if (!*stored) return refusal(404, "there is no print " + id.to_string());
  // The camera pointer may be null, and it may also be set without being configured; both get the
  // same advice.
  if (!context.camera || !context.camera->configured()) {
    return refusal(404, fmt::format("this server shows no camera: its configuration has no "
                                    "`camera.snapshot_url`. Add the camera's snapshot address "
                                    "there and restart the server with {} to see the print live",
                                    halvora::kRestartTheServer));
  }
  // Answered from the camera's one fetch, each read in its turn: those that
  // wait for either hold no thread the other requests need.
  return Handled::later([camera = context.camera](Responder given) {
    // Shared because two places must reach the one responder: the callback that runs once a frame
    // is there, and the refusal at the end when the wait was not taken on.
    auto reply = std::make_shared<Responder>(std::move(given));
    LiveCamera::Then then = [camera, reply](LiveCamera::Outcome frame) {
      if (!frame) return (*reply)(refusal(502, frame.error()));
      // The bytes are handed over as a view into this image, with `frame->image` sent along to
      // keep them alive until they are written.
      const halvora::FetchedImage& image = *frame->image;
      // Every reader's answer shares the picture's one copy.
      (*reply)(live_picture_answer(image.content_type, {}, camera->age(*frame)),
               SharedBytes{frame->image,
                           std::string_view(reinterpret_cast<const char*>(image.bytes.data()),
                                            image.bytes.size())});
    };
    // A 503 means that the camera took on no wait for this reader, as opposed to the 502 above,
    // where a fetch was made and failed.
    if (auto taken = camera->frame_then(then); !taken) (*reply)(refusal(503, taken.error()));
  }, context.camera->turn());
}

constexpr std::string_view kCrowdedLooks =
    "as many looks are waiting at once as this server lets wait; ask again once one has "
    "answered, or look without waiting (`--wait-s 0`)";

Handled look(const ApiContext& context, const Admitted& admitted) {
  constexpr std::uint32_t kLongest = 90;
  // Without `wait_s` the look is taken at once.
  const std::uint32_t wait_s = admitted.count.value_or(0);
  // A longer wait is refused and not cut short: 90 is accepted, 91 gets a 400 that names the
  // bound.
  if (wait_s > kLongest) {
    return refusal(400, fmt::format("wait_s may be at most {}; {} was asked for", kLongest, wait_s));
  }
  const PrintId& id = *admitted.print;
  auto stored = context.stores.print->print(id);
  if (!stored) return refusal(stored.error());
  if (!*stored) return refusal(404, "there is no print " + id.to_string());
  const auto looker =
      admitted.caller.is_operator() ? halvora::Looker::kOperator : halvora::Looker::kTurn;
  // Measured on the steady clock, so a change of the wall clock during the wait cannot distort
  // `waited`.
  const auto began = std::chrono::steady_clock::now();
  // Blocks this thread for as long as the wait lasts, which is why `routed` marks a waiting look
  // with `crowded`.
  auto arrivals = context.supervisor->await_arrivals(id, std::chrono::seconds(wait_s), looker);
  const auto waited = std::chrono::steady_clock::now() - began;
  // The server's stop ended the wait: no look is taken, and what a turn's
  // look took goes back to the print's inbox.
  if (wait_s > 0 && context.supervisor->turns_stopped()) {
    // The wait may already have taken alerts out of the inbox, so they must be handed back before
    // the refusal, or the next turn would not see them.
    context.supervisor->return_arrivals(id, std::move(arrivals), looker);
    return refusal(halvora::CoreError(halvora::CoreError::Stopping{}));
  }
  // `arrivals` is passed without a move because it may still have to be given back after this
  // call.
  auto taken = context.supervisor->take_look(id, arrivals, waited, looker);
  if (!taken) return refusal(taken.error());
  // The alerts a turn's look took are its agent's only once the answer
  // reaches it; otherwise they go back to the print's inbox for the next turn.
  const bool owed = looker == halvora::Looker::kTurn && !arrivals.empty();
  auto written = taken->to_json();
  if (!written) {
    // An answer that cannot be written will never reach the agent, so the alerts go back at once.
    if (owed) context.supervisor->return_arrivals(id, std::move(arrivals));
    return answer(200, written);
  }
  Handled handled = answer(200, *written);
  if (owed) {
    // Runs after this function has returned, so it holds its own copy of the supervisor pointer
    // and the id and owns the arrivals. `handle` wraps it to keep the turn open until it has run.
    handled.on_written = [supervisor = context.supervisor, id,
                          arrivals = std::move(arrivals)](bool delivered) mutable {
      if (!delivered) supervisor->return_arrivals(id, std::move(arrivals));
    };
  }
  return handled;
}

Handled history(const ApiContext& context, const Admitted& admitted) {
  halvora::HistoryQuery query;
  query.print_id = *admitted.print;
  query.limit = admitted.count;
  query.before = admitted.before;
  query.after = admitted.after;
  auto events = context.stores.event->history(query);
  if (!events) return refusal(events.error());
  // What the agent did, told as its messages tell it, not as its own
  // account's exit statuses.
  std::vector<std::optional<codec::Node>> did(events->size());
  halvora::Stores stores = context.stores;
  // `did` runs parallel to the events by index. Entries of other kinds stay empty, and the vector
  // must keep the events' length and order for `events_json` to pair them up.
  for (std::size_t i = 0; i < events->size(); ++i) {
    if ((*events)[i].body.kind.name() != halvora::AgentAssessmentPayload::kKind) continue;
    did[i] = halvora::notify::did_told((*events)[i], stores);
  }
  return answer_json(200, events_json(*events, did));
}

// Every kind of event this server records: what the printer history can be
// asked for by name.
constexpr std::string_view kRecordedKinds[] = {
    halvora::ActionRequestedPayload::kKind,
    halvora::ActionRejectedPayload::kKind,
    halvora::PreflightCheckedPayload::kKind,
    halvora::ActionExecutedPayload::kKind,
    halvora::InterventionExpiredPayload::kKind,
    halvora::PeriodicObservationPayload::kKind,
    halvora::CameraLookPayload::kKind,
    halvora::AgentAssessmentPayload::kKind,
    halvora::PortFailurePayload::kKind,
    halvora::PrintStartedPayload::kKind,
    halvora::PrintEndedPayload::kKind,
    halvora::PrintUntrackedPayload::kKind,
    halvora::SpoolRegisteredPayload::kKind,
    halvora::SpoolLoadedPayload::kKind,
    halvora::SpoolUnloadedPayload::kKind,
    halvora::SpoolAdjustedPayload::kKind,
    halvora::SpoolRetiredPayload::kKind,
    halvora::SpoolCommandRejectedPayload::kKind,
    halvora::SpoolUnverifiedPayload::kKind,
    halvora::FilamentChangeSignalledPayload::kKind,
    halvora::FilamentConsumedPayload::kKind,
    halvora::ChargePendedPayload::kKind,
    halvora::UnaccountedPrintPayload::kKind,
    halvora::FileTallyRebaselinedPayload::kKind,
    halvora::obico::ObicoFailureAlertPayload::kKind,
    halvora::obico::ObicoPrinterNotificationPayload::kKind,
    halvora::MalformedExternalEventPayload::kKind,
    halvora::SupervisionSessionOpenedPayload::kKind,
    halvora::SupervisionSessionClosedPayload::kKind,
    StartupReconciliationPayload::kKind,
    halvora::TurnStartedPayload::kKind,
    halvora::TurnEndedPayload::kKind,
    halvora::NotificationSentPayload::kKind,
    halvora::NotificationFailedPayload::kKind,
    halvora::PrinterUnreadPayload::kKind,
    halvora::PrinterReadAgainPayload::kKind,
    halvora::PrintWaitingPayload::kKind,
    halvora::PrintWaitEndedPayload::kKind,
    halvora::SpendingBoundReachedPayload::kKind,
    halvora::SpendingBoundFreedPayload::kKind,
    halvora::AlertNotSupervisedPayload::kKind,
};

// The printer history's query; `kinds` may be given more than once.
std::expected<halvora::TimelineQuery, HttpResponse> timeline_query(const QueryPairs& pairs) {
  halvora::TimelineQuery query;
  const auto read_one = [&](std::string_view name,
                            std::string_view value) -> std::optional<std::string> {
    if (name == "kinds") {
      // Checked in two steps: the text must first be a well-formed kind, and then one that this
      // server records.
      auto kind = halvora::EventKind::from_str(value);
      if (!kind) return will_not_do(name, value, kind.error().message());
      // A well-formed but unrecorded kind would give an empty page that reads as if nothing had
      // happened, so it is refused with the list of valid ones. A kind added to the server must
      // also be added to `kRecordedKinds`, or it cannot be asked for here.
      if (std::ranges::find(kRecordedKinds, value) == std::ranges::end(kRecordedKinds)) {
        return will_not_do(name, value,
                           "this server records no event of that kind; it records " +
                               codec::name_list(kRecordedKinds));
      }
      query.kinds.push_back(*kind);
      return std::nullopt;
    }
    if (name == "before") return read_into(query.before, halvora::EventId::from_str, name, value, kTakesId);
    if (name == "spool_id") return read_into(query.spool_id, halvora::SpoolId::from_str, name, value, kTakesId);
    if (name == "since") return read_into(query.since, halvora::Timestamp::from_str, name, value, kTakesInstant);
    if (name == "until") return read_into(query.until, halvora::Timestamp::from_str, name, value, kTakesInstant);
    if (name == "limit") return read_into(query.limit, parse_u32, name, value, kTakesCount);
    return fmt::format("the printer history takes no `{}`", name);
  };
  // Naming `kinds` as repeatable lets `kinds=a&kinds=b` through, and both are collected; every
  // other name may be given once.
  if (auto refused = read_query(pairs, read_one, "kinds")) return std::unexpected(std::move(*refused));
  return query;
}

Handled printer_history(const ApiContext& context, const Admitted& admitted) {
  constexpr std::uint32_t kMost = 1000;
  auto query = timeline_query(admitted.query);
  if (!query) return std::move(query.error());
  // The query has no name for a print, so this line alone confines a turn to its own print's
  // events.
  if (admitted.caller.turn) query->print_id = admitted.caller.turn->print;
  // The 100 serves the bound check only; an absent limit stays absent in the query that goes to
  // the store. A limit of 1000 passes and 1001 is refused.
  const std::uint32_t limit = query->limit.value_or(100);
  if (limit > kMost) return refusal(halvora::StoreError::limit(limit, kMost));
  // The payloads go out as the store keeps them, and the page tells whether
  // another follows, without a second query.
  auto page = context.stores.timeline->timeline_text(*query);
  if (!page) return refusal(halvora::CoreError(page.error()));
  std::optional<halvora::EventId> next;
  // The id of the last event on the page is the point to go on from, and a client sends it back as
  // `before`. Without `more`, `next` stays empty and the answer names no further page.
  if (page->more) next = page->events.back().id;
  return answer_json(200, events_json(page->events, next));
}

std::expected<halvora::TurnQuery, HttpResponse> turns_query(const QueryPairs& pairs) {
  halvora::TurnQuery query;
  const auto read_one = [&](std::string_view name,
                            std::string_view value) -> std::optional<std::string> {
    if (name == "print_id") return read_into(query.print_id, PrintId::from_str, name, value, kTakesId);
    if (name == "since") return read_into(query.since, halvora::Timestamp::from_str, name, value, kTakesInstant);
    if (name == "until") return read_into(query.until, halvora::Timestamp::from_str, name, value, kTakesInstant);
    if (name == "limit") return read_into(query.limit, parse_u32, name, value, kTakesCount);
    // The last return is reached only by a name that none of the tests above knows, and it lists
    // the ones that are taken.
    return fmt::format("the list of turns takes no `{}`; it takes `print_id`, `since`, `until` "
                       "and `limit`",
                       name);
  };
  if (auto refused = read_query(pairs, read_one)) return std::unexpected(std::move(*refused));
  return query;
}

Handled turns(const ApiContext& context, const Admitted& admitted) {
  constexpr std::uint32_t kMost = 1000;
  auto query = turns_query(admitted.query);
  if (!query) return std::move(query.error());
  if (admitted.caller.turn) {
    if (query->print_id) {
      // A turn that names another print gets a 403, so it does not mistake its own print's turns
      // for those it asked for.
      if (auto refused = scope_refused(admitted.caller, *query->print_id)) return std::move(*refused);
    }
    // Set even when no print was named, since an open query would list the turns of other prints.
    query->print_id = admitted.caller.turn->print;
  }
  const std::uint32_t limit = query->limit.value_or(100);
  if (limit > kMost) return refusal(halvora::StoreError::limit(limit, kMost));
  // What the whole printer spent is the operator's to read.
  std::optional<halvora::SpendingBound> bound;
  // For a turn the bound stays empty, and `list_turns` is given none to report against.
  if (admitted.caller.is_operator()) bound = context.supervisor->config().spending;
  auto listed = list_turns(*context.stores.timeline, *query, bound, halvora::Timestamp::now());
  if (!listed) return refusal(halvora::CoreError(listed.error()));
  return answer(200, *listed);
}

Handled spools(const ApiContext& context, const Admitted& admitted) {
  auto listed = context.supervisor->spools(admitted.include_retired);
  if (!listed) return refusal(listed.error());
  auto pending = context.supervisor->pending_charges(std::nullopt);
  if (!pending) return refusal(pending.error());
  codec::Node lines = codec::Node::array();
  // One short line per spool, in the same order as the full records in `spools`, so the two lists
  // can be read side by side.
  for (const halvora::SpoolRecord& spool : *listed) lines.push(glance_line(spool));
  return answer(200, codec::Node::object()
                         .add("at_a_glance", std::move(lines))
                         .add("spools", halvora::list_to_json(*listed))
                         .add("pending", halvora::list_to_json(*pending)));
}

Handled spool(const ApiContext& context, const Admitted& admitted) {
  const halvora::SpoolId& id = *admitted.spool;
  auto found = context.stores.filament->spool(id);
  if (!found) return refusal(halvora::CoreError(found.error()));
  if (!*found) return refusal(404, "there is no spool " + id.to_string());
  halvora::TimelineQuery query;
  query.spool_id = id;
  query.limit = 20;
  // A turn may read the spool itself, but of the events it sees only those of its own print,
  // within the 20 asked for.
  if (admitted.caller.turn) query.print_id = admitted.caller.turn->print;
  auto recent = context.supervisor->timeline(query);
  if (!recent) return refusal(recent.error());
  return answer(200, codec::Node::object()
                         .add("spool", (*found)->to_json())
                         .add("recent", halvora::list_to_json(*recent)));
}

Handled preflight(const ApiContext& context, const Admitted& admitted) {
  // `read_query` lets a missing name pass, so this test has to come before the dereference below.
  if (!admitted.file_name) {
    return refusal(400, "a filament check needs `file_name`, and this request carries none");
  }
  // Only a name that `FileName` accepts reaches the supervisor; any other is a 400 with the
  // reason.
  auto file = halvora::FileName::make(*admitted.file_name);
  if (!file) return refusal(400, file.error().message());
  auto judged = context.supervisor->preflight(*file);
  if (!judged) return refusal(judged.error());
  return answer(200, codec::Node::object().add("preflight", judged->to_json()));
}

// A test message through each notification target, or the one named.
Handled notify_test(const ApiContext& context, const Admitted& admitted) {
  // The notifier may be null or may have no targets; either way there is nobody to send a test to.
  if (!context.notifier || context.notifier->targets().empty()) {
    return refusal(404, fmt::format("this server tells nobody: its configuration has no "
                                    "`[[notify]]` table. Add one (see the README's \"Being "
                                    "told\") and restart the server with {}",
                                    halvora::kRestartTheServer));
  }
  auto outcomes = context.notifier->test(admitted.target_name);
  // An error is answered as an unknown target name, and the configured names are listed so that
  // the right one can be picked.
  if (!outcomes) {
    std::string names;
    for (const halvora::notify::NotifyTarget& target : context.notifier->targets()) {
      names += names.empty() ? "" : ", ";
      names += "`" + target.name + "`";
    }
    return refusal(404, fmt::format("no notification target is named `{}`; the configuration names {}",
                                    *admitted.target_name, names));
  }
  bool all = true;
  codec::Node listed = codec::Node::array();
  for (const halvora::notify::Notifier::TestOutcome& outcome : *outcomes) {
    // One failed target makes the whole false, but the loop goes on so that every target is
    // reported. The status stays 200 even then: callers must look at `all_delivered`.
    all = all && outcome.delivery.delivered;
    listed.push(codec::Node::object()
                    .add("target", outcome.target)
                    .add("delivered", outcome.delivery.delivered)
                    .add("said", outcome.delivery.delivered
                                     ? fmt::format("the target `{}` took the test message: {}",
                                                   outcome.target, outcome.delivery.words)
                                     : fmt::format("the target `{}` did not take the test message: "
                                                   "it {}",
                                                   outcome.target, outcome.delivery.words)));
  }
  return answer(200, codec::Node::object().add("all_delivered", all).add("outcomes", std::move(listed)));
}

using ReadHandler = Handled (*)(const ApiContext&, const Admitted&);

// The handler of a read row, found by its name and method; a row without one
// is a defect of the build, and the program stops.
ReadHandler read_handler(const Operation& op) {
  // Each name here must equal the row's name in the operation tables. `make_api` looks every read
  // row up once at the start, so a missing entry shows when the service is built and not at
  // somebody's first request.
  static constexpr std::pair<std::string_view, ReadHandler> kReads[] = {
      {"prints", list_and_adopt_prints},
      {"status", status},
      {"context", context},
      {"image", image},
      {"history", history},
      {"manifest_get", manifest_get},
      {"look", look},
      {"spools", spools},
      {"spool", spool},
      {"printer_history", printer_history},
      {"preflight", preflight},
      {"image_content", image_content},
      {"camera", camera},
      {"turns", turns},
  };
  for (const auto& [row, handler] : kReads) {
    // The method is compared as well, so a row of the same name under another verb is not served
    // by a read handler.
    if (row == op.name && op.method == Method::kGet) return handler;
  }
  defect(fmt::format("the operation `{}` is declared as {} and this router serves no such route",
                     op.name, name(op.method)));
}

// --- The service. ----------------------------------------------------------------------

// A turn's agent may hold this many requests in flight at once, and no more:
// the rest of the server's connections are the operator's and Obico's.
constexpr std::size_t kTurnShare = 16;

BodyPlan::Share turn_share(const Digest& digest) {
  // The holder is the digest of the turn's credential, so each turn is counted by itself and one
  // busy turn does not use up another's share.
  return {.holder = std::string(digest.begin(), digest.end()),
          .most = kTurnShare,
          .refusal = refusal(
              503, fmt::format("this turn's credential already has {} requests in flight, as many "
                               "as a supervision turn may have at once; wait for one of them to be "
                               "answered before sending another",
                               kTurnShare))};
}

// The operator may have this many requests with a body in flight at once:
// its slow uploads hold connections, and beyond this many they would leave
// none for Obico's posts and the operator's own reads.
constexpr std::size_t kOperatorBodies = 256;

BodyPlan::Share operator_share() {
  // The holder is one fixed word, so all requests made with the operator's credential are counted
  // together, from however many clients they come.
  return {.holder = "operator",
          .most = kOperatorBodies,
          .refusal = refusal(
              503, fmt::format("the operator already has {} requests with a body in flight, as "
                               "many as this server takes at once; wait for one of them to be "
                               "answered before sending another",
                               kOperatorBodies))};
}

// Whether the head says a body follows.
bool declares_body(const HttpHead& head) {
  const auto length = head[http::field::content_length];
  // Either header announces a body, and a length of `0` counts as none. `plan` uses this to count
  // only the operator's requests that carry one.
  return !head[http::field::transfer_encoding].empty() || (!length.empty() && length != "0");
}

// Ties the two stages together. Nothing about a request is kept in the object between them: what
// `plan` decided travels in the plan's `admitted` and comes back to `handle` as a `std::any`. Both
// must agree on its type, `Admitted`.
class Api : public HttpService {
 public:
  explicit Api(ApiContext context) : context_(std::move(context)) {}

  BodyPlan plan(const HttpHead& head) override;
  Handled handle(HttpRequest request, std::any admitted) override;
  HttpResponse too_large(const HttpHead&) override { return body_too_large(); }

 private:
  static BodyPlan answer_after_drain(HttpResponse response) {
    // The answer is settled already, so the body is not wanted, only drained, with `kBodyLimit` as
    // its limit.
    BodyPlan plan{.kind = BodyPlan::Kind::answer_after_drain, .limit = kBodyLimit};
    plan.answer = std::move(response);
    return plan;
  }
  // Refused before its sender showed who it is.
  static BodyPlan stranger_refused(HttpResponse response) {
    BodyPlan plan = answer_after_drain(std::move(response));
    // Set for a path outside the prefix and for a failed authentication, the two refusals made
    // before the caller is known.
    plan.stranger = true;
    return plan;
  }
  HttpResponse unauthenticated() const;
  std::optional<Caller> authenticate(const HttpHead& head) const;
  BodyPlan routed(const HttpHead& head, std::string_view path, Caller caller) const;
  Handled serve(const Admitted& admitted, const HttpRequest& request);

  ApiContext context_;
};

HttpResponse Api::unauthenticated() const {
  // The wording depends on whether an operator credential is configured: with one, the caller is
  // told how to present it; without one, how to set the server up.
  const std::string text =
      context_.operator_credential && context_.operator_credential->configured()
          ? fmt::format("this server's API requires the credential it is configured with, "
                        "presented as `Authorization: Bearer <credential>`. An operator "
                        "without one runs `{}`",
                        kCredentialIssue)
          : fmt::format("this server's API requires a credential, presented as `Authorization: "
                        "Bearer <credential>`, and this server has no operator credential yet: "
                        "run `{}` as the operator, put the `api.credential_verifier` line it "
                        "prints into the server's configuration, and restart the service",
                        kCredentialIssue);
  HttpResponse res = refusal(401, text);
  // HTTP requires a 401 to say which scheme is expected.
  res.set(http::field::www_authenticate, "Bearer");
  return res;
}

std::optional<Caller> Api::authenticate(const HttpHead& head) const {
  const auto [first, last] = head.equal_range(http::field::authorization);
  // Exactly one `Authorization` header is accepted. With two it would be unclear which of them
  // counts, so that is treated like none.
  if (first == last || std::next(first) != last) return std::nullopt;
  const std::string_view value = first->value();
  constexpr std::string_view kScheme = "Bearer ";
  if (!value.starts_with(kScheme)) return std::nullopt;
  // Passes on only what follows the scheme and its space: `Bearer abc` is judged as `abc`.
  return admit(context_, value.substr(kScheme.size()));
}

BodyPlan Api::plan(const HttpHead& head) {
  std::string_view path = head.target();
  // Without a `?` the search gives `npos` and the whole target is the path.
  path = path.substr(0, path.find('?'));
  // The slash is part of the test so that `/v1` and `/v1/x` pass while `/v10` does not.
  if (path != kPrefix && !path.starts_with(std::string(kPrefix) + "/")) {
    return stranger_refused(empty(404));
  }
  // Comes before routing, so under the prefix a caller without a valid credential gets the same
  // 401 for a path that exists and for one that does not.
  std::optional<Caller> caller = authenticate(head);
  if (!caller) return stranger_refused(unauthenticated());
  if (!caller->turn) {
    BodyPlan plan = routed(head, path, std::move(*caller));
    // Counts only requests whose body will be read. The operator's reads without a body and
    // requests already refused take no place in the share.
    if (plan.kind == BodyPlan::Kind::read && declares_body(head)) plan.share = operator_share();
    return plan;
  }
  // Copied out first because the next line moves the caller, and its digest with it, into
  // `routed`.
  const Digest digest = caller->turn->digest;
  BodyPlan plan = routed(head, path, std::move(*caller));
  // Set whatever `routed` decided, so a turn's refused requests count against its share as well,
  // unlike the operator's.
  plan.share = turn_share(digest);
  return plan;
}

BodyPlan Api::routed(const HttpHead& head, std::string_view path, Caller caller) const {
  // What is left after the prefix still starts with its slash: `/v1/a/b` becomes `/a/b` and then
  // `a` and `b`. A bare `/v1` gives one empty segment.
  const auto segments = segments_of(path.substr(kPrefix.size()));
  const std::optional<Method> method = method_of(head.method());
  const Operation* served = nullptr;
  std::string allowed;
  // Every row is visited even after one has matched, because `allowed` must gather all the methods
  // served at this path for the 405.
  for (const std::span<const Operation> table : {operations(), byte_routes()}) {
    for (const Operation& op : table) {
      if (!matches(op, segments)) continue;
      if (method == op.method) served = &op;
      if (!allowed.empty()) allowed += ',';
      allowed += name(op.method);
    }
  }
  // No row for the path at all is a 404; rows with other methods only are a 405 whose `Allow`
  // header lists them, as HTTP asks.
  if (served == nullptr) {
    if (allowed.empty()) {
      return answer_after_drain(refusal(404, "no operation of this server is served at that path"));
    }
    HttpResponse res = empty(405);
    res.set(http::field::allow, allowed);
    return answer_after_drain(std::move(res));
  }

  Admitted admitted;
  admitted.operation = served;
  admitted.caller = std::move(caller);
  // Ids are parsed before rights are checked, so a malformed id is a 400 for every caller, and the
  // scope check below has a real id to compare.
  if (auto read = read_parameters(*served, segments, admitted); !read) {
    return answer_after_drain(std::move(read.error()));
  }
  // Taken from the full target, because `path` had its query cut off in `plan`.
  if (const std::size_t mark = head.target().find('?'); mark != std::string_view::npos) {
    admitted.query = query_pairs(head.target().substr(mark + 1));
  }
  if (auto read = read_query(admitted); !read) return answer_after_drain(std::move(read.error()));
  // What needs no body is refused before the body is looked at.
  if (operator_only(*served)) {
    if (auto refused = operator_refused(admitted.caller, command_for(served->name))) {
      return answer_after_drain(std::move(*refused));
    }
  }
  // Covers only routes that name a print. For the others the handlers limit a turn themselves, as
  // `image`, `turns`, `printer_history` and the list of prints do.
  if (admitted.print) {
    if (auto refused = scope_refused(admitted.caller, *admitted.print)) {
      return answer_after_drain(std::move(*refused));
    }
  }
  BodyPlan plan{.kind = BodyPlan::Kind::read, .limit = kBodyLimit};
  // A look that waits holds none of the threads the other requests need.
  if (served->name == "look" && admitted.count.value_or(0) > 0) {
    // Only a look with a wait above 0 gets this refusal to fall back on; one that answers at once
    // is treated like any other read.
    plan.crowded = refusal(503, kCrowdedLooks);
  }
  // Moved in last, since the test above still reads the wait from it.
  plan.admitted = std::move(admitted);
  return plan;
}

Handled Api::handle(HttpRequest request, std::any admitted_any) {
  // The pointer form gives null for a wrong or empty content instead of throwing. The result
  // points into `admitted_any`, which ends with this call, so an answer given later must own what
  // it needs.
  const auto* admitted = std::any_cast<Admitted>(&admitted_any);
  if (admitted == nullptr) return refusal(500, "the request reached no operation");
  // A turn's request acts only while its credential lives; the turn's
  // revocation waits for it to be answered.
  std::optional<TurnTicket> ticket =
      admitted->caller.turn ? context_.turns->enter(*admitted->caller.turn) : std::nullopt;
  // The credential was good when the head was planned, but the turn may have ended while the body
  // came in. Entering fails then, and the request is refused like one without a credential.
  if (admitted->caller.turn && !ticket) return unauthenticated();
  std::optional<Handled> handled;
  try {
    handled.emplace(serve(*admitted, request));
  } catch (const std::exception& e) {
    // Keeps an exception of a handler inside this one request. The ticket is released on the way
    // out, so the turn's end is not held up by it.
    return refusal(500, e.what());
  }
  if (ticket && handled->on_written) {
    // The turn stays open until its answer's outcome is told, so what that
    // outcome gives back reaches the turn before it ends.
    handled->on_written = [ticket = std::move(ticket),
                           told = std::move(handled->on_written)](bool written) mutable {
      // The order matters: `told` may put alerts back into the print's inbox, and resetting the
      // ticket lets the turn end. The other way round, the turn could be over before its alerts
      // were returned. Without an `on_written` the ticket ends when `handle` returns.
      told(written);
      ticket.reset();
    };
  }
  return std::move(*handled);
}

Handled Api::serve(const Admitted& admitted, const HttpRequest& request) {
  const Operation& op = *admitted.operation;
  switch (op.body.kind) {
    case BodyKind::kPrintAction:
      return print_action(context_, admitted, request);
    case BodyKind::kSpoolCommand:
      return spool_command(context_, admitted, request);
    case BodyKind::kManifest:
      return manifest_set(context_, admitted, request);
    case BodyKind::kAnswer:
      return person_answer(context_, admitted, request);
    // Leaves the switch for the rows without a body, which are told apart by name below.
    case BodyKind::kNone:
      break;
  }
  // Has no body but is no read either, so it must be caught here: `read_handler` has no entry for
  // it and would stop the program.
  if (op.name == "notify_test") return notify_test(context_, admitted);
  return read_handler(op)(context_, admitted);
}

}  // namespace

// Goes into refusals after the words "this request authenticated as", so it must read as a noun
// phrase and must never contain the credential.
std::string Caller::description() const {
  if (!turn) return "the operator";
  return fmt::format("the agent in session `{}` on print {}", turn->session,
                     turn->print.to_string());
}

std::optional<Caller> admit(const ApiContext& context, std::string_view credential) {
  if (context.turns) {
    // A turn's credential is tried first, and the caller then carries that turn, which is what
    // narrows its rights everywhere else.
    if (auto turn = context.turns->admit(credential)) return Caller{std::move(*turn)};
  }
  if (context.operator_credential && context.operator_credential->admits(credential)) {
    // A caller without a `turn` is the operator, so this empty value grants full rights and may be
    // returned only after the operator's credential was admitted.
    return Caller{};
  }
  // With neither turns nor an operator credential set up, every request ends here and nobody is
  // admitted.
  return std::nullopt;
}

std::shared_ptr<HttpService> make_api(ApiContext context) {
  for (const std::span<const Operation> table : {operations(), byte_routes()}) {
    for (const Operation& op : table) {
      // Called for its check alone, the handler being dropped: a row without one stops the program
      // here. The condition mirrors `serve`, which sends rows with a body and `notify_test`
      // elsewhere, so the two must be changed together.
      if (op.body.kind == BodyKind::kNone && op.name != "notify_test") read_handler(op);
    }
  }
  return std::make_shared<Api>(std::move(context));
}

}  // namespace halvora_server
