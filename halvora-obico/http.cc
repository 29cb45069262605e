/*
 * Runs one HTTP exchange over libcurl and reports it through two callbacks. exchange() makes sure
 * libcurl is initialised, sets up a transfer and performs it; libcurl feeds on_header and
 * on_write, which pass lines and chunks to the Exchange on the stack. That state collects the
 * head, calls on_head once it is complete, then on_chunk for the body, and remembers why the
 * transfer was stopped.
 */
#include "halvora-obico/http.h"

#include <fmt/format.h>

#include <boost/beast/http/status.hpp>
#include <memory>
#include <mutex>

#include "halvora-obico/curl_library.h"

namespace halvora::obico::http {
namespace {

// Only what the loaded library made is ever dropped, so it is there.
const curl::Library& loaded() { return **curl::library(); }

struct EasyDeleter {
  void operator()(CURL* easy) const { loaded().easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { loaded().slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl returns the head of the grown list, or null with the old list intact. The old pointer is
// released first because it is usually the same one, and reset alone would free the list just
// grown.
bool append(List& list, const std::string& item) {
  curl_slist* grown = loaded().slist_append(list.get(), item.c_str());
  if (!grown) return false;
  list.release();
  list.reset(grown);
  return true;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// What one exchange keeps between libcurl's callbacks.
struct Exchange {
  const OnHead* on_head;
  const OnChunk* on_chunk;
  Head head;
  bool head_done = false;
  bool done = false;  // the caller has all it wanted
  std::optional<VisionError> error;

  // One header line: a status line starts a response (an interim one too),
  // the blank line ends its head.
  bool line(std::string_view text) {
    if (head_done) return true;  // trailers
    if (text.starts_with("HTTP/")) {
      // Starts afresh, so fields of an interim response do not leak into the final head.
      head = Head{};
      const std::size_t space = text.find(' ');
      if (space != std::string_view::npos) {
        std::string_view code = text.substr(space + 1, 3);
        // "HTTP/1.1 200 OK" gives 2, 20, then 200.
        for (char c : code) head.status = head.status * 10 + (c - '0');
      }
      return true;
    }
    const std::string_view field = trim(text);
    if (!field.empty()) {
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) return true;
      // Splits at the first colon only, so a value may contain more of them. Names are stored in
      // lower case because Head::field compares exactly.
      head.fields.emplace_back(ascii_lower(trim(field.substr(0, colon))),
                               std::string(trim(field.substr(colon + 1))));
      return true;
    }
    // head_done stays false, so the next status line can begin the real response.
    if (head.status < 200) return true;  // an interim response
    head_done = true;
    auto next = (*on_head)(head);
    if (!next) {
      error = std::move(next.error());
      return false;
    }
    // Returning false stops the transfer; the flag tells exchange() that this stop was wanted and
    // is no failure.
    done = *next == Next::kDone;
    return !done;
  }

  bool chunk(std::string_view data) {
    if (!head_done) return true;
    if (auto refused = (*on_chunk)(data)) {
      error = std::move(*refused);
      return false;
    }
    return true;
  }
};

// libcurl's text is not terminated, hence the explicit length. Returning fewer bytes than were
// given makes libcurl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  return exchange->line(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  return exchange->chunk(std::string_view(data, size * count)) ? size * count : 0;
}

}  // namespace

std::optional<std::string> initialise() {
  static std::once_flag once;
  static std::optional<std::string> refusal;
  // Global initialisation runs once per process, before the first transfer. The refusal is written
  // only in here, so later reads need no lock, and a failure is final.
  std::call_once(once, [] {
    auto lib = curl::library();
    if (!lib) {
      refusal = lib.error();
      return;
    }
    if (const CURLcode code = (*lib)->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      refusal = fmt::format("libcurl would not start: {}", (*lib)->easy_strerror(code));
      return;
    }
    const curl_version_info_data* info = (*lib)->version_info(CURLVERSION_NOW);
    if (!(info->features & CURL_VERSION_SSL)) {
      refusal = fmt::format("libcurl {} was built without TLS, so it cannot reach https:// addresses",
                            info->version);
    }
  });
  return refusal;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const std::string* Head::field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

// A known code gets its reason, as in "404 Not Found"; others are shown as the bare number.
std::string status_text(int status) {
  namespace beast = boost::beast::http;
  const beast::status known = beast::int_to_status(static_cast<unsigned>(status));
  if (status < 0 || known == beast::status::unknown) return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(beast::obsolete_reason(known)));
}

std::expected<Head, Failure> exchange(const Request& request, const OnHead& on_head,
                                      const OnChunk& on_chunk) {
  const auto failed = [](std::string summary) -> std::expected<Head, Failure> {
    // Braced initialisers are evaluated left to right, so the copy is made before the move empties
    // the string.
    return std::unexpected(TransportFailure{false, summary, std::move(summary)});
  };
  if (auto refusal = initialise()) return failed(*refusal);
  // Dereferences the library unchecked, so it must follow the call to initialise().
  const curl::Library& lib = loaded();
  std::unique_ptr<CURL, EasyDeleter> easy(lib.easy_init());
  if (!easy) return failed("libcurl could not make a transfer");

  // libcurl keeps pointers to these lists, the state and the error buffer rather than copies, so
  // they must all outlive easy_perform.
  List headers;
  List pinned;
  for (const std::string& header : request.headers) {
    if (!append(headers, header)) return failed("out of memory");
  }
  for (const std::string& pin : request.pinned) {
    if (!append(pinned, pin)) return failed("out of memory");
  }

  Exchange state{&on_head, &on_chunk, {}, false, false, std::nullopt};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  lib.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is given to on_head as an ordinary answer, so the caller decides about an address
  // it has not checked.
  lib.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  lib.easy_setopt(e, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which would be unsound with several
  // threads.
  lib.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, not just connecting. easy_setopt is variadic, so numbers must be
  // passed as exactly long.
  lib.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  lib.easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  lib.easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  lib.easy_setopt(e, CURLOPT_HEADERDATA, &state);
  lib.easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  lib.easy_setopt(e, CURLOPT_WRITEDATA, &state);
  if (request.post && request.body) {
    lib.easy_setopt(e, CURLOPT_POST, 1L);
    // The size is given because the body may contain zero bytes. libcurl does not copy the body,
    // so the request has to outlive the transfer.
    lib.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    lib.easy_setopt(e, CURLOPT_POSTFIELDS, request.body->data());
    // Sent at once rather than after a wait for "100 Continue".
    if (!append(headers, "Expect:")) return failed("out of memory");
  } else if (request.post) {
    lib.easy_setopt(e, CURLOPT_POST, 1L);
    lib.easy_setopt(e, CURLOPT_POSTFIELDS, "");
    lib.easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    // No body, so no form content type either.
    if (!append(headers, "Content-Type:")) return failed("out of memory");
  }
  // Set after the branches above, which may have added the first header.
  if (headers) lib.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.login) {
    lib.easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    lib.easy_setopt(e, CURLOPT_USERPWD, request.login->c_str());
  }
  if (pinned) lib.easy_setopt(e, CURLOPT_RESOLVE, pinned.get());

  const CURLcode code = lib.easy_perform(e);
  // Comes before the code is looked at: a callback's refusal reaches libcurl only as a write
  // error, which would hide the real reason.
  if (state.error) return std::unexpected(std::move(*state.error));
  // A wanted stop also leaves an error code, so done counts as success by itself. Otherwise the
  // transfer must have ended well and delivered a full head.
  if (state.done || (code == CURLE_OK && state.head_done)) return std::move(state.head);
  TransportFailure failure{code == CURLE_OPERATION_TIMEDOUT, lib.easy_strerror(code), ""};
  // libcurl may leave the buffer empty, in which case the general text for the code serves as the
  // detail.
  failure.detail = error_text[0] != '\0' ? std::string(error_text) : failure.summary;
  // The code's own text would say there was no error, so both texts are replaced.
  if (code == CURLE_OK) failure.summary = failure.detail = "the answer ended before its head";
  return std::unexpected(std::move(failure));
}

}  // namespace halvora::obico::http
