/*
 * Runs a compiled schema against one instance as a recursion of frames. The entry point sets up a
 * Run, which holds the step budget and the remembered outcomes of the whole validation, and a root
 * Frame. A frame runs the steps of its schema's plan, and the keyword handlers call back into
 * descend, apply, follow or probe, which open child frames. Verdicts and evaluated members travel
 * up as Outcome values, while errors go straight into the shared sink, or nowhere when it is null.
 * Paths, scopes and visits are lists linked through the callers' stacks, so a link must not
 * outlive the call that made it.
 */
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
  // The links run from the last step back to the first, so the parent is written before this step.
  append_steps(out, path->parent);
  if (path->is_index) {
    fmt::format_to(std::back_inserter(out), "/{}", path->index);
  } else {
    append_pointer_token(out, path->name);
  }
}

bool visited(const Visit* visits, const Value& schema, const Value& instance) {
  for (const Visit* v = visits; v != nullptr; v = v->parent) {
    // Identity is by address: equal values at two places of the instance are different visits.
    if (v->schema == &schema && v->instance == &instance) return true;
  }
  return false;
}

// Values in the tree, counted without recursion.
std::size_t count_values(const Value& root) {
  std::size_t n = 0;
  std::vector<const Value*> pending{&root};
  while (!pending.empty()) {
    const Value* v = pending.back();
    pending.pop_back();
    ++n;
    if (v->is_array()) {
      // Containers count as well as their contents, so {"a": [1, 2]} gives 4: the object, the
      // array and two numbers.
      for (const Value& e : v->as_array()) pending.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& [name, e] : v->as_object()) pending.push_back(&e);
    }
  }
  return n;
}

// Small validations cannot repeat much work; remembering would cost them more
// than it saves.
constexpr std::size_t kRememberAfter = 1'000;

std::size_t saturating_add(std::size_t a, std::size_t b) {
  // The test is made before adding, since the sum itself would wrap around.
  return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b;
}

}  // namespace

bool Run::step() {
  // The count goes up before the test, so exactly budget_ steps succeed.
  if (++steps_ <= budget_) return true;
  if (!scaled_) {
    // Only a validation that outgrows the floor pays for counting its instance.
    scaled_ = true;
    // The budget is raised once per run. With 9 subschemas and an instance of 50 values it grows
    // by 10 * 50 = 500.
    budget_ = saturating_add(budget_,
                             saturating_mul(compiled_.subschemas + 1, count_values(instance_)));
    if (steps_ <= budget_) return true;
  }
  exhausted_ = true;
  return false;
}

std::size_t Run::scope_id(std::size_t parent, const Resource* resource) {
  if (!compiled_.dynamic_scope) return 0;
  // Interns the chain of scopes: the same parent id and resource give the same id back. New ids
  // start at 1, leaving 0 for the scope above the root.
  return scopes_.try_emplace({parent, resource}, scopes_.size() + 1).first->second;
}

std::size_t Run::KeyHash::operator()(const Key& k) const {
  std::size_t h = std::hash<const void*>()(k.schema);
  // Covers the same four fields that Key's equality compares, so equal keys hash alike.
  for (std::size_t part : {std::hash<const void*>()(k.resource), k.scope,
                           std::hash<const void*>()(k.instance)}) {
    h ^= part + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return h;
}

const Outcome* Run::known(const Key& key) const {
  // Uses the same threshold as remember(), before which the map is empty and a lookup would be
  // wasted.
  if (steps_ <= kRememberAfter) return nullptr;
  const auto found = outcomes_.find(key);
  return found != outcomes_.end() ? &found->second : nullptr;
}

void Run::remember(const Key& key, const Outcome& outcome) {
  if (steps_ <= kRememberAfter) return;
  if (compiled_.reads_evaluated) {
    // The first outcome for a key stays. A second one arrives when an invalid reference is
    // evaluated again for its errors.
    outcomes_.try_emplace(key, outcome);
  } else {
    outcomes_.try_emplace(key, Outcome{outcome.valid, outcome.reusable, {}});
  }
}

std::string too_costly(std::size_t budget) {
  return fmt::format("evaluating it takes more than {} steps", budget);
}

std::string Path::pointer() const {
  std::string out;
  append_steps(out, this);
  return out;
}

void Evaluated::merge(const Evaluated& other) {
  properties.insert(other.properties.begin(), other.properties.end());
  // Both counts are prefixes from item 0, so the longer covers the shorter: 2 and 5 merge to 5.
  items = std::max(items, other.items);
  all_items = all_items || other.all_items;
  contained.insert(other.contained.begin(), other.contained.end());
}

bool Evaluated::has_item(std::size_t index) const {
  // With items = 2 and contained = {4}, items 0, 1 and 4 are covered and item 3 is not.
  return all_items || index < items || contained.contains(index);
}

Frame::Frame(Run& run, const Value& schema, const Resource& resource, const Scope* scope,
             const Value& instance, const Path* instance_path, const Path* schema_path,
             std::vector<Error>* sink, int depth, const Visit* visits, bool transient)
    : run_(run),
      schema_(schema),
      resource_(resource),
      scope_(scope),
      instance_(instance),
      instance_path_(instance_path),
      schema_path_(schema_path),
      sink_(sink),
      depth_(depth),
      visits_(visits),
      transient_(transient) {}

void Frame::evaluate() {
  if (!run_.step()) {
    // No message is made here, because the entry point replaces the whole error list once the
    // budget is spent.
    valid_ = false;
    reusable_ = false;
    return;
  }
  if (depth_ > kMaxEvaluationDepth) {
    fail(
        [&] { return fmt::format("evaluation nests deeper than {} levels", kMaxEvaluationDepth); });
    // Another route may reach the same schema at a lesser depth and get a different verdict.
    reusable_ = false;
    return;
  }
  if (schema_.is_bool()) {
    if (!schema_.as_bool()) {
      fail([&] { return fmt::format("{} is not allowed", describe(instance_)); });
    }
    return;
  }
  // A schema that is neither a boolean nor an object constrains nothing, so the frame stays valid.
  if (!schema_.is_object()) return;
  run_keywords();
}

void Frame::run_keywords() {
  const auto& plans = run_.compiled().plans;
  const auto found = plans.find(&schema_);
  // A plan fits one dialect, so the one found by address is used just when the dialects agree.
  if (found != plans.end() && found->second.dialect == resource_.dialect) {
    run_steps(found->second);
    return;
  }
  // A schema reached under a dialect it was not compiled for.
  run_steps(plan_keywords(schema_, resource_.dialect));
}

void Frame::run_steps(const Plan& plan) {
  for (const Plan::Step& s : plan.steps) {
    const Path at = step(schema_path_, s.keyword->name);
    // Points at a local of this loop pass, so it is cleared below before that local goes away.
    keyword_ = &at;
    s.keyword->evaluate(*this, *s.value);
    keyword_ = nullptr;
    // With a sink, the remaining keywords still run after a failure so that their errors are
    // collected too.
    if (stopped()) return;
  }
}

const Reference& Frame::reference(const Value& value) const {
  // Looked up by address: `value` must be the very keyword value that was indexed, not a copy, or
  // at() throws.
  return run_.compiled().references.at(&value);
}

const re2::RE2& Frame::pattern(std::string_view text) const {
  // The text must have been compiled beforehand, as the lookup is dereferenced without a check.
  return *run_.compiled().patterns.find(text)->second;
}

void Frame::report(std::string message) {
  // Outside a keyword, as for a false schema or the depth bound, the error points at the schema
  // itself.
  const Path* at = keyword_ != nullptr ? keyword_ : schema_path_;
  sink_->push_back(Error{instance_path_ != nullptr ? instance_path_->pointer() : "",
                         at != nullptr ? at->pointer() : "", std::move(message)});
}

const Resource& Frame::resource_of(const Value& sub) const {
  const auto& roots = run_.compiled().roots;
  const auto found = roots.find(&sub);
  // A subschema that is the root of its own resource switches to it; others stay in this frame's.
  return found != roots.end() ? *found->second : resource_;
}

Outcome Frame::run_child(const Value& sub, const Resource& resource, const Path& at,
                         const Value& value, const Path* value_path, std::vector<Error>* sink,
                         const Visit* visits, bool transient) {
  const bool same = &resource == &resource_;
  // A scope link is added just when the resource changes. It lives on this stack frame, which
  // outlasts the child.
  const Scope entered{scope_, &resource, same ? 0 : run_.scope_id(scope_->id, &resource)};
  Frame child(run_, sub, resource, same ? scope_ : &entered, value, value_path, &at, sink,
              depth_ + 1, visits, transient);
  child.evaluate();
  Outcome outcome = std::move(child).outcome();
  // A doubtful verdict below makes this one doubtful too, even when it came from a probe.
  reusable_ = reusable_ && outcome.reusable;
  return outcome;
}

void Frame::descend(const Value& sub, const Path& at, const Value& child, const Path* child_path) {
  // The child's evaluated parts are dropped: they concern the child value, not the members of this
  // instance.
  if (!run_child(sub, resource_of(sub), at, child, child_path, sink_, visits_, false).valid) {
    valid_ = false;
  }
}

void Frame::descend_name(const Value& sub, std::string_view name) {
  const Value value(name);
  // Errors carry this instance's path, since a member name has no path of its own.
  if (!run_child(sub, resource_of(sub), *keyword_, value, instance_path_, sink_, visits_, true)
           .valid) {
    valid_ = false;
  }
}

void Frame::apply(const Value& sub, const Path& at) {
  Outcome outcome =
      run_child(sub, resource_of(sub), at, instance_, instance_path_, sink_, visits_, transient_);
  valid_ = valid_ && outcome.valid;
  evaluated_.merge(outcome.evaluated);
}

void Frame::follow(const Target& target) {
  // For the schema {"$ref": "#"}, the first follow records the root at this instance; evaluating
  // the root follows it again, finds that visit and fails here.
  if (visited(visits_, *target.schema, instance_)) {
    fail("the schema refers back to itself without going deeper into the instance");
    reusable_ = false;
    return;
  }
  // A reference reached again at the same value (through allOf, anyOf and
  // oneOf branches that share it) would otherwise be evaluated once per way
  // there, which doubles with every level of such sharing.
  const Run::Key key{target.schema, target.resource, scope_->id, &instance_};
  if (!transient_) {
    // A verdict of invalid is reused only where no errors are wanted.
    if (const Outcome* known = run_.known(key); known && (known->valid || sink_ == nullptr)) {
      valid_ = valid_ && known->valid;
      evaluated_.merge(known->evaluated);
      return;
    }
  }
  const Visit visit{visits_, target.schema, &instance_};
  Outcome outcome = run_child(*target.schema, *target.resource, *keyword_, instance_,
                              instance_path_, sink_, &visit, transient_);
  // Stored after the child has finished, so a reference still in progress is not found as known.
  if (outcome.reusable && !transient_) run_.remember(key, outcome);
  valid_ = valid_ && outcome.valid;
  evaluated_.merge(outcome.evaluated);
}

Outcome Frame::probe(const Value& sub, const Path& at, const Value& value,
                     const Path* value_path) {
  // The null sink lets the child stop at its first failure. Its outcome is returned unmerged, so
  // the caller decides whether the evaluated parts count.
  return run_child(sub, resource_of(sub), at, value, value_path, nullptr, visits_,
                   transient_ && &value == &instance_);
}

Verdict evaluate(const Compiled& compiled, const Value& instance, std::vector<Error>* sink) {
  Run run(compiled, instance);
  const Resource& resource = *compiled.entry.resource;
  const Scope scope{nullptr, &resource, run.scope_id(0, &resource)};
  Frame frame(run, *compiled.entry.schema, resource, &scope, instance, nullptr, nullptr, sink, 0,
              nullptr, false);
  frame.evaluate();
  // Exhaustion overrides the frame's verdict, which may rest on schemas that were cut short.
  if (!run.exhausted()) return {frame.valid(), false, run.budget()};
  if (sink != nullptr) {
    // Errors found before the budget ran out are a partial, arbitrary list.
    sink->clear();
    sink->push_back(Error{"", "", "the schema is too costly: " + too_costly(run.budget())});
  }
  return {false, true, run.budget()};
}

}  // namespace jsonschema::detail
