#include "halvora-supervisor-api/spend.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "codec/json.h"
#include "codec/source.h"

namespace halvora {
namespace {

// What a tool reported, as written and read back: only what it reported.
TEST(TurnUsage, WritesOnlyTheFiguresReportedAndReadsThemBack) {
  struct Case {
    TurnUsage usage;
    std::string written;
    std::optional<std::uint64_t> tokens;
  };
  const Case cases[] = {
      {{}, "{}", std::nullopt},
      {{.cost_usd = 0.0}, R"({"cost_usd":0.0})", std::nullopt},
      {{.input_tokens = 0}, R"({"input_tokens":0})", 0},
      {{.input_tokens = 1200, .output_tokens = 80, .cache_read_tokens = 30000,
        .cache_write_tokens = 5, .cost_usd = 0.0421},
       R"({"input_tokens":1200,"output_tokens":80,"cache_read_tokens":30000,"cache_write_tokens":5,"cost_usd":0.0421})",
       31285},
      {{.output_tokens = 7}, R"({"output_tokens":7})", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(codec::compact(c.usage.to_json()), c.written);
    EXPECT_EQ(c.usage.tokens(), c.tokens);
    EXPECT_EQ(c.usage.empty(), c.written == "{}");
    auto read = codec::from_text(c.written, &TurnUsage::read);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c.usage);
  }
}

// A cost of -0, from the tool or a record written before it was read as 0,
// is the 0 it is: written, summed and shown as 0, never "-0.0".
TEST(TurnUsage, ACostOfMinusZeroIsZero) {
  auto read = codec::from_text(R"({"cost_usd":-0.0})", &TurnUsage::read);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(codec::compact(read->to_json()), R"({"cost_usd":0.0})");
  EXPECT_EQ(codec::compact(within_reason(TurnUsage{.cost_usd = -0.0}).to_json()),
            R"({"cost_usd":0.0})");
}

TEST(TurnUsage, RefusesAFigureOfAnotherKind) {
  EXPECT_FALSE(codec::from_text(R"({"input_tokens":-3})", &TurnUsage::read));
  EXPECT_FALSE(codec::from_text(R"({"cost_usd":"a lot"})", &TurnUsage::read));
  EXPECT_FALSE(codec::from_text(R"({"tokens":3})", &TurnUsage::read));
}

}  // namespace
}  // namespace halvora
