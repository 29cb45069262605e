// The five spool commands against the real store: what each writes, and
// every refusal in its own words.
#include "halvora-core/spool_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "halvora-core/spool_testing.h"

namespace halvora {
namespace {

using Kinds = std::vector<std::string>;
using C = SpoolCommand;

// Runs commands through a supervisor and compares the outcome's decision, events and spool with
// what the store then holds. Refusals are checked by their full sentence, and accepted commands
// largely by the kinds of their events in order, which shows the sequence the changes were written
// in. Store failures are injected by the name of the operation, and the cases with a print first
// run one up to a given position, from which the expected grams are worked out.
const Actor kOperator = Actor::Operator{};
const Actor kAgent = Actor::Agent{"halvora-1"};
// Greater than zero, so a check of the sign alone would let it through; it exercises the
// finiteness checks.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(SpoolRulesTest, DensitiesAndFigures) {
  EXPECT_EQ(filament::density_for("PLA"), 1.24);
  // Both the white space and the lower case have to be overlooked for this to match PETG.
  EXPECT_EQ(filament::density_for(" petg\t"), 1.27);
  // A no-break space in front and an ideographic space behind, which trimming of ASCII white space
  // alone would leave in place.
  EXPECT_EQ(filament::density_for("\u00a0abs\u3000"), 1.04);
  EXPECT_EQ(filament::density_for("pa"), 1.14);
  // A known name with something added is not a match.
  EXPECT_EQ(filament::density_for("PLA+"), std::nullopt);
  EXPECT_EQ(filament::density_for(""), std::nullopt);

  EXPECT_EQ(spools::figure(1.75), "1.75");
  EXPECT_EQ(spools::figure(2), "2");
  EXPECT_EQ(spools::figure(1000), "1000");
  EXPECT_EQ(spools::figure(-0.5), "-0.5");
  // General notation would turn to an exponent for this figure and the next; fixed notation writes
  // out all 21 zeros.
  EXPECT_EQ(spools::figure(1e21), "1000000000000000000000");
  EXPECT_EQ(spools::figure(1e-7), "0.0000001");
}

// Adds to the shared fixture a reader for refusals and two builders of commands.
class SpoolCommands : public test_support::FilamentTest {
 protected:
  // The refusal's sentence; empty when the command was accepted.
  static std::string refusal(const SpoolCommandOutcome& outcome) {
    if (outcome.decision.is_accepted()) return "";
    const auto* refused =
        std::get_if<RejectionReason::SpoolRefused>(&outcome.decision.rejection->variant());
    // A rejection of another kind yields a text that no expected sentence equals, so it cannot be
    // mistaken for an acceptance.
    return refused ? refused->detail : "(another reason)";
  }
  // Accepted as it stands, with each optional field left out, so a test that changes one field
  // knows what caused the refusal. PLA is in the density table, which is why no density is needed.
  static C::RegisterSpool registration() {
    return C::RegisterSpool{.name = "black", .material = "PLA", .color = std::nullopt,
                            .diameter_mm = std::nullopt, .density_g_cm3 = std::nullopt,
                            .initial_g = 1000, .remaining_g = std::nullopt,
                            .tare_g = std::nullopt, .reason = "new roll", .actor = kOperator};
  }
  // Only builds the command; the test passes it to run.
  SpoolCommand load(const SpoolRecord& spool, std::int64_t tool) {
    return C::LoadSpool{spool.id, tool, "on it goes", kOperator};
  }
};

// Name and material are trimmed, and the missing figures are filled in.
TEST_F(SpoolCommands, ARegistrationFillsWhatItLeavesOut) {
  auto c = registration();
  c.name = "  galaxy  ";
  c.material = " petg ";
  c.color = " blue ";
  auto outcome = run(c);
  ASSERT_TRUE(outcome.decision.is_accepted()) << refusal(outcome);
  ASSERT_TRUE(outcome.spool);
  const SpoolRecord& spool = *outcome.spool;
  EXPECT_EQ(spool.name, "galaxy");
  EXPECT_EQ(spool.material, "petg");
  // The color keeps its white space, unlike the name and the material.
  EXPECT_EQ(spool.color, " blue ");
  // Nothing was given for this figure or the next two: they come from the default diameter, the
  // PETG row, and the full weight of 1000.
  EXPECT_EQ(spool.diameter_mm, 1.75);
  EXPECT_EQ(spool.density_g_cm3, 1.27);
  EXPECT_EQ(spool.remaining_g, 1000);
  EXPECT_TRUE(spool.trust.is_verified());
  EXPECT_FALSE(spool.loaded_on_tool);
  EXPECT_EQ(kinds(outcome.events), Kinds{"spool_registered"});
  EXPECT_EQ(outcome.events[0].source, "operator");
  // Read back from the store, so the outcome shows what was really kept.
  EXPECT_EQ(stored(spool.id), spool);

  auto odd = registration();
  // Neither this nor the negative zero below is refused: a remaining figure need only be finite,
  // and -0.0 is not less than zero.
  odd.remaining_g = -5;
  odd.tare_g = -0.0;
  EXPECT_EQ(run(odd).spool->remaining_g, -5);
}

TEST_F(SpoolCommands, ARegistrationIsRefusedInItsOwnWords) {
  struct Case {
    // Applied to a fresh registration that would otherwise be accepted, so each case breaks one
    // field.
    std::function<void(C::RegisterSpool&)> change;
    std::string sentence;
  };
  // Listed in the order the checks are made. The blank name holds an em space, which counts as
  // empty only when Unicode white space is trimmed; zero, negative and infinite diameters try both
  // halves of that check.
  const Case cases[] = {
      {[](auto& c) { c.name = " \u2003 "; }, "a spool needs a name to be known by"},
      {[](auto& c) { c.material = ""; }, "a spool needs its material, such as PLA"},
      {[](auto& c) { c.diameter_mm = 0; },
       "a diameter of 0mm is not one a filament has; give it in millimetres, such as 1.75"},
      {[](auto& c) { c.diameter_mm = -2.5; },
       "a diameter of -2.5mm is not one a filament has; give it in millimetres, such as 1.75"},
      {[](auto& c) { c.diameter_mm = kInf; },
       "a diameter of infmm is not one a filament has; give it in millimetres, such as 1.75"},
      {[](auto& c) { c.material = "PLA+"; },
       "PLA+ has no known density, so the spool needs one in grams per cubic centimetre"},
      {[](auto& c) { c.density_g_cm3 = 0; }, "a density of 0g/cm3 is not one a material has"},
      {[](auto& c) { c.initial_g = 0; },
       "a full spool of 0g holds nothing; give the net filament it held full"},
      {[](auto& c) { c.remaining_g = kInf; }, "the remaining figure is not a number"},
      {[](auto& c) { c.tare_g = -1; }, "an empty spool's weight is at least zero grams"},
  };
  for (const auto& c : cases) {
    auto command = registration();
    c.change(command);
    const auto outcome = run(command);
    EXPECT_EQ(refusal(outcome), c.sentence);
    // A registration names no spool, so its refusal has none to show.
    EXPECT_FALSE(outcome.spool) << c.sentence;
    // An assertion that stops the test, because the next lines index the first event.
    ASSERT_EQ(kinds(outcome.events), Kinds{"spool_command_rejected"}) << c.sentence;
    const auto& payload = outcome.events[0].body.payload;
    // The event carries the refused command itself, whose own "command" member tells its kind.
    EXPECT_EQ(member(member(payload, "command"), "command").as_string(), "register_spool");
  }
  // Retired spools are asked for too, so an empty list shows that none of the ten cases left a
  // spool behind.
  EXPECT_TRUE(store->spools(true).value().empty());
}

TEST_F(SpoolCommands, NamedSpoolsMustBeKnownAndLive) {
  // Minted but never stored, so the lookup finds nothing.
  const SpoolId unknown = SpoolId::mint();
  EXPECT_EQ(refusal(run(C::UnloadSpool{unknown, "off", kOperator})),
            "there is no spool " + unknown.to_string() + "; list the spools to find the one meant");

  const auto spool = put({.name = "white"});
  // Retiring takes the spool out of use but not off its tool, as the checks below show.
  auto retired = run(C::RetireSpool{spool.id, "empty", kOperator});
  ASSERT_TRUE(retired.decision.is_accepted());
  EXPECT_TRUE(retired.spool->retired_at);
  EXPECT_EQ(retired.spool->loaded_on_tool, 0);  // retired where it stands
  EXPECT_EQ(kinds(retired.events), Kinds{"spool_retired"});

  // The figure of 10 would be accepted for a live spool, so only the retirement can be what
  // refuses it.
  const auto again = run(C::AdjustSpool{spool.id, 10, std::nullopt, "weighed", kOperator});
  EXPECT_EQ(refusal(again),
            "spool white is retired and takes no further command; register a new spool instead");
  EXPECT_EQ(again.spool->id, spool.id);  // the stored spool, shown with its refusal
}

TEST_F(SpoolCommands, LoadAndUnloadRefusals) {
  const auto spool = put({.name = "red", .tool = 0});
  const auto loose = put({.name = "loose", .tool = std::nullopt});
  // The tool number is checked before the spool is looked up, so this holds whatever the spool's
  // state.
  EXPECT_EQ(refusal(run(load(spool, -1))),
            "there is no tool -1; tools are numbered from 0, as the printer numbers them");
  // No charge is pending and the spool has no mark, so there is nothing a reload could confirm.
  EXPECT_EQ(refusal(run(load(spool, 0))),
            "spool red is already on tool 0, and nothing is pending there to confirm");
  EXPECT_EQ(refusal(run(C::UnloadSpool{loose.id, "off", kOperator})),
            "spool loose is not loaded on any tool, so there is nothing to unload");
}

TEST_F(SpoolCommands, LoadingOverAnotherSpoolUnloadsItFirst) {
  const auto old = put({.name = "old", .tool = 1});
  const auto fresh = put({.name = "fresh", .tool = std::nullopt});
  auto outcome = run(load(fresh, 1));
  ASSERT_TRUE(outcome.decision.is_accepted()) << refusal(outcome);
  // The old spool comes off before the new one goes on.
  EXPECT_EQ(kinds(outcome.events), (Kinds{"spool_unloaded", "spool_loaded"}));
  EXPECT_EQ(member(outcome.events[1].body.payload, "replaced").as_string(), old.id.to_string());
  // Read from the store, since the outcome shows only the spool the command named.
  EXPECT_FALSE(stored(old.id).loaded_on_tool);
  EXPECT_EQ(outcome.spool->loaded_on_tool, 1);
}

TEST_F(SpoolCommands, LoadingOverARetiredSpoolWritesNoUnload) {
  const auto old = put({.name = "old", .tool = 1});
  // Leaves the old spool on record at tool 1, where the load below meets it.
  ASSERT_TRUE(run(C::RetireSpool{old.id, "done", kOperator}).decision.is_accepted());
  const auto fresh = put({.name = "fresh", .tool = std::nullopt});
  auto outcome = run(load(fresh, 1));
  ASSERT_TRUE(outcome.decision.is_accepted()) << refusal(outcome);
  // The retired spool still stands on the tool but does not count as displaced, so the load is the
  // only event.
  EXPECT_EQ(kinds(outcome.events), Kinds{"spool_loaded"});
  // The member is missing altogether when no spool was displaced.
  EXPECT_FALSE(outcome.events[0].body.payload.find("replaced"));
}

TEST_F(SpoolCommands, ReloadingConfirmsAChangeAndClearsItsMarks) {
  const PrintId print = PrintId::mint();
  // One mark that a reload clears and one that it does not. The first is also what lets the reload
  // through, as nothing is pending on the tool.
  const auto spool =
      put({.name = "red", .tool = 0,
           .marks = {{UnverifiedReason::FilamentChangeUnconfirmedPosition{print}},
                     {UnverifiedReason::UnchargedPrint{print}}}});
  auto outcome = run(load(spool, 0));
  ASSERT_TRUE(outcome.decision.is_accepted()) << refusal(outcome);
  EXPECT_EQ(kinds(outcome.events), Kinds{"spool_loaded"});
  const auto& cleared = member(outcome.events[0].body.payload, "cleared_marks");
  // One of the two marks is listed as cleared; the size is asserted because the next line takes
  // the first element.
  ASSERT_EQ(cleared.as_array().size(), 1u);
  EXPECT_EQ(member(member(cleared.as_array()[0], "reason"), "reason").as_string(),
            "filament_change_unconfirmed_position");
  // The other mark stays.
  ASSERT_EQ(outcome.spool->trust.marks().size(), 1u);
  EXPECT_EQ(outcome.spool->trust.marks()[0].reason.kind(), UnverifiedReasonKind::kUnchargedPrint);
}

TEST_F(SpoolCommands, AnAdjustmentByGrossWeightUsesTheTare) {
  const auto spool = put({.name = "tared", .tare_g = 200,
                          .marks = {{UnverifiedReason::UnchargedPrint{PrintId::mint()}}}});
  // 1200 on the scale less the tare of 200 leaves 1000.
  auto outcome = run(C::AdjustSpool{spool.id, std::nullopt, 1200, "weighed", kOperator});
  ASSERT_TRUE(outcome.decision.is_accepted()) << refusal(outcome);
  EXPECT_EQ(outcome.spool->remaining_g, 1000);
  // The unconditional counterpart to a reload: an adjustment clears the mark for an uncharged
  // print too.
  EXPECT_TRUE(outcome.spool->trust.is_verified());
  const auto& payload = outcome.events.at(0).body.payload;
  // The same 1000 as after, since nothing had been charged to the spool.
  EXPECT_EQ(member(payload, "remaining_before_g").as_number(), 1000);
  EXPECT_EQ(member(payload, "gross_g").as_number(), 1200);
  EXPECT_EQ(member(payload, "cleared_marks").as_array().size(), 1u);

  // A reading below the tare, 150 less 200, is accepted and leaves the spool at -50.
  EXPECT_EQ(run(C::AdjustSpool{spool.id, std::nullopt, 150, "weighed", kOperator}).spool->remaining_g,
            -50);
  // A negative reading is refused for itself, not for the figure it leads to.
  EXPECT_EQ(refusal(run(C::AdjustSpool{spool.id, std::nullopt, -1, "weighed", kOperator})),
            "the figure given is not a weight in grams");
  // Both figures given; the next case gives neither, and the two share one sentence.
  EXPECT_EQ(refusal(run(C::AdjustSpool{spool.id, 5, 300, "weighed", kOperator})),
            "a correction names exactly one of remaining_g and gross_g");
  EXPECT_EQ(refusal(run(C::AdjustSpool{spool.id, std::nullopt, std::nullopt, "weighed", kOperator})),
            "a correction names exactly one of remaining_g and gross_g");
  const auto bare = put({.name = "bare", .tool = std::nullopt});
  // The reading of 300 is sound in itself, but without a tare there is nothing to subtract from
  // it.
  EXPECT_EQ(refusal(run(C::AdjustSpool{bare.id, std::nullopt, 300, "weighed", kOperator})),
            "spool bare has no tare, so a scale reading cannot be turned into a figure; give "
            "remaining_g instead");
}

TEST_F(SpoolCommands, AClassNotAllowedTheCommandIsRefusedAndRecorded) {
  auto config = test_support::road_config(test_support::everyone_everything());
  // A second supervisor with a configuration of its own, working on the fixture's store.
  auto limited = Supervisor::create(std::move(config), printer, store.stores(), vision,
                                    std::make_shared<FakeSupervisor>(), clock);
  auto command = registration();
  // Nothing else in the registration would be refused, so the actor's class decides the case.
  command.actor = kAgent;
  auto outcome = limited->request_spool_command(command);
  ASSERT_TRUE(outcome);
  // Compared whole, because refusal would answer only "(another reason)" for this kind of
  // rejection.
  EXPECT_EQ(outcome->decision, PolicyDecision::rejected(RejectionReason::ActorMayNotRequest{
                                   ActorClass::kAgent, ActionKind::kRegisterSpool}));
  ASSERT_EQ(kinds(outcome->events), Kinds{"spool_command_rejected"});
  // The refusal is recorded under the actor who asked.
  EXPECT_EQ(outcome->events[0].source, "agent");
  test_support::let_go(limited);
}

TEST_F(SpoolCommands, TheStoresConstraintRefusesAndItsFailureFails) {
  const auto spool = put({.name = "red", .tool = 0});
  // The constraint's name comes back in the sentence, which shows that the store's refusal was
  // passed on.
  store.failing().fail_next("apply_spool_changes", StoreError::constraint("spools.loaded_on_tool"));
  EXPECT_EQ(refusal(run(C::UnloadSpool{spool.id, "off", kOperator})),
            "the ledger refused the change on spools.loaded_on_tool");

  // Counted after the first refusal, because that one added a rejection event of its own.
  const auto events_before = store->timeline(TimelineQuery{}).value().size();
  // The same operation fails again, this time with an error that is no constraint.
  store.failing().fail_next("apply_spool_changes", StoreError::database("disk I/O error"));
  auto failed = supervisor->request_spool_command(C::UnloadSpool{spool.id, "off", kOperator});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError(StoreError::database("disk I/O error")));
  // A core error is not a refusal, so not even a rejection event is written.
  EXPECT_EQ(store->timeline(TimelineQuery{}).value().size(), events_before);
  // Two failed unloads have left the spool where it was.
  EXPECT_EQ(stored(spool.id).loaded_on_tool, 0);
}

// --- Spool changes during a print. ---

TEST_F(SpoolCommands, UnloadingDuringAPrintChargesTheOpenSegment) {
  const auto spool = put({.name = "red", .tool = 0});
  // Runs to position 250, from which grams works out the weight expected below.
  const PrintId print = run_print(250);
  auto outcome = run(C::UnloadSpool{spool.id, "off", kOperator});
  ASSERT_TRUE(outcome.decision.is_accepted()) << refusal(outcome);
  // The charge is written ahead of the unload, while the spool is still on the tool.
  EXPECT_EQ(kinds(outcome.events), (Kinds{"filament_consumed", "spool_unloaded"}));
  // The charge names the print that used the filament.
  EXPECT_EQ(outcome.events[0].print_id, print);
  EXPECT_DOUBLE_EQ(outcome.spool->remaining_g, 1000 - grams(250));
  // The print's stored position has moved along to the point up to which the filament was charged.
  EXPECT_EQ(store->file_position(print).value()->bytes, 250);
}

TEST_F(SpoolCommands, ALoadWithoutAPrintChargesNothing) {
  const auto spool = put({.name = "red", .tool = std::nullopt});
  auto outcome = run(load(spool, 0));
  EXPECT_EQ(kinds(outcome.events), Kinds{"spool_loaded"});
  // With nothing running, the event names no print.
  EXPECT_EQ(outcome.events[0].print_id, std::nullopt);
}

// Loading a spool that sits on another tool: what it fed there is its own,
// and its old tool is left empty by a written unload.
TEST_F(SpoolCommands, MovingASpoolClosesItsSegmentWhereItWas) {
  const auto spool = put({.name = "red", .tool = 0});
  // The print is under way before the move, so both tools have an open segment to close.
  run_print(400);
  auto outcome = run(load(spool, 1));
  ASSERT_TRUE(outcome.decision.is_accepted()) << refusal(outcome);
  // The new tool's segment is charged first, then the old one's; the unload from tool 0 stands
  // before the load on tool 1.
  EXPECT_EQ(kinds(outcome.events),
            (Kinds{"filament_consumed", "filament_consumed", "spool_unloaded", "spool_loaded"}));
  // Tool 1 fed with nobody on record: to no spool. Tool 0: to the spool.
  const auto& on_new_tool = outcome.events[0].body.payload;
  EXPECT_EQ(member(on_new_tool, "tool").as_number(), 1);
  EXPECT_FALSE(on_new_tool.find("spool_id"));
  const auto& on_old_tool = outcome.events[1].body.payload;
  EXPECT_EQ(member(on_old_tool, "tool").as_number(), 0);
  EXPECT_EQ(member(on_old_tool, "spool_id").as_string(), spool.id.to_string());
  // The unload names the tool that was left, not the one the spool went to.
  EXPECT_EQ(member(outcome.events[2].body.payload, "tool").as_number(), 0);
  EXPECT_EQ(outcome.spool->loaded_on_tool, 1);
  // Only what tool 0 fed is taken off; the charge for tool 1 does not touch this spool.
  EXPECT_DOUBLE_EQ(outcome.spool->remaining_g, 1000 - grams(400));
  // Both segments close on one reading of the printer and the G-code.
  const auto calls = printer->calls();
  // Counted because closing two segments could easily ask the printer twice, and the two answers
  // might then differ.
  EXPECT_EQ(std::ranges::count(calls, FakePrinter::Operation::kJob), 1);
  EXPECT_EQ(std::ranges::count(calls, FakePrinter::Operation::kExtrudedTo), 1);
}

}  // namespace
}  // namespace halvora
