/*
 * Compares the meta-schemas built into the library with the copies on disk, as parsed JSON, so
 * differences in whitespace do not matter. The loop goes from file to built-in document, and the
 * final count catches a built-in document that has no file.
 */
#include "jsonschema/metaschemas.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "codec/source.h"
#include "jsonschema/dialect.h"

namespace jsonschema::detail {
namespace {

namespace fs = std::filesystem;

// The built-in meta-schemas are the documents kept with the test data.
TEST(EmbeddedDocuments, MatchTheTestDataCopies) {
  const fs::path root = fs::path(HALVORA_SOURCE_DIR) / "jsonschema/testdata/metaschemas";
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename() == "COPYING") continue;
    ++files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const auto copy = codec::parse(text.str());
    ASSERT_TRUE(copy.has_value()) << entry.path();
    // Draft 4 names its identifier "id"; later drafts use "$id".
    const codec::Value* id = copy->find("$id") != nullptr ? copy->find("$id") : copy->find("id");
    std::string_view uri = id->as_string();
    // Built-in documents are keyed without the trailing "#".
    if (uri.ends_with('#')) uri.remove_suffix(1);
    const auto embedded = standard_document(uri);
    ASSERT_NE(embedded, nullptr) << uri;
    EXPECT_EQ(*embedded, *copy) << uri;
  }
  EXPECT_EQ(files, embedded_documents().size());
}

}  // namespace
}  // namespace jsonschema::detail
