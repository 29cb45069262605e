/*
 * Works out which draft and keyword vocabularies govern a schema, starting from its $schema. A
 * known draft URI settles the matter at once; any other must name a document in the registry,
 * whose own $schema is then followed in the same way. The draft comes back from the end of that
 * chain, while the vocabularies come from the meta-schema the schema names directly. Failures
 * return as message text in the std::expected. It also hands out the embedded standard documents,
 * parsed together on first use and shared afterwards.
 */
#include "jsonschema/dialect.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "codec/source.h"
#include "jsonschema/metaschemas.h"
#include "jsonschema/uri.h"
#include "jsonschema/values.h"

namespace jsonschema::detail {

namespace {

using codec::Value;

// A meta-schema may name another as its own; a chain ends within this many.
constexpr int kMaxMetaSchemaChain = 8;

// What each known vocabulary switches on; "format-assertion" is absent, so a
// meta-schema that requires it is refused rather than silently not asserted.
constexpr std::array<std::pair<std::string_view, unsigned>, 12> kVocabularies{{
    {"https://json-schema.org/draft/2019-09/vocab/core", 0},
    {"https://json-schema.org/draft/2019-09/vocab/applicator", kApplicators | kUnevaluated},
    {"https://json-schema.org/draft/2019-09/vocab/validation", kAssertions},
    {"https://json-schema.org/draft/2019-09/vocab/meta-data", 0},
    {"https://json-schema.org/draft/2019-09/vocab/format", 0},
    {"https://json-schema.org/draft/2019-09/vocab/content", 0},
    {"https://json-schema.org/draft/2020-12/vocab/core", 0},
    {"https://json-schema.org/draft/2020-12/vocab/applicator", kApplicators},
    {"https://json-schema.org/draft/2020-12/vocab/unevaluated", kUnevaluated},
    {"https://json-schema.org/draft/2020-12/vocab/validation", kAssertions},
    {"https://json-schema.org/draft/2020-12/vocab/meta-data", 0},
    {"https://json-schema.org/draft/2020-12/vocab/format-annotation", 0},
}};

// Combines the bits of the listed vocabularies: the 2020-12 applicator and validation entries give
// 1 | 4 = 5, leaving the unevaluated keywords off. An empty list gives 0.
std::expected<unsigned, std::string> vocabularies_of(const Value& listed, std::string_view meta) {
  unsigned on = 0;
  for (const auto& [uri, required] : listed.as_object()) {
    const auto known =
        std::ranges::find(kVocabularies, uri, &std::pair<std::string_view, unsigned>::first);
    if (known != kVocabularies.end()) {
      // A known vocabulary is switched on whether its value is true or false; the value matters
      // only for unknown ones, where anything but true lets the entry be ignored.
      on |= known->second;
    } else if (required.is_bool() && required.as_bool()) {
      return std::unexpected(
          fmt::format("the meta-schema {} requires the unsupported vocabulary {}",
                      describe(Value(meta)), describe(Value(uri))));
    }
  }
  return on;
}

std::expected<MetaSchema, std::string> find_meta(const Value& schema, const Dialect& fallback,
                                                 const Registry* registry, int chain) {
  const Value* named = schema.is_object() ? schema.find("$schema") : nullptr;
  // A boolean schema or one without $schema takes the fallback. The null document says that no
  // custom meta-schema applies.
  if (named == nullptr) return MetaSchema{fallback, nullptr};
  if (!named->is_string()) return std::unexpected(std::string("$schema is not a string"));
  const std::string& uri = named->as_string();
  // Known drafts are tried before the registry, so a registered document cannot replace one, and
  // they start with all vocabularies on.
  if (const auto draft = draft_of(uri)) return MetaSchema{Dialect{*draft}, nullptr};
  auto document = registry != nullptr ? registry->find(split_fragment(uri).resource) : nullptr;
  if (document == nullptr) {
    return std::unexpected(
        fmt::format("$schema {} names no known draft or meta-schema", describe(*named)));
  }
  // Stops meta-schemas that name themselves or each other from recursing without end. Counting
  // from 0, eight custom documents can be followed; a ninth is refused.
  if (chain == kMaxMetaSchemaChain) {
    return std::unexpected(
        fmt::format("$schema {} starts too long a chain of meta-schemas", describe(*named)));
  }
  auto own = find_meta(*document, fallback, registry, chain + 1);
  if (!own) return own;
  // Only the draft is inherited. Vocabularies start again at all, so a meta-schema without
  // $vocabulary does not take over the restrictions of the one above it.
  Dialect dialect{own->dialect.draft};
  const Value* listed = document->find("$vocabulary");
  // Drafts before 2019-09 have no $vocabulary, so it is ignored there.
  if (dialect.draft >= Draft::k2019_09 && listed != nullptr && listed->is_object()) {
    auto on = vocabularies_of(*listed, uri);
    if (!on) return std::unexpected(std::move(on.error()));
    dialect.vocabularies = *on;
  }
  return MetaSchema{dialect, std::move(document)};
}

}  // namespace

std::expected<MetaSchema, std::string> find_meta_schema(const Value& schema,
                                                        const Dialect& fallback,
                                                        const Registry* registry) {
  return find_meta(schema, fallback, registry, 0);
}

std::shared_ptr<const Value> standard_document(std::string_view uri) {
  // The embedded texts are fixed and known to parse.
  static const auto documents = [] {
    // The keys are views that do not own their text, so the embedded URIs must live as long as
    // this static map.
    std::map<std::string_view, std::shared_ptr<const Value>, std::less<>> parsed;
    for (const EmbeddedDocument& d : embedded_documents()) {
      parsed.emplace(d.uri, std::make_shared<const Value>(*codec::parse(d.text)));
    }
    return parsed;
  }();
  // The URI must match an embedded one exactly; an unknown one gives a null pointer, not an error.
  const auto found = documents.find(uri);
  return found != documents.end() ? found->second : nullptr;
}

}  // namespace jsonschema::detail
