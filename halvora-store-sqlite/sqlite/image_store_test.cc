#include <gtest/gtest.h>

#include "halvora-store-sqlite/scratch.h"

namespace halvora {
namespace {

using sqlite::Connection;

class ImageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = scratch->open_print(std::nullopt, std::nullopt);
    ASSERT_TRUE(opened);
    print = opened->id;
    auto appended = scratch->on_connection([&](Connection& c) {
      return SqliteStore::append_on(
          c, draft_of("failure_alert", codec::Value::object({}), Timestamp::now(), print));
    });
    ASSERT_TRUE(appended) << appended.error().message();
    event = appended->id;
  }

  StoreResult<ImageRecord> put(std::string_view bytes, PrintId p, EventId e) {
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    return scratch->put_image(p, e, "https://obico.example/a.jpg", "image/jpeg", span);
  }

  ScratchStore scratch;
  PrintId print;
  EventId event;
};

TEST_F(ImageStoreTest, EveryArrivalIsARecordAndEveryContentOneFile) {
  auto first = put("jpeg bytes", print, event);
  ASSERT_TRUE(first) << first.error().message();
  auto second = put("jpeg bytes", print, event);
  ASSERT_TRUE(second);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->sha256, second->sha256);
  EXPECT_EQ(first->relative_path, "images/" + first->sha256.substr(0, 2) + "/" + first->sha256);
  EXPECT_EQ(first->byte_len, 10);

  auto lookup = scratch->image(first->id);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->record, *first);
  EXPECT_EQ(lookup->file, scratch->state_dir() / first->relative_path);

  std::filesystem::remove(*lookup->file);
  lookup = scratch->image(second->id);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->record, *second);
  EXPECT_EQ(lookup->file, std::nullopt);

  const ImageId unknown = ImageId::mint();
  EXPECT_EQ(scratch->image(unknown),
            std::unexpected(StoreError::not_found("image " + unknown.to_string())));
}

TEST_F(ImageStoreTest, ASourceIsKeptWithoutItsSecrets) {
  const std::uint8_t bytes[] = {1, 2, 3};
  auto stored = scratch->put_image(print, event,
                                   "https://user:pa55@cam.example/snap.jpg?sig=s3cr3t#t0k3n",
                                   "image/jpeg", bytes);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->source_url, "https://cam.example/snap.jpg?\u2026#\u2026");
  auto lookup = scratch->image(stored->id);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->record.source_url, stored->source_url);
}

TEST_F(ImageStoreTest, ARefusedImageNamesWhatIsMissingAndKeepsItsBytes) {
  auto no_event = put("orphan", print, EventId::mint());
  EXPECT_EQ(no_event, std::unexpected(StoreError::constraint("images.event_id")));
  EXPECT_EQ(put("orphan", PrintId::mint(), event),
            std::unexpected(StoreError::constraint("images.print_id")));
  // The file stays for the next arrival of the same content.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch->state_dir() / "images")) {
    files += entry.is_regular_file();
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(ImageStoreTest, APathAlteredInTheDatabaseNamesNoFile) {
  auto image = put("jpeg bytes", print, event);
  ASSERT_TRUE(image);
  ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
    EXPECT_TRUE(c.run("UPDATE images SET relative_path = '../../../etc/passwd'"));
    return {};
  }));
  auto lookup = scratch->image(image->id);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->record.relative_path, "../../../etc/passwd");
  EXPECT_EQ(lookup->file, std::nullopt);
}

}  // namespace
}  // namespace halvora
