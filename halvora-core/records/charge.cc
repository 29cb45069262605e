/*
 * Turns charge records to JSON nodes and back, and a charge key to a single text and back.
 * Constant tables at the top give the JSON names; the record readers pass a table to the codec
 * source, which calls back with a member's position, so table order and reader code must agree.
 * The key's text is built by one visitor and taken apart by small parsers that each eat the front
 * of a shared view, so their call order is the text's field order. A parsed key counts only if
 * writing it again gives the same text.
 */
#include "halvora-core/records/charge.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

namespace halvora {
namespace {

// Indexed by the enumerators.
constexpr codec::ClosedName kMethodNames[] = {
    {"slicer_estimate", "SlicerEstimate"},
    {"gcode_extrusion", "GcodeExtrusion"},
    {"file_fraction", "FileFraction"},
    {"unobserved_estimate", "UnobservedEstimate"},
};
// Must stay in the order of the PrintOutcome enumerators, since name() and display_name() pick a
// row by the enumerator's value.
constexpr codec::ClosedName kOutcomeNames[] = {
    {"completed", "Completed"},
    {"cancelled", "Cancelled"},
    {"failed", "Failed"},
};

// Derived from the name table, so that reading and writing share one set of spellings.
constexpr auto kMethodVariants = codec::unit_variants(kMethodNames);
constexpr auto kOutcomeVariants = codec::unit_variants(kOutcomeNames);

// The result indexes the name tables with no bounds check, so the value must be a declared
// enumerator and each enumerator needs its row.
template <class E>
std::size_t at(E value) {
  return static_cast<std::size_t>(value);
}

// FilePosition::read switches on positions in this array: 0 is bytes, 1 is size_bytes, and
// everything else is taken as observed_at. A member added or moved here needs the same change
// there.
constexpr codec::Field kPositionFields[] = {
    {"bytes"}, {"size_bytes", codec::Presence::kDefaulted}, {"observed_at"}};
constexpr codec::RecordShape kPositionShape{"struct FilePosition", kPositionFields};

// ChargeKey::read finds these members by name rather than by position, so a renamed member must be
// renamed there and in to_json too.
constexpr codec::Field kPrintKeyFields[] = {{"print_id"}, {"tool"}, {"segment"}};
constexpr codec::RecordShape kPrintKeyShape{"struct variant ChargeKey::Print", kPrintKeyFields};
constexpr codec::Field kUnobservedKeyFields[] = {
    {"origin"}, {"file_name"}, {"generation"}, {"print_number"}, {"tool"}};
constexpr codec::RecordShape kUnobservedKeyShape{"struct variant ChargeKey::Unobserved",
                                                 kUnobservedKeyFields};
// The order is fixed by ChargeKey::to_json, which takes its tags from entries 0 and 1, and by
// ChargeKey::read, which treats index 0 as a Print and otherwise builds an Unobserved.
constexpr codec::Variant kKeyVariants[] = {
    {"print", codec::VariantForm::kStruct, &kPrintKeyShape},
    {"unobserved", codec::VariantForm::kStruct, &kUnobservedKeyShape},
};
constexpr codec::TaggedShape kKeyShape{"key", "internally tagged enum ChargeKey", kKeyVariants,
                                       /*held_members_positioned=*/true};

// Positions in kPendingFields, in the same order. Left unscoped so the enumerators convert to the
// std::size_t that PendingCharge::read switches on.
enum PendingMember {
  kChargeKey,
  kPrintId,
  kTool,
  kLengthMm,
  kMethod,
  kAnalysedLengthMm,
  kPosition,
  kNote,
  kPendedAt,
};
// The members marked kDefaulted are the ones PendingCharge::to_json leaves out when they are
// empty.
constexpr codec::Field kPendingFields[] = {
    {"charge_key"},
    {"print_id"},
    {"tool"},
    {"length_mm"},
    {"method"},
    {"analysed_length_mm", codec::Presence::kDefaulted},
    {"position", codec::Presence::kDefaulted},
    {"note", codec::Presence::kDefaulted},
    {"pended_at"},
};
constexpr codec::RecordShape kPendingShape{"struct PendingCharge", kPendingFields};

// Each prefix includes its colon, and neither begins the other, so from_canonical may test them in
// either order.
constexpr std::string_view kPrintPrefix = "print:";
constexpr std::string_view kUnobservedPrefix = "unobserved:";

// An origin may hold the separator: doubling it keeps the origin's end, the
// first `:` that is not doubled, unambiguous.
std::string escape_origin(std::string_view origin) {
  std::string escaped;
  escaped.reserve(origin.size());
  for (char c : origin) {
    escaped += c;
    // With the colon above already copied, this makes the pair: `usb:a` becomes `usb::a`.
    if (c == ':') escaped += ':';
  }
  return escaped;
}

// One overload per alternative of ChargeKey::detail; std::visit does not compile if an alternative
// lacks one.
struct CanonicalText {
  std::string operator()(const ChargeKey::Print& k) const {
    return fmt::format("{}{}:{}:{}", kPrintPrefix, k.print_id.to_string(), k.tool, k.segment);
  }
  // The file name goes last because it is not escaped: the reader takes whatever remains, colons
  // included. A number follows the origin, so the separator is never followed by another colon and
  // cannot look like a doubled one. Origin `a:b`, generation 2, print number 7, tool 0 and file
  // `x:y.gcode` give `unobserved:a::b:2:7:0:x:y.gcode`.
  std::string operator()(const ChargeKey::Unobserved& k) const {
    return fmt::format("{}{}:{}:{}:{}:{}", kUnobservedPrefix, escape_origin(k.origin), k.generation,
                       k.print_number, k.tool, k.file_name);
  }
};

// The whole of `text` as a decimal number; canonical spelling is checked by
// comparing texts afterwards.
template <class T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // An empty text, trailing characters or a number too large for T all end here; 4294967296 is
  // refused as a std::uint32_t. Leading zeros do pass, as `01` parses to 1, and are left to the
  // comparison in from_canonical.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The text before the first `:` of `rest`, which is left after that `:`.
std::optional<std::string_view> next_field(std::string_view& rest) {
  const std::size_t colon = rest.find(':');
  // `rest` stays untouched on failure, so later calls on it fail as well and callers can test all
  // their fields together.
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view field = rest.substr(0, colon);
  rest.remove_prefix(colon + 1);
  return field;
}

// The origin, unescaped: it ends at the first `:` that is not doubled.
std::optional<std::string> next_origin(std::string_view& rest) {
  std::string origin;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != ':') {
      origin += rest[i];
    } else if (i + 1 < rest.size() && rest[i + 1] == ':') {
      origin += ':';
      // Steps over the second colon so the pair counts once. Pairs are taken from the left: in
      // `a:::2:7` the first two colons give the origin `a:`, and the third ends it, leaving `2:7`.
      ++i;
    } else {
      rest.remove_prefix(i + 1);
      return origin;
    }
  }
  // No undoubled colon was found, so the origin has no end; `rest` is left as it was.
  return std::nullopt;
}

std::optional<ChargeKey> print_key_from(std::string_view rest) {
  const auto id_text = next_field(rest);
  const auto tool_text = next_field(rest);
  if (!id_text || !tool_text) return std::nullopt;
  const auto print_id = PrintId::from_str(*id_text);
  const auto tool = decimal<std::int64_t>(*tool_text);
  // The segment is the last field and gets all that remains, so an extra `:5` at the end makes the
  // parse fail.
  const auto segment = decimal<std::uint32_t>(rest);
  if (!print_id || !tool || !segment) return std::nullopt;
  return ChargeKey{ChargeKey::Print{*print_id, *tool, *segment}};
}

std::optional<ChargeKey> unobserved_key_from(std::string_view rest) {
  auto origin = next_origin(rest);
  const auto generation_text = next_field(rest);
  const auto print_number_text = next_field(rest);
  const auto tool_text = next_field(rest);
  if (!origin || !generation_text || !print_number_text || !tool_text) return std::nullopt;
  const auto generation = decimal<std::uint32_t>(*generation_text);
  const auto print_number = decimal<std::int64_t>(*print_number_text);
  const auto tool = decimal<std::int64_t>(*tool_text);
  if (!generation || !print_number || !tool) return std::nullopt;
  // The initialisers follow the struct's declaration order, with the file name second, not the
  // order of the text. The print number and tool share a type, so swapping them would still
  // compile.
  return ChargeKey{ChargeKey::Unobserved{std::move(*origin), std::string(rest), *generation,
                                         *print_number, *tool}};
}

}  // namespace

std::string_view name(ChargeMethod method) { return kMethodNames[at(method)].json; }
std::string_view display_name(ChargeMethod method) { return kMethodNames[at(method)].display; }
codec::Node to_json(ChargeMethod method) { return codec::Node(name(method)); }
codec::Read<ChargeMethod> read_charge_method(codec::Source& source) {
  return codec::read_name<ChargeMethod>(source, kMethodVariants, /*names_are_keys=*/true);
}

std::string_view name(PrintOutcome outcome) { return kOutcomeNames[at(outcome)].json; }
std::string_view display_name(PrintOutcome outcome) { return kOutcomeNames[at(outcome)].display; }
codec::Node to_json(PrintOutcome outcome) { return codec::Node(name(outcome)); }
codec::Read<PrintOutcome> read_print_outcome(codec::Source& source) {
  return codec::read_name<PrintOutcome>(source, kOutcomeVariants, /*names_are_keys=*/true);
}

codec::Node FilePosition::to_json() const {
  codec::Node node = codec::Node::object().add("bytes", bytes);
  // Tests presence, not value: a known size of 0 is still written, while an unknown one leaves the
  // member out.
  if (size_bytes) node.add("size_bytes", *size_bytes);
  return node.add("observed_at", observed_at.to_json());
}

codec::Read<FilePosition> FilePosition::read(codec::Source& source) {
  FilePosition position;
  auto done = source.record(kPositionShape, [&](std::size_t field, codec::Source& value) {
    switch (field) {
      case 0: return codec::assign(position.bytes, value.i64());
      case 1:
        return codec::optional(position.size_bytes, value,
                               [](codec::Source& s) { return s.i64(); });
      default: return codec::assign(position.observed_at, Timestamp::read(value));
    }
  });
  // On an error the partly filled record is dropped and the source's error is passed on.
  if (!done) return std::unexpected(std::move(done.error()));
  return position;
}

std::string ChargeKey::canonical() const { return std::visit(CanonicalText{}, detail); }

// The prefix picks the parser, which sees only the text after it. Text with neither prefix leaves
// the key empty and yields nothing.
std::optional<ChargeKey> ChargeKey::from_canonical(std::string_view text) {
  std::optional<ChargeKey> key;
  if (text.starts_with(kPrintPrefix)) {
    key = print_key_from(text.substr(kPrintPrefix.size()));
  } else if (text.starts_with(kUnobservedPrefix)) {
    key = unobserved_key_from(text.substr(kUnobservedPrefix.size()));
  }
  // Only the writer's own spelling reads back: not `+1`, `01` or `-0`.
  if (!key || key->canonical() != text) return std::nullopt;
  return key;
}

codec::Node ChargeKey::to_json() const {
  if (const auto* print = std::get_if<Print>(&detail)) {
    return codec::Node::object()
        .add("key", kKeyVariants[0].name)
        .add("print_id", print->print_id.to_json())
        .add("tool", print->tool)
        .add("segment", print->segment);
  }
  // Relies on there being just two alternatives; with a third, std::get would throw for it. The
  // origin is written unescaped here, as doubling belongs only to the canonical text.
  const auto& unobserved = std::get<Unobserved>(detail);
  return codec::Node::object()
      .add("key", kKeyVariants[1].name)
      .add("origin", unobserved.origin)
      .add("file_name", unobserved.file_name)
      .add("generation", unobserved.generation)
      .add("print_number", unobserved.print_number)
      .add("tool", unobserved.tool);
}

// Both alternatives exist as locals while members arrive, and the variant index returned at the
// end decides which one becomes the key.
codec::Read<ChargeKey> ChargeKey::read(codec::Source& source) {
  Print print;
  Unobserved unobserved;
  auto index =
      source.tagged(kKeyShape, [&](std::size_t variant, std::size_t field, codec::Source& value) {
        const std::string_view member = kKeyVariants[variant].record->fields[field].name;
        if (member == "print_id") return codec::assign(print.print_id, PrintId::read(value));
        if (member == "segment") return codec::assign(print.segment, value.u32());
        if (member == "origin") return codec::assign(unobserved.origin, value.string());
        if (member == "file_name") return codec::assign(unobserved.file_name, value.string());
        if (member == "generation") return codec::assign(unobserved.generation, value.u32());
        if (member == "print_number") return codec::assign(unobserved.print_number, value.i64());
        // Only `tool` is left, the one member both variants have, so the variant index selects the
        // target. A new member without its own line above would be read as the tool.
        return codec::assign(variant == 0 ? print.tool : unobserved.tool, value.i64());
      });
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index == 0) return ChargeKey{print};
  return ChargeKey{std::move(unobserved)};
}

// The print id is written beside the key because an Unobserved key holds none. The method's
// to_json is called with its namespace since the member of the same name hides the free functions.
codec::Node PendingCharge::to_json() const {
  codec::Node node = codec::Node::object();
  node.add("charge_key", charge_key.to_json())
      .add("print_id", print_id.to_json())
      .add("tool", tool)
      .add("length_mm", length_mm)
      .add("method", halvora::to_json(method));
  if (analysed_length_mm) node.add("analysed_length_mm", *analysed_length_mm);
  if (position) node.add("position", position->to_json());
  if (note) node.add("note", *note);
  return node.add("pended_at", pended_at.to_json());
}

codec::Read<PendingCharge> PendingCharge::read(codec::Source& source) {
  PendingCharge p;
  auto done = source.record(kPendingShape, [&](std::size_t field, codec::Source& value) {
    switch (field) {
      case kChargeKey: return codec::assign(p.charge_key, ChargeKey::read(value));
      case kPrintId: return codec::assign(p.print_id, PrintId::read(value));
      case kTool: return codec::assign(p.tool, value.i64());
      case kLengthMm: return codec::assign(p.length_mm, value.f64());
      case kMethod: return codec::assign(p.method, read_charge_method(value));
      case kAnalysedLengthMm:
        return codec::optional(p.analysed_length_mm, value,
                               [](codec::Source& s) { return s.f64(); });
      case kPosition: return codec::optional(p.position, value, &FilePosition::read);
      case kNote:
        return codec::optional(p.note, value, [](codec::Source& s) { return s.string(); });
      // Stands for kPendedAt, the one position without a case of its own.
      default: return codec::assign(p.pended_at, Timestamp::read(value));
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

// Goes through the same reader as nested JSON, so stored text follows the same member rules.
codec::Read<PendingCharge> PendingCharge::from_text(std::string_view text) {
  return codec::from_text(text, &PendingCharge::read);
}

// Uses the same names and key encoding as PendingCharge for the two members they share.
codec::Node PendingTaken::to_json() const {
  return codec::Node::object()
      .add("charge_key", charge_key.to_json())
      .add("print_id", print_id.to_json());
}

}  // namespace halvora
