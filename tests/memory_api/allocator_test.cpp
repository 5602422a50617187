// The system allocator's layout checks, the allocator interface's default
// operations and the memory error texts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory_api/allocator.h"

namespace tarnel_memory_api {
namespace {

// The highest power of two a 64-bit size_t can hold. It is a well-formed alignment in itself, but
// too large for even one byte once the size is rounded up.
constexpr size_t kTop = size_t{1} << 63;
constexpr const char* kBadLayout =
    "cannot reserve 1 bytes of host memory: the requested size and alignment are not a valid layout; the alignment "
    "must be a power of two and the rounded size must not overflow";

// A layout is valid if the alignment is a power of two and the size, rounded up to it, stays below
// 2^63. kTop - 8 at alignment 8 is already a multiple and passes, while kTop - 7 rounds up to kTop
// and fails. Size 0 rounds to 0, so it passes even with a huge alignment.
TEST(HostAllocatorTest, LayoutValidity) {
  struct Case { size_t size, alignment; bool valid; };
  const Case cases[] = {
      {0, 8, true},          {1, 1, true},         {1, 3, false},         {1, 0, false},
      {1, 24, false},        {1, kTop, false},     {0, kTop >> 1, true},  {kTop - 8, 8, true},
      {kTop - 7, 8, false},  {SIZE_MAX, 1, false}, {kTop - 1, 1, true},   {kTop, 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_layout(c.size, c.alignment), c.valid) << c.size << " @ " << c.alignment;
}

TEST(HostAllocatorTest, ServesAlignedBlocksIncludingEmptyOnes) {
  HostAllocator host;
  struct Case { size_t size, alignment; };
  for (const Case c : {Case{0, 8}, Case{1, 1}, Case{3, 64}, Case{100000, 4096}, Case{17, 2}}) {
    auto block = host.allocate(c.size, c.alignment);
    ASSERT_TRUE(block.has_value()) << block.error();
    ASSERT_NE(*block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*block) % c.alignment, 0u);
    // Writing the full block lets a heap checker catch one that is too short.
    std::memset(*block, 0x5A, c.size == 0 ? 1 : c.size);  // a size of 0 is served as one byte
    // The block goes back with the size and alignment it was requested with; the allocator is told
    // the layout again at release.
    host.deallocate(*block, c.size, c.alignment);
  }
  EXPECT_EQ(host.describe(), "HostAllocator");
}

TEST(HostAllocatorTest, InvalidLayoutsAreRefusedWithTheRequestedSize) {
  HostAllocator host;
  // Three different reasons lead to the same refusal: 3 and 0 are not powers of two, and with kTop
  // one byte rounds up to 2^63.
  for (size_t alignment : {size_t{3}, kTop, size_t{0}}) {
    auto block = host.allocate(1, alignment);
    ASSERT_FALSE(block.has_value()) << alignment;
    const auto* e = block.error().get_if<MemoryError::ReservationRefused>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->bytes, 1u);
    EXPECT_EQ(e->tier, "host");
    EXPECT_EQ(block.error().message(), kBadLayout);
  }
}

TEST(HostAllocatorTest, DeallocateIgnoresAnInvalidLayout) {
  // Freeing memory the system allocator never handed out would crash (and the
  // sanitizers would report it); an invalid layout must not reach it.
  HostAllocator host;
  // A stack buffer stands for memory the heap does not know. There is no expectation to check: the
  // test passes if the calls return without a crash.
  alignas(64) unsigned char not_from_the_heap[64];
  host.deallocate(not_from_the_heap, 64, 0);
  host.deallocate(not_from_the_heap, 64, 24);
  host.deallocate(not_from_the_heap, 1, kTop);
}

// Implements the required operations and leaves release, deallocate_with_unmapped and the two
// query methods to the base class, so the test sees the defaults. It frees nothing and only
// records what deallocate receives.
class RecordingAllocator final : public DeviceAllocator {
 public:
  struct Call { void* block; size_t size, alignment; };
  std::vector<Call> freed;

  // Returns success with a null block; the test below never allocates through it.
  MemoryResult<void*> allocate(size_t, size_t) override { return nullptr; }
  void deallocate(void* block, size_t size, size_t alignment) override { freed.push_back({block, size, alignment}); }
  AllocatorPlacement device() const override { return {}; }
  bool commits_on_demand() const override { return false; }
  std::string describe() const override { return "RecordingAllocator"; }
};

TEST(DeviceAllocatorTest, DefaultsHandTheBlockToDeallocate) {
  RecordingAllocator a;
  // Only the address matters, as a recognisable block pointer. Handing in a local is fine because
  // deallocate merely stores it.
  int block = 0;
  // The default reports the full size as released and nothing as unmapped or retained, having
  // passed the call on to deallocate unchanged.
  const AllocationReleaseOutcome out = a.release(&block, 4096, 64);
  EXPECT_EQ(out.kind, AllocationReleaseOutcome::Released);
  EXPECT_EQ(out.bytes, 4096u);
  EXPECT_EQ(out.unmapped_bytes, 0u);
  EXPECT_EQ(out.retained_bytes, 0u);
  // The return value is the number of unmapped bytes, not the number freed, so the default gives 0
  // even though 128 bytes went to deallocate.
  EXPECT_EQ(a.deallocate_with_unmapped(&block, 128, 8), 0u);
  // Exactly two entries: each default calls deallocate once, so a block is neither leaked nor
  // freed twice.
  ASSERT_EQ(a.freed.size(), 2u);
  EXPECT_EQ(a.freed[0].block, &block);
  EXPECT_EQ(a.freed[0].size, 4096u);
  EXPECT_EQ(a.freed[0].alignment, 64u);
  EXPECT_EQ(a.freed[1].size, 128u);
  EXPECT_EQ(a.freed[1].alignment, 8u);
  // An allocator without these optional features answers null, which callers have to check for.
  EXPECT_EQ(a.as_shared_mapping(), nullptr);
  EXPECT_EQ(a.extension_query(), nullptr);
}

// The texts are compared in full, so any change of wording has to be made here too. In the first
// row the numbers are the request, the leased amount, the limit and what is left, 25 - 20 = 5.
TEST(MemoryErrorTest, DisplayTexts) {
  struct Case { MemoryError err; const char* text; };
  const Case cases[] = {
      {MemoryError::LimitExceeded{"host", MemoryRole::workspace(true), 10, 20, 25, 5},
       "cannot reserve 10 bytes of host memory for Workspace { step_scoped: true }: 20 of 25 bytes are already "
       "leased, leaving 5; free memory by closing sessions, lower the demand, or raise the host limit"},
      {MemoryError::AllocationFailed{"oom", "device", 7}, "cannot allocate 7 bytes of device memory: oom"},
      {MemoryError::CapacityShortfall{"gave up", "disk", MemoryRole::kv_cache(), 9, 3, nullptr},
       "cannot make 9 bytes of disk capacity available for KvCache: only 3 bytes became available; gave up"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.text);
}

}  // namespace
}  // namespace tarnel_memory_api
