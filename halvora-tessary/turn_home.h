// What of the tool's own files one turn hands the next. A turn's sandbox is
// given fresh copies of the tool's entries (its sign-in directory, its
// entries in the home), holding only the tool's sign-in and its print's
// conversations. After the turn, of the sign-in only the tokens the tool's
// provider refreshes go back, into members the sign-in already had; the
// conversations go back to their print's own store, to a bound, without
// what the tool would read as a grant. Whatever else a turn writes there
// (settings, hooks, instruction files, MCP servers, commands, agents,
// plugins, packages in a cache, keys, addresses) goes with the copy, so
// every turn's tool starts from the server's settings, never from an
// earlier turn's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <tuple>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-tessary/agent_user.h"
#include "halvora-tessary/sandbox.h"
#include "tessary-core/io/posix.h"

namespace halvora {

// One kind of file a tool's entry keeps between turns: the files whose path
// below the entry matches `pattern` (components apart by "/", each a shell
// pattern that matches no leading dot unless it names one; empty for an
// entry that is itself a file).
//
// A conversation is kept per print, whole, both ways. Anything else is the
// sign-in, kept in the real entry and shared by every print: where
// `members` is not empty it is a JSON object of which only those members go
// into a turn, each a path of member names apart by "." (`*` any one name);
// back from a turn come only the `refreshed` members, and only where the
// sign-in already has them, as a string or number as before.
struct KeptFile {
  // Clears in a copy of a conversation database what must not cross a turn.
  using Clean = std::expected<void, std::string> (*)(const std::filesystem::path& db);

  std::string_view pattern;
  bool conversation = false;
  std::span<const std::string_view> members = {};
  std::span<const std::string_view> refreshed = {};
  Clean clean = nullptr;
};

// What the tool's entry `entry` keeps: an entry in the home (".claude",
// ".claude.json", ".local/share/opencode", ...), or, with `sign_in` true,
// the tool's sign-in directory, which the tool uses as it does its home
// directory. None for an entry or tool kept by nothing.
std::vector<KeptFile> kept_files(std::string_view tool, std::string_view entry, bool sign_in);

// A kept file is copied only up to this size; a JSON file read for its
// members, up to the smaller one.
inline constexpr std::uint64_t kKeptFileBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kKeptJsonBytes = std::uint64_t{4} << 20;

// What one print keeps of its conversations, all its files together, a
// file counted by its length however few blocks it takes: what suits a
// Raspberry Pi's card, and many times what a print's turns write.
inline constexpr std::uint64_t kPrintKeepsBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kPrintKeepsFiles = 2000;
// How long a print's conversations are kept once the print has ended.
inline constexpr std::chrono::hours kKeptAfterPrintEnds{24 * 30};

// Clears in a copy of opencode's database the grants a turn could leave
// the next: saved approvals, a session's own permission rules, accounts
// and credentials, shares, a project's commands, workspaces, any trigger,
// and a session's rules in its log of events. Tables or columns this
// version of opencode lacks are passed over.
std::expected<void, std::string> forget_opencode_grants(const std::filesystem::path& db);

// The fresh copies of one turn, below `<state_dir>/turn-homes`; removed
// with the object.
class TurnHome {
 public:
  // Replaces each of `entries`' tool entries (`at`, `fds`) with a fresh copy
  // of what it keeps, the conversations those of `print`, handed to `agent`
  // where there is one, and holds the real entries for `keep`.
  // `sign_in_dir` is the tool's sign-in directory, if it has one; `home` the
  // home the other entries are in.
  static std::expected<TurnHome, std::string> make(const std::filesystem::path& state_dir,
                                                   std::string_view print, std::string_view tool,
                                                   const std::filesystem::path& home,
                                                   const std::optional<std::filesystem::path>& sign_in_dir,
                                                   const std::optional<AgentUser>& agent,
                                                   HeldEntries& entries);
  TurnHome(TurnHome&& other) noexcept;
  TurnHome& operator=(TurnHome&&) = delete;
  ~TurnHome();

  // Copies what the turn left of the kept files back: the refreshed tokens
  // into the real entries, the conversations into the print's store; one
  // sentence for each file that could not be, or was refused, and one for
  // what was over the print's bound.
  std::vector<std::string> keep() const;

  // Removes what interrupted turns left under `state_dir`.
  static void clear(const std::filesystem::path& state_dir);

  // Notes that `print` has ended, as of now.
  static void print_ended(const std::filesystem::path& state_dir, std::string_view print);
  // Removes the conversations of each print that ended `kKeptAfterPrintEnds`
  // before `now` or earlier.
  static void expire(const std::filesystem::path& state_dir,
                     std::chrono::system_clock::time_point now);

  // A copied file as it was made (inode, size, modification time), by its
  // path below its entry: one the turn left so is not copied back.
  using Stamp = std::tuple<ino_t, off_t, std::int64_t, std::int64_t>;
  using Stamps = std::map<std::string, Stamp>;

 private:
  struct Entry {
    std::filesystem::path at;
    tessary::UniqueFd real;
    tessary::UniqueFd copy;
    // The entry's conversations in the print's store.
    tessary::UniqueFd kept_for_print;
    bool file = false;
    std::vector<KeptFile> kept;
    Stamps stamps = {};
  };
  TurnHome(std::filesystem::path dir, std::string print, std::vector<Entry> entries)
      : dir_(std::move(dir)), print_(std::move(print)), entries_(std::move(entries)) {}
  std::filesystem::path dir_;
  std::string print_;
  std::vector<Entry> entries_;
};

}  // namespace halvora
