// Evaluating a modifier-factor chain over a geometry into its "VTXCustom0"
// attribute: the values per vertex, the program cache and a chain that does not
// compile.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/graph/snippet_chain.h"
#include "engine/scene/geometry.h"
#include "engine/shaders/program.h"
#include "fx/geometry/modifier_factor_store.h"
#include "fx/modifiers/modifier_test_env.h"

namespace {

// Runs factor snippets over a row of vertices on the GPU and compares the floats read back with
// values worked out by hand. The helpers make an uploaded geometry and snippet records, a test
// joins the records into a chain, renders one frame, evaluates the chain and reads the attribute.
// That frame has to come first because the evaluation takes constant space from its ring. Records
// and parameter buffers stay in the fixture, so the pointers a chain was built from remain valid
// for the whole test.
class FactorStoreTest : public modtest::ModifierTest {
 protected:
  void SetUp() override {
    ModifierTest::SetUp();
    for (const char* path : {"shaders/commons", "shaders/geometry"}) {
      ASSERT_TRUE(testenv::copy_source_asset(path, asset(""))) << path;
    }
  }
  void TearDown() override {
    // The records still point at these buffers, but they are destroyed later with the fixture, so
    // nothing may evaluate a chain from here on.
    for (GpuBuffer* b : buffers_) gpu_buffer_release(b);
    ModifierTest::TearDown();
  }

  // Vertices at x = 0, 1, 2, ... with the layout, uploaded.
  GeometryInformation* line_of_vertices(uint32_t count, bool with_custom0) {
    VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals)};
    if (with_custom0) layout.push_back(vertex_attribute_builtin(VertexSlot::Custom0));
    GeometryInformation* g = geometry_create(static_cast<int32_t>(count), 1, 1024, 1, layout);
    EXPECT_NE(g, nullptr);
    if (!g) return nullptr;
    geometries_.push_back(g);
    for (uint32_t v = 0; v < count; ++v) {
      auto* p = reinterpret_cast<float*>(geometry_attribute_data(g, VertexSlot::Coords, v));
      p[0] = static_cast<float>(v);
      p[1] = 0.0f;
      p[2] = 0.0f;
    }
    // The loop wrote through raw pointers, so the buffers are flagged by hand for the upload. This
    // includes the attributes it left unfilled.
    for (GpuBuffer* b : g->buffers) b->dirty = 1;
    geometry_upload_dirty(g);
    return g;
  }

  // A factor snippet: with `scale`, one with a params buffer holding (scale, 0, 0, 0).
  const ModifierResource* factor(const std::string& call, const std::string& params, const float* scale) {
    auto record = std::make_unique<ModifierResource>(ResourceType::ModifierFactor, "test factor");
    record->call_template = ShaderText::shipped(call);
    record->params_template = ShaderText::shipped(params);
    if (scale) {
      GpuBuffer* b = gpu_buffer_create_storage("test factor params", 16);
      const float values[4] = {*scale, 0.0f, 0.0f, 0.0f};
      gpu_buffer_write(b, 0, sizeof(values), values);
      buffers_.push_back(b);
      record->params_buffer = b;
    }
    // Holding each record by unique_ptr keeps its address fixed when the vector grows. One chain
    // calls this helper twice in a single initializer list, so the first pointer must survive the
    // second push.
    records_.push_back(std::move(record));
    return records_.back().get();
  }

  std::vector<float> custom0(GeometryInformation* g) {
    // The evaluation has to finish on the GPU before its output is read.
    gputest::wait_idle();
    std::vector<uint32_t> bits(g->vertex_count);
    EXPECT_TRUE(gpu_buffer_read(geometry_find_attribute(g, "VTXCustom0"), 0, bits.size() * 4, bits.data()));
    std::vector<float> out(bits.size());
    std::memcpy(out.data(), bits.data(), bits.size() * 4);
    return out;
  }

  std::vector<std::unique_ptr<ModifierResource>> records_;
  std::vector<GpuBuffer*> buffers_;
};

TEST_F(FactorStoreTest, EveryVertexGetsTheChainsFactorAndProgramsAreCachedByText) {
  GeometryInformation* g = line_of_vertices(70000, true);  // more vertices than invocations
  ASSERT_NE(g, nullptr);
  const float scale = 0.5f;
  ModifierChain chain;
  // Order matters: the first snippet assigns and the second adds, so swapping them would lose the
  // 1.0.
  ASSERT_TRUE(modifier_factor_chain_build(
      {factor("\n{\n\tmodifier_factor.factor = {Name}_params.x * modifier_factor.position.x;\n}\n",
              "\nlayout (std140) uniform {Name}\n{\n\tvec4 {Name}_params;\n};\n", &scale),
       factor("\n{\n\tmodifier_factor.factor += 1.0;\n}\n", "", nullptr)},
      0, &chain));
  // Only the first snippet has a parameter buffer, hence one binding for two snippets.
  ASSERT_EQ(chain.bindings.size(), 1u);
  project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false});  // a frame for the constant ring
  EvaluateAndStoreModifierFactor(g, chain);
  const std::vector<float> f = custom0(g);
  // The indices cover the start, both sides of 65536 and the last vertex. Vertex 65536, for
  // example, must hold 0.5 * 65536 + 1 = 32769.
  for (uint32_t v : {0u, 1u, 2u, 65535u, 65536u, 69999u}) {
    EXPECT_FLOAT_EQ(f[v], 0.5f * static_cast<float>(v) + 1.0f) << "vertex " << v;
  }
  Program* program = evaluate_and_store_program(chain);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->invalid, 0);
  EXPECT_EQ(evaluate_and_store_cache_size(), 1u);
  EvaluateAndStoreModifierFactor(g, chain);
  EXPECT_EQ(evaluate_and_store_cache_size(), 1u) << "the same text takes the cached program";
  EXPECT_EQ(evaluate_and_store_program(chain), program);

  // A geometry without "VTXCustom0" is left alone.
  GeometryInformation* plain = line_of_vertices(8, false);
  ASSERT_NE(plain, nullptr);
  EvaluateAndStoreModifierFactor(plain, chain);
  gputest::wait_idle();
  // The chain yields at least 1.0 for each x >= 0, so a stray write of its result here would leave
  // nonzero bytes.
  std::vector<uint8_t> dummy(kDummyAttributeSize);
  ASSERT_TRUE(gpu_buffer_read(geometry_dummy_attribute_buffer(), 0, dummy.size(), dummy.data()));
  for (uint8_t b : dummy) EXPECT_EQ(b, 0);
}

TEST_F(FactorStoreTest, AChainThatDoesNotCompileIsCachedAndWritesNothing) {
  GeometryInformation* g = line_of_vertices(16, true);
  ASSERT_NE(g, nullptr);
  ModifierChain broken;
  // Building the chain succeeds even with an undeclared name, as the error only shows when the
  // program is compiled.
  ASSERT_TRUE(modifier_factor_chain_build({factor("\n{\n\tmodifier_factor.factor = not_a_name;\n}\n", "", nullptr)},
                                          0, &broken));
  project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false});
  EvaluateAndStoreModifierFactor(g, broken);
  EvaluateAndStoreModifierFactor(g, broken);
  EXPECT_EQ(evaluate_and_store_cache_size(), 1u) << "a failed text is not rebuilt every call";
  Program* program = evaluate_and_store_program(broken);
  ASSERT_NE(program, nullptr);
  // A failed program is still returned as a non-null pointer, so callers must test its invalid
  // field.
  EXPECT_NE(program->invalid, 0);
  // The helper never fills this attribute, so the zeros are what the geometry was created with.
  for (float v : custom0(g)) EXPECT_EQ(v, 0.0f);
}

}  // namespace
