/*
 * Checks how control requests are parsed and refused, the exact bytes of outgoing lines, and
 * socket names at the sizes where their form changes. Expected lines are spelled out in full, so a
 * change in member order, spacing or the final line feed fails them. The socket cases rest on a
 * 30-byte sanitised name and the 17-byte digest tail.
 */
#include "tessary-core/domain/control.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

TEST(ParseRequest, RequestsAndRefusals) {
  EXPECT_EQ(parse_request(R"({"v":2,"verb":"interrupt"})").value().input, std::nullopt);
  EXPECT_EQ(parse_request(R"({"v":2,"verb":"interrupt","input":null})").value().input,
            std::nullopt);
  // Tab, carriage return and line feed are the controls allowed in `input`, and the text comes
  // back untrimmed. The unknown member `x` doesn't spoil the request.
  EXPECT_EQ(parse_request(R"({"v":2,"verb":"interrupt","input":"go\tleft\r\n","x":1})")
                .value()
                .input,
            "go\tleft\r\n");
  // The longest accepted text; the table below refuses one character more.
  EXPECT_TRUE(parse_request(R"({"v":2,"verb":"interrupt","input":")" + std::string(8192, 'a') +
                            "\"}"));

  // The empty line and the version faults are matched whole, which also proves that they carry no
  // "malformed" prefix.
  const struct {
    std::string line;
    std::string refusal;  // a prefix of the sentence where the reader words the fault
    bool whole;
  } cases[] = {
      {"   \n", "empty control request", true},
      {R"({"v":1,"verb":"interrupt"})",
       "unsupported control protocol version 1 (this tessary speaks v2)", true},
      {R"({"v":3,"verb":"interrupt"})",
       "unsupported control protocol version 3 (this tessary speaks v2)", true},
      {R"({"v":2,"verb":"interrupt","input":"   "})",
       "malformed control request: the interrupt's `input` is blank, so it redirects the turn at "
       "nothing (send the interrupt without `--input` to just stop it)",
       false},
      {R"({"v":2,"verb":"interrupt","input":")" + std::string(8193, 'a') + "\"}",
       "malformed control request: the interrupt's `input` is 8193 characters, past the 8192 a "
       "redirection may carry",
       false},
      {R"({"v":2,"verb":"interrupt","input":"ring\u0007"})",
       "malformed control request: the interrupt's `input` carries the control character U+0007, "
       "which is not message text",
       false},
      {"{\"v\":2,\"verb\":\"interrupt\",\"input\":\"csi\xC2\x9B\"}",
       "malformed control request: the interrupt's `input` carries the control character U+009B, "
       "which is not message text",
       false},
      {R"({"v":2,"verb":"interrupt"} {"v":2,"verb":"interrupt"})", "malformed control request: ",
       false},
      {R"({"v":2,"verb":"stop"})", "malformed control request: ", false},
      {R"({"verb":"interrupt"})", "malformed control request: ", false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_request(c.line);
    // ASSERT stops the test here, since calling error() on a parsed request would be undefined
    // behaviour.
    ASSERT_FALSE(parsed) << c.line;
    if (c.whole) {
      EXPECT_EQ(parsed.error(), c.refusal);
    } else {
      EXPECT_TRUE(parsed.error().starts_with(c.refusal)) << parsed.error();
    }
  }
}

TEST(ControlResponse, Lines) {
  EXPECT_EQ((ControlResponse{ControlResponse::Accepted{ControlMechanism::kClaudeControlRequest}})
                .to_line(),
            "{\"v\":2,\"ok\":true,\"mechanism\":\"claude-control-request\"}\n");
  // With `redirected` true the member appears; the case above leaves it out.
  EXPECT_EQ((ControlResponse{ControlResponse::Accepted{ControlMechanism::kCodexAppServer, true}})
                .to_line(),
            "{\"v\":2,\"ok\":true,\"mechanism\":\"codex-app-server\",\"redirected\":true}\n");
  EXPECT_EQ(ControlResponse::refused(std::string(kNoTurnInFlight), ControlReason::kNoActiveTurn)
                .to_line(),
            "{\"v\":2,\"ok\":false,\"error\":\"the run is alive but no turn is in "
            "flight\",\"reason\":\"no_active_turn\"}\n");
}

TEST(ControlFrames, FramesAndTurnEnds) {
  EXPECT_EQ(prompt_frame("Print 42"),
            "{\"message\":{\"content\":[{\"text\":\"Print 42\",\"type\":\"text\"}],\"role\":"
            "\"user\"},\"type\":\"user\"}\n");
  EXPECT_EQ(interrupt_frame("oh-control-1"),
            "{\"request\":{\"subtype\":\"interrupt\"},\"request_id\":\"oh-control-1\",\"type\":"
            "\"control_request\"}\n");
  // Outer spaces are trimmed before the check for an opening brace.
  EXPECT_TRUE(is_turn_end(R"(  {"type":"result","subtype":"success"} )"));
  // The array holds a matching object but isn't one itself, and the lone brace passes the
  // first-character check only to fail parsing.
  for (const char* line : {"result", R"([{"type":"result"}])", R"({"type":"assistant"})", "{"}) {
    EXPECT_FALSE(is_turn_end(line)) << line;
  }
}

TEST(SocketPath, NamesWithinTheAddressLimit) {
  EXPECT_EQ(digest("abc"), "e71fa2190541");
  const std::string name = "Long Session Name For Print 42";  // 30 bytes sanitised
  // Hashed from the sanitised form, as socket_file_name does.
  const std::string hash = digest("long-session-name-for-print-42");
  // 30 bytes and ".sock" make 35, so the full name just fits.
  EXPECT_EQ(socket_file_name(name, 35), "long-session-name-for-print-42.sock");
  // 12 digits and ".sock" fill all 17 bytes, leaving no room for a prefix.
  EXPECT_EQ(socket_file_name(name, 17), hash + ".sock");
  // 19 - 18 leaves one byte of prefix.
  EXPECT_EQ(socket_file_name(name, 19), "l-" + hash + ".sock");
  EXPECT_EQ(socket_file_name(name, 23), "long-" + hash + ".sock");  // "long-" loses its "-"
  EXPECT_EQ(socket_file_name(name, 16), std::nullopt);

  // The 13 bytes taken off are "/tmp/" (5) and "/control" (8). socket_path adds a separator and
  // one byte, measures 92, and is left with too small a budget for even the bare digest name.
  const std::filesystem::path store = "/tmp/" + std::string(90 - 13, 's');  // control dir: 90 bytes
  ASSERT_EQ((store / "control").string().size(), 90u);
  const auto refused = socket_path(store, name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().path, (store / "control" / (hash + ".sock")).string());
  EXPECT_EQ(TessaryError::control_socket_address(refused.error()).message().substr(0, 24),
            "the control socket addre");
  EXPECT_EQ(socket_path("/run/s", "Print 42").value(), "/run/s/control/print-42.sock");
}

}  // namespace
}  // namespace tessary
