/*
 * Turns the server's TOML configuration into a checked ServerConfig, or into one ConfigError that
 * says what stands in the way. The work has two stages: reader functions fill plain section
 * structs through codec's record shapes, then check() passes those structs to one function per
 * concern and assembles the parts they return. The first refusal ends the work. Errors of the
 * reading stage go through report(), which holds back lines that may carry a secret. SignInConfig
 * takes the same road with a narrower view of the file. Checking touches the disk as well: it
 * creates the state directory and reads files that the configuration names.
 */
#include "halvora-server/start/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <system_error>

#include "codec/refusal.h"
#include "codec/source.h"
#include "codec/toml.h"
#include "codec/utf8.h"
#include "halvora-server/start/private_files.h"
#include "halvora-tessary/prompt.h"

namespace halvora_server {
namespace {

using config::ConfigError;
using config::ConfigResult;
using F = ConfigField;

constexpr std::string_view kNoValue = "the configuration file carries no value for it";
constexpr std::string_view kEmpty = "it is empty, and an empty value names nothing";

// The returned std::unexpected converts to any ConfigResult<T>, so one helper serves checks that
// return quite different values.
std::unexpected<ConfigError> refuse(ConfigField field, std::string reason) {
  return std::unexpected(ConfigError::field(field, std::move(reason)));
}

// --- The document as the TOML reading gives it, before any check. ---

struct OctoprintSection {
  // An absent key stays distinct from an empty string here, because named() gives a different
  // reason for the two.
  std::optional<std::string> url, api_key;
  // The default is kept as text and goes through fan_mode() like a written value, so there is one
  // place where the word is interpreted.
  std::string fan = "commandable";
  // In seconds; check_printer() accepts 1 to 86400.
  std::uint64_t unread_after_s = 300;
};
struct SupervisorSection {
  // Optional strings with no default: check_supervisor() decides which of them must be there and
  // which may stay absent.
  std::optional<std::string> harness, model, skill_path, prompt_template_path;
  std::uint64_t observation_interval_s = 120;
  std::optional<std::string> sandbox;
  // In MiB, and still so after check_supervisor(); check() shifts it left by 20, so 64 becomes
  // 67108864 bytes.
  std::uint64_t sandbox_tmp_mib = 64;
  // An absent bound means that day's spending is not bounded; zero does not mean that and is
  // refused.
  std::optional<double> max_cost_usd_per_day;
  std::optional<std::uint64_t> max_tokens_per_day;
  bool alerts_past_the_bound = true;
  // The default comes from TurnLimits in bytes and is shifted down to MiB; check_turns() shifts it
  // back up. A default that is not a whole number of MiB would lose its remainder on that round
  // trip.
  std::uint64_t turn_memory_mib = halvora::TurnLimits{}.memory_bytes >> 20;
  std::uint64_t turn_tasks = halvora::TurnLimits{}.tasks;
  std::optional<std::string> agent_user;
  // No optional is needed: an absent key and an empty list both pass no variable on.
  std::vector<std::string> pass_environment;
};
struct IngressSection {
  std::optional<std::string> shared_secret;
  // In milliseconds; check_access() accepts 1 to 4999.
  std::uint64_t answer_bound_ms = 1000;
};
struct ApiSection {
  std::optional<std::string> credential, credential_verifier;
};
struct CameraSection {
  std::optional<std::string> snapshot_url, credentials_file;
  std::uint64_t pictures_max_mib = 500;
};
struct ObicoSection {
  // The two go together: obico_api() accepts both or neither.
  std::optional<std::string> url, access_token;
};
struct SpoolsSection {
  std::optional<std::string> preflight;
  // Where a key of this section is absent, spool_policy() leaves the value that a default
  // SpoolPolicy has, so no default is repeated here.
  std::optional<double> buffer_percent, buffer_min_g;
  // Signed, so that a negative number gets through the reading and spool_policy() can refuse it by
  // field name.
  std::optional<std::int64_t> analysis_wait_seconds;
};
// The sections that are plain members keep their defaults when their table is missing. What is
// required then shows up as a refusal of one key, such as octoprint.url, and not of the table.
struct ConfigFile {
  std::optional<std::string> state_dir, listen;
  OctoprintSection octoprint;
  // Optional because an envelope has no default: check() refuses a file without one.
  std::optional<halvora::SafetyEnvelope> safety;
  SupervisorSection supervisor;
  IngressSection ingress;
  ApiSection api;
  CameraSection camera;
  ObicoSection obico;
  SpoolsSection spools;
  std::optional<std::string> public_url;
  std::vector<halvora::notify::NotifyTable> notify;
};

using codec::Field;
using codec::Presence;
// The field tables here mark their keys optional even where the server needs them. A missing key
// thus passes the reading and is refused in check(), which can name the field and add a hint.
constexpr Presence kOpt = Presence::kOptional;

// The order is a contract with read_file(): the number its callback gets is the position in this
// table, so "safety" is 3 and "notify", at 11, falls to the default arm. A key put in the middle
// shifts the numbers after it, and the switch has to move with it.
constexpr Field kFileFields[] = {{"state_dir", kOpt}, {"listen", kOpt},     {"octoprint", kOpt},
                                 {"safety", kOpt},    {"supervisor", kOpt}, {"ingress", kOpt},
                                 {"api", kOpt},       {"camera", kOpt},     {"obico", kOpt},
                                 {"spools", kOpt},    {"public_url", kOpt}, {"notify", kOpt}};
constexpr Field kOctoprintFields[] = {
    {"url", kOpt}, {"api_key", kOpt}, {"fan", kOpt}, {"unread_after_s", kOpt}};
// Positions match the switch in read_supervisor(). The last key, at 13, is served by the default
// arm, so a key appended after it needs that arm turned into a numbered case first.
constexpr Field kSupervisorFields[] = {{"harness", kOpt},
                                       {"model", kOpt},
                                       {"skill_path", kOpt},
                                       {"prompt_template_path", kOpt},
                                       {"observation_interval_s", kOpt},
                                       {"sandbox", kOpt},
                                       {"sandbox_tmp_mib", kOpt},
                                       {"max_cost_usd_per_day", kOpt},
                                       {"max_tokens_per_day", kOpt},
                                       {"alerts_past_the_bound", kOpt},
                                       {"turn_memory_mib", kOpt},
                                       {"turn_tasks", kOpt},
                                       {"agent_user", kOpt},
                                       {"pass_environment", kOpt}};
// With two keys, read_ingress() tests for position 0 and takes anything else as the second; a
// third key would need a real switch.
constexpr Field kIngressFields[] = {{"shared_secret", kOpt}, {"answer_bound_ms", kOpt}};
constexpr Field kApiFields[] = {{"credential", kOpt}, {"credential_verifier", kOpt}};
constexpr Field kCameraFields[] = {
    {"snapshot_url", kOpt}, {"credentials_file", kOpt}, {"pictures_max_mib", kOpt}};
constexpr Field kObicoFields[] = {{"url", kOpt}, {"access_token", kOpt}};
constexpr Field kSpoolsFields[] = {{"preflight", kOpt},
                                   {"buffer_percent", kOpt},
                                   {"buffer_min_g", kOpt},
                                   {"analysis_wait_seconds", kOpt}};

// The sections this file's reading knows key by key.
constexpr std::pair<std::string_view, std::span<const Field>> kSections[] = {
    {"octoprint", kOctoprintFields}, {"supervisor", kSupervisorFields},
    {"ingress", kIngressFields},     {"api", kApiFields},
    {"camera", kCameraFields},       {"obico", kObicoFields},
    {"spools", kSpoolsFields}};

// This shape and the section shapes after it leave out the third argument that the sign-in shapes
// pass, so a key outside the table is refused; report() has a branch of its own for that refusal.
constexpr codec::RecordShape kFileShape{"struct ConfigFile", kFileFields};
constexpr codec::RecordShape kOctoprintShape{"struct OctoprintSection", kOctoprintFields};
constexpr codec::RecordShape kSupervisorShape{"struct SupervisorSection", kSupervisorFields};
constexpr codec::RecordShape kIngressShape{"struct IngressSection", kIngressFields};
constexpr codec::RecordShape kApiShape{"struct ApiSection", kApiFields};
constexpr codec::RecordShape kCameraShape{"struct CameraSection", kCameraFields};
constexpr codec::RecordShape kObicoShape{"struct ObicoSection", kObicoFields};
constexpr codec::RecordShape kSpoolsShape{"struct SpoolsSection", kSpoolsFields};

// A template because the target may be a plain std::string, as the fan is, or an optional one, as
// most text keys are.
template <class T>
codec::Status text(T& slot, codec::Source& value) {
  return codec::assign(slot, value.string());
}

// The readers store what is written and judge nothing beyond its type; ranges and allowed words
// are left to the checks.
codec::Status read_octoprint(OctoprintSection& s, codec::Source& source) {
  return source.record(kOctoprintShape, [&](std::size_t field, codec::Source& v) {
    switch (field) {
      case 0: return text(s.url, v);
      case 1: return text(s.api_key, v);
      case 2: return text(s.fan, v);
      default: return codec::assign(s.unread_after_s, v.u64());
    }
  });
}

codec::Status read_supervisor(SupervisorSection& s, codec::Source& source) {
  return source.record(kSupervisorShape, [&](std::size_t field, codec::Source& v) {
    switch (field) {
      case 0: return text(s.harness, v);
      case 1: return text(s.model, v);
      case 2: return text(s.skill_path, v);
      case 3: return text(s.prompt_template_path, v);
      case 4: return codec::assign(s.observation_interval_s, v.u64());
      case 5: return text(s.sandbox, v);
      case 6: return codec::assign(s.sandbox_tmp_mib, v.u64());
      case 7: return codec::assign(s.max_cost_usd_per_day, v.f64());
      case 8: return codec::assign(s.max_tokens_per_day, v.u64());
      case 9: return codec::assign(s.alerts_past_the_bound, v.boolean());
      case 10: return codec::assign(s.turn_memory_mib, v.u64());
      case 11: return codec::assign(s.turn_tasks, v.u64());
      case 12: return text(s.agent_user, v);
      default:
        return v.seq([&](std::size_t, codec::Source& element) -> codec::Status {
          // An element that is not a string ends the reading here with codec's own error. Whether
          // a string can be a variable's name is asked later, in check_turns().
          auto name = element.string();
          if (!name) return std::unexpected(std::move(name.error()));
          s.pass_environment.push_back(std::move(*name));
          return {};
        });
    }
  });
}

codec::Status read_ingress(IngressSection& s, codec::Source& source) {
  return source.record(kIngressShape, [&](std::size_t field, codec::Source& v) {
    if (field == 0) return text(s.shared_secret, v);
    return codec::assign(s.answer_bound_ms, v.u64());
  });
}

codec::Status read_api(ApiSection& s, codec::Source& source) {
  return source.record(kApiShape, [&](std::size_t field, codec::Source& v) {
    return field == 0 ? text(s.credential, v) : text(s.credential_verifier, v);
  });
}

codec::Status read_camera(CameraSection& s, codec::Source& source) {
  return source.record(kCameraShape, [&](std::size_t field, codec::Source& v) {
    switch (field) {
      case 0: return text(s.snapshot_url, v);
      case 1: return text(s.credentials_file, v);
      default: return codec::assign(s.pictures_max_mib, v.u64());
    }
  });
}

codec::Status read_obico(ObicoSection& s, codec::Source& source) {
  return source.record(kObicoShape, [&](std::size_t field, codec::Source& v) {
    return field == 0 ? text(s.url, v) : text(s.access_token, v);
  });
}

codec::Status read_spools(SpoolsSection& s, codec::Source& source) {
  return source.record(kSpoolsShape, [&](std::size_t field, codec::Source& v) {
    switch (field) {
      case 0: return text(s.preflight, v);
      case 1: return codec::assign(s.buffer_percent, v.f64());
      case 2: return codec::assign(s.buffer_min_g, v.f64());
      default: return codec::assign(s.analysis_wait_seconds, v.i64());
    }
  });
}

// Walks the top level and hands a section's table to that section's reader. A failure anywhere
// below comes back as this record's error, and the half-filled file is dropped.
codec::Read<ConfigFile> read_file(codec::Source& source) {
  ConfigFile file;
  auto done = source.record(kFileShape, [&](std::size_t field, codec::Source& v) -> codec::Status {
    switch (field) {
      case 0: return text(file.state_dir, v);
      case 1: return text(file.listen, v);
      case 2: return read_octoprint(file.octoprint, v);
      // The envelope reads its own keys, which is why "safety" has no entry in kSections and
      // appears in keys() as a single name.
      case 3: return codec::assign(file.safety, halvora::SafetyEnvelope::read(v));
      case 4: return read_supervisor(file.supervisor, v);
      case 5: return read_ingress(file.ingress, v);
      case 6: return read_api(file.api, v);
      case 7: return read_camera(file.camera, v);
      case 8: return read_obico(file.obico, v);
      case 9: return read_spools(file.spools, v);
      case 10: return text(file.public_url, v);
      default:
        return v.seq([&](std::size_t, codec::Source& table) {
          // The new element is filled in place, so a table that fails halfway leaves a partial
          // entry in the vector; it goes away with the file when the error is returned.
          return halvora::notify::read_notify_table(file.notify.emplace_back(), table);
        });
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return file;
}

// --- The sign-in view: two keys, everything else passed over. ---

struct SignInFile {
  std::optional<std::string> state_dir;
  std::optional<std::string> harness;
};

// Position 0 is handled by name in read_sign_in() and the other one is taken to be the supervisor
// table.
constexpr Field kSignInFields[] = {{"state_dir", kOpt}, {"supervisor", kOpt}};
constexpr Field kSignInSupervisorFields[] = {{"harness", kOpt}};
// The trailing true lets keys outside the table pass, without which an ordinary server
// configuration would be refused at its first other key, such as "listen".
constexpr codec::RecordShape kSignInShape{"struct SignInFile", kSignInFields, true};
constexpr codec::RecordShape kSignInSupervisorShape{"struct SignInSupervisor",
                                                    kSignInSupervisorFields, true};

// Reads the supervisor table through a nested record of one key, so the inner callback has no need
// of its position. Missing keys stay empty and are refused in SignInConfig::parse().
codec::Read<SignInFile> read_sign_in(codec::Source& source) {
  SignInFile file;
  auto done = source.record(kSignInShape, [&](std::size_t field, codec::Source& v) -> codec::Status {
    if (field == 0) return text(file.state_dir, v);
    return v.record(kSignInSupervisorShape,
                    [&](std::size_t, codec::Source& h) { return text(file.harness, h); });
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return file;
}

// --- The checks. ---

// The named-value rule: present, and not blank once trimmed.
ConfigResult<std::string> named(ConfigField field, const std::optional<std::string>& value) {
  // Absent and blank get separate reasons, so the operator can tell a forgotten key from one left
  // empty.
  if (!value) return refuse(field, std::string(kNoValue));
  const std::string_view trimmed = codec::trim_unicode_space(*value);
  if (trimmed.empty()) return refuse(field, std::string(kEmpty));
  // The trimmed view points into the caller's string, so the result is a copy that owns its text:
  // "  abc " gives "abc".
  return std::string(trimmed);
}

// The whole file as text, or why not.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  return halvora::read_prose_file(path);
}

// Accepts a numeric IPv4 address as `host:port` or a numeric IPv6 address as `[host]:port`. Host
// names are not resolved: "localhost:80" splits well enough but fails when the host is parsed as
// an address.
ConfigResult<boost::asio::ip::tcp::endpoint> listen_address(const std::optional<std::string>& value) {
  if (!value) return refuse(F::kListen, std::string(kNoValue));
  // The steps below that can fail share one sentence, which quotes the value as it was written and
  // not as trimmed.
  auto refused = [&] {
    return refuse(F::kListen, fmt::format("{} is no address to listen on: invalid socket address syntax",
                                          codec::quote_literal(*value)));
  };
  const std::string_view text = codec::trim_unicode_space(*value);
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    // For "[::1]:8080" the "]:" is found at 4, so the host is the 3 characters from 1, "::1", and
    // the port text starts at 6.
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return refused();
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // The first colon divides the text. An IPv6 address without brackets, such as "::1:80",
    // therefore gives an empty host and the port text ":1:80", which the digit test refuses.
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return refused();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // This guards std::stoul, which throws on text without digits and on numbers too large for it,
  // and would also take a sign. Five digits give at most 99999, so the range test below can work
  // on a plain number. Leading zeros pass: "00080" is port 80.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; })) {
    return refused();
  }
  const unsigned long port = std::stoul(std::string(port_text));
  // Without this the cast to 16 bits would wrap, and 65536 would become port 0. A written 0
  // passes.
  if (port > 65535) return refused();
  boost::system::error_code error;
  const std::string host_text(host);
  boost::asio::ip::address address;
  // The brackets choose the parser, so an IPv4 address inside brackets is refused, not accepted by
  // the other parser.
  if (text.starts_with('[')) {
    address = boost::asio::ip::make_address_v6(host_text, error);
  } else {
    address = boost::asio::ip::make_address_v4(host_text, error);
  }
  if (error) return refused();
  return boost::asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

// The words are matched exactly after trimming, so "Absent" is refused. The refusal quotes the
// untrimmed value.
ConfigResult<halvora::octoprint::FanMode> fan_mode(const std::string& value) {
  const std::string_view trimmed = codec::trim_unicode_space(value);
  if (trimmed == "commandable") return halvora::octoprint::FanMode::kCommandable;
  if (trimmed == "absent") return halvora::octoprint::FanMode::kAbsent;
  return refuse(F::kOctoprintFan,
                fmt::format("{} is not one of commandable or absent", codec::quote_literal(value)));
}

ConfigResult<std::filesystem::path> readable(ConfigField field, const std::string& path,
                                             std::string_view hint) {
  // The content is read whole and then dropped: the read itself is the test, made at start so that
  // a bad path is not first found in the middle of a turn. The path is returned as written.
  auto content = read_text(path);
  if (content) return std::filesystem::path(path);
  if (hint.empty()) return refuse(field, fmt::format("{} cannot be read: {}", path, content.error()));
  return refuse(field, fmt::format("{} cannot be read: {}; {}", path, content.error(), hint));
}

ConfigResult<halvora::SpoolPolicy> spool_policy(const SpoolsSection& s) {
  // Starts from the policy's own defaults; a key that is written replaces one of them.
  halvora::SpoolPolicy policy;
  if (s.preflight) {
    // The word is compared without trimming, so " warn" is refused.
    if (*s.preflight == "refuse") {
      policy.preflight = halvora::PreflightMode::kRefuse;
    } else if (*s.preflight == "warn") {
      policy.preflight = halvora::PreflightMode::kWarn;
    } else if (*s.preflight == "off") {
      policy.preflight = halvora::PreflightMode::kOff;
    } else {
      return refuse(F::kSpoolsPreflight, "the spool check is one of `refuse`, `warn` or `off`");
    }
  }
  // Negative zero is a margin of nothing; NaN fails the comparison.
  auto margin = [](double v) { return std::isfinite(v) && v >= 0.0; };
  constexpr std::string_view kMargin =
      "a margin is a figure at or above zero; a negative one asks a spool for less than the print "
      "needs";
  if (s.buffer_percent) {
    // Infinities and NaN are refused here with the same sentence as negative figures. Zero passes
    // and asks for no margin.
    if (!margin(*s.buffer_percent)) return refuse(F::kSpoolsBufferPercent, std::string(kMargin));
    policy.buffer_percent = *s.buffer_percent;
  }
  if (s.buffer_min_g) {
    if (!margin(*s.buffer_min_g)) return refuse(F::kSpoolsBufferMinG, std::string(kMargin));
    policy.buffer_min_g = *s.buffer_min_g;
  }
  if (s.analysis_wait_seconds) {
    if (*s.analysis_wait_seconds < 0) {
      return refuse(F::kSpoolsAnalysisWaitSeconds, "a wait is a number of seconds at or above zero");
    }
    // The cast cannot wrap, since negative values were refused just above.
    policy.analysis_wait_seconds = static_cast<std::uint64_t>(*s.analysis_wait_seconds);
  }
  return policy;
}

ConfigResult<std::optional<halvora::obico::ObicoApi>> obico_api(const ObicoSection& s) {
  // Neither key means the server works without Obico, which is a valid result and not an error.
  // With one key given, the refusals below name the one that is missing.
  if (!s.url && !s.access_token) return std::nullopt;
  if (!s.url) return refuse(F::kObicoUrl, "it is required when obico.access_token is given");
  if (!s.access_token) {
    return refuse(F::kObicoAccessToken, "it is required when obico.url is given");
  }
  // The address is judged before the token, so if both are bad the address is the one reported.
  auto url = halvora::WebAddress::make(*s.url);
  if (!url) return refuse(F::kObicoUrl, url.error().message());
  auto token = halvora::obico::AccessToken::make(*s.access_token);
  if (!token) return refuse(F::kObicoAccessToken, token.error().message());
  return halvora::obico::ObicoApi{std::move(*url), std::move(*token)};
}

// The camera's login, from the file that holds it alone: a secret the
// configuration names rather than holds, kept out of every address.
ConfigResult<std::optional<halvora::obico::CameraLogin>> camera_login(const CameraSection& s) {
  if (!s.credentials_file) return std::nullopt;
  const std::string& path = *s.credentials_file;
  // Tested before the file is opened, so a login without a camera is refused even when its file is
  // in good order.
  if (!s.snapshot_url) {
    return refuse(F::kCameraCredentialsFile,
                  "it is given without `camera.snapshot_url`, the camera's address it is for");
  }
  constexpr std::string_view kHolds =
      "it holds the camera's user and password alone, as `user:password` on one line";
  // Reading comes before the permission test, so a missing or unreadable file is reported with its
  // own cause.
  auto text = halvora::read_prose_file(path);
  if (!text) {
    return refuse(F::kCameraCredentialsFile,
                  fmt::format("the file {} cannot be read: {}; {}, readable by the server's user",
                              path, text.error(), kHolds));
  }
  struct stat info {};
  // S_IROTH is the read bit for other users, 0004. Mode 0644 has it and is refused; 0640 and 0600
  // do not and pass. stat() follows symbolic links, so the mode judged is that of the file behind
  // the link.
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0) {
    return refuse(F::kCameraCredentialsFile,
                  fmt::format("every user of this host may read the file {}; make it readable by "
                              "the server's user alone (`chmod 600`) or its group (`chmod 640`)",
                              path));
  }
  auto login = halvora::obico::CameraLogin::make(*text);
  if (!login) {
    return refuse(F::kCameraCredentialsFile,
                  fmt::format("the file {} cannot be used: {}; {}", path, login.error().message(),
                              kHolds));
  }
  // The login is wrapped into the optional of the return type; an empty optional, as returned
  // above, means that the camera needs no login.
  return std::move(*login);
}

template <class T>
std::unexpected<ConfigError> failed(ConfigResult<T>& result) {
  // Carries an error from a result of one type to a result of another. The caller must have found
  // the result to be failed, as error() on a result with a value is undefined; the error is moved
  // out, so the result is spent afterwards.
  return std::unexpected(std::move(result.error()));
}

// The most MiB a count of bytes can hold.
constexpr std::uint64_t kMostMib = std::numeric_limits<std::uint64_t>::max() >> 20;

// The printer's address and key, its fan, and how long it may go unread.
struct PrinterPart {
  halvora::octoprint::OctoPrintConfig octoprint;
  std::chrono::seconds unread_after;
};

// The fan word is checked before the address and the key, so with several mistakes in the section
// it is reported first.
ConfigResult<PrinterPart> check_printer(const OctoprintSection& section) {
  auto fan = fan_mode(section.fan);
  if (!fan) return failed(fan);
  auto url = named(F::kOctoprintUrl, section.url);
  if (!url) return failed(url);
  auto api_key = named(F::kOctoprintApiKey, section.api_key);
  if (!api_key) return failed(api_key);
  auto octoprint = halvora::octoprint::OctoPrintConfig::make(*url, *api_key);
  if (!octoprint) {
    // make() takes address and key together and returns one kind of error, so the error itself is
    // asked which of the two it concerns, to name the right field.
    return refuse(octoprint.error().about_api_key() ? F::kOctoprintApiKey : F::kOctoprintUrl,
                  octoprint.error().message());
  }
  // make() takes just the address and the key, so the fan mode is set on the finished object.
  octoprint->fan = *fan;
  const std::uint64_t unread_after_s = section.unread_after_s;
  // A day is more than anyone waits to hear of it; the bound keeps the
  // seconds within what an instant can be moved by.
  constexpr std::uint64_t kMostUnreadAfterS = 86'400;
  // 1 and 86400 are accepted, 0 and 86401 refused. The test comes before the conversion to
  // std::chrono::seconds, whose signed count could not hold the largest unsigned values.
  if (unread_after_s == 0 || unread_after_s > kMostUnreadAfterS) {
    return refuse(F::kOctoprintUnreadAfterS,
                  fmt::format("{} seconds is no time the printer may go unread before it is "
                              "recorded and told: give it between 1 and {} (a day)",
                              unread_after_s, kMostUnreadAfterS));
  }
  return PrinterPart{std::move(*octoprint), std::chrono::seconds(unread_after_s)};
}

// The agent a turn runs, what it is given, how often prints are observed,
// its sandbox, and what a day's turns may spend.
struct SupervisorPart {
  halvora::HarnessIdentity harness;
  std::optional<halvora::ModelName> model;
  std::filesystem::path skill_path;
  std::optional<std::filesystem::path> prompt_template_path;
  std::chrono::seconds observation_interval;
  AgentSandbox sandbox;
  // Still in MiB, unlike the matching field of ServerConfig; check() does the conversion.
  std::uint64_t sandbox_tmp_mib;
  halvora::SpendingBound spending;
};

// Takes the section as const because check() gives the same section to check_turns() afterwards.
// Nothing may be moved out of it here.
ConfigResult<SupervisorPart> check_supervisor(const SupervisorSection& section) {
  auto harness = config::harness_identity(section.harness);
  if (!harness) return failed(harness);
  // A harness may have a valid identity and still not be one that takes turns. This second
  // question is asked for the server alone; SignInConfig::parse() stops after harness_identity().
  if (auto takes = halvora::takes_turns(*harness); !takes) {
    return refuse(F::kSupervisorHarness, takes.error().message());
  }
  std::optional<halvora::ModelName> model;
  // An absent model stays empty in the result, while a blank one is refused; the two are not
  // treated alike.
  if (section.model) {
    auto trimmed = named(F::kSupervisorModel, section.model);
    if (!trimmed) return failed(trimmed);
    auto made = halvora::ModelName::make(*trimmed);
    if (!made) return refuse(F::kSupervisorModel, made.error().message());
    model = std::move(*made);
  }
  // Tested here and not through named(), so that the refusal can add how a skill is installed. The
  // path is then used as written, without trimming.
  if (!section.skill_path) {
    return refuse(F::kSupervisorSkillPath,
                  fmt::format("{}, and this program carries no skill of its own: {}", kNoValue,
                              config::kSkillHint));
  }
  auto skill = readable(F::kSupervisorSkillPath, *section.skill_path, config::kSkillHint);
  if (!skill) return failed(skill);
  std::optional<std::filesystem::path> prompt;
  if (section.prompt_template_path) {
    // The empty hint makes readable() end its sentence after the cause.
    auto read = readable(F::kSupervisorPromptTemplatePath, *section.prompt_template_path, {});
    if (!read) return failed(read);
    prompt = std::move(*read);
  }
  if (section.observation_interval_s == 0) {
    return refuse(F::kSupervisorObservationIntervalS,
                  "an interval of zero seconds observes a print again the moment its last turn "
                  "returns, which is a turn that never ends");
  }
  // The written number is unsigned but the count of std::chrono::seconds is signed. Without the
  // cap a huge value would turn negative in the cast; with it the value becomes the longest
  // interval the type holds. An ordinary 120 is unchanged.
  const auto interval = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(section.observation_interval_s,
                              static_cast<std::uint64_t>(std::chrono::seconds::max().count()))));
  // The confined choice is the starting point, kept when the key is absent or says "bubblewrap".
  // The exact word "none" is what turns it off; any other word is refused, so a misspelling cannot
  // remove the sandbox.
  AgentSandbox sandbox = AgentSandbox::kBubblewrap;
  if (section.sandbox) {
    const std::string_view written = codec::trim_unicode_space(*section.sandbox);
    if (written == "none") {
      sandbox = AgentSandbox::kNone;
    } else if (written != "bubblewrap") {
      return refuse(F::kSupervisorSandbox,
                    fmt::format("{} is not one of `bubblewrap` (every turn's agent in a sandbox "
                                "of its own) or `none` (the agent unconfined)",
                                codec::quote_literal(*section.sandbox)));
    }
  }
  // The size is checked whatever the sandbox choice was, so a bad size is refused even alongside
  // "none".
  const std::uint64_t tmp_mib = section.sandbox_tmp_mib;
  if (tmp_mib == 0) {
    return refuse(F::kSupervisorSandboxTmpMib,
                  "a size of zero is no bound at all to the file system that a turn's /tmp is, "
                  "which would let the agent fill the host's memory");
  }
  // check() later shifts this left by 20. The limit is 17592186044415, which is 2^44 - 1; one more
  // would shift to 2^64, which wraps to 0, the very size refused above.
  if (tmp_mib > kMostMib) {
    return refuse(F::kSupervisorSandboxTmpMib,
                  fmt::format("{} MiB is more bytes than this program can count; a turn's /tmp "
                              "is at most {} MiB",
                              tmp_mib, kMostMib));
  }

  const SupervisorSection& spend = section;
  // The comparison alone would refuse NaN, zero and negative amounts; isfinite() is there for
  // infinity, which is above zero.
  if (spend.max_cost_usd_per_day &&
      !(std::isfinite(*spend.max_cost_usd_per_day) && *spend.max_cost_usd_per_day > 0)) {
    return refuse(F::kSupervisorMaxCostUsdPerDay,
                  "a bound on what the turns of a day cost is an amount of US dollars above "
                  "zero, such as 5.0; leave the key out to bound nothing");
  }
  if (spend.max_tokens_per_day && *spend.max_tokens_per_day == 0) {
    return refuse(F::kSupervisorMaxTokensPerDay,
                  "a bound of zero tokens a day would start no turn at all; give a number above "
                  "zero, or leave the key out to bound nothing");
  }
  // The flag has no check of its own, since both of its values are acceptable.
  const halvora::SpendingBound spending{.max_cost_usd_per_day = spend.max_cost_usd_per_day,
                                        .max_tokens_per_day = spend.max_tokens_per_day,
                                        .alerts_past_the_bound = spend.alerts_past_the_bound};
  return SupervisorPart{
      .harness = std::move(*harness),
      .model = std::move(model),
      .skill_path = std::move(*skill),
      .prompt_template_path = std::move(prompt),
      .observation_interval = interval,
      .sandbox = sandbox,
      .sandbox_tmp_mib = tmp_mib,
      .spending = spending,
  };
}

// Who may speak to the server: Obico's alerts, and the operator.
struct AccessPart {
  std::chrono::milliseconds answer_bound;
  SharedSecret shared_secret;
  std::optional<ApiCredential> credential;
  std::optional<CredentialVerifier> credential_verifier;
};

// Both sections come by non-const reference because the shared secret and the credential are moved
// out of them. Nothing may read those two strings after this call; the checks that follow it in
// check() use other sections.
ConfigResult<AccessPart> check_access(IngressSection& ingress, ApiSection& api) {
  const std::uint64_t bound = ingress.answer_bound_ms;
  if (bound == 0) {
    return refuse(F::kIngressAnswerBoundMs,
                  "a bound of zero is an ingress that has run out of time before it starts");
  }
  // The bound must be strictly below the limit: 4999 passes and 5000 is refused.
  if (bound >= 5000) {
    return refuse(F::kIngressAnswerBoundMs,
                  fmt::format("{}ms is not below the {}ms Obico posts under, so an alert answered "
                              "at that bound is one Obico has already abandoned \u2014 and its "
                              "posting does not retry",
                              bound, 5000));
  }

  // Not passed through named(): the secret reaches SharedSecret::make() exactly as written, with
  // any spaces around it, and make() decides what is acceptable.
  if (!ingress.shared_secret) return refuse(F::kIngressSharedSecret, std::string(kNoValue));
  auto secret = SharedSecret::make(std::move(*ingress.shared_secret));
  if (!secret) return refuse(F::kIngressSharedSecret, secret.error().reason);

  std::optional<ApiCredential> credential;
  // The credential and the verifier below are both optional and are checked independently; this
  // function neither requires one nor compares the two.
  if (api.credential) {
    auto made = ApiCredential::make(std::move(*api.credential));
    if (!made) return refuse(F::kApiCredential, made.error().reason);
    credential = std::move(*made);
  }
  std::optional<CredentialVerifier> verifier;
  if (api.credential_verifier) {
    auto read = CredentialVerifier::read(*api.credential_verifier);
    if (!read) return refuse(F::kApiCredentialVerifier, read.error().reason);
    verifier = *read;
  }
  return AccessPart{
      .answer_bound = std::chrono::milliseconds(bound),
      .shared_secret = std::move(*secret),
      .credential = std::move(credential),
      .credential_verifier = verifier,
  };
}

// The peers besides the printer: the camera, Obico, the spools' check, the
// operator's address, and who is told of what.
struct PeersPart {
  std::optional<halvora::WebAddress> camera_snapshot_url;
  std::optional<halvora::obico::CameraLogin> camera_login;
  // In bytes, while the configuration gives MiB.
  std::uint64_t pictures_max_bytes = 0;
  std::vector<std::filesystem::path> secret_files;
  std::optional<halvora::obico::ObicoApi> obico;
  halvora::SpoolPolicy spools;
  std::optional<halvora::WebAddress> public_url;
  std::vector<halvora::notify::NotifyTarget> notify;
};

// Takes the whole file because it needs several sections and two top-level keys. It reads and
// copies, so it can run after check_access() has emptied the secrets of other sections.
ConfigResult<PeersPart> check_peers(const ConfigFile& file) {
  std::optional<halvora::WebAddress> camera;
  if (file.camera.snapshot_url) {
    auto made = halvora::WebAddress::make(*file.camera.snapshot_url);
    // An address that carries a user and password gets a longer refusal, which tells the operator
    // where a login belongs instead. It must come before the general refusal below, which would
    // match it too.
    if (!made && made.error() == halvora::kUserInformation) {
      return refuse(F::kCameraSnapshotUrl,
                    made.error().message() +
                        ": give the camera's snapshot address without them, and where the camera "
                        "needs a login, write its `user:password` in a file only the server's "
                        "user may read and name that file in `camera.credentials_file`");
    }
    if (!made) return refuse(F::kCameraSnapshotUrl, made.error().message());
    camera = std::move(*made);
  }
  // Called even without a snapshot address, because camera_login() also refuses a credentials file
  // that has no camera to go with it.
  auto login = camera_login(file.camera);
  if (!login) return failed(login);
  // Below a few pictures, an open print's own would outgrow it at once.
  constexpr std::uint64_t kMostPicturesMib = std::uint64_t{1} << 20;
  // The upper limit is 1048576 MiB, which is 2^40 bytes, so the shift to bytes at the end of this
  // function cannot overflow.
  if (file.camera.pictures_max_mib < 10 || file.camera.pictures_max_mib > kMostPicturesMib) {
    return refuse(F::kCameraPicturesMaxMib,
                  fmt::format("{} is outside 10 to {}: give the mebibytes the kept pictures may "
                              "take in the state directory",
                              file.camera.pictures_max_mib, kMostPicturesMib));
  }
  // The files that hold secrets, which no turn's agent may read.
  std::vector<std::filesystem::path> secret_files;
  // Paths are collected as they were written, without being opened or resolved here.
  if (file.camera.credentials_file) secret_files.emplace_back(*file.camera.credentials_file);
  for (const halvora::notify::NotifyTable& table : file.notify) {
    if (table.token_file) secret_files.emplace_back(*table.token_file);
  }
  // An empty optional inside a successful result means that Obico is not configured; the test on
  // the next line is about failure, not absence.
  auto obico = obico_api(file.obico);
  if (!obico) return failed(obico);
  auto spools = spool_policy(file.spools);
  if (!spools) return failed(spools);
  std::optional<halvora::WebAddress> public_url;
  if (file.public_url) {
    auto made = halvora::WebAddress::make(*file.public_url);
    if (!made) return refuse(F::kPublicUrl, made.error().message());
    public_url = std::move(*made);
  }
  // getenv() returns null when the variable is unset, and a string must not be built from null, so
  // an unset PATH is passed on as an empty one.
  const char* path_var = std::getenv("PATH");
  auto notify = halvora::notify::notify_targets(file.notify, path_var ? path_var : "");
  // The error is already a finished sentence, and it is reported under the single field "notify"
  // whichever table it came from.
  if (!notify) return refuse(F::kNotify, std::move(notify.error()));
  return PeersPart{
      .camera_snapshot_url = std::move(camera),
      .camera_login = std::move(*login),
      .pictures_max_bytes = file.camera.pictures_max_mib << 20,
      .secret_files = std::move(secret_files),
      .obico = std::move(*obico),
      .spools = *spools,
      .public_url = std::move(public_url),
      .notify = std::move(*notify),
  };
}

// What each turn's processes may take, and the user a root server runs them as.
struct TurnPart {
  halvora::TurnLimits limits;
  std::optional<std::string> agent_user;
  std::vector<std::string> pass_environment;
};

ConfigResult<TurnPart> check_turns(const SupervisorSection& section) {
  const std::uint64_t turn_mib = section.turn_memory_mib;
  // Below this, no agent tool starts at all.
  constexpr std::uint64_t kLeastTurnMib = 64;
  // The lower limit is 64 MiB, or 67108864 bytes. The upper one keeps the shift to bytes in the
  // return statement from wrapping.
  if (turn_mib < kLeastTurnMib || turn_mib > kMostMib) {
    return refuse(F::kSupervisorTurnMemoryMib,
                  fmt::format("{} MiB is no memory bound a turn can run in: give it between {} "
                              "and {} MiB (an agent tool takes a few hundred)",
                              turn_mib, kLeastTurnMib, kMostMib));
  }
  const std::uint64_t turn_tasks = section.turn_tasks;
  // The tool, its threads and the `halvora` commands it runs.
  constexpr std::uint64_t kLeastTurnTasks = 32;
  // Both ends are accepted: 32 passes and 31 does not, and the top is 4294967295.
  if (turn_tasks < kLeastTurnTasks || turn_tasks > std::numeric_limits<std::uint32_t>::max()) {
    return refuse(F::kSupervisorTurnTasks,
                  fmt::format("{} is no bound of tasks a turn can run in: give it between {} and "
                              "{} (an agent tool's threads count as tasks)",
                              turn_tasks, kLeastTurnTasks, std::numeric_limits<std::uint32_t>::max()));
  }

  std::optional<std::string> agent_user;
  // An absent user stays empty in the result; a blank one is refused and not read as "none given".
  if (section.agent_user) {
    auto trimmed = named(F::kSupervisorAgentUser, section.agent_user);
    if (!trimmed) return failed(trimmed);
    agent_user = std::move(*trimmed);
  }
  for (const std::string& name : section.pass_environment) {
    // A name a shell could export: ASCII letters, digits and `_`, no digit first.
    const auto ascii_word = [](char c) {
      return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    // The empty test has to stand first: front() on an empty string is undefined, and all_of() is
    // true for an empty range. "HTTPS_PROXY" passes, while "2FA" fails on its first digit and
    // "A=B" on the equals sign.
    const bool word = !name.empty() && !(name.front() >= '0' && name.front() <= '9') &&
                      std::ranges::all_of(name, ascii_word);
    if (!word) {
      return refuse(F::kSupervisorPassEnvironment,
                    fmt::format("{} is no variable's name: name each variable of the server's "
                                "environment a turn's tool gets, such as \"HTTPS_PROXY\", in "
                                "letters, digits and `_`",
                                codec::quote_literal(name)));
    }
  }
  // The names are copied, as the section is const; their order and any repeats are kept.
  return TurnPart{.limits = {.memory_bytes = turn_mib << 20, .tasks = turn_tasks},
                  .agent_user = std::move(agent_user),
                  .pass_environment = section.pass_environment};
}

// The checks run in the file's order of concerns, and the first refusal is
// the one reported.
ConfigResult<ServerConfig> check(ConfigFile file) {
  if (!file.state_dir) return refuse(F::kStateDir, std::string(kNoValue));
  // This creates the directory if it is missing, so a refusal further down can leave a new
  // directory behind.
  auto state_dir = config::state_directory(*file.state_dir);
  if (!state_dir) return failed(state_dir);

  auto listen = listen_address(file.listen);
  if (!listen) return failed(listen);

  auto printer = check_printer(file.octoprint);
  if (!printer) return failed(printer);

  // Presence is asked first, since check_envelope() needs an envelope to look at. Reading has
  // already settled the shape; this call judges the values.
  if (!file.safety) return refuse(F::kSafety, std::string(kNoValue));
  if (auto checked = halvora::check_envelope(*file.safety); !checked) {
    return refuse(F::kSafety, checked.error().detail);
  }

  auto supervisor = check_supervisor(file.supervisor);
  if (!supervisor) return failed(supervisor);
  // From here on the secrets in file.ingress and file.api have been moved away.
  auto access = check_access(file.ingress, file.api);
  if (!access) return failed(access);
  auto peers = check_peers(file);
  if (!peers) return failed(peers);
  // The second pass over the supervisor section, for the limits and the environment that
  // check_supervisor() does not look at.
  auto turns = check_turns(file.supervisor);
  if (!turns) return failed(turns);

  // Designated initializers must follow the order in which ServerConfig declares its members, so a
  // field moved there has to be moved here as well. The parts are taken apart by moving and are
  // not used again.
  return ServerConfig{
      .state_dir = std::move(*state_dir),
      .listen = *listen,
      .octoprint = std::move(printer->octoprint),
      .safety = std::move(*file.safety),
      .harness = std::move(supervisor->harness),
      .model = std::move(supervisor->model),
      .skill_path = std::move(supervisor->skill_path),
      .prompt_template_path = std::move(supervisor->prompt_template_path),
      .observation_interval = supervisor->observation_interval,
      .printer_unread_after = printer->unread_after,
      .sandbox = supervisor->sandbox,
      .sandbox_tmp_bytes = supervisor->sandbox_tmp_mib << 20,
      .turn_limits = turns->limits,
      .answer_bound = access->answer_bound,
      .shared_secret = std::move(access->shared_secret),
      .credential = std::move(access->credential),
      .credential_verifier = access->credential_verifier,
      .camera_snapshot_url = std::move(peers->camera_snapshot_url),
      .camera_login = std::move(peers->camera_login),
      .pictures_max_bytes = peers->pictures_max_bytes,
      .obico = std::move(peers->obico),
      .spools = peers->spools,
      .spending = supervisor->spending,
      .public_url = std::move(peers->public_url),
      .notify = std::move(peers->notify),
      .secret_files = std::move(peers->secret_files),
      .agent_user = std::move(turns->agent_user),
      .pass_environment = std::move(turns->pass_environment),
  };
}

// Keys whose values are secrets, or addresses that may carry one.
constexpr std::string_view kSecretKeys[] = {"api_key",      "shared_secret", "credential",
                                            "access_token", "snapshot_url",  "url",
                                            "public_url",   "command"};

bool key_char(char c) {
  // Quotes count as part of a key so that a quoted key stays one word; names_a_secret() strips
  // them. A dot does not count, so `octoprint.api_key` ends in the word `api_key`. The cast is
  // needed because isalnum() is undefined for negative values.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '"' ||
         c == '\'';
}

// Whether a source line names a secret key: the first word of the line, or
// the key before any `=` on it (an inline table names several).
bool names_a_secret(std::string_view line) {
  const auto secret = [](std::string_view key) {
    while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);
    return std::ranges::find(kSecretKeys, key) != std::end(kSecretKeys);
  };
  // Walks left from an equals sign, first over spaces, then over key characters. In `octoprint = {
  // url = "x" }` the first sign gives `octoprint` and the second gives `url`, which marks the line
  // as secret.
  const auto word_before = [&](std::size_t end) {
    while (end > 0 && line[end - 1] == ' ') --end;
    std::size_t start = end;
    while (start > 0 && key_char(line[start - 1])) --start;
    return line.substr(start, end - start);
  };
  // Catches a line that has a key but no equals sign, as a mistyped line may, which the loop below
  // would pass over. The brace is skipped so that an inline table's first key is found.
  std::size_t first = line.find_first_not_of(" \t{");
  if (first != std::string_view::npos) {
    std::size_t end = first;
    while (end < line.size() && key_char(line[end])) ++end;
    if (secret(line.substr(first, end - first))) return true;
  }
  // Equals signs inside a value are looked at too. At worst such a sign hides a line that could
  // have been shown.
  for (std::size_t at = line.find('='); at != std::string_view::npos; at = line.find('=', at + 1)) {
    if (secret(word_before(at))) return true;
  }
  return false;
}

// A message without what it quotes of the refused value (`...` and "...").
std::string without_quoted(std::string_view message) {
  std::string out;
  for (std::size_t at = 0; at < message.size();) {
    const char c = message[at];
    // A mark is paired with the next one of its own kind, so a double quote between two backticks
    // is dropped with the rest of what they enclose.
    const std::size_t close = (c == '`' || c == '"') ? message.find(c, at + 1) : std::string_view::npos;
    if (close == std::string_view::npos) {
      out += c;
      ++at;
      continue;
    }
    out += c;
    out += codec::kEllipsis;
    out += c;
    // Continues behind the closing mark; otherwise that mark would be taken as the opening of
    // another pair.
    at = close + 1;
  }
  return out;
}

// The TOML reading's report with what is wrong on its first line, as a
// journal shows one entry per line: "{what}, at line 3, column 9", then the
// framed line. A line that names a secret is not shown, nor what the message
// quotes of its value: the report reaches the journal.
std::string report(const codec::Refusal& refusal) {
  // This test comes first because its message is stripped as well. The other branches print the
  // message whole, which could repeat part of a secret value.
  if (refusal.toml && refusal.at && names_a_secret(refusal.toml->line_text)) {
    return fmt::format("{}, at line {}, column {} (the line is not shown, as it holds a secret)",
                       without_quoted(refusal.message), refusal.at->line, refusal.at->column);
  }
  // A key this program does not know may be a secret's misspelt (`api_kye`)
  // or another program's (`token`): the message names the key, the line's
  // value is not shown.
  if (refusal.toml && refusal.at && refusal.message.starts_with("unknown field `")) {
    return fmt::format("{}, at line {}, column {} (the line is not shown, as its value may be a secret)",
                       refusal.message, refusal.at->line, refusal.at->column);
  }
  std::string framed = refusal.text();
  while (framed.ends_with('\n')) framed.pop_back();  // the report is shown inside a line
  // Without a TOML position there is no line to move to the front, so the text stands as it is.
  if (!refusal.toml || !refusal.at) return framed;
  // The frame is what stands between the heading line and the message.
  const std::size_t heading = framed.find('\n');
  std::string_view frame;
  // The frame can be cut out when the text ends in the message and the message begins after the
  // heading's newline. These conditions also keep the length below from going under zero. If one
  // fails, the frame stays empty and the report is its first line alone.
  if (heading != std::string::npos && framed.ends_with(refusal.message) &&
      framed.size() - refusal.message.size() > heading) {
    // For "head\nframe\nmsg" the newline is at 4 and the length is 14 - 3 - 4 = 7, giving
    // "\nframe\n", from which the loop takes the last newline. The first one is kept, so the frame
    // starts on a line of its own.
    frame = std::string_view(framed).substr(heading, framed.size() - refusal.message.size() - heading);
    while (frame.ends_with('\n')) frame.remove_suffix(1);
  }
  return fmt::format("{}, at line {}, column {}{}", refusal.message, refusal.at->line,
                     refusal.at->column, frame);
}

template <class T>
ConfigResult<T> read_toml(std::string_view text, const std::filesystem::path& path,
                          codec::Read<T> (*reader)(codec::Source&)) {
  // T follows from the reader passed in, so the same function serves the full file and the sign-in
  // view. The path is not opened here; it goes into the error.
  auto read = codec::from_toml_text(text, reader);
  if (!read) return std::unexpected(ConfigError{ConfigError::Parse{path, report(read.error())}});
  return std::move(*read);
}

// Visitor over the causes of a ConfigError. std::visit needs an overload for each alternative, so
// a new cause without a sentence here does not compile.
struct Sentence {
  std::string operator()(const ConfigError::Read& e) const {
    return fmt::format("the configuration file {} could not be read: {}", config::shown(e.path),
                       e.reason);
  }
  std::string operator()(const ConfigError::Parse& e) const {
    return fmt::format("the configuration file {} could not be read as this program's "
                       "configuration: {}",
                       config::shown(e.path), e.reason);
  }
  // The reason is printed after a colon, which is why reasons in the checks are clauses without a
  // capital or a full stop.
  std::string operator()(const ConfigError::Field& e) const {
    return fmt::format("the configuration field `{}` cannot be accepted: {}", field_name(e.field),
                       e.reason);
  }
};

}  // namespace

// The names are found by the enumerator's number, so this table must keep the order in which
// ConfigField is declared, not the order of the sections: "octoprint.unread_after_s" stands near
// the end, far from the other octoprint keys. A new field needs its name at the same position in
// both.
std::string_view field_name(ConfigField field) {
  static constexpr std::string_view kNames[] = {
      "state_dir",
      "listen",
      "octoprint.url",
      "octoprint.api_key",
      "octoprint.fan",
      "safety",
      "supervisor.harness",
      "supervisor.model",
      "supervisor.skill_path",
      "supervisor.prompt_template_path",
      "supervisor.observation_interval_s",
      "supervisor.sandbox",
      "supervisor.sandbox_tmp_mib",
      "ingress.answer_bound_ms",
      "ingress.shared_secret",
      "api.credential",
      "api.credential_verifier",
      "camera.snapshot_url",
      "obico.url",
      "obico.access_token",
      "spools.preflight",
      "spools.buffer_percent",
      "spools.buffer_min_g",
      "spools.analysis_wait_seconds",
      "supervisor.max_cost_usd_per_day",
      "supervisor.max_tokens_per_day",
      "supervisor.alerts_past_the_bound",
      "public_url",
      "notify",
      "supervisor.turn_memory_mib",
      "supervisor.turn_tasks",
      "camera.credentials_file",
      "octoprint.unread_after_s",
      "supervisor.agent_user",
      "supervisor.pass_environment",
      "camera.pictures_max_mib",
  };
  // There is no range test: an enumerator without an entry would read past the end of the table.
  // The views returned point at literals and stay valid for the whole run.
  return kNames[static_cast<std::size_t>(field)];
}

namespace config {

// Used both when the key is missing and when the file it names cannot be read, so it has to read
// well after either cause.
const std::string_view kSkillHint =
    "the skill is installed with `gh skill install marrowfen/halvora halvora --dir <dir>`, or "
    "offline by copying `skills/halvora/SKILL.md` of halvora's repository to "
    "`<dir>/halvora/SKILL.md`, and `supervisor.skill_path` names the installed `SKILL.md`, "
    "`<dir>/halvora/SKILL.md`";

std::string ConfigError::message() const { return std::visit(Sentence{}, cause); }

// Lists the keys in the tables' order as dotted names. "octoprint" expands to "octoprint.url" and
// so on, while "state_dir", "safety" and "notify" have no entry in kSections and come out as they
// are. A section given its own field table must be added there too, or its keys do not appear.
std::vector<std::string> keys() {
  std::vector<std::string> out;
  for (const Field& field : kFileFields) {
    const auto section = std::ranges::find(kSections, field.name,
                                           &std::pair<std::string_view, std::span<const Field>>::first);
    if (section == std::end(kSections)) {
      out.emplace_back(field.name);
      continue;
    }
    for (const Field& key : section->second) out.push_back(fmt::format("{}.{}", field.name, key.name));
  }
  return out;
}

// A path is a run of bytes that need not be valid UTF-8. The result may differ from the path, so
// it is for messages and not for opening files.
std::string shown(const std::filesystem::path& path) { return codec::decode_lossy(path.native()); }

// Wraps the plain reason in a Read cause, so that a file that could not be opened is told apart
// from one whose content was refused.
ConfigResult<std::string> read(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(ConfigError{ConfigError::Read{path, std::move(text.error())}});
  return std::move(*text);
}

ConfigResult<std::filesystem::path> state_directory(std::string_view written) {
  // The text is not trimmed, so spaces count as part of the directory's name; just the empty
  // string is refused here.
  if (written.empty()) {
    return refuse(F::kStateDir, "it names no directory, and this server's whole state lives in one");
  }
  const std::filesystem::path path{std::string(written)};
  // Creation has to come before canonical(), which fails on a path that does not exist.
  if (auto made = make_private_directories(path); !made) {
    return refuse(F::kStateDir, fmt::format("{} cannot be created: {}", written, made.error().message()));
  }
  std::error_code error;
  // The result is absolute and free of symbolic links, so a later change of working directory does
  // not move the state.
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return refuse(F::kStateDir, fmt::format("{} cannot be resolved: {}", written, error.message()));
  return canonical;
}

// Shared by the server's checks and the sign-in view, so that the same text yields the same
// identity or the same refusal in both.
ConfigResult<halvora::HarnessIdentity> harness_identity(const std::optional<std::string>& written) {
  auto trimmed = named(F::kSupervisorHarness, written);
  if (!trimmed) return std::unexpected(std::move(trimmed.error()));
  auto identity = halvora::HarnessIdentity::make(*trimmed);
  if (!identity) return refuse(F::kSupervisorHarness, identity.error().message());
  return std::move(*identity);
}

}  // namespace config

config::ConfigResult<ServerConfig> ServerConfig::load(const std::filesystem::path& path) {
  auto text = config::read(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto config = parse(*text, path);
  // The path is recorded here because parse() knows it just as a name for messages. absolute()
  // does not resolve links; if it fails, the path is kept as given, since a loaded configuration
  // is not worth refusing for that.
  if (config) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    config->file = error ? path : absolute;
  }
  return config;
}

// The text need not come from the path, which serves error messages. The call still reaches the
// disk through check(), which creates the state directory and reads the named files.
config::ConfigResult<ServerConfig> ServerConfig::parse(std::string_view text,
                                                       const std::filesystem::path& path) {
  auto file = read_toml(text, path, &read_file);
  if (!file) return std::unexpected(std::move(file.error()));
  return check(std::move(*file));
}

// Works on a configuration that was already accepted and returns the names of the keys that still
// hold the installed sample's values; an empty result means that none was found. It refuses
// nothing itself. The views point at literals and so outlive the configuration.
std::vector<std::string_view> untouched_placeholders(const ServerConfig& config) {
  // As e2e/demo/config.toml, which the package installs, writes them.
  std::vector<std::string_view> keys;
  // These strings must stay equal to those in the sample file. If the sample changed alone, the
  // comparison would quietly stop finding them.
  if (config.octoprint.api_key == "change-me-octoprint-api-key") keys.push_back("octoprint.api_key");
  if (config.shared_secret.matches("change-me-webhook-secret")) keys.push_back("ingress.shared_secret");
  // The credential is optional, so its presence is tested before its text; the Obico token below
  // is handled alike.
  if (config.credential && config.credential->text() == "change-me-operator-credential") {
    keys.push_back("api.credential");
  }
  if (config.obico && config.obico->token.secret() == "change-me-obico-token") {
    keys.push_back("obico.access_token");
  }
  return keys;
}

config::ConfigResult<SignInConfig> SignInConfig::load(const std::filesystem::path& path) {
  auto text = config::read(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse(*text, path);
}

// Needs the state directory and the harness, so a file that ServerConfig::parse() would refuse for
// its printer or safety section can still serve to sign in. Both values go through the same
// functions as the server's, which keeps the two in agreement; the state directory is created here
// too if it is missing.
config::ConfigResult<SignInConfig> SignInConfig::parse(std::string_view text,
                                                       const std::filesystem::path& path) {
  auto file = read_toml(text, path, &read_sign_in);
  if (!file) return std::unexpected(std::move(file.error()));
  // The reader leaves a missing key empty, so its absence is refused here with the same reason the
  // server gives.
  if (!file->state_dir) return refuse(F::kStateDir, std::string(kNoValue));
  auto state_dir = config::state_directory(*file->state_dir);
  if (!state_dir) return std::unexpected(std::move(state_dir.error()));
  auto harness = config::harness_identity(file->harness);
  if (!harness) return std::unexpected(std::move(harness.error()));
  return SignInConfig{std::move(*state_dir), std::move(*harness)};
}

}  // namespace halvora_server
