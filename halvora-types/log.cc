#include "halvora-types/log.h"

#include <memory>
#include <mutex>

namespace halvora::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const Sink>& current() {
  static std::shared_ptr<const Sink> sink;
  return sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
  }
  return "error";
}

void install(Sink sink) {
  std::lock_guard lock(sink_mutex());
  current() = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void write(Level level, std::string message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current();
  }
  if (sink) (*sink)(level, message);
}

}  // namespace halvora::log
