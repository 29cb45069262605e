// The vision port against an Obico server: posts read into alerts, images
// fetched, and alerts acknowledged once handled.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-obico/fetch.h"
#include "halvora-vision-api/port.h"

namespace halvora::obico {

struct AccessTokenError {
  std::string_view reason;  // a static text

  std::string message() const { return std::string(reason); }

  friend bool operator==(const AccessTokenError&, const AccessTokenError&) = default;
};

// Obico's API token. It goes only into the `Authorization` header: nothing
// here writes it into a message.
class AccessToken {
 public:
  // Trimmed; at least one byte, every byte printable ASCII without space.
  static std::expected<AccessToken, AccessTokenError> make(std::string_view text);

  const std::string& secret() const { return text_; }

 private:
  explicit AccessToken(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// A camera's login, "user:password", as the file that holds it gives it. It
// goes only into the camera's requests: nothing here writes it into a
// message, a record or an address.
class CameraLogin {
 public:
  // Trimmed; one line, a user of at least one byte before the first `:`,
  // no control character.
  static std::expected<CameraLogin, AccessTokenError> make(std::string_view text);

  const std::string& secret() const { return text_; }

 private:
  explicit CameraLogin(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// What acknowledging an alert needs.
struct ObicoApi {
  WebAddress url;  // the server's base address
  AccessToken token;
};

struct ObicoLimits {
  std::int64_t max_bytes = 8 * 1024 * 1024;  // the largest image accepted
  std::chrono::milliseconds timeout{10'000};  // of every request, whole
};

struct ObicoVisionError {
  std::string detail;

  // "the Obico adapter could not be built: {detail}"
  std::string message() const;
};

class ObicoVision final : public VisionPort {
 public:
  static std::expected<ObicoVision, ObicoVisionError> make(ObicoLimits limits);

  // With that API in place of any it had; none removes it.
  ObicoVision with_api(std::optional<ObicoApi> api) const;
  // The configured camera's snapshot address: its scheme, host and port are
  // fetched from even inside the network, as the Obico server's own are.
  // `login`, where the camera needs one, is sent with that address alone.
  ObicoVision with_camera(std::optional<WebAddress> snapshot,
                          std::optional<CameraLogin> login = std::nullopt) const;

  VisionResult<NormalizedAlert> normalize(std::vector<std::uint8_t> body,
                                          std::optional<std::string> content_type) override;
  VisionResult<FetchedImage> fetch_image(WebAddress address) override;
  VisionResult<void> clear_detection(Detection detection) override;

 private:
  explicit ObicoVision(ObicoLimits limits) : limits_(limits) {}

  std::vector<fetch::Origin> trusted() const;

  std::optional<ObicoApi> api_;
  std::optional<WebAddress> camera_;
  std::optional<CameraLogin> camera_login_;
  ObicoLimits limits_;
};

}  // namespace halvora::obico
