/*
 * Finds libcurl's entry points at run time and gathers them in a table of function pointers.
 * library() runs load() on its first call and gives later callers the same outcome, whether that
 * is the table or the reason there is none.
 */
#include "halvora-obico/curl_library.h"

#include <fmt/format.h>

#include "halvora-types/shared_library.h"

namespace halvora::obico::curl {
namespace {

// The soname of libcurl's ABI, unchanged since libcurl 7.16.
constexpr const char* kSoname = "libcurl.so.4";

std::expected<Library, std::string> load() {
  auto opened = SharedLibrary::open(kSoname);
  if (!opened) return std::unexpected(fmt::format("libcurl could not be loaded: {}", opened.error()));
  Library lib{};
  opened->find(lib.global_init, "curl_global_init");
  opened->find(lib.version_info, "curl_version_info");
  opened->find(lib.easy_init, "curl_easy_init");
  opened->find(lib.easy_setopt, "curl_easy_setopt");
  opened->find(lib.easy_perform, "curl_easy_perform");
  opened->find(lib.easy_cleanup, "curl_easy_cleanup");
  opened->find(lib.easy_strerror, "curl_easy_strerror");
  opened->find(lib.slist_append, "curl_slist_append");
  opened->find(lib.slist_free_all, "curl_slist_free_all");
  opened->find(lib.url, "curl_url");
  opened->find(lib.url_set, "curl_url_set");
  opened->find(lib.url_get, "curl_url_get");
  opened->find(lib.url_cleanup, "curl_url_cleanup");
  opened->find(lib.free, "curl_free");
  // One check after the lookups covers them together, so a table is handed out only when no lookup
  // failed.
  if (!opened->missing().empty()) {
    // The library stays loaded: nothing of it was called, and unloading buys nothing.
    return std::unexpected(fmt::format("the libcurl installed ({}) is too old: it has no `{}`",
                                       kSoname, opened->missing()));
  }
  return lib;
}

}  // namespace

std::expected<const Library*, std::string> library() {
  // Initialised once, even when threads arrive together. A failure is kept too and not tried
  // again, and the pointer returned stays valid because the table is static.
  static const std::expected<Library, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace halvora::obico::curl
