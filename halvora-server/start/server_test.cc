#include "halvora-server/start/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "halvora-core/core_testing.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-server/start/config_testing.h"
#include "halvora-server/http/gate_testing.h"
#include "halvora-store-sqlite/scratch.h"

namespace halvora_server {
namespace {

using namespace std::chrono_literals;
using halvora::test_support::eventually;
namespace http = boost::beast::http;

constexpr std::string_view kOperator = "operator-credential";

// A printer nobody reaches at start (unless told otherwise); later its reads
// can be held at gates: the printer wait's read of its state, and a request's
// or an observation pass's read of its job.
class HeldPrinter final : public halvora::FakePrinter {
 public:
  halvora::PrinterResult<halvora::PrinterSnapshot> snapshot() override {
    if (snapshots_++ == 0 && unreachable_at_start) {
      return std::unexpected(
          halvora::PrinterError{halvora::PrinterError::Unreachable{"connection refused"}});
    }
    if (hold_snapshots) snapshot_gate.wait();
    return FakePrinter::snapshot();
  }
  halvora::PrinterResult<halvora::JobSnapshot> job() override {
    if (hold_jobs) job_gate.wait();
    return FakePrinter::job();
  }

  std::atomic<bool> unreachable_at_start = true;
  std::atomic<bool> hold_snapshots = false;
  std::atomic<bool> hold_jobs = false;
  test_support::Gate snapshot_gate;
  test_support::Gate job_gate;

 private:
  std::atomic<int> snapshots_ = 0;
};

// The status of the answer to an operator's GET of `target`.
unsigned get_status(const boost::asio::ip::tcp::endpoint& server, std::string target) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect(server);
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "test");
  request.set(http::field::authorization, "Bearer " + std::string(kOperator));
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::beast::error_code error;
  http::read(socket, buffer, response, error);
  return error ? 0 : response.result_int();
}

// A stop that comes while the printer wait is inside a printer read does not
// wait for that read before the requests in flight: it answers them, then
// ends the wait, whose read's answer no longer starts the reconciliation.
TEST(RunningStop, ARequestInFlightIsAnsweredWhileThePrinterWaitIsInARead) {
  test_support::MinimalConfig files;
  halvora::ScratchStore scratch;
  // An open print the printer is still printing: the reconciliation, had
  // it run, would have adopted it.
  auto print = scratch->open_print(std::nullopt, "benchy.gcode");
  ASSERT_TRUE(print) << print.error().message();
  auto printer = std::make_shared<HeldPrinter>();
  printer->set_state(halvora::PrinterState::printing());
  printer->set_job(halvora::JobSnapshot{.file_name = "benchy.gcode",
                                        .state = halvora::PrinterState::printing()});
  printer->hold_snapshots = true;
  auto started = Server::start_with(
      files.parse("[api]\ncredential = \"" + std::string(kOperator) + "\"\n"), printer,
      scratch.stores(), {}, make_thread, {.interval = 1ms});
  ASSERT_TRUE(started) << started.error().message();
  Running& running = **started;
  // Opened before the server's end however the test ends, so that its stop
  // finds no read held.
  struct OpenAtEnd {
    HeldPrinter& printer;
    ~OpenAtEnd() {
      printer.snapshot_gate.open();
      printer.job_gate.open();
    }
  } open_at_end{*printer};
  ASSERT_TRUE(printer->snapshot_gate.wait_for_waiters(1)) << "the printer was not read again";

  printer->hold_jobs = true;
  std::atomic<unsigned> status = 0;
  std::thread request([&, at = running.bound_address()] { status = get_status(at, "/v1/prints"); });
  EXPECT_TRUE(printer->job_gate.wait_for_waiters(1)) << "the listing did not read the job";

  std::thread stopper([&] { running.stop(); });
  const bool reached_requests = eventually(
      [&] { return running.unfinished().starts_with("answering the requests in flight"); });
  // Whatever was seen, the gates open, so that nothing is left waiting.
  printer->job_gate.open();
  request.join();
  printer->snapshot_gate.open();
  stopper.join();

  EXPECT_TRUE(reached_requests) << "the stop waited for the printer read; left: "
                                << running.unfinished();
  EXPECT_EQ(status.load(), 200u);
  EXPECT_TRUE(running.unfinished().empty());
  auto events = scratch->history({.print_id = print->id});
  ASSERT_TRUE(events) << events.error().message();
  for (const auto& event : *events) {
    EXPECT_NE(event.body.kind.name(), "startup_reconciliation")
        << "the reconciliation ran after the stop: " << event.body.to_text();
  }
}

// Likewise the observation loop: a pass inside a printer read is waited
// for once the requests are answered, not before.
TEST(RunningStop, TheRequestsAreAnsweredBeforeTheObservationPassInAReadIsWaitedFor) {
  test_support::MinimalConfig files;
  halvora::ScratchStore scratch;
  auto print = scratch->open_print(std::nullopt, "benchy.gcode");
  ASSERT_TRUE(print) << print.error().message();
  auto printer = std::make_shared<HeldPrinter>();
  printer->unreachable_at_start = false;
  printer->set_state(halvora::PrinterState::printing());
  printer->set_job(halvora::JobSnapshot{.file_name = "benchy.gcode",
                                        .state = halvora::PrinterState::printing()});
  ServerConfig config = files.parse();
  config.observation_interval = std::chrono::seconds(1);
  auto started = Server::start_with(std::move(config), printer, scratch.stores());
  ASSERT_TRUE(started) << started.error().message();
  Running& running = **started;
  struct OpenAtEnd {
    HeldPrinter& printer;
    ~OpenAtEnd() { printer.job_gate.open(); }
  } open_at_end{*printer};
  printer->hold_jobs = true;
  ASSERT_TRUE(printer->job_gate.wait_for_waiters(1)) << "no observation pass read the job";

  const auto at = running.bound_address();
  std::thread stopper([&] { running.stop(); });
  // The server stops listening while the pass is still held: the stop did
  // not wait for the pass before it ended the requests' part.
  const bool stopped_listening = eventually([&] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(at, error);
    return error == boost::asio::error::connection_refused;
  });
  const std::string left = running.unfinished();
  printer->job_gate.open();
  stopper.join();
  EXPECT_TRUE(stopped_listening) << "the stop waited for the observation pass; left: " << left;
  EXPECT_TRUE(running.unfinished().empty());
}

// The stop ends the expiry thread and waits for it before it folds the log:
// no pass writes after the fold, and none outlives the process.
TEST(RunningStop, EndsTheExpiryThreadBeforeTheServersEnd) {
  test_support::MinimalConfig files;
  halvora::ScratchStore scratch;
  auto printer = std::make_shared<HeldPrinter>();
  printer->unreachable_at_start = false;
  auto started = Server::start_with(files.parse(), printer, scratch.stores());
  ASSERT_TRUE(started) << started.error().message();
  Running& running = **started;
  EXPECT_EQ(halvora::test_support::threads_named("halvora-expiry"), 1u);
  bool folded_with_expiry_running = true;
  running.fold_log_on_stop([&]() -> std::expected<void, std::string> {
    folded_with_expiry_running = halvora::test_support::threads_named("halvora-expiry") > 0;
    return {};
  });
  running.stop();
  EXPECT_FALSE(folded_with_expiry_running);
  EXPECT_EQ(halvora::test_support::threads_named("halvora-expiry"), 0u);
  EXPECT_TRUE(running.unfinished().empty());
}

// Refuses as std::thread does when a process or memory limit is reached.
std::thread refusing(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "pthread_create");
}

// At start-up a thread that cannot be started is a start error, not an abort.
TEST(StartUp, AThreadThatCannotBeStartedIsAStartError) {
  test_support::MinimalConfig files;
  ServerConfig config = files.parse();
  halvora::ScratchStore scratch;
  auto started = Server::start_with(std::move(config), std::make_shared<halvora::FakePrinter>(),
                                    scratch.stores(), {}, refusing);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), StartError::Kind::kThread);
  EXPECT_EQ(started.error().message(),
            "a thread of the server could not be started (pthread_create: Resource temporarily "
            "unavailable): raise the limit on processes or on memory of the user it runs as, or "
            "stop what else runs as that user");
}

}  // namespace
}  // namespace halvora_server
