/*
 * Turns `[[notify]]` tables into targets in two steps. `read_notify_table` stores a table's values
 * as written; `notify_targets` then passes each table through `target`, which checks name, events,
 * reminder and the choice between address and program, and hands the rest to `url_target` or
 * `command_target`. The first failure ends the whole run with one sentence and no targets. The
 * checks read the token file and look at the program on disk, so their outcome depends on the
 * machine as well as on the text.
 */
#include "halvora-notify/config.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "codec/utf8.h"
#include "halvora-tessary/prompt.h"
#include "halvora-tessary/sandbox.h"
#include "codec/refusal.h"

namespace halvora::notify {
namespace {

using codec::Field;
constexpr codec::Presence kOpt = codec::Presence::kOptional;
// The order counts: `read_notify_table` switches on a field's place in this list.
constexpr Field kNotifyFields[] = {{"name", kOpt},       {"events", kOpt},
                                   {"url", kOpt},        {"format", kOpt},
                                   {"token_file", kOpt}, {"command", kOpt},
                                   {"remind_after_s", kOpt}};
// A reminder once a year at most: beyond it, the gaps stop meaning anything.
constexpr std::uint64_t kMostRemindAfterS = 366 * 24 * 3600;
constexpr codec::RecordShape kNotifyShape{"struct NotifyTable", kNotifyFields};

codec::Status text(std::optional<std::string>& slot, codec::Source& value) {
  return codec::assign(slot, value.string());
}

// Fills `slot` once the whole list has been read, so a bad element leaves it as it was.
codec::Status texts(std::optional<std::vector<std::string>>& slot, codec::Source& value) {
  std::vector<std::string> list;
  auto done = value.seq([&](std::size_t, codec::Source& element) -> codec::Status {
    auto read = element.string();
    if (!read) return std::unexpected(std::move(read.error()));
    list.push_back(std::move(*read));
    return {};
  });
  if (!done) return done;
  slot = std::move(list);
  return {};
}

// Quoted in both refusals about `events`; it has to name the kinds that `target` accepts there.
constexpr std::string_view kKindsListed =
    "`escalation`, `print_stopped`, `turn_failed`, `printer_unread` and `not_supervised`";

// 11 to 13 take "th" in every hundred, so the last two digits are looked at first: 21 gives
// "21st", 111 gives "111th".
std::string ordinal(std::size_t n) {
  const std::size_t tens = n % 100;
  const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                       : n % 10 == 1              ? "st"
                       : n % 10 == 2              ? "nd"
                       : n % 10 == 3              ? "rd"
                                                  : "th";
  return fmt::format("{}{}", n, suffix);
}

// What can be read of a table before its name is known: its name, else its place.
std::string table_called(const NotifyTable& table, std::size_t index) {
  if (table.name && !codec::trim_unicode_space(*table.name).empty()) {
    return fmt::format("the `[[notify]]` table named {}",
                       codec::quote_literal(codec::trim_unicode_space(*table.name)));
  }
  return fmt::format("the {} `[[notify]]` table", ordinal(index + 1));
}

using Checked = std::expected<NotifyTarget, std::string>;

// Needs `table.url` to be set, which `target` has made sure of; it is dereferenced unchecked.
std::expected<UrlTarget, std::string> url_target(const NotifyTable& table, const std::string& who) {
  auto url = halvora::WebAddress::make(*table.url);
  if (!url) {
    return std::unexpected(fmt::format("{} gives an address in `url` that this server cannot post "
                                       "to: {}; give an http:// or https:// address",
                                       who, url.error().message()));
  }
  UrlTarget target{*url};
  if (table.format) {
    const std::string_view format = codec::trim_unicode_space(*table.format);
    if (format == "ntfy") {
      target.format = NotifyFormat::kNtfy;
    } else if (format != "json") {
      return std::unexpected(fmt::format(
          "{} gives {} as its `format`, which is `json` (the default: the document posted as it "
          "is) or `ntfy` (the message as an ntfy server takes it)",
          who, codec::quote_literal(*table.format)));
    }
  }
  if (table.token_file) {
    auto token = halvora::read_prose_file(*table.token_file);
    if (!token) {
      return std::unexpected(fmt::format("{} names the token file {}, which cannot be read: {}; "
                                         "the file holds the bearer token alone, readable by the "
                                         "server's user",
                                         who, *table.token_file, token.error()));
    }
    // Trimming lets the file end in a newline. A break left inside is refused, as the token is
    // sent in one header line.
    const std::string_view trimmed = codec::trim_unicode_space(*token);
    if (trimmed.empty() || trimmed.find_first_of("\r\n") != std::string_view::npos) {
      return std::unexpected(fmt::format(
          "{} names the token file {}, which holds {}; it must hold the bearer token alone, on "
          "one line",
          who, *table.token_file, trimmed.empty() ? "nothing" : "more than one line"));
    }
    target.token = std::string(trimmed);
  }
  return target;
}

std::expected<CommandTarget, std::string> command_target(const NotifyTable& table,
                                                         const std::string& who,
                                                         std::string_view path_var) {
  const std::vector<std::string>& words = *table.command;
  if (words.empty() || codec::trim_unicode_space(words.front()).empty()) {
    return std::unexpected(fmt::format(
        "{} gives an empty `command`; it is a list whose first word is the program to run, "
        "for example [\"/usr/libexec/halvora/halvora-apprise\", \"--config\", \"/etc/halvora/apprise.yml\"]",
        who));
  }
  const std::string& program = words.front();
  std::filesystem::path found;
  // A word with a slash is a path and is taken as written; one without, such as `mail`, is looked
  // up on `path_var`.
  if (program.find('/') == std::string::npos) {
    auto on_path = halvora::find_program(program, path_var);
    if (!on_path) {
      return std::unexpected(fmt::format(
          "{} runs `{}`, and no program of that name is on this server's PATH ({}); install it, or "
          "give its whole path",
          who, program, path_var.empty() ? "empty" : path_var));
    }
    found = *on_path;
  } else {
    found = program;
    std::error_code error;
    if (!std::filesystem::exists(found, error)) {
      return std::unexpected(fmt::format("{} runs {}, which does not exist", who, program));
    }
    // A directory can pass the X_OK test as well, hence the test for a regular file.
    if (!std::filesystem::is_regular_file(found, error) || ::access(found.c_str(), X_OK) != 0) {
      return std::unexpected(fmt::format(
          "{} runs {}, which is not an executable file for this server's user; `chmod +x` it, or "
          "name the program that is",
          who, program));
    }
  }
  // The program is not repeated among the arguments: ["/usr/bin/x", "-v"] gives the program
  // /usr/bin/x and the one argument -v.
  return CommandTarget{std::move(found), std::vector<std::string>(words.begin() + 1, words.end())};
}

// Builds one target, or the sentence that refuses its table. `who` is made first since every
// refusal names the table by it; a table with several faults is told of the first one met.
Checked target(const NotifyTable& table, std::size_t index, std::string_view path_var) {
  const std::string who = table_called(table, index);
  if (!table.name || codec::trim_unicode_space(*table.name).empty()) {
    return std::unexpected(fmt::format(
        "{} has no `name`; each target is named, as the timeline and `notify-test` name it", who));
  }
  // The empty `CommandTarget` holds the place of `how`; both ways out with a target replace it.
  NotifyTarget out{std::string(codec::trim_unicode_space(*table.name)), {}, CommandTarget{}};
  if (table.events) {
    // An empty `out.events` means every kind to `takes`, so a list written as empty cannot be
    // passed on: it would come to mean the opposite.
    if (table.events->empty()) {
      return std::unexpected(fmt::format(
          "{} takes no `events`, so it would never be told anything; leave `events` out to take "
          "every kind, or name some of {}",
          who, kKindsListed));
    }
    for (const std::string& word : *table.events) {
      auto kind = halvora::notice_kind_named(codec::trim_unicode_space(word));
      // `takes` searches for `chosen_as(kind)`, so the list holds kinds that stand for themselves.
      // A test notice goes to every target and cannot be chosen.
      if (!kind || halvora::chosen_as(*kind) != *kind || *kind == halvora::NoticeKind::kTest) {
        return std::unexpected(fmt::format("{} names {} among its `events`, which are {}", who,
                                           codec::quote_literal(word), kKindsListed));
      }
      // A kind named twice is kept once, at its first place.
      if (std::ranges::find(out.events, *kind) == out.events.end()) out.events.push_back(*kind);
    }
  }
  if (table.remind_after_s) {
    // The bound itself passes: 31622400 s is taken, 31622401 s is refused. Without the field the
    // target keeps its default of 3600 s.
    if (*table.remind_after_s > kMostRemindAfterS) {
      return std::unexpected(fmt::format(
          "{} gives {} as its `remind_after_s`, more than a year ({} s); give the seconds after "
          "which a print that waits for a person is told again, or 0 for never",
          who, *table.remind_after_s, kMostRemindAfterS));
    }
    out.remind_after = std::chrono::seconds(*table.remind_after_s);
  }
  // Equal means both or neither. Past this check exactly one is set, which the dereferences in
  // `command_target` and `url_target` rely on.
  if (table.url.has_value() == table.command.has_value()) {
    return std::unexpected(fmt::format(
        "{} gives {}; a target is either an address that is posted to (`url`) or a program that "
        "is run (`command`)",
        who, table.url ? "both `url` and `command`" : "neither `url` nor `command`"));
  }
  if (table.command) {
    // Neither has a place in `CommandTarget`. When both are given, the sentence names `format`.
    if (table.format || table.token_file) {
      return std::unexpected(fmt::format("{} runs a `command` and gives `{}`, which only an "
                                         "address (`url`) takes",
                                         who, table.format ? "format" : "token_file"));
    }
    auto command = command_target(table, who, path_var);
    if (!command) return std::unexpected(std::move(command.error()));
    out.how = std::move(*command);
    return out;
  }
  auto url = url_target(table, who);
  if (!url) return std::unexpected(std::move(url.error()));
  out.how = std::move(*url);
  return out;
}

}  // namespace

// A test passes whatever the table chose. Other kinds are first mapped by `chosen_as`, so one that
// is not itself a choice follows the kind it maps to.
bool NotifyTarget::takes(halvora::NoticeKind kind) const {
  if (kind == halvora::NoticeKind::kTest || events.empty()) return true;
  return std::ranges::find(events, halvora::chosen_as(kind)) != events.end();
}

// Gives neither the token nor the program's arguments, where a secret may stand.
std::string NotifyTarget::shown() const {
  if (const auto* url = std::get_if<UrlTarget>(&how)) {
    return fmt::format("the address {}", url->url.shown());
  }
  return fmt::format("the program {}", std::get<CommandTarget>(how).program.string());
}

// The case numbers are places in `kNotifyFields`. `remind_after_s`, the seventh, falls to the
// default, and so would a field added after it without a case of its own.
codec::Status read_notify_table(NotifyTable& table, codec::Source& source) {
  return source.record(kNotifyShape, [&](std::size_t field, codec::Source& v) -> codec::Status {
    switch (field) {
      case 0: return text(table.name, v);
      case 1: return texts(table.events, v);
      case 2: return text(table.url, v);
      case 3: return text(table.format, v);
      case 4: return text(table.token_file, v);
      case 5: return texts(table.command, v);
      default: return codec::assign(table.remind_after_s, v.u64());
    }
  });
}

// Names are compared after `target` has trimmed them, byte for byte: "phone" and " phone " clash,
// "phone" and "Phone" do not. No tables give an empty list, which is no error.
std::expected<std::vector<NotifyTarget>, std::string> notify_targets(
    const std::vector<NotifyTable>& tables, std::string_view path_var) {
  std::vector<NotifyTarget> targets;
  std::set<std::string, std::less<>> names;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    auto checked = target(tables[i], i, path_var);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (!names.insert(checked->name).second) {
      return std::unexpected(fmt::format(
          "{} has the name of an earlier one; each target's name is its own",
          table_called(tables[i], i)));
    }
    targets.push_back(std::move(*checked));
  }
  return targets;
}

}  // namespace halvora::notify
