#include "codec/arena.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"

namespace codec {
namespace {

// The sanitizer build turns a block freed twice, written out of bounds or
// never freed (a chunk kept past its last block) into a failure of these tests.
TEST(Arena, BlocksOutliveTheArenaAndFreeInAnyOrder) {
  struct Block {
    char* bytes;
    std::size_t size;
    char fill;
  };
  std::vector<Block> blocks;
  {
    detail::Arena arena(100);  // a small first chunk, so later ones grow
    const std::size_t sizes[] = {0, 1, 7, 8, 9, 100, 511, 512, 4000, detail::Arena::kMaxChunk / 4,
                                 detail::Arena::kMaxChunk / 4 + 1, detail::Arena::kMaxChunk, 3 * detail::Arena::kMaxChunk};
    for (int round = 0; round < 40; ++round) {
      for (std::size_t size : sizes) {
        auto* block = static_cast<char*>(arena.allocate(size));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 8, 0u) << size;
        std::memset(block, round, size);
        blocks.push_back({block, size, static_cast<char>(round)});
      }
      // Some go back while their chunk is still being carved.
      detail::release_block(blocks.back().bytes);
      blocks.pop_back();
    }
  }
  for (const Block& b : blocks) {
    EXPECT_TRUE(std::all_of(b.bytes, b.bytes + b.size, [&](char c) { return c == b.fill; })) << b.size;
  }
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(7));
  for (const Block& b : blocks) detail::release_block(b.bytes);
}

std::string document(int records) {
  std::string text = "[";
  for (int i = 0; i < records; ++i) {
    if (i > 0) text += ",";
    text += R"({"event_id":"0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","kind":"periodic_observation",)";
    text += R"("payload":{"tools":[{"actual_c":214.5,"target_c":215.0}],"file_name":"benchy_0.2mm_PLA.gcode"},)";
    text += R"("n":)" + std::to_string(i) + "}";
  }
  return text + "]";
}

TEST(Arena, PartsOfAParsedDocumentOutliveIt) {
  std::optional<Value> doc = *parse(document(2000));
  Value payload = std::move(doc->as_array()[1999].as_object().at("payload"));
  Value copied = doc->as_array()[7];
  Value name = doc->as_array()[3].as_object().at("kind");
  doc.reset();

  EXPECT_EQ(compact(payload),
            R"({"file_name":"benchy_0.2mm_PLA.gcode","tools":[{"actual_c":214.5,"target_c":215.0}]})");
  EXPECT_EQ(copied.find("n")->as_unsigned(), 7u);
  EXPECT_EQ(name.as_string(), "periodic_observation");

  // A container carved from a chunk grows, shrinks and is replaced like any other.
  Value::Object& object = payload.as_object();
  for (int i = 0; i < 40; ++i) object.insert_or_assign("member_with_a_long_name_" + std::to_string(i), i);
  object.erase("tools");
  object["file_name"] = "another_file_name_that_is_long.gcode";
  EXPECT_EQ(object.size(), 41u);
  EXPECT_EQ(object.at("file_name").as_string(), "another_file_name_that_is_long.gcode");
  Value::Array& tools = (payload.as_object()["more"] = Value::Array{}).as_array();
  tools.push_back(std::move(copied));
  EXPECT_EQ(payload.find("more")->as_array()[0].find("n")->as_unsigned(), 7u);
}

TEST(Arena, ADocumentIsFreedAcrossThreads) {
  Value doc = *parse(document(4000));
  Value::Array& records = doc.as_array();
  // Each thread drops its own share of the records; the chunks they share
  // are freed by whichever drops their last block.
  std::vector<std::vector<Value>> shares(4);
  for (std::size_t i = 0; i < records.size(); ++i) shares[i % shares.size()].push_back(std::move(records[i]));
  doc = Value();
  std::vector<std::thread> threads;
  for (auto& share : shares) {
    threads.emplace_back([&share] {
      for (const Value& record : share) {
        EXPECT_EQ(record.find("kind")->as_string(), "periodic_observation");
        EXPECT_EQ(record.find("payload")->find("file_name")->as_string(), "benchy_0.2mm_PLA.gcode");
      }
      share.clear();
    });
  }
  for (auto& t : threads) t.join();
}

// Large documents take the chunks that earlier ones freed, never one that a
// part moved out of them still holds.
TEST(Arena, LargeDocumentsTakeFreedChunksOnly) {
  const std::string first = document(40000);
  const std::string second = "[" + std::string(6 << 20, ' ') + "\"" + std::string(100, 'z') + "\"," +
                             document(30000).substr(1);
  std::vector<Value> kept;
  for (int round = 0; round < 3; ++round) {
    std::optional<Value> a = *parse(first);
    kept.push_back(std::move(a->as_array()[round * 10000].as_object().at("payload")));
    a.reset();
    std::optional<Value> b = *parse(second);
    ASSERT_EQ(b->as_array().size(), 30001u);
    EXPECT_EQ(b->as_array()[0].as_string(), std::string(100, 'z'));
    EXPECT_EQ(b->as_array()[29999].find("n")->as_unsigned(), 29998u);
    // Freed on another thread, as a server's request handlers do.
    std::thread([&b] { b.reset(); }).join();
  }
  for (const Value& payload : kept) {
    EXPECT_EQ(compact(payload),
              R"({"file_name":"benchy_0.2mm_PLA.gcode","tools":[{"actual_c":214.5,"target_c":215.0}]})");
  }
}

TEST(Arena, SmallAndFailedReadsLeaveNothingBehind) {
  const char* texts[] = {"1", R"("a string longer than fourteen bytes")", "[[],{}]",
                         R"({"a_name_longer_than_fourteen":[1,2,{"x":"another long string"}]})"};
  for (const char* text : texts) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*parse(compact(*v)), *v) << text;
  }
  // A refusal halfway drops the values read so far.
  for (const char* text : {R"({"a_name_longer_than_fourteen":["long string number one",)",
                           R"([{"a_name_longer_than_fourteen":1},{"b":"x"} x])"}) {
    EXPECT_FALSE(parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace codec
