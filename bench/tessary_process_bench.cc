// The cost of one supervised job: the overhead of starting, waiting for and
// finishing a child that does nothing, and the throughput of reading a large
// output (100 MiB of 80-byte lines) into a capture; each beside its baseline,
// a bare posix_spawn and waitpid, and the same output read by popen.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
