/*
 * Loads, checks, changes and saves the history of sessions and turns held for one print. A read
 * finds the directory, takes the file's bytes, decodes them through the field tables and then
 * checks the sessions and turns against each other; a write turns the value back into text and
 * replaces the file. The methods that change a ledger touch memory only, so the caller must write
 * it for the change to last. A session's place in the list fixes its name, so sessions are only
 * appended. A turn is marked under way, written, and later recorded, which clears the mark.
 */
#include "halvora-tessary/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "codec/text_source.h"
#include "codec/utf8.h"
#include "tessary-core/io/atomic.h"
#include "tessary-core/io/posix.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

// The one accepted schema version. text() writes the same "1" by hand, so the two must change
// together.
constexpr codec::Variant kFormats[] = {{"1"}};
enum class LedgerFormat { kV1 };

// The enumerators are positions in kLedgerFields: the decoder hands over a field's index and
// LedgerReader switches on it. Reordering one list without the other would put members in the
// wrong place.
enum LedgerMember { kSchemaVersion, kPrintId, kSessions, kTurns, kTurnUnderWay };
// An unmarked field must be present, so a file without "turns" is refused. Just "turn_under_way"
// may be missing, as text() leaves it out when no turn is under way.
constexpr codec::Field kLedgerFields[] = {{"schema_version"},
                                          {"print_id"},
                                          {"sessions"},
                                          {"turns"},
                                          {"turn_under_way", codec::Presence::kOptional}};
constexpr codec::RecordShape kLedgerShape{"struct PrintLedger", kLedgerFields};

// Same order as kTurnFields. RecordedTurn::read names the first two and takes the failure as its
// default case, so a member added here needs a case of its own there.
enum TurnMember { kSessionName, kRanAt, kFailure };
constexpr codec::Field kTurnFields[] = {
    {"session_name"}, {"ran_at"}, {"failure", codec::Presence::kOptional}};
constexpr codec::RecordShape kTurnShape{"struct RecordedTurn", kTurnFields};

enum UnderWayMember { kUnderWaySession, kBeganAt, kEventId };
constexpr codec::Field kUnderWayFields[] = {{"session_name"}, {"began_at"}, {"event_id"}};
constexpr codec::RecordShape kUnderWayShape{"struct TurnUnderWay", kUnderWayFields};

// Gives an unexpected rather than a whole result, so the same helper can be returned from
// functions whose success types differ.
std::unexpected<LedgerError> io_error(std::string message) {
  return std::unexpected(LedgerError{LedgerError::Kind::kIo, std::move(message)});
}

std::unexpected<LedgerError> content_error(std::string message) {
  return std::unexpected(LedgerError{LedgerError::Kind::kContent, std::move(message)});
}

// True for empty text as well as for text made of Unicode spaces alone. The loop has no step of
// its own: next_code_point moves i forward. Text that does not decode counts as not blank.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = codec::next_code_point(text, i);
    if (!c || !codec::is_unicode_space(*c)) return false;
  }
  return true;
}

// Refuses a blank name but returns an accepted one as it was read, with surrounding spaces kept,
// since turns are matched to sessions by exact comparison.
codec::Read<std::string> read_session_name(codec::Source& source) {
  auto name = source.string();
  if (!name) return name;
  if (is_blank(*name)) {
    return std::unexpected(source.refusal("a session name that is empty names no conversation"));
  }
  return name;
}

// A ledger grows by a line or two a turn; one beyond this was not written here.
constexpr std::size_t kLedgerLimit = 16 << 20;

constexpr std::string_view kDirectory = "supervisor-sessions";

// The ledgers' directory as a read finds it, making and replacing nothing:
// nullopt when there is none the server made (missing, or a link, file or FIFO
// at its name, which the next write replaces). A directory of ours that others
// may write is tightened, as a write would, since its ledgers are still ours.
std::expected<std::optional<tessary::UniqueFd>, LedgerError> find_directory(
    const fs::path& state_dir) {
  // Puts the ledgers' directory in the message even when it was the state directory that failed to
  // open.
  const auto refuse = [&](std::error_code error) {
    return io_error(
        fmt::format("{} cannot be used: {}", (state_dir / kDirectory).string(), error.message()));
  };
  auto root = tessary::UniqueFd::open(state_dir, O_RDONLY | O_DIRECTORY);
  if (!root) {
    // No state directory yet means no ledger yet, which is the normal state before the first
    // write.
    if (root.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return refuse(root.error());
  }
  // Looked up below the open descriptor. The first try only looks; the second, with the flag set,
  // is made just when the directory was found but is open to others, so a missing directory does
  // not reach it.
  auto dir = tessary::open_directory_below(root->get(), kDirectory, false);
  if (!dir && dir.error() == tessary::FileFault::kOpenToOthers) {
    dir = tessary::open_directory_below(root->get(), kDirectory, true);
  }
  if (dir) return std::optional(std::move(*dir));
  // These errors mean nothing usable stands at the name, so the ledger reads as empty. Others,
  // such as a denied permission, are reported: calling them empty would let the next write replace
  // a history that is still there.
  if (dir.error() == std::errc::no_such_file_or_directory ||
      dir.error() == std::errc::not_a_directory || dir.error() == tessary::FileFault::kLink) {
    return std::nullopt;
  }
  return refuse(dir.error());
}

struct LedgerFile {
  std::string text;
  // A file with a second name, or one others may write, may have been
  // planted; it is still read (a hard-link backup or a loosened mode is
  // common), but its bytes count only if they hold this print's ledger.
  bool suspect = false;
};

// The whole ledger file; ENOENT when there is none (a link or a FIFO at its
// name was planted, not written by the server: it is passed over, and the
// next write replaces it). A file someone else owns is refused.
std::expected<LedgerFile, std::error_code> read_file(int dir, const std::string& name) {
  auto fd = tessary::open_regular_at(dir, name, O_RDONLY);
  if (!fd) {
    // Folded into "no such file" so that PrintLedger::read has a single case for an absent ledger.
    if (fd.error() == tessary::FileFault::kNotRegular) {
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return std::unexpected(fd.error());
  }
  struct stat info {};
  // Asks the open descriptor, not the name, so the owner, link count and mode belong to the very
  // file whose bytes are read below.
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(tessary::last_error());
  if (info.st_uid != ::geteuid()) return std::unexpected(tessary::FileFault::kForeignOwner);
  auto text = tessary::read_all(fd->get(), kLedgerLimit);
  if (!text) return std::unexpected(text.error());
  // A link count of 1 means this is the file's only name. Mode 0660 has the group write bit and
  // makes the file suspect; 0640 does not.
  return LedgerFile{std::move(*text),
                    info.st_nlink != 1 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0};
}

}  // namespace

// The first session carries no number, so k = 1 gives "print-{id}" and k = 3 gives "print-{id}-3".
// A k of 0 gives the same name as 1.
std::string session_name_of(const PrintId& print_id, std::size_t k) {
  if (k <= 1) return fmt::format("print-{}", print_id.to_string());
  return fmt::format("print-{}-{}", print_id.to_string(), k);
}

codec::Node RecordedTurn::to_json() const {
  codec::Node node = codec::Node::object();
  node.add("session_name", session_name).add("ran_at", ran_at.to_json());
  // A turn that succeeded has no "failure" member at all, rather than a null one.
  if (failure) node.add("failure", *failure);
  return node;
}

// Fills a default turn field by field. The shape refuses a record that lacks a required field, so
// a turn that is returned has its name and time set. The first refusal is passed up as it stands.
codec::Read<RecordedTurn> RecordedTurn::read(codec::Source& source) {
  RecordedTurn turn;
  auto done =
      source.record(kTurnShape, [&](std::size_t field, codec::Source& value) -> codec::Status {
        switch (field) {
          case kSessionName: return codec::assign(turn.session_name, read_session_name(value));
          case kRanAt: return codec::assign(turn.ran_at, Timestamp::read(value));
          default:
            return codec::optional(turn.failure, value,
                                   [](codec::Source& v) { return v.string(); });
        }
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return turn;
}

// The member names must match kUnderWayFields, or a ledger written during a turn could not be read
// back.
codec::Node TurnUnderWay::to_json() const {
  return codec::Node::object()
      .add("session_name", session_name)
      .add("began_at", began_at.to_json())
      .add("event_id", event_id.to_json());
}

codec::Read<TurnUnderWay> TurnUnderWay::read(codec::Source& source) {
  TurnUnderWay turn;
  auto done =
      source.record(kUnderWayShape, [&](std::size_t field, codec::Source& value) -> codec::Status {
        switch (field) {
          case kUnderWaySession: return codec::assign(turn.session_name, read_session_name(value));
          case kBeganAt: return codec::assign(turn.began_at, Timestamp::read(value));
          // Stands for kEventId, the one index left.
          default: return codec::assign(turn.event_id, EventId::read(value));
        }
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return turn;
}

// Reads a ledger's members; the checks between them come after.
struct LedgerReader {
  static codec::Read<PrintLedger> read(codec::Source& source) {
    // The default id only fills the place until "print_id" is read; that field is required, so it
    // does not survive a successful read.
    PrintLedger ledger{PrintId()};
    auto done =
        source.record(kLedgerShape, [&](std::size_t field, codec::Source& value) -> codec::Status {
          switch (field) {
            // The version is checked and then dropped, because with a single format there is
            // nothing to choose later.
            case kSchemaVersion: {
              auto format = codec::read_name<LedgerFormat>(value, kFormats);
              if (!format) return std::unexpected(std::move(format.error()));
              return {};
            }
            case kPrintId: return codec::assign(ledger.print_id_, PrintId::read(value));
            case kSessions:
              ledger.sessions_.clear();
              return value.seq([&](std::size_t, codec::Source& element) -> codec::Status {
                auto session = SupervisionSession::read(element);
                if (!session) return std::unexpected(std::move(session.error()));
                // The same rule as read_session_name, applied again here because a session is
                // decoded by its own type and not through that helper.
                if (is_blank(session->session_name)) {
                  return std::unexpected(
                      element.refusal("a session name that is empty names no conversation"));
                }
                ledger.sessions_.push_back(std::move(*session));
                return {};
              });
            case kTurnUnderWay:
              return codec::optional(ledger.under_way_, value, &TurnUnderWay::read);
            // Stands for kTurns. Whether each turn's session exists is left to parse, since the
            // two lists may come in either order in the file.
            default:
              ledger.turns_.clear();
              return value.seq([&](std::size_t, codec::Source& element) -> codec::Status {
                auto turn = RecordedTurn::read(element);
                if (!turn) return std::unexpected(std::move(turn.error()));
                ledger.turns_.push_back(std::move(*turn));
                return {};
              });
          }
        });
    if (!done) return std::unexpected(std::move(done.error()));
    return ledger;
  }

  // The ledger `text` holds, refused unless it is one of `print_id` this
  // build reads and its sessions and turns agree; `file` names it in errors.
  static std::expected<PrintLedger, LedgerError> parse(std::string_view text,
                                                       const fs::path& file,
                                                       const PrintId& print_id) {
    // Decoding takes the whole text, so anything after the closing brace is refused too.
    auto ledger = codec::from_text(text, &LedgerReader::read);
    if (!ledger) {
      return content_error(fmt::format("{} is not a ledger this build reads (it writes {}): {}",
                                       file.string(), PrintLedger::kFormatName,
                                       ledger.error().text()));
    }
    const std::string file_print = ledger->print_id_.to_string();
    // Guards against a ledger stored under another print's file name. It comes before the session
    // checks, so the message names the real mismatch.
    if (ledger->print_id_ != print_id) {
      return content_error(fmt::format("{} holds the sessions of print {}, not of print {}",
                                       file.string(), file_print, print_id.to_string()));
    }
    const auto refuse = [&](std::string message) {
      return content_error(fmt::format("{}: {}", file.string(), message));
    };
    for (std::size_t i = 0; i < ledger->sessions_.size(); ++i) {
      const SupervisionSession& session = ledger->sessions_[i];
      if (session.print_id != ledger->print_id_) {
        return refuse(
            fmt::format("session `{}` is of print {}, and this is the ledger of print {}",
                        session.session_name, session.print_id.to_string(), file_print));
      }
      // Names follow position: index 0 must be "print-{id}" and index 1 "print-{id}-2". Two
      // sessions both named "print-{id}" fail at the second. This also keeps names unique, so a
      // turn's name points to one session.
      const std::string expected = session_name_of(print_id, i + 1);
      if (session.session_name != expected) {
        return refuse(
            fmt::format("session {} of this print is named `{}`, and this build names it `{}`",
                        i + 1, session.session_name, expected));
      }
    }
    // Only recorded turns are checked. The turn under way may name a session not yet in the list,
    // because begin_turn does not open one.
    for (const RecordedTurn& turn : ledger->turns_) {
      const bool known = std::ranges::any_of(ledger->sessions_, [&](const SupervisionSession& s) {
        return s.session_name == turn.session_name;
      });
      if (!known) {
        return refuse(fmt::format(
            "a turn is recorded against session `{}`, which this print has never opened",
            turn.session_name));
      }
    }
    // The error types differ, so the ledger is moved out of one result into the other instead of
    // being copied.
    return std::move(*ledger);
  }
};

fs::path PrintLedger::directory(const fs::path& state_dir) {
  return state_dir / kDirectory;
}

fs::path PrintLedger::path(const fs::path& state_dir, const PrintId& print_id) {
  return directory(state_dir) / fmt::format("{}.json", print_id.to_string());
}

std::expected<PrintLedger, LedgerError> PrintLedger::read(const fs::path& state_dir,
                                                          const PrintId& print_id) {
  const fs::path file = path(state_dir, print_id);
  auto dir = find_directory(state_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // An empty optional inside a successful result: there is no directory, which is not an error.
  if (!*dir) return PrintLedger(print_id);
  // Opened by bare file name below the descriptor just found, so the path is not walked a second
  // time.
  auto found = read_file((*dir)->get(), file.filename().native());
  if (!found) {
    if (found.error() != std::errc::no_such_file_or_directory) {
      return io_error(fmt::format("{}: {}", file.string(), found.error().message()));
    }
    return PrintLedger(print_id);
  }
  auto ledger = LedgerReader::parse(found->text, file, print_id);
  // What does not hold this print's ledger under a suspect name was planted.
  if (!ledger && found->suspect) return PrintLedger(print_id);
  // For a file that is not suspect, the refusal itself goes to the caller, so that a damaged
  // history is not mistaken for an empty one.
  return ledger;
}

std::string PrintLedger::text() const {
  codec::Node sessions = codec::Node::array();
  for (const SupervisionSession& session : sessions_) sessions.push(session.to_json());
  codec::Node turns = codec::Node::array();
  for (const RecordedTurn& turn : turns_) turns.push(turn.to_json());
  codec::Node ledger = codec::Node::object()
                          .add("schema_version", "1")
                          .add("print_id", print_id_.to_json())
                          .add("sessions", std::move(sessions))
                          .add("turns", std::move(turns));
  // Added last and only when set, so a ledger with no turn under way has four members.
  if (under_way_) ledger.add("turn_under_way", under_way_->to_json());
  return codec::pretty(ledger);
}

// The ledgers' directory is reached from the state directory without
// following a link: whatever an agent planted at its name is replaced.
std::expected<void, LedgerError> PrintLedger::write(const fs::path& state_dir) const {
  // The full path is for the error message; the replacement works from the state directory and the
  // relative path.
  const fs::path file = path(state_dir, print_id_);
  const fs::path relative = fs::path(kDirectory) / file.filename();
  if (auto written = tessary::replace_file_below(state_dir, relative, text(), 0600); !written) {
    return io_error(fmt::format("{}: {}", file.string(), written.error().message()));
  }
  return {};
}

// The name is stored unchecked and should come from next_session_name(): parse refuses a file
// whose names are out of number. The result is a copy, so changing it does not change the ledger.
SupervisionSession PrintLedger::record_session(std::string_view name,
                                               std::string_view harness_identity,
                                               bool same_harness, Timestamp now) {
  // Searches from the newest. A closed session is passed over even if its name matches, so it is
  // not reopened.
  for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
    if (it->session_name != name || it->closed_at) continue;
    it->harness_identity = std::string(harness_identity);
    it->last_turn_at = now;
    // With the same harness the start time stays. Otherwise the session keeps its place and name
    // but counts as created now.
    if (!same_harness) it->created_at = now;
    return *it;
  }
  sessions_.push_back(SupervisionSession{print_id_, std::string(name),
                                         std::string(harness_identity), now, now});
  return sessions_.back();
}

// The session should already be in the ledger, since parse refuses a turn whose session is
// unknown.
void PrintLedger::record_turn(std::string session_name, Timestamp ran_at,
                              std::optional<std::string> failure) {
  turns_.push_back(RecordedTurn{std::move(session_name), ran_at, std::move(failure)});
  // Cleared whatever session it names; the two names are not compared.
  under_way_.reset();
}

// Replaces an earlier mark without recording that turn, so end or drop the earlier one first.
void PrintLedger::begin_turn(std::string session_name, Timestamp now, EventId event_id) {
  under_way_ = TurnUnderWay{std::move(session_name), now, std::move(event_id)};
}

std::optional<TurnUnderWay> PrintLedger::fail_turn_under_way(std::string why,
                                                             std::string_view harness_identity,
                                                             Timestamp now) {
  if (!under_way_) return std::nullopt;
  // Copied before record_turn clears the mark, since the copy supplies the name below and is the
  // result.
  TurnUnderWay ended = *under_way_;
  // A closed session counts as known. Opening another of the same name would break the numbering
  // that parse checks.
  const bool known = std::ranges::any_of(sessions_, [&](const SupervisionSession& s) {
    return s.session_name == ended.session_name;
  });
  if (!known) record_session(ended.session_name, harness_identity, false, now);
  // The recorded time is when the failure was noted, not when the turn began; the start remains in
  // the returned copy.
  record_turn(ended.session_name, now, std::move(why));
  return ended;
}

std::optional<SupervisionSession> PrintLedger::close_current(std::string reason, Timestamp now) {
  // closed_at doubles as the closed flag, so a second close cannot overwrite the first time and
  // reason.
  if (sessions_.empty() || sessions_.back().closed_at) return std::nullopt;
  sessions_.back().closed_at = now;
  sessions_.back().close_reason = std::move(reason);
  return sessions_.back();
}

std::string PrintLedger::next_session_name() const {
  if (sessions_.empty()) return session_name_of(print_id_, 1);
  // With one closed session the count is 1 and the next name ends in "-2". Counting works because
  // sessions are not removed.
  if (sessions_.back().closed_at) return session_name_of(print_id_, sessions_.size() + 1);
  return sessions_.back().session_name;
}

}  // namespace halvora
