/*
 * Blocks the caller on a condition variable until a detached thread has slept out the duration and
 * set a flag they share.
 */
#include "halvora-core/delay.h"

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace halvora {

std::expected<void, std::string> delay(std::chrono::milliseconds duration) {
  struct State {
    std::mutex mutex;
    std::condition_variable woken;
    bool done = false;
  };
  // Shared because the detached thread still calls `notify_all` after setting `done`, when the
  // caller may already have returned.
  auto state = std::make_shared<State>();
  try {
    std::thread([state, duration] {
      pthread_setname_np(pthread_self(), "halvora-delay");
      std::this_thread::sleep_for(duration);
      {
        std::lock_guard lock(state->mutex);
        state->done = true;
      }
      state->woken.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::unique_lock lock(state->mutex);
  state->woken.wait(lock, [&] { return state->done; });
  return {};
}

}  // namespace halvora
