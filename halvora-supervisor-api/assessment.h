// The agent's written answer at the end of a supervision turn. It records the
// agent's view; the agent acts only through printer actions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/schema.h"
#include "codec/source.h"

namespace halvora {

enum class Confidence { kLow, kMedium, kHigh };

// "low", "medium" or "high".
std::string_view confidence_name(Confidence confidence);
codec::Read<Confidence> read_confidence(codec::Source& source);

struct AgentAssessment {
  static constexpr std::string_view kSchemaName = "AgentAssessment";

  std::string summary;
  Confidence confidence = Confidence::kLow;
  bool should_continue = false;
  std::string did;
  std::string why;
  bool escalating = false;

  codec::Node to_json() const;
  static codec::Read<AgentAssessment> read(codec::Source& source);
  static codec::Value schema(codec::SchemaBuilder& builder);

  friend bool operator==(const AgentAssessment&, const AgentAssessment&) = default;
};

// Each text of an assessment is kept to this many characters where the
// agent's answer is read: the agent's text has no bound of its own, and every
// reader after (the notices, the page, the command) would pay for it.
inline constexpr std::size_t kAssessmentTextMost = 8000;

// `text` kept to its first `most` characters; a text cut says so at its end
// ("…[cut: the agent wrote 6912345 characters, of which the first 8000 are
// kept]"), so that a record of it is never taken for the whole.
std::string cut_assessment_text(std::string_view text, std::size_t most = kAssessmentTextMost);

// The assessment with each of its texts cut as `cut_assessment_text` cuts it.
AgentAssessment bounded(AgentAssessment assessment);

// The schema as the agent is given it: pretty, without `$schema`.
std::string assessment_schema_document();

}  // namespace halvora
