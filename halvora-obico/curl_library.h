// libcurl, loaded the first time the adapter needs it instead of when the
// program starts: the same program is the operator's and the agent's quick
// command, which never fetches from Obico, and libcurl brings some thirty
// libraries with it whose loading would cost every command its start-up.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace halvora::obico::curl {

// The entry points the adapter calls.
struct Library {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// Loaded once per process and kept; the sentence why when it cannot be.
std::expected<const Library*, std::string> library();

}  // namespace halvora::obico::curl
