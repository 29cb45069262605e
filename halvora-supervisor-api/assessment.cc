/*
 * Turns an agent's assessment into JSON and back, describes it as a JSON schema, and cuts its long
 * texts. Reading goes through one record shape whose field index picks the member to fill, and
 * writing uses the same six names. Length is a separate step: `read` applies no limit, so a caller
 * that wants short texts passes the result through `bounded` afterwards.
 */
#include "halvora-supervisor-api/assessment.h"

#include <fmt/format.h>

#include "codec/utf8.h"
#include "halvora-types/contract.h"

namespace halvora {
namespace {

// Kept in the order of `Confidence`, because `confidence_name` uses the enum value as the index:
// `kMedium` is 1 and gives "medium". A new level needs its entry at the matching position, and
// another in `ConfidenceSchema`.
constexpr codec::Variant kConfidenceVariants[] = {{"low"}, {"medium"}, {"high"}};

// Each enumerator is the index of its name in `kFields`, and `read` switches on that index. The
// two lists must change together, or a value lands in the wrong member. The order also fixes the
// positions in the array form of an assessment.
enum Member { kSummary, kConfidence, kShouldContinue, kDid, kWhy, kEscalating };
constexpr codec::Field kFields[] = {{"summary"}, {"confidence"}, {"should_continue"},
                                    {"did"},     {"why"},        {"escalating"}};
constexpr codec::RecordShape kShape{"struct AgentAssessment", kFields};

struct ConfidenceSchema {
  static constexpr std::string_view kSchemaName = "Confidence";
  static codec::Value schema(codec::SchemaBuilder&) {
    const auto value = [](std::string_view name, std::string_view description) {
      return codec::Value::object(
          {{"type", "string"}, {"const", name}, {"description", description}});
    };
    return codec::Value::object({
        {"description",
         "How sure the agent is.\n\nA closed vocabulary rather than a number, because a number "
         "invites a\nprecision the agent does not have."},
        {"oneOf", codec::Value::array({value("low", "Not sure."), value("medium", "Fairly sure."),
                                       value("high", "Sure.")})},
    });
  }
};

// Replaces the description if there is one and adds it otherwise; `schema` must be an object. For
// `confidence` the text lands beside the `$ref`, so the shared definition keeps its own.
codec::Value described(codec::Value schema, std::string_view description) {
  schema.as_object().insert_or_assign("description", codec::Value(description));
  return schema;
}

codec::Value typed(std::string_view type, std::string_view description) {
  return codec::Value::object({{"type", type}, {"description", description}});
}

}  // namespace

std::string_view confidence_name(Confidence confidence) {
  return kConfidenceVariants[static_cast<std::size_t>(confidence)].name;
}

codec::Read<Confidence> read_confidence(codec::Source& source) {
  return codec::read_name<Confidence>(source, kConfidenceVariants);
}

codec::Node AgentAssessment::to_json() const {
  return codec::Node::object()
      .add("summary", summary)
      .add("confidence", confidence_name(confidence))
      .add("should_continue", should_continue)
      .add("did", did)
      .add("why", why)
      .add("escalating", escalating);
}

codec::Read<AgentAssessment> AgentAssessment::read(codec::Source& source) {
  AgentAssessment a;
  auto done = source.record(kShape, [&](std::size_t field, codec::Source& value) -> codec::Status {
    switch (field) {
      case kSummary: return codec::assign(a.summary, value.string());
      case kConfidence: return codec::assign(a.confidence, read_confidence(value));
      case kShouldContinue: return codec::assign(a.should_continue, value.boolean());
      case kDid: return codec::assign(a.did, value.string());
      case kWhy: return codec::assign(a.why, value.string());
      default: return codec::assign(a.escalating, value.boolean());
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return a;
}

codec::Value AgentAssessment::schema(codec::SchemaBuilder& builder) {
  return codec::Value::object({
      {"description",
       "The agent's written record of one supervision turn.\n\nThis is deliberately not how the "
       "agent acts: acting is a\n`PrintAction` that policy rules on."},
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       codec::Value::object({
           {"summary", typed("string", "One line saying what is happening.")},
           {"confidence",
            described(schema_ref<ConfidenceSchema>(builder), "How sure the agent is.")},
           {"should_continue", typed("boolean", "Whether the print should carry on.")},
           {"did", typed("string", "What the agent did.")},
           {"why", typed("string", "Why it did it.")},
           {"escalating", typed("boolean", "Whether the agent is escalating to a person.")},
       })},
      {"required", codec::Value::array(
                       {"summary", "confidence", "should_continue", "did", "why", "escalating"})},
  });
}

// With `most` 4, "abcde" is cut at byte 4, the loop counts on from 4 to 5, and the result is
// "abcd" plus the note. The note comes on top of `most`, so a cut text is longer than the limit,
// and cutting it again would count the note as the agent's writing.
std::string cut_assessment_text(std::string_view text, std::size_t most) {
  const std::size_t end = codec::skip_characters(text, 0, most);
  if (end == text.size()) return std::string(text);
  // Counted on from the cut: what was read already is not read again.
  std::size_t characters = most;
  for (std::size_t at = end; at < text.size(); ++characters) {
    at = codec::skip_characters(text, at, 1);
  }
  return fmt::format("{}\u2026[cut: the agent wrote {} characters, of which the first {} are kept]",
                     text.substr(0, end), characters, most);
}

AgentAssessment bounded(AgentAssessment assessment) {
  for (std::string* text : {&assessment.summary, &assessment.did, &assessment.why}) {
    // A character takes at least one byte, so a text within the limit in bytes is also within it
    // in characters and needs no count. A longer one may still fit: 5000 two-byte characters are
    // 10000 bytes and come back whole.
    if (text->size() > kAssessmentTextMost) *text = cut_assessment_text(*text);
  }
  return assessment;
}

std::string assessment_schema_document() {
  codec::Value schema = schema_of<AgentAssessment>();
  schema.as_object().erase("$schema");
  return codec::pretty(schema);
}

}  // namespace halvora
