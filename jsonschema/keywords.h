// The keywords the validator knows, by draft and vocabulary: where each holds
// subschemas, and how it is evaluated.
#pragma once

#include <string_view>

#include "codec/json.h"
#include "codec/source.h"
#include "jsonschema/compiled.h"

namespace jsonschema::detail {

class Frame;
using Handler = void (*)(Frame& frame, const codec::Value& value);

// Where a keyword's value holds subschemas.
enum class Children {
  kNone,
  kSchema,       // the value is one
  kSchemaArray,  // an array of them
  kSchemaMap,    // an object whose members are (others are skipped)
  kItems,        // one, or an array of them
};

enum class Reach { kNone, kStatic, kDynamic, kRecursive };

// The JSON kinds a keyword's value may have. A meta-schema normally ensures
// them, but a custom one need not, and a keyword of another kind is ignored.
enum Shape : unsigned {
  kAnyShape = 0,
  kObjectShape = 1,
  kArrayShape = 2,
  kStringShape = 4,
  kNumberShape = 8,
  kBoolShape = 16,
  kSchemaShape = kObjectShape | kBoolShape,
};

struct Keyword {
  std::string_view name;
  Draft first;
  Draft last;
  unsigned vocabulary;  // 0 for the core
  unsigned shape;
  Children children;
  // None for containers and for keywords that a sibling reads.
  Handler evaluate;
  // Runs after the others, whose evaluated members and items it needs.
  bool late = false;
  Reach reference = Reach::kNone;
};

// The keyword `name` of `dialect`, when `value` has a shape it accepts.
const Keyword* find_keyword(std::string_view name, const codec::Value& value,
                            const Dialect& dialect);

// Up to draft 7 a reference stands for its whole schema object: the object's
// other keywords, its identifier among them, do not count.
bool reference_only(const codec::Value& schema, Draft draft);

// The keywords of the schema object `schema` that evaluate, in the order they run.
Plan plan_keywords(const codec::Value& schema, const Dialect& dialect);

void for_each_subschema(const Keyword& keyword, const codec::Value& value,
                        codec::FunctionRef<void(const codec::Value&)> visit);

}  // namespace jsonschema::detail
