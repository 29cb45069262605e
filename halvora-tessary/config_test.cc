/*
 * Pins the rules of the setting values and the exact wording of their refusals. Most tests run a
 * table of inputs through a make function and compare either the kept parts or the whole message,
 * so rewording a sentence in the code means changing it here too. Where an input breaks several
 * rules, the expected reason also fixes the order of the checks. The harness cases depend on the
 * tools the harness library knows as well.
 */
#include "halvora-tessary/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace halvora {
namespace {

TEST(HarnessIdentity, IsKeptTrimmedAndRefusedWhenBlank) {
  EXPECT_EQ(HarnessIdentity::make("  claude-code \t")->text(), "claude-code");
  EXPECT_EQ(HarnessIdentity::make("claude-code:fast")->text(), "claude-code:fast");
  // The last entry is a no-break space and a newline, which an ASCII-only trim would not reduce to
  // nothing.
  for (std::string_view blank : {"", "   ", "\u00a0\n"}) {
    EXPECT_EQ(HarnessIdentity::make(blank).error().message(), "the harness identity is empty");
  }
}

TEST(HarnessIdentity, OnlyToolsThatKeepASessionTakeTurns) {
  // Compared whole, so the order counts as well as the names. A tool gained or lost in the
  // library's list shows up here, and in the refusals below that end with it.
  const std::string tools = "claude-code, codex, opencode, qwen, cursor";
  EXPECT_EQ(turn_capable_tools(), tools);
  for (std::string_view able :
       {"claude-code", "codex", "opencode", "qwen", "cursor", "codex:fast"}) {
    EXPECT_TRUE(takes_turns(*HarnessIdentity::make(able))) << able;
  }
  // Both sentences start with a space because the expected message is built as the quoted identity
  // directly followed by this text.
  const std::string unknown =
      " is no agent tool this program can run (a tool's name, or the name, `:` and a variant of "
      "letters, digits, `_` and `-`); the tools that can take supervision turns are " + tools;
  const std::string sessionless =
      " cannot take supervision turns: when it runs without a terminal it reports no session "
      "id, so a print's conversation could not be continued from one turn to the next; the "
      "tools that can take supervision turns are " + tools;
  // "claude" is refused because the tool's id is "claude-code", and "claude-code:" because a colon
  // needs a variant after it. "goose:fast" shows that a variant does not make up for a tool
  // without sessions.
  const std::pair<std::string_view, std::string> refused[] = {
      {"foo", unknown},          {"claude", unknown},       {"claude-code:", unknown},
      {"copilot", sessionless},  {"goose", sessionless},    {"crush", sessionless},
      {"goose:fast", sessionless},
  };
  for (const auto& [identity, why] : refused) {
    auto checked = takes_turns(*HarnessIdentity::make(identity));
    ASSERT_FALSE(checked) << identity;
    EXPECT_EQ(checked.error().message(), fmt::format("`{}`{}", identity, why));
  }
}

TEST(ModelName, IsKeptTrimmedAndRefusedWhenBlank) {
  EXPECT_EQ(ModelName::make(" opus ")->text(), "opus");
  EXPECT_EQ(ModelName::make(" \t").error().message(), "the model is named as nothing");
}

TEST(EnvAssignment, SplitsAtTheFirstEqualsSign) {
  struct Case {
    std::string_view text;
    std::string_view name;
    std::string_view value;
  };
  // The values hold what a careless split or trim would damage: a second `=`, colons, nothing at
  // all, and spaces at both ends.
  for (const Case& c : {Case{"PATH=/usr/bin:/bin", "PATH", "/usr/bin:/bin"},
                        Case{"A=b=c", "A", "b=c"},
                        Case{"EMPTY=", "EMPTY", ""},
                        Case{"_x9=1", "_x9", "1"},
                        Case{"V= spaced ", "V", " spaced "}}) {
    auto made = EnvAssignment::make(c.text);
    ASSERT_TRUE(made) << c.text;
    EXPECT_EQ(made->name(), c.name);
    EXPECT_EQ(made->value(), c.value);
    // Joining the parts gives back the input exactly, which holds only because nothing is trimmed.
    EXPECT_EQ(made->text(), c.text);
  }
}

TEST(EnvAssignment, RefusalsShowTheTextAsItCameIn) {
  constexpr std::string_view kName =
      "a variable name is a letter or an underscore followed by letters, digits and underscores";
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  // " LEAD=1" fails on its leading space, since assignments are not trimmed. The last case has
  // letters in its name, but not ASCII ones.
  for (const Case& c : {Case{"NOVALUE", "it carries no `=`"},
                        Case{"=value", "it names no variable before the `=`"},
                        Case{"9LIVES=1", kName},
                        Case{"MY-VAR=1", kName},
                        Case{" LEAD=1", kName},
                        Case{"\u00e9T\u00c9=1", kName}}) {
    EXPECT_EQ(EnvAssignment::make(c.text).error().message(),
              fmt::format("`{}` is not a KEY=VALUE environment assignment: {}", c.text, c.reason))
        << c.text;
  }
}

// Braces and dots stand in neither forbidden set, so a simple jq filter passes.
TEST(AgentCommand, AcceptsAProgramWithOptions) {
  EXPECT_EQ(AgentCommand::make("  halvora manifest-get ")->text(), "halvora manifest-get");
  EXPECT_EQ(AgentCommand::make("jq {.}")->text(), "jq {.}");
}

TEST(AgentCommand, RefusesWhatAPermissionRuleWouldRead) {
  constexpr std::string_view kRule =
      "it carries `(`, `)`, `*`, `?` or `:`, which a permission rule interprets";
  constexpr std::string_view kShell =
      "it carries one of `>`, `<`, `|`, `;`, `&`, `$` and `` ` ``, and a turn's tool refuses "
      "every command that does";
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  for (const Case& c : {Case{"  ", "it is empty"},
                        Case{"halvora\nprints", "it spans more than one line"},
                        Case{"halvora\rprints", "it spans more than one line"},
                        Case{"halvora a:b\nc", "it spans more than one line"},
                        Case{"rm *", kRule},
                        Case{"curl http://x", kRule},
                        Case{"f(x)", kRule},
                        Case{"ls ?", kRule},
                        Case{"halvora context > f", kShell},
                        Case{"halvora context < f", kShell},
                        Case{"halvora context | tee f", kShell},
                        Case{"halvora context; id", kShell},
                        Case{"halvora context & id", kShell},
                        Case{"halvora context $HOME", kShell},
                        Case{"halvora context `id`", kShell}}) {
    EXPECT_EQ(AgentCommand::make(c.text).error().message(),
              fmt::format("`{}` cannot be allowed as an agent command: {}", c.text, c.reason))
        << c.text;
  }
}

// Neither error comes from a make function, so both are built directly to check their text.
TEST(ConfigError, TheOtherSentences) {
  EXPECT_EQ(ConfigError::zero_timeout().message(),
            "a turn timeout of zero seconds is a turn that has expired before it starts");
  EXPECT_EQ(ConfigError::schema("/s/a.json", "it is a schema that declares nothing").message(),
            "`/s/a.json` does not constrain an answer: it is a schema that declares nothing");
}

}  // namespace
}  // namespace halvora
