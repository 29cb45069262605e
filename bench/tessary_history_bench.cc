// Appending one run to a history whose run index already holds many runs,
// at two index sizes four times apart. An append reads only what was
// indexed since its writer last looked, so its cost should not follow the
// index; reading the whole index, as every append once did, is measured
// beside it. And opening such a history: its time beside a plain read of the
// index, its peak memory beside that of the run ids it keeps.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codec/json.h"
#include "tessary-core/domain/history_record.h"
#include "tessary-core/io/history.h"

namespace {

namespace fs = std::filesystem;
using tessary::HistoryId;

HistoryId run_id(std::uint64_t n) {
  return *HistoryId::from_str(fmt::format("0190a6f2-7c3e-7a10-8b2c-{:012x}", n));
}

tessary::RunResult finished_run() {
  tessary::RunResult result;
  result.harness = "claude-code";
  result.harness_id = "claude-code";
  result.status = tessary::Status::kOk;
  result.exit_code = 0;
  result.duration_ms = 48213;
  result.text = "The first layer looks even; no stringing or warping seen on the bed camera.";
  return result;
}

std::string index_line(std::uint64_t n) {
  tessary::HistoryRunRecord run =
      tessary::HistoryRecord::from_result(
          tessary::HistoryContext{.history_id = run_id(n),
                                  .session = "turn-20260301T120000Z-4242",
                                  .name = "turn",
                                  .labels = {},
                                  .project = "/srv/halvora",
                                  .timestamp = "2026-03-01T12:00:00Z",
                                  .permission_mode = tessary::PermissionMode::kDefault,
                                  .model = "opus",
                                  .prompt = "Look at the print on the bed camera and report."},
          finished_run())
          .run;
  return codec::compact(
             tessary::HistoryIndexEntry{"srv-halvora/turn-20260301T120000Z-4242.jsonl", run}
                 .to_json()) +
         "\n";
}

// A history directory whose index holds `runs` entries; removed at the end.
class History {
 public:
  explicit History(std::int64_t runs) {
    std::string pattern = (fs::temp_directory_path() / "tessary-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "history");
    fs::create_directories(root_ / "work");
    std::ofstream index(root_ / "history" / tessary::history::kIndexFile, std::ios::binary);
    for (std::int64_t n = 0; n < runs; ++n) index << index_line(static_cast<std::uint64_t>(n));
    fs::permissions(root_ / "history", fs::perms::owner_all);
  }
  ~History() { fs::remove_all(root_); }

  fs::path dir() const { return root_ / "history"; }
  fs::path work() const { return root_ / "work"; }
  std::uintmax_t index_bytes() const { return fs::file_size(dir() / tessary::history::kIndexFile); }

 private:
  fs::path root_;
};

void BM_AppendRun(benchmark::State& state) {
  const History history(state.range(0));
  auto writer = tessary::HistoryWriter::open(history.dir(), history.work(), "turn", {});
  if (!writer) {
    state.SkipWithError(writer.error().message().c_str());
    return;
  }
  const tessary::RunResult result = finished_run();
  std::uint64_t next = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    auto appended = writer->append_with_id(run_id(next++), tessary::PermissionMode::kDefault,
                                           "opus", "Look at the print.", result);
    if (!appended) state.SkipWithError(appended.error().message().c_str());
  }
  state.counters["index_MiB"] = static_cast<double>(history.index_bytes()) / (1 << 20);
}

// What every append did before: the whole index read and its entries parsed.
void BM_ReadWholeIndex(benchmark::State& state) {
  const History history(state.range(0));
  std::ifstream in(history.dir() / tessary::history::kIndexFile, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) benchmark::DoNotOptimize(tessary::read_index_entries(bytes));
  state.counters["index_MiB"] = static_cast<double>(bytes.size()) / (1 << 20);
}

std::uint64_t resident_peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// The most memory `work` takes beyond what the process held before it, in
// MiB; measured in a child so that the peak is its alone.
template <class Work>
double peak_mib(Work work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // Once before measuring: a forked child faults the program's code in
    // again as it runs it, and that is not memory the work takes.
    work();
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
    const std::uint64_t before = resident_peak_kib();
    work();
    const double peak = static_cast<double>(resident_peak_kib() - before) / 1024;
    [[maybe_unused]] auto written = ::write(pipe_fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  double peak = -1;
  if (::read(pipe_fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return peak;
}

// The baseline of an open: the index read once, in blocks, and dropped.
// The block is made anew each time, as an open's is.
std::size_t plain_read(const fs::path& file) {
  std::vector<char> block(1 << 16);
  const int fd = ::open(file.c_str(), O_RDONLY);
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;) {
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

// Opening a history whose index holds many runs: its time beside a plain
// read of the index below, and its peak memory beside that of the run ids
// alone, packed, which is all an open needs to keep.
void BM_OpenHistory(benchmark::State& state) {
  const History history(state.range(0));
  for (auto _ : state) {
    auto writer = tessary::HistoryWriter::open(history.dir(), history.work(), "turn", {});
    if (!writer) state.SkipWithError(writer.error().message().c_str());
    benchmark::DoNotOptimize(writer);
  }
  const double open = peak_mib([&] {
    auto writer = tessary::HistoryWriter::open(history.dir(), history.work(), "turn", {});
    benchmark::DoNotOptimize(writer);
  });
  // The least the ids can take: their 16 bytes each, in one array of just
  // their number.
  const double ids = peak_mib([&] {
    std::vector<tessary::PackedHistoryId> kept;
    kept.reserve(static_cast<std::size_t>(state.range(0)));
    for (std::int64_t n = 0; n < state.range(0); ++n) {
      kept.push_back(tessary::PackedHistoryId::of(run_id(static_cast<std::uint64_t>(n))));
    }
    benchmark::DoNotOptimize(kept);
  });
  // An open and a plain read timed in turns, so that both meet the same load
  // on a shared machine; the median of their ratios.
  std::vector<double> ratios;
  for (int turn = 0; turn < 7; ++turn) {
    const auto start = std::chrono::steady_clock::now();
    {
      auto writer = tessary::HistoryWriter::open(history.dir(), history.work(), "turn", {});
      benchmark::DoNotOptimize(writer);
    }  // and closed, as in the loop above
    const auto opened = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(plain_read(history.dir() / tessary::history::kIndexFile));
    const auto read = std::chrono::steady_clock::now();
    ratios.push_back(std::chrono::duration<double>(opened - start) /
                     std::chrono::duration<double>(read - opened));
  }
  std::ranges::sort(ratios);
  state.counters["x_plain_read"] = ratios[ratios.size() / 2];
  // What only writing the ids' bytes to fresh memory costs here, beside the
  // plain read: on a virtual machine a page's first write can cost much.
  std::vector<double> fresh;
  for (int turn = 0; turn < 7; ++turn) {
    const std::size_t size = static_cast<std::size_t>(state.range(0)) * 16;
    const auto start = std::chrono::steady_clock::now();
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    for (std::size_t at = 0; at < size; at += 4096) static_cast<volatile char*>(pages)[at] = 1;
    ::munmap(pages, size);
    fresh.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::ranges::sort(fresh);
  state.counters["fresh_ids_ms"] = fresh[fresh.size() / 2];
  state.counters["index_MiB"] = static_cast<double>(history.index_bytes()) / (1 << 20);
  state.counters["peak_MiB"] = open;
  state.counters["ids_MiB"] = ids;
  state.counters["peak_x_ids"] = open / ids;
}

void BM_PlainReadIndex(benchmark::State& state) {
  const History history(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(plain_read(history.dir() / tessary::history::kIndexFile));
  }
  state.counters["index_MiB"] = static_cast<double>(history.index_bytes()) / (1 << 20);
}

BENCHMARK(BM_AppendRun)->Arg(20000)->Arg(80000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadWholeIndex)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenHistory)->Arg(80000)->Arg(320000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainReadIndex)->Arg(80000)->Arg(320000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
