#include "halvora-server/loops/ingress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <sqlite3.h>

#include "codec/json.h"
#include "halvora-server/loops/intake_testing.h"
#include "halvora-types/log_testing.h"

namespace halvora_server {
namespace {

using namespace std::chrono_literals;
using test_support::Bed;
using test_support::Gate;
namespace http = boost::beast::http;

constexpr std::string_view kSecret = "s3cret-of-the-ingress";

// A failure alert as Obico's webhook sends it.
constexpr std::string_view kFailureAlert = R"({
  "event": {"type": "PrintFailure", "is_warning": false, "print_paused": true},
  "printer": {"id": 7, "name": "Prusa MK4"},
  "print": {"id": 1234, "filename": "benchy.gcode", "started_at": 1740830400.25, "ended_at": null},
  "img_url": "https://obico.example/media/tsd-pics/raw/7/1234/1740830500.jpg"
})";

constexpr std::string_view kNotification = R"({"event":{"type":"PrintDone"},
  "printer":{"id":7,"name":"p"},
  "print":{"id":12,"filename":"a.gcode","started_at":1740830400,"ended_at":1740834000},
  "img_url":""})";

struct Header {
  std::string name;
  std::string value;
};

HttpRequest post(std::string target, std::string body, std::vector<Header> headers = {}) {
  HttpRequest request{http::verb::post, target, 11};
  for (auto& header : headers) request.insert(header.name, header.value);
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

std::string with_token(std::string_view token = kSecret) {
  return "/obico/webhook?token=" + std::string(token);
}

// What the transport does with a request: plan, then the body's limit, then
// the body into the plan's sink, if it has one, in parts; then handle, or
// the plan's call after a drain and its answer.
HttpResponse served(HttpService& service, HttpRequest request) {
  BodyPlan plan = service.plan(request.base());
  if (plan.kind == BodyPlan::Kind::answer_and_close) return *plan.answer;
  const bool drain = plan.kind == BodyPlan::Kind::answer_after_drain;
  const bool fits = request.body().size() <= plan.limit;
  if (!fits && !drain) return service.too_large(request.base());
  if (plan.sink && fits) {
    const std::string_view body = request.body();
    for (std::size_t at = 0; at < body.size(); at += 1000) plan.sink->take(body.substr(at, 1000));
    request.body().clear();
  }
  if (drain) {
    if (plan.drained) plan.drained(fits);
    return *plan.answer;
  }
  return service.handle(std::move(request), std::move(plan.admitted)).response;
}

std::string payload_of(const halvora::EventRecord& event) {
  return codec::compact(event.body.payload);
}

std::string detail_of(const halvora::EventRecord& event) {
  if (!event.body.payload.is_object()) return "";
  const auto* detail = event.body.payload.as_object().find("detail");
  return detail && detail->value().is_string() ? std::string(detail->value().as_string()) : "";
}

class Ingress : public ::testing::Test {
 protected:
  void SetUp() override { start(1000ms); }

  void start(std::chrono::milliseconds bound, UnreadLimits limits = {}) {
    intake = Intake::start(bed.supervisor, bed.events, bed.vision, turns, limits);
    service = webhook_service(intake, bed.events, *SharedSecret::make(std::string(kSecret)),
                              bound, std::move(limits));
  }

  // The worker and the turns end before the supervisor goes.
  void TearDown() override {
    if (bed.vision->gate) bed.vision->gate->open();
    if (bed.vision->fetch_gate) bed.vision->fetch_gate->open();
    intake->stop();
    EXPECT_TRUE(turns->close_and_wait(30s));
    service.reset();
    intake.reset();
  }

  HttpResponse send(HttpRequest request) { return served(*service, std::move(request)); }
  bool handled(std::uint64_t posts) { return intake->completions().wait_for(posts, 30s) >= posts; }
  std::vector<halvora::EventRecord> malformed() const {
    return bed.events->of_kind(halvora::MalformedExternalEventPayload::kKind);
  }

  Bed bed;
  std::shared_ptr<TurnTasks> turns = std::make_shared<TurnTasks>();
  std::shared_ptr<Intake> intake;
  std::shared_ptr<HttpService> service;
};

TEST_F(Ingress, AFailurePostIsAcceptedThenRecordedWithItsPictureAndSupervised) {
  bed.vision->images.add_image(
      *halvora::WebAddress::make("https://obico.example/media/tsd-pics/raw/7/1234/1740830500.jpg"),
      halvora::FetchedImage{{0xff, 0xd8, 0xff}, "image/jpeg"});
  auto answer = send(post(with_token(), std::string(kFailureAlert),
                          {{"Content-Type", "application/json"}}));
  EXPECT_EQ(answer.result(), http::status::accepted);
  EXPECT_EQ(answer[http::field::content_type], "application/json");
  EXPECT_EQ(answer.body(), R"({"accepted":true})");

  ASSERT_TRUE(handled(1));
  const auto alerts = bed.events->of_kind("obico_failure_alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].source, "obico");
  EXPECT_EQ(payload_of(alerts[0]),
            R"({"file_name":"benchy.gcode","is_warning":false,"obico_print_id":1234,)"
            R"("print_paused":true,"started_at":"2025-03-01T12:00:00.250Z"})");
  EXPECT_EQ(bed.vision->fetches, 1);
  EXPECT_EQ(bed.agent->requests().size(), 1u);
  EXPECT_FALSE(bed.supervisor->print_claimed(*alerts[0].print_id));
}

TEST_F(Ingress, TheSecretDecidesBetweenQueueingAndRefusing) {
  struct Case {
    std::string name;
    std::string target;
    std::vector<Header> headers;
    http::status status;
  };
  const std::string right(kSecret);
  const Case cases[] = {
      {"query alone", with_token(), {}, http::status::accepted},
      {"header alone", "/obico/webhook", {{"x-halvora-token", right}}, http::status::accepted},
      {"header wins though wrong", with_token(), {{"x-halvora-token", "wrong"}},
       http::status::unauthorized},
      {"unreadable header passed over", with_token(), {{"x-halvora-token", "s3cr\xe9t"}},
       http::status::accepted},
      {"empty query token", with_token(""), {}, http::status::unauthorized},
      {"encoded query token", "/obico/webhook?x=1&token=s3cret%2Dof%2Dthe%2Dingress",
       {}, http::status::accepted},
      {"none at all", "/obico/webhook", {}, http::status::unauthorized},
      {"a prefix of the secret", with_token("s3cret"), {}, http::status::unauthorized},
      // Two headers present nothing, as two `Authorization` headers do, and
      // the query is not read instead.
      {"two headers, both right", "/obico/webhook",
       {{"x-halvora-token", right}, {"x-halvora-token", right}}, http::status::unauthorized},
      {"two headers beside a right query", with_token(),
       {{"x-halvora-token", right}, {"x-halvora-token", "wrong"}}, http::status::unauthorized},
  };
  std::size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(post(c.target, std::string(kNotification), c.headers));
    EXPECT_EQ(answer.result(), c.status);
    if (c.status != http::status::unauthorized) continue;
    ++refused;
    EXPECT_EQ(answer.body(),
              R"({"error":"this ingress requires the shared secret it is configured with"})");
    const auto records = malformed();
    ASSERT_EQ(records.size(), refused);
    EXPECT_EQ(records.back().source, "obico");
    EXPECT_FALSE(records.back().print_id.has_value());
    EXPECT_TRUE(detail_of(records.back()).starts_with(std::string(kUnreadDetail) + "; its body held "))
        << detail_of(records.back());
    ASSERT_TRUE(records.back().raw.has_value());
    EXPECT_EQ(records.back().raw->bytes().size(), kNotification.size());
  }
}

// A post without the secret is refused from its head, as a stranger's: its
// body is only drained, into a sink that keeps only what its record needs,
// never the body whole.
TEST_F(Ingress, ARefusedPostsBodyIsNeverHeldWhole) {
  const auto head = [](std::string target, std::vector<Header> headers) {
    return post(std::move(target), "", std::move(headers)).base();
  };
  for (const auto& refused : {head("/obico/webhook", {}), head(with_token("wrong"), {})}) {
    const BodyPlan plan = service->plan(refused);
    EXPECT_EQ(plan.kind, BodyPlan::Kind::answer_after_drain);
    EXPECT_TRUE(plan.stranger);
    EXPECT_TRUE(plan.sink);
    EXPECT_TRUE(plan.drained);
  }
  for (const auto& admitted :
       {head(with_token(), {}), head("/obico/webhook", {{"x-halvora-token", std::string(kSecret)}})}) {
    const BodyPlan plan = service->plan(admitted);
    EXPECT_EQ(plan.kind, BodyPlan::Kind::read);
    EXPECT_FALSE(plan.stranger);
    EXPECT_FALSE(plan.sink);
  }

  std::string body(kWebhookBodyLimit, 'b');
  body[0] = '{';
  UnreadBodySink sink(4096);
  for (std::size_t at = 0; at < body.size(); at += 777) sink.take(std::string_view(body).substr(at, 777));
  const UnreadBody kept = sink.finish();
  EXPECT_EQ(kept.length, body.size());
  EXPECT_EQ(kept.digest, sha256(body));
  EXPECT_EQ(kept.kept, body.substr(0, 4096));

  // A drain cut short records what it read, and says so.
  BodyPlan cut = service->plan(head("/obico/webhook", {}));
  cut.sink->take(std::string_view(body).substr(0, 1000));
  cut.drained(false);
  const auto records = malformed();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(detail_of(records[0]).starts_with(
      std::string(kUnreadDetail) + "; this server stopped reading its body after 1000 bytes"))
      << detail_of(records[0]);
  ASSERT_TRUE(records[0].raw.has_value());
  EXPECT_EQ(records[0].raw->bytes().size(), 1000u);
}

TEST_F(Ingress, ARepeatedTokenIsRefusedBeforeTheSecretIsLookedAt) {
  auto answer = send(post(with_token() + "&token=" + std::string(kSecret),
                          std::string(kNotification), {{"x-halvora-token", std::string(kSecret)}}));
  EXPECT_EQ(answer.result(), http::status::bad_request);
  EXPECT_EQ(answer[http::field::content_type], "application/json");
  EXPECT_TRUE(malformed().empty());
  EXPECT_EQ(intake->completions().wait_for(1, 200ms), 0u);
}

TEST_F(Ingress, ABodyOverTwoMebibytesIsRefusedAndNothingQueued) {
  auto answer = send(post(with_token(), std::string(kWebhookBodyLimit + 1, ' ')));
  EXPECT_EQ(answer.result(), http::status::payload_too_large);
  EXPECT_EQ(intake->completions().wait_for(1, 200ms), 0u);

  // Exactly at the limit it is read, and the worker finds it unreadable.
  EXPECT_EQ(send(post(with_token(), std::string(kWebhookBodyLimit, ' '))).result(),
            http::status::accepted);
}

TEST_F(Ingress, OtherMethodsAreNotServed) {
  HttpRequest request{http::verb::get, with_token(), 11};
  auto answer = send(std::move(request));
  EXPECT_EQ(answer.result(), http::status::method_not_allowed);
  EXPECT_EQ(answer[http::field::allow], "POST");
}

TEST_F(Ingress, ANotificationGivesItsEvent) {
  ASSERT_EQ(send(post(with_token(), std::string(kNotification))).result(), http::status::accepted);
  ASSERT_TRUE(handled(1));
  const auto notes = bed.events->of_kind("obico_printer_notification");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(payload_of(notes[0]),
            R"({"ended_at":"2025-03-01T13:00:00Z","file_name":"a.gcode","notification_type":"done",)"
            R"("obico_print_id":12,"started_at":"2025-03-01T12:00:00Z"})");
}

TEST_F(Ingress, PostsTheVisionPortCannotReadAreRecordedAsMalformed) {
  struct Case {
    std::string body;
    std::optional<std::string> content_type;
    std::string detail_begins;
  };
  const Case cases[] = {
      {"this is no JSON", std::nullopt, "the body could not be read ("},
      {"", std::nullopt, "the body could not be read ("},
      {"<alert/>", "application/xml",
       "the body could not be read (the body arrived as application/xml and is not JSON"},
  };
  std::uint64_t posts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<Header> headers;
    if (c.content_type) headers.push_back({"Content-Type", *c.content_type});
    ASSERT_EQ(send(post(with_token(), c.body, headers)).result(), http::status::accepted);
    ASSERT_TRUE(handled(++posts));
    const auto records = malformed();
    ASSERT_EQ(records.size(), posts);
    EXPECT_TRUE(detail_of(records.back()).starts_with(c.detail_begins)) << detail_of(records.back());
    EXPECT_EQ(records.back().source, "obico");
    ASSERT_TRUE(records.back().raw.has_value());
    EXPECT_EQ(records.back().raw->bytes().size(), c.body.size());
  }
  EXPECT_TRUE(bed.events->of_kind("obico_printer_notification").empty());
}

TEST_F(Ingress, AFullQueueAnswersUnavailableAfterTheAnswerBound) {
  TearDown();
  start(300ms);
  auto gate = std::make_shared<Gate>();
  bed.vision->gate = gate;

  // The worker holds the first post; eight more fill the queue.
  ASSERT_EQ(send(post(with_token(), std::string(kNotification))).result(), http::status::accepted);
  ASSERT_TRUE(gate->wait_for_waiters(1));
  for (int n = 2; n <= 9; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(send(post(with_token(), std::string(kNotification))).result(), http::status::accepted);
  }
  const auto sent = std::chrono::steady_clock::now();
  auto answer = send(post(with_token(), std::string(kNotification)));
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(answer.result(), http::status::service_unavailable);
  EXPECT_EQ(answer.body(),
            R"({"error":"this ingress could not take the body inside its 300ms answer bound"})");
  EXPECT_GE(waited, 290ms);
  EXPECT_LT(waited, 5s);

  gate->open();
  ASSERT_TRUE(handled(9));
  EXPECT_EQ(bed.events->of_kind("obico_printer_notification").size(), 9u);
}

// At once: well inside an answer bound long enough that no machine's
// slowness reaches it.
TEST_F(Ingress, AStoppedWorkerAnswersUnavailableAtOnce) {
  intake->stop();
  service = webhook_service(intake, bed.events, *SharedSecret::make(std::string(kSecret)), 60s);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(send(post(with_token(), std::string(kNotification))).result(),
            http::status::service_unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 30s);
}

// Unauthenticated posts cannot fill the disk: the records keep a bounded
// part of each body, and only so many a minute are written.
TEST_F(Ingress, RefusedPostsAreRecordedBoundedAndCounted) {
  TearDown();
  auto moved = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto origin = std::chrono::steady_clock::now();
  start(1000ms, UnreadLimits{.now = [moved, origin] {
                               return origin + std::chrono::seconds(moved->load());
                             }});
  // What the store holds once its log is folded in.
  const auto disk = [&] {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bed.scratch.dir())) {
      const std::string name = entry.path().string();
      if (!name.ends_with("-wal")) continue;
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(name.substr(0, name.size() - 4).c_str(), &db, SQLITE_OPEN_READWRITE,
                          nullptr) == SQLITE_OK) {
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
      }
      sqlite3_close(db);
    }
    std::uintmax_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bed.scratch.dir())) {
      if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
  };
  const auto before = disk();
  std::string body(kWebhookBodyLimit, 'a');
  body[0] = '{';
  // Well past the 60 a minute: each post is two mebibytes of work for the
  // sanitizer build, and a thousand took most of a minute to no more effect.
  for (int n = 0; n < 100; ++n) {
    ASSERT_EQ(send(post("/obico/webhook", body)).result(), http::status::unauthorized) << n;
  }
  EXPECT_LT(disk() - before, 1024u * 1024u);
  auto records = malformed();
  ASSERT_EQ(records.size(), 60u);
  const std::string verifier = CredentialVerifier(sha256(body)).to_string();
  EXPECT_EQ(detail_of(records[0]),
            std::string(kUnreadDetail) + "; its body held 2097152 bytes with the SHA-256 digest " +
                verifier.substr(7) + ", of which the first 4096 are kept");
  EXPECT_EQ(records[0].raw->bytes().size(), 4096u);

  // A minute on, the next record tells of those left out.
  moved->store(61);
  ASSERT_EQ(send(post("/obico/webhook", "{}")).result(), http::status::unauthorized);
  records = malformed();
  ASSERT_EQ(records.size(), 61u);
  EXPECT_TRUE(detail_of(records.back()).ends_with(
      "; 40 earlier posts without a valid shared secret were not recorded, as at most 60 are in "
      "any 60 seconds"))
      << detail_of(records.back());
  EXPECT_EQ(records.back().raw->bytes().size(), 2u);
}

// A flood of posts without the secret tells the operator's log, but at most
// once a minute, with the count since the last line.
TEST_F(Ingress, RefusedPostsReachTheLogAtMostOnceAMinute) {
  TearDown();
  auto moved = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto origin = std::chrono::steady_clock::now();
  start(1000ms, UnreadLimits{.now = [moved, origin] {
                               return origin + std::chrono::seconds(moved->load());
                             }});
  const halvora::log::CapturedLog log;
  const auto refused = [&](int posts) {
    for (int n = 0; n < posts; ++n) {
      ASSERT_EQ(send(post("/obico/webhook?token=wrong", "{}")).result(), http::status::unauthorized);
    }
  };
  const auto logged = [&] { return log.lines(); };
  refused(200);
  moved->store(59);
  refused(1);
  ASSERT_EQ(logged().size(), 1u);
  moved->store(60);
  refused(1);
  const auto written = logged();
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0],
            "warning: the webhook refused 1 post that carried no valid shared secret (the count since this "
            "server last said so, which it does at most once a minute). If Obico sent it, give it the webhook "
            "address with the secret, as the README shows");
  EXPECT_TRUE(written[1].starts_with("warning: the webhook refused 201 posts that carried no valid shared secret"))
      << written[1];
  EXPECT_EQ(written[1].find("wrong"), std::string::npos);
}

// A count left untold is told once its minute is up, though no other
// refused post comes (the minute shortened here), and the stop tells what
// is left.
TEST_F(Ingress, RefusedPostsAreToldWithinTheirMinuteAndAtTheStop) {
  TearDown();
  const halvora::log::CapturedLog log;
  start(1000ms, UnreadLimits{.line_every = 200ms});
  const auto refused = [&](int posts) {
    for (int n = 0; n < posts; ++n) {
      ASSERT_EQ(send(post("/obico/webhook?token=wrong", "{}")).result(), http::status::unauthorized);
    }
  };
  const std::string_view kTold = "warning: the webhook refused ";
  const auto counts = [&] {
    std::vector<std::string> told;
    for (const std::string& line : log.lines()) {
      if (line.starts_with(kTold)) told.push_back(line.substr(kTold.size(), line.find(" that") - kTold.size()));
    }
    return told;
  };
  const auto told_in_all = [&] {
    int posts = 0;
    for (const std::string& count : counts()) posts += std::stoi(count);
    return posts;
  };
  // The first at once, the rest within their minute with no post after
  // them; how the rest split depends on how fast the posts came.
  refused(3);
  ASSERT_TRUE(halvora::test_support::eventually([&] { return told_in_all() == 3; }))
      << testing::PrintToString(log.lines());
  const std::size_t lines = counts().size();
  EXPECT_GE(lines, 2u);
  EXPECT_EQ(counts().front(), "1 post");

  refused(1);
  auto webhook = std::dynamic_pointer_cast<WebhookService>(service);
  ASSERT_TRUE(webhook);
  webhook->report_refused();
  const auto told = counts();
  ASSERT_EQ(told.size(), lines + 1);
  EXPECT_EQ(told.back(), "1 post");
  // Told once: nothing is left for the end.
  service.reset();
  EXPECT_EQ(counts().size(), lines + 1);
}

// Garbage with the right secret is bounded as garbage without it is.
TEST_F(Ingress, UnreadablePostsAreRecordedBoundedAndCounted) {
  TearDown();
  auto moved = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto origin = std::chrono::steady_clock::now();
  start(1000ms, UnreadLimits{.now = [moved, origin] {
                               return origin + std::chrono::seconds(moved->load());
                             }});
  const std::string body(64 * 1024, 'x');
  for (int n = 0; n < 100; ++n) {
    ASSERT_EQ(send(post(with_token(), body)).result(), http::status::accepted) << n;
  }
  ASSERT_TRUE(handled(100));
  auto records = malformed();
  ASSERT_EQ(records.size(), 60u);
  const std::string verifier = CredentialVerifier(sha256(body)).to_string();
  EXPECT_TRUE(detail_of(records[0]).starts_with("the body could not be read (the body arrived as "
                                                "no content type and is not JSON: "))
      << detail_of(records[0]);
  EXPECT_TRUE(detail_of(records[0]).ends_with("); its body held 65536 bytes with the SHA-256 digest " +
                                              verifier.substr(7) +
                                              ", of which the first 4096 are kept"))
      << detail_of(records[0]);
  EXPECT_EQ(records[0].raw->bytes().size(), 4096u);
  EXPECT_FALSE(records[0].print_id);

  moved->store(61);
  ASSERT_EQ(send(post(with_token(), "{")).result(), http::status::accepted);
  ASSERT_TRUE(handled(101));
  records = malformed();
  ASSERT_EQ(records.size(), 61u);
  EXPECT_TRUE(detail_of(records.back()).ends_with(
      "; 40 earlier posts that could not be read were not recorded, as at most 60 are in any 60 "
      "seconds"))
      << detail_of(records.back());
  EXPECT_EQ(records.back().raw->bytes().size(), 1u);
}

// A picture that does not come holds up neither the worker nor the posts
// behind it; its alert still claims the print once the fetch ends.
TEST_F(Ingress, APictureThatHangsHoldsUpNoOtherPost) {
  auto fetch_gate = std::make_shared<Gate>();
  bed.vision->fetch_gate = fetch_gate;
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(send(post(with_token(), std::string(kFailureAlert))).result(), http::status::accepted);
  }
  ASSERT_TRUE(fetch_gate->wait_for_waiters(3));
  ASSERT_EQ(send(post(with_token(), std::string(kNotification))).result(), http::status::accepted);
  ASSERT_TRUE(handled(1));
  EXPECT_EQ(bed.events->of_kind("obico_printer_notification").size(), 1u);
  // Recorded in the order they came, before any picture arrived.
  EXPECT_EQ(bed.events->of_kind("obico_failure_alert").size(), 3u);
  EXPECT_TRUE(bed.agent->requests().empty());

  fetch_gate->open();
  ASSERT_TRUE(handled(4));
  EXPECT_TRUE(halvora::test_support::eventually([&] { return !bed.agent->requests().empty(); }));
}

// The fetches are bounded, and so is the line waiting for them: an alert
// beyond both goes on at once without its picture, and says why.
TEST_F(Ingress, AnAlertBeyondTheFetchesWaitingGoesOnWithoutItsPicture) {
  auto fetch_gate = std::make_shared<Gate>();
  bed.vision->fetch_gate = fetch_gate;
  const auto alert = [&] {
    ASSERT_EQ(send(post(with_token(), std::string(kFailureAlert))).result(), http::status::accepted);
  };
  for (std::size_t n = 0; n < kFetchesAtOnce; ++n) alert();
  ASSERT_TRUE(fetch_gate->wait_for_waiters(kFetchesAtOnce));
  for (std::size_t n = 0; n < kFetchesWaiting; ++n) alert();
  alert();
  ASSERT_TRUE(handled(1));
  ASSERT_TRUE(halvora::test_support::eventually([&] { return !bed.agent->requests().empty(); }));
  EXPECT_EQ(bed.vision->fetches, static_cast<int>(kFetchesAtOnce));
  const auto failures = bed.events->of_kind("port_failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(payload_of(failures[0]).find("the picture was not fetched: 64 alerts were waiting "
                                         "already for one of the 16 fetches this server makes "
                                         "at once"),
            std::string::npos)
      << payload_of(failures[0]);

  fetch_gate->open();
  EXPECT_TRUE(handled(kFetchesAtOnce + kFetchesWaiting + 1));
}

TEST_F(Ingress, ARefusedPostIsAnsweredWithinTheBoundWhenTheStoreStalls) {
  // The supervisor's store stalls every append while the gate is shut.
  class Stalling final : public halvora::EventStore {
   public:
    explicit Stalling(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    halvora::StoreResult<halvora::EventRecord> append_event(const halvora::EventDraft&) override {
      gate_->wait();
      return std::unexpected(halvora::StoreError::database("stalled"));
    }
    halvora::StoreResult<std::vector<halvora::EventRecord>> append_events(
        std::span<const halvora::EventDraft>) override {
      gate_->wait();
      return std::unexpected(halvora::StoreError::database("stalled"));
    }
    halvora::StoreResult<std::vector<halvora::EventRecord>> history(
        const halvora::HistoryQuery&) override {
      return std::vector<halvora::EventRecord>{};
    }
    halvora::StoreResult<halvora::AuditPage> audit_page(halvora::PrintId,
                                                        std::optional<halvora::EventId>,
                                                        std::uint32_t) override {
      return std::unexpected(halvora::StoreError::database("stalled"));
    }

   private:
    std::shared_ptr<Gate> gate_;
  };
  auto gate = std::make_shared<Gate>();
  auto stalled = webhook_service(intake, std::make_shared<Stalling>(gate),
                                 *SharedSecret::make(std::string(kSecret)), 200ms);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(served(*stalled, post("/obico/webhook", "{}")).result(), http::status::unauthorized);
  const auto waited = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 5s);
  gate->open();
}

// A claimed print is never left claimed by a turn that did not run.
TEST_F(Ingress, ADroppedPendingTurnGivesItsPrintBack) {
  auto alert = bed.vision->normalize({kFailureAlert.begin(), kFailureAlert.end()}, std::nullopt);
  ASSERT_TRUE(alert);
  auto received = bed.supervisor->receive_event(*alert);
  ASSERT_TRUE(received && received->turn);
  const auto print = received->turn->print.id;
  { ClaimedTurn dropped(bed.supervisor, std::move(*received->turn)); }
  EXPECT_FALSE(bed.supervisor->print_claimed(print));

  // A turn task refused at shutdown gives it back too, and still counts the post.
  turns->close_and_wait(0s);
  ASSERT_EQ(send(post(with_token(), std::string(kFailureAlert))).result(), http::status::accepted);
  ASSERT_TRUE(handled(1));
  EXPECT_FALSE(bed.supervisor->print_claimed(print));
  EXPECT_TRUE(bed.agent->requests().empty());

  // The next alert supervises the print.
  received = bed.supervisor->receive_event(*alert);
  ASSERT_TRUE(received && received->turn);
  ClaimedTurn(bed.supervisor, std::move(*received->turn)).run();
  EXPECT_EQ(bed.agent->requests().size(), 1u);
  EXPECT_FALSE(bed.supervisor->print_claimed(print));
}

// Once the stop has begun, a claim dropped unrun, as the observation loop
// drops the turns of its last pass, records what it held instead of losing it.
TEST_F(Ingress, AfterTheStopADroppedPendingTurnIsRecordedAsNotSupervised) {
  auto alert = bed.vision->normalize({kFailureAlert.begin(), kFailureAlert.end()}, std::nullopt);
  ASSERT_TRUE(alert);
  auto received = bed.supervisor->receive_event(*alert);
  ASSERT_TRUE(received && received->turn);
  auto queued = bed.supervisor->receive_event(*alert);
  ASSERT_TRUE(queued && !queued->turn);
  const auto print = received->turn->print.id;

  bed.supervisor->stop_turns();
  { ClaimedTurn dropped(bed.supervisor, std::move(*received->turn)); }
  EXPECT_FALSE(bed.supervisor->print_claimed(print));
  std::vector<std::string> named;
  for (const auto& failure : bed.events->of_kind("port_failure")) {
    if (detail_of(failure) == halvora::kTurnsStopped) named.push_back(payload_of(failure));
  }
  ASSERT_EQ(named.size(), 2u);
  EXPECT_NE(named[0].find(received->event.id.to_string()), std::string::npos);
  EXPECT_NE(named[1].find(queued->event.id.to_string()), std::string::npos);
  EXPECT_TRUE(bed.agent->requests().empty());
}

TEST_F(Ingress, AtShutdownATurnInFlightRunsToItsEndAndIsWaitedFor) {
  Gate gate;
  bed.agent->while_turns_run([&](const halvora::TurnRequest&) { gate.wait(); });
  ASSERT_EQ(send(post(with_token(), std::string(kFailureAlert))).result(), http::status::accepted);
  ASSERT_TRUE(gate.wait_for_waiters(1));

  intake->stop();  // the worker does not wait for the turn
  EXPECT_FALSE(turns->close_and_wait(100ms));
  EXPECT_EQ(intake->completions().value(), 0u);
  gate.open();
  EXPECT_TRUE(turns->close_and_wait(30s));
  EXPECT_EQ(intake->completions().value(), 1u);
  EXPECT_EQ(bed.agent->requests().size(), 1u);
}

// The server's stop: no post is taken any more, those queued are still read
// and recorded, and the turns they would start are recorded as not
// supervised; what the bound leaves unread is counted.
TEST_F(Ingress, AtTheStopQueuedPostsAreReadAndTheirTurnsDeclined) {
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    std::size_t unread;
  };
  for (const Case c : {Case{"in time", 30s, 0}, Case{"past the bound", 0ms, 2}}) {
    SCOPED_TRACE(c.name);
    Bed bed;
    auto turns = std::make_shared<TurnTasks>();
    bed.vision->gate = std::make_shared<Gate>();
    auto intake = Intake::start(bed.supervisor, bed.events, bed.vision, turns);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(intake->send({std::string(kFailureAlert), std::nullopt},
                             std::chrono::steady_clock::now() + 10s),
                Intake::Sent::kQueued);
    }
    ASSERT_TRUE(bed.vision->gate->wait_for_waiters(1));  // one in hand, two queued
    turns->close();
    auto stopped = std::async(std::launch::async, [&] {
      return intake->stop(std::chrono::steady_clock::now() + c.bound);
    });
    // Past its bound the stop gives the queue up as soon as it has closed it.
    if (c.unread > 0) std::this_thread::sleep_for(100ms);
    bed.vision->gate->open();
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), c.unread);
    EXPECT_EQ(intake->send({std::string(kFailureAlert), std::nullopt},
                           std::chrono::steady_clock::now() + 10s),
              Intake::Sent::kClosed);

    const auto alerts = bed.events->of_kind("obico_failure_alert");
    ASSERT_EQ(alerts.size(), 3 - c.unread);
    std::vector<halvora::EventRecord> declined;
    for (const auto& failure : bed.events->of_kind("port_failure")) {
      if (payload_of(failure).find(R"("site":"supervision_turn")") != std::string::npos) {
        declined.push_back(failure);
      }
    }
    ASSERT_EQ(declined.size(), alerts.size());
    // Each alert is declined once; a picture still being fetched lets a later
    // alert be declined first.
    for (const auto& alert : alerts) {
      SCOPED_TRACE(alert.id.to_string());
      const auto naming = std::count_if(declined.begin(), declined.end(), [&](const auto& failure) {
        return payload_of(failure).find(alert.id.to_string()) != std::string::npos;
      });
      EXPECT_EQ(naming, 1);
    }
    for (const auto& failure : declined) EXPECT_EQ(detail_of(failure), halvora::kTurnsStopped);
    EXPECT_TRUE(bed.agent->requests().empty());
    EXPECT_FALSE(bed.supervisor->print_claimed(*alerts[0].print_id));
    EXPECT_EQ(intake->completions().value(), alerts.size());
  }
}

// Posts that queued while the worker was busy are taken together: the
// readable ones are recorded in runs of one write each, and a post that
// cannot be read keeps its place between them.
TEST_F(Ingress, PostsTakenTogetherAreRecordedInTheOrderTheyCame) {
  auto gate = std::make_shared<Gate>();
  bed.vision->gate = gate;
  const auto note = [](int printer) {
    return R"({"event":{"type":"PrintDone"},"printer":{"id":)" + std::to_string(printer) +
           R"(,"name":"p"}})";
  };
  ASSERT_EQ(send(post(with_token(), note(1))).result(), http::status::accepted);
  ASSERT_TRUE(gate->wait_for_waiters(1));  // the worker holds the first
  const std::vector<std::string> queued{note(2), note(3), "this is no JSON", note(4), note(5)};
  for (const auto& body : queued) {
    ASSERT_EQ(send(post(with_token(), body)).result(), http::status::accepted);
  }
  gate->open();
  ASSERT_TRUE(handled(6));

  const auto notes = bed.events->of_kind("obico_printer_notification");
  ASSERT_EQ(notes.size(), 5u);
  std::vector<std::string> bodies;
  for (const auto& n : notes) bodies.emplace_back(n.raw->bytes().begin(), n.raw->bytes().end());
  EXPECT_EQ(bodies, (std::vector<std::string>{note(1), note(2), note(3), note(4), note(5)}));
  const auto unread = malformed();
  ASSERT_EQ(unread.size(), 1u);
  for (std::size_t i = 1; i < notes.size(); ++i) EXPECT_LT(notes[i - 1].id, notes[i].id);
  EXPECT_LT(notes[2].id, unread[0].id);
  EXPECT_LT(unread[0].id, notes[3].id);
  EXPECT_EQ(bed.events->batch_writes, 2);
}

// Large posts are taken together only while their bodies fit in what the
// worker holds at once: four of half that go in two writes.
TEST_F(Ingress, TheWorkerTakesNoMoreBytesAtOnceThanOneLargestPost) {
  auto gate = std::make_shared<Gate>();
  bed.vision->gate = gate;
  std::string large(kNotification);
  large.resize(kTakenBytes / 2, ' ');
  ASSERT_EQ(send(post(with_token(), std::string(kNotification))).result(), http::status::accepted);
  ASSERT_TRUE(gate->wait_for_waiters(1));
  for (int n = 0; n < 4; ++n) {
    ASSERT_EQ(send(post(with_token(), large)).result(), http::status::accepted);
  }
  gate->open();
  ASSERT_TRUE(handled(5));
  EXPECT_EQ(bed.events->of_kind("obico_printer_notification").size(), 5u);
  EXPECT_EQ(bed.events->batch_writes, 2);
}

// The stop reads on only the post it holds: posts the worker took together
// with it but has not read yet are counted unread, as queued ones are.
TEST_F(Ingress, AtTheStopPostsTakenButNotYetReadAreCountedUnread) {
  auto first = std::make_shared<Gate>();
  bed.vision->gate = first;
  ASSERT_EQ(send(post(with_token(), std::string(kNotification))).result(), http::status::accepted);
  ASSERT_TRUE(first->wait_for_waiters(1));
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(send(post(with_token(), std::string(kNotification))).result(), http::status::accepted);
  }
  auto second = std::make_shared<Gate>();
  bed.vision->gate = second;
  first->open();
  ASSERT_TRUE(second->wait_for_waiters(1));  // the worker reads the first of the three

  auto stopped = std::async(std::launch::async, [&] { return intake->stop(); });
  std::this_thread::sleep_for(100ms);
  second->open();
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 2u);
  EXPECT_EQ(intake->completions().value(), 2u);
  EXPECT_EQ(bed.events->of_kind("obico_printer_notification").size(), 2u);
}

// One turn runs at a time; another print's claimed turn waits for the place
// with its claim held, and is given back when the tasks close.
TEST_F(Ingress, TurnsBeyondThePlacesWaitForOneAndAreDroppedAtClose) {
  Gate gate;
  bed.agent->while_turns_run([&](const halvora::TurnRequest&) { gate.wait(); });
  const auto pending_on = [&](const halvora::PrintId& print) {
    auto event = bed.supervisor->append_system_event(
        print, *halvora::EventBody::of(halvora::CameraLookPayload{}));
    EXPECT_TRUE(event);
    auto record = bed.scratch.store()->print(print);
    EXPECT_TRUE(record && *record);
    return halvora::PendingTurn{**record, halvora::Arrival{*event}, {}};
  };
  // Two open prints of the running file: either may be the printer's job.
  const auto first = bed.scratch.store()->open_print(std::nullopt, "benchy.gcode")->id;
  const auto second = bed.scratch.store()->open_print(std::nullopt, "benchy.gcode")->id;
  auto ended = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(turns->spawn(ClaimedTurn(bed.supervisor, pending_on(first)), [ended] { ++*ended; }));
  ASSERT_TRUE(gate.wait_for_waiters(1));
  ASSERT_TRUE(turns->spawn(ClaimedTurn(bed.supervisor, pending_on(second)), [ended] { ++*ended; }));
  EXPECT_EQ(turns->running(), 1u);
  EXPECT_EQ(turns->waiting(), 1u);
  EXPECT_EQ(bed.agent->requests().size(), 1u);

  gate.open();
  ASSERT_TRUE(halvora::test_support::eventually([&] { return *ended == 2; }));
  EXPECT_EQ(bed.agent->requests().size(), 2u);
  EXPECT_EQ(bed.agent->requests()[1].print_id, second);

  // Closed while one runs and one waits: the waiting one is dropped.
  Gate held;
  bed.agent->while_turns_run([&](const halvora::TurnRequest&) { held.wait(); });
  ASSERT_TRUE(turns->spawn(ClaimedTurn(bed.supervisor, pending_on(first)), [ended] { ++*ended; }));
  ASSERT_TRUE(held.wait_for_waiters(1));
  ASSERT_TRUE(turns->spawn(ClaimedTurn(bed.supervisor, pending_on(second)), [ended] { ++*ended; }));
  EXPECT_FALSE(turns->close_and_wait(0s));
  EXPECT_EQ(*ended, 3);
  held.open();
  EXPECT_TRUE(turns->close_and_wait(30s));
  EXPECT_EQ(*ended, 4);
  EXPECT_EQ(bed.agent->requests().size(), 3u);
}

// An alert the store has no room for was answered as accepted: it is kept,
// told once in the log, and recorded in the order it came once there is
// room, before any post taken later; then supervised.
TEST_F(Ingress, AnAlertWithNoRoomIsKeptThenRecordedInOrderOnceThereIsRoom) {
  halvora::log::CapturedLog log;
  bed.events->full = true;
  // Told apart by their lengths, as stored.
  const auto alert = [](int n) { return std::string(kFailureAlert) + std::string(n, ' '); };
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send(post(with_token(), alert(i))).result(), http::status::accepted);
  }
  ASSERT_TRUE(halvora::test_support::eventually([&] { return intake->held() == 3; }));
  EXPECT_EQ(intake->completions().value(), 0u);
  std::size_t told = 0;
  for (const auto& line : log.lines()) {
    if (line.find("finds no room to be recorded") == std::string::npos) continue;
    ++told;
    EXPECT_TRUE(line.starts_with("warning: the alert for print 1234 (\"benchy.gcode\") received at "))
        << line;
    // "halvora: " comes before it in the log.
    EXPECT_LE(line.size() + 9, 200u) << line;
  }
  EXPECT_EQ(told, 3u);

  // Room again: the kept ones go first, then one taken after them.
  bed.events->full = false;
  intake->room_again();
  ASSERT_EQ(send(post(with_token(), alert(3))).result(), http::status::accepted);
  ASSERT_TRUE(handled(4));
  const auto alerts = bed.events->of_kind("obico_failure_alert");
  ASSERT_EQ(alerts.size(), 4u);
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    ASSERT_TRUE(alerts[i].raw);
    EXPECT_EQ(alerts[i].raw->bytes().size(), kFailureAlert.size() + i) << i;
  }
  EXPECT_EQ(intake->held(), 0u);
  EXPECT_FALSE(bed.agent->requests().empty());
}

// Kept beyond the bound, or still without room at the stop, an alert is
// written whole into the log, and its handling ends.
TEST_F(Ingress, WhatNoRoomTakesIsWrittenWholeIntoTheLog) {
  halvora::log::CapturedLog log;
  bed.events->full = true;
  // Each a post of its own, by its length.
  const auto alert = [](std::size_t n) { return std::string(kFailureAlert) + std::string(n, ' '); };
  for (std::size_t i = 0; i <= kHeldAlerts; ++i) {
    ASSERT_EQ(intake->send({alert(i), std::nullopt}, std::chrono::steady_clock::now() + 10s),
              Intake::Sent::kQueued);
  }
  ASSERT_TRUE(handled(1));
  EXPECT_EQ(intake->held(), kHeldAlerts);
  intake->stop();
  EXPECT_EQ(intake->completions().value(), kHeldAlerts + 1);
  EXPECT_TRUE(bed.events->of_kind("obico_failure_alert").empty());

  // Each post is found again, whole, in the lines that follow its head.
  std::vector<std::string> posts;
  std::vector<std::string> whys;
  const auto lines = log.lines();
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const auto head = lines[at].find("was not recorded (");
    if (head == std::string::npos) continue;
    whys.push_back(lines[at].substr(head, lines[at].find(')', head) - head + 1));
    std::string body;
    while (at + 1 < lines.size() && lines[at + 1].starts_with("error: post line ")) {
      const std::string& line = lines[++at];
      body += line.substr(line.find(": ", 7) + 2);
    }
    posts.push_back(body);
  }
  ASSERT_EQ(posts.size(), kHeldAlerts + 1);
  // The one beyond the bound first, at once; then the kept ones at the stop, in order.
  EXPECT_EQ(posts[0], alert(kHeldAlerts));
  EXPECT_EQ(whys[0], "was not recorded (no room for it, and no more kept in memory)");
  for (std::size_t i = 0; i < kHeldAlerts; ++i) {
    EXPECT_EQ(posts[i + 1], alert(i)) << i;
    EXPECT_EQ(whys[i + 1], "was not recorded (the server stopped with no room for it)") << i;
  }
}

TEST_F(Ingress, WhileTheDiskIsKnownFullAPostIsRefusedAndNotQueued) {
  bool full = true;
  service = webhook_service(intake, bed.events, *SharedSecret::make(std::string(kSecret)), 1000ms,
                            {}, [&] { return full; });
  const auto refused = send(post(with_token(), std::string(kFailureAlert)));
  EXPECT_EQ(refused.result(), http::status::insufficient_storage);
  EXPECT_NE(refused.body().find("full"), std::string::npos) << refused.body();
  full = false;
  EXPECT_EQ(send(post(with_token(), std::string(kFailureAlert))).result(), http::status::accepted);
  ASSERT_TRUE(handled(1));
  EXPECT_EQ(bed.events->of_kind("obico_failure_alert").size(), 1u);
}

TEST(WholePostLines, PartsAreCutBetweenCharactersAndMakeThePostAgain) {
  struct Case {
    std::string body;
    std::size_t part_bytes;
    std::size_t parts;
  };
  // "é" is two bytes, "€" three; a character longer than a part is one part.
  for (const Case& c : {Case{"abcdef", 3, 2}, Case{"aé€b", 3, 3}, Case{"a€", 2, 2},
                        Case{"€€", 4, 2}, Case{"", 8, 0}}) {
    SCOPED_TRACE(c.body);
    const auto lines = whole_post_lines("the post", c.body, c.part_bytes);
    ASSERT_EQ(lines.size(), c.parts + 1);
    EXPECT_EQ(lines[0], fmt::format("the post: its post follows whole, {} bytes in {} line(s)",
                                    c.body.size(), c.parts));
    std::string again;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string prefix = fmt::format("post line {} of {}: ", i, c.parts);
      ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i];
      const std::string part = lines[i].substr(prefix.size());
      EXPECT_TRUE(part.size() <= c.part_bytes || part == "€") << part;
      // Never a continuation byte first.
      EXPECT_NE(static_cast<unsigned char>(part[0]) & 0xc0, 0x80) << part;
      again += part;
    }
    EXPECT_EQ(again, c.body);
  }
}

TEST(QueryToken, ReadsTheTokenAlone) {
  struct Case {
    std::string_view target;
    std::optional<std::string> token;
    bool refused;
  };
  const Case cases[] = {
      {"/obico/webhook", std::nullopt, false},
      {"/obico/webhook?", std::nullopt, false},
      {"/obico/webhook?other=1", std::nullopt, false},
      {"/obico/webhook?token=a%20b+c", "a b c", false},
      {"/obico/webhook?token", "", false},
      {"/obico/webhook?token=100%", "100%", false},
      {"/obico/webhook?to%6Ben=x", "x", false},
      {"/obico/webhook?token=a&token=a", std::nullopt, true},
      {"/obico/webhook?token=a&x=&token", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto token = query_token(c.target);
    ASSERT_EQ(!token.has_value(), c.refused);
    if (token) {
      EXPECT_EQ(*token, c.token);
    }
  }
}

}  // namespace
}  // namespace halvora_server
