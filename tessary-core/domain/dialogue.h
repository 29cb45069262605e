// The JSON-RPC conversation of one controlled turn with an agent tool that
// runs as a Codex app server or as an Agent Client Protocol agent. It does no
// input or output: the driver hands it every line the tool writes and writes
// back the lines it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/mode.h"

namespace tessary {

// What one line of the tool's output asks of the driver.
struct DialogueStep {
  enum class Kind {
    kLines,  // write `lines` to the tool, in order
    kNothing,
    kFinished,  // the conversation is over: close the tool's standard input
  };
  Kind kind = Kind::kNothing;
  std::vector<std::string> lines;  // each one JSON message and a line feed

  static DialogueStep nothing() { return {}; }
  static DialogueStep finished() { return {Kind::kFinished, {}}; }
  static DialogueStep write(std::vector<std::string> lines) {
    return {Kind::kLines, std::move(lines)};
  }

  friend bool operator==(const DialogueStep&, const DialogueStep&) = default;
};

enum class OptionKind { kAllowOnce, kAllowAlways, kRejectOnce, kRejectAlways, kOther };

// "allow_once", "allow_always", "reject_once", "reject_always"; anything else is `kOther`.
OptionKind option_kind_from(std::string_view text);

// One option of an ACP permission request.
struct PermissionOption {
  std::string option_id;
  OptionKind kind = OptionKind::kOther;
};

// The option an ACP permission request is answered with: the first
// allow-once option, else the first allow-always one. None when `options` is
// no list of well-formed options.
std::optional<std::string> acp_allow_option(const codec::Value& options);

// What the driver fixes when it builds a dialogue.
struct DialogueSettings {
  std::string prompt;
  std::string cwd;                           // the absolute working directory, as text
  std::optional<std::string> model;          // asked of an app server only
  std::optional<std::string> resume_thread;  // an app-server thread to resume
  bool deny_approvals = true;
  PermissionMode mode = PermissionMode::kDefault;
};

class Dialogue {
 public:
  enum class Phase { kInitializing, kStarting, kInTurn, kFinished };

  // None for a mechanism that is not driven over JSON-RPC on standard
  // input and output (only the app server and ACP are).
  static std::optional<Dialogue> make(ControlMechanism mechanism, DialogueSettings settings);

  // The lines to write when the tool has started: the "initialize" request.
  std::vector<std::string> open();
  // One line of the tool's standard output.
  DialogueStep on_line(std::string_view line);
  // The lines that interrupt the running turn, or none when no turn can be
  // interrupted. A given redirection becomes the next turn's prompt.
  std::optional<std::vector<std::string>> interrupt(std::optional<std::string> redirection);

  ControlMechanism mechanism() const { return mechanism_; }
  Phase phase() const { return phase_; }
  bool in_turn() const { return phase_ == Phase::kInTurn; }
  const std::string& collected_text() const { return collected_text_; }
  const std::optional<std::string>& session_id() const { return session_id_; }
  const std::optional<std::string>& queued_prompt() const { return queued_prompt_; }
  // Forgets a redirection whose interrupt never reached the tool.
  void drop_queued_prompt() { queued_prompt_.reset(); }
  // The tool's refusal of the conversation (its error to "initialize" or to
  // the session or thread start), which ended it before any turn.
  const std::optional<std::string>& refusal() const { return refusal_; }

  // The collected text trimmed, or none when nothing but white space came.
  std::optional<std::string> answer_text() const;
  // Where `answer_text` comes from, as results label it.
  std::string_view text_source() const;

 private:
  Dialogue(ControlMechanism mechanism, DialogueSettings settings)
      : settings_(std::move(settings)), mechanism_(mechanism) {}

  bool app_server() const { return mechanism_ == ControlMechanism::kCodexAppServer; }
  std::uint64_t take_id() { return next_id_++; }

  std::string answer_request(const codec::Value& message) const;
  DialogueStep on_notification(std::string_view method, const codec::Value& params);
  DialogueStep on_response(const codec::Value& message);
  DialogueStep on_started(const codec::Value& result);
  DialogueStep finish();
  void push_text(const std::optional<std::string>& item, std::string_view delta);
  std::string start_request();
  std::string turn_request(const std::string& session, const std::string& text);
  codec::Value thread_start_params() const;
  codec::Value turn_params(const std::string& session, const std::string& text) const;

  DialogueSettings settings_;
  ControlMechanism mechanism_;
  std::optional<std::uint64_t> turn_request_;
  std::string collected_text_;
  std::optional<std::string> session_id_;
  std::optional<std::string> turn_id_;
  std::optional<std::string> current_item_;
  std::optional<std::string> queued_prompt_;
  std::optional<std::string> refusal_;
  std::uint64_t next_id_ = 1;
  std::uint64_t initialize_id_ = 0;
  std::uint64_t start_id_ = 0;
  Phase phase_ = Phase::kInitializing;
};

}  // namespace tessary
