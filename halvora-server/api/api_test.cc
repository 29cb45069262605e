// The API driven through its transport seam, over the real store and the
// in-memory printer: no sockets.
#include "halvora-server/api/api.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec/source.h"
#include "halvora-core/core_testing.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-server/api/wire.h"
#include "halvora-store-sqlite/query_watch.h"
#include "halvora-store-sqlite/scratch.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora_server {
namespace {

namespace http = boost::beast::http;
using halvora::FakePrinter;
using halvora::PrintId;

// SetUp builds the server's operator credential from this text and call() presents it unless a
// test passes another, so both ends must keep using this one constant. The space inside it
// matters: in "Bearer operator secret" the credential is everything after the first space, not
// just the next word.
constexpr std::string_view kOperatorSecret = "operator secret";
// The refusal a server with an operator credential gives, compared whole wherever a test reads the
// text of a 401. It holds no double quote or backslash, so tests can paste it between JSON quotes
// without escaping it.
constexpr std::string_view kConfiguredText =
    "this server's API requires the credential it is configured with, presented as "
    "`Authorization: Bearer <credential>`. An operator without one runs `halvora credential "
    "issue`";

// A response flattened into plain values, so that a test can compare it after the response itself
// is gone. `plan` keeps how the request was planned: anything but `read` means the answer was
// ready before the body was handled.
struct Reply {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string www_authenticate;
  BodyPlan::Kind plan = BodyPlan::Kind::read;

  // The member at a JSON pointer of the body, compact.
  std::string at(std::string_view pointer) const {
    // The body is parsed again on each call, so a Reply holds nothing but text. An empty pointer
    // skips the loop and gives the whole document.
    auto value = codec::parse(body);
    // A marker rather than a failure, because some replies carry plain text or nothing at all.
    // Tests of a 405 expect exactly this text from error().
    if (!value) return "<no JSON>";
    const codec::Value* at = &*value;
    while (!pointer.empty()) {
      // Each turn drops the leading slash and takes the text up to the next one; with no further
      // slash, find gives npos and substr takes the rest. "/prints/0/id" is walked as `prints`,
      // `0`, `id`. Tokens are used as written, with no pointer escapes decoded.
      pointer.remove_prefix(1);
      const std::string_view token = pointer.substr(0, pointer.find('/'));
      pointer.remove_prefix(token.size());
      if (at->is_array()) {
        // On an array the token has to be a number; std::stoul throws on anything else, which
        // fails the test. An index past the end is an ordinary "<absent>", and tests count
        // elements that way: "/narrowings/2" being absent means there are at most two.
        const std::size_t index = std::stoul(std::string(token));
        if (index >= at->as_array().size()) return "<absent>";
        at = &at->as_array()[index];
      } else {
        at = at->find(token);
      }
      // The missing member has to end the walk here, since the next turn would go through the
      // pointer. "<absent>" also differs from a member that is there and null, which comes out as
      // `null`.
      if (at == nullptr) return "<absent>";
    }
    // The value comes back as JSON, so a string keeps its quotes. That is why expectations read
    // R"("accepted")" and why tests cut an id out with substr(1, 36).
    return codec::compact(*at);
  }
  // The `error` member with its quotes on; "<no JSON>" when the refusal is plain text or has no
  // body.
  std::string error() const { return at("/error"); }
};

// The JSON text as the replies spell it: compact, members in byte order.
std::string sorted(std::string_view text) { return codec::compact(*codec::parse(text)); }

// One request as a test describes it. Tests fill it by position (method, target, body, credential,
// content type), so a new member belongs at the end.
struct Request {
  http::verb method = http::verb::post;
  std::string target;
  std::string body;
  // The operator is the default caller. std::nullopt sends no Authorization header at all, which
  // is a different case from a credential that nobody admits.
  std::optional<std::string> credential = std::string(kOperatorSecret);
  // An empty string leaves the Content-Type header out instead of sending it empty.
  std::string content_type = "application/json";
};

// The fixture drives one API over a scratch store, a fake printer and a clock that moves only when
// a test advances it. It starts with one open print, the same file the printer reports as its
// running job, and an operator credential that call() presents by default. Tests change the
// printer, the clock or the turn, and then read replies.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The supervisor gets the same stores, printer and clock that the tests hold, so a test can
    // arrange a state from outside and see what a request did to it.
    supervisor_ = halvora::Supervisor::create(
        halvora::test_support::road_config(
            halvora::test_support::everyone_everything(halvora::ActionKind::kRetireSpool)),
        printer_, scratch_.stores(),
        std::make_shared<halvora::FakeVision>(), std::make_shared<halvora::FakeSupervisor>(),
        clock_);
    // The supervisor and the API context built below share this one object. A credential issued
    // from it by open_turn is therefore one the API can look up.
    supervisor_->install_turn_authority(turns_);
    printer_->set_snapshot(halvora::test_support::printing_snapshot());
    printer_->set_job(halvora::JobSnapshot{.file_name = "benchy.gcode",
                                           .state = halvora::PrinterState::printing()});
    // The file name equals that of the printer's job above, and queue_alert correlates its alerts
    // by the same name. Changing one of the three breaks the link between print, job and alert.
    print_ = scratch_->open_print(std::nullopt, "benchy.gcode")->id;
    build(OperatorCredential(*ApiCredential::make(std::string(kOperatorSecret))));
  }
  void TearDown() override {
    // The API's context holds a share of the supervisor, so it is dropped before the fixture lets
    // its own go.
    api_.reset();
    halvora::test_support::let_go(supervisor_);
  }

  // Puts a new API in place of the current one over the same stores, supervisor and turns, so what
  // a test has already set up stays. The members of ApiContext not named here keep their null
  // defaults: no notifier, no camera, no word on a full disk.
  void build(OperatorCredential credential) {
    api_ = make_api(ApiContext{supervisor_, scratch_.stores(), turns_,
                               std::make_shared<const OperatorCredential>(credential)});
  }

  // Takes a request through the steps of the transport: plan it from its header alone, then either
  // send the answer the plan already has, refuse a body over the plan's limit, or hand the request
  // to handle(). Refusals therefore come out in the order a real connection would meet them.
  Reply call(const Request& r) {
    // 11 is how Beast writes HTTP/1.1.
    HttpRequest request{r.method, r.target, 11};
    if (r.credential) request.set(http::field::authorization, "Bearer " + *r.credential);
    if (!r.content_type.empty()) request.set(http::field::content_type, r.content_type);
    request.body() = r.body;
    // Sets the length headers from the body, so it has to follow the body and precede plan(),
    // which sees only the header.
    request.prepare_payload();
    BodyPlan plan = api_->plan(request.base());
    HttpResponse response;
    // A plan that is not `read` brings its own answer, and the handler never runs for it. This is
    // how a 401 or a 403 wins over an oversized or malformed body.
    if (plan.kind != BodyPlan::Kind::read) {
      EXPECT_TRUE(plan.answer.has_value());
      response = *plan.answer;
    } else if (request.body().size() > plan.limit) {
      // Only a body longer than the limit is refused; one of exactly plan.limit bytes goes on to
      // the handler.
      response = api_->too_large(request.base());
    } else {
      // The identity found while planning travels with the request, so the handler does not admit
      // the credential from nothing. Both are moved and must not be read afterwards.
      response = answered(api_->handle(std::move(request), std::move(plan.admitted))).response;
    }
    return reply_of(response, plan.kind);
  }
  // The handling with its answer, one given later included, as the
  // transport would send it.
  static Handled answered(Handled handled) {
    // An answer that is already there passes through untouched, with its on_written hook and
    // anything else the handling carries.
    if (!handled.answer_later) return handled;
    // The promise stands in for the connection: the responder fulfils it, from whatever thread
    // answers, and this thread waits on the future. The responder refers to the local promise, so
    // this function must not return before the answer is given.
    std::promise<HttpResponse> given;
    auto response = given.get_future();
    std::move(handled.answer_later)(
        Responder([&given](HttpResponse answer) { given.set_value(std::move(answer)); }));
    // Thirty seconds bound how long a deferred answer may take before the test counts as failed.
    EXPECT_EQ(response.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // What is returned holds the response alone. A test that needs the `turn` of a deferred
    // handling has to read it before it calls this.
    return Handled(response.get());
  }
  static Reply reply_of(const HttpResponse& response,
                        BodyPlan::Kind plan = BodyPlan::Kind::read) {
    // A header that is not there reads as an empty string in Beast, so a Reply does not tell a
    // missing header from an empty one.
    return Reply{response.result_int(), response.body(),
                 std::string(response[http::field::content_type]),
                 std::string(response[http::field::www_authenticate]), plan};
  }
  Reply post(std::string target, std::string body,
             std::optional<std::string> credential = std::string(kOperatorSecret)) {
    return call({http::verb::post, std::move(target), std::move(body), std::move(credential)});
  }
  Reply get(std::string target,
            std::optional<std::string> credential = std::string(kOperatorSecret)) {
    // The last empty string is the content type: a GET is sent with neither a body nor a
    // Content-Type.
    return call({http::verb::get, std::move(target), "", std::move(credential), ""});
  }
  // The path of an action on the fixture's print, or on `*on` when one is given.
  std::string action(std::string_view name, const PrintId* on = nullptr) const {
    return "/v1/prints/" + (on ? *on : print_).to_string() + "/actions/" + std::string(name);
  }

  // The plan and the handling of a GET, with what the transport is told to report.
  Handled handled_get(std::string target, std::optional<std::string> credential) {
    HttpRequest request{http::verb::get, target, 11};
    if (credential) request.set(http::field::authorization, "Bearer " + *credential);
    BodyPlan plan = api_->plan(request.base());
    // The callers of this helper want a request that reaches its handler. One refused in planning
    // has no handling to inspect, so that is reported here with the path.
    EXPECT_EQ(plan.kind, BodyPlan::Kind::read) << target;
    return answered(api_->handle(std::move(request), std::move(plan.admitted)));
  }

  // An alert about the fixture's print: the first claims the print for a
  // turn, which is never run; later ones wait in its inbox.
  halvora::EventId queue_alert() {
    // The alert names no print, only the file the fixture's print was opened for, and it goes
    // through the supervisor instead of straight into the store. That is what makes it claim the
    // print or wait in the inbox.
    auto received = supervisor_->receive_event(halvora::NormalizedAlert{
        .source = "obico",
        .body = halvora::EventBody{*halvora::EventKind::from_str("failure_alert"),
                                   codec::to_value(codec::Node::object())},
        .raw = halvora::RawBytes(),
        .correlation = halvora::Correlation{.file_name = "benchy.gcode"},
        .received_at = clock_->now()});
    EXPECT_TRUE(received) << received.error().message();
    return received->event.id;
  }

  // The ids of the events waiting in the print's inbox, left there.
  std::vector<std::string> queued() {
    std::vector<std::string> ids;
    // Looker::kOperator reads the arrivals without taking them, so a test may call this as often
    // as it likes. Looker::kTurn would empty the inbox. A wait of zero seconds returns what is
    // there now.
    for (const auto& arrival :
         supervisor_->await_arrivals(print_, std::chrono::seconds(0), halvora::Looker::kOperator)) {
      ids.push_back(arrival.event.id.to_string());
    }
    return ids;
  }

  // A live turn on `print`, and its credential.
  std::string open_turn(const PrintId& print, std::string session = "halvora-1") {
    // The turn is kept in the fixture so that a test can end it with std::move(*turn_).revoke().
    // Each call replaces the one before, so a test that needs two live turns at once has to hold
    // the second itself.
    turn_ = turns_->open(print);
    // The session name becomes part of the identity: it shows in refusals, and an agent's `actor`
    // claim must match it exactly.
    return turn_->access()->issue(*halvora::TurnSession::make(std::move(session)))->credential();
  }

  // Declared first and so destroyed last, after the supervisor and the API that work on its
  // stores.
  halvora::ScratchStore scratch_;
  std::shared_ptr<FakePrinter> printer_ = std::make_shared<FakePrinter>();
  // Time stands still until a test calls advance(), so events recorded without an advance in
  // between carry the same instant.
  std::shared_ptr<halvora::ManualClock> clock_ =
      std::make_shared<halvora::ManualClock>(
          *halvora::Timestamp::from_str("2026-03-01T10:00:00Z"));
  std::shared_ptr<halvora::Supervisor> supervisor_;
  std::shared_ptr<TurnCredentials> turns_ = std::make_shared<TurnCredentials>(std::nullopt);
  std::optional<halvora::OpenedTurn> turn_;
  std::shared_ptr<HttpService> api_;
  PrintId print_;
};

// A valid body for any action that needs only a reason and an actor; the tests send it to `resume`
// as well as `pause`.
constexpr std::string_view kPause = R"({"reason":"look closer","actor":"operator"})";

// --- Admission. ---

TEST_F(ApiTest, RequestsWithoutAnAdmittedCredentialAre401) {
  // Each row holds the Authorization values of one request. In turn they are: none, a lower-case
  // scheme, no credential, a second space that becomes part of the credential, an empty
  // credential, one letter too few, another scheme, and the right value given twice. Even that
  // last one is refused, because two headers leave open which one counts.
  const struct {
    std::vector<std::string> authorization;
  } cases[] = {
      {{}},
      {{"bearer operator secret"}},
      {{"Bearer"}},
      {{"Bearer  operator secret"}},
      {{"Bearer "}},
      {{"Bearer operator secre"}},
      {{"Basic b3BlcmF0b3I="}},
      {{"Bearer operator secret", "Bearer operator secret"}},
  };
  for (const auto& c : cases) {
    HttpRequest request{http::verb::get, "/v1/prints", 11};
    // insert adds a header beside the earlier one, where set would replace it. With set, the row
    // with two values would send one valid header and be admitted.
    for (const auto& value : c.authorization) request.insert(http::field::authorization, value);
    const BodyPlan plan = api_->plan(request.base());
    // The refusal is ready before the body has been read. The limit checked next is how much of
    // the body the plan lets through while it is drained.
    ASSERT_EQ(plan.kind, BodyPlan::Kind::answer_after_drain);
    EXPECT_EQ(plan.limit, kBodyLimit);
    ASSERT_TRUE(plan.answer);
    EXPECT_EQ(plan.answer->result_int(), 401u);
    EXPECT_EQ((*plan.answer)[http::field::www_authenticate], "Bearer");
    EXPECT_EQ(plan.answer->body(), R"({"error":")" + std::string(kConfiguredText) + R"("})");
  }
}

TEST_F(ApiTest, WithoutAnOperatorCredentialTheRefusalSaysHowToMakeOne) {
  // A credential built from nothing means the operator has not issued one yet. The path is still
  // protected, but the sentence has to explain how to make a credential instead of how to present
  // it.
  build(OperatorCredential());
  const Reply reply = get("/v1/prints");
  EXPECT_EQ(reply.status, 401u);
  EXPECT_EQ(reply.error(),
            R"("this server's API requires a credential, presented as `Authorization: Bearer )"
            R"(<credential>`, and this server has no operator credential yet: run `halvora )"
            R"(credential issue` as the operator, put the `api.credential_verifier` line it )"
            R"(prints into the server's configuration, and restart the service")");
}

TEST_F(ApiTest, ALiveTurnCredentialIsAdmittedUntilItsTurnEnds) {
  const std::string credential = open_turn(print_);
  // A turn acts under its own session name, so the actor must name the session open_turn issued
  // the credential for.
  EXPECT_EQ(post(action("pause"), R"({"reason":"r","actor":{"agent":{"session_name":"halvora-1"}}})",
                 credential)
                .status,
            200u);
  std::move(*turn_).revoke();
  // The body claims to be the operator, which would be a 403 for a live turn. The 401 shows that
  // admission fails before the claim is looked at.
  EXPECT_EQ(post(action("resume"), R"({"reason":"r","actor":"operator"})", credential).status,
            401u);
}

TEST_F(ApiTest, ATurnRevokedWhileItsRequestWaitsActsNoMore) {
  const std::string credential = open_turn(print_);
  HttpRequest request{http::verb::post, action("pause"), 11};
  request.set(http::field::authorization, "Bearer " + credential);
  request.set(http::field::content_type, "application/json");
  request.body() = R"({"reason":"r","actor":{"agent":{"session_name":"halvora-1"}}})";
  // Planning admits the credential while its turn is still live. The revocation comes between
  // plan() and handle(), as it would when a turn ends while the body is still arriving.
  BodyPlan plan = api_->plan(request.base());
  ASSERT_EQ(plan.kind, BodyPlan::Kind::read);
  std::move(*turn_).revoke();
  // handle() has to ask again whether the admitted turn is live. Relying on plan.admitted alone
  // would let the request act after the turn's end.
  const HttpResponse response =
      api_->handle(std::move(request), std::move(plan.admitted)).response;
  EXPECT_EQ(response.result_int(), 401u);
  // The status alone would not show a pause sent before the refusal, so the printer's own record
  // of calls is checked too.
  EXPECT_EQ(std::ranges::count(printer_->calls(), FakePrinter::Operation::kPause), 0);
}

// A turn's requests take places of its credential's share, counted by the
// credential's digest, whatever they ask and however they are answered; the
// operator's and those admitted by nothing take none.
TEST_F(ApiTest, ATurnsRequestsAreCountedByItsCredential) {
  const std::string credential = open_turn(print_);
  // A second live turn on the same print. Its requests must be counted apart from the first
  // turn's, so the count cannot be kept by print.
  halvora::OpenedTurn later = turns_->open(print_);
  const std::string other =
      later.access()->issue(*halvora::TurnSession::make("halvora-2"))->credential();
  const PrintId elsewhere = scratch_->open_print(std::nullopt, "other.gcode")->id;
  const auto holder = [](std::string_view text) {
    const Digest digest = sha256(text);
    // The digest's raw bytes are put into the string, not a hexadecimal spelling. The share's
    // holder is therefore not printable text, and the credential itself does not appear in it.
    return std::optional<std::string>(std::in_place, digest.begin(), digest.end());
  };
  // The refused pause names a print that is not the turn's and would be answered 403, yet it must
  // still take a place. A `holder` of std::nullopt says that the request is not counted in a
  // turn's share.
  const struct {
    std::string name;
    http::verb method;
    std::string target;
    std::optional<std::string> credential;
    std::optional<std::string> holder;
  } cases[] = {
      {"a turn's read", http::verb::get, "/v1/prints/" + print_.to_string() + "/status",
       credential, holder(credential)},
      {"a turn's pause", http::verb::post, action("pause"), credential, holder(credential)},
      {"a turn's refused pause", http::verb::post, action("pause", &elsewhere), credential,
       holder(credential)},
      {"another turn's pause", http::verb::post, action("pause"), other, holder(other)},
      {"the operator's pause", http::verb::post, action("pause"), std::string(kOperatorSecret),
       std::nullopt},
      {"a pause admitted by nothing", http::verb::post, action("pause"), "not a credential",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request{c.method, c.target, 11};
    if (c.credential) request.set(http::field::authorization, "Bearer " + *c.credential);
    const BodyPlan plan = api_->plan(request.base());
    ASSERT_EQ(plan.share.has_value(), c.holder.has_value());
    // Without a share there is nothing more to compare; the line above has already checked that
    // this is what the row expects.
    if (!plan.share) continue;
    EXPECT_EQ(plan.share->holder, *c.holder);
    EXPECT_EQ(plan.share->most, 16u);
    // The plan carries the refusal ready made, for whoever keeps the count to send when the places
    // are used up. Nothing in this test uses them up.
    const Reply refused = reply_of(plan.share->refusal);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.error(),
              R"("this turn's credential already has 16 requests in flight, as many as a )"
              R"(supervision turn may have at once; wait for one of them to be answered before )"
              R"(sending another")");
  }
}

// The operator's requests that carry a body take places of the operator's
// own share, however their body is declared; its reads, which carry none,
// take none, so slow uploads can neither crowd them out nor take every
// connection.
TEST_F(ApiTest, TheOperatorsRequestsWithABodyAreCountedInAShareOfItsOwn) {
  // `length` has three states: a number is sent as Content-Length, std::nullopt sends a chunked
  // body with no length, and an empty string sends neither header, as a read does. A length of "0"
  // declares that there is no body, so it is not counted.
  const struct {
    std::string name;
    http::verb method;
    std::string target;
    std::optional<std::string> length;  // Content-Length; none: chunked
    bool counted;
  } cases[] = {
      {"a pause with a body", http::verb::post, action("pause"), "2097152", true},
      {"a chunked pause", http::verb::post, action("pause"), std::nullopt, true},
      {"a pause with no body", http::verb::post, action("pause"), "0", false},
      {"a read", http::verb::get, "/v1/prints/" + print_.to_string() + "/status", "", false},
      {"a camera read", http::verb::get, "/v1/prints/" + print_.to_string() + "/camera", "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request{c.method, c.target, 11};
    request.set(http::field::authorization, "Bearer " + std::string(kOperatorSecret));
    // Planning sees only the header, so no body is built here: a declared 2097152 bytes is enough
    // to be counted. prepare_payload is left out because it would overwrite these headers to fit
    // the empty body.
    if (!c.length) {
      request.set(http::field::transfer_encoding, "chunked");
    } else if (!c.length->empty()) {
      request.set(http::field::content_length, *c.length);
    }
    const BodyPlan plan = api_->plan(request.base());
    ASSERT_EQ(plan.share.has_value(), c.counted);
    if (!plan.share) continue;
    // A fixed word, not a digest: all of the operator's requests with a body are counted together,
    // whichever connection they come on.
    EXPECT_EQ(plan.share->holder, "operator");
    EXPECT_EQ(plan.share->most, 256u);
    const Reply refused = reply_of(plan.share->refusal);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.error(),
              R"("the operator already has 256 requests with a body in flight, as many as this )"
              R"(server takes at once; wait for one of them to be answered before sending )"
              R"(another")");
  }
}

// --- Routing. ---

TEST_F(ApiTest, PathsAndMethodsAreRoutedFromTheCatalogue) {
  const std::string print = print_.to_string();
  // Under "/v1" the credential is checked first, so an unknown path or a wrong method without one
  // is 401, not 404 or 405. Outside it no credential is asked for and the 404 has no body.
  // "/v1x/prints" counts as outside, since the prefix has to end at a whole path segment.
  const struct {
    http::verb method;
    std::string target;
    bool credential;
    unsigned status;
    std::string body;
  } cases[] = {
      {http::verb::get, "/v1/nothing", true, 404,
       R"({"error":"no operation of this server is served at that path"})"},
      {http::verb::delete_, "/v1/nothing", true, 404,
       R"({"error":"no operation of this server is served at that path"})"},
      {http::verb::get, "/v1/prints/", true, 404,
       R"({"error":"no operation of this server is served at that path"})"},
      {http::verb::get, "/v1", true, 404,
       R"({"error":"no operation of this server is served at that path"})"},
      {http::verb::get, "/v1/nothing", false, 401, ""},
      {http::verb::post, "/v1/prints/" + print + "/status", true, 405, ""},
      {http::verb::post, "/v1/prints/" + print + "/status", false, 401, ""},
      {http::verb::delete_, "/v1/prints/" + print + "/manifest", true, 405, ""},
      {http::verb::get, "/v1/prints/" + print + "/actions/pause", true, 405, ""},
      {http::verb::get, "/elsewhere", false, 404, ""},
      {http::verb::post, "/v1x/prints", false, 404, ""},
      {http::verb::get, "/", true, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = call({c.method, c.target, "",
                              c.credential ? std::optional(std::string(kOperatorSecret))
                                           : std::nullopt,
                              ""});
    EXPECT_EQ(reply.status, c.status);
    // A 401's text has its own test, and the rows leave its body empty, so only the status is
    // compared for those.
    if (c.status != 401) {
      EXPECT_EQ(reply.body, c.body);
    }
  }
}

TEST_F(ApiTest, TheManifestPathServesTwoMethods) {
  HttpRequest request{http::verb::delete_, "/v1/prints/" + print_.to_string() + "/manifest", 11};
  request.set(http::field::authorization, "Bearer operator secret");
  const BodyPlan plan = api_->plan(request.base());
  ASSERT_TRUE(plan.answer);
  // The refusal names the methods the path does serve, joined by a comma without a space.
  EXPECT_EQ((*plan.answer)[http::field::allow], "GET,PUT");
}

TEST_F(ApiTest, APathSegmentThatIsNoIdentifierIs400) {
  const Reply reply = post("/v1/prints/not-an-id/actions/pause", std::string(kPause));
  EXPECT_EQ(reply.status, 400u);
  // The refusal repeats the segment as it was sent and names the part of the route it stands for,
  // so the whole body is compared.
  EXPECT_EQ(reply.body,
            R"({"error":"`print_id` is `not-an-id`, which will not do: it takes an id, a version 7 UUID such as 01900000-0000-7000-8000-000000000000"})");
  EXPECT_TRUE(reply.content_type.starts_with("application/json"));
  // A percent-encoded identifier is decoded first.
  const std::string id = print_.to_string();
  // The first character alone is replaced by its percent form: an id that begins with `0`, which
  // is 0x30, is sent as `%30` and the rest. The route must decode before it reads the identifier,
  // otherwise this would be a 400.
  const std::string encoded = fmt::format("%{:02X}", id[0]) + id.substr(1);
  EXPECT_EQ(post("/v1/prints/" + encoded + "/actions/pause", std::string(kPause)).status, 200u);
}

// --- The order of refusals. ---

TEST_F(ApiTest, AdmissionComesBeforeTheBodyLimitAndScopeBeforeTheBody) {
  // One byte more than the limit. It is all spaces, so a handler that did read it would find no
  // JSON either, and a 413 can come only from the size.
  const std::string huge(kBodyLimit + 1, ' ');
  // The same body is 401 without a credential and 413 with one: size is judged only for callers
  // who were admitted.
  EXPECT_EQ(post(action("pause"), huge, std::nullopt).status, 401u);
  EXPECT_EQ(post(action("pause"), huge).status, 413u);
  EXPECT_EQ(post(action("pause"), huge).body,
            "Failed to buffer the request body: length limit exceeded");

  const PrintId other = scratch_->open_print(std::nullopt, "other.gcode")->id;
  const std::string credential = open_turn(print_);
  // An operation that is the operator's alone and a print that is not the turn's are both refused
  // before the body matters. An empty body, a broken one and one over the limit get the same 403.
  const struct {
    std::string target;
    std::string body;
    std::string error_start;
  } refused[] = {
      {action("start_print"), "", "this request authenticated as the agent in session "},
      {action("start_print"), huge, "this request authenticated as the agent in session "},
      {action("pause", &other), "{", "this request authenticated as the agent in session "},
      {action("pause", &other), huge, "this request authenticated as the agent in session "},
  };
  for (const auto& c : refused) {
    const Reply reply = post(c.target, c.body, credential);
    EXPECT_EQ(reply.status, 403u) << c.target;
    EXPECT_TRUE(reply.error().starts_with("\"" + c.error_start)) << reply.body;
  }
  EXPECT_EQ(post(action("start_print"), "", credential).error(),
            "\"this request authenticated as the agent in session `halvora-1` on print " +
                print_.to_string() +
                " and asks for `start-print`, which is the operator's alone: a supervision "
                "turn's credential does not reach it\"");
  EXPECT_EQ(post(action("pause", &other), "{", credential).error(),
            "\"this request authenticated as the agent in session `halvora-1` on print " +
                print_.to_string() + " and names print " + other.to_string() +
                ": a supervision turn's credential reaches its own print alone\"");
  // The operator's malformed body gets the framework's refusal instead.
  EXPECT_EQ(post(action("pause", &other), "{").status, 400u);
}

// --- Print action bodies. ---

TEST_F(ApiTest, BodiesTheFrameworkRefusesArePlainText) {
  // The rows follow the order of the checks: content type first (415), then JSON syntax (400),
  // then the members and their types (422). A position counts from 1: `{"reason":"r"}` has 14
  // characters, and the missing `actor` is noticed at the closing brace, column 14. An index into
  // an array counts from 0, so `manifest[1]` is the second element.
  const struct {
    std::string body;
    std::string content_type;
    unsigned status;
    std::string text;
  } cases[] = {
      {std::string(kPause), "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {std::string(kPause), "", 415, "Expected request with `Content-Type: application/json`"},
      {"{", "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {R"({"reason":"r"})", "application/json", 422,
       "the request body will not do: missing field `actor` at line 1 column 14"},
      {R"({"reason":"r","actor":"operator","speed":1})", "application/json", 422,
       "the request body will not do: unknown field `speed`"},
      {R"({"reason":"r","reason":"s","actor":"operator"})", "application/json", 422,
       "the request body will not do: duplicate field `reason`"},
      {R"({"reason":"r","actor":"operator","tool":"one"})", "application/json", 422,
       "`tool` in the request body will not do: invalid type: string \"one\", expected i64"},
      {R"({"reason":"r","actor":"operator","manifest":["a",1]})", "application/json", 422,
       "`manifest[1]` in the request body will not do: invalid type: integer `1`, expected a "
       "string"},
      {R"({"reason":"r","actor":"operator","file_name":"../x"})", "application/json", 422,
       "`file_name` in the request body will not do: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply reply = call({http::verb::post, action("pause"), c.body,
                              std::string(kOperatorSecret), c.content_type});
    EXPECT_EQ(reply.status, c.status);
    // Only the start is compared, because some of these sentences go on with detail that the rows
    // leave out.
    EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
    // These refusals are plain text, unlike those the handlers write, which are JSON with an
    // `error` member. A client has to look at the content type before it parses.
    EXPECT_TRUE(reply.content_type.starts_with("text/plain")) << reply.content_type;
  }
  // Any type with the `+json` suffix passes, and parameters such as the charset do not get in the
  // way.
  EXPECT_EQ(call({http::verb::post, action("pause"), std::string(kPause),
                  std::string(kOperatorSecret), "application/merge-patch+json; charset=utf-8"})
                .status,
            200u);
  // A member the operation declares is refused with what it takes.
  const struct {
    std::string action;
    std::string body;
    std::string text;
  } declared[] = {
      {"set_feedrate_factor", R"({"reason":"r","actor":"operator","factor":"fast"})",
       "`factor` in the request body will not do: it takes a number (invalid type: string \"fast\""},
      {"set_tool_target_c", R"({"reason":"r","actor":"operator","target_c":200,"tool":-1.5})",
       "`tool` in the request body will not do: it takes a whole number (invalid type: "},
      {"pause", R"({"reason":"r","actor":7})", "`actor` in the request body will not do: it takes who acts: "},
  };
  // A member of the wrong type is named by itself, with what it takes, and the parser's own
  // complaint follows in parentheses.
  for (const auto& c : declared) {
    const Reply reply = call({http::verb::post, action(c.action), c.body, std::string(kOperatorSecret),
                              "application/json"});
    EXPECT_EQ(reply.status, 422u) << c.body;
    EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
  }
}

TEST_F(ApiTest, ActorClaimsAreTheCallersOwn) {
  const std::string credential = open_turn(print_, "halvora-1");
  const std::string agent = R"({"agent":{"session_name":"halvora-1"}})";
  // The trailing space is deliberate: names are compared exactly, not trimmed, so this is another
  // session than `halvora-1`.
  const std::string spaced = R"({"agent":{"session_name":"halvora-1 "}})";
  const std::string turn = "the agent in session `halvora-1` on print " + print_.to_string();
  const std::string other = "a request acts as the identity its credential authenticated, and no other";
  const std::string system = "no credential may claim the system, whose actions are the server's own";
  // A caller may claim its own identity and nothing else. An operator naming the agent is refused
  // just like an agent naming the operator, and `system` is refused to both with a sentence of its
  // own.
  const struct {
    bool operator_calls;
    std::string actor;
    std::string error;  // empty when allowed
  } cases[] = {
      {true, R"("operator")", ""},
      {true, R"("system")",
       "this request authenticated as the operator and claims to be the system: " + system},
      {true, agent,
       "this request authenticated as the operator and claims to be the agent in session "
       "`halvora-1`: " + other},
      {false, agent, ""},
      {false, spaced,
       "this request authenticated as " + turn +
           " and claims to be the agent in session `halvora-1 `: " + other},
      {false, R"("operator")",
       "this request authenticated as " + turn + " and claims to be the operator: " + other},
      {false, R"("system")",
       "this request authenticated as " + turn + " and claims to be the system: " + system},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actor);
    clock_->advance(10);  // past the agent's minimum interval
    // One harmless action serves every row, so a 200 or a 403 depends only on who calls and whom
    // the body names.
    const Reply reply = post(action("set_fan_percent"),
                             R"({"percent":50,"reason":"r","actor":)" + c.actor + "}",
                             c.operator_calls ? std::string(kOperatorSecret) : credential);
    if (c.error.empty()) {
      EXPECT_EQ(reply.status, 200u) << reply.body;
    } else {
      EXPECT_EQ(reply.status, 403u);
      EXPECT_EQ(reply.error(), "\"" + c.error + "\"");
    }
  }
}

TEST_F(ApiTest, ReasonsAndRequiredMembersAreCheckedInOrder) {
  // The reason is checked first, then the members an operation needs, in a fixed order: `tool` is
  // asked for before `target_c`. A reason that is missing, null or only white space counts as
  // none. In the last row `percent` is a known member that this action does not use, so it is
  // passed over and `factor` is what is missing.
  const struct {
    std::string_view action;
    std::string body;
    std::string error;
  } cases[] = {
      {"pause", R"({"actor":"operator"})", "every mutating request carries a `reason`, and this one carries none"},
      {"pause", R"({"reason":" \t ","actor":"operator"})", "every mutating request carries a `reason`, and this one carries none"},
      {"pause", R"({"reason":null,"actor":"operator"})", "every mutating request carries a `reason`, and this one carries none"},
      {"set_tool_target_c", R"({"reason":"r","actor":"operator"})", "this operation needs `tool`, and the request carries none"},
      {"set_tool_target_c", R"({"reason":"r","actor":"operator","tool":0})", "this operation needs `target_c`, and the request carries none"},
      {"start_print", R"({"reason":"r","actor":"operator"})", "this operation needs `file_name`, and the request carries none"},
      {"acknowledge_failure", R"({"reason":"r","actor":"operator"})", "this operation needs `event_id`, and the request carries none"},
      {"set_feedrate_factor", R"({"reason":"r","actor":"operator","percent":3})", "this operation needs `factor`, and the request carries none"},
  };
  for (const auto& c : cases) {
    const Reply reply = post(action(c.action), c.body);
    EXPECT_EQ(reply.status, 400u) << c.body;
    EXPECT_EQ(reply.error(), "\"" + c.error + "\"") << c.body;
  }
}

TEST_F(ApiTest, ActionsAreAnsweredWithTheirRecord) {
  // A member the action does not use is ignored; the reason is stored trimmed.
  Reply reply = post(action("pause"), R"({"reason":"  look closer ","actor":"operator","factor":3})");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.at("/record/decision"), R"("accepted")");
  // The surrounding spaces of the request are gone from the stored reason.
  EXPECT_EQ(reply.at("/record/request/action/reason"), R"("look closer")");
  EXPECT_EQ(reply.at("/record/outcome"), R"("succeeded")");
  // A pause sets no value that could be put back later, so there is no `intervention`; the
  // feedrate change below has one.
  EXPECT_EQ(reply.at("/intervention"), "<absent>");
  EXPECT_EQ(reply.at("/printer_refusal"), "<absent>");
  EXPECT_EQ(reply.content_type, "application/json");

  // The print was paused just above. It is resumed so that the actions after this one meet a
  // running print.
  reply = post(action("resume"), std::string(kPause));
  ASSERT_EQ(reply.status, 200u);
  reply = post(action("set_feedrate_factor"),
               R"({"factor":0.8,"duration_s":60,"reason":"r","actor":"operator"})");
  EXPECT_EQ(reply.status, 200u) << reply.body;
  // The factor lies within the allowed range and is applied as asked, 0.8, for the 60 seconds the
  // request names.
  EXPECT_EQ(reply.at("/intervention/applied_value"), "0.8");

  // Outside the configured range: the policy refuses.
  reply = post(action("set_feedrate_factor"), R"({"factor":2,"reason":"r","actor":"operator"})");
  // A refusal by the policy is still answered with the action's record, whose decision says
  // `rejected`. It is told apart from the printer's own refusal by the status, 409 against 502,
  // and by the absence of `printer_refusal`.
  EXPECT_EQ(reply.status, 409u) << reply.body;
  EXPECT_NE(reply.at("/record/decision/rejected"), "<absent>");
  EXPECT_EQ(reply.at("/printer_refusal"), "<absent>");

  // Accepted, and the printer refused it.
  printer_->fail_next(FakePrinter::Operation::kSetFanPercent,
                      halvora::PrinterError{halvora::PrinterError::InvalidState{"busy"}});
  // The failure prepared above meets this one call: the policy accepts the action and the printer
  // then turns it down.
  reply = post(action("set_fan_percent"), R"({"percent":40,"reason":"r","actor":"operator"})");
  EXPECT_EQ(reply.status, 502u) << reply.body;
  EXPECT_EQ(reply.at("/record/decision"), R"("accepted")");
  // Checked before the comparison below, which would also hold if both members were absent.
  EXPECT_NE(reply.at("/printer_refusal"), "<absent>");
  EXPECT_EQ(reply.at("/printer_refusal"), reply.at("/record/outcome/failed/reason"));
}

// --- A person's answer. ---

// "name:status" of each step of an answer, in their order.
std::string steps_of(const Reply& reply) {
  // A reply without a `steps` array gives a marker instead of an empty string, because an empty
  // string already means an answer that needed no step.
  auto document = codec::parse(reply.body);
  if (!document || !document->find("steps") || !document->find("steps")->is_array()) {
    return "<no steps>";
  }
  std::string out;
  for (const codec::Value& step : document->find("steps")->as_array()) {
    if (!out.empty()) out += ' ';
    // For example "cancel:200 acknowledge_failure:200": the order of the steps is part of what is
    // compared.
    out += std::string(step.find("kind")->as_string()) + ":" + codec::compact(*step.find("status"));
  }
  return out;
}

// Each answer is carried out step by step, each step answered as its own
// endpoint would answer it, the first not done ending it. One case after the
// other on the same print, which the last ones find ended at the printer.
TEST_F(ApiTest, APersonsAnswerIsCarriedOutStepByStepAndStopsAtTheFirstNotDone) {
  using State = halvora::PrinterState;
  // Written straight into the store with the print's id, so the alert is there to be acknowledged
  // without claiming the print for a turn.
  auto appended = scratch_->append_event(halvora::EventDraft{
      .source = "obico",
      .body = halvora::EventBody{*halvora::EventKind::from_str("obico_failure_alert"),
                                 codec::to_value(codec::Node::object())},
      .raw = halvora::RawBytes(),
      .received_at = clock_->now(),
      .print_id = print_});
  ASSERT_TRUE(appended) << appended.error().message();
  const std::string alert = appended->id.to_string();
  const std::string target = "/v1/prints/" + print_.to_string() + "/answer";
  // The rows run in order on one print, and each sets the printer's state first. The status of the
  // whole answer is that of the step that ended it: a resume the printer refuses gives 502, one
  // the policy refuses gives 409, and the alert then stays unacknowledged. When the printer
  // already runs, `continue` skips the resume; with nothing to do, the answer is 200 with no
  // steps.
  const struct {
    std::string name;
    State printer;
    std::string body;
    unsigned status;
    std::string steps;
    bool refused_resume = false;
  } cases[] = {
      {"stop", State::paused(), R"({"answer":"stop","event_id":")" + alert + R"(","reason":"spaghetti"})",
       200, "cancel:200 acknowledge_failure:200"},
      {"continue, the printer refusing the resume", State::paused(),
       R"({"answer":"continue","event_id":")" + alert + R"("})", 502, "resume:502", true},
      {"continue, the policy refusing the resume", State::cancelling(),
       R"({"answer":"continue","event_id":")" + alert + R"("})", 409, "resume:409"},
      {"continue on a print that runs again", State::printing(),
       R"({"answer":"continue","event_id":")" + alert + R"("})", 200, "acknowledge_failure:200"},
      {"continue on a paused print", State::paused(), R"({"answer":"continue"})", 200, "resume:200"},
      {"watch", State::paused(), R"({"answer":"watch","event_id":")" + alert + R"("})", 200,
       "acknowledge_failure:200"},
      {"watch with no alert", State::paused(), R"({"answer":"watch"})", 200, ""},
      {"stop naming another alert, once the print ended", State::operational(),
       R"({"answer":"stop","event_id":")" + halvora::EventId::mint().to_string() + R"("})", 409,
       "acknowledge_failure:409"},
      {"stop, once the print ended", State::operational(),
       R"({"answer":"stop","event_id":")" + alert + R"("})", 200, "acknowledge_failure:200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printer_->set_state(c.printer);
    // The failure is set only for the row whose resume reaches the printer. Set elsewhere, it
    // would wait and spoil the resume of a later row.
    if (c.refused_resume) {
      printer_->fail_next(FakePrinter::Operation::kResume,
                          halvora::PrinterError{halvora::PrinterError::InvalidState{"busy"}});
    }
    const Reply reply = post(target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(steps_of(reply), c.steps) << reply.body;
    // Operational stands for a print that is over. `print_ended` has to be present exactly then,
    // which is why the two truth values are compared with each other.
    const bool ended = c.printer == State::operational();
    EXPECT_EQ(reply.at("/print_ended") != "<absent>", ended) << reply.body;
    if (c.status == 200 && ended) {
      EXPECT_NE(reply.at("/steps/0/print_ended").find("had already ended at the printer"),
                std::string::npos)
          << reply.body;
    }
  }
  // No reason is given here, so the step records one made from the answer itself. The printer is
  // still operational from the last rows, so the first step is the acknowledgement.
  const Reply stopped = post(target, R"({"answer":"stop","event_id":")" + alert + R"("})");
  EXPECT_EQ(stopped.at("/steps/0/record/request/action/reason"), R"("the operator's answer: stop")");

  // What is refused before any step.
  const PrintId unknown = PrintId::mint();
  // These stop before any step: an unknown print is 404, an answer that is not one of the known
  // words or is missing is 422, a reason of spaces is 400, and a turn's credential is 403.
  EXPECT_EQ(post("/v1/prints/" + unknown.to_string() + "/answer", R"({"answer":"stop"})").status, 404u);
  EXPECT_EQ(post(target, R"({"answer":"maybe"})").status, 422u);
  EXPECT_EQ(post(target, R"({"event_id":")" + alert + R"("})").status, 422u);
  EXPECT_EQ(post(target, R"({"answer":"stop","reason":"  "})").status, 400u);
  const Reply turns = post(target, R"({"answer":"stop"})", open_turn(print_));
  EXPECT_EQ(turns.status, 403u);
  EXPECT_NE(turns.error().find("asks for `answer`, which is the operator's alone"), std::string::npos)
      << turns.body;
}

TEST_F(ApiTest, AnUnknownPrintIs404) {
  // A freshly minted id has the right form but was never stored, so the request passes the path
  // check and fails at the lookup.
  const PrintId unknown = PrintId::mint();
  const Reply reply = post(action("pause", &unknown), std::string(kPause));
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.error(), "\"there is no print " + unknown.to_string() + "\"");
}

// --- Spool commands. ---

constexpr std::string_view kRegister =
    R"({"name":"red","material":"PLA","initial_g":1000,"reason":"new roll")";

TEST_F(ApiTest, SpoolCommandBodiesAreCheckedInOrder) {
  // This spool is never registered. The rows that name it are refused for their body, so the
  // refusals must come before the spool is looked up.
  const std::string spool = halvora::SpoolId::mint().to_string();
  const std::string load = "/v1/spools/" + spool + "/actions/load_spool";
  const std::string register_spool = "/v1/spools/actions/register_spool";
  // The actor is read before the reason: a body without either would complain of the actor, and
  // `system` is refused with 403 whatever else it carries. `command` and `spool_id` may not be in
  // the body, because the path already names them, and that holds for register_spool too, which
  // has no spool yet. An empty `error` checks the status alone.
  const struct {
    std::string target;
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {register_spool, "[1]", 400, "a spool command's body is a document of its fields"},
      {register_spool, R"({"reason":"r"})", 400,
       "this operation needs `actor`, and the request carries none"},
      {register_spool, R"({"actor":"robot"})", 400, "`actor` is not an actor this system has: "},
      {register_spool, R"({"actor":"system","reason":"r"})", 403,
       "this request authenticated as the operator and claims to be the system: "},
      {register_spool, R"({"actor":"operator","reason":7})", 400,
       "every mutating request carries a `reason`, and this one carries none"},
      {register_spool, R"({"actor":"operator","reason":"  "})", 400,
       "every mutating request carries a `reason`, and this one carries none"},
      {load, R"({"actor":"operator","reason":"r","tool":0,"command":"load_spool"})", 400,
       "a spool command's body does not carry `command`: the operation it is sent to names it"},
      {load, R"({"actor":"operator","reason":"r","tool":0,"spool_id":")" + spool + "\"}", 400,
       "a spool command's body does not carry `spool_id`: the operation it is sent to names it"},
      {register_spool, std::string(kRegister) + R"(,"actor":"operator","spool_id":")" + spool + "\"}",
       400,
       "a spool command's body does not carry `spool_id`: the operation it is sent to names it"},
      {load, R"({"actor":"operator","reason":"r","tool":0,"colour":"red"})", 400,
       "this is not a `load_spool` body: unknown field `colour`"},
      {"/v1/spools/nope/actions/load_spool", "{}", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply reply = post(c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.error.empty()) {
      EXPECT_TRUE(reply.error().starts_with("\"" + c.error)) << reply.body;
    }
  }
  // The content type is looked at before the body, so even an empty document in plain text is 415.
  const Reply text = call({http::verb::post, register_spool, "{}", std::string(kOperatorSecret),
                           "text/plain"});
  EXPECT_EQ(text.status, 415u);
}

TEST_F(ApiTest, SpoolCommandsAreOpenToATurnActingAsItself) {
  const std::string credential = open_turn(print_, "halvora-7");
  const std::string agent = R"("actor":{"agent":{"session_name":"halvora-7"}})";
  // kRegister is left without its closing brace so that each test can add the actor and whatever
  // else it wants. Here a turn claims to be the operator and is refused, though the operation
  // itself is open to it.
  Reply reply = post("/v1/spools/actions/register_spool",
                     std::string(kRegister) + R"(,"actor":"operator"})", credential);
  EXPECT_EQ(reply.status, 403u);
  reply = post("/v1/spools/actions/register_spool", std::string(kRegister) + "," + agent + "}",
               credential);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.at("/decision"), R"("accepted")");
  const std::string spool = reply.at("/spool/id");
  // 36 characters of a UUID and the two quotes at() leaves on. The check stands before the substr
  // below, which would cut "<absent>" into a meaningless path.
  ASSERT_EQ(spool.size(), 38u) << reply.body;
  const std::string on = "/v1/spools/" + spool.substr(1, 36) + "/actions/";

  reply = post(on + "load_spool", R"({"tool":0,"reason":"  fit it  ",)" + agent + "}", credential);
  EXPECT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.at("/spool/loaded_on_tool"), "0");
  // The answer also carries the event the command recorded, not just the spool as it now stands.
  EXPECT_NE(reply.at("/events/0/kind"), "<absent>");

  // The ledger refuses what it cannot take.
  reply = post("/v1/spools/actions/register_spool",
               R"({"name":"x","material":" ","initial_g":1,"reason":"r","actor":"operator"})");
  // A material of one space passes the body's checks and is refused by the ledger, so this is 409
  // with a decision and not 400. `events` is there in a refusal as well.
  EXPECT_EQ(reply.status, 409u) << reply.body;
  EXPECT_NE(reply.at("/decision/rejected"), "<absent>");
  EXPECT_NE(reply.at("/events"), "<absent>");

  // The order follows the spool's life: it was loaded above, comes off the tool first and is
  // retired last.
  for (const char* command : {"unload_spool", "retire_spool"}) {
    reply = post(on + command, R"({"reason":"r",)" + agent + "}", credential);
    EXPECT_EQ(reply.status, 200u) << command << reply.body;
  }
}

// --- Manifests. ---

std::string manifest_body(std::string_view feedrate, std::string_view reason = "set") {
  // `feedrate` is pasted in as JSON, and `reason` goes between quotes without escaping, so a
  // caller may pass escapes such as `\t` in a raw string and have the JSON parser read them. The
  // range for `tool_target:5` is in every body, yet the tests expect no narrowing reported for it.
  return R"({"reason":")" + std::string(reason) +
         R"(","manifest":{"file_name":"benchy.gcode","material":"PLA","nozzle_diameter_mm":0.4,)"
         R"("slicer_profile":"fine","allowed":{"feedrate":)" +
         std::string(feedrate) + R"(,"tool_target:5":{"min":0,"max":1}},"metadata":{}}})";
}

TEST_F(ApiTest, AManifestIsSetByTheOperatorWithItsNarrowings) {
  const std::string target = "/v1/prints/" + print_.to_string() + "/manifest";
  const auto put = [&](std::string body,
                       std::optional<std::string> credential = std::string(kOperatorSecret)) {
    return call({http::verb::put, target, std::move(body), std::move(credential)});
  };
  Reply reply = get(target);
  EXPECT_EQ(reply.status, 200u);
  // Before a manifest is set the read is still a 200: the list is empty and there is no `manifest`
  // member.
  EXPECT_EQ(reply.body, R"({"narrowings":[]})");

  reply = put(manifest_body(R"({"min":0.6,"max":1.2})"));
  EXPECT_EQ(reply.status, 200u) << reply.body;
  // 0.6 to 1.2 lies within what the server allows, so nothing is narrowed.
  EXPECT_EQ(reply.at("/narrowings"), "[]");

  reply = put(manifest_body(R"({"min":0.1,"max":1.2})"));
  EXPECT_EQ(reply.status, 200u) << reply.body;
  // The request asks for 0.1 to 1.2, and the server allows no less than 0.5. The applied range is
  // what both have in common, 0.5 to 1.2, and the reply gives it beside the requested one.
  EXPECT_EQ(reply.at("/narrowings"),
            sorted(R"([{"adjustable":"feedrate","requested":{"min":0.1,"max":1.2},)"
                   R"("applied":{"min":0.5,"max":1.2}}])"));
  // Both sides of the check above pass through codec::compact, so the order in which the members
  // are really written is looked for in the raw body.
  EXPECT_TRUE(reply.body.find(R"("narrowings":[{"adjustable":"feedrate","requested":)") !=
              std::string::npos)
      << reply.body;
  // The manifest is stored as it was asked for, with 0.1 and not 0.5. The narrowing is kept beside
  // it instead of being written into it.
  EXPECT_EQ(reply.at("/manifest/allowed/feedrate"), sorted(R"({"min":0.1,"max":1.2})"));
  // The same manifest once more. It adds a second narrowing instead of replacing the first, so of
  // the three writes the first left none and the other two one each: the read below finds indexes
  // 0 and 1 and no 2.
  ASSERT_EQ(put(manifest_body(R"({"min":0.1,"max":1.2})")).status, 200u);

  reply = get(target);
  EXPECT_EQ(reply.at("/manifest/slicer_profile"), R"("fine")");
  EXPECT_EQ(reply.at("/narrowings/1/adjustable"), R"("feedrate")");
  EXPECT_EQ(reply.at("/narrowings/2"), "<absent>");

  // insert(1, ...) puts the extra member just after the opening brace. A missing or unknown member
  // is refused in plain text with 422, while a blank reason gets the handler's own JSON with 400.
  const struct {
    std::string body;
    unsigned status;
    std::string start;
  } refused[] = {
      {R"({"reason":"r"})", 422,
       "the request body will not do: missing field `manifest`"},
      {manifest_body(R"({"min":0.6,"max":1.2})").insert(1, R"("extra":1,)"), 422,
       "the request body will not do: unknown field `extra`, "
       "expected `reason` or `manifest`"},
      {manifest_body(R"({"min":0.6,"max":1.2})", R"( \t\n )"), 400,
       R"({"error":"every mutating request carries a `reason`, and this one carries none"})"},
  };
  for (const auto& c : refused) {
    reply = put(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_TRUE(reply.body.starts_with(c.start)) << reply.body;
  }

  const PrintId unknown = PrintId::mint();
  reply = call({http::verb::put, "/v1/prints/" + unknown.to_string() + "/manifest",
                manifest_body(R"({"min":0.6,"max":1.2})")});
  // Here an unknown print is 400, not 404: the refusal comes from the store's constraint when the
  // manifest is written.
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.error(), R"("the constraint manifests.print_id refused the write")");
}

TEST_F(ApiTest, ATurnReadsItsOwnManifestAndSetsNone) {
  const std::string target = "/v1/prints/" + print_.to_string() + "/manifest";
  const std::string credential = open_turn(print_);
  EXPECT_EQ(get(target, credential).status, 200u);
  // The second body is broken JSON. Both get the same 403, so the turn is refused before its body
  // is read.
  for (const std::string& body : {manifest_body(R"({"min":0.6,"max":1.2})"), std::string("{")}) {
    const Reply reply = call({http::verb::put, target, body, credential});
    EXPECT_EQ(reply.status, 403u);
    EXPECT_TRUE(reply.error().ends_with(
        "asks for `manifest-set`, which is the operator's alone: a supervision turn's "
        "credential does not reach it\""));
  }
  const PrintId other = scratch_->open_print(std::nullopt, "other.gcode")->id;
  EXPECT_EQ(get("/v1/prints/" + other.to_string() + "/manifest", credential).status, 403u);
}

// --- Reads. ---

TEST_F(ApiTest, TheListingAdoptsARunningJobOnce) {
  // The fixture's print is ended first, and the printer then reports another file. The listing
  // therefore meets a running job that belongs to no open print.
  ASSERT_TRUE(scratch_->end_print(print_, halvora::PrinterState::operational(),
                                  clock_->now(), "done"));
  printer_->set_job(halvora::JobSnapshot{.file_name = "other.gcode",
                                         .print_time_s = 30,
                                         .state = halvora::PrinterState::printing()});
  Reply reply = get("/v1/prints");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const std::string active = reply.at("/active");
  // The newest print comes first, so the adopted one stands at index 0 and the ended one at index
  // 1. Both values here still have their quotes, which is why they can be compared directly.
  EXPECT_EQ(reply.at("/prints/0/id"), active);
  EXPECT_EQ(reply.at("/prints/0/file_name"), R"("other.gcode")");
  EXPECT_EQ(reply.at("/prints/0/narrowings"), "<absent>");
  EXPECT_EQ(reply.at("/prints/2"), "<absent>");
  // A turn lists its own print alone, and nothing more is adopted.
  reply = get("/v1/prints", open_turn(print_));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.at("/prints/0/id"), "\"" + print_.to_string() + "\"");
  EXPECT_EQ(reply.at("/prints/1"), "<absent>");
  // The running job is not this turn's print, so the turn is not told of it.
  EXPECT_EQ(reply.at("/active"), "<absent>");
  // The third listing must find the print that the first one made: the same `active` id and still
  // no third row.
  reply = get("/v1/prints");
  EXPECT_EQ(reply.at("/active"), active);
  EXPECT_EQ(reply.at("/prints/2"), "<absent>");
}

TEST_F(ApiTest, StatusAndContextOfAPrint) {
  const PrintId unknown = PrintId::mint();
  // Both reads look the print up in the same way, so both have to answer an unknown one with the
  // same sentence.
  for (const char* read : {"status", "context"}) {
    const Reply reply = get("/v1/prints/" + unknown.to_string() + "/" + read);
    EXPECT_EQ(reply.status, 404u) << read;
    EXPECT_EQ(reply.error(), "\"there is no print " + unknown.to_string() + "\"");
  }
  Reply reply = get("/v1/prints/" + print_.to_string() + "/status");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.at("/print/id"), "\"" + print_.to_string() + "\"");
  EXPECT_NE(reply.at("/printer"), "<absent>");
  EXPECT_EQ(reply.at("/session"), "<absent>");
  EXPECT_EQ(reply.at("/interventions"), "[]");
  EXPECT_EQ(reply.at("/printer_unread"), "<absent>");
  reply = get("/v1/prints/" + print_.to_string() + "/context");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.at("/context/print/id"), "\"" + print_.to_string() + "\"");
  EXPECT_EQ(reply.at("/image_path"), "<absent>");
  EXPECT_EQ(reply.at("/context/printer_unread"), "<absent>");
  // A printer that cannot be read is said so by both, not left out in silence.
  for (const auto& [read, document] : {std::pair{"status", ""}, std::pair{"context", "/context"}}) {
    // The failure is prepared anew inside the loop, since each read of the printer uses one up.
    // The two documents differ only in where `printer` sits: at the top for `status`, under
    // "/context" for `context`.
    printer_->fail_next(FakePrinter::Operation::kSnapshot,
                        halvora::PrinterError{halvora::PrinterError::Unreachable{"connection refused"}});
    reply = get("/v1/prints/" + print_.to_string() + "/" + read);
    // An unreachable printer does not fail the read. The rest of the print's state is still given,
    // with a sentence in place of the printer's part.
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.at(std::string(document) + "/printer"), "<absent>") << read;
    EXPECT_EQ(reply.at(std::string(document) + "/printer_unread"),
              "\"the printer could not be read: the printer is unreachable: connection refused\"")
        << read;
  }

  const PrintId other = scratch_->open_print(std::nullopt, "other.gcode")->id;
  const std::string credential = open_turn(print_);
  EXPECT_EQ(get("/v1/prints/" + other.to_string() + "/status", credential).status, 403u);
  EXPECT_EQ(get("/v1/prints/" + print_.to_string() + "/status", credential).status, 200u);
}

// Each value that does not read is refused in the server's own sentence,
// which names the parameter and says what it takes.
std::string refused(std::string sentence) {
  // Built through codec so that quotes in a sentence are escaped as the server escapes them.
  return codec::compact(codec::Value::object({{"error", sentence}}));
}
// The upper end is 2^32 - 1, so 4294967296 is the first number refused for its size. A limit over
// 1000 that still fits is refused later, with another sentence.
const std::string kCount = "it takes a whole number from 0 to 4294967295";
const std::string kId = "it takes an id, a version 7 UUID such as 01900000-0000-7000-8000-000000000000";

TEST_F(ApiTest, QueryRecordsAreReadBeforeTheScope) {
  const PrintId other = scratch_->open_print(std::nullopt, "other.gcode")->id;
  const std::string history = "/v1/prints/" + print_.to_string() + "/history";
  // Values are read from left to right. In `limit=x&limit=1` the first already fails and is what
  // the refusal names, while `limit=1&limit=2` fails for being given twice. `%2B0` decodes to `+0`
  // and is read as zero. A print's history passes over the unknown `other`, but the list of turns
  // refuses a parameter it does not take.
  const struct {
    std::string target;
    unsigned status;
    std::string body;
  } cases[] = {
      {history + "?limit=x", 400, refused("`limit` is `x`, which will not do: " + kCount)},
      {history + "?limit=", 400, refused("`limit` is ``, which will not do: " + kCount)},
      {history + "?limit=-1", 400, refused("`limit` is `-1`, which will not do: " + kCount)},
      {history + "?limit=4294967296", 400,
       refused("`limit` is `4294967296`, which will not do: " + kCount)},
      {history + "?limit=1&limit=2", 400,
       refused("`limit` was given more than once, and this read takes one")},
      {history + "?limit=x&limit=1", 400, refused("`limit` is `x`, which will not do: " + kCount)},
      {"/v1/spools?include_retired=yes&include_retired=true", 400,
       refused("`include_retired` is `yes`, which will not do: it takes `true` or `false`")},
      {"/v1/spools?include_retired=true&include_retired=true", 400,
       refused("`include_retired` was given more than once, and this read takes one")},
      {history + "?limit=1001", 400, R"({"error":"1001 was asked for, and the limit is 1000"})"},
      {history + "?limit=%2B0&other=1", 200, R"({"events":[]})"},
      {"/v1/prints/" + other.to_string() + "/history?limit=x", 400,
       refused("`limit` is `x`, which will not do: " + kCount)},
      {"/v1/spools?include_retired=yes", 400,
       refused("`include_retired` is `yes`, which will not do: it takes `true` or `false`")},
      {"/v1/history?limit=-1", 400, refused("`limit` is `-1`, which will not do: " + kCount)},
      {"/v1/history?since=yesterday", 400,
       refused("`since` is `yesterday`, which will not do: it takes an instant in RFC 3339 form, "
               "such as 2026-03-01T12:00:00Z")},
      {"/v1/history?spool_id=7", 400,
       refused("`spool_id` is `7`, which will not do: " + kId)},
      {"/v1/turns?limit=ten", 400, refused("`limit` is `ten`, which will not do: " + kCount)},
      {"/v1/turns?until=soon", 400,
       refused("`until` is `soon`, which will not do: it takes an instant in RFC 3339 form, "
               "such as 2026-03-01T12:00:00Z")},
      {"/v1/turns?print_id=p1", 400, refused("`print_id` is `p1`, which will not do: " + kId)},
      {"/v1/turns?since=2026-03-01T00:00:00Z&since=2026-03-01T00:00:00Z", 400,
       refused("`since` was given more than once, and this read takes one")},
      {"/v1/turns?kinds=turn_ended", 400,
       refused("the list of turns takes no `kinds`; it takes `print_id`, `since`, `until` and "
               "`limit`")},
      {"/v1/prints/p1/status", 400, refused("`print_id` is `p1`, which will not do: " + kId)},
      {"/v1/preflight", 400,
       R"({"error":"a filament check needs `file_name`, and this request carries none"})"},
      {"/v1/preflight?file_name=", 400, R"({"error":"\"\" is no file name: it is empty"})"},
      {"/v1/prints/" + print_.to_string() + "/look?wait_s=91", 400,
       R"({"error":"wait_s may be at most 90; 91 was asked for"})"},
      {"/v1/images/" + halvora::ImageId::mint().to_string(), 404, ""},
  };
  for (const auto& c : cases) {
    // Each request comes from a turn, whose scope would refuse the other print with 403. That this
    // row is a 400 shows that the query is read first; the last line of the test sends a good
    // query and gets the 403.
    const Reply reply = get(c.target, open_turn(print_));
    EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
  }
  EXPECT_EQ(get("/v1/prints/" + other.to_string() + "/history", open_turn(print_)).status, 403u);
}

// The list pages newest opened first: walked by the `until` each page names,
// it gives every print once; a turn's page is its own print, wherever the
// printer's page ends; a query it cannot read is refused.
TEST_F(ApiTest, TheListPagesNewestFirstWithoutAGapOrARepeat) {
  // With the fixture's print this makes 25, so a limit of 10 gives pages of 10, 10 and 5, and the
  // loop below has to end after three.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(scratch_->open_print(std::nullopt, "part.gcode"));
  const auto unquoted = [](const std::string& text) { return text.substr(1, text.size() - 2); };
  // Pairs compare by time first and by id when the times are equal, so prints opened in the same
  // instant still have one definite order.
  std::vector<std::pair<halvora::Timestamp, std::string>> seen;
  std::string until;
  int pages = 0;
  do {
    const Reply reply = get("/v1/prints?limit=10" + (until.empty() ? "" : "&until=" + until));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    for (int i = 0; reply.at("/prints/" + std::to_string(i)) != "<absent>"; ++i) {
      const std::string at = "/prints/" + std::to_string(i);
      auto opened = halvora::Timestamp::from_str(unquoted(reply.at(at + "/opened_at")));
      ASSERT_TRUE(opened) << reply.body;
      seen.emplace_back(*opened, unquoted(reply.at(at + "/id")));
    }
    const std::string more = reply.at("/more");
    const std::size_t at = more.find("`until` at ");
    // The cursor is taken from the sentence in `more`, the way a person would read it. "`until` at
    // " is 11 characters long; the instant starts after it and runs to the next comma. Without the
    // phrase there is no further page and the loop ends.
    until = at == std::string::npos ? "" : more.substr(at + 11, more.find(',', at) - at - 11);
    // The count also bounds the loop: a cursor that kept pointing at the same page would otherwise
    // run forever.
    ++pages;
  } while (!until.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(seen.size(), 25u);
  EXPECT_TRUE(std::ranges::is_sorted(seen, std::greater{}));
  // A set drops repeats, so 25 here means that no print was given twice; with the size checked
  // above, none was left out either.
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 25u);
  // The fixture's print was opened before the other 24 and has to come last.
  EXPECT_EQ(seen.back().second, print_.to_string());

  // The fixture's print is the oldest, on no first page of one but the turn's.
  Reply reply = get("/v1/prints?limit=1", open_turn(print_));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.at("/prints/0/id"), "\"" + print_.to_string() + "\"");
  // If the turn's filter ran after the page was cut, the single row would be a newer print and the
  // turn would see nothing.
  EXPECT_EQ(reply.at("/prints/1"), "<absent>");
  EXPECT_EQ(reply.at("/more"), "<absent>");
  reply = get("/v1/prints?limit=0");
  EXPECT_EQ(reply.at("/prints/0"), "<absent>");
  // A limit of zero is allowed and gives no rows. There is then no last row to continue from, so
  // the sentence asks for a larger limit instead of naming an `until`.
  EXPECT_EQ(reply.at("/more"), R"("prints follow: ask for them with a `limit` of 1 or more")");

  // The limit of 1001 is refused rather than cut down to 1000. `before` belongs to the reads of
  // events; this list pages by `until`.
  const struct {
    std::string query;
    std::string error;
  } refusals[] = {
      {"limit=1001", R"({"error":"1001 was asked for, and the limit is 1000"})"},
      {"limit=x", refused("`limit` is `x`, which will not do: " + kCount)},
      {"until=soon", refused("`until` is `soon`, which will not do: it takes an instant in RFC 3339 "
                             "form, such as 2026-03-01T12:00:00Z")},
      {"until=2026-03-01T00:00:00Z&until=2026-03-01T00:00:00Z",
       refused("`until` was given more than once, and this read takes one")},
      {"before=x", refused("the list of prints takes no `before`; it takes `limit` and `until`")},
  };
  for (const auto& c : refusals) {
    reply = get("/v1/prints?" + c.query);
    EXPECT_EQ(reply.status, 400u) << c.query;
    EXPECT_EQ(reply.body, c.error) << c.query;
  }
}

// Both histories write each event as its record writes it, the stored
// payload spliced in byte for byte, text that needs escapes or is beyond
// ASCII included.
TEST_F(ApiTest, HistoriesWriteEachEventAsItsRecord) {
  using codec::Value;
  // The payloads cover what splicing could get wrong: quotes, a backslash and control characters,
  // text of two to four bytes a character, a nested array, an empty array instead of an object,
  // and a string full of closing brackets that would mislead anything searching for the payload's
  // end.
  const Value payloads[] = {
      Value::object({{"spool_id", "s\"1\" \\ \n\t\x01"},
                     {"note", "\u00e9t\u00e9 \u2603 \U0001F600 \u2028"},
                     {"grams", 12.5},
                     {"tool", Value::array({0, nullptr, false})}}),
      Value::array({}),
      Value("} ] ,"),
  };
  std::vector<halvora::EventRecord> stored;
  for (const Value& payload : payloads) {
    // A second between the events gives each its own instant, so their order in the reply is
    // settled.
    clock_->advance(1);
    auto event = scratch_->append_event(
        halvora::draft_of("spool_loaded", payload, clock_->now(), print_));
    ASSERT_TRUE(event) << event.error().message();
    stored.insert(stored.begin(), *event);  // newest first
  }
  // The answer the records' own writer gives, event by event.
  const auto written = [](const std::vector<halvora::EventRecord>& events) {
    std::string text;
    for (const halvora::EventRecord& event : events) {
      text += (text.empty() ? "" : ",") + codec::compact(event.to_json());
    }
    return text;
  };
  const Reply printer = get("/v1/history?kinds=spool_loaded");
  ASSERT_EQ(printer.status, 200u) << printer.body;
  // The whole body is compared. It also shows that a page with nothing after it carries no `next`.
  EXPECT_EQ(printer.body, R"({"events":[)" + written(stored) + "]}");
  // The comparison above pins the text; this one shows that the text still parses to the payload
  // that was stored.
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(printer.at("/events/" + std::to_string(i) + "/payload"),
              codec::compact(stored[i].body.payload));
  }
  // The expected events are read from the store, because the print's timeline may hold more than
  // the three appended here.
  auto of_print = scratch_->history({.print_id = print_});
  ASSERT_TRUE(of_print) << of_print.error().message();
  const Reply print = get("/v1/prints/" + print_.to_string() + "/history");
  ASSERT_EQ(print.status, 200u) << print.body;
  EXPECT_EQ(print.body, R"({"events":[)" + written(*of_print) + "]}");

  // A full page that more follow names its last event as the next cursor.
  const Reply first = get("/v1/history?kinds=spool_loaded&limit=2");
  // The cursor is the last event of this page, stored[1], and not the first of the next one. A
  // read `before` it starts at stored[2].
  EXPECT_EQ(first.body, R"({"events":[)" + written({stored[0], stored[1]}) + R"(],"next":")" +
                            stored[1].id.to_string() + R"("})");
}

// A page reads older events from its oldest, and newer ones from the newest
// it has read: those written after it, even one received earlier.
TEST_F(ApiTest, APrintsHistoryPagesBackAndReadsOnFromItsNewest) {
  const halvora::Timestamp early = clock_->now();
  // Takes the time of receipt and the print separately, so that a test can store an event now that
  // was received earlier.
  const auto append = [&](halvora::Timestamp at, const PrintId& on) {
    auto event = scratch_->append_event(
        halvora::draft_of("spool_loaded", codec::Value::object({}), at, on));
    EXPECT_TRUE(event) << event.error().message();
    return event ? event->id.to_string() : std::string();
  };
  std::vector<std::string> ids;  // oldest first
  for (int i = 0; i < 3; ++i) {
    clock_->advance(1);
    ids.push_back(append(clock_->now(), print_));
  }
  const PrintId other = scratch_->open_print(std::nullopt, "other.gcode")->id;
  const std::string elsewhere = append(clock_->now(), other);
  const std::string history = "/v1/prints/" + print_.to_string() + "/history?";
  // Reads a page and gives its ids without their quotes, in the order of the reply. It stops at
  // the first index that is absent.
  const auto ids_of = [&](const std::string& query) {
    const Reply reply = get(history + query);
    EXPECT_EQ(reply.status, 200u) << query << " " << reply.body;
    std::vector<std::string> read;
    for (int i = 0; reply.at("/events/" + std::to_string(i)) != "<absent>"; ++i) {
      const std::string id = reply.at("/events/" + std::to_string(i) + "/id");
      read.push_back(id.substr(1, id.size() - 2));
    }
    return read;
  };
  using Ids = std::vector<std::string>;
  // `ids` runs from oldest to newest, and replies run the other way: the two newest are ids[2] and
  // ids[1]. `before` and `after` both leave out the event they name.
  EXPECT_EQ(ids_of("limit=2"), (Ids{ids[2], ids[1]}));
  EXPECT_EQ(ids_of("before=" + ids[1] + "&limit=2"), (Ids{ids[0]}));
  EXPECT_EQ(ids_of("before=" + ids[0]), Ids{});
  EXPECT_EQ(ids_of("after=" + ids[2]), Ids{});

  // Written after the newest read: one received before every other, then one after.
  const std::string late_but_early = append(early, print_);
  clock_->advance(1);
  const std::string newest = append(clock_->now(), print_);
  // What counts for `after` is when an event was written, not when it was received. By time of
  // receipt the late one would fall before ids[2], and a reader going on from there would miss it.
  EXPECT_EQ(ids_of("after=" + ids[2]), (Ids{newest, late_but_early}));
  // With a limit, the page holds the events written next after the cursor, not the newest ones.
  // The reader can go on from this one and miss nothing: the next line finds the remaining event
  // that way.
  EXPECT_EQ(ids_of("after=" + ids[2] + "&limit=1"), (Ids{late_but_early}));
  EXPECT_EQ(ids_of("after=" + late_but_early), (Ids{newest}));
  // The late event stands where it was written, between ids[2] and the newest, though it was
  // received before all the others.
  EXPECT_EQ(ids_of("after=" + ids[0]), (Ids{newest, late_but_early, ids[2], ids[1]}));

  // Two directions at once are a contradiction and refused, as is a cursor given twice, where only
  // the status is checked. A cursor that names no event, or one of another print, is 404 with the
  // same sentence.
  const struct {
    std::string query;
    unsigned status;
    std::string error;
  } refused[] = {
      {"before=" + ids[0] + "&after=" + ids[2], 400,
       "a history read takes `before` (older events) or `after` (newer ones), not both"},
      {"before=x", 400, "`before` is `x`, which will not do: "},
      {"after=" + ids[0] + "&after=" + ids[1], 400, ""},
      {"after=" + halvora::EventId::mint().to_string(), 404, "there is no event "},
      // Another print's event is no cursor of this print's history.
      {"before=" + elsewhere, 404, "there is no event "},
  };
  for (const auto& c : refused) {
    const Reply reply = get(history + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query << " " << reply.body;
    if (!c.error.empty()) {
      EXPECT_TRUE(reply.error().starts_with("\"" + c.error)) << reply.body;
    }
  }
}

TEST_F(ApiTest, ThePrinterHistoryPagesWithoutAGapOrARepeat) {
  // 25 registrations, one second apart, make pages of 10, 10 and 5.
  for (int i = 0; i < 25; ++i) {
    clock_->advance(1);
    ASSERT_EQ(post("/v1/spools/actions/register_spool",
                   std::string(kRegister) + R"(,"actor":"operator"})")
                  .status,
              200u);
  }
  std::set<std::string> seen;
  std::string next;
  int pages = 0;
  do {
    const Reply reply = get("/v1/history?kinds=spool_registered&limit=10" +
                            (next.empty() ? "" : "&before=" + next));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    for (int i = 0; reply.at("/events/" + std::to_string(i)) != "<absent>"; ++i) {
      // insert reports whether the id was new, so a repeat fails at once at the page that brought
      // it.
      EXPECT_TRUE(seen.insert(reply.at("/events/" + std::to_string(i) + "/id")).second);
    }
    const std::string cursor = reply.at("/next");
    // The quotes are cut off because the cursor goes into the next query as it is. Without a
    // `next` the string stays empty, which ends the loop.
    next = cursor == "<absent>" ? "" : cursor.substr(1, cursor.size() - 2);
    ++pages;
  } while (!next.empty() && pages < 10);
  EXPECT_EQ(seen.size(), 25u);
  EXPECT_EQ(pages, 3);

  // This read is stricter than a print's history: it refuses a parameter it does not take. `kinds`
  // is given once for each kind, so `a,b` is read as a single unknown name and not as two.
  const struct {
    std::string query;
    unsigned status;
    std::string error;
  } refused[] = {
      {"limit=1001", 400, "1001 was asked for, and the limit is 1000"},
      {"limit=1&limit=1", 400, "`limit` was given more than once, and this read takes one"},
      {"colour=red", 400, "the printer history takes no `colour`"},
      {"since=yesterday", 400, "`since` is `yesterday`, which will not do: "},
      {"kinds=a,b", 400, "`kinds` is `a,b`, which will not do: "},
      {"kinds=no_such_kind", 400,
       "`kinds` is `no_such_kind`, which will not do: this server records no event of that kind; it records one "
       "of `action_requested`, "},
      {"before=" + halvora::EventId::mint().to_string(), 404, "the store failed: there is no event "},
  };
  for (const auto& c : refused) {
    const Reply reply = get("/v1/history?" + c.query);
    EXPECT_EQ(reply.status, c.status) << c.query;
    EXPECT_TRUE(reply.error().starts_with("\"" + c.error)) << reply.body;
  }
  EXPECT_EQ(get("/v1/history?limit=0").body, R"({"events":[]})");
  // Every kind recorded can be read, not only the filament timeline's.
  const Reply requested = get("/v1/history?kinds=malformed_external_event&kinds=action_requested&limit=1");
  EXPECT_EQ(requested.status, 200u) << requested.body;
}

TEST_F(ApiTest, SpoolsAreReadWithTheirLinesAtAGlance) {
  Reply reply = post("/v1/spools/actions/register_spool",
                     R"({"name":"red","material":"PLA","initial_g":1000,"remaining_g":812.25,)"
                     R"("reason":"r","actor":"operator"})");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const std::string id = reply.at("/spool/id").substr(1, 36);
  reply = get("/v1/spools");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // 812.25 can be held exactly in binary and lies halfway between two tenths; the tie goes to the
  // even digit, hence 812.2 and not 812.3.
  EXPECT_EQ(reply.at("/at_a_glance"), R"(["red | PLA | 812.2 g of 1000.0 g left | not loaded | verified"])");
  EXPECT_EQ(reply.at("/pending"), "[]");
  reply = get("/v1/spools/" + id);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.at("/spool/name"), R"("red")");
  EXPECT_EQ(reply.at("/recent/0/kind"), R"("spool_registered")");
  const std::string unknown = halvora::SpoolId::mint().to_string();
  EXPECT_EQ(get("/v1/spools/" + unknown).body,
            R"({"error":"there is no spool )" + unknown + R"("})");
}

TEST_F(ApiTest, APreflightIsAnsweredWhateverItsVerdict) {
  const Reply reply = get("/v1/preflight?file_name=benchy.gcode");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.at("/preflight/file_name"), R"("benchy.gcode")");
  // A file that could not be checked is still an answer: the verdict says so and the status stays
  // 200. Only a name that is no file name is refused, such as `a%2Fb`, which decodes to a name
  // with a slash in it.
  EXPECT_EQ(reply.at("/preflight/verdict"), R"("unchecked")");
  EXPECT_EQ(get("/v1/preflight?file_name=a%2Fb").status, 400u);
}

TEST_F(ApiTest, ALookWithoutWaitingAnswersAtOnce) {
  const Reply reply = get("/v1/prints/" + print_.to_string() + "/look");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // A look is recorded as an event and the reply carries it, unlike a read of the live camera,
  // which records nothing.
  EXPECT_EQ(reply.at("/event/kind"), R"("camera_look")");
  // No alert was queued and no wait was asked for, so nothing has arrived, and the member is left
  // out instead of being an empty list.
  EXPECT_EQ(reply.at("/arrived"), "<absent>");
  const PrintId unknown = PrintId::mint();
  EXPECT_EQ(get("/v1/prints/" + unknown.to_string() + "/look").status, 404u);
}

// What a turn's look took is given back when its answer does not get out,
// before the turn's end can take the print's claim with it.
TEST_F(ApiTest, ATurnsLookGivesItsArrivalsBackWhenItsAnswerIsNotWritten) {
  queue_alert();  // claims the print
  const std::string look = "/v1/prints/" + print_.to_string() + "/look";
  // The same look is run with both outcomes. Its alert is queued anew each time, and only the
  // value passed to on_written differs.
  for (const bool written : {true, false}) {
    SCOPED_TRACE(written ? "written" : "not written");
    const std::string alert = queue_alert().to_string();
    Handled handled = handled_get(look, open_turn(print_));
    ASSERT_EQ(handled.response.result_int(), 200u) << handled.response.body();
    EXPECT_EQ(reply_of(handled.response).at("/arrived/0/id"), "\"" + alert + "\"");
    // The look has already taken the alert when its answer is made. It is in the reply and no
    // longer in the inbox, so from here on only on_written can bring it back.
    EXPECT_TRUE(queued().empty());
    ASSERT_TRUE(handled.on_written);

    // The revocation runs on a thread of its own because it blocks until the look's outcome is
    // known. Called here directly, it would wait for an on_written that this thread could never
    // reach.
    auto revoked = std::async(std::launch::async, [&] { std::move(*turn_).revoke(); });
    EXPECT_EQ(revoked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the turn ends only once its look's outcome is known";
    // This has to come before `revoked` goes out of scope: the future of std::async waits for its
    // thread when it is destroyed.
    handled.on_written(written);
    ASSERT_EQ(revoked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // An answer that was written has delivered the alert, so the inbox stays empty. One that was
    // not puts the alert back for the next look.
    EXPECT_EQ(queued(), written ? std::vector<std::string>{} : std::vector<std::string>{alert});
    (void)supervisor_->await_arrivals(print_, std::chrono::seconds(0), halvora::Looker::kTurn);
  }
}

TEST_F(ApiTest, AnOperatorsLookReadsTheArrivalsWithoutTakingThem) {
  queue_alert();
  const std::string alert = queue_alert().to_string();
  Handled handled = handled_get("/v1/prints/" + print_.to_string() + "/look?wait_s=5",
                                std::string(kOperatorSecret));
  ASSERT_EQ(handled.response.result_int(), 200u) << handled.response.body();
  EXPECT_EQ(reply_of(handled.response).at("/arrived/0/id"), "\"" + alert + "\"");
  // With an operator's look the arrivals stay in the inbox, so the handling has no hook. The
  // transport needs to call on_written only where there is one.
  EXPECT_FALSE(handled.on_written) << "there is nothing to give back";
  EXPECT_EQ(queued(), std::vector<std::string>{alert});
}

TEST_F(ApiTest, ALookWhoseAnswerCannotBeWrittenGivesItsArrivalsBack) {
  queue_alert();
  const std::string alert = queue_alert().to_string();
  halvora::PrinterSnapshot snapshot = halvora::test_support::printing_snapshot();
  // JSON has no spelling for infinity, so the answer cannot be written once it reaches this value.
  // By then the look has already taken the alert.
  snapshot.feedrate_factor = halvora::Reported{std::numeric_limits<double>::infinity()};
  printer_->set_snapshot(snapshot);
  const Reply reply = get("/v1/prints/" + print_.to_string() + "/look", open_turn(print_));
  EXPECT_EQ(reply.status, 500u) << reply.body;
  // Here nobody calls on_written: the handler itself has to put the alert back when it answers
  // 500. Otherwise the alert would be in neither the reply nor the inbox.
  EXPECT_EQ(queued(), std::vector<std::string>{alert});
  std::move(*turn_).revoke();
  EXPECT_EQ(queued(), std::vector<std::string>{alert}) << "the turn's end leaves them queued";
}

// --- Pictures. ---

class PictureTest : public ApiTest {
 protected:
  // A picture of `print` with these bytes and this stored type.
  halvora::ImageRecord picture(const PrintId& print, std::string_view bytes,
                               std::string type = "image/png") {
    // A picture is stored with the event it belongs to, so an alert of the same print is recorded
    // first. Both must name the same print, because the print decides which turn may read the
    // picture.
    auto event = scratch_->append_event(halvora::draft_of(
        "failure_alert", codec::Value::object({}), clock_->now(), print, "obico"));
    EXPECT_TRUE(event) << event.error().message();
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    auto stored = scratch_->put_image(print, event->id, std::nullopt, std::move(type), span);
    EXPECT_TRUE(stored) << stored.error().message();
    return *stored;
  }
  static std::string content(const halvora::ImageRecord& image) {
    return "/v1/images/" + image.id.to_string() + "/content";
  }
};

// Pictures are binary: every byte value goes out as it was stored, and a few
// MiB come whole.
TEST_F(PictureTest, TheOperatorReadsAnyPicturesBytesAsStored) {
  std::string every_byte;
  // All 256 values, zero included, so that bytes handled as text or cut at a zero would show.
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  std::string large(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the usual buffer sizes. A block
  // that is lost, repeated or out of place therefore changes the bytes.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  const PrintId elsewhere = scratch_->open_print(std::nullopt, "other.gcode")->id;
  // The type is served as stored, parameters included, as long as it names a picture. `text/html`
  // is replaced by `application/octet-stream`, so stored markup is not offered to a browser as a
  // page.
  const struct {
    std::string name;
    halvora::ImageRecord image;
    std::string bytes;
    std::string served_type;
  } cases[] = {
      {"every byte value", picture(print_, every_byte, "image/jpeg"), every_byte, "image/jpeg"},
      {"a picture of another print", picture(elsewhere, "png of the other", "image/png; q=1"),
       "png of the other", "image/png; q=1"},
      {"three MiB", picture(print_, large), large, "image/png"},
      {"a stored type that names no picture", picture(print_, "<script>", "text/html"),
       "<script>", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handled handled = handled_get(content(c.image), std::string(kOperatorSecret));
    const HttpResponse& response = handled.response;
    ASSERT_EQ(response.result_int(), 200u) << response.body().substr(0, 200);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both strings on a failure, here
    // three MiB each.
    EXPECT_TRUE(response.body() == c.bytes) << "the bytes differ";
    EXPECT_EQ(response[http::field::content_type], c.served_type);
    EXPECT_EQ(response[http::field::content_length], std::to_string(c.bytes.size()));
    EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
    // A stored picture does not change under its id, so it may be kept for a year (31536000
    // seconds), though only by the reader's own cache and not by a shared one.
    EXPECT_EQ(response[http::field::cache_control], "private, max-age=31536000, immutable");
    EXPECT_EQ(response["Content-Security-Policy"], "default-src 'none'; sandbox");
  }
}

TEST_F(PictureTest, ATurnReadsThePicturesOfItsOwnPrintAlone) {
  const PrintId elsewhere = scratch_->open_print(std::nullopt, "other.gcode")->id;
  const halvora::ImageRecord own = picture(print_, "own bytes");
  const halvora::ImageRecord other = picture(elsewhere, "other bytes");
  const std::string credential = open_turn(print_);

  const Reply mine = get(content(own), credential);
  EXPECT_EQ(mine.status, 200u) << mine.body;
  EXPECT_EQ(mine.body, "own bytes");
  const Reply refused = get(content(other), credential);
  // The picture's id says nothing about its print. The server finds the print from the record and
  // then refuses in the same words as for a path that names another print.
  EXPECT_EQ(refused.status, 403u) << refused.body;
  EXPECT_EQ(refused.error(),
            "\"this request authenticated as the agent in session `halvora-1` on print " +
                print_.to_string() + " and names print " + elsewhere.to_string() +
                ": a supervision turn's credential reaches its own print alone\"");
  // The status alone would not show bytes sent along with the refusal.
  EXPECT_EQ(refused.body.find("other bytes"), std::string::npos);

  std::move(*turn_).revoke();
  EXPECT_EQ(get(content(own), credential).status, 401u) << "the turn has ended";
}

TEST_F(PictureTest, WhatIsNotServedSaysWhy) {
  const halvora::ImageRecord gone = picture(print_, "removed");
  const halvora::ImageRecord altered = picture(print_, "cut short");
  auto gone_file = scratch_->image(gone.id)->file;
  ASSERT_TRUE(gone_file);
  // The record stays and only the file goes, so the read fails after the lookup has succeeded.
  std::filesystem::remove(*gone_file);
  ASSERT_TRUE(scratch_->on_connection([&](halvora::sqlite::Connection& c) -> halvora::StoreResult<void> {
    // The file holds nine bytes, "cut short", and the record now says three. The read has to
    // compare the two, and it treats the mismatch like a missing file instead of serving bytes
    // that do not match their record.
    EXPECT_TRUE(c.run("UPDATE images SET byte_len = 3 WHERE id = ?1", altered.id.to_string()));
    return {};
  }));
  const halvora::ImageId unknown = halvora::ImageId::mint();
  // A picture the store does not know and one whose file is lost are both 404, but with different
  // sentences. The row without a credential names the lost picture and still gets the 401, since
  // admission comes first. The refused method has no body, hence "<no JSON>".
  const struct {
    std::string name;
    http::verb method;
    std::string target;
    std::optional<std::string> credential;
    unsigned status;
    std::string error;
  } cases[] = {
      {"no credential", http::verb::get, content(gone), std::nullopt, 401,
       "\"" + std::string(kConfiguredText) + "\""},
      {"an unknown picture", http::verb::get, "/v1/images/" + unknown.to_string() + "/content",
       std::string(kOperatorSecret), 404, "\"there is no image " + unknown.to_string() + "\""},
      {"a picture whose file is gone", http::verb::get, content(gone), std::string(kOperatorSecret),
       404,
       "\"picture " + gone.id.to_string() +
           " is recorded, but its file is no longer in the server's state directory\""},
      {"a picture whose file is not what its record says", http::verb::get, content(altered),
       std::string(kOperatorSecret), 404,
       "\"picture " + altered.id.to_string() +
           " is recorded, but its file is no longer in the server's state directory\""},
      {"no identifier", http::verb::get, "/v1/images/x/content", std::string(kOperatorSecret),
       400,
       "\"`image_id` is `x`, which will not do: it takes an id, a version 7 UUID such as "
       "01900000-0000-7000-8000-000000000000\""},
      {"a post", http::verb::post, content(gone), std::string(kOperatorSecret), 405, "<no JSON>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = call({c.method, c.target, "", c.credential, ""});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.error(), c.error) << reply.body;
  }
}

// --- The live camera. ---

class CameraTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Four bytes with a zero among them, so that the picture also shows whether binary content
    // comes through whole.
    vision_->add_image(kAddress, {{0xff, 0xd8, 0x00, 0x01}, "image/jpeg"});
    // Every read asks the camera, so that a changed picture shows at once.
    with_camera(std::make_shared<LiveCamera>(vision_, kAddress, std::chrono::milliseconds(0)));
  }
  void with_camera(std::shared_ptr<LiveCamera> camera) {
    // Builds the API again with the camera set; the null before it is the notifier, which stands
    // earlier in ApiContext. The credential is the fixture's own, so call() goes on working.
    api_ = make_api(ApiContext{supervisor_, scratch_.stores(), turns_,
                               std::make_shared<const OperatorCredential>(
                                   *ApiCredential::make(std::string(kOperatorSecret))),
                               nullptr, std::move(camera)});
  }
  std::string camera(const PrintId* on = nullptr) const {
    return "/v1/prints/" + (on ? *on : print_).to_string() + "/camera";
  }
  // What the store holds: its events and its pictures.
  std::pair<std::int64_t, std::int64_t> recorded() {
    std::pair<std::int64_t, std::int64_t> counts;
    EXPECT_TRUE(scratch_->on_connection([&](halvora::sqlite::Connection& c) -> halvora::StoreResult<void> {
      // One statement reads both counts, so they belong to the same moment. A test compares the
      // pair from before and after a request.
      auto events = c.query("SELECT (SELECT count(*) FROM events), (SELECT count(*) FROM images)");
      EXPECT_TRUE(events && events->step().value_or(false));
      counts = {events->integer(0), events->integer(1)};
      return {};
    }));
    return counts;
  }

  // The query part stands for a secret in the configured address. The tests check that neither it
  // nor the part of the address after the question mark gets into a reply.
  inline static const halvora::WebAddress kAddress =
      *halvora::WebAddress::make("http://192.168.1.40/snapshot?token=camera-secret");
  std::shared_ptr<halvora::FakeVision> vision_ = std::make_shared<halvora::FakeVision>();
};

// The operator reads what the camera shows now, as it changes, and nothing of
// it is recorded: no event, no picture, no file.
TEST_F(CameraTest, TheOperatorSeesTheCameraAsItIsAndNothingIsRecorded) {
  const auto before = recorded();
  // The files and folders under the store's directory are counted, so that a picture left on disk
  // without a record would show as well.
  const auto files = std::distance(std::filesystem::recursive_directory_iterator(scratch_.dir()),
                                   std::filesystem::recursive_directory_iterator());
  Handled handled = handled_get(camera(), std::string(kOperatorSecret));
  const HttpResponse& response = handled.response;
  ASSERT_EQ(response.result_int(), 200u) << response.body();
  // The length is given because the third byte is zero: built from the literal alone, the string
  // would end after two bytes.
  EXPECT_EQ(response.body(), std::string("\xff\xd8\x00\x01", 4));
  EXPECT_EQ(response[http::field::content_type], "image/jpeg");
  // The opposite of a stored picture's year in the cache: the same path shows something else the
  // next moment. `Age` tells how old the picture is, and here it was fetched for this read.
  EXPECT_EQ(response[http::field::cache_control], "no-store");
  EXPECT_EQ(response[http::field::age], "0");
  EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");

  // Bytes and type both change, so an answer kept from the first read would show in either of
  // them.
  vision_->add_image(kAddress, {{'p', 'n', 'g'}, "image/png"});
  const Reply changed = get(camera());
  EXPECT_EQ(changed.status, 200u);
  EXPECT_EQ(changed.body, "png");
  EXPECT_EQ(changed.content_type, "image/png");

  EXPECT_EQ(recorded(), before);
  EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(scratch_.dir()),
                          std::filesystem::recursive_directory_iterator()),
            files);
}

// Reads asked together are served one after another, each in its turn, so
// that a client asking again the moment it is answered asks no faster.
TEST_F(CameraTest, ReadsAskedTogetherAreServedEachInItsTurn) {
  std::vector<std::chrono::steady_clock::time_point> turns;
  for (int i = 0; i < 3; ++i) {
    HttpRequest request{http::verb::get, camera(), 11};
    request.set(http::field::authorization, "Bearer " + std::string(kOperatorSecret));
    // plan() and handle() are called directly because handled_get returns an answered handling, in
    // which `turn` is no longer set.
    BodyPlan plan = api_->plan(request.base());
    Handled handled = api_->handle(std::move(request), std::move(plan.admitted));
    ASSERT_TRUE(handled.answer_later && handled.turn) << "read " << i << " is not served in turn";
    // Read before `handled` is moved away on the next line.
    turns.push_back(*handled.turn);
    EXPECT_EQ(answered(std::move(handled)).response.result_int(), 200u);
  }
  // The gap is between the times the reads were given, not between their answers, so the test does
  // not depend on how fast the camera replies.
  EXPECT_GE(turns[1] - turns[0], LiveCamera::kBetweenReads);
  EXPECT_GE(turns[2] - turns[1], LiveCamera::kBetweenReads);
}

TEST_F(CameraTest, WhatIsNotShownSaysWhy) {
  const std::string credential = open_turn(print_);
  const PrintId unknown = PrintId::mint();
  // Prepared before the first row and meant for the second. It is still waiting there only if the
  // turn's request was refused without asking the camera.
  vision_->fail_next(halvora::FakeVision::Operation::kFetchImage,
                     halvora::VisionError{halvora::VisionError::TimedOut{}});
  const struct {
    std::string name;
    http::verb method;
    std::string target;
    std::string credential;
    unsigned status;
    std::string error;
  } cases[] = {
      {"a turn's credential", http::verb::get, camera(), credential, 403,
       "\"this request authenticated as the agent in session `halvora-1` on print " +
           print_.to_string() +
           " and asks for `camera`, which is the operator's alone: a supervision turn's "
           "credential does not reach it\""},
      {"a camera that fails", http::verb::get, camera(), std::string(kOperatorSecret), 502,
       "\"the camera at http://192.168.1.40/snapshot?\u2026 gave no picture (the source took too "
       "long); the page keeps the last picture it has. See that the camera is on and answers at "
       "`camera.snapshot_url`\""},
      {"an unknown print", http::verb::get, camera(&unknown), std::string(kOperatorSecret), 404,
       "\"there is no print " + unknown.to_string() + "\""},
      {"a post", http::verb::post, camera(), std::string(kOperatorSecret), 405, "<no JSON>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = call({c.method, c.target, "", c.credential, ""});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.error(), c.error) << reply.body;
    // Checked on each row, not only the failing camera's: the address may be shown in a refusal,
    // but its query has to be cut off.
    EXPECT_EQ(reply.body.find("camera-secret"), std::string::npos);
  }

  // A server without a camera says how to give it one.
  with_camera(std::make_shared<LiveCamera>(vision_, std::nullopt));
  const Reply none = get(camera());
  // A server without a camera answers 404 with what to configure, where a camera that fails is
  // 502. The page can tell a missing setting from a passing fault.
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.error(),
            "\"this server shows no camera: its configuration has no `camera.snapshot_url`. Add the "
            "camera's snapshot address there and restart the server with `systemctl restart halvora` "
            "where the package is installed, else `halvora server --config <path>` again to see the "
            "print live\"");
}

// --- What the operator's page reads. ---

// Every read an open page makes of a print, each reaching the print's events
// through an index, and each costing a print of 10,000 events what it costs
// a print of ten: no sort and no scan of the print's events.
TEST_F(ApiTest, ThePagesReadsCostTheSameHoweverLongThePrint) {
  // Ended, so that reading the fixture's print, the printer's job, adds
  // nothing to it.
  const PrintId longer = scratch_->open_print(std::nullopt, "long.gcode")->id;
  ASSERT_TRUE(scratch_->end_print(longer, halvora::PrinterState::operational(), clock_->now(),
                                  "the print reached Operational"));
  // Another print's after both in the indexes, so that a read of either
  // stops at a neighbour's entry, not at the end of the index.
  const PrintId later = scratch_->open_print(std::nullopt, "later.gcode")->id;
  ASSERT_TRUE(scratch_->end_print(later, halvora::PrinterState::operational(), clock_->now(),
                                  "the print reached Operational"));
  // Three turns' records on each print, the rest periodic looks, one a second.
  std::vector<halvora::EventDraft> drafts;
  // Appends `count` drafts for a print, of which the last `turns` are `turn_ended`. With 10,000
  // and 3 those are the drafts 9997 to 9999, so the newest records of each long or short print
  // have the same shape.
  const auto add = [&](const PrintId& print, int count, int turns) {
    for (int i = 0; i < count; ++i) {
      // The number runs over the whole batch, not over one print, and gives each event its own
      // second. The batch has 10,011 drafts, so even the last is 20,000 - 10,010 = 9,990 seconds
      // before the clock's present.
      const auto n = static_cast<std::int64_t>(drafts.size());
      drafts.push_back(halvora::draft_of(i >= count - turns ? "turn_ended" : "periodic_observation",
                                         codec::Value::object({{"n", n}}),
                                         *clock_->now().plus_seconds(n - 20'000), print));
    }
  };
  // The short print's ten events are put around the long print's, five before and five after. In
  // time the long print's 10,000 lie between them, so a read that went through events by time and
  // skipped those of other prints would show in the steps.
  add(print_, 5, 0);
  add(longer, 10'000, 3);
  add(print_, 5, 3);
  add(later, 1, 1);
  ASSERT_TRUE(scratch_->append_events(drafts));
  // Whether a print waits for a person is read from its timeline once, on
  // the first request about it, and kept: not what a page's poll costs.
  for (const PrintId& print : {print_, longer}) {
    // Done for both prints before the watch starts, so that this one-time read is counted for
    // neither.
    EXPECT_EQ(get("/v1/prints/" + print.to_string() + "/status").status, 200u);
  }
  halvora::QueryWatch watch(*scratch_.store());

  const auto runs_of = [&](const PrintId& print) {
    const std::string base = "/v1/prints/" + print.to_string();
    // Gives the cursors for the reads below, newest first. The short print has just the ten events
    // this asks for, so both prints offer cursors at the same places.
    auto newest = codec::parse(get(base + "/history?limit=10").body);
    std::vector<std::string> ids;
    for (const codec::Value& event : newest->find("events")->as_array()) {
      ids.emplace_back(event.find("id")->as_string());
    }
    EXPECT_EQ(ids.size(), 10u);
    // The reads are a first page, an older page, a poll that finds nothing new after ids[0], a
    // poll that finds three events after ids[3], the print's turns, and its status. The status has
    // to stay last, because the comparison below treats the last one differently.
    const std::string targets[] = {
        base + "/history?limit=5",
        base + "/history?limit=5&before=" + ids[2],
        base + "/history?after=" + ids[0],
        base + "/history?after=" + ids[3],
        "/v1/turns?print_id=" + print.to_string(),
        base + "/status",
    };
    std::vector<std::vector<halvora::QueryWatch::Run>> runs;
    for (const std::string& target : targets) {
      (void)watch.take();
      const Reply reply = get(target);
      EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
      // The reads of events; what else a read writes or reads is the same for any print.
      std::vector<halvora::QueryWatch::Run> reads;
      // Taking the runs also empties the watch. It is emptied once before the request too, so
      // these are the statements of this one read.
      for (halvora::QueryWatch::Run& run : watch.take()) {
        if (run.sql.starts_with("SELECT") && run.sql.find("events") != std::string::npos) {
          reads.push_back(std::move(run));
        }
      }
      runs.push_back(std::move(reads));
    }
    return runs;
  };
  const auto shorter = runs_of(print_);
  const auto longest = runs_of(longer);
  ASSERT_EQ(shorter.size(), longest.size());
  for (std::size_t read = 0; read < longest.size(); ++read) {
    // The two prints must run the same statements in the same number, or comparing them one by one
    // would set unlike queries side by side.
    ASSERT_EQ(shorter[read].size(), longest[read].size()) << "read " << read;
    // Each but the status reads the print's events.
    if (read + 1 < longest.size()) {
      EXPECT_FALSE(longest[read].empty()) << "read " << read;
    }
    for (std::size_t i = 0; i < longest[read].size(); ++i) {
      const halvora::QueryWatch::Run& run = longest[read][i];
      SCOPED_TRACE(run.sql);
      EXPECT_EQ(halvora::QueryWatch::unindexed(run), std::nullopt)
          << testing::PrintToString(run.plan);
      EXPECT_EQ(run.scan_steps, 0);
      // The steps have to be equal, not merely close: ten events against 10,000 leaves no room for
      // a cost that grows with the print.
      EXPECT_EQ(run.steps, shorter[read][i].steps);
    }
  }
}

}  // namespace
}  // namespace halvora_server
