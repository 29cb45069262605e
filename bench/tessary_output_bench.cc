// Throughput of reading an agent tool's output after a run: tool-call events,
// their timing replayed from arrival chunks, the final answer, and the usage,
// session and failure signals, over a large stream-json transcript built in
// memory (tool calls with their results, text, noise lines and one huge
// result line); and the time and peak memory of all of a run's readers over
// hostile output (an array of numbers that never closes) and over such a
// transcript, each at two sizes four times apart.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "codec/json.h"
#include "tessary-core/domain/events.h"
#include "tessary-core/domain/history.h"
#include "tessary-core/domain/normalize.h"
#include "tessary-core/domain/report.h"
#include "tessary-core/domain/timing.h"
#include "tessary-core/domain/usage.h"

namespace {

using codec::Node;
using tessary::OutputFormat;
using tessary::OutputObservation;

constexpr std::uint64_t kRunStartMs = 1772323200000;  // 2026-03-01, in ms

std::string line(const Node& node) { return codec::compact(node) + "\n"; }

Node message(const char* type, Node content) {
  return Node::object()
      .add("type", type)
      .add("message", Node::object().add("role", type).add("content", std::move(content)))
      .add("session_id", "179d33b7-fa72-4011-adfa-b2893fe34960");
}

std::string tool_output(std::mt19937_64& rng) {
  std::string out;
  const std::size_t lines = 5 + rng() % 60;
  for (std::size_t i = 0; i < lines; ++i) {
    out += "drwxr-xr-x  2 user user 4096 Mar  1 12:00 layer-" + std::to_string(rng() % 10000) +
           ".gcode \u2014 ok\n";
  }
  return out;
}

// One step: the model's text and a call, then the call's result.
std::string step(std::mt19937_64& rng, std::size_t i) {
  const std::string id = "toolu_" + std::to_string(i);
  Node use = Node::array();
  use.push(Node::object()
               .add("type", "text")
               .add("text", "Checking the print bed, step " + std::to_string(i) + "."));
  use.push(Node::object()
               .add("type", "tool_use")
               .add("id", id)
               .add("name", "Bash")
               .add("input", Node::object().add("command", "halvora print-status --json")));
  Node result = Node::object()
                    .add("type", "tool_result")
                    .add("tool_use_id", id)
                    .add("is_error", rng() % 20 == 0);
  if (i % 3 == 0) {
    Node parts = Node::array();
    parts.push(Node::object().add("type", "text").add("text", tool_output(rng)));
    result.add("content", std::move(parts));
  } else {
    result.add("content", tool_output(rng));
  }
  Node results = Node::array();
  results.push(std::move(result));
  std::string text =
      line(message("assistant", std::move(use))) + line(message("user", std::move(results)));
  if (i % 50 == 0) text += "warning: slow response from provider\n";
  return text;
}

std::string transcript(std::size_t steps) {
  std::mt19937_64 rng(20260301);
  std::string out = line(Node::object()
                             .add("type", "system")
                             .add("subtype", "init")
                             .add("session_id", "179d33b7-fa72-4011-adfa-b2893fe34960"));
  for (std::size_t i = 0; i < steps; ++i) out += step(rng, i);
  // One huge result line, as a tool that printed a whole file gives.
  Node huge = Node::array();
  huge.push(Node::object()
                .add("type", "tool_result")
                .add("tool_use_id", "toolu_0")
                .add("content", std::string(4 << 20, 'x')));
  out += line(message("user", std::move(huge)));
  out += line(Node::object()
                  .add("type", "result")
                  .add("result", "{\"summary\":\"print looks fine\",\"confidence\":0.9}")
                  .add("session_id", "179d33b7-fa72-4011-adfa-b2893fe34960")
                  .add("total_cost_usd", 1.25)
                  .add("usage", Node::object()
                                    .add("input_tokens", 120000)
                                    .add("output_tokens", 9000)
                                    .add("cache_read_input_tokens", 80000)));
  return out;
}

// About 57 MiB of transcript.
constexpr std::size_t kLargeSteps = 20000;

const std::string& large_transcript() {
  static const std::string text = transcript(kLargeSteps);
  return text;
}

// The transcript as it arrived: 64 KiB chunks, 2 ms apart.
const std::vector<OutputObservation>& observations() {
  static const std::vector<OutputObservation> chunks = [] {
    std::vector<OutputObservation> out;
    const std::string& text = large_transcript();
    constexpr std::size_t kChunk = 64 << 10;
    for (std::size_t at = 0, n = 0; at < text.size(); at += kChunk, ++n) {
      const std::uint64_t offset = n * 2;
      out.push_back(OutputObservation{offset, tessary::format_rfc3339_millis(kRunStartMs + offset),
                                      at, std::min(kChunk, text.size() - at)});
    }
    return out;
  }();
  return chunks;
}

void bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ExtractEvents(benchmark::State& state) {
  const std::string text = transcript(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto extraction = tessary::events::extract_events(text, OutputFormat::kStreamJson);
    benchmark::DoNotOptimize(extraction);
  }
  bytes(state, text.size());
}

void BM_ApplyTiming(benchmark::State& state) {
  const auto extraction =
      tessary::events::extract_events(large_transcript(), OutputFormat::kStreamJson);
  const std::vector<OutputObservation>& chunks = observations();
  for (auto _ : state) {
    std::vector<tessary::ActionEvent> events = extraction->events;
    auto summary =
        tessary::events::apply_timing(events, large_transcript(), chunks, tessary::Status::kOk,
                                      std::nullopt, tessary::NativeTrace::kNone, true);
    benchmark::DoNotOptimize(summary);
  }
  bytes(state, large_transcript().size());
}

// A stream cut off before its result line: every line is read looking for a
// result before the last message's text is taken.
void BM_ExtractText(benchmark::State& state) {
  const std::string& whole = large_transcript();
  const std::string_view cut(whole.data(), whole.rfind('\n', whole.size() - 2) + 1);
  for (auto _ : state) {
    auto text = tessary::normalize::extract(cut, OutputFormat::kStreamJson);
    benchmark::DoNotOptimize(text);
  }
  bytes(state, cut.size());
}

// Usage, session id, deferral and both failure classifiers, as one run's
// result reads them.
void BM_Signals(benchmark::State& state) {
  namespace signals = tessary::signals;
  const std::string& text = large_transcript();
  const auto family = tessary::HarnessFamily::kClaudeCode;
  for (auto _ : state) {
    benchmark::DoNotOptimize(signals::extract_usage(text));
    benchmark::DoNotOptimize(signals::extract_session(text));
    benchmark::DoNotOptimize(signals::detect_deferred_tool(text));
    benchmark::DoNotOptimize(signals::detect_harness_provider_failure(family, text));
    benchmark::DoNotOptimize(signals::classify_harness_failure(family, text, ""));
  }
  bytes(state, text.size());
}

// Every reader a finished run applies to its output.
void read_output(std::string_view text) {
  namespace signals = tessary::signals;
  const auto family = tessary::HarnessFamily::kClaudeCode;
  for (OutputFormat format : {OutputFormat::kJson, OutputFormat::kStreamJson}) {
    benchmark::DoNotOptimize(tessary::events::extract_events(text, format));
    benchmark::DoNotOptimize(tessary::normalize::extract(text, format));
  }
  benchmark::DoNotOptimize(signals::extract_usage(text));
  benchmark::DoNotOptimize(signals::extract_session(text));
  benchmark::DoNotOptimize(signals::detect_deferred_tool(text));
  benchmark::DoNotOptimize(signals::classify_harness_failure(family, text, ""));
}

std::uint64_t resident_peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// The most memory the readers take beyond the output itself, as a multiple
// of the output's size; measured in a child so that the peak is theirs.
double peak_over_size(const std::string& text) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::malloc_trim(0);  // freed memory would hide new allocations
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
    const std::uint64_t before = resident_peak_kib();
    read_output(text);
    const double ratio = static_cast<double>(resident_peak_kib() - before) * 1024 / text.size();
    [[maybe_unused]] auto written = ::write(pipe_fds[1], &ratio, sizeof ratio);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  double ratio = -1;
  if (::read(pipe_fds[0], &ratio, sizeof ratio) != sizeof ratio) ratio = -1;
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return ratio;
}

// Hostile output: megabytes of an array of numbers that never closes.
void BM_ReadUnterminatedArray(benchmark::State& state) {
  std::string text = "[";
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  text.reserve(size);
  while (text.size() + 2 <= size) text += "1,";
  const double peak = peak_over_size(text);
  for (auto _ : state) read_output(text);
  bytes(state, text.size());
  state.counters["peak_x"] = peak;
}

// An ordinary stream-json transcript of the same two sizes.
void BM_ReadTranscript(benchmark::State& state) {
  const std::string text = transcript(static_cast<std::size_t>(state.range(0)) * 330);
  const double peak = peak_over_size(text);
  for (auto _ : state) read_output(text);
  bytes(state, text.size());
  state.counters["peak_x"] = peak;
  state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

BENCHMARK(BM_ReadUnterminatedArray)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTranscript)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractEvents)->Arg(kLargeSteps / 4)->Arg(kLargeSteps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyTiming)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Signals)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
