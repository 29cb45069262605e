// The HTTP API of the running server, asked over the wire as the operator, as
// nobody, and as a supervision turn: the statuses, headers and bodies of its
// answers and refusals, and the order in which a request is refused.
//
// A turn's credential lives only while its turn runs, inside the agent's
// environment. So the turn's requests are made by this binary itself, which
// the fake agent runs as a program of its script (`--turn-probe`, below); the
// probe prints each answer as a JSON line, which the agent's log keeps.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "e2e/harness.h"
#include "halvora-core/records/ids.h"
#include "halvora-types/ids.h"

namespace halvora::e2e {
namespace {

using codec::Value;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
// One byte more than 2 MiB. Bodies of this size are made of spaces or braces, as their content
// should not matter to the refusal.
constexpr std::size_t kOverTheLimit = 2 * 1024 * 1024 + 1;
// A well-formed print id no print of the server has.
constexpr std::string_view kOtherPrint = "0190c3e2-7b1a-7c4d-8e2f-3a4b5c6d7e8f";

// These sentences repeat the server's wording and are compared as whole bodies, so a change of
// wording on the server has to be made here too.
constexpr std::string_view kUnadmitted =
    "this server's API requires the credential it is configured with, presented as "
    "`Authorization: Bearer <credential>`. An operator without one runs `halvora credential issue`";
constexpr std::string_view kNoOperatorYet =
    "this server's API requires a credential, presented as `Authorization: Bearer <credential>`, "
    "and this server has no operator credential yet: run `halvora credential issue` as the "
    "operator, put the `api.credential_verifier` line it prints into the server's configuration, "
    "and restart the service";
constexpr std::string_view kNoRoute = "no operation of this server is served at that path";
constexpr std::string_view kNoReason =
    "every mutating request carries a `reason`, and this one carries none";
constexpr std::string_view kOtherIdentity =
    "a request acts as the identity its credential authenticated, and no other";
constexpr std::string_view kNotTheSystem =
    "no credential may claim the system, whose actions are the server's own";
constexpr std::string_view kNotJsonType = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kTooLong = "Failed to buffer the request body: length limit exceeded";
// This stem and the next are followed by the JSON reader's own words, so they are compared as
// prefixes.
constexpr std::string_view kNotParsed = "Failed to parse the request body as JSON: ";
constexpr std::string_view kNotShaped = "the request body will not do: ";

// The API's refusal record, as the server writes it: compact JSON.
std::string error_body(std::string_view sentence) {
  // Built with the codec's own writer, so quotes and other characters in a sentence are escaped by
  // the same rules and bodies can be compared byte for byte.
  return codec::compact(Value::object({{"error", sentence}}));
}

// A null pointer and a value that is no string both give an empty text. A missing member then
// fails a comparison instead of ending the test program, but it cannot be told from an empty one,
// so tests that need the member check for it first.
std::string text_of(const Value* value) {
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Whether JSON text has no white space between its tokens.
bool compact(std::string_view json) {
  // White space inside a string is content, so the scan tracks whether it is in one. A backslash
  // skips the character after it; otherwise the escaped quote in `"a \" b"` would end the string
  // early and the space behind it would count. The text is not checked for being JSON.
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      return false;
    }
  }
  return true;
}

std::string bearer(std::string_view credential) { return "Bearer " + std::string(credential); }

// Gives an absent header a text of its own, so tables can expect absence with the same comparison
// they use for values, and an absent header differs from an empty one.
std::string header_or_none(const HttpAnswer& answer, std::string_view name) {
  const std::string* value = answer.header(name);
  return value ? *value : "(none)";
}

// --- What a turn asks, run inside the turn by the probe. ------------------------------------

struct Ask {
  // The name is the only link between an ask and the answer expected of it: the probe prints it,
  // and the test looks it up in its map. It has to be unique and spelled the same in both.
  std::string name;
  std::string method;
  std::string target;
  // No value means the request is sent without a body, which is not the same as an empty one.
  std::optional<std::string> body{};
  std::string content_type = std::string(kJson);
};

// Everything the probe asks with the turn's credential, on its own print
// `own` and on another one.
std::vector<Ask> turn_asks(std::string_view own, std::string_view session) {
  const std::string other(kOtherPrint);
  const auto on = [](std::string_view print, std::string_view rest) {
    return fmt::format("/v1/prints/{}{}", print, rest);
  };
  // A complete pause body apart from the actor, so a refusal can only be about who is claimed.
  const auto claiming = [](Value actor) {
    return codec::compact(Value::object({{"actor", std::move(actor)}, {"reason", "probe"}}));
  };
  const Value own_agent =
      Value::object({{"agent", Value::object({{"session_name", session}})}});
  // The session's name with a space added. The test expects it to be refused as another identity,
  // so names must be compared as they are given, without trimming.
  const Value padded_agent =
      Value::object({{"agent", Value::object({{"session_name", std::string(session) + " "}})}});
  // Several asks carry two faults on purpose. A body that is cut short, of the wrong type or too
  // long goes to a print the turn may not touch; a 403 in answer shows that the print was checked
  // before the body. The list is used in two processes, by the probe to ask and by the test to
  // count the answers, so a new ask also needs an entry in the test's map.
  return {
      {"the prints", "GET", "/v1/prints"},
      {"the printer history", "GET", "/v1/history?limit=1000"},
      {"its own print's status", "GET", on(own, "/status")},
      {"its own print's manifest", "GET", on(own, "/manifest")},
      {"another print's status", "GET", on(other, "/status")},
      {"another print's manifest", "GET", on(other, "/manifest")},
      {"a pause of another print, its body cut short", "POST", on(other, "/actions/pause"),
       R"({"actor":)"},
      {"a pause of another print, as text", "POST", on(other, "/actions/pause"), "pause",
       "text/plain"},
      {"a pause of another print, its body over the limit", "POST", on(other, "/actions/pause"),
       std::string(kOverTheLimit, ' ')},
      {"a print started on its own print, no body", "POST", on(own, "/actions/start_print")},
      {"a print started on another print", "POST", on(other, "/actions/start_print"), "{"},
      {"a manifest set on its own print, not JSON", "PUT", on(own, "/manifest"), "nonsense",
       "text/plain"},
      {"a pause claiming the operator", "POST", on(own, "/actions/pause"), claiming("operator")},
      {"a pause claiming the system", "POST", on(own, "/actions/pause"), claiming("system")},
      {"a pause claiming its session with a space appended", "POST", on(own, "/actions/pause"),
       claiming(padded_agent)},
      {"a spool registered for the operator", "POST", "/v1/spools/actions/register_spool",
       codec::compact(Value::object({{"actor", "operator"},
                                     {"reason", "probe"},
                                     {"name", "spare"},
                                     {"material", "PLA"},
                                     {"initial_g", 1000.0}}))},
      {"a spool registered as itself", "POST", "/v1/spools/actions/register_spool",
       codec::compact(Value::object({{"actor", own_agent},
                                     {"reason", "probe"},
                                     {"name", "spare"},
                                     {"material", "PLA"},
                                     {"initial_g", 1000.0}}))},
  };
}

// The probe: asks `turn_asks` with the turn's credential and prints one JSON
// line per answer. It tells the credential on standard error, which the
// agent's log keeps, so the test can show it is refused once the turn has
// ended.
int turn_probe(std::string_view own, std::string_view session) {
  const char* server = std::getenv("HALVORA_SERVER");
  const char* credential = std::getenv("HALVORA_CREDENTIAL");
  // Exit code 2 means the probe could not start asking. The test requires 0 and shows the standard
  // error text when it gets something else.
  if (!server || !credential) {
    std::cerr << "the probe runs inside a turn, with HALVORA_SERVER and HALVORA_CREDENTIAL\n";
    return 2;
  }
  // The test cuts the credential out between this label and the end of the line, so the label, its
  // space and the newline are part of the format.
  std::cerr << "credential: " << credential << "\n";
  auto address = split_url(server);
  if (!address) {
    std::cerr << address.error() << "\n";
    return 2;
  }
  for (const Ask& ask : turn_asks(own, session)) {
    // Every ask is made even when an earlier one was refused or got no answer, since each result
    // is judged separately by the test.
    auto answer = http(address->first, {.method = ask.method,
                                        .target = ask.target,
                                        .headers = {{"Authorization", bearer(credential)}},
                                        .body = ask.body,
                                        .content_type = ask.content_type});
    // A line holds either `failed`, when no HTTP answer came, or the status, content type and
    // body. The test checks for `failed` before it reads the others.
    Value::Object line{{"name", ask.name}};
    if (!answer) {
      line.insert_or_assign("failed", answer.error());
    } else {
      line.insert_or_assign("status", answer->status);
      line.insert_or_assign("content_type", header_or_none(*answer, "content-type"));
      line.insert_or_assign("body", answer->body);
    }
    // Newlines inside a body are escaped by the JSON writer, so an answer stays on one line and
    // the test can split the output by lines.
    std::cout << codec::compact(Value(std::move(line))) << "\n";
  }
  return 0;
}

// --- The fixture. ------------------------------------------------------------------------------

class ApiTest : public ::testing::Test {
 protected:
  // Starts the system and remembers the active print. The assertions here leave only this
  // function, not the test that calls it, which is why tests wrap the call in
  // `ASSERT_NO_FATAL_FAILURE`: without that they would go on with no server or with an empty print
  // id.
  void start(SystemOptions options = {}) {
    auto started = System::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    system_ = std::move(*started);
    // The listing also proves that the server answers an admitted request. An empty `active` ends
    // the setup, as paths built from it would lead to other routes.
    auto listing = system_->api("GET", "/v1/prints");
    ASSERT_TRUE(listing) << listing.error();
    print_id_ = text_of(listing->json().find("active"));
    ASSERT_FALSE(print_id_.empty()) << listing->body;
  }

  // Sends exactly the headers it is given and adds no credential of its own, so a test can leave
  // `Authorization` out, misspell it or repeat it. The list is a vector of pairs rather than a map
  // for the sake of that repetition.
  std::expected<HttpAnswer, std::string> send(std::string method, std::string target,
                                              Headers headers,
                                              std::optional<std::string> body = std::nullopt,
                                              std::string content_type = std::string(kJson)) const {
    return http(system_->server->address, {.method = std::move(method),
                                           .target = std::move(target),
                                           .headers = std::move(headers),
                                           .body = std::move(body),
                                           .content_type = std::move(content_type)});
  }

  Headers as_operator() const { return {{"Authorization", bearer(System::kOperatorCredential)}}; }

  // Needs the print id that `start` sets, so it is called only after it.
  std::string action(std::string_view kind) const {
    return fmt::format("/v1/prints/{}/actions/{}", print_id_, kind);
  }

  // Held by the fixture, which is built anew for each test, so no prints, spools or recorded
  // printer requests carry over from one test to the next.
  std::unique_ptr<System> system_;
  std::string print_id_;
};

// --- Admission. --------------------------------------------------------------------------------

TEST_F(ApiTest, AnUnadmittedRequestIs401WithTheBearerChallengeWhateverItAsks) {
  // Has to come before the table, whose targets are built from the active print's id.
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string operator_credential(System::kOperatorCredential);
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    std::optional<std::string> body{};
    std::string content_type = std::string(kJson);
  };
  // Besides missing and wrong credentials, the table holds requests that would fail for other
  // reasons if they were admitted: an unserved path, an unserved method, a bad id, a malformed
  // body, a wrong type, a body over the limit. All get the same 401, so an unadmitted caller
  // learns nothing about routes or bodies. The scheme's case matters, and two `Authorization`
  // headers are refused even though both are right.
  const Case cases[] = {
      {"no Authorization", "GET", "/v1/prints", {}},
      {"the scheme in lower case", "GET", "/v1/prints",
       {{"Authorization", "bearer " + operator_credential}}},
      {"the scheme alone", "GET", "/v1/prints", {{"Authorization", "Bearer"}}},
      {"an empty credential", "GET", "/v1/prints", {{"Authorization", "Bearer "}}},
      {"a wrong credential", "GET", "/v1/prints", {{"Authorization", bearer("not-the-one")}}},
      {"the credential cut short", "GET", "/v1/prints",
       {{"Authorization", bearer(operator_credential.substr(1))}}},
      {"two Authorization headers, both right", "GET", "/v1/prints",
       {{"Authorization", bearer(operator_credential)},
        {"Authorization", bearer(operator_credential)}}},
      {"a path no operation serves", "GET", "/v1/nothing/here", {}},
      {"a route with a method it does not serve", "DELETE", "/v1/prints", {}},
      {"a print id that is none", "GET", "/v1/prints/not-an-id/status", {}},
      {"a malformed body", "POST", action("pause"), {}, R"({"actor":)"},
      {"a body as text", "POST", action("pause"), {}, "pause", "text/plain"},
      // The credential is checked before the body's length.
      {"a body over the limit", "POST", action("pause"), {}, std::string(kOverTheLimit, '{')},
      {"a manifest over the limit", "PUT", fmt::format("/v1/prints/{}/manifest", print_id_), {},
       std::string(kOverTheLimit, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(c.method, c.target, c.headers, c.body, c.content_type);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(header_or_none(*answer, "www-authenticate"), "Bearer");
    EXPECT_EQ(header_or_none(*answer, "content-type"), kJson);
    // The whole body is compared, so the answer may not hint at which part of the credential was
    // wrong.
    EXPECT_EQ(answer->body, error_body(kUnadmitted));
  }
  // Checked once after the loop, over the requests of all cases together.
  EXPECT_TRUE(system_->octoprint->requests_to("POST", "/api/").empty())
      << "a refused request reaches no printer";
}

// The body of a refused request is drained for a short while at most: a
// body that never comes does not keep the refusal from its client.
TEST_F(ApiTest, AnUnadmittedRequestWhoseBodyStallsIsStillAnswered401) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Announces 1000 bytes and sends the nine of `{"actor":`, so 991 never arrive. The doubled
  // braces are `fmt`'s escape for a single one.
  const std::string head = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n{{\"actor\":",
      action("pause"), system_->server->address);
  // Far inside the minute a connection may otherwise sit reading a body.
  auto received = http_partial(system_->server->address, head, 30s);
  ASSERT_TRUE(received) << received.error();
  EXPECT_TRUE(received->starts_with("HTTP/1.1 401 ")) << *received;
  // The answer is examined as raw text here, so the header is matched in the exact spelling in
  // which the server writes it.
  EXPECT_NE(received->find("WWW-Authenticate: Bearer\r\n"), std::string::npos) << *received;
  // The refusal must follow the blank line directly and be the last thing received, which shows
  // that it came whole.
  EXPECT_TRUE(received->ends_with("\r\n\r\n" + error_body(kUnadmitted))) << *received;
}

TEST_F(ApiTest, WithoutAnOperatorCredentialThe401SaysHowToMakeOne) {
  // `start` cannot be used here: it needs an admitted listing to learn the active print, and this
  // server has no operator credential to admit one.
  auto started = System::start({.adjust = [](ServerSettings& s) { s.api_credential.reset(); }});
  ASSERT_TRUE(started) << started.error();
  system_ = std::move(*started);
  // The credential the other tests are admitted with is tried as well. It must get the same advice
  // as none at all, not the sentence for a wrong credential.
  const Headers cases[] = {{}, {{"Authorization", bearer(System::kOperatorCredential)}}};
  for (const Headers& headers : cases) {
    SCOPED_TRACE(headers.empty() ? "no credential" : "the former operator credential");
    auto answer = send("GET", "/v1/prints", headers);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(header_or_none(*answer, "www-authenticate"), "Bearer");
    EXPECT_EQ(answer->body, error_body(kNoOperatorYet));
  }
}

// --- Routing. ----------------------------------------------------------------------------------

TEST_F(ApiTest, PathsAreAnsweredByTheApiOrByAnEmpty404) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    bool authenticated;
    int status;
    std::string content_type;  // "(none)" when there is none
    std::string body;
    // Present only for a 405, where it names the methods the route does serve. The text is
    // compared exactly, so `GET,PUT` fixes both the order and the missing space.
    std::string allow = "(none)";
  };
  const std::string no_route = error_body(kNoRoute);
  const std::string manifest = fmt::format("/v1/prints/{}/manifest", print_id_);
  // Three kinds of answer are told apart. Under `/v1` an unserved path is a 404 with the JSON
  // record; a served path with the wrong method is a 405 with an empty body and `Allow`; anything
  // outside is an empty 404 that asks for no credential. `/v1prints` belongs to the last kind even
  // for the operator, so the prefix must end at a slash or at the end of the path.
  const Case cases[] = {
      {"a path under /v1 no operation serves", "GET", "/v1/nothing/here", true, 404,
       std::string(kJson), no_route},
      {"/v1 itself", "GET", "/v1", true, 404, std::string(kJson), no_route},
      {"a path under /v1 with a query", "GET", "/v1/printers?limit=1", true, 404,
       std::string(kJson), no_route},
      {"a route one segment short", "GET", "/v1/prints/" + print_id_, true, 404,
       std::string(kJson), no_route},
      {"an unknown method under /v1", "PATCH", "/v1/nothing", true, 404, std::string(kJson),
       no_route},
      {"a read asked with POST", "POST", "/v1/prints", true, 405, "(none)", "", "GET"},
      {"an action asked with GET", "GET", action("pause"), true, 405, "(none)", "", "POST"},
      {"the manifest asked with DELETE", "DELETE", manifest, true, 405, "(none)", "", "GET,PUT"},
      {"a path beside the page", "GET", "/robots.txt", false, 404, "(none)", ""},
      {"another version", "GET", "/v2/prints", false, 404, "(none)", ""},
      {"a prefix that only begins like /v1", "GET", "/v1prints", true, 404, "(none)", ""},
      {"a path outside the API, unauthenticated, with a body", "POST", "/admin", false, 404,
       "(none)", "", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> body;
    // Only POST cases carry a body, including the one outside the API, which must be answered
    // without regard to it.
    if (c.method == "POST") body = "{}";
    auto answer = send(c.method, c.target, c.authenticated ? as_operator() : Headers{}, body);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(header_or_none(*answer, "content-type"), c.content_type);
    EXPECT_EQ(answer->body, c.body);
    // For the empty answers this expects an explicit `0`, not a missing header.
    EXPECT_EQ(header_or_none(*answer, "content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(header_or_none(*answer, "allow"), c.allow);
    // Cases without a credential are included: a path outside the API must not prompt its client
    // to log in.
    EXPECT_EQ(answer->header("www-authenticate"), nullptr);
  }
}

// --- Refusals of a request's path and body. ----------------------------------------------------

TEST_F(ApiTest, TheFrameworkRefusesInPlainTextAndTheHandlersInJson) {
  ASSERT_NO_FATAL_FAILURE(start());
  // These two checks make sure that the texts used in the paths below really are no ids, so the
  // 400s they get are owed to the id.
  const auto bad_id = PrintId::from_str("not-an-id");
  ASSERT_FALSE(bad_id);
  const auto bad_spool = SpoolId::from_str("spool-1");
  ASSERT_FALSE(bad_spool);
  const std::string manifest = fmt::format("/v1/prints/{}/manifest", print_id_);
  // A well-formed id of a spool nobody registered. The cases that use it expect a 400 about their
  // body, so the body is judged before the spool is missed.
  const std::string load_spool = fmt::format("/v1/spools/{}/actions/load_spool", kOtherPrint);
  // Complete in itself, so the cases that send it are refused for what stands around it: a blank
  // reason or an extra member.
  const Value a_manifest = Value::object({{"file_name", "benchy.gcode"},
                                          {"material", "PLA"},
                                          {"nozzle_diameter_mm", 0.4},
                                          {"slicer_profile", "0.2mm"},
                                          {"allowed", Value::object({})},
                                          {"metadata", Value::object({})}});
  const auto json = [](Value value) { return codec::compact(value); };
  // `kPrefix` is for answers that go on in the reader's own words, which the table leaves open.
  // `kWhole` fixes every byte.
  enum class Match { kWhole, kPrefix };
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    std::string content_type;
    int status;
    std::string answer_type;
    std::string body_expected;
    Match match = Match::kWhole;
  };
  const std::string json_type(kJson);
  const std::string plain_type(kPlain);
  // Where a case has several faults, the answer shows which check comes first: `{}` sent to the
  // manifest as text is a 415 about its type, not a 422 about its missing members. The `+json`
  // case is the reverse proof, for its complaint about `actor` can only come once the type has
  // been accepted. Shape faults are 422 for print actions and manifests but 400 in JSON for spool
  // commands. So a reason of the wrong type is answered there as no reason at all.
  const Case cases[] = {
      // The framework's own refusals: plain text with their fixed stems.
      {"a print id that is none", "POST", "/v1/prints/not-an-id/actions/pause", "{}", json_type,
       400, json_type,
       error_body("`print_id` is `not-an-id`, which will not do: it takes an id, a version 7 UUID "
                  "such as 01900000-0000-7000-8000-000000000000")},
      {"a spool id that is none", "POST", "/v1/spools/spool-1/actions/load_spool", "{}",
       json_type, 400, json_type,
       error_body("`spool_id` is `spool-1`, which will not do: it takes an id, a version 7 UUID "
                  "such as 01900000-0000-7000-8000-000000000000")},
      {"a body sent as text", "POST", action("pause"),
       json(Value::object({{"actor", "operator"}, {"reason", "r"}})), "text/plain", 415,
       plain_type, std::string(kNotJsonType)},
      {"a body without a content type", "POST", action("pause"),
       json(Value::object({{"actor", "operator"}, {"reason", "r"}})), "", 415, plain_type,
       std::string(kNotJsonType)},
      {"a manifest sent as text", "PUT", manifest, "{}", "text/plain", 415, plain_type,
       std::string(kNotJsonType)},
      {"a spool command sent as text", "POST", "/v1/spools/actions/register_spool", "{}",
       "text/plain", 415, plain_type, std::string(kNotJsonType)},
      {"a body over the limit", "POST", action("pause"), std::string(kOverTheLimit, ' '),
       json_type, 413, plain_type, std::string(kTooLong)},
      {"a manifest over the limit", "PUT", manifest, std::string(kOverTheLimit, ' '), json_type,
       413, plain_type, std::string(kTooLong)},
      {"a body cut short", "POST", action("pause"), R"({"actor":"operator",)", json_type, 400,
       plain_type, std::string(kNotParsed), Match::kPrefix},
      {"a body that is no JSON", "POST", "/v1/spools/actions/register_spool", "spool", json_type,
       400, plain_type, std::string(kNotParsed), Match::kPrefix},
      {"a +json media type is JSON", "POST", action("pause"), R"({"reason":"r"})",
       "application/merge-patch+json", 422, plain_type,
       std::string(kNotShaped) + "missing field `actor`", Match::kPrefix},
      {"a member the body does not have", "POST", action("pause"),
       R"({"actor":"operator","reason":"r","colour":"red"})", json_type, 422, plain_type,
       std::string(kNotShaped) + "unknown field `colour`", Match::kPrefix},
      {"a member given twice", "POST", action("pause"),
       R"({"actor":"operator","reason":"r","reason":"s"})", json_type, 422, plain_type,
       std::string(kNotShaped) + "duplicate field `reason`", Match::kPrefix},
      {"a member of the wrong type", "POST", action("set_feedrate_factor"),
       R"({"actor":"operator","reason":"r","factor":"fast"})", json_type, 422, plain_type,
       "`factor` in the request body will not do: it takes a number (", Match::kPrefix},
      {"a nested member of the wrong type", "POST", action("pause"),
       R"({"actor":{"agent":{"session_name":7}},"reason":"r"})", json_type, 422, plain_type,
       "`actor.agent.session_name` in the request body will not do: it takes who acts: ",
       Match::kPrefix},
      {"a manifest body with another member", "PUT", manifest,
       json(Value::object({{"reason", "r"}, {"manifest", a_manifest}, {"why", "x"}})), json_type,
       422, plain_type, std::string(kNotShaped) + "unknown field `why`", Match::kPrefix},
      {"a manifest body without its manifest", "PUT", manifest, R"({"reason":"r"})", json_type,
       422, plain_type, std::string(kNotShaped) + "missing field `manifest`", Match::kPrefix},
      // The handlers' own refusals: the refusal record.
      {"a reason of spaces", "POST", action("pause"), R"({"actor":"operator","reason":"   "})",
       json_type, 400, json_type, error_body(kNoReason)},
      {"no reason", "POST", action("resume"), R"({"actor":"operator"})", json_type, 400,
       json_type, error_body(kNoReason)},
      {"a required member missing", "POST", action("set_tool_target_c"),
       R"({"actor":"operator","reason":"r"})", json_type, 400, json_type,
       error_body("this operation needs `tool`, and the request carries none")},
      {"a print started without its file", "POST", action("start_print"),
       R"({"actor":"operator","reason":"r"})", json_type, 400, json_type,
       error_body("this operation needs `file_name`, and the request carries none")},
      {"a failure acknowledged without its event", "POST", action("acknowledge_failure"),
       R"({"actor":"operator","reason":"r"})", json_type, 400, json_type,
       error_body("this operation needs `event_id`, and the request carries none")},
      {"an action on a print the server does not know", "POST",
       fmt::format("/v1/prints/{}/actions/pause", kOtherPrint),
       R"({"actor":"operator","reason":"r"})", json_type, 404, json_type,
       error_body(fmt::format("there is no print {}", kOtherPrint))},
      {"the operator claiming the system", "POST", action("pause"),
       R"({"actor":"system","reason":"r"})", json_type, 403, json_type,
       error_body(fmt::format("this request authenticated as the operator and claims to be the "
                              "system: {}",
                              kNotTheSystem))},
      {"the operator claiming an agent", "POST", action("pause"),
       R"({"actor":{"agent":{"session_name":"print-x"}},"reason":"r"})", json_type, 403,
       json_type,
       error_body(fmt::format("this request authenticated as the operator and claims to be the "
                              "agent in session `print-x`: {}",
                              kOtherIdentity))},
      {"a manifest with a reason of spaces", "PUT", manifest,
       json(Value::object({{"reason", " \t "}, {"manifest", a_manifest}})), json_type, 400,
       json_type, error_body(kNoReason)},
      {"a spool command whose body is a list", "POST", "/v1/spools/actions/register_spool", "[]",
       json_type, 400, json_type, error_body("a spool command's body is a document of its fields")},
      {"a spool command whose reason is a number", "POST", "/v1/spools/actions/register_spool",
       R"({"actor":"operator","reason":7,"name":"n","material":"PLA","initial_g":1.0})",
       json_type, 400, json_type, error_body(kNoReason)},
      {"a spool command naming its spool in the body", "POST", load_spool,
       fmt::format(R"({{"actor":"operator","reason":"r","tool":0,"spool_id":"{}"}})", kOtherPrint),
       json_type, 400, json_type,
       error_body("a spool command's body does not carry `spool_id`: the operation it is sent to "
                  "names it")},
      {"a spool command naming its command in the body", "POST",
       "/v1/spools/actions/register_spool",
       R"({"actor":"operator","reason":"r","command":"register_spool"})", json_type, 400,
       json_type,
       error_body("a spool command's body does not carry `command`: the operation it is sent to "
                  "names it")},
      {"a spool command with a member it does not have", "POST", load_spool,
       R"({"actor":"operator","reason":"r","tool":0,"colour":"red"})", json_type, 400, json_type,
       R"({"error":"this is not a `load_spool` body: )", Match::kPrefix},
      {"a spool command without an actor", "POST", "/v1/spools/actions/register_spool",
       R"({"reason":"r"})", json_type, 400, json_type,
       error_body("this operation needs `actor`, and the request carries none")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases are sent as the operator, so none of the refusals here can come from a missing
    // credential.
    auto answer = send(c.method, c.target, as_operator(), c.body, c.content_type);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status) << answer->body;
    EXPECT_EQ(header_or_none(*answer, "content-type"), c.answer_type);
    if (c.match == Match::kWhole) {
      EXPECT_EQ(answer->body, c.body_expected);
    } else {
      EXPECT_TRUE(answer->body.starts_with(c.body_expected)) << answer->body;
      // A bare stem would also pass the prefix check. The body has to be longer, so that the
      // client is told what was wrong.
      EXPECT_GT(answer->body.size(), c.body_expected.size()) << "the reader's sentence follows";
    }
  }
  EXPECT_TRUE(system_->octoprint->requests_to("POST", "/api/").empty())
      << "a refused request reaches no printer";
  // Several of the refused requests were spool registrations. An empty list shows that none was
  // stored before its refusal.
  auto spools = system_->api("GET", "/v1/spools");
  ASSERT_TRUE(spools) << spools.error();
  EXPECT_EQ(codec::compact(*spools->json().find("spools")), "[]") << "and no store";
}

// --- Action answers. ---------------------------------------------------------------------------

TEST_F(ApiTest, AnAcceptedBoundedChangeIs200WithItsRecordAndIntervention) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The reason has spaces around it and `factor` belongs to another action; both are examined in
  // the stored record below. `duration_s` makes this a bounded change, one to be set back later,
  // and so gives the answer an intervention.
  auto answer = send("POST", action("set_bed_target_c"), as_operator(),
                     R"({"actor":"operator","reason":"  warm the first layer  ","target_c":65,)"
                     R"("duration_s":60,"factor":3})");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(header_or_none(*answer, "content-type"), kJson);
  EXPECT_TRUE(compact(answer->body)) << answer->body;
  const Value reply = answer->json();
  const Value* record = reply.find("record");
  ASSERT_NE(record, nullptr) << answer->body;
  EXPECT_EQ(text_of(record->find("print_id")), print_id_);
  // The decision is a plain string here and an object when it is a rejection. Comparing its JSON
  // text, quotes included, tells the two apart.
  EXPECT_EQ(codec::compact(*record->find("decision")), R"("accepted")");
  EXPECT_EQ(codec::compact(*record->find("outcome")), R"("succeeded")");
  EXPECT_NE(record->find("executed_at"), nullptr);
  // From here on this name hides the fixture's `action()`, which was needed only for the request
  // above. The record nests the action within its request, and the action's kind is again a member
  // called `action`.
  const Value* action = record->find("request")->find("action");
  ASSERT_NE(action, nullptr) << answer->body;
  EXPECT_EQ(text_of(action->find("action")), "set_bed_target_c");
  EXPECT_EQ(text_of(action->find("reason")), "warm the first layer") << "stored trimmed";
  EXPECT_EQ(action->find("factor"), nullptr) << "a member the action does not use is ignored";
  const Value* intervention = reply.find("intervention");
  ASSERT_NE(intervention, nullptr) << answer->body;
  // The intervention refers to the action that caused it by the record's id, so the two can be
  // matched later.
  EXPECT_EQ(text_of(intervention->find("action_id")), text_of(record->find("id")));
  EXPECT_EQ(text_of(intervention->find("print_id")), print_id_);
  EXPECT_EQ(intervention->find("applied_value")->as_number(), 65);
  EXPECT_EQ(reply.find("printer_refusal"), nullptr);
  // Exactly one request: the change is applied once, and it is not set back while the test is
  // still looking.
  EXPECT_EQ(system_->octoprint->requests_to("POST", "/api/printer/bed").size(), 1u);
}

// OctoPrint reports no fan, feed rate or flow rate: a bounded change of one
// could never be set back, so it is refused before OctoPrint hears of it.
TEST_F(ApiTest, ABoundedChangeOfAValueOctoPrintDoesNotReportIs409) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Each entry gives the route's action, the member that carries its value and the name the
  // rejection uses for the setting, which differs from the action's name. The values themselves
  // are ordinary ones, so the refusal is owed to the setting and not to its bounds.
  for (const auto& [operation, body, adjustable] : {
           std::tuple{"set_fan_percent", R"("percent":40)", "fan"},
           std::tuple{"set_feedrate_factor", R"("factor":0.8)", "feedrate"},
           std::tuple{"set_flowrate_factor", R"("factor":0.9)", "flowrate"},
       }) {
    SCOPED_TRACE(operation);
    auto answer =
        send("POST", action(operation), as_operator(),
             fmt::format(R"({{"actor":"operator","reason":"r",{},"duration_s":300}})", body));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->status, 409) << answer->body;
    const Value reply = answer->json();
    // Compared as parsed values, so the spacing of the expected text does not matter. The doubled
    // braces are needed because `fmt` fills in the setting's name.
    EXPECT_EQ(*reply.find("record")->find("decision"),
              *codec::parse(fmt::format(
                  R"({{"rejected":{{"current_value_unreported":{{"adjustable":"{}"}}}}}})",
                  adjustable)));
    EXPECT_EQ(reply.find("intervention"), nullptr);
  }
  // No kind of printer command may have been sent, so the path is only the common beginning of
  // them all.
  EXPECT_TRUE(system_->octoprint->requests_to("POST", "/api/printer/").empty());
}

TEST_F(ApiTest, AnActionThePolicyRefusesIs409WithTheRejection) {
  ASSERT_NO_FATAL_FAILURE(start());
  // 3.0 lies above the allowed 0.5 to 1.5. There is no `duration_s`, so this is not a bounded
  // change, and the refusal can only be about the value rather than about setting it back as in
  // the test before.
  auto answer = send("POST", action("set_feedrate_factor"), as_operator(),
                     R"({"actor":"operator","reason":"hurry","factor":3.0})");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->status, 409) << answer->body;
  EXPECT_EQ(header_or_none(*answer, "content-type"), kJson);
  const Value reply = answer->json();
  const Value* record = reply.find("record");
  ASSERT_NE(record, nullptr) << answer->body;
  // The rejection carries both the value asked for and the range it missed, so a client can
  // correct its request without knowing the policy.
  EXPECT_EQ(*record->find("decision"),
            *codec::parse(R"({"rejected":{"out_of_bounds":{"adjustable":"feedrate",)"
                          R"("requested":3.0,"allowed":{"min":0.5,"max":1.5}}}})"));
  // A rejected action is never carried out, so its record has no outcome at all, not a failed one.
  EXPECT_EQ(record->find("outcome"), nullptr);
  EXPECT_EQ(reply.find("intervention"), nullptr);
  EXPECT_EQ(reply.find("printer_refusal"), nullptr);
  EXPECT_TRUE(system_->octoprint->requests_to("POST", "/api/printer/").empty());
}

TEST_F(ApiTest, AnActionThePrinterRefusesIs502WithItsRefusal) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Tells the fake OctoPrint to answer job commands with a 500. It must be in place before the
  // pause is sent; the 204 confirms that the order was taken.
  auto ordered = system_->octoprint->control(
      "fail", Value::object({{"status", 500}, {"method", "POST"}, {"path", "/api/job"}}));
  ASSERT_TRUE(ordered && ordered->status == 204) << (ordered ? ordered->body : ordered.error());

  auto answer =
      send("POST", action("pause"), as_operator(), R"({"actor":"operator","reason":"look"})");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->status, 502) << answer->body;
  EXPECT_EQ(header_or_none(*answer, "content-type"), kJson);
  const Value reply = answer->json();
  const std::string refusal = text_of(reply.find("printer_refusal"));
  // This sentence comes from the fake printer. Finding it in the answer shows that the printer's
  // own words reach the client.
  EXPECT_NE(refusal.find("this failure was ordered by the test"), std::string::npos)
      << answer->body;
  const Value* record = reply.find("record");
  ASSERT_NE(record, nullptr) << answer->body;
  // The decision is the policy's and the outcome the printer's. An accepted action can still fail,
  // which is why the status is 502 here and 409 when the policy refuses.
  EXPECT_EQ(codec::compact(*record->find("decision")), R"("accepted")");
  // The record must keep the very text that `printer_refusal` gave the client, so both are built
  // from the same string.
  EXPECT_EQ(codec::compact(*record->find("outcome")),
            codec::compact(Value::object({{"failed", Value::object({{"reason", refusal}})}})));
  // Nothing was changed on the printer, so there is nothing to set back.
  EXPECT_EQ(reply.find("intervention"), nullptr);
}

// --- Manifests. ----------------------------------------------------------------------------------

TEST_F(ApiTest, AManifestSetIsAnsweredWithItsNarrowingsAndReadBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  // In the record's own member order, as the server writes it back.
  const std::string manifest =
      R"({"file_name":"benchy.gcode","material":"PLA","nozzle_diameter_mm":0.4,)"
      R"("slicer_profile":"0.2mm","allowed":{"feedrate":{"min":0.9,"max":2.0},)"
      R"("flowrate":{"min":0.9,"max":1.1}},"metadata":{}})";
  // The request allows feed rates up to 2.0, but the server's own limit is 1.5, so the range
  // becomes 0.9 to 1.5. The flow rate's 0.9 to 1.1 is not narrowed and must not be listed.
  const std::string narrowing =
      R"({"adjustable":"feedrate","requested":{"min":0.9,"max":2.0},)"
      R"("applied":{"min":0.9,"max":1.5}})";
  const std::string target = fmt::format("/v1/prints/{}/manifest", print_id_);
  auto set = send("PUT", target, as_operator(),
                  fmt::format(R"({{"reason":"the slicer's limits","manifest":{}}})", manifest));
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ(set->status, 200) << set->body;
  // The manifest comes back as it was sent, still with 2.0; the range in force stands only under
  // `narrowings`. Text is compared with text, so the order of the members counts as well.
  EXPECT_EQ(set->body,
            fmt::format(R"({{"manifest":{},"narrowings":[{}]}})", manifest, narrowing));

  auto got = system_->api("GET", target);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->status, 200) << got->body;
  // A later read must give the same bytes, which shows that the narrowings are told on every read
  // and not just when the manifest is set.
  EXPECT_EQ(got->body, set->body);

  auto unknown = system_->api("GET", fmt::format("/v1/prints/{}/manifest", kOtherPrint));
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->status, 200);
  // An unknown print is not a 404 on this route: the answer has no `manifest` member and an empty
  // list. A print whose manifest was never set reads the same way, as the turn's test below shows.
  EXPECT_EQ(unknown->body, R"({"narrowings":[]})");
}

// --- A turn's credential. ------------------------------------------------------------------------

struct Expected {
  int status;
  // Left empty when only the status is fixed in advance, as for listings whose content varies; the
  // test then does not compare the body.
  std::string body;
};

TEST_F(ApiTest, ATurnsCredentialReachesItsOwnPrintAloneAndEndsWithItsTurn) {
  // The path of this running binary, taken from Linux's `/proc`, so that the agent's script can
  // run the same program as its probe.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  ASSERT_NO_FATAL_FAILURE(start());
  // `fmt` fills in the single `{}` here and turns the doubled braces into `{print_id}`,
  // `{session}` and `{actor}`, which the fake agent replaces when the turn runs. The script holds
  // two commands, the probe and then a pause of another print, and their order is the order of the
  // log entries read below.
  system_->agent.write_script(fmt::format("@run '{}' --turn-probe {{print_id}} {{session}}\n"
                                          "pause --print-id {} --actor {{actor}} --reason probe\n"
                                          "@summary probed\n",
                                          self.string(), kOtherPrint));
  // Two earlier prints, of the cube and of the benchy before it, which the
  // printer ran one after the other before this benchy.
  const std::string first_benchy = print_id_;
  // The last job has the same file name as the first but is a print of its own. A turn limited by
  // file name would see both, so this setup shows that the limit goes by id. `print_id_` follows
  // the active print and ends at the newest one.
  for (const char* file : {"calibration cube.gcode", "benchy.gcode"}) {
    auto job = system_->octoprint->control("job", Value::object({{"file", file}}));
    ASSERT_TRUE(job && job->status == 200) << (job ? job->body : job.error());
    auto listing = system_->api("GET", "/v1/prints");
    ASSERT_TRUE(listing && listing->status == 200) << (listing ? listing->body : listing.error());
    print_id_ = text_of(listing->json().find("active"));
  }
  ASSERT_NE(print_id_, first_benchy);
  // Collects the distinct prints that a history mentions. An answer without an event list gives an
  // empty set, which fails the comparisons below.
  const auto prints_of = [](const Value& events) {
    std::set<std::string> prints;
    if (const Value* list = events.find("events"); list && list->is_array()) {
      for (const Value& event : list->as_array()) prints.insert(text_of(event.find("print_id")));
    }
    return prints;
  };
  auto operators_history = system_->api("GET", "/v1/history?limit=1000");
  ASSERT_TRUE(operators_history && operators_history->status == 200);
  // Confirms that the older print is in the history at all. Without this, its absence from the
  // turn's view would prove nothing.
  ASSERT_TRUE(prints_of(operators_history->json()).contains(first_benchy))
      << operators_history->body;

  // The alert is what makes the server start a turn on the active print. It names the file that
  // print is running.
  auto posted = system_->post_alert(
      failure_alert_body(7, {.id = 42, .filename = "benchy.gcode"},
                         system_->obico->url("/images/alert-1.png")));
  ASSERT_TRUE(posted) << posted.error();
  ASSERT_EQ(posted->status, 202) << posted->body;
  // The 202 only says that the alert was taken in; the turn runs afterwards. The log's `answer`
  // entry is the sign that the script's commands are done, and the server's error output is shown
  // if it never comes.
  ASSERT_TRUE(eventually([&] { return !system_->agent.entries("answer").empty(); }, 120s))
      << system_->server->child.stderr_text();

  const auto commands = system_->agent.entries("command");
  ASSERT_EQ(commands.size(), 2u);
  // A probe that could not start has no answers to compare, so its exit code is checked first.
  ASSERT_EQ(commands[0].find("status")->as_number(), 0) << text_of(commands[0].find("stderr"));
  const auto starts = system_->agent.entries("start");
  ASSERT_FALSE(starts.empty());
  // The actor is logged as JSON text, so it is parsed once more to get at the session's name.
  auto actor = codec::parse(text_of(starts[0].find("actor")));
  ASSERT_TRUE(actor) << text_of(starts[0].find("actor"));
  const std::string session = text_of(actor->find("agent")->find("session_name"));
  // The session is named after the print, so the turn is known to belong to the newest print and
  // not to either of the earlier ones.
  ASSERT_EQ(session, "print-" + print_id_);

  const std::string me = fmt::format("the agent in session `{}` on print {}", session, print_id_);
  const std::string other(kOtherPrint);
  // The helpers from here on build the three kinds of 403: another print, a command reserved for
  // the operator, and a claimed identity. Each sentence names who was authenticated, so it depends
  // on the session and the print of this run.
  const auto outside = [&](std::string_view print) {
    return Expected{403, error_body(fmt::format(
                             "this request authenticated as {} and names print {}: a supervision "
                             "turn's credential reaches its own print alone",
                             me, print))};
  };
  // Commands are named in this sentence with hyphens, `start-print`, although the route is spelled
  // `start_print`.
  const auto operators_alone = [&](std::string_view command) {
    return Expected{403, error_body(fmt::format(
                             "this request authenticated as {} and asks for `{}`, which is the "
                             "operator's alone: a supervision turn's credential does not reach it",
                             me, command))};
  };
  const auto claims = [&](std::string_view claimed, std::string_view why) {
    return Expected{403, error_body(fmt::format(
                             "this request authenticated as {} and claims to be {}: {}", me,
                             claimed, why))};
  };
  // The keys are the names in `turn_asks`. A print started on another print breaks two rules and
  // is answered by the operator's, so that rule is checked before the print is. A manifest that is
  // no JSON gets the same answer, before its type or its syntax is looked at.
  const std::map<std::string, Expected> expected = {
      {"the prints", {200, ""}},
      {"the printer history", {200, ""}},
      {"its own print's status", {200, ""}},
      {"its own print's manifest", {200, R"({"narrowings":[]})"}},
      {"another print's status", outside(other)},
      {"another print's manifest", outside(other)},
      {"a pause of another print, its body cut short", outside(other)},
      {"a pause of another print, as text", outside(other)},
      {"a pause of another print, its body over the limit", outside(other)},
      {"a print started on its own print, no body", operators_alone("start-print")},
      {"a print started on another print", operators_alone("start-print")},
      {"a manifest set on its own print, not JSON", operators_alone("manifest-set")},
      {"a pause claiming the operator", claims("the operator", kOtherIdentity)},
      {"a pause claiming the system", claims("the system", kNotTheSystem)},
      {"a pause claiming its session with a space appended",
       claims(fmt::format("the agent in session `{} `", session), kOtherIdentity)},
      {"a spool registered for the operator", claims("the operator", kOtherIdentity)},
      // Admitted as itself; the ledger's own rules then refuse the agent.
      {"a spool registered as itself", {409, ""}},
  };

  // The probe's output is one JSON document per line, so each line is parsed by itself.
  std::istringstream lines(text_of(commands[0].find("stdout")));
  std::size_t answered = 0;
  for (std::string line; std::getline(lines, line);) {
    auto entry = codec::parse(line);
    ASSERT_TRUE(entry) << line;
    const std::string name = text_of(entry->find("name"));
    SCOPED_TRACE(name);
    ASSERT_EQ(entry->find("failed"), nullptr) << text_of(entry->find("failed"));
    const auto wanted = expected.find(name);
    // An answer without an entry in the map ends the test, so a new ask cannot go unjudged.
    ASSERT_NE(wanted, expected.end());
    ++answered;
    EXPECT_EQ(entry->find("status")->as_number(), wanted->second.status)
        << text_of(entry->find("body"));
    // Holds for the refused asks too, including those with a text body: they are turned away by
    // the API's own check, not in the framework's plain text.
    EXPECT_EQ(text_of(entry->find("content_type")), kJson);
    if (!wanted->second.body.empty()) {
      EXPECT_EQ(text_of(entry->find("body")), wanted->second.body);
    }
    // The listing and the timeline show the turn its own print alone.
    const auto body = codec::parse(text_of(entry->find("body")));
    // The status alone would also pass for a listing that showed too much, so for these two asks
    // the content is examined. Two earlier prints exist, and neither may appear.
    if (name == "the prints") {
      ASSERT_TRUE(body) << text_of(entry->find("body"));
      const Value* prints = body->find("prints");
      ASSERT_TRUE(prints && prints->is_array()) << text_of(entry->find("body"));
      ASSERT_EQ(prints->as_array().size(), 1u) << text_of(entry->find("body"));
      EXPECT_EQ(text_of(prints->as_array()[0].find("id")), print_id_);
      EXPECT_EQ(text_of(body->find("active")), print_id_);
    } else if (name == "the printer history") {
      ASSERT_TRUE(body) << text_of(entry->find("body"));
      EXPECT_EQ(prints_of(*body), std::set<std::string>{print_id_}) << text_of(entry->find("body"));
    }
  }
  // Catches a probe that stopped midway, since missing lines would otherwise simply not be
  // compared.
  EXPECT_EQ(answered, turn_asks(print_id_, session).size()) << "the probe answered every ask";

  // The agent's own command on another print meets the same refusal.
  EXPECT_EQ(commands[1].find("status")->as_number(), 7) << "a 403 exits 7";
  // Taken out of the expected JSON body, because the command prints the sentence itself among its
  // error output.
  const std::string refusal = text_of(codec::parse(outside(other).body)->find("error"));
  EXPECT_NE(text_of(commands[1].find("stderr")).find(refusal), std::string::npos)
      << text_of(commands[1].find("stderr"));
  // Covers both the probe's pauses and the agent's own command.
  EXPECT_TRUE(system_->octoprint->requests_to("POST", "/api/job").empty())
      << "no refused action reached the printer";

  // Once the turn has ended, its credential admits nothing.
  const std::string told = text_of(commands[0].find("stderr"));
  const std::size_t at = told.find("credential: ");
  ASSERT_NE(at, std::string::npos) << told;
  // The label `credential: ` is 12 characters long, so the credential starts there and runs up to
  // the next newline.
  const std::string credential = told.substr(at + 12, told.find('\n', at) - at - 12);
  // Guards the extraction: a piece cut wrongly would be refused as well, and the 401 below would
  // then prove nothing.
  ASSERT_EQ(credential.size(), 43u);
  std::optional<HttpAnswer> after;
  // The answer is logged before the server has necessarily closed the turn, so the request is
  // repeated until it is refused, for at most 30 seconds. A failed connection counts as not yet.
  EXPECT_TRUE(eventually(
      [&] {
        auto answer = send("GET", fmt::format("/v1/prints/{}/status", print_id_),
                           {{"Authorization", bearer(credential)}});
        if (!answer) return false;
        // Kept before the status is judged, so a timeout can show the last answer received.
        after = *answer;
        return answer->status == 401;
      },
      30s))
      << (after ? after->body : "no answer");
  ASSERT_TRUE(after);
  // An ended credential gets the same sentence as one that never existed, so the answer does not
  // reveal that it was once valid.
  EXPECT_EQ(after->body, error_body(kUnadmitted));
  EXPECT_EQ(header_or_none(*after, "www-authenticate"), "Bearer");
}

}  // namespace
}  // namespace halvora::e2e

int main(int argc, char** argv) {
  // Looked at before GoogleTest starts, so that the copy run by the agent asks its questions
  // instead of running the tests again. The count of four is the program, the flag, the print id
  // and the session, as the script passes them.
  if (argc == 4 && std::string_view(argv[1]) == "--turn-probe") {
    // The returned code becomes the exit status that the agent logs for the command.
    return halvora::e2e::turn_probe(argv[2], argv[3]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
