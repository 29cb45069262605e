/*
 * Runs literal addresses through IpAddress::parse and internal_kind and compares the kind named,
 * then checks which spellings parse refuses and how text() writes an address back.
 */
#include "halvora-obico/destination.h"

#include <gtest/gtest.h>

namespace halvora::obico {
namespace {

TEST(DestinationTest, NamesTheAddressesInsideANetwork) {
  struct Case {
    std::string_view address;
    std::optional<std::string_view> kind;
  };
  const Case cases[] = {
      {"127.0.0.1", "loopback"},
      {"127.255.0.9", "loopback"},
      {"0.0.0.0", "unspecified"},
      {"0.1.2.3", "unspecified"},
      {"10.0.0.1", "private"},
      {"172.16.0.1", "private"},
      {"172.31.255.255", "private"},
      {"172.32.0.1", std::nullopt},
      {"172.15.255.255", std::nullopt},
      {"192.168.1.20", "private"},
      {"192.169.1.20", std::nullopt},
      {"169.254.169.254", "link-local"},
      {"8.8.8.8", std::nullopt},
      {"::1", "loopback"},
      {"[::1]", "loopback"},
      {"::", "unspecified"},
      {"fe80::1", "link-local"},
      {"febf::1", "link-local"},
      {"fc00::1", "private"},
      {"fd12:3456::1", "private"},
      {"fec0::1", "private"},
      {"::ffff:127.0.0.1", "loopback"},
      {"::ffff:192.168.0.1", "private"},
      {"::ffff:8.8.8.8", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"100.64.0.1", "private"},
      {"100.127.255.254", "private"},
      {"100.63.255.255", std::nullopt},
      {"100.128.0.1", std::nullopt},
      {"::ffff:100.100.100.100", "private"},
      // IPv4-compatible addresses carry the IPv4 address they end in.
      {"::127.0.0.1", "loopback"},
      {"::10.1.2.3", "private"},
      {"::169.254.169.254", "link-local"},
      {"::8.8.8.8", std::nullopt},
      {"::2", "unspecified"},
  };
  for (const Case& c : cases) {
    auto address = IpAddress::parse(c.address);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(address.has_value()) << c.address;
    EXPECT_EQ(internal_kind(*address), c.kind) << c.address;
  }
}

TEST(DestinationTest, ParsesOnlyLiteralAddresses) {
  // Older parsers such as inet_aton take "127.1" and "0x7f000001" for loopback; here they must
  // fail. "[::1" keeps its lone bracket and so is no address.
  for (std::string_view text : {"localhost", "127.1", "0x7f000001", "[::1", "1.2.3.4.5", ""}) {
    EXPECT_FALSE(IpAddress::parse(text).has_value()) << text;
  }
  // The brackets are not kept, and a mapped address is written with a dotted tail.
  EXPECT_EQ(IpAddress::parse("[::ffff:10.0.0.1]")->text(), "::ffff:10.0.0.1");
  EXPECT_EQ(IpAddress::parse("192.168.0.1")->text(), "192.168.0.1");
}

}  // namespace
}  // namespace halvora::obico
