/*
 * Turns preflight results into JSON and back. Each record has a table of its member names, and
 * source.record matches incoming members against it and passes the callback a member's position,
 * which the callback uses to choose the field to fill. The writers name the members again by hand,
 * so a change to a record must be made in its table, its enum, its reader and its writer together.
 */
#include "halvora-core/records/preflight.h"

#include <utility>

#include "halvora-types/contract.h"

namespace halvora {
namespace {

// Indexed by `PreflightVerdict`.
constexpr codec::Variant kVerdictVariants[] = {
    {"passed"},      {"unchecked"},  {"insufficient"}, {"unverified_spool"},
    {"no_analysis"}, {"overridden"}, {"warned"},
};

using codec::Presence;

// Each value is the position of its entry in kToolFields, so the two must keep the same order:
// kMarks is 6, and "marks" is the seventh entry.
enum ToolMember {
  kTool,
  kSpoolId,
  kSpoolName,
  kRequiredG,
  kBufferG,
  kRemainingG,
  kMarks,
  kToolVerdict,
};
// The members marked optional or defaulted are exactly those PreflightTool::to_json may leave out.
constexpr codec::Field kToolFields[] = {
    {"tool"},
    {"spool_id", Presence::kOptional},
    {"spool_name", Presence::kOptional},
    {"required_g", Presence::kOptional},
    {"buffer_g", Presence::kOptional},
    {"remaining_g", Presence::kOptional},
    {"marks", Presence::kDefaulted},
    {"verdict"},
};
constexpr codec::RecordShape kToolShape{"struct PreflightTool", kToolFields};

// These enums are unscoped and share one namespace, which is why the tool's verdict has to be
// called kToolVerdict.
enum CheckMember { kFileName, kTools, kVerdict, kCheckedAt };
constexpr codec::Field kCheckFields[] = {{"file_name"}, {"tools"}, {"verdict"}, {"checked_at"}};
constexpr codec::RecordShape kCheckShape{"struct Preflight", kCheckFields};

void add_grams(codec::Node& node, std::string_view name, const std::optional<double>& grams) {
  // Tests for presence, not for the amount, so zero grams is still written.
  if (grams) node.add(std::string(name), *grams);
}

codec::Status read_grams(std::optional<double>& slot, codec::Source& value) {
  return codec::optional(slot, value, [](codec::Source& s) { return s.f64(); });
}

}  // namespace

std::string_view name(PreflightVerdict verdict) {
  // The index is not checked, so the verdict must be one of the declared enumerators.
  return kVerdictVariants[static_cast<std::size_t>(verdict)].name;
}

codec::Node to_json(PreflightVerdict verdict) { return codec::Node(name(verdict)); }

codec::Read<PreflightVerdict> read_preflight_verdict(codec::Source& source) {
  return codec::read_name<PreflightVerdict>(source, kVerdictVariants);
}

codec::Node PreflightTool::to_json() const {
  codec::Node node = codec::Node::object().add("tool", tool);
  if (spool_id) node.add("spool_id", spool_id->to_json());
  if (spool_name) node.add("spool_name", *spool_name);
  add_grams(node, "required_g", required_g);
  add_grams(node, "buffer_g", buffer_g);
  add_grams(node, "remaining_g", remaining_g);
  // An empty list is left out, and reading a line without `marks` leaves the list empty, so both
  // directions agree.
  if (!marks.empty()) node.add("marks", list_to_json(marks));
  // Qualified because a plain to_json inside a member function would find the member, not the
  // function for verdicts.
  return node.add("verdict", halvora::to_json(verdict));
}

codec::Read<PreflightTool> PreflightTool::read(codec::Source& source) {
  PreflightTool line;
  auto done = source.record(kToolShape, [&](std::size_t field, codec::Source& value) {
    switch (field) {
      case kTool: return codec::assign(line.tool, value.i64());
      case kSpoolId: return codec::optional(line.spool_id, value, &SpoolId::read);
      case kSpoolName:
        return codec::optional(line.spool_name, value, [](codec::Source& s) { return s.string(); });
      case kRequiredG: return read_grams(line.required_g, value);
      case kBufferG: return read_grams(line.buffer_g, value);
      case kRemainingG: return read_grams(line.remaining_g, value);
      case kMarks: return codec::assign(line.marks, read_list<UnverifiedMark>(value));
      // Takes kToolVerdict, the one position left. A new member without a case of its own would be
      // read as a verdict.
      default: return codec::assign(line.verdict, read_preflight_verdict(value));
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return line;
}

codec::Node Preflight::to_json() const {
  // Unlike a tool's marks, `tools` is written even when it is empty.
  return codec::Node::object()
      .add("file_name", file_name)
      .add("tools", list_to_json(tools))
      .add("verdict", halvora::to_json(verdict))
      .add("checked_at", checked_at.to_json());
}

codec::Read<Preflight> Preflight::read(codec::Source& source) {
  Preflight check;
  auto done = source.record(kCheckShape, [&](std::size_t field, codec::Source& value) {
    switch (field) {
      case kFileName: return codec::assign(check.file_name, value.string());
      case kTools: return codec::assign(check.tools, read_list<PreflightTool>(value));
      case kVerdict: return codec::assign(check.verdict, read_preflight_verdict(value));
      default: return codec::assign(check.checked_at, Timestamp::read(value));
    }
  });
  // A failed member fails the whole record, and the partly filled one is dropped.
  if (!done) return std::unexpected(std::move(done.error()));
  return check;
}

}  // namespace halvora
