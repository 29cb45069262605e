// A stand-in for OpenAI's API as the real codex (responses), opencode and
// qwen (chat completions) talk to it through their base address in the
// tests that run them.
//
//   fake_openai [--log FILE] --command WORDS
//
// A conversation offered a shell tool is asked to run WORDS with it (see
// `with_context_command` for what WORDS may name); once the tool's result
// comes back, or in any request offered no shell (titles, summaries), it
// answers with an assessment as text and ends. Streamed requests get
// server-sent events; a `GET` finds nothing. Each request is
// logged, its body whole, so a test reads the tool's result there.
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

// What each tool calls the tool that runs a shell command.
constexpr std::string_view kShellTools[] = {"bash", "run_shell_command", "shell",
                                            "shell_command", "exec_command"};

bool is_true(const Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

std::string text_of(const Value* value) {
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Asked for where a conversation offers tools but no shell, as qwen's plan
// mode does: the tool answers the call of a tool it withholds.
const Value& withheld_shell() {
  static const Value tool = Value::object({{"name", "run_shell_command"}});
  return tool;
}

// The tools offered, flat: chat completions nest each in "function", and
// codex offers its tools in namespaces, in an input item of their own.
std::vector<const Value*> offered(const Value& body) {
  std::vector<const Value*> tools;
  const auto add = [&](const Value* list, const auto& self) -> void {
    if (list == nullptr || !list->is_array()) return;
    for (const Value& tool : list->as_array()) {
      if (text_of(tool.find("type")) == "namespace") {
        self(tool.find("tools"), self);
        continue;
      }
      const Value* function = tool.find("function");
      tools.push_back(function != nullptr ? function : &tool);
    }
  };
  add(body.find("tools"), add);
  const Value* input = body.find("input");
  if (input != nullptr && input->is_array()) {
    for (const Value& item : input->as_array()) {
      if (text_of(item.find("type")) == "additional_tools") add(item.find("tools"), add);
    }
  }
  return tools;
}

// The shell tool offered; none in a request offered no tool.
const Value* shell_tool(const Value& body) {
  const std::vector<const Value*> tools = offered(body);
  if (tools.empty()) return nullptr;
  for (const Value* tool : tools) {
    const std::string name = text_of(tool->find("name"));
    for (std::string_view shell : kShellTools) {
      if (name == shell) return tool;
    }
  }
  // codex's one way to a command: JavaScript that calls its nested tools.
  for (const Value* tool : tools) {
    if (text_of(tool->find("name")) == "exec" && text_of(tool->find("type")) == "custom") return tool;
  }
  return &withheld_shell();
}

bool is_custom(const Value& tool) { return text_of(tool.find("type")) == "custom"; }

// The call's arguments in the shape the tool's parameters ask for: the
// command as a string, or as argv to a shell where it is an array; for
// codex's `exec`, a script that runs it and hands back what it printed.
std::string arguments_for(const Value& tool, const std::string& command) {
  if (is_custom(tool)) {
    return "const ran = await tools.exec_command({cmd: " + codec::compact(Value(command)) +
           "});\ntext(ran);\n";
  }
  const Value* parameters = tool.find("parameters");
  const Value* properties = parameters != nullptr ? parameters->find("properties") : nullptr;
  const Value* cmd = properties != nullptr ? properties->find("cmd") : nullptr;
  if (cmd != nullptr) return codec::compact(Value::object({{"cmd", command}}));
  const Value* shape = properties != nullptr ? properties->find("command") : nullptr;
  const bool as_argv = shape != nullptr && text_of(shape->find("type")) == "array";
  Value words = as_argv ? Value::array({"bash", "-lc", command}) : Value(command);
  return codec::compact(Value::object(
      {{"command", std::move(words)}, {"description", "Run the command asked for"}}));
}

// Whether the last message or input item carries a tool's result.
bool answers_a_tool(const Value& body) {
  for (std::string_view list : {"messages", "input"}) {
    const Value* items = body.find(list);
    if (items == nullptr || !items->is_array() || items->as_array().empty()) continue;
    const Value& last = items->as_array().back();
    if (text_of(last.find("role")) == "tool") return true;
    const std::string type = text_of(last.find("type"));
    if (type == "function_call_output" || type == "custom_tool_call_output") return true;
  }
  return false;
}

std::string model_of(const Value& body) {
  const std::string model = text_of(body.find("model"));
  return model.empty() ? "gpt-stand-in" : model;
}

std::string data(const Value& value) { return "data: " + codec::compact(value) + "\n\n"; }

Value chat_usage() {
  return Value::object({{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}});
}

// A chat completion holding a call of `tool` with `arguments`, or `text`.
PeerResponse chat_answer(const Value& body, const Value* tool, const std::string& arguments,
                         const std::string& text) {
  const std::string model = model_of(body);
  Value call = tool == nullptr ? Value()
                               : Value::object({{"index", 0},
                                                {"id", "call_stand_in"},
                                                {"type", "function"},
                                                {"function", Value::object({{"name", *tool->find("name")},
                                                                            {"arguments", arguments}})}});
  const std::string finish = tool == nullptr ? "stop" : "tool_calls";
  Value message = tool == nullptr
                      ? Value::object({{"role", "assistant"}, {"content", text}})
                      : Value::object({{"role", "assistant"},
                                       {"content", Value()},
                                       {"tool_calls", Value::array({call})}});
  if (!is_true(body.find("stream"))) {
    return halvora::e2e::json_answer(
        200, Value::object({{"id", "chatcmpl-stand-in"},
                            {"object", "chat.completion"},
                            {"created", 1},
                            {"model", model},
                            {"choices", Value::array({Value::object({{"index", 0},
                                                                     {"message", std::move(message)},
                                                                     {"finish_reason", finish}})})},
                            {"usage", chat_usage()}}));
  }
  const auto chunk = [&](Value delta, Value finish_reason, Value usage) {
    return data(Value::object(
        {{"id", "chatcmpl-stand-in"},
         {"object", "chat.completion.chunk"},
         {"created", 1},
         {"model", model},
         {"choices", Value::array({Value::object({{"index", 0},
                                                  {"delta", std::move(delta)},
                                                  {"finish_reason", std::move(finish_reason)}})})},
         {"usage", std::move(usage)}}));
  };
  std::string events = chunk(std::move(message), Value(), Value());
  events += chunk(Value::object({}), Value(finish), chat_usage());
  events += "data: [DONE]\n\n";
  return {.status = 200, .content_type = "text/event-stream", .body = std::move(events)};
}

// A response of the responses API holding one output item, as the stream
// the API sends or whole.
PeerResponse responses_answer(const Value& body, Value item) {
  const Value usage = Value::object({{"input_tokens", 10},
                                     {"input_tokens_details", Value::object({{"cached_tokens", 0}})},
                                     {"output_tokens", 5},
                                     {"output_tokens_details", Value::object({{"reasoning_tokens", 0}})},
                                     {"total_tokens", 15}});
  Value response = Value::object({{"id", "resp_stand_in"},
                                  {"object", "response"},
                                  {"created_at", 1},
                                  {"model", model_of(body)},
                                  {"status", "completed"},
                                  {"output", Value::array({item})},
                                  {"usage", usage}});
  if (!is_true(body.find("stream"))) return halvora::e2e::json_answer(200, response);
  const auto event = [](std::string_view name, Value payload) {
    return "event: " + std::string(name) + "\n" + data(payload);
  };
  std::string events = event("response.created",
                             Value::object({{"type", "response.created"},
                                            {"response", Value::object({{"id", "resp_stand_in"}})}}));
  // Announced first, and text sent as a delta, as the AI SDK's reader
  // (opencode's) finds a message's text only so.
  const bool message = text_of(item.find("type")) == "message";
  const std::string text = message ? text_of(item.find("content")->as_array()[0].find("text")) : "";
  Value announced = item;
  if (message) announced.as_object().find("content")->value() = Value::array({});
  events += event("response.output_item.added", Value::object({{"type", "response.output_item.added"},
                                                                {"output_index", 0},
                                                                {"item", std::move(announced)}}));
  if (message) {
    events += event("response.output_text.delta", Value::object({{"type", "response.output_text.delta"},
                                                                  {"item_id", *item.find("id")},
                                                                  {"output_index", 0},
                                                                  {"content_index", 0},
                                                                  {"delta", text}}));
  }
  events += event("response.output_item.done", Value::object({{"type", "response.output_item.done"},
                                                               {"output_index", 0},
                                                               {"item", std::move(item)}}));
  events += event("response.completed",
                  Value::object({{"type", "response.completed"}, {"response", std::move(response)}}));
  return {.status = 200, .content_type = "text/event-stream", .body = std::move(events)};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvora::e2e;
  const std::optional<std::string> command = option(argc, argv, "--command");
  if (!command) {
    std::fputs("usage: fake_openai [--log FILE] --command WORDS\n", stderr);
    return 2;
  }
  return serve_peer(PeerOptions{
      .log = option(argc, argv, "--log").value_or(""),
      .routes =
          [&](const PeerRequest& request) -> PeerResponse {
            // codex would rather talk over a WebSocket, and falls back at once
            // where the address has none; its list of models is its own.
            if (request.method == "GET") return error_answer(404, "no such route");
            const bool chat = request.path.ends_with("/chat/completions");
            const bool responses = request.path.ends_with("/responses");
            if (request.method != "POST" || (!chat && !responses)) {
              return json_answer(200, Value::object({}));
            }
            const std::optional<Value> body = request.json();
            if (!body) return error_answer(400, "no JSON body");
            const Value* tool = shell_tool(*body);
            if (answers_a_tool(*body)) tool = nullptr;
            const std::string arguments =
                tool == nullptr ? std::string()
                                : arguments_for(*tool, with_context_command(*command, request.body));
            if (chat) return chat_answer(*body, tool, arguments, stand_in_assessment());
            if (tool == nullptr) {
              return responses_answer(
                  *body, Value::object({{"type", "message"},
                                        {"id", "msg_stand_in"},
                                        {"role", "assistant"},
                                        {"status", "completed"},
                                        {"content", Value::array({Value::object(
                                                        {{"type", "output_text"},
                                                         {"text", stand_in_assessment()},
                                                         {"annotations", Value::array({})}})})}}));
            }
            const bool custom = is_custom(*tool);
            return responses_answer(
                *body, Value::object({{"type", custom ? "custom_tool_call" : "function_call"},
                                      {"id", "fc_stand_in"},
                                      {"call_id", "call_stand_in"},
                                      {"status", "completed"},
                                      {"name", *tool->find("name")},
                                      {custom ? "input" : "arguments", arguments}}));
          },
      .control = [](const PeerRequest&) { return error_answer(404, "no such control route"); },
  });
}
