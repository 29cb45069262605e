// Filament charges: the key a charge is filed under, filament waiting for a
// spool, and the small records that travel with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-types/ids.h"
#include "halvora-types/timestamp.h"

namespace halvora {

// How the accounting arrived at a charged length.
enum class ChargeMethod { kSlicerEstimate, kGcodeExtrusion, kFileFraction, kUnobservedEstimate };

// "gcode_extrusion"
std::string_view name(ChargeMethod method);
// "GcodeExtrusion"
std::string_view display_name(ChargeMethod method);
codec::Node to_json(ChargeMethod method);
codec::Read<ChargeMethod> read_charge_method(codec::Source& source);

// How a print ended.
enum class PrintOutcome { kCompleted, kCancelled, kFailed };

// "completed": also the store's tag text of an outcome.
std::string_view name(PrintOutcome outcome);
// "Completed"
std::string_view display_name(PrintOutcome outcome);
codec::Node to_json(PrintOutcome outcome);
codec::Read<PrintOutcome> read_print_outcome(codec::Source& source);

// How far into its file a print had got, as the printer reported it. The
// record checks nothing: whatever it holds is written and read back as is.
struct FilePosition {
  std::int64_t bytes = 0;
  std::optional<std::int64_t> size_bytes;  // the file's size, when known
  Timestamp observed_at;

  codec::Node to_json() const;
  static codec::Read<FilePosition> read(codec::Source& source);

  friend bool operator==(const FilePosition&, const FilePosition&) = default;
};

// What a filament charge is filed under: the ledger holds at most one charge
// and one pending charge per key.
struct ChargeKey {
  // One stretch of an observed print on one tool.
  struct Print {
    PrintId print_id;
    std::int64_t tool = 0;
    std::uint32_t segment = 0;  // stretches on a tool count from 0

    friend bool operator==(const Print&, const Print&) = default;
  };
  // A print the printer ran unwatched, found through its per-file tally.
  struct Unobserved {
    std::string origin;     // the printer storage holding the file
    std::string file_name;  // as the printer reports it; not held to file-name rules
    std::uint32_t generation = 0;
    std::int64_t print_number = 0;
    std::int64_t tool = 0;

    friend bool operator==(const Unobserved&, const Unobserved&) = default;
  };

  std::variant<Print, Unobserved> detail = Print{};

  // The text the store files the key under: "print:{id}:{tool}:{segment}" or
  // "unobserved:{origin}:{generation}:{print_number}:{tool}:{file_name}".
  // Every `:` of an origin is doubled, so each key has a text of its own; an
  // origin without `:` is written unchanged.
  std::string canonical() const;
  // The key whose canonical text is exactly `text`, if there is one.
  static std::optional<ChargeKey> from_canonical(std::string_view text);

  // Tagged inside by `key`, the tag first.
  codec::Node to_json() const;
  static codec::Read<ChargeKey> read(codec::Source& source);

  friend bool operator==(const ChargeKey&, const ChargeKey&) = default;
};

// Filament a print fed on a tool while nobody knew which spool it came from;
// it waits on its tool until a spool command takes it.
struct PendingCharge {
  ChargeKey charge_key;
  PrintId print_id;
  std::int64_t tool = 0;
  double length_mm = 0;
  ChargeMethod method = ChargeMethod::kSlicerEstimate;
  std::optional<double> analysed_length_mm;  // the printer's analysis for this tool
  std::optional<FilePosition> position;
  std::optional<std::string> note;
  Timestamp pended_at;

  codec::Node to_json() const;
  static codec::Read<PendingCharge> read(codec::Source& source);
  // The store's text of a pending charge.
  static codec::Read<PendingCharge> from_text(std::string_view text);

  friend bool operator==(const PendingCharge&, const PendingCharge&) = default;
};

// A pending charge that a spool command took; written into payloads only.
struct PendingTaken {
  ChargeKey charge_key;
  PrintId print_id;

  codec::Node to_json() const;

  friend bool operator==(const PendingTaken&, const PendingTaken&) = default;
};

}  // namespace halvora
