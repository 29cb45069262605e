// Handing one notice to one target: a POST to its address, or a run of its
// program. Each is bounded in time and in what is kept of the answer, so a
// target that hangs, floods or refuses ends the attempt, never the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "halvora-notify/config.h"

namespace halvora::notify {

// A picture's bytes and what they are, as a receiver is told.
struct Picture {
  std::string bytes;
  std::string file_name;     // its id and its type's extension: "…/0193….jpg"
  std::string content_type;  // "image/jpeg"
};

// The type of a picture's bytes, by what they begin with, else by the type
// they were received as: {extension, content type}; none for bytes that are
// no picture a phone shows.
std::optional<std::pair<std::string_view, std::string_view>> picture_type(
    std::string_view bytes, std::string_view received_as);

// What a target is handed: the document and the plain words it carries.
struct NoticeLetter {
  halvora::NoticeKind kind = halvora::NoticeKind::kTest;
  std::string title;
  std::string message;
  std::string document;  // the JSON document, compact
  std::optional<std::string> print_id{};
  std::optional<std::string> event_id{};
  std::optional<std::string> link{};
  // A copy of the picture for a program to read, named with its type's
  // extension; removed after the run.
  std::optional<std::filesystem::path> picture{};
  // The picture itself, for an ntfy target to attach.
  std::optional<Picture> attached{};
};

struct DeliveryLimits {
  std::chrono::milliseconds url_timeout{10'000};
  std::chrono::milliseconds command_timeout{30'000};
  // What is kept of an answer's body or a program's output, each stream.
  std::size_t kept_bytes = 64 * 1024;
};

struct Delivery {
  bool delivered = false;
  // The target's words: "answered 500 Internal Server Error: ...",
  // "exited with status 1: ...", "did not end within 30 s, and was stopped".
  std::string words;
  // Cut short by the server's stop: neither delivered nor refused.
  bool interrupted = false;
};

// A program under way is stopped once `stop` holds.
Delivery deliver(const NotifyTarget& target, const NoticeLetter& letter,
                 const DeliveryLimits& limits, const std::atomic<bool>* stop = nullptr);

// The environment a target's program gets: this one's locale, time zone,
// PATH and HOME, nothing else of it (no credential, no secret), and the
// letter's words.
std::vector<std::pair<std::string, std::string>> command_environment(const NoticeLetter& letter);

}  // namespace halvora::notify
