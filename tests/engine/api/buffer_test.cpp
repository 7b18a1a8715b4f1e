/*
 * Tests device buffers end to end: creation and the handle's link to its record, the upload paths,
 * the per-frame rings, staging blocks, ranges inside shared buffers, copies, fills and deferred
 * freeing. A typical test makes a buffer, writes a seeded byte pattern, reads it back through
 * gpu_buffer_read and compares, while ring offsets, record ids, block totals and captured output
 * show which route the bytes took. The tests share one device context, registry and set of rings,
 * so they advance frames to reach a known state and compare counts against a figure taken
 * beforehand. Release is deferred: a record and its memory go only once enough frames have passed,
 * which several tests count out exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "support/gpu_test_env.h"
#include "support/test_env.h"

namespace {

// The generator is seeded, and its output sequence is fixed by the C++ standard, so one seed gives
// the same bytes on every run. Giving neighbouring buffers different seeds makes bytes that land
// in the wrong buffer show up as a mismatch.
std::vector<uint8_t> pattern(std::size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng() & 0xFF);
  return bytes;
}

using testenv::count_of;

// Entering a new frame resets the ring offsets to 0, which tests that compare absolute offsets
// rely on. The base set-up runs first because the frame advance acts on the device context.
class BufferTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gputest::advance_frames(1);  // fresh ring offsets
  }
};

// Ids count upward from 1 after a shutdown and are not handed out again on release: the storage
// buffer takes 1, and the first ring buffer made afterwards takes 2 although 1 has been released.
// Creating the rings again is needed because later tests look them up.
TEST_F(BufferTest, FirstRecordGetsIdOneAfterAReset) {
  gpu_buffer_registry_shutdown();
  EXPECT_EQ(gpu_buffer_registry_size(), 0u);
  GpuBuffer* b = gpu_buffer_create_storage("first", 64);
  EXPECT_EQ(b->id, 1);
  EXPECT_EQ(gpu_buffer_next_id(), 2);
  gpu_buffer_release(b);
  gpu_buffer_rings_init();  // the rings went with the reset
  EXPECT_EQ(gpu_buffer_ring(GpuRingKind::kConstant).buffers[0]->id, 2);
}

// One row per way to make a buffer. The maker is a callable, so creation happens inside the loop
// under that row's trace, and the handles of later rows do not exist yet when an earlier one
// fails.
struct KindCase {
  const char* name;
  std::function<GpuBuffer*()> make;
  // Compared as a subset: the record may carry more usage bits than these without failing.
  VkBufferUsageFlags usage;  // required usage bits
  bool mapped;
  // kShadow asks only that the host copy exists, while kZeroedShadow also checks its bytes.
  // Staging and index buffers get a shadow whose contents are not checked here.
  enum Shadow { kNoShadow, kZeroedShadow, kShadow } shadow;
  bool zero_filled;
};

// Builds the handle by hand for creators that fill in an existing one. The size has to be set
// before the call, since the record is expected to come out with it. The creator's result is
// dropped; a failure shows in the caller as an id of 0.
GpuBuffer* record_only(bool (*creator)(GpuBuffer*), uint64_t size) {
  auto* h = new GpuBuffer;
  h->size = size;
  h->dirty = 1;
  creator(h);
  return h;
}

TEST_F(BufferTest, KindsHaveTheirUsageMemoryShadowAndContents) {
  // Copy source and destination bits, required of the four kinds that are made through handle
  // creators. The constant row asks for neither and the indirect row for the destination bit only.
  const VkBufferUsageFlags src_dst = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  const std::vector<KindCase> cases = {
      {"shadowed", [] { return gpu_buffer_create_shadowed("shadowed", 1000); },
       VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | src_dst, false,
       KindCase::kZeroedShadow, true},
      {"storage", [] { return gpu_buffer_create_storage("storage", 1000); },
       VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | src_dst, false, KindCase::kNoShadow,
       true},
      {"index", [] { return gpu_buffer_create_index("index", 1000); },
       VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | src_dst, false, KindCase::kShadow,
       false},
      {"staging", [] { return gpu_buffer_create_staging("staging", 1000); }, src_dst, true, KindCase::kShadow, false},
      {"constant", [] { return record_only(vk_create_buffer_constant, 1000); }, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
       true, KindCase::kNoShadow, false},
      {"indirect", [] { return record_only(vk_create_buffer_indirect, 1000); },
       VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
       true, KindCase::kNoShadow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GpuBuffer* b = c.make();
    // Fatal, because everything below looks the record up by this id.
    ASSERT_NE(b->id, 0);
    EXPECT_EQ(b->dirty, 1);
    EXPECT_EQ(b->size, 1000u);
    const GpuBufferRecord* r = gpu_buffer_record(b->id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->id, b->id);
    EXPECT_EQ(r->size, 1000u);
    EXPECT_NE(r->buffer, VK_NULL_HANDLE);
    EXPECT_EQ(r->usage & c.usage, c.usage);
    // Checks both directions: kinds meant to be mapped must have a host pointer, and the others
    // must have none in the record.
    EXPECT_EQ(r->mapped != nullptr, c.mapped);
    switch (c.shadow) {
      case KindCase::kNoShadow: EXPECT_EQ(b->shadow, nullptr); break;
      case KindCase::kShadow: EXPECT_NE(b->shadow, nullptr); break;
      case KindCase::kZeroedShadow:
        ASSERT_NE(b->shadow, nullptr);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(b->shadow[i], 0);
        break;
    }
    if (c.zero_filled) {
      // The 0xEE prefill keeps a read that reports success but writes nothing from passing as
      // zeros.
      std::vector<uint8_t> back(1000, 0xEE);
      ASSERT_TRUE(gpu_buffer_read(b, 0, 1000, back.data()));
      EXPECT_EQ(back, std::vector<uint8_t>(1000, 0));
    }
    gpu_buffer_release(b);
  }
}

// Vulkan's buffer fill command works in whole 4-byte words, so a size such as 4099 leaves 3 bytes
// after the last whole word, and sizes 1 to 3 contain no whole word at all. Those tail bytes have
// to be zeroed too.
TEST_F(BufferTest, ZeroFillReachesTheLastByteOfOddSizedBuffers) {
  // Leave used memory behind, then make buffers of sizes that are not whole words.
  std::vector<GpuBuffer*> used;
  // Filling with 0xFF makes a missed tail byte visible: if the new buffer takes over this memory,
  // an unzeroed byte reads 0xFF and not 0.
  const std::vector<uint8_t> ones(4099, 0xFF);
  for (int i = 0; i < 16; ++i) {
    used.push_back(gpu_buffer_create_storage("used", 4099));
    gpu_buffer_write(used.back(), 0, 4099, ones.data());
  }
  // The order matters. The writes have to finish before the buffers are released, and the frames
  // have to pass before the memory can be given out again to the odd-sized buffers.
  gputest::wait_idle();
  for (GpuBuffer* b : used) gpu_buffer_release(b);
  gputest::advance_frames(3);
  for (uint64_t size : {4097u, 4098u, 4099u, 1u, 2u, 3u}) {
    SCOPED_TRACE(size);
    GpuBuffer* b = gpu_buffer_create_shadowed("odd", size);
    std::vector<uint8_t> back(size, 0xEE);
    ASSERT_TRUE(gpu_buffer_read(b, 0, size, back.data()));
    EXPECT_EQ(back, std::vector<uint8_t>(size, 0));
    gpu_buffer_release(b);
  }
}

TEST_F(BufferTest, HandleCreatorsStoreTheNameInTheRecord) {
  GpuBuffer* b = gpu_buffer_create_storage("Named Buffer", 64);
  EXPECT_EQ(gpu_buffer_record(b->id)->name.str(), "Named Buffer");
  gpu_buffer_release(b);
}

// A buffer no device work has touched is written through its memory's host mapping
// where that memory is host-coherent (the software driver's device memory), a
// range of a shared buffer without touching its neighbours; bytes past its end,
// a buffer without a device side and null are refused, nothing written.
TEST_F(BufferTest, AnUnreadBufferIsWrittenThroughItsMappingWithinItsBytesOnly) {
  // The memory type's flags decide which outcome is expected below, so the same test holds on
  // devices with and without host-coherent device memory.
  const VkPhysicalDeviceMemoryProperties& types = gpu_allocator_memory_properties(GFXAPI::GetDeviceContext().allocator);
  struct Case {
    const char* what;
    uint64_t size;
  };
  // The two sizes lie on either side of kBufferRangeLimit. 432 bytes become a range of a shared
  // buffer; a size above the limit gets a buffer of its own.
  const Case cases[] = {{"range of a shared buffer", 432}, {"buffer of its own", kBufferRangeLimit + 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> ones(c.size, 0x11);
    // The buffer under test is made between two neighbours full of 0x11 and starts as zeros
    // itself, having been given no data. A write that strays to either side therefore changes a
    // byte with a known value.
    GpuBuffer* before = gpu_buffer_create_holding("before", GpuBufferKind::kStorage, c.size, ones.data(), c.size);
    GpuBuffer* b = gpu_buffer_create_holding("written", GpuBufferKind::kStorage, c.size, nullptr, 0);
    GpuBuffer* after = gpu_buffer_create_holding("after", GpuBufferKind::kStorage, c.size, ones.data(), c.size);
    const GpuBufferRecord* record = gpu_buffer_record(b->id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->range_block != nullptr, c.size <= kBufferRangeLimit);
    // The memory of each is its own part: as long as the buffer at least, and the
    // host addresses of two ranges of one shared buffer as far apart as their offsets.
    const GpuAllocation memory = gpu_buffer_allocation(*record);
    EXPECT_GE(memory.size, c.size);
    const GpuBufferRecord* first = gpu_buffer_record(before->id);
    // The comparison makes sense only if both ranges lie in one VkBuffer and the memory has a host
    // address. With offsets of 0 and 512, for instance, the two mapped pointers have to be 512
    // bytes apart.
    if (first && first->buffer == record->buffer && memory.mapped) {
      EXPECT_EQ(static_cast<uint8_t*>(memory.mapped) - static_cast<uint8_t*>(gpu_buffer_allocation(*first).mapped),
                static_cast<std::ptrdiff_t>(record->offset) - static_cast<std::ptrdiff_t>(first->offset));
    }
    const bool host_coherent = gpu_buffer_allocation(*record).mapped &&
                               (types.memoryTypes[gpu_buffer_allocation(*record).memory_type].propertyFlags &
                                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    const std::vector<uint8_t> bytes = pattern(100, 7);
    // For the 432-byte buffer this starts at 333 and would end at 433. It is refused whatever the
    // memory type, and the full comparison below shows that no part of it was written.
    EXPECT_FALSE(gpu_buffer_write_unread(b, c.size - 99, 100, bytes.data())) << "one byte past the end";
    // The result has to match the memory type exactly: true where the memory is mapped and
    // coherent, false elsewhere so that the caller knows to take another way.
    ASSERT_EQ(gpu_buffer_write_unread(b, 8, 100, bytes.data()), host_coherent);
    // Where the direct write is declined, the same bytes go in through a recording, so the
    // expected contents below hold in both cases.
    if (!host_coherent) {
      GpuRecording rec = grdRecordingBegin();
      gpubufferUpdateRange(rec, b, 8, 100, bytes.data());
      grdRecordingEnd(rec);
    }
    // Bytes 8 to 107 carry the pattern and the rest stay zero, which also catches a write that
    // ignored the offset of 8.
    std::vector<uint8_t> expected(c.size, 0);
    std::copy(bytes.begin(), bytes.end(), expected.begin() + 8);
    std::vector<uint8_t> back(c.size);
    ASSERT_TRUE(gpu_buffer_read(b, 0, c.size, back.data()));
    EXPECT_EQ(back, expected);
    // A write placed relative to the shared buffer, not to the range, would damage one of these
    // two.
    for (GpuBuffer* neighbour : {before, after}) {
      ASSERT_TRUE(gpu_buffer_read(neighbour, 0, c.size, back.data()));
      EXPECT_EQ(back, ones);
    }
    for (GpuBuffer* x : {before, b, after}) gpu_buffer_release(x);
  }
  GpuBuffer none{};
  const uint32_t word = 1;
  EXPECT_FALSE(gpu_buffer_write_unread(&none, 0, 4, &word));
  EXPECT_FALSE(gpu_buffer_write_unread(nullptr, 0, 4, &word));
}

// Buffers of one name share its text while any of them lives; a record made in the
// place of one destroyed has its own name, and the other records keep their names
// and places.
TEST_F(BufferTest, BuffersOfOneNameShareItUntilTheLastGoesAndRecordsKeepTheirPlaces) {
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));  // what earlier work released goes first
  // Other live buffers, the rings among them, hold names as well, so the test checks differences
  // from this figure and not absolute counts.
  const std::size_t names_before = gpu_buffer_name_count();
  std::vector<GpuBuffer*> shared;
  for (int i = 0; i < 3; ++i) shared.push_back(gpu_buffer_create_storage("name shared by three", 64));
  GpuBuffer* alone = gpu_buffer_create_storage("name of one", 64);
  // Four buffers but two new names: three of them share one text.
  EXPECT_EQ(gpu_buffer_name_count(), names_before + 2);
  // This pointer is kept across the releases and the creation below, to check that a record does
  // not move while its buffer lives.
  const GpuBufferRecord* kept = gpu_buffer_record(shared[2]->id);
  ASSERT_NE(kept, nullptr);
  // EXPECT_EQ on two C strings compares their addresses, not their characters, so this passes only
  // if both records point at the same text.
  EXPECT_EQ(gpu_buffer_record(shared[0]->id)->name.c_str(), kept->name.c_str()) << "one text for one name";

  // Taken before the release, because the handle is not used again after it; the id is what the
  // lookup below needs.
  const int32_t gone = shared[0]->id;
  gpu_buffer_release(shared[0]);
  gpu_buffer_release(alone);
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  EXPECT_EQ(gpu_buffer_record(gone), nullptr);
  // Two holders of the shared name are still alive, so only the name used by one buffer has gone,
  // leaving one above the starting figure.
  EXPECT_EQ(gpu_buffer_name_count(), names_before + 1) << "the name of one went with its buffer";
  GpuBuffer* again = gpu_buffer_create_storage("name made again", 64);
  EXPECT_EQ(gpu_buffer_record(again->id)->name.str(), "name made again");
  EXPECT_EQ(gpu_buffer_record(shared[2]->id), kept) << "a record stays where it is";
  EXPECT_EQ(kept->name.str(), "name shared by three");
  EXPECT_EQ(gpu_buffer_record(shared[1]->id)->name.str(), "name shared by three");

  for (GpuBuffer* b : {shared[1], shared[2], again}) gpu_buffer_release(b);
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  EXPECT_EQ(gpu_buffer_name_count(), names_before);
}

// Storage sizes are cut to the device's largest storage range, so the expected size is the smaller
// of the two. On a device limited to 64,000,000 bytes, a request for 100,000,000 gives a handle of
// 64,000,000.
TEST_F(BufferTest, BigBuffersWarnAndStorageBuffersStopAtTheDeviceLimit) {
  const uint64_t limit = GFXAPI::GetDeviceContext().max_storage_buffer_range;
  testing::internal::CaptureStdout();
  GpuBuffer* big = gpu_buffer_create_storage("big", 100000000);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_NE(big->id, 0);
  EXPECT_EQ(big->size, std::min<uint64_t>(100000000, limit));
  // The text names the full 100 MB, so it is expected only where the limit left the size uncut.
  if (limit >= 100000000) {
    EXPECT_NE(out.find("--------BUFFER: 100 MB"), std::string::npos) << out;
  }
  gpu_buffer_release(big);

  // The generic buffer follows the same cut, and the handle and the record have to agree on the
  // size that results.
  GpuBuffer* generic = gpu_buffer_create_generic("generic");
  ASSERT_NE(generic->id, 0);
  EXPECT_EQ(generic->size, std::min<uint64_t>(kGenericBufferSize, limit));
  EXPECT_EQ(gpu_buffer_record(generic->id)->size, generic->size);
  gpu_buffer_release(generic);
}

// A failed creation still returns a handle, with id 0, so callers need no null check. Write must
// do nothing with it, read must return false, and release must not queue anything for deletion.
TEST_F(BufferTest, FailedCreationGivesAHandleWithoutGpuSide) {
  testing::internal::CaptureStdout();
  GpuBuffer* b = gpu_buffer_create_storage("empty", 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(b->id, 0);
  EXPECT_NE(out.find("not created"), std::string::npos);
  const uint32_t word = 5;
  gpu_buffer_write(b, 0, 4, &word);  // no GPU side: nothing happens
  uint32_t back = 0;
  EXPECT_FALSE(gpu_buffer_read(b, 0, 4, &back));
  // The list of the current deletion slot is where a release would add an entry; its length has to
  // stay the same across the release.
  const std::size_t queued = GFXAPI::GetDeviceContext().buffer_deletion_lists[GFXAPI::GetDeviceContext().deletion_slot.current].size();
  gpu_buffer_release(b);
  EXPECT_EQ(GFXAPI::GetDeviceContext().buffer_deletion_lists[GFXAPI::GetDeviceContext().deletion_slot.current].size(),
            queued);
}

// Uses plain TEST without the device fixture, because the choice of path depends only on the five
// arguments: mapped or not, offset, size, bytes already used in the ring, and ring size.
TEST(UploadPath, Table) {
  struct Case {
    const char* what;
    bool mapped;
    uint64_t offset, size;
    uint32_t staging_offset;
    GpuUploadPath path;
  };
  const uint64_t ring = kStagingRingSize;
  // The rows sit on the boundaries. Inline needs an offset and size that are multiples of 4 and at
  // most 2048 bytes; the ring takes up to 4,000,000 bytes if the rest of it is large enough. Ring
  // space is counted rounded to 256: 2100 bytes take 2304, which just fits when the offset is the
  // ring size minus 2304.
  const std::vector<Case> cases = {
      {"nothing to do", false, 0, 0, 0, GpuUploadPath::kNone},
      {"mapped memory", true, 0, 100000000, 0, GpuUploadPath::kMapped},
      {"2048 bytes inline", false, 0, 2048, 0, GpuUploadPath::kInline},
      {"4 bytes inline", false, 8, 4, 0, GpuUploadPath::kInline},
      {"2049 bytes staged", false, 0, 2049, 0, GpuUploadPath::kStaged},
      {"unaligned size staged", false, 0, 3, 0, GpuUploadPath::kStaged},
      {"unaligned offset staged", false, 2, 16, 0, GpuUploadPath::kStaged},
      {"4,000,000 bytes staged", false, 0, 4000000, 0, GpuUploadPath::kStaged},
      {"4,000,001 bytes: a block of the slot", false, 0, 4000001, 0, GpuUploadPath::kSlotStaging},
      // How full the ring is changes nothing for an upload it can hold.
      {"more than half used: 16 bytes still inline", false, 0, 16, 12000001, GpuUploadPath::kInline},
      {"more than half used: 3,000 bytes still staged", false, 0, 3000, 12000001, GpuUploadPath::kStaged},
      {"large staged upload in a half-used ring", false, 0, 4000000, 12000000, GpuUploadPath::kStaged},
      {"the ring's last bytes", false, 0, 2100, static_cast<uint32_t>(ring - 2304), GpuUploadPath::kStaged},
      {"a full ring: a block of the slot", false, 0, 3000, static_cast<uint32_t>(ring), GpuUploadPath::kSlotStaging},
      {"a full ring: inline still inline", false, 0, 64, static_cast<uint32_t>(ring), GpuUploadPath::kInline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(gpu_upload_path(c.mapped, c.offset, c.size, c.staging_offset, ring), c.path);
  }
  // A ring that cannot hold the rest, or no ring at all: a block of the slot.
  EXPECT_EQ(gpu_upload_path(false, 0, 3000000, 11000000, 12000000), GpuUploadPath::kSlotStaging);
  // Inline data travels in the command buffer and needs no staging, so 16 bytes go inline even
  // with a ring of size 0. 17 is not a multiple of 4, which rules inline out and leaves a block.
  EXPECT_EQ(gpu_upload_path(false, 0, 16, 0, 0), GpuUploadPath::kInline);
  EXPECT_EQ(gpu_upload_path(false, 0, 17, 0, 0), GpuUploadPath::kSlotStaging);
}

// The path is the one expected with room in the ring. With a full ring, a kStaged row is expected
// to take a block instead, which the test works out itself.
struct RoundTrip {
  const char* what;
  uint64_t offset, size;
  GpuUploadPath path;
};

// Every path, with the ring empty, more than half used and full: the bytes arrive,
// the ring and the slot's blocks are used as the path says, and nothing waits.
TEST_F(BufferTest, EveryUploadPathReadsBackTheSameBytesAtAnyFillOfTheRing) {
  // The rows cover both sides of the inline limit, an offset and size that are not multiples of 4,
  // and one byte more than the ring accepts for a single upload.
  const std::vector<RoundTrip> cases = {
      {"inline", 256, 1024, GpuUploadPath::kInline},
      {"inline at the limit", 0, 2048, GpuUploadPath::kInline},
      {"staged just above", 0, 2049, GpuUploadPath::kStaged},
      {"staged unaligned", 1, 3, GpuUploadPath::kStaged},
      {"staged", 4, 100000, GpuUploadPath::kStaged},
      {"a block of the slot", 12, 4000001, GpuUploadPath::kSlotStaging},
  };
  struct Fill {
    const char* what;
    uint64_t bytes;  // taken from the staging ring before the upload
  };
  // The middle fill leaves room for the largest ring upload in the table, 100,000 bytes, so only
  // the full ring may change which route is taken.
  const std::vector<Fill> fills = {{"empty ring", 0}, {"ring half used", 12000001}, {"full ring", kStagingRingSize}};
  uint32_t seed = 1;
  for (const Fill& fill : fills) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << fill.what << ", " << c.what);
      // Each case starts with the ring at offset 0, so the fill below leaves it exactly as used as
      // the row says.
      gputest::advance_frames(1);
      // Kind 1 means the ring gave out a range; a refused request has kind 0. If the fill failed,
      // the case would test a ring in the wrong state, hence the fatal check.
      if (fill.bytes > 0) {
        const std::vector<uint8_t> filler(fill.bytes, 0x11);
        ASSERT_EQ(staging_ring_write(filler.data(), static_cast<uint32_t>(fill.bytes)).kind, 1);
      }
      // Leaves 64 bytes behind the written range, and the bytes before the offset, as margins that
      // have to stay zero.
      const uint64_t total = c.offset + c.size + 64;
      GpuBuffer* b = gpu_buffer_create_storage("roundtrip", total);
      ASSERT_NE(b->id, 0);
      const auto data = pattern(c.size, seed++);
      // Both figures are taken after the buffer is made, so that only the write itself is
      // measured.
      const uint32_t staging_before = gpu_buffer_ring(GpuRingKind::kStaging).offset;
      const uint64_t blocks_before = staging_blocks_bytes();
      testing::internal::CaptureStdout();
      gpu_buffer_write(b, c.offset, c.size, data.data());
      const std::string out = testing::internal::GetCapturedStdout();
      const uint32_t staging_after = gpu_buffer_ring(GpuRingKind::kStaging).offset;
      const bool full = fill.bytes == kStagingRingSize;
      // A kStaged upload moves from the ring to a block once the ring is full. Inline uploads set
      // neither flag, so both figures must then stay unchanged.
      const bool via_ring = c.path == GpuUploadPath::kStaged && !full;
      const bool via_block = c.path == GpuUploadPath::kSlotStaging || (c.path == GpuUploadPath::kStaged && full);
      // The ring moves by the size rounded up to 256: 2049 bytes take 2304, 3 take 256, and
      // 100,000 take 100,096.
      EXPECT_EQ(staging_after - staging_before, via_ring ? gpu_ring_round(static_cast<uint32_t>(c.size)) : 0u);
      EXPECT_EQ(staging_blocks_bytes() > blocks_before, via_block);
      // The wait prints this line, so its absence from the captured output is how the test sees
      // that the upload did not stall.
      EXPECT_EQ(count_of(out, "GPUFlushAndWaitIdle!"), 0u) << out;
      EXPECT_EQ(count_of(out, "ring is full"), 0u) << "an upload has somewhere else to go: " << out;
      std::vector<uint8_t> back(total, 0xEE);
      ASSERT_TRUE(gpu_buffer_read(b, 0, total, back.data()));
      // The buffer began as zeros, so a nonzero byte before the offset or after the data means the
      // write went outside its range.
      EXPECT_TRUE(std::all_of(back.begin(), back.begin() + c.offset, [](uint8_t v) { return v == 0; }));
      EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + c.offset));
      EXPECT_TRUE(std::all_of(back.begin() + c.offset + c.size, back.end(), [](uint8_t v) { return v == 0; }));
      gpu_buffer_release(b);
    }
  }
}

// A whole device-sized buffer in one upload: one staging block of its size, kept
// until its frame slot comes round (three frames), then freed; no wait on the way.
TEST_F(BufferTest, HugeUploadTakesOneStagingBlockFreedWhenItsSlotComesRound) {
  const uint64_t size = 130000000;
  // On such a device creation would cut the buffer below 130,000,000 bytes, and the whole upload
  // would no longer fit.
  if (GFXAPI::GetDeviceContext().max_storage_buffer_range < size) {
    GTEST_SKIP() << "device storage range below 130,000,000 bytes";
  }
  GpuBuffer* b = gpu_buffer_create_storage("huge", size);
  ASSERT_EQ(b->size, size);
  std::vector<uint8_t> data(size);
  // Takes bits 24 to 31 of the product, so the bytes do not simply repeat every 256 as a plain
  // counter would; index 1, for example, gives 0x9E. A piece copied to the wrong position is then
  // likely to show. The product stays well within 64 bits.
  for (uint64_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  // The next id to be given out. The write should create just one record, the staging block, so
  // this becomes the block's id and lets the test find it.
  const int32_t first_new = gpu_buffer_next_id();
  testing::internal::CaptureStdout();
  gpu_buffer_write(b, 0, size, data.data());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "GPUFlushAndWaitIdle!"), 0u) << out;
  ASSERT_EQ(gpu_buffer_next_id(), first_new + 1) << "one block";
  const GpuBufferRecord* block = gpu_buffer_record(first_new);
  ASSERT_NE(block, nullptr);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the name open.
  EXPECT_EQ(block->name.str().rfind("StagingBlock:Slot ", 0), 0u) << block->name.str();
  EXPECT_GE(block->size, size);
  // Equality also means that no other staging block is alive at this point.
  EXPECT_EQ(staging_blocks_bytes(), block->size);
  // Samples of 1000 bytes at the start, inside and at the very end stand in for reading all
  // 130,000,000 back. The last one ends on the buffer's final byte.
  for (uint64_t at : {uint64_t(0), uint64_t(63999000), uint64_t(127999000), size - 1000}) {
    std::vector<uint8_t> back(1000);
    ASSERT_TRUE(gpu_buffer_read(b, at, 1000, back.data()));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + at)) << "at " << at;
  }
  // The slot's work may still read the block until the slot is entered again.
  for (int frame = 1; frame < static_cast<int>(kFrameSlotCount); ++frame) {
    // With three slots the block has to be there after the first and second frame and gone after
    // the third, when its own slot is entered again. Freeing it earlier could take memory away
    // from a copy still running on the device.
    grdAdvanceFrame();
    EXPECT_NE(gpu_buffer_record(first_new), nullptr) << "after " << frame << " frame(s)";
  }
  grdAdvanceFrame();
  EXPECT_EQ(gpu_buffer_record(first_new), nullptr);
  EXPECT_EQ(staging_blocks_bytes(), 0u);
  gpu_buffer_release(b);
}

// A buffer made holding its data (data written once, an imported mesh's) keeps no
// shadow: the device holds the bytes, zeros after them, and nothing is dirty.
// Where its memory is host-visible and coherent (the software driver's) the bytes
// go in through the mapping: no staging is taken and nothing waits.
TEST_F(BufferTest, ABufferMadeHoldingDataKeepsNoShadowAndReadsBackItsBytesThenZeros) {
  // The size and the number of bytes supplied are separate on purpose: fewer bytes than the size
  // leaves a tail to zero, and more bytes must be cut to the size.
  const struct {
    const char* what;
    GpuBufferKind kind;
    uint64_t size, bytes;
    VkBufferUsageFlags usage;
  } cases[] = {
      {"storage, filled", GpuBufferKind::kStorage, 4096, 4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},
      {"storage, bytes then zeros", GpuBufferKind::kStorage, 5000, 1234, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},
      {"index, an odd size", GpuBufferKind::kIndex, 13, 13, VK_BUFFER_USAGE_INDEX_BUFFER_BIT},
      {"index, past the inline and ring limits", GpuBufferKind::kIndex, 5000000, 4999999,
       VK_BUFFER_USAGE_INDEX_BUFFER_BIT},
      {"more bytes than the buffer holds", GpuBufferKind::kStorage, 100, 300, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT},
  };
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> data = pattern(c.bytes, 7);
    const uint64_t blocks_before = staging_blocks_bytes();
    const uint32_t ring_before = gpu_buffer_ring(GpuRingKind::kStaging).offset;
    testing::internal::CaptureStdout();
    GpuBuffer* b = gpu_buffer_create_holding(c.what, c.kind, c.size, data.data(), data.size());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "GPUFlushAndWaitIdle!"), 0u) << out;
    ASSERT_NE(b->id, 0);
    // No host copy exists and nothing waits to be uploaded, unlike a shadowed buffer, which starts
    // out dirty.
    EXPECT_EQ(b->shadow, nullptr);
    EXPECT_EQ(b->dirty, 0);
    const GpuBufferRecord* r = gpu_buffer_record(b->id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name.str(), c.what);
    EXPECT_EQ(r->usage & c.usage, c.usage);
    // The record's mapped pointer and the allocation's are different things. The record's stays
    // null for this kind even where the memory below it has a host address, which is what the next
    // check looks at.
    EXPECT_EQ(r->mapped, nullptr) << "device memory, not a mapped kind";
    const VkMemoryPropertyFlags flags =
        gpu_allocator_memory_properties(ctx.allocator).memoryTypes[gpu_buffer_allocation(*r).memory_type].propertyFlags;
    // Only here can the bytes go in directly. On other memory, staging may be used, so the two
    // figures are not checked there.
    if (gpu_buffer_allocation(*r).mapped && (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
      EXPECT_EQ(staging_blocks_bytes(), blocks_before) << "no staging block";
      EXPECT_EQ(gpu_buffer_ring(GpuRingKind::kStaging).offset, ring_before) << "nothing from the ring";
    }
    std::vector<uint8_t> back(c.size, 0xEE);
    ASSERT_TRUE(gpu_buffer_read(b, 0, c.size, back.data()));
    // With 1234 bytes for 5000, the last 3766 must be zero. With 300 bytes for 100, only the first
    // 100 count and the zero check covers an empty range, which passes.
    const uint64_t held = std::min(c.bytes, c.size);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(held), data.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + static_cast<std::ptrdiff_t>(held), back.end(), [](uint8_t v) {
      return v == 0;
    })) << "zeros after the bytes";
    gpu_buffer_release(b);
  }
  // Kinds that are not device buffers are refused, with a line and no record.
  testenv::LogCapture log;
  const uint8_t byte = 1;
  // A refusal looks like any other failed creation: a handle with id 0 that is still handed to
  // gpu_buffer_release.
  GpuBuffer* refused = gpu_buffer_create_holding("staging kind", GpuBufferKind::kStaging, 16, &byte, 1);
  EXPECT_EQ(refused->id, 0);
  EXPECT_NE(log.text().find("<staging kind> not created"), std::string::npos) << log.text();
  gpu_buffer_release(refused);
}

// Small buffers made holding their data (a model of thousands of small meshes
// makes five a level: its attributes, record and indices) are ranges of a few
// shared buffers, apart from one another and aligned for any binding; every
// command reaches a range's own bytes and no neighbour's. A large one keeps a
// buffer of its own. The shared buffers go once their ranges are released, but
// one kept.
TEST_F(BufferTest, SmallBuffersMadeHoldingDataAreRangesOfSharedBuffersThatCommandsReachAtTheirOffsets) {
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(GFXAPI::GetDeviceContext().physical_device, &properties);
  // Vulkan requires both limits to be powers of two, so an offset that is a multiple of the larger
  // one is also a multiple of the smaller.
  const uint64_t alignment =
      std::max(properties.limits.minStorageBufferOffsetAlignment, properties.limits.minUniformBufferOffsetAlignment);
  constexpr int kCount = 600;
  std::vector<GpuBuffer*> small;
  std::vector<std::vector<uint8_t>> data;
  uint64_t bytes = 0;
  for (int i = 0; i < kCount; ++i) {
    // The sizes repeat every 50 buffers, and the 600 of them add up to 1,433,700 bytes.
    const uint64_t size = 13 + 97 * static_cast<uint64_t>(i % 50);  // odd sizes, 13 to 4,766 bytes
    // Every buffer has its own seed, so reading a neighbour's range by mistake gives different
    // bytes even where the sizes are equal.
    data.push_back(pattern(size, 1000 + i));
    small.push_back(gpu_buffer_create_holding("small", GpuBufferKind::kStorage, size, data.back().data(), size));
    bytes += size;
  }
  // Just past the limit, to show where shared ranges stop: this buffer starts at offset 0 of a
  // VkBuffer that none of the small ones use.
  GpuBuffer* large = gpu_buffer_create_holding("large", GpuBufferKind::kStorage, kBufferRangeLimit + 4, nullptr, 0);
  const GpuBufferRecord* own = gpu_buffer_record(large->id);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->range_block, nullptr) << "past the limit: a buffer of its own";
  EXPECT_EQ(own->offset, 0u);
  const uint32_t triangle[3] = {0, 1, 2};
  GpuBuffer* index =
      gpu_buffer_create_holding("index", GpuBufferKind::kIndex, sizeof(triangle), triangle, sizeof(triangle));
  const GpuBufferRecord* index_record = gpu_buffer_record(index->id);
  ASSERT_NE(index_record, nullptr);
  EXPECT_NE(index_record->range_block, nullptr) << "a small index buffer: a range too";
  EXPECT_TRUE(index_record->usage & VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
  // Indices are 4 bytes wide, so a range at byte offset 512 of its shared buffer starts at index
  // 128. A buffer of its own and a null handle both give 0, so callers can add the result without
  // a test.
  EXPECT_EQ(gpu_buffer_first_index(index), index_record->offset / 4);
  EXPECT_EQ(gpu_buffer_first_index(large), 0u);
  EXPECT_EQ(gpu_buffer_first_index(nullptr), 0u);
  uint32_t index_back[3] = {};
  ASSERT_TRUE(gpu_buffer_read(index, 0, sizeof(index_back), index_back));
  EXPECT_EQ(std::vector<uint32_t>(index_back, index_back + 3), std::vector<uint32_t>(triangle, triangle + 3));

  struct Placed {
    VkBuffer buffer;
    uint64_t offset, size;
  };
  std::vector<Placed> placed;
  for (int i = 0; i < kCount; ++i) {
    const GpuBufferRecord* r = gpu_buffer_record(small[i]->id);
    ASSERT_NE(r, nullptr) << i;
    ASSERT_NE(r->range_block, nullptr) << i;
    EXPECT_EQ(r->offset % alignment, 0u) << i;
    EXPECT_EQ(r->size, data[i].size()) << i;
    EXPECT_NE(r->buffer, own->buffer);
    placed.push_back({r->buffer, r->offset, r->size});
  }
  // The division rounds down and the added one makes up for the remainder. Creating a shared
  // buffer per small buffer would exceed this bound at once.
  EXPECT_LE(gpu_buffer_range_block_count(), bytes / kBufferRangeBlockSize + 1) << "few shared buffers";
  // Sorted by buffer and then by offset, ranges of one shared buffer stand next to each other. If
  // each ends before the next one begins, no two of them overlap, so comparing direct neighbours
  // is enough.
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return a.buffer != b.buffer ? a.buffer < b.buffer : a.offset < b.offset;
  });
  for (std::size_t k = 1; k < placed.size(); ++k) {
    if (placed[k].buffer == placed[k - 1].buffer) {
      EXPECT_LE(placed[k - 1].offset + placed[k - 1].size, placed[k].offset) << "ranges apart";
    }
  }
  for (int i = 0; i < kCount; ++i) {
    std::vector<uint8_t> back(data[i].size());
    ASSERT_TRUE(gpu_buffer_read(small[i], 0, back.size(), back.data()));
    EXPECT_EQ(back, data[i]) << "range " << i;
  }

  // An upload, a region copy, a fill, a whole copy and a clear on ranges 10 to 14
  // touch their own bytes only.
  GpuBuffer* a = small[10];
  // The sizes of ranges 10 to 14 are 983, 1080, 1177, 1274 and 1371 bytes. The vectors in data
  // serve as the expected contents and are changed in step with the commands.
  GpuBuffer* b = small[12];
  const std::vector<uint8_t> written = pattern(8, 77);
  gpu_buffer_write(a, 4, written.size(), written.data());  // an upload at an offset
  // Has to come before the expected copy into range 12: that copy takes the first 32 bytes of
  // range 10, including the 8 just written at offset 4.
  std::copy(written.begin(), written.end(), data[10].begin() + 4);
  GpuRecording rec = grdRecordingBegin();
  buffer_copy_region_at(rec, a, 0, b, 16, 32);  // a's first 32 bytes into b at 16
  buffer_fill_barrier(rec, small[11], 4, 8, 0x05050505u);
  grdRecordingEnd(rec);
  // The region lands on bytes 16 to 47 of range 12, and the fill covers bytes 4 to 11 of range 11.
  // Both offsets count from the start of the range, not of the shared buffer.
  std::copy(data[10].begin(), data[10].begin() + 32, data[12].begin() + 16);
  std::fill(data[11].begin() + 4, data[11].begin() + 12, 5);
  // A dirty source would make gpu_buffer_copy work on the host shadows alone. Both flags are
  // cleared so that the copy runs on the device, which is what has to respect the range offsets.
  a->dirty = 0;
  small[13]->dirty = 0;
  EXPECT_TRUE(gpu_buffer_copy(a, small[13]));  // the whole of the smaller one
  // The smaller size decides: 983 bytes are copied, and the last 291 of range 13 keep what they
  // held.
  std::copy(data[10].begin(), data[10].begin() + std::min(data[10].size(), data[13].size()), data[13].begin());
  buffer_clear(small[14]);
  std::fill(data[14].begin(), data[14].end(), 0);
  // Reads two untouched ranges on each side of the five as well, so a command that ran past its
  // range is noticed.
  for (int i = 8; i <= 16; ++i) {
    std::vector<uint8_t> back(data[i].size());
    ASSERT_TRUE(gpu_buffer_read(small[i], 0, back.size(), back.data()));
    EXPECT_EQ(back, data[i]) << "range " << i;
  }
  if (GFXAPI::GetDeviceContext().buffer_device_address) {
    // Storage ranges take addresses: the shared buffer's, plus the range's offset.
    const GpuBufferRecord* r = gpu_buffer_record(a->id);
    // One other range in the same shared buffer is enough. Taking each range's offset off its
    // address must give the same base address for both; ranges in other shared buffers have a
    // different base and are passed over.
    for (int i = 0; i < kCount; ++i) {
      const GpuBufferRecord* other = gpu_buffer_record(small[i]->id);
      if (other->buffer != r->buffer || other == r) continue;
      EXPECT_EQ(gpu_buffer_device_address(a) - r->offset, gpu_buffer_device_address(small[i]) - other->offset) << i;
      break;
    }
  }

  for (GpuBuffer* buffer : small) gpu_buffer_release(buffer);
  gpu_buffer_release(large);
  gpu_buffer_release(index);
  // The ranges are given back only when their frame slot comes round, so the count of shared
  // buffers is read after a full turn of the slots.
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  EXPECT_LE(gpu_buffer_range_block_count(), 1u) << "every shared buffer but one went";
}

// A frame slot's staging blocks are transient memory: they share no memory block
// with lasting buffers (on the software driver staging and device buffers are of
// one memory type), so that when the slot comes round every byte of them leaves
// the allocator and the blocks they took are freed, but one kept for the next
// staging; the lasting buffers' blocks keep no hole of them.
TEST_F(BufferTest, StagingBlocksShareNoMemoryBlockWithLastingBuffersAndGoWhenTheirSlotComesRound) {
  GpuAllocator* allocator = GFXAPI::GetDeviceContext().allocator;
  // Adds up the figures of all heaps, so the comparison does not depend on which heap the staging
  // memory comes from.
  const auto totals = [&] {
    GpuHeapStats sum;
    for (uint32_t h = 0; h < gpu_memory_heap_count(allocator); ++h) {
      const GpuHeapStats one = gpu_memory_heap_stats(allocator, h);
      sum.block_bytes += one.block_bytes;
      sum.allocation_bytes += one.allocation_bytes;
      sum.allocation_count += one.allocation_count;
    }
    return sum;
  };
  // A lasting buffer with room left in its memory block.
  GpuBuffer* target = gpu_buffer_create_storage("target", 20000000);
  const GpuBufferRecord* lasting = gpu_buffer_record(target->id);
  ASSERT_NE(lasting, nullptr);
  // A dedicated allocation would share its block with nothing, and the check that staging stays
  // out of this block would prove nothing.
  ASSERT_FALSE(gpu_buffer_allocation(*lasting).dedicated);
  // What earlier work released goes first: the figures below are this test's.
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  const GpuHeapStats before = totals();
  // A small upload past a full ring (a block of kStagingBlockSize) and large ones
  // (blocks of their own sizes), more than one memory block holds.
  std::vector<uint8_t> filler(kStagingRingSize, 0x11);
  // Fills the ring to its end, so the 3000-byte upload below, too large to go inline, has to use a
  // block.
  ASSERT_EQ(staging_ring_write(filler.data(), kStagingRingSize).kind, 1);
  const std::vector<uint8_t> small = pattern(3000, 1);
  const std::vector<uint8_t> large = pattern(19000000, 2);
  const int32_t first_block = gpu_buffer_next_id();
  gpu_buffer_write(target, 0, small.size(), small.data());
  // Each upload ends exactly at byte 20,000,000, the end of the target. At 19,000,000 bytes each
  // is far above what the ring accepts, and the four make one staging block apiece, five with the
  // small one.
  for (int k = 0; k < 4; ++k) gpu_buffer_write(target, 1000000, large.size(), large.data());
  ASSERT_EQ(gpu_buffer_next_id(), first_block + 5) << "five staging blocks";
  for (int32_t id = first_block; id < first_block + 5; ++id) {
    const GpuBufferRecord* block = gpu_buffer_record(id);
    ASSERT_NE(block, nullptr);
    // Compares the allocator's memory blocks. Staging placed beside the target would leave a hole
    // in a block that has to stay alive.
    EXPECT_NE(gpu_buffer_allocation(*block).block, gpu_buffer_allocation(*lasting).block)
        << "staging block " << id - first_block;
  }
  // Shows that the uploads really took new memory; without it the comparison after the release
  // could pass trivially.
  EXPECT_GT(totals().block_bytes, before.block_bytes);
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  const GpuHeapStats after = totals();
  EXPECT_EQ(staging_blocks_bytes(), 0u);
  // Count and bytes must return exactly to the earlier figures, while the memory held in blocks
  // may stay higher by one block kept for reuse.
  EXPECT_EQ(after.allocation_count, before.allocation_count);
  EXPECT_EQ(after.allocation_bytes, before.allocation_bytes);
  EXPECT_LE(after.block_bytes, before.block_bytes + gpu_allocator_block_size(allocator))
      << "at most one emptied block is kept";
  // Read only after the totals are taken, so nothing the readback might allocate can enter them.
  std::vector<uint8_t> back(large.size());
  ASSERT_TRUE(gpu_buffer_read(target, 1000000, back.size(), back.data()));
  EXPECT_EQ(back, large);
  gpu_buffer_release(target);
}

// Small uploads after the ring filled up share the slot's blocks: one block for
// many of them, none of them waits.
TEST_F(BufferTest, SmallUploadsPastAFullRingShareABlockAndNeverWait) {
  // Uses up the whole ring. At 3000 bytes each piece is above the inline limit, so all 64 uploads
  // need a block.
  std::vector<uint8_t> filler(kStagingRingSize, 0x11);
  ASSERT_EQ(staging_ring_write(filler.data(), kStagingRingSize).kind, 1);
  GpuBuffer* b = gpu_buffer_create_storage("small", 3000 * 64);
  // Taken after the target buffer is made, so the difference below counts only the records that
  // the uploads create.
  const int32_t first_new = gpu_buffer_next_id();
  std::vector<std::vector<uint8_t>> pieces;
  testing::internal::CaptureStdout();
  for (uint32_t i = 0; i < 64; ++i) {
    pieces.push_back(pattern(3000, 100 + i));
    gpu_buffer_write(b, 3000ull * i, 3000, pieces.back().data());
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "GPUFlushAndWaitIdle!"), 0u) << out;
  EXPECT_EQ(gpu_buffer_next_id(), first_new + 1) << "one block for all of them";
  // The pieces come to 192,000 bytes in all and fit in one block of the standard size; a block per
  // upload would give 64 times this total.
  EXPECT_EQ(staging_blocks_bytes(), kStagingBlockSize);
  std::vector<uint8_t> back(3000 * 64);
  ASSERT_TRUE(gpu_buffer_read(b, 0, back.size(), back.data()));
  for (uint32_t i = 0; i < 64; ++i) {
    EXPECT_TRUE(std::equal(pieces[i].begin(), pieces[i].end(), back.begin() + 3000 * i)) << "piece " << i;
  }
  gpu_buffer_release(b);
}

// Checks that ranges are aligned to the size of a texel, which need not be a power of two: 12 does
// not divide the ring's 256-byte steps.
TEST_F(BufferTest, StagingRangesKeepTheirAlignmentInTheRingAndInBlocks) {
  struct Case {
    const char* what;
    // The ring limit is the largest size that may go into the ring. 4096 bytes against a limit of
    // 1024 take a block, and a limit of 0 keeps the ring out altogether.
    uint64_t size, alignment, ring_limit;
    bool in_ring;
  };
  const std::vector<Case> cases = {
      {"ring, 12-byte texels", 1200, 12, 1 << 20, true},
      {"ring, 16-byte texels", 1600, 16, 1 << 20, true},
      {"above the ring limit: a block", 4096, 12, 1024, false},
      {"a block, 12-byte texels after it", 1200, 12, 0, false},
      {"a block, 16-byte texels", 1600, 16, 0, false},
  };
  // The VkBuffer behind the ring's current buffer, used below to tell a range in the ring from one
  // in a block.
  const VkBuffer ring_buffer =
      gpu_buffer_record(
          gpu_buffer_ring(GpuRingKind::kStaging).buffers[gpu_buffer_ring(GpuRingKind::kStaging).current]->id)
          ->buffer;
  // Leave the ring at an offset that is a multiple of 256 but not of 12.
  std::vector<uint8_t> filler(256, 0);
  // The remainder of 256 by 12 is 4, so a range placed at the ring's present offset would be
  // misaligned. The 4096-byte block row sets the same trap for a range put straight after it.
  ASSERT_EQ(staging_ring_write(filler.data(), 256).kind, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StagingRange r = staging_take(c.size, c.alignment, c.ring_limit, "alignment probe");
    ASSERT_NE(r.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(r.size, c.size);
    EXPECT_EQ(r.offset % c.alignment, 0u);
    EXPECT_EQ(r.buffer == ring_buffer, c.in_ring);
    std::memset(r.mapped, 0x5A, r.size);  // the whole range is writable
  }
  testing::internal::CaptureStdout();
  // An empty request gives a null buffer and one line of output containing the caller's label.
  EXPECT_EQ(staging_take(0, 4, 0, "empty probe").buffer, VK_NULL_HANDLE);
  EXPECT_EQ(count_of(testing::internal::GetCapturedStdout(), "empty probe"), 1u);
}

// A write that does not fit is refused whole, not cut: after three refusals the buffer still reads
// as zeros. The pattern has 512 bytes, so the source is long enough for each of the requests.
TEST_F(BufferTest, UploadOutsideTheBufferIsRefused) {
  GpuBuffer* b = gpu_buffer_create_storage("bounded", 256);
  const auto data = pattern(512, 3);
  testing::internal::CaptureStdout();
  gpu_buffer_write(b, 0, 257, data.data());
  gpu_buffer_write(b, 256, 1, data.data());
  // The offset is 2^64 - 3, and adding 4 wraps to 1, which would look like an end well inside 256
  // bytes. The bounds check therefore cannot rest on the plain sum.
  gpu_buffer_write(b, ~uint64_t(0) - 2, 4, data.data());  // offset + size wraps
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "outside buffer <bounded>"), 3u) << out;
  std::vector<uint8_t> back(256, 0xEE);
  ASSERT_TRUE(gpu_buffer_read(b, 0, 256, back.data()));
  EXPECT_EQ(back, std::vector<uint8_t>(256, 0));
  // The largest write that fits has to be accepted, which catches a bounds check that is off by
  // one.
  gpu_buffer_write(b, 0, 256, data.data());  // exactly the buffer
  ASSERT_TRUE(gpu_buffer_read(b, 0, 256, back.data()));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
  gpu_buffer_release(b);
}

TEST_F(BufferTest, MappedWriteCopiesAtTheOffset) {
  GpuBuffer* b = gpu_buffer_create_staging("mapped", 1024);
  const auto data = pattern(100, 5);
  gpu_buffer_write(b, 100, 100, data.data());
  // The bytes are looked for through the record's own host pointer first, at offset 100, and then
  // through gpu_buffer_read, which has to agree.
  const auto* mapped = static_cast<const uint8_t*>(gpu_buffer_record(b->id)->mapped);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), mapped + 100));
  std::vector<uint8_t> back(100);
  ASSERT_TRUE(gpu_buffer_read(b, 100, 100, back.data()));
  EXPECT_EQ(back, data);
  gpu_buffer_release(b);
}

TEST_F(BufferTest, ConstantRingOffsetsFollowThe256ByteRounding) {
  // A reference, so the later checks of its offset see the ring as it is after the two writes.
  const GpuBufferRing& ring = gpu_buffer_ring(GpuRingKind::kConstant);
  ASSERT_EQ(ring.offset, 0u);
  const auto a = pattern(20, 1);
  const auto b = pattern(300, 2);
  BufferBinding first = const_ring_write(a.data(), 20);
  BufferBinding second = const_ring_write(b.data(), 300);
  EXPECT_EQ(first.kind, 1);
  EXPECT_EQ(first.offset, 0u);
  EXPECT_EQ(first.size, 20u);
  EXPECT_EQ(second.offset, 256u);
  EXPECT_EQ(second.size, 300u);
  // The 20 bytes take up 256 and the 300 take up 512, so the ring stands at 768. The bindings
  // still report the sizes asked for, 20 and 300, not the rounded ones.
  EXPECT_EQ(ring.offset, 768u);
  EXPECT_EQ(first.buffer, ring.buffers[ring.current]);
  const auto* mapped = static_cast<const uint8_t*>(gpu_buffer_record(first.buffer->id)->mapped);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), mapped));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), mapped + 256));
  // The edges of the rounding: 0 stays 0, an exact multiple is not raised, and one byte more moves
  // to the next step.
  EXPECT_EQ(gpu_ring_round(0), 0u);
  EXPECT_EQ(gpu_ring_round(1), 256u);
  EXPECT_EQ(gpu_ring_round(256), 256u);
  EXPECT_EQ(gpu_ring_round(257), 512u);
}

TEST_F(BufferTest, RingsAreNamedPerSlotAndMoveOnEveryFrame) {
  struct RingCase {
    GpuRingKind kind;
    const char* format;
    uint64_t size;
  };
  // The format is a prefix to which the slot number is added, so the second constant buffer is
  // expected to be called "ConstBuffer 1".
  const std::vector<RingCase> rings = {{GpuRingKind::kConstant, "ConstBuffer ", kConstantRingSize},
                                       {GpuRingKind::kStorage, "StorageGPUVisibleBuffer ", kStorageRingSize},
                                       {GpuRingKind::kIndirect, "IndirectGPUVisibleBuffer ", kIndirectRingSize},
                                       {GpuRingKind::kStaging, "StagingGPUVisibleBuffer ", kStagingRingSize}};
  for (const auto& r : rings) {
    const GpuBufferRing& ring = gpu_buffer_ring(r.kind);
    ASSERT_EQ(ring.count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      const GpuBufferRecord* rec = gpu_buffer_record(ring.buffers[i]->id);
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->name.str(), r.format + std::to_string(i));
      // The rings are subject to the same device limit as other storage sizes, so a ring can be
      // smaller than its constant.
      EXPECT_EQ(rec->size, std::min<uint64_t>(r.size, GFXAPI::GetDeviceContext().max_storage_buffer_range));
    }
  }
  const uint32_t before = gpu_buffer_ring(GpuRingKind::kIndirect).current;
  BufferBinding args = indirect_ring_alloc(20);
  EXPECT_EQ(args.kind, 1);
  EXPECT_EQ(gpu_buffer_ring(GpuRingKind::kIndirect).offset, 256u);
  // The next frame uses the next of the three buffers from its start. The buffer just left is not
  // written again until its turn returns, as the device may still be reading it.
  grdAdvanceFrame();
  EXPECT_EQ(gpu_buffer_ring(GpuRingKind::kIndirect).current, (before + 1) % 3);
  EXPECT_EQ(gpu_buffer_ring(GpuRingKind::kIndirect).offset, 0u);
}

// Said once while the ring stays full frame after frame, and again once it was
// full again after a frame with room.
TEST_F(BufferTest, FullRingGivesNoRangeAndSaysSoOnceWhileItStaysFull) {
  // Read from the handle and not from the constant, because the device limit may have made the
  // ring smaller.
  const uint64_t size = gpu_buffer_ring(GpuRingKind::kIndirect).buffers[0]->size;
  // Asks for 64 bytes less than the ring holds. Rounding to 256 takes up the rest: for a ring of
  // 1024, a request of 960 uses all 1024, and even one more byte is refused.
  const auto fill = [size] { return indirect_ring_alloc(static_cast<uint32_t>(size) - 64); };
  BufferBinding most = fill();
  ASSERT_EQ(most.kind, 1);
  testing::internal::CaptureStdout();
  BufferBinding none = indirect_ring_alloc(1);
  BufferBinding again = indirect_ring_alloc(1);
  // The capture spans two frames with three refusals in all, and a single line is expected: moving
  // to another frame does not by itself bring the message back.
  grdAdvanceFrame();
  ASSERT_EQ(fill().kind, 1);
  EXPECT_EQ(indirect_ring_alloc(1).kind, 0) << "full in the next frame too";
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(none.kind, 0);
  EXPECT_EQ(none.buffer, nullptr);
  EXPECT_EQ(again.kind, 0);
  EXPECT_EQ(count_of(out, "The indirect ring is full this frame"), 1u) << out;
  // In this frame the one-byte request succeeds and the ring never fills. That is what allows the
  // message to be given again in the next full frame.
  grdAdvanceFrame();
  EXPECT_EQ(indirect_ring_alloc(1).kind, 1);
  grdAdvanceFrame();
  testing::internal::CaptureStdout();
  ASSERT_EQ(fill().kind, 1);
  EXPECT_EQ(indirect_ring_alloc(1).kind, 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "The indirect ring is full this frame"), 1u) << "full again after a frame with room";
  // A size that wraps when rounded in 32 bits is refused too.
  EXPECT_EQ(const_ring_write(nullptr, 0xFFFFFFF0u).kind, 0);
}

// A dirty source means its shadow is newer than its device bytes, so copying on the device would
// pass on old data. The copy goes from shadow to shadow, and the destination becomes dirty so that
// its own upload is still to come.
TEST_F(BufferTest, CopyFromADirtySourceCopiesOnlyTheShadows) {
  GpuBuffer* src = gpu_buffer_create_shadowed("src", 256);
  GpuBuffer* dst = gpu_buffer_create_shadowed("dst", 128);
  const auto shadow = pattern(256, 7);
  std::memcpy(src->shadow, shadow.data(), 256);
  const auto gpu = pattern(128, 8);
  gpu_buffer_write(dst, 0, 128, gpu.data());
  // Cleared after the write, so that the check for 1 below can only be met by the copy setting it.
  dst->dirty = 0;
  ASSERT_EQ(src->dirty, 1);
  EXPECT_TRUE(gpu_buffer_copy(src, dst));
  // The destination is the smaller buffer, so 128 of the 256 bytes are copied.
  EXPECT_TRUE(std::equal(dst->shadow, dst->shadow + 128, shadow.begin()));
  EXPECT_EQ(dst->dirty, 1);
  std::vector<uint8_t> back(128);
  ASSERT_TRUE(gpu_buffer_read(dst, 0, 128, back.data()));
  EXPECT_EQ(back, gpu);  // GPU copy untouched
  gpu_buffer_release(src);
  gpu_buffer_release(dst);
}

TEST_F(BufferTest, CopyBetweenCleanBuffersCopiesOnTheGpu) {
  GpuBuffer* src = gpu_buffer_create_storage("src", 512);
  GpuBuffer* dst = gpu_buffer_create_storage("dst", 1024);
  const auto data = pattern(512, 9);
  gpu_buffer_write(src, 0, 512, data.data());
  // With both flags clear, the device bytes are current and the copy runs there. The destination
  // stays clean, and its second 512 bytes, beyond the source, stay zero.
  src->dirty = 0;
  dst->dirty = 0;
  EXPECT_TRUE(gpu_buffer_copy(src, dst));
  EXPECT_EQ(dst->dirty, 0);
  std::vector<uint8_t> back(1024);
  ASSERT_TRUE(gpu_buffer_read(dst, 0, 1024, back.data()));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  EXPECT_TRUE(std::all_of(back.begin() + 512, back.end(), [](uint8_t v) { return v == 0; }));
  gpu_buffer_release(src);
  gpu_buffer_release(dst);
}

TEST_F(BufferTest, RegionCopyFillAndClearOnARecording) {
  GpuBuffer* src = gpu_buffer_create_storage("src", 1024);
  GpuBuffer* dst = gpu_buffer_create_storage("dst", 1024);
  const auto data = pattern(1024, 11);
  gpu_buffer_write(src, 0, 1024, data.data());

  GpuRecording rec = grdRecordingBegin();
  // Commands on one recording take effect in the order given: 600 bytes are copied, then bytes 600
  // to 699 are filled.
  buffer_copy_region(rec, src, 600, dst);
  buffer_fill_barrier(rec, dst, 600, 100, 0x7F7F7F7Fu);
  buffer_copy_region(rec, nullptr, 600, dst);  // nothing
  testing::internal::CaptureStdout();
  // 1000 + 100 passes the end at 1024, and the next call starts at offset 2. Both are refused with
  // a line, as Vulkan's fill needs an offset and size in multiples of 4.
  buffer_fill_barrier(rec, dst, 1000, 100, 1u);  // past the end
  buffer_fill_barrier(rec, dst, 2, 8, 1u);       // not a multiple of 4
  // Unlike a fill past the end, an oversized region copy is shortened, here from 4096 to 1024
  // bytes. It then overwrites the whole destination, including the fill before it.
  buffer_copy_region(rec, src, 4096, dst);       // cut to the buffers
  const std::string out = testing::internal::GetCapturedStdout();
  gpu_buffer_barriers(rec, {});  // an execution barrier only
  gpu_buffer_barriers(rec, {BufferBinding{1, dst, 64, 0}, BufferBinding{1, src, 0, 0}});
  grdRecordingEnd(rec);
  EXPECT_EQ(count_of(out, "refused"), 2u) << out;
  EXPECT_EQ(count_of(out, "cut to 1024"), 1u) << out;

  std::vector<uint8_t> back(1024);
  ASSERT_TRUE(gpu_buffer_read(dst, 0, 1024, back.data()));
  EXPECT_EQ(back, data);  // the last, full copy wins

  buffer_clear(dst);
  ASSERT_TRUE(gpu_buffer_read(dst, 0, 1024, back.data()));
  EXPECT_EQ(back, std::vector<uint8_t>(1024, 0));

  rec = grdRecordingBegin();
  buffer_fill_barrier(rec, dst, 0, 1024, 0x01010101u);
  // This variant is given the record's id and not the handle. It overwrites bytes 512 to 767 of
  // the earlier fill, and the checks below look at both edges of that range.
  buffer_fill(rec, dst->id, 512, 256, 0x02020202u);
  grdRecordingEnd(rec);
  ASSERT_TRUE(gpu_buffer_read(dst, 0, 1024, back.data()));
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[511], 1);
  EXPECT_EQ(back[512], 2);
  EXPECT_EQ(back[767], 2);
  EXPECT_EQ(back[768], 1);
  gpu_buffer_release(src);
  gpu_buffer_release(dst);
}

TEST_F(BufferTest, RegionCopyBetweenOffsetsStaysInsideBothBuffers) {
  GpuBuffer* src = gpu_buffer_create_storage("src", 256);
  GpuBuffer* dst = gpu_buffer_create_storage("dst", 64);
  const auto data = pattern(256, 5);
  gpu_buffer_write(src, 0, 256, data.data());
  GpuRecording rec = grdRecordingBegin();
  // Takes bytes 100 to 115 of the source to bytes 32 to 47 of the destination.
  buffer_copy_region_at(rec, src, 100, dst, 32, 16);
  testing::internal::CaptureStdout();
  // 250 + 16 is 266, past the 256 bytes of the source. The next call would end at 72 in a
  // destination of 64, and the one after wraps around to 15. All three are refused whole, where
  // buffer_copy_region would cut the size.
  buffer_copy_region_at(rec, src, 250, dst, 0, 16);  // past the source
  buffer_copy_region_at(rec, src, 0, dst, 56, 16);   // past the destination
  buffer_copy_region_at(rec, src, 0, dst, ~0ull, 16);
  const std::string out = testing::internal::GetCapturedStdout();
  grdRecordingEnd(rec);
  EXPECT_EQ(count_of(out, "refused"), 3u) << out;
  std::vector<uint8_t> back(64);
  ASSERT_TRUE(gpu_buffer_read(dst, 0, 64, back.data()));
  std::vector<uint8_t> want(64, 0);
  std::copy(data.begin() + 100, data.begin() + 116, want.begin() + 32);
  EXPECT_EQ(back, want);
  gpu_buffer_release(src);
  gpu_buffer_release(dst);
}

// Whoever lent the recording keeps its command buffer: not even a large upload
// asks it to flush.
TEST_F(BufferTest, UpdateRangeOnACallersRecordingNeverFlushesIt) {
  GpuBuffer* b = gpu_buffer_create_storage("external", 4000100);
  GpuRecording rec = grdRecordingBegin();
  const VkCommandBuffer lent = rec.cmd;
  int flushes = 0;
  // A working flush that also counts its calls: if an update did use it, the recording could go on
  // with a new command buffer, and the test would see both the count and the changed handle.
  rec.flush = [&] {
    ++flushes;
    grdSubmitCommandBufferWait(rec.cmd);
    return grdBeginCommandBuffer();
  };
  const auto big = pattern(4000001, 12);
  const auto small = pattern(64, 13);
  // One byte above the largest ring upload, so this one takes a staging block. The second update
  // starts at the next multiple of 4 and is small enough to go inline.
  gpubufferUpdateRange(rec, b, 0, big.size(), big.data());
  gpubufferUpdateRange(rec, b, 4000004, small.size(), small.data());
  // Checked before the recording ends, while the lent command buffer must still be the one in use.
  EXPECT_EQ(rec.cmd, lent);
  grdRecordingEnd(rec);
  EXPECT_EQ(flushes, 0);
  std::vector<uint8_t> back(64);
  ASSERT_TRUE(gpu_buffer_read(b, 4000004, 64, back.data()));
  EXPECT_EQ(back, small);
  // Looks at the 64 bytes that end at byte 4,000,000, close to where the large upload stops and
  // the small one begins.
  ASSERT_TRUE(gpu_buffer_read(b, 3999936, 64, back.data()));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), big.begin() + 3999936));
  gpu_buffer_release(b);
}

}  // namespace
