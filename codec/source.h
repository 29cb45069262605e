// The reading layer: every record reader is written once against `Source`,
// and each source (JSON text, parsed value, buffered content, TOML) keeps its
// own rules for what it accepts and how it refuses.
//
// A record reader describes its members with a `RecordShape` and reads each
// member as the source meets it:
//
//   Read<Range> read_range(Source& src) {
//     Range r;
//     auto done = src.record(kRangeShape, [&](std::size_t field, Source& v) -> Status {
//       return assign(field == 0 ? r.min : r.max, v.f64());
//     });
//     if (!done) return std::unexpected(done.error());
//     return r;
//   }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/json.h"
#include "codec/refusal.h"

namespace codec {

// A non-owning reference to a callable; cheaper than std::function on the
// reading path.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

// How a member behaves when it is not given.
enum class Presence {
  kRequired,   // missing member refused; a short array refused at its position
  kOptional,   // missing member absent; in an array it must be given (null allowed)
  kDefaulted,  // missing member keeps its default, in an object and at an array's end
};

struct Field {
  std::string_view name;
  Presence presence = Presence::kRequired;
};

// Which members of a record were met; no allocation for up to 64 members.
class FieldSet {
 public:
  explicit FieldSet(std::size_t count) {
    if (count > 64) large_.assign(count, false);
  }
  bool contains(std::size_t i) const { return large_.empty() ? (small_ >> i) & 1 : large_[i]; }
  void insert(std::size_t i) {
    if (large_.empty()) {
      small_ |= std::uint64_t{1} << i;
    } else {
      large_[i] = true;
    }
  }

 private:
  std::uint64_t small_ = 0;
  std::vector<bool> large_;
};

struct RecordShape {
  // What the reader expects, as refusals name it: "struct Range",
  // "struct variant PrintAction::Pause".
  std::string_view expecting;
  std::span<const Field> fields;
  // Members not named in `fields` are skipped instead of refused.
  bool skip_unknown = false;

  std::optional<std::size_t> index_of(std::string_view name) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == name) return i;
    }
    return std::nullopt;
  }
  // The refusal of a member not in `fields`.
  std::string unknown(std::string_view name) const;
  // The refusal of the first required member not seen, if any.
  std::optional<std::string> first_missing(const FieldSet& seen) const;
};

enum class VariantForm { kUnit, kNewtype, kStruct };

struct Variant {
  std::string_view name;
  VariantForm form = VariantForm::kUnit;
  // The members of a struct variant.
  const RecordShape* record = nullptr;
};

// A choice tagged outside: a bare string, or an object whose one member is
// named after the variant and holds its data.
struct ChoiceShape {
  std::span<const Variant> variants;
  // Read from JSON text, an object whose member name is no string is refused
  // as malformed ("key must be a string") instead of as a variant identifier
  // of the wrong type; the ledger's closed names are read so.
  bool names_are_keys = false;
};

// Variants tagged inside the object by the member `tag`. Each variant is
// `kStruct` (with its record) or `kUnit` (ignores the other members).
struct TaggedShape {
  std::string_view tag;
  std::string_view expecting;  // "internally tagged enum PrintAction"
  std::span<const Variant> variants;
  // Read from JSON text, refusals of the members held below the tag end with
  // the reader's position, just past the whole object. Left false, they have
  // no position of their own (the enclosing record's, if any), as print
  // actions ask.
  bool held_members_positioned = false;
};

// Reads the member `field` of a record from `value`.
using FieldFn = FunctionRef<Status(std::size_t field, class Source& value)>;
// Reads the data of variant `variant`: `field` is the member of a struct
// variant, or 0 for a newtype variant's value.
using VariantFn = FunctionRef<Status(std::size_t variant, std::size_t field, class Source& value)>;
using ElementFn = FunctionRef<Status(std::size_t index, class Source& value)>;
using EntryFn = FunctionRef<Status(std::string_view key, class Source& value)>;

class Source {
 public:
  virtual ~Source() = default;

  Read<std::string> string();
  Read<bool> boolean();
  Read<std::int64_t> i64();
  Read<std::int32_t> i32();
  Read<std::uint64_t> u64();
  Read<std::uint32_t> u32();
  // An unsigned integer no larger than `max`, named `expecting` in refusals ("usize").
  Read<std::uint64_t> unsigned_integer(std::uint64_t max, std::string_view expecting);
  // Any number, an integer as its float value.
  Read<double> f64();

  // Reads a string and turns it into a value with `parse`, which returns an
  // expected<T, E> whose error prints through `message()`. The error becomes
  // this source's refusal, with its position.
  template <class Parse>
  auto parsed(Parse&& parse) -> Read<typename std::invoke_result_t<Parse, std::string>::value_type> {
    auto text = string();
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = parse(std::move(*text));
    if (!value) return std::unexpected(refusal(value.error().message()));
    return std::move(*value);
  }

  // True (and the null consumed) when the next value is null: an optional
  // member given as null is absent.
  virtual Read<bool> take_null() = 0;

  // Any JSON value. From text, an object's repeated member keeps its last value.
  virtual Read<Value> value() = 0;

  virtual Status record(const RecordShape& shape, FieldFn field) = 0;
  // Returns the index of the chosen variant.
  virtual Read<std::size_t> choice(const ChoiceShape& shape, VariantFn content) = 0;
  // Takes in the whole object (or array) before choosing the variant, then
  // reads the chosen variant's members from what it took in.
  Read<std::size_t> tagged(const TaggedShape& shape, VariantFn content);
  virtual Status seq(ElementFn element) = 0;
  virtual Status map(EntryFn entry) = 0;

  // A refusal carrying this source's position and member path.
  virtual Refusal refusal(std::string message) = 0;
  // Inside `map`, before the value is read: a refusal of the entry's key,
  // pointing at the key rather than its value.
  virtual Refusal key_refusal(std::string message) { return refusal(std::move(message)); }

 protected:
  // A scalar met where a primitive was asked for. Strings are views valid
  // until the next read.
  using Scalar = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                              std::string_view>;
  // Consumes and returns the next scalar; for anything else returns the
  // invalid-type refusal naming `expecting`.
  virtual Read<Scalar> scalar(std::string_view expecting) = 0;

  // What an inside-tagged choice took in: the variant, the other members (an
  // object) or elements (an array) in source order, and where refusals of
  // those members point (`frame`: a refusal without its message).
  struct Capture {
    std::size_t variant = 0;
    Node rest;
    Refusal frame;
  };
  virtual Read<Capture> capture(const TaggedShape& shape) = 0;

  // The member path so far, when this source keeps one.
  virtual std::optional<MemberPath> path() const { return std::nullopt; }

  static std::string describe(const Scalar& s);
  Refusal unexpected(const Scalar& s, std::string_view expecting) {
    return refusal(invalid_type(describe(s), expecting));
  }
  // Resolves a variant named in the input, or refuses it as unknown.
  Read<std::size_t> variant_named(std::span<const Variant> variants, std::string_view name);
};

// A closed name without data: its JSON name and the name messages show it by.
struct ClosedName {
  std::string_view json;
  std::string_view display;
};

// The choice variants of a closed set of names, in the same order.
template <std::size_t N>
constexpr std::array<Variant, N> unit_variants(const ClosedName (&names)[N]) {
  std::array<Variant, N> variants{};
  for (std::size_t i = 0; i < N; ++i) variants[i] = Variant{names[i].json};
  return variants;
}
template <std::size_t N>
constexpr std::array<Variant, N> unit_variants(const std::string_view (&names)[N]) {
  std::array<Variant, N> variants{};
  for (std::size_t i = 0; i < N; ++i) variants[i] = Variant{names[i]};
  return variants;
}

// Reads a name of a closed set: the bare string, or a one-member object
// holding null. `E` is an enumeration declared in the order of `variants`.
template <class E>
Read<E> read_name(Source& source, std::span<const Variant> variants,
                  bool names_are_keys = false) {
  auto chosen = source.choice(ChoiceShape{variants, names_are_keys},
                              [](std::size_t, std::size_t, Source&) { return Status(); });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  return static_cast<E>(*chosen);
}

// Stores a read value into `slot`; for use in field readers.
template <class T, class U>
Status assign(T& slot, Read<U>&& read) {
  if (!read) return std::unexpected(std::move(read.error()));
  slot = std::move(*read);
  return {};
}

// Reads an optional member: null leaves `slot` empty.
template <class T, class Reader>
Status optional(std::optional<T>& slot, Source& src, Reader&& reader) {
  auto null = src.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    slot.reset();
    return {};
  }
  return assign(slot, reader(src));
}

// A record read whole from JSON text: one value and nothing after it but
// whitespace; refusals carry " at line L column C".
template <class T>
Read<T> from_text(std::string_view text, Read<T> (*reader)(Source&));
// As from_text, and refusals also carry the member path (request bodies).
template <class T>
Read<T> from_body(std::string_view text, Read<T> (*reader)(Source&));
// A record read from a parsed value; refusals carry no position.
template <class T>
Read<T> from_value(const Value& value, Read<T> (*reader)(Source&));

// Text to value; an object's repeated member keeps its last value.
Read<Value> parse(std::string_view text);

// Implementation hooks of the helpers above.
namespace detail {
std::unique_ptr<Source> text_source(std::string_view text, bool track_path);
Status finish_text(Source& source);
std::unique_ptr<Source> value_source(const Value& value);
}  // namespace detail

template <class T>
Read<T> read_text_with(std::string_view text, bool track, Read<T> (*reader)(Source&)) {
  auto source = detail::text_source(text, track);
  auto result = reader(*source);
  if (!result) return result;
  if (auto end = detail::finish_text(*source); !end) return std::unexpected(std::move(end.error()));
  return result;
}

template <class T>
Read<T> from_text(std::string_view text, Read<T> (*reader)(Source&)) {
  return read_text_with(text, false, reader);
}
template <class T>
Read<T> from_body(std::string_view text, Read<T> (*reader)(Source&)) {
  return read_text_with(text, true, reader);
}
template <class T>
Read<T> from_value(const Value& value, Read<T> (*reader)(Source&)) {
  auto source = detail::value_source(value);
  return reader(*source);
}

}  // namespace codec
