/*
 * Cuts a prompt template at its slot tokens and fills it with one turn's values, strips the
 * frontmatter from a skill, and reads either kind of text from disk. Parsing does all the checking
 * and leaves literal segments with slots between them, so filling is plain joining that cannot
 * fail. Frontmatter is found line by line and the prose comes back as a view into the caller's
 * text. Failures are returned as values, with wording made on request or carried in the error
 * itself.
 */
#include "halvora-tessary/prompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "codec/utf8.h"
#include "tessary-core/io/posix.h"

namespace halvora {
namespace {

// The text starts right after the opening parenthesis, so it has no blank first line. Each slot
// token must stand in it exactly once, or `parse` refuses it; prose that needs to mention a slot
// cannot spell its token. A test compares it byte for byte with a file, so the two change
// together.
constexpr std::string_view kBuiltinTurnPrompt = R"tpl(# One supervision turn

A print you are watching has produced an event. Read what the supervisor
already knows about the print, look at the picture that came with the event,
decide, and act as your skill describes. Everything you ask for goes through
the same policy an operator's requests do, and that policy decides what your
role may change.

## The event

```json
{{event}}
```

`raw` is the post the event came in, in Base64. A prompt shows at most 4 KiB
of it; a longer post also gives `raw_whole_bytes`, its whole size, and
`halvora history` shows it whole.

## The situation when this turn began

Whether the printer is paused, whether the detector only warned, and whether
the detector paused the print itself; `null` is a fact nobody knew. Events for
this print that arrived while an earlier turn on it was running, and that it
never saw, are listed here too, oldest first. A print keeps only its 16 newest
such events, this turn's own among them: `arrivals_left_out` counts the older
ones left out, and `halvora history` still shows them.

```json
{{situation}}
```

## The picture

{{image_path}}

## What the supervisor already knows

Run this command and read what it answers:

```console
{{context_command}}
```

Run every other command the same way, with no `--config`: this turn's
environment already names the supervisor it belongs to and carries a
credential minted for this turn alone, which answers for you, in this session,
on this print, and stops working when the turn ends.

A command whose usage lists `--actor` names who is asking. In this turn that is
you, in the session this turn runs in, so give each of those commands this
actor, quoted as written. A command whose usage does not list it, the one above
included, refuses it:

```console
--actor '{{actor}}'
```

This picture and that context are from when the event arrived. Your skill says
how to take a fresh look at the print and how to watch it for a while before
deciding; new events for this print reach you through those looks rather than
through a second turn.

## What to answer with

Once you have done what you decided to do, answer with the assessment document
alone: one line saying what is happening, how sure you are, whether the print
should carry on, what you did (each command you ran and what it answered), why
you did it, and whether you are escalating to a person. Say plainly when you
are not sure. A low-confidence reading a person can act on is worth more than a
confident guess.
)tpl";

// One slot's place in the template.
struct Occurrence {
  // Byte offset of the token's first brace in the parsed text.
  std::size_t at;
  PromptSlot slot;
};

// The lines of `text` split at line feeds, each with its carriage return
// before the line feed dropped: the content, and the offset past the line.
struct Line {
  std::string_view content;
  // Equals the text's size after the last line, which makes the next `line_at` call return
  // nothing.
  std::size_t next;
};

// For "a\r\nb", offset 0 gives "a" with next 3, offset 3 gives "b" with next 4, and offset 4 gives
// nothing. A text ending in a line feed therefore has no empty line after it.
std::optional<Line> line_at(std::string_view text, std::size_t from) {
  if (from >= text.size()) return std::nullopt;
  const std::size_t feed = text.find('\n', from);
  const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
  std::string_view content = text.substr(from, end - from);
  // Without a line feed the carriage return is content, so a final "---\r" does not count as a
  // `---` line.
  if (feed != std::string_view::npos && content.ends_with('\r')) content.remove_suffix(1);
  return Line{content, feed == std::string_view::npos ? text.size() : feed + 1};
}

}  // namespace

std::string_view slot_token(PromptSlot slot) {
  switch (slot) {
    case PromptSlot::kEvent: return "{{event}}";
    case PromptSlot::kSituation: return "{{situation}}";
    case PromptSlot::kImagePath: return "{{image_path}}";
    case PromptSlot::kContextCommand: return "{{context_command}}";
    case PromptSlot::kActor: return "{{actor}}";
  }
  // Reached only for a value outside the enumerators; with no default above, a compiler can warn
  // of a slot left out.
  return {};
}

std::string TemplateError::message() const {
  if (kind == Kind::kMissing) {
    // The token goes in as an argument, so its braces are not read as format syntax.
    return fmt::format("the prompt template declares no {} slot", slot_token(slot));
  }
  return fmt::format("the prompt template declares {} more than once", slot_token(slot));
}

std::expected<PromptTemplate, TemplateError> PromptTemplate::parse(std::string_view text) {
  std::vector<Occurrence> found;
  // Checked in slot order, not text order: when several slots are wrong, the earliest in
  // `kPromptSlots` is the one reported.
  for (PromptSlot slot : kPromptSlots) {
    const std::string_view token = slot_token(slot);
    const std::size_t at = text.find(token);
    if (at == std::string_view::npos) {
      return std::unexpected(TemplateError{TemplateError::Kind::kMissing, slot});
    }
    if (text.find(token, at + token.size()) != std::string_view::npos) {
      return std::unexpected(TemplateError{TemplateError::Kind::kRepeated, slot});
    }
    found.push_back({at, slot});
  }
  // Found in checking order, cut in text order. Tokens cannot overlap, so after sorting
  // `occurrence.at - from` below never goes under zero.
  std::ranges::sort(found, {}, &Occurrence::at);

  std::vector<std::string> segments;
  std::vector<PromptSlot> slots;
  std::size_t from = 0;
  for (const Occurrence& occurrence : found) {
    // Copied, so the template does not depend on `text` staying alive. In "<{{actor}}|", the token
    // is at 1 and 9 bytes long: the segment is "<" and the next one starts at 10. Adjacent tokens
    // give an empty segment.
    segments.emplace_back(text.substr(from, occurrence.at - from));
    slots.push_back(occurrence.slot);
    from = occurrence.at + slot_token(occurrence.slot).size();
  }
  // Added even when empty: `fill` reads one segment past each slot.
  segments.emplace_back(text.substr(from));
  return PromptTemplate(std::move(segments), std::move(slots));
}

std::string PromptTemplate::fill(const PromptValues& values) const {
  const auto value_of = [&](PromptSlot slot) {
    switch (slot) {
      case PromptSlot::kEvent: return values.event;
      case PromptSlot::kSituation: return values.situation;
      case PromptSlot::kImagePath: return values.image_path;
      case PromptSlot::kContextCommand: return values.context_command;
      case PromptSlot::kActor: return values.actor;
    }
    return std::string_view();
  };
  std::string out = segments_.front();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // Appended without a check, so an empty value just leaves its slot blank.
    out += value_of(slots_[i]);
    out += segments_[i + 1];
  }
  return out;
}

std::string UnclosedFrontmatter::message() const {
  return "it opens a frontmatter block with a `---` line and no later line closes it, so nothing "
         "in it can be told apart from the prose";
}

// The result points into `skill`, which must outlive it.
std::expected<std::string_view, UnclosedFrontmatter> skill_prose(std::string_view skill) {
  const std::optional<Line> first = line_at(skill, 0);
  if (!first || first->content != "---") return skill;
  // `next` is always greater than the offset the line began at, so the loop ends.
  for (auto line = line_at(skill, first->next); line; line = line_at(skill, line->next)) {
    // When the closing line is the last, `next` is the text's size and the prose is empty.
    if (line->content == "---") return skill.substr(line->next);
  }
  return std::unexpected(UnclosedFrontmatter{});
}

std::string_view builtin_turn_prompt() { return kBuiltinTurnPrompt; }

std::expected<std::string, std::string> read_prose_file(const std::filesystem::path& path) {
  // Without `O_NONBLOCK`, opening a FIFO that has no writer would block here, before the file type
  // can be checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Closes the descriptor on each return below; the error strings are built before it runs, so
  // `close` cannot disturb `errno` first.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Asked of the open descriptor, not the path, so the file checked is the one read even if the
  // path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return std::unexpected("it is not a regular file");
  auto text = tessary::read_all(fd, kProseFileLimit);
  // Given its own wording with the limit, 1048576 bytes; other read errors keep the system's
  // message.
  if (!text && text.error() == std::errc::file_too_large) {
    return std::unexpected(fmt::format(
        "it is larger than {} bytes, and a skill or a template is a few pages", kProseFileLimit));
  }
  if (!text) return std::unexpected(text.error().message());
  if (!codec::valid_utf8(*text)) return std::unexpected("it is not UTF-8 text");
  // `*text` is an lvalue, so without the move the whole file would be copied.
  return std::move(*text);
}

}  // namespace halvora
