/*
 * Checks that spool commands survive a round trip through JSON, that malformed ones are refused
 * with exact messages, and that the schema equals a stored document. Most cases are tables of text
 * that go through the helpers below, which parse, read and write back. Expected objects list their
 * members by name, since the helpers compare parsed values and not the written order. Changing a
 * member's name, its place in a table or a message therefore shows up here as a plain difference
 * of text.
 */
#include "halvora-core/records/spool_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-types/contract.h"

namespace halvora {
namespace {

// In the one spelling that SpoolId accepts, lowercase and hyphenated with 36 characters, as
// spool() dereferences the result unchecked.
constexpr std::string_view kSpool = "01890a5d-ac96-774b-bcce-b302099a8057";

SpoolId spool() { return *SpoolId::from_str(kSpool); }

// The API reads a command from a parsed value only.
codec::Read<SpoolCommand> read_value(std::string_view text) {
  // Text that is not JSON fails here with the parser's error; the reader sees only well-formed
  // values.
  auto value = codec::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return codec::from_value(*value, &SpoolCommand::read);
}

// A command's opening members, closed with a reason and the operator.
std::string asked(std::string_view opening) {
  // The opening must be an unclosed object with at least one member, because a comma follows it
  // directly and the closing brace is added here.
  return std::string(opening) + R"(,"reason":"r","actor":"operator"})";
}

// Going through a value sorts the members by name, so actor comes before command in the expected
// texts although the node holds command first.
std::string written(const SpoolCommand& command) {
  return codec::compact(codec::to_value(command.to_json()));
}

// Folds success and refusal into one string, so a single table can hold both. The prefix keeps an
// accepted command from passing for a message.
std::string outcome(const codec::Read<SpoolCommand>& read) {
  if (read) return "ok: " + written(*read);
  return read.error().message;
}

TEST(SpoolCommandTest, WritesAValueThatReadsBack) {
  using C = SpoolCommand;
  // Besides ordinary commands, the cases hold an empty name, a full weight of -1 and adjustments
  // with both figures and with neither. All must read back, since judging them is left to the
  // ledger's rules.
  const struct {
    SpoolCommand command;
    std::string value;
  } cases[] = {
      {C::LoadSpool{spool(), 0, "fresh roll", Actor::Operator{}},
       R"({"actor":"operator","command":"load_spool","reason":"fresh roll","spool_id":")" +
           std::string(kSpool) + R"(","tool":0})"},
      {C::RegisterSpool{"Galaxy black", "PLA", std::nullopt, std::nullopt, std::nullopt, 1000.0,
                        std::nullopt, std::nullopt, "new", Actor::Agent{"s"}},
       R"({"actor":{"agent":{"session_name":"s"}},"command":"register_spool",)"
       R"("initial_g":1000.0,"material":"PLA","name":"Galaxy black","reason":"new"})"},
      {C::RegisterSpool{"", "", "red", 1.75, 1.24, -1.0, 750.0, 250.0, "r", Actor::Operator{}},
       R"({"actor":"operator","color":"red","command":"register_spool","density_g_cm3":1.24,)"
       R"("diameter_mm":1.75,"initial_g":-1.0,"material":"","name":"","reason":"r",)"
       R"("remaining_g":750.0,"tare_g":250.0})"},
      {C::UnloadSpool{spool(), "done", Actor::System{}},
       R"({"actor":"system","command":"unload_spool","reason":"done","spool_id":")" +
           std::string(kSpool) + R"("})"},
      {C::AdjustSpool{spool(), 300.0, 520.5, "weighed", Actor::Operator{}},
       R"({"actor":"operator","command":"adjust_spool","gross_g":520.5,"reason":"weighed",)"
       R"("remaining_g":300.0,"spool_id":")" +
           std::string(kSpool) + R"("})"},
      {C::AdjustSpool{spool(), std::nullopt, std::nullopt, "", Actor::Operator{}},
       R"({"actor":"operator","command":"adjust_spool","reason":"","spool_id":")" +
           std::string(kSpool) + R"("})"},
      {C::RetireSpool{spool(), "empty", Actor::Operator{}},
       R"({"actor":"operator","command":"retire_spool","reason":"empty","spool_id":")" +
           std::string(kSpool) + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Writing and reading are checked apart, so an error made the same way in both directions
    // cannot cancel itself out.
    EXPECT_EQ(written(c.command), c.value);
    // A refused read compares unequal to the command, so it fails the case without being unwrapped
    // first.
    EXPECT_EQ(read_value(c.value), c.command);
  }
  // Written straight from the node, without the sorting step, to pin the declared order: tag
  // first, reason and actor last.
  EXPECT_EQ(codec::compact(C(C::UnloadSpool{spool(), "r", Actor::System{}}).to_json()),
            R"({"command":"unload_spool","spool_id":")" + std::string(kSpool) +
                R"(","reason":"r","actor":"system"})");
}

TEST(SpoolCommandTest, KindsAndSpools) {
  using C = SpoolCommand;
  const C load = C::LoadSpool{spool(), 1, "r", Actor::Operator{}};
  // These checks pin the position arithmetic behind kind(): a kind inserted among the spool kinds,
  // or a reordered variant, would shift the results.
  EXPECT_EQ(load.kind(), ActionKind::kLoadSpool);
  EXPECT_EQ(load.spool_id(), spool());
  EXPECT_EQ(load.actor(), Actor(Actor::Operator{}));
  const C adjust = C::AdjustSpool{spool(), 1, std::nullopt, "r", Actor::Operator{}};
  EXPECT_EQ(adjust.kind(), ActionKind::kAdjustSpool);
  const C retire = C::RetireSpool{spool(), "r", Actor::Operator{}};
  EXPECT_EQ(retire.kind(), ActionKind::kRetireSpool);
  const C registration = C::RegisterSpool{"n", "PLA", {}, {}, {}, 1, {}, {}, "r", Actor::System{}};
  EXPECT_EQ(registration.kind(), ActionKind::kRegisterSpool);
  // A registration has no spool to name yet, so the answer is empty and not some default id.
  EXPECT_EQ(registration.spool_id(), std::nullopt);
}

TEST(SpoolCommandTest, ReadsShapesAndKindsOnly) {
  const std::string id(kSpool);
  // The refusal lists the members in the order of the field table, so adding or moving one there
  // changes this text.
  const std::string kRegisterMembers =
      "expected one of `name`, `material`, `color`, `diameter_mm`, `density_g_cm3`, "
      "`initial_g`, `remaining_g`, `tare_g`, `reason`, `actor`";
  // Each pair holds an input and the outcome expected. The integer 9223372036854775808 is one
  // above the largest 64-bit signed value. For arrays cut short, the length reported is the
  // zero-based place of the first required member lacking, the tag not counted: a registration
  // with name and material may skip three optional members and stops at initial_g, place 5, and an
  // adjustment with only its spool stops at reason, place 3. For a retirement with one element too
  // many, it is the 4 elements given after the tag.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"tool":-1,"spool_id":")" + id +
           R"(","command":"load_spool","reason":"r","actor":"operator"})",
       R"(ok: {"actor":"operator","command":"load_spool","reason":"r","spool_id":")" + id +
           R"(","tool":-1})"},
      {R"({"command":"load_spool","spool_id":")" + id +
           R"(","tool":1.0,"reason":"r","actor":"operator"})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"command":"load_spool","spool_id":")" + id +
           R"(","tool":9223372036854775808,"reason":"r","actor":"operator"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {asked(R"({"command":"register_spool","name":"n","material":"m","color":null,"initial_g":1)"),
       R"(ok: {"actor":"operator","command":"register_spool","initial_g":1.0,"material":"m",)"
       R"("name":"n","reason":"r"})"},
      {asked(R"({"command":"register_spool","name":"n","material":"m","initial_g":null)"),
       "invalid type: null, expected f64"},
      {asked(R"({"command":"register_spool","name":5,"material":"m","initial_g":1)"),
       "invalid type: integer `5`, expected a string"},
      {R"({"command":"register_spool","Color":"red"})",
       "unknown field `Color`, " + kRegisterMembers},
      {R"({"command":"register_spool","name":"n","material":"m","initial_g":1,"reason":"r"})",
       "missing field `actor`"},
      {R"({"bogus":1,"spool_id":")" + id + R"("})", "missing field `command`"},
      {R"({"command":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"command":"swap_spool"})",
       "unknown variant `swap_spool`, expected one of `register_spool`, `load_spool`, "
       "`unload_spool`, `adjust_spool`, `retire_spool`"},
      {R"({"command":"unload_spool","bogus":1,"spool_id":")" + id + R"("})",
       "unknown field `bogus`, expected one of `spool_id`, `reason`, `actor`"},
      // Members are met in name order: `actor` before `tool`.
      {R"({"command":"load_spool","spool_id":")" + id +
           R"(","tool":"x","reason":"r","actor":"robot"})",
       "unknown variant `robot`, expected one of `agent`, `operator`, `system`"},
      {asked(R"({"command":"retire_spool","spool_id":"0189")"),
       "SpoolId is not valid: expected the lowercase hyphenated spelling of 36 characters, "
       R"(found 4 characters in "0189")"},
      {R"({"command":"retire_spool","spool_id":5,"reason":"r","actor":"operator"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"command":"retire_spool","spool_id":")" + id +
           R"(","reason":"r","actor":{"system":{}}})",
       R"(ok: {"actor":"system","command":"retire_spool","reason":"r","spool_id":")" + id +
           R"("})"},
      {R"({"command":"adjust_spool","spool_id":")" + id +
           R"(","remaining_g":null,"reason":"r","actor":"operator"})",
       R"(ok: {"actor":"operator","command":"adjust_spool","reason":"r","spool_id":")" + id +
           R"("})"},
      {R"("load_spool")",
       R"(invalid type: string "load_spool", expected internally tagged enum SpoolCommand)"},
      {R"(null)", "invalid type: null, expected internally tagged enum SpoolCommand"},
      // The array form, by position.
      {R"(["unload_spool",")" + id + R"(","r","operator"])",
       R"(ok: {"actor":"operator","command":"unload_spool","reason":"r","spool_id":")" + id +
           R"("})"},
      {R"(["register_spool","n","m"])",
       "invalid length 5, expected struct variant SpoolCommand::RegisterSpool with 10 elements"},
      {R"(["register_spool","n","m",null,null,null,1,null,null,"r","operator"])",
       R"(ok: {"actor":"operator","command":"register_spool","initial_g":1.0,"material":"m",)"
       R"("name":"n","reason":"r"})"},
      {R"(["adjust_spool",")" + id + R"("])",
       "invalid length 3, expected struct variant SpoolCommand::AdjustSpool with 5 elements"},
      {R"(["retire_spool",")" + id + R"(","r","operator","x"])",
       "invalid length 4, expected 3 elements in sequence"},
      {R"([])", "missing field `command`"},
  };
  for (const auto& [text, expected] : cases) {
    // The input is printed on failure, as several cases expect similar messages and the outcome
    // alone would not tell them apart.
    EXPECT_EQ(outcome(read_value(text)), expected) << text;
  }
}

// Read from text, as print actions are, refusals of the members held below
// the tag carry no position; the tag's own do.
TEST(SpoolCommandTest, TextRefusalsOfHeldMembersCarryNoPosition) {
  // The closed text has a reason and an actor but no spool, so the first required member is the
  // one reported.
  EXPECT_EQ(codec::from_text(asked(R"({"command":"retire_spool")"), &SpoolCommand::read)
                .error()
                .text(),
            "missing field `spool_id`");
  // Column 23 is the closing quote of the unknown name: the brace takes column 1, the key 2 to 10,
  // the colon 11 and the quoted name 12 to 23.
  EXPECT_EQ(codec::from_text(R"({"command":"swap_spool"})", &SpoolCommand::read).error().text(),
            "unknown variant `swap_spool`, expected one of `register_spool`, `load_spool`, "
            "`unload_spool`, `adjust_spool`, `retire_spool` at line 1 column 23");
}

TEST(SpoolCommandSchemaTest, MatchesThePublishedDocument) {
  // Found through the source directory set at build time, so the test does not depend on where it
  // is run from.
  std::ifstream file(HALVORA_SOURCE_DIR "/halvora-core/records/testdata/spool_command.schema.json");
  std::stringstream fixture;
  // A file that cannot be opened leaves this empty, and the comparison then fails, since the left
  // side holds at least a newline.
  fixture << file.rdbuf();
  // Compared as text, so indentation, member order and wording all count. The added newline
  // matches the one that ends the stored file.
  EXPECT_EQ(codec::pretty(schema_of<SpoolCommand>()) + "\n", fixture.str());
}

}  // namespace
}  // namespace halvora
