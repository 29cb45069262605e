#include "halvora-core/context.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvora {
namespace {

// `job.state` reads as the printer's words do, as `print.state` beside it:
// a job OctoPrint calls Starting is not told as printing.
TEST(JobState, SaysWhatThePrintersWordsSay) {
  struct Case {
    PrinterState state;
    std::optional<std::string> text;
    std::string said;
  };
  const Case cases[] = {
      {PrinterState::printing(), "Starting", R"("starting")"},
      {PrinterState::printing(), "Resuming", R"("resuming")"},
      {PrinterState::paused(), "Pausing", R"("pausing")"},
      {PrinterState::cancelling(), "Cancelling", R"("cancelling")"},
      {PrinterState::printing(), "Printing", R"("printing")"},
      {PrinterState::paused(), std::nullopt, R"("paused")"},
      {PrinterState::unknown("Booting"), "Booting", R"({"unknown":"Booting"})"},
  };
  for (const Case& c : cases) {
    codec::Node node = codec::Node::object();
    const JobSnapshot job{.file_name = "benchy.gcode", .state = c.state, .state_text = c.text};
    ASSERT_TRUE(add_job(node, job));
    const codec::Value written = codec::to_value(node);
    const codec::Value* state = written.find("job")->find("state");
    ASSERT_NE(state, nullptr) << c.said;
    EXPECT_EQ(codec::compact(*state), c.said);
    // The printer's own words stay beside it.
    const codec::Value* text = written.find("job")->find("state_text");
    EXPECT_EQ(text != nullptr, c.text.has_value()) << c.said;
  }
  codec::Node none = codec::Node::object();
  ASSERT_TRUE(add_job(none, std::nullopt));
  EXPECT_EQ(codec::compact(codec::to_value(none)), "{}");
}

}  // namespace
}  // namespace halvora
