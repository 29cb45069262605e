// JSON values and writers shared by halvora and tessary.
//
// Two forms of the same data: `Value` keeps object members in ascending byte
// order of their names (it is what payloads and schemas are built as), and
// `Node` keeps them in the order they were added (records written straight to
// text). A record has one builder producing a `Node`; `to_value` sorts it, so
// the two forms cannot drift apart.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace codec {

class Value;
class Node;

// The seven JSON kinds, with integers kept apart from floats. A non-negative
// integer is always held as `kUnsigned`, a negative one as `kSigned`.
enum class Kind { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : data_(static_cast<std::uint64_t>(u)) {}
  Value(std::int64_t i);
  Value(std::uint64_t u) : data_(u) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // {{"type", "string"}, {"minLength", 1}}: an object; later duplicates win.
  static Value object(std::initializer_list<std::pair<std::string_view, Value>> members);
  static Value array(std::initializer_list<Value> elements);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const {
    return kind() == Kind::kUnsigned || kind() == Kind::kSigned || kind() == Kind::kFloat;
  }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  // Any number as a float.
  double as_number() const;
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Member lookup; nullptr when this is no object or has no such member.
  const Value* find(std::string_view name) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

// An ordered JSON tree: objects keep members in insertion order (and may hold a
// name twice, which the buffered reader relies on to report duplicates).
class Node {
 public:
  using Array = std::vector<Node>;
  using Member = std::pair<std::string, Node>;
  using Object = std::vector<Member>;

  Node() = default;
  Node(std::nullptr_t) {}
  Node(bool b) : data_(b) {}
  Node(int i) : Node(static_cast<std::int64_t>(i)) {}
  Node(unsigned u) : data_(static_cast<std::uint64_t>(u)) {}
  Node(std::int64_t i);
  Node(std::uint64_t u) : data_(u) {}
  Node(double d) : data_(d) {}
  Node(std::string s) : data_(std::move(s)) {}
  Node(std::string_view s) : data_(std::string(s)) {}
  Node(const char* s) : data_(std::string(s)) {}
  Node(Array a) : data_(std::move(a)) {}
  Node(Object o) : data_(std::move(o)) {}
  // Embeds a value; its objects stay in byte order.
  Node(const Value& v);

  static Node object() { return Node(Object{}); }
  static Node array() { return Node(Array{}); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Appends a member (this must be an object) and returns *this for chaining.
  Node& add(std::string name, Node value);
  // Appends an element (this must be an array).
  Node& push(Node value);

  friend bool operator==(const Node&, const Node&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data_;
};

// The value, or null when absent: for the few records that write absent
// members as null.
template <class T>
Node or_null(const std::optional<T>& value) {
  if (!value) return Node();
  return Node(*value);
}

// Sorts every object by member name; of two members with one name the later wins.
Value to_value(const Node& node);

// Compact text: no whitespace. Pretty text: one member or element per line,
// two spaces per level, ": " after a name, empty containers as {} and [].
std::string compact(const Node& node);
std::string compact(const Value& value);
std::string pretty(const Node& node);
std::string pretty(const Value& value);

// The float form every writer and refusal uses: shortest round-trip digits,
// plain decimal with a fraction digit for 1e-5 <= |x| < 1e16 ("1000.0"),
// scientific otherwise ("1e16", "1.5e-7"). Non-finite values give "null".
std::string format_f64(double x);
void append_f64(std::string& out, double x);

// Appends `text` as a JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view text);

}  // namespace codec
