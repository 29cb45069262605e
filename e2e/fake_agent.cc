// A stand-in for the agent tools that takes a supervision turn by a script
// instead of a model. Installed as `claude` in a directory put first on PATH,
// it answers as claude-code in its output formats (`--output-format json`,
// `stream-json` or `text`), with the assessment as `structured_output` when
// `--json-schema` is given, and keeps the session it was asked to `--resume`.
// Installed as `codex`, `qwen` or `opencode` beside it, it answers as that
// tool does headless (`codex exec --json`, `qwen --output-format
// stream-json`, `opencode run --format json`), in that tool's own words where
// the tool refuses: codex outside a git repository without
// `--skip-git-repo-check`, and each of the three when asked to resume a
// session it did not start (or has forgotten). Like the real tools, as qwen
// and opencode it first makes its directories in HOME, and fails when it
// cannot; as claude-code it reads the system text of
// `--append-system-prompt-file`, and fails when the file is not there.
//
// During its turn it runs the `halvora` commands its script names, with the
// HALVORA_SERVER and HALVORA_CREDENTIAL of its environment, and records each
// command's words, exit status and output.
//
// Environment:
//   HALVORA_FAKE_AGENT_SCRIPT   the script file; without one the agent runs
//                               nothing and answers that all is well
//   HALVORA_FAKE_AGENT_LOG      a JSON-lines file of what each turn did (each
//                               command's output, and the bytes of each file
//                               named on a "...path: /file" line of it, read
//                               inside the turn)
// A relative path in either is taken in the tool's own directory in HOME
// (`.claude`, `.codex`, `.qwen`, `.local/share/opencode`).
//   HALVORA_FAKE_AGENT_SINK     a test's Unix socket that keeps the script,
//                               the count of turns and the log instead (a
//                               turn's sandbox keeps nothing the tool writes
//                               in its home but its sign-in and its
//                               conversations), and takes the files a turn
//                               hands the test: `PROGRAM --put NAME` sends
//                               its standard input as NAME, PROGRAM being
//                               this one, `{agent}` in a script;
//                               `PROGRAM --sql DATABASE SQL` runs SQL there
//                               and prints each row, its columns apart by "|"
// The sessions codex, qwen and opencode started are kept as each keeps its
// conversations, one file a session, so that a later turn continues them.
//   HALVORA_FAKE_AGENT_HALVORA  the `halvora` program (else `halvora` on PATH)
//
// The script: one command per line, split into words as a shell would (quotes
// and backslashes). Turns are counted across runs; sections separated by a
// line "---" serve the first turn, the second, and so on, the last one every
// turn after. In a section:
//   context                      runs the context command the prompt names
//   pause --print-id {print_id} --actor {actor} --reason '...'
//                                runs `halvora` with these words; {print_id},
//                                {actor}, {session} and {server} are filled
//                                from the prompt and the environment
//   @summary TEXT, @why TEXT, @confidence low|medium|high,
//   @continue yes|no, @escalate yes|no
//                                set the assessment
//   @run PROGRAM ARGS...         runs PROGRAM itself (not `halvora`) with these
//                                words, slots filled, in the turn's environment
//                                ({agent} is this program)
//   @sleep MS                    waits
//   @await PATH                  waits until the file PATH exists (a minute at most)
//   @bound MS                    kills each later command that runs MS
//                                milliseconds (else a minute), as a client
//                                that gives up would
//   @text TEXT                   answers TEXT with no structured output
//   @usage IN OUT CACHE_READ CACHE_WRITE COST
//                                reports these tokens and this cost in USD in
//                                claude-code's result record (else 1200 in,
//                                80 out, no cache, $0.0123)
//   @usage none                  reports no usage and no cost, as a tool that
//                                reports none
//   @error TEXT                  answers an error result, as claude-code does
//                                when it is not signed in, and exits 1
//   @exit N                      exits at once with status N, answering nothing
//   @stderr TEXT                 writes TEXT to standard error, with \n, \r,
//                                \t, \0, \\ and \xHH read as the bytes they
//                                stand for (a hostile agent's words)
//   @flood                       writes lines without end on both streams, as a
//                                tool gone astray would, until it is stopped
//   @replay CASE N               prints what a real tool printed, the files
//                                CASE.stdout and CASE.stderr of
//                                tessary-core/testdata/agent-output (as the
//                                build copies them beside this program), and
//                                exits with status N
//   @did-commands N              adds N distinct command lines to what the
//                                answer says it did, none of them run (an agent
//                                that writes a long account of itself)
//   @forget                      (anywhere in the section) the tool has lost
//                                every session it started before this turn
//   # ...                        a comment
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "e2e/sink_client.h"
#include "halvora-supervisor-api/assessment.h"

namespace {

using codec::Value;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kCommandBound = std::chrono::seconds(60);

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

using halvora::e2e::ask_sink;

std::optional<std::string> argument(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::string(argv[i + 1]);
  }
  return std::nullopt;
}

bool has(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

std::string fresh_session_id() {
  std::random_device source;
  std::mt19937_64 bits((static_cast<std::uint64_t>(source()) << 32) ^ source() ^ ::getpid());
  const std::uint64_t a = bits(), b = bits();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFF,
                     0x8000 | ((b >> 48) & 0x3FFF), b & 0xFFFFFFFFFFFF);
}

// Words as a shell splits them: blanks separate, quotes group, a backslash
// takes the next character (inside double quotes only before `"`, `\`, `$`).
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      word +=
          line.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
      i = end == std::string_view::npos ? line.size() : end;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() &&
            (line[i + 1] == '"' || line[i + 1] == '\\' || line[i + 1] == '$')) {
          ++i;
        }
        word += line[i];
      }
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

// What the turn prompt tells the agent.
struct Prompted {
  std::optional<std::string> context_command;
  std::optional<std::string> actor;  // compact JSON
  std::optional<std::string> session;
  std::optional<std::string> print_id;
};

Prompted read_prompt(std::string_view prompt) {
  Prompted found;
  std::istringstream lines{std::string(prompt)};
  bool after_console = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (after_console && !found.context_command && !line.starts_with("--actor")) {
      found.context_command = line;
    }
    after_console = line == "```console";
    constexpr std::string_view kActor = "--actor '";
    if (line.starts_with(kActor) && line.ends_with('\'') && !found.actor) {
      found.actor = line.substr(kActor.size(), line.size() - kActor.size() - 1);
    }
  }
  if (found.actor) {
    if (auto actor = codec::parse(*found.actor)) {
      const Value* agent = actor->find("agent");
      const Value* name = agent ? agent->find("session_name") : nullptr;
      if (name && name->is_string()) found.session = std::string(name->as_string());
    }
  }
  // Sessions are named "print-{print id}" or "print-{print id}-{n}".
  constexpr std::size_t kIdLength = 36;
  if (found.session && found.session->starts_with("print-") &&
      found.session->size() >= 6 + kIdLength) {
    found.print_id = found.session->substr(6, kIdLength);
  }
  return found;
}

// This program, where /proc tells (a sandbox may have an empty one).
std::optional<std::string> this_program() {
  std::error_code error;
  const std::filesystem::path found = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return found.string();
}

std::string filled(std::string word, const Prompted& prompted) {
  const std::pair<std::string_view, std::optional<std::string>> slots[] = {
      {"{print_id}", prompted.print_id},
      {"{actor}", prompted.actor},
      {"{session}", prompted.session},
      {"{server}", env("HALVORA_SERVER")},
      {"{agent}", this_program()},
  };
  for (const auto& [token, value] : slots) {
    for (std::size_t at; (at = word.find(token)) != std::string::npos;) {
      word.replace(at, token.size(), value.value_or(""));
    }
  }
  return word;
}

class Log {
 public:
  explicit Log(std::optional<std::string> file) : file_(std::move(file)) {}

  void write(Value::Object entry) const {
    const std::string line = codec::compact(Value(std::move(entry))) + "\n";
    if (ask_sink("log\n" + line)) return;
    if (!file_) return;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(*file_).parent_path(), ignored);
    const int fd = ::open(file_->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

  // This run's turn number, counted from 0 across the runs sharing the log.
  std::int64_t next_turn() const {
    if (auto counted = ask_sink("turn\n")) return std::atoll(counted->c_str());
    if (!file_) return 0;
    const std::string counter = *file_ + ".turns";
    const int fd = ::open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    ::flock(fd, LOCK_EX);
    char buffer[32] = {};
    const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
    const std::int64_t turn = got > 0 ? std::atoll(buffer) : 0;
    const std::string next = std::to_string(turn + 1);
    (void)!::ftruncate(fd, 0);
    (void)!::pwrite(fd, next.data(), next.size(), 0);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return turn;
  }

 private:
  std::optional<std::string> file_;
};

struct Ran {
  std::vector<std::string> words;
  int status = 0;
  std::string out{};
  std::string err{};
};

Ran run(std::vector<std::string> words, std::chrono::milliseconds bound) {
  Ran ran{.words = words};
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ran.status = 127;
    ran.err = "no pipe for the command";
    return ran;
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvp(argv[0], argv.data());
    const std::string message =
        fmt::format("{} could not be started: {}\n", argv[0], std::strerror(errno));
    (void)!::write(2, message.data(), message.size());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  const auto deadline = Clock::now() + bound;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&ran.out, &ran.err};
  int open = 2;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ran.err += "\n(the fake agent killed the command: it ran past its bound)";
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return ran;
}

// The files a command's output names, as the agent would open them in its
// turn: each "...path: /file" line, with the file's bytes in hexadecimal and
// its permission bits, or why it could not be read.
Value files_named(const std::string& out) {
  Value::Array files;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": /");
    if (colon == std::string::npos || !line.substr(0, colon).ends_with("path")) continue;
    const std::string path = line.substr(colon + 2);
    Value::Object file{{"member", line.substr(0, colon)}, {"path", path}};
    struct stat info {};
    std::ifstream in(path, std::ios::binary);
    if (::stat(path.c_str(), &info) != 0 || !in) {
      file.insert_or_assign("error", std::string(std::strerror(errno)));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string hex;
      for (char c; in.get(c);) {
        hex.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        hex.push_back(kHex[static_cast<unsigned char>(c) & 0xf]);
      }
      file.insert_or_assign("hex", std::move(hex));
      file.insert_or_assign("mode", static_cast<std::int64_t>(info.st_mode & 07777));
    }
    files.push_back(Value(std::move(file)));
  }
  return Value(std::move(files));
}

std::vector<std::vector<std::string>> sections_of(const std::optional<std::string>& file) {
  std::vector<std::vector<std::string>> sections(1);
  std::optional<std::string> text = ask_sink("script\n");
  if (!text && file) {
    std::ifstream read(*file, std::ios::binary);
    text = std::string(std::istreambuf_iterator<char>(read), {});
  }
  if (!text) return sections;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "---") {
      sections.emplace_back();
    } else {
      sections.back().push_back(line);
    }
  }
  return sections;
}

// The words joined by spaces, as the agent would show the command it ran.
// The words as a shell line that runs them again, each quoted where it must be.
std::string shown(const std::vector<std::string>& words) {
  const auto plain = [](const std::string& word) {
    return !word.empty() && std::ranges::all_of(word, [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) ||
             std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
    });
  };
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    if (plain(word)) {
      text += word;
      continue;
    }
    text += '\'';
    for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

Value strings(const std::vector<std::string>& words) {
  Value::Array array;
  for (const std::string& word : words) array.push_back(word);
  return Value(std::move(array));
}

// What a turn reports it spent, as claude-code's result record says it.
struct Spent {
  std::uint64_t input = 1200;
  std::uint64_t output = 80;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  double cost_usd = 0.0123;
};

// The result record claude-code ends its output with; without `spent`, one
// of a tool that reports nothing of its usage.
Value result_record(const std::string& session_id, std::int64_t turn, std::string text,
                    bool is_error, std::optional<Value> structured, std::int64_t duration_ms,
                    const std::optional<Spent>& spent) {
  Value::Object record{
      {"type", "result"},
      {"subtype", "success"},
      {"is_error", is_error},
      {"duration_ms", duration_ms},
      {"duration_api_ms", 0},
      {"num_turns", turn + 1},
      {"result", std::move(text)},
      {"session_id", session_id},
      {"permission_denials", Value::Array{}},
  };
  if (spent) {
    record.insert_or_assign("total_cost_usd", spent->cost_usd);
    record.insert_or_assign("usage", Value::object({{"input_tokens", spent->input},
                                                    {"output_tokens", spent->output},
                                                    {"cache_creation_input_tokens", spent->cache_write},
                                                    {"cache_read_input_tokens", spent->cache_read}}));
  }
  if (structured) record.insert_or_assign("structured_output", std::move(*structured));
  return Value(std::move(record));
}

enum class Tool { kClaude, kCodex, kQwen, kOpencode };

Tool tool_named(std::string_view program) {
  const std::size_t slash = program.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? program : program.substr(slash + 1);
  if (name == "codex") return Tool::kCodex;
  if (name == "qwen") return Tool::kQwen;
  if (name == "opencode") return Tool::kOpencode;
  return Tool::kClaude;
}

std::string_view version_of(Tool tool) {
  switch (tool) {
    case Tool::kCodex: return "codex-cli 0.171.0";
    case Tool::kQwen: return "0.24.4";
    case Tool::kOpencode: return "1.19.5";
    case Tool::kClaude: break;
  }
  return "2.1.0 (Claude Code)";
}

std::string standard_input() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// How the tool was asked to run: its prompt, output format and the session
// to resume.
struct Invocation {
  std::string prompt;
  std::string format;
  std::optional<std::string> resume;
};

Invocation invocation_of(Tool tool, int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  Invocation invocation;
  switch (tool) {
    case Tool::kClaude:
      if (argument(argc, argv, "--input-format")) {
        invocation.prompt = standard_input();
      } else if (argc > 2 && std::string_view(argv[1]) == "-p" &&
                 !std::string_view(argv[2]).starts_with("--")) {
        invocation.prompt = argv[2];
      }
      invocation.format = argument(argc, argv, "--output-format").value_or("text");
      invocation.resume = argument(argc, argv, "--resume");
      break;
    case Tool::kCodex: {
      // codex exec [options] [resume [options] ID] (PROMPT | -) [options]
      invocation.format = has(argc, argv, "--json") ? "json" : "text";
      std::vector<std::string> positional;
      for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--sandbox" || word == "--model" || word == "-m" || word == "-c") {
          ++i;
        } else if (word == "-" || !word.starts_with("-")) {
          positional.push_back(word);
        }
      }
      if (!positional.empty() && positional.front() == "resume") {
        positional.erase(positional.begin());
        if (!positional.empty()) {
          invocation.resume = positional.front();
          positional.erase(positional.begin());
        }
      }
      if (!positional.empty()) {
        invocation.prompt = positional.back() == "-" ? standard_input() : positional.back();
      }
      break;
    }
    case Tool::kQwen:
      invocation.format = argument(argc, argv, "--output-format").value_or("text");
      invocation.resume = argument(argc, argv, "--resume");
      invocation.prompt = argument(argc, argv, "-p").value_or("");
      if (!has(argc, argv, "-p")) invocation.prompt = standard_input();
      break;
    case Tool::kOpencode:
      invocation.format = argument(argc, argv, "--format").value_or("default");
      invocation.resume = argument(argc, argv, "--session");
      invocation.prompt = standard_input();
      break;
  }
  return invocation;
}

// Whether `dir` or a directory above it holds a git repository.
bool in_git_repository(std::filesystem::path dir) {
  for (;;) {
    std::error_code error;
    if (std::filesystem::exists(dir / ".git", error)) return true;
    if (!dir.has_relative_path()) return false;
    dir = dir.parent_path();
  }
}

// What the tool says when asked to resume a session it does not know.
std::string unknown_session(Tool tool, const std::string& id) {
  switch (tool) {
    case Tool::kCodex:
      return fmt::format(
          "Error: thread/resume: thread/resume failed: no rollout found for thread id {} (code "
          "-32600)\n",
          id);
    case Tool::kQwen: return fmt::format("No saved session found with ID {}\n", id);
    case Tool::kOpencode: return "\x1b[91m\x1b[1mError: \x1b[0mSession not found\n";
    case Tool::kClaude: break;
  }
  return fmt::format("No conversation found with session ID: {}\n", id);
}

// The sessions this tool started, where the tool keeps its conversations:
// a file each in `.codex/sessions` and `.qwen/projects`, a row each of
// opencode's database.
class Sessions {
 public:
  explicit Sessions(Tool tool) {
    const std::string home = env("HOME").value_or(".");
    switch (tool) {
      case Tool::kCodex:
        dir_ = env("CODEX_HOME").value_or(home + "/.codex") + "/sessions/2026/01/01";
        prefix_ = "rollout-2026-01-01T00-00-00-";
        suffix_ = ".jsonl";
        break;
      case Tool::kQwen: dir_ = home + "/.qwen/projects/fake-agent/chats"; suffix_ = ".jsonl"; break;
      case Tool::kOpencode: database_ = home + "/.local/share/opencode/opencode.db"; break;
      case Tool::kClaude: break;
    }
  }

  bool knows(const std::string& id) const {
    if (!database_.empty()) return !query("SELECT id FROM session WHERE id = ?", id).empty();
    return !dir_.empty() && std::filesystem::exists(file(id));
  }
  void add(const std::string& id) const {
    if (!database_.empty()) (void)query("INSERT OR IGNORE INTO session (id) VALUES (?)", id);
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::create_directories(dir_, ignored);
    std::ofstream(file(id)) << "{\"id\":\"" << id << "\"}\n";
  }
  void forget() const {
    if (!database_.empty()) (void)query("DELETE FROM session WHERE ? IS NOT NULL", "all");
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

 private:
  std::string file(const std::string& id) const { return dir_ + "/" + prefix_ + id + suffix_; }
  // The first column of the rows `sql` gives with `word` bound, in a
  // database with opencode's session table.
  std::vector<std::string> query(const std::string& sql, const std::string& word) const {
    std::vector<std::string> rows;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(database_).parent_path(), ignored);
    sqlite3* db = nullptr;
    if (sqlite3_open(database_.c_str(), &db) != SQLITE_OK) {
      sqlite3_close(db);
      return rows;
    }
    // opencode's session rows with their own rules, and its saved approvals.
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS session (id text PRIMARY KEY, permission text);"
                 "CREATE TABLE IF NOT EXISTS permission (project_id text PRIMARY KEY, "
                 "time_created integer NOT NULL, time_updated integer NOT NULL, data text NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, word.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        rows.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
  }
  std::string database_;
  std::string dir_;
  std::string prefix_;
  std::string suffix_;
};

// A script's escapes as the bytes they stand for; anything else as it is.
std::string unescaped(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      bytes += text[i];
      continue;
    }
    const char c = text[++i];
    switch (c) {
      case 'n': bytes += '\n'; break;
      case 'r': bytes += '\r'; break;
      case 't': bytes += '\t'; break;
      case '0': bytes += '\0'; break;
      case 'x':
        if (i + 2 < text.size()) {
          bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
          i += 2;
          break;
        }
        [[fallthrough]];
      default: bytes += c;
    }
  }
  return bytes;
}

std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lines on standard output and error in turn until a write fails (the
// reader went) or the process is stopped.
[[noreturn]] void flood() {
  std::string lines;
  while (lines.size() < 65536) lines += "the fake agent floods its streams with this line\n";
  for (;;) {
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      if (::write(fd, lines.data(), lines.size()) < 0 && errno != EINTR) std::_Exit(1);
    }
  }
}

void print_line(const Value& value) { std::puts(codec::compact(value).c_str()); }

// The answer in codex's `exec --json` events.
void answer_as_codex(const std::string& session_id, const std::string& text) {
  print_line(Value::object({{"type", "thread.started"}, {"thread_id", session_id}}));
  print_line(Value::object({{"type", "turn.started"}}));
  print_line(Value::object(
      {{"type", "item.completed"},
       {"item", Value::object({{"id", "item_0"}, {"type", "agent_message"}, {"text", text}})}}));
  print_line(Value::object(
      {{"type", "turn.completed"},
       {"usage", Value::object({{"input_tokens", 1200},
                                {"cached_input_tokens", 0},
                                {"output_tokens", 80}})}}));
}

// The answer in qwen's stream-json records (json: the same records as one array).
void answer_as_qwen(const std::string& session_id, const std::string& text, bool one_array,
                    std::int64_t duration_ms) {
  const Value records[] = {
      Value::object({{"type", "system"},
                     {"subtype", "init"},
                     {"session_id", session_id},
                     {"model", "fake"},
                     {"tools", Value::array({"run_shell_command", "read_file"})}}),
      Value::object({{"type", "assistant"},
                     {"session_id", session_id},
                     {"message", Value::object({{"content", Value::array({Value::object(
                                                                 {{"type", "text"},
                                                                  {"text", text}})})}})}}),
      Value::object({{"type", "result"},
                     {"subtype", "success"},
                     {"session_id", session_id},
                     {"is_error", false},
                     {"duration_ms", duration_ms},
                     {"num_turns", 1},
                     {"result", text},
                     {"usage", Value::object({{"input_tokens", 1200}, {"output_tokens", 80}})}}),
  };
  if (one_array) {
    print_line(Value(Value::Array(std::begin(records), std::end(records))));
  } else {
    for (const Value& record : records) print_line(record);
  }
}

// The answer in opencode's `run --format json` events.
void answer_as_opencode(const std::string& session_id, const std::string& text) {
  print_line(Value::object({{"type", "step_start"},
                            {"sessionID", session_id},
                            {"part", Value::object({{"type", "step-start"}})}}));
  print_line(Value::object({{"type", "text"},
                            {"sessionID", session_id},
                            {"part", Value::object({{"type", "text"}, {"text", text}})}}));
  print_line(Value::object(
      {{"type", "step_finish"},
       {"sessionID", session_id},
       {"part", Value::object({{"type", "step-finish"},
                               {"tokens", Value::object({{"input", 1200}, {"output", 80}})},
                               {"cost", 0}})}}));
}

}  // namespace

// The directories the tool makes in HOME as it starts, as the real one does.
std::vector<std::string_view> own_directories(Tool tool) {
  switch (tool) {
    case Tool::kQwen: return {".qwen"};
    case Tool::kOpencode:
      return {".local/share/opencode", ".config/opencode", ".local/state/opencode",
              ".cache/opencode"};
    case Tool::kClaude:
    case Tool::kCodex: break;
  }
  return {};
}

// Makes them with their missing parents; where one cannot be made, why, in
// the words of the tools' runtime ("EROFS: read-only file system, mkdir ...").
std::optional<std::string> make_own_directories(Tool tool) {
  const std::string home = env("HOME").value_or(".");
  for (std::string_view entry : own_directories(tool)) {
    std::string at = home;
    for (const auto& part : std::filesystem::path(entry)) {
      at += "/" + part.string();
      if (::mkdir(at.c_str(), 0777) == 0 || errno == EEXIST) continue;
      const int error = errno;
      const char* code = error == EROFS    ? "EROFS"
                         : error == ENOENT ? "ENOENT"
                         : error == EACCES ? "EACCES"
                                           : "EIO";
      std::string words = std::strerror(error);
      std::ranges::transform(words, words.begin(), [](unsigned char c) { return std::tolower(c); });
      return fmt::format("{}: {}, mkdir '{}'", code, words, at);
    }
  }
  return std::nullopt;
}

// The system text claude-code was given: inline, or in the file it names,
// which must be there; the error in claude-code's words when it is not.
std::expected<std::optional<std::string>, std::string> system_text(int argc, char** argv) {
  if (auto text = argument(argc, argv, "--append-system-prompt")) return text;
  const auto file = argument(argc, argv, "--append-system-prompt-file");
  if (!file) return std::nullopt;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("Error: Append system prompt file not found: {}\n", *file));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The tool's own directory in HOME, where the files it keeps go.
std::optional<std::string> in_own_dir(Tool tool, std::optional<std::string> file) {
  if (!file || file->empty() || file->front() == '/') return file;
  const char* own = tool == Tool::kClaude  ? ".claude"
                    : tool == Tool::kCodex ? ".codex"
                    : tool == Tool::kQwen  ? ".qwen"
                                           : ".local/share/opencode";
  return env("HOME").value_or(".") + "/" + own + "/" + *file;
}

// What a turn does to a tool's database where the test has no sqlite3 program.
int run_sql(const char* database, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(database, &db) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", database, sqlite3_errmsg(db));
    sqlite3_close(db);
    return 1;
  }
  const auto print_row = [](void*, int columns, char** values, char**) {
    std::string line;
    for (int i = 0; i < columns; ++i) line += std::string(i > 0 ? "|" : "") + (values[i] ? values[i] : "");
    std::puts(line.c_str());
    return 0;
  };
  char* error = nullptr;
  const int status = sqlite3_exec(db, sql, print_row, nullptr, &error);
  if (status != SQLITE_OK) std::fprintf(stderr, "%s\n", error != nullptr ? error : "failed");
  sqlite3_free(error);
  sqlite3_close(db);
  return status == SQLITE_OK ? 0 : 1;
}

int main(int argc, char** argv) {
  const Tool tool = tool_named(argv[0]);
  if (argc == 3 && std::string_view(argv[1]) == "--put") {
    const std::string bytes = standard_input();
    return halvora::e2e::put_to_sink(argv[2], bytes) ? 0 : 1;
  }
  if (argc == 4 && std::string_view(argv[1]) == "--sql") return run_sql(argv[2], argv[3]);
  if (has(argc, argv, "--version")) {
    std::puts(std::string(version_of(tool)).c_str());
    return 0;
  }
  if (auto failed = make_own_directories(tool)) {
    std::fputs((*failed + "\n").c_str(), stderr);
    return 1;
  }
  const auto system = system_text(argc, argv);
  if (!system) {
    std::fputs(system.error().c_str(), stderr);
    return 1;
  }
  // Like the real tools, it does nothing to end with the server that started
  // it: the server sees to that, for the commands it runs too.
  const auto started = Clock::now();
  const Invocation invocation = invocation_of(tool, argc, argv);
  const std::string& prompt = invocation.prompt;
  const std::string& format = invocation.format;
  const bool native_schema = has(argc, argv, "--json-schema");
  const std::string halvora = env("HALVORA_FAKE_AGENT_HALVORA").value_or("halvora");
  const std::optional<std::string> log_file = in_own_dir(tool, env("HALVORA_FAKE_AGENT_LOG"));
  const Log log(log_file);
  const std::int64_t turn = log.next_turn();
  const Prompted prompted = read_prompt(prompt);
  const auto sections = sections_of(in_own_dir(tool, env("HALVORA_FAKE_AGENT_SCRIPT")));
  const auto& script =
      sections[std::min<std::size_t>(static_cast<std::size_t>(turn), sections.size() - 1)];
  const Sessions sessions(tool);
  const std::string fresh =
      tool == Tool::kOpencode ? "ses_" + fresh_session_id() : fresh_session_id();
  const std::string session_id = invocation.resume.value_or(fresh);

  std::vector<std::string> args(argv, argv + argc);
  Value::Object start{
      {"turn", turn},          {"event", "start"},
      {"argv", strings(args)}, {"session_id", session_id},
      {"prompt", prompt},      {"has_credential", env("HALVORA_CREDENTIAL").has_value()}};
  if (auto server = env("HALVORA_SERVER")) start.insert_or_assign("server", *server);
  if (prompted.print_id) start.insert_or_assign("print_id", *prompted.print_id);
  if (prompted.actor) start.insert_or_assign("actor", *prompted.actor);
  if (*system) start.insert_or_assign("system", **system);
  log.write(std::move(start));

  const auto refuse = [&](const std::string& words) {
    std::fputs(words.c_str(), stderr);
    log.write({{"turn", turn}, {"event", "exit"}, {"status", 1}, {"stderr", words}});
    return 1;
  };
  // codex says it reads its prompt before it checks the directory, and
  // after it found the session to resume.
  const bool reads_stdin = tool == Tool::kCodex && has(argc, argv, "-");
  const auto reading = [] { std::fputs("Reading additional input from stdin...\n", stderr); };
  if (reads_stdin && !invocation.resume) reading();
  if (tool == Tool::kCodex && !has(argc, argv, "--skip-git-repo-check") &&
      !in_git_repository(std::filesystem::current_path())) {
    return refuse("Not inside a trusted directory and --skip-git-repo-check was not specified.\n");
  }
  if (tool != Tool::kClaude) {
    if (std::ranges::any_of(script, [](const std::string& line) { return line == "@forget"; })) {
      sessions.forget();
    }
    if (invocation.resume && !sessions.knows(*invocation.resume)) {
      return refuse(unknown_session(tool, *invocation.resume));
    }
    // opencode makes the session's row before the model's first word.
    if (tool == Tool::kOpencode && !invocation.resume) sessions.add(session_id);
  }
  if (reads_stdin && invocation.resume) reading();

  halvora::AgentAssessment assessment{
      .summary = "the print looks fine",
      .confidence = halvora::Confidence::kMedium,
      .should_continue = true,
      .did = "",
      .why = "the fake agent's script said so",
      .escalating = false,
  };
  std::optional<std::string> plain_text;
  std::optional<std::string> error_text;
  std::optional<Spent> spent = Spent{};
  std::vector<Ran> done;
  std::chrono::milliseconds bound = kCommandBound;
  std::string said_done;
  for (const std::string& line : script) {
    const std::vector<std::string> words = words_of(line);
    if (words.empty() || words[0].starts_with("#") || words[0] == "@forget") continue;
    const std::string& head = words[0];
    const std::string rest = line.substr(std::min(line.size(), line.find(head) + head.size() + 1));
    if (head == "@summary") {
      assessment.summary = rest;
    } else if (head == "@why") {
      assessment.why = rest;
    } else if (head == "@confidence") {
      assessment.confidence = rest == "high"  ? halvora::Confidence::kHigh
                              : rest == "low" ? halvora::Confidence::kLow
                                              : halvora::Confidence::kMedium;
    } else if (head == "@continue") {
      assessment.should_continue = rest == "yes" || rest == "true";
    } else if (head == "@escalate") {
      assessment.escalating = rest == "yes" || rest == "true";
    } else if (head == "@sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(rest.c_str())));
    } else if (head == "@await") {
      const auto deadline = Clock::now() + kCommandBound;
      while (::access(rest.c_str(), F_OK) != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else if (head == "@bound") {
      bound = std::chrono::milliseconds(std::atoll(rest.c_str()));
    } else if (head == "@usage") {
      if (rest == "none") {
        spent.reset();
      } else {
        // IN OUT CACHE_READ CACHE_WRITE COST_USD
        std::istringstream figures(rest);
        Spent given;
        figures >> given.input >> given.output >> given.cache_read >> given.cache_write >>
            given.cost_usd;
        spent = given;
      }
    } else if (head == "@did-commands") {
      const long count = std::atol(rest.c_str());
      for (long i = 0; i < count; ++i) {
        said_done += fmt::format("{}`halvora fan --percent {}`", said_done.empty() ? "" : ", ", i);
      }
    } else if (head == "@text") {
      plain_text = rest;
    } else if (head == "@error") {
      error_text = rest;
    } else if (head == "@stderr") {
      const std::string bytes = unescaped(rest);
      (void)std::fwrite(bytes.data(), 1, bytes.size(), stderr);
      std::fflush(stderr);
    } else if (head == "@exit") {
      log.write({{"turn", turn}, {"event", "exit"}, {"status", std::atoi(rest.c_str())}});
      return std::atoi(rest.c_str());
    } else if (head == "@flood") {
      log.write({{"turn", turn}, {"event", "flood"}});
      flood();
    } else if (head == "@replay" && words.size() == 3) {
      // Copied into the build, which a turn's sandbox shows wherever it lies.
      const std::filesystem::path recorded = HALVORA_AGENT_OUTPUT_DIR;
      std::fputs(file_text(recorded / (words[1] + ".stdout")).c_str(), stdout);
      std::fputs(file_text(recorded / (words[1] + ".stderr")).c_str(), stderr);
      const int status = std::atoi(words[2].c_str());
      log.write({{"turn", turn}, {"event", "exit"}, {"status", status}, {"replayed", words[1]}});
      return status;
    } else {
      std::vector<std::string> command;
      const bool other_program = head == "@run" && words.size() > 1;
      if (other_program) {
        command.assign(words.begin() + 1, words.end());
      } else if (head == "context" && words.size() == 1 && prompted.context_command) {
        command = words_of(*prompted.context_command);
      } else {
        command = words;
        if (command[0] != "halvora") command.insert(command.begin(), "halvora");
      }
      for (std::string& word : command) word = filled(std::move(word), prompted);
      if (!other_program) command[0] = halvora;
      Ran ran = run(command, bound);
      if (!other_program) command[0] = "halvora";
      ran.words = command;
      log.write({{"turn", turn},
                 {"event", "command"},
                 {"command", strings(command)},
                 {"line", shown(command)},
                 {"status", ran.status},
                 {"stdout", ran.out},
                 {"stderr", ran.err},
                 {"files", files_named(ran.out)}});
      done.push_back(std::move(ran));
    }
  }
  std::string did = std::move(said_done);
  for (const Ran& ran : done) {
    did += fmt::format("{}ran `{}`, which exited {}", did.empty() ? "" : "; ", shown(ran.words),
                       ran.status);
  }
  assessment.did = did.empty() ? "nothing" : did;

  const Value answer = codec::to_value(assessment.to_json());
  const std::string answer_text = plain_text.value_or(error_text.value_or(codec::compact(answer)));
  std::optional<Value> structured;
  if (native_schema && !plain_text && !error_text) structured = answer;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  const Value result = result_record(session_id, turn, answer_text, error_text.has_value(),
                                     std::move(structured), elapsed, spent);
  log.write({{"turn", turn}, {"event", "answer"}, {"result", result}});
  if (tool != Tool::kClaude && tool != Tool::kOpencode && !invocation.resume) sessions.add(session_id);

  if (tool == Tool::kCodex && format == "json") {
    answer_as_codex(session_id, answer_text);
  } else if (tool == Tool::kQwen && format != "text") {
    answer_as_qwen(session_id, answer_text, format == "json", elapsed);
  } else if (tool == Tool::kOpencode && format == "json") {
    answer_as_opencode(session_id, answer_text);
  } else if (tool != Tool::kClaude) {
    std::puts(answer_text.c_str());
  } else if (format == "json") {
    std::puts(codec::compact(result).c_str());
  } else if (format == "stream-json") {
    std::puts(codec::compact(Value::object({{"type", "system"},
                                            {"subtype", "init"},
                                            {"session_id", session_id},
                                            {"model", "fake"},
                                            {"tools", Value::array({"Bash", "Read"})}}))
                  .c_str());
    // One message line holding one content block.
    const auto message = [&](std::string_view type, Value block) {
      std::puts(
          codec::compact(
              Value::object(
                  {{"type", type},
                   {"session_id", session_id},
                   {"message", Value::object({{"content", Value::array({std::move(block)})}})}}))
              .c_str());
    };
    for (std::size_t n = 0; n < done.size(); ++n) {
      const std::string id = fmt::format("toolu_{}", n + 1);
      message("assistant",
              Value::object({{"type", "tool_use"},
                             {"id", id},
                             {"name", "Bash"},
                             {"input", Value::object({{"command", shown(done[n].words)}})}}));
      message("user", Value::object({{"type", "tool_result"},
                                     {"tool_use_id", id},
                                     {"content", done[n].out},
                                     {"is_error", done[n].status != 0}}));
    }
    std::puts(codec::compact(result).c_str());
  } else {
    std::puts(answer_text.c_str());
  }
  std::fflush(stdout);
  return error_text ? 1 : 0;
}
