/*
 * Writes a supervision session as JSON and reads it back, and writes the payloads of the events
 * that open and close one. Writing adds each member by name; reading hands `kShape` to the source,
 * which calls back with a field's index and its value. If the record fails, its error is returned
 * in place of a half-filled session.
 */
#include "halvora-supervisor-api/session.h"

namespace halvora {
namespace {

// Indexes into `kFields`, matched by position alone: both lists must keep the same order, or a
// value lands in the wrong member.
enum Member {
  kPrintId,
  kSessionName,
  kHarnessIdentity,
  kCreatedAt,
  kLastTurnAt,
  kClosedAt,
  kCloseReason
};
// This order is also the element order of the array form, and the order in which an unknown
// field's error lists the names.
constexpr codec::Field kFields[] = {
    {"print_id"},
    {"session_name"},
    {"harness_identity"},
    {"created_at"},
    {"last_turn_at"},
    {"closed_at", codec::Presence::kOptional},
    {"close_reason", codec::Presence::kOptional},
};
constexpr codec::RecordShape kShape{"struct SupervisionSession", kFields};

}  // namespace

codec::Node SupervisionSession::to_json() const {
  codec::Node node = codec::Node::object();
  node.add("print_id", print_id.to_json())
      .add("session_name", session_name)
      .add("harness_identity", harness_identity)
      .add("created_at", created_at.to_json())
      .add("last_turn_at", last_turn_at.to_json());
  // An open session has neither closing key in its text, rather than a null.
  if (closed_at) node.add("closed_at", closed_at->to_json());
  if (close_reason) node.add("close_reason", *close_reason);
  return node;
}

codec::Read<SupervisionSession> SupervisionSession::read(codec::Source& source) {
  SupervisionSession s;
  auto done = source.record(kShape, [&](std::size_t field, codec::Source& value) -> codec::Status {
    switch (field) {
      case kPrintId: return codec::assign(s.print_id, PrintId::read(value));
      case kSessionName: return codec::assign(s.session_name, value.string());
      case kHarnessIdentity: return codec::assign(s.harness_identity, value.string());
      case kCreatedAt: return codec::assign(s.created_at, Timestamp::read(value));
      case kLastTurnAt: return codec::assign(s.last_turn_at, Timestamp::read(value));
      case kClosedAt: return codec::optional(s.closed_at, value, &Timestamp::read);
      // Takes `kCloseReason`, the one index left; a new field without its own case would be read
      // into `close_reason`.
      default:
        return codec::optional(s.close_reason, value, [](codec::Source& v) { return v.string(); });
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return s;
}

codec::Node SupervisionSessionOpenedPayload::to_json() const {
  return codec::Node::object()
      .add("session_name", session_name)
      .add("harness_identity", harness_identity);
}

codec::Node SupervisionSessionClosedPayload::to_json() const {
  return codec::Node::object().add("session_name", session_name).add("close_reason", close_reason);
}

}  // namespace halvora
