/*
 * Checks picture links from both ends: picture_signature against one fixed HMAC value, then
 * picture_link's output taken apart by parts() and handed to check_picture_link as an id and a
 * query. The fixture fixes the key, image and clock, so the refusal cases start from a link that
 * is known to be accepted.
 */
#include "halvora-notify/picture_link.h"

#include <gtest/gtest.h>

namespace halvora::notify {
namespace {

// HMAC-SHA-256 as others compute it: `printf 'halvora picture 0193 5' |
// openssl dgst -sha256 -hmac Jefe`.
TEST(PictureLinkTest, TheSignatureIsHmacSha256OfTheIdAndTheExpiry) {
  EXPECT_EQ(picture_signature("Jefe", "0193", 5),
            "369d3c49d5b2d6bb1bee7a6a7c4b52fc670e29ee87b40278d471f54d3cde95cc");
}

class LinkTest : public ::testing::Test {
 protected:
  const std::string key = std::string(kLinkKeyBytes, '\x5a');
  const ImageId image = ImageId::mint();
  const Timestamp now = *Timestamp::from_unix_seconds(1'800'000'000);

  // The id and the query of a link, as the server's route is given them.
  std::pair<std::string, std::string> parts(const std::string& link) {
    // Expects a whole link. The id runs from the end of kPictureLinkPath to the '?', and the query
    // is what follows, without the '?' itself.
    const std::size_t path = link.find(kPictureLinkPath) + kPictureLinkPath.size();
    const std::size_t query = link.find('?');
    return {link.substr(path, query - path), link.substr(query + 1)};
  }
};

TEST_F(LinkTest, ALinkShowsItsPictureForADayAndNoLonger) {
  const std::string link =
      picture_link(*WebAddress::make("https://h.example/base/"), key, image, now);
  EXPECT_TRUE(link.starts_with("https://h.example/base/pictures/" + image.to_string() + "?expires=1800086400&signature="))
      << link;
  const auto [id, query] = parts(link);
  EXPECT_EQ(check_picture_link(key, id, query, now), image);
  EXPECT_EQ(check_picture_link(key, id, query, *now.plus_seconds(kPictureLinkLifetimeS - 1)), image);
  // The expiry second is already too late: a link made at 1800000000 expires at 1800086400, still
  // answers at 1800086399 and is refused at 1800086400.
  EXPECT_EQ(check_picture_link(key, id, query, *now.plus_seconds(kPictureLinkLifetimeS)),
            std::unexpected(LinkRefusal::kExpired));
}

TEST_F(LinkTest, AnAlteredBorrowedOrForeignSignatureIsRefused) {
  const auto [id, query] = parts(picture_link(*WebAddress::make("http://h/"), key, image, now));
  const std::string other = ImageId::mint().to_string();
  std::string flipped = query;
  // Picks a digit that is sure to differ: a final '0' becomes '1', anything else becomes '0'.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string later = query;
  // Skips the 8 characters of "expires=" and replaces the 10 digits after them, leaving the old
  // signature in place.
  later.replace(later.find("expires=") + 8, 10, "1900000000");
  struct Case {
    std::string name;
    std::string key, id, query;
    LinkRefusal refusal;
  };
  const Case cases[] = {
      {"a digit of the signature changed", key, id, flipped, LinkRefusal::kForged},
      {"the expiry pushed later", key, id, later, LinkRefusal::kForged},
      {"another picture's id", key, other, query, LinkRefusal::kForged},
      {"another server's key", std::string(kLinkKeyBytes, 'x'), id, query, LinkRefusal::kForged},
      {"no signature", key, id, query.substr(0, query.find('&')), LinkRefusal::kMalformed},
      {"two expiries", key, id, query + "&expires=1", LinkRefusal::kMalformed},
      {"a negative expiry", key, id, "expires=-1&signature=" + std::string(64, '0'), LinkRefusal::kMalformed},
      {"a path beyond the id", key, id + "/../x", query, LinkRefusal::kMalformed},
  };
  // The clock stays at the moment of minting, so no case can be refused for its age instead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_picture_link(c.key, c.id, c.query, now), std::unexpected(c.refusal));
  }
}

}  // namespace
}  // namespace halvora::notify
