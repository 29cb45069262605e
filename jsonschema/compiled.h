// What compiling a schema produces: its documents, the schema resources in
// them with their identifiers and anchors, every reference already resolved,
// and every pattern already compiled. Validation only reads it.
#pragma once

#include <re2/re2.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codec/json.h"
#include "jsonschema/validator.h"

namespace jsonschema::detail {

// Keyword groups a meta-schema's `$vocabulary` can leave out; the core
// keywords are always on, and annotation vocabularies assert nothing.
enum Vocabulary : unsigned {
  kApplicators = 1,
  kUnevaluated = 2,
  kAssertions = 4,
  kAllVocabularies = 7,
};

struct Dialect {
  Draft draft = Draft::k2020_12;
  unsigned vocabularies = kAllVocabularies;

  friend bool operator==(const Dialect&, const Dialect&) = default;
};

struct Keyword;

// The keywords of one schema object that evaluate something, looked up once
// when the schema is compiled: in member order, those that read what their
// siblings evaluated last.
struct Plan {
  struct Step {
    const Keyword* keyword;
    const codec::Value* value;
  };
  Dialect dialect;
  std::vector<Step> steps;
};

// A schema resource: a document, or a subschema with its own identifier.
struct Resource {
  std::string uri;  // absolute, without fragment; "" for a root without one
  const codec::Value* root = nullptr;
  Dialect dialect;
  bool recursive_anchor = false;  // draft 2019-09 "$recursiveAnchor": true at the root
  std::map<std::string, const codec::Value*, std::less<>> anchors;
  std::map<std::string, const codec::Value*, std::less<>> dynamic_anchors;
};

struct Target {
  const codec::Value* schema = nullptr;
  const Resource* resource = nullptr;
};

// A resolved `$ref`, `$dynamicRef` or `$recursiveRef`.
struct Reference {
  Target target;
  // Set when the target may be replaced by the outermost resource of the
  // dynamic scope that has this dynamic anchor.
  std::string dynamic_anchor;
  // Set when the target may be replaced by the outermost resource of the
  // dynamic scope with "$recursiveAnchor": true.
  bool recursive = false;
};

struct Compiled {
  std::vector<std::shared_ptr<const codec::Value>> documents;
  std::deque<Resource> resources;
  std::map<std::string, Resource*, std::less<>> by_uri;
  // Subschemas that begin a resource of their own.
  std::unordered_map<const codec::Value*, Resource*> roots;
  // Keyed by the schema object.
  std::unordered_map<const codec::Value*, Plan> plans;
  // Keyed by the reference keyword's value.
  std::unordered_map<const codec::Value*, Reference> references;
  std::map<std::string, std::unique_ptr<const re2::RE2>, std::less<>> patterns;
  Target entry;
  // Object subschemas in all the documents.
  std::size_t subschemas = 0;
  // Some reference resolves through the dynamic scope.
  bool dynamic_scope = false;
  // Some keyword reads which members and items its siblings evaluated.
  bool reads_evaluated = false;
};

// Schema evaluation nests at most this deep (guards the stack).
inline constexpr int kMaxEvaluationDepth = 1000;
// Schema documents nest at most this deep.
inline constexpr int kMaxSchemaDepth = 256;
// A validation may evaluate this many schemas, and one more for each pair of
// a subschema and an instance value: enough for any schema that does not
// evaluate itself over and over at one place (chained allOf references whose
// errors double at every level), which is refused as too costly.
inline constexpr std::size_t kStepFloor = 20'000;

}  // namespace jsonschema::detail
