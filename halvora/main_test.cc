// The command as a process: its streams and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "halvora-octoprint/test_server.h"
#include "halvora-types/timestamp.h"
#include "halvora/parse.h"
#include "halvora/program.h"
#include "halvora/surface.h"
#include "tessary-core/io/test_support.h"

namespace halvora {
namespace {

using octoprint::testing::TestServer;
using octoprint::testing::answer;

// What one call left behind. `status` stays -1 when the process did not exit by itself, or when
// `answered_here` got no status; an exit status lies between 0 and 255, so -1 cannot be mistaken
// for one.
struct Ran {
  std::string out;
  std::string err;
  int status = -1;
};

// Each test has its own temporary directory, which holds the captured streams and serves as the
// child's configuration home. State that one run leaves there is seen by later runs of the same
// test, but not by other tests.
class MainTest : public ::testing::Test {
 protected:
  // Runs the command with `words`, the environment `env` and `input` on
  // standard input; standard output is closed when `close_out`.
  Ran run(std::vector<std::string> words, std::vector<std::string> env = {}, std::string_view input = "",
          bool close_out = false) {
    // The three stream files keep the same names from run to run. Each run overwrites them, so
    // what they hold is copied into `Ran` before returning.
    const auto in = dir_.file("in", input);
    const auto out = dir_.root() / "out";
    const auto err = dir_.root() / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // Closing descriptor 1 differs from sending it to a file: the child starts with no standard
    // output at all, and there is no file to read afterwards.
    if (close_out) {
      posix_spawn_file_actions_addclose(&actions, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The program's own path has to be `argv[0]`, since `main` drops the first word before
    // parsing. It goes in before the pointers below are taken, because inserting moves the strings
    // and would leave earlier pointers dangling.
    words.insert(words.begin(), program_.string());
    std::vector<char*> argv;
    // `argv` borrows the characters of `words`, which must stay unchanged until the child has been
    // spawned. The null pointer ends the list, as `posix_spawn` requires.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The child gets just the entries in `env`, not the test's own environment, so a
    // HALVORA_SERVER set on the developer's machine cannot reach it. This entry keeps its
    // configuration inside the temporary directory.
    env.push_back("XDG_CONFIG_HOME=" + (dir_.root() / "home").string());
    env.push_back("ASAN_OPTIONS=detect_leaks=1");
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = -1;
    // `posix_spawn` returns the error number itself, with 0 for success. An ASSERT would not
    // compile here, as the function returns a value.
    EXPECT_EQ(::posix_spawn(&child, program_.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Read after the wait, when the child has finished writing. A closed standard output left no
    // file from this run, so it is reported as empty and not read.
    Ran ran{close_out ? "" : tessary::read_file(out), tessary::read_file(err), -1};
    // A child ended by a signal keeps -1, so a crash fails even a test that expects an ordinary
    // failure status.
    if (WIFEXITED(status)) ran.status = WEXITSTATUS(status);
    return ran;
  }

  // Answers `words` as the program's `main` does, in this process, with its
  // streams caught: what the client answers itself gains nothing from a
  // process of its own, and each sanitizer-built one costs most of a second
  // to start. No status where the client would hand the call to the server
  // program.
  Ran answered_here(const std::vector<std::string>& words) {
    const auto out = dir_.root() / "here-out";
    const auto err = dir_.root() / "here-err";
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    // The flushes before this send the test's own buffered text to its real streams and not into
    // the capture. The pair after the call does the reverse: it moves the client's buffered text
    // into the files before the streams are put back.
    const int saved_out = ::dup(1);
    const int saved_err = ::dup(2);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // `dup2` returns the descriptor it filled, hence the comparisons with 1 and 2. The chain stops
    // at the first failure; if standard output was already redirected by then, the loop below
    // still restores it.
    const bool caught = saved_out >= 0 && saved_err >= 0 && out_fd >= 0 && err_fd >= 0 &&
                        ::dup2(out_fd, 1) == 1 && ::dup2(err_fd, 2) == 2;
    // Kept at once, since the flushes, `dup2` and `close` that follow may overwrite `errno`.
    const int error = caught ? 0 : errno;
    std::optional<int> status;
    // Skipped when the capture failed, so the client's text does not land in the test's own
    // output. An empty result is the point where `main` would call `hand_over`; here it becomes -1
    // instead.
    if (caught) status = program::run_client_call(parse::parse(words));
    (void)std::fflush(stdout);
    (void)std::fflush(stderr);
    // Restored before the expectation below, so that its failure message goes to the test's real
    // streams and not into a captured file.
    for (const auto& [saved, fd] : {std::pair{saved_out, 1}, std::pair{saved_err, 2}}) {
      if (saved >= 0) ::dup2(saved, fd);
    }
    // Descriptors 1 and 2 are restored and hold their own copies, so these four can go. The help
    // test calls this twice per command, and descriptors left open would pile up.
    for (const int fd : {saved_out, saved_err, out_fd, err_fd}) {
      if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(caught) << "the streams could not be caught: " << std::strerror(error);
    return Ran{tessary::read_file(out), tessary::read_file(err), status.value_or(-1)};
  }

  tessary::TempDir dir_;
  // The path is set at build time. It is an ordinary member, so a test can point `run` at another
  // copy of the program before calling it.
  std::filesystem::path program_ = HALVORA_BINARY;
};

// A call without words counts as asking for help: it ends with 0 and puts the usage on standard
// output, as the three spelled-out forms do.
TEST_F(MainTest, UsageAndVersion) {
  for (const auto& words : std::vector<std::vector<std::string>>{{}, {"-h"}, {"help"}, {"--help"}}) {
    const Ran ran = run(words);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, surface::usage());
    EXPECT_EQ(ran.err, "");
  }
  const Ran version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  // Written out in full here and not taken from `surface::version`, so a new version number has to
  // be changed in this line too.
  EXPECT_EQ(version.out, "halvora 0.7.0\n");
}

// Each command's help, asked either way, is its own and says it all:
// usage, parameters and an example, the credential commands' included.
TEST_F(MainTest, EveryCommandHasItsOwnHelp) {
  std::vector<std::string> names;
  for (const surface::Command& command : surface::table()) names.push_back(command.name);
  // Added by hand to cover the help for the credential commands as a group. It need not be in the
  // table: the checks on usage line and fields below run only where `surface::command` finds an
  // entry.
  names.push_back("credential");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::vector<std::string> asked = {"help"};
    std::vector<std::string> with_option;
    // Splits the name at its spaces. For `credential issue`, 16 characters, the pieces start at 0
    // and 11, and `at` then becomes 17 and ends the loop. `min` matters for the last word: `find`
    // gives `npos` there, and `npos + 1` would wrap to 0 and start over without end.
    for (std::size_t at = 0, space = 0; at <= name.size(); at = space + 1) {
      space = std::min(name.find(' ', at), name.size());
      asked.push_back(name.substr(at, space - at));
      with_option.push_back(name.substr(at, space - at));
    }
    with_option.push_back("--help");
    const Ran helped = answered_here(asked);
    EXPECT_EQ(helped.status, 0) << helped.err;
    EXPECT_EQ(helped.err, "");
    const Ran with = answered_here(with_option);
    EXPECT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(with.err, "");
    // With both forms shown to be equal, the checks that follow need to read just one of them.
    EXPECT_EQ(with.out, helped.out);
    for (std::string_view part : {"Usage:\n", "\nParameters:\n", "\nExample:\n  "}) {
      EXPECT_NE(helped.out.find(part), std::string::npos) << part << " in:\n" << helped.out;
    }
    const std::optional<surface::Command> command = surface::command(name);
    if (command) {
      EXPECT_NE(helped.out.find(command->usage_line()), std::string::npos) << helped.out;
      // Each field must have a line of its own that begins with its first spelling; other
      // spellings are not looked for.
      for (const surface::Field& field : command->fields) {
        EXPECT_NE(helped.out.find("\n  " + field.forms[0].text + " <"), std::string::npos)
            << field.name << " in:\n" << helped.out;
      }
    }
    // The example is a command line of this program, for this command.
    const std::string example = helped.out.substr(helped.out.rfind("Example:\n") + 9);
    EXPECT_NE(example.find("halvora " + (name == "credential" ? std::string("credential") : name)),
              std::string::npos)
        << example;
  }
  // The program itself answers as its call does here: an operation's help
  // asked either way, and the help of the commands the client otherwise
  // hands to the server program, which it answers itself.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"help", "status"}, {"set-fan-percent", "--help"}, {"sign-in", "--help"}, {"credential", "--help"}}) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(words, " ")));
    const Ran program = run(words);
    EXPECT_EQ(program.status, 0) << program.err;
    EXPECT_EQ(program.err, "");
    // Comparing a real process with the in-process answer is what lets the loop above do without a
    // process for each command.
    EXPECT_EQ(program.out, answered_here(words).out);
    EXPECT_NE(program.out.find("Usage:\n"), std::string::npos) << program.out;
  }
  // The example of an operation is taken as it stands.
  const std::string status = *surface::help("status");
  EXPECT_NE(status.find("\n  halvora status --print-id 01900000-0000-7000-8000-000000000000\n"),
            std::string::npos)
      << status;
  // The lines checked from here on cover an id, a fixed set of choices, a whole number and an
  // instant, with both required and optional parameters among them.
  EXPECT_NE(status.find("  --print-id <value>   required; an id, a version 7 UUID\n"), std::string::npos)
      << status;
  const std::string acknowledge = *surface::help("acknowledge-failure");
  EXPECT_NE(acknowledge.find("  --disposition <value>   required; `continue`, `watch` or `stop`, what the "
                             "acknowledgement asks for next\n"),
            std::string::npos)
      << acknowledge;
  const std::string turns = *surface::help("turns");
  EXPECT_NE(turns.find("  --limit <value>   optional; a whole number\n"), std::string::npos) << turns;
  EXPECT_NE(turns.find("  --since <value>   optional; an instant in RFC 3339 form"), std::string::npos)
      << turns;
}

TEST_F(MainTest, RefusedCommandLineWritesTheReasonAndWhereHelpIs) {
  // `--json` does not change the form of a refusal: the reason is still plain text on standard
  // error, and standard output stays empty for whatever reads it.
  const Ran ran = run({"bogus", "--json"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err,
            "halvora: `bogus` is not a command of this program.\n\n`halvora --help` lists the commands and "
            "what they take.\n");
  // A known command that lacks an option is answered with its own usage line and its own help,
  // where an unknown word gets a pointer to the whole list.
  const Ran missing = run({"resume", "--print-id", "p1", "--reason", "r"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "halvora: `resume` needs `--actor`, and this invocation carries none.\n\nUsage:\n"
            "  halvora resume --print-id <value> --actor <json> --reason <value>\n\n"
            "`halvora resume --help` says what each option takes.\n");
  // What the command line carries is quoted on the reason's one line.
  const Ran hostile = run({"bo\tgus\n<0>x\r"});
  // The tab, line feed and carriage return inside the word come out as two-character escapes, so
  // `<0>` cannot begin a line. The real line breaks in the expected text are the program's own,
  // between the reason and the hint.
  EXPECT_EQ(hostile.status, 2);
  EXPECT_EQ(hostile.err,
            "halvora: `bo\\tgus\\n<0>x\\r` is not a command of this program.\n\n`halvora --help` lists the "
            "commands and what they take.\n");
}

// The README's list of the agent's commands is `halvora --help`'s, line for
// line, without the local commands the agent has no use for.
TEST_F(MainTest, TheReadmesCopyOfTheUsageIsTheProgramsOwn) {
  const Ran ran = run({"--help"});
  ASSERT_EQ(ran.status, 0);
  const std::vector<surface::Command> table = surface::table();
  std::string from_program;
  // The 8 is the length of the heading with its two line feeds, so `at` begins on the first
  // command. The list ends at the first line that does not begin with two spaces and `halvora `.
  for (std::size_t at = ran.out.find("\nUsage:\n") + 8; at < ran.out.size();) {
    const std::size_t end = ran.out.find('\n', at);
    const std::string line = ran.out.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("  halvora ")) break;
    // A listed line has to equal a table entry's usage line exactly; one that matches none stops
    // the test, because the entry is dereferenced next.
    const auto command =
        std::ranges::find_if(table, [&](const surface::Command& c) { return line == c.usage_line(); });
    ASSERT_NE(command, table.end()) << line;
    // Entries without an `operation` are the local commands and are left out. `substr(2)` drops
    // the indent, which the README's block does not have.
    if (command->operation) from_program += line.substr(2) + "\n";
  }
  const std::string readme = tessary::read_file(std::filesystem::path(HALVORA_SOURCE_DIR) / "README.md");
  // This lead-in has to stand in the README to the letter, opening fence included. The copy is
  // then what lies between it and the next closing fence.
  constexpr std::string_view kLead = "From `halvora --help`:\n\n```\n";
  const std::size_t start = readme.find(kLead);
  ASSERT_NE(start, std::string::npos) << "the README no longer copies the usage";
  const std::size_t from = start + kLead.size();
  EXPECT_EQ(readme.substr(from, readme.find("```\n", from) - from), from_program);
}

TEST_F(MainTest, OperationStatuses) {
  // The answers are handed out in order: the first run below gets the 409 and the second the empty
  // list, so those two runs cannot change places.
  TestServer server({answer(409, R"({"error":"busy"})"), answer(200, R"({"prints":[]})")});
  const std::string address = "HALVORA_SERVER=127.0.0.1:" + std::to_string(server.endpoint().port);

  const Ran conflict = run({"status", "--print-id", "p1"}, {address, "HALVORA_CREDENTIAL=c"});
  EXPECT_EQ(conflict.status, 5);
  EXPECT_EQ(conflict.out, "");
  // A conflict that carries no policy decision is told in its own words, once.
  EXPECT_EQ(conflict.err, "halvora: the supervisor answered 409: busy\n");

  // With standard output closed the call still ends with 0 and says nothing on standard error:
  // output nobody can receive does not count as a failure.
  const Ran closed_out = run({"prints", "--json"}, {address}, "", true);
  EXPECT_EQ(closed_out.status, 0);
  EXPECT_EQ(closed_out.err, "");

  const auto empty = dir_.file("empty.toml", "");
  // Neither the environment nor the empty file names a server, so the call ends as a local
  // failure, 4, and not as an unreachable server, 3.
  const Ran unconfigured = run({"prints", "--config", empty.string()});
  EXPECT_EQ(unconfigured.status, 4);
  EXPECT_TRUE(unconfigured.err.starts_with("halvora: this program has no supervisor to talk to")) << unconfigured.err;

  std::uint16_t free_port = 0;
  {
    // The server ends with this block but its port number is kept. Nothing listens there
    // afterwards, so the next connection is refused.
    TestServer gone({});
    free_port = gone.endpoint().port;
  }
  const Ran unreachable = run({"prints"}, {"HALVORA_SERVER=127.0.0.1:" + std::to_string(free_port)});
  EXPECT_EQ(unreachable.status, 3);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_EQ(unreachable.err,
            fmt::format("halvora: nothing answered at http://127.0.0.1:{}: the connection was refused. Start the "
                        "supervisor there with `systemctl enable --now halvora` where the package is installed, "
                        "else `halvora server --config <path>`, or point this program at the address it is "
                        "answering on\n",
                        free_port));
}

TEST_F(MainTest, ServerThatCannotLoadItsConfigurationWillNotStart) {
  // 10 is not among the values of `exit_status`: it is the server program's own status, and it
  // reaches the caller unchanged.
  const Ran ran = run({"server", "--config", (dir_.root() / "missing.toml").string()});
  // Only the operator can mend it: the status the unit does not restart on.
  EXPECT_EQ(ran.status, 10);
  EXPECT_EQ(ran.out, "");
  // Its one line starts with the instant, as every line of the server does.
  const std::size_t space = ran.err.find(' ');
  // Without a space the two `substr` calls below would both take the whole text, so the test stops
  // here.
  ASSERT_NE(space, std::string::npos) << ran.err;
  EXPECT_TRUE(Timestamp::from_str(ran.err.substr(0, space))) << ran.err;
  EXPECT_TRUE(ran.err.substr(space + 1).starts_with("halvora will not start: ")) << ran.err;
  EXPECT_EQ(ran.err.find("halvora is serving on"), std::string::npos) << ran.err;
}

// The client alone, without the server program beside it: the commands that
// need that program say where it was looked for; the others run.
TEST_F(MainTest, WithoutTheServerProgramBesideItTheClientSaysWhereItLooked) {
  const auto alone = dir_.root() / "alone";
  std::filesystem::create_directory(alone);
  // From here on `run` starts the copy, whose directory holds no `halvora-server`.
  program_ = alone / "halvora";
  std::filesystem::copy_file(HALVORA_BINARY, program_);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"server", "--config", "x.toml"}, {"sign-in", "--config", "x.toml"}}) {
    const Ran ran = run(words);
    EXPECT_EQ(ran.status, 4) << words[0];
    EXPECT_EQ(ran.out, "");
    // The path named is the one beside the copy, which shows that the search follows the running
    // program's location and not where it was built.
    EXPECT_EQ(ran.err, fmt::format("halvora: the server program {} could not be started: No such file "
                                   "or directory. `halvora server` and `halvora sign-in` run it; "
                                   "install it beside `halvora`, as the README's installation shows.\n",
                                   (alone / "halvora-server").string()));
  }
  // These two calls are answered by the client itself, so the absent server program makes no
  // difference to them.
  const Ran version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, surface::version());
  EXPECT_EQ(run({"credential", "verifier"}, {}, "abc\n").status, 0);
}

TEST_F(MainTest, CredentialCommands) {
  const Ran issued = run({"credential", "issue"});
  EXPECT_EQ(issued.status, 0) << issued.err;
  EXPECT_TRUE(issued.out.starts_with("api.credential_verifier = \"sha256:")) << issued.out;
  // The same call again is refused, because both runs share one configuration home and the first
  // has already issued a credential there. The order of the two matters.
  const Ran again = run({"credential", "issue"});
  EXPECT_EQ(again.status, 4);
  EXPECT_TRUE(again.err.ends_with("once the server is given the new verifier\n")) << again.err;

  // The expected digest is the well-known SHA-256 of `abc`, so the line feed that ends the input
  // is not hashed.
  const Ran verified = run({"credential", "verifier", "--json"}, {}, "abc\n");
  EXPECT_EQ(verified.status, 0);
  EXPECT_EQ(verified.out,
            "{\n  \"credential_verifier\": "
            "\"sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\n}\n");
  // Input of nothing but white space is no credential: it is refused with 2, like a bad command
  // line.
  EXPECT_EQ(run({"credential", "verifier"}, {}, "\t\n").status, 2);
}


TEST_F(MainTest, SignInRunsTheLoginAndPassesItsStatusOn) {
  // Not created here. `canonical` below fails on a path that does not exist, so sign-in itself has
  // to make the directory.
  const auto state = dir_.root() / "state";
  // A key the server itself would refuse does not stop sign-in.
  const auto config = dir_.file("config.toml", "state_dir = \"" + state.string() +
                                                   "\"\nunknown_key = 1\n[supervisor]\nharness = \" codex \"\n");
  const auto bin = dir_.dir("bin");
  // Stands in for the real tool: it records its working directory, CODEX_HOME and arguments in
  // `ran`, then either interrupts itself or exits with the number in FAKE. The spaces around `
  // codex ` in the configuration must not keep it from being found.
  dir_.file("bin/codex",
            "#!/bin/sh\n"
            "echo \"$(pwd) $CODEX_HOME $*\" > \"$CODEX_HOME/ran\"\n"
            "[ \"$FAKE\" = interrupt ] && kill -INT $$\n"
            "exit \"$FAKE\"\n",
            0755);
  struct Case {
    std::string fake;
    int status;
  };
  // An interrupted login has no exit status of its own and is reported in the shell's manner, 128
  // plus the signal's number: SIGINT is 2, which gives 130.
  for (const Case& c : {Case{"0", 0}, Case{"3", 3}, Case{"interrupt", 130}}) {
    const Ran ran = run({"sign-in", "--config", config.string()}, {"PATH=" + bin.string(), "FAKE=" + c.fake});
    // Resolved after the run, when the directory exists. `canonical` follows links, so the path
    // still matches if the temporary directory is reached through one.
    const auto tool_dir = std::filesystem::canonical(state) / "harness" / "codex";
    EXPECT_EQ(ran.status, c.status) << c.fake << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "halvora: signing codex in with `codex login --device-auth`, keeping its sign-in in " +
                           tool_dir.string() + "\n");
    // The path appears twice because the tool must run inside its directory and also be given it
    // as CODEX_HOME.
    EXPECT_EQ(tessary::read_file(tool_dir / "ran"),
              tool_dir.string() + " " + tool_dir.string() + " login --device-auth\n");
  }
  const auto tool_dir = std::filesystem::canonical(state) / "harness" / "codex";
  struct stat status {};
  ASSERT_EQ(::stat(tool_dir.c_str(), &status), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so the mode must be
  // exactly 0700: access for the owner and for no one else. The parent directory is held to the
  // same.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(tool_dir.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST_F(MainTest, SignInRefusalsEndWithStatusFour) {
  const auto state = dir_.root() / "state";
  const auto goose = dir_.file("goose.toml", "state_dir = \"" + state.string() + "\"\n[supervisor]\nharness = \"goose\"\n");
  const auto bare = dir_.file("bare.toml", "state_dir = \"" + state.string() + "\"\n");
  const auto codex = dir_.file("codex.toml", "state_dir = \"" + state.string() + "\"\n[supervisor]\nharness = \"codex\"\n");
  // This directory is not created, so looking for `codex` on the PATH ends with "No such file or
  // directory".
  const std::string empty_path = "PATH=" + (dir_.root() / "empty-bin").string();
  struct Case {
    std::filesystem::path config;
    std::string err_start;
    std::string err_end;
  };
  // Three ways to be refused: a harness this command does not sign in, no harness named at all,
  // and one whose program is not installed. In the last, the announcement comes first and the
  // failure follows on a line of its own.
  const Case cases[] = {
      {goose, "halvora: `supervisor.harness` in " + goose.string() + " is `goose`",
       "sign `goose` in for the service's user by its own means.\n"},
      {bare, "halvora: the configuration field `supervisor.harness` cannot be accepted: ",
       ". Signing in reads `state_dir` and `supervisor.harness` from the server's own configuration; name it with "
       "`--config`.\n"},
      {codex, "halvora: signing codex in with `codex login --device-auth`",
       "halvora: `codex` could not be run: No such file or directory. Install the codex harness where this user's "
       "PATH finds it, then sign in again.\n"},
  };
  for (const Case& c : cases) {
    const Ran ran = run({"sign-in", "--config", c.config.string()}, {empty_path});
    EXPECT_EQ(ran.status, 4) << c.config;
    // Just the start and the end are compared, which leaves the wording between them free to
    // change.
    EXPECT_TRUE(ran.err.starts_with(c.err_start)) << ran.err;
    EXPECT_TRUE(ran.err.ends_with(c.err_end)) << ran.err;
  }
}

}  // namespace
}  // namespace halvora
