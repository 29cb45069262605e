#include "halvora-server/start/memory.h"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace halvora_server {
namespace {

// Seen by the compiler as read elsewhere, so that it keeps every allocation.
void* volatile seen;

// A turn's output buffer: 16 MiB, written through.
void* written_block() {
  constexpr std::size_t kSize = std::size_t{16} << 20;
  seen = std::malloc(kSize);
  std::memset(seen, 'x', kSize);
  return seen;
}

// With the server's settings, a large buffer freed leaves the next one mapped
// on its own, unmapped again when freed: glibc's own rule would have taken it
// from an arena that keeps its pages.
TEST(MemoryTest, LargeBuffersStayMappedAfterOneIsFreed) {
  settle_allocator();
  std::free(written_block());
  const std::size_t mapped_before = mallinfo2().hblkhd;
  void* second = written_block();
  EXPECT_GE(mallinfo2().hblkhd, mapped_before + (std::size_t{16} << 20))
      << "the second 16 MiB buffer came from an arena";
  std::free(second);
  EXPECT_EQ(mallinfo2().hblkhd, mapped_before);
}

}  // namespace
}  // namespace halvora_server
