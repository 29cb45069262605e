#include "halvora-server/api/wire.h"

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/source.h"
#include "halvora-core/failing_store_testing.h"
#include "halvora-core/turn_record.h"
#include "halvora-store-sqlite/scratch.h"

namespace halvora_server {
namespace {

namespace http = boost::beast::http;
using halvora::CoreError;
using halvora::StoreError;

TEST(Wire, StoreAndCoreErrorsHaveTheirStatuses) {
  const halvora::PrintId print = halvora::PrintId::mint();
  const struct {
    CoreError error;
    unsigned status;
    std::string sentence;
  } cases[] = {
      {StoreError::constraint("manifests.print_id"), 400,
       "the store failed: the constraint manifests.print_id refused the write"},
      {StoreError::not_found("print x"), 404, "the store failed: there is no print x"},
      {StoreError::limit(1001, 1000), 400,
       "the store failed: 1001 was asked for, and the limit is 1000"},
      {StoreError::database("disk I/O error"), 500,
       "the store failed: the database failed: disk I/O error"},
      {StoreError::io("gone"), 500, "the store failed: reading or writing failed: gone"},
      {StoreError::full("the file system of /srv has no room left"), 507,
       "the store failed: the file system of /srv has no room left"},
      {CoreError::UnknownPrint{print}, 404, "there is no print " + print.to_string()},
      {CoreError::Unrepresentable{"NaN"}, 500, "a value is not representable: NaN"},
      {CoreError::Stopping{}, 503, "the server is stopping; ask again once it is back"},
      {halvora::PrinterError{halvora::PrinterError::Unreachable{"refused"}}, 500, ""},
  };
  for (const auto& c : cases) {
    const HttpResponse res = refusal(c.error);
    EXPECT_EQ(res.result_int(), c.status) << c.error.message();
    EXPECT_EQ(status_of(c.error), c.status);
    if (!c.sentence.empty()) {
      EXPECT_EQ(res.body(), "{\"error\":\"" + c.sentence + "\"}");
    }
    EXPECT_EQ(res[http::field::content_type], "application/json");
  }
  EXPECT_EQ(status_of(StoreError::not_found("x")), 404u);
}

TEST(Wire, ARefusalIsOneMemberOfValidJsonWhateverItsSentence) {
  const std::string sentence = "a \"quoted\" \\ sentence\nwith a line break and \x01";
  const HttpResponse res = refusal(500, sentence);
  auto parsed = codec::parse(res.body());
  ASSERT_TRUE(parsed.has_value()) << res.body();
  ASSERT_EQ(parsed->as_object().size(), 1u);
  EXPECT_EQ(parsed->find("error")->as_string(), sentence);
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));

  const HttpResponse failed = answer(200, std::unexpected(halvora::WriteError{"no \"spelling\""}));
  EXPECT_EQ(failed.result_int(), 500u);
  EXPECT_EQ(failed.body(), R"({"error":"no \"spelling\""})");
}

TEST(Wire, AnswersAreCompactJson) {
  const HttpResponse res =
      answer(200, codec::Node::object().add("b", 1).add("a", codec::Node::array().push("x")));
  EXPECT_EQ(res.body(), R"({"b":1,"a":["x"]})");
  EXPECT_EQ(res[http::field::content_type], "application/json");
}

HttpRequest body_request(std::string content_type, std::string body) {
  HttpRequest request{http::verb::post, "/", 11};
  if (!content_type.empty()) request.set(http::field::content_type, content_type);
  request.body() = std::move(body);
  return request;
}

TEST(Wire, JsonBodiesNeedAJsonContentType) {
  const struct {
    std::string_view type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/problem+json", true},
      {"application/+json", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"text/plain", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto read = json_body(body_request(std::string(c.type), "{}"));
    EXPECT_EQ(read.has_value(), c.json) << c.type;
    if (!read) {
      EXPECT_EQ(read.error().result_int(), 415u);
      EXPECT_EQ(read.error().body(), "Expected request with `Content-Type: application/json`");
    }
  }
}

// A print's state is the printer's while the printer's job is the print:
// on its way ("pausing") while the printer says so, its destination only
// once it is there, whether or not a person is waited for; the printer's
// own words beside it. An ended print, or one the job is not, keeps its
// record's state.
TEST(Wire, APrintsStateIsThePrintersWhileItIsTheJob) {
  using halvora::JobSnapshot;
  using halvora::PrinterState;
  const halvora::PrintRecord open{.id = halvora::PrintId::mint(),
                                  .file_name = "benchy.gcode",
                                  .state = PrinterState::printing(),
                                  .opened_at = *halvora::Timestamp::from_str("2026-03-01T10:00:00Z")};
  halvora::PrintRecord ended = open;
  ended.state = PrinterState::operational();
  ended.ended_at = open.opened_at;
  halvora::PrintRecord cancelled = ended;
  cancelled.outcome = halvora::PrintOutcome::kCancelled;
  const halvora::PrintWaitingPayload wait{.since = open.opened_at,
                                          .assessment_event_id = halvora::EventId::mint(),
                                          .summary = "strands"};
  const auto job = [](PrinterState state, std::optional<std::string> text,
                      std::string file = "benchy.gcode") {
    return std::optional(JobSnapshot{.file_name = file, .state = state, .state_text = text});
  };
  struct Case {
    std::string_view name;
    const halvora::PrintRecord* print;
    std::optional<JobSnapshot> job;
    bool waits;
    std::string_view state;
    std::optional<std::string_view> job_state;
  };
  const Case cases[] = {
      {"pausing", &open, job(PrinterState::paused(), "Pausing"), false, R"("pausing")", "Pausing"},
      {"pausing, waited for", &open, job(PrinterState::paused(), "Pausing"), true, R"("pausing")", "Pausing"},
      {"paused without a wait", &open, job(PrinterState::paused(), "Paused"), false, R"("paused")", "Paused"},
      {"resuming while waited for", &open, job(PrinterState::printing(), "Resuming"), true, R"("resuming")",
       "Resuming"},
      {"printing", &open, job(PrinterState::printing(), "Printing"), false, R"("printing")", "Printing"},
      {"starting", &open, job(PrinterState::printing(), "Starting"), false, R"("starting")", "Starting"},
      {"cancelling", &open, job(PrinterState::cancelling(), "Cancelling"), false, R"("cancelling")",
       "Cancelling"},
      {"a printer giving no words", &open, job(PrinterState::paused(), std::nullopt), false, R"("paused")",
       std::nullopt},
      {"unread, waited for", &open, std::nullopt, true, R"("printing")", std::nullopt},
      {"another file's job", &open, job(PrinterState::paused(), "Paused", "cube.gcode"), false,
       R"("printing")", std::nullopt},
      {"ended, the printer idle", &ended, job(PrinterState::operational(), "Operational"), false,
       R"("operational")", std::nullopt},
      {"ended, a job of the same file paused", &ended, job(PrinterState::paused(), "Paused"), true,
       R"("operational")", std::nullopt},
      {"cancelled, the printer idle", &cancelled, job(PrinterState::operational(), "Operational"), false,
       R"("cancelled")", std::nullopt},
      {"cancelled, a job of the same file starting", &cancelled, job(PrinterState::printing(), "Starting"),
       false, R"("cancelled")", std::nullopt},
  };
  for (const Case& c : cases) {
    codec::Node node = print_json(*c.print);
    with_state(node, *c.print, c.job, c.waits ? std::optional(wait) : std::nullopt);
    const codec::Value written = codec::to_value(node);
    EXPECT_EQ(codec::compact(*written.find("state")), c.state) << c.name;
    const codec::Value* outcome = written.find("outcome");
    EXPECT_EQ(outcome ? codec::compact(*outcome) : "", c.print->outcome ? c.state : "") << c.name;
    const codec::Value* said = written.find("job_state");
    EXPECT_EQ(said ? std::optional<std::string_view>(said->as_string()) : std::nullopt, c.job_state) << c.name;
    EXPECT_EQ(written.find("waiting_for_person") != nullptr, c.waits && !c.print->ended_at) << c.name;
    EXPECT_EQ(std::ranges::count_if(written.as_object(),
                                    [](const auto& m) { return m.name() == "state"; }),
              1)
        << c.name;
  }
}

// `turns` answers records: a turn under way first, then each ended turn
// newest first with its end (none where it is unknown), duration, outcome,
// cause, usage as reported and the mark of a turn past the bound; the totals
// summed exactly beside them, the last day's and the bound for the operator.
TEST(Wire, TurnsAreListedAsRecordsWithTheirTotals) {
  using halvora::Timestamp;
  using halvora::TurnEnding;
  const auto at = [](int second) {
    return *Timestamp::from_str("2026-03-01T10:00:00Z")->plus_seconds(second);
  };
  halvora::ScratchStore scratch(halvora::sqlite::schema::Sync::kNormal);
  const halvora::PrintId print = scratch->open_print(std::nullopt, std::nullopt)->id;
  const auto record = [&](const auto& payload, Timestamp when) {
    ASSERT_TRUE(scratch->append_event(*halvora::EventDraft::of("system", payload, when, print)));
  };
  const halvora::EventId alert = *halvora::EventId::from_str("01900000-0000-7000-8000-000000000001");
  const halvora::EventId look = *halvora::EventId::from_str("01900000-0000-7000-8000-000000000002");
  const halvora::TurnStartedPayload first{
      .trigger_event_id = alert, .trigger = "alert", .tool = "claude-code", .model = "sonnet",
      .started_at = at(0), .past_the_bound = true};
  record(first, at(0));
  halvora::TurnEndedPayload answered = halvora::TurnEndedPayload::of(first, at(38), TurnEnding::kAnswered, std::nullopt);
  answered.usage = halvora::TurnUsage{.input_tokens = 1000, .output_tokens = 200, .cost_usd = 0.0853};
  record(answered, at(38));
  const halvora::TurnStartedPayload second{
      .trigger_event_id = look, .trigger = "look", .tool = "claude-code", .started_at = at(60)};
  record(second, at(60));
  record(halvora::TurnEndedPayload::of(second, std::nullopt, TurnEnding::kInterrupted,
                                       "the server ended during this turn"),
         at(500));
  // An earlier build's interrupted record carries the instant it was closed.
  halvora::TurnEndedPayload closed = halvora::TurnEndedPayload::of(second, at(900), TurnEnding::kInterrupted, "ended");
  closed.usage = halvora::TurnUsage{.cost_usd = 0.0853};
  record(closed, at(900));
  const halvora::TurnStartedPayload third{.trigger_event_id = look, .trigger = "look", .tool = "claude-code",
                                          .started_at = at(1000)};
  record(third, at(1000));

  const halvora::TurnQuery query{.limit = 100};
  const halvora::SpendingBound bound{.max_cost_usd_per_day = 0.1};
  auto listed = list_turns(*scratch.store(), query, bound, at(1001));
  ASSERT_TRUE(listed) << listed.error().message();
  const std::string p = print.to_string();
  EXPECT_EQ(codec::compact(codec::to_value(*listed)),
            fmt::format(
                R"({{"bound":{{"alerts_past_the_bound":true,"max_cost_usd_per_day":0.1,"max_cost_words":"US$0.10","reached":"the supervision turns of the last 24 hours cost US$0.1706, which reaches `supervisor.max_cost_usd_per_day` (US$0.10); raise it in the configuration, or wait until older turns fall out of the last 24 hours"}},)"
                R"("last_24_hours":{{"cost_usd":0.1706,"cost_words":"US$0.1706","input_tokens":1000,"output_tokens":200,"tokens":1200,"turns":3}},)"
                R"("total":{{"cost_usd":0.1706,"cost_words":"US$0.1706","input_tokens":1000,"output_tokens":200,"tokens":1200,"turns":3}},)"
                R"("turns":[)"
                R"({{"outcome":"running","print_id":"{0}","started_at":"2026-03-01T10:16:40Z","tool":"claude-code","trigger":"look","trigger_event_id":"{2}"}},)"
                R"({{"cause":"ended","outcome":"interrupted","print_id":"{0}","started_at":"2026-03-01T10:01:00Z","tool":"claude-code","trigger":"look","trigger_event_id":"{2}","usage":{{"cost_usd":0.0853,"cost_words":"US$0.0853"}}}},)"
                R"({{"cause":"the server ended during this turn","outcome":"interrupted","print_id":"{0}","started_at":"2026-03-01T10:01:00Z","tool":"claude-code","trigger":"look","trigger_event_id":"{2}"}},)"
                R"({{"duration_s":38,"duration_words":"less than a minute","ended_at":"2026-03-01T10:00:38Z","model":"sonnet","outcome":"answered","past_the_bound":true,"print_id":"{0}","started_at":"2026-03-01T10:00:00Z","tool":"claude-code","trigger":"alert","trigger_event_id":"{1}","usage":{{"cost_usd":0.0853,"cost_words":"US$0.0853","input_tokens":1000,"output_tokens":200}}}}]}})",
                p, alert.to_string(), look.to_string()));

  // A page that ends before the present lists no turn under way; a turn's
  // own credential reads neither the last day nor the bound.
  halvora::TurnQuery past = query;
  past.until = at(950);
  past.limit = 1;
  auto older = list_turns(*scratch.store(), past, std::nullopt, at(1001));
  ASSERT_TRUE(older) << older.error().message();
  const codec::Value answer = codec::to_value(*older);
  ASSERT_EQ(answer.find("turns")->as_array().size(), 1u);
  EXPECT_EQ(answer.find("turns")->as_array()[0].find("cause")->as_string(), "ended");
  EXPECT_EQ(answer.find("last_24_hours"), nullptr);
  EXPECT_EQ(answer.find("bound"), nullptr);
  EXPECT_EQ(answer.find("next_until")->as_string(), "2026-03-01T10:14:59.999999999Z");

  // Paged by the `until` each page gives, every ended turn is listed once.
  std::vector<std::string> causes;
  for (std::optional<std::string> next = "2026-03-01T10:16:00Z"; next;) {
    past.until = *halvora::Timestamp::from_str(*next);
    auto page = list_turns(*scratch.store(), past, std::nullopt, at(1001));
    ASSERT_TRUE(page) << page.error().message();
    const codec::Value read = codec::to_value(*page);
    for (const codec::Value& turn : read.find("turns")->as_array()) {
      const codec::Value* cause = turn.find("cause");
      causes.emplace_back(cause ? cause->as_string() : turn.find("outcome")->as_string());
    }
    const codec::Value* until = read.find("next_until");
    next = until ? std::optional<std::string>(until->as_string()) : std::nullopt;
    ASSERT_LT(causes.size(), 10u) << "the pages do not end";
  }
  EXPECT_EQ(causes, (std::vector<std::string>{"ended", "the server ended during this turn", "answered"}));
}

// A history read serves each figure a person reads beside its event as the
// server writes it (`words`), the stored payload as it is; the kinds without
// such figures, and a figure missing, add nothing.
TEST(Wire, EventsCarryTheirFiguresWrittenBesideThePayload) {
  struct Case {
    std::string_view kind;
    std::string_view payload;
    std::string_view words;  // empty: none
  };
  const Case cases[] = {
      {"turn_ended",
       R"({"outcome":"answered","started_at":"2026-03-01T10:00:00Z","ended_at":"2026-03-01T10:06:38Z","tool":"claude-code","trigger":"alert","usage":{"cost_usd":0.0493}})",
       R"({"cost":"US$0.0493","duration":"7 minutes"})"},
      {"turn_ended",
       R"({"outcome":"interrupted","started_at":"2026-03-01T10:00:00Z","tool":"claude-code","trigger":"look"})",
       ""},
      {"print_wait_ended", R"({"cause":"operator","since":"2026-03-01T10:00:00Z","waited_s":0})",
       R"({"waited":"within a minute"})"},
      {"print_wait_ended", R"({"cause":"operator","since":"2026-03-01T10:00:00Z","waited_s":3900})",
       R"({"waited":"after 1 h 5 min"})"},
      {"camera_look", R"({"delivered":[],"waited_s":0})", R"({"waited":"less than a minute"})"},
      {"printer_read_again", R"({"unread_since":"2026-03-01T10:00:00Z","unread_s":338})",
       R"({"unread":"6 minutes"})"},
      {"action_requested", R"({"action":{"action":"set_fan_percent","duration_s":600,"percent":50}})",
       R"({"duration":"10 minutes"})"},
      {"action_requested", R"({"action":{"action":"pause"}})", ""},
      {"spending_bound_reached",
       R"({"bound":{"alerts_past_the_bound":true,"max_cost_usd_per_day":5},"reason":"r","spent":{"cost_usd":5.00012,"turns":2}})",
       R"({"bound_cost":"US$5.00","spent_cost":"US$5.00012"})"},
      {"periodic_observation", R"({"interval_s":60})", ""},
      {"agent_assessment", R"({"waited_s":60,"usage":{"cost_usd":1}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const codec::Value payload = *codec::parse(c.payload);
    const auto words = event_words(c.kind, payload);
    EXPECT_EQ(words ? codec::compact(codec::to_value(*words)) : "", c.words) << c.kind;

    halvora::EventText event{.id = *halvora::EventId::from_str("01900000-0000-7000-8000-000000000001"),
                             .print_id = std::nullopt,
                             .source = "system",
                             .received_at = *halvora::Timestamp::from_str("2026-03-01T10:07:00Z"),
                             .image = std::nullopt,
                             .kind = *halvora::EventKind::from_str(c.kind),
                             .payload = codec::compact(payload),
                             .raw = std::nullopt};
    const halvora::EventRecord record{.id = event.id,
                                      .print_id = std::nullopt,
                                      .source = event.source,
                                      .received_at = event.received_at,
                                      .image = std::nullopt,
                                      .body = {.kind = event.kind, .payload = payload},
                                      .raw = std::nullopt};
    // The printer's history is served from the stored text, a print's from records.
    for (const std::string& text : {events_json({event}, std::nullopt), events_json({record})}) {
      const codec::Value served = *codec::parse(text);
      const codec::Value& first = served.find("events")->as_array()[0];
      EXPECT_EQ(*first.find("payload"), payload) << c.kind;
      const codec::Value* given = first.find("words");
      EXPECT_EQ(given ? codec::compact(*given) : "", c.words) << c.kind;
    }
  }
}

// The list is written whole or not at all: a store that fails either read
// fails the answer, and says why.
TEST(Wire, AStoreThatFailsAReadOfTheTurnsFailsTheList) {
  const auto at = [](int second) {
    return *halvora::Timestamp::from_str("2026-03-01T10:00:00Z")->plus_seconds(second);
  };
  halvora::ScratchStore scratch(halvora::sqlite::schema::Sync::kNormal);
  halvora::test_support::FailingStore failing(scratch.stores());
  const halvora::SpendingBound bound{.max_cost_usd_per_day = 1.0};
  for (const std::string_view operation : {"turns", "turn_spending"}) {
    SCOPED_TRACE(operation);
    failing.fail_next(std::string(operation), StoreError::database("disk I/O error"));
    auto listed = list_turns(failing, {}, bound, at(1001));
    ASSERT_FALSE(listed) << codec::compact(codec::to_value(*listed));
    EXPECT_EQ(listed.error(), StoreError::database("disk I/O error"));
  }
  EXPECT_TRUE(list_turns(failing, {}, bound, at(1001)));
}

}  // namespace
}  // namespace halvora_server
