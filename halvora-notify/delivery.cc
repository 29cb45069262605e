/*
 * Hands one letter to one target and says in a `Delivery` how that went. `deliver` picks the way
 * by the target's kind: `post` sends an HTTP request shaped for ntfy or as plain JSON, `run`
 * starts a program with the letter in its environment and on its standard input. Both block the
 * calling thread within a time limit and turn refusals and timeouts into words. Nothing is kept
 * between calls. The small functions before them shorten and tidy text for headers and for those
 * words.
 */
#include "halvora-notify/delivery.h"

#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/utf8.h"
#include "halvora-obico/http.h"
#include "tessary-core/io/process.h"

// POSIX has the program declare this itself.
extern char** environ;

namespace halvora::notify {
namespace {

namespace http = halvora::obico::http;

// One line for a header, at most `most` bytes, cut between characters:
// breaks and other control characters become spaces.
std::string header_value(std::string_view text, std::size_t most = 250) {
  // `text[end]` is the first byte left out; while it continues a character, the cut moves back.
  // With a two-byte character at bytes 249 and 250 the cut goes from 250 to 249, and the character
  // is dropped whole.
  if (text.size() > most) {
    std::size_t end = most;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  std::string out(text);
  for (char& c : out) {
    // A line break would end the header and start another. The cast keeps bytes from 0x80 up,
    // which are parts of characters, from counting as negative and being blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// What of a refusal's body is worth quoting: its first line, shortened.
std::string excerpt(std::string_view body) {
  std::string_view text = codec::trim_unicode_space(body);
  text = text.substr(0, std::min(text.find('\n'), text.size()));
  std::string out = codec::decode_lossy(text.substr(0, 200));
  if (text.size() > 200) out += "\u2026";
  return out;
}

// What a program said of its failure: whole lines, joined into one, since
// its remedy (a command to run, a path) is worth nothing cut; past the bound,
// the first lines go, and of a last line longer than the bound, its start.
std::string program_said(std::string_view output, std::size_t most = 2000) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = codec::trim_unicode_space(output); !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = codec::trim_unicode_space(rest.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
  }
  // Walks back from the last line, counting a joining space for each. With lines of 900, 900 and
  // 300 bytes and a bound of 2000, the last two are kept (1202 counted); the first would make
  // 2102, so it goes.
  std::size_t first = lines.size();
  for (std::size_t kept = 0; first > 0 && kept + lines[first - 1].size() <= most; --first) {
    kept += lines[first - 1].size() + 1;
  }
  // Not even the last line fitted, so it is longer than `most` and the subtraction below cannot
  // wrap.
  if (first == lines.size() && !lines.empty()) {
    std::string_view last = lines.back();
    std::size_t from = last.size() - most;
    while (from < last.size() && (static_cast<unsigned char>(last[from]) & 0xC0) == 0x80) ++from;
    return "\u2026" + codec::decode_lossy(last.substr(from));
  }
  std::string said;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (!said.empty()) said += ' ';
    said += codec::decode_lossy(lines[i]);
  }
  return said;
}

std::string_view ntfy_priority(halvora::NoticeKind kind) {
  using K = halvora::NoticeKind;
  switch (kind) {
    case K::kEscalation:
    case K::kPrintStopped: return "high";
    case K::kTest: return "low";
    default: return "default";
  }
}

// ntfy takes a message of 4096 bytes.
constexpr std::size_t kNtfyMessage = 4000;

// A 2xx answer counts as delivered, and its body is not asked for. Of another answer, the start of
// the body is kept to explain the refusal.
Delivery post(const UrlTarget& target, const NoticeLetter& letter, const DeliveryLimits& limits) {
  http::Request request{.url = target.url.text(), .post = true, .timeout = limits.url_timeout};
  if (target.format == NotifyFormat::kNtfy) {
    request.headers = {"Title: " + header_value(letter.title),
                       "Priority: " + std::string(ntfy_priority(letter.kind)),
                       "Tags: halvora," + std::string(halvora::name(letter.kind))};
    if (letter.link) request.headers.push_back("Click: " + header_value(*letter.link));
    if (letter.attached) {
      // The picture is the body, which ntfy keeps as the message's
      // attachment and a phone shows; the words go in a header.
      request.body = letter.attached->bytes;
      request.headers.push_back("Content-Type: " + letter.attached->content_type);
      request.headers.push_back("Filename: " + header_value(letter.attached->file_name));
      // As a header the message loses its line breaks to `header_value`; sent as the body below,
      // it keeps them.
      request.headers.push_back("Message: " + header_value(letter.message, kNtfyMessage));
    } else {
      request.body = letter.message;
      request.headers.push_back("Content-Type: text/plain; charset=utf-8");
    }
  } else {
    request.body = letter.document;
    request.headers = {"Content-Type: application/json"};
  }
  // Not put through `header_value`, which would cut it at 250 bytes; `url_target` has already
  // refused a token with a line break.
  if (target.token) request.headers.push_back("Authorization: Bearer " + *target.token);

  std::string kept;
  const std::size_t most = std::min<std::size_t>(limits.kept_bytes, 4096);
  auto on_head = [](const http::Head& head) -> std::expected<http::Next, halvora::VisionError> {
    return head.status >= 200 && head.status < 300 ? http::Next::kDone : http::Next::kReadBody;
  };
  // Only the start of a refusal is kept; the rest is not waited for.
  auto on_chunk = [&](std::string_view piece) -> std::optional<halvora::VisionError> {
    // The inner `min` keeps the unsigned subtraction from going below zero. With `most` at 4096
    // and 4000 bytes kept, a piece of 500 adds 96.
    kept.append(piece.substr(0, most - std::min(most, kept.size())));
    // Returning an error is what ends the reading; it is met again in the `VisionError` branch
    // below.
    if (kept.size() >= most) return halvora::VisionError{halvora::VisionError::TooLarge{0}};
    return std::nullopt;
  };
  auto head = http::exchange(request, on_head, on_chunk);
  if (!head) {
    if (std::holds_alternative<halvora::VisionError>(head.error())) {
      // Stopped reading a long refusal: its head said enough.
      return {false, kept.empty() ? "answered with a body that could not be read"
                                  : fmt::format("answered with an error: {}", excerpt(kept))};
    }
    const auto& failure = std::get<http::TransportFailure>(head.error());
    if (failure.timed_out) {
      return {false, fmt::format("did not answer within {} s", limits.url_timeout.count() / 1000)};
    }
    return {false, fmt::format("could not be reached: {}", failure.summary)};
  }
  if (head->status >= 200 && head->status < 300) return {true, http::status_text(head->status)};
  const std::string said = excerpt(kept);
  return {false, said.empty() ? fmt::format("answered {}", http::status_text(head->status))
                              : fmt::format("answered {}: {}", http::status_text(head->status), said)};
}

bool kept_variable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  return name == "PATH" || name == "HOME" || name == "LANG" || name == "TZ" ||
         name.starts_with("LC_");
}

Delivery run(const CommandTarget& target, const NoticeLetter& letter, const DeliveryLimits& limits,
             const std::atomic<bool>* stop) {
  tessary::Command command;
  command.program = target.program.string();
  command.args = target.args;
  command.env_set = command_environment(letter);
  // Removed after the letter's words are set: a name of those is kept.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool set = std::ranges::any_of(command.env_set, [&](const auto& pair) { return pair.first == name; });
    // Also drops HALVORA_ names that the server inherited and this letter does not set, so a
    // letter without a link cannot show an old HALVORA_LINK.
    if (!set && !kept_variable(text)) command.env_remove.emplace_back(name);
  }
  command.stdin_piped = true;
  command.output_cap = limits.kept_bytes;
  auto started = tessary::Process::spawn_supervised(std::move(command), nullptr);
  if (!started) return {false, fmt::format("could not be started: {}", started.error().message())};
  tessary::Process process = std::move(*started);
  process.feed_stdin(letter.document);

  const auto deadline = std::chrono::steady_clock::now() + limits.command_timeout;
  std::optional<int> status;
  bool flooded = false;
  bool stopped = false;
  while (!status) {
    // Waits in steps of at most 100 ms, so that the output cap and `stop` are looked at while the
    // program runs; the last step is cut to the deadline.
    const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    auto waited = process.wait_until(slice);
    if (!waited) return {false, fmt::format("could not be waited for: {}", waited.error().message())};
    status = *waited;
    if (status) break;
    if (process.capped()) {
      flooded = true;
      break;
    }
    if (stop && stop->load()) {
      stopped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // Reached on each way out of the loop but a failed wait. `!status` tells `finish` that the
  // program was not seen to end.
  tessary::Finished finished = std::move(process).finish(!status);
  // The third value marks it interrupted, and `AtOnce::run` then logs no warning.
  if (stopped) return {false, "was stopped with the server", true};
  if (flooded) {
    return {false, fmt::format("wrote more than {} KiB, and was stopped", limits.kept_bytes / 1024)};
  }
  if (!status) {
    return {false, fmt::format("did not end within {} s, and was stopped",
                               limits.command_timeout.count() / 1000)};
  }
  // Standard output is quoted when standard error is empty, for programs that report failures
  // there.
  const std::string said = program_said(finished.stderr_text.empty() ? finished.stdout_text
                                                                      : finished.stderr_text);
  // WEXITSTATUS means something only after WIFEXITED; a program ended by a signal has no exit
  // status and counts as failed.
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {true, "exited with status 0"};
  const std::string how = WIFEXITED(*status)
                              ? fmt::format("exited with status {}", WEXITSTATUS(*status))
                              : fmt::format("was ended by signal {}", WTERMSIG(*status));
  return {false, said.empty() ? how : fmt::format("{}: {}", how, said)};
}

}  // namespace

// Gives the file extension and media type of a picture, or nothing when neither its bytes nor
// `received_as` are known. The bytes win: a PNG received as image/jpeg comes back as .png.
std::optional<std::pair<std::string_view, std::string_view>> picture_type(
    std::string_view bytes, std::string_view received_as) {
  struct Known {
    std::string_view magic;
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Known kKnown[] = {
      {"\xFF\xD8\xFF", ".jpg", "image/jpeg"},
      {"\x89PNG\r\n\x1A\n", ".png", "image/png"},
      {"GIF87a", ".gif", "image/gif"},
      {"GIF89a", ".gif", "image/gif"},
      {"BM", ".bmp", "image/bmp"},
  };
  for (const Known& known : kKnown) {
    if (bytes.starts_with(known.magic)) return std::pair{known.extension, known.type};
  }
  // RIFF is a container for other formats too, so the word at bytes 8 to 11 decides; the size test
  // comes first, as `substr` throws when it starts past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return std::pair{std::string_view(".webp"), std::string_view("image/webp")};
  }
  // Bytes this does not know, received as a picture: their type is believed.
  const std::string lower = http::ascii_lower(received_as.substr(0, received_as.find(';')));
  const std::string_view type = codec::trim_unicode_space(lower);
  for (const Known& known : kKnown) {
    // Returns the table's view, not `type`, which points into the local `lower` and would dangle.
    // "image/JPEG; q=1" arrives here as image/jpeg.
    if (type == known.type) return std::pair{known.extension, known.type};
  }
  if (type == "image/webp") {
    return std::pair{std::string_view(".webp"), std::string_view("image/webp")};
  }
  return std::nullopt;
}

// What the letter lacks is left out, not set empty, so a program can test whether the variable
// exists.
std::vector<std::pair<std::string, std::string>> command_environment(const NoticeLetter& letter) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"HALVORA_NOTICE", std::string(halvora::name(letter.kind))},
      {"HALVORA_TITLE", letter.title},
      {"HALVORA_MESSAGE", letter.message},
  };
  if (letter.print_id) env.emplace_back("HALVORA_PRINT_ID", *letter.print_id);
  if (letter.event_id) env.emplace_back("HALVORA_EVENT_ID", *letter.event_id);
  if (letter.link) env.emplace_back("HALVORA_LINK", *letter.link);
  if (letter.picture) env.emplace_back("HALVORA_PICTURE", letter.picture->string());
  return env;
}

// `stop` reaches programs alone: a post under way runs on until it is answered, fails or
// `url_timeout` passes, and whoever joins this thread waits as long.
Delivery deliver(const NotifyTarget& target, const NoticeLetter& letter,
                 const DeliveryLimits& limits, const std::atomic<bool>* stop) {
  if (const auto* url = std::get_if<UrlTarget>(&target.how)) return post(*url, letter, limits);
  return run(std::get<CommandTarget>(target.how), letter, limits, stop);
}

}  // namespace halvora::notify
