// The agent's written answer at the end of a supervision turn. It records the
// agent's view; the agent acts only through printer actions.
#pragma once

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

// The schema as the agent is given it: pretty, without `$schema`.
std::string assessment_schema_document();

}  // namespace halvora
