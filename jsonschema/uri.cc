/*
 * Resolves URI references and converts between JSON Pointer tokens and their escaped text.
 * Resolution splits both URIs into views, picks each component from the reference or the base,
 * cleans the path of dot segments and joins the parts again. Pointer fragments are percent-decoded
 * first, then split at slashes, then unescaped token by token. Splitting copies nothing, so the
 * views last only as long as the string they came from.
 */
#include "jsonschema/uri.h"

#include <cctype>
#include <charconv>

namespace jsonschema::detail {

namespace {

// An optional part that is present but empty differs from an absent one: "a?" has an empty query,
// and recompose writes its "?" back.
struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

Parts parse(std::string_view s) {
  Parts p;
  // The fragment is cut off first and the query next, so that a "?", ":" or "/" inside them is not
  // taken for a delimiter of the earlier parts.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  // A colon further along a path does not make a scheme: in "a/b:c" the text before it contains a
  // slash, which is_scheme rejects.
  if (auto colon = s.find(':'); colon != std::string_view::npos && is_scheme(s.substr(0, colon))) {
    p.scheme = s.substr(0, colon);
    s = s.substr(colon + 1);
  }
  if (s.starts_with("//")) {
    const auto end = s.find('/', 2);
    p.authority = s.substr(2, end == std::string_view::npos ? s.size() - 2 : end - 2);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  p.path = s;
  return p;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  auto drop_last_segment = [&] {
    // Removes the last segment with its slash, or everything if there is no slash, so surplus ".."
    // segments stop at the root.
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Takes off "/." and leaves the second slash to start the next segment. For "/b/c/../g" the
      // output grows to "/b/c", falls back to "/b" and ends as "/b/g".
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      drop_last_segment();
    } else if (in == "/..") {
      in = "/";
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Searching from index 1 keeps a leading slash with its segment.
      const auto next = in.find('/', 1);
      const auto segment = in.substr(0, next);
      out += segment;
      in.remove_prefix(segment.size());
    }
  }
  return out;
}

// Replaces what follows the base's last slash: "/b/c/d;p" with "g" gives "/b/c/g". A base with an
// authority but no path needs the slash added, or the host and path would run together.
std::string merge_paths(const Parts& base, std::string_view path) {
  if (base.authority && base.path.empty()) return std::string("/").append(path);
  const auto slash = base.path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(base.path.substr(0, slash + 1)) + std::string(path);
}

std::string recompose(const Parts& p, std::string_view path) {
  std::string out;
  if (p.scheme) out.append(*p.scheme).append(":");
  if (p.authority) out.append("//").append(*p.authority);
  out += path;
  if (p.query) out.append("?").append(*p.query);
  if (p.fragment) out.append("#").append(*p.fragment);
  return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    unsigned byte = 0;
    const char* digits = s.data() + i + 1;
    // Both digits must exist and be hexadecimal; "%2" at the end and "%4g" are refused. The length
    // test comes first so that nothing is read past the end.
    if (i + 2 >= s.size() || std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2) {
      return std::nullopt;
    }
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

std::optional<std::string> unescape_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out += token[i];
    } else if (i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      // A single pass keeps "~01" as "~1"; replacing in two passes could turn it into a slash.
      out += token[++i] == '0' ? '~' : '/';
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::string resolve_uri(std::string_view base, std::string_view reference) {
  const Parts r = parse(reference);
  if (r.scheme) return recompose(r, remove_dot_segments(r.path));
  const Parts b = parse(base);
  Parts t = r;
  t.scheme = b.scheme;
  if (r.authority) return recompose(t, remove_dot_segments(r.path));
  t.authority = b.authority;
  // An empty path keeps the base's path, and its query too unless the reference has one. The
  // fragment is always the reference's own.
  if (r.path.empty()) {
    if (!r.query) t.query = b.query;
    return recompose(t, b.path);
  }
  if (r.path.starts_with('/')) return recompose(t, remove_dot_segments(r.path));
  return recompose(t, remove_dot_segments(merge_paths(b, r.path)));
}

SplitUri split_fragment(std::string_view uri) {
  const auto hash = uri.find('#');
  if (hash == std::string_view::npos) return {uri, {}};
  return {uri.substr(0, hash), uri.substr(hash + 1)};
}

std::optional<std::vector<std::string>> fragment_pointer(std::string_view fragment) {
  // Decoding precedes splitting, so "%2F" separates tokens just as "/" does; a slash within a
  // token has to be written "~1".
  auto pointer = percent_decode(fragment);
  if (!pointer || (!pointer->empty() && !pointer->starts_with('/'))) return std::nullopt;
  std::vector<std::string> tokens;
  // The empty pointer has no tokens, whereas "/" has one empty token, naming the member "".
  if (pointer->empty()) return tokens;
  std::string_view rest = std::string_view(*pointer).substr(1);
  for (;;) {
    const auto end = rest.find('/');
    auto token = unescape_token(rest.substr(0, end));
    if (!token) return std::nullopt;
    tokens.push_back(std::move(*token));
    if (end == std::string_view::npos) return tokens;
    rest.remove_prefix(end + 1);
  }
}

void append_pointer_token(std::string& out, std::string_view token) {
  out += '/';
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
}

}  // namespace jsonschema::detail
