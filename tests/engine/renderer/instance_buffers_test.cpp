// Instance buffer sets on the software device: creation and the growth rule, the
// five binding names with and without a prefix, the shared one-instance set with its
// inline record, the per-frame one-instance record and the half-float conversion the
// generators write colours with.
#include "engine/renderer/instance_buffers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/renderer/node_bindings.h"
#include "support/render_test_env.h"
#include "system/half_float.h"

namespace {

// Checks a set of per-instance GPU buffers against their CPU-side shadows. Tests write instances
// through the shadow accessors, call instance_buffers_upload, wait for the device to go idle and
// then read the GPU buffers back, because a read before the wait could miss work still in flight.
// A resize may replace the buffers, so pointers and ids taken before it say nothing about the set
// afterwards. The binding tests compare names and whole-buffer ranges, and the last test needs no
// device because it only converts floats to half-float bits.
const std::vector<std::string> kBaseNames = {"InstanceParamsBuffer", "InstanceTransformBuffer", "InstanceColorBuffer",
                                             "InstanceHashBuffer", "InstanceFlipbookCardBuffer"};

// Reduces a binding map to its keys in an ordered set, so a comparison finds extra names as well
// as absent ones, whatever order the map keeps.
std::set<std::string> names_of(const BindingMap& map) {
  std::set<std::string> names;
  for (const auto& [name, binding] : map) names.insert(name);
  return names;
}

// Kind 1 is the form that refers to a GPU buffer, and the range must start at 0 and span the
// buffer's full size. A failed ASSERT leaves only this helper, so the calling test goes on to its
// next name.
void expect_whole(const BindingMap& map, const std::string& name, const GpuBuffer* buffer) {
  SCOPED_TRACE(name);
  auto it = map.find(name);
  ASSERT_NE(it, map.end());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(it->second.kind, 1);
  EXPECT_EQ(it->second.buffer, buffer);
  EXPECT_EQ(it->second.offset, 0u);
  EXPECT_EQ(it->second.size, buffer->size);
}

// Owns the sets a test creates through make, so a test that stops at a failed ASSERT still has
// them destroyed.
class InstanceBuffersTest : public RenderTest {
 protected:
  // Waits for the device first, since submitted work may still use the buffers, and destroys the
  // sets before the base class takes the environment down.
  void TearDown() override {
    gputest::wait_idle();
    for (InstanceBufferSet* s : sets_) instance_buffers_destroy(s);
    RenderTest::TearDown();
  }
  InstanceBufferSet* make(uint32_t n) {
    InstanceBufferSet* s = instance_buffers_create(n);
    // A failed creation is returned but not recorded, which keeps null out of the teardown loop
    // and leaves the check to the test.
    if (s) sets_.push_back(s);
    return s;
  }
  std::vector<InstanceBufferSet*> sets_;
};

TEST_F(InstanceBuffersTest, ANewSetHoldsZeroedBuffersAndItsRecordOnTheGpu) {
  InstanceBufferSet* set = make(5);
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->count, 5u);
  EXPECT_EQ(set->capacity, 5u);
  // One instance takes 48 bytes of transform (twelve floats), 8 of colour (four halves), 4 of hash
  // and 4 of flipbook card, so five give 240, 40, 20 and 20.
  EXPECT_EQ(set->transforms->size, 240u);
  EXPECT_EQ(set->colors->size, 40u);
  EXPECT_EQ(set->hash->size, 20u);
  EXPECT_EQ(set->flipbook_card->size, 20u);
  EXPECT_EQ(set->readback->size, 16u * kFrameSlotCount) << "one area per frame slot";
  EXPECT_EQ(set->params_binding.kind, 1);
  EXPECT_EQ(set->params_binding.buffer, set->params_buffer);
  EXPECT_EQ(set->params_binding.size, 16u);
  EXPECT_EQ(set->params_binding.offset, 0u);
  gputest::wait_idle();
  // The first word is the requested count. The last word, which the modifier tests read back as
  // instance_count, starts at 0 until a record is written.
  EXPECT_EQ(read_u32(set->params_buffer, 4), (std::vector<uint32_t>{5, 3, 0, 0}));
  EXPECT_EQ(read_u32(set->transforms, 60), std::vector<uint32_t>(60, 0u)) << "zero transforms";
  EXPECT_EQ(read_u32(set->hash, 5), std::vector<uint32_t>(5, 0u));
}

TEST_F(InstanceBuffersTest, ResizeGrowsByTenPercentAndOtherwiseOnlyChangesTheCount) {
  InstanceBufferSet* set = make(64);
  ASSERT_NE(set, nullptr);
  // Mark the contents so a reallocation (which zeroes them) shows.
  float* rows = instance_transform_rows(set, 0);
  ASSERT_NE(rows, nullptr);
  rows[0] = 7.0f;
  *instance_hash_word(set, 0) = 99;
  instance_buffers_upload(set);
  // The last word is set to 64 so that a reallocation, which writes a fresh record ending in 0,
  // can be told from a resize that leaves the record alone.
  instance_buffers_write_params(set, InstanceParams{64, 3, 0, 64});

  struct Case {
    uint32_t n;
    uint32_t count, capacity;
    bool reallocated;
    std::vector<uint32_t> gpu_params;
  };
  // The rows run in order on one set, so each starts from the capacity the previous one left. The
  // request for 100 grows it to 100 * 110 / 100 = 110, and 105 then fits without a new buffer. The
  // GPU record keeps 100, the count requested at the growth, through the later rows.
  const std::vector<Case> cases = {
      {10, 10, 64, false, {64, 3, 0, 64}},    // below: only the count changes
      {64, 64, 64, false, {64, 3, 0, 64}},    // at the capacity: the same
      {100, 100, 110, true, {100, 3, 0, 0}},  // above: 110 % of the request, zeroed
      {105, 105, 110, false, {100, 3, 0, 0}}, {0, 0, 110, false, {100, 3, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    GpuBuffer* before = set->transforms;
    // The id is copied before the resize because a reallocation replaces the buffer that the old
    // pointer refers to.
    const int32_t before_id = before->id;
    instance_buffers_resize(set, c.n);
    EXPECT_EQ(set->count, c.count);
    EXPECT_EQ(set->capacity, c.capacity);
    EXPECT_EQ(set->transforms->id != before_id, c.reallocated);
    gputest::wait_idle();
    EXPECT_EQ(read_u32(set->params_buffer, 4), c.gpu_params);
    if (c.reallocated) {
      // 110 instances of 48, 8, 4 and 4 bytes: the sizes follow the grown capacity and not the
      // count of 100.
      EXPECT_EQ(set->transforms->size, 5280u);
      EXPECT_EQ(set->colors->size, 880u);
      EXPECT_EQ(set->hash->size, 440u);
      EXPECT_EQ(set->flipbook_card->size, 440u);
      EXPECT_EQ(read_f32(set->transforms, 1)[0], 0.0f) << "contents are lost";
      EXPECT_EQ(read_u32(set->hash, 1)[0], 0u);
    } else if (c.n != 0 && set->capacity == 64) {
      EXPECT_EQ(read_f32(set->transforms, 1)[0], 7.0f) << "contents kept";
      EXPECT_EQ(read_u32(set->hash, 1)[0], 99u);
    }
  }
  // Counts from files are clamped; the size is computed without wrapping.
  instance_buffers_resize(set, 4000000000u);
  EXPECT_EQ(set->count, kInstanceCountMax);
  // The 64-bit factors keep this arithmetic from wrapping. 4000000000 * 48 would not fit in 32
  // bits, so a wrapped size would give buffers far smaller than the capacity claims.
  EXPECT_EQ(set->capacity, kInstanceCountMax * 110ull / 100);
  EXPECT_EQ(set->transforms->size, uint64_t{set->capacity} * 48);
}

TEST_F(InstanceBuffersTest, UploadsCarryTheCountedInstancesAcrossPieceBoundaries) {
  // 30000 transforms are 1,440,000 bytes: more than one upload piece.
  InstanceBufferSet* set = make(30000);
  ASSERT_NE(set, nullptr);
  for (uint32_t i = 0; i < 30000; ++i) {
    instance_transform_rows(set, i)[3] = static_cast<float>(i);
    *instance_hash_word(set, i) = i * 7;
  }
  // Shrinking keeps the capacity of 30000, so the last row still exists on the GPU and can be
  // read, but it holds the zero it was created with.
  instance_buffers_resize(set, 29999);  // the last one is not counted: not uploaded
  instance_buffers_upload(set);
  gputest::wait_idle();
  const std::vector<float> rows = read_f32(set->transforms, 30000 * 12);
  const std::vector<uint32_t> hashes = read_u32(set->hash, 30000);
  // Instance 21845 starts at byte 1,048,560, so its x ends exactly at 2^20 and the rest of its
  // rows lie beyond. Instance 21846 is the first one wholly past that boundary, and 29998 is the
  // last one counted.
  for (uint32_t i : {0u, 21845u, 21846u, 29998u}) {  // 21845 * 48 < 2^20 < 21846 * 48 + 48
    EXPECT_EQ(rows[12 * i + 3], static_cast<float>(i)) << i;
    EXPECT_EQ(hashes[i], i * 7) << i;
  }
  EXPECT_EQ(rows[12 * 29999 + 3], 0.0f) << "past the count";
}

// A generator places the same instances every frame: only a change of the shadows
// or of the count, or a program's write into the buffers, makes a new upload.
TEST_F(InstanceBuffersTest, UploadsOnlyWhatChangedOrWasWrittenOnTheGpu) {
  InstanceBufferSet* set = make(4);
  ASSERT_NE(set, nullptr);
  for (uint32_t i = 0; i < 4; ++i) instance_transform_rows(set, i)[3] = static_cast<float>(i + 1);
  instance_buffers_upload(set);
  const uint64_t first = set->uploads;
  instance_buffers_upload(set);
  instance_buffers_upload(set);
  EXPECT_EQ(set->uploads, first) << "unchanged shadows are not uploaded again";

  // A program overwrote the first instance: the next upload restores it.
  const float scribble = -9.0f;
  // Writes straight to the GPU buffer at byte 12, the x of instance 0, without touching the
  // shadow. The shadows still look unchanged, so without the mark below the next upload would be
  // skipped and the -9 would stay.
  gpu_buffer_write(set->transforms, 3 * sizeof(float), sizeof(scribble), &scribble);
  instance_buffers_mark_written(set);
  instance_buffers_upload(set);
  EXPECT_EQ(set->uploads, first + 1);
  gputest::wait_idle();
  EXPECT_EQ(read_f32(set->transforms, 12)[3], 1.0f);

  struct Change {
    const char* label;
    std::function<void()> apply;
  };
  // The shrink to 3 comes last because the hash change is made to instance 3, which would no
  // longer be counted after it.
  const std::vector<Change> changes = {
      {"a colour", [&] { instance_color_halves(set, 2)[1] = 0x3c00; }},
      {"a hash", [&] { *instance_hash_word(set, 3) = 77; }},
      {"a transform", [&] { instance_transform_rows(set, 1)[7] = 5.0f; }},
      {"the count", [&] { instance_buffers_resize(set, 3); }},
  };
  uint64_t expected = set->uploads;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.label);
    c.apply();
    instance_buffers_upload(set);
    // One change costs exactly one upload, and the repeat after it costs none, so the counter
    // rises by one per row.
    EXPECT_EQ(set->uploads, ++expected);
    instance_buffers_upload(set);
    EXPECT_EQ(set->uploads, expected);
  }
  gputest::wait_idle();
  // Instance 3 is outside the final count of 3, but its hash went up before the shrink, and the
  // later upload leaves uncounted rows as they are.
  EXPECT_EQ(read_u32(set->hash, 4)[3], 77u);
  EXPECT_EQ(read_f32(set->transforms, 24)[12 + 7], 5.0f);
}

TEST_F(InstanceBuffersTest, BindingsPutFiveNamesBehindThePrefix) {
  InstanceBufferSet* set = make(3);
  ASSERT_NE(set, nullptr);
  for (const std::string prefix : {"", "Source"}) {
    SCOPED_TRACE(prefix);
    BindingMap map;
    instance_buffer_bindings(set, &map, prefix);
    std::set<std::string> expected;
    for (const std::string& base : kBaseNames) expected.insert(prefix + base);
    EXPECT_EQ(names_of(map), expected);
    expect_whole(map, prefix + "InstanceParamsBuffer", set->params_buffer);
    expect_whole(map, prefix + "InstanceTransformBuffer", set->transforms);
    expect_whole(map, prefix + "InstanceColorBuffer", set->colors);
    expect_whole(map, prefix + "InstanceHashBuffer", set->hash);
    expect_whole(map, prefix + "InstanceFlipbookCardBuffer", set->flipbook_card);
  }
  // instance_bindings: the set with no prefix, or the shared set for null; entries of
  // the same names are overwritten.
  BindingMap map;
  instance_bindings(&map, set);
  // The second call writes the same five names, so the map stays at five entries and they now
  // refer to the shared set.
  instance_bindings(&map, nullptr);
  const InstanceBufferSet* shared = default_instances_create();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(map.size(), 5u);
  expect_whole(map, "InstanceTransformBuffer", shared->transforms);
}

TEST_F(InstanceBuffersTest, TheSharedSetIsOneWhiteIdentityInstanceWithAnInlineRecord) {
  // The shared set is not handed to the fixture's list, so the teardown here does not destroy it.
  const InstanceBufferSet* shared = default_instances_create();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(default_instances_create(), shared) << "made once";
  BindingMap map;
  default_instance_bindings(&map, "dst_");
  std::set<std::string> expected;
  for (const std::string& base : kBaseNames) expected.insert("dst_" + base);
  EXPECT_EQ(names_of(map), expected);
  const BufferBinding& params = map.at("dst_InstanceParamsBuffer");
  EXPECT_EQ(params.kind, 0) << "inline data, so it can only feed a uniform block";
  ASSERT_EQ(params.size, 16u);
  ASSERT_NE(params.data, nullptr);
  // The inline form carries a data pointer in place of a buffer, so the record is copied out of
  // CPU memory. Its second word is 0, where the records written for ordinary sets have 3.
  int32_t words[4];
  std::memcpy(words, params.data, sizeof(words));
  EXPECT_EQ(std::vector<int32_t>(words, words + 4), (std::vector<int32_t>{1, 0, 0, 1}));
  gputest::wait_idle();
  auto* set = const_cast<InstanceBufferSet*>(shared);
  EXPECT_EQ(read_f32(set->transforms, 12), (std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}));
  // 0x3C00 is 1.0 as a half, so the two words hold four channels of 1.0.
  EXPECT_EQ(read_u32(set->colors, 2), (std::vector<uint32_t>{0x3C003C00u, 0x3C003C00u}));
  EXPECT_EQ(read_u32(set->hash, 1), (std::vector<uint32_t>{0}));
  EXPECT_EQ(read_u32(set->flipbook_card, 1), (std::vector<uint32_t>{0}));
}

TEST_F(InstanceBuffersTest, TheOneInstanceRecordTakesFreshRingSpaceEachCall) {
  const BufferBinding a = single_instance_params_binding();
  const BufferBinding b = single_instance_params_binding();
  ASSERT_EQ(a.kind, 1);
  ASSERT_EQ(b.kind, 1);
  EXPECT_EQ(a.buffer, b.buffer);
  EXPECT_EQ(a.size, 16u);
  // A 16-byte record moves the ring on by 256 bytes, so the second call does not overwrite a
  // record that earlier work in the frame may still read.
  EXPECT_EQ(b.offset, a.offset + 256u);
  gputest::wait_idle();
  std::vector<uint32_t> words(4);
  ASSERT_TRUE(gpu_buffer_read(b.buffer, b.offset, 16, words.data()));
  EXPECT_EQ(words, (std::vector<uint32_t>{1, 3, 0, 1}));
}

TEST(InstanceColourHalves, ConvertAsTheGeneratorsWriteThem) {
  struct Case {
    float value;
    uint16_t half;
  };
  // 70000 lies above the largest finite half, 65504, and becomes infinity. 1e-10 lies below the
  // smallest subnormal, about 6e-8, and becomes a zero that keeps its sign. A NaN keeps its sign
  // too: 0x7E00 with the top bit set is 0xFE00.
  const std::vector<Case> cases = {
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {70000.0f, 0x7C00},
      {1e-10f, 0x0000},
      {-1e-10f, 0x8000},
      {std::numeric_limits<float>::quiet_NaN(), 0x7E00},
      {-std::numeric_limits<float>::quiet_NaN(), 0xFE00},
      {std::numeric_limits<float>::infinity(), 0x7C00},
      {0.5f, 0x3800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_to_half(c.value), c.half) << c.value;
  }
}

}  // namespace
