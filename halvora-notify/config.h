// The `[[notify]]` tables of the server's configuration: who is told of what,
// and how. Each table is checked at start so that a target that cannot work
// refuses the start with a sentence naming it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/source.h"
#include "halvora-core/kinds.h"
#include "halvora-vision-api/address.h"

namespace halvora::notify {

// How a web address is posted to: the documented JSON document, or the
// message as ntfy takes it (title, priority and tags as headers).
enum class NotifyFormat { kJson, kNtfy };

struct UrlTarget {
  halvora::WebAddress url;
  NotifyFormat format = NotifyFormat::kJson;
  std::optional<std::string> token{};  // a bearer token, read from the table's `token_file`
};

// A program and its arguments, run without a shell.
struct CommandTarget {
  std::filesystem::path program;  // absolute, found at start
  std::vector<std::string> args;
};

struct NotifyTarget {
  std::string name;
  std::vector<halvora::NoticeKind> events;  // every kind when the table names none
  std::variant<UrlTarget, CommandTarget> how;
  // A print that waits for a person is told again this long after the wait
  // began, then after twice the gap before each time; zero: never.
  std::chrono::seconds remind_after{kDefaultRemindAfter};

  static constexpr std::chrono::seconds kDefaultRemindAfter{3600};

  bool takes(halvora::NoticeKind kind) const;
  // "the address http://host/…" or "the program /usr/bin/x": never a secret.
  std::string shown() const;
};

// One `[[notify]]` table as written.
struct NotifyTable {
  std::optional<std::string> name, url, format, token_file;
  std::optional<std::vector<std::string>> events, command;
  std::optional<std::uint64_t> remind_after_s;
};

codec::Status read_notify_table(NotifyTable& table, codec::Source& source);

// The targets in their tables' order; or the sentence that refuses the first
// table that cannot work, naming it. A command's program is looked for on
// `path_var` when it names no directory.
std::expected<std::vector<NotifyTarget>, std::string> notify_targets(
    const std::vector<NotifyTable>& tables, std::string_view path_var);

}  // namespace halvora::notify
