// A stand-in for claude-code's `claude` for tests: a script that records each
// call's arguments, environment and standard input and answers in the
// tool's JSON output format. While it lives, its directory leads this
// process's PATH, where the harness looks for the tool.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "tessary-core/io/test_support.h"

namespace halvora::test_support {

// The tool's JSON result: the answer text, the session it ran in and, when
// given, the structured output the tool checked itself.
inline std::string claude_result(std::string_view text, const std::optional<codec::Value>& structured,
                                 std::string_view session_id = "5d3c1a52-0f1e-4c1b-9e57-2a4b1f0c9d11") {
  codec::Node result = codec::Node::object();
  result.add("type", "result")
      .add("subtype", "success")
      .add("is_error", false)
      .add("result", std::string(text))
      .add("session_id", std::string(session_id))
      .add("usage", codec::Node::object().add("input_tokens", 12).add("output_tokens", 34));
  std::string out = codec::compact(result);
  if (structured) {
    out.pop_back();
    out += ",\"structured_output\":" + codec::compact(*structured) + "}";
  }
  return out + "\n";
}

class FakeClaude {
 public:
  FakeClaude() {
    const std::filesystem::path log = dir_.dir("log");
    answer(claude_result("{}", std::nullopt));
    dir_.file("bin/claude",
              "#!/bin/sh\n"
              "log='" + log.string() + "'\n"
              "n=1\n"
              "while [ -e \"$log/$n.args\" ]; do n=$((n+1)); done\n"
              "printf '%s\\0' \"$@\" > \"$log/$n.args\"\n"
              "env -0 > \"$log/$n.env\"\n"
              "cat > \"$log/$n.stdin\"\n"
              ". '" + (dir_.root() / "before.sh").string() + "'\n"
              "cat '" + (dir_.root() / "out").string() + "'\n"
              "exit $(cat '" + (dir_.root() / "code").string() + "')\n",
              0755);
    const char* path = ::getenv("PATH");
    if (path != nullptr) old_path_ = path;
    ::setenv("PATH", (bin().string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  FakeClaude(const FakeClaude&) = delete;
  FakeClaude& operator=(const FakeClaude&) = delete;
  ~FakeClaude() {
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  // What the following calls print and exit with; `before` is shell run first.
  void answer(std::string_view output, int code = 0, std::string_view before = "") {
    dir_.file("out", output);
    dir_.file("code", std::to_string(code));
    dir_.file("before.sh", before);
  }

  std::filesystem::path bin() const { return dir_.root() / "bin"; }
  // The PATH this process had before.
  std::string old_path() const { return old_path_.value_or(""); }

  int calls() const {
    int n = 0;
    while (std::filesystem::exists(log(n + 1, "args"))) ++n;
    return n;
  }
  // Of the call numbered from 1.
  std::vector<std::string> args(int call) const { return split(tessary::read_file(log(call, "args"))); }
  std::map<std::string, std::string> env(int call) const {
    std::map<std::string, std::string> vars;
    for (const std::string& entry : split(tessary::read_file(log(call, "env")))) {
      const std::size_t eq = entry.find('=');
      vars[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return vars;
  }
  std::string input(int call) const { return tessary::read_file(log(call, "stdin")); }

 private:
  std::filesystem::path log(int call, std::string_view what) const {
    return dir_.root() / "log" / (std::to_string(call) + "." + std::string(what));
  }
  static std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t nul; (nul = text.find('\0', from)) != std::string::npos; from = nul + 1) {
      parts.push_back(text.substr(from, nul - from));
    }
    return parts;
  }

  tessary::TempDir dir_;
  std::optional<std::string> old_path_;
};

}  // namespace halvora::test_support
