/*
 * Turns OctoPrint's printer and job documents into snapshots in two steps. The read functions fill
 * payload structs through field tables, and a value of the wrong shape refuses the document there,
 * heater entries excepted. The snapshot methods then have no error to return: they flag figures
 * out of range, pass over entries they cannot use and map flags or state text to a PrinterState.
 * Those methods run on an rvalue payload and move strings out of it, so a payload gives one
 * snapshot.
 */
#include "halvora-octoprint/wire.h"

#include <cmath>

#include "halvora-octoprint/convert.h"
#include "halvora-octoprint/files.h"
#include "halvora-octoprint/reading.h"

namespace halvora::octoprint {
namespace {

using codec::Field;
using codec::Presence;
using codec::RecordShape;
using codec::Source;
using codec::Status;

// --- Heaters --------------------------------------------------------------------
struct HeaterPayload {
  std::optional<double> actual;
  std::optional<double> target;
  std::optional<double> offset;
};

// A member's position here is the `field` number read_heater compares, so the table and the lambda
// must change together. The order also serves entries written as arrays: [200,210] is actual 200
// and target 210, with the offset left empty.
constexpr Field kHeaterFields[] = {{"actual", Presence::kDefaulted},
                                   {"target", Presence::kDefaulted},
                                   {"offset", Presence::kDefaulted}};
constexpr RecordShape kHeaterShape{"struct HeaterPayload", kHeaterFields, true};

codec::Read<HeaterPayload> read_heater(Source& source) {
  return read_record<HeaterPayload>(
      source, kHeaterShape, [](HeaterPayload& heater, std::size_t field, Source& value) -> Status {
        std::optional<double>& slot = field == 0   ? heater.actual
                                      : field == 1 ? heater.target
                                                   : heater.offset;
        return maybe(slot, value, read_f64);
      });
}

// A figure outside the bounds is kept and flagged rather than dropped, so -25 against a minimum of
// -20 comes out as -25 with `out_of_range` set. The bounds themselves are in range. An absent
// figure stays absent.
std::optional<Reported> reading(const std::optional<double>& figure, double min, double max) {
  if (!figure) return std::nullopt;
  const double v = *figure;
  return Reported{.value = v, .out_of_range = !(std::isfinite(v) && min <= v && v <= max)};
}

// Free-named flags: whether each holds the literal `true`; the last of one name wins.
codec::Read<std::map<std::string, bool, std::less<>>> read_flags(Source& source) {
  std::map<std::string, bool, std::less<>> flags;
  auto done = source.map([&](std::string_view name, Source& value) -> Status {
    // Taken as a value of any type first, because a flag holding 1, "true" or null has to count as
    // false without refusing the document.
    auto read = value.value();
    if (!read) return std::unexpected(std::move(read.error()));
    flags.insert_or_assign(std::string(name), read->is_bool() && read->as_bool());
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return flags;
}

// --- The printer document ---------------------------------------------------------
constexpr Field kStateFields[] = {{"text", Presence::kDefaulted}, {"flags", Presence::kDefaulted}};
constexpr RecordShape kStateShape{"struct StatePayload", kStateFields, true};

codec::Read<StatePayload> read_state(Source& source) {
  return read_record<StatePayload>(
      source, kStateShape, [](StatePayload& state, std::size_t field, Source& value) -> Status {
        if (field == 0) return maybe(state.text, value, read_string);
        // `flags` is no optional, so a null here goes to read_flags and is refused as no map,
        // while a null `text` just leaves the slot empty.
        return codec::assign(state.flags, read_flags(value));
      });
}

constexpr Field kPrinterFields[] = {{"state", Presence::kDefaulted},
                                    {"temperature", Presence::kDefaulted}};
constexpr RecordShape kPrinterShape{"struct PrinterPayload", kPrinterFields, true};

// First flag holding `true` decides, in this order. A printer still pausing
// (its buffered moves and pause script under way) is taken as paused: the
// pause was accepted and no move of the print's follows it, so another pause
// is not sent and a wait for a person begins. One resuming prints again.
constexpr std::pair<std::string_view, PrinterState::Kind> kFlagOrder[] = {
    {"error", PrinterState::Kind::kError},
    {"closedOrError", PrinterState::Kind::kOffline},
    {"cancelling", PrinterState::Kind::kCancelling},
    {"pausing", PrinterState::Kind::kPaused},
    {"paused", PrinterState::Kind::kPaused},
    {"resuming", PrinterState::Kind::kPrinting},
    {"printing", PrinterState::Kind::kPrinting},
    {"operational", PrinterState::Kind::kOperational},
};

// Builds a state from its bare kind. Unknown has no text to carry here, so it gets an empty one;
// callers that hold the text build the unknown state themselves. There is no default label, so
// compilers that warn of unhandled enumerators point here when a kind is added.
PrinterState state_of_kind(PrinterState::Kind kind) {
  switch (kind) {
    case PrinterState::Kind::kOperational:
      return PrinterState::operational();
    case PrinterState::Kind::kPaused:
      return PrinterState::paused();
    case PrinterState::Kind::kPrinting:
      return PrinterState::printing();
    case PrinterState::Kind::kCancelling:
      return PrinterState::cancelling();
    case PrinterState::Kind::kError:
      return PrinterState::error();
    case PrinterState::Kind::kOffline:
      return PrinterState::offline();
    case PrinterState::Kind::kUnknown:
      break;
  }
  return PrinterState::unknown({});
}

// Walks kFlagOrder rather than the flags, so the table's order decides and not the document's:
// with `operational`, `printing` and `pausing` all true the answer is paused. With no listed flag
// true, the state is unknown and carries the text.
PrinterState connection_of(std::optional<StatePayload>& state) {
  if (!state) return PrinterState::unknown({});
  for (const auto& [flag, kind] : kFlagOrder) {
    const auto it = state->flags.find(flag);
    if (it != state->flags.end() && it->second) return state_of_kind(kind);
  }
  // Moves the text out of the payload; a caller that still needs it must copy it beforehand.
  return PrinterState::unknown(std::move(state->text).value_or(std::string()));
}

// --- The job document ----------------------------------------------------------------
constexpr Field kFileBodyFields[] = {{"name", Presence::kDefaulted},
                                     {"origin", Presence::kDefaulted},
                                     {"size", Presence::kDefaulted}};
constexpr RecordShape kFileBodyShape{"struct FileBody", kFileBodyFields, true};

codec::Read<FileBody> read_file_body(Source& source) {
  return read_record<FileBody>(source, kFileBodyShape,
                               [](FileBody& file, std::size_t field, Source& value) -> Status {
                                 switch (field) {
                                   case 0:
                                     return maybe(file.name, value, read_string);
                                   case 1:
                                     return maybe(file.origin, value, read_string);
                                   default:
                                     return maybe(file.size, value, read_i64);
                                 }
                               });
}

constexpr Field kJobBodyFields[] = {{"file", Presence::kDefaulted},
                                    {"estimatedPrintTime", Presence::kDefaulted},
                                    {"filament", Presence::kDefaulted}};
constexpr RecordShape kJobBodyShape{"struct JobBody", kJobBodyFields, true};

codec::Read<JobBody> read_job_body(Source& source) {
  return read_record<JobBody>(source, kJobBodyShape,
                              [](JobBody& job, std::size_t field, Source& value) -> Status {
                                switch (field) {
                                  case 0:
                                    // A null file leaves the slot empty, but a value of another
                                    // type, such as a bare string, refuses the whole job document.
                                    return maybe(job.file, value, read_file_body);
                                  case 1:
                                    return maybe(job.estimated_print_time, value, read_f64);
                                  default:
                                    return maybe(job.filament, value, read_free_object);
                                }
                              });
}

// The four positions match the cases in read_progress. Completion is read as a double and the
// other three as integers, so a `printTime` of 12.5 refuses the document.
constexpr Field kProgressFields[] = {{"completion", Presence::kDefaulted},
                                     {"filepos", Presence::kDefaulted},
                                     {"printTime", Presence::kDefaulted},
                                     {"printTimeLeft", Presence::kDefaulted}};
constexpr RecordShape kProgressShape{"struct ProgressBody", kProgressFields, true};

codec::Read<ProgressBody> read_progress(Source& source) {
  return read_record<ProgressBody>(
      source, kProgressShape,
      [](ProgressBody& progress, std::size_t field, Source& value) -> Status {
        switch (field) {
          case 0:
            return maybe(progress.completion, value, read_f64);
          case 1:
            return maybe(progress.filepos, value, read_i64);
          case 2:
            return maybe(progress.print_time, value, read_i64);
          default:
            return maybe(progress.print_time_left, value, read_i64);
        }
      });
}

constexpr Field kJobFields[] = {{"job", Presence::kDefaulted},
                                {"progress", Presence::kDefaulted},
                                {"state", Presence::kDefaulted},
                                {"error", Presence::kDefaulted}};
constexpr RecordShape kJobShape{"struct JobPayload", kJobFields, true};

}  // namespace

// A null pointer stands for a missing entry. A missing entry and an unreadable one both give
// nullopt, and the read error is dropped here. An empty object is readable and gives a snapshot
// without figures, which is not the same as no heater.
std::optional<HeaterSnapshot> heater_of(const codec::Value* entry) {
  if (entry == nullptr) return std::nullopt;
  auto heater = codec::from_value(*entry, read_heater);
  if (!heater) return std::nullopt;
  return HeaterSnapshot{
      .actual_c = reading(heater->actual, -20, 500),
      .target_c = reading(heater->target, 0, 500),
      .offset_c = reading(heater->offset, -50, 50),
  };
}

codec::Read<PrinterPayload> PrinterPayload::read(Source& source) {
  return read_record<PrinterPayload>(
      source, kPrinterShape,
      [](PrinterPayload& payload, std::size_t field, Source& value) -> Status {
        if (field == 0) return maybe(payload.state, value, read_state);
        // Only the outer object is checked at this point: a null or non-object `temperature`
        // refuses the document, whereas a bad entry inside it waits for heater_of.
        return codec::assign(payload.temperature, read_free_object(value));
      });
}

PrinterSnapshot PrinterPayload::snapshot(Timestamp observed_at) && {
  // Copied, not moved, and before connection_of runs, since that may move the same text into an
  // unknown state. Swapping these lines could lose `state_text`.
  std::optional<std::string> text = state ? state->text : std::nullopt;
  PrinterSnapshot snapshot{.connection = connection_of(state), .observed_at = observed_at};
  snapshot.state_text = std::move(text);
  // Sorted by number, so the last key gives the size of the list below.
  std::map<std::uint64_t, HeaterSnapshot> tools;
  // Byte order of names: of "+1", "01" and "1" the last, "1", wins.
  for (const auto& [name, entry] : temperature) {
    // The full 64-bit range is allowed here and the limit applied next; a number too large even
    // for that gives nullopt and is passed over too.
    const auto number = tool_number(name, UINT64_MAX);
    if (!number || *number >= kToolLimit) continue;
    // An unreadable entry replaces nothing: if "tool01" is readable and "tool1" is null, the
    // figures of "tool01" stay.
    if (auto heater = heater_of(&entry)) tools.insert_or_assign(*number, std::move(*heater));
  }
  if (!tools.empty()) {
    // Sized by the highest number, not by the count: tool0 and tool2 give three slots, the middle
    // one a heater without figures. The check for an empty map must come first, as rbegin() has
    // nothing to point at there.
    snapshot.tools.resize(static_cast<std::size_t>(tools.rbegin()->first) + 1);
    for (auto& [number, heater] : tools) snapshot.tools[number] = std::move(heater);
  }
  // Points into `temperature`, so the result holds only while the payload is unchanged. A missing
  // name gives null, which heater_of accepts.
  const auto find = [&](std::string_view name) -> const codec::Value* {
    const auto it = temperature.find(name);
    return it == temperature.end() ? nullptr : &it->value();
  };
  snapshot.bed = heater_of(find("bed"));
  snapshot.chamber = heater_of(find("chamber"));
  return snapshot;
}

// Tries whole texts first, then prefixes. Case counts, so "printing" is unknown.
PrinterState job_state_of(std::string_view text) {
  using Kind = PrinterState::Kind;
  static constexpr std::pair<std::string_view, Kind> kExact[] = {
      {"Operational", Kind::kOperational},
      {"Ready", Kind::kOperational},
      {"Finishing", Kind::kOperational},
      {"Printing", Kind::kPrinting},
      {"Pausing", Kind::kPaused},  // as the flag `pausing`
      {"Starting", Kind::kPrinting},
      {"Resuming", Kind::kPrinting},
      {"Printing from SD", Kind::kPrinting},
      {"Sending file to SD", Kind::kPrinting},
      {"Paused", Kind::kPaused},
      {"Cancelling", Kind::kCancelling},
      {"Error", Kind::kError},
  };
  for (const auto& [name, kind] : kExact) {
    if (text == name) return state_of_kind(kind);
  }
  // OctoPrint words a failed connection "Error: " and its cause.
  if (text.starts_with("Error: ")) return PrinterState::error();
  // A prefix is enough here, so that "Offline after error" is offline as well.
  if (text.starts_with("Offline") || text.starts_with("Closed")) return PrinterState::offline();
  return PrinterState::unknown(std::string(text));
}

codec::Read<JobPayload> JobPayload::read(Source& source) {
  return read_record<JobPayload>(
      source, kJobShape, [](JobPayload& payload, std::size_t field, Source& value) -> Status {
        switch (field) {
          case 0:
            return maybe(payload.job, value, read_job_body);
          case 1:
            return maybe(payload.progress, value, read_progress);
          case 2:
            return maybe(payload.state, value, read_string);
          default:
            return maybe(payload.error, value, read_string);
        }
      });
}

JobSnapshot JobPayload::snapshot() && {
  // `state` is copied for the lookup because the next line moves it. A missing state is looked up
  // as an empty text and gives unknown, while `state_text` stays unset.
  JobSnapshot snapshot{.state = job_state_of(state.value_or(std::string()))};
  snapshot.state_text = std::move(state);
  if (job) {
    if (job->file) {
      snapshot.file_name = std::move(job->file->name);
      snapshot.file_origin = std::move(job->file->origin);
      snapshot.size_bytes = job->file->size;
    }
    if (job->estimated_print_time) {
      // The document gives fractional seconds and the snapshot holds whole ones: 5230.5 becomes
      // 5231.
      snapshot.estimated_print_time_s = convert::whole(*job->estimated_print_time);
    }
    if (job->filament) snapshot.filament = filament_of(*job->filament);
  }
  if (progress) {
    if (progress->completion) {
      // Percent to fraction: 42.5 becomes 0.425, in range; 150 becomes 1.5, kept but flagged. The
      // range test is written as a negation so that a NaN, which fails both comparisons, is
      // flagged too.
      const double fraction = *progress->completion / 100;
      snapshot.completion =
          Reported{.value = fraction, .out_of_range = !(0 <= fraction && fraction <= 1)};
    }
    snapshot.print_time_s = progress->print_time;
    snapshot.print_time_left_s = progress->print_time_left;
    // A negative position is dropped rather than flagged, as this field has no out-of-range mark;
    // 0 is kept as a real position.
    if (progress->filepos && *progress->filepos >= 0) {
      snapshot.file_position_bytes = progress->filepos;
    }
  }
  snapshot.error = std::move(error);
  return snapshot;
}

}  // namespace halvora::octoprint
