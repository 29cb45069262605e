// One operation command performed: settings resolved, the request sent, and
// the answer turned into rendered output, a sentence for what the user must
// act on, and an outcome code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "codec/json.h"
#include "halvora/config.h"
#include "halvora/failure.h"
#include "halvora/parse.h"

namespace halvora::client {

// What an answer the client could read becomes.
struct Produced {
  std::optional<std::string> note;  // for standard error
  codec::Value answer;
  Code code = Code::kDone;
};

Outcome perform(const OperationCall& call);
Outcome perform(const OperationCall& call, const config::Places& places);

// How long an answer may take before the command says what the server waits for.
inline constexpr std::chrono::milliseconds kNoticeAfter{2000};

// What the server waits for before it answers this call, as a line for the
// user while the answer is long in coming: a start, for the printer's
// analysis of its file; a look that waits, for the print's events. None for
// a call that answers at once.
std::optional<std::string> awaited(const OperationCall& call);

// Says `line` once when it is still alive `after` from now; says nothing
// when there is no line.
class WaitNotice {
 public:
  WaitNotice(std::optional<std::string> line, std::chrono::milliseconds after,
             std::function<void(std::string_view)> say);
  ~WaitNotice();
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable_any woken_;
  std::jthread thread_;
};

// "halvora: " and the line on standard error, at once.
void say_on_stderr(std::string_view line);

// `settings_file` is where a 401's sentence tells the user to put a
// credential; `say` hears the line of a wait past `kNoticeAfter`; a
// picture fetched because its path is not readable here goes into
// `picture_dir`.
std::expected<Produced, Failure> produce(const OperationCall& call,
                                         const config::ClientSettings& settings,
                                         const std::optional<config::SettingsFile>& settings_file,
                                         const std::function<void(std::string_view)>& say,
                                         const std::filesystem::path& picture_dir);

// Nothing on standard output; "halvora: " and the message on standard error
// (`stderr_line`), then, after an empty line, the lines of `help`: this
// program's own words, each written as one line too.
Outcome refusal(const Failure& failure, std::string_view help = {});

// The sentence for a spool or filament refusal, or for a bounded change that
// could not be set back; none for the other policy refusals.
std::optional<std::string> spool_note(std::string_view reason, const codec::Value& details);

}  // namespace halvora::client
