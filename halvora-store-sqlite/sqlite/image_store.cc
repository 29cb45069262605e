// The image store: a record per arrival, a file per distinct content.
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
  return on_connection([&](sqlite::Connection& connection) -> StoreResult<ImageRecord> {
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
