/*
 * Reads files through plain descriptors and returns errors as codes. A ReadableFile owns its
 * descriptor from open until destruction, and read_text continues from the current position, so a
 * second call finds only what is left.
 */
#include "tessary-core/io/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tessary-core/domain/text.h"

namespace tessary {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::expected<ReadableFile, std::error_code> ReadableFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  return ReadableFile(fd);
}

// The source keeps -1, so its destructor does not close the descriptor this object now owns.
ReadableFile::ReadableFile(ReadableFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<struct stat, std::error_code> ReadableFile::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return st;
}

std::expected<std::string, std::error_code> ReadableFile::read_text() {
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, because a multi-byte character may be split between two 8192-byte
  // reads.
  if (!valid_utf8(text))
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return text;
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
  auto file = ReadableFile::open(path);
  if (!file) return std::unexpected(file.error());
  return file->read_text();
}

}  // namespace tessary
