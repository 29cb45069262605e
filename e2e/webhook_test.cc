// The failure-detection webhook of the running server, over real HTTP: what
// each post is answered, and what the server records of it, read back through
// the HTTP API where the event belongs to a print and from the state
// directory's database where it belongs to none.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace halvora::e2e {
namespace {

using codec::Value;

constexpr std::string_view kUnauthorized =
    R"({"error":"this ingress requires the shared secret it is configured with"})";
constexpr std::string_view kUnreadSentence =
    "the post carried no valid shared secret, so this system did not read it";

std::string text_of(const Value* value) {
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (const unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// One event as the server's database holds it.
struct Stored {
  std::int64_t row = 0;
  std::string id;
  std::string kind;
  std::string source;
  bool has_print = false;
  std::string payload;  // the payload's JSON text
  std::string detail;   // of a malformed external event
  std::string raw;
};

// The events stored after row `after`, oldest first, read from the server's
// database beside it: the events of no print are served by no API read.
std::vector<Stored> stored_events(const System& system, std::int64_t after) {
  std::vector<Stored> events;
  const auto database = system.settings.state_dir / "halvora.sqlite3";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    const char* sql =
        "SELECT rowid, kind, source, print_id IS NOT NULL, json_extract(payload, '$.payload'), "
        "coalesce(json_extract(payload, '$.payload.detail'), ''), raw, id FROM events "
        "WHERE rowid > ?1 ORDER BY rowid";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(statement, 1, after);
      const auto text = [&](int column) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
        return bytes ? std::string(
                           bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                     : std::string();
      };
      while (sqlite3_step(statement) == SQLITE_ROW) {
        events.push_back(Stored{.row = sqlite3_column_int64(statement, 0),
                                .id = text(7),
                                .kind = text(1),
                                .source = text(2),
                                .has_print = sqlite3_column_int(statement, 3) != 0,
                                .payload = text(4),
                                .detail = text(5),
                                .raw = text(6)});
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return events;
}

std::int64_t last_row(const System& system) {
  const auto events = stored_events(system, 0);
  return events.empty() ? 0 : events.back().row;
}

class WebhookTest : public testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(SystemOptions options) {
    auto started = System::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    system = std::move(*started);
  }

  std::expected<HttpAnswer, std::string> post(
      std::string target, std::vector<std::pair<std::string, std::string>> headers,
      std::string body, std::string content_type = "application/json") const {
    return http(system->server->address, HttpRequest{.method = "POST",
                                                     .target = std::move(target),
                                                     .headers = std::move(headers),
                                                     .body = std::move(body),
                                                     .content_type = std::move(content_type)});
  }

  // The events of Obico's posts stored after row `after`, once every post
  // accepted so far has been handled: a marker post goes through the one
  // worker behind them, and the events stop before it.
  std::vector<Stored> settled_events(std::int64_t after) {
    const std::string marker =
        notification_body("HeaterTargetReached", 9000 + ++markers_, std::nullopt);
    std::string answered;
    // A queue still full refuses the marker with 503: it is sent again.
    EXPECT_TRUE(eventually([&] {
      auto posted = system->post_alert(marker);
      answered = posted ? posted->body : posted.error();
      return posted && posted->status == 202;
    })) << answered;
    std::vector<Stored> events;
    const bool handled = eventually([&] {
      events = stored_events(*system, after);
      return std::ranges::any_of(events, [&](const Stored& e) { return e.raw == marker; });
    });
    EXPECT_TRUE(handled) << "the marker post was never recorded";
    std::erase_if(events, [&](const Stored& e) { return e.source != "obico" || e.raw == marker; });
    return events;
  }

  // The running print the server adopted from the printer.
  std::string active_print() const {
    auto listing = system->api("GET", "/v1/prints");
    if (!listing || listing->status != 200) return {};
    return text_of(listing->json().find("active"));
  }

  // The print's events of `kind` and the raw text of its history answer.
  std::pair<std::vector<Value>, std::string> print_events(const std::string& print_id,
                                                          std::string_view kind) const {
    auto history = system->api("GET", fmt::format("/v1/prints/{}/history?limit=1000", print_id));
    if (!history || history->status != 200) return {};
    std::vector<Value> found;
    const Value answer = history->json();
    if (const Value* events = answer.find("events"); events && events->is_array()) {
      for (const Value& event : events->as_array()) {
        if (text_of(event.find("kind")) == kind) found.push_back(event);
      }
    }
    return {std::move(found), history->body};
  }

  std::unique_ptr<System> system;
  int markers_ = 0;
};

TEST_F(WebhookTest, AFailureAlertIsAcceptedAndSupervisedWithItsPicture) {
  const std::string print_id = active_print();
  ASSERT_FALSE(print_id.empty());
  const std::string image = system->obico->url("/images/alert.png");
  const std::string body = failure_alert_body(7, ObicoPrint{}, image, false, true);
  auto answer = system->post_alert(body);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->body, R"({"accepted":true})");
  EXPECT_TRUE(eventually(
      [&] { return system->obico->requests_to("GET", "/images/alert.png").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return !system->agent.entries("answer").empty(); }, 60s))
      << system->server->child.stderr_text();

  // Once the turn has run, the alert stands once on the print's timeline with
  // its payload's members in name order, its body as raw bytes and the picture
  // it named, fetched once.
  auto [alerts, text] = print_events(print_id, "obico_failure_alert");
  ASSERT_EQ(alerts.size(), 1u) << text;
  EXPECT_EQ(text_of(alerts[0].find("source")), "obico");
  EXPECT_NE(text.find(R"("kind":"obico_failure_alert","payload":{"file_name":"benchy.gcode",)"
                      R"("is_warning":false,"obico_print_id":42,"print_paused":true},"raw":")" +
                      base64(body) + "\""),
            std::string::npos)
      << text;
  auto picture = http_url(system->obico->url("/images/same-picture.png"), {});
  ASSERT_TRUE(picture) << picture.error();
  const Value* stored_image = alerts[0].find("image");
  ASSERT_NE(stored_image, nullptr) << text;
  EXPECT_EQ(text_of(stored_image->find("sha256")), sha256_hex(picture->body));
  EXPECT_EQ(system->obico->requests_to("GET", "/images/alert.png").size(), 1u);
}

TEST_F(WebhookTest, RefusalsOverTheWire) {
  const std::string secret(System::kWebhookSecret);
  const std::string body = notification_body("PrintDone", 7, std::nullopt);
  const std::string long_body =
      notification_body("PrintDone", 7, std::nullopt) + std::string(5000, ' ');
  // What a refused post leaves: its length and digest, and at most 4 KiB of it.
  const auto unread = [](const std::string& posted) {
    const std::size_t kept = std::min<std::size_t>(posted.size(), 4096);
    return fmt::format(
        "{}; its body held {} bytes with the SHA-256 digest {}, of which the first {} "
        "are kept",
        kUnreadSentence, posted.size(), sha256_hex(posted), kept);
  };
  enum class Leaves { kNothing, kItsEvent, kUnreadRecord };
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    Leaves leaves;
  };
  const Case cases[] = {
      {"wrong header beside a right query",
       "?token=" + secret,
       {{"x-halvora-token", "wrong"}},
       body,
       401,
       Leaves::kUnreadRecord},
      {"wrong query alone, a body past 4 KiB",
       "?token=wrong",
       {},
       long_body,
       401,
       Leaves::kUnreadRecord},
      {"empty query token", "?token=", {}, body, 401, Leaves::kUnreadRecord},
      {"repeated token, the header right",
       "?token=" + secret + "&token=" + secret,
       {{"x-halvora-token", secret}},
       body,
       400,
       Leaves::kNothing},
      {"right query alone", "?token=" + secret, {}, body, 202, Leaves::kItsEvent},
      {"unreadable header passed over for the query",
       "?token=" + secret,
       {{"x-halvora-token", "caf\xc3\xa9"}},
       body,
       202,
       Leaves::kItsEvent},
      {"a body past 2 MiB",
       "",
       {{"x-halvora-token", secret}},
       std::string(2 * 1024 * 1024 + 1, ' '),
       413,
       Leaves::kNothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = last_row(*system);
    auto answer = post("/obico/webhook" + c.query, c.headers, c.body);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status) << answer->body;
    if (c.status == 401) {
      EXPECT_EQ(answer->body, kUnauthorized);
    }

    const std::vector<Stored> events = settled_events(before);
    switch (c.leaves) {
      case Leaves::kNothing:
        EXPECT_TRUE(events.empty()) << events.front().kind;
        break;
      case Leaves::kItsEvent:
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, "obico_printer_notification");
        EXPECT_EQ(events[0].raw, c.body);
        break;
      case Leaves::kUnreadRecord:
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, "malformed_external_event");
        EXPECT_FALSE(events[0].has_print);
        EXPECT_EQ(events[0].detail, unread(c.body));
        EXPECT_EQ(events[0].raw, c.body.substr(0, 4096));
        break;
    }
  }
}

// Refused posts are told of in the log with their count: the first at once,
// those after it within a minute (a unit test's shorter interval shows that)
// and, at the latest, by the stop, so that none goes untold.
TEST_F(WebhookTest, EveryRefusedPostIsToldOfByTheStopAtTheLatest) {
  Child& server = system->server->child;
  constexpr std::string_view kRefused = "halvora: warning: the webhook refused ";
  // The posts each line counts, in the order written.
  const auto told = [&] {
    std::vector<int> counts;
    const std::string text = server.stderr_text();
    for (std::size_t at = 0; (at = text.find(kRefused, at)) != std::string::npos;) {
      at += kRefused.size();
      counts.push_back(std::stoi(text.substr(at)));
    }
    return counts;
  };
  for (int n = 0; n < 3; ++n) {
    auto answer = post("/obico/webhook?token=wrong", {}, "{}");
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->status, 401) << answer->body;
  }
  ASSERT_TRUE(eventually([&] { return !told().empty(); })) << server.stderr_text();
  EXPECT_EQ(told(), std::vector<int>{1}) << server.stderr_text();

  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(30s), 0) << server.stderr_text();
  EXPECT_EQ(told(), (std::vector<int>{1, 2})) << server.stderr_text();
  const std::string text = server.stderr_text();
  EXPECT_NE(text.find("halvora: warning: the webhook refused 2 posts that carried no valid shared "
                      "secret"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
}

TEST_F(WebhookTest, ANotificationGivesItsEvent) {
  const std::string print_id = active_print();
  ASSERT_FALSE(print_id.empty());
  struct Case {
    std::string name;
    std::string body;
    std::string payload;  // as the server writes it: members in name order
    bool on_print;
  };
  const Case cases[] = {
      {"of the printing file", notification_body("HeaterTargetReached", 7, ObicoPrint{}),
       R"({"file_name":"benchy.gcode","notification_type":"heater_target","obico_print_id":42})",
       true},
      {"of no print", notification_body("PrintDone", 7, std::nullopt),
       R"({"notification_type":"done"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = last_row(*system);
    auto answer = system->post_alert(c.body);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 202) << answer->body;
    const std::vector<Stored> events = settled_events(before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "obico_printer_notification");
    EXPECT_EQ(events[0].has_print, c.on_print);
    EXPECT_EQ(events[0].raw, c.body);
    if (!c.on_print) {
      EXPECT_EQ(events[0].payload, c.payload);
      continue;
    }
    auto [notifications, text] = print_events(print_id, "obico_printer_notification");
    EXPECT_NE(text.find(R"("kind":"obico_printer_notification","payload":)" + c.payload),
              std::string::npos)
        << text;
  }
}

// A filament change announced by Obico is a signal the printer-wide timeline
// carries, beside the notification itself.
TEST_F(WebhookTest, AFilamentChangeNotificationReachesThePrinterHistory) {
  auto answer = system->post_alert(notification_body("FilamentChange", 7, ObicoPrint{}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 202) << answer->body;
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    auto history = system->api("GET", "/v1/history?kinds=filament_change_signalled");
    seen = history ? history->body : history.error();
    const Value answer = history ? history->json() : Value();
    const Value* events = answer.find("events");
    return events && events->is_array() && events->as_array().size() == 1;
  })) << seen;
}

TEST_F(WebhookTest, AnUnreadableBodyIsRecordedAsMalformed) {
  const std::string not_a_notification = R"({"event":{"type":"printfailure","is_warning":false,)"
                                         R"("print_paused":false},"printer":{"id":7,"name":"p"}})";
  std::string no_image = failure_alert_body(7, ObicoPrint{}, "x");
  no_image.replace(no_image.find(R"(,"img_url":"x")"), 14, "");
  struct Case {
    std::string name;
    std::string content_type;  // empty: none is sent
    std::string body;
    std::string reason_begins;  // inside "the body could not be read ({}); {base64}"
  };
  const Case cases[] = {
      {"not JSON", "text/plain", "spaghetti!", "the body arrived as text/plain and is not JSON: "},
      {"not JSON, of no content type", "", "spaghetti!",
       "the body arrived as no content type and is not JSON: "},
      {"empty", "application/json", "", "the body arrived as application/json and is not JSON: "},
      {"JSON but no object", "application/json", "[]",
       "the body carries no string at /event/type naming its shape)"},
      {"failure spelled in lower case", "application/json", not_a_notification,
       "the body is not a printer notification: unknown variant `printfailure`, expected one of "
       "`PrintStarted`, `PrintDone`, `PrintCancelled`, `PrintPaused`, `PrintResumed`, "
       "`FilamentChange`, `HeaterCooledDown`, `HeaterTargetReached`)"},
      {"alert without its image", "application/json", no_image,
       "the body is not a failure alert: missing field `img_url`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = last_row(*system);
    auto answer = post("/obico/webhook", {{"x-halvora-token", std::string(System::kWebhookSecret)}},
                       c.body, c.content_type);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 202) << answer->body;
    const std::vector<Stored> events = settled_events(before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "malformed_external_event");
    EXPECT_FALSE(events[0].has_print);
    EXPECT_EQ(events[0].raw, c.body);
    EXPECT_TRUE(events[0].detail.starts_with("the body could not be read (" + c.reason_begins))
        << events[0].detail;
    // The reason, then the body's length and digest: never the body again.
    EXPECT_TRUE(events[0].detail.ends_with(fmt::format(
        "); its body held {} bytes with the SHA-256 digest {}, of which the first {} are kept",
        c.body.size(), sha256_hex(c.body), c.body.size())))
        << events[0].detail;
  }
}

constexpr std::uint64_t kBoundMs = 400;

class WebhookQueueTest : public WebhookTest {
 protected:
  void SetUp() override {
    start({.adjust = [](ServerSettings& s) { s.answer_bound_ms = kBoundMs; }});
  }
};

// The worker is held on the printer's job, which it reads for the first
// post's alert, so eight more fill the queue and a tenth finds no room
// within the answer bound.
TEST_F(WebhookQueueTest, APostFindingTheQueueFullIsRefusedAfterTheAnswerBound) {
  System& system = *this->system;
  auto delayed = system.octoprint->control(
      "fail", Value::object({{"delay_ms", 8000}, {"count", 1}, {"method", "GET"},
                             {"path", "/api/job"}}));
  ASSERT_TRUE(delayed && delayed->status == 204) << (delayed ? delayed->body : delayed.error());

  auto first = system.post_alert(failure_alert_body(7, ObicoPrint{}, "http://camera.invalid/x.png"));
  ASSERT_TRUE(first && first->status == 202) << (first ? first->body : first.error());
  std::this_thread::sleep_for(2s);  // the worker takes the first post and waits for the printer

  const std::int64_t before = last_row(system);
  std::vector<std::string> queued;
  for (int post = 2; post <= 9; ++post) {
    SCOPED_TRACE(post);
    queued.push_back(notification_body("PrintDone", post, std::nullopt));
    auto answer = system.post_alert(queued.back());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 202) << answer->body;
  }
  const std::string tenth = notification_body("PrintDone", 10, std::nullopt);
  const auto sent = std::chrono::steady_clock::now();
  auto refused = system.post_alert(tenth);
  const auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body,
            R"({"error":"this ingress could not take the body inside its 400ms answer bound"})");
  EXPECT_GE(waited, std::chrono::milliseconds(kBoundMs));
  EXPECT_LT(waited, std::chrono::milliseconds(kBoundMs) + 5s);

  // Once the printer answers, the worker records the queued posts in the
  // order they came, and nothing of the refused one.
  std::vector<std::string> recorded;
  for (const Stored& event : settled_events(before)) {
    if (event.kind == "obico_printer_notification") recorded.push_back(event.raw);
  }
  EXPECT_EQ(recorded, queued);
}

// Alerts whose picture never comes hold up no other post: each is recorded
// at once, its picture fetched off the worker, and a good alert posted during
// the stall is accepted and supervised while those fetches still wait.
TEST_F(WebhookTest, ADeadImageSourceCostsNoOtherAlert) {
  auto held = system->obico->control("hold", Value::object({{"path", "/images/dead"}}));
  ASSERT_TRUE(held && held->status == 204) << (held ? held->body : held.error());
  std::map<int, int> statuses;
  for (int alert = 1; alert <= 12; ++alert) {
    auto answer = system->post_alert(failure_alert_body(
        7, ObicoPrint{}, system->obico->url(fmt::format("/images/dead-{}.png", alert))));
    statuses[answer ? answer->status : 0] += 1;
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{202, 12}}));
  std::this_thread::sleep_for(1s);
  const std::int64_t before = last_row(*system);
  const std::string good_alert =
      failure_alert_body(7, ObicoPrint{}, system->obico->url("/images/good.png"));
  auto good = system->post_alert(good_alert);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->status, 202) << good->body;
  std::string good_event;
  ASSERT_TRUE(eventually([&] {
    for (const Stored& event : stored_events(*system, before)) {
      if (event.raw == good_alert) good_event = event.id;
    }
    return !good_event.empty();
  })) << "the good alert was never recorded";
  // Its own turn, which the prompt names by the alert's event: a turn on a
  // dead alert would not do.
  EXPECT_TRUE(eventually(
      [&] {
        return std::ranges::any_of(system->agent.entries("start"), [&](const Value& start) {
          return text_of(start.find("prompt")).find(good_event) != std::string::npos;
        });
      },
      60s))
      << system->server->child.stderr_text();
  auto released = system->obico->control("release", Value::object({}));
  ASSERT_TRUE(released && released->status == 204)
      << (released ? released->body : released.error());
}

// Alerts about files the printer is not printing are recorded against no
// print: they open none and start no turn.
TEST_F(WebhookTest, AlertsNamingUnknownPrintsOpenNoPrintAndStartNoTurn) {
  const std::string running = active_print();
  ASSERT_FALSE(running.empty());
  const std::int64_t before = last_row(*system);
  for (int ghost = 1; ghost <= 30; ++ghost) {
    auto answer = system->post_alert(failure_alert_body(
        7, ObicoPrint{.id = 1000 + ghost, .filename = fmt::format("ghost-{}.gcode", ghost)},
        system->obico->url("/images/ghost.png")));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->status, 202) << answer->body;
  }
  const std::vector<Stored> events = settled_events(before);
  ASSERT_EQ(events.size(), 30u);
  for (const Stored& event : events) {
    EXPECT_EQ(event.kind, "obico_failure_alert");
    EXPECT_FALSE(event.has_print);
  }
  auto listing = system->api("GET", "/v1/prints");
  ASSERT_TRUE(listing && listing->status == 200) << (listing ? listing->body : listing.error());
  const Value listed_json = listing->json();
  const Value* prints = listed_json.find("prints");
  ASSERT_TRUE(prints && prints->is_array()) << listing->body;
  ASSERT_EQ(prints->as_array().size(), 1u) << listing->body;
  EXPECT_EQ(text_of(prints->as_array()[0].find("id")), running);
  EXPECT_TRUE(system->agent.entries("start").empty());
  EXPECT_TRUE(system->obico->requests_to("GET", "/images/ghost.png").empty())
      << "no picture is fetched for an alert that names no print";
}

// Garbage with the right secret is kept as garbage without it is: the first
// 4 KiB of each body, at most sixty a minute, whatever the flood.
TEST_F(WebhookTest, AFloodOfAuthenticatedGarbageGrowsTheDatabaseByTheBoundAlone) {
  const auto stored_bytes = [&] {
    std::uintmax_t total = 0;
    for (const char* name : {"halvora.sqlite3", "halvora.sqlite3-wal"}) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(system->settings.state_dir / name, ec);
      if (!ec) total += size;
    }
    return total;
  };
  const std::int64_t before = last_row(*system);
  const std::uintmax_t bytes_before = stored_bytes();
  constexpr int kPosts = 200;
  constexpr std::size_t kBody = 64 * 1024;
  std::string first;
  for (int n = 0; n < kPosts; ++n) {
    std::string body(kBody, static_cast<char>('a' + n % 26));
    if (n == 0) first = body;
    auto answer = post("/obico/webhook",
                       {{"x-halvora-token", std::string(System::kWebhookSecret)}}, body,
                       "text/plain");
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->status, 202) << answer->body;
  }
  const std::vector<Stored> events = settled_events(before);
  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.size(), 60u);
  for (const Stored& event : events) {
    EXPECT_EQ(event.kind, "malformed_external_event");
    EXPECT_FALSE(event.has_print);
    EXPECT_EQ(event.raw.size(), 4096u);
  }
  EXPECT_EQ(events[0].raw, first.substr(0, 4096));
  EXPECT_TRUE(events[0].detail.starts_with(
      "the body could not be read (the body arrived as text/plain and is not JSON: "))
      << events[0].detail;
  EXPECT_TRUE(events[0].detail.ends_with(
      fmt::format("); its body held {} bytes with the SHA-256 digest {}, of which the first 4096 "
                  "are kept",
                  kBody, sha256_hex(first))))
      << events[0].detail;
  // Sixty records of 4 KiB and their pages, far from the 12.5 MiB posted.
  EXPECT_LT(stored_bytes() - std::min(stored_bytes(), bytes_before), 4u * 1024 * 1024);
}

}  // namespace
}  // namespace halvora::e2e
