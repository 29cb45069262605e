/*
 * Checks that a stored picture is read back only from a regular file of the recorded length, and
 * that a stored content type reaches the answer only when it names a picture. Each test walks a
 * table of cases, the first against real entries in a temporary directory.
 */
#include "halvora-server/picture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tessary-core/io/test_support.h"

namespace halvora_server {
namespace {

// Only the file the store wrote is read: nothing a link leads to, nothing
// that would block the reading thread, nothing of another length.
TEST(ReadPicture, ReadsTheStoredFileAloneAndWhole) {
  tessary::TempDir dir;
  const auto file = dir.file("picture", "png bytes");
  std::filesystem::create_symlink(file, dir.root() / "link");
  // A fifo has size 0 on Linux, so its case below asks for 0 bytes: the length matches and only
  // the file's kind can refuse it.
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

// The type holding a line break would add a header of its own if sent as stored. The upper-case
// one is matched without regard to case, yet goes out as written, parameter included.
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

}  // namespace
}  // namespace halvora_server
