#include "codec/arena.h"

#include <algorithm>
#include <bit>
#include <new>

namespace codec::detail {

// While its arena carves from it, a chunk's count holds kOpen less the
// blocks already given back, so no release can bring it to zero; closing
// takes kOpen back less the blocks handed out, which leaves the live ones.
struct ArenaChunk {
  static constexpr std::uint64_t kOpen = std::uint64_t{1} << 62;
  std::atomic<std::uint64_t> live{kOpen};
};

namespace {

constexpr std::size_t kMinChunk = 512;
constexpr std::size_t kHeader = (sizeof(ArenaChunk) + 7) & ~std::size_t{7};

}  // namespace

void* allocate_block(std::size_t bytes) {
  auto* at = static_cast<char*>(::operator new(sizeof(void*) + bytes));
  *reinterpret_cast<void**>(at) = nullptr;
  return at + sizeof(void*);
}

void release_block(void* block) {
  char* at = static_cast<char*>(block) - sizeof(void*);
  void* owner = *reinterpret_cast<void**>(at);
  if (owner == nullptr) {
    ::operator delete(at);
    return;
  }
  auto* chunk = static_cast<ArenaChunk*>(owner);
  if (chunk->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    chunk->~ArenaChunk();
    ::operator delete(owner);
  }
}

Arena::Arena(std::size_t expected)
    : next_size_(std::max(std::bit_ceil(std::min(expected, kMaxChunk)), kMinChunk)) {}

Arena::~Arena() { close(); }

void Arena::close() {
  if (chunk_ == nullptr) return;
  const std::uint64_t give = Chunk::kOpen - handed_;
  if (chunk_->live.fetch_sub(give, std::memory_order_acq_rel) == give) {
    chunk_->~ArenaChunk();
    ::operator delete(chunk_);
  }
  chunk_ = nullptr;
  next_ = end_ = nullptr;
  handed_ = 0;
}

void* Arena::allocate_slow(std::size_t bytes) {
  const std::size_t need = kPrefix + ((bytes + 7) & ~std::size_t{7});
  if (need > kMaxChunk / 4) return allocate_block(bytes);
  close();
  const std::size_t size = std::max(next_size_, kHeader + need);
  next_size_ = std::min(next_size_ * 2, kMaxChunk);
  auto* raw = static_cast<char*>(::operator new(size));
  chunk_ = new (raw) Chunk;
  next_ = raw + kHeader;
  end_ = raw + size;
  return allocate(bytes);
}

}  // namespace codec::detail
