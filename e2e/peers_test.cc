// The fake peers, the fake agent and the harness, each started as a separate
// program and spoken to the way the server's own adapters speak to the real
// peers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/source.h"
#include "codec/toml.h"
#include "e2e/harness.h"
#include "halvora-obico/vision.h"
#include "halvora-octoprint/client.h"
#include "halvora-octoprint/test_server.h"
#include "halvora-server/start/config.h"
#include "halvora-supervisor-api/assessment.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-tessary/supervisor.h"
#include "tessary-core/domain/normalize.h"
#include "tessary-core/domain/report.h"
#include "tessary-core/domain/structured.h"
#include "tessary-core/domain/usage.h"

namespace halvora::e2e {
namespace {

using codec::Value;
using octoprint::OctoPrintConfig;
using octoprint::OctoPrintPrinter;

// Dereferences what `make` returns without a check, so pass names that `FileName` accepts; a
// rejected one would leave nothing to dereference.
FileName file(std::string name) { return *FileName::make(std::move(name)); }

// Takes a pointer so the result of `find` can be passed straight in. A missing key, a null pointer
// and a value of another type read alike as the empty string, so comparing with non-empty text
// also proves that the key is there.
std::string text_of(const Value* value) {
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Walks one key per step and gives -1 when a step is missing or the end is not a number. The
// quantities checked here are zero or more, so a missing one fails its comparison instead of
// passing by chance: `{"heaters", "bed", "target"}` without a bed gives -1, not 0.
double number_at(const Value& value, std::initializer_list<std::string_view> path) {
  const Value* at = &value;
  for (std::string_view name : path) {
    at = at->find(name);
    if (!at) return -1;
  }
  return at->is_number() ? at->as_number() : -1;
}

// Each test gets a process and a directory of its own, because gtest builds a new fixture for
// every test. What one test orders through `control`, such as files, failures and transition
// times, therefore cannot reach the next.
class FakeOctoPrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_fake_octoprint(dir_);
    // A fatal failure in `SetUp` keeps gtest from running the test body, so the tests may
    // dereference `peer_` without asking whether it started.
    ASSERT_TRUE(started) << started.error();
    peer_.emplace(std::move(*started));
  }

  // The default key is the one the fake expects when it is started without options; a test passes
  // another to be refused. Each call builds a separate adapter, while the printer's state lives in
  // the fake process and is shared by them.
  OctoPrintPrinter printer(std::string key = "octoprint-key") const {
    return OctoPrintPrinter(*OctoPrintConfig::make(peer_->url(), std::move(key)));
  }

  // Declared before `peer_` so that it is destroyed after it: the process is ended first, and only
  // then does the directory it was given go away.
  TempDir dir_;
  std::optional<Peer> peer_;
};

TEST_F(FakeOctoPrintTest, ThePrinterAdapterDrivesAJobThroughItsStates) {
  OctoPrintPrinter port = printer();
  auto idle = port.snapshot();
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_EQ(idle->connection, PrinterState::operational());
  ASSERT_EQ(idle->tools.size(), 1u);
  ASSERT_TRUE(idle->bed);

  // The start has to be finished before the job is read, and before the slower transitions are
  // ordered below, since pausing is accepted only from a print under way.
  ASSERT_TRUE(port.start(file("benchy.gcode")));
  auto job = port.job();
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->state, PrinterState::printing());
  EXPECT_EQ(job->file_name, "benchy.gcode");
  ASSERT_EQ(job->filament.size(), 1u);
  EXPECT_DOUBLE_EQ(job->filament[0].length_mm, 2500.5);

  // Each command passes through the printer's passing state first, which the
  // adapter reads as where it leads: still pausing is paused already. Two
  // seconds of each leave time for the reads of a loaded machine.
  ASSERT_TRUE(peer_->control(
      "transitions", Value::object({{"pausing_s", 2}, {"resuming_s", 2}, {"cancelling_s", 2}})));
  // One row of the walk below. The two strings are the fake's own words for its state, read past
  // the adapter; the two `PrinterState` values are what the adapter must make of them. Keeping
  // both shows on which side a mismatch arose.
  struct Step {
    std::string name;
    std::function<PrinterResult<void>()> command;
    std::string passing;
    PrinterState read_while_passing;
    std::string settled;
    PrinterState read_settled;
  };
  // The order of the rows matters, since each command starts from the state the row before settled
  // in: printing, then paused, then printing again, then operational.
  const Step steps[] = {
      {"pause", [&] { return port.pause(); }, "Pausing", PrinterState::paused(), "Paused",
       PrinterState::paused()},
      {"resume", [&] { return port.resume(); }, "Resuming", PrinterState::printing(), "Printing",
       PrinterState::printing()},
      {"cancel", [&] { return port.cancel(); }, "Cancelling", PrinterState::cancelling(),
       "Operational", PrinterState::operational()},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.command());
    // This and the next three checks must run inside the two seconds of the passing state, so
    // nothing slow belongs between them and the command.
    EXPECT_EQ(text_of(peer_->state().find("state")), step.passing);
    EXPECT_EQ(port.snapshot()->connection, step.read_while_passing);
    EXPECT_EQ(port.job()->state, step.read_while_passing);
    // The refused pause must also leave the transition alone: the next line still expects the
    // state that the step's own command leads to.
    EXPECT_FALSE(port.pause()) << "no command but cancel while it passes";
    // Has to come before the last two reads, as it is what brings the test from the passing state
    // to the settled one. Without it they would still see the passing state, which for cancel
    // reads as cancelling and not as operational.
    EXPECT_EQ(settled_state(*peer_), step.settled);
    EXPECT_EQ(port.snapshot()->connection, step.read_settled);
    EXPECT_EQ(port.job()->state, step.read_settled);
  }

  auto printed = port.printed_files();
  ASSERT_TRUE(printed) << printed.error().message();
  ASSERT_EQ(printed->size(), 1u);
  EXPECT_EQ((*printed)[0].name.text(), "benchy.gcode");
  // The one print was cancelled, and the history counts that as a failure: one start and one
  // cancel give one file with one failure.
  EXPECT_EQ((*printed)[0].failures, 1);
  EXPECT_TRUE((*printed)[0].last_print);
}

TEST_F(FakeOctoPrintTest, AdjustmentsChangeTheVirtualPrinter) {
  OctoPrintPrinter port = printer();
  ASSERT_TRUE(port.start(file("benchy.gcode")));
  ASSERT_TRUE(port.set_feedrate_factor(0.8));
  ASSERT_TRUE(port.set_flowrate_factor(1.05));
  ASSERT_TRUE(port.set_tool_target_c(0, 215));
  ASSERT_TRUE(port.set_bed_target_c(60));
  ASSERT_TRUE(port.set_fan_percent(50));

  // Read from the fake itself, so a wrong unit sent by the adapter cannot be hidden by the same
  // mistake on the way back. The factors arrive as whole percentages: 0.8 becomes 80 and 1.05
  // becomes 105.
  const Value state = peer_->state();
  EXPECT_EQ(number_at(state, {"feedrate_percent"}), 80);
  EXPECT_EQ(number_at(state, {"flowrate_percent"}), 105);
  EXPECT_EQ(number_at(state, {"heaters", "tool0", "target"}), 215);
  EXPECT_EQ(number_at(state, {"heaters", "bed", "target"}), 60);
  // G-code gives fan speed on a scale of 0 to 255. Half of that is 127.5, which is expected as
  // 128.
  EXPECT_EQ(number_at(state, {"fan_pwm"}), 128);
  // The target is read once more through the adapter, which shows that a value it wrote also comes
  // back in its snapshot.
  auto snapshot = port.snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->tools[0].target_c);
  EXPECT_EQ(snapshot->tools[0].target_c->value, 215);
}

TEST_F(FakeOctoPrintTest, FilesCarryTheirAnalysesAndTheirGcode) {
  ASSERT_TRUE(peer_->control(
      "files", Value::object({{"name", "two tools.gcode"},
                              {"filament", Value::object({
                                               {"tool0", Value::object({{"length", 120.0}})},
                                               {"tool1", Value::object({{"length", 80.0}})},
                                           })}})));
  ASSERT_TRUE(
      peer_->control("files", Value::object({{"name", "fresh.gcode"}, {"filament", nullptr}})));
  OctoPrintPrinter port = printer();

  auto two = port.file_facts(file("two tools.gcode"));
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_TRUE(two->filament);
  ASSERT_EQ(two->filament->size(), 2u);
  // Index 1 is the second entry and carries tool number 1, so the number comes from the `tool1`
  // key and the entries are in tool order.
  EXPECT_EQ((*two->filament)[1].tool, 1);
  EXPECT_DOUBLE_EQ((*two->filament)[1].length_mm, 80);
  auto fresh = port.file_facts(file("fresh.gcode"));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->filament) << "a file not analysed yet carries no filament";
  // A file the printer does not have is an error, whereas the unanalysed one above is a success
  // without filament. Callers can tell "not known yet" from "not there".
  EXPECT_FALSE(port.file_facts(file("missing.gcode")));

  // Half-way through the file, the first tool has fed most of its length and
  // the second less than its.
  ASSERT_TRUE(port.start(file("two tools.gcode")));
  auto halfway = peer_->control("progress", Value::object({{"completion", 50}}));
  ASSERT_TRUE(halfway);
  // The byte position is taken from the fake's own answer, not worked out here, so it fits the
  // G-code the fake serves for this file. `extruded_to` then adds up the filament fed before that
  // byte.
  const auto position = static_cast<std::uint64_t>(number_at(halfway->json(), {"filepos"}));
  auto fed = port.extruded_to(file("two tools.gcode"), position);
  ASSERT_TRUE(fed) << fed.error().message();
  ASSERT_FALSE(fed->empty());
  // Half of the file is not half of each tool's filament. At 50 percent the first tool must have
  // fed more than 100 of its 120 mm, where an even split would give 60, so an estimate by
  // proportion would fail here.
  EXPECT_GT((*fed)[0].length_mm, 100);
  EXPECT_LE((*fed)[0].length_mm, 120);
  // The second tool may have fed nothing yet and then has no entry; that counts as 0.0, which is
  // also below 80.
  EXPECT_LT(fed->size() == 2 ? (*fed)[1].length_mm : 0.0, 80);
}

TEST_F(FakeOctoPrintTest, EveryRequestIsLoggedWithItsBodyAndAnswer) {
  OctoPrintPrinter port = printer();
  ASSERT_TRUE(port.start(file("calibration cube.gcode")));
  ASSERT_TRUE(port.pause());
  EXPECT_FALSE(port.start(file("benchy.gcode"))) << "a paused printer selects no other file";

  const auto requests = peer_->requests();
  // The count is exact. The first start makes two requests, a select and then the job command; the
  // pause makes one; the second start makes one, because its select is refused and the adapter
  // stops there. Reading the log adds nothing to it.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(text_of(requests[0].find("path")), "/api/files/local/calibration%20cube.gcode");
  // The file is selected with `print` false and started by a request of its own, which is why a
  // start appears twice in the log.
  EXPECT_EQ(text_of(requests[0].find("body")), R"({"command":"select","print":false})");
  EXPECT_EQ(number_at(requests[0], {"status"}), 204);
  // The `action` is needed because OctoPrint's pause command toggles when it is left out, and a
  // pause sent twice would then resume the print.
  EXPECT_EQ(text_of(requests[2].find("body")), R"({"action":"pause","command":"pause"})");
  EXPECT_EQ(number_at(requests[3], {"status"}), 409);
  const Value* headers = requests[0].find("headers");
  ASSERT_TRUE(headers);
  EXPECT_EQ(text_of(headers->find("x-api-key")), "(withheld)") << "the log keeps no key";
  // The two are the command that started the print and the pause. The refused start never got as
  // far as its job command.
  EXPECT_EQ(peer_->requests_to("POST", "/api/job").size(), 2u);
  // The helper gives -1 for a missing key, so this also proves that the log stamps its entries
  // with a time.
  EXPECT_GT(number_at(requests[3], {"at_ms"}), 0);
}

TEST_F(FakeOctoPrintTest, AKeyItDoesNotKnowIsRefusedAsOctoPrintRefusesIt) {
  OctoPrintPrinter port = printer("someone else's key");
  auto read = port.snapshot();
  ASSERT_FALSE(read);
  // The adapter must name the same cause for both calls although the statuses differ, as the last
  // two lines of the test show: the read is answered 403 and the write 400. Looking for 403 alone
  // would miss the refused write.
  EXPECT_TRUE(std::holds_alternative<PrinterError::CredentialsRefused>(read.error().cause))
      << read.error().message();
  auto write = port.pause();
  ASSERT_FALSE(write);
  EXPECT_TRUE(std::holds_alternative<PrinterError::CredentialsRefused>(write.error().cause))
      << write.error().message();
  // The indexes hold because the refused snapshot gives up after one request, which puts the pause
  // second in the log.
  EXPECT_EQ(number_at(peer_->requests()[0], {"status"}), 403);
  EXPECT_EQ(number_at(peer_->requests()[1], {"status"}), 400);
}

TEST_F(FakeOctoPrintTest, FailsWhenToldAndRecoversAfter) {
  struct Case {
    std::string name;
    Value order;
    // A plain function pointer is enough, since the lambdas below capture nothing and convert to
    // it.
    bool (*failed_as)(const PrinterError&);
  };
  // The orders differ in what they match: the first names a path, the second has no condition, the
  // third names a method. The pause in the loop is a POST to `/api/job`, so each of them applies
  // to it.
  const Case cases[] = {
      {"a status", Value::object({{"status", 500}, {"path", "/api/job"}}),
       [](const PrinterError& e) {
         auto* refused = std::get_if<PrinterError::Refused>(&e.cause);
         return refused && refused->status == 500;
       }},
      {"a hang-up", Value::object({{"hang_up", true}}),
       [](const PrinterError& e) {
         // A dropped connection may show up as no connection or as an answer cut short, depending
         // on when the adapter notices, so both causes are accepted.
         return std::holds_alternative<PrinterError::Unreachable>(e.cause) ||
                std::holds_alternative<PrinterError::Unreadable>(e.cause);
       }},
      {"a conflict for POSTs only", Value::object({{"status", 409}, {"method", "POST"}}),
       [](const PrinterError& e) {
         return std::holds_alternative<PrinterError::InvalidState>(e.cause);
       }},
  };
  OctoPrintPrinter port = printer();
  ASSERT_TRUE(port.start(file("benchy.gcode")));
  // Each round sends the same pause. That works because a failed request leaves the fake printing,
  // so the next round starts from the same state; the pause after the loop is the first to take
  // effect.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(peer_->control("fail", c.order));
    auto failed = port.pause();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(c.failed_as(failed.error())) << failed.error().message();
    EXPECT_EQ(peer_->state().find("state")->as_string(), "Printing")
        << "a failed request changed nothing";
  }
  ASSERT_TRUE(port.pause()) << "each failure is used up by one request";
  EXPECT_EQ(port.snapshot()->connection, PrinterState::paused());

  auto refused = peer_->control("fail", Value::object({{"count", 1}}));
  // `control` holds a value whenever the fake answered, even with a refusal. The status must be
  // checked as well where it matters that an order was accepted.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << "a failure names what to fail with";
}

TEST_F(FakeOctoPrintTest, AClosedConnectionIsAnsweredAsOctoPrintDoes) {
  ASSERT_TRUE(peer_->control("connection", Value::object({{"closed", true}})));
  OctoPrintPrinter port = printer();
  auto snapshot = port.snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // The 409 to the read is not an error for the adapter: it becomes a successful snapshot that
  // says offline. The same closed connection makes the pause below fail with `InvalidState`, since
  // a command cannot be carried out.
  EXPECT_EQ(snapshot->connection, PrinterState::offline());
  EXPECT_EQ(number_at(peer_->requests_to("GET", "/api/printer")[0], {"status"}), 409);
  auto paused = port.pause();
  ASSERT_FALSE(paused);
  EXPECT_TRUE(std::holds_alternative<PrinterError::InvalidState>(paused.error().cause));

  // Opening the connection again with an error text puts the printer in its error state, so this
  // separates a printer in error from one that is offline.
  ASSERT_TRUE(peer_->control("connection",
                             Value::object({{"closed", false}, {"error", "Thermal runaway"}})));
  EXPECT_EQ(port.snapshot()->connection, PrinterState::error());
}

// A test sets how long each passing state lasts, at the start or later; none
// is an instant change.
TEST(FakeOctoPrintStartTest, PassingStatesLastWhatATestSets) {
  // The options make the two transitions differ on purpose: a pause takes no time, so its state is
  // read as settled at once, while a cancel takes three seconds, so its passing state can still be
  // seen after a wait.
  TempDir dir;
  auto peer = start_fake_octoprint(
      dir, {.printing = "benchy.gcode", .pausing_s = 0, .cancelling_s = 3});
  ASSERT_TRUE(peer) << peer.error();
  OctoPrintPrinter port(*OctoPrintConfig::make(peer->url(), "octoprint-key"));
  ASSERT_TRUE(port.pause());
  EXPECT_EQ(text_of(peer->state().find("state")), "Paused");
  ASSERT_TRUE(port.cancel());
  // The wait is a tenth of the three seconds. It gives a cancel that wrongly settles early time to
  // do so, and still leaves more than two seconds for the read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(text_of(peer->state().find("state")), "Cancelling") << "three seconds of it";

  // A negative duration is refused with a 400 answer, where zero is a valid one, as the next order
  // shows.
  auto refused = peer->control("transitions", Value::object({{"resuming_s", -1}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;
  auto set = peer->control("transitions", Value::object({{"cancelling_s", 0}}));
  ASSERT_TRUE(set && set->status == 200);
  // The print must have ended before the next start, so the test waits for the settled state here
  // rather than reading the state once.
  EXPECT_EQ(settled_state(*peer), "Operational");
  // Set later, it holds for the next cancel.
  ASSERT_TRUE(port.start(file("benchy.gcode")));
  ASSERT_TRUE(port.cancel());
  EXPECT_EQ(text_of(peer->state().find("state")), "Operational");
}

TEST(FakeOctoPrintStartTest, CanStartWithAPrintUnderWay) {
  TempDir dir;
  // Started with `printing` set, the fake is already in the middle of a job, so a test needs no
  // select and start requests, and they do not appear in its log. The key replaces the default, so
  // the adapter below must use the same one.
  auto peer = start_fake_octoprint(dir, {.api_key = "k", .tools = 2, .printing = "benchy.gcode"});
  ASSERT_TRUE(peer) << peer.error();
  OctoPrintPrinter port(*OctoPrintConfig::make(peer->url(), "k"));
  auto snapshot = port.snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->connection, PrinterState::printing());
  EXPECT_EQ(snapshot->tools.size(), 2u);
  // A missing start time would read as -1, so this proves there is one without fixing its value.
  EXPECT_GT(number_at(peer->state(), {"started_at"}), 0);
}

// --- Obico -------------------------------------------------------------------------

obico::ObicoVision vision_for(const Peer& peer, std::string_view token) {
  return obico::ObicoVision::make({})->with_api(
      obico::ObicoApi{*WebAddress::make(peer.url()), *obico::AccessToken::make(token)});
}

TEST(FakeObicoTest, AcknowledgesAlertsForItsTokenOnly) {
  TempDir dir;
  auto peer = start_fake_obico(dir, {.token = "tok-1"});
  ASSERT_TRUE(peer) << peer.error();

  auto cleared = vision_for(*peer, "tok-1").clear_detection(Detection{.printer = 7});
  ASSERT_TRUE(cleared) << cleared.error().message();
  // The same request with another token, so that the token is the one thing that can explain the
  // refusal.
  auto refused = vision_for(*peer, "tok-2").clear_detection(Detection{.printer = 7});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("401"), std::string::npos) << refused.error().message();

  const Value state = peer->state();
  const Value* acknowledged = state.find("acknowledged");
  ASSERT_TRUE(acknowledged && acknowledged->is_array());
  // Two requests were sent and both are in the log further down, yet one acknowledgement is kept:
  // the refused request is recorded but changes nothing.
  ASSERT_EQ(acknowledged->as_array().size(), 1u);
  EXPECT_EQ(number_at(acknowledged->as_array()[0], {"printer_id"}), 7);
  EXPECT_EQ(text_of(acknowledged->as_array()[0].find("query")), "alert_overwrite=FAILED");
  const auto logged = peer->requests_to("POST", "/api/v1/printers/7/acknowledge_alert/");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(text_of(logged[0].find("headers")->find("authorization")), "(withheld)");
}

TEST(FakeObicoTest, ServesTheAlertsPicturesAndFailsWhenTold) {
  TempDir dir;
  auto peer = start_fake_obico(dir);
  ASSERT_TRUE(peer) << peer.error();
  auto port = vision_for(*peer, "obico-token");
  auto image = port.fetch_image(*WebAddress::make(peer->url("/images/alert-1.png")));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->content_type, "image/png");
  ASSERT_GE(image->bytes.size(), 8u);
  // A PNG file begins with an eight-byte signature whose second to fourth bytes spell PNG, so
  // bytes 1 up to but not including 4 are compared.
  EXPECT_EQ(std::string(image->bytes.begin() + 1, image->bytes.begin() + 4), "PNG");

  // The path in the order is shorter than the one requested: `/images/` also catches
  // `/images/alert-1.png`. The order is used up by the next fetch, so the last one in this test
  // succeeds again.
  ASSERT_TRUE(peer->control("fail", Value::object({{"status", 503}, {"path", "/images/"}})));
  auto failed = port.fetch_image(*WebAddress::make(peer->url("/images/alert-1.png")));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("503"), std::string::npos) << failed.error().message();
  EXPECT_TRUE(port.fetch_image(*WebAddress::make(peer->url("/images/alert-1.png"))));
}

TEST(ObicoBodiesTest, ReadAsTheVisionAdapterReadsObicosPosts) {
  // No API is given, since `normalize` works on the body alone. The bodies the harness builds are
  // fed to the real adapter directly, so a change to either side that the other does not follow
  // fails here without a server.
  auto port = obico::ObicoVision::make({});
  ASSERT_TRUE(port);
  const std::string alert =
      failure_alert_body(7, {.id = 42, .filename = "benchy.gcode", .started_at = 1765000000},
                         "http://obico/images/a.png",
                         /*is_warning=*/true, /*print_paused=*/false);
  auto read = port->normalize({alert.begin(), alert.end()}, "application/json");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->body.kind.name(), "obico_failure_alert");
  ASSERT_TRUE(read->detection);
  EXPECT_EQ(read->detection->printer, 7);
  EXPECT_TRUE(read->detection->warning);
  ASSERT_TRUE(read->correlation);
  EXPECT_EQ(read->correlation->file_name, "benchy.gcode");
  EXPECT_EQ(read->correlation->provider_print_id, 42);
  EXPECT_TRUE(read->correlation->started_at);
  ASSERT_TRUE(read->image);

  // The print is optional because a notification may arrive without one. The correlation must then
  // be absent too, and not filled with empty values.
  struct Case {
    std::string type;
    std::optional<ObicoPrint> print;
    bool filament_change;
  };
  for (const Case& c :
       {Case{"FilamentChange", ObicoPrint{}, true}, Case{"PrintDone", std::nullopt, false}}) {
    SCOPED_TRACE(c.type);
    const std::string body = notification_body(c.type, 7, c.print);
    // No content type is given here, unlike for the alert above; the body must be readable without
    // one.
    auto notification = port->normalize({body.begin(), body.end()}, std::nullopt);
    ASSERT_TRUE(notification) << notification.error().message();
    EXPECT_EQ(notification->body.kind.name(), "obico_printer_notification");
    EXPECT_EQ(notification->filament_change, c.filament_change);
    EXPECT_EQ(notification->correlation.has_value(), c.print.has_value());
  }
}

TEST(ObicoPosterTest, PostsWithTheSecretInTheHeaderOrTheQuery) {
  using octoprint::testing::answer;
  // The answers are handed out in the order of the requests: 202 for each of the two library calls
  // and 401 for the program. A request added in between would shift them.
  octoprint::testing::TestServer webhook({answer(202, ""), answer(202, ""), answer(401, "")});
  const std::string url =
      "http://127.0.0.1:" + std::to_string(webhook.endpoint().port) + "/obico/webhook";

  auto in_header = post_webhook(url, "s3cret", failure_alert_body(7, {}, "http://x/a.png"));
  ASSERT_TRUE(in_header) << in_header.error();
  EXPECT_EQ(in_header->status, 202);
  auto in_query =
      post_webhook(url, "s 3", notification_body("PrintStarted", 7, ObicoPrint{}), TokenIn::kQuery);
  ASSERT_TRUE(in_query) << in_query.error();

  // The program does the same from a command line.
  auto program = Child::start({.argv = {obico_poster_program().string(), "--url", url, "--token",
                                        "wrong", "--kind", "alert", "--file", "cube.gcode"}});
  ASSERT_TRUE(program) << program.error();
  // The program prints the status, a space and the body of the answer. The body is empty here,
  // which leaves `401 ` and the line break.
  EXPECT_EQ(program->wait(), 1) << "a 401 answer is a failed post";
  EXPECT_EQ(program->stdout_text(), "401 \n");

  const auto requests = webhook.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].line(), "POST /obico/webhook HTTP/1.1");
  EXPECT_NE(requests[0].head.find("x-halvora-token: s3cret"), std::string::npos);
  EXPECT_EQ(requests[1].line(), "POST /obico/webhook?token=s%203 HTTP/1.1");
  // The token goes in one place or the other, so the request that carries it in the query must not
  // have the header as well.
  EXPECT_EQ(requests[1].head.find("x-halvora-token"), std::string::npos);
  auto posted = codec::parse(requests[2].body);
  ASSERT_TRUE(posted);
  EXPECT_EQ(text_of(posted->find("print")->find("filename")), "cube.gcode");
}

// --- The fake agent ----------------------------------------------------------------

constexpr std::string_view kPrintId = "0193a7c2-5b1e-7d4a-9c3f-2e8b6a1d0f47";

// A prompt laid out as the server's turn prompt is.
std::string prompt() {
  return fmt::format(
      "# One supervision turn\n\n## The event\n\n```json\n{{\"kind\": "
      "\"obico_failure_alert\"}}\n```\n\n"
      "## What the supervisor already knows\n\nRun this command and read what it answers:\n\n"
      "```console\nhalvora context --print-id {0}\n```\n\n"
      "```console\n--actor '{{\"agent\":{{\"session_name\":\"print-{0}\"}}}}'\n```\n",
      kPrintId);
}

class FakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands in for `halvora`: echoes its words, and refuses a pause as a
    // policy refusal would.
    halvora_ = dir_ / "halvora";
    // Prints its arguments on stdout and the server address on stderr, so a test can see in the
    // log which words and which environment reached the command. The stream is a temporary and is
    // closed at the end of the statement; Linux refuses to run a file that is still open for
    // writing.
    std::ofstream(halvora_) << "#!/bin/sh\necho \"$@\"\necho \"server $HALVORA_SERVER\" >&2\n"
                               "[ \"$1\" = pause ] && exit 5\nexit 0\n";
    std::filesystem::permissions(halvora_, std::filesystem::perms::owner_all);
    script_ = dir_ / "script";
    log_ = dir_ / "agent.jsonl";
  }

  // Replaces the whole script. The temporary stream is flushed and closed before the function
  // returns, so an agent started next reads the complete text.
  void write_script(std::string_view text) const { std::ofstream(script_) << text; }

  // Runs one turn under the name `claude` and gives back its stdout, with the prompt on stdin. Any
  // ending other than exit 0 becomes an error that holds the status and stderr; tests that need
  // the output of a failed run use `as_tool` instead.
  std::expected<std::string, std::string> turn(std::vector<std::string> args) const {
    args.insert(args.begin(), (agent_bin_dir() / "claude").string());
    auto child = Child::start({.argv = std::move(args),
                               .env = {{"HALVORA_FAKE_AGENT_SCRIPT", script_.string()},
                                       {"HALVORA_FAKE_AGENT_LOG", log_.string()},
                                       {"HALVORA_FAKE_AGENT_HALVORA", halvora_.string()},
                                       {"HALVORA_SERVER", "http://127.0.0.1:9"},
                                       {"HALVORA_CREDENTIAL", "turn-credential"}},
                               .input = prompt()});
    if (!child) return std::unexpected(child.error());
    const auto status = child->wait();
    // `wait` returns an optional that is empty when the process has not ended in time. An empty
    // one also compares unequal to 0, so a hung agent takes this branch and is reported as -1.
    if (status != 0) {
      return std::unexpected(
          fmt::format("the agent exited {}: {}", status.value_or(-1), child->stderr_text()));
    }
    return child->stdout_text();
  }

  struct Answered {
    int status = -1;
    std::string out;
    std::string err;
  };
  // The fake agent started under another tool's name, as the harness library
  // starts that tool, in `working_dir`.
  std::expected<Answered, std::string> as_tool(
      std::string_view tool, std::vector<std::string> args,
      std::optional<std::filesystem::path> working_dir = std::nullopt) const {
    // The program's file name decides which tool the agent plays. Unlike `turn`, this returns a
    // non-zero exit as an ordinary result, because the tests compare the status and stderr of
    // refusals word for word.
    args.insert(args.begin(), (agent_bin_dir() / tool).string());
    auto child = Child::start({.argv = std::move(args),
                               // Its sessions kept in the test's own home, never
                               // where a real tool of the host keeps its own.
                               .env = {{"HALVORA_FAKE_AGENT_SCRIPT", script_.string()},
                                       {"HALVORA_FAKE_AGENT_LOG", log_.string()},
                                       {"HALVORA_FAKE_AGENT_HALVORA", halvora_.string()},
                                       {"HOME", dir_.path().string()},
                                       {"CODEX_HOME", std::nullopt}},
                               .working_dir = std::move(working_dir),
                               .input = prompt()});
    if (!child) return std::unexpected(child.error());
    const auto status = child->wait();
    return Answered{status.value_or(-1), child->stdout_text(), child->stderr_text()};
  }

  // Reads the log file again on each call and keeps the entries of one kind in the order they were
  // written. Call it after the turn has ended; a result taken earlier does not grow.
  std::vector<Value> logged(std::string_view event) const {
    std::vector<Value> found;
    for (Value& entry : read_json_lines(log_)) {
      if (text_of(entry.find("event")) == event) found.push_back(std::move(entry));
    }
    return found;
  }

  TempDir dir_;
  std::filesystem::path halvora_;
  std::filesystem::path script_;
  std::filesystem::path log_;
};

// The arguments of a turn that asks for JSON and names a schema. The answer then carries the
// assessment under `structured_output`, which the tests using this list read.
const std::vector<std::string> kJsonTurn = {"-p",
                                            "--input-format",
                                            "text",
                                            "--permission-mode",
                                            "default",
                                            "--output-format",
                                            "json",
                                            "--json-schema",
                                            "{\"type\":\"object\"}"};

TEST_F(FakeAgentTest, RunsItsScriptAndAnswersWithTheAssessmentAsClaudeCodeDoes) {
  write_script(
      "# the first turn\ncontext\n"
      "pause --print-id {print_id} --actor {actor} --reason 'the first layer lifts'\n"
      "@summary spaghetti on the bed\n@confidence high\n@continue no\n@escalate yes\n");
  auto output = turn(kJsonTurn);
  ASSERT_TRUE(output) << output.error();

  // Read back the way the harness library reads claude-code's answer.
  auto extracted = tessary::normalize::extract(*output, tessary::OutputFormat::kJson);
  ASSERT_TRUE(extracted);
  auto structured = tessary::extract_value(true, extracted->text, *output);
  ASSERT_TRUE(structured);
  auto assessment = codec::from_value(*structured, AgentAssessment::read);
  ASSERT_TRUE(assessment) << assessment.error().text();
  EXPECT_EQ(assessment->summary, "spaghetti on the bed");
  EXPECT_EQ(assessment->confidence, Confidence::kHigh);
  EXPECT_FALSE(assessment->should_continue);
  EXPECT_TRUE(assessment->escalating);
  // `did` lists the commands the agent ran and how they ended. A refused command is reported there
  // and does not fail the turn, which is why `turn` succeeded above.
  EXPECT_NE(assessment->did.find("`halvora pause --print-id"), std::string::npos)
      << assessment->did;
  EXPECT_NE(assessment->did.find("which exited 5"), std::string::npos) << assessment->did;
  EXPECT_TRUE(tessary::signals::extract_session(*output));

  const auto commands = logged("command");
  ASSERT_EQ(commands.size(), 2u);
  // Turns the logged array into a vector so that whole command lines can be compared. Word by
  // word, this shows that the quoted reason and the actor's JSON each stayed a single argument.
  const auto words = [](const Value& entry) {
    std::vector<std::string> out;
    for (const Value& word : entry.find("command")->as_array()) out.emplace_back(word.as_string());
    return out;
  };
  EXPECT_EQ(words(commands[0]),
            (std::vector<std::string>{"halvora", "context", "--print-id", std::string(kPrintId)}));
  EXPECT_EQ(number_at(commands[0], {"status"}), 0);
  EXPECT_EQ(words(commands[1]),
            (std::vector<std::string>{
                "halvora", "pause", "--print-id", std::string(kPrintId), "--actor",
                fmt::format("{{\"agent\":{{\"session_name\":\"print-{}\"}}}}", kPrintId),
                "--reason", "the first layer lifts"}));
  EXPECT_EQ(number_at(commands[1], {"status"}), 5);
  // The address was set in the agent's environment, so finding it in the command's stderr shows
  // that the agent passes its environment on.
  EXPECT_EQ(text_of(commands[1].find("stderr")), "server http://127.0.0.1:9\n");
  const auto starts = logged("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].find("has_credential")->as_bool(), true);
  // The first entry of the log is the start of the turn, and it holds the prompt just as it came
  // in on stdin.
  EXPECT_EQ(std::string(read_json_lines(log_)[0].find("prompt")->as_string()), prompt());
  EXPECT_EQ(read_json_lines(log_)[0].find("credential"), nullptr) << "the log keeps no credential";
}

TEST_F(FakeAgentTest, LaterTurnsTakeTheirOwnSectionInTheSessionTheyResume) {
  // Sections are divided by `---`, one for each turn, and the last is used again when they run
  // out. Four turns on three sections give the default summary, as the first section sets none,
  // then the second section's, then the third's twice.
  write_script("context\n---\n@summary second turn\n---\n@summary every later turn\n");
  std::vector<std::string> summaries;
  std::string session;
  for (int n = 0; n < 4; ++n) {
    std::vector<std::string> args = kJsonTurn;
    // The first turn has no session yet and so starts a new one; the id in its answer is what the
    // later turns resume.
    if (!session.empty()) args.insert(args.end(), {"--resume", session});
    auto output = turn(args);
    ASSERT_TRUE(output) << output.error();
    auto result = codec::parse(*output);
    ASSERT_TRUE(result);
    summaries.push_back(text_of(result->find("structured_output")->find("summary")));
    const std::string id = text_of(result->find("session_id"));
    if (!session.empty()) {
      EXPECT_EQ(id, session) << "a resumed session keeps its id";
    }
    session = id;
  }
  EXPECT_EQ(summaries, (std::vector<std::string>{"the print looks fine", "second turn",
                                                 "every later turn", "every later turn"}));
}

TEST_F(FakeAgentTest, AnswersInEachOutputFormatTheLibraryReads) {
  write_script("context\n@summary all well\n");
  struct Case {
    std::string format;
    tessary::OutputFormat read_as;
  };
  for (const Case& c : {Case{"json", tessary::OutputFormat::kJson},
                        Case{"stream-json", tessary::OutputFormat::kStreamJson},
                        Case{"text", tessary::OutputFormat::kText}}) {
    SCOPED_TRACE(c.format);
    // No schema is given here, so the assessment is looked for in the text of the answer. That way
    // the three formats can go through the same check, including plain text, which has no field
    // for it.
    auto output = turn({"-p", "--input-format", "text", "--output-format", c.format});
    ASSERT_TRUE(output) << output.error();
    auto extracted = tessary::normalize::extract(*output, c.read_as);
    ASSERT_TRUE(extracted);
    auto value = tessary::extract_json(extracted->text);
    ASSERT_TRUE(value) << extracted->text;
    EXPECT_EQ(text_of(value->find("summary")), "all well");
  }
}

TEST_F(FakeAgentTest, CanAnswerBadlyWhenItsScriptSaysSo) {
  // Three ways to go wrong, one for each turn: prose without an assessment and exit 0, a reported
  // error with exit 1, and a bare exit with the status given. None of the turns passes `--resume`,
  // yet each takes the next section, so resuming is not needed to move through the script.
  write_script(
      "@text I am not sure what I see\n---\n@error Not logged in · Please run /login\n---\n@exit "
      "3\n");
  auto plain = turn(kJsonTurn);
  ASSERT_TRUE(plain) << plain.error();
  auto result = codec::parse(*plain);
  ASSERT_TRUE(result);
  // The turn itself succeeded, so a caller has to notice the missing structured answer by itself;
  // the prose is in `result`.
  EXPECT_EQ(result->find("structured_output"), nullptr);
  EXPECT_EQ(text_of(result->find("result")), "I am not sure what I see");

  auto failed = turn(kJsonTurn);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("exited 1"), std::string::npos);
  auto exited = turn(kJsonTurn);
  ASSERT_FALSE(exited);
  EXPECT_NE(exited.error().find("exited 3"), std::string::npos);
}

// Reads a recording of what a real tool printed from the source tree, so the tests need the
// sources at the path compiled into `HALVORA_SOURCE_DIR`.
std::string recorded_output(std::string_view name) {
  return read_file(std::filesystem::path(HALVORA_SOURCE_DIR) /
                   "tessary-core/testdata/agent-output" / name);
}

TEST_F(FakeAgentTest, AnswersAsCodexQwenAndOpencodeAndRefusesASessionItDoesNotKnow) {
  write_script("@summary as another tool\n");
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    tessary::OutputFormat read_as;
    std::string resume_flag;
    std::string not_found;  // what the tool says of a session it does not know
  };
  // The refusals are compared byte for byte and contain the id `gone`, which the loop asks for
  // below; change them together.
  const Case cases[] = {
      {"codex",
       {"exec", "--sandbox", "read-only", "--json", "-", "--skip-git-repo-check"},
       tessary::OutputFormat::kJson,
       "resume",
       "Error: thread/resume: thread/resume failed: no rollout found for thread id gone (code "
       "-32600)\n"},
      {"qwen",
       {"--approval-mode", "plan", "--output-format", "stream-json"},
       tessary::OutputFormat::kStreamJson,
       "--resume",
       "No saved session found with ID gone\n"},
      {"opencode",
       {"run", "--agent", "plan", "--format", "json"},
       tessary::OutputFormat::kJson,
       "--session",
       recorded_output("opencode-resume-notfound-json.stderr")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto fresh = as_tool(c.tool, c.args);
    ASSERT_TRUE(fresh) << fresh.error();
    ASSERT_EQ(fresh->status, 0) << fresh->err;
    auto extracted = tessary::normalize::extract(fresh->out, c.read_as);
    ASSERT_TRUE(extracted) << fresh->out;
    auto value = tessary::extract_json(extracted->text);
    ASSERT_TRUE(value) << extracted->text;
    EXPECT_EQ(text_of(value->find("summary")), "as another tool");
    const auto session = tessary::signals::extract_session(fresh->out);
    ASSERT_TRUE(session) << fresh->out;

    // codex takes `resume ID` after its options, the others a flag.
    const auto resuming = [&](const std::string& id) {
      std::vector<std::string> args = c.args;
      // The position is counted in the codex row: after `exec`, `--sandbox` and `read-only`,
      // giving `exec --sandbox read-only resume ID --json - --skip-git-repo-check`. Adding an
      // option at the front of that row means changing the 3.
      const auto at = c.tool == "codex" ? args.begin() + 3 : args.end();
      args.insert(at, {c.resume_flag, id});
      return as_tool(c.tool, args);
    };
    auto resumed = resuming(*session);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->status, 0) << resumed->err;
    // A resumed session must report the id it was asked for, otherwise a third turn could not find
    // it.
    EXPECT_EQ(tessary::signals::extract_session(resumed->out), session);

    auto unknown = resuming("gone");
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_EQ(unknown->status, 1);
    EXPECT_EQ(unknown->out, "");
    EXPECT_EQ(unknown->err, c.not_found);
    // The library recognises a lost session by the tool's wording, so this ties the fake's
    // messages to what the library understands. Text that only looked similar could pass for
    // another kind of failure.
    const auto failure = tessary::signals::classify_harness_failure(
        tessary::harness_family(c.tool), unknown->out, unknown->err);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, tessary::FailureKind::kSessionNotFound);
  }

  // A section holding `@forget` is a tool that lost its sessions.
  auto started = as_tool("qwen", {"--output-format", "stream-json"});
  ASSERT_TRUE(started) << started.error();
  const auto id = tessary::signals::extract_session(started->out);
  ASSERT_TRUE(id) << started->out;
  // Written after the first turn, so that turn creates a real session and the next one loses it.
  // The id is valid, which sets this apart from the made-up one in the loop.
  write_script("@forget\n");
  auto forgotten = as_tool("qwen", {"--output-format", "stream-json", "--resume", *id});
  ASSERT_TRUE(forgotten) << forgotten.error();
  EXPECT_EQ(forgotten->status, 1);
  EXPECT_EQ(forgotten->err, "No saved session found with ID " + *id + "\n");
}

TEST_F(FakeAgentTest, CodexRefusesADirectoryOutsideAGitRepositoryInItsOwnWords) {
  const std::vector<std::string> args = {"exec", "--sandbox", "read-only", "--json", "-"};
  // Run in the temporary directory, which is not in a git repository. Codex refuses to work there
  // unless told to skip the check, which is also why the codex row of the test before carries that
  // flag.
  auto refused = as_tool("codex", args, dir_.path());
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 1);
  EXPECT_EQ(refused->out, recorded_output("codex-exec-json-untrusted-dir.stdout"));
  EXPECT_EQ(refused->err, recorded_output("codex-exec-json-untrusted-dir.stderr"));

  std::vector<std::string> trusting = args;
  trusting.push_back("--skip-git-repo-check");
  auto ran = as_tool("codex", trusting, dir_.path());
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status, 0) << ran->err;
}

TEST_F(FakeAgentTest, ReplaysWhatARealToolPrinted) {
  // The words after `@replay` are the name of a recording and the exit status. Stdout and stderr
  // come from the files of that name, and the summary above it does not appear in the output.
  write_script("@summary never said\n@replay opencode-run-json 1\n");
  auto replayed = as_tool("opencode", {"run", "--format", "json"});
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ(replayed->status, 1);
  EXPECT_EQ(replayed->out, recorded_output("opencode-run-json.stdout"));
  EXPECT_EQ(replayed->err, recorded_output("opencode-run-json.stderr"));
}

TEST_F(FakeAgentTest, TakesSupervisionTurnsThroughTheHarnessAsClaudeCode) {
  write_script(
      "context\npause --print-id {print_id} --actor {actor} --reason 'spaghetti'\n"
      "@summary spaghetti\n@continue no\n---\n@summary still paused\n");
  const auto schema = dir_ / "assessment-schema.json";
  std::ofstream(schema) << assessment_schema_document();
  auto port = TessarySupervisor::open(SupervisorConfig{
      .state_dir = dir_ / "state",
      .skill_path = write_skill(dir_ / "SKILL.md"),
      .prompt_template_path =
          std::filesystem::path(HALVORA_SOURCE_DIR) / "halvora-tessary/testdata/turn-prompt.md",
      .assessment_schema_path = schema,
      .harness = *HarnessIdentity::make("claude-code"),
      .working_dir = dir_.path(),
      .program = agent_bin_dir() / "claude",
      .environment = {*EnvAssignment::make("HALVORA_FAKE_AGENT_SCRIPT=" + script_.string()),
                      *EnvAssignment::make("HALVORA_FAKE_AGENT_LOG=" + log_.string()),
                      *EnvAssignment::make("HALVORA_FAKE_AGENT_HALVORA=" + halvora_.string())},
      .agent_commands = {*AgentCommand::make("halvora context"),
                         *AgentCommand::make("halvora pause")},
      .turn_timeout_s = 60,
  });
  ASSERT_TRUE(port) << port.error().message();
  const PrintId print = *PrintId::from_str(kPrintId);
  // The same request serves both turns. They belong to one print, so the second is expected to
  // continue the session of the first.
  const TurnRequest request{
      .print_id = print,
      .event = EventRecord{.id = EventId::mint(),
                           .print_id = print,
                           .source = "obico",
                           .received_at = Timestamp::now(),
                           .image = std::nullopt,
                           .body = {*EventKind::from_str("obico_failure_alert"), Value::object({})},
                           .raw = std::nullopt},
      .situation = TurnSituation{},
      .context_command = fmt::format("halvora context --print-id {}", kPrintId),
  };
  const auto access = std::make_shared<FakeTurnAccess>(SocketAddress::v4({127, 0, 0, 1}, 9));

  auto first = (*port)->run_turn(request, access);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->assessment.summary, "spaghetti");
  EXPECT_FALSE(first->assessment.should_continue);
  EXPECT_EQ(first->session.session_name, fmt::format("print-{}", kPrintId));
  const auto commands = logged("command");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(number_at(commands[0], {"status"}), 0);
  EXPECT_EQ(text_of(commands[0].find("stdout")), fmt::format("context --print-id {}\n", kPrintId));
  EXPECT_NE(
      text_of(commands[1].find("stdout"))
          .find(fmt::format(R"(--actor {{"agent":{{"session_name":"print-{}"}}}})", kPrintId)),
      std::string::npos)
      << text_of(commands[1].find("stdout"));
  // The address is the one given to `FakeTurnAccess`, so the supervisor handed the turn's access
  // on to the agent, and the agent to the command.
  EXPECT_EQ(text_of(commands[1].find("stderr")), "server http://127.0.0.1:9\n");

  auto second = (*port)->run_turn(request, access);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->assessment.summary, "still paused");
  EXPECT_TRUE(second->continued);
  const auto starts = logged("start");
  ASSERT_EQ(starts.size(), 2u);
  // The words are joined with spaces so that one search proves two things: the flag is there, and
  // the session id of the first turn follows directly after it.
  std::string argv;
  for (const Value& word : starts[1].find("argv")->as_array())
    argv += std::string(word.as_string()) + " ";
  EXPECT_NE(argv.find("--resume " + text_of(starts[0].find("session_id"))), std::string::npos)
      << argv;
}

// --- The harness itself --------------------------------------------------------------

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(ChildTest, DroppingAChildEndsItsWholeGroup) {
  pid_t leader = -1;
  pid_t grandchild = -1;
  {
    // The shell starts a `sleep` in the background, prints its process id and waits, so it stays
    // alive as the leader of the group. The printed line is how the test learns of the grandchild,
    // which `Child` itself does not know.
    auto child = Child::start({.argv = {"/bin/sh", "-c", "sleep 300 & echo $!; wait"}});
    ASSERT_TRUE(child) << child.error();
    auto line = child->read_line();
    ASSERT_TRUE(line) << line.error();
    leader = child->pid();
    grandchild = std::stoi(*line);
    EXPECT_TRUE(alive(grandchild));
  }
  // The leader is checked at once, since dropping the child must both end it and collect its exit
  // status. The grandchild is not this process's child, so another process collects it, and that
  // may take a moment; hence the wait on the next line.
  EXPECT_FALSE(alive(leader));
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }, 30s))
      << "the grandchild outlived its group";
}

TEST(ChildTest, ReportsExitStatusesAndWhatItWrote) {
  struct Case {
    std::string script;
    int status;
  };
  // A process ended by a signal is reported as a shell would, with 128 plus the signal's number.
  // SIGTERM is 15, so the second case expects 143.
  for (const Case& c :
       {Case{"echo out; echo err >&2; exit 4", 4}, Case{"kill -TERM $$", 128 + SIGTERM}}) {
    SCOPED_TRACE(c.script);
    auto child = Child::start({.argv = {"/bin/sh", "-c", c.script}});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait(), c.status);
  }
  auto child =
      Child::start({.argv = {"/bin/sh", "-c",
                             "cat; echo note >&2; echo 'halvora is serving on 127.0.0.1:1' >&2"},
                    .env = {{"HOME", std::nullopt}},
                    .input = "from stdin\n"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->read_line(), "from stdin");
  // Waits for the line that starts with the given text and returns what follows it. The `note`
  // line written before it must be skipped, as a server may log other things before it says where
  // it serves.
  EXPECT_EQ(child->await_stderr("halvora is serving on "), "127.0.0.1:1");
  EXPECT_FALSE(child->read_line(1s)) << "no second line ever comes";

  // Writes nothing and does not end, so both calls must come back empty when their time is up.
  // Dropping the child at the end of the test ends the sleep.
  auto silent = Child::start({.argv = {"/bin/sleep", "300"}});
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->read_line(50ms));
  EXPECT_FALSE(silent->wait(50ms));
}

// The process id is kept outside the scope, as the peer is gone when it is checked. The check does
// not wait: the process must be dead and collected by the time the peer's destructor returns.
TEST(ChildTest, APeerLeavesNoProcessBehind) {
  pid_t pid = -1;
  {
    TempDir dir;
    auto peer = start_fake_octoprint(dir);
    ASSERT_TRUE(peer) << peer.error();
    pid = peer->child.pid();
    ASSERT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid));
}

TEST(FakeAgentSetupTest, TheServersEnvironmentFindsTheFakeAgentAsClaudeCode) {
  TempDir dir;
  const FakeAgent agent = fake_agent_in(dir, "context\n");
  // The name is given without a path, so it is found through the environment the fake agent
  // supplies, in the way a server started with that environment would find it.
  auto claude = Child::start({.argv = {"claude", "--version"}, .env = agent.environment()});
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ(claude->wait(), 0);
  EXPECT_EQ(claude->stdout_text(), "2.1.0 (Claude Code)\n");
  EXPECT_EQ(read_file(agent.script), "context\n");
  // Asking for the version is not a turn, so it must not be logged as one; a test that counts
  // starts would otherwise be off by one.
  EXPECT_TRUE(agent.entries("start").empty());
}

// An agent killed after its request, before it read the answer: the sink
// serves the next one, and the test goes on.
TEST(FakeAgentSetupTest, TheSinkOutlivesAnAgentThatHangsUpBeforeItsAnswer) {
  TempDir dir;
  const FakeAgent agent = fake_agent_in(dir, "a script\n");
  // Speaks to the sink as an agent does: it connects, sends the name of what it wants and reads
  // until the sink closes. With false it closes right after sending. The flag stands last in the
  // condition, so the request is sent in both cases.
  const auto ask = [&](bool wait_for_answer) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is left free, so the path stays terminated. A longer
    // path would be cut off and the connection would fail, so the directory's path has to be
    // short.
    std::strncpy(address.sun_path, agent.sink.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, "script", 6, MSG_NOSIGNAL) == 6 && wait_for_answer) {
      ::shutdown(fd, SHUT_WR);
      // Reads until the other side closes, since a stream socket may deliver the answer in pieces.
      char buffer[256];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    }
    ::close(fd);  // the sink reads its end, then writes to a closed socket
    return answer;
  };
  // Three in a row, so that a sink which survives one broken connection but not the following ones
  // is also caught. The full request afterwards proves that it still answers.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(false), "");
  EXPECT_EQ(ask(true), "a script\n");
}

TEST(RunHalvoraTest, RunsTheCommandWithTheClientSettingsGiven) {
  // Asking for the version needs no server, so the address need not lead anywhere and no
  // credential is given.
  auto version = run_halvora({"--version"}, "http://127.0.0.1:9", std::nullopt);
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->status, 0);
  EXPECT_TRUE(version->out.starts_with("halvora ")) << version->out;
}

TEST(ServerConfigTest, WritesEveryKeyGivenAndLeavesOutWhatIsNot) {
  TempDir dir;
  ServerSettings settings{.state_dir = dir / "state",
                          .octoprint_url = "http://127.0.0.1:5000",
                          .skill_path = write_skill(dir / "SKILL.md")};
  const std::string minimal = server_config_toml(settings);
  EXPECT_EQ(minimal.find("[obico]"), std::string::npos);
  EXPECT_EQ(minimal.find("[api]"), std::string::npos);
  // The allowed ranges were not set above, so this is a default of `ServerSettings`, and it is
  // written even into the smallest configuration.
  EXPECT_NE(minimal.find("\"tool_target:0\" = { min = 0.0, max = 260.0 }"), std::string::npos)
      << minimal;

  settings.obico_url = "http://127.0.0.1:6000";
  settings.obico_access_token = "t";
  // Holds both characters that a TOML string must escape. `say "hi"\` is to be written as `"say
  // \"hi\"\\"`; without the escapes the string would end early, or its closing quote would be
  // swallowed.
  settings.api_credential = "say \"hi\"\\";
  settings.spools_buffer_percent = 12;
  settings.observation_interval_s = 1;
  const auto written = write_server_config(dir / "config.toml", settings);
  const std::string text = read_file(written);
  auto document = codec::TomlDocument::parse(text);
  ASSERT_TRUE(document) << document.error().text() << "\n" << text;
  EXPECT_NE(text.find("credential = \"say \\\"hi\\\"\\\\\""), std::string::npos) << text;
  // The percentage was set as the whole number 12 and is written with a decimal point, while the
  // interval below stays an integer. TOML keeps the two types apart.
  EXPECT_NE(text.find("buffer_percent = 12.0"), std::string::npos);
  EXPECT_NE(text.find("observation_interval_s = 1\n"), std::string::npos);
  // The mask leaves just the permission bits, and the result must be exactly read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(std::filesystem::status(written).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
      << "it holds the keys and secrets";
}

TEST(ServerConfigTest, TheServerAcceptsWhatTheHarnessWrites) {
  TempDir dir;
  const std::filesystem::path prompt = dir / "turn-prompt.md";
  std::filesystem::copy_file(
      std::filesystem::path(HALVORA_SOURCE_DIR) / "halvora-tessary/testdata/turn-prompt.md",
      prompt);
  struct Case {
    std::string name;
    ServerSettings settings;
  };
  // The first row writes the skill file and the second merely names it. This relies on the rows
  // being built in order, which C++ guarantees for a braced list.
  const Case cases[] = {
      {"the least",
       {.state_dir = dir / "least",
        .octoprint_url = "http://127.0.0.1:5000",
        .skill_path = write_skill(dir / "SKILL.md")}},
      {"every key",
       {.state_dir = dir / "every",
        .listen = "[::1]:0",
        .octoprint_url = "http://127.0.0.1:5000/octo",
        .octoprint_api_key = "k",
        .octoprint_fan = "absent",
        .agent_min_interval_s = 30,
        .model = "a-model",
        .skill_path = dir / "SKILL.md",
        .prompt_template_path = prompt,
        .observation_interval_s = 5,
        .answer_bound_ms = 4999,
        .api_credential = "an operator's credential",
        .api_credential_verifier = "sha256:" + std::string(64, 'a'),
        .camera_snapshot_url = "http://127.0.0.1:3334/snapshot.png",
        .obico_url = "http://127.0.0.1:3334",
        .obico_access_token = "t",
        .spools_preflight = "warn",
        .spools_buffer_percent = 12,
        .spools_buffer_min_g = 0,
        .spools_analysis_wait_seconds = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = write_server_config(dir / (c.name + ".toml"), c.settings);
    // Uses the server's own loader, so a key the harness misspells or writes with the wrong type
    // shows up here and not in a test that starts a server.
    auto loaded = halvora_server::ServerConfig::load(file);
    ASSERT_TRUE(loaded) << loaded.error().message() << "\n" << server_config_toml(c.settings);
    EXPECT_EQ(loaded->skill_path, c.settings.skill_path);
    EXPECT_EQ(loaded->safety.allowed.size(), c.settings.allowed.size());
    EXPECT_EQ(loaded->obico.has_value(), c.settings.obico_url.has_value());
  }
}

TEST(SampleConfigTest, IsTomlAndExplainsEveryKey) {
  const std::filesystem::path sample =
      std::filesystem::path(HALVORA_SOURCE_DIR) / "e2e/demo/config.toml";
  const std::string text = read_file(sample);
  auto document = codec::TomlDocument::parse(text);
  ASSERT_TRUE(document) << document.error().text();
  // Every key the server reads; those of the tables read whole, by hand.
  std::vector<std::string> keys = halvora_server::config::keys();
  // A known key of a nested table, checked first so that an empty or shallow list of keys cannot
  // make the loop pass without testing anything.
  ASSERT_NE(std::ranges::find(keys, "supervisor.agent_user"), keys.end());
  // These two are tables without fixed keys in the list, so they are taken out. The keys of
  // `safety` are added by hand below, and `notify` has its own check at the end.
  std::erase_if(keys, [](const std::string& key) { return key == "safety" || key == "notify"; });
  keys.insert(keys.end(), {"safety.agent_min_interval_s", "safety.allowed", "safety.actions"});
  // Optional keys without a sensible sample value are shown commented out.
  for (std::string_view key : keys) {
    SCOPED_TRACE(key);
    const std::size_t dot = key.rfind('.');
    // The last part of the dotted key: `supervisor.agent_user` gives `agent_user`, and a key
    // without a dot is taken whole.
    const std::string name(key.substr(dot == std::string_view::npos ? 0 : dot + 1));
    const auto* node = document->root().at_path(key).node();
    // Where the key is written: its table's header, or its line in its table.
    std::string needle = fmt::format("\n{}{} = ", node ? "" : "# ", name);
    std::size_t from = 0;
    if (node && node->is_table()) {
      needle = "\n[" + std::string(key) + "]";
    } else if (dot != std::string_view::npos) {
      // The search starts at the header of the key's own table, as a key of the same name may
      // stand in an earlier one.
      from = text.find("\n[" + std::string(key.substr(0, dot)) + "]");
      ASSERT_NE(from, std::string::npos) << "no table for it";
    }
    const std::size_t at = text.find(needle, from);
    ASSERT_NE(at, std::string::npos) << "neither set nor shown commented out";
    // Each key is explained by the comment just above it.
    const std::size_t line_before = text.rfind('\n', at - 1);
    EXPECT_EQ(text.substr(line_before + 1, 1), "#") << "no comment above it";
  }
  EXPECT_NE(text.find("\n# [[notify]]\n"), std::string::npos) << "no [[notify]] table shown";
}

TEST(SampleConfigTest, TheServerAcceptsItPointedAtAStateDirectoryAndSkillOfItsOwn) {
  TempDir dir;
  std::string text = read_file(std::filesystem::path(HALVORA_SOURCE_DIR) / "e2e/demo/config.toml");
  // As scripts/demo points it elsewhere.
  const auto replace_line = [&](std::string_view key, const std::string& value) {
    const std::size_t at = text.find("\n" + std::string(key) + " = ");
    ASSERT_NE(at, std::string::npos) << key;
    // `at` is the line break before the key, so the text from `at + 1` up to the next line break
    // is replaced and both breaks stay. The rest of the sample keeps its lines.
    text.replace(at + 1, text.find('\n', at + 1) - at - 1, std::string(key) + " = " + value);
  };
  replace_line("state_dir", toml_string((dir / "state").string()));
  replace_line("skill_path", toml_string(write_skill(dir / "SKILL.md").string()));
  // The text is parsed from memory; no file is written to the path passed along with it.
  auto loaded = halvora_server::ServerConfig::parse(text, dir / "config.toml");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->listen.port(), 8420);
  EXPECT_EQ(loaded->harness.text(), "claude-code");
  EXPECT_TRUE(loaded->credential);
  EXPECT_TRUE(loaded->obico);
  // An untouched sample links its messages nowhere.
  EXPECT_FALSE(loaded->public_url);
}

// Left as they are, the sample's placeholders keep the server from starting
// (the package installs the sample): each one is recognised.
TEST(SampleConfigTest, EachOfItsPlaceholdersIsRecognised) {
  TempDir dir;
  std::string text = read_file(std::filesystem::path(HALVORA_SOURCE_DIR) / "e2e/demo/config.toml");
  // The two paths are replaced as in the test before, because the sample's own need not exist
  // here. The placeholders are left alone, since they are what this test is about.
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"state_dir", toml_string((dir / "state").string())},
                                   {"skill_path", toml_string(write_skill(dir / "SKILL.md").string())}}) {
    const std::size_t at = text.find("\n" + key + " = ");
    ASSERT_NE(at, std::string::npos) << key;
    text.replace(at + 1, text.find('\n', at + 1) - at - 1, key + " = " + value);
  }
  auto loaded = halvora_server::ServerConfig::parse(text, dir / "config.toml");
  ASSERT_TRUE(loaded) << loaded.error().message();
  const std::vector<std::string_view> placeholders = {"octoprint.api_key", "ingress.shared_secret",
                                                      "api.credential", "obico.access_token"};
  // Parsing accepts the placeholders, and this separate call reports them. The lists are compared
  // whole and in order, so a placeholder added to the sample and recognised by the server must be
  // added here too.
  EXPECT_EQ(halvora_server::untouched_placeholders(*loaded), placeholders);
}

}  // namespace
}  // namespace halvora::e2e
