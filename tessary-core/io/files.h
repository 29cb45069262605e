// Reading whole files with the operating system's own error reports.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tessary {

// A file opened for reading, closed when the handle goes.
class ReadableFile {
 public:
  // Opening never blocks, even on a FIFO without a writer.
  static std::expected<ReadableFile, std::error_code> open(const std::filesystem::path& path);

  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&&) = delete;
  ~ReadableFile();

  std::expected<struct stat, std::error_code> status() const;
  // The rest of the file as UTF-8 text; other bytes are an illegal byte sequence.
  std::expected<std::string, std::error_code> read_text();

 private:
  explicit ReadableFile(int fd) : fd_(fd) {}
  int fd_;
};

// The whole file at `path` as UTF-8 text.
std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

}  // namespace tessary
