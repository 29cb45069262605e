// TOML reading: toml++ parses the syntax; records are read through `Source`
// with the same refusal sentences as JSON, framed the way a TOML reader shows
// them:
//
//   TOML parse error at line 3, column 9
//     |
//   3 | model = 5
//     |         ^
//   invalid type: integer `5`, expected a string
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/refusal.h"
#include "codec/source.h"

namespace toml {
inline namespace v3 {
class node;
class table;
}  // namespace v3
}  // namespace toml

namespace codec {

class TomlDocument {
 public:
  // A syntax error (or a key defined twice) is refused in toml++'s words, framed.
  static Read<TomlDocument> parse(std::string_view text);

  TomlDocument(TomlDocument&&) noexcept;
  TomlDocument& operator=(TomlDocument&&) noexcept;
  ~TomlDocument();

  const toml::table& root() const;
  const toml::node& root_node() const;
  // The framed refusal for a fault at (line, column), `width` characters wide.
  Refusal refusal(std::string message, std::size_t line, std::size_t column,
                  std::size_t width) const;

 private:
  TomlDocument();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The order in which a table's keys reach a record reader, and so which of
// several faults is reported: byte order of the keys, or where they stand in
// the document. Maps are always read in byte order.
enum class KeyOrder { kByteOrder, kDocument };

// A source over `node`, a node of `document`.
std::unique_ptr<Source> toml_source(const TomlDocument& document, const toml::node& node,
                                    KeyOrder order = KeyOrder::kByteOrder);

template <class T>
Read<T> from_toml(const TomlDocument& document, const toml::node& node,
                  Read<T> (*reader)(Source&), KeyOrder order = KeyOrder::kByteOrder) {
  auto source = toml_source(document, node, order);
  return reader(*source);
}

// The whole document read as one record.
template <class T>
Read<T> from_toml_text(std::string_view text, Read<T> (*reader)(Source&),
                       KeyOrder order = KeyOrder::kByteOrder) {
  auto document = TomlDocument::parse(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return from_toml(*document, document->root_node(), reader, order);
}

}  // namespace codec
