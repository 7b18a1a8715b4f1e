/*
 * Runs the compute programs that turn counts held in GPU buffers into indirect draw and dispatch
 * commands, then reads the written words back. A builder test makes a source buffer, takes a
 * patterned range of the indirect ring, calls the builder and compares the range word for word, so
 * wrong values and untouched words both show. Programs that failed to build and an absent source
 * must still give zero commands. The last test feeds a built command to a real
 * vkCmdDispatchIndirect in the same frame.
 */
#include "engine/api/indirect_args.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/gpu_extras_env.h"
#include "engine/scene/geometry.h"
#include "engine/shaders/program.h"

namespace {

using Words = std::vector<uint32_t>;

constexpr uint32_t kRecordWords = kGeometryRecordSize / 4;
constexpr uint32_t kTrianglesWord = kGeometryRecordTrianglesOffset / 4;

class IndirectArgsTest : public GpuExtrasTest {
 protected:
  // The std140 InstanceParams record {capacity, stride, indices per instance, count}.
  BufferBinding instances(int32_t count) {
    // Only the count varies between calls. It becomes the command's instance count, or multiplies
    // the source count in a dispatch built from a buffer.
    params_.push_back({16, 3, 0, count});
    return buffer_binding_inline(params_.back().data(), 16);
  }
  // A range of the frame's indirect ring filled with a pattern, so that a builder that
  // writes nothing is seen.
  BufferBinding ring_range(uint32_t size) {
    // 0xAB in every byte reads back as the word 0xABABABAB, so a word the builder skipped cannot
    // pass for a real count.
    BufferBinding range = indirect_ring_alloc(size);
    EXPECT_EQ(range.kind, 1);
    std::vector<uint8_t> pattern(size, 0xAB);
    gpu_buffer_write(range.buffer, range.offset, size, pattern.data());
    return range;
  }
  // A geometry record with the vertex count and triangle counts.
  GpuBuffer* geometry_record(uint32_t vertices, const Words& triangles, uint32_t status = 0,
                             uint32_t index_offset = 0) {
    Words r(kRecordWords, 0);
    r[0] = vertices;
    r[1] = static_cast<uint32_t>(triangles.size());
    r[3] = 1;
    r[4] = index_offset;
    r[5] = status;
    for (std::size_t i = 0; i < triangles.size(); ++i) r[kTrianglesWord + i] = triangles[i];
    return words_buffer("record", r);
  }

  // Room for 16 records per test, since gtest builds a new fixture for each one. A 17th push_back
  // would move the elements and leave earlier inline bindings dangling;
  // EachBuilderWritesItsCommand uses 14.
  std::vector<std::array<int32_t, 4>> params_ = [] {
    std::vector<std::array<int32_t, 4>> v;
    v.reserve(16);  // the inline data must stay where it is until bound
    return v;
  }();
};

TEST_F(IndirectArgsTest, SetupBuildsEveryProgramOnce) {
  indirect_args_setup();
  std::vector<Program*> first;
  for (int32_t i = 0; i < kIndirectProgramCount; ++i) {
    Program* p = indirect_args_program(static_cast<IndirectProgram>(i));
    ASSERT_NE(p, nullptr) << i;
    EXPECT_EQ(p->invalid, 0) << indirect_args_entry(static_cast<IndirectProgram>(i));
    EXPECT_EQ(p->defines, (DefineMap{{indirect_args_entry(static_cast<IndirectProgram>(i)), "main"}}));
    first.push_back(p);
  }
  indirect_args_setup();
  for (int32_t i = 0; i < kIndirectProgramCount; ++i) {
    EXPECT_EQ(indirect_args_program(static_cast<IndirectProgram>(i)), first[static_cast<size_t>(i)]);
  }
}

TEST_F(IndirectArgsTest, ThreeSurfacesFromABufferFillOneSixtyByteRange) {
  GpuBuffer* source = words_buffer("triangle counts", {5, 7, 9});
  const BufferBinding range = ring_range(3 * kDrawElementsCommandBytes);
  const BufferBinding inst = instances(4);
  for (int32_t i = 0; i < 3; ++i) {
    build_draw_elements_indirect_from_buffer(range, i, inst, source, i);
  }
  // Five words per command: index count, instance count, first index, base vertex, first instance.
  // The source counts triangles, so 5, 7 and 9 become 15, 21 and 27 indices, and call i writes at
  // byte 20 * i without touching its neighbours.
  EXPECT_EQ(read_words(range, 15), (Words{15, 4, 0, 0, 0, 21, 4, 0, 0, 0, 27, 4, 0, 0, 0}));
}

TEST_F(IndirectArgsTest, EachBuilderWritesItsCommand) {
  GpuBuffer* counts = words_buffer("counts", {1000, 100000000, 0});
  // Surface slots of transformed data: last faces 99 and 227 (64-byte elements).
  Words location(2 * 16, 0);
  // Word 1 of each 16-word slot is a running last face index: surface 0 has 99 + 1 = 100 faces,
  // surface 1 has 227 - 99 = 128.
  location[1] = 99;
  location[16 + 1] = 227;
  GpuBuffer* transformed = words_buffer("locations", location);
  GpuBuffer* plain = geometry_record(42, {2, 5, 0});
  // In this record the surfaces follow one another in a single index range, so each first index
  // adds the indices before it: 100, then 100 + 2 * 3 = 106, then 106 + 5 * 3 = 121. The plain
  // record gives 0 for each surface unless first indices are passed in.
  GpuBuffer* placed = geometry_record(42, {2, 5, 0}, 1, 100);

  struct Case {
    const char* what;
    uint32_t size;
    // Called from the loop below, so a row's instances() call also runs there, after its output
    // range has been made.
    std::function<void(const BufferBinding&)> build;
    Words expected;
  };
  const std::vector<Case> cases = {
      {"elements from buffer, command 1",
       2 * kDrawElementsCommandBytes,
       [&](const BufferBinding& out) { build_draw_elements_indirect_from_buffer(out, 1, instances(2), counts, 0); },
       {0xABABABABu, 0xABABABABu, 0xABABABABu, 0xABABABABu, 0xABABABABu, 3000, 2, 0, 0, 0}},
      {"triangles of every surface",
       3 * kDrawElementsCommandBytes,
       [&](const BufferBinding& out) {
         // The 2 is the highest surface index, not a count, so three commands are written. The
         // empty third surface keeps its command, with an index count of 0.
         build_draw_triangles_indirect_from_geometry(out, instances(3), buffer_binding_whole(plain), 2);
       },
       {6, 3, 0, 0, 0, 15, 3, 0, 0, 0, 0, 3, 0, 0, 0}},
      {"triangles of a geometry placed in the shared buffer",
       3 * kDrawElementsCommandBytes,
       [&](const BufferBinding& out) {
         build_draw_triangles_indirect_from_geometry(out, instances(1), buffer_binding_whole(placed), 2);
       },
       {6, 1, 100, 0, 0, 15, 1, 106, 0, 0, 0, 1, 121, 0, 0}},
      {"triangles of surfaces whose index buffers start past their buffers' start",
       3 * kDrawElementsCommandBytes,
       [&](const BufferBinding& out) {
         const uint32_t firsts[2] = {4096, 12};  // the third surface's is not given: 0
         build_draw_triangles_indirect_from_geometry(out, instances(1), buffer_binding_whole(plain), 2, firsts);
       },
       {6, 1, 4096, 0, 0, 15, 1, 12, 0, 0, 0, 1, 0, 0, 0}},
      {"the same of a placed geometry: both added",
       3 * kDrawElementsCommandBytes,
       [&](const BufferBinding& out) {
         const uint32_t firsts[3] = {1000, 2000, 3000};
         build_draw_triangles_indirect_from_geometry(out, instances(1), buffer_binding_whole(placed), 2, firsts);
       },
       {6, 1, 1100, 0, 0, 15, 1, 2106, 0, 0, 0, 1, 3121, 0, 0}},
      {"points of a geometry",
       kDrawArraysCommandBytes,
       [&](const BufferBinding& out) {
         build_draw_points_indirect_from_geometry(out, instances(5), buffer_binding_whole(plain));
       },
       {42, 5, 0, 0}},
      {"points with a negative instance count",
       kDrawArraysCommandBytes,
       [&](const BufferBinding& out) {
         build_draw_points_indirect_from_geometry(out, instances(-3), buffer_binding_whole(plain));
       },
       {42, 0, 0, 0}},
      {"dispatch from a buffer",
       kDispatchCommandBytes,
       [&](const BufferBinding& out) { build_dispatch_indirect_from_buffer(out, instances(3), counts, 0); },
       {47, 1, 1}},  // ceil(3000 / 64)
      {"dispatch of more than 65535 groups",
       kDispatchCommandBytes,
       [&](const BufferBinding& out) { build_dispatch_indirect_from_buffer(out, instances(1), counts, 1); },
       {65105, 24, 1}},  // 1,562,500 groups over 24 rows
      {"dispatch of nothing",
       kDispatchCommandBytes,
       [&](const BufferBinding& out) { build_dispatch_indirect_from_buffer(out, instances(1), counts, 2); },
       {0, 1, 1}},
      {"dispatch past the source's end",
       kDispatchCommandBytes,
       [&](const BufferBinding& out) { build_dispatch_indirect_from_buffer(out, instances(1), counts, 3); },
       {0, 1, 1}},
      {"dispatch over transformed surface 0",
       kDispatchCommandBytes,
       [&](const BufferBinding& out) {
         build_dispatch_indirect_from_transformed_geometry(out, instances(1), transformed, 0);
       },
       {2, 1, 1}},  // 100 faces
      {"dispatch over transformed surface 1",
       kDispatchCommandBytes,
       [&](const BufferBinding& out) {
         build_dispatch_indirect_from_transformed_geometry(out, instances(1), transformed, 1);
       },
       {2, 1, 1}},  // 128 faces
      {"dispatch over a slot past the buffer",
       kDispatchCommandBytes,
       [&](const BufferBinding& out) {
         // The buffer holds two slots, so slot 2 is out of range and must give zero groups rather
         // than stray data.
         build_dispatch_indirect_from_transformed_geometry(out, instances(1), transformed, 2);
       },
       {0, 1, 1}},
  };
  for (const Case& c : cases) {
    const BufferBinding out = ring_range(c.size);
    c.build(out);
    // Each expected list is as long as its range (10, 15, 4 or 3 words), so the words a builder
    // must leave alone are compared too.
    EXPECT_EQ(read_words(out, c.expected.size()), c.expected) << c.what;
  }
  // The large dispatch covers every group and stays inside the per-dimension limit.
  EXPECT_GE(65105ull * 24ull, 1562500ull);
}

TEST_F(IndirectArgsTest, ABuilderWhoseProgramFailedWritesZeroCommands) {
  // The broken source has to be in place before setup builds the programs. They still exist
  // afterwards, but marked invalid.
  write_asset("shaders/materials/commons_indirect.glsl", "this is not GLSL\n");
  indirect_args_setup();
  for (int32_t i = 0; i < kIndirectProgramCount; ++i) {
    EXPECT_NE(indirect_args_program(static_cast<IndirectProgram>(i))->invalid, 0);
  }
  GpuBuffer* counts = words_buffer("counts", {1000});
  GpuBuffer* record = geometry_record(42, {2, 5, 0});
  // These inputs are usable: slot 0 ends at face 1, so a working program would write one group.
  // The zeros below therefore come from the failed program, not from the data.
  GpuBuffer* transformed = words_buffer("locations", Words(16, 1));

  const BufferBinding elements = ring_range(3 * kDrawElementsCommandBytes);
  build_draw_elements_indirect_from_buffer(elements, 1, instances(1), counts, 0);
  // Only the builder's own command is zeroed; the others belong to other calls.
  Words expected(15, 0xABABABABu);
  std::fill(expected.begin() + 5, expected.begin() + 10, 0u);
  EXPECT_EQ(read_words(elements, 15), expected);

  const BufferBinding triangles = ring_range(4 * kDrawElementsCommandBytes);
  build_draw_triangles_indirect_from_geometry(triangles, instances(1), buffer_binding_whole(record), 2);
  // Highest surface 2 means three commands, so 15 words are zeroed; the fourth command was not
  // asked for and keeps the pattern.
  expected = Words(20, 0u);
  std::fill(expected.begin() + 15, expected.end(), 0xABABABABu);
  EXPECT_EQ(read_words(triangles, 20), expected);

  const BufferBinding points = ring_range(kDrawArraysCommandBytes);
  build_draw_points_indirect_from_geometry(points, instances(1), buffer_binding_whole(record));
  EXPECT_EQ(read_words(points, 4), Words(4, 0u));

  const BufferBinding dispatch = ring_range(kDispatchCommandBytes);
  build_dispatch_indirect_from_buffer(dispatch, instances(1), counts, 0);
  // All three words are 0 here, while a working program with nothing to do writes {0, 1, 1}.
  // Either way no group runs.
  EXPECT_EQ(read_words(dispatch, 3), Words(3, 0u));

  const BufferBinding transformed_dispatch = ring_range(kDispatchCommandBytes);
  build_dispatch_indirect_from_transformed_geometry(transformed_dispatch, instances(1), transformed, 0);
  EXPECT_EQ(read_words(transformed_dispatch, 3), Words(3, 0u));

  EXPECT_NE(log_text().find("commands are written as zeros"), std::string::npos);
}

TEST_F(IndirectArgsTest, AMissingSourceWritesZeroCommandsToo) {
  const BufferBinding out = ring_range(kDispatchCommandBytes);
  build_dispatch_indirect_from_buffer(out, instances(1), nullptr, 0);
  EXPECT_EQ(read_words(out, 3), Words(3, 0u));
  EXPECT_NE(log_text().find("Missing:<DispatchIndirectSourceBuffer>"), std::string::npos) << log_text();
}

TEST_F(IndirectArgsTest, TheArgumentsDriveARealIndirectDispatch) {
  // A count on the GPU becomes the size of a later dispatch in the same frame.
  GpuBuffer* counts = words_buffer("counts", {130});
  // 192 slots should be hit; the 64 beyond them would reveal a dispatch that is one group too
  // large. Untouched slots must read 0, so the test relies on the storage starting zeroed.
  GpuBuffer* hits = storage("hits", 4 * 256);
  const BufferBinding args = ring_range(kDispatchCommandBytes);
  RenderContext root;
  ASSERT_TRUE(render_context_begin(&root));  // everything below joins its command buffer
  // The count of 130 reaches the second dispatch through args alone; the CPU does not read it back
  // in between.
  build_dispatch_indirect_from_buffer(args, instances(1), counts, 0);
  Program* mark = compute("mark", R"(#version 460
layout(local_size_x = 64) in;
layout(std430) buffer Hits { uint hits[]; };
void main() { atomicAdd(hits[gl_GlobalInvocationID.x], 1u); }
)");
  RenderContext pass;
  ASSERT_TRUE(BeginRenderCompute(&pass, mark));
  BindingMap map;
  map["Hits"] = buffer_binding_whole(hits);
  BindBuffers(&pass, &map);
  ASSERT_TRUE(render_context_check_bound(&pass));
  vkCmdBindPipeline(render_context_command_buffer(&pass), VK_PIPELINE_BIND_POINT_COMPUTE,
                    pass.pipeline->compute_pipeline);
  vkCmdBindDescriptorSets(render_context_command_buffer(&pass), VK_PIPELINE_BIND_POINT_COMPUTE,
                          pass.pipeline->pipeline_layout, 0, static_cast<uint32_t>(pass.descriptors.sets.size()),
                          pass.descriptors.sets.data(), 0, nullptr);
  const GpuBufferRecord* record = gpu_buffer_record(args.buffer->id);
  // The range is a slice of the ring, so the command is read at args.offset, not at the buffer's
  // start.
  vkCmdDispatchIndirect(render_context_command_buffer(&pass), record->buffer, args.offset);
  render_context_barrier_written(&pass);
  render_context_end(&pass);
  render_context_end(&root);
  const Words result = read_words(hits, 0, 256);
  for (uint32_t i = 0; i < 256; ++i) {
    // Groups run whole, so 130 elements cause 192 invocations, 62 of them past the count.
    EXPECT_EQ(result[i], i < 192 ? 1u : 0u) << i;  // ceil(130 / 64) = 3 groups of 64
  }
}

}  // namespace
