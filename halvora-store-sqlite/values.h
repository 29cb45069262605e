// How values are spelled in the store's columns, and reading them back.
// Identifiers and instants are text (instants always with nine fraction digits
// and "Z", so that their texts order as the instants do), records are their
// compact JSON, closed names their bare name. A column that does not read
// fails the whole row, naming the column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-core/store.h"
#include "halvora-store-sqlite/db.h"
#include "halvora-types/event.h"

namespace halvora::sqlite::values {

StoreError database_error(const Failure& failure);
StoreError not_found(std::string what);
// "a value could not be written as JSON: {}".
StoreError unwritable(const WriteError& error);

// The failure of column `column` of the current row, for `reason`.
StoreError column_failure(const Statement& row, int column, std::string_view reason);

// --- Writing ----------------------------------------------------------------

// Compact JSON of a writer's output (a node, or a node or its writer's error).
StoreResult<std::string> node_text(std::expected<codec::Node, WriteError> node);
template <class T>
StoreResult<std::string> json_text(const T& record) {
  return node_text(detail::written(record.to_json()));
}
// The bare name a closed name's writer spells as one JSON string.
StoreResult<std::string> tag_text(const codec::Node& node);

// --- Reading ----------------------------------------------------------------

// The failure of a column that holds no text where text belongs.
StoreError not_text(const Statement& row, int column);

StoreResult<std::string> text(const Statement& row, int column);
// The same without a copy: valid until the statement steps again. Inline, as
// every stored identifier, instant and body is read through it.
inline StoreResult<std::string_view> text_view(const Statement& row, int column) {
  if (auto text = row.text_if_text(column)) return *text;
  return std::unexpected(not_text(row, column));
}
StoreResult<std::optional<std::string>> text_option(const Statement& row, int column);
StoreResult<std::int64_t> integer(const Statement& row, int column);
StoreResult<std::optional<std::int64_t>> integer_option(const Statement& row, int column);
StoreResult<double> real(const Statement& row, int column);
StoreResult<std::optional<double>> real_option(const Statement& row, int column);
StoreResult<std::optional<std::vector<std::uint8_t>>> blob_option(const Statement& row,
                                                                  int column);

// A text read by T::from_str (identifiers, instants, adjustables).
template <class T>
StoreResult<T> parsed_text(const Statement& row, int column, std::string_view text) {
  auto value = T::from_str(text);
  if (!value) return std::unexpected(column_failure(row, column, value.error().message()));
  return std::move(*value);
}
template <class T>
StoreResult<T> parsed(const Statement& row, int column) {
  auto read = text_view(row, column);
  if (!read) return std::unexpected(std::move(read.error()));
  return parsed_text<T>(row, column, *read);
}
template <class T>
StoreResult<std::optional<T>> parsed_option(const Statement& row, int column) {
  // A column holding text is looked at once; only one without is asked whether it is NULL.
  const auto text = row.text_if_text(column);
  if (!text) {
    if (row.is_null(column)) return std::optional<T>();
    return std::unexpected(not_text(row, column));
  }
  auto value = parsed_text<T>(row, column, *text);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// A text column turned into a record by `read`, which gives a codec read.
template <class T, class Read>
StoreResult<T> read_text_column(const Statement& row, int column, Read&& read) {
  auto stored = text_view(row, column);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto value = read(*stored);
  if (!value) return std::unexpected(column_failure(row, column, value.error().text()));
  return std::move(*value);
}

// A JSON document read by `reader`, whose refusal names where it stopped.
template <class T>
StoreResult<T> from_json(const Statement& row, int column, codec::Read<T> (*reader)(codec::Source&)) {
  return read_text_column<T>(row, column,
                             [&](std::string_view text) { return codec::from_text(text, reader); });
}
template <class T>
StoreResult<T> from_json(const Statement& row, int column) {
  return from_json<T>(row, column, &T::read);
}
template <class T>
StoreResult<std::optional<T>> from_json_option(const Statement& row, int column) {
  if (row.is_null(column)) return std::optional<T>();
  auto value = from_json<T>(row, column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// A bare name read as the JSON string of that name by `reader`.
template <class T>
StoreResult<T> from_tag(const Statement& row, int column, codec::Read<T> (*reader)(codec::Source&)) {
  return read_text_column<T>(row, column, [&](std::string_view text) {
    return codec::from_value(codec::Value(std::string(text)), reader);
  });
}

// The first failure among column reads made in column order; a row reader
// reports it instead of the record.
template <class... Reads>
std::optional<StoreError> first_failure(const Reads&... reads) {
  if ((reads.has_value() && ...)) return std::nullopt;
  std::optional<StoreError> failure;
  ((failure = failure ? failure : (reads ? std::nullopt : std::optional(reads.error()))), ...);
  return failure;
}

}  // namespace halvora::sqlite::values
