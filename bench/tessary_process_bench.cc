// The cost of one supervised job: the overhead of starting, waiting for and
// finishing a child that does nothing, and the throughput of reading a large
// output (100 MiB of 80-byte lines) into a capture; each beside its baseline,
// a bare posix_spawn and waitpid, and the same output read by popen; and the
// peak memory of a job stopped at its output cap and of one that finished,
// of a whole supervised run of a tool stopped at the default cap, and of a
// turn's run of a tool writing on both streams at the turn's cap.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tessary-core/io/child_testing.h"
#include "tessary-core/io/run.h"
#include "tessary-core/io/runner.h"

namespace {

void BM_JobTrue(benchmark::State& state) {
  const tessary::Job job{.argv = {"/bin/true"}};
  const tessary::JobControls controls;
  for (auto _ : state) {
    tessary::Capture capture = tessary::run_job_supervised(job, controls);
    if (capture.status != tessary::Status::kOk) state.SkipWithError("job failed");
    benchmark::DoNotOptimize(capture);
  }
}
BENCHMARK(BM_JobTrue)->Unit(benchmark::kMicrosecond);

void BM_BaselineSpawnTrue(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BaselineSpawnTrue)->Unit(benchmark::kMicrosecond);

std::string output_script(std::int64_t bytes) {
  return "yes " + std::string(79, 'x') + " | head -c " + std::to_string(bytes);
}

void BM_JobReadsOutput(benchmark::State& state) {
  const std::int64_t bytes = std::int64_t{100} << 20;
  const tessary::Job job{.argv = {"/bin/sh", "-c", output_script(bytes)}};
  const tessary::JobControls controls;
  for (auto _ : state) {
    tessary::Capture capture = tessary::run_job_supervised(job, controls);
    if (capture.stdout_text.size() != static_cast<std::size_t>(bytes)) {
      state.SkipWithError("short output");
    }
    benchmark::DoNotOptimize(capture);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_JobReadsOutput)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BaselinePopenReadsOutput(benchmark::State& state) {
  const std::int64_t bytes = std::int64_t{100} << 20;
  const std::string script = output_script(bytes);
  for (auto _ : state) {
    FILE* pipe = ::popen(script.c_str(), "r");
    std::string out;
    char buffer[8192];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    if (out.size() != static_cast<std::size_t>(bytes)) state.SkipWithError("short output");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_BaselinePopenReadsOutput)->Unit(benchmark::kMillisecond)->Iterations(3);

// The most memory `work` takes beyond what the process held before it, in
// MiB, measured in a child; `work` gives the size of the output it kept.
double peak_mib(const std::function<std::size_t()>& work, std::size_t* output) {
  const tessary::Peak peak = tessary::peak_of(work);
  if (output != nullptr) *output = peak.kept;
  return peak.peak_mib < 0 ? -1 : peak.beyond_idle_mib();
}

double job_peak_mib(const tessary::Job& job, std::size_t* output) {
  return peak_mib(
      [&] { return tessary::run_job_supervised(job, tessary::JobControls()).stdout_text.size(); },
      output);
}

// A tool that writes without end, stopped at a 64 MiB cap: its peak beyond
// the baseline, which should stay under 96 MiB.
void BM_JobStoppedAtCapPeak(benchmark::State& state) {
  const std::uint64_t cap = std::uint64_t{64} << 20;
  tessary::Job job{.argv = {"yes", std::string(79, 'x')}};
  job.output_cap = cap;
  for (auto _ : state) {
    std::size_t output = 0;
    const double peak = job_peak_mib(job, &output);
    if (peak < 0 || output != cap) state.SkipWithError("the job was not stopped at its cap");
    state.counters["peak_mib"] = peak;
    state.counters["peak_x_cap"] = peak * (1 << 20) / static_cast<double>(cap);
  }
}
BENCHMARK(BM_JobStoppedAtCapPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

// The same tool's line never ending: one 64 MiB line up to the cap.
void BM_JobStoppedAtCapOneLinePeak(benchmark::State& state) {
  const std::uint64_t cap = std::uint64_t{64} << 20;
  tessary::Job job{.argv = {"/bin/sh", "-c", "tr '\\0' x < /dev/zero"}};
  job.output_cap = cap;
  for (auto _ : state) {
    std::size_t output = 0;
    const double peak = job_peak_mib(job, &output);
    if (peak < 0 || output != cap) state.SkipWithError("the job was not stopped at its cap");
    state.counters["peak_mib"] = peak;
    state.counters["peak_x_cap"] = peak * (1 << 20) / static_cast<double>(cap);
  }
}
BENCHMARK(BM_JobStoppedAtCapOneLinePeak)->Unit(benchmark::kMillisecond)->Iterations(1);

// A job that ends by itself after 100 MiB of lines: its peak as a multiple
// of its output, which should stay within 1.3.
void BM_JobFinishedPeak(benchmark::State& state) {
  const std::int64_t bytes = std::int64_t{100} << 20;
  const tessary::Job job{.argv = {"/bin/sh", "-c", output_script(bytes)}};
  for (auto _ : state) {
    std::size_t output = 0;
    const double peak = job_peak_mib(job, &output);
    if (peak < 0 || output != static_cast<std::size_t>(bytes)) state.SkipWithError("short output");
    state.counters["peak_mib"] = peak;
    state.counters["peak_x_output"] = peak * (1 << 20) / static_cast<double>(bytes);
  }
}
BENCHMARK(BM_JobFinishedPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

// 32 MiB without a newline, beside the same bytes read by popen.
void BM_JobReadsALongLine(benchmark::State& state) {
  const std::size_t bytes = std::size_t{32} << 20;
  const tessary::Job job{
      .argv = {"/bin/sh", "-c", "head -c " + std::to_string(bytes) + " /dev/zero"}};
  for (auto _ : state) {
    tessary::Capture capture = tessary::run_job_supervised(job, tessary::JobControls());
    if (capture.stdout_text.size() != bytes) state.SkipWithError("short output");
    benchmark::DoNotOptimize(capture);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JobReadsALongLine)->Unit(benchmark::kMillisecond)->Iterations(3);

// A whole supervised run, as a supervision turn makes it (a claude-code
// tool, its answer held to a schema), of a tool that writes lines without
// end, stopped at the default 256 MiB cap: its peak beyond the baseline
// against the cap, which should stay within 1.5.
// A supervision turn's run of a claude-code tool whose script is `body`, its
// answer held to a schema, in `dir`.
tessary::RunRequest turn_request(const std::filesystem::path& dir, const std::string& body) {
  const auto tool = dir / "claude";
  std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::ofstream(dir / "schema.json") << R"({"type":"object"})";
  tessary::RunRequest request;
  request.harnesses = {"claude-code"};
  request.prompts = {"watch the print"};
  request.bins = {"claude-code=" + tool.string()};
  request.schema = dir / "schema.json";
  request.schema_max_retries = 0;
  request.dir = dir;
  request.no_config = true;
  request.history = false;
  request.permit_prompts = true;
  request.mode = tessary::PermissionMode::kReadOnly;
  return request;
}

std::filesystem::path bench_dir() {
  char dir_name[] = "/tmp/tessary-run-bench-XXXXXX";
  if (::mkdtemp(dir_name) == nullptr) return {};
  return dir_name;
}

std::size_t run_kept(const tessary::RunRequest& request) {
  auto outcome = tessary::run_supervised(request, tessary::RunControls{});
  if (!outcome || outcome->report.results.size() != 1) return 0;
  return outcome->report.results[0].stdout_text.size();
}

void BM_RunSupervisedStoppedAtCapPeak(benchmark::State& state) {
  const std::filesystem::path dir = bench_dir();
  if (dir.empty()) state.SkipWithError("no temporary directory");
  const tessary::RunRequest request = turn_request(dir, "exec yes " + std::string(79, 'x'));
  const std::uint64_t cap = tessary::kDefaultOutputCap;
  for (auto _ : state) {
    std::size_t output = 0;
    const double peak = peak_mib([&] { return run_kept(request); }, &output);
    if (peak < 0 || output != cap) state.SkipWithError("the run was not stopped at its cap");
    state.counters["cap_mib"] = static_cast<double>(cap >> 20);
    state.counters["peak_mib"] = peak;
    state.counters["peak_x_cap"] = peak * (1 << 20) / static_cast<double>(cap);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RunSupervisedStoppedAtCapPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

// A supervision turn's agent writing without end on both streams, at the
// turn's 16 MiB cap: what the process held before it (idle) and the most it
// held during it, which should stay within idle plus three caps.
void BM_TurnWritingBothStreamsPeak(benchmark::State& state) {
  const std::filesystem::path dir = bench_dir();
  if (dir.empty()) state.SkipWithError("no temporary directory");
  const std::string line(79, 'x');
  tessary::RunRequest request = turn_request(dir, "yes " + line + " >&2 & exec yes " + line);
  const std::uint64_t cap = std::uint64_t{16} << 20;
  request.output_cap = cap;
  for (auto _ : state) {
    const tessary::Peak peak = tessary::peak_of([&] { return run_kept(request); });
    if (peak.peak_mib < 0 || peak.kept != cap) state.SkipWithError("the run was not stopped at its cap");
    state.counters["cap_mib"] = static_cast<double>(cap >> 20);
    state.counters["idle_mib"] = peak.idle_mib;
    state.counters["peak_mib"] = peak.peak_mib;
    state.counters["beyond_idle_x_cap"] = peak.beyond_idle_mib() * (1 << 20) / static_cast<double>(cap);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TurnWritingBothStreamsPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
