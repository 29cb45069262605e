/*
 * Maps an outcome code to the process's exit status by table lookup, and wraps a message as one
 * prefixed line.
 */
#include "halvora/failure.h"

#include "halvora-types/log.h"

namespace halvora {

int exit_status(Code code) {
  // Indexed by the value of `Code`, so the order here must follow the enum: `kStale` is 7 and
  // gives 9.
  static constexpr int kStatus[] = {0, 2, 3, 4, 5, 6, 7, 9};
  return kStatus[static_cast<std::size_t>(code)];
}

std::string stderr_line(std::string_view message) {
  std::string line = "halvora: ";
  log::append_one_line(line, message);
  line += '\n';
  return line;
}

}  // namespace halvora
