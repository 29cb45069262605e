#include "halvora-server/pictures/picture.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "tessary-core/io/test_support.h"

namespace halvora_server {
namespace {

// Only the file the store wrote is read: nothing a link leads to, nothing
// that would block the reading thread, nothing of another length.
TEST(ReadPicture, ReadsTheStoredFileAloneAndWhole) {
  tessary::TempDir dir;
  const auto file = dir.file("picture", "png bytes");
  std::filesystem::create_symlink(file, dir.root() / "link");
  ASSERT_EQ(::mkfifo((dir.root() / "fifo").c_str(), 0600), 0);
  dir.dir("directory");
  const struct {
    std::string name;
    std::int64_t byte_len;
    std::optional<std::string> bytes;
  } cases[] = {
      {"picture", 9, "png bytes"},
      {"picture", 8, std::nullopt},
      {"picture", 10, std::nullopt},
      {"link", 9, std::nullopt},
      {"fifo", 0, std::nullopt},
      {"directory", 0, std::nullopt},
      {"missing", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " of " + std::to_string(c.byte_len));
    auto read = read_picture(dir.root() / c.name, c.byte_len);
    if (c.bytes) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *c.bytes);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with((dir.root() / c.name).string() + " could not be read: "))
        << read.error();
  }
}

TEST(PictureAnswer, ServesOnlyPictureTypesAsThemselves) {
  const struct {
    std::string stored, served;
  } cases[] = {
      {"image/jpeg", "image/jpeg"},
      {"IMAGE/PNG; name=x", "IMAGE/PNG; name=x"},
      {"text/html", "application/octet-stream"},
      {"image/png\r\nSet-Cookie: x=1", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const HttpResponse answer = picture_answer(c.stored, "bytes");
    EXPECT_EQ(answer[boost::beast::http::field::content_type], c.served) << c.stored;
    EXPECT_EQ(answer.body(), "bytes");
  }
}

// A stored picture never changes and is kept; the camera's picture is the
// camera's for a moment alone and is kept by nobody, its age told. Both are
// guarded alike.
TEST(PictureAnswer, TheCamerasPictureIsKeptByNoCache) {
  namespace http = boost::beast::http;
  const HttpResponse stored = picture_answer("image/png", "stored");
  const HttpResponse live = live_picture_answer("text/html", "live", std::chrono::seconds(3));
  EXPECT_EQ(stored[http::field::cache_control], "private, max-age=31536000, immutable");
  // Shown at an address that expires, it is kept no longer than the address
  // holds, and not at all once it has expired.
  for (const auto& [left, kept] : {std::pair{86399, "86399"}, {0, "0"}, {-5, "0"}}) {
    EXPECT_EQ(picture_answer("image/png", "shared", std::chrono::seconds(left))[http::field::cache_control],
              fmt::format("private, max-age={}, immutable", kept));
  }
  EXPECT_EQ(stored.count(http::field::age), 0u);
  EXPECT_EQ(live[http::field::cache_control], "no-store");
  EXPECT_EQ(live[http::field::age], "3");
  EXPECT_EQ(live[http::field::content_type], "application/octet-stream");
  EXPECT_EQ(live.body(), "live");
  for (const HttpResponse* answer : {&stored, &live}) {
    EXPECT_EQ((*answer)["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ((*answer)["Content-Security-Policy"], "default-src 'none'; sandbox");
  }
}

}  // namespace
}  // namespace halvora_server
