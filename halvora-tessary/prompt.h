// The two texts that shape what a turn's agent sees: the turn prompt
// template, filled for every turn, and the skill, whose prose travels as the
// run's system text.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

// A skill or a template is a few pages; a file beyond this is not one.
inline constexpr std::size_t kProseFileLimit = 1 << 20;

// The whole of a skill or template file as UTF-8 text, or why not. A link
// is followed to the file it names, but only a regular file is read, never
// waiting on a FIFO, and at most `kProseFileLimit` bytes of it.
std::expected<std::string, std::string> read_prose_file(const std::filesystem::path& path);

// The template's slots, in the order a template is checked for them.
enum class PromptSlot { kEvent, kSituation, kImagePath, kContextCommand, kActor };

inline constexpr std::array<PromptSlot, 5> kPromptSlots = {
    PromptSlot::kEvent, PromptSlot::kSituation, PromptSlot::kImagePath,
    PromptSlot::kContextCommand, PromptSlot::kActor};

// "{{event}}", "{{situation}}", "{{image_path}}", "{{context_command}}", "{{actor}}".
std::string_view slot_token(PromptSlot slot);

struct TemplateError {
  enum class Kind { kMissing, kRepeated };

  Kind kind;
  PromptSlot slot;

  // "the prompt template declares no {{actor}} slot", ...
  std::string message() const;

  friend bool operator==(const TemplateError&, const TemplateError&) = default;
};

// What fills the slots of one turn's prompt.
struct PromptValues {
  std::string_view event;
  std::string_view situation;
  std::string_view image_path;
  std::string_view context_command;
  std::string_view actor;
};

// A template cut at its slots: one literal segment more than slots. Every
// slot occurs exactly once; there is no escape for a slot token.
class PromptTemplate {
 public:
  static std::expected<PromptTemplate, TemplateError> parse(std::string_view text);

  // The values go in as they are; they are not searched for slots again.
  std::string fill(const PromptValues& values) const;

  const std::vector<std::string>& segments() const { return segments_; }
  const std::vector<PromptSlot>& slots() const { return slots_; }

 private:
  PromptTemplate(std::vector<std::string> segments, std::vector<PromptSlot> slots)
      : segments_(std::move(segments)), slots_(std::move(slots)) {}

  std::vector<std::string> segments_;
  std::vector<PromptSlot> slots_;
};

struct UnclosedFrontmatter {
  std::string message() const;

  friend bool operator==(const UnclosedFrontmatter&, const UnclosedFrontmatter&) = default;
};

// The skill without its leading `---` frontmatter block, untrimmed; the
// whole text when it opens with no such block.
std::expected<std::string_view, UnclosedFrontmatter> skill_prose(std::string_view skill);

// The template the server writes into its state directory when none is
// configured: 70 lines, each ending with a line feed.
std::string_view builtin_turn_prompt();

}  // namespace halvora
