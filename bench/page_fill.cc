// Fills a server's state directory with two ended prints for the page's
// benchmark: one of 10,000 events and one of 10, periodic looks with an
// assessment every twentieth event, one every six seconds up to now. Prints
// "<long print id> <short print id>".
//
// usage: page_fill <state dir>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "halvora-core/kinds.h"
#include "halvora-store-sqlite/scratch.h"

namespace halvora {
namespace {

// Builds a print's events in memory and writes them to the store in one append, then ends the
// print. The print is opened first because every draft carries its id. The two ids are printed
// after both prints are filled, so a failure on the way leaves standard output empty and the exit
// status non-zero.
EventDraft look_at(const PrintId& print, Timestamp at, int n, int of) {
  // The cast comes before the division: as integers, n / of would be 0 for every n below `of`.
  const Reported progress{static_cast<double>(n) / of};
  PeriodicObservationPayload look{
      .interval_s = 6,
      .printer = PrinterSnapshot{.connection = PrinterState::printing(),
                                 .tools = {HeaterSnapshot{.actual_c = Reported{209.6},
                                                          .target_c = Reported{210}}},
                                 .bed = HeaterSnapshot{.actual_c = Reported{59.8},
                                                       .target_c = Reported{60}},
                                 .feedrate_factor = Reported{1.0},
                                 .flowrate_factor = Reported{1.0},
                                 .fan_percent = Reported{100},
                                 .observed_at = at},
      .job = JobSnapshot{.file_name = "long.gcode",
                         .file_origin = "local",
                         .completion = progress,
                         .print_time_s = n * 6,
                         .print_time_left_s = (of - n) * 6,
                         .state = PrinterState::printing()}};
  return draft_of(PeriodicObservationPayload::kKind, codec::to_value(*look.to_json()), at, print);
}

EventDraft assessment_at(const PrintId& print, Timestamp at, int n) {
  // The layer in the summary counts from 0: n = 19 gives "Layer 0", n = 39 "Layer 1".
  AgentAssessmentPayload assessment{
      .session_name = "print-" + print.to_string(),
      .assessment = {.summary = "Layer " + std::to_string(n / 20) + " looks clean; the print goes on.",
                     .confidence = Confidence::kHigh,
                     .should_continue = true,
                     .did = "looked at the camera's picture",
                     .why = "a periodic look",
                     .escalating = false}};
  return draft_of(AgentAssessmentPayload::kKind, codec::to_value(assessment.to_json()), at, print);
}

}  // namespace
}  // namespace halvora

int main(int argc, char** argv) {
  using namespace halvora;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <state dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // A directory that already exists keeps its mode here, and a new one gets what the umask allows;
  // the chmod that follows gives both 0700.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  auto store = SqliteStore::open(dir);
  if (!store) {
    std::fprintf(stderr, "page_fill: %s\n", store.error().message().c_str());
    return 1;
  }
  std::vector<std::string> ids;
  for (const auto& [file, count] : {std::pair{"long.gcode", 10'000}, {"short.gcode", 10}}) {
    auto print = (*store)->open_print(std::nullopt, file);
    if (!print) return 1;
    std::vector<EventDraft> drafts;
    const Timestamp now = Timestamp::now();
    for (int n = 0; n < count; ++n) {
      // `now` is read once a print, so the spacing is exact. With a count of 10, n = 0 falls 60 s
      // before `now` and n = 9 falls 6 s before it, so the last event precedes the print's end.
      const Timestamp at = *now.plus_seconds(6 * (n - count));
      // The short print stops at n = 9 and so gets no assessment; the long one gets 500.
      drafts.push_back(n % 20 == 19 ? assessment_at(print->id, at, n)
                                    : look_at(print->id, at, n, count));
    }
    // A failed append skips end_print.
    if (!(*store)->append_events(drafts) ||
        !(*store)->end_print(print->id, PrinterState::operational(), now,
                             "the print reached Operational")) {
      std::fprintf(stderr, "page_fill: the print could not be filled\n");
      return 1;
    }
    ids.push_back(print->id.to_string());
  }
  std::printf("%s %s\n", ids[0].c_str(), ids[1].c_str());
}
