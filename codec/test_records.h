// Small records for the reading tests: one with a required, an optional and
// a defaulted member, a choice tagged outside and variants tagged inside.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>

#include "codec/source.h"

namespace codec::testing {

// --- A record with a required, an optional and a defaulted member. ---------
struct Sample {
  std::string name;
  std::optional<std::int64_t> count;
  bool flag = false;
  double level = 0;
};

// The position of each field is the index read_sample switches on, and also its place when the
// record is written as an array, so reordering these means reordering the cases.
inline constexpr Field kSampleFields[] = {
    {"name"}, {"count", Presence::kOptional}, {"flag", Presence::kDefaulted}, {"level"}};
inline constexpr RecordShape kSample{"struct Sample", kSampleFields};

inline Read<Sample> read_sample(Source& src) {
  // A member absent from an object never reaches the callback, so these initial values stand: flag
  // stays false and count stays empty. A missing required member is refused by the record reader,
  // not here.
  Sample s;
  auto done = src.record(kSample, [&](std::size_t field, Source& v) -> Status {
    switch (field) {
      case 0: return assign(s.name, v.string());
      case 1: return optional(s.count, v, [](Source& x) { return x.i64(); });
      case 2: return assign(s.flag, v.boolean());
      default: return assign(s.level, v.f64());
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return s;
}

inline std::string show(const Sample& s) {
  // An absent count prints as "-", which keeps it distinct from a count of 0.
  return fmt::format("{} {} {} {}", s.name, s.count ? std::to_string(*s.count) : "-", s.flag,
                     format_f64(s.level));
}

// --- A choice tagged outside. ------------------------------------------------
inline constexpr Field kReasonFields[] = {{"reason"}};
inline constexpr RecordShape kRejected{"struct variant Decision::Rejected", kReasonFields};
inline constexpr Variant kDecisionVariants[] = {
    {"accepted"},
    {"rejected", VariantForm::kStruct, &kRejected},
    {"noted", VariantForm::kNewtype},
};
inline constexpr ChoiceShape kDecision{kDecisionVariants};

struct Decision {
  // Index into kDecisionVariants, from which show gets the name back.
  std::size_t variant = 0;
  std::string text;
};

inline Read<Decision> read_decision(Source& src) {
  Decision d;
  // Both indices are ignored because each variant with content holds a single string:
  // {"rejected":{"reason":"x"}} and {"noted":"x"} both put x in text. For "accepted" the callback
  // is not run, so text stays empty and show prints accepted().
  auto index = src.choice(kDecision, [&](std::size_t, std::size_t, Source& v) {
    return assign(d.text, v.string());
  });
  if (!index) return std::unexpected(std::move(index.error()));
  d.variant = *index;
  return d;
}

inline std::string show(const Decision& d) {
  return fmt::format("{}({})", kDecisionVariants[d.variant].name, d.text);
}

// --- Variants tagged inside by `kind`. ------------------------------------
inline constexpr Field kCircleFields[] = {{"radius"}};
inline constexpr RecordShape kCircle{"struct variant Shape::Circle", kCircleFields};
// The label must stay second, since read_shape_as recognizes it by index 1 alone.
inline constexpr Field kSquareFields[] = {{"side"}, {"label", Presence::kOptional}};
inline constexpr RecordShape kSquare{"struct variant Shape::Square", kSquareFields};
inline constexpr Variant kShapeVariants[] = {
    {"circle", VariantForm::kStruct, &kCircle},
    {"square", VariantForm::kStruct, &kSquare},
    {"empty"},
};
inline constexpr TaggedShape kShape{"kind", "internally tagged enum Shape", kShapeVariants};
// The same, its members' refusals from text placed just past the object.
inline constexpr TaggedShape kPlacedShape{"kind", "internally tagged enum Shape", kShapeVariants,
                                          /*held_members_positioned=*/true};

struct Shape {
  std::size_t variant = 0;
  // A circle's radius or a square's side; the empty variant has no field to set it.
  double size = 0;
  std::optional<std::string> label;
};

inline Read<Shape> read_shape_as(const TaggedShape& shape, Source& src) {
  Shape s;
  // The variant index is not needed: only a square has a field 1, and field 0 of either record is
  // a number that goes to size.
  auto index = src.tagged(shape, [&](std::size_t, std::size_t field, Source& v) -> Status {
    if (field == 1) return optional(s.label, v, [](Source& x) { return x.string(); });
    return assign(s.size, v.f64());
  });
  if (!index) return std::unexpected(std::move(index.error()));
  s.variant = *index;
  return s;
}
inline Read<Shape> read_shape(Source& src) { return read_shape_as(kShape, src); }
inline Read<Shape> read_placed_shape(Source& src) { return read_shape_as(kPlacedShape, src); }

inline std::string show(const Shape& s) {
  // An absent label prints as "-", the same as a label whose text is "-".
  return fmt::format("{} {} {}", kShapeVariants[s.variant].name, format_f64(s.size),
                     s.label.value_or("-"));
}

}  // namespace codec::testing
