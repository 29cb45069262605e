/*
 * Pins the exact JSON of an image record, first with a source address and then without one.
 */
#include "halvora-core/records/image.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/json.h"

namespace halvora {
namespace {

TEST(ImageRecordTest, WritesMembersInOrderWithoutAnAbsentSource) {
  const std::string sha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  // Members are given by position, so this list has to follow the declaration order of the struct.
  // The path repeats the first two digits of the hash, 9f, as its folder.
  ImageRecord image{
      *ImageId::from_str("01954a3c-8a10-7c22-b5d1-3e9f0a4b6c71"),
      *PrintId::from_str("01954a31-2f6b-7e05-8d4a-c17e93b2a058"),
      *EventId::from_str("01954a3c-8a00-7c22-b5d1-3e9f0a4b6c70"),
      "https://obico.example/media/1.jpg",
      *Timestamp::from_str("2026-03-01T10:15:30Z"),
      "image/jpeg",
      48213,
      sha,
      "images/9f/" + sha,
  };
  const std::string head =
      R"({"id":"01954a3c-8a10-7c22-b5d1-3e9f0a4b6c71","print_id":"01954a31-2f6b-7e05-8d4a-)"
      R"(c17e93b2a058","event_id":"01954a3c-8a00-7c22-b5d1-3e9f0a4b6c70",)";
  const std::string tail = R"("fetched_at":"2026-03-01T10:15:30Z","content_type":"image/jpeg",)"
                           R"("byte_len":48213,"sha256":")" +
                           sha + R"(","relative_path":"images/9f/)" + sha + R"("})";
  EXPECT_EQ(codec::compact(image.to_json()),
            head + R"("source_url":"https://obico.example/media/1.jpg",)" + tail);
  // Clearing the source must remove just that one member. Head and tail then join directly, which
  // also catches a stray null or comma.
  image.source_url.reset();
  EXPECT_EQ(codec::compact(image.to_json()), head + tail);
}

}  // namespace
}  // namespace halvora
