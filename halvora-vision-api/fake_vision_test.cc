/*
 * Drives the in-memory provider through `VisionPort`, as a caller would hold it, and sets it up
 * through the concrete class. The fixture gives each test a fresh provider whose clock stands
 * still, so receipt times can be compared exactly. The tests follow one post through alert,
 * picture and clearing, then look at a minimal post, the wording of refusals and a queued failure.
 */
#include "halvora-vision-api/fake_vision.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace halvora {
namespace {

using Op = FakeVision::Operation;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

class FakeVisionTest : public ::testing::Test {
 protected:
  const Timestamp now_ = *Timestamp::from_str("2025-03-01T12:00:00Z");
  // Held as the concrete type because adding images, queueing failures and reading the cleared
  // list are not part of `VisionPort`. `port_` shares this object, so what is set up here shows
  // there.
  std::shared_ptr<FakeVision> fake_ = std::make_shared<FakeVision>([this] { return now_; });
  // What the core holds.
  std::shared_ptr<VisionPort> port_ = fake_;
  const WebAddress camera_ = *WebAddress::make("http://obico.local/frames/1.jpg");
};

TEST_F(FakeVisionTest, AnswersOneCallOfEveryOperation) {
  const std::string post =
      R"({"kind":"failure_alert","payload":{"score":0.9},)"
      R"("image":"http://obico.local/frames/1.jpg",)"
      R"("file_name":"benchy.gcode","started_at":"2025-03-01T11:00:00Z","provider_print_id":42,)"
      R"("detection":{"printer":3,"paused":true},"extra":"skipped"})";
  auto alert = port_->normalize(bytes(post), "application/json; charset=utf-8");
  ASSERT_TRUE(alert.has_value()) << alert.error().message();
  EXPECT_EQ(alert->source, FakeVision::kSource);
  // Only `kind` and `payload` are kept in the body; the known members move to fields of their own
  // and the unknown `extra` is dropped without an error. `raw` still holds the whole post.
  EXPECT_EQ(alert->body.to_text(), R"({"kind":"failure_alert","payload":{"score":0.9}})");
  EXPECT_EQ(alert->raw, RawBytes(bytes(post)));
  EXPECT_EQ(alert->image, camera_);
  EXPECT_EQ(
      alert->correlation,
      (Correlation{"benchy.gcode", *Timestamp::from_str("2025-03-01T11:00:00Z"), std::nullopt, 42}));
  // The post leaves out `warning`, which comes out false.
  EXPECT_EQ(alert->detection, (Detection{3, false, true}));
  EXPECT_EQ(alert->received_at, now_);
  EXPECT_FALSE(alert->filament_change);

  const FetchedImage frame{{0xFF, 0xD8, 0xFF}, "image/jpeg"};
  fake_->add_image(camera_, frame);
  auto fetched = port_->fetch_image(*alert->image);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(*fetched, frame);

  ASSERT_TRUE(port_->clear_detection(*alert->detection).has_value());
  EXPECT_EQ(fake_->cleared(), std::vector<Detection>{*alert->detection});
}

TEST_F(FakeVisionTest, ANotificationCarriesOnlyWhatItSays) {
  auto alert = port_->normalize(
      bytes(R"({"kind":"printer_notification","payload":{},"filament_change":true})"),
      std::nullopt);
  ASSERT_TRUE(alert.has_value()) << alert.error().message();
  EXPECT_TRUE(alert->filament_change);
  EXPECT_FALSE(alert->image || alert->correlation || alert->detection);
}

TEST_F(FakeVisionTest, RefusesWhatAProviderWould) {
  // Each pair is a post and the full message expected for it. The message ends in the post as
  // Base64, so changing a post here means changing its sentence too.
  const std::vector<std::pair<std::string, std::string>> unreadable = {
      {"not json", "the body could not be read (expected ident at line 1 column 2); bm90IGpzb24="},
      {R"({"payload":{}})",
       "the body could not be read (missing field `kind`); eyJwYXlsb2FkIjp7fX0="},
      {R"({"kind":"a","payload":{},"image":"ftp://x"})",
       "the body could not be read (it must be an http:// or https:// URL); "
       "eyJraW5kIjoiYSIsInBheWxvYWQiOnt9LCJpbWFnZSI6ImZ0cDovL3gifQ=="},
  };
  for (const auto& [post, sentence] : unreadable) {
    SCOPED_TRACE(post);
    auto alert = port_->normalize(bytes(post), std::nullopt);
    ASSERT_FALSE(alert.has_value());
    EXPECT_EQ(alert.error().message(), sentence);
  }
  EXPECT_EQ(port_->normalize(bytes("{}"), "text/plain").error(),
            (VisionError{VisionError::UnacceptedType{"text/plain"}}));
  EXPECT_EQ(port_->fetch_image(camera_).error().message(),
            "the source is unreachable: nothing answers at http://obico.local/frames/1.jpg");
  fake_->set_clearing_configured(false);
  EXPECT_EQ(port_->clear_detection(Detection{1, true, false}).error().message(),
            "the provider is not configured for this: no provider address and token are "
            "configured");
  // A refused clearing must leave no record behind.
  EXPECT_TRUE(fake_->cleared().empty());
}

TEST_F(FakeVisionTest, AQueuedFailureTakesThePlaceOfOneCall) {
  fake_->fail_next(Op::kFetchImage, VisionError{VisionError::TimedOut{}});
  fake_->add_image(camera_, FetchedImage{{1}, "image/png"});
  // The image is already stored, so this timeout can only come from the queue. It is used up here,
  // and the next call finds the image.
  EXPECT_EQ(port_->fetch_image(camera_).error(), VisionError{VisionError::TimedOut{}});
  EXPECT_TRUE(port_->fetch_image(camera_).has_value());
}

}  // namespace
}  // namespace halvora
