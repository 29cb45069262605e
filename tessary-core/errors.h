// The harness library's one error type: every failure that reaches a caller
// is one of these variants, shown as one sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace tessary {

// A failure of the JSON writer.
struct JsonError {
  // Free text with no code or category, so two writer failures are told apart only by their
  // wording.
  std::string message;

  // TessaryError's equality compares variants that can hold a JsonError, so this operator has to
  // exist for the comparison to compile. Two values are equal when their messages match exactly.
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// A control-socket path that does not fit a Unix-domain socket address.
struct SocketAddressTooLong {
  // The longest path that fits has 107 bytes, since the NUL takes the last of the 108. The
  // constant is static, so it takes no part in brace initialization or equality.
  static constexpr std::size_t kLimit = 108;  // sun_path, terminating NUL included

  // The only per-object state. The struct is a plain aggregate and does not compare the length
  // with kLimit, so whoever builds one has already made that decision.
  std::string path;

  std::string message() const;

  // Memberwise, so two refusals are equal exactly when their paths are.
  friend bool operator==(const SocketAddressTooLong&, const SocketAddressTooLong&) = default;
};

// Holds a variant as a tag plus a list of values, and the two must agree: the tag decides how many
// values there are and what each position means. Construction is private, so outside code goes
// through the named factories, which fix that shape. An error is an ordinary value that can be
// copied and compared.
class TessaryError {
 public:
  // No enumerator has an explicit value, so they number from 0 (kNoSelection) to 81 (kStdoutWrite)
  // in declaration order. The unit test walks a table in this same order and takes the table's
  // size from kStdoutWrite, so a new kind goes before that one, with a factory here and a row at
  // the matching position there.
  enum class Kind {
    kNoSelection,
    kUnknownHarness,
    kUnknownHarnessVariant,
    kVariantEnvFile,
    kVariantEnvFilePermissions,
    kVariantEnvFileLine,
    kVariantEnvSourceMissing,
    kVariantSyncConflict,
    kMockHarnessNotSelected,
    kMockHarnessExecutable,
    kTimeoutOutOfRange,
    kNoPrompt,
    kMultipleStdinPrompts,
    kMultipleStdinConsumers,
    kBatchMultipleHarnesses,
    kBatchResume,
    kFallbackConflict,
    kMultiModelConflict,
    kResumeMultipleHarnesses,
    kResumeUnsupported,
    kForkUnsupported,
    kSessionMultipleHarnesses,
    kSessionBatch,
    kSessionUnsupported,
    kSessionControlNoResume,
    kSessionOutputFormat,
    kSessionHarnessConflict,
    kSessionNoStore,
    kModeUnsupported,
    kReasoningUnsupported,
    kReasoningNeedsModel,
    kHarnessConfigRead,
    kHarnessConfigUnmergeable,
    kHookUnsupported,
    kHookGlobalUnsupported,
    kHookGlobalDirMissing,
    kGlobalSyncOnlyHooks,
    kGateUnsupported,
    kMockRulesFile,
    kMockRulesInvalid,
    kMockActionUnsupported,
    kMockDeliveryUnsupported,
    kMockPathWhitespace,
    kMockSetup,
    kHarnessConfigWrite,
    kInitFileExists,
    kInitWrite,
    kPromptFile,
    kSystemFile,
    kSchemaFile,
    kSchema,
    kStreamInvalid,
    kConfigRead,
    kConfigInvalid,
    kEnvConfigInvalid,
    kBadBinOverride,
    kBadEnv,
    kOutputDir,
    kHistoryIo,
    kHistoryNoDir,
    kHistoryTelemetryFormat,
    kHistoryNotFound,
    kHistoryLabelInvalid,
    kHistoryCursorInvalid,
    kControlNeedsSession,
    kControlUnsupported,
    kControlSingleHarness,
    kControlBatch,
    kControlPlatform,
    kControlStreamUnsupported,
    kControlSchema,
    kControlModeUnsupported,
    kControlExtraArgs,
    kControlLaunchPrefix,
    kControlOutputFormat,
    kControlSocketAddress,
    kControlSocket,
    kControlNoSessionDir,
    kControlInputInvalid,
    kSessionDirInvalid,
    kSerialize,
    kStdoutWrite,
  };

  // One value of a variant: a text, a count, an I/O error, a JSON error or a
  // socket address refusal.
  using Field =
      std::variant<std::string, std::uint64_t, std::error_code, JsonError, SocketAddressTooLong>;
  // The underlying error of the variants that report one.
  using Cause = std::variant<std::error_code, JsonError, SocketAddressTooLong>;

  static TessaryError no_selection();
  static TessaryError unknown_harness(std::string id, std::string valid);
  // Takes the full id as well as its two halves, for example `claude-code:wrk`, `claude-code` and
  // `wrk`: the sentence quotes the id and also builds the table name
  // `[harness.claude-code.variant.wrk]` from the halves.
  static TessaryError unknown_harness_variant(std::string id, std::string base,
                                              std::string variant);
  // In the factories that take an error_code named `source`, the code ends both the sentence and
  // is handed back by source().
  static TessaryError variant_env_file(std::string path, std::error_code source);
  static TessaryError variant_env_file_permissions(std::string path);
  static TessaryError variant_env_file_line(std::string path, std::size_t line);
  static TessaryError variant_env_source_missing(std::string name);
  // `base` is the harness whose config file is shared; `first` and `second` are the two selections
  // that disagree about it.
  static TessaryError variant_sync_conflict(std::string base, std::string first,
                                            std::string second);
  static TessaryError mock_harness_not_selected(std::string id);
  // The code's text appears in the sentence, but source() stays empty for this variant.
  static TessaryError mock_harness_executable(std::error_code error);
  static TessaryError timeout_out_of_range(std::uint64_t seconds);
  static TessaryError no_prompt();
  static TessaryError multiple_stdin_prompts(std::size_t count);
  static TessaryError multiple_stdin_consumers(std::size_t count);
  // The count and the joined list are separate arguments, so the caller keeps them in step, as in
  // 2 with `codex, qwen`.
  static TessaryError batch_multiple_harnesses(std::size_t count, std::string selected);
  static TessaryError batch_resume();
  // `with` is the conflicting option and `why` the reason placed in parentheses after it, giving
  // `--stream (streaming follows one harness)`.
  static TessaryError fallback_conflict(std::string with, std::string why);
  static TessaryError multi_model_conflict(std::string with, std::string why);
  static TessaryError resume_multiple_harnesses(std::size_t count, std::string selected);
  static TessaryError resume_unsupported(std::string id, std::string supported);
  static TessaryError fork_unsupported(std::string id, std::string supported);
  static TessaryError session_multiple_harnesses(std::size_t count, std::string selected);
  static TessaryError session_batch();
  static TessaryError session_unsupported(std::string id, std::string supported);
  // All four arguments are strings, so swapping two still compiles and only garbles the sentence.
  // The order is session name, harness id, control mechanism, then the mechanisms that can
  // continue a session.
  static TessaryError session_control_no_resume(std::string name, std::string id,
                                                std::string mechanism, std::string supported);
  static TessaryError session_output_format(std::string id, std::string format,
                                            std::string supported);
  // `was` is the harness the session was created on and `now` the one just asked for; reversed,
  // the sentence would blame the wrong harness.
  static TessaryError session_harness_conflict(std::string name, std::string was, std::string now);
  static TessaryError session_no_store();
  static TessaryError mode_unsupported(std::string id, std::string mode, std::string supported);
  static TessaryError reasoning_unsupported(std::string id, std::string supported);
  static TessaryError reasoning_needs_model(std::string id);
  static TessaryError harness_config_read(std::string path, std::error_code source);
  static TessaryError harness_config_unmergeable(std::string path, std::string message);
  static TessaryError hook_unsupported(std::string id);
  static TessaryError hook_global_unsupported(std::string id);
  static TessaryError hook_global_dir_missing(std::string id, std::string var);
  static TessaryError global_sync_only_hooks(std::string id);
  static TessaryError gate_unsupported(std::string id);
  static TessaryError mock_rules_file(std::string path, std::error_code source);
  static TessaryError mock_rules_invalid(std::string path, std::string message);
  static TessaryError mock_action_unsupported(std::string id, std::string action);
  static TessaryError mock_delivery_unsupported(std::string id, std::string reason);
  static TessaryError mock_path_whitespace(std::string path);
  static TessaryError mock_setup(std::string message);
  static TessaryError harness_config_write(std::string path, std::error_code source);
  static TessaryError init_file_exists(std::string path);
  static TessaryError init_write(std::string path, std::error_code source);
  static TessaryError prompt_file(std::string path, std::error_code source);
  static TessaryError system_file(std::string path, std::error_code source);
  static TessaryError schema_file(std::string path, std::error_code source);
  static TessaryError schema(std::string text);
  static TessaryError stream_invalid(std::string text);
  static TessaryError config_read(std::string path, std::error_code source);
  static TessaryError config_invalid(std::string path, std::string message);
  static TessaryError env_config_invalid(std::string text);
  static TessaryError bad_bin_override(std::string text);
  static TessaryError bad_env(std::string text);
  static TessaryError output_dir(std::string path, std::error_code source);
  static TessaryError history_io(std::string path, std::error_code source);
  static TessaryError history_no_dir();
  static TessaryError history_telemetry_format(std::string id, std::string required,
                                               std::string selected);
  static TessaryError history_not_found(std::string id);
  static TessaryError history_label_invalid(std::string text);
  static TessaryError history_cursor_invalid(std::string value);
  static TessaryError control_needs_session();
  static TessaryError control_unsupported(std::string id, std::string supported);
  static TessaryError control_single_harness(std::string selected);
  static TessaryError control_batch();
  static TessaryError control_platform();
  static TessaryError control_stream_unsupported(std::string id);
  static TessaryError control_schema();
  static TessaryError control_mode_unsupported(std::string id, std::string mode);
  static TessaryError control_extra_args(std::string id, std::string args);
  static TessaryError control_launch_prefix(std::string id, std::string prefix);
  static TessaryError control_output_format(std::string id, std::string required,
                                            std::string selected);
  // Takes the whole refusal rather than its text, so source() can return a value equal to the one
  // passed in.
  static TessaryError control_socket_address(SocketAddressTooLong source);
  static TessaryError control_socket(std::string path, std::error_code source);
  static TessaryError control_no_session_dir();
  static TessaryError control_input_invalid(std::string reason);
  static TessaryError session_dir_invalid(std::string path);
  static TessaryError serialize(JsonError error);
  // As with mock_harness_executable, the code shows in the sentence while source() reports
  // nothing.
  static TessaryError stdout_write(std::error_code error);

  Kind kind() const { return kind_; }
  // The variant's name, "ConfigInvalid".
  std::string_view name() const;
  // The variant's sentence.
  std::string message() const;
  // The name and the fields: `ConfigInvalid { path: "a", message: "b" }`.
  std::string debug() const;
  // The inner error, for the variants that report one.
  std::optional<Cause> source() const;
  // The field named `field` (the empty name for a variant's one unnamed
  // value), or nullptr.
  const Field* field(std::string_view field) const;

  // Compares the kind and then the fields in order, so two errors of one kind with different paths
  // or texts are unequal.
  friend bool operator==(const TessaryError&, const TessaryError&) = default;

 private:
  // Private because it does not check that the fields suit the kind; that match rests on the
  // factories.
  TessaryError(Kind kind, std::vector<Field> fields) : kind_(kind), fields_(std::move(fields)) {}

  // Each value becomes a Field whose alternative is chosen by the value's type. The comma fold
  // runs left to right, so fields are stored in argument order, and with no values the list stays
  // empty.
  template <class... Values>
  static TessaryError make(Kind kind, Values&&... values) {
    std::vector<Field> fields;
    // The number of values is known at compile time, so one allocation is enough.
    fields.reserve(sizeof...(Values));
    (fields.emplace_back(std::forward<Values>(values)), ...);
    return TessaryError(kind, std::move(fields));
  }

  Kind kind_;
  // Only values are stored, not their names, so a field's name can come only from the kind and the
  // position. Reordering a factory's arguments to make() therefore changes which value each name
  // finds.
  std::vector<Field> fields_;
};

}  // namespace tessary
