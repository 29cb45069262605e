// A picture's bytes as the API answers them: to a browser's page and
// to the command that cannot read the picture's file where it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "halvora-server/http/http_service.h"

namespace halvora_server {

// The whole file, opened without following a link, when it is a regular file
// of exactly `byte_len` bytes; otherwise a sentence that says why not.
std::expected<std::string, std::string> read_picture(const std::filesystem::path& file,
                                                     std::int64_t byte_len);

// 200 with the bytes as their stored type (one that names no picture goes out
// as application/octet-stream), never sniffed, never run as a document, and
// kept by the asker's cache alone: the same id always names the same bytes.
// Shown at an address valid for `valid_for` more, it is kept no longer.
HttpResponse picture_answer(std::string_view content_type, std::string bytes,
                            std::optional<std::chrono::seconds> valid_for = std::nullopt);

// The camera's picture as it is now: the same guards, kept by no cache, its
// `Age` the whole seconds since the camera gave it.
HttpResponse live_picture_answer(std::string_view content_type, std::string bytes,
                                 std::chrono::seconds age);

}  // namespace halvora_server
