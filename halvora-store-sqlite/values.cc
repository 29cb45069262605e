/*
 * Turns columns of the current row into typed values, and failures into `StoreError`. A reader
 * checks the stored type before it takes the value, and reports a mismatch through
 * `column_failure`, so the message carries the column's number and what it holds. The optional
 * readers settle NULL first and treat any other value as strictly as the plain ones.
 */
#include "halvora-store-sqlite/values.h"

#include <fmt/format.h>

namespace halvora::sqlite::values {
namespace {

StoreError wrong_type(const Statement& row, int column, std::string_view expected) {
  return column_failure(row, column, fmt::format("expected {}", expected));
}

}  // namespace

// The text is kept either way; only a full database gets a kind of its own, which callers can tell
// apart.
StoreError database_error(const Failure& failure) {
  if (failure.full) return StoreError::full(failure.text);
  return StoreError::database(failure.text);
}

StoreError not_found(std::string what) { return StoreError::not_found(std::move(what)); }

StoreError unwritable(const WriteError& error) {
  return StoreError::database(
      fmt::format("a value could not be written as JSON: {}", error.message()));
}

StoreError column_failure(const Statement& row, int column, std::string_view reason) {
  return StoreError::database(
      fmt::format("column {} holding {} does not read: {}", column, row.type_name(column), reason));
}

// Takes the writer's result unopened, so that `json_text` can pass success and failure through the
// same call.
StoreResult<std::string> node_text(std::expected<codec::Node, WriteError> node) {
  if (!node) return std::unexpected(unwritable(node.error()));
  return codec::compact(*node);
}

// Gives the string's content without JSON quotes, where `codec::compact` would keep them. A node
// of another kind is refused, and the error shows its JSON.
StoreResult<std::string> tag_text(const codec::Node& node) {
  if (node.kind() != codec::Kind::kString) {
    return std::unexpected(StoreError::database(fmt::format(
        "expected a value spelled as one string, found {}", codec::compact(node))));
  }
  return node.as_string();
}

StoreResult<std::string> text(const Statement& row, int column) {
  auto view = text_view(row, column);
  if (!view) return std::unexpected(std::move(view.error()));
  // Copied because the view ends when the statement steps again.
  return std::string(*view);
}

StoreError not_text(const Statement& row, int column) { return wrong_type(row, column, "text"); }

StoreResult<std::optional<std::string>> text_option(const Statement& row, int column) {
  if (row.is_null(column)) return std::optional<std::string>();
  auto value = text(row, column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

// Stricter than `real`, which accepts both kinds of number.
StoreResult<std::int64_t> integer(const Statement& row, int column) {
  if (!row.is_integer(column)) return std::unexpected(wrong_type(row, column, "an integer"));
  return row.integer(column);
}

StoreResult<std::optional<std::int64_t>> integer_option(const Statement& row, int column) {
  if (row.is_null(column)) return std::optional<std::int64_t>();
  auto value = integer(row, column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

StoreResult<double> real(const Statement& row, int column) {
  // A REAL column of a STRICT table may hand back a whole number as an integer.
  if (!row.is_real(column) && !row.is_integer(column)) {
    return std::unexpected(wrong_type(row, column, "a real number"));
  }
  // A 3 stored as an integer comes back as 3.0.
  return row.real(column);
}

StoreResult<std::optional<double>> real_option(const Statement& row, int column) {
  if (row.is_null(column)) return std::optional<double>();
  auto value = real(row, column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<double>(*value);
}

StoreResult<std::optional<std::vector<std::uint8_t>>> blob_option(const Statement& row,
                                                                  int column) {
  // NULL gives no vector at all, while a blob of no bytes gives a vector that is present and
  // empty.
  if (row.is_null(column)) return std::optional<std::vector<std::uint8_t>>();
  if (!row.is_blob(column)) return std::unexpected(wrong_type(row, column, "bytes"));
  const auto bytes = row.blob(column);
  return std::optional<std::vector<std::uint8_t>>(std::in_place, bytes.begin(), bytes.end());
}

}  // namespace halvora::sqlite::values
