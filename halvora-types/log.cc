#include "halvora-types/log.h"

#include <memory>
#include <mutex>

namespace halvora::log {
namespace {

// Never destroyed: threads that live to the process's end (the orphan
// watch, say) may still write while exit runs the static destructors.
std::mutex& sink_mutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const Sink>& current() {
  static auto* const sink = new std::shared_ptr<const Sink>;
  return *sink;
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
