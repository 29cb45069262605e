// The seven store interfaces on one object, as the test stores implement them.
#pragma once

#include "halvora-core/store.h"

namespace halvora::test_support {

class EveryStore : public PrintStore,
                   public EventStore,
                   public ImageStore,
                   public ActionStore,
                   public SessionStore,
                   public FilamentStore,
                   public TimelineStore {};

}  // namespace halvora::test_support
