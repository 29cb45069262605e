// How every call of the command ends: a `Failure` (one or more sentences and
// an outcome code) or an `Outcome` (what goes to each stream, and the code);
// the code gives the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "halvora/config.h"
#include "halvora/transport.h"

namespace halvora {

// Outcome codes; `exit_status` gives the process's status for each.
enum class Code : std::uint8_t {
  kDone = 0,         // 0
  kRefused = 1,      // 2: the command line, or what `credential verifier` was given
  kUnreachable = 2,  // 3
  kLocal = 3,        // 4: no usable settings, a local failure, a 401
  kConflict = 4,     // 5: a 409
  kNotHere = 5,      // 6: a file the answer names is not on this host
  kFailed = 6,       // 7: a 502, any other status, an unreadable answer, no random bytes
  kStale = 7,        // 9: a look answered without a fresh picture, its camera having failed
};

int exit_status(Code code);

// A line of this program's on standard error: "halvora: " and `message` as
// one line (log::one_line), whatever it quotes, then a line feed. Every line
// the client writes there is made here.
std::string stderr_line(std::string_view message);

struct Failure {
  std::string message;  // no trailing line break
  Code code = Code::kLocal;

  static Failure of(Code code, const config::Unconfigured& error) { return {error.message(), code}; }
  static Failure of(Code code, const transport::Unreachable& error) { return {error.message(), code}; }
  static Failure of(Code code, std::string text) { return {std::move(text), code}; }

  friend bool operator==(const Failure&, const Failure&) = default;
};

struct Outcome {
  std::string out;
  std::string err;
  Code code = Code::kDone;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

}  // namespace halvora
