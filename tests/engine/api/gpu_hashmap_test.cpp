/*
 * These tests check a hash map held in two GPU buffers by reading the buffers back on the CPU. The
 * key buffer opens with four header words (capacity, mask, keys inserted, insertions refused) and
 * then has two words per slot, while the value buffer has one word per slot. Creation writes the
 * header and a clear fills the slots, so a test that inserts has to clear first. Maps made through
 * the fixture live in its list and are released at teardown; the small maps borrow a pool buffer
 * and are released by their own test. The last test runs the shader helpers through compute
 * dispatches.
 */
#include "engine/api/gpu_hashmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/gpu_extras_env.h"
#include "engine/api/transient_pools.h"
#include "engine/shaders/program.h"

namespace {

class GpuHashMapTest : public GpuExtrasTest {
 protected:
  // The maps go first, while the base fixture they were created under is still up, which reverses
  // the order in SetUp.
  void TearDown() override {
    for (GpuHashMap& m : maps_) gpu_hashmap_release(&m);
    GpuExtrasTest::TearDown();
  }
  // The pointer returned points into maps_, whose reserved room is eight entries. A ninth map in
  // one test could move the list and leave every earlier pointer dangling.
  GpuHashMap* make(const std::string& name, int32_t capacity) {
    maps_.emplace_back();
    gpu_hashmap_create_with_capacity(&maps_.back(), name, capacity);
    return &maps_.back();
  }
  std::vector<GpuHashMap> maps_ = std::vector<GpuHashMap>();

  void SetUp() override {
    GpuExtrasTest::SetUp();
    maps_.reserve(8);  // pointers into the list stay valid
  }
};

TEST_F(GpuHashMapTest, SetUpWritesTheHeaderForTheCapacity) {
  struct Case {
    int32_t capacity;
    uint32_t mask;
  };
  // A power of two gets capacity - 1 as its mask. 1000 gets all ones instead: 999 has zero bits,
  // so ANDing with it could never give slot 8, for example.
  const Case cases[] = {{1024, 1023}, {1000, 0xFFFFFFFFu}, {1, 0}};
  for (const Case& c : cases) {
    GpuHashMap* m = make("map", c.capacity);
    ASSERT_NE(m->keys, nullptr);
    ASSERT_NE(m->values, nullptr);
    EXPECT_EQ(m->transient, 0);
    EXPECT_EQ(m->capacity, c.capacity);
    // Sixteen header bytes plus eight per slot: 1024 slots take 8208 bytes of keys and 4096 of
    // values.
    EXPECT_EQ(m->keys->size, 16u + 8u * static_cast<uint64_t>(c.capacity));
    EXPECT_EQ(m->values->size, 4u * static_cast<uint64_t>(c.capacity));
    EXPECT_EQ(read_words(m->keys, 0, 4), (std::vector<uint32_t>{static_cast<uint32_t>(c.capacity), c.mask, 0, 0}))
        << c.capacity;
  }
}

TEST_F(GpuHashMapTest, ClearFillsTheSlotsWithOnesAndLeavesHeaderAndValues) {
  GpuHashMap* m = make("cleared", 256);
  // A recognisable pattern in the values and a copy of the header taken beforehand show whether
  // the clear wrote outside the slots.
  const std::vector<uint32_t> values(256, 0x12345678u);
  gpu_buffer_write(m->values, 0, values.size() * 4, values.data());
  const std::vector<uint32_t> header = read_words(m->keys, 0, 4);

  gpu_hashmap_clear(m);
  const std::vector<uint32_t> keys = read_words(m->keys, 0, 4 + 2 * 256);
  EXPECT_EQ(std::vector<uint32_t>(keys.begin(), keys.begin() + 4), header);
  EXPECT_TRUE(std::all_of(keys.begin() + 4, keys.end(), [](uint32_t w) { return w == kGpuHashMapEmptyWord; }));
  EXPECT_EQ(read_words(m->values, 0, 256), values);
}

TEST_F(GpuHashMapTest, TheFullMapHasTheDesignSizesAndClearsItsWholeKeyArea) {
  maps_.emplace_back();
  GpuHashMap* m = &maps_.back();
  gpu_hashmap_create(m, "full");
  EXPECT_EQ(m->capacity, kGpuHashMapCapacity);
  ASSERT_NE(m->keys, nullptr);
  // With 4194304 slots the keys take 16 + 8 * 4194304 bytes and the values 4 * 4194304.
  EXPECT_EQ(m->keys->size, 33554448u);
  EXPECT_EQ(m->values->size, 16777216u);
  EXPECT_EQ(gpu_buffer_record(m->keys->id)->name, "full");
  EXPECT_EQ(gpu_buffer_record(m->values->id)->name, "full");
  gpu_hashmap_clear(m);
  // The whole buffer is read back, so a clear that stopped short of the last slots would fail
  // here.
  std::vector<uint8_t> bytes(m->keys->size);
  ASSERT_TRUE(gpu_buffer_read(m->keys, 0, bytes.size(), bytes.data()));
  const std::vector<uint32_t> header = read_words(m->keys, 0, 4);
  EXPECT_EQ(header, (std::vector<uint32_t>{4194304u, 4194303u, 0, 0}));
  EXPECT_TRUE(std::all_of(bytes.begin() + 16, bytes.end(), [](uint8_t b) { return b == 0xFF; }))
      << "bytes 16 to 33,554,447 are 0xFF";
}

TEST_F(GpuHashMapTest, TwoMapsShareOneProgram) {
  GpuHashMap* a = make("a", 64);
  Program* program = gpu_hashmap_program();
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->invalid, 0);
  GpuHashMap* b = make("b", 64);
  EXPECT_EQ(gpu_hashmap_program(), program);
  EXPECT_NE(a->keys, b->keys);
}

TEST_F(GpuHashMapTest, TheSmallMapBorrowsAPoolBufferAndGivesItBack) {
  GpuHashMap small;
  // This map is not in maps_, so teardown does not release it; the test has to, or the pool buffer
  // would stay in use.
  gpu_hashmap_create_small(&small);
  EXPECT_EQ(small.transient, 1);
  EXPECT_EQ(small.capacity, kGpuHashMapSmallCapacity);
  EXPECT_EQ(small.values, nullptr);
  ASSERT_NE(small.keys, nullptr);
  // The size is compared with the pool's constant, not with one worked out from the capacity.
  EXPECT_EQ(small.keys->size, kCachedBufferSize);
  EXPECT_EQ(gpu_buffer_record(small.keys->id)->name, "CachedBuffer 0");
  EXPECT_EQ(cached_buffers_in_use(), 1u);
  EXPECT_EQ(read_words(small.keys, 0, 4), (std::vector<uint32_t>{2097152u, 2097151u, 0, 0}));
  GpuBuffer* keys = small.keys;
  gpu_hashmap_release(&small);
  EXPECT_EQ(small.keys, nullptr);
  EXPECT_EQ(cached_buffers_in_use(), 0u);
  GpuHashMap again;
  gpu_hashmap_create_small(&again);
  EXPECT_EQ(again.keys, keys) << "the pool hands the same buffer out again";
  gpu_hashmap_release(&again);
}

// The insert and find helpers of the shader file, driven by a small test program.
// Mode 0 inserts, 1 finds, 2 inserts again; results go to words [mode x count + i].
const char* kProbe = R"(#version 460
layout(local_size_x = 64) in;
layout(std430) buffer HashMapKeysBuffer { uint words[]; } hash_keys;
#define HASHMAP_WORDS hash_keys.words
#include "shaders/hashmap.glsl"
layout(std430) readonly buffer ProbeKeys { uint keys[]; } probe_keys;
layout(std430) buffer ProbeSlots { uint words[]; } probe_out;
layout(std140) uniform ProbeParams { uint count; uint mode; uint pad0; uint pad1; } probe;
void main() {
  const uint i = gl_GlobalInvocationID.x;
  if (i >= probe.count) return;
  const uint key = probe_keys.keys[i];
  probe_out.words[probe.mode * probe.count + i] = probe.mode == 1u ? hashmap_find(key) : hashmap_insert(key, i);
}
)";

TEST_F(GpuHashMapTest, ShaderHelpersInsertFindAndReportAFullMap) {
  constexpr uint32_t kCapacity = 64;
  GpuHashMap* m = make("probe", kCapacity);
  gpu_hashmap_clear(m);
  Program* probe = compute("probe", kProbe);
  ASSERT_EQ(probe->invalid, 0);

  // 72 distinct keys into 64 slots: 8 do not fit.
  std::vector<uint32_t> keys;
  // Multiplying by an odd number modulo 2^32 maps different i to different keys, so the
  // wrap-around cannot produce duplicates.
  for (uint32_t i = 0; i < 72; ++i) keys.push_back(i * 2654435761u + 17u);
  const uint32_t n = static_cast<uint32_t>(keys.size());
  GpuBuffer* key_buffer = words_buffer("probe keys", keys);
  GpuBuffer* out = storage("probe out", 3 * n * 4);

  // Each mode is a dispatch of its own, with a barrier after it, so that the find sees finished
  // insertions and the second insertion meets a filled table.
  for (uint32_t mode = 0; mode < 3; ++mode) {
    const uint32_t params[4] = {n, mode, 0, 0};
    BindingMap map;
    map["HashMapKeysBuffer"] = buffer_binding_whole(m->keys);
    map["ProbeKeys"] = buffer_binding_whole(key_buffer);
    map["ProbeSlots"] = buffer_binding_whole(out);
    map["ProbeParams"] = buffer_binding_inline(params, sizeof(params));
    RenderContext ctx;
    ASSERT_TRUE(BeginRenderCompute(&ctx, probe));
    BindBuffers(&ctx, &map);
    // Two groups of 64 make 128 invocations for 72 keys; the other 56 return at the count check.
    render_context_dispatch(&ctx, 2, 1, 1);
    render_context_barrier_written(&ctx);
    render_context_end(&ctx);
  }
  const std::vector<uint32_t> result = read_words(out, 0, 3 * n);
  const std::vector<uint32_t> table = read_words(m->keys, 0, 4 + 2 * kCapacity);
  EXPECT_EQ(table[0], kCapacity);
  EXPECT_EQ(table[2], kCapacity) << "keys inserted";
  EXPECT_EQ(table[3], 16u) << "insertions refused by the full map (8 keys, twice)";

  // Invocations run in no fixed order, so which eight keys are refused can vary; the loop counts
  // them and names none.
  std::set<uint32_t> slots;
  uint32_t refused = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t slot = result[i];
    const uint32_t found = result[n + i];
    const uint32_t again = result[2 * n + i];
    if (slot == 0xFFFFFFFFu) {
      ++refused;
      EXPECT_EQ(found, 0xFFFFFFFFu) << "a key that did not fit is not found";
      EXPECT_EQ(again, 0xFFFFFFFFu);
      continue;
    }
    ASSERT_LT(slot, kCapacity);
    // A slot's pair starts after the header: slot 5 is in words 14 and 15.
    EXPECT_EQ(table[4 + 2 * slot], keys[i]) << "the slot holds the key";
    EXPECT_EQ(table[4 + 2 * slot + 1], i) << "and the second word stored with it";
    EXPECT_EQ(found, slot) << "find returns the insertion's slot";
    EXPECT_EQ(again, slot) << "inserting an existing key returns its slot";
    slots.insert(slot);
  }
  EXPECT_EQ(slots.size(), kCapacity) << "every slot holds one distinct key";
  EXPECT_EQ(refused, 8u);
}

}  // namespace
