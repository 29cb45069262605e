#include "codec/toml.h"

#include <toml++/toml.h>

#include <algorithm>
#include <sstream>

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
                 TomlFrame{std::string(line_text), std::max<std::size_t>(width, 1)}};
}

Read<TomlDocument> TomlDocument::parse(std::string_view text) {
  TomlDocument document;
  document.impl_->text = std::string(text);
  try {
    document.impl_->root = toml::parse(document.impl_->text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return std::unexpected(document.refusal(std::string(e.description()), at.line, at.column, 1));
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
          text << v;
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
      // Elements after the record's last member are ignored.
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
