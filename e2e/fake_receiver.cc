// A stand-in for whoever a notification target posts to, for the black-box
// tests and the benchmarks.
//
//   fake_receiver [--log FILE] [--port PORT]
//
// It answers every request 200 with an empty JSON object and logs it; tests
// order refusals, hang-ups and delays through "/_fake/fail" like every fake
// peer. `--port` listens where a receiver that was down comes back.
#include <charconv>
#include <cstdio>
#include <string>

#include "e2e/http_peer.h"

int main(int argc, char** argv) {
  using namespace halvora::e2e;
  std::uint16_t port = 0;
  if (auto text = option(argc, argv, "--port")) {
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
    if (error != std::errc() || end != text->data() + text->size()) {
      std::fputs("usage: fake_receiver [--log FILE] [--port PORT]\n", stderr);
      return 2;
    }
  }
  return serve_peer(PeerOptions{
      .log = option(argc, argv, "--log").value_or(""),
      .routes = [](const PeerRequest&) { return PeerResponse{.status = 200, .body = "{}"}; },
      .control = [](const PeerRequest&) { return error_answer(404, "no such control route"); },
      .port = port,
  });
}
