#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "halvora-store-sqlite/ledger.h"
#include "halvora-store-sqlite/scratch.h"

namespace halvora {
namespace {

using sqlite::Connection;

Timestamp at(int second) { return *Timestamp::from_unix_seconds(1'714'557'600 + second); }

std::int64_t count(SqliteStore& store, std::string_view table) {
  std::int64_t n = -1;
  EXPECT_TRUE(store.on_connection([&](Connection& c) -> StoreResult<void> {
    auto q = c.query(std::string("SELECT count(*) FROM ") + std::string(table));
    if (!q || !q->step().value_or(false)) {
      ADD_FAILURE() << "could not count the rows of " << table;
      return {};
    }
    n = q->integer(0);
    return {};
  }));
  return n;
}

class FilamentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { print = scratch->open_print(std::nullopt, "benchy.gcode")->id; }

  SpoolRecord spool(double remaining_g = 1000, std::optional<std::int64_t> tool = std::nullopt) {
    NewSpool fresh{"Galaxy Black", "PLA", std::nullopt, 1.75, 1.24, 1000, remaining_g,
                   std::nullopt, std::nullopt, SpoolTrust::verified(), at(0)};
    auto registered = scratch->register_spool(fresh, Actor::Operator{}, "new", "operator");
    EXPECT_TRUE(registered) << registered.error().message();
    SpoolRecord record = registered.value().spool;
    if (tool) record = apply({mutation(record.id, SpoolChange::Load{*tool}, 1)}).spools.at(0);
    return record;
  }

  EventDraft draft(std::string_view kind, int second) {
    return draft_of(kind, codec::Value::object({}), at(second), print);
  }

  Charge charge(std::int64_t tool, std::uint32_t segment, std::optional<SpoolId> spool,
                std::optional<double> grams, int second = 10) {
    return Charge{ChargeKey{ChargeKey::Print{print, tool, segment}}, tool, 100.0, grams,
                  at(second), print, spool, draft("filament_consumed", second)};
  }

  Pend pend(std::int64_t tool, std::uint32_t segment, int second = 10) {
    const PendingCharge pending{ChargeKey{ChargeKey::Print{print, tool, segment}},
                                print,
                                tool,
                                50.0,
                                ChargeMethod::kGcodeExtrusion,
                                std::nullopt,
                                std::nullopt,
                                std::nullopt,
                                at(second)};
    return Pend{pending, draft("charge_pended", second)};
  }

  SpoolMutation mutation(SpoolId id, SpoolChange::Load change, int second) {
    return SpoolMutation{draft("spool_loaded", second), SpoolChange{change}, id, at(second)};
  }
  template <class C>
  SpoolMutation mutation(SpoolId id, C change, int second) {
    return SpoolMutation{draft("spool_changed", second), SpoolChange{std::move(change)}, id,
                         at(second)};
  }

  SpoolWrite apply(std::vector<SpoolMutation> mutations, std::vector<Charge> charges = {},
                   std::vector<Pend> pends = {}) {
    auto written = scratch->apply_spool_changes(std::move(mutations), std::move(charges),
                                                std::move(pends), {});
    EXPECT_TRUE(written) << written.error().message();
    return written.value_or(SpoolWrite{});
  }

  ScratchStore scratch;
  PrintId print;
};

TEST_F(FilamentStoreTest, ARegisteredSpoolAndItsEventAreStoredTogether) {
  const SpoolRecord s = spool();
  EXPECT_EQ(scratch->spool(s.id).value(), s);
  EXPECT_EQ(s.updated_at, s.registered_at);
  auto timeline = scratch->timeline({.spool_id = s.id});
  ASSERT_TRUE(timeline);
  ASSERT_EQ(timeline->size(), 1u);
  EXPECT_EQ(timeline->front().body.kind.name(), "spool_registered");
  EXPECT_EQ(timeline->front().source, "operator");
  EXPECT_EQ(scratch->spool(SpoolId::mint()).value(), std::nullopt);
}

TEST_F(FilamentStoreTest, AChargeDebitsItsSpoolBelowZeroAndSettlesItsPendingCharge) {
  const SpoolRecord s = spool(5);
  ASSERT_EQ(apply({}, {}, {pend(0, 0)}).pending.size(), 1u);
  const SpoolWrite written = apply({}, {charge(0, 0, s.id, 8.0, 20)});
  ASSERT_EQ(written.spools.size(), 1u);
  EXPECT_EQ(written.spools[0].remaining_g, -3.0);
  EXPECT_EQ(written.spools[0].updated_at, at(20));
  ASSERT_EQ(written.events.size(), 1u);
  ASSERT_EQ(written.charges.size(), 1u);
  EXPECT_EQ(written.charges[0].event_id, written.events[0].id);
  EXPECT_TRUE(scratch->pending_charges(std::nullopt)->empty());

  // The same charge again is on the books already: nothing written, nothing debited.
  const SpoolWrite again = apply({}, {charge(0, 0, s.id, 8.0, 30)});
  EXPECT_TRUE(again.events.empty());
  EXPECT_EQ(again.charges, written.charges);
  EXPECT_EQ(again.spools[0].remaining_g, -3.0);
  // A pend of a key charged or pending already is dropped.
  EXPECT_TRUE(apply({}, {}, {pend(0, 0)}).events.empty());
  ASSERT_EQ(apply({}, {}, {pend(1, 0)}).events.size(), 1u);
  EXPECT_TRUE(apply({}, {}, {pend(1, 0)}).events.empty());
}

TEST_F(FilamentStoreTest, AChargeKeepsTheLaterInstantAndAChargeWithoutGramsDebitsNothing) {
  const SpoolRecord s = spool(500);
  const SpoolWrite early = apply({}, {charge(0, 0, s.id, std::nullopt, -5)});
  EXPECT_EQ(early.spools[0].updated_at, s.updated_at);
  EXPECT_EQ(early.spools[0].remaining_g, 500.0);
  // A retired spool is still charged: only changes to it are refused.
  apply({mutation(s.id, SpoolChange::Retire{}, 40)});
  EXPECT_EQ(apply({}, {charge(0, 1, s.id, 2.0, 50)}).spools[0].remaining_g, 498.0);
}

TEST_F(FilamentStoreTest, SpoolChangesFollowTheLedgersRules) {
  const SpoolRecord s = spool(500, 0);
  EXPECT_EQ(s.loaded_on_tool, 0);
  const SpoolRecord other = spool();
  EXPECT_EQ(scratch->apply_spool_changes({mutation(other.id, SpoolChange::Load{0}, 2)}, {}, {}, {})
                .error(),
            StoreError::constraint("spools.loaded_on_tool"));

  const UnverifiedReason change{UnverifiedReason::FilamentChangeUnconfirmed{print}};
  SpoolWrite marked = apply({mutation(s.id, SpoolChange::Mark{change}, 3)});
  EXPECT_EQ(marked.events.size(), 1u);
  EXPECT_FALSE(marked.spools[0].trust.is_verified());
  // The same reason again: nothing written.
  EXPECT_TRUE(apply({mutation(s.id, SpoolChange::Mark{change}, 4)}).events.empty());
  EXPECT_EQ(scratch->spool(s.id).value()->updated_at, at(3));
  // A clearing writes the spool without its event.
  const SpoolWrite clearing = apply({mutation(
      s.id, SpoolChange::Clear{{UnverifiedReasonKind::kFilamentChangeUnconfirmed}}, 5)});
  EXPECT_TRUE(clearing.events.empty());
  EXPECT_TRUE(clearing.spools[0].trust.is_verified());
  EXPECT_EQ(clearing.spools[0].updated_at, at(5));
  EXPECT_TRUE(apply({mutation(s.id, SpoolChange::Clear{{UnverifiedReasonKind::kTallyReset}}, 6)})
                  .spools[0].updated_at == at(5));

  const SpoolRecord retired = apply({mutation(s.id, SpoolChange::Retire{}, 7)}).spools[0];
  for (const SpoolChange& refused : {SpoolChange{SpoolChange::Load{1}},
                                     SpoolChange{SpoolChange::Unload{}},
                                     SpoolChange{SpoolChange::Adjust{10}},
                                     SpoolChange{SpoolChange::Retire{}}}) {
    EXPECT_EQ(scratch
                  ->apply_spool_changes(
                      {SpoolMutation{draft("spool_changed", 8), refused, s.id, at(8)}}, {}, {}, {})
                  .error(),
              StoreError::constraint("spools.retired_at"));
  }
  EXPECT_EQ(apply({mutation(s.id, SpoolChange::Mark{change}, 9)}).events.size(), 1u);
  // Retired, it leaves its tool free for another spool.
  EXPECT_EQ(apply({mutation(other.id, SpoolChange::Load{0}, 10)}).spools[0].loaded_on_tool, 0);
  EXPECT_EQ(retired.retired_at, at(7));
}

TEST_F(FilamentStoreTest, AnnouncementsComeBeforeTheBatchTheyAnnounce) {
  const SpoolRecord s = spool(100, 0);
  auto written = scratch->apply_spool_changes(
      {mutation(s.id, SpoolChange::Unload{}, 3)}, {charge(0, 0, s.id, 5.0)}, {},
      {draft("filament_change_signalled", 3), draft("filament_change_signalled", 3)});
  ASSERT_TRUE(written) << written.error().message();
  std::vector<std::string> kinds;
  for (const auto& e : written->events) kinds.push_back(e.body.kind.name());
  EXPECT_EQ(kinds, (std::vector<std::string>{"filament_change_signalled",
                                             "filament_change_signalled", "filament_consumed",
                                             "spool_changed"}));
}

TEST_F(FilamentStoreTest, EveryWriteIsAllOrNothing) {
  const SpoolRecord s = spool(100);
  const auto tables = {"charges", "pending_charges", "events", "print_settlements",
                       "file_tallies", "print_positions"};
  std::map<std::string, std::int64_t> before;
  for (auto table : tables) before[table] = count(*scratch.store(), table);
  auto unchanged = [&] {
    for (auto table : tables) EXPECT_EQ(count(*scratch.store(), table), before[table]) << table;
    EXPECT_EQ(scratch->spool(s.id).value(), s);
  };

  // An announcement, a charge and a pend are written, then a mutation names
  // an unknown spool.
  const SpoolId unknown = SpoolId::mint();
  EXPECT_EQ(scratch
                ->apply_spool_changes({mutation(unknown, SpoolChange::Unload{}, 20)},
                                      {charge(0, 0, s.id, 5.0)}, {pend(1, 0)},
                                      {draft("filament_change_signalled", 20)})
                .error(),
            StoreError::not_found("spool " + unknown.to_string()));
  unchanged();

  // Settling writes its charges, then a pend names a print the store does not hold.
  Pend stray = pend(2, 0);
  stray.pending.print_id = PrintId::mint();
  EXPECT_EQ(scratch->settle_print(print, PrintOutcome::kCompleted, draft("print_ended", 30),
                                  {charge(0, 0, s.id, 5.0)}, {stray}, {})
                .error(),
            StoreError::constraint("pending_charges.print_id"));
  unchanged();

  // Accounting writes charges and events, then a tally goes back a generation.
  const FileTally third{"benchy.gcode", "local", 3, 4, 1, at(1)};
  ASSERT_TRUE(scratch->account_tallies({third}, {}, {}, {}));
  before["file_tallies"] = 1;
  FileTally second = third;
  second.generation = 2;
  EXPECT_EQ(scratch
                ->account_tallies({second}, {charge(0, 0, s.id, 5.0)}, {},
                                  {draft("unaccounted_print", 40)})
                .error(),
            StoreError::constraint("file_tallies.generation"));
  unchanged();
  EXPECT_EQ(scratch->file_tallies().value(), std::vector<FileTally>{third});
  FileTally recount = third;
  recount.successes = 9;
  ASSERT_TRUE(scratch->account_tallies({recount}, {}, {}, {}));
  EXPECT_EQ(scratch->file_tallies().value(), std::vector<FileTally>{recount});

  // A registration whose spool meets the one-per-tool rule leaves no event.
  spool(100, 5);
  const std::int64_t events = count(*scratch.store(), "events");
  NewSpool clash{"x", "PLA", std::nullopt, 1.75, 1.24, 1000, 1000, std::nullopt, 5,
                 SpoolTrust::verified(), at(0)};
  EXPECT_EQ(scratch->register_spool(clash, Actor::Operator{}, "r", "operator").error(),
            StoreError::constraint("spools.loaded_on_tool"));
  EXPECT_EQ(count(*scratch.store(), "events"), events);
}

TEST_F(FilamentStoreTest, APrintIsSettledOnce) {
  const SpoolRecord s = spool(100);
  auto settled = scratch->settle_print(print, PrintOutcome::kCancelled, draft("print_ended", 50),
                                       {charge(0, 0, s.id, 5.0)}, {}, {});
  ASSERT_TRUE(settled) << settled.error().message();
  const auto& first = std::get<Settlement::Settled>(settled->result);
  ASSERT_EQ(first.events.size(), 2u);
  EXPECT_EQ(first.events.back().body.kind.name(), "print_ended");
  EXPECT_EQ(first.settled_at, at(50));
  EXPECT_EQ(scratch->print_settlement(print).value(),
            (PrintSettlement{at(50), PrintOutcome::kCancelled}));

  const std::int64_t events = count(*scratch.store(), "events");
  auto again = scratch->settle_print(print, PrintOutcome::kCompleted, draft("print_ended", 60),
                                     {charge(0, 1, s.id, 5.0)}, {}, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<Settlement::AlreadySettled>(again->result).earlier,
            (PrintSettlement{at(50), PrintOutcome::kCancelled}));
  EXPECT_EQ(count(*scratch.store(), "events"), events);
  EXPECT_EQ(scratch->spool(s.id).value()->remaining_g, 95.0);

  const PrintId unknown = PrintId::mint();
  EXPECT_EQ(scratch->settle_print(unknown, PrintOutcome::kFailed, draft("print_ended", 70), {}, {},
                                  {})
                .error(),
            StoreError::not_found("print " + unknown.to_string()));
  EXPECT_EQ(scratch->print_settlement(unknown).value(), std::nullopt);
}

// A print's outcome is its settlement's, in every read of the print; one
// ended without a settlement (as before the ledger) has none, and a stored
// outcome this build does not know is refused, not guessed.
TEST_F(FilamentStoreTest, APrintReadsItsOutcomeFromItsSettlement) {
  const PrintId bare = scratch->open_print(std::nullopt, "cube.gcode")->id;
  ASSERT_TRUE(scratch->end_print(bare, PrinterState::operational(), at(40), "ended"));
  EXPECT_EQ(scratch->print(print).value()->outcome, std::nullopt);
  ASSERT_TRUE(scratch->settle_print(print, PrintOutcome::kCancelled, draft("print_ended", 50), {}, {}, {}));
  ASSERT_TRUE(scratch->end_print(print, PrinterState::operational(), at(51), "the print was cancelled"));

  const std::map<PrintId, std::optional<PrintOutcome>> expected = {
      {print, PrintOutcome::kCancelled}, {bare, std::nullopt}};
  EXPECT_EQ(scratch->print(print).value()->outcome, PrintOutcome::kCancelled);
  EXPECT_EQ(scratch->print(bare).value()->outcome, std::nullopt);
  auto all = scratch->prints();
  ASSERT_TRUE(all);
  auto page = scratch->print_page(std::nullopt, 10);
  ASSERT_TRUE(page);
  for (const auto* read : {&*all, &page->prints}) {
    ASSERT_EQ(read->size(), 2u);
    for (const PrintRecord& p : *read) EXPECT_EQ(p.outcome, expected.at(p.id)) << p.id.to_string();
  }

  ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
    EXPECT_TRUE(c.run("UPDATE print_settlements SET outcome = 'abandoned' WHERE print_id = ?1",
                      print.to_string()));
    return {};
  }));
  EXPECT_FALSE(scratch->print(print));
}

TEST_F(FilamentStoreTest, AFilePositionOnlyMovesForwardInTime) {
  EXPECT_EQ(scratch->file_position(print).value(), std::nullopt);
  const FilePosition later{2000, 10000, at(20)};
  ASSERT_TRUE(scratch->record_file_position(print, later));
  ASSERT_TRUE(scratch->record_file_position(print, FilePosition{1000, std::nullopt, at(10)}));
  EXPECT_EQ(scratch->file_position(print).value(), later);
  const FilePosition same_instant{2500, std::nullopt, at(20)};
  ASSERT_TRUE(scratch->record_file_position(print, same_instant));
  EXPECT_EQ(scratch->file_position(print).value(), same_instant);

  const PrintId unknown = PrintId::mint();
  EXPECT_EQ(scratch->record_file_position(unknown, later).error(),
            StoreError::not_found("print " + unknown.to_string()));
  EXPECT_EQ(count(*scratch.store(), "print_positions"), 1);
}

TEST_F(FilamentStoreTest, FiguresSQLiteCannotKeepAreRefusedBeforeAnyWrite) {
  const SpoolRecord s = spool(100);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(scratch->apply_spool_changes({}, {charge(0, 0, s.id, nan)}, {}, {}).error(),
            StoreError::constraint("charges.grams"));
  Charge long_one = charge(0, 0, s.id, 1.0);
  long_one.length_mm = inf;
  EXPECT_EQ(scratch->settle_print(print, PrintOutcome::kCompleted, draft("print_ended", 1),
                                  {long_one}, {}, {})
                .error(),
            StoreError::constraint("charges.length_mm"));
  Pend odd = pend(0, 0);
  odd.pending.length_mm = nan;
  EXPECT_EQ(scratch->apply_spool_changes({}, {}, {odd}, {}).error(),
            StoreError::constraint("pending_charges.length_mm"));
  EXPECT_EQ(scratch->apply_spool_changes({mutation(s.id, SpoolChange::Adjust{-inf}, 1)}, {}, {}, {})
                .error(),
            StoreError::constraint("spools.remaining_g"));
  NewSpool odd_spool{"x", "PLA", std::nullopt, 1.75, nan, 1000, 1000, std::nullopt, std::nullopt,
                     SpoolTrust::verified(), at(0)};
  EXPECT_EQ(scratch->register_spool(odd_spool, Actor::Operator{}, "r", "operator").error(),
            StoreError::constraint("spools.density_g_cm3"));
  EXPECT_EQ(scratch->spool(s.id).value(), s);
  EXPECT_EQ(count(*scratch.store(), "charges"), 0);
}

TEST_F(FilamentStoreTest, ListsComeInTheirOrder) {
  const SpoolRecord a = spool(100, 1);
  const SpoolRecord b = spool(100, 0);
  const SpoolRecord c = spool(100);
  apply({mutation(c.id, SpoolChange::Retire{}, 5)});
  auto ids = [](const StoreResult<std::vector<SpoolRecord>>& spools) {
    std::vector<SpoolId> ids;
    for (const auto& s : spools.value()) ids.push_back(s.id);
    return ids;
  };
  // All registered at one instant: by id, greatest first.
  EXPECT_EQ(ids(scratch->spools(true)), (std::vector<SpoolId>{c.id, b.id, a.id}));
  EXPECT_EQ(ids(scratch->spools(false)), (std::vector<SpoolId>{b.id, a.id}));
  EXPECT_EQ(ids(scratch->loaded_spools()), (std::vector<SpoolId>{b.id, a.id}));

  apply({}, {}, {pend(1, 0, 30), pend(0, 1, 20), pend(0, 0, 20), pend(1, 1, 10)});
  auto keys = [](const StoreResult<std::vector<PendingCharge>>& pending) {
    std::vector<std::pair<std::int64_t, std::uint32_t>> keys;
    for (const auto& p : pending.value()) {
      keys.emplace_back(p.tool, std::get<ChargeKey::Print>(p.charge_key.detail).segment);
    }
    return keys;
  };
  using Keys = std::vector<std::pair<std::int64_t, std::uint32_t>>;
  EXPECT_EQ(keys(scratch->pending_charges(std::nullopt)), (Keys{{1, 1}, {0, 0}, {0, 1}, {1, 0}}));
  EXPECT_EQ(keys(scratch->pending_charges(1)), (Keys{{1, 1}, {1, 0}}));

  // Charges by tool, then segment, whatever their instants.
  apply({}, {charge(1, 0, std::nullopt, std::nullopt, 1), charge(0, 2, std::nullopt, std::nullopt, 2),
             charge(0, 1, std::nullopt, std::nullopt, 3)});
  std::vector<std::pair<std::int64_t, std::uint32_t>> order;
  const auto charges = scratch->charges(print);
  for (const auto& ch : charges.value()) {
    order.emplace_back(ch.tool, std::get<ChargeKey::Print>(ch.charge_key.detail).segment);
  }
  EXPECT_EQ(order, (Keys{{0, 1}, {0, 2}, {1, 0}}));
  EXPECT_TRUE(scratch->charges(PrintId::mint()).value().empty());
}

TEST_F(FilamentStoreTest, UnobservedKeysReadBackWhateverTheirNamesHold) {
  for (const ChargeKey::Unobserved& key :
       {ChargeKey::Unobserved{"local", "a:b.gcode", 3, 7, 0},
        ChargeKey::Unobserved{"sd:card", "plain.gcode", 0, -1, 1},
        ChargeKey::Unobserved{"a:b:", ":x:", 4294967295u, 9, -2},
        ChargeKey::Unobserved{"", "", 0, 0, 0}}) {
    SCOPED_TRACE(ChargeKey{key}.canonical());
    Charge unobserved{ChargeKey{key}, key.tool, 10.0, std::nullopt, at(1), std::nullopt,
                      std::nullopt, draft_of("filament_consumed", codec::Value::object({}), at(1),
                                             std::nullopt)};
    const SpoolWrite written = apply({}, {unobserved});
    ASSERT_EQ(written.charges.size(), 1u);
    EXPECT_EQ(written.charges[0].charge_key, ChargeKey{key});
    // Read back through the ledger, from the stored text.
    ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
      auto stored = sqlite::ledger::Ledger(c).charge(ChargeKey{key}.canonical());
      EXPECT_TRUE(stored && *stored);
      if (stored && *stored) {
        EXPECT_EQ((*stored)->charge_key, ChargeKey{key});
      }
      return {};
    }));
  }
}

TEST_F(FilamentStoreTest, RowsThatNoLongerReadFailTheirLists) {
  apply({}, {charge(0, 0, std::nullopt, std::nullopt)});
  ASSERT_TRUE(scratch->account_tallies({{"a", "local", 1, 1, 0, at(1)}}, {}, {}, {}));
  ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
    EXPECT_TRUE(c.run("UPDATE charges SET charge_key = 'print:x'"));
    return {};
  }));
  EXPECT_EQ(scratch->charges(print).error(),
            StoreError::database("column 0 holding text does not read: print:x is no charge "
                                 "key's canonical spelling"));
  for (std::int64_t generation : {std::int64_t{-1}, std::int64_t{4294967296}}) {
    ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
      EXPECT_TRUE(c.run("UPDATE file_tallies SET generation = ?1", generation));
      return {};
    }));
    auto tallies = scratch->file_tallies();
    ASSERT_FALSE(tallies);
    EXPECT_TRUE(tallies.error().message().starts_with(
        "the database failed: column 2 holding integer does not read: integer"))
        << tallies.error().message();
  }
}

TEST(ChargeOrderTest, ChargesSortByToolSegmentInstantAndKeyStably) {
  const PrintId p = PrintId::mint();
  auto record = [&](std::int64_t tool, std::uint32_t segment, int second, EventId event) {
    return ChargeRecord{ChargeKey{ChargeKey::Print{p, tool, segment}}, tool, std::nullopt,
                        std::nullopt, 1.0, std::nullopt, at(second), event};
  };
  const EventId e1 = EventId::mint(), e2 = EventId::mint();
  std::vector<ChargeRecord> charges = {record(1, 0, 0, e1), record(0, 2, 0, e1),
                                       record(0, 1, 9, e1), record(0, 1, 9, e2)};
  sqlite::ledger::sort_charges(charges);
  EXPECT_EQ(charges[0], record(0, 1, 9, e1));  // equal order keeps input order
  EXPECT_EQ(charges[1], record(0, 1, 9, e2));
  EXPECT_EQ(charges[2], record(0, 2, 0, e1));
  EXPECT_EQ(charges[3], record(1, 0, 0, e1));
}

}  // namespace
}  // namespace halvora
