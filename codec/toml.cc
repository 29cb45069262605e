#include "codec/toml.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>

#include "codec/text_source.h"
#include "codec/utf8.h"

namespace codec {

struct TomlDocument::Impl {
  std::string text;
  toml::table root;
};

TomlDocument::TomlDocument() : impl_(std::make_unique<Impl>()) {}
TomlDocument::TomlDocument(TomlDocument&&) noexcept = default;
TomlDocument& TomlDocument::operator=(TomlDocument&&) noexcept = default;
TomlDocument::~TomlDocument() = default;

const toml::table& TomlDocument::root() const { return impl_->root; }
const toml::node& TomlDocument::root_node() const { return impl_->root; }

namespace {

// The line as framed: whole, or a long one cut to kExcerptCharacters
// characters around the fault, with "…" where it was cut. Columns count
// characters, as toml++ counts them.
TomlFrame frame(std::string_view line, std::size_t column, std::size_t width) {
  if (skip_characters(line, 0, kExcerptCharacters) == line.size()) {
    return TomlFrame{std::string(line), width, column};
  }
  std::size_t characters = 0;
  for (std::size_t i = 0; i < line.size(); ++characters) next_code_point(line, i);
  // The first characters when the fault is among them, else a window with the
  // fault some way in.
  const std::size_t first =
      column <= kExcerptCharacters
          ? 0
          : std::min(column - 1 - kExcerptCharacters / 2, characters - kExcerptCharacters);
  const std::size_t last = first + kExcerptCharacters;  // one past, in characters
  const std::size_t from = skip_characters(line, 0, first);
  const std::size_t to = skip_characters(line, from, kExcerptCharacters);
  std::string shown = first > 0 ? std::string(kEllipsis) : std::string();
  shown.append(line.substr(from, to - from));
  if (last < characters) shown += kEllipsis;
  const std::size_t caret = column - first + (first > 0 ? 1 : 0);
  const std::size_t room = last + 1 > column ? last + 1 - column : 1;
  return TomlFrame{std::move(shown), std::clamp<std::size_t>(width, 1, room), caret};
}

}  // namespace

Refusal TomlDocument::refusal(std::string message, std::size_t line, std::size_t column,
                              std::size_t width) const {
  line = std::max<std::size_t>(line, 1);
  column = std::max<std::size_t>(column, 1);
  std::string_view rest = impl_->text;
  for (std::size_t i = 1; i < line && !rest.empty(); ++i) {
    const auto newline = rest.find('\n');
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  std::string_view line_text = rest.substr(0, rest.find('\n'));
  if (!line_text.empty() && line_text.back() == '\r') line_text.remove_suffix(1);
  return Refusal{std::move(message), Position{line, column}, {},
                 frame(line_text, column, std::max<std::size_t>(width, 1))};
}

namespace {

// Finds, without parsing, where TOML text nests tables and arrays deeper than
// the JSON reader allows. toml++ (building and freeing its tree) and the
// conversion to values recurse once per level, so a few kilobytes of dotted
// keys or headers would overflow the stack. Depth counts as in JSON: the root
// table is level 1, and each table a key or header opens, each inline table
// and each array one more; a scalar adds none. Malformed text is left to
// toml++, which refuses it; the scan only has to make progress through it.
class DepthScan {
 public:
  static constexpr int kMaxDepth = TextSource::kMaxDepth;

  explicit DepthScan(std::string_view text) : text_(text) {}

  // Where the first table or array too deep begins.
  std::optional<std::size_t> too_deep() {
    while (!fault_ && i_ < text_.size()) {
      if (open_.empty()) {
        top_level();
      } else {
        in_container();
      }
    }
    return fault_;
  }

 private:
  struct Container {
    bool table;
    int depth;
  };

  bool at(char c) const { return i_ < text_.size() && text_[i_] == c; }
  bool starts(std::string_view s) const {
    return i_ < text_.size() && text_.substr(i_).starts_with(s);
  }

  void skip_blanks() {
    while (at(' ') || at('\t')) ++i_;
  }
  void skip_line() {
    while (i_ < text_.size() && text_[i_] != '\n') ++i_;
  }

  // A string of any of TOML's four kinds, from its opening quote.
  void skip_string() {
    const char quote = text_[i_];
    const bool basic = quote == '"';
    const std::string_view triple = basic ? "\"\"\"" : "'''";
    const bool multi_line = starts(triple);
    i_ += multi_line ? 3 : 1;
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (basic && c == '\\') {
        i_ = std::min(i_ + 2, text_.size());
      } else if (multi_line ? starts(triple) : c == quote) {
        i_ += multi_line ? 3 : 1;
        // Up to two more quotes may close a multi-line string.
        while (multi_line && at(quote)) ++i_;
        return;
      } else if (c == '\n' && !multi_line) {
        return;
      } else {
        ++i_;
      }
    }
  }

  void fail(std::size_t at) {
    if (!fault_) fault_ = at;
  }

  // A key of one or more segments, in a table at `depth`. Every segment but
  // the last opens a table; with `header`, so does the last. Returns the
  // depth of the table the last segment is in.
  int key(int depth, bool header) {
    while (true) {
      skip_blanks();
      const std::size_t start = i_;
      if (at('"') || at('\'')) {
        skip_string();
      } else {
        while (i_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[i_])) ||
                                     text_[i_] == '_' || text_[i_] == '-')) {
          ++i_;
        }
      }
      if (i_ == start) {
        if (i_ < text_.size()) ++i_;  // no key here: step over what is
        return depth;
      }
      skip_blanks();
      if (!at('.')) {
        if (header && depth + 1 > kMaxDepth) fail(start);
        return depth;
      }
      ++i_;
      if (++depth > kMaxDepth) fail(start);
    }
  }

  // A value in a table (or array) at `depth`.
  void value(int depth) {
    skip_blanks();
    if (at('[') || at('{')) {
      if (depth + 1 > kMaxDepth) fail(i_);
      open_.push_back({at('{'), depth + 1});
      ++i_;
    } else if (at('"') || at('\'')) {
      skip_string();
    } else {
      // Numbers, booleans and date-times, some with a space inside; a stray
      // closing bracket is stepped over, so malformed text cannot stall the scan.
      const std::size_t start = i_;
      while (i_ < text_.size() && std::string_view(",]}#\r\n").find(text_[i_]) == std::string_view::npos) {
        ++i_;
      }
      if (i_ == start && i_ < text_.size()) ++i_;
    }
  }

  void top_level() {
    skip_blanks();
    if (i_ == text_.size()) return;
    if (at('\n') || at('\r')) {
      ++i_;
      return;
    }
    if (at('[')) {
      const bool array_of_tables = starts("[[");
      i_ += array_of_tables ? 2 : 1;
      const std::size_t start = i_;
      // The elements of an array of tables are a level below the array.
      table_depth_ = key(1, true) + 1 + (array_of_tables ? 1 : 0);
      if (table_depth_ > kMaxDepth) fail(start);
      skip_line();
      return;
    }
    if (!at('#')) {
      const int depth = key(table_depth_, false);
      skip_blanks();
      if (at('=')) ++i_;
      value(depth);
      if (!open_.empty()) return;
    }
    skip_line();
  }

  void in_container() {
    const Container top = open_.back();
    if (at(' ') || at('\t') || at('\r') || at('\n') || at(',')) {
      ++i_;
    } else if (at('#')) {
      skip_line();
    } else if (at(top.table ? '}' : ']')) {
      ++i_;
      open_.pop_back();
      if (open_.empty()) skip_line();
    } else if (top.table) {
      const int depth = key(top.depth, false);
      skip_blanks();
      if (at('=')) ++i_;
      value(depth);
    } else {
      value(top.depth);
    }
  }

  std::string_view text_;
  std::size_t i_ = 0;
  int table_depth_ = 1;
  std::vector<Container> open_;
  std::optional<std::size_t> fault_;
};

// The first node of the tree deeper than the scan allows: a key that names
// an array of tables counts as written, but stands for two levels.
const toml::node* too_deep(const toml::node& root) {
  std::vector<std::pair<const toml::node*, int>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (const auto* table = node->as_table()) {
      if (depth > DepthScan::kMaxDepth) return node;
      for (const auto& [key, member] : *table) pending.emplace_back(&member, depth + 1);
    } else if (const auto* array = node->as_array()) {
      if (depth > DepthScan::kMaxDepth) return node;
      for (const auto& element : *array) pending.emplace_back(&element, depth + 1);
    }
  }
  return nullptr;
}

constexpr std::string_view kTooDeep = "recursion limit exceeded";

}  // namespace

Read<TomlDocument> TomlDocument::parse(std::string_view text) {
  TomlDocument document;
  document.impl_->text = std::string(text);
  if (const auto deep = DepthScan(text).too_deep()) {
    const std::string_view before = text.substr(0, *deep);
    const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is none
    std::size_t column = 1;
    for (std::size_t i = line_start; i < *deep; ++column) next_code_point(text, i);
    const auto line = static_cast<std::size_t>(std::ranges::count(before, '\n')) + 1;
    return std::unexpected(document.refusal(std::string(kTooDeep), line, column, 1));
  }
  try {
    document.impl_->root = toml::parse(document.impl_->text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    // toml++ quotes keys and values in its descriptions.
    return std::unexpected(document.refusal(excerpt(e.description()), at.line, at.column, 1));
  }
  // Nothing deeper than this reaches the conversion below, which recurses.
  if (const toml::node* deep = too_deep(document.impl_->root)) {
    const auto& at = deep->source().begin;
    return std::unexpected(document.refusal(std::string(kTooDeep), at.line, at.column, 1));
  }
  return document;
}

namespace {

std::string_view type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return n.as_table()->is_inline() ? "inline table" : "table";
    case toml::node_type::none: break;
  }
  return "none";
}

std::string describe_node(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return found::string(n.as_string()->get());
    case toml::node_type::integer: return found::signed_integer(n.as_integer()->get());
    case toml::node_type::floating_point: return found::floating(n.as_floating_point()->get());
    case toml::node_type::boolean: return found::boolean(n.as_boolean()->get());
    case toml::node_type::array: return found::sequence();
    default: return found::map();
  }
}

// With `buffered`, for what an inside tag takes in: a date-time becomes a
// one-member map, so the members' readers meet a map there as they do
// everywhere else in TOML, not a string.
Value to_json(const toml::node& n, bool buffered = false) {
  switch (n.type()) {
    case toml::node_type::string: return Value(n.as_string()->get());
    case toml::node_type::integer: return Value(n.as_integer()->get());
    case toml::node_type::floating_point: return Value(n.as_floating_point()->get());
    case toml::node_type::boolean: return Value(n.as_boolean()->get());
    case toml::node_type::array: {
      Value::Array array;
      for (const auto& e : *n.as_array()) array.push_back(to_json(e, buffered));
      return Value(std::move(array));
    }
    case toml::node_type::table: {
      Value::Object object;
      for (const auto& [k, v] : *n.as_table()) {
        object.emplace(std::string(k.str()), to_json(v, buffered));
      }
      return Value(std::move(object));
    }
    default: {
      std::ostringstream text;
      n.visit([&](const auto& v) {
        if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                      toml::is_date_time<decltype(v)>) {
          text << v.get();
        }
      });
      if (buffered) return Value::object({{"$datetime", text.str()}});
      return Value(text.str());
    }
  }
}

class TomlSource final : public Source {
 public:
  // `key` is where the node's key stands, for refusals of a map entry's key.
  TomlSource(const TomlDocument& document, const toml::node& node, KeyOrder order,
             const toml::source_region* key = nullptr)
      : document_(document), node_(node), order_(order), key_(key) {}

  Read<bool> take_null() override { return false; }  // TOML has no null
  Read<Value> value() override { return to_json(node_); }

  Refusal refusal(std::string message) override { return refusal_at(node_.source(), std::move(message)); }
  Refusal key_refusal(std::string message) override {
    return refusal_at(key_ ? *key_ : node_.source(), std::move(message));
  }

  Status record(const RecordShape& shape, FieldFn field) override {
    const std::size_t count = shape.fields.size();
    if (const auto* table = node_.as_table()) {
      FieldSet seen(count);
      for (const auto& [key, member] : members(*table)) {
        const auto index = shape.index_of(key->str());
        if (!index) {
          if (shape.skip_unknown) continue;
          return std::unexpected(refusal_at(key->source(), shape.unknown(key->str())));
        }
        seen.insert(*index);
        TomlSource child(document_, *member, order_);
        if (auto done = field(*index, child); !done) return done;
      }
      if (auto missing = shape.first_missing(seen)) {
        return std::unexpected(refusal(std::move(*missing)));
      }
      return {};
    }
    if (const auto* array = node_.as_array()) {
      // Refused in the words JSON uses for it: `fan = [0, 10, 99]` is no range.
      if (array->size() > count) {
        return std::unexpected(refusal(invalid_length(array->size(), elements_in_sequence(count))));
      }
      for (std::size_t i = 0; i < count; ++i) {
        if (i >= array->size()) {
          if (shape.fields[i].presence == Presence::kDefaulted) continue;
          return std::unexpected(refusal(invalid_length(i, with_elements(shape.expecting, count))));
        }
        TomlSource child(document_, *array->get(i), order_);
        if (auto done = field(i, child); !done) return done;
      }
      return {};
    }
    return std::unexpected(refusal(invalid_type(describe_node(node_), shape.expecting)));
  }

  Read<std::size_t> choice(const ChoiceShape& shape, VariantFn content) override {
    std::string_view name;
    const toml::node* data = nullptr;
    const toml::key* key = nullptr;
    if (const auto* text = node_.as_string()) {
      name = text->get();
    } else if (const auto* table = node_.as_table()) {
      if (table->empty()) return std::unexpected(refusal("wanted exactly 1 element, found 0 elements"));
      if (table->size() > 1) {
        return std::unexpected(refusal("wanted exactly 1 element, more than 1 element"));
      }
      key = &table->begin()->first;
      name = key->str();
      data = &table->begin()->second;
    } else {
      return std::unexpected(refusal("wanted string or table"));
    }
    auto index = variant_named(shape.variants, name);
    if (!index) {
      // A name given as a table's key: the key is at fault.
      if (key) return std::unexpected(refusal_at(key->source(), std::move(index.error().message)));
      return index;
    }
    const Variant& variant = shape.variants[*index];
    if (!data) {
      switch (variant.form) {
        case VariantForm::kUnit: return index;
        case VariantForm::kNewtype:
          return std::unexpected(refusal(invalid_type(found::unit_variant(), "newtype variant")));
        case VariantForm::kStruct:
          return std::unexpected(refusal(invalid_type(found::unit_variant(), "struct variant")));
      }
    }
    TomlSource child(document_, *data, order_);
    switch (variant.form) {
      case VariantForm::kUnit: {
        if (const auto* table = data->as_table()) {
          if (table->empty()) return index;
          return std::unexpected(child.refusal("expected empty table"));
        }
        if (const auto* array = data->as_array()) {
          if (array->empty()) return index;
          return std::unexpected(child.refusal("expected empty array"));
        }
        return std::unexpected(child.refusal(fmt_expected_table(*data)));
      }
      case VariantForm::kNewtype: {
        if (auto done = content(*index, 0, child); !done) return std::unexpected(std::move(done.error()));
        return index;
      }
      case VariantForm::kStruct: {
        auto done = child.record(*variant.record, [&](std::size_t f, Source& v) {
          return content(*index, f, v);
        });
        if (!done) return std::unexpected(std::move(done.error()));
        return index;
      }
    }
    return index;
  }

  Status seq(ElementFn element) override {
    const auto* array = node_.as_array();
    if (!array) return std::unexpected(refusal(invalid_type(describe_node(node_), "a sequence")));
    for (std::size_t i = 0; i < array->size(); ++i) {
      TomlSource child(document_, *array->get(i), order_);
      if (auto done = element(i, child); !done) return done;
    }
    return {};
  }

  Status map(EntryFn entry) override {
    const auto* table = node_.as_table();
    if (!table) return std::unexpected(refusal(invalid_type(describe_node(node_), "a map")));
    for (const auto& [key, member] : *table) {
      TomlSource child(document_, member, order_, &key.source());
      if (auto done = entry(key.str(), child); !done) return done;
    }
    return {};
  }

 protected:
  Read<Scalar> scalar(std::string_view expecting) override {
    switch (node_.type()) {
      case toml::node_type::string: return Scalar(std::string_view(node_.as_string()->get()));
      case toml::node_type::integer: {
        const std::int64_t i = node_.as_integer()->get();
        return i >= 0 ? Scalar(static_cast<std::uint64_t>(i)) : Scalar(i);
      }
      case toml::node_type::floating_point: return Scalar(node_.as_floating_point()->get());
      case toml::node_type::boolean: return Scalar(node_.as_boolean()->get());
      default: break;
    }
    return std::unexpected(refusal(invalid_type(describe_node(node_), expecting)));
  }

  Read<Capture> capture(const TaggedShape& shape) override {
    const auto identify = [&](const toml::node& tag) -> Read<std::size_t> {
      if (const auto* text = tag.as_string()) {
        auto index = variant_named(shape.variants, text->get());
        if (!index) return std::unexpected(refusal_at(tag.source(), std::move(index.error().message)));
        return index;
      }
      return std::unexpected(refusal_at(tag.source(), invalid_type(describe_node(tag), "variant identifier")));
    };
    if (const auto* table = node_.as_table()) {
      std::optional<std::size_t> variant;
      Node rest = Node::object();
      for (const auto& [key, member] : *table) {
        if (key.str() != shape.tag) {
          rest.add(std::string(key.str()), Node(to_json(member, true)));
          continue;
        }
        auto index = identify(member);
        if (!index) return std::unexpected(std::move(index.error()));
        variant = *index;
      }
      if (!variant) return std::unexpected(refusal(missing_field(shape.tag)));
      return Capture{*variant, std::move(rest), refusal("")};
    }
    if (const auto* array = node_.as_array()) {
      if (array->empty()) return std::unexpected(refusal(missing_field(shape.tag)));
      auto index = identify(*array->get(0));
      if (!index) return std::unexpected(std::move(index.error()));
      Node rest = Node::array();
      for (std::size_t i = 1; i < array->size(); ++i) {
        rest.push(Node(to_json(*array->get(i), true)));
      }
      return Capture{*index, std::move(rest), refusal("")};
    }
    return std::unexpected(refusal(invalid_type(describe_node(node_), shape.expecting)));
  }

 private:
  static std::string fmt_expected_table(const toml::node& n) {
    return "expected table, found " + std::string(type_name(n));
  }

  Refusal refusal_at(const toml::source_region& region, std::string message) const {
    const auto& b = region.begin;
    const auto& e = region.end;
    const std::size_t width = (e.line == b.line && e.column > b.column) ? e.column - b.column : 1;
    return document_.refusal(std::move(message), b.line, b.column, width);
  }

  // A table's entries in the order a record takes them.
  std::vector<std::pair<const toml::key*, const toml::node*>> members(
      const toml::table& table) const {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table.size());
    for (const auto& [key, member] : table) entries.emplace_back(&key, &member);
    if (order_ == KeyOrder::kDocument) {
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& x = a.first->source().begin;
        const auto& y = b.first->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
      });
    }
    return entries;
  }

  const TomlDocument& document_;
  const toml::node& node_;
  KeyOrder order_;
  const toml::source_region* key_;
};

}  // namespace

std::unique_ptr<Source> toml_source(const TomlDocument& document, const toml::node& node,
                                    KeyOrder order) {
  return std::make_unique<TomlSource>(document, node, order);
}

}  // namespace codec
