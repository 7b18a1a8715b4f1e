// Fixture of the profiler, GPU-side allocator, hash map, indirect-argument and
// transient-pool suites: the render-context fixture (temporary asset folder, headless
// device, GPU layer reset, no validation errors) with the project's own shader files
// copied into the temporary asset folder.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/gpu_hashmap.h"
#include "engine/api/gpu_heap.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/indirect_args.h"
#include "support/render_test_env.h"
#include "engine/api/transient_pools.h"
#include "support/source_assets.h"
#include "support/test_env.h"

class GpuExtrasTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* file : {"memory_allocation.comp", "hashmap.glsl", "materials/commons_indirect.glsl"}) {
      copy_shader(file);
    }
  }

  // Copies a shader of the project's asset folder into the test's asset folder.
  void copy_shader(const std::string& relative) {
    const std::filesystem::path from = testenv::source_asset("shaders/" + relative);
    const std::string text = testenv::read_text_file(from);
    ASSERT_FALSE(text.empty()) << "missing shader " << from;
    write_asset("shaders/" + relative, text);
  }

  // A storage buffer holding the given words.
  GpuBuffer* words_buffer(const std::string& name, const std::vector<uint32_t>& words) {
    GpuBuffer* b = storage(name, words.size() * 4);
    gpu_buffer_write(b, 0, words.size() * 4, words.data());
    return b;
  }
  // `count` words of a buffer at a byte offset.
  static std::vector<uint32_t> read_words(GpuBuffer* b, uint64_t offset, std::size_t count) {
    std::vector<uint32_t> out(count);
    EXPECT_TRUE(gpu_buffer_read(b, offset, count * 4, out.data()));
    return out;
  }
  static std::vector<uint32_t> read_words(const BufferBinding& range, std::size_t count) {
    return read_words(range.buffer, range.offset, count);
  }
};
