#include "halvora-server/pictures/camera.h"

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvora-types/log.h"

namespace halvora_server {
namespace {

using namespace std::chrono_literals;
using halvora::FetchedImage;
using halvora::VisionError;
using halvora::VisionResult;

// A camera whose next answers a test sets, and which holds each fetch until
// let go while `hold` is set.
class TestCamera final : public halvora::VisionPort {
 public:
  VisionResult<halvora::NormalizedAlert> normalize(std::vector<std::uint8_t>,
                                                   std::optional<std::string>) override {
    return std::unexpected(VisionError{VisionError::NotConfigured{"not here"}});
  }
  VisionResult<void> clear_detection(halvora::Detection) override { return {}; }
  VisionResult<FetchedImage> fetch_image(halvora::WebAddress address) override {
    std::unique_lock lock(mutex);
    asked.push_back(address.text());
    let_go.wait(lock, [&] { return !hold; });
    return answer;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    let_go.notify_all();
  }

  std::mutex mutex;
  std::condition_variable let_go;
  bool hold = false;
  std::vector<std::string> asked;
  VisionResult<FetchedImage> answer = FetchedImage{{1, 2, 3}, "image/png"};
};

class LiveCameraTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestCamera> port = std::make_shared<TestCamera>();
  std::chrono::steady_clock::time_point now{};
  LiveCamera camera{port, *halvora::WebAddress::make("http://cam.local/snapshot?token=secret"), 5s,
                    [this] { return now; }};
};

// Reads asked at one instant are served one after another; one that comes
// after a quiet moment is served at once, not after the reads long past.
TEST_F(LiveCameraTest, ReadsAreServedEachInItsTurn) {
  const auto gap = LiveCamera::kBetweenReads;
  struct Step {
    std::chrono::milliseconds advance;
    std::chrono::milliseconds turn;  // after the first read's instant
  };
  const std::vector<Step> steps = {
      {0ms, 0ms},  {0ms, gap},  {0ms, 2 * gap},
      // Asked after the turns given so far: no earlier than its own instant.
      {1s, 1s},    {0ms, 1s + gap},
      // Asked between two turns given: after the last of them.
      {1ms, 1s + 2 * gap},
  };
  const auto first = now;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    now += steps[i].advance;
    EXPECT_EQ(camera.turn() - first, steps[i].turn);
  }
}

TEST_F(LiveCameraTest, OneFetchAnIntervalHoweverManyAsk) {
  std::vector<std::shared_ptr<const FetchedImage>> seen;
  for (int i = 0; i < 5; ++i) {
    auto frame = camera.frame();
    ASSERT_TRUE(frame) << frame.error();
    seen.push_back(frame->image);
    now += 999ms;
  }
  EXPECT_EQ(port->asked, std::vector<std::string>{"http://cam.local/snapshot?token=secret"});
  for (const auto& image : seen) EXPECT_EQ(image, seen.front());
  EXPECT_EQ(seen.front()->bytes, (std::vector<std::uint8_t>{1, 2, 3}));

  // The interval over, the camera's new picture.
  now += 5s;
  port->answer = FetchedImage{{4}, "image/jpeg"};
  auto later = camera.frame();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->image->bytes, std::vector<std::uint8_t>{4});
  EXPECT_EQ(camera.fetches(), 2u);
  now += 3500ms;
  EXPECT_EQ(camera.age(*later), 3s);
}

// Pages that ask while the camera is being asked wait for that picture, and
// the camera is asked once.
TEST_F(LiveCameraTest, AskersMeanwhileShareTheFetchUnderWay) {
  port->hold = true;
  std::vector<std::future<std::expected<LiveCamera::Frame, std::string>>> askers;
  askers.push_back(std::async(std::launch::async, [&] { return camera.frame(); }));
  while (true) {
    std::lock_guard lock(port->mutex);
    if (!port->asked.empty()) break;
  }
  for (int i = 0; i < 7; ++i) {
    askers.push_back(std::async(std::launch::async, [&] { return camera.frame(); }));
  }
  // Those that came meanwhile wait rather than fetch; the camera is asked once.
  std::this_thread::sleep_for(50ms);
  port->release();
  std::shared_ptr<const FetchedImage> first;
  for (auto& asker : askers) {
    auto frame = asker.get();
    ASSERT_TRUE(frame) << frame.error();
    if (!first) first = frame->image;
    EXPECT_EQ(frame->image, first);
  }
  EXPECT_EQ(port->asked.size(), 1u);
  EXPECT_EQ(camera.fetches(), 1u);
}

// Those told later hold no thread while the camera is asked: each call
// returns at once, and the fetch's own thread tells them all its picture.
// Beyond the most that may wait, the asker is turned away at once, untold.
TEST_F(LiveCameraTest, ThoseToldLaterWaitOnTheFetchWithoutAThread) {
  port->hold = true;
  auto first = std::async(std::launch::async, [&] { return camera.frame(); });
  while (true) {
    std::lock_guard lock(port->mutex);
    if (!port->asked.empty()) break;
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<const FetchedImage>> told;
  std::vector<std::thread::id> told_on;
  for (std::size_t i = 1; i < LiveCamera::kMostWaiting; ++i) {
    LiveCamera::Then then = [&](LiveCamera::Outcome frame) {
      std::lock_guard lock(mutex);
      told.push_back(frame ? frame->image : nullptr);
      told_on.push_back(std::this_thread::get_id());
    };
    ASSERT_TRUE(camera.frame_then(then)) << i;
  }
  bool turned_away_told = false;
  LiveCamera::Then beyond = [&](LiveCamera::Outcome) { turned_away_told = true; };
  const LiveCamera::Taken turned_away = camera.frame_then(beyond);
  ASSERT_FALSE(turned_away);
  EXPECT_EQ(turned_away.error(),
            "512 requests already wait for the camera's next picture, as many as this server "
            "lets wait; ask again in a moment");
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(told.empty()) << "told before the camera answered";
  }
  port->release();
  auto frame = first.get();
  ASSERT_TRUE(frame) << frame.error();
  std::lock_guard lock(mutex);
  ASSERT_EQ(told.size(), LiveCamera::kMostWaiting - 1);
  for (const auto& image : told) EXPECT_EQ(image, frame->image);
  for (const auto& id : told_on) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_FALSE(turned_away_told);
  EXPECT_EQ(port->asked.size(), 1u);
}

// Those that shared a fetch are told in the order they asked, one after
// another as reads are served, not all at once.
TEST_F(LiveCameraTest, ThoseThatSharedAFetchAreToldEachInTurn) {
  port->hold = true;
  std::mutex mutex;
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> told;
  std::vector<LiveCamera::Then> thens;
  for (int i = 0; i < 4; ++i) {
    thens.push_back([&, i](LiveCamera::Outcome) {
      std::lock_guard lock(mutex);
      told.emplace_back(i, std::chrono::steady_clock::now());
    });
  }
  auto fetcher = std::async(std::launch::async, [&] { return camera.frame_then(thens[0]); });
  while (true) {
    std::lock_guard lock(port->mutex);
    if (!port->asked.empty()) break;
  }
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(camera.frame_then(thens[i])) << i;
  port->release();
  ASSERT_TRUE(fetcher.get());
  ASSERT_EQ(told.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(told[i].first, i);
  for (int i = 1; i < 4; ++i) {
    EXPECT_GE(told[i].second - told[i - 1].second, LiveCamera::kBetweenReads) << i;
  }
}

// Every picture given out is the camera's one copy, shared; while as many
// pictures as the camera may hold are still held by those it gave them to
// (answers their readers have not taken), no new one is fetched: the asker is
// refused in words, untold, until one of them is let go.
TEST_F(LiveCameraTest, NoNewPictureWhileTheMostHeldAreStillHeld) {
  std::vector<std::shared_ptr<const FetchedImage>> unread;
  for (std::uint8_t i = 0; i < LiveCamera::kMostHeld; ++i) {
    port->answer = FetchedImage{{i}, "image/png"};
    auto frame = camera.frame();
    ASSERT_TRUE(frame) << frame.error();
    auto again = camera.frame();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->image, frame->image) << "the same bytes, not a copy";
    unread.push_back(frame->image);
    now += 5s;
  }
  EXPECT_EQ(camera.held(), LiveCamera::kMostHeld);
  bool told = false;
  LiveCamera::Then then = [&](LiveCamera::Outcome) { told = true; };
  const LiveCamera::Taken refused = camera.frame_then(then);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "3 of the camera's pictures are still held for answers their readers have not "
            "taken, as many as this server holds; read the answers already asked for, or ask "
            "again once they are read or have timed out");
  EXPECT_FALSE(told);
  EXPECT_EQ(camera.fetches(), LiveCamera::kMostHeld);

  // The oldest let go, the camera is asked again.
  unread.erase(unread.begin());
  port->answer = FetchedImage{{7}, "image/png"};
  auto frame = camera.frame();
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->image->bytes, std::vector<std::uint8_t>{7});
  EXPECT_EQ(camera.fetches(), LiveCamera::kMostHeld + 1);
}

// A camera that fails is said in words, once in the log however long it
// fails, is not asked again within the interval, and is said to answer again
// once it does.
TEST_F(LiveCameraTest, AFailingCameraIsSaidInWordsAndAskedOnceAnInterval) {
  std::vector<std::string> logged;
  halvora::log::install([&](halvora::log::Level level, std::string_view line) {
    logged.push_back(std::string(halvora::log::level_name(level)) + ": " + std::string(line));
  });
  port->answer = std::unexpected(VisionError{VisionError::TimedOut{}});
  for (int i = 0; i < 2; ++i) {
    auto failed = camera.frame();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "the camera at http://cam.local/snapshot?\u2026 gave no picture (the source took too "
              "long); the page keeps the last picture it has. See that the camera is on and "
              "answers at `camera.snapshot_url`");
    EXPECT_EQ(failed.error().find("secret"), std::string::npos);
  }
  EXPECT_EQ(camera.fetches(), 1u);
  now += 5s;
  ASSERT_FALSE(camera.frame());
  now += 5s;
  port->answer = FetchedImage{{9}, "image/png"};
  ASSERT_TRUE(camera.frame());
  halvora::log::install({});
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("warning: the camera gave the operator's page no picture: the camera at"))
      << logged[0];
  EXPECT_EQ(logged[1], "notice: the camera gives the operator's page pictures again");
}

}  // namespace
}  // namespace halvora_server
