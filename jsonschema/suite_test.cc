// The required tests of the JSON Schema Test Suite for drafts 4, 6, 7, 2019-09
// and 2020-12, one GoogleTest per data file; the documents the tests refer to
// as http://localhost:1234/... are served from memory. Every case passes, so
// nothing is skipped; the count of passing cases is recorded per file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "jsonschema/validator.h"

namespace jsonschema {
namespace {

namespace fs = std::filesystem;
using codec::Value;

// Defined before the functions that build paths from it; the source directory comes from a macro
// set by the build.
const fs::path kData = fs::path(HALVORA_SOURCE_DIR) / "jsonschema" / "testdata";

struct DraftDir {
  std::string_view dir;
  Draft draft;
};

// The directory name decides which draft a file's schemas are compiled under when they do not name
// one themselves.
constexpr DraftDir kDrafts[] = {
    {"draft4", Draft::k4},
    {"draft6", Draft::k6},
    {"draft7", Draft::k7},
    {"draft2019-09", Draft::k2019_09},
    {"draft2020-12", Draft::k2020_12},
};

struct SuiteFile {
  Draft draft;
  std::string path;  // "draft2020-12/ref.json"

  // Names the case in test listings instead of its bytes.
  friend void PrintTo(const SuiteFile& file, std::ostream* out) { *out << file.path; }
};

std::vector<SuiteFile> suite_files() {
  std::vector<SuiteFile> files;
  for (const DraftDir& d : kDrafts) {
    for (const auto& entry : fs::directory_iterator(kData / "tests" / d.dir)) {
      if (entry.path().extension() != ".json") continue;
      files.push_back({d.draft, fmt::format("{}/{}", d.dir, entry.path().filename().string())});
    }
  }
  // Directory iteration has no specified order; sorting by path keeps the test order the same
  // between runs and machines.
  std::ranges::sort(files, {}, &SuiteFile::path);
  return files;
}

Value read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto value = codec::parse(text.str());
  // The streamed message is evaluated only on failure, so error() is not called on a parsed value.
  // The failure is recorded and the caller goes on with a default Value.
  EXPECT_TRUE(value.has_value()) << path << ": " << value.error().text();
  return value ? std::move(*value) : Value();
}

// Built on first use and shared by all the tests, so the remote documents are parsed once per
// process.
const Registry& remotes() {
  static const Registry registry = [] {
    Registry r;
    const fs::path root = kData / "remotes";
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      // The key is the path below remotes, with forward slashes on every platform: the file
      // a/b.json is served as a/b.json under the localhost prefix.
      r.add("http://localhost:1234/" + fs::relative(entry.path(), root).generic_string(),
            read_json(entry.path()));
    }
    return r;
  }();
  return registry;
}

std::string test_name(const testing::TestParamInfo<SuiteFile>& info) {
  // Drops the 5 characters of ".json", which suite_files guarantees. GoogleTest accepts only
  // letters, digits and underscores here, so "draft2020-12/ref.json" becomes "draft2020_12_ref".
  std::string name = info.param.path.substr(0, info.param.path.size() - 5);
  std::ranges::replace_if(
      name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
}

class Suite : public testing::TestWithParam<SuiteFile> {};

TEST_P(Suite, Cases) {
  const SuiteFile& file = GetParam();
  const Options options{.default_draft = file.draft, .registry = &remotes()};
  int passed = 0;
  const Value groups = read_json(kData / "tests" / file.path);
  for (const Value& group : groups.as_array()) {
    const std::string& about = group.find("description")->as_string();
    // Compiled once per group, since all the tests of a group share its schema.
    const auto validator = Validator::compile(*group.find("schema"), options);
    for (const Value& test : group.find("tests")->as_array()) {
      const std::string& what = test.find("description")->as_string();
      const std::string name = fmt::format("{}: {} / {}", file.path, about, what);
      // A refused schema fails each test of its group by name, and the remaining groups still run.
      if (!validator) {
        ADD_FAILURE() << name << ": the schema is refused: " << validator.error();
        continue;
      }
      const Value& data = *test.find("data");
      const bool expected = test.find("valid")->as_bool();
      const bool valid = validator->is_valid(data);
      // Validity is computed twice, without and with error collection, because the two calls may
      // take different paths in the evaluator. A case counts as passed only if both agree with the
      // expected result.
      const auto errors = validator->validate(data);
      EXPECT_EQ(valid, expected) << name;
      EXPECT_EQ(errors.empty(), valid) << name << ": reported errors disagree with validity";
      if (valid == expected && errors.empty() == valid) ++passed;
    }
  }
  RecordProperty("passed", passed);
}

// The parameters come from the directory listing, so a new data file becomes a test without a
// change here.
INSTANTIATE_TEST_SUITE_P(JsonSchemaTestSuite, Suite, testing::ValuesIn(suite_files()), test_name);

}  // namespace
}  // namespace jsonschema
