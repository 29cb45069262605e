/*
 * Builds the compiled form of a schema. Adding a document registers its root as a resource and
 * walks its subschemas, recording plans, anchors, patterns and nested resources. References met on
 * the way are merely queued, so resolve_references has to run after a document is added; it walks
 * the targets it finds, which may load further documents and queue more references, until the
 * queue is empty. Schemas are identified by the addresses of their values throughout, so the
 * documents must stay alive and unmoved as long as the compiled result.
 */
#include "jsonschema/index.h"

#include <fmt/format.h>

#include <charconv>

#include "jsonschema/dialect.h"
#include "jsonschema/regex.h"
#include "jsonschema/uri.h"
#include "jsonschema/values.h"

namespace jsonschema::detail {

namespace {

using codec::Value;

const Value* identifier(const Value& schema, Draft draft) {
  // Where a reference stands alone in its schema, an identifier beside it is ignored.
  if (!schema.is_object() || reference_only(schema, draft)) return nullptr;
  const Value* id = schema.find(draft == Draft::k4 ? "id" : "$id");
  return id != nullptr && id->is_string() ? id : nullptr;
}

const Value* element_at(const Value& array, const std::string& token) {
  std::size_t index = 0;
  const char* end = token.data() + token.size();
  // An index is "0" or starts with a nonzero digit, so "" and "01" are refused. "1x" fails below,
  // because parsing must reach the end of the token.
  const bool canonical = !token.empty() && (token == "0" || token[0] != '0');
  if (!canonical || std::from_chars(token.data(), end, index).ptr != end) return nullptr;
  return index < array.as_array().size() ? &array.as_array()[index] : nullptr;
}

std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

}  // namespace

std::expected<Resource*, std::string> Indexer::add_document(std::shared_ptr<const Value> document,
                                                            std::string_view uri,
                                                            const Dialect& dialect) {
  const Value* id = identifier(*document, dialect.draft);
  // The document's own identifier is resolved against the URI it was loaded under, and its
  // fragment is dropped.
  std::string own = id != nullptr
                        ? std::string(split_fragment(resolve_uri(uri, id->as_string())).resource)
                        : std::string(uri);
  Resource& resource = new_resource(std::move(own), *document, dialect);
  // A document loaded as one URI that names itself another is found under both.
  compiled_.by_uri.emplace(std::string(uri), &resource);
  // Shares ownership, since resources, plans and references point into the document.
  compiled_.documents.push_back(document);
  if (auto walked = walk(*document, resource, 0); !walked) return std::unexpected(walked.error());
  return &resource;
}

Resource& Indexer::new_resource(std::string uri, const Value& root, const Dialect& dialect) {
  // Callers and both maps keep pointers to the resource, so the container must not move its
  // elements when it grows.
  Resource& resource = compiled_.resources.emplace_back();
  resource.uri = std::move(uri);
  resource.root = &root;
  resource.dialect = dialect;
  // The first resource registered under a URI keeps it; a later duplicate does not replace it.
  compiled_.by_uri.emplace(resource.uri, &resource);
  compiled_.roots.emplace(&root, &resource);
  return resource;
}

auto Indexer::walk(const Value& schema, Resource& resource, int depth) -> Status {
  if (depth > kMaxSchemaDepth) {
    return refuse(fmt::format("the schema nests deeper than {} levels", kMaxSchemaDepth));
  }
  // Booleans have nothing to index. The set lets a schema reached both from its parent and by
  // reference be walked once, which also ends cycles.
  if (!schema.is_object() || !walked_.insert(&schema).second) return {};
  auto entered = enter(schema, resource);
  if (!entered) return std::unexpected(entered.error());
  // An identifier may have opened a new resource, so everything below uses this one and its
  // dialect.
  Resource& current = **entered;
  compiled_.plans.try_emplace(&schema, plan_keywords(schema, current.dialect));
  const bool only_reference = reference_only(schema, current.dialect.draft);
  if (!only_reference) add_anchors(schema, current);
  for (const auto& [name, value] : schema.as_object()) {
    // Members beside a lone $ref are skipped here, though a pointer can still lead into them;
    // resolve_references then walks that target.
    if (only_reference && name != "$ref") continue;
    if (const Keyword* keyword = find_keyword(name, value, current.dialect)) {
      if (auto done = walk_keyword(*keyword, value, current, depth); !done) return done;
    }
  }
  return {};
}

auto Indexer::walk_keyword(const Keyword& keyword, const Value& value, Resource& resource,
                           int depth) -> Status {
  // Resolving waits until later, since the target may be an anchor or resource this walk has yet
  // to meet.
  if (keyword.reference != Reach::kNone) pending_.push_back({&value, &resource, keyword.reference});
  // One such keyword anywhere turns on the collecting of evaluated members for the whole compiled
  // schema.
  if (keyword.late) compiled_.reads_evaluated = true;
  if (keyword.name == "pattern") return compile_pattern(value.as_string());
  if (keyword.name == "patternProperties") {
    // The member names are the patterns; their values are subschemas, walked below.
    for (const auto& [text, sub] : value.as_object()) {
      if (auto done = compile_pattern(text); !done) return done;
    }
  }
  // The subschemas' own patterns and references are met on the way down.
  Status status;
  for_each_subschema(keyword, value, [&](const Value& sub) {
    // The callback cannot end the iteration, so after a failure the remaining subschemas are
    // passed over and the first error is kept.
    if (status) status = walk(sub, resource, depth + 1);
  });
  return status;
}

std::expected<Resource*, std::string> Indexer::enter(const Value& schema, Resource& resource) {
  const Value* id = identifier(schema, resource.dialect.draft);
  // A resource's root was registered when the resource was made, so its identifier must not open a
  // second one.
  if (resource.root == &schema || id == nullptr) return &resource;
  const std::string full = resolve_uri(resource.uri, id->as_string());
  const auto [base, fragment] = split_fragment(full);
  Resource* current = &resource;
  // An identifier that is just a fragment, such as "#item", leaves the base unchanged and adds an
  // anchor without a new resource.
  if (base != resource.uri) {
    // An embedded resource may name its own meta-schema; without one it takes the dialect around
    // it.
    auto meta = find_meta_schema(schema, resource.dialect, registry_);
    if (!meta) return std::unexpected(meta.error());
    current = &new_resource(std::string(base), schema, meta->dialect);
  }
  // Up to draft 7, an identifier's fragment is a plain-name anchor.
  if (!fragment.empty()) current->anchors.emplace(fragment, &schema);
  return current;
}

void Indexer::add_anchors(const Value& schema, Resource& resource) {
  const Draft draft = resource.dialect.draft;
  if (const Value* a = schema.find("$anchor");
      a != nullptr && a->is_string() && draft >= Draft::k2019_09) {
    resource.anchors.emplace(a->as_string(), &schema);
  }
  if (const Value* a = schema.find("$dynamicAnchor");
      a != nullptr && a->is_string() && draft == Draft::k2020_12) {
    // Entered in both maps: an ordinary reference finds it as an anchor, while make_reference
    // checks the dynamic map.
    resource.anchors.emplace(a->as_string(), &schema);
    resource.dynamic_anchors.emplace(a->as_string(), &schema);
  }
  if (const Value* a = schema.find("$recursiveAnchor");
      a != nullptr && draft == Draft::k2019_09 && resource.root == &schema) {
    resource.recursive_anchor = *a == Value(true);
  }
}

auto Indexer::compile_pattern(const std::string& text) -> Status {
  // Keyed by the text as written in the schema, which is also what Frame::pattern looks up, so
  // equal patterns share one compiled expression.
  if (compiled_.patterns.contains(text)) return {};
  RE2::Options options;
  // A failure is returned as an error, so RE2 need not log it as well.
  options.set_log_errors(false);
  auto re = std::make_unique<const RE2>(to_re2(text), options);
  if (!re->ok()) {
    return refuse(
        fmt::format("the pattern {} cannot be compiled: {}", describe(Value(text)), re->error()));
  }
  compiled_.patterns.emplace(text, std::move(re));
  return {};
}

auto Indexer::resolve_references() -> Status {
  while (!pending_.empty()) {
    // Copied and popped first, because the walk below may push to the queue and move its elements.
    const Pending pending = pending_.back();
    pending_.pop_back();
    const std::string& text = pending.value->as_string();
    auto target = resolve(text, *pending.from);
    if (!target) {
      return refuse(fmt::format("the reference {} cannot be resolved: {}", describe(*pending.value),
                                target.error()));
    }
    // The target may lie where no keyword led the walk, such as under an unknown member. One
    // already walked returns at once, and the depth starts again from 0.
    if (auto walked = walk(*target->schema, *target->resource, 0); !walked) {
      return walked;
    }
    compiled_.references.emplace(pending.value, make_reference(pending, *target));
  }
  return {};
}

auto Indexer::resolve(std::string_view reference, const Resource& from)
    -> std::expected<Located, std::string> {
  const std::string full = resolve_uri(from.uri, reference);
  const auto [base, fragment] = split_fragment(full);
  auto resource = resource_at(base, from.dialect);
  if (!resource) return std::unexpected(resource.error());
  // "#" gives the resource's root, "#/items" is followed as a pointer, and "#item" is looked up as
  // an anchor.
  if (fragment.empty()) return Located{(*resource)->root, *resource};
  if (auto tokens = fragment_pointer(fragment)) return follow_pointer(**resource, *tokens);
  const auto& anchors = (*resource)->anchors;
  const auto anchor = anchors.find(fragment);
  if (anchor == anchors.end()) {
    return refuse(
        fmt::format("{} has no anchor {}", describe(Value(base)), describe(Value(fragment))));
  }
  return Located{anchor->second, *resource};
}

std::expected<Resource*, std::string> Indexer::resource_at(std::string_view uri,
                                                           const Dialect& referrer) {
  // Looking among known resources first keeps a document from being loaded twice, and lets
  // documents refer to each other without end.
  if (auto known = compiled_.by_uri.find(uri); known != compiled_.by_uri.end())
    return known->second;
  auto document = standard_document(uri);
  // The registry is asked after the built-in documents, so it cannot replace a standard
  // meta-schema.
  if (document == nullptr && registry_ != nullptr) document = registry_->find(uri);
  if (document == nullptr)
    return refuse(fmt::format("no schema is known as {}", describe(Value(uri))));
  // A document that names no meta-schema takes the dialect of the schema referring to it.
  auto meta = find_meta_schema(*document, referrer, registry_);
  if (!meta) return std::unexpected(meta.error());
  return add_document(std::move(document), uri, meta->dialect);
}

auto Indexer::follow_pointer(Resource& resource, const std::vector<std::string>& tokens)
    -> std::expected<Located, std::string> {
  // Steps through plain values, not just schemas, so any member or item can be reached; no tokens
  // at all give the root.
  const Value* at = resource.root;
  Resource* within = &resource;
  for (const std::string& token : tokens) {
    if (at->is_object()) {
      at = at->find(token);
    } else if (at->is_array()) {
      at = element_at(*at, token);
    } else {
      at = nullptr;
    }
    if (at == nullptr)
      return refuse(fmt::format("nothing is found at the member {}", describe(Value(token))));
    // Passing the root of an embedded resource switches to it, so the result carries the innermost
    // one, whose URI and dialect apply there.
    if (auto root = compiled_.roots.find(at); root != compiled_.roots.end()) within = root->second;
  }
  return Located{at, within};
}

Reference Indexer::make_reference(const Pending& pending, const Located& target) const {
  Reference reference{{target.schema, target.resource}, {}, false};
  const std::string_view fragment = split_fragment(pending.value->as_string()).fragment;
  // A dynamic reference keeps an anchor name just if its fragment is a plain name and its static
  // target is the schema that declares that name as dynamic. Otherwise the name stays empty.
  if (pending.reach == Reach::kDynamic && !fragment.empty() && !fragment.starts_with('/')) {
    const auto& anchors = target.resource->dynamic_anchors;
    const auto anchor = anchors.find(fragment);
    if (anchor != anchors.end() && anchor->second == target.schema) {
      reference.dynamic_anchor = std::string(fragment);
    }
  }
  if (pending.reach == Reach::kRecursive) {
    // Both must hold: the resource's root is marked with $recursiveAnchor, and the reference lands
    // on that root rather than on a schema inside it.
    reference.recursive =
        target.resource->recursive_anchor && target.schema == target.resource->root;
  }
  return reference;
}

}  // namespace jsonschema::detail
