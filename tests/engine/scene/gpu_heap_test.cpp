/*
 * Exercises the GPU-side heap from the CPU: a test builds geometry records, asks the heap to
 * allocate for them and reads the buffers back. An allocation writes its offsets and a status into
 * the record itself, while the heap's Info buffer holds four words: words used, allocations
 * placed, capacity in words and refusals. The GPU's counters and the CPU's count both start again
 * with a new frame, so Info has to be read before frames are advanced. Where a test sets the heap
 * to 4096 bytes, it has 1024 words and the expected offsets can be worked out by hand.
 */
#include "engine/api/gpu_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "support/gpu_extras_env.h"
#include "support/test_env.h"
#include "engine/scene/geometry.h"
#include "engine/shaders/program.h"

namespace {

// The record's size and offsets are given in bytes, while the tests read buffers as 32-bit words,
// hence the division by 4.
constexpr uint32_t kRecordWords = kGeometryRecordSize / 4;
constexpr uint32_t kSlotsWord = kGeometryRecordSlotsOffset / 4;
constexpr uint32_t kTrianglesWord = kGeometryRecordTrianglesOffset / 4;

// One vertex attribute of a record. The slot becomes a bit of a 32-bit mask, so it must be below
// 32; the stride is what one vertex takes, in words.
struct SlotStride {
  uint32_t slot;
  uint32_t stride_words;
};

// A geometry record as the geometry module lays it out.
std::vector<uint32_t> record(uint32_t vertices, uint32_t cards, const std::vector<SlotStride>& slots,
                             const std::vector<uint32_t>& triangles) {
  // Slot offsets, index offset and status stay zero here, as the heap is to fill them in. Nothing
  // is checked against the record's size, so the slots and the triangle list have to fit in
  // kRecordWords.
  std::vector<uint32_t> r(kRecordWords, 0);
  r[0] = vertices;
  r[1] = static_cast<uint32_t>(triangles.size());
  r[3] = cards;
  for (const SlotStride& s : slots) {
    // Word 2 is a mask of the slots present: slots 0 and 3 give 1 + 8 = 9. A slot has four words,
    // the offset written by the heap in the first and the stride in the second.
    r[2] |= 1u << s.slot;
    r[kSlotsWord + 4 * s.slot + 1] = s.stride_words;
  }
  for (std::size_t i = 0; i < triangles.size(); ++i) r[kTrianglesWord + i] = triangles[i];
  return r;
}

class GpuHeapTest : public GpuExtrasTest {
 protected:
  // A heap of `bytes` bytes for the test.
  void small_heap(uint64_t bytes) {
    gpu_heap_test_clear(bytes);  // the heap starts again at the test's size
    gpu_heap_setup();
    ASSERT_NE(gpu_heap_data_buffer(), nullptr);
    ASSERT_EQ(gpu_heap_data_buffer()->size, bytes);
  }
  std::vector<uint32_t> info() { return read_words(gpu_heap_info_buffer(), 0, 4); }
  GpuBuffer* record_buffer(const std::string& name, const std::vector<uint32_t>& words) {
    return words_buffer(name, words);
  }
};

TEST_F(GpuHeapTest, AllocationsArePlacedOneAfterAnotherAndCountedPerFrame) {
  small_heap(4096);  // 1024 words
  // 10 vertices with positions (3 words) and UV0 (2 words), one surface of 4 triangles:
  // blocks of 32, 32 and 16 words (each rounded up to 16 words).
  const std::vector<uint32_t> words = record(10, 1, {{0, 3}, {3, 2}}, {4});
  GpuBuffer* a = record_buffer("a", words);
  GpuBuffer* b = record_buffer("b", words);

  // The return value is the allocation's number within the frame, counted from 0, not its place in
  // the heap.
  EXPECT_EQ(gpu_heap_allocate(buffer_binding_whole(a)), 0u) << "the first allocation of a frame";
  EXPECT_EQ(gpu_heap_allocate(buffer_binding_whole(b)), 1u);
  EXPECT_EQ(gpu_heap_stats().allocations_this_frame, 2u);

  const std::vector<uint32_t> ra = read_words(a, 0, kRecordWords);
  const std::vector<uint32_t> rb = read_words(b, 0, kRecordWords);
  struct Expect {
    const char* what;
    uint32_t word;
    uint32_t a;
    uint32_t b;
  };
  // The strides give 10 x 3 = 30 and 10 x 2 = 20 words, and 4 triangles x 3 indices give 12. After
  // rounding, the blocks of a start at 0, 32 and 64 and end at 80, so b gets the same offsets plus
  // 80.
  const Expect expected[] = {
      {"positions offset", kSlotsWord + 0, 0, 80},
      {"UV0 offset", kSlotsWord + 4 * 3, 32, 112},
      {"index offset", kGpuHeapRecordIndexOffsetWord, 64, 144},
      {"status", kGpuHeapRecordStatusWord, kGpuHeapStatusPlaced, kGpuHeapStatusPlaced},
      {"vertex count kept", 0, 10, 10},
      {"triangle count kept", kTrianglesWord, 4, 4},
      {"absent slot untouched", kSlotsWord + 4 * 1, 0, 0},
  };
  for (const Expect& e : expected) {
    EXPECT_EQ(ra[e.word], e.a) << e.what;
    EXPECT_EQ(rb[e.word], e.b) << e.what;
  }
  // Two records of 80 words make 160 used, with two placed and none refused.
  EXPECT_EQ(info(), (std::vector<uint32_t>{160, 2, 1024, 0}));

  // The next frame starts from an empty heap and a zero count.
  gputest::advance_frames(1);
  EXPECT_EQ(gpu_heap_stats().allocations_this_frame, 0u);
  EXPECT_EQ(info(), (std::vector<uint32_t>{0, 0, 1024, 0})) << "Info reset on the GPU";
  GpuBuffer* c = record_buffer("c", words);
  EXPECT_EQ(gpu_heap_allocate(buffer_binding_whole(c)), 0u);
  EXPECT_EQ(read_words(c, 0, kRecordWords)[kSlotsWord], 0u) << "placed at the start again";
}

TEST_F(GpuHeapTest, AFullHeapRefusesAndTheRefusalIsReadBackAndLogged) {
  small_heap(4096);
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    bool placed;
  };
  // 1024 words: exactly the heap; then anything more is refused.
  const std::vector<Case> cases = {
      {"exactly fits", record(256, 1, {{0, 4}}, {}), true},
      {"one more block", record(1, 1, {{0, 1}}, {}), false},
      {"far too big", record(100000, 16, {{0, 3}, {1, 3}}, {1000, 1000}), false},
      {"overflowing 32 bits", record(0xFFFFFFF0u, 16, {{0, 4}}, {0xFFFFFFF0u}), false},
  };
  std::vector<GpuBuffer*> buffers;
  for (const Case& c : cases) {
    buffers.push_back(record_buffer(c.what, c.words));
    gpu_heap_allocate(buffer_binding_whole(buffers.back()));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::vector<uint32_t> r = read_words(buffers[i], 0, kRecordWords);
    if (cases[i].placed) {
      EXPECT_EQ(r[kGpuHeapRecordStatusWord], kGpuHeapStatusPlaced) << cases[i].what;
      EXPECT_EQ(r[0], cases[i].words[0]) << cases[i].what;
    } else {
      // Refused: nothing to draw, so nothing reads or writes past the heap.
      EXPECT_EQ(r[kGpuHeapRecordStatusWord], kGpuHeapStatusRefused) << cases[i].what;
      EXPECT_EQ(r[0], 0u) << cases[i].what;
      EXPECT_TRUE(std::all_of(r.begin() + kTrianglesWord, r.end(), [](uint32_t w) { return w == 0; })) << cases[i].what;
    }
  }
  // Refusals leave the used words and the placed count as they were and show up in the fourth word
  // alone.
  EXPECT_EQ(info(), (std::vector<uint32_t>{1024, 1, 1024, 3}));

  // The CPU learns of it when the frame slot comes round again, without waiting.
  EXPECT_EQ(gpu_heap_stats().refused_total, 0u);
  // One step more than the number of frame slots brings the slot with the refusals back into use.
  // The three arrive together: refused_total grows by 3, but the log gets a single line.
  gputest::advance_frames(static_cast<int>(kFrameSlotCount) + 1);
  EXPECT_EQ(gpu_heap_stats().refused_total, 3u);
  EXPECT_GE(gpu_heap_stats().frames_checked, 1u);
  const std::string log = log_text();
  EXPECT_EQ(testenv::count_of(log, "GPU-side allocator full"), 1u) << log;

  // Later frames start empty again and place what fits.
  GpuBuffer* later = record_buffer("later", record(1, 1, {{0, 1}}, {}));
  gpu_heap_allocate(buffer_binding_whole(later));
  EXPECT_EQ(read_words(later, 0, kRecordWords)[kGpuHeapRecordStatusWord], kGpuHeapStatusPlaced);
  // A second round without refusals must add nothing; if the old count were read again, the total
  // would become 6.
  gputest::advance_frames(static_cast<int>(kFrameSlotCount) + 1);
  EXPECT_EQ(gpu_heap_stats().refused_total, 3u);
  EXPECT_EQ(testenv::count_of(log_text(), "GPU-side allocator full"), 1u);
}

TEST_F(GpuHeapTest, TheDesignSizeIsLoweredToTheStorageRangeAndTheShaderSeesIt) {
  // small_heap is not called here, so the heap has the size it chooses by itself.
  GpuBuffer* data = gpu_heap_data_buffer();
  ASSERT_NE(data, nullptr);
  const uint64_t limit = GFXAPI::GetDeviceContext().max_storage_buffer_range;
  EXPECT_EQ(data->size, std::min<uint64_t>(kGpuHeapDataSize, limit));
  EXPECT_EQ(gpu_buffer_record(data->id)->name, "GPUOnlyMemoryAllocator::Data");
  EXPECT_EQ(gpu_buffer_record(gpu_heap_info_buffer()->id)->name, "GPUOnlyMemoryAllocator::Info");
  EXPECT_EQ(info()[kGpuHeapInfoCapacityWords], static_cast<uint32_t>(data->size / 4));
  const BufferBinding b = gpu_heap_info_binding();
  EXPECT_EQ(b.kind, 1);
  EXPECT_EQ(b.buffer, gpu_heap_info_buffer());
  // 16 bytes are the four 32-bit words of Info.
  EXPECT_EQ(b.size, 16u);
  EXPECT_EQ(b.offset, 0u);
}

TEST_F(GpuHeapTest, GpuAllocatedGeometryLivesInTheHeap) {
  small_heap(1 << 16);
  // With no shared source set, geometry created for the GPU uses the heap's data buffer for its
  // vertices and indices, as the checks below expect.
  geometry_set_shared_buffer_source(nullptr);
  GeometryInformation* g =
      geometry_create_gpu(1, VertexLayout{vertex_attribute_builtin(0), vertex_attribute_builtin(1)});
  ASSERT_NE(g, nullptr);
  for (GpuBuffer* b : g->buffers) EXPECT_EQ(b, gpu_heap_data_buffer());
  EXPECT_EQ(g->surfaces[0]->index_buffer, gpu_heap_data_buffer());

  // The counts have to be set before the record is built, since the heap works out its block sizes
  // from the record.
  g->vertex_count = 8;
  g->surfaces[0]->triangle_count = 12;
  GeometryRecordBytes bytes;
  ASSERT_TRUE(geometry_record_build(g, &bytes));
  gpu_buffer_write(g->info_buffer, 0, bytes.size(), bytes.data());
  EXPECT_EQ(gpu_heap_allocate(buffer_binding_whole(g->info_buffer)), 0u);
  const std::vector<uint32_t> r = read_words(g->info_buffer, 0, kRecordWords);
  EXPECT_EQ(r[kGpuHeapRecordStatusWord], kGpuHeapStatusPlaced);
  EXPECT_EQ(r[kSlotsWord + 0], 0u);   // 8 x 3 words -> 32
  EXPECT_EQ(r[kSlotsWord + 4], 32u);  // 8 x 3 words -> 32
  EXPECT_EQ(r[kGpuHeapRecordIndexOffsetWord], 64u);
  EXPECT_EQ(info()[kGpuHeapInfoUsedWords], 64u + 48u);  // 36 index words -> 48
  geometry_destroy(g);
  geometry_set_shared_buffer_source(nullptr);
}

TEST_F(GpuHeapTest, AProgramThatFailedToCompileStillCountsAndDispatchesNothing) {
  // The broken source is written first, so that the setup inside small_heap builds the program
  // from it.
  write_asset("shaders/memory_allocation.comp", "void GPU_MEMORY_ALLOCATION_MAIN_ALLOCATE() { not glsl }\n");
  small_heap(4096);
  // A failed compilation leaves a program object marked invalid, not a null pointer.
  ASSERT_NE(gpu_heap_program(), nullptr);
  EXPECT_NE(gpu_heap_program()->invalid, 0);
  const std::vector<uint32_t> words = record(10, 1, {{0, 3}}, {4});
  GpuBuffer* a = record_buffer("a", words);
  EXPECT_EQ(gpu_heap_allocate(buffer_binding_whole(a)), 0u);
  // Numbering goes on although no shader ran. The same buffer can be passed twice because its
  // record is left unchanged.
  EXPECT_EQ(gpu_heap_allocate(buffer_binding_whole(a)), 1u);
  EXPECT_EQ(read_words(a, 0, kRecordWords), words) << "nothing was dispatched";
  // The capacity still reads 1024, so that word does not depend on an allocation having been
  // dispatched.
  EXPECT_EQ(info(), (std::vector<uint32_t>{0, 0, 1024, 0}));
}

}  // namespace
