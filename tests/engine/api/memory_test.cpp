/*
 * Checks GPU memory management from the bottom up: an allocator of plain offsets, the choice of a
 * Vulkan memory type, and the allocator that places real buffers and images. The first two need no
 * device and compare exact offsets or type indices. The device tests create a small allocator of
 * their own, keep its buffers by index in the fixture, and compare its statistics with what the
 * allocations report. Those buffers must go before the allocator does. The last test looks at the
 * device's shared allocator and the buffer registry instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "engine/api/gpu_memory.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "support/gpu_test_env.h"

namespace {

// ----- free ranges (no device)

TEST(RangeAllocator, SubAllocatesWithAlignment) {
  GpuRangeAllocator r(1024);
  EXPECT_EQ(r.allocate(100, 1), 0u);
  EXPECT_EQ(r.allocate(100, 64), 128u);  // aligned up; the gap stays free
  // The alignment gap counts as free: 28 + 796 = 824 bytes.
  EXPECT_EQ(r.free_bytes(), 1024u - 200u);
  EXPECT_EQ(r.free_range_count(), 2u);   // [100, 128) and [228, 1024)
  EXPECT_EQ(r.allocate(28, 4), 100u);    // the gap is used when it fits
  EXPECT_EQ(r.free_range_count(), 1u);
  EXPECT_EQ(r.largest_free_range(), 1024u - 228u);
}

TEST(RangeAllocator, FreeingMergesNeighbours) {
  GpuRangeAllocator r(3000);
  auto a = r.allocate(1000, 1);
  auto b = r.allocate(1000, 1);
  auto c = r.allocate(1000, 1);
  // The results are tested for presence, not value, so a valid offset of 0 in a counts as success.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(r.free_bytes(), 0u);
  EXPECT_FALSE(r.allocate(1, 1));
  // The caller has to remember the size, as free() takes it along with the offset. b goes first,
  // while both its neighbours are in use, so there is nothing to merge with yet.
  r.free(*b, 1000);
  EXPECT_EQ(r.free_range_count(), 1u);
  r.free(*a, 1000);  // merges with b's range
  EXPECT_EQ(r.free_range_count(), 1u);
  EXPECT_EQ(r.largest_free_range(), 2000u);
  r.free(*c, 1000);  // merges into the whole block
  EXPECT_EQ(r.free_range_count(), 1u);
  EXPECT_EQ(r.free_bytes(), 3000u);
  EXPECT_EQ(r.allocate(3000, 1), 0u);
}

TEST(RangeAllocator, FragmentedSpaceIsReused) {
  GpuRangeAllocator r(1024);
  std::vector<VkDeviceSize> at;
  for (int i = 0; i < 4; ++i) at.push_back(*r.allocate(256, 256));
  EXPECT_EQ(at, (std::vector<VkDeviceSize>{0, 256, 512, 768}));
  r.free(256, 256);
  r.free(768, 256);
  EXPECT_EQ(r.free_bytes(), 512u);
  EXPECT_FALSE(r.allocate(512, 1)) << "512 free bytes, but in two pieces";
  // Both holes are 256 bytes, so size does not decide. [456, 512) stays free behind this
  // allocation.
  EXPECT_EQ(r.allocate(200, 1), 256u);  // the lower of two equal holes
  // It also joins the remainder below, giving [456, 1024). The next request for 512 bytes aligned
  // to 256 then fits at exactly 512.
  r.free(512, 256);                     // joins the hole at 768
  EXPECT_EQ(r.allocate(512, 256), 512u);
}

TEST(RangeAllocator, BestFitTakesTheSmallestHole) {
  GpuRangeAllocator r(2000);
  auto a = r.allocate(300, 1);  // 0
  r.allocate(100, 1);           // 300, keeps holes apart
  auto b = r.allocate(200, 1);  // 400
  // Takes [600, 2000), so the two holes freed below are the only candidates. A first-fit search
  // would return 0.
  r.allocate(1400, 1);          // the rest
  r.free(*a, 300);
  r.free(*b, 200);
  EXPECT_EQ(r.allocate(150, 1), 400u);  // the 200-byte hole, not the 300-byte one
}

TEST(RangeAllocator, AlignmentCanSkipTheBestFittingHole) {
  GpuRangeAllocator r(2048);
  r.allocate(10, 1);
  auto a = r.allocate(100, 1);  // [10, 110)
  r.allocate(890, 1);           // [110, 1000)
  auto b = r.allocate(200, 1);  // [1000, 1200)
  r.allocate(848, 1);           // [1200, 2048)
  r.free(*a, 100);
  r.free(*b, 200);
  // In [10, 110) the first multiple of 64 is 64, and 64 + 100 = 164 passes the end. In [1000,
  // 1200) the start moves up to 1024 and the range ends at 1124, leaving a free piece on either
  // side.
  EXPECT_EQ(r.allocate(100, 64), 1024u);  // 100 bytes at 64 do not fit [10, 110)
  EXPECT_EQ(r.free_range_count(), 3u);    // [10,110), [1000,1024), [1124,1200)
}

TEST(RangeAllocator, RandomUseNeverOverlapsAndAccountsEveryByte) {
  const VkDeviceSize size = 1 << 20;
  GpuRangeAllocator r(size);
  std::map<VkDeviceSize, VkDeviceSize> live;  // offset -> size
  std::mt19937 rng(1234);
  VkDeviceSize used = 0;
  for (int step = 0; step < 20000; ++step) {
    // On average two requests come for each free, so the space fills up and failing requests are
    // exercised as well.
    if (live.empty() || rng() % 3 != 0) {
      const VkDeviceSize want = 1 + rng() % 8192;
      const VkDeviceSize align = VkDeviceSize(1) << (rng() % 9);
      auto at = r.allocate(want, align);
      // Running out is a legal answer for a full or fragmented space. Nothing was taken, so the
      // books stay as they are.
      if (!at) continue;
      ASSERT_EQ(*at % align, 0u);
      ASSERT_LE(*at + want, size);
      // The live ranges are sorted by offset and known not to overlap, so a new one can be checked
      // against its two neighbours alone.
      auto next = live.lower_bound(*at);
      if (next != live.end()) {
        ASSERT_LE(*at + want, next->first);
      }
      if (next != live.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(prev->first + prev->second, *at);
      }
      live.emplace(*at, want);
      used += want;
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      r.free(it->first, it->second);
      used -= it->second;
      live.erase(it);
    }
    // Only requested sizes count as used; bytes skipped for alignment must still be reported as
    // free.
    ASSERT_EQ(r.free_bytes(), size - used);
  }
  for (auto& [offset, bytes] : live) r.free(offset, bytes);
  EXPECT_EQ(r.free_range_count(), 1u);
  EXPECT_EQ(r.free_bytes(), size);
}

// ----- memory-type choice (no device)

VkPhysicalDeviceMemoryProperties props(const std::vector<VkMemoryPropertyFlags>& types) {
  // Zeroing the struct puts every type in heap 0, so a choice can depend only on the property
  // flags and the order of the list.
  VkPhysicalDeviceMemoryProperties p{};
  p.memoryHeapCount = 1;
  p.memoryHeaps[0].size = 1ull << 30;
  p.memoryTypeCount = static_cast<uint32_t>(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) p.memoryTypes[i].propertyFlags = types[i];
  return p;
}

constexpr VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags CA = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
constexpr VkMemoryPropertyFlags PR = VK_MEMORY_PROPERTY_PROTECTED_BIT;
constexpr VkMemoryPropertyFlags AMD = VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD;

TEST(MemoryTypeChoice, Table) {
  using U = GpuMemoryUsage;
  // Bit i of bits allows type i, bit i of excluded rules it out, and -1 means nothing suitable is
  // left. With the discrete list, 0xF allows all four types; excluding 0x2 removes type 1, and
  // uploads fall back to type 2.
  struct Case {
    const char* what;
    std::vector<VkMemoryPropertyFlags> types;
    uint32_t bits, excluded;
    U usage;
    int32_t expected;
  };
  const std::vector<VkMemoryPropertyFlags> discrete = {DL, HV | HC, DL | HV | HC, HV | HC | CA};
  const std::vector<Case> cases = {
      {"discrete: GPU-only in device memory", discrete, 0xF, 0, U::kDeviceLocal, 0},
      {"discrete: uploads in plain host memory, not the BAR", discrete, 0xF, 0, U::kHostUpload, 1},
      {"discrete: read-back in cached memory", discrete, 0xF, 0, U::kHostReadback, 3},
      {"discrete: next best when the first is out of memory", discrete, 0xF, 0x2, U::kHostUpload, 2},
      {"type bits restrict the choice", discrete, 0x4, 0, U::kDeviceLocal, 2},
      {"software driver: one type for everything", {DL | HV | HC | CA}, 0x1, 0, U::kHostUpload, 0},
      {"software driver, read-back", {DL | HV | HC | CA}, 0x1, 0, U::kHostReadback, 0},
      {"integrated: uploads avoid cached", {DL | HV | HC, DL | HV | HC | CA}, 0x3, 0, U::kHostUpload, 0},
      {"integrated: read-back prefers cached", {DL | HV | HC, DL | HV | HC | CA}, 0x3, 0, U::kHostReadback, 1},
      {"no host-visible memory for uploads", {DL}, 0x1, 0, U::kHostUpload, -1},
      {"host-visible but not coherent does not do", {DL, HV | CA}, 0x3, 0, U::kHostReadback, -1},
      {"protected memory is never chosen", {DL | PR, DL}, 0x3, 0, U::kDeviceLocal, 1},
      {"vendor memory only as a last resort", {DL | HV | HC | AMD, HV | HC}, 0x3, 0, U::kHostUpload, 1},
      {"every type excluded", discrete, 0xF, 0xF, U::kDeviceLocal, -1},
      {"no type allowed", discrete, 0, 0, U::kDeviceLocal, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The call takes usage before excluded, while a row stores them the other way round.
    EXPECT_EQ(gpu_memory_choose_type(props(c.types), c.bits, c.usage, c.excluded), c.expected);
  }
}

// ----- on the device

class MemoryTest : public GpuTest {
 protected:
  void SetUp() override {
    // The base class goes first here and last in TearDown, because the allocator is built on the
    // device of the shared context.
    GpuTest::SetUp();
    DeviceContext& ctx = GFXAPI::GetDeviceContext();
    GpuAllocatorDesc desc;
    desc.physical_device = ctx.physical_device;
    desc.device = ctx.vk_device();
    desc.device_address = ctx.buffer_device_address != 0;
    // Limits of 1 MiB per block and 256 KiB for dedicated memory are small enough for a handful of
    // buffers to cross them.
    desc.block_size = 1 << 20;
    desc.dedicated_threshold = 256 << 10;
    allocator_ = gpu_allocator_create(desc);
  }
  void TearDown() override {
    // Buffers that a test already destroyed are still listed, with a null handle and an emptied
    // allocation, and for those the call has nothing to do. The allocator goes last because the
    // buffers live in its memory.
    for (auto& b : buffers_) gpu_memory_destroy_buffer(allocator_, b.first, b.second);
    buffers_.clear();
    gpu_allocator_destroy(allocator_);
    GpuTest::TearDown();
  }

  VkBuffer make(VkDeviceSize size, GpuMemoryUsage usage, VkBufferUsageFlags flags = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = flags;
    VkBuffer buffer = VK_NULL_HANDLE;
    GpuAllocation alloc;
    // An EXPECT, because gtest's ASSERT macros need a void function. The entry is added even after
    // a failure, so indices keep matching the order of make() calls.
    EXPECT_EQ(gpu_memory_create_buffer(allocator_, info, usage, &buffer, &alloc), VK_SUCCESS);
    buffers_.push_back({buffer, alloc});
    return buffer;
  }
  // The reference holds until the next make(), whose push_back may move the vector's elements.
  GpuAllocation& alloc(std::size_t i) { return buffers_[i].second; }
  void destroy(std::size_t i) {
    // The slot is emptied but not erased, so the indices of later buffers do not shift.
    gpu_memory_destroy_buffer(allocator_, buffers_[i].first, buffers_[i].second);
    buffers_[i].first = VK_NULL_HANDLE;  // the allocation was emptied by the free
  }

  GpuHeapStats totals() {
    GpuHeapStats t;
    // Summed over the heaps, since the heap a buffer lands in depends on the device.
    for (uint32_t h = 0; h < gpu_memory_heap_count(allocator_); ++h) {
      GpuHeapStats s = gpu_memory_heap_stats(allocator_, h);
      t.block_count += s.block_count;
      t.block_bytes += s.block_bytes;
      t.allocation_count += s.allocation_count;
      t.allocation_bytes += s.allocation_bytes;
      t.dedicated_count += s.dedicated_count;
      t.dedicated_bytes += s.dedicated_bytes;
      t.heap_size += s.heap_size;
    }
    return t;
  }

  GpuAllocator* allocator_ = nullptr;
  std::vector<std::pair<VkBuffer, GpuAllocation>> buffers_;
};

TEST_F(MemoryTest, SmallBuffersShareABlockWithoutOverlapping) {
  VkDeviceSize bytes = 0;
  for (int i = 0; i < 10; ++i) {
    make(1000 + 24 * i, GpuMemoryUsage::kDeviceLocal);
    // Vulkan may require more bytes than the buffer asked for, and the statistics count the
    // allocated size.
    bytes += alloc(i).size;
  }
  std::vector<GpuAllocation> sorted;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(alloc(i).dedicated);
    EXPECT_EQ(alloc(i).memory, alloc(0).memory);
    sorted.push_back(alloc(i));
  }
  // Offsets compare only within one memory object, which the loop above has checked. Once sorted,
  // adjacent pairs are enough to rule out an overlap.
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.offset < b.offset; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    EXPECT_LE(sorted[i - 1].offset + sorted[i - 1].size, sorted[i].offset);
  }
  GpuHeapStats t = totals();
  EXPECT_EQ(t.block_count, 1u);
  EXPECT_EQ(t.block_bytes, 1u << 20);
  EXPECT_EQ(t.allocation_count, 10u);
  EXPECT_EQ(t.allocation_bytes, bytes);
  EXPECT_EQ(t.dedicated_count, 0u);
  EXPECT_GT(t.heap_size, 0u);

  for (int i = 0; i < 10; ++i) destroy(i);
  t = totals();
  EXPECT_EQ(t.allocation_count, 0u);
  EXPECT_EQ(t.allocation_bytes, 0u);
  EXPECT_EQ(t.block_count, 1u) << "one empty block is kept for reuse";
}

TEST_F(MemoryTest, LargeRequestsGetMemoryOfTheirOwn) {
  make(1000, GpuMemoryUsage::kDeviceLocal);
  make(300 << 10, GpuMemoryUsage::kDeviceLocal);  // above the 256 KiB threshold
  make(256 << 10, GpuMemoryUsage::kDeviceLocal);  // at the threshold: still in a block
  EXPECT_FALSE(alloc(0).dedicated);
  EXPECT_TRUE(alloc(1).dedicated);
  EXPECT_EQ(alloc(1).offset, 0u);
  EXPECT_NE(alloc(1).memory, alloc(0).memory);
  EXPECT_FALSE(alloc(2).dedicated);
  GpuHeapStats t = totals();
  EXPECT_EQ(t.dedicated_count, 1u);
  EXPECT_EQ(t.dedicated_bytes, alloc(1).size);
  EXPECT_EQ(t.allocation_count, 3u);
  // Dedicated memory is part of the allocation totals as well as having its own, so the two must
  // not be added together.
  EXPECT_EQ(t.allocation_bytes, alloc(0).size + alloc(1).size + alloc(2).size);
  EXPECT_EQ(t.block_count, 1u);  // dedicated memory is not a block
  destroy(1);
  t = totals();
  EXPECT_EQ(t.dedicated_count, 0u);
  EXPECT_EQ(t.dedicated_bytes, 0u);
  EXPECT_EQ(t.allocation_count, 2u);
}

TEST_F(MemoryTest, FullBlocksAddBlocksAndOnlyOneEmptyBlockIsKept) {
  // 4 * 256 KiB is exactly one 1 MiB block, so the fifth buffer opens another. A size equal to the
  // threshold still goes into a block.
  for (int i = 0; i < 5; ++i) make(256 << 10, GpuMemoryUsage::kDeviceLocal);  // four fill the first block
  EXPECT_EQ(totals().block_count, 2u);
  EXPECT_NE(alloc(4).memory, alloc(0).memory);
  destroy(4);  // the second block is empty: kept as the one spare
  EXPECT_EQ(totals().block_count, 2u);
  for (int i = 0; i < 4; ++i) destroy(i);  // the first one empties too: freed
  EXPECT_EQ(totals().block_count, 1u);
  EXPECT_EQ(totals().allocation_count, 0u);
  make(1000, GpuMemoryUsage::kDeviceLocal);  // reuses the spare
  EXPECT_EQ(totals().block_count, 1u);
}

TEST_F(MemoryTest, HostMemoryIsMappedForTheAllocationsLifetime) {
  make(4096, GpuMemoryUsage::kHostUpload, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  make(4096, GpuMemoryUsage::kHostUpload, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  make(512 << 10, GpuMemoryUsage::kHostReadback, VK_BUFFER_USAGE_TRANSFER_DST_BIT);  // dedicated
  ASSERT_NE(alloc(0).mapped, nullptr);
  ASSERT_NE(alloc(1).mapped, nullptr);
  ASSERT_NE(alloc(2).mapped, nullptr);
  ASSERT_EQ(alloc(0).memory, alloc(1).memory);
  // Both pointers come from one mapping of the block, each at its allocation's offset, so they lie
  // as far apart as the offsets do.
  EXPECT_EQ(static_cast<uint8_t*>(alloc(1).mapped) - static_cast<uint8_t*>(alloc(0).mapped),
            static_cast<std::ptrdiff_t>(alloc(1).offset) - static_cast<std::ptrdiff_t>(alloc(0).offset));
  // Writing the full size shows that the mapping covers the whole allocation, for a shared block
  // and for dedicated memory.
  std::memset(alloc(0).mapped, 0x5A, 4096);
  std::memset(alloc(2).mapped, 0xA5, 512 << 10);
  const VkPhysicalDeviceMemoryProperties& p = gpu_allocator_memory_properties(allocator_);
  for (int i = 0; i < 3; ++i) {
    const VkMemoryPropertyFlags f = p.memoryTypes[alloc(i).memory_type].propertyFlags;
    EXPECT_TRUE(f & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
    // Coherent memory makes the writes above visible to the device without
    // vkFlushMappedMemoryRanges.
    EXPECT_TRUE(f & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  }
}

TEST_F(MemoryTest, ImagesAndBuffersNeverShareABlock) {
  // Vulkan's bufferImageGranularity limits how close linear and optimally tiled resources may lie
  // in one memory object; with separate blocks that case does not arise.
  make(4096, GpuMemoryUsage::kDeviceLocal);
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.extent = {64, 64, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  VkImage image = VK_NULL_HANDLE;
  GpuAllocation image_alloc;
  ASSERT_EQ(gpu_memory_create_image(allocator_, info, GpuMemoryUsage::kDeviceLocal, &image, &image_alloc), VK_SUCCESS);
  EXPECT_NE(image_alloc.memory, alloc(0).memory);
  EXPECT_EQ(totals().block_count, 2u);
  EXPECT_EQ(totals().allocation_count, 2u);
  // The image is not in buffers_, so TearDown will not release it; it has to go here, before the
  // allocator is destroyed.
  gpu_memory_destroy_image(allocator_, image, image_alloc);
  EXPECT_EQ(totals().allocation_count, 1u);
}

TEST_F(MemoryTest, DeviceAddressesWorkForSubAllocatedBuffers) {
  if (!GFXAPI::GetDeviceContext().buffer_device_address) {
    GTEST_SKIP() << "no buffer device address on this device";
  }
  // Vulkan allows an address query only for buffers created with the device address usage flag.
  VkBuffer a = make(1000, GpuMemoryUsage::kDeviceLocal,
                    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT);
  VkBuffer b = make(1000, GpuMemoryUsage::kDeviceLocal,
                    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT);
  VkBufferDeviceAddressInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
  info.buffer = a;
  const VkDeviceAddress addr_a = vkGetBufferDeviceAddress(GFXAPI::GetDeviceContext().vk_device(), &info);
  info.buffer = b;
  const VkDeviceAddress addr_b = vkGetBufferDeviceAddress(GFXAPI::GetDeviceContext().vk_device(), &info);
  EXPECT_NE(addr_a, 0u);
  EXPECT_NE(addr_b, 0u);
  // The differences match because both buffers share a memory object. They are taken as signed,
  // since b may lie below a.
  EXPECT_EQ(static_cast<int64_t>(addr_b - addr_a),
            static_cast<int64_t>(alloc(1).offset) - static_cast<int64_t>(alloc(0).offset));
}

TEST_F(MemoryTest, ImpossibleRequestsFailCleanly) {
  VkMemoryRequirements req{};
  req.size = 4096;
  req.alignment = 256;
  // With no bit set no memory type is allowed, so the request must fail whatever the device
  // offers.
  req.memoryTypeBits = 0;
  GpuAllocation a;
  // gtest allows one stdout capture at a time, so GetCapturedStdout() has to end this one before
  // another can start.
  testing::internal::CaptureStdout();
  EXPECT_NE(gpu_memory_alloc(allocator_, req, GpuMemoryUsage::kDeviceLocal, true, false, VK_NULL_HANDLE,
                             VK_NULL_HANDLE, &a),
            VK_SUCCESS);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("No memory type fits"), std::string::npos);
  EXPECT_EQ(a.memory, VK_NULL_HANDLE);
  req.size = 0;
  EXPECT_NE(gpu_memory_alloc(allocator_, req, GpuMemoryUsage::kDeviceLocal, true, false, VK_NULL_HANDLE,
                             VK_NULL_HANDLE, &a),
            VK_SUCCESS);
  gpu_memory_free(allocator_, a);  // an empty allocation: nothing
  EXPECT_EQ(totals().allocation_count, 0u);
}

TEST_F(MemoryTest, ChurnOfSmallBuffersKeepsTheBooks) {
  std::mt19937 rng(77);
  std::vector<std::size_t> live;
  for (int step = 0; step < 600; ++step) {
    if (live.empty() || rng() % 2 == 0) {
      // Sizes run from 256 to 65,791 bytes, far below the dedicated threshold, so everything lands
      // in blocks and the later comparison with block_bytes is meaningful.
      make(256 + rng() % (64 << 10), GpuMemoryUsage::kDeviceLocal);
      // live holds indices into buffers_, which only grows; slots of destroyed buffers stay behind
      // unused.
      live.push_back(buffers_.size() - 1);
    } else {
      const std::size_t pick = rng() % live.size();
      destroy(live[pick]);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
    }
  }
  VkDeviceSize bytes = 0;
  // Grouped by memory object, because equal offsets in different blocks are no overlap.
  std::map<VkDeviceMemory, std::vector<std::pair<VkDeviceSize, VkDeviceSize>>> by_memory;
  for (std::size_t i : live) {
    bytes += alloc(i).size;
    by_memory[alloc(i).memory].push_back({alloc(i).offset, alloc(i).size});
  }
  for (auto& [memory, ranges] : by_memory) {
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
      ASSERT_LE(ranges[i - 1].first + ranges[i - 1].second, ranges[i].first);
    }
  }
  GpuHeapStats t = totals();
  EXPECT_EQ(t.allocation_count, live.size());
  EXPECT_EQ(t.allocation_bytes, bytes);
  EXPECT_LE(t.allocation_bytes, t.block_bytes);
  for (std::size_t i : live) destroy(i);
  EXPECT_EQ(totals().allocation_count, 0u);
  EXPECT_LE(totals().block_count, 1u);
}

TEST_F(MemoryTest, DeviceAllocatorStatisticsMatchTheBufferRegistry) {
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  gputest::advance_frames(3);  // let released buffers of earlier tests go
  GpuBuffer* a = gpu_buffer_create_storage("stats a", 5000);
  GpuBuffer* b = gpu_buffer_create_staging("stats b", 7000);
  uint32_t count = 0;
  VkDeviceSize bytes = 0;
  for (uint32_t h = 0; h < gpu_memory_heap_count(ctx.allocator); ++h) {
    GpuHeapStats s = gpu_memory_heap_stats(ctx.allocator, h);
    count += s.allocation_count;
    bytes += s.allocation_bytes;
    // Dedicated memory lies outside the blocks, so it is taken off before the comparison.
    EXPECT_LE(s.allocation_bytes - s.dedicated_bytes, s.block_bytes);
  }
  // This holds only while each allocation here belongs to one registered buffer. An image placed
  // in this allocator would upset the count and the byte total.
  EXPECT_EQ(count, gpu_buffer_registry_size());
  VkDeviceSize expected = 0;
  // Ids start at 1 and end before gpu_buffer_next_id(); an id without a record is skipped.
  for (int32_t id = 1; id < gpu_buffer_next_id(); ++id) {
    if (const GpuBufferRecord* r = gpu_buffer_record(id)) expected += gpu_buffer_allocation(*r).size;
  }
  EXPECT_EQ(bytes, expected);
  gpu_buffer_release(a);
  gpu_buffer_release(b);
}

}  // namespace
