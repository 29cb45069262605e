/*
 * Carries out one command against the supervisor's API. `perform` loads the client settings,
 * `produce` sends the request and sorts the reply by its status, and the result becomes output
 * text, error text and an exit code. A reply worth showing travels as `Produced`, with a note
 * where there is something to add; otherwise a `Failure` travels instead, and `refusal` turns it
 * into error text alone. The sentence builders turn JSON refusals into advice and write "?" for
 * most details they cannot find, so an unexpected reply still gives a sentence.
 */
#include "halvora/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <fmt/format.h>

#include "codec/refusal.h"
#include "codec/source.h"
#include "codec/tagged.h"
#include "halvora-types/log.h"
#include "halvora/locations.h"
#include "halvora/picture.h"
#include "halvora/render.h"
#include "halvora/transport.h"

namespace halvora::client {

namespace {

constexpr std::string_view kSaidNothing = "it said nothing this program can read";
constexpr std::string_view kOverride = "--override-filament-check true";
constexpr std::size_t kRefusalCharacters = 2000;

// The value under the member names in turn, or nothing.
const codec::Value* member_at(const codec::Value& value, std::initializer_list<std::string_view> names) {
  // Each name goes one level down: {"record", "decision", "rejected"} reads
  // `record.decision.rejected`, and the first missing level gives null. The result points into
  // `value`, so it must not outlive that document.
  const codec::Value* at = &value;
  for (std::string_view name : names) {
    at = at->find(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

std::string text_or_unknown(const codec::Value& details, std::initializer_list<std::string_view> names) {
  const codec::Value* value = member_at(details, names);
  // A value of another type also reads as "?", so members that hold numbers go through
  // `json_or_unknown` or `grams` instead.
  if (value == nullptr || !value->is_string()) return "?";
  return std::string(value->as_string());
}

std::string json_or_unknown(const codec::Value& details, std::string_view name) {
  const codec::Value* value = details.find(name);
  // Compact JSON keeps a string's quotes, which is why names go through `text_or_unknown` and this
  // serves figures such as `tool` and `waited_s`.
  return value == nullptr ? "?" : codec::compact(*value);
}

std::string grams(const codec::Value& details, std::string_view name) {
  const codec::Value* value = details.find(name);
  if (value == nullptr || !value->is_number()) return "?";
  return fmt::format("{:.1f}", value->as_number());
}

// The printer's state as a rejection names it, in words.
std::string state_in_words(const codec::Value* state) {
  // The state is either a plain string or an object with an `unknown` member. Names without a
  // phrase of their own pass through unchanged, so each result has to read well after "The printer
  // is".
  if (state != nullptr && state->is_string()) {
    const std::string_view name = state->as_string();
    if (name == "operational") return "operational, with no job under way";
    if (name == "cancelling") return "cancelling its job";
    if (name == "error") return "in an error state";
    return std::string(name);
  }
  const codec::Value* unknown = state != nullptr ? state->find("unknown") : nullptr;
  if (unknown != nullptr && unknown->is_string()) {
    return fmt::format("in a state this server does not know ({})", codec::escape_text(unknown->as_string(), 100));
  }
  return "in another state";
}

// What the action needs of the printer, as `allowed_from` holds it.
std::string needed_state(std::string_view action) {
  // These words repeat a rule that is enforced by the server, so a change of the rule there needs
  // a change here. The prefix test lets a new `set_` action share the sentence for changes.
  if (action == "pause") return "a pause needs a print that is printing";
  if (action == "resume") return "a resume needs a paused print";
  if (action == "start_print") return "a start needs the printer operational, with no job under way";
  if (action == "cancel") return "a cancel needs a print that is printing or paused";
  if (action.starts_with("set_")) return "a change needs a print that is printing or paused";
  return "this action needs another state";
}

// The policy's refusal in a sentence that says what to do; `action` is the
// operation asked for.
std::string policy_sentence(const codec::Value* rejection, std::string_view action) {
  constexpr std::string_view kRefused = "the supervisor's policy refused this action";
  const auto [reason, details] = codec::tagged(rejection);
  // This reason needs no details. The branches below that read details also test them for null, so
  // a known reason that arrives without them falls through to the general sentence at the end.
  if (reason == "no_active_print") {
    return fmt::format("{}: {}. No print is open to act on; `halvora prints` shows whether one is `active`",
                       kRefused, reason);
  }
  if (reason == "invalid_from_state" && details != nullptr) {
    // For example, the state "paused" and the action "pause" give "The printer is paused, and a
    // pause needs a print that is printing".
    return fmt::format("{}: {}. The printer is {}, and {}. Ask again once it is", kRefused, reason,
                       state_in_words(details->find("state")), needed_state(action));
  }
  if (reason == "actor_may_not_request" && details != nullptr) {
    const std::string actor = text_or_unknown(*details, {"actor_class"});
    return fmt::format("{}: {}. The server's configuration (`safety.actions`) does not let the {} ask for "
                       "`{}`; only the operator can change that",
                       kRefused, reason, actor, text_or_unknown(*details, {"action"}));
  }
  if (reason == "min_interval_not_elapsed" && details != nullptr) {
    const codec::Value* interval = details->find("interval_s");
    const codec::Value* since = details->find("since_last_s");
    std::string wait;
    // With an interval of 60 and 45 seconds gone, the advised wait is 15 s. The floor at zero
    // avoids a negative wait when the time has passed meanwhile; without both numbers the sentence
    // ends at "Ask again".
    if (interval != nullptr && since != nullptr && interval->is_number() && since->is_number()) {
      wait = fmt::format(" in {} s", std::max(0.0, interval->as_number() - since->as_number()));
    }
    return fmt::format("{}: {}. The agent last acted {} s ago, and `safety.agent_min_interval_s` keeps {} s "
                       "between its actions. Ask again{}",
                       kRefused, reason, json_or_unknown(*details, "since_last_s"),
                       json_or_unknown(*details, "interval_s"), wait);
  }
  if (reason == "unsupported_adjustable" && details != nullptr) {
    return fmt::format("{}: {}. The server's configuration (`safety.allowed`) sets no range for `{}`, so "
                       "nothing may change it",
                       kRefused, reason, text_or_unknown(*details, {"adjustable"}));
  }
  std::string bounds;
  // Reasons with no branch above end here. The limits are quoted only when both the requested and
  // the allowed value are present, and an empty reason loses its ": " as well, so the sentence
  // reads properly in each case.
  if (details != nullptr) {
    const codec::Value* requested = details->find("requested");
    const codec::Value* allowed = details->find("allowed");
    if (requested != nullptr && allowed != nullptr) {
      bounds = fmt::format(". It was asked for {}, and what is allowed is {}", codec::compact(*requested),
                           codec::compact(*allowed));
    }
  }
  return fmt::format("{}{}{}{}. Ask again inside what the answer says is allowed", kRefused,
                     reason.empty() ? "" : ": ", reason, bounds);
}

std::string conflict_sentence(const codec::Value& answer, std::string_view action) {
  const codec::Value* rejection = member_at(answer, {"record", "decision", "rejected"});
  // The decision may sit inside a stored record or at the top level of the answer; the one in the
  // record is preferred.
  if (rejection == nullptr) rejection = member_at(answer, {"decision", "rejected"});
  if (rejection != nullptr && rejection->is_object() && !rejection->as_object().empty()) {
    // A rejection object is keyed by its reason: the first member's name is the reason and its
    // value the details. A reason `spool_note` does not know, or a rejection that is not an
    // object, gets the policy's wording below.
    const auto& first = *rejection->as_object().begin();
    if (auto note = spool_note(first.name(), first.value())) return std::move(*note);
  }
  return policy_sentence(rejection, action);
}

std::string credential_sentence(const config::ClientSettings& settings,
                                const std::optional<config::SettingsFile>& settings_file) {
  // This is the middle of the last sentence below, "or ... to a credential whose verifier ...", so
  // both forms have to begin with "set" and lead on to "to".
  const std::string where =
      settings_file ? fmt::format("set `credential` in the `[client]` table of {}{}, or {},",
                                  settings_file->path,
                                  settings_file->leave_out_config ? " and leave out `--config`" : "",
                                  config::kCredentialVariable)
                    : fmt::format("set {}", config::kCredentialVariable);
  const std::string_view state = settings.credential
                                     ? "refused the credential this program presented"
                                     : "requires a credential, and this program was configured with none";
  // Root's own client configuration is not the operator's, and a credential
  // issued here would replace the operator's verifier, locking them out.
  if (settings.operator_account) {
    // This return has to come before the general advice, which tells the reader to issue a
    // credential, the very step that does harm when run as root.
    return fmt::format(
        "the supervisor at {} {}. As root this program reads root's own client configuration: run "
        "the command as the operator's account, `sudo -u {}` before it; a credential issued as root "
        "would replace the operator's verifier and lock their credential out",
        settings.place(), state, *settings.operator_account);
  }
  return fmt::format(
      "the supervisor at {} {}. Run `{}`, which writes a credential into your own client configuration and prints "
      "the `api.credential_verifier` line to put into the supervisor's configuration before restarting it; or {} "
      "to a credential whose verifier the supervisor is configured with",
      settings.place(), state, "halvora credential issue", where);
}

// A text said by a peer, set inside a sentence of ours that goes on after it:
// without its blanks around it and its own full stop.
std::string_view clause(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  // " Camera offline.\n" becomes "Camera offline", while "Wait..." keeps its dots. The result is a
  // view into the caller's text and must not outlive it.
  text = text.substr(first, text.find_last_not_of(kBlank) + 1 - first);
  if (text.ends_with('.') && !text.ends_with("..")) text.remove_suffix(1);
  return text;
}

// A refusal as the server wrote it, its controls escaped for the terminal:
// the server escaped the words from outside in it, which escaping again
// would double.
std::string refusal_text(std::string_view body) {
  const std::string_view text = clause(body);
  // Tested after `clause`, so a body of blanks, or of a single full stop, also counts as having
  // said nothing.
  if (text.empty()) return std::string(kSaidNothing);
  return codec::escape_controls(text, kRefusalCharacters);
}

// A refusal in the server's words, then what to do: a 503 (the server is
// stopping, or too busy for this now) says in its own words when to ask again.
std::string refused_sentence(std::uint16_t status, std::string_view said) {
  if (status == 503) return fmt::format("the supervisor answered {}: {}", status, said);
  return fmt::format("the supervisor answered {}: {}. Ask again for something it serves", status, said);
}

// A 200 answer that names a file gives a file readable here: the one named,
// or, where that is not readable here, the picture's bytes fetched through
// the API into a file of this user's own, named in the same member.
Produced file_checked(const OperationCall& call, const config::ClientSettings& settings,
                      const std::filesystem::path& picture_dir, codec::Value answer) {
  const auto& file_field = call.command.operation->file_field;
  // An operation without a file member, or an answer that does not name a file as a string, passes
  // through unchanged and counts as done.
  if (!file_field || !answer.is_object()) return Produced{std::nullopt, std::move(answer), Code::kDone};
  const codec::Value* path = answer.find(*file_field);
  if (path == nullptr || !path->is_string()) return Produced{std::nullopt, std::move(answer), Code::kDone};
  const std::string file(path->as_string());
  struct stat status;
  const bool found = ::stat(file.c_str(), &status) == 0;
  // Zero only for a file that exists and can be read. Otherwise it is the `errno` of whichever
  // call failed, read at once before another call can overwrite it.
  const int error = found ? (::access(file.c_str(), R_OK) == 0 ? 0 : errno) : errno;
  if (found && error == 0) return Produced{std::nullopt, std::move(answer), Code::kDone};
  // A reference into `answer`, so each change through it must come before `answer` is moved into
  // the result.
  auto& members = answer.as_object();
  // This reason stands when the answer names no picture; a failed fetch replaces it with its own
  // error below.
  std::string why = "the answer names no picture record this program can ask for";
  if (auto picture = named_picture(call.command.operation->name, answer)) {
    auto brought = bring_picture(settings, *picture, picture_dir);
    if (brought) {
      // The server's path is overwritten with the local copy's, so a reader of the answer finds an
      // openable file under the same member name.
      members.insert_or_assign(*file_field, codec::Value(brought->string()));
      return Produced{std::nullopt, std::move(answer), Code::kDone};
    }
    why = std::move(brought.error());
  }
  // A path below a directory this user may not search is on this host all the same.
  const bool elsewhere = !found && (error == ENOENT || error == ENOTDIR);
  // A missing file is explained as lying on the serving host. Any other error, such as a denied
  // permission, is explained as a file here that this user may not read, with the system's own
  // words for it.
  const std::string sentence =
      elsewhere
          ? fmt::format("the supervisor answered {}, a file on the host serving {} rather than on this one, and "
                        "this program could not fetch the picture's bytes instead: {}. Ask again, or run this "
                        "command on that host.",
                        file, settings.place(), clause(why))
          : fmt::format("the supervisor answered {}, which this user may not read ({}), and this program could "
                        "not fetch the picture's bytes instead: {}. Ask again, or run this command as the "
                        "supervisor's user.",
                        file, std::strerror(error), clause(why));
  // The path is taken out so that a script does not try to open it. A member `path`, for example,
  // gives way to `path_unavailable`, which holds the sentence.
  members.erase(*file_field);
  members.insert_or_assign(*file_field + "_unavailable", codec::Value(sentence));
  return Produced{sentence, std::move(answer), Code::kNotHere};
}

}  // namespace

// Explains the refusals that concern spools, filament and timed changes. An empty result means the
// reason is not one of these, and `conflict_sentence` then uses the policy's wording; a new reason
// handled here therefore takes precedence over that wording.
std::optional<std::string> spool_note(std::string_view reason, const codec::Value& details) {
  if (reason == "current_value_unreported") {
    const std::string adjustable = text_or_unknown(details, {"adjustable"});
    return fmt::format(
        "the supervisor's policy refused this action: current_value_unreported. The printer does not "
        "report its current {0}, so a change of {0} with `--duration-s` could not be set back when due. "
        "The same change without `--duration-s` is a lasting one",
        adjustable);
  }
  if (reason == "spool_refused") {
    return fmt::format("the supervisor's spool ledger refused this command: spool_refused. {}",
                       text_or_unknown(details, {"detail"}));
  }
  if (reason == "analysis_unavailable") {
    return fmt::format(
        "the supervisor's filament check refused this start: analysis_unavailable. OctoPrint had no analysis of "
        "`{}` after this start waited {} s for one. Start again once OctoPrint has analysed the file, or with `{}`",
        text_or_unknown(details, {"file_name"}), json_or_unknown(details, "waited_s"), kOverride);
  }
  if (reason == "unverified_spool") {
    return fmt::format(
        "the supervisor's filament check refused this start: unverified_spool. Spool `{}` on tool {} is unverified "
        "({}). Weigh it and run `adjust-spool`, or start again with `{}`",
        text_or_unknown(details, {"spool_name"}), json_or_unknown(details, "tool"),
        text_or_unknown(details, {"reason", "reason"}), kOverride);
  }
  if (reason == "insufficient_filament") {
    const codec::Value* unverified = member_at(details, {"unverified", "reason"});
    // An extra remark, left empty unless the details also say why the spool's figure is
    // unverified. Inside this block the name hides the function `clause`.
    const std::string clause = unverified != nullptr && unverified->is_string()
                                   ? fmt::format(", and its figure is unverified ({})", unverified->as_string())
                                   : "";
    // The three weights are rounded to one decimal by `grams`, so 12.34 reads as 12.3.
    return fmt::format(
        "the supervisor's filament check refused this start: insufficient_filament. Spool `{}` on tool {} holds {} "
        "g, and this print needs {} g plus a {} g buffer{}. Load a spool holding enough, weigh this one and run "
        "`adjust-spool`, or start again with `{}`",
        text_or_unknown(details, {"spool_name"}), json_or_unknown(details, "tool"), grams(details, "remaining_g"),
        grams(details, "required_g"), grams(details, "buffer_g"), clause, kOverride);
  }
  return std::nullopt;
}

// How long the exchange may take: a look waits as long as it asks on top,
// and a start waits for the printer's analysis of its file, as long as the
// server is configured to.
std::chrono::milliseconds deadline_of(const OperationCall& call) {
  // The call must have an operation, since it is dereferenced unchecked here and in `awaited`;
  // `produce` tests that before calling either.
  const surface::Route& route = *call.command.operation;
  // The client does not know the server's configured wait, so it allows a fixed hour, well above
  // the 300 s that `awaited` names as the default.
  if (route.name == "start_print") return std::chrono::hours(1);
  std::chrono::milliseconds deadline = transport::kExchangeDeadline;
  if (route.name == "look") {
    const auto wait = call.values.find("wait_s");
    if (wait != call.values.end() && wait->second.is_number()) {
      // The value is clamped before the cast, so a negative wait adds nothing and a huge one adds
      // at most a day without overflowing. The cast drops the fraction: 2.7 adds 2 s to the usual
      // deadline.
      deadline += std::chrono::seconds(
          static_cast<std::int64_t>(std::clamp(wait->second.as_number(), 0.0, 86400.0)));
    }
  }
  return deadline;
}

// The line to show while a slow call is pending. Only a start and a look that asks to wait have
// one; for the rest the empty result makes `WaitNotice` start no thread.
std::optional<std::string> awaited(const OperationCall& call) {
  const surface::Route& route = *call.command.operation;
  const auto value = [&](std::string_view name) -> const codec::Value* {
    const auto found = call.values.find(name);
    return found == call.values.end() ? nullptr : &found->second;
  };
  if (route.name == "start_print") {
    const codec::Value* file = value("file_name");
    return fmt::format(
        "still waiting for the supervisor's answer: before it starts `{}` it waits for OctoPrint's "
        "analysis of the file when OctoPrint has none yet, for as long as its "
        "`spools.analysis_wait_seconds` says (300 s unless set)",
        file != nullptr && file->is_string() ? std::string(file->as_string()) : "?");
  }
  if (route.name == "look") {
    const codec::Value* wait = value("wait_s");
    // A look without a positive wait is not held back by the server for new events, so there is
    // nothing to explain.
    if (wait == nullptr || !wait->is_number() || wait->as_number() <= 0) return std::nullopt;
    return fmt::format(
        "still waiting for the supervisor's answer: this look waits up to {:g} s (`--wait-s`) for "
        "new events of the print before it answers",
        wait->as_number());
  }
  return std::nullopt;
}

// Says the line once if the notice still exists after `after` has passed. A thread does the
// waiting, because the caller is blocked in its request meanwhile; destroying the notice is what
// signals that the answer came.
WaitNotice::WaitNotice(std::optional<std::string> line, std::chrono::milliseconds after,
                       std::function<void(std::string_view)> say) {
  if (!line) return;
  thread_ = std::jthread([this, line = std::move(*line), after,
                          say = std::move(say)](std::stop_token answered) {
    {
      std::unique_lock lock(mutex_);
      // The predicate is constantly false, so a spurious wake goes back to waiting. Only the
      // timeout or a stop request ends this, and the lock is released before `say` runs.
      woken_.wait_for(lock, answered, after, [] { return false; });
    }
    if (!answered.stop_requested()) say(line);
  });
}

// Stopping and joining here means that no line can appear after the notice is gone: a `say`
// already under way is waited for. The explicit join also ends the thread before the mutex and the
// condition variable it uses are destroyed, whatever order the members are declared in.
WaitNotice::~WaitNotice() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void say_on_stderr(std::string_view line) {
  // Built whole and written in one call, then flushed, so that it shows while the request is still
  // pending.
  const std::string written = stderr_line(line);
  (void)std::fwrite(written.data(), 1, written.size(), stderr);
  std::fflush(stderr);
}

Outcome refusal(const Failure& failure, std::string_view help) {
  std::string err = stderr_line(failure.message);
  if (help.empty()) return Outcome{"", std::move(err), failure.code};
  err += '\n';
  // Each line of the help is cleaned by itself, because passing the whole text through `one_line`
  // would not keep its line breaks. The last piece, which has no newline after it, ends the loop
  // once it is added.
  for (;;) {
    const std::size_t end = help.find('\n');
    err += log::one_line(help.substr(0, end));
    err += '\n';
    if (end == std::string_view::npos) break;
    help.remove_prefix(end + 1);
  }
  return Outcome{"", std::move(err), failure.code};
}

// A check that weighed no spool says so: "unchecked" alone reads as if the
// file had been looked at and found wanting nothing.
std::optional<std::string> no_spool_checked(const codec::Value& answer) {
  const codec::Value* checked = answer.is_object() ? answer.find("preflight") : nullptr;
  if (checked == nullptr || !checked->is_object()) return std::nullopt;
  const codec::Value* verdict = checked->find("verdict");
  if (verdict == nullptr || !verdict->is_string() || verdict->as_string() != "unchecked") return std::nullopt;
  const codec::Value* tools = checked->find("tools");
  // A single tool line with a `spool_id` shows that a spool was looked at, and no note is needed.
  // A missing or empty `tools` counts as none weighed.
  if (tools != nullptr && tools->is_array()) {
    for (const codec::Value& line : tools->as_array()) {
      if (line.is_object() && line.find("spool_id") != nullptr) return std::nullopt;
    }
  }
  return "no loaded spool was weighed against this file, so nothing stops its start for want of filament. "
         "Load the spool on its tool with `halvora load-spool`, then check again; see README, \"8. Check, then "
         "start a print\"";
}

// A test through the notification targets fails unless each took it.
Produced notified(codec::Value answer) {
  const codec::Value* all = answer.find("all_delivered");
  // A missing or non-boolean `all_delivered` counts as a failure too. The answer is returned
  // either way, since its outcomes tell which target failed.
  if (all != nullptr && all->is_bool() && all->as_bool()) return Produced{std::nullopt, std::move(answer), Code::kDone};
  return Produced{"not every notification target took the test message; each outcome above says why",
                  std::move(answer), Code::kFailed};
}

// Sends the request and decides what its reply means. A value means there is a document to show,
// even when its code is not `kDone`; an error means there are only words to say.
std::expected<Produced, Failure> produce(const OperationCall& call, const config::ClientSettings& settings,
                                         const std::optional<config::SettingsFile>& settings_file,
                                         const std::function<void(std::string_view)>& say,
                                         const std::filesystem::path& picture_dir) {
  if (!call.command.operation) return std::unexpected(Failure::of(Code::kRefused, "this command makes no request"));
  const surface::Route& route = *call.command.operation;
  auto answer = [&] {
    // The notice lives only as long as this lambda, so its thread has ended by the time the reply
    // is looked at and its line cannot mix with later output.
    const WaitNotice notice(awaited(call), kNoticeAfter, say);
    return transport::send(settings, route.method, call.target(), call.body(), deadline_of(call));
  }();
  if (!answer) {
    // A reply that was too large did arrive, so it is not reported as an unreachable supervisor.
    return std::unexpected(
        Failure::of(answer.error().too_large ? Code::kFailed : Code::kUnreachable, answer.error()));
  }
  auto document = codec::parse(answer->body);
  // This comes before the switch, so a refusal that is not JSON keeps the server's own words
  // whatever its status, and the cases below can rely on a parsed document.
  if (!document && (answer->status < 200 || answer->status > 299)) {
    // The server refuses some requests in plain text, which names the fix.
    return std::unexpected(
        Failure::of(Code::kFailed, refused_sentence(answer->status, refusal_text(answer->body))));
  }
  if (!document) {
    return std::unexpected(Failure::of(
        Code::kFailed, fmt::format("the supervisor answered {} with something this program cannot read: {}",
                                   answer->status, document.error().text())));
  }
  // A person's answer stops at its first step not done, whose refusal is the answer's.
  const codec::Value* told = &*document;
  // For an answer made of steps this becomes the last step's `kind`, so a refused `pause` is
  // explained as a pause and not as `answer`. `told` points into `document`, so sentences drawn
  // from it must be finished before `document` is moved.
  std::string asked = route.name;
  if (route.name == "answer") {
    const codec::Value* steps = document->find("steps");
    if (steps != nullptr && steps->is_array() && !steps->as_array().empty()) {
      told = &steps->as_array().back();
      const codec::Value* kind = told->find("kind");
      if (kind != nullptr && kind->is_string()) asked = kind->as_string();
    }
  }
  switch (answer->status) {
    case 200: {
      // A look whose camera failed answers all the same, with no fresh picture.
      const codec::Value* camera = route.name == "look" && document->is_object()
                                       ? document->find("camera_failure")
                                       : nullptr;
      if (camera != nullptr && camera->is_string()) {
        // The members of a braced list are evaluated in order, so the warning is formatted from
        // `camera` before the document it points into is moved.
        return Produced{fmt::format("halvora: warning: the camera gave no fresh picture, so this look "
                                    "carries none: {}. Look at the camera, or ask again",
                                    clause(camera->as_string())),
                        std::move(*document), Code::kStale};
      }
      if (route.name == "notify_test") return notified(std::move(*document));
      if (route.name == "preflight") {
        // The check itself succeeded, so the code stays `kDone` and the note is only a warning
        // beside the answer.
        if (auto note = no_spool_checked(*document)) return Produced{std::move(note), std::move(*document), Code::kDone};
      }
      return file_checked(call, settings, picture_dir, std::move(*document));
    }
    case 401:
      // Reported as a local matter, because the advice starts with this user's own client
      // configuration.
      return std::unexpected(Failure::of(Code::kLocal, credential_sentence(settings, settings_file)));
    case 409: {
      // A conflict told in words rather than as the policy's decision: a
      // refusal, said once, as every other refusal in words is. The answer
      // holds nothing but the sentence, which the document would say again.
      const codec::Value* error = told->find("error");
      // Only a bare `error` is told this way. With a `record` or a `decision` beside it, the
      // document holds more than the sentence and is shown along with the note.
      if (error != nullptr && error->is_string() && told->find("record") == nullptr &&
          told->find("decision") == nullptr) {
        // The sentence says what to do itself.
        return std::unexpected(Failure::of(
            Code::kConflict,
            fmt::format("the supervisor answered {}: {}", answer->status,
                        codec::escape_controls(clause(error->as_string()), kRefusalCharacters))));
      }
      // Built in a statement of its own because it reads through `told`, which the move on the
      // next line would leave pointing into a moved document.
      std::string note = conflict_sentence(*told, asked);
      return Produced{std::move(note), std::move(*document), Code::kConflict};
    }
    case 502: {
      const codec::Value* said = told->find("printer_refusal");
      const std::string refusal = said != nullptr && said->is_string() ? std::string(clause(said->as_string()))
                                                                        : std::string(kSaidNothing);
      // The document is kept here, unlike in the default case, so the accepted decision is still
      // shown although the command fails.
      return Produced{fmt::format("the policy accepted this action and the machine refused it: {}. Look at the "
                                  "printer, then ask again",
                                  refusal),
                      std::move(*document), Code::kFailed};
    }
    // Any status without a case of its own ends here as a failure, including a success status
    // other than 200.
    default: {
      const codec::Value* error = told->find("error");
      const std::string said = error != nullptr && error->is_string() ? std::string(clause(error->as_string()))
                                                                       : std::string(kSaidNothing);
      return std::unexpected(Failure::of(Code::kFailed, refused_sentence(answer->status, said)));
    }
  }
}

namespace {

std::string shown(const OperationCall& call, const codec::Value& answer) {
  // The request for JSON comes first, so it overrides the special views of `turns` and `history`.
  if (call.json) return render::render(answer, true);
  // The turns read as lines, their totals after them.
  if (call.command.operation && call.command.operation->name == "turns") return render::turns(answer);
  // What the agent did reads as its messages read it.
  if (call.command.operation && call.command.operation->name == "history") return render::history(answer);
  // A spool command's spool leads: its id is what the next command takes.
  return render::led_by(answer, "spool");
}

}  // namespace

Outcome perform(const OperationCall& call) { return perform(call, config::process_places()); }

Outcome perform(const OperationCall& call, const config::Places& places) {
  auto settings = config::load(call.config, places);
  if (!settings) return refusal(Failure::of(Code::kLocal, settings.error()));
  // `to_edit` is passed on so that a refused credential can be answered with the settings file to
  // change.
  auto produced =
      produce(call, *settings, settings->to_edit, say_on_stderr, temporary_directory(places.lookup));
  // A failure goes out as error text only. A `Produced` shows its answer even when its code is not
  // `kDone`, with the note squeezed into one line on the error side, so output read by a script
  // stays free of it.
  if (!produced) return refusal(produced.error());
  return Outcome{shown(call, produced->answer),
                 produced->note ? log::one_line(*produced->note) + "\n" : std::string(), produced->code};
}

}  // namespace halvora::client
