/*
 * Joins two services behind one interface and supplies a fallback that answers 404 to whatever it
 * is asked. The merged service picks its target by comparing the request's path, query removed,
 * with the webhook's. That choice travels inside `admitted`, so a request is handled by the same
 * service that planned it.
 */
#include "halvora-server/http/routes.h"

#include <utility>

#include <boost/beast/http/field.hpp>

namespace halvora_server {
namespace {

namespace http = boost::beast::http;

class Merged final : public HttpService {
 public:
  Merged(std::shared_ptr<HttpService> api, std::shared_ptr<HttpService> webhook)
      : api_(std::move(api)), webhook_(std::move(webhook)) {}

  BodyPlan plan(const HttpHead& head) override {
    const bool to_webhook = is_webhook(head);
    BodyPlan plan = service(to_webhook).plan(head);
    plan.admitted = Routed{to_webhook, std::move(plan.admitted)};
    return plan;
  }

  Handled handle(HttpRequest request, std::any admitted) override {
    // Throws `std::bad_any_cast` unless `admitted` is the `Routed` that `plan` wrapped around the
    // inner service's own value.
    auto routed = std::any_cast<Routed>(std::move(admitted));
    return service(routed.to_webhook).handle(std::move(request), std::move(routed.inner));
  }

  HttpResponse too_large(const HttpHead& head) override {
    // No `admitted` comes with this call, so the path is compared again.
    return service(is_webhook(head)).too_large(head);
  }

 private:
  struct Routed {
    bool to_webhook = false;
    std::any inner;
  };

  static bool is_webhook(const HttpHead& head) {
    // The match is exact: "/obico/webhook?a=1" goes to the webhook, "/obico/webhook/" to the API.
    return path_of(std::string_view(head.target().data(), head.target().size())) == kWebhookPath;
  }
  HttpService& service(bool to_webhook) { return to_webhook ? *webhook_ : *api_; }

  std::shared_ptr<HttpService> api_;
  std::shared_ptr<HttpService> webhook_;
};

class NothingServed final : public HttpService {
 public:
  BodyPlan plan(const HttpHead& head) override {
    BodyPlan plan;
    // Draining the body lets the connection serve another request after the 404; a body over
    // `kLimit` costs it the connection.
    plan.kind = BodyPlan::Kind::answer_after_drain;
    plan.limit = kLimit;
    plan.answer = answer(head);
    plan.stranger = true;
    return plan;
  }
  Handled handle(HttpRequest request, std::any) override { return answer(request); }
  HttpResponse too_large(const HttpHead& head) override { return answer(head); }

 private:
  static constexpr std::size_t kLimit = 2 * 1024 * 1024;

  static HttpResponse answer(const HttpHead& head) {
    HttpResponse response{http::status::not_found, head.version()};
    const std::string_view path =
        path_of(std::string_view(head.target().data(), head.target().size()));
    // The slash keeps a path such as "/v10" out: it gets the empty 404.
    if (path == "/v1" || path.starts_with("/v1/")) {
      response.set(http::field::content_type, "application/json");
      response.body() = R"({"error":"no operation of this server is served at that path"})";
    }
    return response;
  }
};

}  // namespace

std::string_view path_of(std::string_view target) {
  // Without a '?', `find` gives `npos` and the whole target is kept. The result views the caller's
  // bytes.
  return target.substr(0, target.find('?'));
}

std::shared_ptr<HttpService> merged(std::shared_ptr<HttpService> api,
                                    std::shared_ptr<HttpService> webhook) {
  return std::make_shared<Merged>(std::move(api), std::move(webhook));
}

std::shared_ptr<HttpService> nothing_served() { return std::make_shared<NothingServed>(); }

}  // namespace halvora_server
