/*
 * Tests the control listener over real Unix-domain sockets in temporary directories, and the
 * handle behind it without one, over a pipe or an HTTP endpoint that does not answer. The listener
 * tests bind a path, then check the answers clients get and what is left on disk; their handle has
 * nothing bound, so a well-formed interrupt is answered with "no active turn". The pipe tests give
 * the handle the write end, serve requests, feed it tool output through `advance` and compare the
 * bytes that came out. Those bytes are read to end of file, so the handle's end has to be closed
 * first.
 */
#include "tessary-core/io/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Goes through the same `to_line` as a real refusal, so tests compare wording and reason without
// spelling out the line's layout. Only the exact text "unsupported" selects kUnsupported; every
// other text gives kNoActiveTurn.
std::string refusal(std::string_view error, std::string_view reason) {
  return ControlResponse::refused(std::string(error), reason == "unsupported"
                                                          ? ControlReason::kUnsupported
                                                          : ControlReason::kNoActiveTurn)
      .to_line();
}

TEST(ControlListener, AnswersEachRequestWithOneLine) {
  TempDir dir;
  fs::path path;
  // Declared outside the block because the listener is destroyed at its end: the events are copied
  // out before that, and the missing socket file is checked after it.
  std::vector<ControlEvent> events;
  {
    auto listener =
        ControlListener::bind(dir.root() / "control" / "print-42.sock",
                              ControlMechanism::kClaudeControlRequest)
            .value();
    path = listener->path();
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    EXPECT_EQ(ask(path, "{\"v\":1,\"verb\":\"interrupt\"}\n"),
              refusal("unsupported control protocol version 1 (this tessary speaks v2)",
                      "unsupported"));
    // A bare newline and a client that sends no bytes at all get the same answer, so an empty
    // request is refused and not left waiting.
    EXPECT_EQ(ask(path, "\n"), refusal("empty control request", "unsupported"));
    EXPECT_EQ(ask(path, ""), refusal("empty control request", "unsupported"));
    // The bell travels as a six-character JSON escape, so the line itself holds no control
    // character and the refusal must come from looking at the decoded input.
    const std::string bell = ask(path, "{\"v\":2,\"verb\":\"interrupt\",\"input\":\"a\\u0007\"}\n");
    EXPECT_TRUE(bell.find("U+0007") != std::string::npos) << bell;
    EXPECT_TRUE(bell.find("\"reason\":\"unsupported\"") != std::string::npos) << bell;
    // 65536 spaces and the newline make 65537 bytes, one more than the limit named in the refusal.
    EXPECT_EQ(ask(path, std::string(65536, ' ') + "\n"),
              refusal("the control request is longer than 65536 bytes", "unsupported"));
    // Nothing is bound: no turn is in flight, and the handle records it.
    EXPECT_EQ(ask(path, "{\"v\":2,\"verb\":\"interrupt\"}\n"),
              refusal(kNoTurnInFlight, "no_active_turn"));
    events = listener->handle()->events();
  }
  // Six requests were sent but one event is left: the five refused for their form never reached
  // the handle's record.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].delivered);
  EXPECT_EQ(events[0].reason, ControlReason::kNoActiveTurn);
  EXPECT_EQ(events[0].at.size(), 20u);
  EXPECT_FALSE(fs::exists(path));
}

// A burst of clients connecting at once is queued, not refused: a client
// that does not retry would lose its interrupt.
TEST(ControlListener, ABurstOfClientsIsQueuedNotRefused) {
  TempDir dir;
  auto listener = ControlListener::bind(dir.root() / "burst.sock",
                                        ControlMechanism::kClaudeControlRequest)
                      .value();
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, listener->path().c_str(), sizeof address.sun_path - 1);
  // Keeps every connected client open to the end of the test, so no place is freed by a client
  // hanging up.
  std::vector<UniqueFd> clients;
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    // Non-blocking, so that a full accept queue makes `connect` fail at once and be counted. A
    // blocking socket would wait for room and hide it.
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_GE(client.get(), 0);
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ++refused;
      continue;
    }
    clients.push_back(std::move(client));
  }
  EXPECT_EQ(refused, 0);
}

TEST(ControlListener, LiveStaleAndForeignFilesAtThePath) {
  TempDir dir;
  const fs::path path = dir.root() / "control" / "s.sock";
  auto first = ControlListener::bind(path, ControlMechanism::kCodexAppServer).value();
  const auto second = ControlListener::bind(path, ControlMechanism::kCodexAppServer);
  ASSERT_FALSE(second);
  EXPECT_EQ(TessaryError::control_socket(path.string(), second.error()).message(),
            "could not open the control socket `" + path.string() +
                "`: another run is already listening on this session's control socket");
  // The first listener has to go before the next step: its destructor removes the socket file, and
  // the raw `::bind` below fails on a path that exists.
  first.reset();

  // A socket left by a run that was killed: nobody answers on it.
  {
    // Closing a Unix-domain socket does not unlink its file, so the end of this block leaves a
    // socket file that nobody listens on.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_TRUE(fs::exists(path));
  // The listener made here is a temporary, gone with its socket file by the end of the statement.
  EXPECT_TRUE(ControlListener::bind(path, ControlMechanism::kCodexAppServer));

  // An ordinary file with a socket's name: the bind must refuse it and leave it in place, where a
  // stale socket would be replaced.
  dir.file("control/notes.sock", "keep me");
  const auto foreign =
      ControlListener::bind(dir.root() / "control" / "notes.sock", ControlMechanism::kAcpCancel);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), make_error_code(ControlSocketError::kNotASocket));
  EXPECT_TRUE(fs::exists(dir.root() / "control" / "notes.sock"));
}

// A directory found at the socket's place is used only when it is already
// private, and never changed.
TEST(ControlListener, ChangesNoDirectoryItDidNotMake) {
  TempDir dir;
  // The modes are set with chmod because the umask can cut a mode given at creation. This
  // directory is not writable by others, so the bind through `link` can only be refused for the
  // link.
  const fs::path shared = dir.dir("shared");
  ::chmod(shared.c_str(), 0755);
  fs::create_directory_symlink(shared, dir.root() / "link");
  const fs::path own = dir.dir("own");
  ::chmod(own.c_str(), 0750);
  const fs::path open = dir.dir("open");
  ::chmod(open.c_str(), 0777);

  struct Case {
    fs::path socket;
    // Empty when the bind must succeed.
    std::optional<std::error_code> refusal;
  };
  const Case cases[] = {
      {dir.root() / "link" / "s.sock", make_error_code(FileFault::kLink)},
      {open / "s.sock", make_error_code(FileFault::kOpenToOthers)},
      {own / "s.sock", std::nullopt},
  };
  for (const Case& c : cases) {
    auto bound = ControlListener::bind(c.socket, ControlMechanism::kClaudeControlRequest);
    EXPECT_EQ(bound.has_value(), !c.refusal) << c.socket;
    // EXPECT_EQ above does not end the test, so both sides are checked again: `error()` may not be
    // called on a result that holds a value.
    if (c.refusal && !bound) {
      EXPECT_EQ(bound.error(), *c.refusal) << c.socket;
    }
  }
  struct stat st {};
  // Read back after all the binds: the accepted directory must still be 0750, not tightened to the
  // 0700 that a newly made one gets.
  for (const auto& [path, mode] : {std::pair{shared, 0755u}, {own, 0750u}, {open, 0777u}}) {
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
}

// A client that sends a byte now and then never holds up another, and its
// request ends at its deadline however it drips.
TEST(ControlListener, ASlowClientHoldsUpNoOneAndMeetsItsDeadline) {
  TempDir dir;
  auto listener =
      ControlListener::bind(dir.root() / "s.sock", ControlMechanism::kClaudeControlRequest).value();
  UniqueFd slow = connect_control(listener->path());
  ASSERT_GE(slow.get(), 0);
  // One byte and no newline: the request is begun but not complete, so its connection stays open
  // while the next client is served.
  ASSERT_TRUE(write_all(slow.get(), "{"));

  EXPECT_EQ(ask(listener->path(), "{\"v\":2,\"verb\":\"interrupt\"}\n"),
            refusal(kNoTurnInFlight, "no_active_turn"));
  pollfd answered = {slow.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&answered, 1, 0), 0);  // the slow one still has its turn

  // Limits this test, not the listener: without an answer the loop gives up after 30 seconds and
  // the last check fails.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each 200 ms without an answer sends one more byte. A timeout that started again with every
  // byte would never expire here, so only a deadline for the whole request can end it.
  // MSG_NOSIGNAL keeps a send to a closed connection from raising SIGPIPE.
  while (::poll(&answered, 1, 200) == 0 && std::chrono::steady_clock::now() < bound) {
    (void)::send(slow.get(), " ", 1, MSG_NOSIGNAL);
  }
  std::string answer;
  char buffer[4096];
  // MSG_DONTWAIT ends the loop once nothing is left to read, so a missing answer fails the check
  // below and does not hang the test.
  for (ssize_t n; (n = ::recv(slow.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_NE(answer.find("could not read the control request: "), std::string::npos) << answer;
}

// The handle over a pipe standing in for the tool's standard input.
class FramesHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = UniqueFd(fds[0]);
    handle_.bind(ControlHandle::Frames{});
    // The handle now owns the only write end, so closing it there is what gives the reader its end
    // of file.
    handle_.begin_turn(UniqueFd(fds[1]));
  }
  // Closes the input first, since `read` would otherwise block once the pipe is empty. This ends
  // the turn's input for good, and as nothing reads the pipe earlier, the frames written before
  // must fit in its buffer.
  std::string written() {
    handle_.close_stdin();
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_.get(), buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  ControlHandle handle_{ControlMechanism::kClaudeControlRequest};
  UniqueFd read_;
};

TEST_F(FramesHandle, InterruptsAndRedirection) {
  EXPECT_TRUE(handle_.serve({}).ok());
  EXPECT_TRUE(handle_.serve({"Print 43"}).ok());
  EXPECT_FALSE(handle_.advance("not json"));
  // A result object inside an array does not count as the end of a turn, nor does a line that is
  // not JSON.
  EXPECT_FALSE(handle_.advance(R"([{"type":"result"}])"));
  EXPECT_FALSE(handle_.advance(R"({"type":"result"})"));  // the redirection goes on
  EXPECT_TRUE(handle_.advance(R"({"type":"result"})"));   // and nothing follows it
  // Interrupts are numbered from 1 in the order served, and the new prompt follows both because it
  // is written only when the first result arrives. Reading the pipe closes it, which is why the
  // next request is refused; that refusal is recorded as the third event.
  EXPECT_EQ(written(), interrupt_frame("oh-control-1") + interrupt_frame("oh-control-2") +
                           prompt_frame("Print 43"));
  const auto refused = handle_.serve({"late"});
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(handle_.events().size(), 3u);
}

// The tool may answer the interrupt frame before `serve` has heard that its
// write went through; the turn's end must still find the redirection.
TEST(FramesHandleRace, ATurnEndingAsTheInterruptLandsCarriesTheRedirection) {
  const std::string interrupt = interrupt_frame("oh-control-1");
  // Repeats the race to meet many thread timings. Each round has a new pipe and handle, so the
  // frame's number is 1 every time.
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const UniqueFd tool_stdin(fds[0]);
    ControlHandle handle(ControlMechanism::kClaudeControlRequest);
    handle.bind(ControlHandle::Frames{});
    handle.begin_turn(UniqueFd(fds[1]));
    // Joined however the round ends, an assertion's early return included.
    std::jthread client([&] { EXPECT_TRUE(handle.serve({"Print 43"}).ok()); });
    std::string seen;
    char buffer[4096];
    // Stops as soon as the whole interrupt frame has arrived, when `serve` may not yet have
    // returned from its write. `advance` is called in that gap and must wait for the redirection
    // to settle.
    while (seen.size() < interrupt.size()) {
      const ssize_t n = ::read(tool_stdin.get(), buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_FALSE(handle.advance(R"({"type":"result"})")) << "round " << round;
    client.join();
    handle.close_stdin();
    for (ssize_t n; (n = ::read(tool_stdin.get(), buffer, sizeof buffer)) > 0;) {
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(seen, interrupt + prompt_frame("Print 43")) << "round " << round;
  }
}

// The newest request decides: the second interrupt carries no text and clears "Print 43", so the
// result leaves nothing to send and the input may close.
TEST_F(FramesHandle, APlainInterruptCancelsAPendingRedirection) {
  ASSERT_TRUE(handle_.serve({"Print 43"}).ok());
  ASSERT_TRUE(handle_.serve({}).ok());
  EXPECT_TRUE(handle_.advance(R"({"type":"result"})"));
}

TEST_F(FramesHandle, ReleaseDropsAnUndeliveredRedirectionWithAWarning) {
  ASSERT_TRUE(handle_.serve({"Print 43"}).ok());
  // Capturing starts after the request is served, so the text compared is what `release` alone
  // prints.
  testing::internal::CaptureStderr();
  handle_.release();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tessary: warning: the interrupted turn ended before its redirection could be "
            "delivered; the message was not carried to another candidate\n");
  EXPECT_FALSE(handle_.serve({}).ok());
}

TEST(HttpHandle, InterruptsReachOnlyAnAttachedTurn) {
  TempDir dir;
  ControlHandle handle(ControlMechanism::kClaudeControlRequest);
  handle.bind(ControlHandle::Http{ControlMechanism::kOpencodeHttp});
  EXPECT_EQ(handle.shape(), ControlMechanism::kOpencodeHttp);
  const std::string no_turn = refusal(kNoTurnInFlight, "no_active_turn");
  // A bound HTTP backend without an attached turn answers just as an unbound handle does.
  EXPECT_EQ(handle.serve({"Print 43"}).to_line(), no_turn);

  // A server that is gone: the interrupt fails and its redirection with it.
  const http_turn::HttpTurn gone{
      http::Dialect::kOpencode,
      http::Client(http::Endpoint{dir.root() / "gone.sock"}, std::chrono::seconds(5)),
      http::OpencodeTurn{*http::ResourceId::from("ses_1")}};
  // The endpoint names a socket file that the test never creates, so the turn is attached but the
  // interrupt cannot be delivered.
  handle.begin_http_turn(gone);
  const ControlResponse failed = handle.serve({"Print 43"});
  ASSERT_FALSE(failed.ok());
  const auto& refused = std::get<ControlResponse::Refused>(failed.answer);
  EXPECT_TRUE(refused.error.starts_with("could not deliver the interrupt to the control server: "))
      << refused.error;
  EXPECT_EQ(refused.reason, ControlReason::kNotRunning);
  // The failed interrupt must take its redirection along, or "Print 43" would be sent when some
  // later turn ends.
  EXPECT_EQ(handle.take_redirect(), std::nullopt);

  handle.end_http_turn();
  EXPECT_EQ(handle.serve({}).to_line(), no_turn);
  EXPECT_EQ(handle.events().size(), 3u);
}

}  // namespace
}  // namespace tessary
