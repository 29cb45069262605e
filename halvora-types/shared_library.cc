#include "halvora-types/shared_library.h"

#include <dlfcn.h>

namespace halvora {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname) {
  // Never closed: entry points taken from it stay in use until the process ends.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(std::string(::dlerror()));
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace halvora
