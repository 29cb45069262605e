// The named-session record: which harness holds a named conversation and
// that tool's own id for it, kept per project and session name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/source.h"
#include "tessary-core/domain/harness.h"

namespace tessary {

inline constexpr std::string_view kSessionSchemaVersion = "0.2";

struct SessionRecord {
  std::string schema_version;
  std::string name;     // the session name's file-name form
  std::string project;  // the project directory as text
  HarnessIdentity harness;
  std::string token;    // the tool's own conversation id
  std::string created;  // YYYY-MM-DDTHH:MM:SSZ
  std::string updated;

  // A record written now (`now` in whole seconds since the epoch), keeping
  // `previous`'s creation time when there is one.
  static SessionRecord make(std::string_view project, const HarnessIdentity& harness,
                            std::string_view name, std::string token,
                            const std::optional<SessionRecord>& previous, std::int64_t now);

  // The seven members in order.
  codec::Node to_json() const;
  // Every member required and a string; others are ignored; the harness must
  // be a known selector.
  static codec::Read<SessionRecord> read(codec::Source& src);

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

namespace session {

// The file's text: indented JSON and one line feed.
std::string file_text(const SessionRecord& record);

// The record a file's text holds, or none when it holds anything else.
std::optional<SessionRecord> parse(std::string_view text);

// The record when a run may continue it: its format is the current one.
std::optional<SessionRecord> resumable(std::optional<SessionRecord> record);

}  // namespace session
}  // namespace tessary
