#include "halvora-types/event.h"

#include <fmt/format.h>

#include "codec/refusal.h"

namespace halvora {
namespace {

constexpr codec::Field kBodyFields[] = {{"kind"}, {"payload"}};
constexpr codec::RecordShape kBodyShape{"struct EventBody", kBodyFields, /*skip_unknown=*/true};

}  // namespace

std::string EventKindError::message() const {
  return fmt::format("{} is not a kind name: a kind is lowercase snake_case, matching {}",
                     codec::quote_literal(name), kKindNamePattern);
}

std::expected<EventKind, EventKindError> EventKind::from_str(std::string_view text) {
  if (!is_kind_name(text)) return std::unexpected(EventKindError{std::string(text)});
  return EventKind(std::string(text));
}

codec::Read<EventKind> EventKind::read(codec::Source& source) {
  return source.parsed([](const std::string& text) { return from_str(text); });
}

std::string EventBody::to_text() const {
  return codec::compact(codec::Node::object().add("kind", kind.to_json()).add("payload", payload));
}

codec::Read<EventBody> EventBody::read(codec::Source& source) {
  std::optional<EventKind> kind;
  codec::Value payload;
  auto done = source.record(kBodyShape, [&](std::size_t field, codec::Source& value) {
    if (field == 0) return codec::assign(kind, EventKind::read(value));
    return codec::assign(payload, value.value());
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return EventBody{std::move(*kind), std::move(payload)};
}

codec::Read<EventBody> EventBody::from_text(std::string_view text) {
  return codec::from_text(text, &EventBody::read);
}

codec::Node ImageRef::to_json() const {
  return codec::Node::object().add("id", id.to_json()).add("sha256", sha256);
}

codec::Node EventRecord::to_json() const {
  codec::Node node = codec::Node::object();
  node.add("id", id.to_json());
  if (print_id) node.add("print_id", print_id->to_json());
  node.add("source", source);
  node.add("received_at", received_at.to_json());
  if (image) node.add("image", image->to_json());
  node.add("kind", body.kind.to_json());
  node.add("payload", body.payload);
  if (raw) node.add("raw", raw->to_json());
  return node;
}

std::string EventRecord::to_compact() const { return codec::compact(to_json()); }

std::string EventRecord::to_pretty() const { return codec::pretty(to_json()); }

}  // namespace halvora
