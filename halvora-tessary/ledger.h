// The per-print supervision ledger: which harness sessions a print has had,
// which one is current, and every turn taken. One JSON file per print under
// `supervisor-sessions` in the state directory; the supervisor port's own
// memory, read by nothing else.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-supervisor-api/session.h"
#include "halvora-types/ids.h"
#include "halvora-types/timestamp.h"

namespace halvora {

// The name of a print's k-th session, k counted from 1: "print-{id}", then
// "print-{id}-{k}".
std::string session_name_of(const PrintId& print_id, std::size_t k);

struct RecordedTurn {
  std::string session_name;
  Timestamp ran_at;
  std::optional<std::string> failure{};  // absent when the turn succeeded

  codec::Node to_json() const;
  static codec::Read<RecordedTurn> read(codec::Source& source);

  friend bool operator==(const RecordedTurn&, const RecordedTurn&) = default;
};

// A turn begun and not yet recorded: written before the agent starts, so
// that a server that ended during the turn finds it at its next start.
struct TurnUnderWay {
  std::string session_name;
  Timestamp began_at;
  EventId event_id;  // the event the turn was taken for

  codec::Node to_json() const;
  static codec::Read<TurnUnderWay> read(codec::Source& source);

  friend bool operator==(const TurnUnderWay&, const TurnUnderWay&) = default;
};

struct LedgerError {
  enum class Kind {
    kIo,       // the file or its directory could not be read or written
    kContent,  // the file was read and refused: it holds no ledger of this print
  };

  Kind kind;
  std::string message;

  friend bool operator==(const LedgerError&, const LedgerError&) = default;
};

class PrintLedger {
 public:
  // The only format: written as "1".
  static constexpr std::string_view kFormatName = "V1";

  // An empty ledger of the print.
  explicit PrintLedger(PrintId print_id) : print_id_(std::move(print_id)) {}

  // {state_dir}/supervisor-sessions
  static std::filesystem::path directory(const std::filesystem::path& state_dir);
  // {state_dir}/supervisor-sessions/{print_id}.json
  static std::filesystem::path path(const std::filesystem::path& state_dir,
                                    const PrintId& print_id);

  // A missing file is an empty ledger, and so is what was planted at its
  // name (a link, a FIFO, a file with a second name); a file that breaks
  // any of the ledger's rules is refused.
  static std::expected<PrintLedger, LedgerError> read(const std::filesystem::path& state_dir,
                                                      const PrintId& print_id);
  // Replaces the file whole: a crash leaves the old ledger or the new one.
  // The directory is made owner-only, and so is the file; whatever held
  // either name is replaced, never followed or written through.
  std::expected<void, LedgerError> write(const std::filesystem::path& state_dir) const;

  // The file's bytes: pretty JSON, no line feed after the closing brace.
  std::string text() const;

  // Continues the open session of this name, else opens it. Without the same
  // harness, its conversation begins anew.
  SupervisionSession record_session(std::string_view name, std::string_view harness_identity,
                                    bool same_harness, Timestamp now);
  // Records a turn; the turn under way, if any, is over.
  void record_turn(std::string session_name, Timestamp ran_at,
                   std::optional<std::string> failure);
  // Marks a turn as begun in the session of this name.
  void begin_turn(std::string session_name, Timestamp now, EventId event_id);
  // Forgets the turn under way without recording it.
  void drop_turn_under_way() { under_way_.reset(); }
  // Records the turn under way as failed for `why`, in its session (opened
  // when the ledger had not recorded it yet), and gives it; none when no
  // turn was under way.
  std::optional<TurnUnderWay> fail_turn_under_way(std::string why, std::string_view harness_identity,
                                                  Timestamp now);
  // Closes the last session when it is open, giving it; else changes nothing.
  std::optional<SupervisionSession> close_current(std::string reason, Timestamp now);

  // The current session's name when it is open; else the next numbered name.
  std::string next_session_name() const;

  const PrintId& print_id() const { return print_id_; }
  std::span<const SupervisionSession> sessions() const { return sessions_; }
  std::span<const RecordedTurn> turns() const { return turns_; }
  const std::optional<TurnUnderWay>& turn_under_way() const { return under_way_; }

  friend bool operator==(const PrintLedger&, const PrintLedger&) = default;

 private:
  friend struct LedgerReader;

  PrintId print_id_;
  std::vector<SupervisionSession> sessions_;
  std::vector<RecordedTurn> turns_;
  std::optional<TurnUnderWay> under_way_;
};

}  // namespace halvora
