// A stand-in for an Obico server, for the black-box tests and the demo.
//
//   fake_obico --token TOKEN [--log FILE] [--camera-authorization VALUE]
//
// It acknowledges alerts the way the vision adapter asks Obico to (POST
// "/api/v1/printers/{id}/acknowledge_alert/" with `Authorization: Bearer`),
// serves a small PNG at every "/images/..." path (the `img_url` of the posted
// alerts) and another, as a camera would, at every "/webcam/..." path, and
// logs each request; with `--camera-authorization`, the camera answers 401
// to a request whose `Authorization` is not VALUE. Tests steer it through "/_fake/fail" and
// "/_fake/clear" like every fake peer, and read what was acknowledged at
// GET "/_fake/state". A test that needs a request held open, so that what
// waits on it stays busy, orders it through:
//   POST /_fake/hold     {"path"}: requests whose path begins with it wait
//   POST /_fake/release  the held requests go on, and no more are held
// and sees in "/_fake/state" how many requests are waiting ("held"). What the
// camera sees changes with
//   POST /_fake/frame    its body, of its Content-Type, is the camera's picture from now on
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "e2e/http_peer.h"

namespace halvora::e2e {
namespace {

using codec::Value;

// A two-by-two PNG.
constexpr unsigned char kPicture[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a,
    0x73, 0x00, 0x00, 0x00, 0x13, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xc0,
    0x00, 0xc2, 0x0c, 0xff, 0x1b, 0x1a, 0x1a, 0x00, 0x1c, 0xf4, 0x04, 0x7e, 0x29, 0x80, 0x40, 0xd8,
    0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

// What the camera sees: a three-by-one PNG, red, green and blue, another
// picture than any alert's.
constexpr unsigned char kFrame[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x94, 0x82, 0x83,
    0xe3, 0x00, 0x00, 0x00, 0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x38, 0xa1, 0xa1, 0xa1,
    0x01, 0xc6, 0x00, 0x10, 0x72, 0x03, 0x49, 0x84, 0x89, 0x27, 0x3c, 0x00, 0x00, 0x00, 0x00, 0x49,
    0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

constexpr std::string_view kPrinters = "/api/v1/printers/";
constexpr std::string_view kAcknowledge = "/acknowledge_alert/";

class Obico {
 public:
  Obico(std::string token, std::optional<std::string> camera_authorization)
      : token_(std::move(token)), camera_authorization_(std::move(camera_authorization)) {}

  PeerResponse serve(const PeerRequest& request) {
    wait_while_held(request.path);
    if (request.path.starts_with("/images/") && request.method == "GET") {
      return PeerResponse{
          .status = 200,
          .content_type = "image/png",
          .body = std::string(reinterpret_cast<const char*>(kPicture), sizeof kPicture)};
    }
    if (request.path.starts_with("/webcam/") && request.method == "GET") {
      const std::string* authorization = request.header("authorization");
      if (camera_authorization_ && (!authorization || *authorization != *camera_authorization_)) {
        return error_answer(401, "Unauthorized");
      }
      std::lock_guard lock(mutex_);
      return PeerResponse{.status = 200, .content_type = frame_type_, .body = frame_};
    }
    if (request.path.starts_with(kPrinters) && request.path.ends_with(kAcknowledge)) {
      if (request.method != "POST") return error_answer(405, "Method not allowed.");
      const std::string* authorization = request.header("authorization");
      if (!authorization || *authorization != "Bearer " + token_) {
        return json_answer(401, Value::object({{"detail", "Invalid token."}}));
      }
      const std::string id(request.path.substr(
          kPrinters.size(), request.path.size() - kPrinters.size() - kAcknowledge.size()));
      char* end = nullptr;
      const long long printer = std::strtoll(id.c_str(), &end, 10);
      if (id.empty() || *end != '\0')
        return json_answer(404, Value::object({{"detail", "Not found."}}));
      std::lock_guard lock(mutex_);
      acknowledged_.push_back(Value::object(
          {{"printer_id", static_cast<std::int64_t>(printer)}, {"query", request.query}}));
      return json_answer(200, Value::object({{"status", "ok"}}));
    }
    return json_answer(404, Value::object({{"detail", "Not found."}}));
  }

  PeerResponse control(const PeerRequest& request) {
    if (request.path == "/_fake/state" && request.method == "GET") {
      std::lock_guard lock(mutex_);
      Value::Array acknowledged(acknowledged_.begin(), acknowledged_.end());
      return json_answer(200, Value::object({{"acknowledged", std::move(acknowledged)},
                                             {"held", static_cast<std::int64_t>(held_)}}));
    }
    if (request.path == "/_fake/hold" && request.method == "POST") {
      const auto order = request.json();
      const Value* path = order ? order->find("path") : nullptr;
      if (!path || !path->is_string()) return error_answer(400, "a hold names a `path` prefix");
      std::lock_guard lock(mutex_);
      hold_.emplace_back(path->as_string());
      return no_content();
    }
    if (request.path == "/_fake/frame" && request.method == "POST") {
      const std::string* type = request.header("content-type");
      if (!type || request.body.empty()) {
        return error_answer(400, "a frame is a picture's bytes, of its Content-Type");
      }
      std::lock_guard lock(mutex_);
      frame_ = request.body;
      frame_type_ = *type;
      return no_content();
    }
    if (request.path == "/_fake/release" && request.method == "POST") {
      {
        std::lock_guard lock(mutex_);
        hold_.clear();
      }
      released_.notify_all();
      return no_content();
    }
    return error_answer(404, "no such control route");
  }

 private:
  bool holds(std::string_view path) const {
    for (const std::string& prefix : hold_) {
      if (path.starts_with(prefix)) return true;
    }
    return false;
  }

  void wait_while_held(std::string_view path) {
    std::unique_lock lock(mutex_);
    if (!holds(path)) return;
    ++held_;
    released_.wait(lock, [&] { return !holds(path); });
    --held_;
  }

  std::string token_;
  std::optional<std::string> camera_authorization_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Value> acknowledged_;
  std::vector<std::string> hold_;  // path prefixes
  // What the camera sees.
  std::string frame_{reinterpret_cast<const char*>(kFrame), sizeof kFrame};
  std::string frame_type_ = "image/png";
  std::size_t held_ = 0;
};

}  // namespace
}  // namespace halvora::e2e

int main(int argc, char** argv) {
  using namespace halvora::e2e;
  const auto token = option(argc, argv, "--token");
  if (!token || token->empty()) {
    std::fputs("usage: fake_obico --token TOKEN [--log FILE]\n", stderr);
    return 2;
  }
  auto* obico = new Obico(*token, option(argc, argv, "--camera-authorization"));
  return serve_peer(PeerOptions{
      .log = option(argc, argv, "--log").value_or(""),
      .routes = [obico](const PeerRequest& request) { return obico->serve(request); },
      .control = [obico](const PeerRequest& request) { return obico->control(request); },
  });
}
