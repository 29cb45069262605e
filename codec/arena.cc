#include "codec/arena.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace codec::detail {

// While its arena carves from it, a chunk's count holds kOpen less the
// blocks already given back, so no release can bring it to zero; closing
// takes kOpen back less the blocks handed out, which leaves the live ones.
struct ArenaChunk {
  static constexpr std::uint64_t kOpen = std::uint64_t{1} << 62;
  explicit ArenaChunk(bool huge) : huge(huge) {}
  std::atomic<std::uint64_t> live{kOpen};
  const bool huge;  // aligned to a huge page, and freed so
};

namespace {

constexpr std::size_t kMinChunk = 512;
constexpr std::size_t kHeader = (sizeof(ArenaChunk) + 7) & ~std::size_t{7};
// A large document's chunks grow to a huge page each: filled once from front
// to back, 4 KiB pages would cost the kernel a fault each, and the TLB a miss,
// which outweighs the reading. A part moved out of such a document keeps a
// larger chunk alive, which only documents this large pay for.
constexpr std::size_t kHugeChunk = std::size_t{2} << 20;
constexpr std::size_t kHugeDocument = std::size_t{4} << 20;

// Freed huge chunks kept for the next large document, up to a bound: its
// pages are then already there, where fresh ones would cost the kernel as
// much as the reading. Filled in any order by the threads that free
// documents, emptied by those that read them.
class HugeChunks {
 public:
  static constexpr std::size_t kKept = 32;  // 64 MiB

  // A kept chunk's memory, or null.
  void* take() {
    std::lock_guard lock(mutex_);
    if (first_ == nullptr) return nullptr;
    Free* taken = std::exchange(first_, first_->next);
    --count_;
    return taken;
  }
  // False when enough are kept already.
  bool keep(void* raw) {
    std::lock_guard lock(mutex_);
    if (count_ == kKept) return false;
    first_ = new (raw) Free{first_};
    ++count_;
    return true;
  }

 private:
  struct Free {
    Free* next;
  };
  std::mutex mutex_;
  Free* first_ = nullptr;
  std::size_t count_ = 0;
};

// Never destroyed: documents may be freed while the process exits.
HugeChunks& huge_chunks() {
  static auto* kept = new HugeChunks;
  return *kept;
}

void free_chunk(ArenaChunk* chunk) {
  const bool huge = chunk->huge;
  chunk->~ArenaChunk();
  if (huge) {
    if (huge_chunks().keep(chunk)) return;
    ::operator delete(static_cast<void*>(chunk), std::align_val_t{kHugeChunk});
  } else {
    ::operator delete(static_cast<void*>(chunk));
  }
}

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
  if (chunk->live.fetch_sub(1, std::memory_order_acq_rel) == 1) free_chunk(chunk);
}

Arena::Arena(std::size_t expected)
    : next_size_(std::max(std::bit_ceil(std::min(expected, kMaxChunk)), kMinChunk)),
      max_size_(expected >= kHugeDocument ? kHugeChunk : kMaxChunk) {}

Arena::~Arena() { close(); }

void Arena::close() {
  if (chunk_ == nullptr) return;
  const std::uint64_t give = Chunk::kOpen - handed_;
  if (chunk_->live.fetch_sub(give, std::memory_order_acq_rel) == give) free_chunk(chunk_);
  chunk_ = nullptr;
  next_ = end_ = nullptr;
  handed_ = 0;
}

void* Arena::allocate_slow(std::size_t bytes) {
  const std::size_t need = kPrefix + ((bytes + 7) & ~std::size_t{7});
  if (need > kMaxChunk / 4) return allocate_block(bytes);
  start_chunk(need);
  return allocate(bytes);
}

void Arena::start_chunk(std::size_t need) {
  close();
  const std::size_t size = std::max(next_size_, kHeader + need);
  next_size_ = std::min(next_size_ * 2, max_size_);
  const bool huge = size == kHugeChunk;
  char* raw;
  if (huge) {
    raw = static_cast<char*>(huge_chunks().take());
    if (raw == nullptr) {
      raw = static_cast<char*>(::operator new(size, std::align_val_t{kHugeChunk}));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
      madvise(raw, size, MADV_HUGEPAGE);  // only advice: where declined, pages come as before
#endif
    }
  } else {
    raw = static_cast<char*>(::operator new(size));
  }
  chunk_ = new (raw) Chunk(huge);
  next_ = raw + kHeader;
  end_ = raw + size;
}

}  // namespace codec::detail
