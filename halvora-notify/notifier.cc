#include "halvora-notify/notifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <limits>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <unordered_set>

#include "codec/json.h"
#include "codec/refusal.h"
#include "codec/source.h"
#include "codec/tagged.h"
#include "codec/utf8.h"
#include "halvora-notify/picture_link.h"
#include "tessary-core/io/atomic.h"
#include "halvora-supervisor-api/access.h"
#include "halvora-supervisor-api/assessment.h"
#include "halvora-types/duration_words.h"
#include "halvora-types/log.h"
#include "halvora-types/money_words.h"

namespace halvora::notify {
namespace {

using halvora::NoticeKind;
namespace kinds = halvora::kinds;

constexpr std::string_view kNotSupervised = "this event was not supervised: ";
constexpr std::uint32_t kBatch = 200;
// A picture larger than this is not copied for a program, nor attached.
constexpr std::size_t kPictureLimit = std::size_t{32} << 20;

// The events of a print that waits for a person, and of the spending bound.
constexpr std::string_view kPrintWaiting = "print_waiting";
constexpr std::string_view kPrintWaitEnded = "print_wait_ended";
constexpr std::string_view kBoundReached = "spending_bound_reached";
constexpr std::string_view kBoundFreed = "spending_bound_freed";
constexpr std::string_view kAlertNotSupervised = "alert_not_supervised";
constexpr std::string_view kFailureAlert = "obico_failure_alert";

halvora::EventKind kind_named(std::string_view name) { return *halvora::EventKind::from_str(name); }

std::string text_at(const codec::Value& value, std::string_view name) {
  const codec::Value* member = value.find(name);
  return member && member->is_string() ? std::string(member->as_string()) : std::string();
}

constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

// Text from outside (the agent's, the printer's, a tool's) as a message
// shows it: its controls and direction overrides escaped as the server's
// warnings escape them, so that it can neither move a terminal's cursor,
// ring it or break a line, nor turn the words around on a phone.
std::string said(std::string_view text) { return codec::escape_text(text, kWhole); }

// An assessment's text as the notices read it: at most what intake keeps,
// whatever the record holds (one written before intake cut its texts may
// hold megabytes); a text cut at intake, its note included, passes whole.
std::string assessment_text(const codec::Value& assessment, std::string_view name) {
  const codec::Value* member = assessment.find(name);
  if (!member || !member->is_string()) return {};
  const std::string_view text = member->as_string();
  return text.size() > halvora::kAssessmentTextMost + 200 ? halvora::cut_assessment_text(text)
                                                          : std::string(text);
}

std::optional<double> number_at(const codec::Value* value, std::string_view name) {
  const codec::Value* member = value ? value->find(name) : nullptr;
  if (!member || !member->is_number()) return std::nullopt;
  return member->as_number();
}

// What a message says before the print's link, at most: a phone shows it whole.
constexpr std::size_t kLeadMost = 200;

// At most `most` bytes of `text`, cut at a word's end where one is near,
// never inside a character, with an ellipsis where it was cut.
std::string shortened(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  constexpr std::string_view kEllipsis = "\u2026";
  std::size_t end = most > kEllipsis.size() ? most - kEllipsis.size() : 0;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  if (const std::size_t space = text.rfind(' ', end); space != std::string_view::npos && space > end / 2) {
    end = space;
  }
  std::string out(text.substr(0, end));
  while (!out.empty() && std::string_view(" ,.:;").find(out.back()) != std::string_view::npos) {
    out.pop_back();
  }
  return out + std::string(kEllipsis);
}

// A failed turn's cause in a few words, its paths and command lines left to
// the page, which shows the whole of it.
std::string failure_gist(std::string_view detail) {
  struct Known {
    std::string_view says;
    std::string_view gist;
  };
  static constexpr Known kKnown[] = {
      {"failed (Auth)", "the agent tool is not signed in"},
      {"failed (RateLimit)", "the agent tool's account reached its rate limit"},
      {"failed (Quota)", "the agent tool's account has no quota left"},
      {"failed (ModelNotFound)", "the agent tool does not know the model configured"},
      {"the turn took too long", "the agent ran past the turn's time bound"},
      {"the agent's answer failed validation", "the agent's answer could not be read"},
      {"the harness did not run the turn", "the agent tool could not be run"},
  };
  // A key the server's environment hands the tool is named: signing in
  // would not help.
  if (const std::size_t lead = detail.find(halvora::kHandedKeysLead); lead != std::string_view::npos) {
    std::string_view names = detail.substr(lead + halvora::kHandedKeysLead.size());
    names = names.substr(0, std::min(names.find(", which"), names.size()));
    std::string bare(names);
    std::erase(bare, '`');
    return fmt::format("the provider refused {} from the server's environment", bare);
  }
  for (const Known& known : kKnown) {
    if (detail.find(known.says) != std::string_view::npos) return std::string(known.gist);
  }
  // Else its own words up to the first command line (`…`) or path, without
  // a clause that led up to it ("…: run").
  std::string_view gist = detail.substr(0, std::min(detail.find_first_of("`"), detail.size()));
  gist = gist.substr(0, std::min(gist.find(" /"), gist.size()));
  const auto trimmed = [](std::string_view text) {
    while (!text.empty() && std::string_view(" ,.:;(").find(text.back()) != std::string_view::npos) {
      text.remove_suffix(1);
    }
    return text;
  };
  gist = trimmed(gist);
  if (gist.size() < detail.size()) {
    const std::size_t clause = gist.find_last_of(":;");
    if (clause != std::string_view::npos && gist.find(' ', clause + 2) == std::string_view::npos) {
      gist = trimmed(gist.substr(0, clause));
    }
  }
  return std::string(gist);
}

std::string capitalised(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// Money as every notice writes it: "$0.0523", as the core's sentences have
// it, becomes "US$0.0523".
std::string in_us_dollars(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool bare = text[i] == '$' && i + 1 < text.size() &&
                      std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                      !(i >= 2 && text.substr(i - 2, 2) == "US");
    if (bare) out += "US";
    out += text[i];
  }
  return out;
}

// What a `halvora` command's exit status says went wrong, after "which",
// in the words the operator's page uses: a person reads no status number.
std::string_view exit_words(std::string_view status) {
  static const std::map<std::string_view, std::string_view> kWords = {
      {"2", "which was not a command the server takes"},
      {"3", "which could not reach the server"},
      {"4", "which the server did not admit"},
      {"5", "which the server refused"},
      {"6", "which named a file not on its host"},
      {"9", "which got no fresh picture"},
  };
  const auto found = kWords.find(status);
  return found == kWords.end() ? "which failed" : found->second;
}

// What the agent's commands were for, in the words the operator's page uses.
std::string_view command_words(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kWords = {
      {"context", "read the print's context"},
      {"status", "read the print's status"},
      {"history", "read the print's timeline"},
      {"printer_history", "read the printer's history"},
      {"look", "looked at the camera"},
      {"image", "read a picture"},
      {"prints", "listed the prints"},
      {"manifest_get", "read the manifest"},
      {"spools", "read the spools"},
      {"spool", "read a spool"},
      {"turns", "read the turns"},
      {"preflight", "checked the filament"},
      {"pause", "paused the print"},
      {"resume", "resumed the print"},
      {"cancel", "cancelled the print"},
      {"acknowledge_failure", "acknowledged the failure alert"},
      {"set_feedrate_factor", "set the feed rate"},
      {"set_flowrate_factor", "set the flow rate"},
      {"set_tool_target_c", "set a tool's temperature"},
      {"set_bed_target_c", "set the bed's temperature"},
      {"set_fan_percent", "set the fan"},
  };
  auto found = kWords.find(name);
  return found == kWords.end() ? std::string_view() : found->second;
}

// The agent's "did" as the page shows it: its `halvora` command lines as
// what each did ("read the print's context, paused the print"), each once,
// with `commands` set; other text as it is.
// The value a command line gives one of the options that set a figure
// ("--factor 1.1", "--percent=40"), its quotes taken off; empty where none.
std::string set_value(std::string_view line) {
  for (const std::string_view option : {"--factor", "--target-c", "--percent", "--disposition"}) {
    for (std::size_t at = line.find(option); at != std::string_view::npos;
         at = line.find(option, at + 1)) {
      const std::size_t after = at + option.size();
      if (after >= line.size() || (line[after] != ' ' && line[after] != '=')) continue;
      std::string_view value = line.substr(after + 1);
      value = value.substr(0, std::min(value.find_first_of(" \t\n"), value.size()));
      if (value.empty()) continue;
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

// The exit status that follows a command's closing quote ("`…`, which
// exited 3"), where one does.
std::optional<std::string> exit_after(std::string_view rest) {
  if (rest.starts_with(',')) rest.remove_prefix(1);
  constexpr std::string_view kExited = " which exited ";
  if (!rest.starts_with(kExited)) return std::nullopt;
  rest.remove_prefix(kExited.size());
  const std::size_t digits = rest.starts_with('-') ? 1 : 0;
  const std::size_t end = rest.find_first_not_of("0123456789", digits);
  const std::size_t length = end == std::string_view::npos ? rest.size() : end;
  if (length == digits) return std::nullopt;
  return std::string(rest.substr(0, length));
}

// How the agent's requests of one kind ended in its turn, by the server's
// own record rather than the agent's account of them.
struct Ended {
  // kFoundPaused: a pause refused, for whatever reason, while the print was
  // paused or pausing; it asked for what already was.
  enum class Was { kCarriedOut, kRefused, kFoundPaused, kNotCarriedOut };
  Was was = Was::kCarriedOut;
  codec::Value rejected{};  // the policy's reason, when refused
};
// By the command's name ("pause", "set_fan_percent").
using TurnActions = std::map<std::string, Ended, std::less<>>;

// What the agent asked for, as a request: "pause the print".
std::string_view asked_words(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kAsked = {
      {"pause", "pause the print"},
      {"resume", "resume the print"},
      {"cancel", "cancel the print"},
      {"acknowledge_failure", "acknowledge the failure alert"},
      {"set_feedrate_factor", "set the feed rate"},
      {"set_flowrate_factor", "set the flow rate"},
      {"set_tool_target_c", "set a tool's temperature"},
      {"set_bed_target_c", "set the bed's temperature"},
      {"set_fan_percent", "set the fan"},
  };
  auto found = kAsked.find(name);
  return found == kAsked.end() ? name : found->second;
}

std::string compact_number(const codec::Value* value) {
  if (value == nullptr) return "?";
  return value->is_number() ? fmt::format("{:g}", value->as_number()) : codec::compact(*value);
}

// Why the policy refused, in words: "the printer was printing".
std::string refusal_words(const codec::Value* rejected) {
  const auto [name, details] = codec::tagged(rejected);
  const auto at = [&](std::string_view member) -> const codec::Value* {
    return details != nullptr ? details->find(member) : nullptr;
  };
  if (name == "invalid_from_state") {
    const codec::Value* state = at("state");
    const std::string word = state != nullptr && state->is_string()
                                 ? std::string(state->as_string())
                                 : std::string("in another state");
    return fmt::format("the printer was {}", word);
  }
  if (name == "no_active_print") return "no print was open";
  if (name == "actor_may_not_request") return "the server's configuration does not let the agent ask for it";
  if (name == "min_interval_not_elapsed") {
    return fmt::format("the agent had acted {} s before, and the policy keeps {} s between its actions",
                       compact_number(at("since_last_s")), compact_number(at("interval_s")));
  }
  if (name == "out_of_bounds") {
    const codec::Value* allowed = at("allowed");
    return fmt::format("{} is not between {} and {}, as the policy allows",
                       compact_number(at("requested")),
                       compact_number(allowed ? allowed->find("min") : nullptr),
                       compact_number(allowed ? allowed->find("max") : nullptr));
  }
  if (name == "unsupported_adjustable") return "the server's configuration allows no change of it";
  if (name == "current_value_unreported") {
    return "the printer does not report the value now, so it could not be set back";
  }
  std::string words(name.empty() ? std::string_view("for a reason it did not record") : name);
  std::ranges::replace(words, '_', ' ');
  return words;
}

// One of the agent's requests as it ended: carried out, told as the agent
// would ("paused the print"), refused with the policy's reason in words, or
// asked of a printer that did not carry it out.
std::string ended_words(std::string_view name, std::string_view done, const std::string& figure,
                        const Ended& ended, bool with_reason) {
  const std::string figured = figure.empty() ? std::string() : " (" + figure + ")";
  switch (ended.was) {
    case Ended::Was::kCarriedOut:
      return std::string(done) + figured;
    case Ended::Was::kFoundPaused:
      return "found the print was already paused";
    case Ended::Was::kRefused:
      if (!with_reason) return fmt::format("asked to {}{}, which the policy refused", asked_words(name), figured);
      return fmt::format("asked to {}{}, which the policy refused: {}", asked_words(name), figured,
                         refusal_words(&ended.rejected));
    case Ended::Was::kNotCarriedOut:
      break;
  }
  return fmt::format("asked to {}{}, which the printer did not carry out", asked_words(name), figured);
}

// Read by hand: the agent's text has no bound, and a backtracking matcher
// recurses once a character.
std::string did_words(std::string_view did, bool& commands, const TurnActions& actions = {},
                      bool with_reasons = true) {
  commands = false;
  std::vector<std::string> items;
  // Repeats dropped as they come, each looked up once: a scan of the items
  // kept made 200,000 commands cost a minute.
  std::unordered_set<std::string> seen;
  for (std::size_t open = did.find('`'); open != std::string_view::npos;) {
    const std::size_t close = did.find('`', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view line = did.substr(open + 1, close - open - 1);
    const std::optional<std::string> exited = exit_after(did.substr(close + 1));
    open = did.find('`', close + 1);
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t start = line.find_first_not_of(" \t\n", at);
      if (start == std::string_view::npos) break;
      const std::size_t end = std::min(line.find_first_of(" \t\n", start), line.size());
      words.push_back(line.substr(start, end - start));
      at = end;
    }
    auto program = std::ranges::find_if(words, [](std::string_view word) {
      return word == "halvora" || word.ends_with("/halvora");
    });
    if (program == words.end() || std::next(program) == words.end()) continue;
    std::string name(*std::next(program));
    std::ranges::replace(name, '-', '_');
    const std::string_view known = command_words(name);
    std::string item = known.empty() ? "ran " + name : std::string(known);
    const std::string figure = set_value(line);
    if (auto ended = actions.find(name); ended != actions.end()) {
      item = ended_words(name, known, figure, ended->second, with_reasons);
    } else {
      if (!figure.empty()) item += " (" + figure + ")";
      if (exited && *exited != "0") item += fmt::format(", {}", exit_words(*exited));
    }
    if (seen.insert(item).second) items.push_back(std::move(item));
  }
  if (items.empty()) {
    std::string_view plain = codec::trim_unicode_space(did);
    while (plain.ends_with('.')) plain.remove_suffix(1);
    return std::string(plain);
  }
  commands = true;
  std::string joined;
  for (const std::string& item : items) joined += (joined.empty() ? "" : ", ") + item;
  return joined;
}

// "The agent read the print's context, paused the print", or "What it did:
// <its own words>"; `also`, the words of a stop its turn made, where they
// are not said already. Ways to say it, longest first: with the policy's
// reasons, then leaving them to the page, then fewer of the commands. A
// shorter one is cut between what each command did, never inside one.
std::vector<std::string> did_sentences(std::string_view did, std::string_view also = {},
                                       const TurnActions& actions = {}) {
  bool commands = false;
  std::string words = said(did_words(did, commands, actions));
  const bool untold = !also.empty() && words.find(also) == std::string::npos;
  if (!commands) {
    std::string sentence = words.empty() ? std::string() : "What it did: " + words;
    if (untold) sentence += (sentence.empty() ? "" : ". ") + fmt::format("The agent {}", also);
    return {sentence};
  }
  std::vector<std::string> ways;
  for (const bool with_reasons : {true, false}) {
    std::string told = said(did_words(did, commands, actions, with_reasons));
    if (untold) told += ", " + std::string(also);
    ways.push_back("The agent " + told);
  }
  // Items end where ", " begins one the words list: a command's words hold
  // no ", " but after "which".
  std::string brief = ways.back();
  for (std::size_t cut = brief.rfind(", "); cut != std::string::npos && cut > 0;
       cut = brief.rfind(", ", cut - 1)) {
    if (std::string_view(brief).substr(cut + 2).starts_with("which")) continue;
    brief.resize(cut);
    ways.push_back(brief + ", and more the page lists");
  }
  return ways;
}

// "Loose strands (confidence high). The agent read the print's context,
// paused the print.", after `before` and within the lead's bound with it:
// the summary is shortened first, then what the agent did is said in the
// longest of its ways (`did`) that fits.
std::string incident_words(std::string_view before, std::string_view summary,
                           std::string_view confidence, const std::vector<std::string>& did) {
  const std::string rated =
      confidence.empty() ? std::string(".") : fmt::format(" (confidence {}).", confidence);
  const std::size_t room = kLeadMost > before.size() + rated.size() ? kLeadMost - before.size() - rated.size() : 0;
  const std::string said = std::string(codec::trim_unicode_space(summary));
  std::string done;
  if (!did.empty() && !did.front().empty()) {
    const std::size_t most = said.size() + did.front().size() + 2 > room
                                 ? std::max<std::size_t>(room / 2, room > said.size() + 1 ? room - said.size() - 1 : 0)
                                 : room;
    const auto fits = std::ranges::find_if(did, [&](const std::string& way) { return way.size() + 1 <= most; });
    done = fits != did.end() ? " " + *fits : shortened(" " + did.back(), most);
    done += ".";
  }
  const std::string lead = shortened(said, room > done.size() ? room - done.size() : 0);
  return std::string(before) + capitalised(lead) + rated + done;
}

std::string print_called(const std::optional<std::string>& file_name) {
  return file_name ? fmt::format("the print of {}", *file_name) : std::string("the print");
}

// The print's latest picture at `until`.
std::optional<halvora::ImageId> latest_picture(const halvora::PrintId& print,
                                               halvora::Timestamp until, halvora::Stores& stores) {
  halvora::HistoryQuery query{.limit = 50, .print_id = print, .until = until};
  auto recent = stores.event->history(query);
  if (!recent) return std::nullopt;
  for (const halvora::EventRecord& earlier : *recent) {
    if (earlier.image) return earlier.image->id;
  }
  return std::nullopt;
}

// The picture nearest the event: its own, else the print's latest before it.
std::optional<halvora::ImageId> picture_of(const halvora::EventRecord& event,
                                           halvora::Stores& stores) {
  if (event.image) return event.image->id;
  if (!event.print_id) return std::nullopt;
  return latest_picture(*event.print_id, event.received_at, stores);
}

// An event of the print's, of one kind, by its id, at or before `until`.
std::optional<halvora::EventRecord> event_of(const halvora::PrintId& print, std::string_view kind,
                                             std::string_view id, halvora::Timestamp until,
                                             halvora::Stores& stores) {
  halvora::HistoryQuery query{
      .kinds = {kind_named(kind)}, .limit = 100, .print_id = print, .until = until};
  auto found = stores.event->history(query);
  if (!found) return std::nullopt;
  for (halvora::EventRecord& event : *found) {
    if (event.id.to_string() == id) return std::move(event);
  }
  return std::nullopt;
}

// The request an executed action carried out, found on the print's timeline.
std::optional<halvora::ActionRequestedPayload> request_of(const halvora::EventRecord& executed,
                                                          halvora::Stores& stores) {
  auto payload = executed.payload_as<halvora::ActionExecutedPayload>();
  if (!payload || !*payload || !executed.print_id) return std::nullopt;
  halvora::HistoryQuery query{.kinds = {kind_named(halvora::ActionRequestedPayload::kKind)},
                              .limit = 100,
                              .print_id = *executed.print_id,
                              .until = executed.received_at};
  auto requests = stores.event->history(query);
  if (!requests) return std::nullopt;
  for (const halvora::EventRecord& request : *requests) {
    auto read = request.payload_as<halvora::ActionRequestedPayload>();
    if (read && *read && (*read)->action_id == (*payload)->action_id) return std::move(**read);
  }
  return std::nullopt;
}

struct Told {
  NoticeKind kind;
  std::string title;
  std::string message;
  std::optional<std::string> cause{};
  codec::Node extra = codec::Node::object();
  bool at_once = false;
  // Told of another event than the one it was derived from, with its picture.
  std::optional<halvora::EventRecord> about{};
  // Linked to the operator's page itself, for a notice of no print.
  bool page = false;
};

// What the operator's request that ended a wait did, in words.
std::string request_words(std::string_view request) {
  if (request == "resume") return "resumed it";
  if (request == "cancel") return "cancelled it";
  if (request == "acknowledge" || request == "acknowledge_failure") return "acknowledged its alert";
  if (request == "look") return "looked at it";
  if (request.empty()) return "answered";
  return fmt::format("answered ({})", request);
}

Told wait_ended(const codec::Value& payload, const std::string& print) {
  const std::optional<double> waited = number_at(&payload, "waited_s");
  const std::string after =
      waited ? " " + after_words(static_cast<std::int64_t>(*waited)) : "";
  const std::string cause = text_at(payload, "cause");
  std::string message;
  if (cause == "operator") {
    message = fmt::format("The operator {}{}: {} waits for a person no more.",
                          said(request_words(text_at(payload, "request"))), after, print);
  } else if (cause == "failure_alert") {
    message = fmt::format("A new failure alert ended the wait{}: a supervision turn looks at {} "
                          "again.",
                          after, print);
  } else if (std::string reason = said(text_at(payload, "reason")); !reason.empty()) {
    // The server's own words for what the printer did: "the pause never completed: ...".
    reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    message = fmt::format("{}{}: {} waits for a person no more.", reason, after, print);
  } else {
    const std::string job = said(text_at(payload, "job_state"));
    const std::string reports = job == "none" || job.empty()
                                    ? std::string("reports no job any more")
                                    : fmt::format("reports it {}", job);
    message = fmt::format("The printer {}{}: {} waits for a person no more.", reports, after, print);
  }
  codec::Node extra = codec::Node::object().add("cause", cause);
  if (waited) extra.add("waited_s", static_cast<std::uint64_t>(std::max(0.0, *waited)));
  return Told{NoticeKind::kWaitEnded, fmt::format("halvora: {} waits no more", print),
              std::move(message), std::nullopt, std::move(extra), true};
}

// "US$5.12" and "2000000 tokens", as a bound or a spending has them.
std::string figures(const codec::Value* value, std::string_view cost, std::string_view tokens) {
  std::vector<std::string> parts;
  if (auto usd = number_at(value, cost)) parts.push_back(halvora::money_words(*usd));
  if (auto count = number_at(value, tokens)) {
    parts.push_back(fmt::format("{} tokens", static_cast<std::uint64_t>(std::max(0.0, *count))));
  } else if (value && value->is_object() && tokens == "tokens") {
    // A spending's tokens, counted by kind.
    double sum = 0;
    bool any = false;
    for (const auto& [name, member] : value->as_object()) {
      if (name.ends_with("_tokens") && member.is_number()) {
        sum += member.as_number();
        any = true;
      }
    }
    if (any) parts.push_back(fmt::format("{} tokens", static_cast<std::uint64_t>(sum)));
  }
  if (parts.empty()) return "";
  return parts.size() == 1 ? parts[0] : parts[0] + " and " + parts[1];
}

Told bound_changed(const codec::Value& payload, bool reached) {
  const codec::Value* spent = payload.find("spent");
  const codec::Value* bound = payload.find("bound");
  // The spending in the figures the bound is set in.
  const bool by_cost = bound && bound->find("max_cost_usd_per_day");
  const bool by_tokens = bound && bound->find("max_tokens_per_day");
  const std::string spent_text = figures(spent, by_cost || !by_tokens ? "cost_usd" : "",
                                         by_tokens || !by_cost ? "tokens" : "");
  std::string bound_text = figures(bound, "max_cost_usd_per_day", "max_tokens_per_day");
  if (bound_text.empty()) bound_text = figures(bound, "cost_usd", "tokens");
  const std::string spent_words =
      spent_text.empty() ? "" : fmt::format(" spent {} in 24 hours,", spent_text);
  const std::string bound_words =
      bound_text.empty() ? "the daily bound" : fmt::format("the daily bound of {}", bound_text);
  // Linked to the page's account of the turns and what they cost.
  Told told{NoticeKind::kSpendingBound, "", "", std::nullopt, codec::Node::object(), true};
  told.page = true;
  if (!reached) {
    told.title = "halvora: the supervision turns are below their spending bound again";
    told.message = fmt::format("Supervision turns{} below {}: looks start turns again.",
                               spent_words, bound_words);
    return told;
  }
  std::string alerts;
  if (const codec::Value* past = bound ? bound->find("alerts_past_the_bound") : nullptr;
      past && past->is_bool()) {
    alerts = past->as_bool() ? "; alerts still do" : ", nor do alerts";
  }
  // The figures, in the notices' one way of writing money; the bound's own
  // sentence only where they are missing.
  std::string reached_words;
  if (spent_text.empty() && bound_text.empty()) {
    std::string reason = in_us_dollars(said(text_at(payload, "reason")));
    while (reason.ends_with('.')) reason.pop_back();
    reached_words = reason.empty() ? std::string("The supervision turns reached their spending bound")
                                   : capitalised(shortened(reason, kLeadMost / 2));
  } else {
    reached_words = fmt::format("Supervision turns{} reaching {}", spent_words, bound_words);
  }
  // The configuration is read once, at start: a raised bound takes a restart.
  std::string setting = "the bound";
  if (bound && bound->find("max_cost_usd_per_day") && !bound->find("max_tokens_per_day")) {
    setting = "`supervisor.max_cost_usd_per_day`";
  } else if (bound && bound->find("max_tokens_per_day") && !bound->find("max_cost_usd_per_day")) {
    setting = "`supervisor.max_tokens_per_day`";
  }
  told.title = "halvora: the supervision turns reached their spending bound";
  told.message = fmt::format("{}: looks start no turn{}. To go on, raise {} and restart the server.",
                             reached_words, alerts, setting);
  // What to do, kept whole: the page says the rest.
  if (told.message.size() > kLeadMost) {
    told.message = fmt::format("{}: looks start no turn{}. The page says how to go on.",
                               reached_words, alerts);
  }
  return told;
}


// Whether the print was paused or pausing when `request` was made. The
// policy tests its permission and the agent's interval before the printer's
// state, so a pause refused for those says nothing of where the print was:
// its own records before the request do. The latest of them that tells
// decides: a pause, resume or cancel carried out (whoever asked), the
// printer as a look read it, or an alert whose detector paused it.
bool paused_at(const halvora::EventRecord& request, halvora::Stores& stores) {
  if (!request.print_id) return false;
  halvora::HistoryQuery query{.kinds = {kind_named(halvora::ActionRequestedPayload::kKind),
                                        kind_named(halvora::ActionExecutedPayload::kKind),
                                        kind_named(halvora::PeriodicObservationPayload::kKind),
                                        kind_named(kFailureAlert)},
                              .limit = 200,
                              .print_id = *request.print_id,
                              .before = request.id};
  auto events = stores.event->history(query);
  if (!events) return false;
  // A request is older than its execution, so its kind is read first.
  std::map<std::string, halvora::ActionKind> asked;
  for (const halvora::EventRecord& event : *events) {
    if (event.body.kind.name() != halvora::ActionRequestedPayload::kKind) continue;
    auto read = event.payload_as<halvora::ActionRequestedPayload>();
    if (read && *read) asked.emplace((*read)->action_id.to_string(), (*read)->action.kind());
  }
  // Newest first: the first that tells decides.
  for (const halvora::EventRecord& event : *events) {
    const std::string_view kind = event.body.kind.name();
    const codec::Value& payload = event.body.payload;
    if (kind == halvora::ActionExecutedPayload::kKind) {
      auto found = asked.find(text_at(payload, "action_id"));
      if (found == asked.end()) continue;
      if (found->second == halvora::ActionKind::kPause) return true;
      if (found->second == halvora::ActionKind::kResume || found->second == halvora::ActionKind::kCancel) {
        return false;
      }
    } else if (kind == halvora::PeriodicObservationPayload::kKind) {
      const codec::Value* printer = payload.find("printer");
      const codec::Value* state = printer != nullptr ? printer->find("connection") : nullptr;
      if (state != nullptr && state->is_string()) return state->as_string() == "paused";
    } else if (kind == kFailureAlert) {
      const codec::Value* paused = payload.find("print_paused");
      if (paused != nullptr && paused->is_bool() && paused->as_bool()) return true;
    }
  }
  return false;
}

// Whether a refusal says the print was already paused.
bool refused_as_paused(const codec::Value& rejected) {
  const codec::Value* details = rejected.is_object() ? rejected.find("invalid_from_state") : nullptr;
  const codec::Value* state = details != nullptr ? details->find("state") : nullptr;
  if (state == nullptr || !state->is_string()) return false;
  return state->as_string() == "paused" || state->as_string() == "pausing";
}

// How the agent's requests ended in the turn that gave `assessment`: those
// of its print written since the turn's start, by the command each is, the
// one carried out standing for its kind, else the latest.
TurnActions turn_actions(const halvora::EventRecord& assessment, halvora::Stores& stores) {
  TurnActions actions;
  if (!assessment.print_id) return actions;
  halvora::HistoryQuery start{.kinds = {kind_named("turn_started")},
                              .limit = 1,
                              .print_id = *assessment.print_id,
                              .until = assessment.received_at};
  auto started = stores.event->history(start);
  if (!started || started->empty()) return actions;
  halvora::HistoryQuery query{.kinds = {kind_named(halvora::ActionRequestedPayload::kKind),
                                        kind_named(halvora::ActionRejectedPayload::kKind),
                                        kind_named(halvora::ActionExecutedPayload::kKind)},
                              .limit = 500,
                              .print_id = *assessment.print_id,
                              .since = started->front().received_at,
                              .until = assessment.received_at};
  auto events = stores.event->history(query);
  if (!events) return actions;
  std::map<std::string, codec::Value> rejected;
  std::set<std::string> executed;
  for (const halvora::EventRecord& event : *events) {
    const std::string id = text_at(event.body.payload, "action_id");
    if (event.body.kind.name() == halvora::ActionExecutedPayload::kKind) executed.insert(id);
    if (event.body.kind.name() == halvora::ActionRejectedPayload::kKind) {
      const codec::Value* decision = event.body.payload.find("decision");
      const codec::Value* reason = decision ? decision->find("rejected") : nullptr;
      rejected.insert_or_assign(id, reason ? *reason : codec::Value());
    }
  }
  // Newest first: the first of a kind seen is its latest.
  for (const halvora::EventRecord& event : *events) {
    if (event.body.kind.name() != halvora::ActionRequestedPayload::kKind) continue;
    auto request = event.payload_as<halvora::ActionRequestedPayload>();
    if (!request || !*request || (*request)->actor.actor_class() != halvora::ActorClass::kAgent) continue;
    const std::string id = (*request)->action_id.to_string();
    Ended ended;
    if (executed.contains(id)) {
      ended.was = Ended::Was::kCarriedOut;
    } else if (auto found = rejected.find(id); found != rejected.end()) {
      ended.was = Ended::Was::kRefused;
      ended.rejected = found->second;
      if ((*request)->action.kind() == halvora::ActionKind::kPause &&
          (refused_as_paused(ended.rejected) || paused_at(event, stores))) {
        ended.was = Ended::Was::kFoundPaused;
      }
    } else {
      ended.was = Ended::Was::kNotCarriedOut;
    }
    const std::string name(halvora::name((*request)->action.kind()));
    auto [at, fresh] = actions.try_emplace(name, ended);
    if (!fresh && ended.was == Ended::Was::kCarriedOut) at->second = std::move(ended);
  }
  return actions;
}

// The words of the pause or cancel a turn carried out: "paused the print".
std::string_view stop_words(halvora::ActionKind action) {
  return command_words(action == halvora::ActionKind::kPause ? "pause" : "cancel");
}

std::optional<Told> told_of(const halvora::EventRecord& event, halvora::Stores& stores,
                            const std::optional<std::string>& file_name,
                            const halvora::EventRecord* stopped) {
  const std::string print = print_called(file_name);
  const std::string_view kind = event.body.kind.name();
  const codec::Value& payload = event.body.payload;
  if (kind == halvora::AgentAssessmentPayload::kKind) {
    const codec::Value* assessment = payload.find("assessment");
    const codec::Value* escalating = assessment ? assessment->find("escalating") : nullptr;
    if (!escalating || !escalating->is_bool() || !escalating->as_bool()) return std::nullopt;
    const std::string summary = assessment_text(*assessment, "summary");
    const std::string confidence = text_at(*assessment, "confidence");
    const std::string did = assessment_text(*assessment, "did");
    codec::Node extra =
        codec::Node::object().add("summary", said(summary)).add("confidence", said(confidence));
    if (!did.empty()) extra.add("did", said(did));
    if (const std::string why = assessment_text(*assessment, "why"); !why.empty()) {
      extra.add("why", said(why));
    }
    // The stop the same turn made is told here, not apart.
    std::string_view also;
    if (auto request = stopped ? request_of(*stopped, stores) : std::nullopt) {
      also = stop_words(request->action.kind());
      extra.add("action", halvora::name(request->action.kind()))
          .add("actor", halvora::name(request->actor.actor_class()));
    }
    const std::vector<std::string> done = did_sentences(did, also, turn_actions(event, stores));
    return Told{NoticeKind::kEscalation, fmt::format("halvora: the agent asks a person to look at {}", print),
                incident_words("", said(summary), said(confidence), done), std::nullopt,
                std::move(extra)};
  }
  if (kind == halvora::ActionExecutedPayload::kKind) {
    auto request = request_of(event, stores);
    if (!request) return std::nullopt;
    const halvora::ActionKind action = request->action.kind();
    if (action != halvora::ActionKind::kPause && action != halvora::ActionKind::kCancel) return std::nullopt;
    const halvora::ActorClass who = request->actor.actor_class();
    if (who == halvora::ActorClass::kOperator) return std::nullopt;
    const std::string_view actor = who == halvora::ActorClass::kAgent ? "the agent" : "the server";
    const std::string_view did = action == halvora::ActionKind::kPause ? "paused" : "cancelled";
    return Told{NoticeKind::kPrintStopped, fmt::format("halvora: {} {} {}", actor, did, print),
                shortened(fmt::format("{} {} {}: {}", actor == "the agent" ? "The agent" : "The server",
                                      did, print, said(request->action.reason())),
                          kLeadMost),
                std::nullopt,
                codec::Node::object().add("action", halvora::name(action)).add(
                    "actor", halvora::name(who))};
  }
  if (kind == halvora::PrinterUnreadPayload::kKind) {
    auto since = halvora::Timestamp::from_str(text_at(payload, "since"));
    const std::int64_t unread_s =
        since ? event.received_at.unix_seconds() - since->unix_seconds() : 0;
    const std::string head = fmt::format("The printer could not be read for {}: ", span_words(unread_s));
    constexpr std::string_view kAsk =
        ". Is OctoPrint running, and does it reach the printer? A message follows when it answers.";
    const std::size_t room = kLeadMost > head.size() + kAsk.size() ? kLeadMost - head.size() - kAsk.size() : 0;
    std::string error = shortened(said(text_at(payload, "error")), room);
    while (error.ends_with('.')) error.pop_back();
    return Told{NoticeKind::kPrinterUnread,
                fmt::format("halvora: the printer could not be read for {}", span_words(unread_s)),
                head + error + std::string(kAsk)};
  }
  if (kind == halvora::PrinterReadAgainPayload::kKind) {
    const std::int64_t unread_s =
        static_cast<std::int64_t>(number_at(&payload, "unread_s").value_or(0));
    return Told{NoticeKind::kPrinterUnread, "halvora: the printer answers again",
                fmt::format("The printer answers again, after it could not be read for {}.",
                            span_words(unread_s)),
                std::nullopt, codec::Node::object(), true};
  }
  if (kind == kPrintWaitEnded) return wait_ended(payload, print);
  if (kind == kBoundReached || kind == kBoundFreed) return bound_changed(payload, kind == kBoundReached);
  if (kind == kAlertNotSupervised) {
    const std::string about_file = file_name ? *file_name : std::string("a print");
    Told told{NoticeKind::kNotSupervised,
              fmt::format("halvora: a failure alert about {} was not supervised", about_file),
              fmt::format("A failure alert about {} was not supervised: {}", about_file,
                          in_us_dollars(said(text_at(payload, "reason")))),
              std::nullopt, codec::Node::object(), true};
    if (event.print_id) {
      told.about = event_of(*event.print_id, kFailureAlert, text_at(payload, "alert_event_id"),
                            event.received_at, stores);
    }
    return told;
  }
  if (kind == halvora::PortFailurePayload::kKind) {
    if (text_at(payload, "site") != "supervision_turn") return std::nullopt;
    const std::string detail = said(text_at(payload, "detail"));
    if (detail.starts_with(kNotSupervised)) {
      // Told as a state, once when it begins (the notifier keeps the rest
      // back) and once when a turn starts again.
      return Told{NoticeKind::kNotSupervised, "halvora: no supervision turn can start",
                  fmt::format("An event of {} started no supervision turn: {}. No failure alert "
                              "or look is supervised until that is put right; a message follows "
                              "when turns start again.",
                              print, in_us_dollars(detail.substr(kNotSupervised.size()))),
                  std::nullopt, codec::Node::object(), true};
    }
    const std::string gist = failure_gist(detail);
    const std::string head = fmt::format("A supervision turn of {} failed: ", print);
    constexpr std::string_view kTold = ". The page says what to do.";
    const std::size_t room = kLeadMost > head.size() + kTold.size() ? kLeadMost - head.size() - kTold.size() : 0;
    std::string said_gist = shortened(gist, room);
    while (said_gist.ends_with('.')) said_gist.pop_back();
    return Told{NoticeKind::kTurnFailed, fmt::format("halvora: a supervision turn failed on {}", print),
                head + said_gist + std::string(kTold), detail};
  }
  return std::nullopt;
}

// The operator's page: the prints, and what the turns cost.
std::string page_of(const halvora::WebAddress& base) {
  std::string_view root = base.text();
  while (root.ends_with('/')) root.remove_suffix(1);
  return std::string(root) + "/";
}

std::string link_of(const halvora::WebAddress& base, const halvora::PrintId& print) {
  std::string_view root = base.text();
  while (root.ends_with('/')) root.remove_suffix(1);
  return fmt::format("{}/prints/{}", root, print.to_string());
}

std::optional<std::string> file_name_of(const std::optional<halvora::PrintId>& id,
                                        halvora::Stores& stores) {
  if (!id) return std::nullopt;
  auto print = stores.print->print(*id);
  if (!print || !*print) return std::nullopt;
  return (*print)->file_name.transform([](const std::string& name) { return said(name); });
}

// The document's common members, in their order, then the notice's own.
std::string document_of(const Told& told, const halvora::EventId& event_id, halvora::Timestamp at,
                        const std::optional<halvora::PrintId>& print,
                        const std::optional<std::string>& file_name,
                        const std::optional<halvora::ImageId>& picture, halvora::Timestamp now,
                        const Addresses& addresses) {
  // The words end with the print's page, where a phone opens it.
  std::optional<std::string> link;
  if (addresses.public_url && print) {
    link = link_of(*addresses.public_url, *print);
  } else if (addresses.public_url && told.page) {
    link = page_of(*addresses.public_url);
  }
  // What a phone shows whole, whatever went into it. Its parts from outside
  // were escaped as they went in: a second pass escapes only what is left.
  const std::string message = shortened(codec::escape_controls(told.message, kWhole), kLeadMost);
  codec::Node document = codec::Node::object()
                             .add("version", std::uint64_t{1})
                             .add("kind", halvora::name(told.kind))
                             .add("title", codec::escape_controls(told.title, kWhole))
                             .add("message", link ? message + "\n" + *link : message)
                             .add("event_id", event_id.to_string())
                             .add("at", at.to_string());
  if (print) document.add("print_id", print->to_string());
  if (file_name) document.add("file_name", *file_name);
  if (picture) {
    document.add("image_id", picture->to_string());
    if (addresses.public_url && !addresses.link_key.empty()) {
      document.add("picture_url",
                   picture_link(*addresses.public_url, addresses.link_key, *picture, now));
    }
  }
  if (link) document.add("link", *link);
  for (const auto& [name, value] : told.extra.as_object()) document.add(name, value);
  return codec::compact(document);
}

// The members a document may carry besides the letter's words, in their order.
constexpr std::string_view kCopied[] = {
    "print_id", "file_name", "event_id", "image_id", "picture_url", "link",     "at",    "summary",
    "confidence", "did",     "why",      "action",   "actor",       "since",    "waited_s", "cause"};

}  // namespace

std::vector<std::chrono::seconds> NotifierOptions::retry_waits() {
  using std::chrono::seconds;
  return {seconds(1), seconds(2), seconds(4), seconds(8), seconds(15), seconds(30), seconds(60), seconds(120), seconds(300)};
}

std::chrono::seconds retry_wait(const std::vector<std::chrono::seconds>& backoff,
                                std::uint32_t attempts) {
  if (backoff.empty()) return std::chrono::seconds(1);
  const std::size_t at = attempts == 0 ? 0 : std::min<std::size_t>(attempts - 1, backoff.size() - 1);
  return backoff[at];
}

std::optional<codec::Node> did_told(const halvora::EventRecord& assessment, halvora::Stores& stores) {
  const codec::Value* told = assessment.body.payload.find("assessment");
  const std::string did = told != nullptr ? assessment_text(*told, "did") : std::string();
  if (did.empty()) return std::nullopt;
  const TurnActions actions = turn_actions(assessment, stores);
  codec::Node ended = codec::Node::object();
  for (const auto& [name, how] : actions) {
    codec::Node one = codec::Node::object();
    switch (how.was) {
      case Ended::Was::kCarriedOut: one.add("was", "done"); break;
      case Ended::Was::kRefused: one.add("was", "refused").add("rejected", codec::Node(how.rejected)); break;
      case Ended::Was::kFoundPaused: one.add("was", "found_paused"); break;
      case Ended::Was::kNotCarriedOut: one.add("was", "not_done"); break;
    }
    ended.add(name, std::move(one));
  }
  return codec::Node::object()
      .add("did", did_sentences(did, {}, actions).front())
      .add("ended", std::move(ended));
}

std::optional<NoticeFacts> notice_of(const halvora::EventRecord& event, halvora::Stores& stores,
                                     const Addresses& addresses,
                                     const halvora::EventRecord* stopped) {
  const std::optional<std::string> file_name = file_name_of(event.print_id, stores);
  auto told = told_of(event, stores, file_name, stopped);
  if (!told) return std::nullopt;
  const halvora::EventRecord& about = told->about ? *told->about : event;
  const std::string document =
      document_of(*told, about.id, about.received_at, event.print_id, file_name,
                  picture_of(about, stores), halvora::Timestamp::now(), addresses);
  return NoticeFacts{told->kind, document, std::move(told->cause), told->at_once,
                     told->about ? std::optional(told->about->id) : std::nullopt};
}

NoticeFacts turns_start_again(const halvora::EventRecord& started, std::string_view cause,
                              halvora::Stores& stores, const Addresses& addresses) {
  const std::optional<std::string> file_name = file_name_of(started.print_id, stores);
  const std::string escaped = said(cause);
  std::string_view held = escaped;
  while (held.ends_with('.')) held.remove_suffix(1);
  const Told told{NoticeKind::kNotSupervised, "halvora: supervision turns start again",
                  shortened(fmt::format("A supervision turn of {} started: what held every turn "
                                        "back is put right ({}).",
                                        print_called(file_name), held),
                            kLeadMost),
                  std::nullopt, codec::Node::object(), true};
  return NoticeFacts{NoticeKind::kNotSupervised,
                     document_of(told, started.id, started.received_at, started.print_id,
                                 file_name, std::nullopt, halvora::Timestamp::now(), addresses),
                     std::nullopt, true};
}

std::uint32_t reminders_due(std::chrono::seconds waited, std::chrono::seconds gap) {
  if (gap.count() <= 0 || waited < gap) return 0;
  // The n-th reminder is due after gap * (2^n - 1).
  std::uint32_t due = 0;
  std::int64_t next = gap.count();
  std::int64_t step = gap.count();
  while (next <= waited.count() && due < 62) {
    ++due;
    if (step > (INT64_MAX - next) / 2) break;
    step *= 2;
    next += step;
  }
  return due;
}

NoticeFacts reminder_of(const Wait& wait, halvora::Timestamp now, halvora::Stores& stores,
                        const Addresses& addresses) {
  const std::optional<std::string> file_name = file_name_of(wait.print, stores);
  const std::string print = print_called(file_name);
  const std::int64_t waited = std::max<std::int64_t>(0, now.unix_seconds() - wait.since.unix_seconds());
  // What the escalation said, told again: its summary, confidence and
  // what the agent did.
  std::string confidence = wait.confidence;
  std::string did;
  TurnActions actions;
  if (wait.assessment) {
    auto escalation = event_of(wait.print, halvora::AgentAssessmentPayload::kKind,
                               wait.assessment->to_string(), now, stores);
    const codec::Value* assessment = escalation ? escalation->body.payload.find("assessment") : nullptr;
    if (assessment) {
      did = assessment_text(*assessment, "did");
      actions = turn_actions(*escalation, stores);
      if (confidence.empty()) confidence = text_at(*assessment, "confidence");
    }
  }
  codec::Node extra = codec::Node::object().add("summary", said(wait.summary));
  if (!confidence.empty()) extra.add("confidence", said(confidence));
  if (!did.empty()) extra.add("did", said(did));
  extra.add("since", wait.since.to_string()).add("waited_s", static_cast<std::uint64_t>(waited));
  Told told{NoticeKind::kReminder,
            fmt::format("halvora: {} has waited {} for a person", print, span_words(waited)),
            incident_words(fmt::format("Still waiting for a person, {} now. ", span_words(waited)),
                           said(wait.summary), said(confidence), did_sentences(did, {}, actions)),
            std::nullopt, std::move(extra), true};
  // The latest picture: the periodic looks go on taking them while it waits.
  const std::string document = document_of(told, wait.began, now, wait.print, file_name,
                                           latest_picture(wait.print, now, stores), now, addresses);
  return NoticeFacts{NoticeKind::kReminder, document, std::nullopt, true, wait.began};
}

NoticeLetter letter_of(std::string_view text, NoticeKind kind, std::uint64_t folded) {
  auto parsed = codec::parse(text);
  const codec::Value stored = parsed ? std::move(*parsed) : codec::Value::object({});
  NoticeLetter letter;
  letter.kind = kind;
  letter.title = text_at(stored, "title");
  letter.message = text_at(stored, "message");
  if (folded > 0) {
    letter.message += fmt::format(" ({} more like it since the last message {} folded into this one.)",
                                  folded, folded == 1 ? "is" : "are");
  }
  codec::Node document = codec::Node::object()
                             .add("version", std::uint64_t{1})
                             .add("kind", halvora::name(kind))
                             .add("title", letter.title)
                             .add("message", letter.message);
  for (std::string_view name : kCopied) {
    if (const codec::Value* member = stored.find(name); member && !member->is_null()) {
      document.add(std::string(name), *member);
    }
  }
  if (folded > 0) document.add("folded", folded);
  letter.document = codec::compact(document);
  if (auto id = text_at(stored, "print_id"); !id.empty()) letter.print_id = id;
  if (auto id = text_at(stored, "event_id"); !id.empty()) letter.event_id = id;
  if (auto link = text_at(stored, "link"); !link.empty()) letter.link = link;
  return letter;
}

// --- The notifier. ---------------------------------------------------------------

struct Notifier::Worker {
  explicit Worker(NotifyTarget target) : target(std::move(target)) {}
  NotifyTarget target;
  std::condition_variable cv;
  bool woken = false;
  std::thread thread;
  // Outcomes the store refused (a full file system), by notice, written
  // again on each pass: until then the notice stays queued, and what is
  // kept here keeps it from being told again, or tried again before its
  // wait. Lost with the process, so a restart may tell one twice.
  struct Unwritten {
    halvora::QueuedNotice sent;                  // as it was when attempted
    std::optional<halvora::EventDraft> settled;  // delivered, or given up
    std::uint32_t attempts = 0;                  // else failed: the retry
    halvora::Timestamp due;
  };
  std::map<std::int64_t, Unwritten> unwritten;
};

Notifier::Notifier(NotifierOptions options, std::shared_ptr<halvora::NotifyStore> store,
                   halvora::Stores stores)
    : options_(std::move(options)), store_(std::move(store)), stores_(std::move(stores)) {}

std::unique_ptr<Notifier> Notifier::start(NotifierOptions options,
                                          std::shared_ptr<halvora::NotifyStore> store,
                                          halvora::Stores stores) {
  std::unique_ptr<Notifier> notifier(new Notifier(std::move(options), std::move(store), std::move(stores)));
  for (const NotifyTarget& target : notifier->options_.targets) {
    notifier->workers_.push_back(std::make_unique<Worker>(target));
  }
  for (auto& worker : notifier->workers_) {
    worker->thread = std::thread([n = notifier.get(), w = worker.get()] { n->serve(*w); });
  }
  notifier->reader_ = std::thread([n = notifier.get()] { n->read_timeline(); });
  return notifier;
}

Notifier::~Notifier() { stop(); }

void Notifier::raise_stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  reader_cv_.notify_all();
  for (auto& worker : workers_) worker->cv.notify_all();
}

void Notifier::stop() {
  raise_stop();
  if (reader_.joinable()) reader_.join();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

bool Notifier::rest(std::condition_variable& cv, bool& woken, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  cv.wait_for(lock, wait, [&] { return stopping_.load() || woken; });
  woken = false;
  return !stopping_.load();
}

void Notifier::read_timeline() {
  while (!stopping_.load()) {
    if (!waits_found_) find_waits();
    bool queued = derive();
    queued = remind() || queued;
    if (queued) {
      std::lock_guard lock(mutex_);
      for (auto& worker : workers_) {
        worker->woken = true;
        worker->cv.notify_all();
      }
    }
    if (!rest(reader_cv_, reader_woken_, options_.look_every)) return;
  }
}

void Notifier::warn_store(const halvora::StoreError& error) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_store_warning_ < std::chrono::minutes(1)) return;
  last_store_warning_ = now;
  halvora::log::warning("the notices of the timeline's new events could not be read or queued: "
                        "{}; they are tried again",
                        error.message());
}

void Notifier::warn_unread(const std::vector<halvora::UnreadEvent>& unread) {
  for (const halvora::UnreadEvent& event : unread) {
    // Read again while the cursor stays before it: said once.
    if (!unread_told_.insert(event.place).second) continue;
    halvora::log::warning("the event {} ({}) on the timeline cannot be read back ({}); nobody is "
                          "told of it, and the events after it are told as usual",
                          said(event.id), said(event.kind), said(event.why));
  }
}

void Notifier::find_waits() {
  auto open = stores_.print->open_prints();
  if (!open) {
    warn_store(open.error());
    return;
  }
  for (const halvora::PrintRecord& print : *open) {
    halvora::HistoryQuery query{.kinds = {kind_named(kPrintWaiting), kind_named(kPrintWaitEnded)},
                                .limit = 1,
                                .print_id = print.id};
    auto newest = stores_.event->history(query);
    if (!newest) {
      warn_store(newest.error());
      return;
    }
    if (!newest->empty()) follow_wait(newest->front());
  }
  waits_found_ = true;
}

void Notifier::follow_wait(const halvora::EventRecord& event) {
  if (!event.print_id) return;
  const std::string print = event.print_id->to_string();
  const std::string_view kind = event.body.kind.name();
  if (kind != kPrintWaiting) {
    waits_.erase(print);
    return;
  }
  const codec::Value& payload = event.body.payload;
  auto since = halvora::Timestamp::from_str(text_at(payload, "since"));
  auto assessment = halvora::EventId::from_str(text_at(payload, "assessment_event_id"));
  waits_.insert_or_assign(
      print, Wait{*event.print_id, event.id, since ? *since : event.received_at,
                  assessment_text(payload, "summary"), text_at(payload, "confidence"),
                  assessment ? std::optional(*assessment) : std::nullopt});
}

bool Notifier::remind() {
  if (waits_.empty()) return false;
  const halvora::Timestamp now = halvora::Timestamp::now();
  bool queued = false;
  std::vector<std::string> over;
  for (const auto& [print, wait] : waits_) {
    const std::chrono::seconds waited(now.unix_seconds() - wait.since.unix_seconds());
    for (const NotifyTarget& target : options_.targets) {
      if (!target.takes(NoticeKind::kReminder)) continue;
      const std::uint32_t due = reminders_due(waited, target.remind_after);
      if (due == 0) continue;
      const auto key = std::pair{target.name, wait.began.to_string()};
      auto given = reminded_.find(key);
      if (given == reminded_.end()) {
        auto stored = store_->reminders_given(target.name, wait.began);
        if (!stored) {
          warn_store(stored.error());
          continue;
        }
        given = reminded_.emplace(key, *stored).first;
      }
      if (given->second >= due) continue;
      // A print that ended without its wait's end recorded waits no more.
      if (auto record = stores_.print->print(wait.print); record && (!*record || (*record)->ended_at)) {
        over.push_back(print);
        break;
      }
      // One reminder for all those missed while the server was down.
      const NoticeFacts facts = reminder_of(wait, now, stores_, addresses());
      auto done = store_->queue_reminder(
          halvora::NoticeDraft{target.name, facts.kind, wait.print, wait.began, facts.document,
                               std::nullopt, true},
          wait.began, due, now);
      if (!done) {
        warn_store(done.error());
        continue;
      }
      given->second = due;
      queued = queued || *done;
    }
  }
  for (const std::string& print : over) waits_.erase(print);
  return queued;
}

namespace {

// A turn that ends without escalating, or fails: the stop it made is told
// on its own.
bool ends_turn(const halvora::EventRecord& event) {
  const std::string_view kind = event.body.kind.name();
  const codec::Value& payload = event.body.payload;
  if (kind == halvora::AgentAssessmentPayload::kKind) return true;
  if (kind == halvora::TurnEndedPayload::kKind) return text_at(payload, "outcome") != "answered";
  return kind == halvora::PortFailurePayload::kKind && text_at(payload, "site") == "supervision_turn";
}

bool escalates(const halvora::EventRecord& event) {
  if (event.body.kind.name() != halvora::AgentAssessmentPayload::kKind) return false;
  const codec::Value* assessment = event.body.payload.find("assessment");
  const codec::Value* escalating = assessment ? assessment->find("escalating") : nullptr;
  return escalating && escalating->is_bool() && escalating->as_bool();
}

bool by_the_agent(const NoticeFacts& facts) {
  auto document = codec::parse(facts.document);
  return facts.kind == NoticeKind::kPrintStopped && document &&
         text_at(*document, "actor") == halvora::name(halvora::ActorClass::kAgent);
}

// How long a stop the agent made waits for its turn's end, to be told with
// it: a turn that runs on past this has its stop told alone.
constexpr std::int64_t kStopWaitsForItsTurnS = 60;

}  // namespace

bool Notifier::derive() {
  static const std::vector<halvora::EventKind> kWatched = {
      kind_named(halvora::AgentAssessmentPayload::kKind),
      kind_named(halvora::ActionExecutedPayload::kKind),
      kind_named(halvora::PortFailurePayload::kKind),
      kind_named(halvora::PrinterUnreadPayload::kKind),
      kind_named(halvora::PrinterReadAgainPayload::kKind),
      kind_named(halvora::TurnStartedPayload::kKind),
      kind_named(halvora::TurnEndedPayload::kKind),
      kind_named(kPrintWaiting),
      kind_named(kPrintWaitEnded),
      kind_named(kBoundReached),
      kind_named(kBoundFreed),
      kind_named(kAlertNotSupervised),
  };
  auto cursor = store_->notify_cursor();
  if (!cursor) {
    warn_store(cursor.error());
    return false;
  }
  bool queued = false;
  for (std::int64_t place = *cursor; !stopping_.load();) {
    std::int64_t scanned = place;
    std::vector<halvora::UnreadEvent> unread;
    auto events = store_->events_after(place, kWatched, kBatch, scanned, unread);
    if (!events) {
      warn_store(events.error());
      return queued;
    }
    warn_unread(unread);
    if (scanned == place) return queued;
    std::vector<halvora::NoticeDraft> drafts;
    // Read again after a store's failure: the state goes back with it.
    const std::optional<std::string> holding_before = holding_;
    // Where the cursor stays: before the first stop that waits for its
    // turn's end. What comes after it is told now all the same, and its
    // places kept, so that it is not told again when read again from there.
    std::optional<std::int64_t> held_from;
    std::vector<std::int64_t> passed;
    const auto add = [&](const halvora::EventRecord& event, const NoticeFacts& facts,
                         const std::function<bool(const NotifyTarget&)>& chosen) {
      for (const NotifyTarget& target : options_.targets) {
        if (!target.takes(facts.kind) || !chosen(target)) continue;
        if (!start_checked_ && told_before_start(target.name, facts.about.value_or(event.id))) {
          continue;
        }
        drafts.push_back(halvora::NoticeDraft{target.name, facts.kind, event.print_id,
                                              facts.about.value_or(event.id), facts.document,
                                              facts.cause, facts.at_once});
      }
    };
    const auto every = [](const NotifyTarget&) { return true; };
    // The stops whose turn escalated, by print, told with the escalation.
    std::map<std::string, halvora::EventRecord> stopped;
    const std::vector<halvora::PlacedEvent>& list = *events;
    if (!start_checked_ && !list.empty()) {
      halvora::Timestamp earliest = list.front().event.received_at;
      for (const halvora::PlacedEvent& placed : list) earliest = std::min(earliest, placed.event.received_at);
      find_told_before_start(earliest);
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      const halvora::EventRecord& event = list[i].event;
      if (told_ahead_.contains(list[i].place)) continue;
      if (held_from) passed.push_back(list[i].place);
      const std::string_view kind = event.body.kind.name();
      if (kind == halvora::TurnStartedPayload::kKind) {
        if (holding_) add(event, turns_start_again(event, *holding_, stores_, addresses()), every);
        holding_.reset();
        continue;
      }
      if (kind == kPrintWaiting || kind == kPrintWaitEnded) follow_wait(event);
      const std::string print = event.print_id ? event.print_id->to_string() : std::string();
      const auto merged = stopped.find(print);
      const bool with_stop = merged != stopped.end() && escalates(event);
      auto facts = notice_of(event, stores_, addresses(), with_stop ? &merged->second : nullptr);
      if (event.print_id && ends_turn(event)) stopped.erase(print);
      if (!facts) continue;
      if (kind == halvora::PortFailurePayload::kKind && facts->kind == NoticeKind::kNotSupervised) {
        // A cause that holds every turn back is told once, not at every look.
        const std::string cause = text_at(event.body.payload, "detail");
        if (holding_ == cause) continue;
        holding_ = cause;
      }
      if (event.print_id && by_the_agent(*facts)) {
        const auto end = std::find_if(list.begin() + static_cast<std::ptrdiff_t>(i) + 1, list.end(),
                                      [&](const halvora::PlacedEvent& later) {
                                        return later.event.print_id == event.print_id &&
                                               ends_turn(later.event);
                                      });
        const std::int64_t age =
            halvora::Timestamp::now().unix_seconds() - event.received_at.unix_seconds();
        if (end == list.end() && list.size() < kBatch && age < kStopWaitsForItsTurnS) {
          // Read again from here at the next look; what follows is told now.
          if (held_from) {
            passed.pop_back();
          } else {
            held_from = list[i].place - 1;
          }
          continue;
        }
        if (end != list.end() && escalates(end->event)) {
          stopped.insert_or_assign(print, event);
          // Told with the escalation where the target takes that.
          add(event, *facts,
              [](const NotifyTarget& target) { return !target.takes(NoticeKind::kEscalation); });
          continue;
        }
      }
      add(event, *facts, every);
    }
    const std::int64_t reached = held_from ? std::max(*held_from, place) : scanned;
    if (reached > place || !drafts.empty()) {
      if (auto done =
              store_->queue_notices(drafts, reached, halvora::Timestamp::now(), options_.rules);
          !done) {
        warn_store(done.error());
        holding_ = holding_before;
        return queued;
      }
    }
    start_checked_ = true;
    told_before_start_.clear();
    told_ahead_.insert(passed.begin(), passed.end());
    told_ahead_.erase(told_ahead_.begin(), told_ahead_.upper_bound(reached));
    unread_told_.erase(unread_told_.begin(), unread_told_.upper_bound(reached));
    queued = queued || !drafts.empty();
    if (reached != scanned) return queued;
    place = scanned;
  }
  return queued;
}

void Notifier::find_told_before_start(halvora::Timestamp since) {
  told_before_start_.clear();
  const auto noted = [&](std::string_view target, std::string_view about) {
    told_before_start_.emplace(std::string(target), std::string(about));
  };
  for (const NotifyTarget& target : options_.targets) {
    auto queued = store_->queued_notices(target.name);
    if (!queued) continue;
    for (const halvora::QueuedNotice& notice : *queued) {
      if (notice.about_event_id) noted(target.name, notice.about_event_id->to_string());
    }
  }
  halvora::TimelineQuery query{.kinds = {kind_named(halvora::NotificationSentPayload::kKind),
                                         kind_named(halvora::NotificationFailedPayload::kKind)},
                               .since = since};
  if (auto outcomes = stores_.timeline->timeline(query)) {
    for (const halvora::EventRecord& outcome : *outcomes) {
      noted(text_at(outcome.body.payload, "target"), text_at(outcome.body.payload, "about_event_id"));
    }
  }
}

bool Notifier::told_before_start(std::string_view target, const halvora::EventId& about) const {
  return told_before_start_.contains({std::string(target), about.to_string()});
}

void Notifier::serve(Worker& worker) {
  while (!stopping_.load()) {
    std::chrono::milliseconds wait{1000};
    auto queued = store_->queued_notices(worker.target.name);
    if (queued) {
      for (halvora::QueuedNotice& notice : *queued) {
        if (stopping_.load()) return;
        if (auto kept = worker.unwritten.find(notice.id); kept != worker.unwritten.end()) {
          if (kept->second.settled) {
            if (write_again(worker, notice)) worker.unwritten.erase(kept);
            continue;
          }
          // Its retry is as this thread last set it, whatever the store holds.
          notice.attempts = kept->second.attempts;
          notice.due = kept->second.due;
          if (write_again(worker, notice)) worker.unwritten.erase(kept);
        }
        const halvora::Timestamp now = halvora::Timestamp::now();
        if (notice.due > now) {
          const auto ahead = std::chrono::seconds(notice.due.unix_seconds() - now.unix_seconds());
          wait = std::clamp<std::chrono::milliseconds>(ahead, std::chrono::milliseconds(100), wait);
          continue;
        }
        attempt(worker, notice);
      }
    }
    if (!rest(worker.cv, worker.woken, wait)) return;
  }
}

bool Notifier::write_again(Worker& worker, const halvora::QueuedNotice& notice) {
  const Worker::Unwritten& kept = worker.unwritten.at(notice.id);
  if (kept.settled) {
    return store_->settle_notice(kept.sent, *kept.settled, halvora::Timestamp::now(),
                                 options_.rules)
        .has_value();
  }
  return store_->retry_notice(notice.id, kept.attempts, kept.due).has_value();
}

NoticeLetter Notifier::letter_for(const halvora::QueuedNotice& notice) const {
  return letter_of(notice.document, notice.notice, notice.folded);
}

void Notifier::record(const halvora::EventDraft& draft) {
  if (auto done = stores_.event->append_event(draft); !done) {
    halvora::log::warning("a notice's outcome could not be recorded: {}", done.error().message());
  }
}

namespace {

// The stored picture of that id, with its type; none when there is no such
// picture, or no picture a phone shows.
std::optional<Picture> picture_for(halvora::Stores& stores, std::string_view id) {
  auto image_id = halvora::ImageId::from_str(id);
  if (!image_id) return std::nullopt;
  auto found = stores.image->image(*image_id);
  if (!found || !found->file) return std::nullopt;
  std::ifstream in(*found->file, std::ios::binary);
  std::string bytes;
  bytes.resize(kPictureLimit + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kPictureLimit || bytes.empty()) return std::nullopt;
  auto type = picture_type(bytes, found->record.content_type);
  if (!type) return std::nullopt;
  return Picture{std::move(bytes), image_id->to_string() + std::string(type->first),
                 std::string(type->second)};
}

// A copy of the picture for a program, owner-only, named with its type's
// extension (by which Apprise, say, sends it as a picture); none when it
// cannot be made.
std::optional<std::filesystem::path> picture_copy(const std::filesystem::path& state_dir,
                                                  const Picture& picture) {
  // Its own name each run: a program still reading an earlier copy keeps it.
  const std::filesystem::path relative =
      std::filesystem::path("notify-pictures") / halvora::EventId::mint().to_string() /
      picture.file_name;
  // Reached without following a link: the state directory is shared with
  // what the server's user runs.
  if (!tessary::replace_file_below(state_dir, relative, picture.bytes, 0600)) return std::nullopt;
  return state_dir / relative;
}

}  // namespace

void Notifier::attempt(Worker& worker, const halvora::QueuedNotice& notice) {
  const NotifyTarget& target = worker.target;
  NoticeLetter letter = letter_for(notice);
  const auto* url = std::get_if<UrlTarget>(&target.how);
  if (!url || url->format == NotifyFormat::kNtfy) {
    auto parsed = codec::parse(notice.document);
    if (parsed) {
      if (const std::string id = text_at(*parsed, "image_id"); !id.empty()) {
        auto picture = picture_for(stores_, id);
        if (picture && url) letter.attached = std::move(*picture);
        if (picture && !url) letter.picture = picture_copy(options_.state_dir, *picture);
      }
    }
  }
  const Delivery delivery = deliver(target, letter, options_.limits, &stopping_);
  if (letter.picture) {
    std::error_code ignored;
    std::filesystem::remove(*letter.picture, ignored);
    std::filesystem::remove(letter.picture->parent_path(), ignored);
  }
  if (delivery.interrupted) return;
  const std::uint32_t attempts = notice.attempts + 1;
  const halvora::Timestamp now = halvora::Timestamp::now();
  worker.unwritten.erase(notice.id);
  const auto settle = [&](const halvora::EventDraft& outcome) {
    if (auto done = store_->settle_notice(notice, outcome, now, options_.rules); !done) {
      halvora::log::warning("the outcome of a notice to the target `{}` could not be recorded: {}; "
                            "it is written again until the store takes it, and the notice is not "
                            "sent again unless the server restarts first",
                            target.name, done.error().message());
      worker.unwritten[notice.id] = Worker::Unwritten{notice, outcome, attempts, now};
    }
  };
  if (delivery.delivered) {
    settle(*halvora::EventDraft::of(kinds::system_source(),
                                    halvora::NotificationSentPayload{target.name, notice.notice,
                                                                     notice.about_event_id, attempts,
                                                                     notice.folded},
                                    now, notice.print_id));
    return;
  }
  // Whole instants, not whole seconds: cut to seconds, a notice due just
  // before a second's end was given up a second early, at its first attempt
  // when the bound is one second.
  const auto give_up_at = notice.first_due.plus_seconds(options_.give_up_after.count());
  const bool give_up = give_up_at && now >= *give_up_at;
  halvora::NotificationFailedPayload failed{target.name,   notice.notice, notice.about_event_id,
                                           attempts,      notice.folded, delivery.words,
                                           give_up};
  auto outcome = *halvora::EventDraft::of(kinds::system_source(), failed, now, notice.print_id);
  if (give_up) {
    halvora::log::warning("the {} notice to the target `{}` ({}) was given up after {} attempts in "
                          "{} minutes; the target {}",
                          halvora::name(notice.notice), target.name, target.shown(), attempts,
                          options_.give_up_after.count() / 60, delivery.words);
    settle(outcome);
    return;
  }
  // The first failure is told on the timeline at once; later ones only
  // with the outcome.
  if (attempts == 1) record(outcome);
  const auto due = now.plus_seconds(retry_wait(options_.backoff, attempts).count());
  if (auto done = store_->retry_notice(notice.id, attempts, due.value_or(now)); !done) {
    halvora::log::warning("a notice to the target `{}` could not be put back for a retry: {}; it "
                          "is retried when due all the same",
                          target.name, done.error().message());
    worker.unwritten[notice.id] =
        Worker::Unwritten{notice, std::nullopt, attempts, due.value_or(now)};
  }
}

std::optional<std::vector<Notifier::TestOutcome>> Notifier::test(
    const std::optional<std::string>& name) {
  std::vector<const NotifyTarget*> chosen;
  for (const NotifyTarget& target : options_.targets) {
    if (!name || target.name == *name) chosen.push_back(&target);
  }
  if (name && chosen.empty()) return std::nullopt;
  std::vector<TestOutcome> outcomes(chosen.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    threads.emplace_back([&, i] {
      const NotifyTarget& target = *chosen[i];
      codec::Node document =
          codec::Node::object()
              .add("version", std::uint64_t{1})
              .add("kind", "test")
              .add("title", "halvora: a test message")
              .add("message", fmt::format("This is a test message from halvora to the target `{}`; "
                                          "if it reached you, the target works.",
                                          target.name))
              .add("at", halvora::Timestamp::now().to_string());
      const NoticeLetter letter = letter_of(codec::compact(document), NoticeKind::kTest, 0);
      outcomes[i] = TestOutcome{target.name, deliver(target, letter, options_.limits)};
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const TestOutcome& outcome : outcomes) {
    const halvora::Timestamp now = halvora::Timestamp::now();
    if (outcome.delivery.delivered) {
      record(*halvora::EventDraft::of(
          kinds::system_source(),
          halvora::NotificationSentPayload{outcome.target, NoticeKind::kTest, std::nullopt, 1, 0}, now,
          std::nullopt));
    } else {
      record(*halvora::EventDraft::of(
          kinds::system_source(),
          halvora::NotificationFailedPayload{outcome.target, NoticeKind::kTest, std::nullopt, 1, 0,
                                             outcome.delivery.words, true},
          now, std::nullopt));
    }
  }
  return outcomes;
}

}  // namespace halvora::notify
