// The server's one configuration file: a strict TOML document read once at
// start, checked key by key in a fixed order, the first refusal reported.
// `sign-in` reads the same file leniently for two keys only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "halvora-core/config.h"
#include "halvora-core/records/policy.h"
#include "halvora-core/turn_record.h"
#include "halvora-obico/vision.h"
#include "halvora-octoprint/config.h"
#include "halvora-server/credentials/credential.h"
#include "halvora-notify/config.h"
#include "halvora-tessary/config.h"
#include "halvora-types/log.h"
#include "halvora-vision-api/address.h"

namespace halvora_server {

// The keys a field refusal can name, in the order the checks take them.
enum class ConfigField {
  kStateDir,
  kListen,
  kOctoprintUrl,
  kOctoprintApiKey,
  kOctoprintFan,
  kSafety,
  kSupervisorHarness,
  kSupervisorModel,
  kSupervisorSkillPath,
  kSupervisorPromptTemplatePath,
  kSupervisorObservationIntervalS,
  kSupervisorSandbox,
  kSupervisorSandboxTmpMib,
  kIngressAnswerBoundMs,
  kIngressSharedSecret,
  kApiCredential,
  kApiCredentialVerifier,
  kCameraSnapshotUrl,
  kObicoUrl,
  kObicoAccessToken,
  kSpoolsPreflight,
  kSpoolsBufferPercent,
  kSpoolsBufferMinG,
  kSpoolsAnalysisWaitSeconds,
  kSupervisorMaxCostUsdPerDay,
  kSupervisorMaxTokensPerDay,
  kSupervisorAlertsPastTheBound,
  kPublicUrl,
  kNotify,
  kSupervisorTurnMemoryMib,
  kSupervisorTurnTasks,
  kCameraCredentialsFile,
  kOctoprintUnreadAfterS,
  kSupervisorAgentUser,
  kSupervisorPassEnvironment,
  kCameraPicturesMaxMib,
};

// The dotted path: "octoprint.api_key".
std::string_view field_name(ConfigField field);

namespace config {

struct ConfigError {
  // The file could not be opened, read, or is not UTF-8.
  struct Read {
    std::filesystem::path path;
    std::string reason;
    friend bool operator==(const Read&, const Read&) = default;
  };
  // Not TOML, or not this program's shape: the TOML reading's framed report.
  struct Parse {
    std::filesystem::path path;
    std::string reason;
    friend bool operator==(const Parse&, const Parse&) = default;
  };
  struct Field {
    ConfigField field;
    std::string reason;
    friend bool operator==(const Field&, const Field&) = default;
  };

  std::variant<Read, Parse, Field> cause;

  static ConfigError field(ConfigField field, std::string reason) {
    return {Field{field, std::move(reason)}};
  }

  // "the configuration file {} could not be read: {}",
  // "the configuration file {} could not be read as this program's configuration: {}",
  // "the configuration field `{}` cannot be accepted: {}".
  std::string message() const;

  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

template <class T>
using ConfigResult = std::expected<T, ConfigError>;

// The whole file as UTF-8 text.
ConfigResult<std::string> read(const std::filesystem::path& path);

// `state_dir` as written: created with its missing parents (owner-only),
// then made canonical.
ConfigResult<std::filesystem::path> state_directory(std::string_view written);

// `supervisor.harness`: present and not blank; the trimmed text.
ConfigResult<halvora::HarnessIdentity> harness_identity(const std::optional<std::string>& written);

// The install hint a missing or unreadable skill file is refused with.
extern const std::string_view kSkillHint;

// Where a path is shown: as the system spells it, malformed bytes replaced.
std::string shown(const std::filesystem::path& path);

// A start warning keeps to a line, its paths cut to fit.
using halvora::log::kWarningCharacters;
using halvora::log::naming_paths;

// Every key the file may hold, dotted ("supervisor.pass_environment"), in
// the file's order; the tables other parts read whole by their names alone
// ("safety", "notify").
std::vector<std::string> keys();

}  // namespace config

// Where a turn's agent runs: in a bubblewrap sandbox of its own, or
// unconfined, as the server's user with the server's view of the machine.
enum class AgentSandbox { kBubblewrap, kNone };

// The validated configuration.
struct ServerConfig {
  std::filesystem::path state_dir;  // canonical, existing
  boost::asio::ip::tcp::endpoint listen;
  halvora::octoprint::OctoPrintConfig octoprint;
  halvora::SafetyEnvelope safety;
  halvora::HarnessIdentity harness;
  std::optional<halvora::ModelName> model;
  std::filesystem::path skill_path;  // as written; readable when loaded
  std::optional<std::filesystem::path> prompt_template_path;
  std::chrono::seconds observation_interval{120};
  // How long every read of the printer may fail before it is recorded as
  // unread, and the notification targets told.
  std::chrono::seconds printer_unread_after{300};
  AgentSandbox sandbox = AgentSandbox::kBubblewrap;
  // What the sandbox's private /tmp holds at most, in bytes.
  std::uint64_t sandbox_tmp_bytes = std::uint64_t{64} << 20;
  // What each turn's processes may take together, where the server may give
  // each turn control groups of its own.
  halvora::TurnLimits turn_limits = {};
  std::chrono::milliseconds answer_bound{1000};
  SharedSecret shared_secret;
  std::optional<ApiCredential> credential;  // a plaintext operator credential
  std::optional<CredentialVerifier> credential_verifier;
  std::optional<halvora::WebAddress> camera_snapshot_url;
  // The camera's login, from `camera.credentials_file`; sent to that address alone.
  std::optional<halvora::obico::CameraLogin> camera_login;
  // The most the kept pictures take in the state directory; the oldest
  // looks' go first (`camera.pictures_max_mib`).
  std::uint64_t pictures_max_bytes = std::uint64_t{500} << 20;
  std::optional<halvora::obico::ObicoApi> obico;
  halvora::SpoolPolicy spools;
  // What the turns of the last 24 hours may spend; unset, nothing.
  halvora::SpendingBound spending{};
  // The address the operator reaches the server by, for the links notices carry.
  std::optional<halvora::WebAddress> public_url = std::nullopt;
  // Who is told of what: the `[[notify]]` tables in their order.
  std::vector<halvora::notify::NotifyTarget> notify = {};
  // The files besides this one that hold secrets: the camera's login, the
  // notices' tokens.
  std::vector<std::filesystem::path> secret_files = {};
  // The file `load` read, made absolute; absent when parsed from text.
  std::optional<std::filesystem::path> file = std::nullopt;
  // The user a root server's turns run their agent as, by name or numeric
  // id, as written (trimmed); looked up at start.
  std::optional<std::string> agent_user = std::nullopt;
  // The server's variables each turn's tool gets beside the locale, PATH,
  // HOME and its sign-in's (a proxy's, say), by name.
  std::vector<std::string> pass_environment = {};

  // `read`, then `parse`.
  static config::ConfigResult<ServerConfig> load(const std::filesystem::path& path);
  // The checks in their order; `path` serves the messages only.
  static config::ConfigResult<ServerConfig> parse(std::string_view text,
                                                  const std::filesystem::path& path);
};

// The keys that still hold the sample configuration's placeholders
// (`change-me-...`), in the file's order: a server started on them would
// reach no printer, and would take the sample's secrets, which anyone may
// read, for the webhook's and the operator's.
std::vector<std::string_view> untouched_placeholders(const ServerConfig& config);

// What `sign-in` reads of the server's file: every other key passed over.
struct SignInConfig {
  std::filesystem::path state_dir;
  halvora::HarnessIdentity harness;

  static config::ConfigResult<SignInConfig> load(const std::filesystem::path& path);
  static config::ConfigResult<SignInConfig> parse(std::string_view text,
                                                  const std::filesystem::path& path);
};

}  // namespace halvora_server
