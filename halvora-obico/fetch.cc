/*
 * Downloads one image while limiting where it may come from, what type it has and how large it is.
 * image() reads the origin with target_of, has checked_route refuse it or pin its addresses, and
 * only then calls http::exchange. The head callback judges status, type and declared length before
 * body bytes are accepted; the chunk callback collects them in a BodyWithin, which enforces the
 * limit whatever the head declared.
 */
#include "halvora-obico/fetch.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "halvora-obico/curl_library.h"
#include "halvora-obico/destination.h"
#include "halvora-obico/http.h"

namespace halvora::obico::fetch {
namespace {

VisionError unreachable(std::string detail) {
  return VisionError{VisionError::Unreachable{std::move(detail)}};
}

// Only what the loaded library made is ever dropped, so it is there.
struct UrlDeleter {
  void operator()(CURLU* url) const { (*curl::library())->url_cleanup(url); }
};
struct PartDeleter {
  void operator()(char* part) const { (*curl::library())->free(part); }
};

// The scheme, host and port libcurl will connect to, read with libcurl's own
// parser so that the check and the connection agree on them.
std::optional<Origin> target_of(const WebAddress& address) {
  auto lib = curl::library();
  if (!lib) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url((*lib)->url());
  // With no flags set, libcurl's parser does not guess a missing scheme, so a bare host name ends
  // here.
  if (!url ||
      (*lib)->url_set(url.get(), CURLUPART_URL, address.text().c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if ((*lib)->url_get(url.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    // Owns libcurl's string from here on; ascii_lower copies it before it is freed. Lower case
    // lets origins be compared with plain equality.
    std::unique_ptr<char, PartDeleter> owned(text);
    return http::ascii_lower(text);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

VisionError refused(const WebAddress& address, const IpAddress& ip, std::string_view kind) {
  return unreachable(fmt::format(
      "{} is not fetched: it leads to {}, {} {} address, and inside the network only the "
      "configured Obico server and camera are fetched from",
      address.shown(), ip.text(), kind == "unspecified" ? "an" : "a", kind));
}

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// The pins that hold the connection to the addresses checked here, or the
// refusal of an address inside the network.
VisionResult<std::vector<std::string>> checked_route(const WebAddress& address,
                                                     const Origin& target,
                                                     const Options& options) {
  // Scheme, host and port must all match; the same host on another port goes on to the checks
  // below. A match needs no pins, and libcurl resolves the name itself.
  if (std::ranges::find(options.trusted, target) != options.trusted.end()) {
    return std::vector<std::string>{};
  }
  // A literal leaves no name to resolve, so once judged it needs no pin.
  if (auto literal = IpAddress::parse(target.host)) {
    if (auto kind = internal_kind(*literal)) return std::unexpected(refused(address, *literal, *kind));
    return std::vector<std::string>{};
  }
  addrinfo hints{};
  // Asks for both families, because libcurl might connect over either and both have to be judged.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int code = getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found)) {
    return std::unexpected(
        unreachable(fmt::format("{} could not be resolved: {}", target.host, gai_strerror(code))));
  }
  // Takes ownership only after the lookup succeeded.
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
  std::string addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    IpAddress ip;
    if (a->ai_family == AF_INET) {
      // The socket address holds its bytes in network order, the order internal_kind reads them
      // in.
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr,
                  16);
    } else {
      continue;
    }
    // One internal address refuses the whole name, even if the others are public, since the
    // connection could go to any address in the pin.
    if (auto kind = internal_kind(ip)) return std::unexpected(refused(address, ip, *kind));
    if (!addresses.empty()) addresses += ',';
    addresses += ip.v6 ? fmt::format("[{}]", ip.text()) : ip.text();
  }
  if (addresses.empty()) {
    return std::unexpected(unreachable(fmt::format("{} resolves to no address", target.host)));
  }
  return std::vector<std::string>{fmt::format("{}:{}:{}", target.host, target.port, addresses)};
}

// Tab and printable ASCII only. The type is repeated in errors and in the result, so other bytes
// are stopped here. Empty text passes and is left to is_image_type.
bool is_visible_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_image_type(std::string_view content_type) {
  // Drops parameters and leading blanks: " Image/PNG; q=1" is compared as "image/png". Without a
  // ';' the whole text is taken.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  const std::size_t first = media.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  return http::ascii_lower(media.substr(first)).starts_with("image/");
}

// Whether the head declares its length more than once, or as a list: which
// one holds is then anyone's guess, and the answer is not read.
bool declares_lengths(const http::Head& head) {
  std::size_t declared = 0;
  for (const auto& [name, value] : head.fields) {
    if (name != "content-length") continue;
    // A repeated field counts even when both values agree, and so does a single "5, 5".
    if (++declared > 1 || value.find(',') != std::string::npos) return true;
  }
  return false;
}

// A declared length over `max`; one beyond the signed range counts as over.
bool declares_more_than(const http::Head& head, std::int64_t max) {
  const std::string* length = head.field("content-length");
  // A missing or non-numeric length is not judged here; BodyWithin still counts the bytes that
  // arrive.
  if (!length || length->empty()) return false;
  std::uint64_t value = 0;
  for (char c : *length) {
    if (c < '0' || c > '9') return false;
    // Builds the number digit by digit, "42" as 4 and then 4 * 10 + 2. A number too large for 64
    // bits is over any limit, so overflow answers true.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
      return true;
    }
  }
  // A length equal to the limit is allowed.
  return value > static_cast<std::uint64_t>(max);
}

}  // namespace

std::optional<Origin> origin_of(const WebAddress& address) { return target_of(address); }

std::optional<VisionError> BodyWithin::take(std::string_view piece) {
  // Compares with the room left instead of adding sizes, which cannot overflow because the bytes
  // held never exceed the limit. With a limit of 10 and 8 held, a piece of 2 fits and one of 3 is
  // refused whole.
  if (static_cast<std::uint64_t>(piece.size()) >
      static_cast<std::uint64_t>(max_bytes_) - bytes_.size()) {
    return VisionError{VisionError::TooLarge{max_bytes_}};
  }
  bytes_.insert(bytes_.end(), piece.begin(), piece.end());
  return std::nullopt;
}

VisionResult<FetchedImage> image(const WebAddress& address, const Options& options) {
  auto target = target_of(address);
  if (!target) {
    return std::unexpected(unreachable(
        fmt::format("{} is no URL libcurl can follow", address.shown())));
  }
  auto pinned = checked_route(address, *target, options);
  if (!pinned) return std::unexpected(std::move(pinned.error()));

  std::string content_type;
  BodyWithin body(options.max_bytes);
  const http::OnHead on_head = [&](const http::Head& head) -> std::expected<http::Next, VisionError> {
    if (head.status == 401 && !options.unauthorized_hint.empty()) {
      return std::unexpected(unreachable(fmt::format(
          "{} answered {}: {}", address.shown(), http::status_text(head.status),
          options.unauthorized_hint)));
    }
    // Redirects end here too: exchange() does not follow them, and the address they point to has
    // not been through checked_route.
    if (head.status < 200 || head.status > 299) {
      return std::unexpected(unreachable(fmt::format(
          "{} answered {}", address.shown(), http::status_text(head.status))));
    }
    const std::string* type = head.field("content-type");
    if (!type || !is_visible_text(*type)) {
      return std::unexpected(VisionError{VisionError::UnacceptedType{""}});
    }
    if (!is_image_type(*type)) return std::unexpected(VisionError{VisionError::UnacceptedType{*type}});
    // Must precede the size check, because Head::field returns only the first length.
    if (declares_lengths(head)) {
      return std::unexpected(unreachable(
          fmt::format("{} declared the length of its answer more than once",
                      address.shown())));
    }
    if (declares_more_than(head, options.max_bytes)) {
      return std::unexpected(VisionError{VisionError::TooLarge{options.max_bytes}});
    }
    content_type = *type;
    return http::Next::kReadBody;
  };
  const http::OnChunk on_chunk = [&](std::string_view piece) { return body.take(piece); };

  auto done = http::exchange(
      {.url = address.text(),
       .login = options.login,
       .timeout = options.timeout,
       .pinned = std::move(*pinned)},
      on_head, on_chunk);
  if (!done) {
    // A VisionError is a refusal from one of the callbacks above and is passed on unchanged; the
    // other alternative is a failure of the transfer itself.
    if (auto* error = std::get_if<VisionError>(&done.error())) return std::unexpected(*error);
    const auto& failure = std::get<http::TransportFailure>(done.error());
    if (failure.timed_out) return std::unexpected(VisionError{VisionError::TimedOut{}});
    return std::unexpected(unreachable(failure.detail));
  }
  // The type is set by now: exchange() succeeds only after on_head has accepted a head.
  return FetchedImage{std::move(body).release(), std::move(content_type)};
}

}  // namespace halvora::obico::fetch
