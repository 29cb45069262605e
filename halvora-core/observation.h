// What one periodic observation pass handed back.
#pragma once

#include <utility>
#include <vector>

#include "halvora-core/error.h"
#include "halvora-core/events.h"

namespace halvora {

struct Observed {
  std::vector<PendingTurn> turns;  // in the order the prints were observed
  // Prints whose observation was not recorded and whose claim was released.
  std::vector<std::pair<PrintId, CoreError>> failures;
};

}  // namespace halvora
