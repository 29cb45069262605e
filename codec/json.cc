#include "codec/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "codec/decimal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace codec {

namespace detail {
template class Elements<Value>;
template class Elements<Member>;
}  // namespace detail

void Value::set_string(std::string_view s, detail::Arena* arena) {
  kind_ = Kind::kString;
  if (s.size() <= kShortMax) {
    if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
    raw_[kShortMax] = static_cast<unsigned char>(s.size());
    return;
  }
  auto* block = static_cast<char*>(arena ? arena->allocate(s.size()) : detail::allocate_block(s.size()));
  std::memcpy(block, s.data(), s.size());
  std::memcpy(raw_, &block, sizeof block);
  std::uint64_t size = s.size();
  for (std::size_t i = 0; i < kLongSizeBytes; ++i, size >>= 8) raw_[kLongSizeAt + i] = static_cast<unsigned char>(size);
  raw_[kShortMax] = kLong;
}

void Value::copy_from(const Value& other) {
  switch (other.kind_) {
    case Kind::kString: set_string(other.string_view()); break;
    case Kind::kArray:
      new (raw_) Array(*other.array_ptr());
      kind_ = Kind::kArray;
      break;
    case Kind::kObject:
      new (raw_) Object(*other.object_ptr());
      kind_ = Kind::kObject;
      break;
    default: std::memcpy(static_cast<void*>(this), &other, sizeof(Value));
  }
}

void Value::destroy_heap() {
  switch (kind_) {
    case Kind::kString:
      if (!is_short()) detail::release_block(long_bytes());
      break;
    case Kind::kArray: array_ptr()->~Array(); break;
    case Kind::kObject: object_ptr()->~Object(); break;
    default: break;
  }
  kind_ = Kind::kNull;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.as_bool() == b.as_bool();
    case Kind::kUnsigned: return a.as_unsigned() == b.as_unsigned();
    case Kind::kSigned: return a.as_signed() == b.as_signed();
    case Kind::kFloat: return a.as_float() == b.as_float();
    case Kind::kString: return a.string_view() == b.string_view();
    case Kind::kArray: return *a.array_ptr() == *b.array_ptr();
    case Kind::kObject: return *a.object_ptr() == *b.object_ptr();
  }
  return false;
}

ValueArray::ValueArray(std::initializer_list<Value> elements) {
  reserve(elements.size());
  for (const Value& e : elements) emplace_back(e);
}

ValueArray::ValueArray(std::size_t count, const Value& value) {
  reserve(count);
  for (std::size_t i = 0; i < count; ++i) emplace_back(value);
}

Value& ValueArray::at(std::size_t i) {
  if (i >= size()) throw std::out_of_range("codec::Value::Array::at");
  return data()[i];
}

const Value& ValueArray::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("codec::Value::Array::at");
  return data()[i];
}

Value* ValueArray::erase(const Value* it) {
  const auto i = static_cast<std::size_t>(it - data());
  close(i);
  return data() + i;
}

bool operator==(const ValueArray& a, const ValueArray& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

ValueObject::ValueObject(std::initializer_list<std::pair<std::string_view, Value>> members) {
  for (const auto& [name, value] : members) insert_or_assign(name, value);
}

std::size_t ValueObject::lower_bound(std::string_view name) const {
  std::size_t lo = 0, hi = size();
  const Member* m = data();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (name_before(m[mid].name(), name)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Member* ValueObject::find(std::string_view name) {
  const std::size_t i = lower_bound(name);
  return i < size() && data()[i].name() == name ? data() + i : end();
}

const Member* ValueObject::find(std::string_view name) const {
  const std::size_t i = lower_bound(name);
  return i < size() && data()[i].name() == name ? data() + i : end();
}

Value& ValueObject::at(std::string_view name) {
  Member* m = find(name);
  if (m == end()) throw std::out_of_range("codec::Value::Object::at");
  return m->value();
}

const Value& ValueObject::at(std::string_view name) const {
  const Member* m = find(name);
  if (m == end()) throw std::out_of_range("codec::Value::Object::at");
  return m->value();
}

Value& ValueObject::operator[](std::string_view name) {
  return emplace(name, Value()).first->value();
}

std::pair<Member*, bool> ValueObject::insert_or_assign(std::string_view name, Value value) {
  const std::size_t i = lower_bound(name);
  if (i < size() && data()[i].name() == name) {
    data()[i].value() = std::move(value);
    return {data() + i, false};
  }
  Member* slot = open(i);
  new (slot) Member(name, std::move(value));
  return {slot, true};
}

std::pair<Member*, bool> ValueObject::emplace(std::string_view name, Value value) {
  const std::size_t i = lower_bound(name);
  if (i < size() && data()[i].name() == name) return {data() + i, false};
  Member* slot = open(i);
  new (slot) Member(name, std::move(value));
  return {slot, true};
}

std::size_t ValueObject::erase(std::string_view name) {
  const std::size_t i = lower_bound(name);
  if (i == size() || data()[i].name() != name) return 0;
  close(i);
  return 1;
}

Member* ValueObject::erase(const Member* it) {
  const auto i = static_cast<std::size_t>(it - data());
  close(i);
  return data() + i;
}

void ValueObject::settle() {
  Member* m = data();
  const std::size_t n = size();
  std::size_t i = 1;
  while (i < n && name_before(m[i - 1].name(), m[i].name())) ++i;
  if (i >= n) return;
  if (n <= kInsertionSortMax) {
    // A record's handful of members: sorted in place by their bytes, stably,
    // with no buffer to allocate.
    for (; i < n; ++i) {
      if (!name_before(m[i].name(), m[i - 1].name())) continue;
      alignas(Member) unsigned char held[sizeof(Member)];
      std::memcpy(held, static_cast<void*>(m + i), sizeof(Member));
      const TextView name = std::launder(reinterpret_cast<const Member*>(held))->name();
      std::size_t j = i - 1;
      while (j > 0 && name_before(name, m[j - 1].name())) --j;
      std::memmove(static_cast<void*>(m + j + 1), static_cast<const void*>(m + j), (i - j) * sizeof(Member));
      std::memcpy(static_cast<void*>(m + j), held, sizeof(Member));
    }
  } else {
    std::stable_sort(m, m + n, [](const Member& a, const Member& b) { return name_before(a.name(), b.name()); });
  }
  std::size_t kept = 0;
  for (i = 0; i < n; ++i) {
    if (i + 1 < n && m[i].name() == m[i + 1].name()) continue;  // a later one wins
    if (kept != i) m[kept] = std::move(m[i]);
    ++kept;
  }
  truncate(kept);
}

bool operator==(const ValueObject& a, const ValueObject& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  return Value(Object(members));
}

Value Value::array(std::initializer_list<Value> elements) { return Value(Array(elements)); }

double Value::as_number() const {
  switch (kind()) {
    case Kind::kUnsigned: return static_cast<double>(as_unsigned());
    case Kind::kSigned: return static_cast<double>(as_signed());
    default: return as_float();
  }
}

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  const Object& object = *object_ptr();
  const Member* m = object.find(name);
  return m == object.end() ? nullptr : &m->value();
}

Node::Node(std::int64_t i) {
  if (i >= 0) {
    data_ = static_cast<std::uint64_t>(i);
  } else {
    data_ = i;
  }
}

Node::Node(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: break;
    case Kind::kBool: data_ = v.as_bool(); break;
    case Kind::kUnsigned: data_ = v.as_unsigned(); break;
    case Kind::kSigned: data_ = v.as_signed(); break;
    case Kind::kFloat: data_ = v.as_float(); break;
    case Kind::kString: data_ = std::string(v.as_string()); break;
    case Kind::kArray: {
      Array array;
      array.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) array.emplace_back(e);
      data_ = std::move(array);
      break;
    }
    case Kind::kObject: {
      Object object;
      object.reserve(v.as_object().size());
      for (const auto& [name, e] : v.as_object()) object.emplace_back(std::string(name), Node(e));
      data_ = std::move(object);
      break;
    }
  }
}

Node& Node::add(std::string name, Node value) {
  as_object().emplace_back(std::move(name), std::move(value));
  return *this;
}

Node& Node::push(Node value) {
  as_array().push_back(std::move(value));
  return *this;
}

Value to_value(const Node& node) {
  switch (node.kind()) {
    case Kind::kNull: return Value();
    case Kind::kBool: return Value(node.as_bool());
    case Kind::kUnsigned: return Value(node.as_unsigned());
    case Kind::kSigned: return Value(node.as_signed());
    case Kind::kFloat: return Value(node.as_float());
    case Kind::kString: return Value(node.as_string());
    case Kind::kArray: {
      Value::Array array;
      array.reserve(node.as_array().size());
      for (const auto& e : node.as_array()) array.push_back(to_value(e));
      return Value(std::move(array));
    }
    case Kind::kObject: {
      Value::Object object;
      object.reserve(node.as_object().size());
      for (const auto& [name, e] : node.as_object()) {
        new (object.open(object.size())) Member(name, to_value(e));
      }
      object.settle();
      return Value(std::move(object));
    }
  }
  return Value();
}

namespace {

// The eight decimal digits of v < 10^8, leading zeros included, one a byte
// from the first (lowest) byte on, as numbers 0-9: halves of four digits,
// then pairs, then single digits, each split done in every lane at once.
inline std::uint64_t eight_digits(std::uint32_t v) {
  std::uint64_t y = v / 10000 | std::uint64_t{v % 10000} << 32;
  std::uint64_t z = ((y * 10486) >> 20) & 0x0000007F0000007Full;  // / 100, below 10^4
  y = z | (y - z * 100) << 16;
  z = ((y * 103) >> 10) & 0x000F000F000F000Full;  // / 10, below 100
  return z | (y - z * 10) << 8;
}

constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ull;

// Eight digits of v < 10^8 at `out`, leading zeros included.
inline char* write_eight(char* out, std::uint32_t v) {
  const std::uint64_t w = eight_digits(v) + kAsciiZeros;
  std::memcpy(out, &w, 8);
  return out + 8;
}

// The digits of v < 10^8 at `out`, without leading zeros; eight bytes are stored.
inline char* write_up_to_eight(char* out, std::uint32_t v) {
  const std::uint64_t d = eight_digits(v);
  // Leading zeros are the lowest zero bytes; one digit stays for zero.
  const int zeros = d == 0 ? 7 : std::countr_zero(d) >> 3;
  const std::uint64_t w = (d + kAsciiZeros) >> (8 * zeros);
  std::memcpy(out, &w, 8);
  return out + 8 - zeros;
}

// The decimal digits of `u` at `out`, which has room for 24 bytes; returns
// the end. In groups of eight digits, without a loop or a branch per digit;
// beyond eight digits without a branch on their count either, which a
// document of numbers of every length would mispredict at every other one.
inline char* write_u64(char* out, std::uint64_t u) {
  constexpr std::uint64_t k8 = 100000000;
  if (u < k8) return write_up_to_eight(out, static_cast<std::uint32_t>(u));
  const std::uint64_t high = u / k8;
  const std::uint64_t top = high / k8;  // below 1845
  const std::uint64_t middle = eight_digits(static_cast<std::uint32_t>(high % k8));
  const std::uint64_t low = eight_digits(static_cast<std::uint32_t>(u % k8));
  // The first group without its leading zeros: the top one, or the middle
  // one where there is no top (it is then not zero, u being 10^8 or more).
  const std::uint64_t top_digits = eight_digits(static_cast<std::uint32_t>(top));
  const std::uint64_t has_top = 0 - static_cast<std::uint64_t>(top != 0);  // all ones or none
  const std::uint64_t first = (top_digits & has_top) | (middle & ~has_top);
  const int zeros = std::countr_zero(first) >> 3;
  const std::uint64_t first_text = (first + kAsciiZeros) >> (8 * zeros);
  const std::uint64_t middle_text = middle + kAsciiZeros, low_text = low + kAsciiZeros;
  std::memcpy(out, &first_text, 8);
  out += 8 - zeros;
  std::memcpy(out, &middle_text, 8);
  out += 8 * static_cast<std::size_t>(top != 0);  // the middle group, written whole after a top one
  std::memcpy(out, &low_text, 8);
  return out + 8;
}

constexpr std::uint64_t kSixteenDigits = 10000000000000000;

// Of sixteen digits spelled: how many zeros they start and end with.
struct Digits {
  int leading_zeros;
  int trailing_zeros;
};

// The sixteen digits of v < 10^16, leading zeros included, written at `out`.
#if defined(__SSE2__)
// Each group of four digits sits in four 16-bit lanes, which divide it by
// 1000, 100, 10 and 1 at once: multiplied by 4 (below 2^16), then the high
// halves of products with a reciprocal and a power of two. Each digit is
// then its lane less ten times the lane before it.
inline Digits sixteen_digits(std::uint64_t v, char* out) {
  const std::uint64_t high = v / 100000000, low = v % 100000000;
  constexpr std::uint64_t kFourLanes = 0x0001000100010001ull * 4;
  const auto lanes = [&](std::uint64_t group) { return static_cast<long long>(group * kFourLanes); };
  const __m128i reciprocals = _mm_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768);
  const __m128i powers = _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768);
  const auto digits = [&](std::uint64_t eight) {
    const __m128i groups = _mm_set_epi64x(lanes(eight % 10000), lanes(eight / 10000));
    const __m128i prefixes = _mm_mulhi_epu16(_mm_mulhi_epu16(groups, reciprocals), powers);
    return _mm_sub_epi16(prefixes, _mm_slli_epi64(_mm_mullo_epi16(prefixes, _mm_set1_epi16(10)), 16));
  };
  const __m128i all = _mm_packus_epi16(digits(high), digits(low));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_add_epi8(all, _mm_set1_epi8('0')));
  const auto zero = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(all, _mm_setzero_si128())));
  return {std::countr_one(zero), std::countl_one(zero)};
}
#else
inline Digits sixteen_digits(std::uint64_t v, char* out) {
  constexpr std::uint64_t k8 = 100000000;
  const std::uint64_t high = eight_digits(static_cast<std::uint32_t>(v / k8));
  const std::uint64_t low = eight_digits(static_cast<std::uint32_t>(v % k8));
  const std::uint64_t high_text = high + kAsciiZeros, low_text = low + kAsciiZeros;
  std::memcpy(out, &high_text, 8);
  std::memcpy(out + 8, &low_text, 8);
  // Leading zeros are the lowest zero bytes of a group, trailing ones the
  // highest (a group of zeros counts eight).
  const int leading = high == 0 ? 8 + (std::countr_zero(low) >> 3) : std::countr_zero(high) >> 3;
  const int trailing = low == 0 ? 8 + (std::countl_zero(high) >> 3) : std::countl_zero(low) >> 3;
  return {leading, trailing};
}
#endif

// The short-decimal road writes x * 10^8 rounded to an integer, which is
// exact for the nearest double of any decimal of up to eight places when
// it stays below this: x * 10^8 is then off that integer by a
// thirty-second of a unit at most, and 10^-8 is wider than thirty-two units
// in the last place of x, so no other decimal of eight places lies as near.
// A value of full precision is off by more, but for a few in a hundred.
constexpr double kShortDecimalBound = 0x1p47;
constexpr double kShortDecimalScale = 1e8;
constexpr double kShortDecimalLargest = kShortDecimalBound / kShortDecimalScale;

// Most floats in records carry a few decimals ("21.5", "0.125"). Such an x,
// positive, is written here without the general search for its shortest
// digits: when m / 10^8, m the integer nearest x * 10^8, reads back as x,
// its digits without trailing zeros are x's shortest ones. One scale for
// every x, so neither a loop nor a division by a power that varies.
// Returns null where it does not apply.
char* write_short_decimal(char* out, double x) {
  // One comparison of the bits for both bounds (x is positive); below
  // 10^-5 the number is written in the scientific form.
  constexpr auto kLeast = std::bit_cast<std::uint64_t>(1e-5);
  if (std::bit_cast<std::uint64_t>(x) - kLeast >= std::bit_cast<std::uint64_t>(kShortDecimalLargest) - kLeast) {
    return nullptr;
  }
  const double top = x * kShortDecimalScale;
  const double m = (top + 0x1p52) - 0x1p52;  // top rounded to an integer, top being below 2^47
  // Where x is a decimal's nearest double, top is off m by a few units in its
  // last place; a value of full precision, the kind most often written by
  // machines, fails this before the division.
  if (std::fabs(top - m) > top * 0x1p-51 || m / kShortDecimalScale != x) return nullptr;
  const auto digits = static_cast<std::uint64_t>(m);
  constexpr std::uint64_t k8 = 100000000;
  out = write_u64(out, digits / k8);
  const std::uint64_t places = eight_digits(static_cast<std::uint32_t>(digits % k8));
  // The trailing zeros of the places are their highest zero bytes; one
  // place stays for an integer.
  const int kept = places == 0 ? 1 : 8 - (std::countl_zero(places) >> 3);
  const std::uint64_t text = places + kAsciiZeros;
  *out = '.';
  std::memcpy(out + 1, &text, 8);
  return out + 1 + kept;
}

// The float form, written at `out`, which has room for 40 bytes; returns the
// end. Branches that documents of numbers of every length would take at
// random (the sign, the count of digits, the exponent's sign) are written
// as arithmetic instead.
char* write_f64(char* out, double x) {
  if (!std::isfinite(x)) return std::copy_n("null", 4, out);
  *out = '-';
  out += std::signbit(x);
  x = std::fabs(x);
  if (x == 0) return std::copy_n("0.0", 3, out);
  if (char* end = write_short_decimal(out, x)) return end;
  const detail::Decimal decimal = detail::shortest_decimal(x);
  // The digits, at most seventeen, end at spelled[24]; what follows them is
  // slack, so pieces are copied in fixed sizes.
  char spelled[48];
  const std::uint64_t f = decimal.digits;
  const std::uint64_t first = f / kSixteenDigits;  // a seventeenth digit, or zero
  const Digits sixteen = sixteen_digits(f - first * kSixteenDigits, spelled + 8);
  spelled[7] = static_cast<char>('0' + first);
  const int length = first != 0 ? 17 : 16 - sixteen.leading_zeros;
  const int zeros = sixteen.trailing_zeros;
  const char* d = spelled + 24 - length;
  const int n = length - zeros;  // significant digits
  const int point = decimal.exponent + length;  // digits before the decimal point
  // Laid out in `text`, then copied whole: every piece moves in a fixed size.
  char text[64];
  char* p = text;
  if (point > -5 && point <= 16) {
    if (point >= n) {
      std::memcpy(p, d, 16);
      std::memset(p + n, '0', 16);
      std::memcpy(p + point, ".0", 2);
      p += point + 2;
    } else if (point > 0) {
      std::memcpy(p, d, 16);
      p[point] = '.';
      std::memcpy(p + point + 1, d + point, 16);
      p += n + 1;
    } else {
      std::memcpy(p, "0.000000", 8);
      std::memcpy(p + 2 - point, d, 24);
      p += 2 - point + n;
    }
  } else {
    // Scientific, the exponent without '+' and leading zeros; the point
    // and the digits after it only where there are some.
    p[0] = d[0];
    p[1] = '.';
    std::memcpy(p + 2, d + 1, 16);
    p += n + (n > 1 ? 1 : 0);
    *p++ = 'e';
    const int exp10 = point - 1;
    *p = '-';
    p += exp10 < 0;
    p = write_up_to_eight(p, static_cast<std::uint32_t>(exp10 < 0 ? -exp10 : exp10));
  }
  std::memcpy(out, text, 32);
  return out + (p - text);
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes needs an escape: a quote, a backslash or a
// control character.
bool needs_escape(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  return (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | control) & kHighs;
}

bool needs_escape(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == '"' || c == '\\';
}

// Outputs at least this large get huge pages: written once from front to
// back, they would otherwise cost the kernel one fault per 4 KiB page, which
// outweighs writing them.
constexpr std::size_t kHugeOutput = std::size_t{4} << 20;

void advise_huge_pages(char* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size < kHugeOutput) return;
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  // Only advice: where the kernel declines, the pages come as before.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data, (void)size;
#endif
}

// The output of the writers: text appended to a string through a cursor,
// the string grown by half again when short, and cut to its length at the end.
class Out {
 public:
  Out(std::string& text, std::size_t reserve) : text_(text), used_(text.size()) { grow(reserve); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Room for `n` more bytes at the cursor.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) < n) [[unlikely]] grow(n);
    return at_;
  }
  void advance(char* to) { at_ = to; }
  void put(char c) { *room(1) = c, ++at_; }
  void put(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    at_ = p + s.size();
  }

  void finish() { text_.resize(static_cast<std::size_t>(at_ - text_.data())); }

 private:
  void grow(std::size_t n) {
    if (at_ != nullptr) used_ = static_cast<std::size_t>(at_ - text_.data());
    std::size_t size = used_ + std::max<std::size_t>(n, 64);
    if (at_ != nullptr) size = std::max(size, text_.size() + text_.size() / 2);
    text_.resize_and_overwrite(size, [](char*, std::size_t k) { return k; });
    advise_huge_pages(text_.data(), size);
    at_ = text_.data() + used_;
    end_ = text_.data() + text_.size();
  }

  std::string& text_;
  std::size_t used_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// Writes `text` as a string literal, plain bytes copied eight at a time as
// they are scanned.
void write_string(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* d = text.data();
  const std::size_t n = text.size();
  char* p = out.room(n + 2);
  *p++ = '"';
  std::size_t i = 0;
  while (true) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, d + i, 8);
      if (needs_escape(w)) break;
      std::memcpy(p, &w, 8);
      p += 8;
    }
    while (i < n && !needs_escape(d[i])) *p++ = d[i++];
    if (i == n) break;
    // An escape takes up to six bytes for one: room for it, the rest and the quote.
    out.advance(p);
    p = out.room(6 + (n - i - 1) + 1);
    const auto c = static_cast<unsigned char>(d[i++]);
    *p++ = '\\';
    switch (c) {
      case '"': *p++ = '"'; break;
      case '\\': *p++ = '\\'; break;
      case '\b': *p++ = 'b'; break;
      case '\t': *p++ = 't'; break;
      case '\n': *p++ = 'n'; break;
      case '\f': *p++ = 'f'; break;
      case '\r': *p++ = 'r'; break;
      default: {
        const char u[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        p = std::copy_n(u, sizeof u, p);
      }
    }
  }
  *p++ = '"';
  out.advance(p);
}

// An integer's bits, of either kind (two's complement for a signed one).
// A value keeps them in its first eight bytes.
std::uint64_t integer_bits(const Value& v) {
  std::uint64_t bits;
  std::memcpy(&bits, static_cast<const void*>(&v), sizeof bits);
  return bits;
}
std::uint64_t integer_bits(const Node& n) {
  return n.kind() == Kind::kSigned ? static_cast<std::uint64_t>(n.as_signed()) : n.as_unsigned();
}

// One writer for both trees, compact or pretty.
template <class Tree, bool kPretty>
class Writer {
 public:
  explicit Writer(Out& out) : out_(out) {}

  void write(const Tree& t, int depth) {
    switch (t.kind()) {
      case Kind::kArray: return array(t.as_array(), depth);
      case Kind::kObject: return object(t.as_object(), depth);
      default: return scalar(t);
    }
  }

 private:
  // Everything but arrays and objects, written where it stands rather than
  // through another call: most of a document.
  [[gnu::always_inline]] void scalar(const Tree& t) {
    switch (t.kind()) {
      case Kind::kNull: out_.put("null"); break;
      case Kind::kBool: out_.put(t.as_bool() ? std::string_view("true") : "false"); break;
      case Kind::kUnsigned:
      case Kind::kSigned: {
        // Both kinds of integer on one road, the sign written without a
        // jump: documents mix them at random.
        const std::uint64_t bits = integer_bits(t);
        const bool negative = (t.kind() == Kind::kSigned) & (static_cast<std::int64_t>(bits) < 0);
        char* p = out_.room(25);
        *p = '-';
        out_.advance(write_u64(p + negative, negative ? 0 - bits : bits));
        break;
      }
      case Kind::kFloat: out_.advance(write_f64(out_.room(40), t.as_float())); break;
      case Kind::kString: write_string(out_, t.as_string()); break;
      default: write(t, 0);
    }
  }

  [[gnu::always_inline]] void element(const Tree& t, int depth) {
    if (t.kind() == Kind::kArray || t.kind() == Kind::kObject) {
      write(t, depth);
    } else {
      scalar(t);
    }
  }

  template <class Array>
  void array(const Array& array, int depth) {
    out_.put('[');
    bool first = true;
    for (const auto& e : array) {
      separate(first, depth + 1);
      element(e, depth + 1);
    }
    close(array.empty(), depth, ']');
  }

  template <class Object>
  void object(const Object& object, int depth) {
    out_.put('{');
    bool first = true;
    for (const auto& [name, e] : object) {
      separate(first, depth + 1);
      write_string(out_, name);
      if constexpr (kPretty) {
        out_.put(": ");
      } else {
        out_.put(':');
      }
      element(e, depth + 1);
    }
    close(object.empty(), depth, '}');
  }

  void separate(bool& first, int depth) {
    if (!first) out_.put(',');
    first = false;
    newline(depth);
  }

  void close(bool empty, int depth, char bracket) {
    if (!empty) newline(depth);
    out_.put(bracket);
  }

  void newline(int depth) {
    if constexpr (kPretty) {
      const auto indent = static_cast<std::size_t>(depth) * 2;
      char* p = out_.room(indent + 1);
      *p = '\n';
      std::memset(p + 1, ' ', indent);
      out_.advance(p + 1 + indent);
    }
  }

  Out& out_;
};

std::size_t digits(std::uint64_t u) {
  std::size_t n = 1;
  for (; u >= 10; u /= 10) ++n;
  return n;
}

// About the length of the text, so the output is reserved once instead of
// grown step by step (each step copies all written so far). Of a long array
// or object only some elements are measured, spread over it, and the others
// taken to be as long as their mean, though no more than twice their
// median, and an eighth added: walking a whole large document would cost
// about as much as writing it, and an outlier must not blow the guess up.
template <class Tree>
std::size_t estimate(const Tree& t, bool pretty, std::size_t depth) {
  constexpr std::size_t kMeasured = 16;
  const auto measure = [&](const auto& elements, auto&& one) -> std::size_t {
    const std::size_t n = elements.size();
    if (n <= kMeasured) {
      std::size_t sum = 2;
      for (const auto& e : elements) sum += one(e);
      return sum;
    }
    std::size_t lengths[kMeasured];
    std::size_t measured = 0;
    for (std::size_t k = 0; k < kMeasured; ++k) measured += lengths[k] = one(elements.begin()[k * (n / kMeasured)]);
    std::nth_element(lengths, lengths + kMeasured / 2, lengths + kMeasured);
    const std::size_t each = std::min(measured / kMeasured + 1, 2 * lengths[kMeasured / 2]);
    // An eighth more, so that a guess a little short (the sample's mean
    // missing some longer ones) does not copy the whole text once more.
    return 2 + measured + (n - kMeasured) * each + (n - kMeasured) * each / 8;
  };
  switch (t.kind()) {
    case Kind::kNull:
    case Kind::kBool: return 5;
    case Kind::kUnsigned: return digits(t.as_unsigned());
    case Kind::kSigned: return 1 + digits(0 - static_cast<std::uint64_t>(t.as_signed()));
    case Kind::kFloat: return 24;
    case Kind::kString: return t.as_string().size() + 2;
    case Kind::kArray:
      return measure(t.as_array(), [&](const auto& e) {
        return 1 + estimate(e, pretty, depth + 1) + (pretty ? 2 * depth + 3 : 0);
      });
    case Kind::kObject:
      return measure(t.as_object(), [&](const auto& member) {
        const auto& [name, e] = member;
        return name.size() + 4 + estimate(e, pretty, depth + 1) + (pretty ? 2 * depth + 4 : 0);
      });
  }
  return 0;
}

template <class Tree>
std::string write(const Tree& t, bool pretty) {
  std::string text;
  // A guess too high only reserves address space, up to a bound; one too low grows.
  constexpr std::size_t kMostReserved = std::size_t{64} << 20;
  Out out(text, std::min(estimate(t, pretty, 0), kMostReserved));
  if (pretty) {
    Writer<Tree, true>(out).write(t, 0);
  } else {
    Writer<Tree, false>(out).write(t, 0);
  }
  out.finish();
  return text;
}

}  // namespace

void append_f64(std::string& out, double x) {
  char buf[40];
  out.append(buf, write_f64(buf, x));
}

std::string format_f64(double x) {
  char buf[40];
  return std::string(buf, write_f64(buf, x));
}

void append_json_string(std::string& out, std::string_view text) {
  Out sink(out, text.size() + 2);
  write_string(sink, text);
  sink.finish();
}

std::string compact(const Node& node) { return write(node, false); }
std::string compact(const Value& value) { return write(value, false); }
std::string pretty(const Node& node) { return write(node, true); }
std::string pretty(const Value& value) { return write(value, true); }

}  // namespace codec
