/*
 * Carries one HTTP request over one socket and turns the bytes that come back into a status and a
 * body, or into words for why that failed. `send` and `fetch` both run `exchange`, which composes
 * the request and collects bytes until the peer closes, and then hand the result to `read_answer`
 * or `read_content`, which share `parts_of`. A single point in time bounds connecting, sending and
 * each receive. The size bounds act while bytes arrive, but the exact length is checked only once
 * the whole answer is there.
 */
#include "halvora/transport.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <system_error>

#include <fmt/format.h>

#include "codec/utf8.h"
#include "sockets/socket.h"
#include "halvora-types/service_words.h"

namespace halvora::transport {

namespace {

// A fixed ASCII set, independent of the locale and well defined for negative `char` values, which
// `std::isspace` is not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The whole text must be one number that fits `T`; anything else gives none, so "2x0" fails at the
// `x` and 70000 fails for a 16-bit status.
template <class T>
std::optional<T> decimal(std::string_view text) {
  // `std::from_chars` takes no plus sign, so one is dropped here. The digit check that follows
  // then refuses "", "+", "++2" and "-1".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint16_t> status_of(std::string_view head) {
  if (!head.starts_with("HTTP/1.1 ")) return std::nullopt;
  // Nine is the length of "HTTP/1.1 ". From "HTTP/1.1 200 OK" this leaves "200 OK", and the word
  // before the next blank is read as the number.
  std::string_view rest = head.substr(9);
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  return decimal<std::uint16_t>(rest.substr(0, end));
}

// `name` given in lower case.
bool is_field_name(std::string_view name, std::string_view lower) {
  // Lengths must agree exactly, so "Content-Length " with a blank before the colon is not the
  // field. Only `name` is folded to lower case below; a capital in `lower` would never match.
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The value of the first line of the field `lower`, whatever follows it.
std::optional<std::string_view> field_value(std::string_view head, std::string_view lower) {
  while (!head.empty()) {
    const auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    // The last line may have no line feed, as `parts_of` cuts the head before its blank line.
    // Emptying `head` then ends the loop after this line.
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !is_field_name(line.substr(0, colon), lower)) continue;
    // The result is a view into `head`, which must outlive it.
    return trim_ascii(line.substr(colon + 1));
  }
  return std::nullopt;
}

// The first length line decides, whatever follows it.
std::optional<std::size_t> declared_length(std::string_view head) {
  // A missing length and an unreadable one both give none. `parts_of` refuses either, while
  // `exchange` carries on and relies on counting the bytes.
  const auto value = field_value(head, "content-length");
  if (!value) return std::nullopt;
  return decimal<std::size_t>(*value);
}

// A whole answer taken apart: its status, its head, and its body as it came.
struct Parts {
  std::uint16_t status = 0;
  std::string head;
  // A view into the bytes given to `parts_of`, unlike the head, which is a copy. Those bytes must
  // outlive it, so both readers copy the body before they return.
  std::string_view body;
};

std::expected<Parts, std::string> parts_of(std::string_view bytes) {
  const auto mark = bytes.find("\r\n\r\n");
  if (mark == std::string_view::npos) {
    return std::unexpected("the supervisor answered something this program cannot read");
  }
  // Decoding may change the head's size, which does no harm because the body is cut from the raw
  // bytes by `mark`. The text can then be quoted in the error messages.
  std::string head = codec::decode_lossy(bytes.substr(0, mark));
  const auto status = status_of(head);
  if (!status) return std::unexpected(fmt::format("the supervisor answered no status: {}", head));
  const auto length = declared_length(head);
  if (!length) {
    return std::unexpected(
        fmt::format("the supervisor declared no length for what it answered: {}", head));
  }
  const std::string_view body = bytes.substr(mark + 4);
  // Equality catches both an answer cut short by a closed connection and one with bytes left over:
  // "{}" under a declared length of 5 is refused with 5 and 2 in the message.
  if (body.size() != *length) {
    return std::unexpected(
        fmt::format("the supervisor declared {} bytes and sent {}", *length, body.size()));
  }
  return Parts{*status, std::move(head), body};
}

}  // namespace

std::string Unreachable::message() const {
  // Here a server did answer, so the advice is to check the address instead of starting a
  // supervisor.
  if (too_large) {
    return fmt::format(
        "the supervisor at {} answered more than this program reads: {}. No answer of its API is "
        "that large: check that the address names a halvora server",
        place, detail);
  }
  return fmt::format(
      "nothing answered at {}: {}. Start the supervisor there with {}, or point this program at "
      "the address it is answering on",
      place, detail, kStartTheServer);
}

std::string reason_of(int error_number) {
  switch (error_number) {
    case ECONNREFUSED: return "the connection was refused";
    case ECONNRESET: return "the connection was reset";
    case ECONNABORTED: return "the connection was aborted";
    case ENOTCONN: return "the connection was not made";
    case ETIMEDOUT: return "the connection timed out";
    case EHOSTUNREACH: return "no route leads to the host";
    case ENETUNREACH: return "the network is unreachable";
    case ENETDOWN: return "the network is down";
    case EADDRINUSE: return "the local address is in use";
    case EADDRNOTAVAIL: return "the address is not available from this host";
    case EPIPE: return "the connection was closed while the request was sent";
    case EACCES:
    case EPERM: return "the system did not permit the connection";
    case EINTR: return "a signal interrupted the exchange";
    case EINVAL: return "the address is not one a connection can be made to";
    case ENOMEM:
    case ENOBUFS: return "the system is out of memory";
    case EMFILE:
    case ENFILE: return "too many files are open";
    // Numbers without words of their own get the system's text.
    default: return std::system_category().message(error_number);
  }
}

// A present but empty body still sends its type and a length of 0; only an absent one leaves both
// lines out. `method` and `target` are written as given, with no escaping here.
std::string compose(const config::ClientSettings& settings, std::string_view method,
                    std::string_view target, const std::optional<std::string>& body,
                    std::string_view accept) {
  // `Connection: close` matters to `exchange`, which knows the answer is over only when the peer
  // closes. On a connection kept open it would wait until the deadline.
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nAccept: {}\r\nConnection: close\r\n", method, target,
      settings.address.text(), accept);
  if (settings.credential) {
    request += fmt::format("Authorization: Bearer {}\r\n", settings.credential->text());
  }
  if (body) {
    request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
  }
  request += "\r\n";
  if (body) request += *body;
  return request;
}

std::expected<Answer, std::string> read_answer(std::string_view bytes) {
  auto parts = parts_of(bytes);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Decoding comes after the length check because it can change the size: one invalid byte becomes
  // a three-byte replacement character.
  return Answer{parts->status, codec::decode_lossy(parts->body)};
}

std::expected<Content, std::string> read_content(std::string_view bytes) {
  auto parts = parts_of(bytes);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return Content{parts->status, std::string(field_value(parts->head, "content-type").value_or("")),
                 std::string(parts->body)};
}

namespace {

// The whole answer's bytes as they came, within the bounds of one exchange.
std::expected<std::string, Unreachable> exchange(const config::ClientSettings& settings,
                                                 std::string_view method, std::string_view target,
                                                 const std::optional<std::string>& body,
                                                 std::string_view accept,
                                                 std::chrono::milliseconds deadline) {
  const std::string place = settings.place();
  auto fail = [&](std::string detail) { return std::unexpected(Unreachable{place, std::move(detail)}); };
  auto too_large = [&](std::string detail) {
    return std::unexpected(Unreachable{place, std::move(detail), true});
  };
  const sockets::Deadline until = sockets::deadline_after(deadline);
  // Used only in the message, and rounded up so that 1500 ms reads as 2 seconds, not 1.
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(deadline).count();
  auto failed = [&](const std::error_code& error, std::string_view doing) {
    if (error == std::errc::timed_out) {
      return fail(fmt::format("no whole answer came within {} seconds, the bound of one exchange",
                              seconds));
    }
    // An empty `doing` marks the connect step, whose reason stands alone. Later steps name what
    // they were doing and put the reason in parentheses.
    if (doing.empty()) return fail(reason_of(error.value()));
    return fail(fmt::format("{} ({})", doing, reason_of(error.value())));
  };

  auto socket = sockets::connect(settings.address.address(), settings.address.length(), until);
  if (!socket) return failed(socket.error(), "");

  const std::string request = compose(settings, method, target, body, accept);
  if (auto sent = sockets::send_all(socket->fd(), request, until); !sent) {
    // `reason_of` has no words of its own for this code, so it gets a sentence here.
    if (sent.error() == std::errc::io_error) return fail("the request could not be sent (the connection took none of it)");
    return failed(sent.error(), "the request could not be sent");
  }

  std::string received;
  std::size_t head_end = std::string::npos;
  char buffer[16384];
  while (true) {
    auto got = sockets::receive(socket->fd(), buffer, until);
    if (!got) return failed(got.error(), "the answer could not be read");
    if (*got == 0) break;
    received.append(buffer, *got);
    if (head_end == std::string::npos) {
      // The search runs over all the bytes so far, not just the new ones, so a blank line split
      // between two receives is still found.
      head_end = received.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        // A head of exactly 65536 bytes may be followed by three of the four bytes of its end
        // mark. So 65539 bytes without the mark can still be in bounds, and one more cannot.
        if (received.size() > kHeadLimit + 3) {
          return too_large(fmt::format("its head ran past {} bytes", kHeadLimit));
        }
        continue;
      }
      // From here on `head_end` is the index of the body's first byte. With "HTTP/1.1 200 OK" and
      // "Content-Length: 2" the mark is at 34 and the body starts at 38.
      head_end += 4;
      // Refuses an oversized body on its declaration, before it is received.
      if (const auto length = declared_length(std::string_view(received).substr(0, head_end));
          length && *length > kBodyLimit) {
        return too_large(fmt::format("it declared a body of {} bytes, over the {} this program reads",
                                     *length, kBodyLimit));
      }
    }
    // Counts what really arrived, since the declared length may be absent or smaller than what is
    // sent. The `continue` above keeps this from running before `head_end` is known.
    if (received.size() - head_end > kBodyLimit) {
      return too_large(fmt::format("its body ran past {} bytes", kBodyLimit));
    }
  }
  return received;
}

}  // namespace

// A status such as 404 or 409 is still an `Answer`, and judging it is left to the caller.
// `Unreachable` means that no readable answer was had.
std::expected<Answer, Unreachable> send(const config::ClientSettings& settings,
                                        std::string_view method, std::string_view target,
                                        const std::optional<std::string>& body,
                                        std::chrono::milliseconds deadline) {
  auto received = exchange(settings, method, target, body, "application/json", deadline);
  if (!received) return std::unexpected(std::move(received.error()));
  auto answer = read_answer(*received);
  if (!answer) return std::unexpected(Unreachable{settings.place(), std::move(answer.error())});
  return std::move(*answer);
}

std::expected<Content, Unreachable> fetch(const config::ClientSettings& settings,
                                          std::string_view target,
                                          std::chrono::milliseconds deadline) {
  // The answer may be of any type, so a refusal in JSON also comes back as `Content`, told apart
  // by its status and declared type.
  auto received = exchange(settings, "GET", target, std::nullopt, "*/*", deadline);
  if (!received) return std::unexpected(std::move(received.error()));
  auto content = read_content(*received);
  if (!content) return std::unexpected(Unreachable{settings.place(), std::move(content.error())});
  return std::move(*content);
}

}  // namespace halvora::transport
