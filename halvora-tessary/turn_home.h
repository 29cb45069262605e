// What of the tool's own files one turn hands the next. A turn's sandbox is
// given fresh copies of the tool's entries (its sign-in directory, its
// entries in the home), holding only the tool's sign-in and the
// conversations a print's later turns continue; after the turn only those
// are copied back. Whatever else a turn writes there (settings, hooks,
// instruction files, MCP servers, commands, agents, plugins, packages in a
// cache) goes with the copy, so every turn's tool starts from the server's
// settings, never from an earlier turn's.
#pragma once

#include <sys/types.h>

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
// entry that is itself a file). Where `members` is not empty the file is a
// JSON object of which only those members go across, each a path of member
// names apart by "." (`*` any one name); the rest stays where it was.
// Where `back` is false the file goes into each turn's copy as its sign-in
// left it, and nothing a turn writes in it is taken back.
struct KeptFile {
  std::string_view pattern;
  std::span<const std::string_view> members = {};
  bool back = true;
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

// The fresh copies of one turn, below `<state_dir>/turn-homes`; removed
// with the object.
class TurnHome {
 public:
  // Replaces each of `entries`' tool entries (`at`, `fds`) with a fresh copy
  // of what it keeps, handed to `agent` where there is one, and holds the
  // real entries for `keep`. `sign_in_dir` is the tool's sign-in directory,
  // if it has one; `home` the home the other entries are in.
  static std::expected<TurnHome, std::string> make(const std::filesystem::path& state_dir,
                                                   std::string_view tool,
                                                   const std::filesystem::path& home,
                                                   const std::optional<std::filesystem::path>& sign_in_dir,
                                                   const std::optional<AgentUser>& agent,
                                                   HeldEntries& entries);
  TurnHome(TurnHome&& other) noexcept;
  TurnHome& operator=(TurnHome&&) = delete;
  ~TurnHome();

  // Copies what the turn left of the kept files back into the real
  // entries; one sentence for each that could not be, or was refused.
  std::vector<std::string> keep() const;

  // Removes what interrupted turns left under `state_dir`.
  static void clear(const std::filesystem::path& state_dir);

  // A copied file as it was made (inode, size, modification time), by its
  // path below its entry: one the turn left so is not copied back.
  using Stamp = std::tuple<ino_t, off_t, std::int64_t, std::int64_t>;
  using Stamps = std::map<std::string, Stamp>;

 private:
  struct Entry {
    std::filesystem::path at;
    tessary::UniqueFd real;
    tessary::UniqueFd copy;
    bool file = false;
    std::vector<KeptFile> kept;
    Stamps stamps = {};
  };
  TurnHome(std::filesystem::path dir, std::vector<Entry> entries)
      : dir_(std::move(dir)), entries_(std::move(entries)) {}
  std::filesystem::path dir_;
  std::vector<Entry> entries_;
};

}  // namespace halvora
