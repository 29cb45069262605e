/*
 * Turns one run request into a finished report, or into an error when the request is refused or a
 * step around the run fails. `run_supervised` settles each setting (generally the request's value,
 * then the configuration's, then a default) and turns down conflicting combinations before a
 * harness is launched. `plan_entries` then gives each entry a `Plan`, which either holds its
 * result already in `ready` or points by index at a `Job`, and `run_plans` picks how those jobs
 * are run. Results are paired with plans and selectors by position, so these lists must keep their
 * order. They get their names in `name_results` before history, session and report read them.
 */
#include "tessary-core/io/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "tessary-core/domain/batch.h"
#include "tessary-core/domain/plan.h"
#include "tessary-core/domain/result.h"
#include "tessary-core/domain/run_env.h"
#include "tessary-core/domain/select.h"
#include "tessary-core/domain/structured.h"
#include "tessary-core/domain/text.h"
#include "tessary-core/domain/validate.h"
#include "tessary-core/io/cancel.h"
#include "tessary-core/io/config.h"
#include "tessary-core/io/detect.h"
#include "tessary-core/io/files.h"
#include "tessary-core/io/identity.h"
#include "tessary-core/io/inputs.h"
#include "tessary-core/io/mock.h"
#include "tessary-core/io/posix.h"
#include "tessary-core/io/run_history.h"
#include "tessary-core/io/run_modes.h"
#include "tessary-core/io/run_plan.h"
#include "tessary-core/io/run_session.h"
#include "tessary-core/io/run_stream.h"
#include "tessary-core/io/warnings.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// The first step to fail decides what the caller is told: its error is handed up and the steps
// after it do not run.
template <class T>
using Result = std::expected<T, TessaryError>;

// A requested directory is taken as given, without a look at whether it exists. The `error_code`
// form of `current_path` keeps a deleted working directory from throwing; "." then stands for it.
fs::path working_directory(const RunRequest& request) {
  if (request.dir) return *request.dir;
  std::error_code error;
  fs::path here = fs::current_path(error);
  return error ? fs::path(".") : here;
}

// Prompts given as text come first, then those from files in the order listed: text "a" with files
// x and y gives a, x, y. More than one makes the run a batch, and the first is the one that
// history and report are given.
Result<std::vector<std::string>> read_prompts(const RunRequest& request) {
  // Standard input can be read to its end once, so its readers are counted before the first read.
  // A "-" system file together with a "-" prompt file is refused, and so are two "-" prompt files.
  const auto stdin_count =
      static_cast<std::size_t>(std::ranges::count(request.prompt_files, std::string("-")));
  if (request.system_file == "-" && stdin_count > 0) {
    return std::unexpected(TessaryError::multiple_stdin_consumers(2));
  }
  if (stdin_count > 1) return std::unexpected(TessaryError::multiple_stdin_prompts(stdin_count));
  std::vector<std::string> prompts = request.prompts;
  for (const std::string& file : request.prompt_files) {
    auto text = read_input_text(file);
    if (!text) {
      return std::unexpected(
          TessaryError::prompt_file(file == "-" ? "<stdin>" : file, text.error()));
    }
    prompts.push_back(std::move(*text));
  }
  // An empty text still counts as a prompt; what is refused is having none at all. Later code
  // relies on this when it calls `prompts->front()` unchecked.
  if (prompts.empty()) return std::unexpected(TessaryError::no_prompt());
  return prompts;
}

// Two kinds of absence are kept apart: the outer result fails when a schema was named but could
// not be read or compiled, while an empty optional inside a success means that none was asked for.
Result<std::optional<Schema>> read_schema(const RunRequest& request, const FileConfig& config,
                                          const fs::path& working_dir) {
  std::optional<fs::path> path = request.schema;
  // The request's path is used as it stands, but the configuration's is taken from the run's
  // working directory. If the configured path is absolute, `/` drops `working_dir` and keeps it
  // whole.
  if (!path && config.schema_file) path = working_dir / *config.schema_file;
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text) return std::unexpected(TessaryError::schema_file(path->string(), text.error()));
  auto schema = Schema::compile(*text);
  if (!schema) return std::unexpected(TessaryError::schema(schema.error()));
  return std::move(*schema);
}

// Refuses the first selector whose variant the configuration does not define. A selector without a
// variant passes, and whether its base names a harness at all is not asked here.
Result<void> check_variants(const FileConfig& config, std::span<const std::string> selectors) {
  for (const std::string& selector : selectors) {
    const auto variant = selector_variant(selector);
    if (!variant || config.variant_for(selector) != nullptr) continue;
    return std::unexpected(TessaryError::unknown_harness_variant(
        selector, std::string(selector_base(selector)), std::string(*variant)));
  }
  return {};
}

// The first of several equal selectors keeps its place, so a, b, a becomes a, b. Order has to
// survive because selectors are matched with rows by index afterwards.
std::vector<std::string> without_repeats(std::span<const std::string> selectors) {
  std::vector<std::string> out;
  for (const std::string& selector : selectors) {
    if (std::ranges::find(out, selector) == out.end()) out.push_back(selector);
  }
  return out;
}

// The format asked of one harness of the run.
struct FormatChoice {
  // The request's format, or else the configuration's. It beats the history, streaming and session
  // choices, yet the control and schema overrides at the end of `choose_format` still replace it.
  std::optional<OutputFormat> explicit_format;
  bool history = false;
  bool streams = false;
  bool events = false;
  // Set when the entry's selector is the one the run's named session is anchored to.
  bool session_anchor = false;
  bool claude_control = false;
  // Set whenever the run has a schema; it changes the format just for a harness with
  // `native_schema`.
  bool schema = false;
};

// The if-chain takes the first wish that applies, then two overrides may replace it, and the
// history check judges what came out. With history kept, a traced harness and no explicit format,
// the pick is `trace_format`; a native schema then turns it into `kJson`, and the run is refused
// if `read_format` does not map that to the trace format.
Result<OutputFormat> choose_format(const HarnessSpec& spec, const FormatChoice& choice) {
  const bool traced = spec.native_trace != NativeTrace::kNone;
  OutputFormat format = spec.default_format;
  if (choice.explicit_format) {
    format = *choice.explicit_format;
  } else if (choice.history && traced) {
    // A harness without a native trace does not stop here when history is kept: it goes on to the
    // next branch and gets its event format, or its default where it has none.
    format = spec.trace_format;
  } else if (choice.history || choice.streams || choice.events) {
    format = spec.event_format.value_or(spec.default_format);
  } else if (choice.session_anchor && !spec.session_formats.empty()) {
    format = spec.session_formats.front();
  }
  // The tool refuses stream-json input with any other output format.
  if (choice.claude_control) format = OutputFormat::kStreamJson;
  // Stands after the control override, so where both apply the schema's `kJson` is the final
  // format.
  if (choice.schema && spec.native_schema) format = OutputFormat::kJson;
  // Compares what `read_format` makes of the format rather than the format itself, so one that
  // differs from `trace_format` by name can still pass. It has to come last, since an explicit
  // format or either override may have moved the choice away from the trace format.
  if (choice.history && traced && read_format(spec, format) != spec.trace_format) {
    return std::unexpected(TessaryError::history_telemetry_format(
        std::string(spec.id), std::string(name(spec.trace_format)), std::string(name(format))));
  }
  return format;
}

// One planned harness run before its plan is made.
struct Entry {
  // Borrowed from the selection's rows; an entry does not own it.
  const HarnessSpec* spec;
  // The full selector, variant included, since the configured arguments, reasoning and environment
  // are looked up by it rather than by the row's id.
  std::string selector;
  std::optional<std::string> model;
  std::string prompt;
};

// Meant for a run whose exit code is not 0. With `fallback` set, `report.fallback` must hold a
// value, because it is dereferenced without a test.
std::string summary_of(const RunReport& report, bool fallback, bool require_available) {
  if (!fallback) {
    // One failure among three results gives "tessary: 1/3 harness run(s) did not succeed".
    // `require_available` is passed on to `failed`, so it has a say in what counts.
    const auto failures = std::ranges::count_if(
        report.results, [&](const RunResult& r) { return failed(r, require_available); });
    return fmt::format(
        "tessary: {}/{} harness run(s) did not succeed (see results[].status and results[].error)",
        failures, report.results.size());
  }
  const FallbackReport& chain = *report.fallback;
  if (!chain.answered_by) {
    return fmt::format(
        "tessary: no selected harness could be run — all {} fallback candidate(s) failed to start "
        "({}); nothing executed",
        chain.fall_through.size(), join(failure_summary(chain.fall_through), ", "));
  }
  // Asked after the test of `answered_by`, because the message dereferences that value.
  if (chain.answered_without_work) {
    return fmt::format(
        "tessary: fallback harness `{}` failed with nothing to show for it — no tool call, no "
        "billed usage, and no cause it could classify — so the chain stopped there and tried no "
        "candidate after it (see results[].work and results[].error)",
        *chain.answered_by);
  }
  return fmt::format(
      "tessary: fallback harness `{}` ran but did not succeed (see results[].status and "
      "results[].error)",
      *chain.answered_by);
}

// The harnesses a run asks for: its selectors, as written or every row's id,
// and their rows.
struct Selection {
  // Parallel to `rows`: `list_entries` reads `selectors[i]` for `rows[i]`, so a change to one
  // list's length or order must be made to the other.
  std::vector<std::string> selectors;
  std::vector<const HarnessSpec*> rows;
};

// The configuration's `all` and harness list come in together, and just when the request has
// neither. A request that names one harness is therefore not widened by an `all` in the
// configuration.
Result<Selection> select_harnesses(const RunRequest& request, const FileConfig& config) {
  bool all = request.all;
  std::vector<std::string> selectors = request.harnesses;
  if (!request.all && request.harnesses.empty()) {
    all = config.all.value_or(false);
    selectors = config.harnesses.value_or(std::vector<std::string>());
  }
  // Exclusions fall back on their own, whatever decided the harnesses. An empty list in the
  // request counts as not given, so it does not clear the configured exclusions.
  std::vector<std::string> exclusions = request.exclude;
  if (exclusions.empty() && config.exclude) exclusions = *config.exclude;
  // Variants are checked before `select_specs` sees the selectors, so an undefined variant is
  // reported as such and not as some other selection error.
  if (auto checked = check_variants(config, selectors); !checked) return std::unexpected(checked.error());
  if (auto checked = check_variants(config, exclusions); !checked) {
    return std::unexpected(checked.error());
  }
  auto rows = select_specs(all, selectors, exclusions);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // With `all`, the selectors are rebuilt from the rows that were picked, which keeps the two
  // lists equal in length and order whatever was excluded. Otherwise the user's own wording is
  // kept, since it may carry variants.
  if (all) {
    selectors.clear();
    for (const HarnessSpec* row : *rows) selectors.emplace_back(row->id);
  } else {
    selectors = without_repeats(selectors);
  }
  return Selection{std::move(selectors), std::move(*rows)};
}

// A fan-out over several models refuses what ties a run to one model.
Result<void> check_model_fan_out(const RunRequest& request, bool batch, bool stream,
                                 bool fallback) {
  const auto conflict = [](const char* with, const char* why) {
    return std::unexpected(TessaryError::multi_model_conflict(with, why));
  };
  // The order of these tests decides which conflict is told when several hold: a batch that also
  // resumes a session is reported as the batch conflict.
  if (batch) {
    return conflict("a batch run (more than one prompt)",
                    "a batch shares one cacheable prefix, which is per harness/model — fan out "
                    "over models or over prompts, not both");
  }
  if (request.resume) {
    return conflict("--resume/--fork",
                    "a resumed session is tied to one model, so it cannot fan out over several");
  }
  if (request.session) {
    return conflict("--session",
                    "a named session is tied to one model, so it cannot fan out over several");
  }
  // A fallback chain passes, because `run_one_at_a_time` takes its plans in turn and there is one
  // output to stream at a time.
  if (stream && !fallback) {
    return conflict("--stream",
                    "streaming emits one incremental output; a parallel model fan-out produces "
                    "several results at once. Use --run-mode fallback to stream the first "
                    "(harness, model) pair that runs");
  }
  return {};
}

// Each harness that may wait on an approval prompt nobody answers, and the
// deadline that ends such a wait.
void warn_hang_prone(PermissionMode mode, const std::vector<std::string>& hanging,
                     const std::optional<std::uint64_t>& timeout) {
  // No timeout and a timeout of 0 mean different things here, and the empty case must be tested
  // first because the next test dereferences the value. The 120 is plain text, not read from
  // `effective_timeout`, so a change to that deadline has to be made here too.
  const std::string_view backstop =
      !timeout         ? "applying a 120s approval-wait safety deadline (pass --timeout 0 to opt out)"
      : *timeout == 0 ? "--timeout 0 disables the deadline, so this approval wait is unbounded"
                      : "relying on the requested --timeout as the deadline backstop";
  for (const std::string& id : hanging) {
    warn("`--mode {}` may block on an interactive approval prompt for "
         "harness `{}` headlessly; {}. Sync allow-rules (and pass --permit-prompts to "
         "silence this), or use --mode bypass / read-only.",
         name(mode), id, backstop);
  }
}

// Program overrides: the caller's, the mock harnesses', then the configuration's.
Result<BinOverrides> program_overrides(const RunRequest& request, const FileConfig& config,
                                       const std::vector<const HarnessSpec*>& rows) {
  // Mocked harnesses become ordinary overrides: each adds "id=path of this program" after the
  // caller's, so that launching the harness launches this program instead. `run_supervised` adds
  // the environment variable that goes with it.
  std::vector<std::string> bins = request.bins;
  for (const std::string& mock : request.mock_harnesses) {
    // The name is compared with the row's id, not with the selector as written, so a mock is named
    // by the plain harness id.
    if (std::ranges::none_of(rows, [&](const HarnessSpec* row) { return row->id == mock; })) {
      return std::unexpected(TessaryError::mock_harness_not_selected(mock));
    }
  }
  if (!request.mock_harnesses.empty()) {
    std::error_code error;
    // The link is resolved here because `/proc/self/exe`, opened by another process, names that
    // process's own program.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(TessaryError::mock_harness_executable(error));
    for (const std::string& mock : request.mock_harnesses) {
      bins.push_back(fmt::format("{}={}", mock, self.string()));
    }
  }
  auto parsed_bins = BinOverrides::parse(bins);
  if (!parsed_bins) return std::unexpected(std::move(parsed_bins.error()));
  return BinOverrides::with_config_bins(std::move(*parsed_bins), config::configured_bins(config));
}

// One entry per call the run makes: a batch's prompts on its one harness,
// else each harness with each model.
std::vector<Entry> list_entries(const FileConfig& config, const std::vector<const HarnessSpec*>& rows,
                                const std::vector<std::string>& selectors,
                                const std::vector<std::string>& models,
                                const std::vector<std::string>& prompts, bool batch) {
  // The result's order is the order of the plans, and so of the results: harnesses outside, models
  // inside. Rows A and B with models m and n give A/m, A/n, B/m, B/n.
  std::vector<Entry> entries;
  if (batch) {
    // One model serves the whole batch. Several are refused by `check_model_fan_out` before this
    // point, so `front()` drops none.
    const std::optional<std::string> model =
        !models.empty() ? std::optional(models.front())
                        : std::optional<std::string>(config.model_for(rows.front()->id));
    for (const std::string& prompt : prompts) {
      entries.push_back({rows.front(), selectors.front(), model, prompt});
    }
    return entries;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // With no model list, each selector gets its own configured model, and an entry may end up
    // with none.
    if (models.empty()) {
      const auto model = config.model_for(selectors[i]);
      entries.push_back({rows[i], selectors[i],
                         model ? std::optional<std::string>(*model) : std::nullopt,
                         prompts.front()});
    } else {
      for (const std::string& model : models) {
        entries.push_back({rows[i], selectors[i], model, prompts.front()});
      }
    }
  }
  return entries;
}

// Each result under the selector that asked for it, and the fallback report
// in the same names.
void name_results(std::vector<RunResult>& results, const std::vector<std::string>& selectors,
                  std::optional<FallbackReport>& fallback_report) {
  // Goes by the results' count, since a fallback chain that stops early may leave fewer of them
  // than there are plans. `selectors` has one item per plan and must be at least as long as
  // `results`.
  for (std::size_t i = 0; i < results.size(); ++i) apply_result_identity(results[i], selectors[i]);
  if (!fallback_report) return;
  // Relies on the candidates that fell through being the first results, in the same order. If the
  // first of three candidates fails to start and the second answers, `fall_through[0]` takes the
  // name of `results[0]` and `answered_by` that of `results[1]`; the third has no result.
  for (std::size_t i = 0; i < fallback_report->fall_through.size() && i < results.size(); ++i) {
    fallback_report->fall_through[i].harness = results[i].harness_id;
  }
  // The chain ends at the candidate that answered, so that one is the last result. An empty
  // `answered_by` stays empty: nobody answered.
  if (fallback_report->answered_by) {
    fallback_report->answered_by =
        results.empty() ? std::nullopt : std::optional(results.back().harness_id);
  }
}

// The result whose session the run's named session continues with, if any.
const RunResult* answering_result(const std::vector<RunResult>& results, bool fallback,
                                  const std::optional<FallbackReport>& fallback_report) {
  // Returns a pointer into `results`, which is valid just as long as that vector is left alone, or
  // null when no result answers. Call it after `name_results`, which brings `harness_id` and
  // `answered_by` to the same naming.
  const RunResult* answering = nullptr;
  if (!fallback) {
    if (!results.empty()) answering = &results.front();
  } else if (fallback_report && fallback_report->answered_by) {
    // Runs to the end without a break, so among results with the same id, such as two models on
    // one harness, the last is taken; that is where a chain's answer stands.
    for (const RunResult& result : results) {
      if (result.harness_id == *fallback_report->answered_by) answering = &result;
    }
  }
  return answering;
}

// What the control socket served during the run.
Result<ControlReport> control_report_of(const ControlListener& listener) {
  const fs::path& path = listener.path();
  // A relative path would mean something else to a reader in another directory, so it is refused
  // rather than reported.
  if (!path.is_absolute()) {
    return std::unexpected(TessaryError::control_socket(
        path.string(), std::make_error_code(std::errc::invalid_argument)));
  }
  return ControlReport{path.string(), listener.handle()->shape(), listener.handle()->events()};
}

// What planning a run needs of what came before it.
struct PlanInputs {
  // The references and pointers borrow from the locals of `run_supervised`, which outlive the
  // planning. The struct is filled by position, so a new field must go in the same place in both.
  const RunRequest& request;
  const FileConfig& config;
  const BinOverrides& overrides;
  const Environment& env;
  // Null when the run has no named session.
  const SessionWiring* wiring;
  std::optional<OutputFormat> explicit_format;
  bool keeps_history;
  bool stream;
  const Schema* schema;
  const MockWiring* mock;
  // The session the request asks to resume. The anchor of a named session uses its stored token
  // instead, when there is one.
  const std::optional<std::string>& resume_id;
  const std::optional<std::string>& system;
  PermissionMode mode;
  bool batch;
  // In seconds, as asked for; the deadline of each job comes from `effective_timeout`, which also
  // weighs whether the mode may hang.
  std::optional<std::uint64_t> timeout;
  const EnvPairs& env_pairs;
  const fs::path& working_dir;
};

// Each entry's plan, and the job of each that runs.
struct PlannedRun {
  std::vector<Plan> plans;
  // Can be shorter than `plans`, as an entry that needs no launch has no job. With A not installed
  // and B and C ready to run there are three plans and two jobs, and `Plan::job` is 0 for B and 1
  // for C.
  std::vector<Job> jobs;
  std::vector<PlanRequest> requests;  // one per job
  std::vector<std::string> selectors;  // one per plan
};

// Plans all entries before any of them runs, so an error in the last one stops the run while
// nothing has been launched. A missing program or identity is not such an error: it becomes that
// entry's own result, and the others go on.
Result<PlannedRun> plan_entries(const PlanInputs& in, const std::vector<Entry>& entries,
                                TempPromptFiles& temp_files) {
  PlannedRun out;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const Entry& entry = entries[position];
    const HarnessSpec& spec = *entry.spec;
    const Resolved resolved = detect::resolve_named(spec, entry.selector, in.overrides, in.env);
    // Compared by the selector's text, so one variant of a harness can be the anchor while another
    // variant in the same run is not.
    const bool anchor = in.wiring && in.wiring->anchor.text() == entry.selector;
    const bool claude_control =
        in.request.control && spec.control == ControlMechanism::kClaudeControlRequest;
    auto format = choose_format(spec, FormatChoice{in.explicit_format, in.keeps_history, in.stream,
                                                   in.request.events, anchor, claude_control,
                                                   in.schema != nullptr});
    if (!format) return std::unexpected(std::move(format.error()));

    // A copy, because the reasoning level may be added to the name below.
    std::optional<std::string> model = entry.model;
    std::vector<std::string> extra;
    const std::optional<std::string> reasoning =
        in.request.reasoning ? in.request.reasoning
                             : [&]() -> std::optional<std::string> {
                                 const auto configured = in.config.reasoning_for(entry.selector);
                                 if (!configured) return std::nullopt;
                                 return std::string(*configured);
                               }();
    // A harness with no reasoning setting is passed over without a word here; `validate_reasoning`
    // has had its say before planning starts.
    if (reasoning && spec.reasoning) {
      // Some harnesses take the level as part of the model's name: model "m" with level "high"
      // becomes "m-high", so a model must be known. The longer name is also the one recorded in
      // `plan.run`. The others get the level as arguments.
      if (spec.reasoning->kind == ReasoningDelivery::Kind::kModelId) {
        if (!model) return std::unexpected(TessaryError::reasoning_needs_model(std::string(spec.id)));
        *model += "-" + *reasoning;
      } else {
        std::ranges::move(spec.reasoning->args(*reasoning), std::back_inserter(extra));
      }
    }
    // The arguments keep one fixed order: reasoning, configuration, request, mock. A tool for
    // which a later argument beats an earlier one would feel a change to it.
    for (const std::string& arg : in.config.args_for(entry.selector)) extra.push_back(arg);
    extra.insert(extra.end(), in.request.extra_args.begin(), in.request.extra_args.end());
    if (in.mock) std::ranges::move(in.mock->extra_args_for(spec.id), std::back_inserter(extra));
    // A controlled turn of a tool server never runs the run command the
    // arguments are for; they are refused rather than lost.
    if (in.request.control && spec.control && drives_over_http(*spec.control) && !extra.empty()) {
      return std::unexpected(TessaryError::control_extra_args(std::string(spec.id), join(extra, " ")));
    }
    // Refused for the same harnesses as the extra arguments above. Both tests stand ahead of the
    // branch on `request.plan`, so merely planning such a run reports the conflict as well.
    if (in.request.control && spec.control && drives_over_http(*spec.control) &&
        !in.request.launch_prefix.empty()) {
      return std::unexpected(TessaryError::control_launch_prefix(
          std::string(spec.id), join(in.request.launch_prefix, " ")));
    }

    PlanRequest plan_request;
    // Keeps a name to show even when no path was found, which lets a planned or skipped entry
    // still say which program it was about.
    plan_request.program = resolved.candidate;
    if (resolved.path) plan_request.program = resolved.path->string();
    plan_request.prompt = entry.prompt;
    plan_request.extra_args = std::move(extra);
    plan_request.model = model;
    plan_request.system = in.system;
    // A stored token is used for the anchor alone. Another harness in the run, or an anchor whose
    // session has no token yet, gets the request's resume id, which may be empty.
    plan_request.resume = anchor && in.wiring->stored_token ? in.wiring->stored_token : in.resume_id;
    plan_request.spec = &spec;
    plan_request.fork = in.request.resume && in.request.resume->fork;
    // False where the harness has no native support, though a schema is set; `build` is given the
    // schema separately and so still knows of it.
    plan_request.native_schema = in.schema != nullptr && spec.native_schema;
    plan_request.output_format = *format;
    plan_request.delivery = in.request.control ? Delivery::kControl : Delivery::kArgument;
    plan_request.mode = in.mode;

    // The arguments start out empty and are filled in just where `build` is called, so a skipped
    // or unprovisioned entry reports none. The prompt is recorded per result in a batch, where
    // results differ by it; otherwise the report's single prompt covers them.
    Plan plan{&spec, Executed{plan_request.program, {}, *format,
                              in.batch ? std::optional(entry.prompt) : std::nullopt, model}};
    out.selectors.push_back(entry.selector);
    // Tested ahead of whether the program was found, so a plan can be shown for a harness that is
    // not installed. This branch adds no job and does not go through `plan_large_input`.
    if (in.request.plan) {
      const HarnessPlan built = HarnessPlan::build(plan_request, in.schema, nullptr);
      plan.run.argv = built.argv;
      // A controlled turn of a tool server runs on the server, whose address
      // only the launch chooses.
      if (in.request.control && spec.control && drives_over_http(*spec.control) && spec.server) {
        plan.run.argv.assign(spec.server->serve_args.begin(), spec.server->serve_args.end());
        plan.run.argv.insert(plan.run.argv.end(), spec.server->address_args.begin(),
                             spec.server->address_args.end());
      }
      plan.ready = planned_result(spec, plan.run, resolved.found);
    } else if (!resolved.found) {
      // Ends as a result rather than an error. `exit_code` is given `require_available` later, to
      // judge what a harness that is not there means for the run.
      plan.ready = skipped_result(spec, plan.run);
    } else if (auto missing =
                   identity::variant_unprovisioned_identity(in.config, entry.selector, in.env)) {
      // The variant's identity is not in place, so the harness is not started; the result names
      // the key, its source and its path for the user.
      plan.ready = unprovisioned_result(spec, plan.run, missing->key, missing->source_name,
                                        missing->path);
    } else {
      // A row may have no entry for the mode, hence the null test. `may_hang` is what lets a run
      // without a timeout get the approval-wait deadline that `warn_hang_prone` announces.
      const ModeSupport* support = spec.mode_support(in.mode);
      auto limit = effective_timeout(in.timeout, support != nullptr && support->may_hang);
      if (!limit) return std::unexpected(std::move(limit.error()));
      // Has to come before `build`, so that the arguments are made from the request as this step
      // leaves it.
      if (auto moved = plan_large_input(plan_request, position, temp_files); !moved) {
        return std::unexpected(std::move(moved.error()));
      }
      const HarnessPlan built = HarnessPlan::build(plan_request, in.schema, nullptr);
      auto variant_env = identity::variant_environment(in.config, entry.selector, in.working_dir, in.env);
      if (!variant_env) return std::unexpected(std::move(variant_env.error()));
      Job job;
      // The job's arguments begin with the program, while `plan.run.argv` leaves it out, since
      // `plan.run` holds the program by itself.
      job.argv = {plan_request.program};
      job.argv.insert(job.argv.end(), built.argv.begin(), built.argv.end());
      job.env = job_environment(spec, in.mode, *variant_env, in.env_pairs);
      job.env_remove = unset_env(in.config, entry.selector);
      // Set just when the request names a directory; the fallback of `working_directory` is not
      // written in here.
      job.cwd = in.request.dir;
      job.stdin_text = built.stdin_text;
      job.timeout = std::chrono::seconds(*limit);
      job.output_cap = in.request.output_cap.value_or(kDefaultOutputCap);
      // Read before the push, when the size equals the index the new job is about to get.
      plan.job = out.jobs.size();
      plan.run.argv = built.argv;
      // A controlled turn is handed its prompt through `ControlledTurn`, so the text must be kept
      // with the plan.
      if (in.request.control) plan.turn_prompt = built.prompt;
      out.jobs.push_back(std::move(job));
      // Pushed together with the job, as retries and forks look up both by the same index. The
      // move comes last, after the job has taken the program from the request.
      out.requests.push_back(std::move(plan_request));
    }
    out.plans.push_back(std::move(plan));
  }
  return out;
}

// A controlled run's socket, listening, and the run its requests reach.
struct OpenedControl {
  // Must be kept until `control_report_of` has read it: the path, the handle and its events are
  // asked of the listener once the run is over.
  std::unique_ptr<ControlListener> listener;
  ControlledRun run;
};

// The socket's address is made from the session's store and name, so a controlled run needs a
// named session. If a step after the bind fails, the `unique_ptr` lets the listener go with the
// error return.
Result<OpenedControl> open_control(const RunRequest& request, const SessionWiring& wiring,
                                   ControlMechanism mechanism,
                                   const std::optional<std::string>& model, PermissionMode mode) {
  auto path = socket_path(wiring.store, wiring.name);
  if (!path) return std::unexpected(TessaryError::control_socket_address(path.error()));
  auto bound = ControlListener::bind(*path, mechanism);
  if (!bound) return std::unexpected(TessaryError::control_socket(path->string(), bound.error()));
  auto cwd = control_cwd(request.dir);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  OpenedControl opened{std::move(*bound),
                       ControlledRun{cwd->string(), model, std::nullopt, nullptr, mode}};
  opened.run.handle = opened.listener->handle();
  // Left empty when the named session has no token stored, that is, when there is no earlier turn
  // to continue.
  if (wiring.stored_token) opened.run.session = {wiring.anchor.text(), *wiring.stored_token};
  return opened;
}

// What running the plans needs of the steps before it.
struct RunInputs {
  const RunRequest& request;
  const FileConfig& config;
  const Environment& env;
  const JobControls& job_controls;
  const EventObserver& on_event;
  const std::optional<HistoryWriter>& history;
  // Not const like its neighbours: running a turn binds it to the harness that takes the turn.
  // Empty for a run without control and for one that is only planned.
  std::optional<ControlledRun>& controlled;
  std::optional<ControlMechanism> mechanism;
  const std::vector<const HarnessSpec*>& rows;
  const std::vector<std::string>& selectors;
  const Schema* schema;
  std::uint32_t retry_limit;
  std::size_t prompt_count;
  bool batch;
  bool fallback;
  bool multi_model;
  bool keeps_history;
  // Streaming was asked for and the run is not just a plan.
  bool streams;
};

// A result per plan, and what the run's mode reports beside them.
struct PlansRun {
  std::vector<RunResult> results;
  std::optional<FallbackReport> fallback;
  std::optional<SequentialRun> sequential;  // run one plan at a time, streaming
  std::optional<BatchReport> batch;
};

// A streamed run, or a controlled fallback chain: one plan at a time, each
// turn of a controlled run bound to the candidate that takes it.
SequentialRun run_one_at_a_time(const RunInputs& in, PlannedRun& planned) {
  // `drive_plan_sequentially` decides which plans are run and when; this callback knows how to run
  // one. Without control it is a plain streamed run, with no turn passed.
  const StreamOne stream_one = [&](const Plan& plan, const Job& job, std::string_view identity,
                                   const std::optional<HistoryId>& run_id) {
    if (!in.controlled) {
      return stream_one_harness(plan, job, identity, in.history, run_id, nullptr, in.on_event,
                                in.job_controls);
    }
    ControlledRun& controlled = *in.controlled;
    // Taken from the plan's own harness and not from `in.mechanism`, since the candidates of a
    // chain may differ in how they are controlled. It is dereferenced unchecked, so each candidate
    // of a controlled run must have a mechanism.
    if (const ControlMechanism own = *plan.spec->control; drives_over_http(own)) {
      return StreamedOne{
          http_controlled_result(controlled, own, plan, job, identity, in.env, in.job_controls),
          {}};
    }
    // Bind, run, read the signals, release: the order matters because all candidates share one
    // handle. Signals read after the release, or a bind before it, could mix one candidate's turn
    // with the next one's.
    controlled.bind(*plan.spec->control, *plan.spec, identity, plan.turn_prompt.value_or(""));
    const ControlledTurn turn{controlled.handle, plan.turn_prompt.value_or("")};
    StreamedOne one = stream_one_harness(plan, job, identity, in.history, run_id, &turn,
                                         in.on_event, in.job_controls);
    apply_dialogue_signals(one.result, *controlled.handle);
    controlled.handle->release();
    return one;
  };
  // The plans are moved out, but the jobs and selectors are lent: `name_results` still needs
  // `planned.selectors` after the run.
  return drive_plan_sequentially(std::move(planned.plans), planned.jobs, in.fallback,
                                 in.multi_model, in.keeps_history, planned.selectors, stream_one);
}

// A controlled run of one job over the control socket: every plan's result
// comes from that one turn.
std::vector<RunResult> run_controlled_turn(const RunInputs& in, PlannedRun& planned) {
  // Needs at least one job, because `jobs.front()` is taken unchecked; `run_plans` sees to that
  // before it calls this. The turn's prompt comes from the first plan.
  ControlledRun& controlled = *in.controlled;
  const Plan& first = planned.plans.front();
  controlled.bind(*in.mechanism, *in.rows.front(), in.selectors.front(),
                  first.turn_prompt.value_or(""));
  const ControlledTurn turn{controlled.handle, first.turn_prompt.value_or("")};
  const Capture capture = run_job_streaming_supervised(
      planned.jobs.front(), &turn, in.job_controls, [](std::string_view) { return false; });
  std::vector<RunResult> results;
  for (Plan& plan : planned.plans) {
    if (plan.ready) {
      results.push_back(std::move(*plan.ready));
      continue;
    }
    // The capture is passed without a move, as each plan that has no ready result reads the same
    // one. The 1 is the number of attempts: this path makes one call and does not retry on a
    // schema mismatch.
    results.push_back(result_of(plan, planned.jobs[plan.job], capture, in.schema, 1));
    apply_dialogue_signals(results.back(), *controlled.handle);
  }
  // Released after the loop, since each result still reads its signals from the handle.
  controlled.handle->release();
  return results;
}

// Every job at once within the parallel limit; a batch in its waves, or
// forked from its first call where the harness's fork reuses the cache.
std::vector<RunResult> run_in_parallel(const RunInputs& in, PlannedRun& planned,
                                       std::optional<BatchReport>& batch_report) {
  // With no limit from request or configuration, all jobs may run at once: four jobs give a limit
  // of 4. The `max` with 1 keeps the limit from being 0 when there are no jobs.
  std::vector<Job>& jobs = planned.jobs;
  const std::size_t limit = in.request.max_parallel.value_or(
      in.config.max_parallel.value_or(std::max<std::size_t>(jobs.size(), 1)));
  const bool min_tokens = in.request.batch_strategy == BatchStrategy::kMinTokens;
  const HarnessSpec& first_row = *in.rows.front();
  std::vector<Outcome> outcomes;
  if (in.batch && min_tokens && !in.request.plan && !first_row.fork_reuses_cache) {
    warn("`--batch-strategy min-tokens` cannot reduce tokens on `{}` (no "
         "cache-reusing fork available); it only orders the calls. Token savings need a "
         "harness whose fork reuses the prompt cache (see `fork_reuses_cache` in `tessary "
         "list`).",
         first_row.id);
  }
  // Forking needs a first call to fork from, hence the test for an empty job list. In the other
  // branch a min-tokens batch is still ordered by its waves.
  if (in.batch && min_tokens && !in.request.plan && first_row.fork_reuses_cache && !jobs.empty()) {
    bool forked = false;
    outcomes = run_fork_batch(jobs, planned.requests, in.schema, in.retry_limit, limit,
                              in.job_controls, forked);
    // `forked` is set by `run_fork_batch` through a reference and tells whether forking really
    // took place. The report is dereferenced unchecked, which holds because `run_plans` fills it
    // whenever `in.batch` is set.
    batch_report->forked = forked;
  } else {
    // Each wave is a list of job indices. Outside a batch there is a single wave, {0, 1, 2} for
    // three jobs, and none at all when there are no jobs.
    std::vector<std::vector<std::size_t>> waves;
    if (in.batch) {
      // Qualified because the local variable `waves` hides the function of the same name.
      waves = tessary::waves(min_tokens, jobs.size());
    } else if (!jobs.empty()) {
      waves.emplace_back();
      for (std::size_t i = 0; i < jobs.size(); ++i) waves.back().push_back(i);
    }
    outcomes = run_in_waves(jobs, planned.requests, in.schema, waves, limit, in.retry_limit,
                            in.job_controls);
  }
  // Both ways of running must give back one outcome per job, in job order and not in the order of
  // the waves, since `plan.job` is used as the index.
  std::vector<RunResult> results;
  for (Plan& plan : planned.plans) {
    if (plan.ready) {
      results.push_back(std::move(*plan.ready));
    } else {
      // Each plan has a job of its own, whose output its result takes over.
      Outcome& outcome = outcomes[plan.job];
      results.push_back(result_of(plan, jobs[plan.job], std::move(outcome.capture), in.schema,
                                  outcome.attempts));
    }
  }
  return results;
}

// Runs the plans the way the run's mode asks.
PlansRun run_plans(const RunInputs& in, PlannedRun& planned) {
  // The first branch that fits wins, so their order is part of the logic. A planned run reaches
  // the last one: it does not stream, has no control and is kept out of the chain, and
  // `run_in_parallel` then merely hands over the ready results.
  PlansRun out;
  if (in.batch) {
    // Filled before the run, as `run_in_parallel` writes its `forked` flag into it.
    out.batch = BatchReport{in.prompt_count,
                            in.request.batch_strategy == BatchStrategy::kMinTokens, false};
  }
  if (in.streams || (in.controlled && in.fallback)) {
    // Kept whole although its results and fallback report are moved out: `run_supervised` still
    // takes the streamed history from it.
    out.sequential = run_one_at_a_time(in, planned);
    out.results = std::move(out.sequential->results);
    out.fallback = std::move(out.sequential->fallback);
  } else if (in.controlled && drives_over_http(*in.mechanism)) {
    out.results = run_http_controlled(*in.controlled, *in.mechanism, std::move(planned.plans),
                                      planned.jobs, planned.selectors, in.env, in.job_controls);
  } else if (in.controlled && !planned.jobs.empty()) {
    // A controlled run whose harness was skipped has no job and passes by this branch; its ready
    // result then comes out of `run_in_parallel`.
    out.results = run_controlled_turn(in, planned);
  } else if (in.fallback && !in.request.plan) {
    ChainRun chain = run_fallback(std::move(planned.plans), planned.jobs, planned.requests,
                                  in.schema, in.retry_limit, in.multi_model, in.job_controls);
    out.results = std::move(chain.results);
    out.fallback = std::move(chain.report);
  } else {
    out.results = run_in_parallel(in, planned, out.batch);
  }
  return out;
}

// What the report tells beside the results, gathered by the steps before.
struct ReportParts {
  const RunControls& controls;
  const RunRequest& request;
  const std::vector<std::string>& config_sources;
  const std::string& prompt;
  const std::optional<std::string>& model;
  const std::vector<std::string>& models;
  const std::optional<std::string>& resume_id;
  const std::optional<HistoryWriter>& history;
  const Schema* schema;
  std::uint32_t retry_limit;
  PermissionMode mode;
  bool multi_model;
  bool fallback;
  bool require_available;
  bool streamed;
};

// The run's report and exit code, with a summary when it did not succeed.
RunOutcome build_outcome(const ReportParts& parts, PlansRun run,
                         std::optional<SessionReport> session_report,
                         std::optional<MockReport> mock_report,
                         std::optional<ControlReport> control_report) {
  const std::vector<RunResult>& results = run.results;
  // Worked out before `run.results` is moved into the report below; `results` refers to that same
  // vector and must not be read after the move.
  const int code =
      parts.fallback ? fallback_exit(results, run.fallback && run.fallback->answered_by)
                     : exit_code(results, parts.require_available);

  RunReport report;
  if (parts.controls.version) report.version = *parts.controls.version;
  report.prompt = parts.prompt;
  report.config_sources = parts.config_sources;
  report.results = std::move(run.results);
  report.model = parts.model;
  // The list is given just for a run over several models; otherwise `report.model` says it all.
  if (parts.multi_model) report.models = parts.models;
  report.resume = parts.resume_id;
  // The test of `resume_id` guards the dereference: the id is set exactly when `request.resume`
  // is.
  report.fork = parts.resume_id && parts.request.resume->fork;
  report.session = std::move(session_report);
  report.fallback = std::move(run.fallback);
  report.mock = std::move(mock_report);
  report.control = std::move(control_report);
  if (parts.history) {
    // Made absolute so that the path still leads to the file from another directory; if that
    // fails, the path is reported as the writer has it.
    std::error_code error;
    const fs::path absolute = fs::absolute(parts.history->session_file(), error);
    report.history_path = (error ? parts.history->session_file() : absolute).string();
  }
  if (parts.schema != nullptr) {
    // The retry limit has a value in each run, but it is reported just alongside a schema, the one
    // case where it means something.
    report.schema = parts.schema->document();
    report.schema_max_retries = parts.retry_limit;
  }
  report.batch = run.batch;
  report.permission_mode = parts.mode;
  report.bypass = parts.mode == PermissionMode::kBypass;
  report.plan = parts.request.plan;

  RunOutcome outcome;
  // Reads the finished report, so it comes after the fields are filled and before the report is
  // moved away. With exit code 0 the summary stays unset.
  if (code != 0) outcome.summary = summary_of(report, parts.fallback, parts.require_available);
  outcome.report = std::move(report);
  outcome.exit_code = code;
  outcome.streamed = parts.streamed;
  return outcome;
}

}  // namespace

// Writes two files per result, empty ones included, and replaces files of the same name. It stops
// at the first failure and leaves the files already written where they are.
Result<void> write_output_dir(const fs::path& dir, std::span<const RunResult> results) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return std::unexpected(TessaryError::output_dir(dir.string(), error));
  // Counted in a pass of its own, as the name of the first result depends on whether a later one
  // shares its harness. Results A, B, A become A-0, B and A-2: the number is the position in the
  // results, not a count per harness.
  std::map<std::string, std::size_t, std::less<>> per_id;
  for (const RunResult& result : results) ++per_id[result.harness];
  for (std::size_t i = 0; i < results.size(); ++i) {
    const RunResult& result = results[i];
    const std::string stem = per_id[result.harness] == 1
                                 ? result.harness
                                 : fmt::format("{}-{}", result.harness, i);
    for (const auto& [extension, text] :
         {std::pair{"stdout", &result.stdout_text}, std::pair{"stderr", &result.stderr_text}}) {
      const fs::path path = dir / fmt::format("{}.{}", stem, extension);
      auto fd = UniqueFd::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (!fd) return std::unexpected(TessaryError::output_dir(path.string(), fd.error()));
      if (auto written = write_all(fd->get(), *text); !written) {
        return std::unexpected(TessaryError::output_dir(path.string(), written.error()));
      }
    }
  }
  return {};
}

// An error from here means that the run was refused or that a step around it failed. A harness
// that ran and failed still gives a `RunOutcome`, which tells of it through the results, the exit
// code and the summary.
Result<RunOutcome> run_supervised(const RunRequest& request, RunControls controls,
                                  std::shared_ptr<ProcessSupervisor> supervisor) {
  const auto env = process_environment();
  const fs::path working_dir = working_directory(request);

  auto loaded = config::load(request.config, request.no_config, working_dir, *env);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const FileConfig& config = loaded->config;

  auto prompts = read_prompts(request);
  if (!prompts) return std::unexpected(std::move(prompts.error()));
  const bool batch = prompts->size() > 1;

  std::vector<std::string> models = request.models;
  if (models.empty() && config.models) models = *config.models;
  const bool multi_model = models.size() > 1;

  auto schema = read_schema(request, config, working_dir);
  if (!schema) return std::unexpected(std::move(schema.error()));
  // Points into the local `schema`, which lives to the end of the call; null means that the run
  // has none.
  const Schema* schema_ptr = *schema ? &**schema : nullptr;
  // Without a setting in request or configuration the limit is 2 retries.
  const std::uint32_t retry_limit =
      request.schema_max_retries.value_or(config.schema_max_retries.value_or(2));

  auto selection = select_harnesses(request, config);
  if (!selection) return std::unexpected(std::move(selection.error()));
  const std::vector<std::string>& selectors = selection->selectors;
  const std::vector<const HarnessSpec*>* rows = &selection->rows;

  const bool fallback = request.run_mode.value_or(config.run_mode.value_or(RunMode::kParallel)) ==
                        RunMode::kFallback;
  const bool stream = request.stream.value_or(config.stream.value_or(false));
  if (fallback && batch) {
    return std::unexpected(TessaryError::fallback_conflict(
        "a batch run (more than one prompt)",
        "fallback tries harnesses in order for one prompt; a batch fans one harness over many "
        "prompts"));
  }
  if (fallback && request.resume) {
    return std::unexpected(TessaryError::fallback_conflict(
        "--resume/--fork",
        "a resumed session belongs to one specific harness, so it cannot fall through to another "
        "(use --session, which binds to the fallback anchor)"));
  }
  const std::optional<OutputFormat> explicit_format =
      request.output_format ? request.output_format : config.output_format;
  // A mode in the configuration beats its `bypass` flag: with both set, the mode counts and the
  // flag is ignored. The flag matters just when neither request nor configuration names a mode.
  const PermissionMode mode = request.mode ? *request.mode
                              : config.mode ? *config.mode
                              : config.bypass.value_or(false) ? PermissionMode::kBypass
                                                              : PermissionMode::kDefault;

  // Called for each run, controlled or not. Success may still hold an empty mechanism, which is
  // why it is tested once more before the socket is opened.
  auto mechanism = validate_control(
      ControlCheck{request.session.has_value(), request.control, explicit_format,
                   schema_ptr != nullptr, batch, multi_model, fallback, stream, mode},
      *rows);
  if (!mechanism) return std::unexpected(std::move(mechanism.error()));

  if (multi_model) {
    if (auto checked = check_model_fan_out(request, batch, stream, fallback); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (batch && !multi_model) {
    if (auto checked = validate_batch(*rows, request.resume.has_value()); !checked) {
      return std::unexpected(checked.error());
    }
  }
  const std::optional<std::string> resume_id =
      request.resume ? std::optional(request.resume->session_id) : std::nullopt;
  if (auto checked = validate_resume(resume_id, *rows); !checked) return std::unexpected(checked.error());
  if (auto checked = validate_fork(request.resume && request.resume->fork, *rows); !checked) {
    return std::unexpected(checked.error());
  }

  std::optional<fs::path> session_dir = request.session_dir;
  if (!session_dir && config.session_dir) session_dir = fs::path(*config.session_dir);
  auto session = setup_session(request, session_dir, selectors, batch, fallback, working_dir,
                               request.control, *env);
  if (!session) return std::unexpected(std::move(session.error()));
  const auto& wiring = *session;
  {
    const auto anchor_mechanism =
        *session ? (*session)->anchor.spec().control : std::optional<ControlMechanism>();
    // The check of the session's output format is passed over when the run is controlled and its
    // anchor uses a mechanism other than `kClaudeControlRequest`.
    const bool skip = request.control && anchor_mechanism &&
                      *anchor_mechanism != ControlMechanism::kClaudeControlRequest;
    if (!skip) {
      // Stays empty without a named session; the check is made all the same.
      std::optional<HarnessIdentity> anchor;
      if (wiring) anchor = wiring->anchor;
      if (auto checked = validate_session_output_format(anchor, explicit_format); !checked) {
        return std::unexpected(checked.error());
      }
    }
  }
  if (auto checked = validate_stream(stream, rows->size(), batch, schema_ptr != nullptr, fallback);
      !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = validate_modes(mode, *rows); !checked) return std::unexpected(checked.error());

  const std::optional<std::uint64_t> timeout = request.timeout ? request.timeout : config.timeout;
  const std::vector<std::string> hanging = hang_prone(mode, *rows);
  // Asked here for its error alone, so that an unusable timeout is refused before the mock changes
  // the project. The deadline itself is worked out per entry in `plan_entries`.
  if (auto checked = effective_timeout(timeout, false); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = validate_reasoning(request.reasoning, config, *rows); !checked) {
    return std::unexpected(checked.error());
  }
  if (!request.permit_prompts) warn_hang_prone(mode, hanging, timeout);

  // Comes before the mock is set up, as `setup_mock` is given the overrides.
  auto resolved_overrides = program_overrides(request, config, *rows);
  if (!resolved_overrides) return std::unexpected(std::move(resolved_overrides.error()));
  const BinOverrides& overrides = *resolved_overrides;

  std::vector<HarnessIdentity> selected;
  // A selector that does not parse is left out of the mock's list rather than refused at this
  // point.
  for (const std::string& selector : selectors) {
    if (auto identity = HarnessIdentity::parse(selector)) selected.push_back(std::move(*identity));
  }
  // A mocked run that was killed left its hook commands live: no tool may
  // run with them, mocked or not.
  restore_abandoned_mock(working_dir, *env);
  auto wired = setup_mock(MockRequest{request.mock_rules, request.spy_file}, selected, working_dir,
                          overrides, *env);
  if (!wired) return std::unexpected(std::move(wired.error()));
  // Held to the end of the call: a run that ends in an error or is cancelled
  // still leaves the project as it found it.
  std::optional<MockWiring> mock = std::move(*wired);

  std::vector<std::string> assignments = request.env;
  // Added after the request's own assignments and parsed with them, so it reaches the environment
  // of each job through `env_pairs`. It belongs with the program overrides made for the same
  // mocks.
  if (!request.mock_harnesses.empty()) assignments.emplace_back("TESSARY_INTERNAL_MOCK_HARNESS=1");
  auto parsed_env = parse_env(assignments);
  if (!parsed_env) return std::unexpected(std::move(parsed_env.error()));
  // The first model stands for the run in the report and on the control socket. The entries carry
  // their own, which may differ from it.
  const std::optional<std::string> run_model = !models.empty() ? std::optional(models.front())
                                                               : config.model;
  auto system = resolve_system(request.system, request.system_file);
  if (!system) return std::unexpected(std::move(system.error()));
  // The configured system prompt fills in just when the request gave neither text nor file.
  if (!*system) *system = config.system;
  const bool require_available =
      request.require_available || config.require_available.value_or(false);
  // Opened before planning, because whether history is kept has a say in each harness's output
  // format.
  auto history = open_history_writer(request, config, working_dir, *prompts, *env);
  if (!history) return std::unexpected(std::move(history.error()));

  const std::vector<Entry> entries =
      list_entries(config, *rows, selectors, models, *prompts, batch);

  // Declared here rather than in `plan_entries` so that it lives on while the jobs run. The files'
  // owner is `input_owner` when given, else the user the run goes under.
  TempPromptFiles temp_files(request.input_dir,
                             request.input_owner ? request.input_owner : request.run_as);
  const bool keeps_history = history->has_value();
  const PlanInputs inputs{request,         config,        overrides,   *env,
                          wiring ? &*wiring : nullptr,    explicit_format,
                          keeps_history,   stream,        schema_ptr,  mock ? &*mock : nullptr,
                          resume_id,       *system,       mode,        batch,
                          timeout,         *parsed_env,   working_dir};
  auto planned = plan_entries(inputs, entries, temp_files);
  if (!planned) return std::unexpected(std::move(planned.error()));

  // A failure here is a warning and not an error: the run can go on without the handler. A planned
  // run starts no harness, so it has nothing to cancel.
  if (controls.handle_signals && !request.plan) {
    if (auto installed = install_signal_cancel(); !installed) {
      warn("could not install the cancellation signal handler ({}); an "
           "interrupt will kill tessary and may leave a harness running",
           installed.error().message());
    }
  }
  const bool streams = stream && !request.plan;
  // `controls` was passed by value, so the caller's observer is not touched.
  if (!streams) controls.on_event = nullptr;
  // Lives in this scope because the report on the socket is made from it after the run.
  std::unique_ptr<ControlListener> listener;
  std::optional<ControlledRun> controlled;
  if (request.control && !request.plan && *mechanism) {
    // `wiring` is dereferenced unchecked, so a controlled run must have a named session by now;
    // `validate_control` was told above whether there is one.
    auto opened = open_control(request, *wiring, **mechanism, run_model, mode);
    if (!opened) return std::unexpected(std::move(opened.error()));
    listener = std::move(opened->listener);
    controlled = std::move(opened->run);
  }

  const JobControls job_controls{controls.cancel, supervisor, request.launch_prefix,
                                 request.launch_input, request.launch_fds, request.run_as,
                                 request.confinement, request.env_inherited};
  const RunInputs run_inputs{.request = request,
                             .config = config,
                             .env = *env,
                             .job_controls = job_controls,
                             .on_event = controls.on_event,
                             .history = *history,
                             .controlled = controlled,
                             .mechanism = *mechanism,
                             .rows = *rows,
                             .selectors = selectors,
                             .schema = schema_ptr,
                             .retry_limit = retry_limit,
                             .prompt_count = prompts->size(),
                             .batch = batch,
                             .fallback = fallback,
                             .multi_model = multi_model,
                             .keeps_history = keeps_history,
                             .streams = streams};
  PlansRun run = run_plans(run_inputs, *planned);

  // Has to come before the history, the search for the answering result and the report, which all
  // take the results under these names.
  name_results(run.results, planned->selectors, run.fallback);

  std::optional<MockReport> mock_report;
  // Done right after the run and ahead of the steps below that can still return an error. `finish`
  // is called on an rvalue, so `mock` is not to be used afterwards.
  if (mock) mock_report = std::move(*mock).finish();

  // Asks for `sequential` and not for `streams`, because a controlled fallback chain takes this
  // path as well without streaming.
  if (run.sequential) {
    record_streamed_history(*history, mode, prompts->front(), run.results,
                            run.sequential->history);
  } else {
    record_history(*history, mode, prompts->front(), run.results);
  }

  // `answering` points into `run.results`, so the session is finalized before `run` is moved into
  // the outcome.
  const RunResult* answering = answering_result(run.results, fallback, run.fallback);
  std::optional<SessionReport> session_report = finalize_session(wiring, answering, request.plan);

  std::optional<ControlReport> control_report;
  if (listener) {
    auto reported = control_report_of(*listener);
    if (!reported) return std::unexpected(std::move(reported.error()));
    control_report = std::move(*reported);
  }

  if (request.output_dir) {
    // Comes after history and session have been recorded: if a file cannot be written the caller
    // gets an error instead of the report, but those two steps are already done.
    if (auto written = write_output_dir(*request.output_dir, run.results); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }

  const ReportParts parts{.controls = controls,
                          .request = request,
                          .config_sources = loaded->sources,
                          .prompt = prompts->front(),
                          .model = run_model,
                          .models = models,
                          .resume_id = resume_id,
                          .history = *history,
                          .schema = schema_ptr,
                          .retry_limit = retry_limit,
                          .mode = mode,
                          .multi_model = multi_model,
                          .fallback = fallback,
                          .require_available = require_available,
                          .streamed = streams};
  return build_outcome(parts, std::move(run), std::move(session_report), std::move(mock_report),
                       std::move(control_report));
}

}  // namespace tessary
