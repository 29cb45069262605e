// The streaming JSON text reader. Record readers pull from it member by
// member, so the first fault in document order is the one reported, whether
// it is a syntax error or a refused member. Refusals end with
// " at line L column C", except those of members held below an inside tag of
// the outermost value when its shape asks for none; strings are viewed in
// place when they hold no escape.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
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

  // The reading of a document's values reports a fault by returning false,
  // the refusal kept here, so each value read returns no more than a flag.
  bool fail(Refusal r) {
    fault_ = std::move(r);
    return false;
  }
  Refusal take_fault() { return std::move(fault_); }

  bool descend() {
    if (depth_ == kMaxDepth) [[unlikely]] return fail(peek_error("recursion limit exceeded"));
    ++depth_;
    ++pos_;
    return true;
  }
  Status enter() {
    if (!descend()) return std::unexpected(take_fault());
    return {};
  }
  void leave() { --depth_; }

  Status ident(std::string_view rest);
  Read<std::string_view> string_body();
  bool scan_string(std::string_view& out);
  bool escape();
  bool unicode_escape();
  bool hex4(unsigned& n);
  Read<Scalar> number();
  bool scan_number(Value& out);
  // The fraction and the exponent after an integer part of digits
  // `integer` (when `whole`, else too long for 64 bits).
  bool float_value(std::size_t start, bool negative, std::uint64_t integer, bool whole, double& value);

  // Advances to the next item of the object or array that `close` ends:
  // true with an item (for an object, its key) ahead, false at `close`.
  Read<bool> next_item(bool& first, char close) {
    const int more = advance(first, close);
    if (more < 0) return std::unexpected(take_fault());
    return more == 1;
  }
  // The same as a flag: 1 with an item ahead, 0 at `close`, -1 on a fault.
  int advance(bool& first, char close) {
    int c = skip_whitespace();
    if (c == close) return 0;
    if (!first) {
      if (c != ',') {
        fail(separator_refusal(c, close));
        return -1;
      }
      ++pos_;
      c = skip_whitespace();
    } else if (c == kEnd) {
      fail(separator_refusal(c, close));
      return -1;
    }
    first = false;
    if (c == close || c == kEnd || (close == '}' && c != '"')) {
      fail(item_refusal(c, close));
      return -1;
    }
    return 1;
  }
  // Where a `,` or the close was wanted, and what an item cannot begin with.
  Refusal separator_refusal(int c, char close) const;
  Refusal item_refusal(int c, char close) const;
  bool take_colon() {
    if (skip_whitespace() == ':') {
      ++pos_;
      return true;
    }
    return fail(colon_refusal());
  }
  Status colon() {
    if (!take_colon()) return std::unexpected(take_fault());
    return {};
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
  // A container of the document being read. Its elements go straight into
  // the block they will stay in, at the end of the arena's chunk, until
  // something else needs the arena (a nested container, a long string) or
  // the chunk is full; from then on they go to the scratch stack, which is
  // copied into a block once the container is complete.
  struct Building {
    char* block = nullptr;  // the open block, or null once on the scratch stack
    std::size_t count = 0;  // elements in the open block
    std::size_t room = 0;   // elements the open block can hold
    std::size_t base = 0;   // where its elements begin on the scratch stack
    bool object = false;
  };
  // Reads one value into `out` (null on entry).
  bool build(Value& out);
  // An array when T is Value, an object when T is Member.
  template <class T>
  bool build_container(Value& out);
  template <class T>
  void place(Building& b, T&& item);
  // Moves the open container's elements to the scratch stack, so the arena
  // is free for other blocks.
  void unseat();
  template <class T>
  auto& pending() {
    if constexpr (std::is_same_v<T, Member>) {
      return members_;
    } else {
      return elements_;
    }
  }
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
      if (data_ != nullptr) ::operator delete(reinterpret_cast<char*>(data_) - kLead);
    }
    std::size_t size() const { return size_; }
    T* at(std::size_t i) { return data_ + i; }
    void push(T&& item) {
      if (size_ == capacity_) grow();
      new (data_ + size_++) T(std::move(item));
    }
    // Takes `n` items by their bytes.
    void append(const T* first, std::size_t n) {
      while (capacity_ - size_ < n) grow();
      if (n != 0) std::memcpy(static_cast<void*>(data_ + size_), static_cast<const void*>(first), n * sizeof(T));
      size_ += n;
    }
    // Destroys the items from `from` on.
    void drop(std::size_t from) {
      while (size_ > from) data_[--size_].~T();
    }
    // Forgets the items from `from` on: their bytes were moved elsewhere.
    void forget(std::size_t from) { size_ = from; }
    // Whether `hand_over` is worth it: the items fill much of the buffer,
    // whose growth makes it at least twice as large as a container of that
    // many holds.
    bool worth_handing_over() const { return size_ >= 64 && size_ * 2 >= capacity_; }
    // Gives the whole buffer, as an array's or object's block of its own
    // (see detail::allocate_block), to `container`, which takes the items;
    // this is left empty.
    template <class Container>
    void hand_over(Container& container) {
      char* raw = reinterpret_cast<char*>(data_) - kLead;
      *reinterpret_cast<void**>(raw) = nullptr;  // no chunk: freed on its own
      container.place(raw + sizeof(void*), size_, std::min(capacity_, detail::kMaxElements));
      data_ = nullptr;
      size_ = capacity_ = 0;
    }

   private:
    // Room before the items for what a block of its own begins with, so the
    // buffer can become one without a copy.
    static constexpr std::size_t kLead = sizeof(void*) + sizeof(detail::Block);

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
  Building* open_ = nullptr;  // the container whose block is open, if any
  Refusal fault_;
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
