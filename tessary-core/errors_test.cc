/*
 * Pins down the text and structure of every error variant. The first test runs a table with one
 * row per kind, in declaration order, and checks the name, the full sentence and whether a cause
 * is reported. The other tests look closer at what the table leaves out: which value the cause
 * holds, how the debug form is written, and how single fields are looked up. Errors are built
 * through the public factories, so a change to a factory's arguments, the enum order or a
 * sentence's wording has to be matched here.
 */
#include "tessary-core/errors.h"

#include <gtest/gtest.h>

#include <system_error>
#include <vector>

namespace tessary {
namespace {

// One row of the table: a ready-built error and what its accessors should return. It is an
// aggregate filled in member order, and since TessaryError has no public default constructor, a
// row cannot leave the error out.
struct Case {
  // Built by the factory under test with sample arguments, so the row also shows which argument
  // lands where in the sentence.
  TessaryError error;
  // The variant's name without the enum's `k` prefix, so kNoSelection is written "NoSelection". It
  // also labels failures for the row.
  std::string_view name;
  // Whether source() should hold a value. Having an error code among the arguments is not enough
  // to make this true: the MockHarnessExecutable and StdoutWrite rows pass one and still expect
  // false.
  bool reports_source;
  // The view refers to a string literal, which lives for the whole program, so nothing here needs
  // to own the text. Longer sentences are split into adjacent literals that the compiler joins, so
  // the space at the end of a piece is part of the expected text.
  std::string_view message;
};

// Proves coverage as well as wording. The size check requires 82 rows, and the loop requires row i
// to have kind number i, so together they show that each kind appears exactly once and in enum
// order. For example, kTimeoutOutOfRange is the eleventh enumerator, number 10, and its row sits
// at index 10. A new variant without a row, or with a row in the wrong place, makes this test
// fail.
TEST(TessaryErrorTest, EveryVariantWritesItsSentence) {
  // The arguments are samples chosen to be easy to spot, and many rows share them, so some
  // sentences read oddly: SessionOutputFormat lists harness ids where formats would stand. That is
  // enough to show that texts are inserted as given. Some rows carry edge values: the timeout is
  // 2^64 - 1, the largest 64-bit count, which must print without a sign or loss, and the socket
  // path `/run/s.sock` has 11 characters but is reported as 12 bytes because the terminating NUL
  // is counted.
  const std::vector<Case> cases = {
      {TessaryError::no_selection(), "NoSelection", false,
       "no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` in "
       "tessary.toml (see `tessary list`)"},
      {TessaryError::unknown_harness("codex", "claude-code, codex"), "UnknownHarness", false,
       "unknown harness id `codex`. valid ids: claude-code, codex"},
      {TessaryError::unknown_harness_variant("claude-code:wrk", "claude-code", "wrk"),
       "UnknownHarnessVariant", false,
       "unknown harness variant `claude-code:wrk`; declare it under "
       "`[harness.claude-code.variant.wrk]`"},
      {TessaryError::variant_env_file("/srv/p/tessary.toml",
                                      std::make_error_code(std::errc::no_such_file_or_directory)),
       "VariantEnvFile", true,
       "could not read variant environment file `/srv/p/tessary.toml`: No such file or "
       "directory"},
      {TessaryError::variant_env_file_permissions("/srv/p/tessary.toml"),
       "VariantEnvFilePermissions", false,
       "variant environment file `/srv/p/tessary.toml` must be a regular file readable only "
       "by its owner (mode 0600 or stricter)"},
      {TessaryError::variant_env_file_line("/srv/p/tessary.toml", 3), "VariantEnvFileLine", false,
       "invalid line 3 in variant environment file `/srv/p/tessary.toml`; expected KEY=VALUE"},
      {TessaryError::variant_env_source_missing("nightly"), "VariantEnvSourceMissing", false,
       "variant environment indirection `nightly` is not set in the parent process"},
      {TessaryError::variant_sync_conflict("claude-code", "claude-code:a", "claude-code:b"),
       "VariantSyncConflict", false,
       "harness selections `claude-code:a` and `claude-code:b` resolve to conflicting sync "
       "settings for the shared `claude-code` config file"},
      {TessaryError::mock_harness_not_selected("codex"), "MockHarnessNotSelected", false,
       "--mock-harness `codex` must name a selected harness"},
      {TessaryError::mock_harness_executable(std::make_error_code(std::errc::broken_pipe)),
       "MockHarnessExecutable", false,
       "could not locate the running tessary executable for --mock-harness: Broken pipe"},
      {TessaryError::timeout_out_of_range(18446744073709551615u), "TimeoutOutOfRange", false,
       "timeout 18446744073709551615s is too large to represent as a deadline on this platform"},
      {TessaryError::no_prompt(), "NoPrompt", false,
       "no prompt provided: pass --prompt <text> or --prompt-file <path>"},
      {TessaryError::multiple_stdin_prompts(2), "MultipleStdinPrompts", false,
       "--prompt-file - (stdin) can be given only once, but it was passed 2 times"},
      {TessaryError::multiple_stdin_consumers(2), "MultipleStdinConsumers", false,
       "stdin ('-') can be read only once, but 2 inputs request it (across --prompt-file and "
       "--system-file)"},
      {TessaryError::batch_multiple_harnesses(2, "codex, qwen"), "BatchMultipleHarnesses", false,
       "a batch run (more than one prompt) needs exactly one harness (a shared cache prefix "
       "is per harness/model), but 2 were selected: codex, qwen. Select one with --harness "
       "<id>"},
      {TessaryError::batch_resume(), "BatchResume", false,
       "a batch run (more than one prompt) cannot be combined with --resume/--fork (those "
       "continue a single session with a single prompt)"},
      {TessaryError::fallback_conflict("--stream", "streaming follows one harness"),
       "FallbackConflict", false,
       "`--run-mode fallback` is incompatible with --stream (streaming follows one harness)"},
      {TessaryError::multi_model_conflict("--stream", "streaming follows one harness"),
       "MultiModelConflict", false,
       "a multi-model run (more than one --model / config `models`) is incompatible with "
       "--stream (streaming follows one harness)"},
      {TessaryError::resume_multiple_harnesses(2, "codex, qwen"), "ResumeMultipleHarnesses", false,
       "--resume needs exactly one harness (a session belongs to one harness), but 2 were "
       "selected: codex, qwen"},
      {TessaryError::resume_unsupported("codex", "claude-code, opencode"), "ResumeUnsupported",
       false, "harness `codex` does not support --resume. supported: claude-code, opencode"},
      {TessaryError::fork_unsupported("codex", "claude-code, opencode"), "ForkUnsupported", false,
       "harness `codex` does not support --fork (it resumes linearly, appending in place). "
       "supported: claude-code, opencode"},
      {TessaryError::session_multiple_harnesses(2, "codex, qwen"), "SessionMultipleHarnesses",
       false,
       "--session needs exactly one harness in the parallel run mode (a named session belongs "
       "to one harness), but 2 were selected: codex, qwen. Use --run-mode fallback to bind a "
       "named session to a priority chain (it anchors to the first session-capable harness)."},
      {TessaryError::session_batch(), "SessionBatch", false,
       "--session cannot be combined with a batch run (more than one prompt): a named session "
       "is one continued conversation, not a fan-out"},
      {TessaryError::session_unsupported("codex", "claude-code, opencode"), "SessionUnsupported",
       false,
       "harness `codex` does not support --session: it exposes no session id headlessly, so a "
       "named handle cannot be mapped to it. supported: claude-code, opencode"},
      {TessaryError::session_control_no_resume("nightly", "codex", "opencode-http",
                                               "claude-code, opencode"),
       "SessionControlNoResume", false,
       "session `nightly` cannot be continued on harness `codex` under --control: its control "
       "mechanism `opencode-http` drives the turn over its own protocol and implements no "
       "resume request, so the turn would open a NEW conversation rather than continue this "
       "one. Drop --control to continue this handle on the harness's ordinary headless run, "
       "or keep --control and pass a fresh --session name to open a new conversation "
       "deliberately (the flag itself cannot be dropped: --control is addressed by the "
       "handle). Mechanisms that continue a session under --control: claude-code, opencode"},
      {TessaryError::session_output_format("codex", "text", "claude-code, opencode"),
       "SessionOutputFormat", false,
       "harness `codex` cannot capture --session under explicitly selected output format "
       "`text`: its session id is emitted only in claude-code, opencode. Remove "
       "--output-format/config `output_format` to let tessary select a session-bearing format"},
      {TessaryError::session_harness_conflict("nightly", "codex", "qwen"), "SessionHarnessConflict",
       false,
       "session `nightly` was created on harness `codex`, so it cannot be continued on `qwen` "
       "(a named session is bound to one harness; use a different --session name)"},
      {TessaryError::session_no_store(), "SessionNoStore", false,
       "cannot resolve a session store directory (no --session-dir and no platform state "
       "dir): set --session-dir <DIR>"},
      {TessaryError::mode_unsupported("codex", "edit", "claude-code, opencode"), "ModeUnsupported",
       false,
       "harness `codex` does not support `--mode edit`. supported modes: claude-code, opencode"},
      {TessaryError::reasoning_unsupported("codex", "claude-code, opencode"),
       "ReasoningUnsupported", false,
       "harness `codex` cannot take a reasoning/effort setting headlessly: it exposes no "
       "reasoning flag (effort is provider/model config there). harnesses that can: "
       "claude-code, opencode"},
      {TessaryError::reasoning_needs_model("codex"), "ReasoningNeedsModel", false,
       "harness `codex` delivers reasoning effort through the model id (`--model "
       "'MODEL[effort=…]'`), so `--reasoning` needs a model — set --model or `[harness.codex] "
       "model`"},
      {TessaryError::harness_config_read(
           "/srv/p/tessary.toml", std::make_error_code(std::errc::no_such_file_or_directory)),
       "HarnessConfigRead", true,
       "could not read harness config `/srv/p/tessary.toml`: No such file or directory"},
      {TessaryError::harness_config_unmergeable("/srv/p/tessary.toml", "bad key"),
       "HarnessConfigUnmergeable", false,
       "cannot sync into `/srv/p/tessary.toml`: bad key (tessary only rewrites files it can "
       "parse, so it never destroys content it does not understand)"},
      {TessaryError::hook_unsupported("codex"), "HookUnsupported", false,
       "harness `codex` has no hook mapping, so tessary cannot install a hook into it"},
      {TessaryError::hook_global_unsupported("codex"), "HookGlobalUnsupported", false,
       "harness `codex` has no user-global hook location, so tessary cannot install a global "
       "hook into it"},
      {TessaryError::hook_global_dir_missing("codex", "XDG_CONFIG_HOME"), "HookGlobalDirMissing",
       false,
       "cannot resolve the user-global hook directory for `codex`: XDG_CONFIG_HOME is not set"},
      {TessaryError::global_sync_only_hooks("codex"), "GlobalSyncOnlyHooks", false,
       "`tessary sync --global` installs hooks only, but permission rules or `settings` are "
       "configured for `codex` — those are project-scoped (sync them without --global, or "
       "remove them)"},
      {TessaryError::gate_unsupported("codex"), "GateUnsupported", false,
       "harness `codex` has no pre-tool gate, so `tessary gate codex` cannot emit a verdict"},
      {TessaryError::mock_rules_file("/srv/p/tessary.toml",
                                     std::make_error_code(std::errc::no_such_file_or_directory)),
       "MockRulesFile", true,
       "could not read mock rules file `/srv/p/tessary.toml`: No such file or directory"},
      {TessaryError::mock_rules_invalid("/srv/p/tessary.toml", "bad key"), "MockRulesInvalid",
       false, "invalid mock rules file `/srv/p/tessary.toml`: bad key"},
      {TessaryError::mock_action_unsupported("codex", "rewrite"), "MockActionUnsupported", false,
       "harness `codex` cannot express the mock action `rewrite`, so `tessary mock codex` "
       "refuses this ruleset (see `mock_rewrite`/`supports_mock_deny` in `tessary list`)"},
      {TessaryError::mock_delivery_unsupported("codex", "not a file"), "MockDeliveryUnsupported",
       false,
       "harness `codex` cannot take a one-shot mock hook (`--mock-rules`/`--spy-file`): not a "
       "file"},
      {TessaryError::mock_path_whitespace("/srv/p/tessary.toml"), "MockPathWhitespace", false,
       "cannot embed `/srv/p/tessary.toml` into a hook command: it contains whitespace (hook "
       "commands are tokenized on spaces by some harnesses; use space-free paths)"},
      {TessaryError::mock_setup("bad key"), "MockSetup", false,
       "could not wire the one-shot mock hook: bad key"},
      {TessaryError::harness_config_write(
           "/srv/p/tessary.toml", std::make_error_code(std::errc::no_such_file_or_directory)),
       "HarnessConfigWrite", true,
       "could not write harness config `/srv/p/tessary.toml`: No such file or directory"},
      {TessaryError::init_file_exists("/srv/p/tessary.toml"), "InitFileExists", false,
       "/srv/p/tessary.toml already exists; pass --force to overwrite it (nothing was written)"},
      {TessaryError::init_write("/srv/p/tessary.toml",
                                std::make_error_code(std::errc::no_such_file_or_directory)),
       "InitWrite", true,
       "could not write starter config `/srv/p/tessary.toml`: No such file or directory"},
      {TessaryError::prompt_file("/srv/p/tessary.toml",
                                 std::make_error_code(std::errc::no_such_file_or_directory)),
       "PromptFile", true,
       "could not read prompt file `/srv/p/tessary.toml`: No such file or directory"},
      {TessaryError::system_file("/srv/p/tessary.toml",
                                 std::make_error_code(std::errc::no_such_file_or_directory)),
       "SystemFile", true,
       "could not read system prompt file `/srv/p/tessary.toml`: No such file or directory"},
      {TessaryError::schema_file("/srv/p/tessary.toml",
                                 std::make_error_code(std::errc::no_such_file_or_directory)),
       "SchemaFile", true,
       "could not read schema file `/srv/p/tessary.toml`: No such file or directory"},
      {TessaryError::schema("the detail"), "Schema", false, "invalid --schema: the detail"},
      {TessaryError::stream_invalid("the detail"), "StreamInvalid", false,
       "invalid --stream: the detail"},
      {TessaryError::config_read("/srv/p/tessary.toml",
                                 std::make_error_code(std::errc::no_such_file_or_directory)),
       "ConfigRead", true,
       "could not read config file `/srv/p/tessary.toml`: No such file or directory"},
      {TessaryError::config_invalid("/srv/p/tessary.toml", "bad key"), "ConfigInvalid", false,
       "invalid config file `/srv/p/tessary.toml`: bad key"},
      {TessaryError::env_config_invalid("the detail"), "EnvConfigInvalid", false,
       "invalid environment-variable config override: the detail"},
      {TessaryError::bad_bin_override("the detail"), "BadBinOverride", false,
       "invalid --bin override `the detail`: expected the form ID=PATH"},
      {TessaryError::bad_env("the detail"), "BadEnv", false,
       "invalid --env `the detail`: expected the form KEY=VALUE"},
      {TessaryError::output_dir("/srv/p/tessary.toml",
                                std::make_error_code(std::errc::no_such_file_or_directory)),
       "OutputDir", true,
       "could not write output to `/srv/p/tessary.toml`: No such file or directory"},
      {TessaryError::history_io("/srv/p/tessary.toml",
                                std::make_error_code(std::errc::no_such_file_or_directory)),
       "HistoryIo", true,
       "could not access history under `/srv/p/tessary.toml`: No such file or directory"},
      {TessaryError::history_no_dir(), "HistoryNoDir", false,
       "no history directory: pass --history-dir, set `history_dir` in config, or "
       "TESSARY_HISTORY_DIR (a default under the platform state dir could not be resolved)"},
      {TessaryError::history_telemetry_format("codex", "json", "codex, qwen"),
       "HistoryTelemetryFormat", false,
       "harness `codex` needs output format `json` for history telemetry, but `codex, qwen` "
       "was selected; remove the explicit format or incompatible native schema"},
      {TessaryError::history_not_found("codex"), "HistoryNotFound", false,
       "history record `codex` was not found"},
      {TessaryError::history_label_invalid("the detail"), "HistoryLabelInvalid", false,
       "invalid history label: the detail"},
      {TessaryError::history_cursor_invalid("zzz"), "HistoryCursorInvalid", false,
       "invalid history cursor `zzz`: expected a UUID"},
      {TessaryError::control_needs_session(), "ControlNeedsSession", false,
       "--control requires --session <NAME>: a run with no caller-owned handle has no address "
       "an `tessary interrupt` process could resolve"},
      {TessaryError::control_unsupported("codex", "claude-code, opencode"), "ControlUnsupported",
       false,
       "harness `codex` has no out-of-band turn control, so --control cannot be honored "
       "(control-capable: claude-code, opencode)"},
      {TessaryError::control_single_harness("codex, qwen"), "ControlSingleHarness", false,
       "--control needs exactly one harness in the parallel run mode (control drives one live "
       "turn), but these were selected: codex, qwen. Use --run-mode fallback to bind control "
       "to a priority chain"},
      {TessaryError::control_batch(), "ControlBatch", false,
       "--control drives one live turn, so it cannot be combined with a batch run (more than "
       "one prompt)"},
      {TessaryError::control_platform(), "ControlPlatform", false,
       "--control needs a unix domain socket, which this platform does not provide"},
      {TessaryError::control_stream_unsupported("codex"), "ControlStreamUnsupported", false,
       "harness `codex` submits its controlled turn to a server rather than running its CLI, "
       "so there is no line-by-line output to stream; drop --stream (the report still carries "
       "the turn's transcript)"},
      {TessaryError::control_schema(), "ControlSchema", false,
       "--control cannot be combined with --schema: the structured-output retry loop "
       "re-prompts, which would need a second turn on the control channel's open stdin"},
      {TessaryError::control_mode_unsupported("codex", "edit"), "ControlModeUnsupported", false,
       "harness `codex` carries `--mode edit` in its own configuration environment, and a "
       "controlled turn does not hand that environment to the server it is submitted to — so "
       "the turn would run under the server's own policy rather than the one asked for. Use "
       "--mode default (deny and continue) or --mode bypass, or drop --control"},
      {TessaryError::control_extra_args("opencode", "--agent plan"), "ControlExtraArgs", false,
       "harness `opencode` was given extra arguments for its run command (`--agent plan`), and a "
       "controlled turn is submitted to the tool's server rather than run through that command — "
       "so they would not reach the turn. Drop them (--extra-args, the harness's `args` in "
       "config), or drop --control"},
      {TessaryError::control_launch_prefix("opencode", "bwrap --unshare-pid"), "ControlLaunchPrefix",
       false,
       "harness `opencode` was asked to start under a launch prefix (`bwrap --unshare-pid`), and a "
       "controlled turn is submitted to the tool's server, which this run does not start as its "
       "job — so the prefix would not wrap it. Drop the prefix, or drop --control"},
      {TessaryError::control_output_format("codex", "json", "codex, qwen"), "ControlOutputFormat",
       false,
       "harness `codex` needs output format `json` for --control, but `codex, qwen` was "
       "selected; drop the explicit --output-format"},
      {TessaryError::control_socket_address(SocketAddressTooLong{"/run/s.sock"}),
       "ControlSocketAddress", true,
       "the control socket address `/run/s.sock` is 12 bytes, past this platform's 108-byte "
       "unix-socket address limit (`sun_path`, terminating NUL included), and the session "
       "name is already as short as it can be made. Point the session store somewhere shorter "
       "(--session-dir, or `session_dir` in config): the socket lives in its `control/` "
       "directory"},
      {TessaryError::control_socket("/srv/p/tessary.toml",
                                    std::make_error_code(std::errc::no_such_file_or_directory)),
       "ControlSocket", true,
       "could not open the control socket `/srv/p/tessary.toml`: No such file or directory"},
      {TessaryError::control_no_session_dir(), "ControlNoSessionDir", false,
       "no session store directory: pass --session-dir or set `session_dir` in config (a "
       "default under the platform state dir could not be resolved)"},
      {TessaryError::control_input_invalid("not a file"), "ControlInputInvalid", false,
       "--input is not a usable redirection: not a file"},
      {TessaryError::session_dir_invalid("/srv/p/tessary.toml"), "SessionDirInvalid", false,
       "--session-dir `/srv/p/tessary.toml` is not valid UTF-8, so it cannot address a "
       "session store"},
      {TessaryError::serialize(JsonError{"key must be a string"}), "Serialize", true,
       "failed to write JSON output: key must be a string"},
      {TessaryError::stdout_write(std::make_error_code(std::errc::broken_pipe)), "StdoutWrite",
       false, "could not write to stdout: Broken pipe"},
  };
  // kStdoutWrite is number 81, so 82 rows are required. The sum works only while that enumerator
  // stays last; one placed after it would not be counted. ASSERT ends the test here on a mismatch,
  // since a missing row would shift all later ones and bury the cause under unrelated failures.
  ASSERT_EQ(cases.size(), static_cast<std::size_t>(TessaryError::Kind::kStdoutWrite) + 1);
  // The index is needed beside the row because it doubles as the expected kind number.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Adds the variant's name to any failure reported in this pass of the loop. Without it, a
    // failed check would give the same line number for all the rows. The trace ends with the loop
    // body, so it does not leak into the next row.
    SCOPED_TRACE(c.name);
    // Kind is a scoped enum and does not convert to a number by itself, hence the cast. A failure
    // here usually means that rows or enumerators were moved on one side only. EXPECT rather than
    // ASSERT lets the remaining checks and rows still run, so one pass lists every mismatch.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << "declared order";
    // Both sides are string views, which compare by content, so it does not matter that they point
    // to different storage.
    EXPECT_EQ(c.error.name(), c.name);
    // Compares the whole sentence byte for byte, punctuation and backquotes included. A few
    // sentences contain a dash or an ellipsis outside ASCII, so the encoding of the source text
    // matters too. The I/O rows also include the system's own wording, such as "Broken pipe",
    // which the standard library supplies.
    EXPECT_EQ(c.error.message(), c.message);
    // Checks presence only; SourceIsTheInnerError checks that the value is the right one.
    EXPECT_EQ(c.error.source().has_value(), c.reports_source);
  }
}

// Takes one example of each type a Cause can hold, an error code, a JSON error and a socket
// refusal, and checks that the value given to the factory comes back unchanged. The last two
// checks cover variants that keep their code out of source().
TEST(TessaryErrorTest, SourceIsTheInnerError) {
  // make_error_code gives a code in the generic category. Error codes are equal only if both
  // category and number match, so a code rebuilt in another category would fail the comparisons
  // below even with the same number.
  const auto missing = std::make_error_code(std::errc::no_such_file_or_directory);
  // Comparing the optional directly with a Cause checks two things at once, because an empty
  // optional is unequal to any value. Variant equality also compares which alternative is held, so
  // the same failure turned into text would not pass.
  EXPECT_EQ(TessaryError::history_io("/h", missing).source(), TessaryError::Cause(missing));
  // The cause is the JsonError itself, with the bare message "bad", not the longer sentence
  // starting "failed to write JSON output" that message() builds around it.
  EXPECT_EQ(TessaryError::serialize(JsonError{"bad"}).source(),
            TessaryError::Cause(JsonError{"bad"}));
  // A two-character path is nowhere near the limit, which is fine here because the struct does not
  // check lengths; the test only needs a recognizable value. Being const, it is copied into the
  // factory and stays intact for the comparison.
  const SocketAddressTooLong too_long{"/s"};
  // The whole struct comes back, so a caller can still read the path from the cause instead of
  // picking it out of the sentence.
  EXPECT_EQ(TessaryError::control_socket_address(too_long).source(), TessaryError::Cause(too_long));
  // These carry an I/O error in their sentence but report no cause.
  EXPECT_FALSE(TessaryError::mock_harness_executable(missing).source());
  // The same code that history_io reports above is held back here, so the outcome depends on the
  // kind of error and not on the type of the stored value.
  EXPECT_FALSE(TessaryError::stdout_write(missing).source());
}

// Covers the three shapes of the debug form: a bare name when there are no fields, parentheses
// around a single unnamed value, and braces with `name: value` pairs for named fields. A nested
// error code has a form of its own inside the braces.
TEST(TessaryErrorTest, DebugNamesTheVariantAndItsFields) {
  // With no fields there are no brackets at all, neither `NoSelection()` nor `NoSelection {}`.
  EXPECT_EQ(TessaryError::no_selection().debug(), "NoSelection");
  // The input holds a real tab character, while the expected output holds a backslash followed by
  // `t`. Texts are quoted and escaped, so control characters stay visible in the debug form.
  // message() in contrast inserts a text as it is.
  EXPECT_EQ(TessaryError::env_config_invalid("tab\there").debug(),
            "EnvConfigInvalid(\"tab\\there\")");
  // Texts are quoted and counts are not, so `line: 4` cannot be mistaken for a string. Fields
  // follow the factory's argument order, path before line, although the sentence for this variant
  // mentions the line first.
  EXPECT_EQ(TessaryError::variant_env_file_line("/e", 4).debug(),
            "VariantEnvFileLine { path: \"/e\", line: 4 }");
  // An error code is written as its number together with its text. The 21 is the platform's own
  // errno value for "is a directory", so this expectation is tied to systems that use that number
  // and wording. The field is called `source`, after the factory's parameter.
  EXPECT_EQ(
      TessaryError::config_read("/c", std::make_error_code(std::errc::is_a_directory)).debug(),
      "ConfigRead { path: \"/c\", source: Os { code: 21, message: \"Is a directory\" } }");
}

// Uses one variant with named fields and one with a single unnamed value, and covers both a hit
// and a miss.
TEST(TessaryErrorTest, FieldsAreFoundByName) {
  // Kept in a named variable because several lookups below return pointers, and those should not
  // outlive the error they came from.
  const TessaryError error = TessaryError::config_invalid("/p/tessary.toml", "bad");
  // ASSERT rather than EXPECT, because the next line dereferences the same lookup and a null
  // result there would be undefined behavior instead of a clean test failure.
  ASSERT_NE(error.field("message"), nullptr);
  // std::get throws if the field holds another alternative, so this also checks that the message
  // is stored as a string. The value is the bare "bad", without the sentence around it.
  EXPECT_EQ(std::get<std::string>(*error.field("message")), "bad");
  // `source` is a real field name in ConfigRead, but ConfigInvalid has only a path and a message.
  // The lookup therefore depends on the variant, and a name that belongs to another one gives null
  // instead of throwing.
  EXPECT_EQ(error.field("source"), nullptr);
  // A variant's single unnamed value is found under the empty name. The error is a temporary that
  // lives until the end of the full expression, so the pointer is used at once and not stored.
  EXPECT_EQ(std::get<std::string>(*TessaryError::bad_env("X").field("")), "X");
}

}  // namespace
}  // namespace tessary
