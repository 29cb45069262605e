/*
 * Reads a stored picture from disk and builds the HTTP answers that carry picture bytes. Reading
 * ties every check to one open descriptor and gives either the whole file or a sentence with the
 * reason. Stored and live answers share one builder for the type, the protective headers and the
 * body, and differ in how long they may be cached and in the live one's age.
 */
#include "halvora-server/pictures/picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>

#include "tessary-core/io/posix.h"

namespace halvora_server {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kNoPictureType = "application/octet-stream";

// An image/ type written in visible ASCII: the only kind the camera and the
// alerts' pictures are taken with, and safe to set as a header.
bool is_picture_type(std::string_view type) {
  // Refuses CR and LF, which could start another header, and bytes outside ASCII. An empty type
  // passes here but fails the `image/` test at the end.
  const bool visible =
      std::ranges::all_of(type, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
  if (!visible) return false;
  // Parameters are cut off and case is folded on this copy alone: "IMAGE/PNG; name=x" is compared
  // as "image/png".
  std::string media(type.substr(0, type.find(';')));
  std::ranges::transform(media, media.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  const std::size_t first = media.find_first_not_of(" \t");
  return first != std::string::npos && std::string_view(media).substr(first).starts_with("image/");
}

}  // namespace

std::expected<std::string, std::string> read_picture(const std::filesystem::path& file,
                                                     std::int64_t byte_len) {
  const auto failed = [&](std::string_view why) {
    return std::unexpected(fmt::format("{} could not be read: {}", file.string(), why));
  };
  auto opened = tessary::open_regular(file, O_RDONLY);
  if (!opened) return failed(opened.error().message());
  struct stat info {};
  // Asks the descriptor rather than the path, so the size belongs to the file being read even if
  // the path is replaced meanwhile.
  if (::fstat(opened->get(), &info) != 0) return failed(std::strerror(errno));
  // A negative length must stop here, as the cast to `size_t` below would make it huge.
  if (byte_len < 0 || info.st_size != byte_len) {
    return failed(fmt::format("it holds {} bytes where its record says {}", info.st_size, byte_len));
  }
  // One buffer of the picture's size, filled in as few reads as the kernel allows.
  std::string bytes(static_cast<std::size_t>(byte_len), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A read may give less than asked: after 4 of 10 bytes, the next asks for 6 at offset 4.
    const ssize_t got = ::pread(opened->get(), bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(std::strerror(errno));
    // The file can shrink after its size was checked; without this the loop would never end.
    if (got == 0) return failed("it ended before its recorded length");
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

namespace {

HttpResponse guarded(std::string_view content_type, std::string bytes, std::string_view caching) {
  HttpResponse res{http::status::ok, 11};
  res.set(http::field::content_type, is_picture_type(content_type) ? content_type : kNoPictureType);
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, caching);
  // A picture opened as a page of its own (an SVG's script) runs nothing in
  // this server's origin.
  res.set("Content-Security-Policy", "default-src 'none'; sandbox");
  res.body() = std::move(bytes);
  // Sets the content length from the body, so it has to follow the move above.
  res.prepare_payload();
  return res;
}

}  // namespace

HttpResponse picture_answer(std::string_view content_type, std::string bytes,
                            std::optional<std::chrono::seconds> valid_for) {
  constexpr std::int64_t kYear = 365 * 24 * 60 * 60;
  // No limit gives 31536000 seconds, 86399 stays 86399, and an address expired by 5 seconds gives
  // 0.
  const std::int64_t kept = std::clamp<std::int64_t>(valid_for ? valid_for->count() : kYear, 0, kYear);
  return guarded(content_type, std::move(bytes), fmt::format("private, max-age={}, immutable", kept));
}

HttpResponse live_picture_answer(std::string_view content_type, std::string bytes,
                                 std::chrono::seconds age) {
  HttpResponse res = guarded(content_type, std::move(bytes), "no-store");
  // `Age` cannot be negative, so a negative age is sent as 0.
  res.set(http::field::age, std::to_string(std::max<std::int64_t>(age.count(), 0)));
  return res;
}

}  // namespace halvora_server
