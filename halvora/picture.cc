#include "halvora/picture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <span>

#include <fmt/format.h>

#include "codec/refusal.h"
#include "halvora-types/crypto.h"
#include "halvora/transport.h"
#include "tessary-core/io/atomic.h"
#include "tessary-core/io/posix.h"

namespace halvora::client {
namespace {

// Where the answers of each row keep the picture record their path belongs to.
std::span<const std::string_view> record_members(std::string_view route) {
  static constexpr std::string_view kImage[] = {"record"};
  static constexpr std::string_view kLook[] = {"frame"};
  static constexpr std::string_view kContext[] = {"context", "latest_image"};
  if (route == "image") return kImage;
  if (route == "look") return kLook;
  if (route == "context") return kContext;
  return {};
}

std::string_view extension_of(std::string_view content_type) {
  std::string media(content_type.substr(0, content_type.find(';')));
  for (char& c : media) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"image/jpeg", ".jpg"}, {"image/png", ".png"}, {"image/gif", ".gif"},
      {"image/webp", ".webp"}, {"image/bmp", ".bmp"},
  };
  for (const auto& [type, extension] : kKnown) {
    if (media == type) return extension;
  }
  return "";
}

// The error sentence of an answer other than the bytes.
std::string refused(const transport::Content& content) {
  auto document = codec::parse(content.bytes);
  const codec::Value* error = document ? document->find("error") : nullptr;
  std::string said = error != nullptr && error->is_string()
                         ? codec::escape_controls(error->as_string(), 500)
                         : codec::escape_controls(content.bytes, 500);
  while (said.ends_with('.')) said.pop_back();
  if (said.empty()) said = "it said nothing more";
  return fmt::format("the supervisor answered {}: {}", content.status, said);
}

// Removes the regular files of this user's in the open directory `dir` whose
// names `ours` accepts and which were last written before `before`. What
// cannot be removed stays for a later command.
void remove_older(int dir, std::time_t before, bool (*ours)(std::string_view)) {
  const int listed = ::dup(dir);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !ours(name)) continue;
    struct stat st {};
    if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_mtime >= before) continue;
    ::unlinkat(dir, entry->d_name, 0);
  }
  ::closedir(entries);
}

// A file this program made in $TMPDIR before it kept each picture once:
// "halvora-picture-{id}-XXXXXX", then an extension or none.
bool made_before_kept_once(std::string_view name) {
  constexpr std::string_view kPrefix = "halvora-picture-";
  constexpr std::size_t kIdLength = 36;
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + kIdLength + 1 + 6) return false;
  name.remove_prefix(kPrefix.size());
  return ImageId::from_str(name.substr(0, kIdLength)).has_value() && name[kIdLength] == '-';
}

// Whether the file `name` in `dir` is this user's alone, holds exactly
// `bytes` and still bears that name once it is marked as written now, so
// that no sweep takes it from under the command that answers it.
bool holds_and_renewed(int dir, const std::string& name, std::string_view bytes) {
  auto file = tessary::open_regular_at(dir, name, O_RDONLY);
  if (!file) return false;
  struct stat held {};
  if (::fstat(file->get(), &held) != 0 || held.st_nlink != 1 || held.st_uid != ::geteuid() ||
      (held.st_mode & 07777) != 0600 || static_cast<std::size_t>(held.st_size) != bytes.size()) {
    return false;
  }
  auto content = tessary::read_all(file->get(), bytes.size() + 1);
  if (!content || *content != bytes || ::futimens(file->get(), nullptr) != 0) return false;
  struct stat named {};
  return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == held.st_ino &&
         named.st_dev == held.st_dev;
}

// The directory `name` in `tmp`, this user's alone: made owner-only, or
// mended so, where a link or file planted at the name is replaced.
std::expected<tessary::UniqueFd, std::error_code> own_directory(int tmp, const std::string& name) {
  auto dir = tessary::open_directory_below(tmp, name, true);
  if (!dir) return dir;
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return std::unexpected(tessary::last_error());
  if ((st.st_mode & 077) != 0 && ::fchmod(dir->get(), 0700) != 0) {
    return std::unexpected(tessary::last_error());
  }
  return dir;
}

// A new directory "{own}-XXXXXX" in `tmp`, made owner-only under a name of
// its own, and opened.
std::expected<std::pair<std::filesystem::path, tessary::UniqueFd>, std::error_code> fresh_directory(
    int tmp_fd, const std::filesystem::path& tmp, const std::string& own) {
  std::string pattern = (tmp / (own + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(tessary::last_error());
  std::filesystem::path made(pattern);
  auto dir = tessary::open_directory_below(tmp_fd, made.filename(), false);
  if (!dir) return std::unexpected(dir.error());
  return std::pair{std::move(made), std::move(*dir)};
}

// Empties of what is older than `before`, and removes once empty, the
// directories of this user's that `fresh_directory` made before and that
// nothing was added to since `before`, all but `in_use`.
void sweep_fresh_directories(int tmp, const std::string& own, const std::string& in_use,
                             std::time_t before) {
  const int listed = ::dup(tmp);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  // The descriptor's place in the listing is shared with every copy of it:
  // an earlier listing of `tmp` left it at the end.
  ::rewinddir(entries);
  const std::string prefix = own + "-";
  while (const dirent* entry = ::readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name == in_use || !name.starts_with(prefix) || name.size() != prefix.size() + 6) continue;
    auto dir = tessary::open_directory_below(tmp, entry->d_name, false);
    if (!dir) continue;  // another user's, or no directory: left alone
    // One changed within the bound may be another command's, just made.
    struct stat st {};
    if (::fstat(dir->get(), &st) != 0 || st.st_mtime >= before) continue;
    remove_older(dir->get(), before, [](std::string_view) { return true; });
    ::unlinkat(tmp, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(entries);
}

}  // namespace

std::optional<NamedPicture> named_picture(std::string_view route, const codec::Value& answer) {
  const codec::Value* record = &answer;
  const auto members = record_members(route);
  if (members.empty()) return std::nullopt;
  for (std::string_view member : members) {
    record = record->is_object() ? record->find(member) : nullptr;
    if (record == nullptr) return std::nullopt;
  }
  const codec::Value* id = record->find("id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  auto parsed = ImageId::from_str(id->as_string());
  if (!parsed) return std::nullopt;
  const codec::Value* sha256 = record->find("sha256");
  NamedPicture picture{*parsed, std::nullopt};
  if (sha256 != nullptr && sha256->is_string()) picture.sha256 = std::string(sha256->as_string());
  return picture;
}

std::filesystem::path temporary_directory(const locations::Lookup& lookup) {
  auto set = lookup("TMPDIR");
  if (set && set->starts_with('/')) return std::move(*set);
  return "/tmp";
}

std::expected<std::filesystem::path, std::string> keep_picture(const std::filesystem::path& tmp,
                                                               std::string_view sha256,
                                                               std::string_view content_type,
                                                               std::string_view bytes) {
  const std::string own_name = fmt::format("halvora-pictures-{}", ::geteuid());
  auto tmp_fd = tessary::UniqueFd::open(tmp, O_RDONLY | O_DIRECTORY);
  if (!tmp_fd) {
    return std::unexpected(
        fmt::format("no file could be made in {}: {}", tmp.string(), tmp_fd.error().message()));
  }
  const std::time_t before = std::time(nullptr) - std::chrono::seconds(kPictureKeptFor).count();
  // Made or mended owner-only, never followed where a link was planted.
  std::filesystem::path dir = tmp / own_name;
  auto dir_fd = own_directory(tmp_fd->get(), own_name);
  if (!dir_fd) {
    // Another user got the name first (a shared /tmp lets them, and keeps
    // this user from removing it): a directory of a name nobody can guess
    // serves instead, and the next command sweeps it once it is empty.
    auto fresh = fresh_directory(tmp_fd->get(), tmp, own_name);
    if (!fresh) {
      return std::unexpected(fmt::format(
          "{} could not be used as this user's own directory of pictures ({}), and no other "
          "could be made in {}: {}. Set TMPDIR to a directory of your own",
          dir.string(), dir_fd.error().message(), tmp.string(), fresh.error().message()));
    }
    dir = std::move(fresh->first);
    dir_fd = std::move(fresh->second);
  }

  remove_older(dir_fd->get(), before, [](std::string_view) { return true; });
  remove_older(tmp_fd->get(), before, made_before_kept_once);
  sweep_fresh_directories(tmp_fd->get(), own_name, dir.filename().native(), before);

  const std::string name = fmt::format("{}{}", sha256, extension_of(content_type));
  const std::filesystem::path path = dir / name;
  if (holds_and_renewed(dir_fd->get(), name, bytes)) return path;
  if (auto written = tessary::replace_file_at(dir_fd->get(), name, bytes, 0600); !written) {
    return std::unexpected(
        fmt::format("{} could not be written: {}", path.string(), written.error().message()));
  }
  return path;
}

std::expected<std::filesystem::path, std::string> bring_picture(
    const config::ClientSettings& settings, const NamedPicture& picture,
    const std::filesystem::path& tmp) {
  const std::string id = picture.id.to_string();
  auto content = transport::fetch(settings, fmt::format("/v1/images/{}/content", id));
  if (!content) return std::unexpected(content.error().message());
  if (content->status != 200) return std::unexpected(refused(*content));
  const std::string digest = crypto::hex(crypto::sha256(content->bytes));
  if (picture.sha256 && digest != *picture.sha256) {
    return std::unexpected(
        fmt::format("the {} bytes it sent for picture {} have the SHA-256 {}, and its record says {}",
                    content->bytes.size(), id, digest, *picture.sha256));
  }
  return keep_picture(tmp, digest, content->content_type, content->bytes);
}

}  // namespace halvora::client
