/*
 * Turns the scalars a concrete source delivers into checked C++ values, and reads variants tagged
 * inside an object. The typed readers share one path: `scalar` consumes the input, the held
 * alternative is tested, and a mismatch becomes a refusal made by the source itself, so it carries
 * that source's position. A wrong type and a number out of range are refused differently. Tagged
 * reading first captures the input, then replays the captured members through a `ContentSource`.
 */
#include "codec/source.h"

#include <limits>

#include "codec/content_source.h"
#include "codec/text_source.h"

namespace codec {

std::string RecordShape::unknown(std::string_view name) const {
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  return unknown_field(name, names);
}

// Goes by the order of `fields`, not of the input, so with several members missing the first
// declared one is named. Optional and defaulted members are passed over.
std::optional<std::string> RecordShape::first_missing(const FieldSet& seen) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen.contains(i) && fields[i].presence == Presence::kRequired) {
      return missing_field(fields[i].name);
    }
  }
  return std::nullopt;
}

std::string Source::describe(const Scalar& s) {
  struct Describe {
    std::string operator()(std::nullptr_t) const { return found::null(); }
    std::string operator()(bool b) const { return found::boolean(b); }
    std::string operator()(std::uint64_t u) const { return found::unsigned_integer(u); }
    std::string operator()(std::int64_t i) const { return found::signed_integer(i); }
    std::string operator()(double d) const { return found::floating(d); }
    std::string operator()(std::string_view s) const { return found::string(s); }
  };
  return std::visit(Describe{}, s);
}

Read<std::string> Source::string() {
  auto s = scalar("a string");
  if (!s) return std::unexpected(std::move(s.error()));
  // The view lasts only until the next read, so the text is copied out here.
  if (const auto* text = std::get_if<std::string_view>(&*s)) return std::string(*text);
  return std::unexpected(unexpected(*s, "a string"));
}

Read<bool> Source::boolean() {
  auto s = scalar("a boolean");
  if (!s) return std::unexpected(std::move(s.error()));
  if (const auto* b = std::get_if<bool>(&*s)) return *b;
  return std::unexpected(unexpected(*s, "a boolean"));
}

Read<std::int64_t> Source::i64() {
  auto s = scalar("i64");
  if (!s) return std::unexpected(std::move(s.error()));
  if (const auto* i = std::get_if<std::int64_t>(&*s)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&*s)) {
    // The limit is compared as unsigned before the cast. 9223372036854775807 passes;
    // 9223372036854775808 is one too many and is refused as an invalid value, not as a wrong type.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
    return std::unexpected(refusal(invalid_value(found::unsigned_integer(*u), "i64")));
  }
  return std::unexpected(unexpected(*s, "i64"));
}

Read<std::int32_t> Source::i32() {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  auto s = scalar("i32");
  if (!s) return std::unexpected(std::move(s.error()));
  // An integer may arrive in the signed or the unsigned alternative, so both are range-checked
  // before narrowing.
  if (const auto* i = std::get_if<std::int64_t>(&*s)) {
    if (*i >= kMin && *i <= kMax) return static_cast<std::int32_t>(*i);
    return std::unexpected(refusal(invalid_value(found::signed_integer(*i), "i32")));
  }
  if (const auto* u = std::get_if<std::uint64_t>(&*s)) {
    if (*u <= static_cast<std::uint64_t>(kMax)) return static_cast<std::int32_t>(*u);
    return std::unexpected(refusal(invalid_value(found::unsigned_integer(*u), "i32")));
  }
  return std::unexpected(unexpected(*s, "i32"));
}

Read<std::uint64_t> Source::unsigned_integer(std::uint64_t max, std::string_view expecting) {
  auto s = scalar(expecting);
  if (!s) return std::unexpected(std::move(s.error()));
  if (const auto* u = std::get_if<std::uint64_t>(&*s)) {
    if (*u <= max) return *u;
    return std::unexpected(refusal(invalid_value(found::unsigned_integer(*u), expecting)));
  }
  if (const auto* i = std::get_if<std::int64_t>(&*s)) {
    // The sign is tested before the cast: -1 would otherwise turn into 18446744073709551615 and
    // pass the limit of `u64`.
    if (*i >= 0 && static_cast<std::uint64_t>(*i) <= max) return static_cast<std::uint64_t>(*i);
    return std::unexpected(refusal(invalid_value(found::signed_integer(*i), expecting)));
  }
  return std::unexpected(unexpected(*s, expecting));
}

Read<std::uint64_t> Source::u64() {
  return unsigned_integer(std::numeric_limits<std::uint64_t>::max(), "u64");
}

Read<std::uint32_t> Source::u32() {
  auto u = unsigned_integer(std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!u) return std::unexpected(std::move(u.error()));
  // The limit was already applied above, so this cast loses nothing.
  return static_cast<std::uint32_t>(*u);
}

Read<double> Source::f64() {
  auto s = scalar("f64");
  if (!s) return std::unexpected(std::move(s.error()));
  if (const auto* d = std::get_if<double>(&*s)) return *d;
  // Large integers are rounded to the nearest double: 9007199254740993 reads as 9007199254740992.
  if (const auto* u = std::get_if<std::uint64_t>(&*s)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&*s)) return static_cast<double>(*i);
  return std::unexpected(unexpected(*s, "f64"));
}

// Returns the position in `variants`, which callers use as the variant's identity, so the order of
// that table matters. The list of names is built only for the refusal.
Read<std::size_t> Source::variant_named(std::span<const Variant> variants, std::string_view name) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].name == name) return i;
  }
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const auto& v : variants) names.push_back(v.name);
  return std::unexpected(refusal(unknown_variant(name, names)));
}

Read<std::size_t> Source::tagged(const TaggedShape& shape, VariantFn content) {
  auto taken = capture(shape);
  if (!taken) return std::unexpected(std::move(taken.error()));
  const Variant& variant = shape.variants[taken->variant];
  // Only the frame is moved out; the captured variant and members are still needed below. The last
  // argument says whether this source keeps a member path.
  ContentSource rest(taken->rest, std::move(taken->frame), path().has_value());
  if (variant.form == VariantForm::kUnit) {
    // A variant without members ignores the other members of an object, but
    // an array may hold nothing after the tag.
    if (taken->rest.kind() == Kind::kArray && !taken->rest.as_array().empty()) {
      return std::unexpected(
          rest.refusal(invalid_length(taken->rest.as_array().size(), elements_in_sequence(0))));
    }
    return taken->variant;
  }
  const std::size_t index = taken->variant;
  // Each form except `kUnit` gets here, so its `record` must be set, though the field defaults to
  // null. The callback adds the variant's index, letting one `content` serve all variants.
  auto done = rest.record(*variant.record, [&](std::size_t field, Source& value) {
    return content(index, field, value);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return index;
}

Read<Value> parse(std::string_view text) {
  // On the stack: many texts parsed are a few bytes, for which the reader's
  // own allocation would weigh.
  TextSource source(text);
  auto value = source.value();
  if (!value) return value;
  // Runs only once a value has been read, and can still refuse the text, in which case that value
  // is dropped.
  if (auto end = source.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

}  // namespace codec
