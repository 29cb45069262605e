/*
 * Holds the table of known keywords and answers questions about a schema object from it. Lookup
 * picks a row by name, draft and vocabulary, then checks the value's shape against it. Planning
 * runs that lookup over an object's members and keeps the rows that have a handler, with the late
 * ones moved to the end. Walking the subschemas of a value depends only on the row's child layout,
 * so containers without a handler can still be walked. The table is constant, so the pointers
 * handed out to its rows stay valid.
 */
#include "jsonschema/keywords.h"

#include <algorithm>
#include <iterator>

#include "jsonschema/frame.h"

namespace jsonschema::detail {

namespace {

using codec::Value;
using D = Draft;
using C = Children;
namespace a = applicators;
namespace v = assertions;

// Short names for the shape bits, to keep the table readable. kSchema is object or boolean, 1 | 16
// = 17, so kSchema | kArray is 19.
constexpr unsigned kObject = kObjectShape;
constexpr unsigned kArray = kArrayShape;
constexpr unsigned kString = kStringShape;
constexpr unsigned kNumber = kNumberShape;
constexpr unsigned kSchema = kSchemaShape;

// Columns follow the fields of Keyword: name, first and last draft, vocabulary bits, accepted
// shapes, child layout, handler, then late and reference where the defaults do not fit. A name may
// have several rows only if their draft ranges do not overlap, because lookup stops at the first
// match: "items" takes an array up to 2019-09 and only a schema in 2020-12. A null handler, as for
// "$defs" or "then", still leaves the children to be walked.
constexpr Keyword kKeywords[] = {
    {"$ref", D::k4, D::k2020_12, 0, kString, C::kNone, a::ref, false, Reach::kStatic},
    {"$dynamicRef", D::k2020_12, D::k2020_12, 0, kString, C::kNone, a::dynamic_ref, false,
     Reach::kDynamic},
    {"$recursiveRef", D::k2019_09, D::k2019_09, 0, kString, C::kNone, a::recursive_ref, false,
     Reach::kRecursive},
    {"definitions", D::k4, D::k2020_12, 0, kObject, C::kSchemaMap, nullptr},
    {"$defs", D::k2019_09, D::k2020_12, 0, kObject, C::kSchemaMap, nullptr},

    {"allOf", D::k4, D::k2020_12, kApplicators, kArray, C::kSchemaArray, a::all_of},
    {"anyOf", D::k4, D::k2020_12, kApplicators, kArray, C::kSchemaArray, a::any_of},
    {"oneOf", D::k4, D::k2020_12, kApplicators, kArray, C::kSchemaArray, a::one_of},
    {"not", D::k4, D::k2020_12, kApplicators, kSchema, C::kSchema, a::not_},
    {"if", D::k7, D::k2020_12, kApplicators, kSchema, C::kSchema, a::if_},
    {"then", D::k7, D::k2020_12, kApplicators, kSchema, C::kSchema, nullptr},
    {"else", D::k7, D::k2020_12, kApplicators, kSchema, C::kSchema, nullptr},
    {"properties", D::k4, D::k2020_12, kApplicators, kObject, C::kSchemaMap, a::properties},
    {"patternProperties", D::k4, D::k2020_12, kApplicators, kObject, C::kSchemaMap,
     a::pattern_properties},
    {"additionalProperties", D::k4, D::k2020_12, kApplicators, kSchema, C::kSchema,
     a::additional_properties},
    {"propertyNames", D::k6, D::k2020_12, kApplicators, kSchema, C::kSchema, a::property_names},
    {"dependencies", D::k4, D::k7, kApplicators, kObject, C::kSchemaMap, a::dependencies},
    {"dependentSchemas", D::k2019_09, D::k2020_12, kApplicators, kObject, C::kSchemaMap,
     a::dependent_schemas},
    {"items", D::k4, D::k2019_09, kApplicators, kSchema | kArray, C::kItems, a::items},
    {"items", D::k2020_12, D::k2020_12, kApplicators, kSchema, C::kSchema, a::items},
    {"additionalItems", D::k4, D::k2019_09, kApplicators, kSchema, C::kSchema, a::additional_items},
    {"prefixItems", D::k2020_12, D::k2020_12, kApplicators, kArray, C::kSchemaArray,
     a::prefix_items},
    {"contains", D::k6, D::k2020_12, kApplicators, kSchema, C::kSchema, a::contains},
    {"unevaluatedProperties", D::k2019_09, D::k2020_12, kUnevaluated, kSchema, C::kSchema,
     a::unevaluated_properties, true},
    {"unevaluatedItems", D::k2019_09, D::k2020_12, kUnevaluated, kSchema, C::kSchema,
     a::unevaluated_items, true},

    {"type", D::k4, D::k2020_12, kAssertions, kString | kArray, C::kNone, v::type},
    {"enum", D::k4, D::k2020_12, kAssertions, kArray, C::kNone, v::enum_},
    {"const", D::k6, D::k2020_12, kAssertions, kAnyShape, C::kNone, v::const_},
    {"multipleOf", D::k4, D::k2020_12, kAssertions, kNumber, C::kNone, v::multiple_of},
    {"maximum", D::k4, D::k2020_12, kAssertions, kNumber, C::kNone, v::maximum},
    {"minimum", D::k4, D::k2020_12, kAssertions, kNumber, C::kNone, v::minimum},
    {"exclusiveMaximum", D::k6, D::k2020_12, kAssertions, kNumber, C::kNone, v::exclusive_maximum},
    {"exclusiveMinimum", D::k6, D::k2020_12, kAssertions, kNumber, C::kNone, v::exclusive_minimum},
    {"maxLength", D::k4, D::k2020_12, kAssertions, kNumber, C::kNone, v::max_length},
    {"minLength", D::k4, D::k2020_12, kAssertions, kNumber, C::kNone, v::min_length},
    {"pattern", D::k4, D::k2020_12, kAssertions, kString, C::kNone, v::pattern},
    {"maxItems", D::k4, D::k2020_12, kAssertions, kNumber, C::kNone, v::max_items},
    {"minItems", D::k4, D::k2020_12, kAssertions, kNumber, C::kNone, v::min_items},
    {"uniqueItems", D::k4, D::k2020_12, kAssertions, kBoolShape, C::kNone, v::unique_items},
    {"maxProperties", D::k4, D::k2020_12, kAssertions, kNumber, C::kNone, v::max_properties},
    {"minProperties", D::k4, D::k2020_12, kAssertions, kNumber, C::kNone, v::min_properties},
    {"required", D::k4, D::k2020_12, kAssertions, kArray, C::kNone, v::required},
    {"dependentRequired", D::k2019_09, D::k2020_12, kAssertions, kObject, C::kNone,
     v::dependent_required},
};

// Gives a single bit, or 0 for a value of no listed kind. That 0 overlaps no mask, so a null value
// fits only a row that accepts any shape, such as "const".
unsigned shape_of(const Value& v) {
  if (v.is_object()) return kObjectShape;
  if (v.is_array()) return kArrayShape;
  if (v.is_string()) return kStringShape;
  if (v.is_number()) return kNumberShape;
  if (v.is_bool()) return kBoolShape;
  return kAnyShape;
}

// Booleans count as schemas whatever the draft, since no dialect is consulted here.
bool is_schema(const Value& v) { return v.is_object() || v.is_bool(); }

void visit_array(const Value& v, codec::FunctionRef<void(const Value&)> visit) {
  if (!v.is_array()) return;
  for (const Value& sub : v.as_array()) {
    if (is_schema(sub)) visit(sub);
  }
}

// Members that are no schema are passed over, which lets "dependencies" mix subschemas with arrays
// of property names.
void visit_members(const Value& v, codec::FunctionRef<void(const Value&)> visit) {
  if (!v.is_object()) return;
  for (const auto& [name, sub] : v.as_object()) {
    if (is_schema(sub)) visit(sub);
  }
}

}  // namespace

const Keyword* find_keyword(std::string_view name, const Value& value, const Dialect& dialect) {
  const auto found = std::ranges::find_if(kKeywords, [&](const Keyword& k) {
    // Drafts compare in enum order, oldest first, and both ends are included. All the row's
    // vocabulary bits must be enabled in the dialect; a core row has 0 there and passes under any
    // vocabulary set.
    return k.name == name && k.first <= dialect.draft && dialect.draft <= k.last &&
           (k.vocabulary & dialect.vocabularies) == k.vocabulary;
  });
  if (found == std::end(kKeywords)) return nullptr;
  // The shape is tested after the row is chosen, so a value of the wrong kind ends the search: an
  // array under "items" in 2020-12 gives null and does not fall back to the older row.
  return found->shape == kAnyShape || (found->shape & shape_of(value)) != 0 ? found : nullptr;
}

bool reference_only(const Value& schema, Draft draft) {
  return draft <= Draft::k7 && schema.find("$ref") != nullptr;
}

// The schema must be an object, not a boolean. Steps keep the addresses of its member values, so
// it has to outlive the plan.
Plan plan_keywords(const Value& schema, const Dialect& dialect) {
  Plan plan{dialect, {}};
  const bool only_reference = reference_only(schema, dialect.draft);
  for (const auto& [name, value] : schema.as_object()) {
    if (only_reference && name != "$ref") continue;
    const Keyword* keyword = find_keyword(name, value, dialect);
    if (keyword != nullptr && keyword->evaluate != nullptr) plan.steps.push_back({keyword, &value});
  }
  // Stable, so steps within each group keep their order: unevaluatedItems, items, type becomes
  // items, type, unevaluatedItems.
  std::stable_partition(plan.steps.begin(), plan.steps.end(),
                        [](const Plan::Step& s) { return !s.keyword->late; });
  return plan;
}

void for_each_subschema(const Keyword& keyword, const Value& value,
                        codec::FunctionRef<void(const Value&)> visit) {
  switch (keyword.children) {
    case C::kNone: return;
    case C::kSchema:
      if (is_schema(value)) visit(value);
      return;
    // At most one of the two calls visits anything, as an array is not a schema.
    case C::kItems:
      if (is_schema(value)) visit(value);
      visit_array(value, visit);
      return;
    case C::kSchemaArray: visit_array(value, visit); return;
    case C::kSchemaMap: visit_members(value, visit); return;
  }
}

}  // namespace jsonschema::detail
