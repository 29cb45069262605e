/*
 * Builds, writes and reads the record of a named session. Writing and reading share one set of
 * member names, and a file's text passes through parse and then resumable before a run may
 * continue from it. parse judges only the shape, while resumable judges the format version.
 */
#include "tessary-core/domain/session.h"

#include <array>

#include "tessary-core/domain/history.h"

namespace tessary {
namespace {

// The position of a name is the field number that read receives, so a new or moved member also
// shifts the indexes used there.
constexpr std::array<codec::Field, 7> kFields = {{
    {"schema_version"},
    {"name"},
    {"project"},
    {"harness"},
    {"token"},
    {"created"},
    {"updated"},
}};
constexpr codec::RecordShape kShape{"struct SessionRecord", kFields, /*skip_unknown=*/true};

}  // namespace

SessionRecord SessionRecord::make(std::string_view project, const HarnessIdentity& harness,
                                  std::string_view name, std::string token,
                                  const std::optional<SessionRecord>& previous, std::int64_t now) {
  std::string updated = format_rfc3339(now);
  // A first record gets the same text for both times. Later ones take over only the creation time;
  // name, project, harness and token come from the arguments.
  std::string created = previous ? previous->created : updated;
  return SessionRecord{
      .schema_version = std::string(kSessionSchemaVersion),
      .name = sanitize_name(name),
      .project = std::string(project),
      .harness = harness,
      .token = std::move(token),
      .created = std::move(created),
      .updated = std::move(updated),
  };
}

codec::Node SessionRecord::to_json() const {
  codec::Node node = codec::Node::object();
  node.add("schema_version", schema_version)
      .add("name", name)
      .add("project", project)
      .add("harness", harness.text())
      .add("token", token)
      .add("created", created)
      .add("updated", updated);
  return node;
}

codec::Read<SessionRecord> SessionRecord::read(codec::Source& src) {
  // One slot per entry of kFields, so a field number indexes it directly. Slot 3 stays empty
  // because the harness is parsed into its own type.
  std::array<std::string, 7> texts;
  std::optional<HarnessIdentity> harness;
  auto done = src.record(kShape, [&](std::size_t field, codec::Source& value) -> codec::Status {
    if (field == 3) return codec::assign(harness, read_harness_identity(value));
    return codec::assign(texts[field], value.string());
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return SessionRecord{
      .schema_version = std::move(texts[0]),
      .name = std::move(texts[1]),
      .project = std::move(texts[2]),
      .harness = std::move(*harness),
      .token = std::move(texts[4]),
      .created = std::move(texts[5]),
      .updated = std::move(texts[6]),
  };
}

namespace session {

std::string file_text(const SessionRecord& record) {
  return codec::pretty(record.to_json()) + "\n";
}

std::optional<SessionRecord> parse(std::string_view text) {
  // The reason for a failure is dropped, so callers can't tell damaged text from a record with a
  // member missing.
  auto record = codec::from_text(text, SessionRecord::read);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::optional<SessionRecord> resumable(std::optional<SessionRecord> record) {
  // The version must match exactly: a record marked "0.1" parses but is not resumed while the
  // current format is "0.2".
  if (!record || record->schema_version != kSessionSchemaVersion) return std::nullopt;
  return record;
}

}  // namespace session
}  // namespace tessary
