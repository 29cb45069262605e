// What the supervising agent is given: its settings over the harness bridge,
// the files written into the state directory's `assets` (the turn prompt
// template and the schema of its answer), its environment and the commands
// it may run.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-server/start/config.h"
#include "halvora-server/start/start_error.h"
#include "halvora-supervisor-api/port.h"
#include "halvora-tessary/config.h"
#include "halvora-tessary/sandbox.h"
#include "halvora-tessary/supervisor.h"
#include "tessary-core/io/environment.h"

namespace halvora_server {

// How long one supervision turn's agent may run.
inline constexpr std::chrono::seconds kTurnLimit{900};

template <class T>
using StartResult = std::expected<T, StartError>;

// The settings, with the assets written. `server_path` is the server's own
// PATH (empty when it has none); `executable` the running program's file,
// when it can be found.
// A file of `assets` that could not be written (its file system full, say)
// but already held what it should is used as it is, and named in `kept`
// with why it was not written.
StartResult<halvora::SupervisorConfig> agent_config(
    const ServerConfig& config, std::string_view server_path,
    const std::optional<std::filesystem::path>& executable,
    std::vector<std::string>* kept = nullptr);

// The supervising agent's port, and what the operator should hear about it at start.
struct Agent {
  std::shared_ptr<halvora::TessarySupervisor> port;
  std::vector<std::string> warnings;
  // The assets that could not be rewritten and are used as they are, each
  // "{path} ({why})"; told by the caller, with the rest of what a full state
  // directory keeps from being written when that is why.
  std::vector<std::string> kept;
};

// What a turn's sandbox shows of the host's, hides and lets the agent write, for the
// settings `agent_config` made: `home` is the service user's home, where the
// tool keeps files of its own; `tool` the tool's program as it was found.
halvora::SandboxLayout sandbox_layout(const ServerConfig& config,
                                      const halvora::SupervisorConfig& settings,
                                      const std::optional<std::filesystem::path>& executable,
                                      const std::optional<std::filesystem::path>& home,
                                      const std::optional<std::filesystem::path>& tool);

// The absolute paths a program may read a file at that one of its
// arguments names, as written: the word itself, the value after `=`
// (`--config=/p`, `config=/p`) or after a short option (`-c/p`, `-vc/p`),
// a `file:` address of it (`file:///p`, percent escapes read) or curl's
// `@/p`. None for a word that names no absolute path.
std::vector<std::filesystem::path> paths_in_argument(std::string_view word);

// Each name a file is reached by (halvora-tessary/sandbox.h).
using halvora::names_on_the_way;

// Said at every start where a `[[notify]]` command's words name a file the
// turn's sandbox shows (a file under /usr/local, say, or beside the skill),
// which its agent can read, naming the first; none where no word does.
std::optional<std::string> notify_files_sentence(
    const halvora::SandboxLayout& layout, const std::vector<halvora::notify::NotifyTarget>& notify);

// Said at every start whose configuration, or a file of secrets it names,
// is kept in what the sandbox shows, where it cannot hide its directory whole.
std::string shared_directory_sentence(const std::filesystem::path& file);

// Said at start when a proxy variable (`HTTPS_PROXY`, `http_proxy`, ...)
// is set for the server, which turns got before `supervisor.pass_environment`
// was read, and that names none of them: the turns' tool gets it no more.
std::optional<std::string> unpassed_proxy_sentence(const std::vector<std::string>& passed,
                                                   const tessary::Environment& environment);

// Said at every start with `supervisor.sandbox = "none"`.
extern const std::string_view kUnconfinedAgent;

// `agent_config` with this process's PATH, executable and HOME; the sandbox
// made once, or refused; then the port opened.
StartResult<Agent> agent_for(const ServerConfig& config);

// The sentence every turn would record when the agent tool is not on
// `server_path`, where its turns look for it (with this process's other
// variables); none when it is there, or the tool is not one this server knows.
std::optional<std::string> missing_agent_tool(const halvora::SupervisorConfig& settings,
                                              std::string_view server_path);

// Writes the whole file `relative` below the state directory, owner-only,
// replacing whatever held its name; gives its path. One that cannot be
// written but already holds `bytes` is used as it is, and named in `kept`.
StartResult<std::filesystem::path> materialize(const std::filesystem::path& state_dir,
                                               const std::filesystem::path& relative,
                                               std::string_view bytes,
                                               std::vector<std::string>* kept = nullptr);

// Said once at a start that kept files as they were: what could not be
// written, and what to do.
std::string kept_files_sentence(const std::filesystem::path& state_dir);

// "halvora {command}" for every operation, in catalogue order.
StartResult<std::vector<halvora::AgentCommand>> agent_commands();

// PATH led by the executable's directory, then the server's own entries; an
// empty entry, which a shell reads as the current directory, is left out.
// None when there is no executable or it has no directory.
StartResult<std::optional<halvora::EnvAssignment>> path_led_by_this_program(
    std::string_view server_path, const std::optional<std::filesystem::path>& executable);

// The skill file's directory; "." for a bare file name.
std::filesystem::path beside_the_skill(const std::filesystem::path& skill);

// "halvora context --print-id {print_id}", the braces kept for the core.
std::string context_command();

// The client a turn's agent runs as `halvora`: the one beside the running
// program. None when the running program's file cannot be read.
std::optional<std::filesystem::path> agent_program();

}  // namespace halvora_server
