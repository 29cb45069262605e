#include "halvora-types/event.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "codec/refusal.h"
#include "codec/text_source.h"

namespace halvora {
namespace {

constexpr codec::Field kBodyFields[] = {{"kind"}, {"payload"}};
constexpr codec::RecordShape kBodyShape{"struct EventBody", kBodyFields, /*skip_unknown=*/true};

// The kind's and the payload's texts of a body in `EventBody::to_text`'s
// layout, or none in another. A kind name needs no escapes, so its closing
// quote is the first one; the payload is not checked to be one value.
struct WrittenBody {
  std::string_view kind;
  std::string_view payload;
};
std::optional<WrittenBody> split_written(std::string_view stored) {
  constexpr std::string_view kHead = R"({"kind":")";
  constexpr std::string_view kPayload = R"(","payload":)";
  if (!stored.starts_with(kHead) || !stored.ends_with('}')) return std::nullopt;
  const std::string_view rest = stored.substr(kHead.size());
  const std::size_t quote = rest.find('"');
  if (quote == std::string_view::npos || !rest.substr(quote).starts_with(kPayload)) {
    return std::nullopt;
  }
  return WrittenBody{rest.substr(0, quote),
                     rest.substr(quote + kPayload.size(), rest.size() - quote - kPayload.size() - 1)};
}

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
  // The layout `to_text` writes is taken apart without the record reader: the
  // kind read in place and the payload parsed alone. Anything else, and any
  // fault, goes through the reader, whose refusal names where it stopped.
  if (auto written = split_written(text)) {
    // Alone, the payload may nest one level deeper than inside the body;
    // fewer openers than that limit cannot reach it.
    const auto openers =
        std::ranges::count_if(written->payload, [](char c) { return c == '{' || c == '['; });
    auto kind = EventKind::from_str(written->kind);
    if (kind && openers < codec::TextSource::kMaxDepth) {
      if (auto value = codec::parse(written->payload)) {
        return EventBody{std::move(*kind), std::move(*value)};
      }
    }
  }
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
  if (raw && raw->is_cut()) node.add("raw_whole_bytes", std::uint64_t{raw->whole_size()});
  return node;
}

std::string EventRecord::to_compact() const {
  std::string out;
  append_compact(out);
  return out;
}

namespace {

// A text that holds nothing JSON escapes (an id, an instant, a kind name),
// quoted as it is.
void append_plain_string(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

// `EventRecord::to_json`'s members in its order, written compact; the payload
// by `payload`.
template <class WritePayload>
void append_event(std::string& out, const EventId& id, const std::optional<PrintId>& print_id,
                  std::string_view source, const Timestamp& received_at,
                  const std::optional<ImageRef>& image, const EventKind& kind,
                  const std::optional<RawBytes>& raw, WritePayload&& payload) {
  out += "{\"id\":";
  append_plain_string(out, id.to_string());
  if (print_id) {
    out += ",\"print_id\":";
    append_plain_string(out, print_id->to_string());
  }
  out += ",\"source\":";
  codec::append_json_string(out, source);
  out += ",\"received_at\":";
  append_plain_string(out, received_at.to_string());
  if (image) {
    out += ",\"image\":{\"id\":";
    append_plain_string(out, image->id.to_string());
    out += ",\"sha256\":";
    codec::append_json_string(out, image->sha256);
    out += '}';
  }
  out += ",\"kind\":";
  append_plain_string(out, kind.name());
  out += ",\"payload\":";
  payload();
  if (raw) {
    out += ",\"raw\":";
    codec::append_json_string(out, raw->to_string());
    if (raw->is_cut()) out += ",\"raw_whole_bytes\":" + std::to_string(raw->whole_size());
  }
  out += '}';
}

// Whether `text` is one compact JSON value with nothing after it. Only the
// nesting, the strings and the spacing are followed: the text is the store's
// own writing.
bool is_one_value(std::string_view text) {
  if (text.empty()) return false;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    bool closed = false;
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        closed = depth == 0;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth < 0) return false;
      closed = depth == 0;
    } else if ((c == ',' && depth == 0) || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
    if (closed) return i + 1 == text.size();
  }
  return depth == 0 && !in_string;
}

}  // namespace

void EventRecord::append_compact(std::string& out) const {
  append_event(out, id, print_id, source, received_at, image, body.kind, raw,
               [&] { out += codec::compact(body.payload); });
}

codec::Read<EventText::Body> EventText::body_from_text(std::string_view stored) {
  if (auto written = split_written(stored)) {
    auto kind = EventKind::from_str(written->kind);
    if (kind && is_one_value(written->payload)) {
      return Body{std::move(*kind), std::string(written->payload)};
    }
  }
  auto body = EventBody::from_text(stored);
  if (!body) return std::unexpected(std::move(body.error()));
  return Body{std::move(body->kind), codec::compact(body->payload)};
}

void EventText::append_compact(std::string& out) const {
  append_event(out, id, print_id, source, received_at, image, kind, raw, [&] { out += payload; });
}

std::string EventRecord::to_pretty() const { return codec::pretty(to_json()); }

}  // namespace halvora
