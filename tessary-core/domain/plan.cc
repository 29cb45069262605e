/*
 * Turns a request into the arguments, prompt and standard-input text of one launch. The prompt
 * grows in a fixed order: mode prefix, then schema instruction, then retry instruction. The
 * harness's argv function then receives it, and system text is folded in only for the stdin and
 * control deliveries.
 */
#include "tessary-core/domain/plan.h"

#include <fmt/format.h>

namespace tessary {
namespace {

bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string with_system(const PlanRequest& request, const std::string& prompt) {
  if (request.spec->folds_system_prompt && has_text(request.system)) {
    return fmt::format("{}\n\n{}", *request.system, prompt);
  }
  return prompt;
}

}  // namespace

// Returns a reference into the request, which must outlive it.
const std::string& leading_text(const PlanRequest& request) {
  if (request.spec->folds_system_prompt && has_text(request.system)) return *request.system;
  return request.prompt;
}

HarnessPlan HarnessPlan::build(const PlanRequest& request, const Schema* schema,
                               const RetryRecord* retry) {
  const HarnessSpec& spec = *request.spec;
  std::string prompt = request.prompt;
  for (const ModeSupport& support : spec.modes) {
    if (support.mode != request.mode) continue;
    if (support.prompt_prefix) prompt = fmt::format("{} {}", *support.prompt_prefix, prompt);
    break;
  }
  // A retry without a schema is ignored, since its instruction quotes the schema.
  if (schema != nullptr) {
    // A tool that takes the schema through its own option gets it in LaunchInput instead, but
    // still receives the retry text.
    if (!request.native_schema) {
      prompt += fmt::format(
          " You must respond with a single JSON value that strictly conforms to the following "
          "JSON Schema. Output ONLY that JSON value — no prose, no explanation, and no Markdown "
          "code fences. JSON Schema: {}",
          schema->text());
    }
    if (retry != nullptr) {
      prompt += " ";
      prompt += retry_instruction(schema->text(), retry->previous_response, retry->errors);
    }
  }

  HarnessPlan plan;
  if (request.delivery == Delivery::kStdin) plan.stdin_text = with_system(request, prompt);

  LaunchInput input;
  input.model = request.model;
  input.system_prompt = request.system;
  input.resume = request.resume;
  if (schema != nullptr && request.native_schema) input.schema = schema->text();
  input.system_file = request.system_file;
  input.program = request.program;
  input.prompt = prompt;
  input.mode = request.mode;
  input.format = request.output_format;
  input.delivery = request.delivery;
  input.fork = request.fork;
  Argv argv = spec.argv(input);
  // Drops the first element, the program; an empty list has none to drop and must not be advanced
  // past its end.
  plan.argv.assign(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // Extra arguments go last, after those of the harness.
  plan.argv.insert(plan.argv.end(), request.extra_args.begin(), request.extra_args.end());

  plan.prompt = request.delivery == Delivery::kControl ? with_system(request, prompt) : prompt;
  return plan;
}

}  // namespace tessary
