#include "halvora-obico/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>


namespace halvora::obico::curl {
namespace {

// The soname of libcurl's ABI, unchanged since libcurl 7.16.
constexpr const char* kSoname = "libcurl.so.4";

std::expected<Library, std::string> load() {
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return std::unexpected(fmt::format("libcurl could not be loaded: {}", ::dlerror()));
  }
  std::string missing;
  const auto find = [&]<class F>(F& entry, const char* name) {
    entry = reinterpret_cast<F>(::dlsym(handle, name));
    if (entry == nullptr && missing.empty()) missing = name;
  };
  Library lib{};
  find(lib.global_init, "curl_global_init");
  find(lib.version_info, "curl_version_info");
  find(lib.easy_init, "curl_easy_init");
  find(lib.easy_setopt, "curl_easy_setopt");
  find(lib.easy_perform, "curl_easy_perform");
  find(lib.easy_cleanup, "curl_easy_cleanup");
  find(lib.easy_strerror, "curl_easy_strerror");
  find(lib.slist_append, "curl_slist_append");
  find(lib.slist_free_all, "curl_slist_free_all");
  find(lib.url, "curl_url");
  find(lib.url_set, "curl_url_set");
  find(lib.url_get, "curl_url_get");
  find(lib.url_cleanup, "curl_url_cleanup");
  find(lib.free, "curl_free");
  if (!missing.empty()) {
    // The library stays loaded: nothing of it was called, and unloading buys nothing.
    return std::unexpected(
        fmt::format("the libcurl installed ({}) is too old: it has no `{}`", kSoname, missing));
  }
  return lib;
}

}  // namespace

std::expected<const Library*, std::string> library() {
  static const std::expected<Library, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace halvora::obico::curl
