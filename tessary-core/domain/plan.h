// What a run asks of one harness, and the command line, final prompt and
// standard-input text that follow from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessary-core/domain/argv.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/structured.h"

namespace tessary {

struct PlanRequest {
  std::string program = {};
  std::string prompt = {};
  // The configuration's arguments, the caller's, then the mock wiring's.
  std::vector<std::string> extra_args = {};
  std::optional<std::string> model = std::nullopt;
  std::optional<std::string> system = std::nullopt;
  std::optional<std::string> resume = std::nullopt;
  std::optional<std::string> system_file = std::nullopt;
  const HarnessSpec* spec = nullptr;
  bool fork = false;
  bool native_schema = false;  // the tool takes the schema through its own option
  OutputFormat output_format = OutputFormat::kText;
  Delivery delivery = Delivery::kArgument;
  PermissionMode mode = PermissionMode::kDefault;
};

// The answer a structured-output retry corrects.
struct RetryRecord {
  std::string previous_response;
  std::vector<std::string> errors;
};

struct HarnessPlan {
  std::vector<std::string> argv;  // after the program
  std::string prompt;             // the final prompt text
  std::optional<std::string> stdin_text;

  static HarnessPlan build(const PlanRequest& request, const Schema* schema,
                           const RetryRecord* retry);

  friend bool operator==(const HarnessPlan&, const HarnessPlan&) = default;
};

// The text a tool would take as its first positional argument: the system
// text when the tool folds it in front of the prompt, else the prompt.
const std::string& leading_text(const PlanRequest& request);

}  // namespace tessary
