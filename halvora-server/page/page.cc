#include "halvora-server/page/page.h"

#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "halvora-server/page/embedded.h"
#include "halvora-server/http/routes.h"

namespace halvora_server {
namespace {

namespace http = boost::beast::http;

// Only the page's own script and style sheet run, pictures come from the
// server or from the blob: URLs the script makes of the bytes it read, and
// no other site may frame the page.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'";

// The page's relative links resolve against this base, so that they reach the
// same files and the API from a print's path, and under any path prefix a
// proxy serves the server at.
constexpr std::string_view kBaseMark = "<base href=\"./\">";
constexpr std::string_view kPrintBase = "<base href=\"../\">";

struct Served {
  std::string_view file;
  std::string_view content_type;
  bool in_print = false;
};

std::optional<Served> served_at(std::string_view path) {
  constexpr std::string_view kHtml = "text/html; charset=utf-8";
  if (path == "/") return Served{"index.html", kHtml};
  if (path == "/page.css") return Served{"page.css", "text/css; charset=utf-8"};
  if (path == "/page.js") return Served{"page.js", "text/javascript; charset=utf-8"};
  if (path == "/favicon.ico") return Served{"favicon.ico", "image/x-icon"};
  constexpr std::string_view kPrints = "/prints/";
  if (path.starts_with(kPrints)) {
    const std::string_view id = path.substr(kPrints.size());
    if (!id.empty() && id.find('/') == std::string_view::npos) return Served{"index.html", kHtml, true};
  }
  return std::nullopt;
}

std::string_view file_bytes(std::string_view name) {
  for (const EmbeddedFile& file : embedded_files()) {
    if (file.name == name) return file.bytes;
  }
  return {};
}

HttpResponse with_guards(HttpResponse response) {
  response.set("Content-Security-Policy", kPolicy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set(http::field::x_frame_options, "DENY");
  // The files change with the program; a browser asks again rather than
  // keep an old script beside a new server.
  response.set(http::field::cache_control, "no-cache");
  response.prepare_payload();
  return response;
}

class WithPage final : public HttpService {
 public:
  explicit WithPage(std::shared_ptr<HttpService> rest) : rest_(std::move(rest)) {}

  BodyPlan plan(const HttpHead& head) override {
    std::optional<HttpResponse> page = page_answer(head);
    if (!page) return rest_->plan(head);
    BodyPlan plan{.kind = BodyPlan::Kind::answer_after_drain, .limit = kLimit};
    plan.answer = std::move(*page);
    // Nobody shows who they are to read the page.
    plan.stranger = true;
    return plan;
  }
  Handled handle(HttpRequest request, std::any admitted) override {
    return rest_->handle(std::move(request), std::move(admitted));
  }
  HttpResponse too_large(const HttpHead& head) override {
    if (auto page = page_answer(head)) return std::move(*page);
    return rest_->too_large(head);
  }

 private:
  static constexpr std::size_t kLimit = 64 * 1024;
  std::shared_ptr<HttpService> rest_;
};

}  // namespace

std::optional<HttpResponse> page_answer(const HttpHead& head) {
  const std::optional<Served> served =
      served_at(path_of(std::string_view(head.target().data(), head.target().size())));
  if (!served) return std::nullopt;
  if (head.method() != http::verb::get) {
    HttpResponse refused{http::status::method_not_allowed, head.version()};
    refused.set(http::field::allow, "GET");
    return with_guards(std::move(refused));
  }
  std::string body(file_bytes(served->file));
  if (served->in_print) {
    if (const std::size_t at = body.find(kBaseMark); at != std::string::npos) {
      body.replace(at, kBaseMark.size(), kPrintBase);
    }
  }
  HttpResponse response{http::status::ok, head.version()};
  response.set(http::field::content_type, served->content_type);
  response.body() = std::move(body);
  return with_guards(std::move(response));
}

std::shared_ptr<HttpService> with_page(std::shared_ptr<HttpService> rest) {
  return std::make_shared<WithPage>(std::move(rest));
}

}  // namespace halvora_server
