/*
 * Turns a server address into a connected socket, writes a request to it and rebuilds the reply
 * from whatever pieces the reads deliver. `Client::send` loops until the declared framing says the
 * body is complete, while `EventStream::poll` keeps its half-read state in members so that a later
 * call can go on where the last one stopped. Both gather bytes until `parse_head` yields a head,
 * then pass the bytes after it to an `absorb` step that removes chunk framing where the head
 * declared it. An `EventStream` writes no request itself, so its socket must already have carried
 * the subscription.
 */
#include "tessary-core/io/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fmt/format.h>

#include <cstring>

#include "codec/utf8.h"
#include "sockets/socket.h"

namespace tessary::http {

namespace {

// The most one read takes, not a limit on a message: heads, chunks and events may be split across
// reads at any byte.
constexpr std::size_t kReadSize = 8192;

IoError io_error(std::error_code code, std::string text) { return {code, std::move(text)}; }

// Wraps a failed read, time-outs included, and keeps the original code so that a caller can still
// tell the causes apart.
IoError cut_short(const std::error_code& code) {
  return io_error(code, fmt::format("the control server's answer was cut short: {}", code.message()));
}

const char kNotChunkFraming[] =
    "it declared Transfer-Encoding: chunked and then sent something that is not chunk framing";

}  // namespace

std::expected<Endpoint, std::string> Endpoint::of(const ServerAddress& address) {
  if (const auto* tcp = std::get_if<ServerAddress::Tcp>(&address.where)) {
    return Endpoint{tcp->port.number()};
  }
  if (const auto* socket = std::get_if<ServerAddress::UnixSocket>(&address.where)) {
    return Endpoint{socket->path.path()};
  }
  return std::unexpected(std::string(kNotDialable));
}

// The value for the request's host. A socket path has no host or port to name, so a fixed word
// stands in for it.
std::string Endpoint::host() const {
  if (const auto* port = std::get_if<std::uint16_t>(&where)) return fmt::format("127.0.0.1:{}", *port);
  return "localhost";
}

// One deadline is computed up front and covers the whole buffer, however many sends it takes.
std::expected<void, IoError> Socket::write_all(std::string_view bytes) {
  if (auto sent = sockets::send_all(fd_.get(), bytes, sockets::deadline_after(timeout_)); !sent) {
    return std::unexpected(IoError::of(sent.error()));
  }
  return {};
}

// The deadline starts afresh on each call, so a reply that keeps trickling in may take longer in
// total than the time-out.
std::expected<std::size_t, std::error_code> Socket::read(std::span<char> buffer) {
  return sockets::receive(fd_.get(), buffer, sockets::deadline_after(timeout_));
}

std::expected<Socket, IoError> Client::dial() const {
  // Zeroed and large enough for either address family; `size` later tells connect how much of it
  // counts.
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (const auto* port = std::get_if<std::uint16_t>(&endpoint_.where)) {
    auto& addr = reinterpret_cast<sockaddr_in&>(storage);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof addr;
  } else {
    const std::string& path = std::get<std::filesystem::path>(endpoint_.where).native();
    auto& addr = reinterpret_cast<sockaddr_un&>(storage);
    addr.sun_family = AF_UNIX;
    // The path needs room for its closing NUL as well. With a 108-byte `sun_path`, 107 bytes pass
    // and 108 are refused, which also keeps the copy below inside the field.
    if (path.size() >= sizeof addr.sun_path) {
      return std::unexpected(IoError::of(std::make_error_code(std::errc::filename_too_long)));
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    size = sizeof addr;
  }
  auto connected = sockets::connect(reinterpret_cast<const sockaddr*>(&storage), size,
                                    sockets::deadline_after(timeout_));
  if (!connected) return std::unexpected(IoError::of(connected.error()));
  // `release` hands the descriptor over to the new `Socket`, which from here on is what closes it.
  return Socket(UniqueFd(connected->release()), timeout_);
}

std::expected<void, IoError> write_request(Socket& socket, const Request& request,
                                           const Endpoint& endpoint) {
  return socket.write_all(request.bytes(endpoint.host()));
}

std::expected<Response, IoError> Client::send(const Request& request) const {
  auto socket = dial();
  if (!socket) return std::unexpected(std::move(socket.error()));
  if (auto written = write_request(*socket, request, endpoint_); !written) {
    return std::unexpected(std::move(written.error()));
  }

  std::string head;
  std::optional<ResponseHead> parsed;
  ChunkedDecoder decoder;
  std::string body;
  // Must not run before `parsed` is set, since the framing decides whether bytes are decoded or
  // appended as they are.
  const auto absorb = [&](std::string_view bytes) {
    if (parsed->framing.kind == Framing::Kind::kChunked) {
      body += decoder.feed(bytes);
    } else {
      body.append(bytes);
    }
  };
  // Tells from the framing alone whether the body is whole. A declared length of 0 is complete as
  // soon as the head is parsed, without another read. A body that runs until close is not complete
  // here; the loop ends it when the peer closes.
  const auto complete = [&] {
    if (!parsed) return false;
    if (parsed->framing.kind == Framing::Kind::kChunked) return decoder.finished();
    if (parsed->framing.kind == Framing::Kind::kLength && body.size() >= parsed->framing.length) {
      // Drops bytes beyond the declared length: with a length of 5, "hello!!" becomes "hello".
      body.resize(parsed->framing.length);
      return true;
    }
    return false;
  };

  char buffer[kReadSize];
  while (!complete()) {
    auto n = socket->read(buffer);
    if (!n) return std::unexpected(cut_short(n.error()));
    const std::string_view piece(buffer, *n);
    if (*n == 0) {
      // Closing before a full head arrived leaves no status to report, so this is invalid data and
      // not a short body.
      if (!parsed) {
        return std::unexpected(io_error(
            IoKind::kInvalidData, "the control server answered something that is not an HTTP response"));
      }
      // For this framing the close is the regular end of the body. With a length or chunks it
      // means that bytes are missing.
      if (parsed->framing.kind == Framing::Kind::kUntilClose) break;
      return std::unexpected(io_error(IoKind::kUnexpectedEof,
                                      "the control server's answer was cut short: it closed before "
                                      "the body it declared had arrived"));
    }
    if (!parsed) {
      head.append(piece);
      auto got = parse_head(head);
      if (!got) {
        return std::unexpected(io_error(
            IoKind::kInvalidData, fmt::format("the control server's answer cannot be read: {}",
                                              got.error().text)));
      }
      // The head is still incomplete. The bytes stay in `head`, and the next read extends them
      // before parsing starts again from the beginning.
      if (!*got) continue;
      parsed = **got;
      // The read that finished the head may also hold the start of the body. The view points into
      // `head`, so `head` may be cleared only after this call.
      absorb(std::string_view(head).substr(parsed->length));
      head = {};
    } else {
      absorb(piece);
    }
    // Both checks come before the loop condition is asked again, so an oversized or malformed body
    // is refused even if it also looks complete.
    if (decoder.overflowed() || body.size() > kBodyLimit) {
      return std::unexpected(io_error(
          IoKind::kInvalidData,
          fmt::format("the control server's answer passed the {} bytes a reader will hold without ending",
                      kBodyLimit)));
    }
    if (decoder.malformed()) {
      return std::unexpected(io_error(
          IoKind::kInvalidData, fmt::format("the control server's answer cannot be read: {}", kNotChunkFraming)));
    }
  }
  return Response{parsed->status, codec::decode_lossy(body)};
}

// Strips the chunk framing first, because chunk borders need not match event borders; one call may
// queue no payload or several.
void EventStream::absorb(std::string_view bytes) {
  std::string decoded;
  if (chunked_) {
    decoded = decoder_.feed(bytes);
    // `bytes` now views `decoded`, which is why that string is declared outside the block.
    bytes = decoded;
  }
  for (std::string& payload : events_.feed(bytes)) queue_.push_back(std::move(payload));
}

StreamPoll EventStream::poll() {
  char buffer[kReadSize];
  // Queued payloads go out before the socket is touched: if one read brings three events, the next
  // two polls return without reading.
  while (queue_.empty()) {
    auto n = socket_.read(buffer);
    if (!n) {
      if (n.error() == std::errc::resource_unavailable_try_again ||
          n.error() == std::errc::operation_would_block || n.error() == std::errc::timed_out) {
        // Silence is not an end. The partial head, chunk and event stay in the members, so the
        // caller may poll again and lose nothing.
        return poll::Silent{};
      }
      return poll::Closed{};
    }
    if (*n == 0) return poll::Closed{};
    const std::string_view piece(buffer, *n);
    if (!head_done_) {
      head_.append(piece);
      auto got = parse_head(head_);
      if (!got) return poll::Unreadable{std::move(got.error().text)};
      if (!*got) continue;
      // A refusal is reported from the head alone, without waiting for its body.
      if ((*got)->status < 200 || (*got)->status > 299) return poll::Rejected{(*got)->status};
      head_done_ = true;
      chunked_ = (*got)->framing.kind == Framing::Kind::kChunked;
      // Copied out, because `head_` is emptied before the rest is absorbed.
      const std::string rest = head_.substr((*got)->length);
      head_ = {};
      absorb(rest);
    } else {
      absorb(piece);
    }
    if (decoder_.malformed()) return poll::Unreadable{kNotChunkFraming};
    if (decoder_.overflowed() || events_.overflowed()) {
      return poll::Unreadable{
          fmt::format("one event passed the {} bytes a reader will hold without ending", kBodyLimit)};
    }
  }
  poll::Event event{std::move(queue_.front())};
  queue_.pop_front();
  return event;
}

}  // namespace tessary::http
