// Posts one webhook body in Obico's shapes, as an Obico server would.
//
//   obico_poster --url URL --token SECRET [--kind alert|notification]
//                [--type PrintDone] [--printer-id 7] [--print-id 42]
//                [--file benchy.gcode] [--started-at SECONDS] [--image URL]
//                [--warning] [--paused] [--token-in header|query]
//
// Writes the status and the answer's body to standard output; exits 0 on a
// 2xx answer, 1 on any other, 2 on a refused command line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "e2e/harness.h"
#include "e2e/http_peer.h"

namespace {

bool flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == name) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvora::e2e;
  const auto url = option(argc, argv, "--url");
  const auto token = option(argc, argv, "--token");
  if (!url || !token) {
    std::fputs(
        "usage: obico_poster --url URL --token SECRET [--kind alert|notification] [--type TYPE]\n"
        "                    [--printer-id N] [--print-id N] [--file NAME] [--started-at SECONDS]\n"
        "                    [--image URL] [--warning] [--paused] [--token-in header|query]\n",
        stderr);
    return 2;
  }
  ObicoPrint print{
      .id = std::atoll(option(argc, argv, "--print-id").value_or("42").c_str()),
      .filename = option(argc, argv, "--file").value_or("benchy.gcode"),
  };
  if (auto started = option(argc, argv, "--started-at"))
    print.started_at = std::atof(started->c_str());
  const std::int64_t printer = std::atoll(option(argc, argv, "--printer-id").value_or("7").c_str());
  const auto image = option(argc, argv, "--image");
  const std::string kind = option(argc, argv, "--kind").value_or("alert");
  std::string body;
  if (kind == "alert") {
    body = failure_alert_body(printer, print, image.value_or(""), flag(argc, argv, "--warning"),
                              flag(argc, argv, "--paused"));
  } else if (kind == "notification") {
    body = notification_body(option(argc, argv, "--type").value_or("PrintStarted"), printer, print,
                             image);
  } else {
    std::fprintf(stderr, "obico_poster: --kind is `alert` or `notification`, not `%s`\n",
                 kind.c_str());
    return 2;
  }
  const TokenIn in = option(argc, argv, "--token-in").value_or("header") == "query"
                         ? TokenIn::kQuery
                         : TokenIn::kHeader;
  auto answer = post_webhook(*url, *token, std::move(body), in);
  if (!answer) {
    std::fprintf(stderr, "obico_poster: %s\n", answer.error().c_str());
    return 1;
  }
  std::printf("%d %s\n", answer->status, answer->body.c_str());
  return answer->status >= 200 && answer->status <= 299 ? 0 : 1;
}
