/*
 * Builds the errors tessary reports and turns them into text. Each factory hands a kind and its
 * arguments to make, in the order the kind's row in kRows names them. Readers then go through
 * row(), which uses the kind as an index into that table: message() fills in the sentence, debug()
 * prints a structured form, source() exposes an underlying error and field() finds one value by
 * name. Values, field names and placeholders are matched by position alone, so a changed argument
 * order must be changed in the factory and the table together. A new kind needs an enumerator, a
 * row at the same position and a factory.
 */
#include "tessary-core/errors.h"

#include <fmt/args.h>
#include <fmt/format.h>

#include <array>

#include "codec/refusal.h"

namespace tessary {
namespace {

// One variant: its field names in order ("" for a lone unnamed value), whether
// it reports an underlying error, and its sentence with {i} naming field i.
struct Row {
  // Returned by name() and printed by debug(). Nothing compares this text with the enumerator, so
  // a row in the wrong place or with a misspelled name still compiles.
  std::string_view name;
  // Four slots is the widest a variant can be, and SessionControlNoResume fills them all. Unused
  // slots stay empty, so an empty first slot means either no fields or one unnamed value, and
  // debug() checks the stored count to tell the two apart. A fifth field would need a larger
  // array, because debug() and field() index it by position up to the stored count.
  std::array<std::string_view, 4> fields;
  // May be true only for a row that has fields and whose last one holds the error, since source()
  // reads the last stored value. A row can carry an error and still leave this false:
  // MockHarnessExecutable and StdoutWrite show the error's text in their sentence, yet source()
  // returns nothing for them.
  bool reports_source;
  // A format string for fmt, so a literal brace in the sentence would have to be doubled.
  // Placeholders may repeat or come out of order: GateUnsupported uses {0} twice, and
  // VariantSyncConflict prints {1} and {2} before {0}.
  std::string_view message;
};

// clang-format off
constexpr auto kRows = std::to_array<Row>({
    {"NoSelection", {}, false,
     "no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` in "
     "tessary.toml (see `tessary list`)"},
    {"UnknownHarness", {"id", "valid"}, false,
     "unknown harness id `{0}`. valid ids: {1}"},
    {"UnknownHarnessVariant", {"id", "base", "variant"}, false,
     "unknown harness variant `{0}`; declare it under `[harness.{1}.variant.{2}]`"},
    {"VariantEnvFile", {"path", "source"}, true,
     "could not read variant environment file `{0}`: {1}"},
    {"VariantEnvFilePermissions", {"path"}, false,
     "variant environment file `{0}` must be a regular file readable only by its owner "
     "(mode 0600 or stricter)"},
    {"VariantEnvFileLine", {"path", "line"}, false,
     "invalid line {1} in variant environment file `{0}`; expected KEY=VALUE"},
    {"VariantEnvSourceMissing", {"name"}, false,
     "variant environment indirection `{0}` is not set in the parent process"},
    {"VariantSyncConflict", {"base", "first", "second"}, false,
     "harness selections `{1}` and `{2}` resolve to conflicting sync settings for the "
     "shared `{0}` config file"},
    {"MockHarnessNotSelected", {"id"}, false,
     "--mock-harness `{0}` must name a selected harness"},
    {"MockHarnessExecutable", {""}, false,
     "could not locate the running tessary executable for --mock-harness: {0}"},
    {"TimeoutOutOfRange", {"seconds"}, false,
     "timeout {0}s is too large to represent as a deadline on this platform"},
    {"NoPrompt", {}, false,
     "no prompt provided: pass --prompt <text> or --prompt-file <path>"},
    {"MultipleStdinPrompts", {"count"}, false,
     "--prompt-file - (stdin) can be given only once, but it was passed {0} times"},
    {"MultipleStdinConsumers", {"count"}, false,
     "stdin ('-') can be read only once, but {0} inputs request it (across --prompt-file "
     "and --system-file)"},
    {"BatchMultipleHarnesses", {"count", "selected"}, false,
     "a batch run (more than one prompt) needs exactly one harness (a shared cache prefix "
     "is per harness/model), but {0} were selected: {1}. Select one with --harness <id>"},
    {"BatchResume", {}, false,
     "a batch run (more than one prompt) cannot be combined with --resume/--fork (those "
     "continue a single session with a single prompt)"},
    {"FallbackConflict", {"with", "why"}, false,
     "`--run-mode fallback` is incompatible with {0} ({1})"},
    {"MultiModelConflict", {"with", "why"}, false,
     "a multi-model run (more than one --model / config `models`) is incompatible with {0} "
     "({1})"},
    {"ResumeMultipleHarnesses", {"count", "selected"}, false,
     "--resume needs exactly one harness (a session belongs to one harness), but {0} were "
     "selected: {1}"},
    {"ResumeUnsupported", {"id", "supported"}, false,
     "harness `{0}` does not support --resume. supported: {1}"},
    {"ForkUnsupported", {"id", "supported"}, false,
     "harness `{0}` does not support --fork (it resumes linearly, appending in place). "
     "supported: {1}"},
    {"SessionMultipleHarnesses", {"count", "selected"}, false,
     "--session needs exactly one harness in the parallel run mode (a named session belongs "
     "to one harness), but {0} were selected: {1}. Use --run-mode fallback to bind a named "
     "session to a priority chain (it anchors to the first session-capable harness)."},
    {"SessionBatch", {}, false,
     "--session cannot be combined with a batch run (more than one prompt): a named session "
     "is one continued conversation, not a fan-out"},
    {"SessionUnsupported", {"id", "supported"}, false,
     "harness `{0}` does not support --session: it exposes no session id headlessly, so a "
     "named handle cannot be mapped to it. supported: {1}"},
    {"SessionControlNoResume", {"name", "id", "mechanism", "supported"}, false,
     "session `{0}` cannot be continued on harness `{1}` under --control: its control "
     "mechanism `{2}` drives the turn over its own protocol and implements no resume "
     "request, so the turn would open a NEW conversation rather than continue this one. "
     "Drop --control to continue this handle on the harness's ordinary headless run, or "
     "keep --control and pass a fresh --session name to open a new conversation "
     "deliberately (the flag itself cannot be dropped: --control is addressed by the "
     "handle). Mechanisms that continue a session under --control: {3}"},
    {"SessionOutputFormat", {"id", "format", "supported"}, false,
     "harness `{0}` cannot capture --session under explicitly selected output format `{1}`: "
     "its session id is emitted only in {2}. Remove --output-format/config `output_format` "
     "to let tessary select a session-bearing format"},
    {"SessionHarnessConflict", {"name", "was", "now"}, false,
     "session `{0}` was created on harness `{1}`, so it cannot be continued on `{2}` (a "
     "named session is bound to one harness; use a different --session name)"},
    {"SessionNoStore", {}, false,
     "cannot resolve a session store directory (no --session-dir and no platform state "
     "dir): set --session-dir <DIR>"},
    {"ModeUnsupported", {"id", "mode", "supported"}, false,
     "harness `{0}` does not support `--mode {1}`. supported modes: {2}"},
    {"ReasoningUnsupported", {"id", "supported"}, false,
     "harness `{0}` cannot take a reasoning/effort setting headlessly: it exposes no "
     "reasoning flag (effort is provider/model config there). harnesses that can: {1}"},
    {"ReasoningNeedsModel", {"id"}, false,
     "harness `{0}` delivers reasoning effort through the model id (`--model "
     "'MODEL[effort=…]'`), so `--reasoning` needs a model — set --model or `[harness.{0}] "
     "model`"},
    {"HarnessConfigRead", {"path", "source"}, true,
     "could not read harness config `{0}`: {1}"},
    {"HarnessConfigUnmergeable", {"path", "message"}, false,
     "cannot sync into `{0}`: {1} (tessary only rewrites files it can parse, so it never "
     "destroys content it does not understand)"},
    {"HookUnsupported", {"id"}, false,
     "harness `{0}` has no hook mapping, so tessary cannot install a hook into it"},
    {"HookGlobalUnsupported", {"id"}, false,
     "harness `{0}` has no user-global hook location, so tessary cannot install a global "
     "hook into it"},
    {"HookGlobalDirMissing", {"id", "var"}, false,
     "cannot resolve the user-global hook directory for `{0}`: {1} is not set"},
    {"GlobalSyncOnlyHooks", {"id"}, false,
     "`tessary sync --global` installs hooks only, but permission rules or `settings` are "
     "configured for `{0}` — those are project-scoped (sync them without --global, or "
     "remove them)"},
    {"GateUnsupported", {"id"}, false,
     "harness `{0}` has no pre-tool gate, so `tessary gate {0}` cannot emit a verdict"},
    {"MockRulesFile", {"path", "source"}, true,
     "could not read mock rules file `{0}`: {1}"},
    {"MockRulesInvalid", {"path", "message"}, false,
     "invalid mock rules file `{0}`: {1}"},
    {"MockActionUnsupported", {"id", "action"}, false,
     "harness `{0}` cannot express the mock action `{1}`, so `tessary mock {0}` refuses "
     "this ruleset (see `mock_rewrite`/`supports_mock_deny` in `tessary list`)"},
    {"MockDeliveryUnsupported", {"id", "reason"}, false,
     "harness `{0}` cannot take a one-shot mock hook (`--mock-rules`/`--spy-file`): {1}"},
    {"MockPathWhitespace", {"path"}, false,
     "cannot embed `{0}` into a hook command: it contains whitespace (hook commands are "
     "tokenized on spaces by some harnesses; use space-free paths)"},
    {"MockSetup", {"message"}, false,
     "could not wire the one-shot mock hook: {0}"},
    {"HarnessConfigWrite", {"path", "source"}, true,
     "could not write harness config `{0}`: {1}"},
    {"InitFileExists", {"path"}, false,
     "{0} already exists; pass --force to overwrite it (nothing was written)"},
    {"InitWrite", {"path", "source"}, true,
     "could not write starter config `{0}`: {1}"},
    {"PromptFile", {"path", "source"}, true,
     "could not read prompt file `{0}`: {1}"},
    {"SystemFile", {"path", "source"}, true,
     "could not read system prompt file `{0}`: {1}"},
    {"SchemaFile", {"path", "source"}, true,
     "could not read schema file `{0}`: {1}"},
    {"Schema", {""}, false,
     "invalid --schema: {0}"},
    {"StreamInvalid", {""}, false,
     "invalid --stream: {0}"},
    {"ConfigRead", {"path", "source"}, true,
     "could not read config file `{0}`: {1}"},
    {"ConfigInvalid", {"path", "message"}, false,
     "invalid config file `{0}`: {1}"},
    {"EnvConfigInvalid", {""}, false,
     "invalid environment-variable config override: {0}"},
    {"BadBinOverride", {""}, false,
     "invalid --bin override `{0}`: expected the form ID=PATH"},
    {"BadEnv", {""}, false,
     "invalid --env `{0}`: expected the form KEY=VALUE"},
    {"OutputDir", {"path", "source"}, true,
     "could not write output to `{0}`: {1}"},
    {"HistoryIo", {"path", "source"}, true,
     "could not access history under `{0}`: {1}"},
    {"HistoryNoDir", {}, false,
     "no history directory: pass --history-dir, set `history_dir` in config, or "
     "TESSARY_HISTORY_DIR (a default under the platform state dir could not be resolved)"},
    {"HistoryTelemetryFormat", {"id", "required", "selected"}, false,
     "harness `{0}` needs output format `{1}` for history telemetry, but `{2}` was "
     "selected; remove the explicit format or incompatible native schema"},
    {"HistoryNotFound", {"id"}, false,
     "history record `{0}` was not found"},
    {"HistoryLabelInvalid", {""}, false,
     "invalid history label: {0}"},
    {"HistoryCursorInvalid", {"value"}, false,
     "invalid history cursor `{0}`: expected a UUID"},
    {"ControlNeedsSession", {}, false,
     "--control requires --session <NAME>: a run with no caller-owned handle has no address "
     "an `tessary interrupt` process could resolve"},
    {"ControlUnsupported", {"id", "supported"}, false,
     "harness `{0}` has no out-of-band turn control, so --control cannot be honored "
     "(control-capable: {1})"},
    {"ControlSingleHarness", {"selected"}, false,
     "--control needs exactly one harness in the parallel run mode (control drives one live "
     "turn), but these were selected: {0}. Use --run-mode fallback to bind control to a "
     "priority chain"},
    {"ControlBatch", {}, false,
     "--control drives one live turn, so it cannot be combined with a batch run (more than "
     "one prompt)"},
    {"ControlPlatform", {}, false,
     "--control needs a unix domain socket, which this platform does not provide"},
    {"ControlStreamUnsupported", {"id"}, false,
     "harness `{0}` submits its controlled turn to a server rather than running its CLI, so "
     "there is no line-by-line output to stream; drop --stream (the report still carries "
     "the turn's transcript)"},
    {"ControlSchema", {}, false,
     "--control cannot be combined with --schema: the structured-output retry loop "
     "re-prompts, which would need a second turn on the control channel's open stdin"},
    {"ControlModeUnsupported", {"id", "mode"}, false,
     "harness `{0}` carries `--mode {1}` in its own configuration environment, and a "
     "controlled turn does not hand that environment to the server it is submitted to — so "
     "the turn would run under the server's own policy rather than the one asked for. Use "
     "--mode default (deny and continue) or --mode bypass, or drop --control"},
    {"ControlExtraArgs", {"id", "args"}, false,
     "harness `{0}` was given extra arguments for its run command (`{1}`), and a controlled "
     "turn is submitted to the tool's server rather than run through that command — so they "
     "would not reach the turn. Drop them (--extra-args, the harness's `args` in config), or "
     "drop --control"},
    {"ControlLaunchPrefix", {"id", "prefix"}, false,
     "harness `{0}` was asked to start under a launch prefix (`{1}`), and a controlled turn is "
     "submitted to the tool's server, which this run does not start as its job — so the prefix "
     "would not wrap it. Drop the prefix, or drop --control"},
    {"ControlOutputFormat", {"id", "required", "selected"}, false,
     "harness `{0}` needs output format `{1}` for --control, but `{2}` was selected; drop "
     "the explicit --output-format"},
    {"ControlSocketAddress", {"source"}, true,
     "{0}, and the session name is already as short as it can be made. Point the session "
     "store somewhere shorter (--session-dir, or `session_dir` in config): the socket lives "
     "in its `control/` directory"},
    {"ControlSocket", {"path", "source"}, true,
     "could not open the control socket `{0}`: {1}"},
    {"ControlNoSessionDir", {}, false,
     "no session store directory: pass --session-dir or set `session_dir` in config (a "
     "default under the platform state dir could not be resolved)"},
    {"ControlInputInvalid", {"reason"}, false,
     "--input is not a usable redirection: {0}"},
    {"SessionDirInvalid", {"path"}, false,
     "--session-dir `{0}` is not valid UTF-8, so it cannot address a session store"},
    {"Serialize", {""}, true,
     "failed to write JSON output: {0}"},
    {"StdoutWrite", {""}, false,
     "could not write to stdout: {0}"},
});
// clang-format on
static_assert(kRows.size() == static_cast<std::size_t>(TessaryError::Kind::kStdoutWrite) + 1);

// There is no bounds check here. The lookup relies on the enumerators counting up from zero
// without gaps, in the same order as the rows. The static_assert above catches a missing or extra
// row by comparing the count with the last enumerator, but two swapped rows would pass it and give
// both kinds the wrong sentence. A kind added after kStdoutWrite must also become the one named in
// that assertion.
const Row& row(TessaryError::Kind kind) { return kRows[static_cast<std::size_t>(kind)]; }

// Gives the plain form of a value for message(). Text is returned as it is, without quotes,
// because the sentences in the table supply their own backticks where they want them.
std::string display(const TessaryError::Field& field) {
  struct Display {
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(std::uint64_t count) const { return std::to_string(count); }
    // Uses the text that the code's category supplies and leaves the number out; debug_value() is
    // where the number can be seen.
    std::string operator()(const std::error_code& error) const { return error.message(); }
    std::string operator()(const JsonError& error) const { return error.message; }
    std::string operator()(const SocketAddressTooLong& error) const { return error.message(); }
  };
  // The visitor has to accept every alternative that Field can hold, so a new alternative normally
  // needs an overload both here and in debug_value() before the file compiles.
  return std::visit(Display{}, field);
}

// Gives the form used inside debug(). It differs from display() by quoting text and by keeping the
// structure of error values, so a reader can see where a value starts and ends and what type it
// had.
std::string debug_value(const TessaryError::Field& field) {
  struct Debug {
    std::string operator()(const std::string& text) const { return codec::quote_literal(text); }
    // Counts stay unquoted, so the number 7 prints as 7 and can be told apart from the text "7",
    // which goes through quote_literal.
    std::string operator()(std::uint64_t count) const { return std::to_string(count); }
    std::string operator()(const std::error_code& error) const {
      // The doubled braces are fmt escapes for single ones. An error with value 2 prints as Os {
      // code: 2, message: ... }, with the category's text quoted in place of the dots.
      return fmt::format("Os {{ code: {}, message: {} }}", error.value(),
                         codec::quote_literal(error.message()));
    }
    std::string operator()(const JsonError& error) const {
      return fmt::format("JsonError({})", codec::quote_literal(error.message));
    }
    std::string operator()(const SocketAddressTooLong& error) const {
      // Prints the path alone. The length and limit quoted by message() are not repeated, as they
      // follow from the path and a constant.
      return fmt::format("SocketAddressTooLong {{ path: {} }}", codec::quote_literal(error.path));
    }
  };
  return std::visit(Debug{}, field);
}

}  // namespace

// The text ends without a full stop because the ControlSocketAddress row continues the sentence:
// its template starts with {0} followed by a comma and the advice to use a shorter directory.
// Adding closing punctuation or a line break here would break that combined message.
std::string SocketAddressTooLong::message() const {
  // One is added to the path size for the terminating NUL, so that the figure can be compared
  // directly with kLimit, which the sentence describes as including it. A path of 120 bytes is
  // reported as 121 bytes. The size counts bytes, not characters, so a non-ASCII path can report
  // more than its visible length.
  return fmt::format(
      "the control socket address `{}` is {} bytes, past this platform's {}-byte unix-socket "
      "address limit (`sun_path`, terminating NUL included)",
      path, path.size() + 1, kLimit);
}

// With no fields stored, message() formats the sentence without arguments and debug() prints the
// bare name NoSelection.
TessaryError TessaryError::no_selection() { return make(Kind::kNoSelection); }

// Here, as in the other factories, the argument order is the contract: id becomes {0} and valid
// becomes {1}. Two strings passed in the wrong order would compile and simply swap places in the
// sentence. The list of valid ids arrives already joined into one string, since a field holds a
// single value.
TessaryError TessaryError::unknown_harness(std::string id, std::string valid) {
  return make(Kind::kUnknownHarness, std::move(id), std::move(valid));
}

// The sentence shows the full id first and then uses base and variant to spell out the config
// table to declare, so the caller has to split the id beforehand.
TessaryError TessaryError::unknown_harness_variant(std::string id, std::string base,
                                                   std::string variant) {
  return make(Kind::kUnknownHarnessVariant, std::move(id), std::move(base), std::move(variant));
}

// The error code goes last because the row sets reports_source and source() reads the last field.
// The other path-and-source factories keep the same order for the same reason.
TessaryError TessaryError::variant_env_file(std::string path, std::error_code source) {
  return make(Kind::kVariantEnvFile, std::move(path), source);
}

TessaryError TessaryError::variant_env_file_permissions(std::string path) {
  return make(Kind::kVariantEnvFilePermissions, std::move(path));
}

TessaryError TessaryError::variant_env_file_line(std::string path, std::size_t line) {
  return make(Kind::kVariantEnvFileLine, std::move(path), line);
}

TessaryError TessaryError::variant_env_source_missing(std::string name) {
  return make(Kind::kVariantEnvSourceMissing, std::move(name));
}

// The base comes first in the arguments but last in the sentence, which names the two selections
// as {1} and {2} before the shared config file as {0}.
TessaryError TessaryError::variant_sync_conflict(std::string base, std::string first,
                                                 std::string second) {
  return make(Kind::kVariantSyncConflict, std::move(base), std::move(first), std::move(second));
}

TessaryError TessaryError::mock_harness_not_selected(std::string id) {
  return make(Kind::kMockHarnessNotSelected, std::move(id));
}

// The row has one unnamed field and leaves reports_source false. The error's text therefore
// reaches the user through message(), while source() returns nothing and field("source") finds
// nothing.
TessaryError TessaryError::mock_harness_executable(std::error_code error) {
  return make(Kind::kMockHarnessExecutable, error);
}

// Keeps the rejected number of seconds as a count rather than as text, so debug() prints it
// without quotes, for example TimeoutOutOfRange { seconds: 90 }.
TessaryError TessaryError::timeout_out_of_range(std::uint64_t seconds) {
  return make(Kind::kTimeoutOutOfRange, seconds);
}

TessaryError TessaryError::no_prompt() { return make(Kind::kNoPrompt); }

TessaryError TessaryError::multiple_stdin_prompts(std::size_t count) {
  return make(Kind::kMultipleStdinPrompts, count);
}

TessaryError TessaryError::multiple_stdin_consumers(std::size_t count) {
  return make(Kind::kMultipleStdinConsumers, count);
}

// The count is stored before the list of names, matching {0} and {1}. It is passed separately
// because selected is one ready-made string that nothing here counts.
TessaryError TessaryError::batch_multiple_harnesses(std::size_t count, std::string selected) {
  return make(Kind::kBatchMultipleHarnesses, count, std::move(selected));
}

TessaryError TessaryError::batch_resume() { return make(Kind::kBatchResume); }

// The second argument is printed in parentheses after the first, so it should read as a short
// reason without its own closing punctuation.
TessaryError TessaryError::fallback_conflict(std::string with, std::string why) {
  return make(Kind::kFallbackConflict, std::move(with), std::move(why));
}

TessaryError TessaryError::multi_model_conflict(std::string with, std::string why) {
  return make(Kind::kMultiModelConflict, std::move(with), std::move(why));
}

TessaryError TessaryError::resume_multiple_harnesses(std::size_t count, std::string selected) {
  return make(Kind::kResumeMultipleHarnesses, count, std::move(selected));
}

TessaryError TessaryError::resume_unsupported(std::string id, std::string supported) {
  return make(Kind::kResumeUnsupported, std::move(id), std::move(supported));
}

TessaryError TessaryError::fork_unsupported(std::string id, std::string supported) {
  return make(Kind::kForkUnsupported, std::move(id), std::move(supported));
}

TessaryError TessaryError::session_multiple_harnesses(std::size_t count, std::string selected) {
  return make(Kind::kSessionMultipleHarnesses, count, std::move(selected));
}

TessaryError TessaryError::session_batch() { return make(Kind::kSessionBatch); }

TessaryError TessaryError::session_unsupported(std::string id, std::string supported) {
  return make(Kind::kSessionUnsupported, std::move(id), std::move(supported));
}

// This is the one factory that uses all four field slots. In the sentence id and mechanism are {1}
// and {2}, while supported comes at the very end as {3} and lists mechanisms, not harnesses.
TessaryError TessaryError::session_control_no_resume(std::string name, std::string id,
                                                     std::string mechanism, std::string supported) {
  return make(Kind::kSessionControlNoResume, std::move(name), std::move(id), std::move(mechanism),
              std::move(supported));
}

// Here supported describes the formats in which this harness emits its session id; in
// resume_unsupported and fork_unsupported the same field name holds harnesses instead.
TessaryError TessaryError::session_output_format(std::string id, std::string format,
                                                 std::string supported) {
  return make(Kind::kSessionOutputFormat, std::move(id), std::move(format), std::move(supported));
}

// The second argument is the harness the session was created on and the third the one now
// requested. Swapping them would compile and tell the user the opposite of what happened.
TessaryError TessaryError::session_harness_conflict(std::string name, std::string was,
                                                    std::string now) {
  return make(Kind::kSessionHarnessConflict, std::move(name), std::move(was), std::move(now));
}

TessaryError TessaryError::session_no_store() { return make(Kind::kSessionNoStore); }

TessaryError TessaryError::mode_unsupported(std::string id, std::string mode,
                                            std::string supported) {
  return make(Kind::kModeUnsupported, std::move(id), std::move(mode), std::move(supported));
}

TessaryError TessaryError::reasoning_unsupported(std::string id, std::string supported) {
  return make(Kind::kReasoningUnsupported, std::move(id), std::move(supported));
}

// The id fills two places in the sentence, the harness name and the [harness.…] table to edit, so
// it must be the id as it is written in the config.
TessaryError TessaryError::reasoning_needs_model(std::string id) {
  return make(Kind::kReasoningNeedsModel, std::move(id));
}

TessaryError TessaryError::harness_config_read(std::string path, std::error_code source) {
  return make(Kind::kHarnessConfigRead, std::move(path), source);
}

// Takes a text explanation instead of an error code, so source() returns nothing for it, unlike
// harness_config_read, where the code can be recovered.
TessaryError TessaryError::harness_config_unmergeable(std::string path, std::string message) {
  return make(Kind::kHarnessConfigUnmergeable, std::move(path), std::move(message));
}

TessaryError TessaryError::hook_unsupported(std::string id) {
  return make(Kind::kHookUnsupported, std::move(id));
}

TessaryError TessaryError::hook_global_unsupported(std::string id) {
  return make(Kind::kHookGlobalUnsupported, std::move(id));
}

TessaryError TessaryError::hook_global_dir_missing(std::string id, std::string var) {
  return make(Kind::kHookGlobalDirMissing, std::move(id), std::move(var));
}

// Has room for one harness id, so a caller that finds several such harnesses must pick one or join
// their names.
TessaryError TessaryError::global_sync_only_hooks(std::string id) {
  return make(Kind::kGlobalSyncOnlyHooks, std::move(id));
}

TessaryError TessaryError::gate_unsupported(std::string id) {
  return make(Kind::kGateUnsupported, std::move(id));
}

TessaryError TessaryError::mock_rules_file(std::string path, std::error_code source) {
  return make(Kind::kMockRulesFile, std::move(path), source);
}

TessaryError TessaryError::mock_rules_invalid(std::string path, std::string message) {
  return make(Kind::kMockRulesInvalid, std::move(path), std::move(message));
}

TessaryError TessaryError::mock_action_unsupported(std::string id, std::string action) {
  return make(Kind::kMockActionUnsupported, std::move(id), std::move(action));
}

TessaryError TessaryError::mock_delivery_unsupported(std::string id, std::string reason) {
  return make(Kind::kMockDeliveryUnsupported, std::move(id), std::move(reason));
}

TessaryError TessaryError::mock_path_whitespace(std::string path) {
  return make(Kind::kMockPathWhitespace, std::move(path));
}

// The field has the name "message", so debug() prints MockSetup { message: ... } and
// field("message") finds it. Compare schema(), whose value has no name and prints as Schema(...).
TessaryError TessaryError::mock_setup(std::string message) {
  return make(Kind::kMockSetup, std::move(message));
}

TessaryError TessaryError::harness_config_write(std::string path, std::error_code source) {
  return make(Kind::kHarnessConfigWrite, std::move(path), source);
}

TessaryError TessaryError::init_file_exists(std::string path) {
  return make(Kind::kInitFileExists, std::move(path));
}

TessaryError TessaryError::init_write(std::string path, std::error_code source) {
  return make(Kind::kInitWrite, std::move(path), source);
}

TessaryError TessaryError::prompt_file(std::string path, std::error_code source) {
  return make(Kind::kPromptFile, std::move(path), source);
}

TessaryError TessaryError::system_file(std::string path, std::error_code source) {
  return make(Kind::kSystemFile, std::move(path), source);
}

TessaryError TessaryError::schema_file(std::string path, std::error_code source) {
  return make(Kind::kSchemaFile, std::move(path), source);
}

// The single value is unnamed, so it is found with field("") and not by any word. The stream,
// environment, override and history label errors below follow the same pattern.
TessaryError TessaryError::schema(std::string text) { return make(Kind::kSchema, std::move(text)); }

TessaryError TessaryError::stream_invalid(std::string text) {
  return make(Kind::kStreamInvalid, std::move(text));
}

TessaryError TessaryError::config_read(std::string path, std::error_code source) {
  return make(Kind::kConfigRead, std::move(path), source);
}

// The path and the explanation are both text, so the cause is not available through source();
// config_read covers the case where an error code exists.
TessaryError TessaryError::config_invalid(std::string path, std::string message) {
  return make(Kind::kConfigInvalid, std::move(path), std::move(message));
}

TessaryError TessaryError::env_config_invalid(std::string text) {
  return make(Kind::kEnvConfigInvalid, std::move(text));
}

TessaryError TessaryError::bad_bin_override(std::string text) {
  return make(Kind::kBadBinOverride, std::move(text));
}

TessaryError TessaryError::bad_env(std::string text) {
  return make(Kind::kBadEnv, std::move(text));
}

TessaryError TessaryError::output_dir(std::string path, std::error_code source) {
  return make(Kind::kOutputDir, std::move(path), source);
}

TessaryError TessaryError::history_io(std::string path, std::error_code source) {
  return make(Kind::kHistoryIo, std::move(path), source);
}

TessaryError TessaryError::history_no_dir() { return make(Kind::kHistoryNoDir); }

// The format the harness needs comes before the one that was selected, the same order as in
// control_output_format.
TessaryError TessaryError::history_telemetry_format(std::string id, std::string required,
                                                    std::string selected) {
  return make(Kind::kHistoryTelemetryFormat, std::move(id), std::move(required),
              std::move(selected));
}

TessaryError TessaryError::history_not_found(std::string id) {
  return make(Kind::kHistoryNotFound, std::move(id));
}

TessaryError TessaryError::history_label_invalid(std::string text) {
  return make(Kind::kHistoryLabelInvalid, std::move(text));
}

// Unlike the history label error above, this value is named, so debug() prints it in braces and
// field("value") finds it.
TessaryError TessaryError::history_cursor_invalid(std::string value) {
  return make(Kind::kHistoryCursorInvalid, std::move(value));
}

TessaryError TessaryError::control_needs_session() { return make(Kind::kControlNeedsSession); }

TessaryError TessaryError::control_unsupported(std::string id, std::string supported) {
  return make(Kind::kControlUnsupported, std::move(id), std::move(supported));
}

// The sentence lists the selected harnesses without a count, so no number is taken here, unlike in
// session_multiple_harnesses.
TessaryError TessaryError::control_single_harness(std::string selected) {
  return make(Kind::kControlSingleHarness, std::move(selected));
}

TessaryError TessaryError::control_batch() { return make(Kind::kControlBatch); }

TessaryError TessaryError::control_platform() { return make(Kind::kControlPlatform); }

TessaryError TessaryError::control_stream_unsupported(std::string id) {
  return make(Kind::kControlStreamUnsupported, std::move(id));
}

TessaryError TessaryError::control_schema() { return make(Kind::kControlSchema); }

TessaryError TessaryError::control_mode_unsupported(std::string id, std::string mode) {
  return make(Kind::kControlModeUnsupported, std::move(id), std::move(mode));
}

TessaryError TessaryError::control_extra_args(std::string id, std::string args) {
  return make(Kind::kControlExtraArgs, std::move(id), std::move(args));
}

TessaryError TessaryError::control_launch_prefix(std::string id, std::string prefix) {
  return make(Kind::kControlLaunchPrefix, std::move(id), std::move(prefix));
}

TessaryError TessaryError::control_output_format(std::string id, std::string required,
                                                 std::string selected) {
  return make(Kind::kControlOutputFormat, std::move(id), std::move(required), std::move(selected));
}

// Stores the whole struct rather than its text. This lets message() use the full sentence, debug()
// show just the path and source() return the typed error. No separate path field is needed because
// the struct already holds it.
TessaryError TessaryError::control_socket_address(SocketAddressTooLong source) {
  return make(Kind::kControlSocketAddress, std::move(source));
}

TessaryError TessaryError::control_socket(std::string path, std::error_code source) {
  return make(Kind::kControlSocket, std::move(path), source);
}

TessaryError TessaryError::control_no_session_dir() { return make(Kind::kControlNoSessionDir); }

TessaryError TessaryError::control_input_invalid(std::string reason) {
  return make(Kind::kControlInputInvalid, std::move(reason));
}

TessaryError TessaryError::session_dir_invalid(std::string path) {
  return make(Kind::kSessionDirInvalid, std::move(path));
}

// Its value is unnamed, yet the row reports a source: the lone field is also the last one, so
// source() finds the JSON error there.
TessaryError TessaryError::serialize(JsonError error) {
  return make(Kind::kSerialize, std::move(error));
}

// Belongs to the last row of the table, whose enumerator the size check relies on. The error code
// is shown in the sentence but not offered by source().
TessaryError TessaryError::stdout_write(std::error_code error) {
  return make(Kind::kStdoutWrite, error);
}

// The view points at a string literal in the table, so it stays valid after the error itself is
// gone.
std::string_view TessaryError::name() const { return row(kind_).name; }

// Builds the sentence anew on each call. For config_read with the path tessary.toml and a "no such
// file" code, the values become two strings that fill {0} and {1}: could not read config file
// `tessary.toml`: No such file or directory.
std::string TessaryError::message() const {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  // Every value is turned into text first, so the sentences need no type-specific format options.
  // The store keeps its own copy of each string, which matters because display() returns a
  // temporary that is gone before the formatting below. Pushing a reference instead would leave it
  // dangling.
  for (const Field& field : fields_) args.push_back(display(field));
  // The format string is chosen at run time, so fmt cannot check it while compiling. A row with a
  // placeholder beyond its stored fields throws fmt::format_error here, when the message is first
  // built. Braces inside a value are harmless to the layout, as arguments are inserted and not
  // parsed again.
  return fmt::vformat(row(kind_).message, args);
}

// Picks one of three shapes from the stored count and the first field name: a bare name, a name
// with one value in parentheses, or a name with labelled values in braces.
std::string TessaryError::debug() const {
  const Row& r = row(kind_);
  // Must come before the test on the first field name. A row without fields also has an empty
  // first name, and the next line would then read a value that does not exist.
  if (fields_.empty()) return std::string(r.name);
  // An empty first name marks a lone unnamed value, and just that first value is printed. A row
  // with several fields must therefore name the first one.
  if (r.fields[0].empty()) return fmt::format("{}({})", r.name, debug_value(fields_[0]));
  std::string out = fmt::format("{} {{ ", r.name);
  // Walks the stored values, not the four name slots, so unused slots print nothing. A
  // control_mode_unsupported error gives ControlModeUnsupported { id: ..., mode: ... } with both
  // texts quoted.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}: {}", r.fields[i], debug_value(fields_[i]));
  }
  // This brace is single because it is appended as ordinary text and does not pass through fmt,
  // unlike the doubled one that opens the list.
  return out + " }";
}

// Lets a caller get at the typed error underneath, where message() has only its text. An empty
// result means the row does not report one, not that the error holds no code.
std::optional<TessaryError::Cause> TessaryError::source() const {
  // This test also protects the call to back() below, which is undefined on an empty container:
  // the rows that set the flag all have at least one field.
  if (!row(kind_).reports_source) return std::nullopt;
  // The reported error is the variant's last field.
  return std::visit(
      [](const auto& value) -> std::optional<Cause> {
        using T = std::decay_t<decltype(value)>;
        // The value arrives as a const reference, so its type is decayed before the comparison.
        // Text and counts are not errors and give no cause. The choice is made at compile time, so
        // Cause is not constructed from those two types at all.
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::uint64_t>) {
          return std::nullopt;
        } else {
          // Reached for error codes, JSON errors and the socket address error. Any further
          // alternative added to Field must either be convertible to Cause or be excluded in the
          // test above.
          return Cause(value);
        }
      },
      fields_.back());
}

// Looks a value up by the name in the variant's row and returns null when the variant has no such
// field. The pointer refers to storage inside this error, so it must not be used after the error
// is destroyed or changed.
const TessaryError::Field* TessaryError::field(std::string_view field) const {
  const Row& r = row(kind_);
  // Bounded by the stored values so that the empty names in unused slots are not compared. Asking
  // for "" therefore finds a lone unnamed value, as in Schema, but returns null for a variant
  // whose fields are named.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (r.fields[i] == field) return &fields_[i];
  }
  return nullptr;
}

}  // namespace tessary
