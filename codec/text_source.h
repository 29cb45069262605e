// The streaming JSON text reader. Record readers pull from it member by
// member, so the first fault in document order is the one reported, whether
// it is a syntax error or a refused member. Refusals end with
// " at line L column C", except those of members held below an inside tag of
// the outermost value when its shape asks for none; strings are viewed in
// place when they hold no escape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"

namespace codec {

class TextSource final : public Source {
 public:
  // Arrays and objects may nest this deep; one more is refused.
  static constexpr int kMaxDepth = 128;

  // With `track_path`, refusals also carry the member path (request bodies).
  explicit TextSource(std::string_view text, bool track_path = false)
      : text_(text), track_path_(track_path) {}

  // After the one value: only whitespace may follow.
  Status finish();

  Read<bool> take_null() override;
  Read<Value> value() override;
  Status record(const RecordShape& shape, FieldFn field) override;
  Read<std::size_t> choice(const ChoiceShape& shape, VariantFn content) override;
  Status seq(ElementFn element) override;
  Status map(EntryFn entry) override;
  Refusal refusal(std::string message) override { return error(std::move(message)); }
  Refusal key_refusal(std::string message) override;

 protected:
  Read<Scalar> scalar(std::string_view expecting) override;
  Read<Capture> capture(const TaggedShape& shape) override;
  std::optional<MemberPath> path() const override {
    if (!track_path_) return std::nullopt;
    return path_;
  }

 private:
  static constexpr int kEnd = -1;

  int peek() const {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : kEnd;
  }
  int skip_whitespace() {
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ') {
      return static_cast<unsigned char>(text_[pos_]);
    }
    return skip_whitespace_run();
  }
  int skip_whitespace_run();
  Position position_at(std::size_t index) const;
  // At the last byte consumed.
  Refusal error(std::string message) const;
  // At the byte about to be read.
  Refusal peek_error(std::string message) const;
  // The frame of refusals of members held below an inside tag: no position
  // of their own (see `member`).
  Refusal unpositioned() const;
  // Where refusals of members held below the shape's tag point.
  Refusal frame_of(const TaggedShape& shape) const;
  // The refusal for a value that is not what `expecting` names.
  Refusal mismatch(std::string_view expecting);

  Status enter() {
    if (depth_ == kMaxDepth) [[unlikely]] return std::unexpected(peek_error("recursion limit exceeded"));
    ++depth_;
    ++pos_;
    return {};
  }
  void leave() { --depth_; }

  Status ident(std::string_view rest);
  Read<std::string_view> string_body();
  Status escape();
  Status unicode_escape();
  Read<unsigned> hex4();
  Read<Scalar> number();
  Read<double> float_token(std::size_t start, bool negative);

  // Advances to the next item of the object or array that `close` ends:
  // true with an item (for an object, its key) ahead, false at `close`.
  Read<bool> next_item(bool& first, char close) {
    int c = skip_whitespace();
    if (c == close) return false;
    if (!first) {
      if (c != ',') return std::unexpected(separator_refusal(c, close));
      ++pos_;
      c = skip_whitespace();
    } else if (c == kEnd) {
      return std::unexpected(separator_refusal(c, close));
    }
    first = false;
    if (c == close || c == kEnd || (close == '}' && c != '"')) {
      return std::unexpected(item_refusal(c, close));
    }
    return true;
  }
  // Where a `,` or the close was wanted, and what an item cannot begin with.
  Refusal separator_refusal(int c, char close) const;
  Refusal item_refusal(int c, char close) const;
  Status colon() {
    if (skip_whitespace() == ':') {
      ++pos_;
      return {};
    }
    return std::unexpected(colon_refusal());
  }
  Refusal colon_refusal() const;
  Status end_seq();
  Read<std::string_view> key();

  // Step through the array or object ahead, `read` taking each element, or
  // each member's value after its name (valid until the next string read).
  template <class F>
  Status each_item(char close, F&& read);
  template <class F>
  Status each_member(F&& read);
  // Reads one value into `out` (null on entry).
  Status build(Value& out);
  Status build_array(Value& out);
  Status build_object(Value& out);
  Read<Node> node();
  Read<std::size_t> identify(const TaggedShape& shape);
  // Runs `read` with the member's name (or index) on the path.
  Status member(std::string_view name, FunctionRef<Status()> read);
  Status member(std::size_t index, FunctionRef<Status()> read);
  Status stepped(PathStep step, FunctionRef<Status()> read);
  Status placed(Status done) const;

  // Elements and members read but not yet placed in their array or object,
  // which takes them by their bytes once it is complete.
  template <class T>
  class Pending {
   public:
    Pending() = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
      drop(0);
      ::operator delete(data_);
    }
    std::size_t size() const { return size_; }
    T* at(std::size_t i) { return data_ + i; }
    void push(T&& item) {
      if (size_ == capacity_) grow();
      new (data_ + size_++) T(std::move(item));
    }
    // Destroys the items from `from` on.
    void drop(std::size_t from) {
      while (size_ > from) data_[--size_].~T();
    }
    // Forgets the items from `from` on: their bytes were moved elsewhere.
    void forget(std::size_t from) { size_ = from; }

   private:
    void grow();

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  std::string_view text_;
  std::size_t pos_ = 0;
  detail::Arena arena_{text_.size()};  // the blocks of the values read
  Pending<Value> elements_;
  Pending<Member> members_;
  std::size_t key_end_ = 0;  // just past the last map key read
  int depth_ = 0;
  std::string scratch_;
  bool track_path_;
  MemberPath path_;
  // Where position_at last counted to.
  mutable std::size_t counted_ = 0;
  mutable std::size_t counted_line_ = 1;
  mutable std::size_t counted_line_start_ = 0;
};

}  // namespace codec
