/*
 * Plays a printer in memory: commands check and change a held snapshot, job and set of files, and
 * queries return copies of them. Every port operation takes the lock, then calls begin, which
 * records the call and may hand back a queued failure that ends it before anything changes. Print
 * commands move through transition and change_state, which keep the connection state and the job
 * state equal. The private helpers take no lock themselves, because the mutex is not recursive and
 * their callers already hold it.
 */
#include "halvora-printer-api/fake_printer.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace halvora {
namespace {

PrinterError not_found(const FileName& file) {
  return {PrinterError::Refused{404, fmt::format("File not found: {}", file.text())}};
}

}  // namespace

FakePrinter::FakePrinter() {
  snapshot_.connection = PrinterState::operational();
  // A single tool, so 0 is the only tool number accepted until a test sets another snapshot.
  snapshot_.tools = {HeaterSnapshot{}};
  snapshot_.bed = HeaterSnapshot{};
  snapshot_.feedrate_factor = Reported{1.0};
  snapshot_.flowrate_factor = Reported{1.0};
  snapshot_.fan_percent = Reported{0.0};
  job_.state = PrinterState::operational();
}

// Replaces the connection state too, but leaves the job's state alone. Commands are judged by the
// connection state, so a test that wants both to agree calls set_state afterwards.
void FakePrinter::set_snapshot(PrinterSnapshot snapshot) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(snapshot);
}

// The job's own state does not decide which commands are accepted; transition looks only at the
// snapshot.
void FakePrinter::set_job(JobSnapshot job) {
  std::lock_guard lock(mutex_);
  job_ = std::move(job);
}

void FakePrinter::set_state(PrinterState state) {
  std::lock_guard lock(mutex_);
  change_state(std::move(state));
}

void FakePrinter::add_file(FileFacts facts) {
  std::lock_guard lock(mutex_);
  // Copied first, because the facts are moved in the next call and the order in which its
  // arguments are evaluated is not fixed.
  FileName name = facts.name;
  // The name alone is the key: a file of the same name but another origin takes the place of the
  // earlier one.
  files_.insert_or_assign(std::move(name), std::move(facts));
}

void FakePrinter::set_fan_commandable(bool commandable) {
  std::lock_guard lock(mutex_);
  fan_commandable_ = commandable;
}

void FakePrinter::fail_next(Operation operation, PrinterError error) {
  std::lock_guard lock(mutex_);
  failures_[operation].push_back(std::move(error));
}

std::vector<FakePrinter::Operation> FakePrinter::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The call is recorded before failures are looked up, so failed calls are listed too. Failures of
// one operation are taken oldest first and do not affect other operations.
std::optional<PrinterError> FakePrinter::begin(Operation operation) {
  calls_.push_back(operation);
  auto queued = failures_.find(operation);
  // A queue stays in the map after its last failure is taken, so an empty queue counts as none.
  if (queued == failures_.end() || queued->second.empty()) return std::nullopt;
  PrinterError error = std::move(queued->second.front());
  queued->second.pop_front();
  return error;
}

// The pointer leads into the map, so it may be used only while the caller still holds the lock
// under which it was obtained.
PrinterResult<const FileFacts*> FakePrinter::find_file(const FileName& file) const {
  auto found = files_.find(file);
  if (found == files_.end()) return std::unexpected(not_found(file));
  return &found->second;
}

// On refusal nothing has changed, so a caller can return the error as it stands.
PrinterResult<void> FakePrinter::transition(std::initializer_list<PrinterState> from,
                                            PrinterState to, std::string_view refusal) {
  if (std::find(from.begin(), from.end(), snapshot_.connection) == from.end()) {
    return std::unexpected(PrinterError{PrinterError::InvalidState{std::string(refusal)}});
  }
  change_state(std::move(to));
  return {};
}

void FakePrinter::change_state(PrinterState state) {
  // Copied here and moved on the next line; the other way round the job would receive a moved-from
  // state.
  job_.state = state;
  snapshot_.connection = std::move(state);
}

PrinterResult<PrinterSnapshot> FakePrinter::snapshot() {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kSnapshot)) return std::unexpected(std::move(*failure));
  return snapshot_;
}

PrinterResult<JobSnapshot> FakePrinter::job() {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kJob)) return std::unexpected(std::move(*failure));
  return job_;
}

PrinterResult<void> FakePrinter::start(FileName file) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kStart)) return std::unexpected(std::move(*failure));
  // The file is looked up before the state is checked, so an unknown file is refused with 404 even
  // while another print runs, and the state stays as it was.
  auto facts = find_file(file);
  if (!facts) return std::unexpected(std::move(facts.error()));
  auto started = transition({PrinterState::operational()}, PrinterState::printing(),
                            "Printer is not operational");
  if (!started) return started;
  // The job is replaced whole, so the printing state that transition has just set must be given
  // again. A file without an analysis starts with an empty filament list.
  job_ = JobSnapshot{.file_name = file.text(),
                     .file_origin = (*facts)->origin,
                     .size_bytes = (*facts)->size_bytes,
                     .state = PrinterState::printing(),
                     .file_position_bytes = 0,
                     .filament = (*facts)->filament.value_or(std::vector<ToolFilament>{})};
  return {};
}

PrinterResult<void> FakePrinter::pause() {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kPause)) return std::unexpected(std::move(*failure));
  return transition({PrinterState::printing()}, PrinterState::paused(), "Printer is not printing");
}

PrinterResult<void> FakePrinter::resume() {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kResume)) return std::unexpected(std::move(*failure));
  return transition({PrinterState::paused()}, PrinterState::printing(), "Printer is not paused");
}

// The printer stays in the cancelling state: no command leads out of it, and a test ends the
// cancel with set_state or set_snapshot.
PrinterResult<void> FakePrinter::cancel() {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kCancel)) return std::unexpected(std::move(*failure));
  return transition({PrinterState::printing(), PrinterState::paused()}, PrinterState::cancelling(),
                    "Printer is neither printing nor paused");
}

PrinterResult<void> FakePrinter::set_feedrate_factor(double factor) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kSetFeedrateFactor)) {
    return std::unexpected(std::move(*failure));
  }
  // Stored as given and in whatever state the printer is; unlike pause or resume, this needs no
  // running print.
  snapshot_.feedrate_factor = Reported{factor};
  return {};
}

PrinterResult<void> FakePrinter::set_flowrate_factor(double factor) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kSetFlowrateFactor)) {
    return std::unexpected(std::move(*failure));
  }
  snapshot_.flowrate_factor = Reported{factor};
  return {};
}

PrinterResult<void> FakePrinter::set_tool_target_c(std::int64_t tool, double target_c) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kSetToolTargetC)) return std::unexpected(std::move(*failure));
  // Tools are numbered from 0, so with one tool both -1 and 1 are refused. The cast allows a
  // comparison with the unsigned size.
  if (tool < 0 || static_cast<std::uint64_t>(tool) >= snapshot_.tools.size()) {
    return std::unexpected(
        PrinterError{PrinterError::Refused{400, fmt::format("Invalid tool: tool{}", tool)}});
  }
  snapshot_.tools[static_cast<std::size_t>(tool)].target_c = Reported{target_c};
  return {};
}

PrinterResult<void> FakePrinter::set_bed_target_c(double target_c) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kSetBedTargetC)) return std::unexpected(std::move(*failure));
  // The bed is optional in a snapshot, so a test can set one without a bed to get this refusal.
  if (!snapshot_.bed) {
    return std::unexpected(
        PrinterError{PrinterError::Refused{400, "Printer does not have a heated bed"}});
  }
  snapshot_.bed->target_c = Reported{target_c};
  return {};
}

PrinterResult<void> FakePrinter::set_fan_percent(double percent) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kSetFanPercent)) return std::unexpected(std::move(*failure));
  if (!fan_commandable_) {
    return std::unexpected(PrinterError{PrinterError::Unsupported{Adjustable::fan()}});
  }
  snapshot_.fan_percent = Reported{percent};
  return {};
}

PrinterResult<FileFacts> FakePrinter::file_facts(FileName file) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kFileFacts)) return std::unexpected(std::move(*failure));
  auto facts = find_file(file);
  if (!facts) return std::unexpected(std::move(facts.error()));
  // The first star opens the result, the second follows the pointer; the copy is made while the
  // lock is still held.
  return **facts;
}

PrinterResult<std::vector<FileFacts>> FakePrinter::printed_files() {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kPrintedFiles)) return std::unexpected(std::move(*failure));
  std::vector<FileFacts> listing;
  for (const auto& [name, facts] : files_) listing.push_back(facts);
  // The map yields files by name alone; sorting by origin first groups the files of one origin and
  // keeps names in order within it.
  std::ranges::sort(listing, {}, [](const FileFacts& f) { return std::tie(f.origin, f.name); });
  return listing;
}

PrinterResult<std::vector<ToolFilament>> FakePrinter::extruded_to(FileName file,
                                                                  std::uint64_t position_bytes) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin(Operation::kExtrudedTo)) return std::unexpected(std::move(*failure));
  auto facts = find_file(file);
  if (!facts) return std::unexpected(std::move(facts.error()));
  const FileFacts& f = **facts;
  // Both facts are needed: the size is the divisor below, so zero must not get through, and the
  // analysis supplies the lengths to scale.
  if (!f.filament || !f.size_bytes || *f.size_bytes <= 0) {
    return std::unexpected(PrinterError{PrinterError::Unreadable{
        fmt::format("{} has no size and analysis to extrude from", file.text())}});
  }
  // At 250 of 1000 bytes the fraction is 0.25, so a tool that uses 400 mm in the whole file has
  // fed 100 mm. A position past the end counts as the end.
  const double fraction =
      std::min(1.0, static_cast<double>(position_bytes) / static_cast<double>(*f.size_bytes));
  std::vector<ToolFilament> fed;
  for (const auto& tool : *f.filament) {
    const double length_mm = tool.length_mm * fraction;
    // Tools that have fed nothing are left out, so position 0 gives an empty list. Only the length
    // is scaled; the last member is left empty.
    if (length_mm > 0) fed.push_back(ToolFilament{tool.tool, length_mm, std::nullopt});
  }
  // The analysis may list tools in any order; the answer is by tool number.
  std::ranges::sort(fed, {}, &ToolFilament::tool);
  return fed;
}

}  // namespace halvora
