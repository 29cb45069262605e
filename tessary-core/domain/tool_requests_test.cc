/*
 * Pins the exact texts of the identifier checks, request builders, readiness check and event
 * classifier by comparing them with literal values. Tables of cases drive most tests, and a
 * failing row is labelled with its input or path. Two turn addresses, one per dialect, are shared
 * by the request tests, so the same call can be compared for Crush and OpenCode. Refusal messages,
 * paths and JSON bodies are compared as text, so a change of wording or member order fails here.
 */
#include "tessary-core/domain/tool_requests.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary::http {
namespace {

// Dereferences the result without a check, so the text passed in must be a valid id.
ResourceId id(std::string_view text) { return *ResourceId::from(text); }

// The session here is "s1" and the OpenCode one is "ses_1", so a path built from the wrong address
// shows up in the comparison.
const CrushTurn kCrush{id("ws1"), id("s1"), *ClientId::from("c-1")};
const OpencodeTurn kOpencode{id("ses_1")};

TEST(Identifiers, ResourceIdChecks) {
  struct Case {
    std::string text;
    std::string refusal;  // empty: valid
  };
  // Lengths 128 and 129 sit on either side of the limit. A single dot inside a name passes, while
  // "." and ".." get a refusal of their own, separate from the one for bad characters.
  const Case cases[] = {
      {std::string(128, 'a'), ""},
      {"a.b", ""},
      {"A-9_z", ""},
      {std::string(129, 'a'), "` is not a usable id (empty or over 128 characters)"},
      {"", "`` is not a usable id (empty or over 128 characters)"},
      {".", "`.` traverses rather than names a resource"},
      {"..", "`..` traverses rather than names a resource"},
      {"a/b", "`a/b` carries characters no id may put in a path"},
      {"a b", "`a b` carries characters no id may put in a path"},
  };
  for (const Case& c : cases) {
    const auto got = ResourceId::from(c.text);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      // Matching the end lets the 129-character row leave out the long id that the message quotes
      // first.
      EXPECT_TRUE(got.error().ends_with(c.refusal)) << got.error();
    }
  }
  EXPECT_EQ(ClientId::from("a_b").error(), "`a_b` carries characters no query parameter may hold");
  // "a.b" is accepted as a `ResourceId` above but refused here: a client id has the narrower
  // character set.
  EXPECT_EQ(ClientId::from("a.b").error(), "`a.b` carries characters no query parameter may hold");
  EXPECT_EQ(ClientId::from("").error(), "`` is not a usable client id");
}

TEST(Identifiers, OpencodeModel) {
  EXPECT_EQ(OpencodeModel::parse("anthropic/claude"), (OpencodeModel{"anthropic", "claude"}));
  // Slashes after the first stay in the id, so "or/meta/llama" gives provider "or" and id
  // "meta/llama".
  EXPECT_EQ(OpencodeModel::parse("or/meta/llama"), (OpencodeModel{"or", "meta/llama"}));
  for (const std::string_view bad : {"claude", "/claude", "anthropic/", ""}) {
    EXPECT_EQ(OpencodeModel::parse(bad), std::nullopt) << bad;
  }
}

TEST(Identifiers, ParseId) {
  EXPECT_EQ(parse_id(R"({"id":"ses_1"})"), id("ses_1"));
  // When both places hold an id, the one inside "data" wins over the outer one.
  EXPECT_EQ(parse_id(R"({"data":{"id":"ws-2"},"id":"outer"})"), id("ws-2"));
  for (const std::string_view bad : {R"({"id":12})", R"({"id":"a/b"})", "not json", "[]"}) {
    EXPECT_EQ(parse_id(bad), std::nullopt) << bad;
  }
}

TEST(Requests, PathsAndBodies) {
  struct Case {
    Request request;
    std::string_view method;
    std::string_view path;
    // None means the request has no body at all, which differs from the "{}" that the interrupt
    // requests send.
    std::optional<std::string_view> body;
  };
  // No session is named, so the OpenCode reply is not held back; the dereferenced replies in the
  // table rely on that.
  const PermissionAsk ask{id("per_1"), std::nullopt, codec::Value::object({{"id", "per_1"}})};
  // Expected bodies list their members in alphabetical order, and the comparison is by text. The
  // first row also shows an inversion: `ask_permissions` false is sent as "yolo":true.
  const Case cases[] = {
      {crush_open_request("/w", false, kCrush.client), "POST", "/v1/workspaces",
       R"({"client_id":"c-1","path":"/w","yolo":true})"},
      {opencode_open_request("/w", std::nullopt), "POST", "/api/session",
       R"({"location":{"directory":"/w"}})"},
      {opencode_open_request("/w", OpencodeModel{"p", "m"}), "POST", "/api/session",
       R"({"location":{"directory":"/w"},"model":{"id":"m","providerID":"p"}})"},
      {session_request(kCrush), "POST", "/v1/workspaces/ws1/sessions?client_id=c-1",
       R"({"title":"tessary"})"},
      {prompt_request(kCrush, "hi"), "POST", "/v1/workspaces/ws1/agent?client_id=c-1",
       R"({"prompt":"hi","session_id":"s1"})"},
      {prompt_request(kOpencode, "hi"), "POST", "/api/session/ses_1/prompt",
       R"({"prompt":{"text":"hi"}})"},
      {interrupt_request(kCrush), "POST",
       "/v1/workspaces/ws1/agent/sessions/s1/cancel?client_id=c-1", "{}"},
      {interrupt_request(kOpencode), "POST", "/api/session/ses_1/interrupt", "{}"},
      {readiness_request(Dialect::kCrush), "GET", "/v1/health", std::nullopt},
      {readiness_request(Dialect::kOpencode), "GET", "/api/health", std::nullopt},
      {event_stream_request(kCrush), "GET", "/v1/workspaces/ws1/events?client_id=c-1",
       std::nullopt},
      {event_stream_request(kOpencode), "GET", "/api/event", std::nullopt},
      {*permission_reply_request(kCrush, ask, true), "POST",
       "/v1/workspaces/ws1/permissions/grant?client_id=c-1",
       R"({"action":"deny","permission":{"id":"per_1"}})"},
      {*permission_reply_request(kCrush, ask, false), "POST",
       "/v1/workspaces/ws1/permissions/grant?client_id=c-1",
       R"({"action":"allow","permission":{"id":"per_1"}})"},
      {*permission_reply_request(kOpencode, ask, true), "POST",
       "/api/session/ses_1/permission/per_1/reply", R"({"reply":"reject"})"},
      {*permission_reply_request(kOpencode, ask, false), "POST",
       "/api/session/ses_1/permission/per_1/reply", R"({"reply":"once"})"},
      {*skip_permissions_request(kCrush, false), "POST",
       "/v1/workspaces/ws1/permissions/skip?client_id=c-1", R"({"skip":true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name(c.request.method), c.method) << c.path;
    EXPECT_EQ(c.request.path, c.path);
    EXPECT_EQ(c.request.body, c.body) << c.path;
  }
  // The two ways to get no request: Crush when permissions are to be asked, and OpenCode even when
  // they are not.
  EXPECT_EQ(skip_permissions_request(kCrush, true), std::nullopt);
  EXPECT_EQ(skip_permissions_request(kOpencode, false), std::nullopt);
}

TEST(Requests, PermissionRepliesOfAnotherSession) {
  const PermissionAsk other{id("per_1"), id("ses_2"), codec::Value()};
  EXPECT_EQ(permission_reply_request(kOpencode, other, false), std::nullopt);
  // The ask names "ses_2" while the turn is "s1", yet Crush still gets a reply; the session check
  // applies to OpenCode alone.
  EXPECT_TRUE(permission_reply_request(kCrush, other, false).has_value());
  const PermissionAsk own{id("per_1"), id("ses_1"), codec::Value()};
  EXPECT_TRUE(permission_reply_request(kOpencode, own, false).has_value());
}

TEST(Requests, ReadinessNeedsTheServersOwnAnswer) {
  EXPECT_TRUE(is_ready_answer(Dialect::kOpencode, 200, R"({"healthy":true,"version":"1"})"));
  EXPECT_FALSE(is_ready_answer(Dialect::kOpencode, 200, R"({"healthy":false})"));
  // A 200 status is not enough for OpenCode: some other server may answer with a web page, so the
  // body must say that it is healthy.
  EXPECT_FALSE(is_ready_answer(Dialect::kOpencode, 200, "<!doctype html><html></html>"));
  EXPECT_FALSE(is_ready_answer(Dialect::kOpencode, 404, "not found"));
  // Crush counts as up even on a 404 with an empty body.
  EXPECT_TRUE(is_ready_answer(Dialect::kCrush, 404, ""));
}

TEST(ClassifyEvent, Opencode) {
  const auto classify = [](std::string_view payload) {
    return classify_event(Dialect::kOpencode, payload);
  };
  EXPECT_EQ(classify(R"({"type":"session.idle"})"), TurnEvent(event::Idle{}));
  EXPECT_EQ(classify(R"({"type":"session.next.prompt.admitted"})"), TurnEvent(event::Admitted{}));
  EXPECT_EQ(classify(R"({"type":"session.next.text.ended","data":{"text":"hi"}})"),
            TurnEvent(event::Text{"hi"}));
  // The id comes from "requestID" here and from "id" in the next case. The whole "data" object is
  // kept alongside the parsed ids.
  EXPECT_EQ(classify(R"({"type":"permission.asked","data":{"requestID":"r1","sessionID":"s1"}})"),
            TurnEvent(PermissionAsk{id("r1"), id("s1"),
                                    codec::Value::object({{"requestID", "r1"}, {"sessionID", "s1"}})}));
  EXPECT_EQ(classify(R"({"type":"permission","data":{"id":"r1"}})"),
            TurnEvent(PermissionAsk{id("r1"), std::nullopt, codec::Value::object({{"id", "r1"}})}));
  // Anything not understood becomes `Other` rather than an error. An invalid session id spoils the
  // whole OpenCode ask, and "permissions" shows that a type merely starting with "permission" does
  // not match.
  for (const std::string_view other :
       {R"({"type":"permission.asked","data":{"id":"r1","sessionID":"a/b"}})",
        R"({"type":"permissions","data":{"id":"r1"}})",
        R"({"type":"permission","data":{"id":7}})",
        R"({"type":"session.next.text.ended","data":{"text":3}})", R"({"type":"run_complete"})",
        R"({"type":7})", "not json"}) {
    EXPECT_EQ(classify(other), TurnEvent(event::Other{})) << other;
  }
}

TEST(ClassifyEvent, Crush) {
  const auto classify = [](std::string_view payload) {
    return classify_event(Dialect::kCrush, payload);
  };
  EXPECT_EQ(classify(R"({"type":"message"})"), TurnEvent(event::Admitted{}));
  EXPECT_EQ(classify(R"({"type":"run_complete"})"), TurnEvent(event::Idle{}));
  // The ask sits two "payload" levels deep. Unlike OpenCode, an invalid session id is dropped and
  // the ask is kept without a session.
  EXPECT_EQ(
      classify(R"({"type":"permission_request","payload":{"payload":{"id":"p1","session_id":"a/b"}}})"),
      TurnEvent(PermissionAsk{id("p1"), std::nullopt,
                              codec::Value::object({{"id", "p1"}, {"session_id", "a/b"}})}));
  // An ask only one level deep is not recognised, and OpenCode event types mean nothing under the
  // Crush dialect.
  for (const std::string_view other :
       {R"({"type":"permission_request","payload":{"id":"p1"}})", R"({"type":"session.idle"})",
        R"({"type":"session.next.text.ended","data":{"text":"x"}})"}) {
    EXPECT_EQ(classify(other), TurnEvent(event::Other{})) << other;
  }
}

}  // namespace
}  // namespace tessary::http
