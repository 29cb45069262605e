/*
 * Turns the server's state into sd_notify messages and proves that it still answers by sending it
 * an HTTP request over a socket. The probe given to Watchdog runs on a thread of its own, and
 * systemd's timer is reset after each one that passes. The owner's threads reach that loop through
 * two flags under one mutex, with a condition variable to cut its wait short.
 */
#include "halvora/service.h"

#include <netinet/in.h>
#include <systemd/sd-daemon.h>

#include <array>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "halvora-types/log.h"
#include "sockets/socket.h"

namespace halvora::service {
namespace {

// The 0 keeps NOTIFY_SOCKET in the environment, so that later calls still find it. Assignments in
// `state` are separated by line breaks, so a status text has to be a single line.
void tell(const std::string& state) {
  // A service manager that does not listen changes nothing of the server's work.
  (void)::sd_notify(0, state.c_str());
}

}  // namespace

void ready(std::string_view status) { tell(fmt::format("READY=1\nSTATUS={}", status)); }

void status(std::string_view status) { tell(fmt::format("STATUS={}", status)); }

void stopping() { tell("STOPPING=1\nSTATUS=stopping"); }

void refused(std::string_view status) { tell(fmt::format("STATUS={}", status)); }

void alive() { tell("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> watchdog_interval() {
  std::uint64_t usec = 0;
  // Zero means no watchdog is asked of this process, a negative result an error; both give no
  // interval. The value is in microseconds: 30 s arrives as 30000000.
  if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

std::expected<void, std::string> answers(const boost::asio::ip::tcp::endpoint& endpoint,
                                         std::chrono::milliseconds bound) {
  // One deadline covers connecting, sending and reading together, so slow steps cannot add up past
  // `bound`.
  const auto deadline = sockets::deadline_after(bound);
  sockaddr_storage address{};
  socklen_t size = 0;
  const auto& ip = endpoint.address();
  if (ip.is_v6()) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(endpoint.port());
    const auto bytes = ip.is_unspecified() ? boost::asio::ip::address_v6::loopback().to_bytes()
                                           : ip.to_v6().to_bytes();
    // to_bytes gives network order already, so the address is copied as it is, while the port
    // needs htons.
    std::memcpy(&v6.sin6_addr, bytes.data(), bytes.size());
    // A link-local address cannot be reached without the scope that names its interface.
    v6.sin6_scope_id = ip.to_v6().scope_id();
    std::memcpy(&address, &v6, sizeof v6);
    size = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(endpoint.port());
    const auto bytes = ip.is_unspecified() ? boost::asio::ip::address_v4::loopback().to_bytes()
                                           : ip.to_v4().to_bytes();
    std::memcpy(&v4.sin_addr, bytes.data(), bytes.size());
    std::memcpy(&address, &v4, sizeof v4);
    size = sizeof v4;
  }
  auto socket = sockets::connect(reinterpret_cast<const sockaddr*>(&address), size, deadline);
  if (!socket) return std::unexpected(fmt::format("no connection: {}", socket.error().message()));
  constexpr std::string_view kRequest =
      "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (auto sent = sockets::send_all(socket->fd(), kRequest, deadline); !sent) {
    return std::unexpected(fmt::format("the request could not be sent: {}", sent.error().message()));
  }
  // The status line is all it takes: an answer of any status is an answer.
  constexpr std::string_view kAnswer = "HTTP/1.";
  std::array<char, 64> buffer{};
  std::size_t got = 0;
  // A read may bring less than the 7 bytes compared below: 3 bytes, then 20, ends the loop with
  // 23. At most 6 are held when a read begins, so the buffer has room for it.
  while (got < kAnswer.size()) {
    auto read = sockets::receive(socket->fd(), std::span(buffer).subspan(got), deadline);
    if (!read) {
      return std::unexpected(
          read.error() == std::errc::timed_out
              ? fmt::format("no answer within {} ms", bound.count())
              : fmt::format("the answer could not be read: {}", read.error().message()));
    }
    // Without this return, a closed connection would keep the loop turning with nothing gained.
    if (*read == 0) return std::unexpected("the connection was closed without an answer");
    got += *read;
  }
  if (std::string_view(buffer.data(), kAnswer.size()) != kAnswer) {
    return std::unexpected("what came back is no HTTP answer");
  }
  return {};
}

std::unique_ptr<Watchdog> Watchdog::start(std::chrono::milliseconds every, Probe probe) {
  try {
    return std::make_unique<Watchdog>(every, std::move(probe));
  } catch (const std::system_error& e) {
    halvora::log::warning(
        "the thread that tells systemd the server answers could not be started ({}); systemd "
        "will take the server for hung and restart it",
        e.what());
    return nullptr;
  }
}

Watchdog::Watchdog(std::chrono::milliseconds every, Probe probe)
    : every_(every), probe_(std::move(probe)) {
  // Started in the body, once the flags, mutex and probe that run() uses are initialized.
  thread_ = std::thread([this] { run(); });
}

// Joining waits for a probe under way, so destruction can take as long as that probe does.
Watchdog::~Watchdog() {
  {
    // Taken so that the flag cannot change between run()'s check of it and its sleep, which would
    // lose the wake-up.
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::stopping() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void Watchdog::run() {
  bool failing = false;
  std::unique_lock lock(mutex_);
  while (!ending_) {
    // The wait below compares against this copy: a stop wakes it once, and later rounds, with both
    // true, keep the full pace instead of spinning.
    const bool stopping = stopping_;
    // The probe runs unlocked, so stopping() need not wait for it.
    lock.unlock();
    if (stopping) {
      alive();
    } else if (auto answered = probe_(); answered) {
      alive();
      if (failing) halvora::log::notice("the server answers its own requests again");
      failing = false;
    } else if (!failing) {
      // No alive() on this path: systemd's timer runs on until a probe passes or a stop begins.
      failing = true;
      halvora::log::warning(
          "the server did not answer a request of its own ({}); unless it answers again, "
          "systemd's watchdog ends it and the unit starts it again",
          answered.error());
    }
    lock.lock();
    // A stop that begins is told at once, not at the next turn of the pace.
    wake_.wait_for(lock, every_, [&] { return ending_ || stopping_ != stopping; });
  }
}

}  // namespace halvora::service
