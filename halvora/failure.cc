#include "halvora/failure.h"

namespace halvora {

int exit_status(Code code) {
  static constexpr int kStatus[] = {0, 2, 3, 4, 5, 6, 7, 9};
  return kStatus[static_cast<std::size_t>(code)];
}

}  // namespace halvora
