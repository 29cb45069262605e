/*
 * Compares rendered hook entries, command lines and plugin texts with the exact strings expected
 * for the tools. Shapes and templates come from the real harness table through `by_id`, so a
 * change to an entry there can fail these tests without any change to the rendering code. JSON is
 * compared in compact form, and `hook_command` output is fed to `command_words` to show that
 * quoting and splitting agree.
 */
#include "tessary-core/domain/hooks.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

// Each step is dereferenced unchecked, so `id` must name a harness that has a hook with a shape.
const HookShape& shape_of(std::string_view id) { return *by_id(id)->hook->shape; }

TEST(RenderTest, LaysOutEachToolsEntry) {
  // Sets both optional fields that an entry can carry, so each row below also shows what its
  // tool's form leaves out.
  const HookSpec timed{.timeout = 30, .command = "C", .matcher = "Bash"};
  const HookSpec plain{.command = "C"};
  struct Case {
    std::string_view id;
    const HookSpec* spec;
    std::string_view rendered;
  };
  // Members are expected in alphabetical order, not in the order the renderer adds them. Codex and
  // qwen get the nested layout without the timeout, copilot loses the matcher too, and cursor
  // repeats a bare command under four events.
  const Case cases[] = {
      {"claude-code", &timed,
       R"({"PreToolUse":[{"hooks":[{"command":"C","timeout":30,"type":"command"}],"matcher":"Bash"}]})"},
      {"claude-code", &plain, R"({"PreToolUse":[{"hooks":[{"command":"C","type":"command"}]}]})"},
      {"codex", &timed,
       R"({"PreToolUse":[{"hooks":[{"command":"C","type":"command"}],"matcher":"Bash"}]})"},
      {"qwen", &timed,
       R"({"PreToolUse":[{"hooks":[{"command":"C","type":"command"}],"matcher":"Bash"}]})"},
      {"goose", &timed,
       R"({"PreToolUse":[{"hooks":[{"command":"C","timeout":30,"type":"command"}],"matcher":"Bash"}]})"},
      {"crush", &timed, R"({"PreToolUse":[{"command":"C","matcher":"Bash","timeout":30}]})"},
      {"copilot", &timed,
       R"({"preToolUse":[{"bash":"C","powershell":"C","type":"command"}]})"},
      {"cursor", &timed,
       R"({"beforeMCPExecution":[{"command":"C"}],"beforeReadFile":[{"command":"C"}],)"
       R"("beforeShellExecution":[{"command":"C"}],"preToolUse":[{"command":"C"}]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codec::compact(render(*c.spec, shape_of(c.id))), c.rendered) << c.id;
  }
}

TEST(RenderTest, WrapsUnderTheKeyPath) {
  constexpr std::string_view kTwo[] = {"a", "b"};
  // With no path there is nothing to nest under, so the bare value comes back.
  EXPECT_EQ(codec::compact(wrap({}, codec::Value(1))), "1");
  EXPECT_EQ(codec::compact(wrap(kTwo, codec::Value(1))), R"({"a":{"b":1}})");
}

TEST(HookCommandTest, QuotesEveryPath) {
  EXPECT_EQ(hook_command("/usr/bin/tessary", "codex", std::nullopt, std::nullopt),
            "'/usr/bin/tessary' mock codex");
  EXPECT_EQ(hook_command("/bin/t", "codex", "/r/rules.json", "/s/spy.jsonl"),
            "'/bin/t' mock codex --rules '/r/rules.json' --spy-file '/s/spy.jsonl'");
  // A quote and a backslash are file-name characters like any other.
  EXPECT_EQ(hook_command("/it's/t", "crush", std::nullopt, "C:\\spy"),
            R"('/it'\''s/t' mock crush --spy-file 'C:\spy')");
}

TEST(HookCommandTest, SettingsDocumentCarriesTheCommandAlone) {
  // The single quotes belong to the shell command and need no escaping in JSON.
  EXPECT_EQ(settings_hooks_json("'/bin/t' mock claude-code"),
            R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"'/bin/t' mock claude-code",)"
            R"("type":"command"}]}]}})");
}

TEST(ScriptPluginTest, ExportNameAndArguments) {
  EXPECT_EQ(js_identifier("tessary-mock"), "tessary_mock");
  EXPECT_EQ(js_identifier("9lives"), "_9lives");
  EXPECT_EQ(js_identifier(""), "_");
  // The two-byte letter gives one underscore and the dash the other.
  EXPECT_EQ(js_identifier("\xC3\xA9-x"), "__x");

  using Words = std::vector<std::string>;
  // Leading, repeated and trailing white space must not produce empty words.
  EXPECT_EQ(command_words("  a   b\tc  "), (Words{"a", "b", "c"}));
  // A round trip: the quote, the space and the backslash all survive quoting followed by
  // splitting.
  EXPECT_EQ(command_words(hook_command("/it's/t", "opencode", "/r x", "C:\\spy")),
            (Words{"/it's/t", "mock", "opencode", "--rules", "/r x", "--spy-file", "C:\\spy"}));
  // An empty quoted part is still an argument and must not vanish.
  EXPECT_EQ(command_words("''"), (Words{""}));
}

TEST(ScriptPluginTest, RendersTheModuleAndManifest) {
  // The dash makes the two uses of the name differ: the export needs `tessary_mock`, while the
  // message keeps `tessary-mock`.
  const HookSpec spec{.command = "'/bin/t' mock opencode", .plugin_name = "tessary-mock"};
  const std::string module = render_module(by_id("opencode")->hook->template_text, spec);
  EXPECT_NE(module.find("export const tessary_mock = async"), std::string::npos);
  // The shell quotes around the path are gone, because the module receives separate arguments.
  EXPECT_NE(module.find(R"(Bun.spawn(["/bin/t","mock","opencode"], )"), std::string::npos);
  EXPECT_NE(module.find("Blocked by tessary-mock"), std::string::npos);
  // No placeholder may remain, so replacing just the first occurrence would not be enough.
  EXPECT_EQ(module.find('{' + std::string("name}")), std::string::npos);

  const std::string_view manifest = by_id("goose")->hook->template_text;
  // This spec has no description, so the template's own one stays.
  EXPECT_EQ(codec::compact(*render_manifest(manifest, spec)),
            R"({"description":"Pre-tool hook installed by tessary.","name":"tessary-mock",)"
            R"("version":"0.1.0"})");
  // Works on a copy with only the description added, so the changed text can come from nowhere
  // else.
  HookSpec described = spec;
  described.description = "mine";
  EXPECT_EQ(render_manifest(manifest, described)->find("description")->as_string(), "mine");
}

}  // namespace
}  // namespace tessary
