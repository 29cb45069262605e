// The failure-detection webhook of the running server, over real HTTP.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "e2e/harness.h"

namespace halvora::e2e {
namespace {

class WebhookTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = System::start();
    ASSERT_TRUE(started) << started.error();
    system = std::move(*started);
  }

  std::expected<HttpAnswer, std::string> post(std::string target,
                                              std::vector<std::pair<std::string, std::string>> headers,
                                              std::string body) const {
    return http(system->server->address,
                HttpRequest{.method = "POST", .target = std::move(target),
                            .headers = std::move(headers), .body = std::move(body)});
  }

  std::unique_ptr<System> system;
};

TEST_F(WebhookTest, AFailureAlertIsAcceptedAndSupervisedWithItsPicture) {
  const std::string image = system->obico->url("/images/alert.png");
  auto answer = system->post_alert(failure_alert_body(7, ObicoPrint{}, image, false, true));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->body, R"({"accepted":true})");
  EXPECT_TRUE(eventually([&] { return system->obico->requests_to("GET", "/images/alert.png").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return !system->agent.entries("start").empty(); }, 30s));
}

TEST_F(WebhookTest, RefusalsOverTheWire) {
  const std::string secret(System::kWebhookSecret);
  const std::string body = notification_body("PrintDone", 7, ObicoPrint{});
  struct Case {
    std::string name;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"wrong header beside a right query", "?token=" + secret, {{"x-halvora-token", "wrong"}},
       body, 401},
      {"repeated token", "?token=" + secret + "&token=" + secret, {}, body, 400},
      {"right query alone", "?token=" + secret, {}, body, 202},
      {"a body past 2 MiB", "", {{"x-halvora-token", secret}},
       std::string(2 * 1024 * 1024 + 1, ' '), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = post("/obico/webhook" + c.query, c.headers, c.body);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, c.status);
  }
}

}  // namespace
}  // namespace halvora::e2e
