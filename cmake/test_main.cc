// The main of the components' unit test programs. CTest runs each GoogleTest
// suite in one process (cmake/SuiteTests.cmake), so the exit status alone
// tells it a suite that passed, one with a failed case, and one where none
// failed but some case skipped: a skip then never hides a failure beside it.
#include <gtest/gtest.h>

namespace {

// The SKIP_RETURN_CODE cmake/SuiteTests.cmake gives each suite's test.
constexpr int kSomeSkipped = 77;

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (RUN_ALL_TESTS() != 0) return 1;
  if (testing::UnitTest::GetInstance()->skipped_test_count() > 0) return kSomeSkipped;
  return 0;
}
