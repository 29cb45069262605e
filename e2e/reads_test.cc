// The reads of the running server over real HTTP: the listing's adoption, a
// print's status and context, looks that wait for alerts (and what becomes
// of an alert whose look lost its client), the histories and their paging,
// the spools' lines at a glance and the filament preflight.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/source.h"
#include "e2e/harness.h"

namespace halvora::e2e {
namespace {

using codec::Value;
using Clock = std::chrono::steady_clock;

// A null pointer or a value that is not a string gives the empty string, so the result of find can
// be passed in unchecked. An absent member and an empty one therefore look alike: a test that must
// tell them apart checks the pointer itself.
std::string text_of(const Value* value) {
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The member at a path of names; none when any step is missing.
const Value* member(const Value& value, std::initializer_list<std::string_view> path) {
  // The result points into the given value, so that value must outlive it. A temporary from json()
  // lasts to the end of its statement, which is enough when text_of copies the string there.
  const Value* at = &value;
  for (std::string_view name : path) {
    // A step into a string, number or array counts as missing, like an absent name, so find is
    // called on objects alone.
    at = at->is_object() ? at->find(name) : nullptr;
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The elements are copied, so the result may outlive the parsed answer it came from. A missing
// member, one that is no array and an empty array all give an empty vector, hence the size checks
// in the tests.
std::vector<Value> array_of(const Value* value) {
  if (value == nullptr || !value->is_array()) return {};
  return std::vector<Value>(value->as_array().begin(), value->as_array().end());
}

// An event without an id keeps its place as an empty string, so the positions still match those of
// the events.
std::vector<std::string> ids_of(const std::vector<Value>& events) {
  std::vector<std::string> ids;
  for (const Value& event : events) ids.push_back(text_of(event.find("id")));
  return ids;
}

// The names of the members of the objects at `depth` (1: the answer's own),
// in the order the text writes them: the parsed value keeps no order.
std::vector<std::string> member_names(std::string_view text, int depth = 1) {
  // Scans the text once, remembering the last string read, and takes it for a name when a colon
  // follows at the wanted level. For {"context":{"print":1}} depth 1 gives context and depth 2
  // gives print. Brackets of arrays count as levels too, so an object inside a member's array is
  // two levels further down, not one.
  std::vector<std::string> names;
  std::string last;
  int level = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Consumes the whole string here, so braces, brackets and colons inside a value never reach
    // the level count below.
    if (c == '"') {
      std::string string;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // The character after a backslash is taken as it stands, so an escaped quote does not end
        // the string. Escapes are not decoded, which matters only for names that contain them.
        if (text[i] == '\\') ++i;
        if (i < text.size()) string += text[i];
      }
      last = std::move(string);
    } else if (c == '{' || c == '[') {
      ++level;
    } else if (c == '}' || c == ']') {
      --level;
    } else if (c == ':' && level == depth) {
      // Outside strings JSON has a colon only after a name, so the last string is that name; a
      // string value read earlier has been overwritten by then.
      names.push_back(last);
    }
  }
  return names;
}

using Names = std::vector<std::string>;

// Fixture for one running server and the fakes around it. Starting is left to each test, as some
// need an idle printer or an agent script. The helpers all go through system_, which is null until
// start has succeeded. Those that return a value use EXPECT, because gtest's ASSERT works only in
// functions returning void.
class ReadsTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this function only, not the test that called it. Callers wrap the call
  // in ASSERT_NO_FATAL_FAILURE, or they would go on with a null system_.
  void start(SystemOptions options = {}) {
    auto started = System::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    system_ = std::move(*started);
  }

  // Only a request that got no answer at all is a failure here, and it yields a default
  // HttpAnswer. An HTTP error status is passed through, since some tests expect a 404 or a 400.
  HttpAnswer call(std::string_view method, const std::string& target,
                  const std::optional<Value>& body = {}) const {
    auto answer = system_->api(method, target, body);
    EXPECT_TRUE(answer) << method << " " << target << ": " << answer.error();
    return answer ? std::move(*answer) : HttpAnswer{};
  }
  HttpAnswer get(const std::string& target) const { return call("GET", target); }

  // The print the printer is running, adopted by the listing if need be.
  std::string active_print() const {
    // Reading the listing is what makes the server adopt a running job, so this call may change
    // its state. With an idle printer there is no active member and the expectation below fails.
    const HttpAnswer listing = get("/v1/prints");
    const std::string active = text_of(listing.json().find("active"));
    EXPECT_FALSE(active.empty()) << listing.status << " " << listing.body;
    return active;
  }

  // The print's events, newest first.
  std::vector<Value> history(const std::string& print) const {
    // 1000 is the largest limit this read accepts; a print with more events would lose its oldest
    // ones here.
    return array_of(get(fmt::format("/v1/prints/{}/history?limit=1000", print)).json().find("events"));
  }
  // Filters on this side and keeps the order, so index 0 is the newest event of that kind.
  std::vector<Value> events_of(const std::string& print, std::string_view kind) const {
    std::vector<Value> found;
    for (Value& event : history(print)) {
      if (text_of(event.find("kind")) == kind) found.push_back(std::move(event));
    }
    return found;
  }

  // Registers a spool as the operator and gives its id.
  std::string register_spool(const std::string& name, double initial_g,
                             std::optional<double> remaining_g = std::nullopt) const {
    Value body = Value::object({{"name", name},
                                {"material", "PLA"},
                                {"initial_g", initial_g},
                                {"reason", "a new spool on the shelf"},
                                {"actor", "operator"}});
    // Without a remaining weight the member is left out altogether, not sent as null.
    if (remaining_g) body.as_object().insert_or_assign("remaining_g", *remaining_g);
    const HttpAnswer answer = call("POST", "/v1/spools/actions/register_spool", body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return text_of(member(answer.json(), {"spool", "id"}));
  }

  ::testing::AssertionResult post_alert(std::string_view image) const {
    // Each alert names the same print and the file benchy.gcode, which is also the running job's;
    // only the picture differs between calls. Returning an AssertionResult lets the caller choose
    // between ASSERT and EXPECT and still see the reason.
    auto posted = system_->post_alert(
        failure_alert_body(7, {.id = 42, .filename = "benchy.gcode"}, system_->obico->url(image)));
    if (!posted) return ::testing::AssertionFailure() << posted.error();
    if (posted->status != 202) {
      return ::testing::AssertionFailure() << "the webhook answered " << posted->status << " "
                                           << posted->body;
    }
    return ::testing::AssertionSuccess();
  }

  // Waits for the fake agent to have logged `count` entries of `event`.
  ::testing::AssertionResult agent_logged(std::string_view event, std::size_t count) const {
    // The count is a total since the agent's log began, not the number of new entries, so a test
    // asks for 1, then 2. More entries than that also satisfy it; tests that need an exact number
    // check the size afterwards.
    if (eventually([&] { return system_->agent.entries(event).size() >= count; }, 60s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the fake agent logged fewer than " << count << " "
                                         << event << " entries; the server wrote: "
                                         << system_->server->child.stderr_text();
  }

  std::unique_ptr<System> system_;
};

// Starts with an idle printer, gives it a job, then lists twice. The first listing must adopt the
// job, and the second must show the same print without recording another start.
TEST_F(ReadsTest, TheListingAdoptsARunningJobOnce) {
  ASSERT_NO_FATAL_FAILURE(start({.octoprint = {.printing = std::nullopt}}));
  HttpAnswer listing = get("/v1/prints");
  ASSERT_EQ(listing.status, 200) << listing.body;
  EXPECT_EQ(listing.body, R"({"prints":[]})") << "an idle printer has nothing to adopt";

  // The job is put on the fake OctoPrint directly, so the server learns of it only by asking.
  auto started = system_->octoprint->control(
      "job", Value::object({{"file", "benchy.gcode"}, {"state", "Printing"}}));
  ASSERT_TRUE(started && started->status < 300) << (started ? started->body : started.error());
  std::string adopted;
  for (const char* listing_name : {"the first listing", "the second listing"}) {
    SCOPED_TRACE(listing_name);
    listing = get("/v1/prints");
    ASSERT_EQ(listing.status, 200) << listing.body;
    EXPECT_EQ(member_names(listing.body), (Names{"prints", "active"}));
    const Value answer = listing.json();
    const std::vector<Value> prints = array_of(answer.find("prints"));
    ASSERT_EQ(prints.size(), 1u) << listing.body;
    EXPECT_EQ(text_of(prints[0].find("file_name")), "benchy.gcode");
    const std::string active = text_of(answer.find("active"));
    EXPECT_EQ(text_of(prints[0].find("id")), active);
    // The first pass stores the id and so compares it with itself; the second pass is the real
    // check that the id has stayed the same.
    if (adopted.empty()) adopted = active;
    EXPECT_EQ(active, adopted);
  }
  const std::vector<Value> starts = events_of(adopted, "print_started");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(text_of(starts[0].find("source")), "system");
}

TEST_F(ReadsTest, StatusAndContextOfAnUnknownAndOfAKnownPrint) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string print = active_print();
  // An id that belongs to no print here. Both reads must refuse it with the same status and the
  // same body.
  const std::string unknown = "0190f3a4-1c2d-7e5f-8a9b-0c1d2e3f4a5b";
  for (const char* read : {"status", "context"}) {
    SCOPED_TRACE(read);
    const HttpAnswer answer = get(fmt::format("/v1/prints/{}/{}", unknown, read));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, R"({"error":"there is no print )" + unknown + R"("})");
  }

  // Never supervised, never pictured, no manifest: those members are left out.
  const HttpAnswer status = get(fmt::format("/v1/prints/{}/status", print));
  ASSERT_EQ(status.status, 200) << status.body;
  // Comparing the whole list of names shows that the optional members are absent, and also fixes
  // the order in which the answer writes the others.
  EXPECT_EQ(member_names(status.body), (Names{"print", "printer", "job", "interventions"}));
  const Value read = status.json();
  EXPECT_EQ(text_of(member(read, {"print", "id"})), print);
  EXPECT_EQ(text_of(member(read, {"job", "file_name"})), "benchy.gcode");
  EXPECT_EQ(codec::compact(*read.find("interventions")), "[]");

  const HttpAnswer context = get(fmt::format("/v1/prints/{}/context", print));
  ASSERT_EQ(context.status, 200) << context.body;
  EXPECT_EQ(member_names(context.body), (Names{"context"}));
  EXPECT_EQ(member_names(context.body, 2),
            (Names{"print", "printer", "job", "bounds", "interventions", "recent_events"}));
  const Value document = context.json();
  EXPECT_EQ(text_of(member(document, {"context", "print", "id"})), print);
  const std::vector<Value> recent = array_of(member(document, {"context", "recent_events"}));
  ASSERT_FALSE(recent.empty());
  // The oldest event comes last, and this print is so new that the list still reaches back to its
  // start.
  EXPECT_EQ(text_of(recent.back().find("kind")), "print_started");
}

// A look's answer with the time from just before the request until it was answered, including any
// alert posted meanwhile.
struct Looked {
  HttpAnswer answer;
  Clock::duration took{};
};

// The operator's looks while a turn holds the print: the turn's agent waits
// for a file per turn, so each turn lasts until the test lets it end.
class LookTest : public ReadsTest {
 protected:
  // The script can be written only after the start, since its paths lie in the system's directory,
  // and it must be there before the first alert starts a turn. A fatal failure here keeps gtest
  // from running the test body.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start());
    print_ = active_print();
    system_->agent.write_script(fmt::format("@await {}\n---\n@await {}\n", end_of(0).string(),
                                            end_of(1).string()));
  }

  // Turns count from 0. The script and let_turn_end both take the path from here, so the agent
  // waits for the very file the test writes.
  std::filesystem::path end_of(int turn) const {
    return system_->dir / fmt::format("turn-{}-may-end", turn);
  }
  void let_turn_end(int turn) const { std::ofstream(end_of(turn)) << "\n"; }

  // A look with `wait_s`, and an alert posted `alert_after` into it.
  Looked look(std::uint32_t wait_s, std::optional<std::chrono::milliseconds> alert_after,
              std::string_view image = "") const {
    const auto began = Clock::now();
    // The request blocks for as long as the look waits, so it runs on a thread of its own while
    // this one posts the alert. The lambda refers to locals, which is sound because get() below
    // waits for it before they go.
    auto looking = std::async(std::launch::async, [&] {
      return system_->api("GET", fmt::format("/v1/prints/{}/look?wait_s={}", print_, wait_s));
    });
    if (alert_after) {
      std::this_thread::sleep_for(*alert_after);  // the moment the alert is posted, not a check
      EXPECT_TRUE(post_alert(image));
    }
    auto answer = looking.get();
    const auto took = Clock::now() - began;
    EXPECT_TRUE(answer) << answer.error();
    return {answer ? std::move(*answer) : HttpAnswer{}, took};
  }

  std::string print_;
};

TEST_F(LookTest, ALookWakesOnAnAlertAndOtherwiseAnswersAtItsBound) {
  ASSERT_TRUE(post_alert("/images/alert-1.png"));
  // Once the agent has started, the first alert belongs to the running turn. Without this wait the
  // quiet look below could begin before that turn does.
  ASSERT_TRUE(agent_logged("start", 1));

  const Looked quiet = look(2, std::nullopt);
  ASSERT_EQ(quiet.answer.status, 200) << quiet.answer.body;
  // The lower bound shows that the look waited its full 2 s; the upper one is wide, to allow for a
  // slow machine.
  EXPECT_GE(quiet.took, 2s);
  EXPECT_LT(quiet.took, 20s);
  const Value nothing = quiet.answer.json();
  EXPECT_EQ(nothing.find("arrived"), nullptr) << quiet.answer.body;
  EXPECT_EQ(text_of(member(nothing, {"event", "kind"})), "camera_look");
  EXPECT_EQ(codec::compact(*member(nothing, {"event", "payload", "waited_s"})), "2");

  // Long bounds show that the alert, not the bound, ends the wait.
  const Looked woken = look(90, 1s, "/images/alert-2.png");
  ASSERT_EQ(woken.answer.status, 200) << woken.answer.body;
  EXPECT_LT(woken.took, 30s);
  const std::vector<Value> arrived = array_of(woken.answer.json().find("arrived"));
  ASSERT_EQ(arrived.size(), 1u) << woken.answer.body;
  EXPECT_EQ(text_of(arrived[0].find("kind")), "obico_failure_alert");
  const std::string alert = text_of(arrived[0].find("id"));

  // The operator's look took nothing: the alert drives the next turn.
  let_turn_end(0);
  ASSERT_TRUE(agent_logged("start", 2));
  EXPECT_NE(text_of(system_->agent.entries("start")[1].find("prompt")).find(alert),
            std::string::npos);

  // The second turn now holds alert 2, so this look must report alert 3 alone: one arrival, with a
  // different id.
  const Looked shown = look(2, 1s, "/images/alert-3.png");
  ASSERT_EQ(shown.answer.status, 200) << shown.answer.body;
  const std::vector<Value> later = array_of(shown.answer.json().find("arrived"));
  ASSERT_EQ(later.size(), 1u) << shown.answer.body;
  EXPECT_NE(text_of(later[0].find("id")), alert);
  // Releases the second turn's agent from its wait before the system is torn down.
  let_turn_end(1);
}

// The agent's look is cut off by its client's end before the alert arrives:
// the look takes the alert, cannot answer, and gives it back to the print.
// The bound leaves the command time to start and ask, even on a loaded machine.
TEST_F(ReadsTest, AnAlertWhoseLookLostItsClientGoesToTheNextTurn) {
  // The script has one section per turn: the first runs a look that could wait 60 s but is killed
  // at the bound, the second reads the context.
  ASSERT_NO_FATAL_FAILURE(start({.agent_script = "@bound 10000\n"
                                                 "look --print-id {print_id} --wait-s 60\n"
                                                 "---\n"
                                                 "context --print-id {print_id} --json\n"}));
  const std::string print = active_print();
  ASSERT_TRUE(post_alert("/images/alert-1.png"));
  // The entry carries the command's exit status, so once it is logged the client has ended, and
  // the second alert is posted only after that.
  ASSERT_TRUE(agent_logged("command", 1));
  // By shell convention a process ended by a signal reports 128 plus its number; SIGKILL is 9, so
  // 137 is expected.
  EXPECT_EQ(system_->agent.entries("command")[0].find("status")->as_number(), 128 + 9)
      << "the look's client was killed mid-wait";

  ASSERT_TRUE(post_alert("/images/alert-2.png"));
  ASSERT_TRUE(agent_logged("command", 2));
  const std::vector<Value> alerts = events_of(print, "obico_failure_alert");
  ASSERT_EQ(alerts.size(), 2u);
  const std::string alert = text_of(alerts[0].find("id"));  // the newer

  const std::vector<Value> looks = events_of(print, "camera_look");
  ASSERT_EQ(looks.size(), 1u) << "the look never reached the server before its client ended";
  // The look's own event lists the ids it was given. Exactly the newer alert must be there, which
  // shows that it was taken before it came back to the print.
  EXPECT_EQ(codec::compact(*member(looks[0], {"payload", "delivered"})),
            codec::compact(Value::array({alert})))
      << "the look did take the alert";

  const auto starts = system_->agent.entries("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(text_of(starts[1].find("prompt")).find(alert), std::string::npos)
      << "the next turn is the alert's";
  const Value context_run = system_->agent.entries("command")[1];
  ASSERT_EQ(context_run.find("status")->as_number(), 0) << text_of(context_run.find("stderr"));
  auto context = codec::parse(text_of(context_run.find("stdout")));
  ASSERT_TRUE(context) << text_of(context_run.find("stdout"));
  // The second turn's context must show the alert as well, not only its prompt.
  const std::vector<std::string> recent =
      ids_of(array_of(member(*context, {"context", "recent_events"})));
  EXPECT_NE(std::ranges::find(recent, alert), recent.end());
}

TEST_F(ReadsTest, ThePrintHistoryAnswersUpToItsLimit) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string print = active_print();
  // Each change is requested and carried out: two events apiece, well past 100.
  for (int n = 0; n < 60; ++n) {
    // The percentage runs from 0 to 59, so each request differs from the one before. 60 changes at
    // two events each make 120.
    const HttpAnswer changed =
        call("POST", fmt::format("/v1/prints/{}/actions/set_fan_percent", print),
             Value::object({{"percent", static_cast<double>(n)},
                            {"reason", "filling the history"},
                            {"actor", "operator"}}));
    ASSERT_EQ(changed.status, 200) << changed.body;
  }
  // A limit of 0 is valid and gives no events, 100 cuts the history to exactly that many, and 1001
  // is refused with an error instead of being lowered to 1000.
  const struct {
    std::string limit;
    int status;
    std::size_t events;
    std::string error;
  } cases[] = {
      {"0", 200, 0, ""},
      {"100", 200, 100, ""},
      {"1001", 400, 0, "1001 was asked for, and the limit is 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + c.limit);
    const HttpAnswer answer = get(fmt::format("/v1/prints/{}/history?limit={}", print, c.limit));
    ASSERT_EQ(answer.status, c.status) << answer.body;
    const Value body = answer.json();
    if (c.status != 200) {
      EXPECT_EQ(text_of(body.find("error")), c.error);
      continue;
    }
    const std::vector<Value> events = array_of(body.find("events"));
    ASSERT_EQ(events.size(), c.events);
    if (!events.empty()) {
      // The newest event comes first, and a change is carried out after it is requested, so the
      // last change's execution leads.
      EXPECT_EQ(text_of(events[0].find("kind")), "action_executed");
    }
  }
}

TEST_F(ReadsTest, ThePrinterHistoryPagesOverEveryEventWithoutAGapOrARepeat) {
  ASSERT_NO_FATAL_FAILURE(start({.octoprint = {.printing = std::nullopt}}));
  constexpr int kClients = 4;
  constexpr int kSpools = 2500;
  std::mutex mutex;
  std::set<std::string> registered;
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      // Each client starts at its own number and steps by the number of clients: client 1 takes 1,
      // 5, 9 and so on. Every spool number up to 2499 is thus used once.
      for (int n = client; n < kSpools; n += kClients) {
        // The request is made outside the lock, so registrations from different clients overlap;
        // the mutex guards only the set.
        const std::string id = register_spool(fmt::format("spool {}", n), 1000);
        std::lock_guard lock(mutex);
        registered.insert(id);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  ASSERT_EQ(registered.size(), static_cast<std::size_t>(kSpools));
  // A failed registration gives an empty id and has already been reported by register_spool; it
  // should not show up again as a gap.
  registered.erase("");

  std::vector<std::string> seen;  // event ids, in page order
  std::set<std::string> spools;
  std::vector<std::size_t> pages;
  std::optional<std::string> next;
  do {
    const HttpAnswer page = get("/v1/history?kinds=spool_registered&limit=1000" +
                                (next ? "&before=" + *next : std::string()));
    ASSERT_EQ(page.status, 200) << page.body;
    const Value body = page.json();
    const std::vector<Value> events = array_of(body.find("events"));
    pages.push_back(events.size());
    for (const Value& event : events) {
      seen.push_back(text_of(event.find("id")));
      spools.insert(text_of(member(event, {"payload", "spool", "id"})));
    }
    // Cleared before the cursor is looked for, so a page without one ends the loop. The cap of 10
    // pages ends it too if the cursor never runs out.
    next.reset();
    if (const Value* cursor = body.find("next")) {
      next = text_of(cursor);
      EXPECT_EQ(*next, seen.back()) << "the cursor is the page's last event";
    }
  } while (next && pages.size() < 10);

  // 2500 events at 1000 a page leave 500 for the third, which must carry no cursor, or a further
  // page would be listed here.
  EXPECT_EQ(pages, (std::vector<std::size_t>{1000, 1000, 500}));
  // A set drops duplicates, so equal sizes mean that no event came twice.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size()) << "a repeat";
  EXPECT_EQ(spools, registered) << "a gap";
}

TEST_F(ReadsTest, ASpoolsLineAtAGlanceRoundsATieToEven) {
  ASSERT_NO_FATAL_FAILURE(start({.octoprint = {.printing = std::nullopt}}));
  // 812.25 and 812.75 are exact in binary, so both are true ties at one decimal: the first goes
  // down to 812.2 and the second up to 812.8. Rounding halves away from zero would give 812.3 for
  // the first.
  const struct {
    double remaining_g;
    std::string shown;
  } cases[] = {
      {812.25, "812.2 g of 1000.0 g left"},
      {812.75, "812.8 g of 1000.0 g left"},
      {0.05, "0.1 g of 1000.0 g left"},  // just above the tie in binary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string name = fmt::format("spool at {}", c.remaining_g);
    register_spool(name, 1000, c.remaining_g);
    const HttpAnswer spools = get("/v1/spools");
    ASSERT_EQ(spools.status, 200) << spools.body;
    EXPECT_EQ(member_names(spools.body), (Names{"at_a_glance", "spools", "pending"}));
    const std::vector<Value> lines = array_of(spools.json().find("at_a_glance"));
    // Spools from earlier rounds are still listed, so the line is found by its name. The separator
    // belongs to the prefix, so a longer name with the same beginning cannot match.
    const auto line = std::ranges::find_if(
        lines, [&](const Value& l) { return text_of(&l).starts_with(name + " |"); });
    ASSERT_NE(line, lines.end()) << spools.body;
    EXPECT_EQ(text_of(&*line), fmt::format("{} | PLA | {} | not loaded | verified", name, c.shown));
  }
}

TEST_F(ReadsTest, APreflightOfAFileTheSpoolsCannotFeedIsAnsweredWithItsVerdict) {
  ASSERT_NO_FATAL_FAILURE(start({.octoprint = {.printing = std::nullopt}}));
  // Only 1 g of 1000 g is left, too little for the file, so the verdict turns on the weight and
  // not on a missing spool.
  const std::string spool = register_spool("nearly empty", 1000, 1);
  const HttpAnswer loaded =
      call("POST", fmt::format("/v1/spools/{}/actions/load_spool", spool),
           Value::object({{"tool", 0}, {"reason", "on the printer"}, {"actor", "operator"}}));
  ASSERT_EQ(loaded.status, 200) << loaded.body;

  const HttpAnswer answer = get("/v1/preflight?file_name=benchy.gcode");
  // Too little filament is a finding, not a failed request: the status is 200 and the verdict
  // carries the bad news.
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(member_names(answer.body), (Names{"preflight"}));
  EXPECT_EQ(member_names(answer.body, 2), (Names{"file_name", "tools", "verdict", "checked_at"}));
  // Copied within the statement, because the parsed answer it is taken from is a temporary.
  const Value preflight = *answer.json().find("preflight");
  EXPECT_EQ(text_of(preflight.find("file_name")), "benchy.gcode");
  EXPECT_EQ(text_of(preflight.find("verdict")), "insufficient");
  const std::vector<Value> tools = array_of(preflight.find("tools"));
  ASSERT_EQ(tools.size(), 1u) << answer.body;
  EXPECT_EQ(text_of(tools[0].find("verdict")), "insufficient");
}

}  // namespace
}  // namespace halvora::e2e
