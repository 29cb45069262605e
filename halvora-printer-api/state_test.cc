/*
 * Pins how printer states are written, read, compared and put into words. Known and unknown states
 * go out to JSON and back, and must return equal. Further tests cover the null-member form of a
 * known state, the pairing of state and text behind the passing words, and the exact message and
 * position of each refusal.
 */
#include "halvora-printer-api/state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"

namespace halvora {
namespace {

// Runs the reader over a whole JSON text, so a refusal carries a line and column.
codec::Read<PrinterState> read_state(std::string_view text) {
  return codec::from_text(text, &PrinterState::read);
}

// `json` serves twice: as the text expected from writing and as the input that must read back to
// `state`.
struct Written {
  PrinterState state;
  std::string json;
  std::string debug;
};

TEST(PrinterStateTest, WritesItsJsonAndDebugForms) {
  const std::vector<Written> cases = {
      {PrinterState::operational(), R"("operational")", "Operational"},
      {PrinterState::paused(), R"("paused")", "Paused"},
      {PrinterState::printing(), R"("printing")", "Printing"},
      {PrinterState::cancelling(), R"("cancelling")", "Cancelling"},
      {PrinterState::error(), R"("error")", "Error"},
      {PrinterState::offline(), R"("offline")", "Offline"},
      {PrinterState::unknown("Booting"), R"({"unknown":"Booting"})", R"(Unknown("Booting"))"},
      {PrinterState::unknown("say \"hi\"\n\x01"), R"({"unknown":"say \"hi\"\n\u0001"})",
       R"(Unknown("say \"hi\"\n\u{1}"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(codec::compact(c.state.to_json()), c.json);
    // The value form gives the same text, as no state writes more than one member and sorting
    // changes nothing.
    EXPECT_EQ(codec::compact(codec::to_value(c.state.to_json())), c.json);
    EXPECT_EQ(c.state.debug(), c.debug);
    auto read = read_state(c.json);
    // Must stop on failure, because the next line dereferences the result.
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, c.state);
  }
}

// An unknown state whose text happens to be "paused" still has no plain name: the kind decides,
// not the text.
TEST(PrinterStateTest, OnlyKnownStatesHaveAPlainName) {
  EXPECT_EQ(PrinterState::paused().plain_name(), "paused");
  EXPECT_EQ(PrinterState::unknown("paused").plain_name(), std::nullopt);
}

// A printer on its way is told by its own words, and only where they agree
// with the state read: a word alone names nothing it is not.
TEST(PrinterStateTest, APrinterOnItsWayIsToldByItsOwnWords) {
  struct Case {
    PrinterState state;
    std::optional<std::string> text;
    std::string word;
  };
  // Crossed pairs fall back to the state's name, as paused with "Starting" gives "paused". The
  // unknown state keeps its capital in "Pausing", which shows that its own text was returned and
  // not the passing word.
  const Case cases[] = {
      {PrinterState::paused(), "Pausing", "pausing"},
      {PrinterState::paused(), "Paused", "paused"},
      {PrinterState::paused(), std::nullopt, "paused"},
      {PrinterState::printing(), "Resuming", "resuming"},
      {PrinterState::printing(), "Printing", "printing"},
      {PrinterState::printing(), "Starting", "starting"},
      {PrinterState::paused(), "Starting", "paused"},
      {PrinterState::cancelling(), std::nullopt, "cancelling"},
      {PrinterState::cancelling(), "Cancelling", "cancelling"},
      {PrinterState::printing(), "Pausing", "printing"},
      {PrinterState::paused(), "Resuming", "paused"},
      {PrinterState::operational(), "Operational", "operational"},
      {PrinterState::unknown("Pausing"), "Pausing", "Pausing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.debug() + " " + c.text.value_or("(none)"));
    EXPECT_EQ(state_word(c.state, c.text), c.word);
    // Derives the expected passing word from the final one. The match is exact in case, so
    // "Pausing" from the unknown state counts as not passing and nullopt is expected.
    const bool passing = c.word == "starting" || c.word == "pausing" || c.word == "resuming" ||
                         c.word == "cancelling";
    EXPECT_EQ(passing_word(c.state, c.text), passing ? std::optional<std::string_view>(c.word) : std::nullopt);
  }
}

// The string, the object holding null and the object with extra spaces must all give the same
// state, although only the string form is ever written.
TEST(PrinterStateTest, ReadsAKnownStateAsAMemberHoldingNull) {
  for (const char* text : {R"("paused")", R"({"paused":null})", R"( { "paused" : null } )"}) {
    SCOPED_TRACE(text);
    auto state = read_state(text);
    ASSERT_TRUE(state.has_value()) << state.error().text();
    EXPECT_EQ(*state, PrinterState::paused());
  }
}

// Kind alone does not make unknown states equal; their texts must match too, case included.
TEST(PrinterStateTest, ComparesUnknownTextsByteForByte) {
  EXPECT_NE(PrinterState::unknown("A"), PrinterState::unknown("a"));
  EXPECT_EQ(PrinterState::unknown("A"), PrinterState::unknown("A"));
  EXPECT_EQ(PrinterState::printing(), PrinterState::printing());
  EXPECT_NE(PrinterState::printing(), PrinterState::paused());
}

// One input and the full refusal expected for it, position included.
struct Refused {
  std::string text;
  std::string message;
};

// Columns count from 1. A misspelt name is reported at its closing quote: "Paused" is eight
// characters with its quotes, hence column 8, and the brace and opening quote before sleeping make
// it column 11. A wrong value is reported at the value, as with the 5 at column 12.
TEST(PrinterStateTest, Refusals) {
  // The names appear in the order of kVariants, so reordering that table changes this message.
  const std::string expected =
      "expected one of `operational`, `paused`, `printing`, `cancelling`, `error`, `offline`, "
      "`unknown`";
  const std::vector<Refused> cases = {
      {R"("unknown")", "invalid type: unit variant, expected newtype variant at line 1 column 9"},
      {R"("Paused")", "unknown variant `Paused`, " + expected + " at line 1 column 8"},
      {R"({"sleeping":null})", "unknown variant `sleeping`, " + expected + " at line 1 column 11"},
      {R"({"paused":null,"printing":null})", "expected value at line 1 column 14"},
      {R"({"paused":1})", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {R"({"unknown":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {"5", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {R"(["paused"])", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto state = read_state(c.text);
    // Stops before error() is read on a state that was accepted.
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().text(), c.message);
  }
}

}  // namespace
}  // namespace halvora
