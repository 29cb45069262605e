/*
 * Pins the pool key format and checks how addresses are read, refused and written. The key tests
 * compare configurations that must share a key with ones that must not, and the address tests go
 * through the same JSON reader as other callers of ServerAddress::read.
 */
#include "tessary-core/domain/server_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary {
namespace {

codec::Read<ServerAddress> read(std::string_view text) {
  return codec::from_text<ServerAddress>(text, &ServerAddress::read);
}

TEST(PoolKey, KnownKeyAndLabel) {
  // A complete key is spelled out, so any change to the hash constants or the step order shows up
  // here, even one that keeps keys distinct.
  EXPECT_EQ(pool_key("abc", {}, {}), "abc-1922bb190541574b");
  // Characters outside the label's set are skipped but still hashed.
  EXPECT_TRUE(pool_key("a/b c", {}, {}).starts_with("abc-"));
  // Both bases give the label "abc", so only the hash can tell them apart.
  EXPECT_NE(pool_key("a/b c", {}, {}), pool_key("abc", {}, {}));
  EXPECT_TRUE(pool_key("//", {}, {}).starts_with("-"));
  // No character of "//" survives into the label, which leaves the "-" and 16 digits: 17 in all.
  EXPECT_EQ(pool_key("//", {}, {}).size(), 17u);
}

TEST(PoolKey, LongBasesShareTheLabelButNotTheKey) {
  // The stem fills the label's 32 characters exactly, so the differing last letter falls outside
  // it and the first 33 characters, dash included, agree.
  const std::string stem(32, 'x');
  const std::string a = pool_key(stem + "a", {}, {});
  const std::string b = pool_key(stem + "b", {}, {});
  EXPECT_EQ(a.substr(0, 33), stem + "-");
  EXPECT_EQ(b.substr(0, 33), stem + "-");
  EXPECT_NE(a, b);
}

TEST(PoolKey, AssignmentOrder) {
  const std::vector<KeyAssignment> ab = {{"B", "2"}, {"A", "1"}};
  const std::vector<KeyAssignment> ba = {{"A", "1"}, {"B", "2"}};
  EXPECT_EQ(pool_key("t", ab, {}), pool_key("t", ba, {}));
  // Equal names keep the order given.
  const std::vector<KeyAssignment> twice = {{"A", "1"}, {"A", "2"}};
  const std::vector<KeyAssignment> swapped = {{"A", "2"}, {"A", "1"}};
  EXPECT_NE(pool_key("t", twice, {}), pool_key("t", swapped, {}));
  // Unset and empty are one configuration; a different value is another.
  const std::vector<KeyAssignment> unset = {{"A", std::nullopt}};
  const std::vector<KeyAssignment> empty = {{"A", ""}};
  const std::vector<KeyAssignment> other = {{"A", "x"}};
  EXPECT_EQ(pool_key("t", unset, {}), pool_key("t", empty, {}));
  EXPECT_NE(pool_key("t", unset, {}), pool_key("t", other, {}));
  const std::vector<std::string> args = {"--x"};
  EXPECT_NE(pool_key("t", {}, args), pool_key("t", {}, {}));
}

TEST(ServerAddress, ReadsEachTransport) {
  // The port comes before the tag here, so reading must not depend on "transport" being the first
  // member. 65535 is the highest port accepted.
  EXPECT_EQ(*read(R"({"port": 65535, "transport": "tcp"})"),
            (ServerAddress{ServerAddress::Tcp{*Port::from(65535)}}));
  // A "path" means nothing to stdio and is skipped as an unknown member.
  EXPECT_EQ(*read(R"({"transport": "stdio", "path": "/x"})"), ServerAddress{ServerAddress::Stdio{}});
  EXPECT_EQ(read(R"({"transport": "unix-socket", "path": "/run/s.sock", "extra": 1})")->text(),
            "/run/s.sock");
}

TEST(ServerAddress, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view contains;
  };
  // Covers bad values, missing members, a missing tag, an unknown transport and a repeated member,
  // which is refused rather than letting the last one win.
  const Case cases[] = {
      {R"({"transport": "tcp", "port": 0})", "0 is not a dialable port"},
      {R"({"transport": "unix-socket", "path": "rel/s.sock"})", "`rel/s.sock` is not an absolute path"},
      {R"({"transport": "tcp", "port": 65536})", ""},
      {R"({"transport": "tcp"})", "port"},
      {R"({"port": 1})", "transport"},
      {R"({"transport": "udp", "port": 1})", "udp"},
      {R"({"transport": "tcp", "port": 1, "port": 2})", "port"},
  };
  for (const Case& c : cases) {
    const auto got = read(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_NE(got.error().message.find(c.contains), std::string::npos)
        << c.text << ": " << got.error().message;
  }
}

TEST(ServerAddress, WritesTransportFirst) {
  const ServerAddress tcp{ServerAddress::Tcp{*Port::from(8080)}};
  EXPECT_EQ(codec::compact(*tcp.to_json()), R"({"transport":"tcp","port":8080})");
  const ServerAddress socket{ServerAddress::UnixSocket{*AbsolutePath::from("/s")}};
  EXPECT_EQ(codec::compact(*socket.to_json()), R"({"transport":"unix-socket","path":"/s"})");
  // The path is absolute, so from() accepts it, and the byte 0xff is found only on writing.
  const ServerAddress bad{ServerAddress::UnixSocket{*AbsolutePath::from("/s\xff")}};
  EXPECT_EQ(bad.to_json().error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tessary
