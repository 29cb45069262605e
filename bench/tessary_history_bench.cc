// Appending one run to a history whose run index already holds many runs,
// at two index sizes four times apart. An append reads only what was
// indexed since its writer last looked, so its cost should not follow the
// index; reading the whole index, as every append once did, is measured
// beside it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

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

BENCHMARK(BM_AppendRun)->Arg(20000)->Arg(80000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadWholeIndex)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
