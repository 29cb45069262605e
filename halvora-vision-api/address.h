// Checked web addresses: the camera's snapshot address, the failure-detection
// provider's address, and the picture an alert points to.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace halvora {

struct WebAddressError {
  std::string_view reason;  // a static text

  std::string message() const { return std::string(reason); }

  friend bool operator==(const WebAddressError&, const WebAddressError&) = default;
};

// Why an address with a user or a password before its host will not do.
inline constexpr WebAddressError kUserInformation{
    "it carries user information (a name or a password before an `@`), which this system "
    "neither keeps nor sends"};

class WebAddress {
 public:
  // An http:// or https:// URL whose host a URL can carry; surrounding white
  // space is dropped and the rest kept exactly as given.
  static std::expected<WebAddress, WebAddressError> make(std::string_view text);

  const std::string& text() const { return text_; }
  // The address as a log line or a message may show it: without its user
  // information, query and fragment, which may carry a secret.
  std::string shown() const;

  friend bool operator==(const WebAddress&, const WebAddress&) = default;

 private:
  explicit WebAddress(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// Whether `host` is a dotted-quad IPv4 address (when its last label is all
// digits) or a name of letters, digits and inner hyphens, 1 to 63 bytes a label.
bool is_a_host_name(std::string_view host);

}  // namespace halvora
