// Sources over trees already in memory: a parsed JSON value, and buffered
// content (what an inside-tagged choice took in before choosing its variant).
//
// The two differ only where their origins do: buffered content keeps the
// source's member order and repeats, takes an unsigned integer tag as a
// variant index, takes a struct variant's members from an array, takes `{}`
// for a unit variant, and reports an array longer than its record as
// "N elements in sequence"; a value reports "fewer elements in array".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"

namespace codec {

template <class Tree>
class TreeSource final : public Source {
 public:
  static constexpr bool kBuffered = std::is_same_v<Tree, Node>;

  // Refusals take their position (or TOML frame) and the path so far from
  // `frame`; with `track_path` the path grows as members are read.
  explicit TreeSource(const Tree& tree, Refusal frame = {}, bool track_path = false)
      : tree_(&tree), owned_(std::make_unique<Shared>(std::move(frame), track_path)),
        shared_(owned_.get()) {
    if (track_path) shared_->path = shared_->frame.path;
  }

  Read<bool> take_null() override { return tree_->kind() == Kind::kNull; }
  Read<Value> value() override;
  Status record(const RecordShape& shape, FieldFn field) override;
  Read<std::size_t> choice(const ChoiceShape& shape, VariantFn content) override;
  Status seq(ElementFn element) override;
  Status map(EntryFn entry) override;
  Refusal refusal(std::string message) override;

 protected:
  Read<Scalar> scalar(std::string_view expecting) override;
  Read<Capture> capture(const TaggedShape& shape) override;
  std::optional<MemberPath> path() const override {
    if (!shared_->track_path) return std::nullopt;
    return shared_->path;
  }

 private:
  // What the source of the whole tree and the sources of its members share:
  // members borrow it from the source they were met in.
  struct Shared {
    Shared(Refusal f, bool track) : frame(std::move(f)), track_path(track) {}
    Refusal frame;
    bool track_path;
    MemberPath path;
  };

  TreeSource(const Tree& tree, Shared* shared) : tree_(&tree), shared_(shared) {}
  TreeSource child(const Tree& tree) const { return TreeSource(tree, shared_); }
  // Runs `read` on a member, with its name (or index) on the path while it runs.
  Status descend(std::string_view name, const Tree& tree, FunctionRef<Status(Source&)> read);
  Status descend(std::size_t index, const Tree& tree, FunctionRef<Status(Source&)> read);
  Status stepped(PathStep step, const Tree& tree, FunctionRef<Status(Source&)> read);
  Read<std::size_t> identify(const TaggedShape& shape, const Tree& tag);

  const Tree* tree_;
  std::unique_ptr<Shared> owned_;  // only in the source of the whole tree
  Shared* shared_;
};

using ValueSource = TreeSource<Value>;
using ContentSource = TreeSource<Node>;

extern template class TreeSource<Value>;
extern template class TreeSource<Node>;

}  // namespace codec
