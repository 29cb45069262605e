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

namespace halvora {
namespace {

// Pictures of 100 bytes each, told apart by their first byte.
std::string picture(char which) { return std::string(100, which); }

class PictureBoundTest : public ImageStoreTest {
 protected:
  // An event of `kind` on `p` carrying the picture.
  ImageRecord shown(PrintId p, std::string_view kind, char which) {
    auto appended = scratch->on_connection([&](Connection& c) {
      return SqliteStore::append_on(c, draft_of(kind, codec::Value::object({}), Timestamp::now(), p));
    });
    EXPECT_TRUE(appended);
    auto put_one = put(picture(which), p, appended->id);
    EXPECT_TRUE(put_one) << put_one.error().message();
    return *put_one;
  }
  void waits(PrintId p) {
    ASSERT_TRUE(scratch->on_connection([&](Connection& c) {
      return SqliteStore::append_on(
          c, draft_of("print_waiting", codec::Value::object({}), Timestamp::now(), p));
    }));
  }
  bool kept(const ImageRecord& image) {
    auto lookup = scratch->image(image.id);
    EXPECT_TRUE(lookup);
    return lookup && lookup->file.has_value();
  }
};

// More looks than the bound holds: the files stay within it, the oldest
// going first, while what the open print shows stays; every record stays.
TEST_F(PictureBoundTest, LooksBeyondTheBoundRemoveTheOldestButNotWhatAnOpenPrintShows) {
  constexpr std::uint64_t kBound = 500;  // five pictures
  // An ended print's alert, the oldest of all, and the open print's alert.
  auto ended = scratch->open_print(std::nullopt, std::nullopt);
  ASSERT_TRUE(ended);
  const ImageRecord ended_alert = shown(ended->id, "obico_failure_alert", 'E');
  ASSERT_TRUE(scratch->end_print(ended->id, PrinterState::operational(), Timestamp::now(), "done"));
  const ImageRecord alert = shown(print, "obico_failure_alert", 'A');
  scratch->bound_pictures(kBound);
  std::vector<ImageRecord> looks;
  for (char which = 'a'; which <= 'l'; ++which) {
    looks.push_back(shown(print, "camera_look", which));
    // The wait begins after the fourth look, which it shows.
    if (which == 'd') waits(print);
  }
  // Seen again, a picture is as recent as its latest look.
  looks.push_back(shown(print, "camera_look", 'b'));

  auto total = scratch->trim_pictures(kBound);
  ASSERT_TRUE(total) << total.error().message();
  EXPECT_LE(*total, kBound);
  std::uint64_t on_disk = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch->state_dir() / "images")) {
    if (entry.is_regular_file()) on_disk += entry.file_size();
  }
  EXPECT_EQ(on_disk, *total);

  EXPECT_FALSE(kept(ended_alert));
  EXPECT_TRUE(kept(alert));
  EXPECT_TRUE(kept(looks[3])) << "the wait's picture";
  EXPECT_TRUE(kept(looks.back())) << "the latest look";
  // Of the rest, the newest fill the bound: 'i' to 'l' less what it keeps.
  std::string kept_looks;
  for (std::size_t i = 0; i + 1 < looks.size(); ++i) {
    if (kept(looks[i])) kept_looks += static_cast<char>('a' + i);
  }
  EXPECT_EQ(kept_looks, "bdkl");
  auto record = scratch->image(looks[0].id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->record, looks[0]);
}

}  // namespace
}  // namespace halvora
