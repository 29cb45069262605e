// A system library opened while the program runs, and the entry points
// looked up in it: for libraries that most commands never need to load.
#pragma once

#include <expected>
#include <string>

namespace halvora {

class SharedLibrary {
 public:
  // Opens `soname` for the rest of the process; the loader's sentence why
  // when it cannot.
  static std::expected<SharedLibrary, std::string> open(const char* soname);

  // Points `entry` at the symbol `name`, or at nothing when it is missing;
  // the first one missing is remembered.
  template <class F>
  void find(F& entry, const char* name) {
    entry = reinterpret_cast<F>(symbol(name));
    if (entry == nullptr && missing_.empty()) missing_ = name;
  }
  // The first entry point `find` did not find; empty when none.
  const std::string& missing() const { return missing_; }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* symbol(const char* name) const;

  void* handle_;
  std::string missing_;
};

}  // namespace halvora
