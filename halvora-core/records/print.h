// One print as the system tracks it, from the moment it opens the print until
// the print ends, with the narrowings its manifest caused. Written only, from
// the store's columns; the list of narrowings, which the store keeps as text,
// is also read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-core/records/charge.h"
#include "halvora-printer-api/adjustable.h"
#include "halvora-printer-api/state.h"
#include "halvora-types/ids.h"
#include "halvora-types/reported.h"
#include "halvora-types/timestamp.h"

namespace halvora {

// A manifest asked for a range wider than the envelope allows; `applied` was
// put in force instead.
struct ManifestNarrowing {
  Adjustable adjustable;
  Range requested;
  Range applied;

  codec::Node to_json() const;
  static codec::Read<ManifestNarrowing> read(codec::Source& source);

  friend bool operator==(const ManifestNarrowing&, const ManifestNarrowing&) = default;
};

// The store's text of a print's narrowings: one JSON array.
codec::Read<std::vector<ManifestNarrowing>> narrowings_from_text(std::string_view text);

struct PrintRecord {
  PrintId id;
  // The failure-detection provider's own number, once one of its posts was attached.
  std::optional<std::int64_t> provider_print_id{};
  std::optional<std::string> file_name{};  // as the printer names it
  // The state when it was opened, replaced by the one in which it ended.
  PrinterState state;
  Timestamp opened_at;
  std::optional<Timestamp> job_started_at{};       // as last sighted
  std::optional<std::int64_t> job_print_time_s{};  // the longest the printer reported
  std::optional<Timestamp> ended_at{};
  std::optional<std::string> end_reason{};      // a sentence
  std::vector<ManifestNarrowing> narrowings{};  // in the adjustables' order
  // How it ended, as its close-out settled it; unknown for a print ended
  // without a settlement (before the filament ledger, or never run).
  std::optional<PrintOutcome> outcome{};

  // The word a person is told for the print's state: an ended print's
  // outcome ("completed", "cancelled", "failed") where it is known, else the
  // stored state's. The printer's state at the end is no word for the
  // print: idle, it reads the same whether the print finished or was
  // cancelled.
  codec::Node state_json() const;

  // Absent members left out; `narrowings` always written. `state` as
  // `state_json` gives it, and `outcome` beside it once the print has ended.
  codec::Node to_json() const;

  friend bool operator==(const PrintRecord&, const PrintRecord&) = default;
};

}  // namespace halvora
