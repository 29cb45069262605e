#include "halvora/picture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "codec/refusal.h"
#include "halvora-types/crypto.h"
#include "halvora/transport.h"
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
                         ? std::string(error->as_string())
                         : codec::escape_text(content.bytes, 500);
  while (said.ends_with('.')) said.pop_back();
  if (said.empty()) said = "it said nothing more";
  return fmt::format("the supervisor answered {}: {}", content.status, said);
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

std::expected<std::filesystem::path, std::string> keep_picture(const std::filesystem::path& dir,
                                                               const ImageId& id,
                                                               std::string_view content_type,
                                                               std::string_view bytes) {
  const std::string_view extension = extension_of(content_type);
  std::string name =
      (dir / fmt::format("halvora-picture-{}-XXXXXX{}", id.to_string(), extension)).string();
  // A new name every time, made by this call alone and readable by this user
  // alone: nothing another user left in a shared /tmp is written through.
  const int fd = ::mkstemps(name.data(), static_cast<int>(extension.size()));
  if (fd < 0) {
    return std::unexpected(
        fmt::format("no file could be made in {}: {}", dir.string(), std::strerror(errno)));
  }
  tessary::UniqueFd file(fd);
  auto written = tessary::write_all(file.get(), bytes);
  if (written) {
    if (auto closed = file.close(); !closed) written = std::unexpected(closed.error());
  }
  if (!written) {
    ::unlink(name.c_str());
    return std::unexpected(fmt::format("{} could not be written: {}", name, written.error().message()));
  }
  return std::filesystem::path(std::move(name));
}

std::expected<std::filesystem::path, std::string> bring_picture(
    const config::ClientSettings& settings, const NamedPicture& picture,
    const std::filesystem::path& dir) {
  const std::string id = picture.id.to_string();
  auto content = transport::fetch(settings, fmt::format("/v1/images/{}/content", id));
  if (!content) return std::unexpected(content.error().message());
  if (content->status != 200) return std::unexpected(refused(*content));
  if (picture.sha256) {
    const std::string digest = crypto::hex(crypto::sha256(content->bytes));
    if (digest != *picture.sha256) {
      return std::unexpected(fmt::format(
          "the {} bytes it sent for picture {} have the SHA-256 {}, and its record says {}",
          content->bytes.size(), id, digest, *picture.sha256));
    }
  }
  return keep_picture(dir, picture.id, content->content_type, content->bytes);
}

}  // namespace halvora::client
