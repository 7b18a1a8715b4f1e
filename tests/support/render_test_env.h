// Fixture of the render-context, binding and texture-operation suites: the shader
// pipeline's temporary asset folder (ShaderTest), the headless GPU device, and every
// process-wide singleton reset around each test (ShaderTest). A test fails when the
// validation layer reported anything while it ran.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/api/barriers.h"
#include "engine/api/binding.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/image_textures.h"
#include "engine/api/pipeline.h"
#include "engine/api/texture.h"
#include "engine/api/envmap_filter.h"
#include "engine/api/gpu_profiler.h"
#include "engine/api/standard_textures.h"
#include "engine/api/texture_transfer.h"
#include "engine/shaders/shader_compile.h"
#include "support/shader_test_env.h"
#include "support/gpu_test_env.h"
#include "support/test_env.h"

namespace rtest {

inline float read_float(const std::vector<uint8_t>& bytes, std::size_t index) {
  float f;
  std::memcpy(&f, bytes.data() + index * 4, 4);
  return f;
}

}  // namespace rtest

class RenderTest : public ShaderTest {
 protected:
  void SetUp() override {
    ShaderTest::SetUp();
    std::string why;
    ASSERT_TRUE(gputest::ensure_device(&why)) << "No Vulkan device for the GPU tests: " << why;
    gputest::advance_frames(1);
    errors_ = gputest::validation_errors();
  }
  void TearDown() override {
    // Submits what the test recorded before the objects it uses are released.
    render_context_test_clear();
    gputest::wait_idle();
    for (Texture* t : textures_) txtRelease(t);
    for (GpuBuffer* b : buffers_) gpu_buffer_release(b);
    for (GFXAPI::Framebuffer* fb : framebuffers_) delete fb;
    ShaderTest::TearDown();
    // Through every frame slot, so the releases have gone through before the check.
    gputest::advance_frames(static_cast<int>(kFrameSlotCount));
    EXPECT_EQ(gputest::validation_errors(), errors_) << "validation errors during the test";
    gputest::forgive_validation_errors();
  }
  // The GPU layer's pieces a test drops before it restarts the device mid-test,
  // leaving its projects and nodes in place (the full reset would take those too).
  static void reset_layer() {
    render_context_test_clear();
    binding_test_clear();
    standard_textures_test_clear();
    envmap_filter_test_clear();
    pso_cache_shutdown();  // stage ids restart with the shader pipeline
    fb_stack_test_clear();
    // The mip programs belong to the shader pipeline, which ShaderTest resets.
    image_textures_test_clear();
  }

  // A device restart in the middle of a test: the layer's pieces and the device
  // go, then a new device comes and the validation count starts again from it.
  static void device_gone() {
    gputest::wait_idle();
    reset_layer();
    gputest::shutdown();
  }
  void device_back() {
    std::string why;
    ASSERT_TRUE(gputest::ensure_device(&why)) << why;
    gputest::forgive_validation_errors();
    errors_ = gputest::validation_errors();
  }

  Program* compute(const std::string& name, const std::string& text, const DefineMap& defines = empty_define_map) {
    Program* p = program_create_compute(
        shaderBuildGenericFromString(name, ShaderText::shipped(text), kShaderStageCompute, defines));
    if (p) p->name = name;
    return p;
  }
  Program* graphics(const std::string& name, const std::string& vs, const std::string& fs) {
    Program* p = program_build_from_strings(name, ShaderText::shipped(vs), ShaderText::shipped(fs), empty_define_map);
    if (p) p->name = name;
    return p;
  }
  Texture* texture(const std::string& name, int32_t w, int32_t h, int32_t type, int32_t kind = kTextureKind2D) {
    Texture* t = txtCreate(name, kind, w, h, type);
    textures_.push_back(t);
    return t;
  }
  Texture* texture_mips(const std::string& name, int32_t w, int32_t h, int32_t type,
                        int32_t kind = kTextureKind2D) {
    Texture* t = txtCreateWithMips(name, kind, w, h, type);
    textures_.push_back(t);
    return t;
  }
  Texture* adopt(Texture* t) {
    textures_.push_back(t);
    return t;
  }
  GpuBuffer* storage(const std::string& name, uint64_t size) {
    GpuBuffer* b = gpu_buffer_create_storage(name, size);
    buffers_.push_back(b);
    return b;
  }
  GpuBuffer* staging(const std::string& name, uint64_t size) {
    GpuBuffer* b = gpu_buffer_create_staging(name, size);
    buffers_.push_back(b);
    // Staging memory is not cleared at creation; tests read it as zero first.
    if (const GpuBufferRecord* r = gpu_buffer_record(b->id); r && r->mapped) std::memset(r->mapped, 0, size);
    return b;
  }
  GFXAPI::Framebuffer* framebuffer(const std::string& name, const std::vector<std::pair<int32_t, Texture*>>& slots) {
    GFXAPI::Framebuffer* fb = fbCreate(name);
    for (const auto& [slot, t] : slots) fbAttach(fb, slot, t);
    fbBind(fb);
    framebuffers_.push_back(fb);
    return fb;
  }
  // Host-visible bytes of a staging buffer.
  static const uint8_t* mapped(GpuBuffer* b) {
    const GpuBufferRecord* r = gpu_buffer_record(b->id);
    return r ? static_cast<const uint8_t*>(r->mapped) : nullptr;
  }
  static std::vector<uint8_t> read_level(const Texture* t, int32_t mip = 0, int32_t layer = 0) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(texture_read_level_now(t->id, mip, layer, &out));
    return out;
  }
  static std::vector<uint32_t> read_u32(GpuBuffer* b, std::size_t count) {
    std::vector<uint32_t> out(count);
    EXPECT_TRUE(gpu_buffer_read(b, 0, count * 4, out.data()));
    return out;
  }
  static std::vector<float> read_f32(GpuBuffer* b, std::size_t count) {
    std::vector<float> out(count);
    EXPECT_TRUE(gpu_buffer_read(b, 0, count * 4, out.data()));
    return out;
  }
  static void upload_rgba32f(Texture* t, const std::vector<float>& values, int32_t layer = 0) {
    CpuImagePtr image = imgCreate(static_cast<uint32_t>(t->width), static_cast<uint32_t>(t->height),
                                  IMAGE_TYPE_RGBA32F);
    std::memcpy(image->pixels, values.data(), values.size() * 4);
    texture_upload_region(t->id, layer, 0, 0, image->width, image->height, image.get());
  }

  std::vector<Texture*> textures_;
  std::vector<GpuBuffer*> buffers_;
  std::vector<GFXAPI::Framebuffer*> framebuffers_;
  uint32_t errors_ = 0;
};
