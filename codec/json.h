// JSON values and writers shared by halvora and tessary.
//
// Two forms of the same data: `Value` keeps object members in ascending byte
// order of their names (it is what payloads and schemas are built as), and
// `Node` keeps them in the order they were added (records written straight to
// text). A record has one builder producing a `Node`; `to_value` sorts it, so
// the two forms cannot drift apart.
//
// A `Value` takes 16 bytes: strings of up to 14 bytes sit inside it, and an
// array or object is one heap block of its elements, an object's members
// sorted by name so `find` is a binary search.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/arena.h"

namespace codec {

class Value;
class Member;
class Node;
class TextSource;

// The seven JSON kinds, with integers kept apart from floats. A non-negative
// integer is always held as `kUnsigned`, a negative one as `kSigned`.
enum class Kind : std::uint8_t { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };

// A value's string, or a member's name: a view, which becomes a std::string
// wherever one is needed (a copy), so code written for values that held
// std::string keeps working.
class TextView : public std::string_view {
 public:
  using std::string_view::string_view;
  constexpr TextView(std::string_view s) : std::string_view(s) {}
  operator std::string() const { return std::string(data(), size()); }
};

namespace detail {

// The header of an array's or object's block; the elements follow it.
// Counts of 32 bits keep it small, which a document of many small
// containers feels; more elements than they count are refused.
struct Block {
  std::uint32_t size;
  std::uint32_t capacity;
};
inline constexpr std::size_t kMaxElements = std::numeric_limits<std::uint32_t>::max();

// Elements of a block are moved by copying their bytes: a `Value` owns its
// heap parts through plain pointers and nothing points back into it.
template <class T>
class Elements {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  Elements() = default;
  Elements(const Elements& other);
  Elements(Elements&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Elements& operator=(const Elements& other);
  Elements& operator=(Elements&& other) noexcept;
  ~Elements() { release(); }

  std::size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return block_ ? block_->capacity : 0; }
  void reserve(std::size_t n) {
    if (n > capacity()) regrow(n);
  }
  void clear();

  T* data() { return block_ ? reinterpret_cast<T*>(block_ + 1) : nullptr; }
  const T* data() const { return block_ ? reinterpret_cast<const T*>(block_ + 1) : nullptr; }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  std::reverse_iterator<iterator> rbegin() { return std::reverse_iterator(end()); }
  std::reverse_iterator<iterator> rend() { return std::reverse_iterator(begin()); }
  std::reverse_iterator<const_iterator> rbegin() const { return std::reverse_iterator(end()); }
  std::reverse_iterator<const_iterator> rend() const { return std::reverse_iterator(begin()); }

 protected:
  // Room for one more, then the slot at `at` opened (elements after it moved up).
  T* open(std::size_t at);
  void close(std::size_t at);
  // Takes `count` elements whose bytes were moved out of a scratch stack,
  // into a block carved from `arena`.
  void adopt(const T* first, std::size_t count, Arena& arena);
  // Takes a block whose `count` elements were built where they lie (see
  // Arena::open), with room for `capacity`; its header is written here.
  void place(void* block, std::size_t count) { place(block, count, count); }
  void place(void* block, std::size_t count, std::size_t capacity);
  // Destroys the elements from `n` on.
  void truncate(std::size_t n);

 private:
  void regrow(std::size_t capacity);
  void release();

  Block* block_ = nullptr;
};

}  // namespace detail

// `Value::Array`: a vector of values.
class ValueArray : public detail::Elements<Value> {
 public:
  ValueArray() = default;
  ValueArray(std::initializer_list<Value> elements);
  ValueArray(std::size_t count, const Value& value);
  template <std::input_iterator It>
  ValueArray(It first, It last) {
    for (; first != last; ++first) emplace_back(*first);
  }

  Value& operator[](std::size_t i);
  const Value& operator[](std::size_t i) const;
  Value& at(std::size_t i);
  const Value& at(std::size_t i) const;
  Value& front() { return (*this)[0]; }
  const Value& front() const { return (*this)[0]; }
  Value& back() { return (*this)[size() - 1]; }
  const Value& back() const { return (*this)[size() - 1]; }

  void push_back(const Value& v);
  void push_back(Value&& v);
  template <class... A>
  Value& emplace_back(A&&... args);
  void pop_back() { close(size() - 1); }
  // Removes the element at `it`; returns what follows it.
  Value* erase(const Value* it);

  friend bool operator==(const ValueArray& a, const ValueArray& b);

 private:
  friend class TextSource;
  friend class detail::Elements<Value>;
};

// The order of an object's members: byte order of their names. Most names of
// one object differ in their first byte, so that is compared before the rest.
inline bool name_before(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// `Value::Object`: members sorted by name, each name once. Lookups are binary
// searches; inserting keeps the order.
class ValueObject : public detail::Elements<Member> {
 public:
  ValueObject() = default;
  // From (name, value) pairs, such as a map's; of two members with one name the later wins.
  template <std::input_iterator It>
  ValueObject(It first, It last) {
    for (; first != last; ++first) insert_or_assign(first->first, first->second);
  }
  ValueObject(std::initializer_list<std::pair<std::string_view, Value>> members);

  Member* find(std::string_view name);
  const Member* find(std::string_view name) const;
  bool contains(std::string_view name) const;
  std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // std::out_of_range when there is no such member.
  Value& at(std::string_view name);
  const Value& at(std::string_view name) const;
  // The member's value, inserted as null when missing.
  Value& operator[](std::string_view name);

  std::pair<Member*, bool> insert_or_assign(std::string_view name, Value value);
  // Inserts only when the name is missing.
  std::pair<Member*, bool> emplace(std::string_view name, Value value);
  std::pair<Member*, bool> try_emplace(std::string_view name, Value value);
  std::size_t erase(std::string_view name);
  Member* erase(const Member* it);

  friend bool operator==(const ValueObject& a, const ValueObject& b);

 private:
  friend class TextSource;
  friend Value to_value(const Node& node);
  friend class Value;
  // Where `name` is or would go.
  std::size_t lower_bound(std::string_view name) const;
  // Sorts members given in any order; of two with one name the later stays.
  void settle();
  static constexpr std::size_t kInsertionSortMax = 24;
};

class Value {
 public:
  using Array = ValueArray;
  using Object = ValueObject;

  Value() { kind_ = Kind::kNull; }
  Value(std::nullptr_t) : Value() {}
  Value(bool b) { set(Kind::kBool, b); }
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(unsigned u) : Value(static_cast<std::uint64_t>(u)) {}
  Value(std::int64_t i) {
    if (i >= 0) {
      set(Kind::kUnsigned, static_cast<std::uint64_t>(i));
    } else {
      set(Kind::kSigned, i);
    }
  }
  Value(std::uint64_t u) { set(Kind::kUnsigned, u); }
  Value(double d) { set(Kind::kFloat, d); }
  Value(std::string_view s) { set_string(s); }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a) {
    kind_ = Kind::kArray;
    new (raw_) Array(std::move(a));
  }
  Value(Object o) {
    kind_ = Kind::kObject;
    new (raw_) Object(std::move(o));
  }

  Value(const Value& other) {
    if (other.kind_ < Kind::kString || (other.kind_ == Kind::kString && other.is_short())) {
      std::memcpy(static_cast<void*>(this), &other, sizeof(Value));
    } else {
      copy_from(other);
    }
  }
  Value(Value&& other) noexcept {
    std::memcpy(static_cast<void*>(this), &other, sizeof(Value));
    other.kind_ = Kind::kNull;
  }
  Value& operator=(const Value& other) {
    if (this != &other) {
      Value copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      destroy();
      std::memcpy(static_cast<void*>(this), &other, sizeof(Value));
      other.kind_ = Kind::kNull;
    }
    return *this;
  }
  ~Value() { destroy(); }

  // {{"type", "string"}, {"minLength", 1}}: an object; later duplicates win.
  static Value object(std::initializer_list<std::pair<std::string_view, Value>> members);
  static Value array(std::initializer_list<Value> elements);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const {
    return kind_ == Kind::kUnsigned || kind_ == Kind::kSigned || kind_ == Kind::kFloat;
  }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // Asking a value for another kind than its own throws std::bad_variant_access.
  bool as_bool() const { return get<bool>(Kind::kBool); }
  std::uint64_t as_unsigned() const { return get<std::uint64_t>(Kind::kUnsigned); }
  std::int64_t as_signed() const { return get<std::int64_t>(Kind::kSigned); }
  double as_float() const { return get<double>(Kind::kFloat); }
  // Any number as a float.
  double as_number() const;
  // Valid while the value lives unchanged.
  TextView as_string() const {
    check(Kind::kString);
    return string_view();
  }
  const Array& as_array() const {
    check(Kind::kArray);
    return *array_ptr();
  }
  Array& as_array() {
    check(Kind::kArray);
    return *array_ptr();
  }
  const Object& as_object() const {
    check(Kind::kObject);
    return *object_ptr();
  }
  Object& as_object() {
    check(Kind::kObject);
    return *object_ptr();
  }

  // Member lookup; nullptr when this is no object or has no such member.
  const Value* find(std::string_view name) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend class ValueObject;
  friend class TextSource;

  static constexpr std::size_t kShortMax = 14;
  static constexpr unsigned char kLong = 0xFF;

  template <class T>
  void set(Kind kind, T v) {
    kind_ = kind;
    std::memcpy(raw_, &v, sizeof v);
  }
  template <class T>
  T get(Kind kind) const {
    check(kind);
    T v;
    std::memcpy(&v, raw_, sizeof v);
    return v;
  }
  void check(Kind kind) const {
    if (kind_ != kind) [[unlikely]] throw std::bad_variant_access();
  }
  // A long string's block comes from `arena` when there is one.
  void set_string(std::string_view s, detail::Arena* arena = nullptr);
  bool is_short() const { return raw_[kShortMax] != kLong; }
  char* long_bytes() const {
    char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  std::size_t long_size() const {
    std::uint64_t n = 0;
    for (std::size_t i = kLongSizeBytes; i-- > 0;) n = n << 8 | raw_[kLongSizeAt + i];
    return n;
  }
  std::string_view string_view() const {
    if (is_short()) return {reinterpret_cast<const char*>(raw_), raw_[kShortMax]};
    return {long_bytes(), long_size()};
  }
  Array* array_ptr() const {
    return std::launder(reinterpret_cast<Array*>(const_cast<unsigned char*>(raw_)));
  }
  Object* object_ptr() const {
    return std::launder(reinterpret_cast<Object*>(const_cast<unsigned char*>(raw_)));
  }
  void copy_from(const Value& other);
  void destroy() {
    if (kind_ >= Kind::kString) destroy_heap();
  }
  void destroy_heap();

  // Bytes 0-13 hold a short string, byte 14 its length (kLong for a long
  // one, whose block pointer then takes bytes 0-7 and its length bytes
  // 8-13, so the block holds nothing but the text); numbers and the array
  // or object handle take bytes 0-7.
  static constexpr std::size_t kLongSizeAt = 8;
  static constexpr std::size_t kLongSizeBytes = 6;
  alignas(8) unsigned char raw_[15] = {};
  Kind kind_;
};

static_assert(sizeof(Value) == 16);

// An object's member. Reads as a pair: `for (const auto& [name, value] : object)`.
class Member {
 public:
  Member(std::string_view name, Value value) : name_(name), value_(std::move(value)) {}

  TextView name() const { return name_.as_string(); }
  Value& value() { return value_; }
  const Value& value() const { return value_; }

  template <std::size_t I>
  decltype(auto) get() const {
    if constexpr (I == 0) {
      return name();
    } else {
      return (value_);
    }
  }
  template <std::size_t I>
  decltype(auto) get() {
    if constexpr (I == 0) {
      return name();
    } else {
      return (value_);
    }
  }

  friend bool operator==(const Member& a, const Member& b) = default;

 private:
  friend class ValueObject;
  friend class TextSource;

  // Takes a name already made a string value.
  Member(std::in_place_t, Value&& name, Value&& value)
      : name_(std::move(name)), value_(std::move(value)) {}

  Value name_;  // always a string
  Value value_;
};

// ---- inline parts of the containers, now that Value is complete ---------

namespace detail {

template <class T>
Elements<T>::Elements(const Elements& other) {
  if (other.empty()) return;
  regrow(other.size());
  T* out = data();
  for (const T& e : other) new (out++) T(e);
  block_->size = static_cast<std::uint32_t>(other.size());
}

template <class T>
Elements<T>& Elements<T>::operator=(const Elements& other) {
  if (this != &other) {
    Elements copy(other);
    *this = std::move(copy);
  }
  return *this;
}

template <class T>
Elements<T>& Elements<T>::operator=(Elements&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

template <class T>
void Elements<T>::clear() {
  if (!block_) return;
  for (T& e : *this) e.~T();
  block_->size = 0;
}

template <class T>
void Elements<T>::release() {
  if (!block_) return;
  for (T& e : *this) e.~T();
  release_block(block_);
  block_ = nullptr;
}

template <class T>
void Elements<T>::regrow(std::size_t capacity) {
  if (capacity > kMaxElements) throw std::length_error("codec: more elements than an array or object holds");
  auto* grown = static_cast<Block*>(allocate_block(sizeof(Block) + capacity * sizeof(T)));
  grown->size = static_cast<std::uint32_t>(size());
  grown->capacity = static_cast<std::uint32_t>(capacity);
  if (block_) {
    std::memcpy(static_cast<void*>(grown + 1), static_cast<const void*>(block_ + 1),
                block_->size * sizeof(T));
    release_block(block_);
  }
  block_ = grown;
}

template <class T>
T* Elements<T>::open(std::size_t at) {
  const std::size_t n = size();
  if (n == capacity()) regrow(n < 4 ? 4 : n < kMaxElements ? std::min(n * 2, kMaxElements) : n + 1);
  T* slot = data() + at;
  std::memmove(static_cast<void*>(slot + 1), static_cast<const void*>(slot), (n - at) * sizeof(T));
  ++block_->size;
  return slot;
}

template <class T>
void Elements<T>::close(std::size_t at) {
  T* slot = data() + at;
  slot->~T();
  std::memmove(static_cast<void*>(slot), static_cast<const void*>(slot + 1),
               (size() - at - 1) * sizeof(T));
  --block_->size;
}

template <class T>
void Elements<T>::truncate(std::size_t n) {
  if (n >= size()) return;
  for (T* e = data() + n; e != end(); ++e) e->~T();
  block_->size = static_cast<std::uint32_t>(n);
}

template <class T>
void Elements<T>::adopt(const T* first, std::size_t count, Arena& arena) {
  release();
  if (count == 0) return;
  block_ = static_cast<Block*>(arena.allocate(sizeof(Block) + count * sizeof(T)));
  block_->capacity = static_cast<std::uint32_t>(count);
  std::memcpy(static_cast<void*>(data()), static_cast<const void*>(first), count * sizeof(T));
  block_->size = static_cast<std::uint32_t>(count);
}

template <class T>
void Elements<T>::place(void* block, std::size_t count, std::size_t capacity) {
  release();
  block_ = static_cast<Block*>(block);
  block_->size = static_cast<std::uint32_t>(count);
  block_->capacity = static_cast<std::uint32_t>(capacity);
}

extern template class Elements<Value>;
extern template class Elements<Member>;

}  // namespace detail

template <class... A>
Value& ValueArray::emplace_back(A&&... args) {
  Value v(std::forward<A>(args)...);  // may refer to an element: build it before growing
  Value* slot = open(size());
  return *new (slot) Value(std::move(v));
}

inline std::pair<Member*, bool> ValueObject::try_emplace(std::string_view name, Value value) {
  return emplace(name, std::move(value));
}

inline bool ValueObject::contains(std::string_view name) const { return find(name) != end(); }

inline Value& ValueArray::operator[](std::size_t i) { return data()[i]; }
inline const Value& ValueArray::operator[](std::size_t i) const { return data()[i]; }
inline void ValueArray::push_back(const Value& v) { emplace_back(v); }
inline void ValueArray::push_back(Value&& v) { emplace_back(std::move(v)); }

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

template <>
struct std::tuple_size<codec::Member> : std::integral_constant<std::size_t, 2> {};
template <>
struct std::tuple_element<0, codec::Member> {
  using type = codec::TextView;
};
template <>
struct std::tuple_element<1, codec::Member> {
  using type = codec::Value;
};
