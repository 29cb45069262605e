// What writing one log line costs: the writer every line passes
// (log::one_line, as the journal line frames it) beside two baselines copied
// here, the character-by-character escaping it replaced and the writer
// before lines were escaped at all, which only split a message at its line
// feeds. Lines of 60, 150 and 2,000 bytes, plain or full of what must be
// escaped, each alone and with its write(2) to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "codec/escaping_baseline_testing.h"
#include "halvora-types/log.h"

namespace {

constexpr int kPriority = 4;  // a warning

// ---- the writers --------------------------------------------------------

// As the journal line frames it (halvora/journal.cc).
std::string current_writer(std::string_view message) {
  std::string written = fmt::format("<{}>", kPriority);
  halvora::log::append_one_line(written, message);
  written += '\n';
  return written;
}

// Baseline: the escaping as it was first written, each character decoded
// after a pass that finds the cut, appended one at a time.
std::string baseline_escaping_writer(std::string_view message) {
  return fmt::format(
      "<{}>{}\n", kPriority,
      codec::escaping_baseline::escaped(message, halvora::log::kLineCharacters, false, false));
}

// Baseline: the writer before lines were escaped, each line of the message
// after the priority.
std::string baseline_unescaped_writer(std::string_view text) {
  std::string written;
  written.reserve(text.size() + 8);
  for (;;) {
    const std::size_t end = text.find('\n');
    fmt::format_to(std::back_inserter(written), "<{}>{}\n", kPriority, text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return written;
}

// ---- the lines ----------------------------------------------------------

// `size` bytes of `pattern` over and over, cut back to whole characters.
std::string line_of(std::string_view pattern, std::size_t size) {
  std::string line;
  while (line.size() < size) line += pattern;
  line.resize(size);
  while ((static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
  if (static_cast<unsigned char>(line.back()) >= 0xC0) line.pop_back();
  return line;
}

constexpr std::string_view kPlain =
    "the printer at http://192.168.1.20:5000 did not answer within 10 s; the supervisor "
    "keeps watching and tries again. ";
// What an outside text may bring: line feeds, a journal priority, a tab,
// terminal controls, a line separator, a direction override, malformed bytes.
constexpr std::string_view kEscaped =
    "a\n<0>b\r\n\tc\x1b[31m\x7f\xe2\x80\xa8\xe2\x80\xae\xc2\x85\xff\xc3(";

using Writer = std::string (*)(std::string_view);

void run(benchmark::State& state, Writer writer, std::string line, bool written) {
  const int fd = written ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  if (written && fd < 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  for (auto _ : state) {
    std::string out = writer(line);
    if (written) benchmark::DoNotOptimize(::write(fd, out.data(), out.size()));
    benchmark::DoNotOptimize(out);
  }
  if (fd >= 0) ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const struct {
    const char* name;
    Writer writer;
  } writers[] = {
      {"current", current_writer},
      {"baseline_escaping", baseline_escaping_writer},
      {"baseline_unescaped", baseline_unescaped_writer},
  };
  const struct {
    const char* name;
    std::string_view pattern;
  } kinds[] = {{"plain", kPlain}, {"escaped", kEscaped}};
  for (const std::size_t size : {60, 150, 2000}) {
    for (const auto& kind : kinds) {
      for (const bool written : {false, true}) {
        for (const auto& w : writers) {
          const std::string name = fmt::format("{}/{}/{}{}", kind.name, size, w.name,
                                               written ? "/write" : "");
          benchmark::RegisterBenchmark(name.c_str(), run, w.writer, line_of(kind.pattern, size),
                                       written);
        }
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
