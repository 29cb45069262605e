/*
 * Reads a tree already in memory by driving the reader's callbacks over it. Each compound method
 * first checks the node's kind, then hands its members one at a time to a callback as child
 * sources, and the callback may call back into the same methods for deeper levels. The first
 * failure ends the walk and is returned as it is. Child sources borrow the frame and the path from
 * the source of the whole tree, so that source must outlive them. Where the two kinds of tree are
 * read differently, kBuffered picks the behaviour at compile time.
 */
#include "codec/content_source.h"

#include <fmt/format.h>

namespace codec {

namespace {

template <class Tree>
std::string describe_tree(const Tree& t) {
  switch (t.kind()) {
    case Kind::kNull: return found::null();
    case Kind::kBool: return found::boolean(t.as_bool());
    case Kind::kUnsigned: return found::unsigned_integer(t.as_unsigned());
    case Kind::kSigned: return found::signed_integer(t.as_signed());
    case Kind::kFloat: return found::floating(t.as_float());
    case Kind::kString: return found::string(t.as_string());
    case Kind::kArray: return found::sequence();
    case Kind::kObject: return found::map();
  }
  return found::null();
}

std::size_t object_size(const Value& v) { return v.as_object().size(); }
std::size_t object_size(const Node& n) { return n.as_object().size(); }

}  // namespace

// Starts from a copy of the shared frame, so its position carries over, and replaces the message.
// The live path overwrites the frame's own only when tracking is on; otherwise whatever path the
// frame came with stays.
template <class Tree>
Refusal TreeSource<Tree>::refusal(std::string message) {
  Refusal r = shared_->frame;
  r.message = std::move(message);
  if (shared_->track_path) r.path = shared_->path;
  return r;
}

template <class Tree>
Status TreeSource<Tree>::descend(std::string_view name, const Tree& tree,
                                 FunctionRef<Status(Source&)> read) {
  // With tracking off no step is built, and the shared path is left untouched.
  if (!shared_->track_path) {
    auto member = child(tree);
    return read(member);
  }
  return stepped(PathStep(std::in_place_index<0>, name), tree, read);
}

template <class Tree>
Status TreeSource<Tree>::descend(std::size_t index, const Tree& tree,
                                 FunctionRef<Status(Source&)> read) {
  if (!shared_->track_path) {
    auto member = child(tree);
    return read(member);
  }
  return stepped(PathStep(std::in_place_index<1>, index), tree, read);
}

// The child source is a local, so `read` must not keep a reference to it after returning.
template <class Tree>
Status TreeSource<Tree>::stepped(PathStep step, const Tree& tree,
                                 FunctionRef<Status(Source&)> read) {
  auto member = child(tree);
  shared_->path.push_back(std::move(step));
  auto done = read(member);
  // The step comes off only after success. After a failure it stays, so a refusal made while the
  // error travels outward still names the member where reading stopped; the path is then no longer
  // fit for reading on.
  if (done) shared_->path.pop_back();
  return done;
}

template <class Tree>
Read<Value> TreeSource<Tree>::value() {
  if constexpr (kBuffered) {
    return to_value(*tree_);
  } else {
    return *tree_;
  }
}

template <class Tree>
auto TreeSource<Tree>::scalar(std::string_view expecting) -> Read<Scalar> {
  switch (tree_->kind()) {
    case Kind::kNull: return Scalar(nullptr);
    case Kind::kBool: return Scalar(tree_->as_bool());
    case Kind::kUnsigned: return Scalar(tree_->as_unsigned());
    case Kind::kSigned: return Scalar(tree_->as_signed());
    case Kind::kFloat: return Scalar(tree_->as_float());
    // The string is passed on as a view rather than a copy, so the scalar must not outlive the
    // tree's text.
    case Kind::kString: return Scalar(std::string_view(tree_->as_string()));
    case Kind::kArray:
    case Kind::kObject: break;
  }
  return std::unexpected(refusal(invalid_type(describe_tree(*tree_), expecting)));
}

// Takes an object by member name or an array by field position. Whichever form it is, `field` gets
// the index of the field in the shape and a source for its value.
template <class Tree>
Status TreeSource<Tree>::record(const RecordShape& shape, FieldFn field) {
  const std::size_t count = shape.fields.size();
  if (tree_->kind() == Kind::kObject) {
    FieldSet seen(count);
    for (const auto& [name, member] : tree_->as_object()) {
      const auto index = shape.index_of(name);
      if (!index) {
        if (shape.skip_unknown) continue;
        return std::unexpected(refusal(shape.unknown(name)));
      }
      // Checked before the member is read, so a repeated field is refused without its second value
      // reaching `field`.
      if (seen.contains(*index)) return std::unexpected(refusal(duplicate_field(name)));
      seen.insert(*index);
      auto done = descend(name, member, [&](Source& s) { return field(*index, s); });
      if (!done) return done;
    }
    // Runs after every member was read, so a bad member is reported ahead of a missing one.
    if (auto missing = shape.first_missing(seen)) {
      return std::unexpected(refusal(std::move(*missing)));
    }
    return {};
  }
  if (tree_->kind() == Kind::kArray) {
    const auto& elements = tree_->as_array();
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // Elements fill fields from the front, so only trailing fields can be left out, and each of
      // those must be defaulted. With three fields and two elements, i = 2 meets used = 2: a
      // defaulted third field is passed over, any other is refused with length 2.
      if (used == elements.size()) {
        if (shape.fields[i].presence == Presence::kDefaulted) continue;
        return std::unexpected(refusal(invalid_length(i, with_elements(shape.expecting, count))));
      }
      auto done = descend(used, elements[used], [&](Source& s) {
        return field(i, s);
      });
      if (!done) return done;
      ++used;
    }
    // Surplus elements are refused only once all fields were read: four elements for three fields
    // leave used = 3 below 4.
    if (used < elements.size()) {
      return std::unexpected(refusal(kBuffered
                                         ? invalid_length(elements.size(), elements_in_sequence(used))
                                         : too_many_elements(elements.size())));
    }
    return {};
  }
  return std::unexpected(refusal(invalid_type(describe_tree(*tree_), shape.expecting)));
}

// A bare string names a variant without data; an object must hold exactly one member, its key the
// variant and its value the data. Returns the variant's index after `content` has read the data,
// if the form has some.
template <class Tree>
Read<std::size_t> TreeSource<Tree>::choice(const ChoiceShape& shape, VariantFn content) {
  std::string_view name;
  const Tree* data = nullptr;
  if (tree_->kind() == Kind::kString) {
    name = tree_->as_string();
  } else if (tree_->kind() == Kind::kObject) {
    // Must come before begin() is dereferenced, since an empty object has no first member.
    if (object_size(*tree_) != 1) {
      return std::unexpected(refusal(invalid_value(found::map(), "map with a single key")));
    }
    const auto& [key, member] = *tree_->as_object().begin();
    name = key;
    data = &member;
  } else {
    return std::unexpected(refusal(invalid_type(describe_tree(*tree_), "string or map")));
  }
  auto index = variant_named(shape.variants, name);
  if (!index) return index;
  const Variant& variant = shape.variants[*index];
  switch (variant.form) {
    case VariantForm::kUnit: {
      if (!data || data->kind() == Kind::kNull) return index;
      if (kBuffered && data->kind() == Kind::kObject && object_size(*data) == 0) return index;
      return std::unexpected(refusal(invalid_type(describe_tree(*data), "unit")));
    }
    case VariantForm::kNewtype: {
      if (!data) return std::unexpected(refusal(invalid_type("unit variant", "newtype variant")));
      // A newtype variant has a single value, so its field number is always 0.
      auto done = descend(name, *data, [&](Source& s) { return content(*index, 0, s); });
      if (!done) return std::unexpected(std::move(done.error()));
      return index;
    }
    case VariantForm::kStruct: {
      if (!data) return std::unexpected(refusal(invalid_type("unit variant", "struct variant")));
      // record() would accept an array from either tree, so the array form has to be turned away
      // here for a plain value.
      const bool fits = data->kind() == Kind::kObject || (kBuffered && data->kind() == Kind::kArray);
      if (!fits) {
        return std::unexpected(refusal(invalid_type(describe_tree(*data), "struct variant")));
      }
      auto done = descend(name, *data, [&](Source& s) {
        return s.record(*variant.record, [&](std::size_t field, Source& v) {
          return content(*index, field, v);
        });
      });
      if (!done) return std::unexpected(std::move(done.error()));
      return index;
    }
  }
  return index;
}

template <class Tree>
Status TreeSource<Tree>::seq(ElementFn element) {
  if (tree_->kind() != Kind::kArray) {
    return std::unexpected(refusal(invalid_type(describe_tree(*tree_), "a sequence")));
  }
  const auto& elements = tree_->as_array();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    auto done = descend(i, elements[i], [&](Source& s) { return element(i, s); });
    if (!done) return done;
  }
  return {};
}

// Repeated names are not checked here, unlike in record(): `entry` sees each member in the tree's
// order.
template <class Tree>
Status TreeSource<Tree>::map(EntryFn entry) {
  if (tree_->kind() != Kind::kObject) {
    return std::unexpected(refusal(invalid_type(describe_tree(*tree_), "a map")));
  }
  for (const auto& [name, member] : tree_->as_object()) {
    auto done = descend(name, member, [&](Source& s) { return entry(name, s); });
    if (!done) return done;
  }
  return {};
}

template <class Tree>
Read<std::size_t> TreeSource<Tree>::identify(const TaggedShape& shape, const Tree& tag) {
  if (tag.kind() == Kind::kString) return variant_named(shape.variants, tag.as_string());
  // With three variants, the tag 2 picks the last and 3 is refused as outside 0 <= i < 3. A signed
  // tag falls through to the type refusal.
  if (kBuffered && tag.kind() == Kind::kUnsigned) {
    const std::uint64_t n = tag.as_unsigned();
    if (n < shape.variants.size()) return static_cast<std::size_t>(n);
    return std::unexpected(refusal(invalid_value(
        found::unsigned_integer(n), fmt::format("variant index 0 <= i < {}", shape.variants.size()))));
  }
  return std::unexpected(refusal(invalid_type(describe_tree(tag), "variant identifier")));
}

// Splits the tag from the rest, which is copied into a new Node. The tag may stand anywhere in an
// object, so the whole object is scanned: with the tag "kind", {"x":1,"kind":"a","y":2} leaves x
// and y in that order. In an array the tag must come first.
template <class Tree>
auto TreeSource<Tree>::capture(const TaggedShape& shape) -> Read<Capture> {
  if (tree_->kind() == Kind::kObject) {
    std::optional<std::size_t> variant;
    Node rest = Node::object();
    for (const auto& [name, member] : tree_->as_object()) {
      if (name != shape.tag) {
        rest.add(std::string(name), Node(member));
        continue;
      }
      if (variant) return std::unexpected(refusal(duplicate_field(shape.tag)));
      auto index = identify(shape, member);
      if (!index) return std::unexpected(std::move(index.error()));
      variant = *index;
    }
    if (!variant) return std::unexpected(refusal(missing_field(shape.tag)));
    // The refusal with an empty message carries the frame and path of this place along with the
    // captured content.
    return Capture{*variant, std::move(rest), refusal("")};
  }
  if (tree_->kind() == Kind::kArray) {
    const auto& elements = tree_->as_array();
    if (elements.empty()) return std::unexpected(refusal(missing_field(shape.tag)));
    auto index = identify(shape, elements.front());
    if (!index) return std::unexpected(std::move(index.error()));
    Node rest = Node::array();
    for (std::size_t i = 1; i < elements.size(); ++i) rest.push(Node(elements[i]));
    return Capture{*index, std::move(rest), refusal("")};
  }
  return std::unexpected(refusal(invalid_type(describe_tree(*tree_), shape.expecting)));
}

// The member bodies are visible only in this source, so a further tree type needs its own
// instantiation here, after the definitions.
template class TreeSource<Value>;
template class TreeSource<Node>;

namespace detail {
// The source keeps a pointer to `value`, which must outlive it. It starts with an empty frame and
// does not track the path.
std::unique_ptr<Source> value_source(const Value& value) {
  return std::make_unique<ValueSource>(value);
}
}  // namespace detail

}  // namespace codec
