// The image store: a record per arrival, a file per distinct content.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "halvora-store-sqlite/images.h"
#include "halvora-store-sqlite/rows.h"
#include "halvora-store-sqlite/sqlite.h"
#include "halvora-store-sqlite/values.h"
#include "halvora-types/log.h"

namespace halvora {

namespace values = sqlite::values;

StoreResult<ImageRecord> SqliteStore::put_image(PrintId print_id, EventId event_id,
                                                std::optional<std::string> source_url,
                                                std::string content_type,
                                                std::span<const std::uint8_t> bytes) {
  // The file first: a row never names content that is not on disk.
  auto stored = sqlite::images::store_bytes(state_dir_, bytes);
  if (!stored) return std::unexpected(StoreError::io(std::move(stored.error())));
  // Kept as a log line shows it: a signature or a password is no record's.
  if (source_url) source_url = log::shown_url(*source_url);
  ImageRecord image{ImageId::mint(),          print_id,         event_id,
                    std::move(source_url),    Timestamp::now(), std::move(content_type),
                    stored->byte_len,         std::move(stored->sha256),
                    std::move(stored->relative_path)};
  auto written = on_connection([&](sqlite::Connection& connection) -> StoreResult<ImageRecord> {
    auto ran = connection.run(
        "INSERT INTO images (id, print_id, event_id, source_url, fetched_at, content_type, "
        "byte_len, sha256, relative_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        image.id.to_string(), print_id.to_string(), event_id.to_string(), image.source_url,
        image.fetched_at.to_fixed_string(), image.content_type, image.byte_len, image.sha256,
        image.relative_path);
    if (!ran) {
      return std::unexpected(
          refusal(connection, ran.error(),
                  {{"images.print_id", ParentTable::kPrints, print_id.to_string()},
                   {"images.event_id", ParentTable::kEvents, event_id.to_string()}}));
    }
    return image;
  });
  // The picture is kept whatever becomes of the trim, which says why it failed.
  if (const std::uint64_t most = pictures_max_bytes_; written && most > 0) {
    if (auto trimmed = trim_pictures(most); !trimmed) {
      log::warning("the oldest pictures could not be removed to keep them within {} MiB: {}",
                   most >> 20, trimmed.error().message());
    }
  }
  return written;
}

namespace {

// The picture files under `images/<2 hex>/`, by digest, with their sizes.
std::map<std::string, std::uint64_t> picture_files(const std::filesystem::path& state_dir) {
  std::map<std::string, std::uint64_t> found;
  std::error_code error;
  for (const auto& shard : std::filesystem::directory_iterator(state_dir / "images", error)) {
    const std::string name = shard.path().filename().string();
    if (name.size() != 2 || !shard.is_directory(error) || shard.is_symlink(error)) continue;
    for (const auto& file : std::filesystem::directory_iterator(shard.path(), error)) {
      if (!file.is_regular_file(error) || file.is_symlink(error)) continue;
      const std::uintmax_t size = file.file_size(error);
      if (!error) found.emplace(file.path().filename().string(), size);
    }
  }
  return found;
}

// What an open print shows: its alerts' pictures, its latest look's, and
// the latest one before its latest wait began.
constexpr std::string_view kShownSql = R"sql(
SELECT i.sha256 FROM images i JOIN prints p ON p.id = i.print_id
  JOIN events e ON e.id = i.event_id
  WHERE p.ended_at IS NULL AND e.kind = 'obico_failure_alert'
UNION
SELECT sha256 FROM (
  SELECT i.sha256, ROW_NUMBER() OVER (PARTITION BY i.print_id
                                      ORDER BY i.fetched_at DESC, i.rowid DESC) AS n
  FROM images i JOIN prints p ON p.id = i.print_id WHERE p.ended_at IS NULL) WHERE n = 1
UNION
SELECT sha256 FROM (
  SELECT i.sha256, ROW_NUMBER() OVER (PARTITION BY i.print_id
                                      ORDER BY i.fetched_at DESC, i.rowid DESC) AS n
  FROM images i JOIN prints p ON p.id = i.print_id
  JOIN (SELECT print_id, MAX(received_at) AS began FROM events
        WHERE kind = 'print_waiting' GROUP BY print_id) w ON w.print_id = i.print_id
  WHERE p.ended_at IS NULL AND i.fetched_at <= w.began) WHERE n = 1
)sql";

// Every content, the one least recently fetched first.
constexpr std::string_view kOldestFirstSql =
    "SELECT sha256 FROM images GROUP BY sha256 ORDER BY MAX(fetched_at), MAX(rowid)";

StoreResult<std::vector<std::string>> digests(sqlite::Connection& connection, std::string_view sql) {
  auto statement = connection.query(sql);
  if (!statement) return std::unexpected(StoreError::database(statement.error().text));
  std::vector<std::string> found;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(StoreError::database(row.error().text));
    if (!*row) return found;
    found.emplace_back(statement->text(0));
  }
}

}  // namespace

StoreResult<std::uint64_t> SqliteStore::trim_pictures(std::uint64_t max_bytes) {
  std::lock_guard lock(trim_mutex_);
  auto files = picture_files(state_dir_);
  std::uint64_t total = 0;
  for (const auto& [digest, size] : files) total += size;
  if (total <= max_bytes) return total;
  auto listed = on_connection([&](sqlite::Connection& connection)
                                  -> StoreResult<std::pair<std::vector<std::string>,
                                                           std::vector<std::string>>> {
    auto shown = digests(connection, kShownSql);
    if (!shown) return std::unexpected(std::move(shown.error()));
    auto oldest = digests(connection, kOldestFirstSql);
    if (!oldest) return std::unexpected(std::move(oldest.error()));
    return std::pair{std::move(*shown), std::move(*oldest)};
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::set<std::string> shown(listed->first.begin(), listed->first.end());
  for (const std::string& digest : listed->second) {
    if (total <= max_bytes) break;
    const auto file = files.find(digest);
    if (file == files.end() || shown.contains(digest)) continue;
    const auto path = sqlite::images::resolve(state_dir_, sqlite::images::relative_path_of(digest));
    std::error_code error;
    if (!path || !std::filesystem::remove(*path, error)) continue;
    total -= file->second;
  }
  return total;
}

StoreResult<ImageLookup> SqliteStore::image(ImageId id) {
  static const std::string& kSql =
      *new std::string(fmt::format("{} WHERE id = ?1", sqlite::rows::kImageColumns));
  auto found = on_connection([&](sqlite::Connection& connection) {
    return sqlite::rows::first_row(connection, kSql, &sqlite::rows::image_from_row, id.to_string());
  });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(values::not_found(fmt::format("image {}", id.to_string())));
  ImageLookup lookup{std::move(**found)};
  lookup.file = sqlite::images::stored_file(state_dir_, lookup.record.relative_path,
                                            lookup.record.byte_len);
  return lookup;
}

}  // namespace halvora
