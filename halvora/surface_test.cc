/*
 * Pins the command table as a user meets it: names that are found or refused, the forms of an
 * option, the route behind a command, and the exact wording and order of the usage text. Lookups
 * go through `surface::command`, while the layout tests take the text of `usage()` apart. The
 * expected lines are literals, so a changed parameter or a new command shows up here as a changed
 * line or a shifted index.
 */
#include "halvora/surface.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "halvora-core/store.h"

namespace halvora::surface {
namespace {

// A line feed at the very end adds no empty last element, since `std::getline` only ends a line
// there. Blank lines inside the text stay as empty strings, so indices match what is printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CommandTest, FoundByItsWholeName) {
  for (std::string_view name : {"credential issue", "credential verifier", "server", "sign-in", "start-print",
                                "acknowledge-failure", "prints"}) {
    const auto command = surface::command(name);
    ASSERT_TRUE(command.has_value()) << name;
    EXPECT_EQ(command->name, name);
  }
  // Near misses: half of a two-word name, a doubled blank, the catalogue's underscore form, a
  // capital and the empty name. None is normalised into a match.
  for (std::string_view name : {"credential", "issue", "credential  issue", "start_print", "Prints", ""}) {
    EXPECT_FALSE(surface::command(name).has_value()) << name;
  }
}

TEST(CommandTest, DocumentFieldHasAFileTwin) {
  const auto command = surface::command("manifest-set");
  ASSERT_TRUE(command.has_value());
  // This has to be an ASSERT, because the next line indexes the third field.
  ASSERT_EQ(command->fields.size(), 3u);
  EXPECT_EQ(command->fields[2].forms, (std::vector<Form>{{"--manifest", false}, {"--manifest-file", true}}));
  EXPECT_EQ(command->operation->method, "PUT");
  EXPECT_EQ(command->operation->full_path, "/v1/prints/{print_id}/manifest");
  EXPECT_TRUE(command->operation->carries_body);
  EXPECT_EQ(surface::command("look")->operation->file_field, "image_path");
  EXPECT_EQ(option_for("include_retired"), "--include-retired");
}

TEST(UsageTest, OneLinePerCommandBetweenHeaderAndFooter) {
  const auto lines = lines_of(usage());
  // Then the printer history's paragraph, and the start's of 11 lines.
  ASSERT_GT(lines.size(), 3u + 33u + 4u + 12u);
  // Indices 3 to 36 are the command lines, then come a blank, three footer lines and another
  // blank. A command added before the end of the table shifts each index after it.
  EXPECT_EQ(lines[0], "halvora \u2014 a supervision layer between a 3D printer and an agent.");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Usage:");
  EXPECT_EQ(lines[3], "  halvora server");
  EXPECT_EQ(lines[34], "  halvora retire-spool --spool-id <value> --actor <json> --reason <value>");
  EXPECT_EQ(lines[35], "  halvora turns [--print-id <value>] [--since <value>] [--until <value>] [--limit <value>]");
  EXPECT_EQ(lines[36], "  halvora notify-test [--name <value>]");
  EXPECT_EQ(lines[37], "");
  EXPECT_EQ(lines[38], "Every command also takes --json (machine-readable output), --config <path>,");
  EXPECT_EQ(lines[39], "--help and --version. Where the server is and what authenticates to it");
  EXPECT_EQ(lines[40], "are read from that file and from the environment, never from a command line.");
  EXPECT_EQ(lines[41], "");
  EXPECT_TRUE(lines[42].starts_with("The printer's history: "));
  // Counted from the end, so the history paragraph may grow or shrink without touching these
  // checks. The size check above keeps the subtraction from wrapping below zero.
  EXPECT_EQ(lines[lines.size() - 12], "");
  EXPECT_TRUE(lines[lines.size() - 11].starts_with("Starting a print: "));
}

TEST(UsageTest, SaysWhichKindsThePrinterHistoryShowsUnaskedAndHowToAskForOthers) {
  const std::string text = usage();
  // The leading line feed demands that the paragraph starts its own line, and `at + 1` below steps
  // over it.
  const std::size_t at = text.find("\nThe printer's history: without `--kinds`");
  ASSERT_NE(at, std::string::npos) << text;
  std::string note = text.substr(at + 1);
  // A phrase wrapped over two lines becomes one line again before it is searched.
  std::ranges::replace(note, '\n', ' ');
  // Driven by the live list, so a kind added there must also be named in the text. The backticks
  // are part of the search, which keeps a name from matching inside a longer one.
  for (const EventKind& kind : timeline_kinds()) {
    EXPECT_NE(note.find("`" + kind.name() + "`"), std::string::npos) << kind.name();
  }
  for (std::string_view other : {"action_requested", "obico_failure_alert", "malformed_external_event"}) {
    EXPECT_NE(note.find(fmt::format("`{}`", other)), std::string::npos) << other;
  }
}

TEST(UsageTest, LinesOfTheDeclaredRows) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"server", "halvora server"},
      {"sign-in", "halvora sign-in"},
      {"credential issue", "halvora credential issue [--replace]"},
      {"credential verifier", "halvora credential verifier"},
      {"prints", "halvora prints [--limit <value>] [--until <value>]"},
      {"status", "halvora status --print-id <value>"},
      {"image", "halvora image --image-id <value>"},
      {"history", "halvora history --print-id <value> [--limit <value>] [--before <value>] [--after <value>]"},
      {"look", "halvora look --print-id <value> [--wait-s <value>]"},
      {"manifest-set", "halvora manifest-set --print-id <value> --reason <value> --manifest <json>"},
      {"spools", "halvora spools [--include-retired <value>]"},
      {"printer-history",
       "halvora printer-history [--kinds <value>]... [--since <value>] [--until <value>] [--spool-id <value>] "
       "[--before <value>] [--limit <value>]"},
      {"preflight", "halvora preflight --file-name <value>"},
      {"answer", "halvora answer --print-id <value> --answer <value> [--event-id <value>] [--reason <value>]"},
      {"load-spool", "halvora load-spool --spool-id <value> --actor <json> --reason <value> --tool <value>"},
  };
  for (const auto& [name, line] : expected) {
    // `usage_line` returns its line already indented by two blanks, which the table above leaves
    // out.
    EXPECT_EQ(surface::command(name)->usage_line(), "  " + std::string(line)) << name;
  }
}

TEST(VersionTest, OneLine) { EXPECT_EQ(version(), "halvora 0.7.0\n"); }

}  // namespace
}  // namespace halvora::surface
