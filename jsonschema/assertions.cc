// Keywords that assert something of the instance itself.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jsonschema/frame.h"
#include "jsonschema/values.h"

namespace jsonschema::detail::assertions {

namespace {

using codec::Kind;
using codec::Value;

bool has_type(const Value& instance, std::string_view type, Draft draft) {
  if (type == "null") return instance.is_null();
  if (type == "boolean") return instance.is_bool();
  if (type == "object") return instance.is_object();
  if (type == "array") return instance.is_array();
  if (type == "string") return instance.is_string();
  if (type == "number") return instance.is_number();
  // The flag tells is_integer whether the draft is 6 or later, so the verdict on one number may
  // depend on the draft.
  if (type == "integer") return instance.is_number() && is_integer(instance, draft >= Draft::k6);
  // An unknown type name matches nothing, so a schema naming only such types refuses every
  // instance.
  return false;
}

// Words the expected types for the message: a single name as it is, a list joined with " or ".
std::string type_list(const Value& v) {
  if (v.is_string()) return describe(v);
  std::string out;
  for (const Value& t : v.as_array()) {
    if (!out.empty()) out += " or ";
    out += describe(t);
  }
  return out;
}

// What a size keyword counts: characters, items or members; none when the
// instance is not of `kind`.
std::optional<std::size_t> size_of(const Value& instance, Kind kind) {
  // None differs from zero: a value of another kind is exempt from the keyword, while an empty
  // string, array or object has size 0 and can fail a minimum.
  if (instance.kind() != kind) return std::nullopt;
  switch (kind) {
    // Strings count in code points, not bytes, so a two-byte UTF-8 letter such as "é" has length
    // 1.
    case Kind::kString: return code_points(instance.as_string());
    case Kind::kArray: return instance.as_array().size();
    // Stands for objects; the callers pass only the string, array and object kinds.
    default: return instance.as_object().size();
  }
}

// maxLength, maxItems and maxProperties when `upper`, else their minimums.
void check_size(Frame& f, const Value& limit, Kind kind, bool upper) {
  const auto size = size_of(f.instance(), kind);
  if (!size) return;
  const double n = static_cast<double>(*size);
  // Both limits are inclusive: with maxItems 3, an array of 3 returns here and one of 4 goes on to
  // fail. Comparing as doubles avoids converting the limit to an integer.
  if (upper ? n <= limit.as_number() : n >= limit.as_number()) return;
  if (kind == Kind::kString) {
    f.fail([&] {
      return fmt::format("{} is {} than {} characters", describe(f.instance()),
                         upper ? "longer" : "shorter", describe(limit));
    });
    return;
  }
  const bool array = kind == Kind::kArray;
  f.fail([&] {
    return fmt::format("the {} has {} {}, {} than {}", array ? "array" : "object", *size,
                       array ? "items" : "properties", upper ? "more" : "fewer", describe(limit));
  });
}

// Whether the instance lies within `bound`; `exclusive` leaves the bound out.
bool within(const Value& instance, const Value& bound, bool upper, bool exclusive) {
  // The sign tells where the instance stands relative to the bound. For 5 against a bound of 5 the
  // order is equal, which passes an inclusive bound and fails an exclusive one.
  const auto order = compare_numbers(instance, bound);
  if (upper) return exclusive ? order < 0 : order <= 0;
  return exclusive ? order > 0 : order >= 0;
}

void check_bound(Frame& f, const Value& bound, bool upper, bool exclusive) {
  // Numeric bounds ask nothing of other kinds, so a string passes any maximum.
  if (!f.instance().is_number() || within(f.instance(), bound, upper, exclusive)) return;
  f.fail([&] {
    return fmt::format("{} is {} the {}{} {}", describe(f.instance()),
                       upper ? (exclusive ? "not less than" : "greater than")
                             : (exclusive ? "not greater than" : "less than"),
                       exclusive ? "exclusive " : "", upper ? "maximum" : "minimum",
                       describe(bound));
  });
}

// Draft 4 makes maximum and minimum exclusive with a boolean sibling.
bool draft4_exclusive(const Frame& f, std::string_view sibling) {
  if (f.draft() != Draft::k4) return false;
  const Value* flag = f.sibling(sibling);
  // A missing or non-boolean flag leaves the bound inclusive.
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

}  // namespace

void type(Frame& f, const Value& v) {
  const auto matches = [&](const Value& t) {
    // An entry that is not a string matches nothing, but does not stop the others in the list from
    // matching.
    return t.is_string() && has_type(f.instance(), t.as_string(), f.draft());
  };
  const bool ok = v.is_array() ? std::ranges::any_of(v.as_array(), matches) : matches(v);
  if (!ok)
    f.fail(
        [&] { return fmt::format("{} is not of type {}", describe(f.instance()), type_list(v)); });
}

void enum_(Frame& f, const Value& v) {
  const auto equal = [&](const Value& e) { return json_equal(e, f.instance()); };
  // An empty list refuses every instance, since any_of over nothing is false.
  if (!std::ranges::any_of(v.as_array(), equal)) {
    f.fail([&] { return fmt::format("{} is not one of {}", describe(f.instance()), describe(v)); });
  }
}

void const_(Frame& f, const Value& v) {
  if (!json_equal(v, f.instance())) {
    f.fail([&] {
      return fmt::format("{} is not equal to the constant {}", describe(f.instance()), describe(v));
    });
  }
}

void multiple_of(Frame& f, const Value& v) {
  if (f.instance().is_number() && !is_multiple_of(f.instance(), v)) {
    f.fail([&] {
      return fmt::format("{} is not a multiple of {}", describe(f.instance()), describe(v));
    });
  }
}

void maximum(Frame& f, const Value& v) {
  // In draft 4, maximum 10 with exclusiveMaximum true refuses 10 and accepts 9. In later drafts
  // the helper returns false, and exclusiveMaximum is a bound of its own, checked by
  // exclusive_maximum.
  check_bound(f, v, true, draft4_exclusive(f, "exclusiveMaximum"));
}

void minimum(Frame& f, const Value& v) {
  check_bound(f, v, false, draft4_exclusive(f, "exclusiveMinimum"));
}

void exclusive_maximum(Frame& f, const Value& v) { check_bound(f, v, true, true); }
void exclusive_minimum(Frame& f, const Value& v) { check_bound(f, v, false, true); }

void max_length(Frame& f, const Value& v) { check_size(f, v, Kind::kString, true); }
void min_length(Frame& f, const Value& v) { check_size(f, v, Kind::kString, false); }
void max_items(Frame& f, const Value& v) { check_size(f, v, Kind::kArray, true); }
void min_items(Frame& f, const Value& v) { check_size(f, v, Kind::kArray, false); }
void max_properties(Frame& f, const Value& v) { check_size(f, v, Kind::kObject, true); }
void min_properties(Frame& f, const Value& v) { check_size(f, v, Kind::kObject, false); }

void pattern(Frame& f, const Value& v) {
  // A partial match is enough: the pattern "b" accepts "abc", and a schema must write ^ and $ to
  // tie both ends.
  if (f.instance().is_string() &&
      !RE2::PartialMatch(f.instance().as_string(), f.pattern(v.as_string()))) {
    f.fail([&] {
      return fmt::format("{} does not match the pattern {}", describe(f.instance()), describe(v));
    });
  }
}

void unique_items(Frame& f, const Value& v) {
  // A value of false switches the check off.
  if (!v.as_bool() || !f.instance().is_array()) return;
  const auto& items = f.instance().as_array();
  // Sorted by value and then position, equal items end up side by side with
  // the first of each run the earliest; report the pair a scan in order meets first.
  std::vector<std::size_t> order(items.size());
  // Positions are sorted rather than the items, so the items stay in place and the message can
  // give their original indexes.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&](std::size_t i, std::size_t j) {
    const auto by_value = json_order(items[i], items[j]);
    // The position breaks ties because the sort is not stable; without it, equal items could come
    // out in any order and the reported pair could vary.
    return by_value != 0 ? by_value < 0 : i < j;
  });
  std::optional<std::pair<std::size_t, std::size_t>> first;
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::size_t i = order[k - 1], j = order[k];
    // Neighbours are enough, since equal items are adjacent after the sort, which spares comparing
    // every pair.
    if (json_order(items[i], items[j]) != 0) continue;
    // Keeps the pair with the smallest first index. For [2, 1, 2, 1] the order is 1, 3, 0, 2: the
    // pair (1, 3) is found first, then (0, 2) replaces it because 0 < 1, and items 0 and 2 are
    // reported.
    if (!first || i < first->first) first = {i, j};
  }
  if (first)
    f.fail([&] {
      return fmt::format("the array's items {} and {} are equal", first->first, first->second);
    });
}

void required(Frame& f, const Value& v) { require(f, v); }

void dependent_required(Frame& f, const Value& v) {
  if (!f.instance().is_object()) return;
  for (const auto& [name, names] : v.as_object()) {
    // The listed names are demanded only when the triggering member exists; it is passed along so
    // that the message can name it.
    if (f.instance().find(name) != nullptr) require(f, names, name);
    if (f.stopped()) return;
  }
}

// Shared by required, dependentRequired and the array form of dependencies. `present` affects only
// the wording of the failure, not what is checked. An instance that is not an object, or a list
// that is not an array, asserts nothing.
void require(Frame& f, const Value& names, std::optional<std::string_view> present) {
  if (!f.instance().is_object() || !names.is_array()) return;
  for (const Value& name : names.as_array()) {
    // Entries that are not strings are skipped, as they cannot name a member.
    if (!name.is_string() || f.instance().find(name.as_string()) != nullptr) continue;
    if (!present) {
      f.fail([&] { return fmt::format("the required property {} is missing", describe(name)); });
    } else {
      f.fail([&] {
        return fmt::format("the property {} is required when {} is present", describe(name),
                           describe(Value(*present)));
      });
    }
    // Each missing name is reported as a failure of its own until the frame stops.
    if (f.stopped()) return;
  }
}

}  // namespace jsonschema::detail::assertions
