// The heap parts of values: array and object blocks and long strings.
//
// A parsed document makes one block per container and per long string, and
// taking each from the general-purpose heap costs as much as the parse
// itself. While reading, blocks are carved out of shared chunks instead. A
// value still owns each of its blocks on its own: every block is preceded by
// the chunk it came from (or nothing, for a block of its own), and a chunk is
// freed when its last block is, on whichever thread that happens. So a part
// moved out of a document stays valid after the rest is gone; the price is
// that it keeps its whole chunk alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace codec::detail {

struct ArenaChunk;

// A block of its own; `release_block` frees it.
void* allocate_block(std::size_t bytes);
// Frees a block of its own, or gives a chunk's block back to its chunk.
void release_block(void* block);

class Arena {
 public:
  // `expected` is a hint of the bytes to come (the text's size when reading):
  // the first chunk is sized from it, so a small document takes a small chunk.
  explicit Arena(std::size_t expected);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // A block of `bytes`, aligned to 8; `release_block` frees it.
  void* allocate(std::size_t bytes) {
    const std::size_t need = kPrefix + ((bytes + 7) & ~std::size_t{7});
    if (static_cast<std::size_t>(end_ - next_) < need) return allocate_slow(bytes);
    char* at = next_;
    next_ += need;
    ++handed_;
    return stamp(at, chunk_);
  }

  // A block built where it will stay, at the end of the current chunk, so
  // a container read element by element needs no copy once it is complete.
  // `open` makes room for at least `bytes` (a fresh chunk when the current
  // one is short) and returns where the block begins; it may grow up to
  // `open_room()` bytes. `seal` hands out its first `bytes`; an open block
  // never sealed is simply forgotten. Nothing else may be carved meanwhile.
  void* open(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - next_) < kPrefix + bytes) start_chunk(kPrefix + bytes);
    return next_ + kPrefix;
  }
  std::size_t open_room() const { return static_cast<std::size_t>(end_ - next_) - kPrefix; }
  void* seal(std::size_t bytes) {
    char* at = next_;
    next_ += kPrefix + ((bytes + 7) & ~std::size_t{7});
    ++handed_;
    return stamp(at, chunk_);
  }

  // The largest chunk of all but large documents; blocks bigger than a
  // quarter of it are blocks of their own.
  static constexpr std::size_t kMaxChunk = 64 * 1024;

 private:
  using Chunk = ArenaChunk;
  static constexpr std::size_t kPrefix = sizeof(void*);

  static void* stamp(char* at, Chunk* owner) {
    *reinterpret_cast<Chunk**>(at) = owner;
    return at + kPrefix;
  }
  void* allocate_slow(std::size_t bytes);
  // Closes the current chunk and starts one with room for `need` bytes.
  void start_chunk(std::size_t need);
  // Hands the current chunk over to its blocks.
  void close();

  Chunk* chunk_ = nullptr;
  char* next_ = nullptr;
  char* end_ = nullptr;
  std::uint64_t handed_ = 0;  // blocks carved from the current chunk
  std::size_t next_size_;
  std::size_t max_size_;
};

}  // namespace codec::detail
