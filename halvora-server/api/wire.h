// What the HTTP API writes and reads on the wire: its answer records, the one
// refusal record, the statuses of the store's and the core's errors, and the
// framework refusals of a request body, which are plain text.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-core/error.h"
#include "halvora-core/kinds.h"
#include "halvora-core/records/action.h"
#include "halvora-core/records/intervention.h"
#include "halvora-core/records/manifest.h"
#include "halvora-core/records/policy.h"
#include "halvora-core/records/print.h"
#include "halvora-core/records/spool.h"
#include "halvora-core/store.h"
#include "halvora-core/turn_record.h"
#include "halvora-printer-api/snapshot.h"
#include "halvora-server/http/http_service.h"
#include "halvora-server/api/operations.h"
#include "halvora-types/event.h"
#include "halvora-types/reported.h"

namespace halvora_server {

// Request bodies longer than this are refused.
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// --- Answers. ---------------------------------------------------------------

// Compact JSON with `Content-Type: application/json`.
HttpResponse answer(unsigned status, const codec::Node& record);
// JSON text already written, with the same header.
HttpResponse answer_json(unsigned status, std::string text);
// A record that could not be written is answered 500, its error a JSON string.
HttpResponse answer(unsigned status, const std::expected<codec::Node, halvora::WriteError>& record);

// {"error": sentence}.
HttpResponse refusal(unsigned status, std::string_view sentence);
HttpResponse refusal(const halvora::StoreError& error);
HttpResponse refusal(const halvora::CoreError& error);

// A plain-text answer: the framework's own refusals.
HttpResponse plain(unsigned status, std::string_view text);
// An answer with no body: 404 outside the API, 405.
HttpResponse empty(unsigned status);

unsigned status_of(const halvora::StoreError& error);
unsigned status_of(const halvora::CoreError& error);

// --- Answer records. ----------------------------------------------------------

struct ActionAnswer {
  halvora::ActionRecord record;
  std::optional<halvora::Intervention> intervention;
  std::optional<std::string> printer_refusal;
  // An acknowledgement recorded for a print that had ended before it, in words.
  std::optional<std::string> print_ended{};

  codec::Node to_json() const;
};

struct SpoolCommandAnswer {
  halvora::PolicyDecision decision;
  std::optional<halvora::SpoolRecord> spool;
  std::vector<halvora::EventRecord> events;

  codec::Node to_json() const;
};

struct ManifestAnswer {
  std::optional<halvora::JobManifest> manifest;
  std::vector<halvora::ManifestNarrowing> narrowings;

  codec::Node to_json() const;
};

// The figures of an event's payload written as every place says them
// ("US$0.0493", "6 minutes", "after 6 minutes"), served beside the stored
// payload as the event's `words`; none for a kind whose payload holds no
// figure a person reads. A history read leaves the stored payload as it is.
std::optional<codec::Node> event_words(std::string_view kind, const codec::Value& payload);

// {"events":[…]}, and "next" when given: the history reads' answers, written
// into one buffer without building a tree of a thousand events; each event
// with its `words` where `event_words` has some; `more`, by the events'
// order, members added to an event's `words` (what an assessment's agent did).
std::string events_json(const std::vector<halvora::EventRecord>& events,
                        const std::vector<std::optional<codec::Node>>& more = {});
std::string events_json(const std::vector<halvora::EventText>& events,
                        const std::optional<halvora::EventId>& next);

// --- Request bodies. ----------------------------------------------------------

// The body of every print action. Unknown and repeated members are refused;
// a member the action does not use is ignored.
struct ActionBody {
  std::optional<std::string> reason;
  halvora::Actor actor = halvora::Actor::Operator{};
  std::optional<std::int64_t> duration_s;
  std::optional<double> factor;
  std::optional<double> target_c;
  std::optional<double> percent;
  std::optional<std::int64_t> tool;
  std::optional<halvora::FileName> file_name;
  std::optional<halvora::JobManifest> manifest;
  bool override_filament_check = false;
  std::optional<halvora::EventId> event_id;
  std::optional<halvora::AcknowledgementDisposition> disposition;

  static codec::Read<ActionBody> read(codec::Source& source);
};

// The body of a person's answer to a print that waits: what the person
// decided, the failure alert it answers, and why.
struct AnswerBody {
  halvora::AcknowledgementDisposition answer = halvora::AcknowledgementDisposition::kWatch;
  std::optional<halvora::EventId> event_id;
  std::optional<std::string> reason;

  static codec::Read<AnswerBody> read(codec::Source& source);
};

struct ManifestBody {
  std::optional<std::string> reason;
  halvora::JobManifest manifest;

  static codec::Read<ManifestBody> read(codec::Source& source);
};

// Why the framework refused a body: the status and its plain-text sentence.
using BodyFailure = HttpResponse;

// What a body parameter of each kind takes, as a refusal of its value says it.
std::string body_takes(const Parameter& parameter);

// 422, in a sentence that names the member refused and what it takes, when
// `parameters` declares it: "`tool` in the request body will not do: it
// takes a whole number (invalid type: ...)"; else "the request body will not
// do: ...".
BodyFailure shape_refusal(const codec::Refusal& refusal, std::span<const Parameter> parameters = {});

// The body's JSON, after its content type was checked (415) and its text
// parsed (400).
std::expected<codec::Value, BodyFailure> json_body(const HttpRequest& request);

// The body read as a record: 415, 400 as above, then 422 for a body of
// another shape, its sentence led by the offending member's path.
template <class T>
std::expected<T, BodyFailure> record_body(const HttpRequest& request,
                                          const Operation* operation = nullptr) {
  if (auto parsed = json_body(request); !parsed) return std::unexpected(std::move(parsed.error()));
  auto read = codec::from_body(request.body(), &T::read);
  if (!read) {
    if (!operation) return std::unexpected(shape_refusal(read.error()));
    return std::unexpected(shape_refusal(read.error(), operation->request()));
  }
  return std::move(*read);
}

// 413, the answer to a body over the limit.
HttpResponse body_too_large();

// --- URL queries. -------------------------------------------------------------

// Name and value pairs in their order: "&" between pairs, the first "="
// between name and value, percent escapes decoded and "+" read as a space.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs query_pairs(std::string_view query);

// A decimal unsigned 32-bit integer, an optional "+" before it; or why not.
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text);

// The one value of a parameter record's member: absent, or the 400 refusal
// that names it and says what it takes, for a repeated name or a value that
// does not read. Other names are ignored.
std::expected<std::optional<std::string>, HttpResponse> query_text(const QueryPairs& pairs,
                                                                   std::string_view name);
std::expected<std::optional<std::uint32_t>, HttpResponse> query_u32(const QueryPairs& pairs,
                                                                    std::string_view name);
std::expected<bool, HttpResponse> query_flag(const QueryPairs& pairs, std::string_view name);

// "`{name}` is `{text}`, which will not do: {reason}".
std::string will_not_do(std::string_view name, std::string_view text, std::string_view reason);

// What a parameter of each kind takes, as a refusal of a value says it.
inline constexpr std::string_view kTakesCount = "it takes a whole number from 0 to 4294967295";
inline constexpr std::string_view kTakesFlag = "it takes `true` or `false`";
inline constexpr std::string_view kTakesInstant =
    "it takes an instant in RFC 3339 form, such as 2026-03-01T12:00:00Z";
inline constexpr std::string_view kTakesId =
    "it takes an id, a version 7 UUID such as 01900000-0000-7000-8000-000000000000";
// "`{name}` was given more than once, and this read takes one".
std::string given_twice(std::string_view name);

// A turn as `turns` lists it: its print, the start's members, the end (left
// out where it is unknown) with the duration, `outcome`, the cause, what its
// tool reported and whether it ran past the spending bound.
codec::Node turn_json(const std::optional<halvora::PrintId>& print_id,
                      const halvora::TurnEndedPayload& turn, std::string_view outcome);
// The answer of `turns`: the store's page of turns written out, the turns
// running first, and the `total` of those ended; with `bound` (the
// operator's read) also what the turns of every print spent in the 24 hours
// before `now`, and the bound when it is set.
halvora::StoreResult<codec::Node> list_turns(halvora::TimelineStore& store,
                                             const halvora::TurnQuery& query,
                                             const std::optional<halvora::SpendingBound>& bound,
                                             halvora::Timestamp now);
// What turns spent, with its cost written (`cost_words`) beside the figure.
codec::Node spending_json(const halvora::Spending& spending);
// The bound's settings and, once the spending reaches it, why turns stop.
codec::Node bound_json(const halvora::SpendingBound& bound, const halvora::Spending& last_day);

// "name | material | 812.2 g of 1000.0 g left | on tool 0 | verified".
std::string glance_line(const halvora::SpoolRecord& spool);

// A print as the API lists it: its narrowings are read through the manifest.
codec::Node print_json(const halvora::PrintRecord& print);
// The state of a print still open as the printer tells it, when `job` is
// its job: `state` then "starting", "pausing", "resuming" or "cancelling"
// while the printer is on its way, and `job_state` the printer's own words.
// An ended print (told by its outcome), or one the printer's job is not,
// keeps its record's state. Adds the person the print waits for, when it
// waits.
void with_state(codec::Node& node, const halvora::PrintRecord& print,
                const std::optional<halvora::JobSnapshot>& job,
                const std::optional<halvora::PrintWaitingPayload>& wait);

}  // namespace halvora_server
