// What keywords need to know about instance values.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

#include "codec/json.h"

namespace jsonschema::detail {

// JSON equality: numbers by value (1 equals 1.0), objects whatever their order.
bool json_equal(const codec::Value& a, const codec::Value& b);

// A total order whose equivalent values are exactly the JSON-equal ones, for
// finding equal values by sorting.
std::weak_ordering json_order(const codec::Value& a, const codec::Value& b);

// Two numbers by their exact values.
std::partial_ordering compare_numbers(const codec::Value& a, const codec::Value& b);

// A number without a fraction; with `integral_floats`, a float such as 1.0
// counts too (draft 6 and later).
bool is_integer(const codec::Value& v, bool integral_floats);

bool is_multiple_of(const codec::Value& x, const codec::Value& divisor);

// The length of UTF-8 text in code points.
std::size_t code_points(std::string_view text);

// The value as compact JSON, cut short for a message.
std::string describe(const codec::Value& v);

}  // namespace jsonschema::detail
