// The standard meta-schemas, built into the library.
#pragma once

#include <span>
#include <string_view>

namespace jsonschema::detail {

struct EmbeddedDocument {
  std::string_view uri;  // the document's identifier, without a trailing "#"
  std::string_view text;
};

std::span<const EmbeddedDocument> embedded_documents();

}  // namespace jsonschema::detail
