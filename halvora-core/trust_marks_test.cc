/*
 * Checks how unverified marks are added to a spool's trust and taken off again, and what the spool
 * commands report and hand on when they clear some. The first two tests work on plain SpoolTrust
 * values through marked and cleared, which return new values for comparison. The last goes through
 * spools::cleared_on and spools::clearing, which give the list of cleared marks and the mutation
 * for the store. The small builders at the top keep the tables short, and nothing here needs a
 * store or a printer.
 */
#include "halvora-core/trust_marks.h"

#include <gtest/gtest.h>

#include "halvora-core/kinds.h"

namespace halvora {
namespace {

// Instants are a fixed base plus a few seconds, so at(1) is before at(9) on every run and the
// order of marks can be read off the numbers.
Timestamp at(int second) { return *Timestamp::from_unix_seconds(1'714'557'600 + second); }

// Two freshly minted ids: the tests compare them only for equality and rely on their being
// different.
const PrintId kPrint = PrintId::mint();
const PrintId kOtherPrint = PrintId::mint();

UnverifiedReason uncharged(PrintId print) { return {UnverifiedReason::UnchargedPrint{print}}; }
UnverifiedReason change(PrintId print) { return {UnverifiedReason::FilamentChangeUnconfirmed{print}}; }
UnverifiedReason change_at_position(PrintId print) {
  return {UnverifiedReason::FilamentChangeUnconfirmedPosition{print}};
}
// The instant is part of the reason itself, apart from the mark's own since, so the same file at
// another second makes another reason.
UnverifiedReason unaccounted(std::string file, int second) {
  return {UnverifiedReason::UnaccountedPrint{std::move(file), at(second)}};
}
UnverifiedReason reset(std::string file, std::string origin) {
  return {UnverifiedReason::TallyReset{std::move(file), std::move(origin)}};
}

// Each row gives the marks held, the one to add and the marks expected. Comparing whole SpoolTrust
// values checks order and since together, not just which reasons are present.
TEST(TrustMarksTest, AMarkIsAddedOncePerReasonInOrderOfSince) {
  struct Case {
    const char* what;
    std::vector<UnverifiedMark> held;
    UnverifiedMark mark;
    std::vector<UnverifiedMark> expected;
  };
  // In the row on equal instants the held marks are at 3, 3 and 7, and the new one at 3 lands
  // third: after both marks of its instant and before the one at 7.
  const std::vector<Case> cases = {
      {"verified becomes unverified", {}, {uncharged(kPrint), at(5)}, {{uncharged(kPrint), at(5)}}},
      {"the same print again keeps the earlier since",
       {{uncharged(kPrint), at(1)}},
       {uncharged(kPrint), at(9)},
       {{uncharged(kPrint), at(1)}}},
      {"another print is another reason",
       {{uncharged(kPrint), at(1)}},
       {uncharged(kOtherPrint), at(9)},
       {{uncharged(kPrint), at(1)}, {uncharged(kOtherPrint), at(9)}}},
      {"the same file printed at two instants is two reasons",
       {{unaccounted("a.gcode", 1), at(1)}},
       {unaccounted("a.gcode", 2), at(2)},
       {{unaccounted("a.gcode", 1), at(1)}, {unaccounted("a.gcode", 2), at(2)}}},
      {"the same file and origin is one reason",
       {{reset("a.gcode", "local"), at(1)}},
       {reset("a.gcode", "local"), at(2)},
       {{reset("a.gcode", "local"), at(1)}}},
      {"an equal since goes after every mark of that instant",
       {{uncharged(kPrint), at(3)}, {change(kPrint), at(3)}, {reset("f", "o"), at(7)}},
       {uncharged(kOtherPrint), at(3)},
       {{uncharged(kPrint), at(3)},
        {change(kPrint), at(3)},
        {uncharged(kOtherPrint), at(3)},
        {reset("f", "o"), at(7)}}},
      {"an older mark goes first",
       {{uncharged(kPrint), at(3)}},
       {change(kPrint), at(1)},
       {{change(kPrint), at(1)}, {uncharged(kPrint), at(3)}}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the one expectation below.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(marked(SpoolTrust(c.held), c.mark), SpoolTrust(c.expected));
  }
}

// cleared returns a pair: the trust that is left and the reasons taken off, in the order of their
// marks.
TEST(TrustMarksTest, ClearingTakesOffTheMarksOfTheSetsKinds) {
  const SpoolTrust trust({{uncharged(kPrint), at(1)},
                          {change(kPrint), at(2)},
                          {change_at_position(kOtherPrint), at(3)}});

  auto [every, gone] = cleared(trust, kinds_of(MarkSet::kEvery));
  EXPECT_TRUE(every.is_verified());
  EXPECT_EQ(gone, (std::vector<UnverifiedReason>{uncharged(kPrint), change(kPrint),
                                                 change_at_position(kOtherPrint)}));

  // The print does not matter, only the kind: the two change marks go though they belong to
  // different prints, and the uncharged one stays.
  auto [left, changes] = cleared(trust, kinds_of(MarkSet::kChangeAndPosition));
  EXPECT_EQ(left, SpoolTrust({{uncharged(kPrint), at(1)}}));
  EXPECT_EQ(changes, (std::vector<UnverifiedReason>{change(kPrint), change_at_position(kOtherPrint)}));

  // kChange does not cover the position kind, so nothing is taken off and the trust comes back
  // equal.
  const SpoolTrust position_only({{change_at_position(kPrint), at(1)}});
  auto [same, none] = cleared(position_only, kinds_of(MarkSet::kChange));
  EXPECT_EQ(same, position_only);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(cleared(SpoolTrust::verified(), kinds_of(MarkSet::kEvery)).second.empty());
}

TEST(TrustMarksTest, ACommandListsWhatItClearsAndHandsTheStoreTheClearing) {
  SpoolRecord spool{SpoolId::mint(), "Galaxy Black", "PLA", std::nullopt, 1.75,        1.24, 1000,
                    1000,            std::nullopt,   std::nullopt, SpoolTrust(), at(0), at(0),
                    std::nullopt};
  // The spool starts with no marks, so there is nothing to report.
  EXPECT_TRUE(spools::cleared_on(spool, MarkSet::kChange).empty());
  spool.trust = SpoolTrust({{uncharged(kPrint), at(1)}, {change(kPrint), at(2)}});
  EXPECT_EQ(spools::cleared_on(spool, MarkSet::kChange),
            (std::vector<ClearedMark>{{spool.id, change(kPrint)}}));
  // cleared_on only lists: the spool still has both marks, and taking them off is left to the
  // mutation.
  EXPECT_EQ(spool.trust.marks().size(), 2u);

  const EventDraft event{"operator", *EventBody::of(PrintUntrackedPayload{"x"}), std::nullopt,
                         at(4)};
  // Built from the spool's id alone, without its marks; the mutation takes its instant from the
  // event, here at(4).
  const SpoolMutation clearing = spools::clearing(spool.id, MarkSet::kChangeAndPosition, event);
  EXPECT_EQ(clearing.spool_id, spool.id);
  EXPECT_EQ(clearing.at, at(4));
  EXPECT_EQ(clearing.event, event);
  // The change names kinds, not the reasons found on a spool.
  const SpoolChange expected{SpoolChange::Clear{
      {UnverifiedReasonKind::kFilamentChangeUnconfirmed,
       UnverifiedReasonKind::kFilamentChangeUnconfirmedPosition}}};
  EXPECT_EQ(clearing.change, expected);
}

}  // namespace
}  // namespace halvora
