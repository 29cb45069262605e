#include "tessary-core/domain/retry.h"

#include "tessary-core/domain/normalize.h"
#include "tessary-core/domain/result.h"
#include "tessary-core/domain/text.h"
#include "tessary-core/domain/usage.h"

namespace tessary {

std::optional<HarnessPlan> retry_decision(const PlanRequest& request, const Schema& schema,
                                          std::uint32_t runs, std::uint32_t limit,
                                          const Capture& capture) {
  // A run stopped at its output cap is not asked again with that output in
  // its prompt; past the limit nothing is asked, so nothing is read either.
  if (capture.status == Status::kTimeout || capture.status == Status::kCancelled ||
      capture.status == Status::kSpawnError || capture.output_capped || runs > limit) {
    return std::nullopt;
  }
  if (signals::detect_deferred_tool(capture.stdout_text)) return std::nullopt;
  auto extracted = normalize::extract(capture.stdout_text,
                                      read_format(*request.spec, request.output_format));
  const std::string text = extracted ? std::move(extracted->text) : std::string();
  Check check = tessary::check(schema, request.spec->native_schema, text, capture.stdout_text);
  if (check.value && check.errors.empty()) return std::nullopt;
  RetryRecord retry{text.empty() ? std::string(trim(capture.stdout_text)) : text,
                    std::move(check.errors)};
  return HarnessPlan::build(request, &schema, &retry);
}

}  // namespace tessary
