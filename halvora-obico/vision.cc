/*
 * Carries out the vision port over HTTP: it checks secrets, decides which origins and which login
 * an image fetch may use, and posts the acknowledgement of an alert. `make` sets up the HTTP layer
 * before an `ObicoVision` exists; `with_api` and `with_camera` then return changed copies and
 * leave the original as it was. `fetch_image` gathers limits, origins and login into
 * `fetch::Options` and hands the request to `fetch::image`, while `clear_detection` builds its own
 * request and maps each failure to a `VisionError`.
 */
#include "halvora-obico/vision.h"

#include <fmt/format.h>

#include <algorithm>

#include "codec/utf8.h"
#include "halvora-obico/fetch.h"
#include "halvora-obico/http.h"
#include "halvora-obico/normalize.h"
#include "halvora-types/log.h"

namespace halvora::obico {
namespace {

constexpr AccessTokenError kEmptyToken{
    "it is empty, and Obico's API refuses a request carrying no token"};
constexpr AccessTokenError kUnprintableToken{
    "it carries a space or a character outside printable ASCII, which no `Authorization` header "
    "carries intact"};

constexpr AccessTokenError kEmptyLogin{"it holds nothing"};
constexpr AccessTokenError kLoginLines{"it holds more than one line"};
constexpr AccessTokenError kNoColon{
    "it holds no `:`, which stands between the camera's user and its password (`user:password`)"};
constexpr AccessTokenError kNoUser{"it names no user before the `:`"};
constexpr AccessTokenError kLoginControl{
    "it carries a control character, which no `Authorization` header carries intact"};

constexpr std::string_view kCameraRefusedLogin =
    "the camera refused the login in the file `camera.credentials_file` names; correct the user "
    "and the password there (`user:password`) and restart";
constexpr std::string_view kCameraWantsLogin =
    "the camera asks for a login; write its `user:password` in a file only the server's user may "
    "read, name it in `camera.credentials_file` and restart";

VisionError unreachable(std::string detail) {
  return VisionError{VisionError::Unreachable{std::move(detail)}};
}

}  // namespace

std::expected<AccessToken, AccessTokenError> AccessToken::make(std::string_view text) {
  text = codec::trim_unicode_space(text);
  if (text.empty()) return std::unexpected(kEmptyToken);
  // The range leaves out space (0x20), control characters and DEL (0x7F). Bytes from 0x80 up fail
  // too, whether `char` is signed or not. A line break inside the token is refused here, so it
  // cannot start another header.
  if (!std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7E; })) {
    return std::unexpected(kUnprintableToken);
  }
  return AccessToken(std::string(text));
}

std::expected<CameraLogin, AccessTokenError> CameraLogin::make(std::string_view text) {
  text = codec::trim_unicode_space(text);
  if (text.empty()) return std::unexpected(kEmptyLogin);
  // This comes after the trim, so a file's final newline is no second line, and before the control
  // check, which would otherwise claim CR and LF with a less helpful reason.
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::unexpected(kLoginLines);
  // Where `char` is signed, bytes from 0x80 up are negative; `c >= 0` lets them through, so a
  // password may hold UTF-8. Spaces pass as well.
  if (std::ranges::any_of(text, [](char c) { return (c >= 0 && c < 0x20) || c == 0x7F; })) {
    return std::unexpected(kLoginControl);
  }
  // Only the first colon divides the login, so a password may hold more of them: in `admin:s3
  // cr:3t` the user is `admin`. An empty password, as in `admin:`, is accepted.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected(kNoColon);
  if (colon == 0) return std::unexpected(kNoUser);
  return CameraLogin(std::string(text));
}

std::string ObicoVisionError::message() const {
  return fmt::format("the Obico adapter could not be built: {}", detail);
}

std::expected<ObicoVision, ObicoVisionError> ObicoVision::make(ObicoLimits limits) {
  if (auto refusal = http::initialise()) return std::unexpected(ObicoVisionError{*refusal});
  return ObicoVision(limits);
}

ObicoVision ObicoVision::with_api(std::optional<ObicoApi> api) const {
  ObicoVision changed = *this;
  changed.api_ = std::move(api);
  return changed;
}

ObicoVision ObicoVision::with_camera(std::optional<WebAddress> snapshot,
                                     std::optional<CameraLogin> login) const {
  ObicoVision changed = *this;
  changed.camera_ = std::move(snapshot);
  // A login with no camera address is dropped. An omitted one clears whatever the copied object
  // had, so a new address never inherits the old camera's login.
  changed.camera_login_ = changed.camera_ ? std::move(login) : std::nullopt;
  return changed;
}

std::vector<fetch::Origin> ObicoVision::trusted() const {
  std::vector<fetch::Origin> origins;
  for (const WebAddress* address : {api_ ? &api_->url : nullptr, camera_ ? &*camera_ : nullptr}) {
    if (!address) continue;
    // An address that yields no origin adds nothing to the list, so it widens nothing.
    if (auto origin = fetch::origin_of(*address)) origins.push_back(std::move(*origin));
  }
  return origins;
}

VisionResult<NormalizedAlert> ObicoVision::normalize(std::vector<std::uint8_t> body,
                                                     std::optional<std::string> content_type) {
  return read(std::move(body), content_type, Timestamp::now());
}

VisionResult<FetchedImage> ObicoVision::fetch_image(WebAddress address) {
  fetch::Options options{limits_.max_bytes, limits_.timeout, trusted()};
  // The camera's own address, and no other, gets its login.
  if (camera_ && address.text() == camera_->text()) {
    // The comparison is on the whole text, so another path or query on the camera's host gets
    // neither the login nor the hint.
    if (camera_login_) options.login = camera_login_->secret();
    options.unauthorized_hint = camera_login_ ? kCameraRefusedLogin : kCameraWantsLogin;
  }
  return fetch::image(address, options);
}

VisionResult<void> ObicoVision::clear_detection(Detection detection) {
  if (!api_) {
    return std::unexpected(VisionError{VisionError::NotConfigured{
        "no [obico] url and access_token are configured, so Obico cannot be told its detection "
        "was handled"}});
  }
  std::string_view base = api_->url.text();
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url =
      fmt::format("{}/api/v1/printers/{}/acknowledge_alert/?alert_overwrite=FAILED", base,
                  detection.printer);

  // The status alone settles the outcome. `kDone` ends the exchange at the head, so a long or
  // stalled body cannot turn a success into a time-out.
  const http::OnHead on_head = [&](const http::Head& head) -> std::expected<http::Next, VisionError> {
    if (head.status < 200 || head.status > 299) {
      return std::unexpected(unreachable(fmt::format(
          "{} answered {} acknowledging the alert", log::shown_url(url),
          http::status_text(head.status))));
    }
    return http::Next::kDone;
  };
  const http::OnChunk ignore = [](std::string_view) { return std::nullopt; };
  auto done = http::exchange({.url = url,
                              .post = true,
                              .headers = {"Authorization: Bearer " + api_->token.secret()},
                              .timeout = limits_.timeout},
                             on_head, ignore);
  if (done) return {};
  // The error is either the refusal `on_head` returned, passed on as it is, or a transport
  // failure, of which a time-out is told apart from the rest.
  if (auto* error = std::get_if<VisionError>(&done.error())) return std::unexpected(*error);
  const auto& failure = std::get<http::TransportFailure>(done.error());
  if (failure.timed_out) return std::unexpected(VisionError{VisionError::TimedOut{}});
  return std::unexpected(unreachable(fmt::format("{} could not be reached: {}",
                                                 log::shown_url(url), failure.summary)));
}

}  // namespace halvora::obico
