// Starts commands in turn, one run of each after another, so that the
// machine's drift over the run falls on all of them alike; then gives each
// command's wall time (median and 90th percentile), its processor time and
// page faults, and its median as a multiple of the last command's, the
// baseline.
//
// usage: alternate <runs> <command> ... <baseline command>
// Each command is its words separated by spaces, a word with spaces in
// single quotes; its output is discarded. Its exit status is shown, marked
// "*" when runs ended with different statuses, so that a run that went
// another way is seen.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double wall_ms;
  double cpu_ms;
  long faults;
  int status;
};

// A command's words: separated by spaces, or quoted whole in single quotes
// as a shell would.
std::vector<std::string> words_of(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : command) {
    if (quoted) {
      if (c == '\'') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '\'') {
      quoted = in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

double ms(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

Sample run(std::vector<std::string>& words, const posix_spawn_file_actions_t& actions) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const auto began = std::chrono::steady_clock::now();
  pid_t child = -1;
  if (::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "alternate: %s could not be started\n", argv[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const auto ended = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(ended - began).count(),
          ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_minflt + usage.ru_majflt,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

// The command as shown: from its program's file name on.
std::string shown(const std::string& command) {
  const std::size_t program = command.rfind('/', command.find(' '));
  return program == std::string::npos ? command : command.substr(program + 1);
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: alternate <runs> <command> ... <baseline command>\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  if (runs < 1) {
    std::fprintf(stderr, "alternate: the number of runs must be a whole number from 1\n");
    return 2;
  }
  std::vector<std::string> commands(argv + 2, argv + argc);
  std::vector<std::vector<std::string>> words;
  for (const auto& command : commands) words.push_back(words_of(command));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::vector<Sample>> samples(commands.size());
  // A tenth as many runs again beforehand, unrecorded, to fill the caches.
  for (int i = -runs / 10; i < runs; ++i) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      const Sample sample = run(words[c], actions);
      if (i >= 0) samples[c].push_back(sample);
    }
  }
  struct Summary {
    double p50, p90, cpu, faults;
    int status;
    bool varied;
  };
  std::vector<Summary> summaries;
  for (const auto& taken : samples) {
    std::vector<double> wall;
    double cpu = 0, faults = 0;
    bool varied = false;
    for (const Sample& s : taken) {
      wall.push_back(s.wall_ms);
      cpu += s.cpu_ms;
      faults += s.faults;
      varied = varied || s.status != taken.front().status;
    }
    summaries.push_back({percentile(wall, 0.5), percentile(wall, 0.9), cpu / taken.size(),
                         faults / taken.size(), taken.front().status, varied});
  }
  std::printf("%-40s %9s %9s %9s %7s %5s %9s\n", "command", "p50 ms", "p90 ms", "cpu ms", "faults",
              "exit", "p50 ×base");
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const Summary& s = summaries[c];
    std::printf("%-40.40s %9.3f %9.3f %9.3f %7.1f %4d%s %9.2f\n", shown(commands[c]).c_str(), s.p50,
                s.p90, s.cpu, s.faults, s.status, s.varied ? "*" : " ", s.p50 / summaries.back().p50);
  }
  posix_spawn_file_actions_destroy(&actions);
  return 0;
}
