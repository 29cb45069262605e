/*
 * Pins how templates are cut and filled, which error wins when several apply, where a skill's
 * frontmatter ends, and the exact built-in prompt. Error cases compare whole messages, so
 * rewording one in the code means changing it here too.
 */
#include "halvora-tessary/prompt.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace halvora {
namespace {

// No literal text between the tokens, so a filled result is the values alone, in slot order.
constexpr std::string_view kAllSlots = "{{event}}{{situation}}{{image_path}}{{context_command}}{{actor}}";

PromptValues values() {
  // A different letter for each slot, so that two swapped values show.
  return PromptValues{"E", "S", "I", "C", "A"};
}

TEST(PromptTemplate, FillsEachSlotWhereItStands) {
  // Slots stand out of enum order here, and both the spaced `{{ event }}` and the unknown
  // `{{other}}` must stay as literal text.
  auto parsed = PromptTemplate::parse(
      "<{{actor}}|{{context_command}}>{{situation}} {{ event }} {{image_path}}{{event}}{{other}}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->segments().size(), parsed->slots().size() + 1);
  EXPECT_EQ(parsed->fill(values()), "<A|C>S {{ event }} IE{{other}}");
}

TEST(PromptTemplate, ValuesAreNotSearchedForSlotsAgain) {
  auto parsed = PromptTemplate::parse(kAllSlots);
  ASSERT_TRUE(parsed);
  // A second pass over the result would give "meme".
  EXPECT_EQ(parsed->fill(PromptValues{"{{actor}}", "", "", "", "me"}), "{{actor}}me");
}

TEST(PromptTemplate, RefusesTheFirstSlotInCheckingOrderThatFails) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  // Texts with two faults fix the order: a missing situation wins over a repeated actor, and a
  // repeated event over the missing image path.
  const Case cases[] = {
      {"{{event}}{{image_path}}{{context_command}}{{actor}}{{actor}}",
       "the prompt template declares no {{situation}} slot"},
      {"{{ event }}{{situation}}{{image_path}}{{context_command}}{{actor}}",
       "the prompt template declares no {{event}} slot"},
      {std::string(kAllSlots) + "{{image_path}}",
       "the prompt template declares {{image_path}} more than once"},
      {"{{event}}{{event}}{{situation}}", "the prompt template declares {{event}} more than once"},
      {"", "the prompt template declares no {{event}} slot"},
  };
  for (const Case& c : cases) {
    auto parsed = PromptTemplate::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

TEST(SkillProse, DropsALeadingFrontmatterBlock) {
  struct Case {
    std::string_view skill;
    std::string_view prose;
  };
  // A trailing space keeps "--- " from opening a block, and a closing line without a line feed
  // still closes one, leaving empty prose.
  for (const Case& c : {Case{"---\nname: x\n---\nBody\n", "Body\n"},
                        Case{"---\r\nname: x\r\n---\r\nBody\r\n", "Body\r\n"},
                        Case{"---\nname: x\n---", ""},
                        Case{"--- \nname: x\n---\nBody", "--- \nname: x\n---\nBody"},
                        Case{"Body\n---\nmore", "Body\n---\nmore"},
                        Case{"  Body  ", "  Body  "},
                        Case{"", ""}}) {
    auto prose = skill_prose(c.skill);
    ASSERT_TRUE(prose) << c.skill;
    EXPECT_EQ(*prose, c.prose) << c.skill;
  }
}

TEST(SkillProse, RefusesAnUnclosedBlock) {
  // The last text's second line has a trailing space, so it closes nothing.
  for (std::string_view skill : {"---\nname: x\nBody\n", "---", "---\n--- \n"}) {
    EXPECT_EQ(skill_prose(skill).error().message(),
              "it opens a frontmatter block with a `---` line and no later line closes it, so "
              "nothing in it can be told apart from the prose")
        << skill;
  }
}

TEST(BuiltinTurnPrompt, IsTheShippedTextByteForByte) {
  // Binary mode keeps line endings untranslated for the byte comparison.
  std::ifstream file(HALVORA_SOURCE_DIR "/halvora-tessary/testdata/turn-prompt.md", std::ios::binary);
  std::stringstream expected;
  expected << file.rdbuf();
  const std::string_view text = builtin_turn_prompt();
  EXPECT_EQ(text, expected.str());
  EXPECT_EQ(text.size(), 2486u);
  EXPECT_EQ(std::ranges::count(text, '\n'), 70);
  EXPECT_TRUE(text.ends_with("confident guess.\n"));

  // The built-in text has to pass the same one-of-each-slot check as any other template.
  auto parsed = PromptTemplate::parse(text);
  ASSERT_TRUE(parsed);
  const std::string filled = parsed->fill(values());
  EXPECT_NE(filled.find("```json\nE\n```"), std::string::npos);
  EXPECT_NE(filled.find("## The picture\n\nI\n"), std::string::npos);
  EXPECT_NE(filled.find("--actor 'A'"), std::string::npos);
}

}  // namespace
}  // namespace halvora
