/*
 * Reads control requests from text lines, builds the reply and stream-json lines that go out, and
 * picks a socket path that fits the address limit. An incoming line passes from parse_request into
 * read_wire, where redirect_input vets the redirecting text; the protocol version is checked after
 * that. For sockets, socket_path works out a byte budget, socket_file_name fits the name into it,
 * and digest stands in for what has to be cut. The functions share no mutable state.
 */
#include "tessary-core/domain/control.h"

#include <fmt/format.h>

#include "codec/source.h"
#include "codec/utf8.h"
#include "tessary-core/domain/history.h"
#include "tessary-core/domain/text.h"

namespace tessary {
namespace {

using codec::Node;

struct InputRefusal {
  std::string text;
  const std::string& message() const { return text; }
};

// Length is counted in code points, not bytes, so 8192 two-byte letters still pass. Accepted text
// is returned as it came, outer whitespace included.
std::expected<std::string, InputRefusal> redirect_input(std::string text) {
  if (trim(text).empty()) {
    return std::unexpected(InputRefusal{
        "the interrupt's `input` is blank, so it redirects the turn at nothing (send the "
        "interrupt without `--input` to just stop it)"});
  }
  const std::u32string points = code_points(text);
  if (points.size() > kRedirectLimit) {
    return std::unexpected(
        InputRefusal{fmt::format("the interrupt's `input` is {} characters, past the {} a "
                                 "redirection may carry",
                                 points.size(), kRedirectLimit)});
  }
  for (const char32_t c : points) {
    // Covers C0, DEL and C1. Testing decoded points matters: the bytes C2 9B are the one point
    // U+009B, while a test on bytes would also hit the continuation bytes of ordinary letters.
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (control && c != U'\t' && c != U'\n' && c != U'\r') {
      return std::unexpected(InputRefusal{
          fmt::format("the interrupt's `input` carries the control character U+{:04X}, which is "
                      "not message text",
                      static_cast<std::uint32_t>(c))});
    }
  }
  return text;
}

struct Wire {
  std::uint32_t version = 0;
  std::optional<std::string> input;
};

// The position in this table is the index read_wire switches on, so the two must change together;
// a fourth field without its own case would be read as `input`.
constexpr codec::Field kRequestFields[] = {
    {"v", codec::Presence::kRequired},
    {"verb", codec::Presence::kRequired},
    {"input", codec::Presence::kOptional},
};
constexpr codec::RecordShape kRequestShape{"struct RequestWire", kRequestFields, true};
constexpr codec::Variant kVerbs[] = {{"interrupt"}};

codec::Read<Wire> read_wire(codec::Source& src) {
  Wire wire;
  auto done = src.record(kRequestShape, [&](std::size_t field, codec::Source& v) -> codec::Status {
    switch (field) {
      case 0: return codec::assign(wire.version, v.u32());
      case 1: {
        auto verb = v.choice(codec::ChoiceShape{kVerbs}, [](std::size_t, std::size_t,
                                                             codec::Source&) {
          return codec::Status();
        });
        if (!verb) return std::unexpected(std::move(verb.error()));
        return {};
      }
      default:
        return codec::optional(wire.input, v, [](codec::Source& s) { return s.parsed(redirect_input); });
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return wire;
}

}  // namespace

std::string_view name(ControlReason reason) {
  switch (reason) {
    case ControlReason::kUnsupported: return "unsupported";
    case ControlReason::kNoActiveTurn: return "no_active_turn";
    case ControlReason::kNotRunning: return "not_running";
  }
  return {};
}

std::expected<ControlRequest, std::string> parse_request(std::string_view line) {
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) return std::unexpected(std::string("empty control request"));
  auto wire = codec::from_text<Wire>(trimmed, read_wire);
  std::string fault;
  if (!wire) {
    fault = wire.error().text();
  } else if (wire->version != kControlProtocolVersion) {
    fault = fmt::format("unsupported control protocol version {} (this tessary speaks v{})",
                        wire->version, kControlProtocolVersion);
  } else {
    return ControlRequest{std::move(wire->input)};
  }
  // A version mismatch goes out as worded, and other faults gain the prefix. The choice rests on
  // the words "protocol version", so rewording the sentence above can change the branch taken.
  if (fault.find("protocol version") != std::string::npos) return std::unexpected(fault);
  return std::unexpected("malformed control request: " + fault);
}

std::string ControlResponse::to_line() const {
  Node object = Node::object().add("v", std::uint64_t{kControlProtocolVersion});
  if (const auto* accepted = std::get_if<Accepted>(&answer)) {
    object.add("ok", true).add("mechanism", label(accepted->mechanism));
    // Written only when true, so a reader must take its absence as false.
    if (accepted->redirected) object.add("redirected", true);
  } else {
    const auto& refused = std::get<Refused>(answer);
    object.add("ok", false).add("error", refused.error).add("reason", name(refused.reason));
  }
  return codec::compact(object) + "\n";
}

std::string prompt_frame(std::string_view text) {
  const Node frame =
      Node::object()
          .add("message", Node::object()
                              .add("content", Node::array().push(
                                                  Node::object().add("text", text).add("type", "text")))
                              .add("role", "user"))
          .add("type", "user");
  return codec::compact(frame) + "\n";
}

std::string interrupt_frame(std::string_view request_id) {
  const Node frame = Node::object()
                         .add("request", Node::object().add("subtype", "interrupt"))
                         .add("request_id", request_id)
                         .add("type", "control_request");
  return codec::compact(frame) + "\n";
}

bool is_turn_end(std::string_view line) {
  const std::string_view trimmed = trim(line);
  if (!trimmed.starts_with('{')) return false;
  auto value = codec::parse(trimmed);
  if (!value || !value->is_object()) return false;
  const codec::Value* type = value->find("type");
  return type != nullptr && type->is_string() && type->as_string() == "result";
}

std::string digest(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    // The cast stops bytes from 0x80 up from being sign-extended where char is signed, which would
    // alter the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  // Zero padding to 16 digits keeps the cut at 12 even when the hash has leading zeros.
  return fmt::format("{:016x}", hash).substr(0, 12);
}

std::optional<std::string> socket_file_name(std::string_view session, std::size_t budget) {
  const std::string sanitized = sanitize_name(session);
  std::string full = sanitized + ".sock";
  if (full.size() <= budget) return full;
  // The shortest hashed name is 12 digits plus ".sock", 17 bytes, so 16 can't hold one.
  if (budget <= 16) return std::nullopt;
  // A prefix also costs a dash, hence 18: a budget of 23 leaves 5 bytes, "long-", whose trailing
  // dash is dropped so that the joined name has just one. The digest covers the whole sanitised
  // name, so long names with the same prefix still differ unless their hashes collide.
  std::string prefix = budget > 18 ? sanitized.substr(0, budget - 18) : std::string();
  while (!prefix.empty() && prefix.back() == '-') prefix.pop_back();
  const std::string tail = digest(sanitized) + ".sock";
  return prefix.empty() ? tail : prefix + "-" + tail;
}

std::expected<std::filesystem::path, SocketAddressTooLong> socket_path(
    const std::filesystem::path& store, std::string_view session) {
  const std::filesystem::path dir = store / "control";
  // Measuring with a one-byte name counts the separator too. That byte isn't given back, so the
  // longest path made is one byte under kLimit.
  const std::size_t with_one = (dir / "x").string().size();
  // The clamp to 0 keeps the unsigned subtraction from wrapping to a huge budget.
  const std::size_t budget =
      with_one >= SocketAddressTooLong::kLimit ? 0 : SocketAddressTooLong::kLimit - with_one;
  if (auto name = socket_file_name(session, budget)) return dir / *name;
  return std::unexpected(
      SocketAddressTooLong{(dir / (digest(sanitize_name(session)) + ".sock")).string()});
}

}  // namespace tessary
