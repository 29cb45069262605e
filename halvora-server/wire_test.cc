/*
 * Checks how errors and values become HTTP answers and which requests count as carrying JSON. The
 * tests call refusal(), answer(), status_of() and json_body() directly and look at the status,
 * body and headers that come back, with no connection involved. Most bodies are compared as exact
 * strings, so a change of wording, member order or spacing fails here.
 */
#include "halvora-server/wire.h"

#include <boost/beast/http/field.hpp>
#include <gtest/gtest.h>

#include "codec/source.h"

namespace halvora_server {
namespace {

namespace http = boost::beast::http;
using halvora::CoreError;
using halvora::StoreError;

// Each row goes through both refusal() and status_of(), which must agree on the status. A row with
// an empty sentence, like the printer error's, has only its status and content type checked.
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
      // The sentence is put in unescaped, so a row's text must hold no quote, backslash or control
      // character.
      EXPECT_EQ(res.body(), "{\"error\":\"" + c.sentence + "\"}");
    }
    EXPECT_EQ(res[http::field::content_type], "application/json");
  }
  EXPECT_EQ(status_of(StoreError::not_found("x")), 404u);
}

TEST(Wire, ARefusalIsOneMemberOfValidJsonWhateverItsSentence) {
  // JSON requires the quotes, the backslash, the line break and the control byte to be escaped;
  // parsing the body must give back the same sentence.
  const std::string sentence = "a \"quoted\" \\ sentence\nwith a line break and \x01";
  const HttpResponse res = refusal(500, sentence);
  auto parsed = codec::parse(res.body());
  ASSERT_TRUE(parsed.has_value()) << res.body();
  ASSERT_EQ(parsed->as_object().size(), 1u);
  EXPECT_EQ(parsed->find("error")->as_string(), sentence);
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));

  // The 200 holds for a value only: an error in its place makes the answer a 500.
  const HttpResponse failed = answer(200, std::unexpected(halvora::WriteError{"no \"spelling\""}));
  EXPECT_EQ(failed.result_int(), 500u);
  EXPECT_EQ(failed.body(), R"({"error":"no \"spelling\""})");
}

TEST(Wire, AnswersAreCompactJson) {
  // `b` stays ahead of `a`: members keep the order they were added in.
  const HttpResponse res =
      answer(200, codec::Node::object().add("b", 1).add("a", codec::Node::array().push("x")));
  EXPECT_EQ(res.body(), R"({"b":1,"a":["x"]})");
  EXPECT_EQ(res[http::field::content_type], "application/json");
}

// An empty type sets no header at all, so the table's last row tests a missing Content-Type.
HttpRequest body_request(std::string content_type, std::string body) {
  HttpRequest request{http::verb::post, "/", 11};
  if (!content_type.empty()) request.set(http::field::content_type, content_type);
  request.body() = std::move(body);
  return request;
}

// The body is valid JSON in every row, so the content type alone decides. Case and parameters do
// not matter, and a `+json` suffix counts only with something before the plus.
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

}  // namespace
}  // namespace halvora_server
