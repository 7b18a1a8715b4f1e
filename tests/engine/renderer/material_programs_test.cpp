// Every built-in material program draws on the device with the bindings the
// renderer gives it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/api/sampler.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/renderer/node_bindings.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/event_log.h"

namespace {

// Every program of every root (main, shadow, partition) draws a triangle with
// all the names it declares bound: the stages fit together and the validation
// layer has nothing to say.
class MaterialsGpuTest : public RenderTest {
 protected:
  void TearDown() override {
    // The device may still be using the geometry's buffers, so it has to be idle before they are
    // destroyed. The base class tears down last.
    gputest::wait_idle();
    geometry_destroy(geometry_);
    RenderTest::TearDown();
  }
  GeometryInformation* geometry_ = nullptr;
};

// Colour outputs of a program's fragment stage, by pass and file.
int colour_outputs(const Program& program) {
  // A program without a fragment stage gets an empty path, which matches no folder, so its defines
  // alone decide.
  const std::string fragment = program.fragment ? program.fragment->path : "";
  const DefineMap& d = program.defines;
  // The depth-only cases are tested first, so they give 0 even if DEFERRED_PASS is defined as
  // well.
  if (fragment.find("geometry_partitioning/") != std::string::npos || d.contains("SHADOWMAP_PASS") ||
      d.contains("GEOMETRY_PASS")) {
    return 0;
  }
  // The test picks the framebuffer from this number: 4 stands for the G-buffer, 1 for the single
  // colour target.
  return d.contains("DEFERRED_PASS") ? 4 : 1;
}

// The set-up is shared by all programs; the loop then goes through each root and pass, picks a
// framebuffer that fits the program's outputs, fills the bindings from the stages' own reflection
// and draws once.
TEST_F(MaterialsGpuTest, EveryProgramOfEveryRootDraws) {
  ASSERT_TRUE(testenv::copy_material_shaders(asset("")));
  ASSERT_EQ(materials_create_builtin_roots(), 13);

  geometry_ = geometry_create(
      3, 1, 1024, 1, {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals)});
  ASSERT_NE(geometry_, nullptr);
  // With identity matrices this triangle covers the whole target: its long edge runs along x + y =
  // 2 and so touches the corner (1, 1). The depth of 0.5 lies inside the clip range.
  const float corners[3][3] = {{-1, -1, 0.5f}, {3, -1, 0.5f}, {-1, 3, 0.5f}};
  const float up[3] = {0, 1, 0};
  for (uint32_t i = 0; i < 3; ++i) {
    std::memcpy(geometry_attribute_data(geometry_, VertexSlot::Coords, i), corners[i], 12);
    std::memcpy(geometry_attribute_data(geometry_, VertexSlot::Normals, i), up, 12);
  }
  surface_add_triangle(geometry_->surfaces[0], 0, 1, 2);
  // The vertices and indices above were written on the CPU side and reach the device only through
  // this upload.
  geometry_upload_dirty(geometry_);

  float transform[132] = {};
  for (int m : {0, 1, 2, 3, 4, 5, 7}) {
    // Steps of 5 walk the diagonal of a 4x4 matrix. For m = 2 the ones go to elements 32, 37, 42
    // and 47. Matrix 6 and the four floats after the eighth matrix stay zero.
    for (int d = 0; d < 4; ++d) transform[m * 16 + d * 5] = 1.0f;
  }
  // Inline bindings refer to this memory by pointer, so it has to outlive the draws that use it.
  static const std::vector<uint8_t> zeros(49152, 0);
  GpuBuffer* scratch = storage("any storage block", 4u << 20);

  constexpr int kSize = 8;
  Texture* depth = texture("depth", kSize, kSize, IMAGE_TYPE_DEPTH32F_TARGET);
  Texture* c0 = texture("albedo", kSize, kSize, IMAGE_TYPE_RGBA16F);
  Texture* c1 = texture("normal", kSize, kSize, IMAGE_TYPE_R32UI);
  Texture* c2 = texture("tags", kSize, kSize, IMAGE_TYPE_RGBA32UI);
  Texture* c3 = texture("emissive", kSize, kSize, IMAGE_TYPE_RGBA16F);
  Texture* markers = adopt(txtCreateWithMips3D("markers", 4, 4, 4, IMAGE_TYPE_R32UI));
  // A new image has undefined contents; the clear gives the shaders known values to read.
  texture_clear_color_all_mips_now(markers, VkClearColorValue{});
  // The voxel grid's colour and occupancy volumes (the voxelizer's debug view samples them).
  Texture* volume = adopt(txtCreateWithMips3D("voxel volume", 4, 4, 4, IMAGE_TYPE_RGBA16F));
  texture_clear_color_all_mips_now(volume, VkClearColorValue{});
  // Slot 0 takes the depth texture and colour targets start at slot 2, so the four G-buffer
  // outputs fill slots 2 to 5.
  GFXAPI::Framebuffer* depth_only = framebuffer("depth only", {{0, depth}});
  GFXAPI::Framebuffer* one = framebuffer("one colour", {{2, c0}});
  GFXAPI::Framebuffer* gbuffer = framebuffer("gbuffer", {{2, c0}, {3, c1}, {4, c2}, {5, c3}});
  RenderState colour_state = *render_state_top();
  // Without culling, the triangle is drawn whichever way a program's vertex stage winds it.
  colour_state.cull_mode = kCullNone;
  // The colour framebuffers have no depth attachment, so the depth test and writes are off here
  // and come back only in the state for the depth-only one.
  colour_state.depth_test = 0;
  colour_state.depth_write = 0;
  RenderState depth_state = colour_state;
  depth_state.depth_test = 1;
  depth_state.depth_write = 1;

  int drawn = 0;
  for (const BuiltinMaterialDesc& desc : builtin_material_table()) {
    Material* root = findRootMaterial(desc.name);
    ASSERT_NE(root, nullptr);
    for (int32_t pass : {kMaterialPassMain, kMaterialPassShadow, kMaterialPassPartition}) {
      Program* program = material_program_for_pass(root, pass);
      // A root without a shadow program must give null, and beginning a pass with it must fail and
      // leave the context inactive. The continue keeps it out of the count of draws.
      if (pass == kMaterialPassShadow && !desc.has_shadow) {
        EXPECT_EQ(program, nullptr);
        RenderContext refused;
        EXPECT_FALSE(BeginRenderGfx(&refused, root, pass, gbuffer, &colour_state));
        EXPECT_EQ(refused.active, 0);
        continue;
      }
      SCOPED_TRACE(desc.name + " pass " + std::to_string(pass));
      ASSERT_NE(program, nullptr) << event_log_text();
      const int outputs = colour_outputs(*program);
      GFXAPI::Framebuffer* fb = outputs == 0 ? depth_only : (outputs == 1 ? one : gbuffer);
      RenderContext ctx;
      ASSERT_TRUE(BeginRenderGfx(&ctx, root, pass, fb, outputs == 0 ? &depth_state : &colour_state));
      EXPECT_EQ(ctx.program, program);
      BindingMap bindings;
      // The real bindings go in first. The fillers below use try_emplace, which leaves a name that
      // is already present untouched, so changing the order would put zeros in place of the
      // geometry.
      geometry_bindings_add(geometry_, &bindings, "");
      default_instance_bindings(&bindings, "");
      bindings["TransformParamsBuffer"] = buffer_binding_inline(transform, sizeof(transform));
      // Whatever else the stages declare: zeros.
      for (const Shader* stage : {program->vertex, program->geometry, program->fragment}) {
        if (!stage) continue;
        for (const auto& [name, resource] : stage->output.buffer_resources) {
          // All remaining storage blocks share this one buffer, as the test checks only that the
          // draw is accepted and not what it computes.
          bindings.try_emplace(name, buffer_binding_whole(scratch));
        }
        for (const auto& [name, resource] : stage->output.uniform_buffer_resources) {
          bindings.try_emplace(name, buffer_binding_inline(zeros.data(), static_cast<uint32_t>(zeros.size())));
        }
      }
      // Storage images (the partition's grid markers): a small r32ui volume.
      TextureBindingMap images;
      for (const Shader* stage : {program->vertex, program->geometry, program->fragment}) {
        if (!stage) continue;
        for (const auto& [name, resource] : stage->output.image_resources) {
          // A storage image is bound as a single mip level, here level 0, unlike the sampled
          // volumes below, which get a sampler.
          binding_descriptor_init_level(&images[name], markers, 0);
        }
        for (const char* name : {"s_voxel_colors", "s_voxel_occupancy"}) {
          if (stage->output.sampled_resources.count(name)) {
            binding_descriptor_init(&images[name], volume, kSamplerNearestClamp);
          }
        }
      }
      bind_material_textures(&ctx, material_texture_table());  // as the renderers do
      if (!images.empty()) BindTextures(&ctx, &images);
      BindBuffers(&ctx, &bindings);
      // Checked before the draw, so that a declared name left without a binding shows up as a test
      // failure with the log.
      EXPECT_TRUE(render_context_check_bound(&ctx)) << log_text();
      // Partition programs take the object's vertices as points.
      const int32_t topology = pass == kMaterialPassPartition ? kTopologyPoints : kTopologyTriangles;
      render_context_draw_indexed(&ctx, topology, 0, geometry_->surfaces[0]->index_buffer, 3, 1);
      render_context_end(&ctx);
      // Waiting before the frame advances means that nothing of this draw is still in use when the
      // next program starts.
      gputest::wait_idle();
      gputest::advance_frames(1);
      ++drawn;
    }
  }
  // The sum is 34. It guards against a loop that skips programs unnoticed, and it has to change
  // along with the built-in table.
  EXPECT_EQ(drawn, 13 + 8 + 13) << "main and partition programs of all, shadow programs of eight";
}

}  // namespace
