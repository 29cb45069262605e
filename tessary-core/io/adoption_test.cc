#include "tessary-core/io/adoption_watch.h"

#include <sys/types.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::adoption {
namespace {

// Beyond any pid_max: no process has these, so nothing is signalled or reaped.
constexpr pid_t kChild = 1 << 30;
constexpr pid_t kStranger = (1 << 30) + 1;

class AdoptionWatch : public ::testing::Test {
 protected:
  std::function<std::vector<pid_t>()> list = [] { return std::vector<pid_t>(); };
  std::vector<pid_t> adopted;
  Watch watch{[this] { return list(); }, [this](pid_t pid) { adopted.push_back(pid); }};
};

TEST_F(AdoptionWatch, AChildFinishedWhileAScanListsItIsNotAdopted) {
  watch.end_start(kChild, true);
  // Reaped and finished between the scan's listing and its look at the list.
  list = [this] {
    watch.finished(kChild);
    return std::vector<pid_t>{kChild};
  };
  watch.scan();
  EXPECT_TRUE(adopted.empty());

  // A later scan finds it gone and retires it; its pid, come back as a
  // process this one inherited, is then adopted.
  list = [] { return std::vector<pid_t>(); };
  watch.scan();
  list = [] { return std::vector<pid_t>{kChild, kStranger}; };
  watch.scan();
  EXPECT_EQ(adopted, (std::vector<pid_t>{kChild, kStranger}));
}

TEST_F(AdoptionWatch, AChildOfItsOwnIsNotAdoptedWhileItRunsOrOnceItEnds) {
  struct Case {
    const char* name;
    bool supervised;
  };
  for (const Case& c : {Case{"supervised", true}, Case{"detached", false}}) {
    SCOPED_TRACE(c.name);
    Watch fresh([this] { return list(); }, [this](pid_t pid) { adopted.push_back(pid); });
    list = [] { return std::vector<pid_t>{kChild}; };
    fresh.end_start(kChild, c.supervised);
    fresh.scan();
    if (c.supervised) fresh.finished(kChild);
    fresh.scan();
    EXPECT_TRUE(adopted.empty());
  }
}

TEST_F(AdoptionWatch, NothingIsAdoptedWhileAChildIsBeingStarted) {
  list = [] { return std::vector<pid_t>{kStranger}; };
  watch.begin_start();
  watch.scan();
  EXPECT_TRUE(adopted.empty());
  watch.end_start(-1, false);
  watch.scan();
  EXPECT_EQ(adopted, std::vector<pid_t>{kStranger});
}

}  // namespace
}  // namespace tessary::adoption
