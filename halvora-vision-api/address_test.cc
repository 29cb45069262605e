#include "halvora-vision-api/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvora {
namespace {

constexpr std::string_view kNotHttp = "it must be an http:// or https:// URL";
constexpr std::string_view kSpaceOrControl =
    "it carries a space or a control character, which no URL does";
constexpr std::string_view kNoHost = "it names no host, or names one no URL can";
constexpr std::string_view kUserInfo =
    "it carries user information (a name or a password before an `@`), which this system "
    "neither keeps nor sends";
static_assert(kUserInfo == kUserInformation.reason);

TEST(WebAddressTest, KeepsAnAcceptedAddressAsWrittenLessSurroundingSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://camera.local/snapshot", "http://camera.local/snapshot"},
      {"HTTP://Camera.Local/Snap?Size=Big#Top", "HTTP://Camera.Local/Snap?Size=Big#Top"},
      {"hTTpS://obico.example.com", "hTTpS://obico.example.com"},
      {"  \t http://192.168.1.20:8080/webcam/?action=snapshot \n",
       "http://192.168.1.20:8080/webcam/?action=snapshot"},
      {"\u3000http://cam\u00a0", "http://cam"},
      {"http://cam:65535", "http://cam:65535"},
      {"http://cam:0", "http://cam:0"},
      {"http://cam:0000080", "http://cam:0000080"},
      {"http://[::1]", "http://[::1]"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      {"http://[::ffff:192.0.2.1]", "http://[::ffff:192.0.2.1]"},
      {"http://0.0.0.0", "http://0.0.0.0"},
      {"http://255.255.255.255", "http://255.255.255.255"},
      {"http://1.2.3.4a", "http://1.2.3.4a"},  // a letter in the last label: a name
      {"http://xn--bcher-kva.example/caf\u00e9", "http://xn--bcher-kva.example/caf\u00e9"},
      {"http://cam?query", "http://cam?query"},
      {"http://cam#fragment", "http://cam#fragment"},
  };
  for (const auto& [text, kept] : cases) {
    SCOPED_TRACE(text);
    auto address = WebAddress::make(text);
    ASSERT_TRUE(address.has_value()) << address.error().message();
    EXPECT_EQ(address->text(), kept);
  }
}

TEST(WebAddressTest, RefusesWithTheFirstFailingReason) {
  const std::string label64(64, 'a');
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", kNotHttp},
      {"   ", kNotHttp},
      {"ftp://cam/file", kNotHttp},
      {"camera.local", kNotHttp},
      {"http:/cam", kNotHttp},
      {"http://cam/snap shot", kSpaceOrControl},
      {"http://cam/snap\u00a0shot", kSpaceOrControl},
      {"http://cam/\x7f", kSpaceOrControl},
      {"http://cam/\u0085x", kSpaceOrControl},
      {"http://cam\t/x", kSpaceOrControl},
      {"http://cam/\xff", kSpaceOrControl},
      {"http:// cam", kSpaceOrControl},
      {"http://", kNoHost},
      {"http:///path", kNoHost},
      {"http://cam:65536", kNoHost},
      {"http://cam:", kNoHost},
      {"http://cam:8o", kNoHost},
      {"http://-cam.local", kNoHost},
      {"http://cam.-local", kNoHost},
      {"http://cam-.local", kNoHost},
      {"http://cam.local.", kNoHost},
      {"http://cam..local", kNoHost},
      {"http://cam_1", kNoHost},
      {"http://" + label64 + ".local", kNoHost},
      {"http://user@cam", kUserInfo},
      {"http://user:pw@cam", kUserInfo},
      {"https://user:p?ss@cam/snap", kUserInfo},
      {"http://user:p#ss@cam:8080?t=1", kUserInfo},
      {"http://256.1.1.1", kNoHost},
      {"http://01.2.3.4", kNoHost},
      {"http://1.2.3", kNoHost},
      {"http://1.2.3.4.5", kNoHost},
      {"http://1234", kNoHost},
      {"http://caf\u00e9.local", kNoHost},
      {"http://[::1]x", kNoHost},
      {"http://[::1]:", kNoHost},
      {"http://[::1", kNoHost},
      {"http://[fe80::1%25eth0]", kNoHost},
      {"http://[1.2.3.4]", kNoHost},
      {"http://::1", kNoHost},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    auto address = WebAddress::make(text);
    ASSERT_FALSE(address.has_value()) << address->text();
    EXPECT_EQ(address.error().message(), reason);
  }
}

TEST(HostNameTest, JudgesANumericLastLabelAsAnIpv4Address) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},   {"a", true},
      {"a.b.c.d.e.f", true}, {std::string(63, 'x'), true},
      {"192.168.0.1", true}, {"host.123", false},  // numeric last label, not a dotted quad
      {"1.2.3.04", false},   {"", false},
      {"a..b", false},       {std::string(64, 'x'), false},
  };
  for (const auto& [host, accepted] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(is_a_host_name(host), accepted);
  }
}

}  // namespace
}  // namespace halvora
