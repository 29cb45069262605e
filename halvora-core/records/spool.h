// Spools of the filament ledger and whether their remaining figure is trusted.
//
// These are plain values: the rules that mark or clear a spool belong to the
// filament accounting. A spool's trust is read back only from the store's
// text; its marks are read from what the reader took in below the `state`
// tag, so a reason there may also name its variant by index, and only there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-types/contract.h"
#include "halvora-core/records/ids.h"
#include "halvora-types/ids.h"
#include "halvora-types/timestamp.h"

namespace halvora {

// The five reasons a spool can be unverified, without their data, in the
// order of their variant indices.
enum class UnverifiedReasonKind {
  kUnchargedPrint,
  kUnaccountedPrint,
  kFilamentChangeUnconfirmed,
  kFilamentChangeUnconfirmedPosition,
  kTallyReset,
};

// "tally_reset"
std::string_view name(UnverifiedReasonKind kind);
// "TallyReset"
std::string_view display_name(UnverifiedReasonKind kind);
codec::Node to_json(UnverifiedReasonKind kind);

// Something happened to a spool that the ledger could not account for.
struct UnverifiedReason {
  // The print closed without its filament being charged to the spool.
  struct UnchargedPrint {
    PrintId print_id;

    friend bool operator==(const UnchargedPrint&, const UnchargedPrint&) = default;
  };
  // A print of a file that the system did not observe and could not charge.
  struct UnaccountedPrint {
    std::string file_name;  // as the printer reports it; not held to file-name rules
    Timestamp printed_at;

    friend bool operator==(const UnaccountedPrint&, const UnaccountedPrint&) = default;
  };
  // A filament change nobody confirmed.
  struct FilamentChangeUnconfirmed {
    PrintId print_id;

    friend bool operator==(const FilamentChangeUnconfirmed&,
                           const FilamentChangeUnconfirmed&) = default;
  };
  // The same, chosen when the print's position at the change was known.
  struct FilamentChangeUnconfirmedPosition {
    PrintId print_id;

    friend bool operator==(const FilamentChangeUnconfirmedPosition&,
                           const FilamentChangeUnconfirmedPosition&) = default;
  };
  // The printer's count of prints of a file went down.
  struct TallyReset {
    std::string file_name;
    std::string origin;  // the printer storage, in the adapter's words

    friend bool operator==(const TallyReset&, const TallyReset&) = default;
  };

  // In the order of `UnverifiedReasonKind`.
  std::variant<UnchargedPrint, UnaccountedPrint, FilamentChangeUnconfirmed,
               FilamentChangeUnconfirmedPosition, TallyReset>
      detail;

  UnverifiedReasonKind kind() const { return static_cast<UnverifiedReasonKind>(detail.index()); }

  // Tagged inside by `reason`, the tag first.
  codec::Node to_json() const;
  static codec::Read<UnverifiedReason> read(codec::Source& source);

  friend bool operator==(const UnverifiedReason&, const UnverifiedReason&) = default;
};

struct UnverifiedMark {
  UnverifiedReason reason;
  Timestamp since;  // when the mark was raised

  codec::Node to_json() const;
  static codec::Read<UnverifiedMark> read(codec::Source& source);

  friend bool operator==(const UnverifiedMark&, const UnverifiedMark&) = default;
};

// Verified, or unverified with the marks that say why. An unverified trust
// always holds a mark, so it is kept as its marks alone: none means verified.
class SpoolTrust {
 public:
  SpoolTrust() = default;
  // Verified when `marks` is empty; the order of the marks is kept.
  explicit SpoolTrust(std::vector<UnverifiedMark> marks) : marks_(std::move(marks)) {}

  static SpoolTrust verified() { return SpoolTrust(); }

  bool is_verified() const { return marks_.empty(); }
  const std::vector<UnverifiedMark>& marks() const { return marks_; }

  // Tagged inside by `state`: {"state":"verified"} or {"state":"unverified","marks":[…]}.
  codec::Node to_json() const;
  // A verified state ignores any other members; an unverified one with no
  // mark is refused.
  static codec::Read<SpoolTrust> read(codec::Source& source);
  // The store's text of a trust.
  static codec::Read<SpoolTrust> from_text(std::string_view text);

  // Equal when both are verified, or both hold equal marks in the same order.
  friend bool operator==(const SpoolTrust&, const SpoolTrust&) = default;

 private:
  std::vector<UnverifiedMark> marks_;
};

struct SpoolRecord {
  SpoolId id;
  std::string name;
  std::string material;
  std::optional<std::string> color;
  double diameter_mm = 0;
  double density_g_cm3 = 0;
  double initial_g = 0;  // net filament on a full spool
  double remaining_g = 0;
  std::optional<double> tare_g;  // the empty spool's own weight
  std::optional<std::int64_t> loaded_on_tool;
  SpoolTrust trust;
  Timestamp registered_at;
  Timestamp updated_at;
  std::optional<Timestamp> retired_at;

  // Never read back: the store keeps a spool column by column.
  codec::Node to_json() const;

  friend bool operator==(const SpoolRecord&, const SpoolRecord&) = default;
};

// Which spool was on which tool when a print started.
struct LoadedSpool {
  std::int64_t tool = 0;
  SpoolId spool_id;

  codec::Node to_json() const;
  static codec::Read<LoadedSpool> read(codec::Source& source);

  friend bool operator==(const LoadedSpool&, const LoadedSpool&) = default;
};

// A mark a spool command cleared; written into payloads only.
struct ClearedMark {
  SpoolId spool_id;
  UnverifiedReason reason;

  codec::Node to_json() const;

  friend bool operator==(const ClearedMark&, const ClearedMark&) = default;
};

}  // namespace halvora
