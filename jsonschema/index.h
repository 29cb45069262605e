// Compiling a schema's documents: finding their resources, identifiers and
// anchors, resolving every reference (loading the documents it names from
// the built-in meta-schemas or the registry), and compiling the patterns.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "codec/json.h"
#include "jsonschema/compiled.h"
#include "jsonschema/keywords.h"

namespace jsonschema::detail {

class Indexer {
 public:
  Indexer(Compiled& compiled, const Registry* registry)
      : compiled_(compiled), registry_(registry) {}

  // Adds a document known as `uri` (its own identifier may name it too).
  std::expected<Resource*, std::string> add_document(std::shared_ptr<const codec::Value> document,
                                                     std::string_view uri, const Dialect& dialect);
  // Resolves the references met so far and those of the documents they load.
  std::expected<void, std::string> resolve_references();
  // Object subschemas walked so far.
  std::size_t subschemas() const { return walked_.size(); }

 private:
  struct Pending {
    const codec::Value* value;
    Resource* from;
    Reach reach;
  };
  // A target while compiling, when its resource may still gain anchors.
  struct Located {
    const codec::Value* schema;
    Resource* resource;
  };
  using Status = std::expected<void, std::string>;

  Resource& new_resource(std::string uri, const codec::Value& root, const Dialect& dialect);
  Status walk(const codec::Value& schema, Resource& resource, int depth);
  Status walk_keyword(const Keyword& keyword, const codec::Value& value, Resource& resource,
                      int depth);
  std::expected<Resource*, std::string> enter(const codec::Value& schema, Resource& resource);
  void add_anchors(const codec::Value& schema, Resource& resource);
  Status compile_pattern(const std::string& text);
  std::expected<Located, std::string> resolve(std::string_view reference, const Resource& from);
  std::expected<Resource*, std::string> resource_at(std::string_view uri, const Dialect& referrer);
  std::expected<Located, std::string> follow_pointer(Resource& resource,
                                                     const std::vector<std::string>& tokens);
  Reference make_reference(const Pending& pending, const Located& target) const;

  Compiled& compiled_;
  const Registry* registry_;
  std::unordered_set<const codec::Value*> walked_;
  std::vector<Pending> pending_;
};

}  // namespace jsonschema::detail
