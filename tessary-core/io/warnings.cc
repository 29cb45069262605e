#include "tessary-core/io/warnings.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace tessary {
namespace {

// Never destroyed: threads that live to the process's end (the orphan
// watch) may still warn while exit runs the static destructors.
std::mutex& sink_mutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const WarningSink>& current() {
  static auto* const sink = new std::shared_ptr<const WarningSink>;
  return *sink;
}

}  // namespace

void set_warning_sink(WarningSink sink) {
  std::lock_guard lock(sink_mutex());
  current() = sink ? std::make_shared<const WarningSink>(std::move(sink)) : nullptr;
}

void warn(std::string_view text) {
  std::shared_ptr<const WarningSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current();
  }
  if (sink) {
    (*sink)(text);
    return;
  }
  fmt::print(stderr, "tessary: warning: {}\n", text);
}

}  // namespace tessary
