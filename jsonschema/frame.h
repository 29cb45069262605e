// One schema evaluated at one place of an instance, and the keyword handlers
// that work on it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/json.h"
#include "jsonschema/compiled.h"
#include "jsonschema/validator.h"

namespace jsonschema::detail {

// One step of a JSON Pointer, linked to the steps before it on the stack.
struct Path {
  const Path* parent = nullptr;
  std::string_view name;
  std::size_t index = 0;
  bool is_index = false;

  std::string pointer() const;
};

inline Path step(const Path* parent, std::string_view name) { return {parent, name, 0, false}; }
inline Path step(const Path* parent, std::size_t index) { return {parent, {}, index, true}; }

// The schema resources entered so far, innermost first. Scopes holding the
// same resources in the same order share an `id` when the schema has dynamic
// references (which look the scope through); otherwise every id is 0.
struct Scope {
  const Scope* parent = nullptr;
  const Resource* resource = nullptr;
  std::size_t id = 0;
};

// References being followed, innermost first: meeting one again at the same
// instance value would never end.
struct Visit {
  const Visit* parent = nullptr;
  const codec::Value* schema = nullptr;
  const codec::Value* instance = nullptr;
};

// The members and items of the instance that a schema evaluated successfully,
// which unevaluatedProperties and unevaluatedItems leave alone.
struct Evaluated {
  std::set<std::string_view, std::less<>> properties;
  std::size_t items = 0;  // a prefix
  bool all_items = false;
  std::set<std::size_t> contained;

  void merge(const Evaluated& other);
  bool has_item(std::size_t index) const;
};

struct Outcome {
  bool valid = true;
  // False when the verdict may depend on the way the schema was reached: a
  // reference met again in place, or the depth bound, was hit on the way.
  bool reusable = true;
  Evaluated evaluated;
};

// What one validation keeps across its frames: the outcomes of the references
// it has followed, so that a schema reached again at the same instance value
// is not evaluated again, and the work it may still do.
class Run {
 public:
  Run(const Compiled& compiled, const codec::Value& instance)
      : compiled_(compiled), instance_(instance) {}

  const Compiled& compiled() const { return compiled_; }

  // Counts one schema evaluation; false once the budget is spent.
  bool step();
  bool exhausted() const { return exhausted_; }
  std::size_t budget() const { return budget_; }

  std::size_t scope_id(std::size_t parent, const Resource* resource);

  struct Key {
    const codec::Value* schema;
    const Resource* resource;
    std::size_t scope;
    const codec::Value* instance;
    friend bool operator==(const Key&, const Key&) = default;
  };
  const Outcome* known(const Key& key) const;
  void remember(const Key& key, const Outcome& outcome);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };

  const Compiled& compiled_;
  const codec::Value& instance_;
  std::size_t steps_ = 0;
  std::size_t budget_ = kStepFloor;
  bool scaled_ = false;
  bool exhausted_ = false;
  std::unordered_map<Key, Outcome, KeyHash> outcomes_;
  std::map<std::pair<std::size_t, const Resource*>, std::size_t> scopes_;
};

class Frame {
 public:
  Frame(Run& run, const codec::Value& schema, const Resource& resource, const Scope* scope,
        const codec::Value& instance, const Path* instance_path, const Path* schema_path,
        std::vector<Error>* sink, int depth, const Visit* visits, bool transient);

  void evaluate();

  const codec::Value& instance() const { return instance_; }
  const Path* instance_path() const { return instance_path_; }
  // The keyword being evaluated.
  const Path* keyword() const { return keyword_; }
  const Path* schema_path() const { return schema_path_; }
  Draft draft() const { return resource_.dialect.draft; }
  const Scope* scope() const { return scope_; }
  const codec::Value* sibling(std::string_view name) const { return schema_.find(name); }
  const Reference& reference(const codec::Value& value) const;
  const re2::RE2& pattern(std::string_view text) const;

  bool valid() const { return valid_; }
  // Quiet and already invalid, or out of budget: nothing more to learn.
  bool stopped() const { return (!valid_ && sink_ == nullptr) || run_.exhausted(); }
  Evaluated& evaluated() { return evaluated_; }
  // Whether some keyword reads which members were evaluated; if none does,
  // they are not collected.
  bool tracks_evaluated() const { return run_.compiled().reads_evaluated; }
  Outcome outcome() && { return {valid_, reusable_, std::move(evaluated_)}; }

  // An error of the current keyword. Its message is made only when errors
  // are wanted: a probe asks for a verdict alone.
  template <class Make>
  requires std::is_invocable_r_v<std::string, Make&>
  void fail(Make&& make) {
    valid_ = false;
    if (sink_ != nullptr) report(make());
  }
  void fail(std::string_view message) {
    valid_ = false;
    if (sink_ != nullptr) report(std::string(message));
  }

  // Applies `sub` (at schema path `at`) to a member or item of the instance.
  void descend(const codec::Value& sub, const Path& at, const codec::Value& child,
               const Path* child_path);
  // Applies `sub` to a member name of the instance, a value made for the call.
  void descend_name(const codec::Value& sub, std::string_view name);
  // Applies `sub` to this instance: its errors and evaluated parts are this frame's.
  void apply(const codec::Value& sub, const Path& at);
  // Applies a reference's target to this instance.
  void follow(const Target& target);
  // Whether `sub` holds for `value`, without reporting anything.
  Outcome probe(const codec::Value& sub, const Path& at, const codec::Value& value,
                const Path* value_path);

 private:
  Outcome run_child(const codec::Value& sub, const Resource& resource, const Path& at,
                    const codec::Value& value, const Path* value_path, std::vector<Error>* sink,
                    const Visit* visits, bool transient);
  const Resource& resource_of(const codec::Value& sub) const;
  void report(std::string message);
  void run_keywords();
  void run_steps(const Plan& plan);

  Run& run_;
  const codec::Value& schema_;
  const Resource& resource_;
  const Scope* scope_;
  const codec::Value& instance_;
  const Path* instance_path_;
  const Path* schema_path_;
  const Path* keyword_ = nullptr;
  std::vector<Error>* sink_;
  int depth_;
  const Visit* visits_;
  // The instance is a value made for one call (a member name), whose address
  // may be reused, so outcomes at it are not remembered.
  bool transient_;
  bool valid_ = true;
  bool reusable_ = true;
  Evaluated evaluated_;
};

struct Verdict {
  bool valid = true;
  // The budget was spent; the errors are only the refusal that says so.
  bool too_costly = false;
  std::size_t budget = 0;
};

// Evaluates the compiled schema at `instance`; errors go to `sink`, or with
// none, evaluation stops at the first.
Verdict evaluate(const Compiled& compiled, const codec::Value& instance,
                 std::vector<Error>* sink);

// Why a validation that spent its budget was refused.
std::string too_costly(std::size_t budget);

// Keyword handlers of the applicator vocabularies.
namespace applicators {
void ref(Frame& f, const codec::Value& v);
void dynamic_ref(Frame& f, const codec::Value& v);
void recursive_ref(Frame& f, const codec::Value& v);
void all_of(Frame& f, const codec::Value& v);
void any_of(Frame& f, const codec::Value& v);
void one_of(Frame& f, const codec::Value& v);
void not_(Frame& f, const codec::Value& v);
void if_(Frame& f, const codec::Value& v);
void properties(Frame& f, const codec::Value& v);
void pattern_properties(Frame& f, const codec::Value& v);
void additional_properties(Frame& f, const codec::Value& v);
void unevaluated_properties(Frame& f, const codec::Value& v);
void property_names(Frame& f, const codec::Value& v);
void dependencies(Frame& f, const codec::Value& v);
void dependent_schemas(Frame& f, const codec::Value& v);
void items(Frame& f, const codec::Value& v);
void prefix_items(Frame& f, const codec::Value& v);
void additional_items(Frame& f, const codec::Value& v);
void unevaluated_items(Frame& f, const codec::Value& v);
void contains(Frame& f, const codec::Value& v);
}  // namespace applicators

// Keyword handlers of the validation vocabulary.
namespace assertions {
void type(Frame& f, const codec::Value& v);
void enum_(Frame& f, const codec::Value& v);
void const_(Frame& f, const codec::Value& v);
void multiple_of(Frame& f, const codec::Value& v);
void maximum(Frame& f, const codec::Value& v);
void minimum(Frame& f, const codec::Value& v);
void exclusive_maximum(Frame& f, const codec::Value& v);
void exclusive_minimum(Frame& f, const codec::Value& v);
void max_length(Frame& f, const codec::Value& v);
void min_length(Frame& f, const codec::Value& v);
void pattern(Frame& f, const codec::Value& v);
void max_items(Frame& f, const codec::Value& v);
void min_items(Frame& f, const codec::Value& v);
void unique_items(Frame& f, const codec::Value& v);
void max_properties(Frame& f, const codec::Value& v);
void min_properties(Frame& f, const codec::Value& v);
void required(Frame& f, const codec::Value& v);
void dependent_required(Frame& f, const codec::Value& v);
// An error for each name of `names` that the instance lacks; `present` names
// the member whose presence requires them, if any.
void require(Frame& f, const codec::Value& names,
             std::optional<std::string_view> present = std::nullopt);
}  // namespace assertions

}  // namespace jsonschema::detail
