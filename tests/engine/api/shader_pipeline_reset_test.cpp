// What the GPU layer keeps across a reset of the shader pipeline alone, the way a
// fixture of a higher layer leaves the GPU modules' state in place while it frees
// every program: nothing it hands out afterwards may belong to the freed programs.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/api/barriers.h"
#include "engine/api/gpu_hashmap.h"
#include "engine/api/gpu_heap.h"
#include "engine/api/indirect_args.h"
#include "engine/shaders/program.h"
#include "support/gpu_extras_env.h"

namespace {

bool is_live(const Program* program) {
  bool found = false;
  program_for_each_live([&](const Program& p) { found = found || &p == program; });
  return found;
}

// A compute stage that writes `value` into the first word of "Out".
std::string writer(uint32_t value) {
  return "#version 460\nlayout(local_size_x = 1) in;\n"
         "layout(std430, set = 0, binding = 0) buffer Out { uint words[]; };\n"
         "void main() { words[0] = " +
         std::to_string(value) + "u; }\n";
}

class ShaderPipelineResetTest : public GpuExtrasTest {
 protected:
  uint32_t run_writer(Program* p, GpuBuffer* out) {
    RenderContext ctx;
    EXPECT_TRUE(BeginRenderCompute(&ctx, p));
    BindingMap map;
    map["Out"] = buffer_binding_whole(out);
    BindBuffers(&ctx, &map);
    render_context_dispatch(&ctx, 1, 1, 1);
    render_context_barrier_written(&ctx);
    render_context_end(&ctx);
    return read_u32(out, 1)[0];
  }
};

TEST_F(ShaderPipelineResetTest, ANewStageThatTookAnOldIdGetsItsOwnPipeline) {
  GpuBuffer* out = storage("out", 16);
  Program* first = compute("first", writer(1));
  ASSERT_EQ(first->invalid, 0);
  const int32_t stage_id = first->compute->id;
  EXPECT_EQ(run_writer(first, out), 1u);

  restart();  // the release under test
  Program* second = compute("second", writer(2));
  ASSERT_EQ(second->invalid, 0);
  ASSERT_EQ(second->compute->id, stage_id) << "stage ids start again with the pipeline";
  EXPECT_EQ(run_writer(second, out), 2u) << "the pipeline of the freed stage ran";
}

TEST_F(ShaderPipelineResetTest, ModulesBuildTheirProgramsAgainInsteadOfKeepingFreedOnes) {
  struct Holder {
    const char* what;
    std::function<Program*()> use;
  };
  const std::vector<Holder> holders = {
      {"GPU-side allocator",
       [] {
         gpu_heap_setup();
         return gpu_heap_program();
       }},
      {"GPU hash map",
       [] {
         GpuHashMap map;
         gpu_hashmap_create_with_capacity(&map, "reset map", 64);
         gpu_hashmap_release(&map);
         return gpu_hashmap_program();
       }},
      {"indirect arguments",
       [] {
         indirect_args_setup();
         return indirect_args_program(IndirectProgram::kDispatchFromBuffer);
       }},
  };
  for (const Holder& h : holders) {
    SCOPED_TRACE(h.what);
    Program* before = h.use();
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before->invalid, 0);
    ASSERT_TRUE(is_live(before));

    restart();  // the release under test
    Program* after = h.use();
    ASSERT_NE(after, nullptr);
    ASSERT_TRUE(is_live(after)) << "a program the reset freed is still held";
    EXPECT_EQ(after->invalid, 0);
  }
}

}  // namespace
