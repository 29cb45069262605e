#include <fmt/format.h>

#include <algorithm>

#include "jsonschema/frame.h"
#include "jsonschema/keywords.h"
#include "jsonschema/uri.h"
#include "jsonschema/values.h"

namespace jsonschema::detail {

namespace {

using codec::Value;

void append_steps(std::string& out, const Path* path) {
  if (path == nullptr) return;
  append_steps(out, path->parent);
  if (path->is_index) {
    fmt::format_to(std::back_inserter(out), "/{}", path->index);
  } else {
    append_pointer_token(out, path->name);
  }
}

bool visited(const Visit* visits, const Value& schema, const Value& instance) {
  for (const Visit* v = visits; v != nullptr; v = v->parent) {
    if (v->schema == &schema && v->instance == &instance) return true;
  }
  return false;
}

}  // namespace

std::string Path::pointer() const {
  std::string out;
  append_steps(out, this);
  return out;
}

void Evaluated::merge(const Evaluated& other) {
  properties.insert(other.properties.begin(), other.properties.end());
  items = std::max(items, other.items);
  all_items = all_items || other.all_items;
  contained.insert(other.contained.begin(), other.contained.end());
}

bool Evaluated::has_item(std::size_t index) const {
  return all_items || index < items || contained.contains(index);
}

Frame::Frame(const Compiled& compiled, const Value& schema, const Resource& resource,
             const Scope* scope, const Value& instance, const Path* instance_path,
             const Path* schema_path, std::vector<Error>* sink, int depth, const Visit* visits)
    : compiled_(compiled),
      schema_(schema),
      resource_(resource),
      scope_(scope),
      instance_(instance),
      instance_path_(instance_path),
      schema_path_(schema_path),
      sink_(sink),
      depth_(depth),
      visits_(visits) {}

void Frame::evaluate() {
  if (depth_ > kMaxEvaluationDepth) {
    fail(fmt::format("evaluation nests deeper than {} levels", kMaxEvaluationDepth));
    return;
  }
  if (schema_.is_bool()) {
    if (!schema_.as_bool()) fail(fmt::format("{} is not allowed", describe(instance_)));
    return;
  }
  if (!schema_.is_object()) return;
  run_keywords(false);
  if (!stopped()) run_keywords(true);
}

void Frame::run_keywords(bool late) {
  const bool only_reference = reference_only(schema_, draft());
  for (const auto& [name, value] : schema_.as_object()) {
    if (only_reference && name != "$ref") continue;
    const Keyword* keyword = find_keyword(name, value, resource_.dialect);
    if (keyword == nullptr || keyword->evaluate == nullptr || keyword->late != late) continue;
    const Path at = step(schema_path_, keyword->name);
    keyword_ = &at;
    keyword->evaluate(*this, value);
    keyword_ = nullptr;
    if (stopped()) return;
  }
}

const Reference& Frame::reference(const Value& value) const {
  return compiled_.references.at(&value);
}

const re2::RE2& Frame::pattern(std::string_view text) const {
  return *compiled_.patterns.find(text)->second;
}

void Frame::fail(std::string message) {
  valid_ = false;
  if (sink_ == nullptr) return;
  const Path* at = keyword_ != nullptr ? keyword_ : schema_path_;
  sink_->push_back(Error{instance_path_ != nullptr ? instance_path_->pointer() : "",
                         at != nullptr ? at->pointer() : "", std::move(message)});
}

const Resource& Frame::resource_of(const Value& sub) const {
  const auto found = compiled_.roots.find(&sub);
  return found != compiled_.roots.end() ? *found->second : resource_;
}

Outcome Frame::run_child(const Value& sub, const Resource& resource, const Path& at,
                         const Value& value, const Path* value_path, std::vector<Error>* sink,
                         const Visit* visits) const {
  const Scope entered{scope_, &resource};
  Frame child(compiled_, sub, resource, &resource == &resource_ ? scope_ : &entered, value,
              value_path, &at, sink, depth_ + 1, visits);
  child.evaluate();
  return std::move(child).outcome();
}

void Frame::descend(const Value& sub, const Path& at, const Value& child, const Path* child_path) {
  if (!run_child(sub, resource_of(sub), at, child, child_path, sink_, visits_).valid) {
    valid_ = false;
  }
}

void Frame::apply(const Value& sub, const Path& at) {
  Outcome outcome = run_child(sub, resource_of(sub), at, instance_, instance_path_, sink_, visits_);
  valid_ = valid_ && outcome.valid;
  evaluated_.merge(outcome.evaluated);
}

void Frame::follow(const Target& target) {
  if (visited(visits_, *target.schema, instance_)) {
    fail("the schema refers back to itself without going deeper into the instance");
    return;
  }
  const Visit visit{visits_, target.schema, &instance_};
  Outcome outcome = run_child(*target.schema, *target.resource, *keyword_, instance_,
                              instance_path_, sink_, &visit);
  valid_ = valid_ && outcome.valid;
  evaluated_.merge(outcome.evaluated);
}

Outcome Frame::probe(const Value& sub, const Path& at, const Value& value,
                     const Path* value_path) const {
  return run_child(sub, resource_of(sub), at, value, value_path, nullptr, visits_);
}

bool evaluate(const Compiled& compiled, const Value& instance, std::vector<Error>* sink) {
  const Resource& resource = *compiled.entry.resource;
  const Scope scope{nullptr, &resource};
  Frame frame(compiled, *compiled.entry.schema, resource, &scope, instance, nullptr, nullptr, sink,
              0, nullptr);
  frame.evaluate();
  return frame.valid();
}

}  // namespace jsonschema::detail
