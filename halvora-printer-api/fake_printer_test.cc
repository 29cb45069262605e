/*
 * Exercises the in-memory printer through the port interface, as a caller would, while the tests
 * arrange its contents through the concrete class. One test walks through every operation in a
 * valid order; the others cover refusals, queued failures, the order of listings and the filament
 * estimate. Each test gets a fresh printer that already holds one file.
 */
#include "halvora-printer-api/fake_printer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace halvora {
namespace {

using Op = FakePrinter::Operation;

// Dereferences the result without a check, so it may be given only texts that FileName::make
// accepts.
FileName file(std::string text) { return *FileName::make(std::move(text)); }

// Tool 1 is listed before tool 0 on purpose for the tests below: the job keeps this order, while
// extruded_to sorts by tool. The size of 1000 bytes makes fractions easy to read.
FileFacts benchy() {
  return FileFacts{.name = file("benchy.gcode"),
                   .origin = "local",
                   .size_bytes = 1000,
                   .filament = std::vector<ToolFilament>{{1, 40.0, 0.1}, {0, 400.0, 1.0}},
                   .successes = 2,
                   .failures = 1};
}

class FakePrinterTest : public ::testing::Test {
 protected:
  FakePrinterTest() { fake_->add_file(benchy()); }

  // Must be declared before port_, which is initialised from it. Both point to the same printer,
  // so what is set through one is seen through the other.
  std::shared_ptr<FakePrinter> fake_ = std::make_shared<FakePrinter>();
  // What the core holds.
  std::shared_ptr<PrinterPort> port_ = fake_;
};

TEST_F(FakePrinterTest, AnswersOneCallOfEveryOperation) {
  // The order matters: pause needs a running print and resume a paused one, which leaves the
  // printer printing for the checks below.
  ASSERT_TRUE(port_->start(file("benchy.gcode")).has_value());
  ASSERT_TRUE(port_->pause().has_value());
  ASSERT_TRUE(port_->resume().has_value());
  ASSERT_TRUE(port_->set_feedrate_factor(1.1).has_value());
  ASSERT_TRUE(port_->set_flowrate_factor(0.9).has_value());
  ASSERT_TRUE(port_->set_tool_target_c(0, 215.0).has_value());
  ASSERT_TRUE(port_->set_bed_target_c(65.0).has_value());
  ASSERT_TRUE(port_->set_fan_percent(80.0).has_value());

  auto snapshot = port_->snapshot();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->connection, PrinterState::printing());
  EXPECT_EQ(snapshot->feedrate_factor, Reported{1.1});
  EXPECT_EQ(snapshot->flowrate_factor, Reported{0.9});
  EXPECT_EQ(snapshot->tools.at(0).target_c, Reported{215.0});
  EXPECT_EQ(snapshot->bed->target_c, Reported{65.0});
  EXPECT_EQ(snapshot->fan_percent, Reported{80.0});

  auto job = port_->job();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->file_name, "benchy.gcode");
  EXPECT_EQ(job->file_origin, "local");
  EXPECT_EQ(job->size_bytes, 1000);
  EXPECT_EQ(job->state, PrinterState::printing());
  EXPECT_EQ(job->filament, benchy().filament);

  auto facts = port_->file_facts(file("benchy.gcode"));
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(*facts, benchy());

  auto listing = port_->printed_files();
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(*listing, std::vector<FileFacts>{benchy()});

  // A quarter of the file: 400 mm becomes 100 for tool 0, and 40 mm becomes 10 for tool 1.
  auto fed = port_->extruded_to(file("benchy.gcode"), 250);
  ASSERT_TRUE(fed.has_value());
  EXPECT_EQ(*fed, (std::vector<ToolFilament>{{0, 100.0, std::nullopt}, {1, 10.0, std::nullopt}}));

  // Kept until last, since the checks above expect a printing state.
  ASSERT_TRUE(port_->cancel().has_value());
  EXPECT_EQ(port_->snapshot()->connection, PrinterState::cancelling());

  // Only port operations are recorded, so the add_file of the fixture is absent, while the
  // snapshot taken after the cancel is the last entry.
  EXPECT_EQ(fake_->calls(),
            (std::vector<Op>{Op::kStart, Op::kPause, Op::kResume, Op::kSetFeedrateFactor,
                             Op::kSetFlowrateFactor, Op::kSetToolTargetC, Op::kSetBedTargetC,
                             Op::kSetFanPercent, Op::kSnapshot, Op::kJob, Op::kFileFacts,
                             Op::kPrintedFiles, Op::kExtrudedTo, Op::kCancel, Op::kSnapshot}));
}

TEST_F(FakePrinterTest, RefusesWhatThePrinterWould) {
  const PrinterError not_printing{PrinterError::InvalidState{"Printer is not printing"}};
  // A new printer is operational, neither printing nor paused, so both pause and resume are
  // refused.
  EXPECT_EQ(port_->pause().error(), not_printing);
  EXPECT_EQ(port_->resume().error(),
            PrinterError{PrinterError::InvalidState{"Printer is not paused"}});
  EXPECT_EQ(port_->start(file("missing.gcode")).error(),
            (PrinterError{PrinterError::Refused{404, "File not found: missing.gcode"}}));
  // The default printer has only tool 0, which makes 1 the first number out of range.
  EXPECT_EQ(port_->set_tool_target_c(1, 200.0).error(),
            (PrinterError{PrinterError::Refused{400, "Invalid tool: tool1"}}));
  fake_->set_fan_commandable(false);
  EXPECT_EQ(port_->set_fan_percent(50.0).error(),
            PrinterError{PrinterError::Unsupported{Adjustable::fan()}});

  fake_->set_state(PrinterState::paused());
  // The file is known here, so the refusal comes from the state and not from the lookup.
  EXPECT_EQ(port_->start(file("benchy.gcode")).error(),
            PrinterError{PrinterError::InvalidState{"Printer is not operational"}});
  EXPECT_EQ(port_->job()->state, PrinterState::paused());
}

TEST_F(FakePrinterTest, AQueuedFailureTakesThePlaceOfOneCall) {
  const PrinterError down{PrinterError::Unreachable{"timed out"}};
  fake_->fail_next(Op::kSnapshot, down);
  fake_->fail_next(Op::kPause, down);
  // Setting the state by hand is no port operation and uses up no queued failure.
  fake_->set_state(PrinterState::printing());

  EXPECT_EQ(port_->snapshot().error(), down);
  EXPECT_TRUE(port_->snapshot().has_value());
  EXPECT_EQ(port_->pause().error(), down);
  // Still printing: the failed pause did not act, so the pause below finds a running print and
  // succeeds.
  EXPECT_EQ(port_->snapshot()->connection, PrinterState::printing());
  EXPECT_TRUE(port_->pause().has_value());
}

TEST_F(FakePrinterTest, ListsFilesByOriginThenName) {
  FileFacts card = benchy();
  card.origin = "sdcard";
  FileFacts cube = benchy();
  cube.name = file("Cube.gcode");
  fake_->add_file(card);  // replaces the local benchy: one entry per name
  fake_->add_file(cube);
  FileFacts local = benchy();
  local.name = file("b.gcode");
  fake_->add_file(local);

  auto listing = port_->printed_files();
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> order;
  for (const auto& f : *listing) order.push_back(f.origin + "/" + f.name.text());
  // Local files come before sdcard ones, and Cube before b because capitals precede small letters
  // in byte order.
  EXPECT_EQ(order,
            (std::vector<std::string>{"local/Cube.gcode", "local/b.gcode", "sdcard/benchy.gcode"}));
}

TEST_F(FakePrinterTest, ExtrudesNothingAtTheStartAndAllPastTheEnd) {
  EXPECT_EQ(port_->extruded_to(file("benchy.gcode"), 0)->size(), 0u);
  // Position 5000 is five times the size, yet the fraction stops at 1 and the full lengths come
  // back.
  EXPECT_EQ(*port_->extruded_to(file("benchy.gcode"), 5000),
            (std::vector<ToolFilament>{{0, 400.0, std::nullopt}, {1, 40.0, std::nullopt}}));

  FileFacts unanalysed = benchy();
  unanalysed.filament.reset();
  // Same name, so this replaces the fixture's file; its size is still there, and the missing
  // analysis alone makes it unreadable.
  fake_->add_file(unanalysed);
  EXPECT_EQ(port_->extruded_to(file("benchy.gcode"), 10).error(),
            PrinterError{
                PrinterError::Unreadable{"benchy.gcode has no size and analysis to extrude from"}});
}

}  // namespace
}  // namespace halvora
