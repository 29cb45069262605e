// The library's one entry point: a supervised run of agent tools, from a
// request to its report.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "tessary-core/domain/events.h"
#include "tessary-core/domain/mode.h"
#include "tessary-core/domain/report.h"
#include "tessary-core/domain/run_report.h"
#include "tessary-core/errors.h"
#include "tessary-core/io/process.h"

namespace tessary {

struct ResumeRequest {
  std::string session_id;
  bool fork = false;
};

enum class BatchStrategy { kMinTokens };

// What to run. An empty or absent field takes its configuration key.
struct RunRequest {
  std::vector<std::string> harnesses = {};
  bool all = false;
  std::vector<std::string> exclude = {};
  std::vector<std::string> models = {};
  std::vector<std::string> prompts = {};
  std::vector<std::string> prompt_files = {};  // "-" is standard input
  std::optional<std::string> system = std::nullopt;
  std::optional<std::string> system_file = std::nullopt;
  std::optional<std::string> reasoning = std::nullopt;
  std::optional<PermissionMode> mode = std::nullopt;
  std::optional<std::uint64_t> timeout = std::nullopt;  // seconds; 0: no limit
  // Bytes kept of each stream of each job; past them the job is stopped.
  std::optional<std::uint64_t> output_cap = std::nullopt;  // none: kDefaultOutputCap
  std::optional<OutputFormat> output_format = std::nullopt;
  std::optional<bool> stream = std::nullopt;
  std::optional<std::filesystem::path> schema = std::nullopt;
  std::optional<std::uint32_t> schema_max_retries = std::nullopt;
  std::optional<std::size_t> max_parallel = std::nullopt;
  std::optional<RunMode> run_mode = std::nullopt;
  bool require_available = false;
  std::optional<bool> history = std::nullopt;
  std::optional<std::filesystem::path> history_dir = std::nullopt;
  std::vector<std::string> history_labels = {};
  std::optional<std::string> history_session = std::nullopt;
  std::vector<std::string> env = {};   // "KEY=VALUE"
  std::vector<std::string> bins = {};  // "ID=PATH"
  std::vector<std::string> extra_args = {};
  // Put before each job's command line as it starts: a program that runs
  // the rest of its arguments as a command (a sandbox, say). A tool server
  // that a controlled turn would start is not a job, so the two do not mix.
  std::vector<std::string> launch_prefix = {};
  // Where the files a launch hands its tool (a long system text) are made,
  // for a prefix that does not show the temporary directory; none: there.
  std::optional<std::filesystem::path> input_dir = std::nullopt;
  // What the launch prefix reads from its descriptor 3 (JobControls).
  std::optional<std::string> launch_input = std::nullopt;
  // The descriptors the launch prefix is passed and the user each job runs
  // as (JobControls).
  std::vector<int> launch_fds = {};
  std::optional<RunAs> run_as = std::nullopt;
  // Whose the files a launch hands its tool are, where the launch prefix
  // runs the tool as another user than the job's; none: the job's.
  std::optional<RunAs> input_owner = std::nullopt;
  // What each job's process does to itself before its program runs (JobControls).
  ChildConfinement confinement = {};
  // The variables of this process's environment each job inherits, before
  // the run's own assignments (JobControls); none: all of them.
  std::optional<std::vector<std::string>> env_inherited = std::nullopt;
  std::optional<std::filesystem::path> dir = std::nullopt;
  std::optional<std::filesystem::path> config = std::nullopt;
  bool no_config = false;
  std::optional<std::string> session = std::nullopt;
  std::optional<std::filesystem::path> session_dir = std::nullopt;
  std::optional<ResumeRequest> resume = std::nullopt;
  bool control = false;
  std::optional<BatchStrategy> batch_strategy = std::nullopt;
  bool permit_prompts = false;
  std::vector<std::string> mock_harnesses = {};
  std::optional<std::filesystem::path> mock_rules = std::nullopt;
  std::optional<std::filesystem::path> spy_file = std::nullopt;
  std::optional<std::filesystem::path> output_dir = std::nullopt;
  bool plan = false;
  bool events = false;
};

// Shown each tool-call event of a streamed run with the harness identity;
// answering true stops the run.
using EventObserver = std::function<bool(std::string_view identity, const ActionEvent& event)>;

// The caller's controls of one run.
struct RunControls {
  std::optional<std::string> version = std::nullopt;
  // Set from any thread to cancel every job of the run.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  EventObserver on_event = nullptr;
  bool handle_signals = false;
};

struct RunOutcome {
  RunReport report;
  std::optional<std::string> summary;  // present exactly when exit_code is not 0
  int exit_code = 0;
  bool streamed = false;
};

// Runs the request to its end on the calling thread. A harness that fails
// is a result; only a request that cannot be run is an error.
std::expected<RunOutcome, TessaryError> run_supervised(
    const RunRequest& request, RunControls controls,
    std::shared_ptr<ProcessSupervisor> supervisor = nullptr);

}  // namespace tessary

namespace tessary {

// Writes each result's standard output and error as "{stem}.stdout" and
// "{stem}.stderr", the stem being the registry id, or "{id}-{position}" when
// several results share the id.
std::expected<void, TessaryError> write_output_dir(const std::filesystem::path& dir,
                                                   std::span<const RunResult> results);

}  // namespace tessary
