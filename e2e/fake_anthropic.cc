// A stand-in for Anthropic's Messages API, which the real claude-code talks
// to through ANTHROPIC_BASE_URL in the tests that run it.
//
//   fake_anthropic [--log FILE] --command WORDS
//
// A conversation offered the Bash tool is asked to run WORDS with it (see
// `with_context_command` for what WORDS may name); once
// the tool's result comes back, or in any request offered no Bash (the
// tool's titles and summaries), it answers with an assessment as text
// and ends. Streamed
// requests get server-sent events as the API sends them; every other call
// (token counts, probes) is answered harmlessly. Each request is logged,
// its body whole, so a test reads the tool's result there.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "e2e/http_peer.h"

namespace {

using halvora::e2e::PeerRequest;
using halvora::e2e::PeerResponse;
using codec::Value;

bool offers_bash(const Value& body) {
  const Value* tools = body.find("tools");
  if (tools == nullptr || !tools->is_array()) return false;
  for (const Value& tool : tools->as_array()) {
    const Value* name = tool.find("name");
    if (name != nullptr && name->is_string() && name->as_string() == "Bash") return true;
  }
  return false;
}

// Whether the last message carries a tool's result.
bool answers_a_tool(const Value& body) {
  const Value* messages = body.find("messages");
  if (messages == nullptr || !messages->is_array() || messages->as_array().empty()) return false;
  const Value* content = messages->as_array().back().find("content");
  if (content == nullptr || !content->is_array()) return false;
  for (const Value& block : content->as_array()) {
    const Value* type = block.find("type");
    if (type != nullptr && type->is_string() && type->as_string() == "tool_result") return true;
  }
  return false;
}

std::string event(std::string_view name, const Value& data) {
  return "event: " + std::string(name) + "\ndata: " + codec::compact(data) + "\n\n";
}

Value usage() { return Value::object({{"input_tokens", 10}, {"output_tokens", 5}}); }

// One assistant message holding `block`, whole or as the stream's events;
// a tool call's input goes as one JSON delta, text as one text delta.
PeerResponse message(const Value& body, const Value& block, std::string_view stop_reason) {
  const Value* model = body.find("model");
  const Value model_name =
      model != nullptr && model->is_string() ? *model : Value("claude-stand-in");
  const Value* stream = body.find("stream");
  if (stream == nullptr || !stream->is_bool() || !stream->as_bool()) {
    return {.status = 200,
            .body = codec::compact(Value::object({{"id", "msg_stand_in"},
                                                  {"type", "message"},
                                                  {"role", "assistant"},
                                                  {"model", model_name},
                                                  {"content", Value::array({block})},
                                                  {"stop_reason", std::string(stop_reason)},
                                                  {"stop_sequence", Value()},
                                                  {"usage", usage()}}))};
  }
  const bool tool = block.find("input") != nullptr;
  Value start = tool ? Value::object({{"type", "tool_use"},
                                      {"id", *block.find("id")},
                                      {"name", *block.find("name")},
                                      {"input", Value::object({})}})
                     : Value::object({{"type", "text"}, {"text", ""}});
  Value delta = tool ? Value::object({{"type", "input_json_delta"},
                                      {"partial_json", codec::compact(*block.find("input"))}})
                     : Value::object({{"type", "text_delta"}, {"text", *block.find("text")}});
  std::string events =
      event("message_start",
            Value::object({{"type", "message_start"},
                           {"message", Value::object({{"id", "msg_stand_in"},
                                                      {"type", "message"},
                                                      {"role", "assistant"},
                                                      {"model", model_name},
                                                      {"content", Value::array({})},
                                                      {"stop_reason", Value()},
                                                      {"stop_sequence", Value()},
                                                      {"usage", usage()}})}}));
  events += event("content_block_start", Value::object({{"type", "content_block_start"},
                                                        {"index", 0},
                                                        {"content_block", std::move(start)}}));
  events += event("content_block_delta", Value::object({{"type", "content_block_delta"},
                                                        {"index", 0},
                                                        {"delta", std::move(delta)}}));
  events += event("content_block_stop",
                  Value::object({{"type", "content_block_stop"}, {"index", 0}}));
  events += event("message_delta",
                  Value::object({{"type", "message_delta"},
                                 {"delta", Value::object({{"stop_reason", std::string(stop_reason)},
                                                          {"stop_sequence", Value()}})},
                                 {"usage", Value::object({{"output_tokens", 5}})}}));
  events += event("message_stop", Value::object({{"type", "message_stop"}}));
  return {.status = 200, .content_type = "text/event-stream", .body = std::move(events)};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvora::e2e;
  const std::optional<std::string> command = option(argc, argv, "--command");
  if (!command) {
    std::fputs("usage: fake_anthropic [--log FILE] --command WORDS\n", stderr);
    return 2;
  }
  return serve_peer(PeerOptions{
      .log = option(argc, argv, "--log").value_or(""),
      .routes =
          [&](const PeerRequest& request) -> PeerResponse {
            if (request.method == "POST" && request.path == "/v1/messages/count_tokens") {
              return json_answer(200, Value::object({{"input_tokens", 10}}));
            }
            if (request.method != "POST" || request.path != "/v1/messages") {
              return json_answer(200, Value::object({}));
            }
            const std::optional<Value> body = request.json();
            if (!body) return error_answer(400, "no JSON body");
            if (offers_bash(*body) && !answers_a_tool(*body)) {
              return message(*body,
                             Value::object({{"type", "tool_use"},
                                            {"id", "toolu_stand_in"},
                                            {"name", "Bash"},
                                            {"input", Value::object({{"command",
                                                                      with_context_command(
                                                                          *command, request.body)}})}}),
                             "tool_use");
            }
            return message(*body,
                           Value::object({{"type", "text"}, {"text", stand_in_assessment()}}),
                           "end_turn");
          },
      .control = [](const PeerRequest&) { return error_answer(404, "no such control route"); },
  });
}
