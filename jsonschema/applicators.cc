// Keywords that apply subschemas: to the instance itself (references, the
// logic keywords, conditionals) or to its members and items.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "jsonschema/frame.h"
#include "jsonschema/values.h"

namespace jsonschema::detail::applicators {

namespace {

using codec::Value;

// An absent or non-object patternProperties matches nothing. The search is unanchored, so the
// pattern "b" matches a member named "abc".
bool matches_any_pattern(const Frame& f, const Value* patterns, std::string_view name) {
  if (patterns == nullptr || !patterns->is_object()) return false;
  for (const auto& [text, sub] : patterns->as_object()) {
    if (RE2::PartialMatch(name, f.pattern(text))) return true;
  }
  return false;
}

// Applies `sub` to each member `select` picks, marking it evaluated.
template <class Select>
void each_member(Frame& f, const Value& sub, const Path& at, Select select) {
  // An instance that is not an object passes untouched, so callers need no check of their own.
  if (!f.instance().is_object()) return;
  // Names are gathered here and put into the evaluated set after the walk, because
  // unevaluated_properties selects by reading that same set. Inserting inside the loop would
  // change it while it is still being consulted.
  std::vector<std::string_view> applied;
  for (const auto& [name, member] : f.instance().as_object()) {
    if (!select(name)) continue;
    const Path member_path = step(f.instance_path(), name);
    f.descend(sub, at, member, &member_path);
    if (f.tracks_evaluated()) applied.push_back(name);
    if (f.stopped()) return;
  }
  f.evaluated().properties.insert(applied.begin(), applied.end());
}

// Applies `sub` to the items from `first` on that `select` picks.
template <class Select>
void each_item(Frame& f, const Value& sub, std::size_t first, Select select) {
  // Reads the instance as an array without a check, so callers must have tested its kind. A
  // `first` at or past the end simply applies nothing.
  const auto& items = f.instance().as_array();
  for (std::size_t i = first; i < items.size() && !f.stopped(); ++i) {
    if (!select(i)) continue;
    const Path item_path = step(f.instance_path(), i);
    f.descend(sub, *f.keyword(), items[i], &item_path);
  }
}

// Applies the schemas of an array to the items at the same positions.
void tuple(Frame& f, const Value& schemas) {
  const auto& items = f.instance().as_array();
  // Pairs stop at the shorter side: three schemas against two items gives n = 2, and the third
  // schema asks nothing of the instance.
  const std::size_t n = std::min(items.size(), schemas.as_array().size());
  for (std::size_t i = 0; i < n && !f.stopped(); ++i) {
    const Path at = step(f.keyword(), i);
    const Path item_path = step(f.instance_path(), i);
    f.descend(schemas.as_array()[i], at, items[i], &item_path);
  }
  // The mark is the length of an evaluated prefix, so it may only grow. If a sibling already
  // covered 3 items and this tuple covers 2, it stays 3.
  f.evaluated().items = std::max(f.evaluated().items, n);
}

// minContains or maxContains, which count from draft 2019-09.
std::size_t count_limit(const Frame& f, std::string_view keyword, std::size_t fallback) {
  const Value* v = f.draft() >= Draft::k2019_09 ? f.sibling(keyword) : nullptr;
  // With no usable number, or before 2019-09, the caller's fallback decides.
  if (v == nullptr || !v->is_number()) return fallback;
  const double n = v->as_number();
  // Written as a negation so that NaN, which fails each comparison, gives 0 along with zero and
  // negative numbers.
  if (!(n > 0)) return 0;
  // Tested before the cast, because converting a double that does not fit in size_t is undefined
  // behaviour. Huge limits saturate instead.
  return n >= static_cast<double>(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(n);
}

}  // namespace

void ref(Frame& f, const Value& v) { f.follow(f.reference(v).target); }

void dynamic_ref(Frame& f, const Value& v) {
  const Reference& reference = f.reference(v);
  Target target = reference.target;
  // Without a dynamic anchor the target resolved at compile time stands, as it also does when no
  // resource in scope has the anchor.
  if (!reference.dynamic_anchor.empty()) {
    // The outermost resource that has the anchor wins.
    for (const Scope* s = f.scope(); s != nullptr; s = s->parent) {
      const auto& anchors = s->resource->dynamic_anchors;
      if (auto found = anchors.find(reference.dynamic_anchor); found != anchors.end()) {
        // There is no break on purpose: the walk goes from the innermost scope outward and each
        // hit overwrites the last. If the outermost and innermost of three resources both have the
        // anchor, the innermost is stored first and then replaced. The resource travels with the
        // schema so that both change together.
        target = {found->second, s->resource};
      }
    }
  }
  f.follow(target);
}

void recursive_ref(Frame& f, const Value& v) {
  const Reference& reference = f.reference(v);
  Target target = reference.target;
  if (reference.recursive) {
    for (const Scope* s = f.scope(); s != nullptr; s = s->parent) {
      // Overwrites on the way outward as dynamic_ref does, but the new target is the root of the
      // resource, not an anchored subschema within it.
      if (s->resource->recursive_anchor) target = {s->resource->root, s->resource};
    }
  }
  f.follow(target);
}

void all_of(Frame& f, const Value& v) {
  const auto& schemas = v.as_array();
  // Each schema is applied straight to this frame, so a failure in one is a failure of the
  // instance. The loop ends early once the frame has stopped.
  for (std::size_t i = 0; i < schemas.size() && !f.stopped(); ++i) {
    f.apply(schemas[i], step(f.keyword(), i));
  }
}

void any_of(Frame& f, const Value& v) {
  bool any = false;
  const auto& schemas = v.as_array();
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    // A probe returns its verdict and its evaluated marks apart from this frame, so a failing
    // branch does not fail the instance. The loop does not end at the first success: if branch 0
    // evaluates "a" and branch 2 evaluates "b", unevaluatedProperties must see both.
    Outcome o = f.probe(schemas[i], step(f.keyword(), i), f.instance(), f.instance_path());
    if (!o.valid) continue;
    any = true;
    f.evaluated().merge(o.evaluated);
  }
  if (!any) {
    f.fail([&] {
      return fmt::format("{} is not valid against any of the schemas in anyOf",
                         describe(f.instance()));
    });
  }
}

void one_of(Frame& f, const Value& v) {
  // The first two schemas that hold, which are all a refusal names.
  std::size_t passed[2] = {};
  std::size_t count = 0;
  Evaluated evaluated;
  const auto& schemas = v.as_array();
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    Outcome o = f.probe(schemas[i], step(f.keyword(), i), f.instance(), f.instance_path());
    if (!o.valid) continue;
    // The guard keeps the write inside the two-element array while count goes on. If schemas 0, 2
    // and 3 hold, passed is {0, 2} and count is 3.
    if (count < 2) passed[count] = i;
    ++count;
    // Each success overwrites the one before, which is harmless because the marks are merged only
    // when count is 1, and then they belong to the sole match.
    evaluated = std::move(o.evaluated);
  }
  if (count == 0) {
    f.fail([&] {
      return fmt::format("{} is not valid against any of the schemas in oneOf",
                         describe(f.instance()));
    });
  } else if (count > 1) {
    f.fail([&] {
      return fmt::format("{} is valid against more than one of the schemas in oneOf ({} and {})",
                         describe(f.instance()), passed[0], passed[1]);
    });
  } else {
    f.evaluated().merge(evaluated);
  }
}

void not_(Frame& f, const Value& v) {
  // Only the verdict is used. What the probed schema evaluated is dropped, so it does not count as
  // evaluated for the unevaluated keywords.
  if (f.probe(v, *f.keyword(), f.instance(), f.instance_path()).valid) {
    f.fail([&] {
      return fmt::format("{} must not be valid against the schema in not", describe(f.instance()));
    });
  }
}

void if_(Frame& f, const Value& v) {
  // A condition that fails is no error; it just selects the other branch. Its evaluated marks
  // count only when it holds.
  Outcome condition = f.probe(v, *f.keyword(), f.instance(), f.instance_path());
  if (condition.valid) f.evaluated().merge(condition.evaluated);
  const std::string_view branch = condition.valid ? "then" : "else";
  // The branch is a sibling of if, so its path starts from the schema object and not from this
  // keyword. A missing branch asks nothing.
  if (const Value* sub = f.sibling(branch)) f.apply(*sub, step(f.schema_path(), branch));
}

void properties(Frame& f, const Value& v) {
  if (!f.instance().is_object()) return;
  // The schema's properties and the instance's members are both in name
  // order: one walk over the two pairs them.
  const auto& members = f.instance().as_object();
  const codec::Member* member = members.begin();
  for (const auto& [name, sub] : v.as_object()) {
    while (member != members.end() && codec::name_before(member->name(), name)) ++member;
    // With the members used up, no later schema name can match either.
    if (member == members.end()) return;
    // The member sorts after this name, so the property is absent; the cursor stays put for the
    // next name. With properties a, c and members b, c, name a leaves the cursor on b, then name c
    // moves past b and matches.
    if (member->name() != name) continue;
    const Path at = step(f.keyword(), name);
    const Path member_path = step(f.instance_path(), name);
    f.descend(sub, at, member->value(), &member_path);
    if (f.tracks_evaluated()) f.evaluated().properties.insert(member->name());
    if (f.stopped()) return;
  }
}

void pattern_properties(Frame& f, const Value& v) {
  for (const auto& [text, sub] : v.as_object()) {
    const re2::RE2& re = f.pattern(text);
    // Each pattern gets its own walk over all members, so a member that matches two patterns must
    // satisfy both schemas.
    each_member(f, sub, step(f.keyword(), text),
                [&](std::string_view name) { return RE2::PartialMatch(name, re); });
    // each_member returns on a stop but cannot end this outer loop, hence the second check.
    if (f.stopped()) return;
  }
}

void additional_properties(Frame& f, const Value& v) {
  const Value* named = f.sibling("properties");
  const Value* patterns = f.sibling("patternProperties");
  // Members are offered in name order, as the properties stand: one walk
  // over the properties answers whether each is named.
  const codec::Member* property = nullptr;
  const codec::Member* properties_end = nullptr;
  // Without a properties object both pointers stay null and compare equal, so the walk below finds
  // no member named.
  if (named != nullptr && named->is_object()) {
    property = named->as_object().begin();
    properties_end = named->as_object().end();
  }
  // The cursor only moves forward, so this relies on each_member calling the selector once per
  // member in name order. With properties a, c and members b, c, d, it rests on c for b (not
  // named), matches c, then reaches the end for d.
  each_member(f, v, *f.keyword(), [&](std::string_view name) {
    while (property != properties_end && codec::name_before(property->name(), name)) ++property;
    const bool is_named = property != properties_end && property->name() == name;
    return !is_named && !matches_any_pattern(f, patterns, name);
  });
}

void unevaluated_properties(Frame& f, const Value& v) {
  // A reference to the live set, not a copy. The keyword has to run after its siblings, which Plan
  // arranges by putting such steps last.
  const auto& evaluated = f.evaluated().properties;
  each_member(f, v, *f.keyword(), [&](std::string_view name) { return !evaluated.contains(name); });
}

void property_names(Frame& f, const Value& v) {
  if (!f.instance().is_object()) return;
  for (const auto& [name, member] : f.instance().as_object()) {
    // The name itself is checked as the instance. The member's value is not looked at, and nothing
    // is marked evaluated.
    f.descend_name(v, name);
    if (f.stopped()) return;
  }
}

void dependencies(Frame& f, const Value& v) {
  if (!f.instance().is_object()) return;
  for (const auto& [name, dependency] : v.as_object()) {
    if (f.instance().find(name) == nullptr) continue;
    // An array lists further names that must be present; anything else is a schema for the whole
    // object, not for the member that triggered it.
    if (dependency.is_array()) {
      assertions::require(f, dependency, name);
    } else {
      f.apply(dependency, step(f.keyword(), name));
    }
    if (f.stopped()) return;
  }
}

void dependent_schemas(Frame& f, const Value& v) {
  if (!f.instance().is_object()) return;
  for (const auto& [name, sub] : v.as_object()) {
    // The member only switches the schema on; it is applied to the whole instance.
    if (f.instance().find(name) != nullptr) f.apply(sub, step(f.keyword(), name));
    if (f.stopped()) return;
  }
}

void items(Frame& f, const Value& v) {
  if (!f.instance().is_array()) return;
  // An array of schemas is positional and leaves items beyond its length unmarked, for
  // additionalItems or unevaluatedItems to take up.
  if (v.is_array()) {
    tuple(f, v);
    return;
  }
  const Value* prefix = f.draft() == Draft::k2020_12 ? f.sibling("prefixItems") : nullptr;
  // In draft 2020-12 the schema covers what follows the prefix: with two prefixItems schemas,
  // checking starts at index 2. Otherwise it starts at 0.
  const std::size_t first = prefix != nullptr && prefix->is_array() ? prefix->as_array().size() : 0;
  each_item(f, v, first, [](std::size_t) { return true; });
  f.evaluated().all_items = true;
}

void prefix_items(Frame& f, const Value& v) {
  if (f.instance().is_array()) tuple(f, v);
}

void additional_items(Frame& f, const Value& v) {
  const Value* tuple_items = f.sibling("items");
  // Applies only beside an items array. Beside a single items schema, or none, there is no tuple
  // for items to be additional to.
  if (!f.instance().is_array() || tuple_items == nullptr || !tuple_items->is_array()) return;
  each_item(f, v, tuple_items->as_array().size(), [](std::size_t) { return true; });
  f.evaluated().all_items = true;
}

void unevaluated_items(Frame& f, const Value& v) {
  if (!f.instance().is_array()) return;
  const Evaluated& evaluated = f.evaluated();
  // The selector reads the live record of what siblings evaluated, so all_items is set only once
  // the walk is over.
  each_item(f, v, 0, [&](std::size_t i) { return !evaluated.has_item(i); });
  f.evaluated().all_items = true;
}

void contains(Frame& f, const Value& v) {
  if (!f.instance().is_array()) return;
  const auto& items = f.instance().as_array();
  std::size_t matched = 0;
  // Items are probed to the end even when the limits are already decided, since the exact count
  // goes into the message and each match may have to be marked.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Path item_path = step(f.instance_path(), i);
    if (!f.probe(v, *f.keyword(), items[i], &item_path).valid) continue;
    ++matched;
    // Only draft 2020-12 counts matched items as evaluated.
    if (f.draft() == Draft::k2020_12) f.evaluated().contained.insert(i);
  }
  // By default one match is needed, so an empty array fails. With minContains 0 the test 0 < 0 is
  // false and it passes.
  const std::size_t least = count_limit(f, "minContains", 1);
  // No count can exceed the SIZE_MAX fallback, so a missing maxContains sets no upper limit.
  const std::size_t most = count_limit(f, "maxContains", SIZE_MAX);
  if (matched < least) {
    f.fail([&] {
      return matched == 0 ? std::string("the array contains no item valid against contains")
                          : fmt::format(
                                "the array contains {} items valid against contains, fewer "
                                "than minContains {}",
                                matched, least);
    });
  } else if (matched > most) {
    f.fail([&] {
      return fmt::format(
          "the array contains {} items valid against contains, more than maxContains {}", matched,
          most);
    });
  }
}

}  // namespace jsonschema::detail::applicators
