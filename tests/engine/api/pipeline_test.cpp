/*
 * Exercises the pipeline cache on a real Vulkan device, from the hash that names a record to
 * pixels read back after a draw. The plain tests check hashing, topology variants and limit
 * counting without a device; the fixture tests compile programs, ask the cache for records, and
 * compare record contents, log text, cache sizes and counts of retired objects. Programs and
 * cached records are shared process state, so the fixture empties the cache around the test body
 * and the tests count from there. Vulkan validation errors raised meanwhile fail the test at
 * teardown.
 */
#include <gtest/gtest.h>

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/pipeline.h"
#include "engine/api/sampler.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_compile.h"
#include "support/shader_test_env.h"
#include "support/gpu_test_env.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

using testenv::count_of;

// The blocks carry no binding numbers, so tests must take them from the reflected record. One
// workgroup covers 8 elements; with factor 3, element 5 becomes 5 * 3 + 1 = 16.
const char* kSmallCompute = R"(#version 460
layout(local_size_x = 8) in;
layout(std430) buffer Values { uint v[]; } values;
layout(std140) uniform Scale { uint factor; } scale;
void main() { values.v[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x * scale.factor + 1u; }
)";

// Compute has no implicit derivatives, so the level is given explicitly. One invocation reads the
// centre of level 0 and stores the four channels as the view delivers them, which exposes swizzles
// and sRGB decoding as plain floats.
const char* kSampleCompute = R"(#version 460
layout(local_size_x = 1) in;
layout(std430) buffer Sampled { vec4 v[]; } sampled;
uniform sampler2D source;
void main() { sampled.v[0] = textureLod(source, vec2(0.5), 0.0); }
)";

// Builds one oversized triangle from the vertex index, with no vertex buffer. Indices 0, 1 and 2
// give p = (0,0), (2,0) and (0,2), hence clip positions (-1,-1), (3,-1) and (-1,3), which contain
// the whole -1..1 square. The constant z of 0.5 with w of 1 is what the depth readback later
// expects.
const char* kTriangleVertex = R"(#version 460
void main() {
  vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  gl_Position = vec4(p * 2.0 - 1.0, 0.5, 1.0);
  gl_PointSize = 1.0;  // point-list pipelines need it written
}
)";

// The single uniform block lives in the fragment stage while the vertex stage has none, which lets
// the layout test check that descriptor sets are numbered by stage and not by use.
const char* kColourFragment = R"(#version 460
layout(location = 0) out vec4 colour;
layout(std140) uniform Colour { vec4 value; } fill;
void main() { colour = fill.value; }
)";

// Together with the evaluation stage below this makes a program that compiles and links but that
// the pipeline code refuses, so the refusal can be told apart from a shader error.
const char* kTessControl = R"(#version 460
layout(vertices = 3) out;
void main() {
  gl_TessLevelOuter[0] = 1.0; gl_TessLevelOuter[1] = 1.0; gl_TessLevelOuter[2] = 1.0; gl_TessLevelInner[0] = 1.0;
  gl_out[gl_InvocationID].gl_Position = gl_in[gl_InvocationID].gl_Position;
}
)";

const char* kTessEvaluation = R"(#version 460
layout(triangles) in;
void main() { gl_Position = gl_in[0].gl_Position * gl_TessCoord.x; }
)";

// The key as documented, computed independently of the module: FNV-1 over the stage
// ids, the sign-extended state bytes and the attachment kinds and types.
uint64_t reference_key(const std::vector<int32_t>& stage_ids, const RenderState* state,
                       const std::vector<std::pair<int32_t, int32_t>>& colours, const std::vector<int32_t>& depth_types) {
  // The 64-bit FNV offset basis, which is also the hash of no bytes.
  uint64_t h = 0xcbf29ce484222325ull;
  // FNV-1 multiplies before the XOR; FNV-1a does the reverse and gives other values. The argument
  // is 64 bits wide on purpose: a sign-extended byte such as 0x80 arrives as 0xFFFFFFFFFFFFFF80
  // and flips the upper 56 bits too, so narrowing it here would change the result.
  auto byte = [&h](uint64_t b) {
    h *= 0x100000001b3ull;
    h ^= b;
  };
  // Feeds a value as eight bytes, lowest first: 0x12345678 enters as 78, 56, 34, 12 and then four
  // zero bytes.
  auto eight = [&byte](uint64_t v) {
    for (int i = 0; i < 8; ++i) byte((v >> (8 * i)) & 0xFF);
  };
  // Ids go through uint32_t, so they are zero-extended, while the attachment kinds and types
  // further down are sign-extended. The two differ for negative values.
  for (int32_t id : stage_ids) eight(static_cast<uint32_t>(id));
  // A null state stands for compute: attachments are then left out of the hash even if the caller
  // passes some. The whole RenderState is hashed as raw bytes, so its size, member order and any
  // padding are part of the key.
  if (state) {
    const auto* bytes = reinterpret_cast<const int8_t*>(state);
    for (std::size_t i = 0; i < sizeof(RenderState); ++i) byte(static_cast<uint64_t>(static_cast<int64_t>(bytes[i])));
    for (const auto& [kind, type] : colours) {
      eight(static_cast<uint64_t>(static_cast<int64_t>(kind)));
      eight(static_cast<uint64_t>(static_cast<int64_t>(type)));
    }
    // Depth attachments add their type alone, after the colour pairs. A kind is not hashed for
    // them.
    for (int32_t type : depth_types) eight(static_cast<uint64_t>(static_cast<int64_t>(type)));
  }
  return h;
}

// Fixture for the tests that need a device. It owns the textures, buffers and framebuffers made
// through its helpers and frees them in TearDown, so a test must not release those itself.
// Programs are not tracked by these vectors; tests that count live programs destroy their own.
class PipelineTest : public ShaderTest {
 protected:
  void SetUp() override {
    ShaderTest::SetUp();
    std::string why;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can assume that a
    // device exists.
    ASSERT_TRUE(gputest::ensure_device(&why)) << "No Vulkan device for the GPU tests: " << why;
    // Keys are built from stage ids. As the ids start over, a record left by an earlier test could
    // be found under the same key as a new program's, so the cache has to be emptied before the
    // test compiles anything.
    pso_cache_shutdown();  // stage ids restart with the shader pipeline
    gputest::advance_frames(1);
    // Taken last, so that errors raised while setting up are not charged to the test.
    errors_ = gputest::validation_errors();
  }
  void TearDown() override {
    // The order matters: submitted work may still use the resources, so the device is drained
    // before they are released. The cache is shut down before the error counts are compared, which
    // means that mistakes in destroying pipelines, layouts and modules also fail the test.
    gputest::wait_idle();
    for (Texture* t : textures_) txtRelease(t);
    for (GpuBuffer* b : buffers_) gpu_buffer_release(b);
    for (GFXAPI::Framebuffer* fb : framebuffers_) delete fb;
    gputest::advance_frames(3);
    pso_cache_shutdown();
    EXPECT_EQ(gputest::validation_errors(), errors_) << "validation errors during the test";
    gputest::forgive_validation_errors();
    ShaderTest::TearDown();
  }

  // Compiles one compute stage from text and wraps it in a program. The name is set on the program
  // afterwards because log messages identify it by that name, as in "Program <broken> cannot be
  // used", and tests search for them.
  Program* compute(const std::string& name, const std::string& text) {
    Program* p = program_create_compute(
        shaderBuildGenericFromString(name, ShaderText::shipped(text), kShaderStageCompute, empty_define_map));
    p->name = name;
    return p;
  }
  Program* graphics(const std::string& name, const std::string& vs, const std::string& fs) {
    Program* p = program_build_from_strings(name, ShaderText::shipped(vs), ShaderText::shipped(fs), empty_define_map);
    p->name = name;
    return p;
  }
  // The returned pointer is a copy of the vector's element, so it stays good when later calls make
  // the vector grow. The same holds for buffers and framebuffers.
  Texture* texture(const std::string& name, int32_t w, int32_t h, int32_t type) {
    textures_.push_back(txtCreate(name, kTextureKind2D, w, h, type));
    return textures_.back();
  }
  GpuBuffer* buffer(const std::string& name, uint64_t size) {
    buffers_.push_back(gpu_buffer_create_storage(name, size));
    return buffers_.back();
  }
  // Slot 0 takes the depth texture and the tests put colour textures in slot 2 and up. Binding
  // comes after the attachments because pso_get_graphics refuses a framebuffer that changed since
  // it was made current; a test that attaches more later must bind again or expect null.
  GFXAPI::Framebuffer* framebuffer(const std::string& name, const std::vector<std::pair<int32_t, Texture*>>& slots) {
    GFXAPI::Framebuffer* fb = fbCreate(name);
    framebuffers_.push_back(fb);
    for (const auto& [slot, t] : slots) fbAttach(fb, slot, t);
    fbBind(fb);
    return fb;
  }

  // Points one binding at the whole buffer. The structures are locals, which is enough because
  // vkUpdateDescriptorSets consumes them before it returns. The set must not be in use by pending
  // GPU work at that moment, so callers write sets they have just allocated.
  static void write_buffer(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, GpuBuffer* b) {
    VkDescriptorBufferInfo info{gpu_buffer_record(b->id)->buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    w.pBufferInfo = &info;
    vkUpdateDescriptorSets(GFXAPI::GetDeviceContext().vk_device(), 1, &w, 0, nullptr);
  }
  // Returns the first reflected binding of that name, as a reference into the record, so it must
  // not outlive the record. An unknown name makes at() throw, which fails the test.
  static const ReflectedBinding& only(const PsoRecord& r, const std::string& name) {
    return r.bindings_by_name.at(name).front();
  }

  // Validation error count when the test began; TearDown expects the same number.
  uint32_t errors_ = 0;
  std::vector<Texture*> textures_;
  std::vector<GpuBuffer*> buffers_;
  std::vector<GFXAPI::Framebuffer*> framebuffers_;
};

// ----- key

TEST(PipelineKey, Fnv1MatchesThePublishedVector) {
  // Known values fix the algorithm apart from the reference in this document. For "a" the basis is
  // multiplied by the prime and then XORed with 0x61; the FNV-1a order would give a different
  // number.
  EXPECT_EQ(fnv1_64("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1_64("a", 1), 0xaf63bd4c8601b7beull);
  // Continuing a hash equals hashing the joined bytes.
  EXPECT_EQ(fnv1_64("bc", 2, fnv1_64("a", 1)), fnv1_64("abc", 3));
}

// Topologies 0 to 2 share variant 0, while 3 and 4 have variants 1 and 2. Values on either side of
// the range give -1 and not a clamped variant, so a caller can use the sign as the test for an
// unknown topology.
TEST(PipelineKey, VariantsByTopology) {
  const int32_t expected[] = {0, 0, 0, 1, 2};
  for (int32_t topology = 0; topology < 5; ++topology) {
    EXPECT_EQ(pso_variant_for_topology(topology), expected[topology]) << topology;
  }
  EXPECT_EQ(pso_variant_for_topology(5), -1);
  EXPECT_EQ(pso_variant_for_topology(-1), -1);
}

// Builds programs, textures and a framebuffer by hand, without compiling or touching the device,
// since the key depends just on ids, state bytes and attachment descriptions.
TEST(PipelineKey, KnownInputsGiveTheDocumentedHash) {
  Shader fragment, vertex, geometry, comp;
  fragment.id = 7;
  vertex.id = 3;
  // Several non-zero bytes in one id make the byte order visible; ids such as 7 or 3 would not
  // reveal whether the upper bytes were hashed in the right order.
  geometry.id = 0x12345678;
  comp.id = 11;
  Program gfx;
  gfx.vertex = &vertex;
  gfx.fragment = &fragment;
  gfx.geometry = &geometry;
  Program cs;
  cs.compute = &comp;
  EXPECT_EQ(pso_key_hash(cs, kPsoKindCompute, nullptr, nullptr), reference_key({11}, nullptr, {}, {}));

  Texture colour0, colour1, depth;
  colour0.kind = kTextureKind2D;
  colour0.image_type = IMAGE_TYPE_RGBA16F;
  colour1.kind = kTextureKindCube;
  colour1.image_type = IMAGE_TYPE_R32UI;
  depth.image_type = IMAGE_TYPE_DEPTH32F_STENCIL8;
  GFXAPI::Framebuffer fb;
  fb.slots[0].texture = &depth;
  // Colour textures sit in slots 3 and 5 with gaps around them. The expected key lists just the
  // two present, in slot order, so empty slots add nothing to the hash.
  fb.slots[3].texture = &colour0;
  fb.slots[5].texture = &colour1;
  fb.dirty = 1;
  setcurrent(&fb);
  RenderState state;
  render_state_default(&state);
  state.stencil_reference = 0x80;  // a byte that enters sign-extended
  state.cull_mode = kCullNone;
  // Fragment, vertex, geometry in key order; the stencil mask's 0xFF bytes too.
  const uint64_t expected = reference_key({7, 3, 0x12345678}, &state,
                                          {{kTextureKind2D, IMAGE_TYPE_RGBA16F}, {kTextureKindCube, IMAGE_TYPE_R32UI}},
                                          {IMAGE_TYPE_DEPTH32F_STENCIL8});
  EXPECT_EQ(pso_key_hash(gfx, kPsoKindGraphics, &state, &fb), expected);
  // Any change of state or attachments changes the key.
  RenderState other = state;
  // The framebuffer is unchanged here, so a differing key can come from this one state byte alone.
  // The next step does the opposite: the original state with another image type in slot 5.
  other.depth_write = 0;
  EXPECT_NE(pso_key_hash(gfx, kPsoKindGraphics, &other, &fb), expected);
  colour1.image_type = IMAGE_TYPE_RGBA8;
  EXPECT_NE(pso_key_hash(gfx, kPsoKindGraphics, &state, &fb), expected);
}

// Uses invented limits instead of the device's, so that the boundaries are the same on all
// machines. The four counts of a stage are storage buffers, uniform buffers, sampled images and
// storage images, as the expected messages show.
TEST(PipelineLimits, CountsAgainstTheDeviceLimits) {
  VkPhysicalDeviceLimits limits{};
  limits.maxBoundDescriptorSets = 4;
  limits.maxPerStageDescriptorStorageBuffers = 8;
  limits.maxPerStageDescriptorUniformBuffers = 4;
  limits.maxPerStageDescriptorSamplers = 16;
  limits.maxPerStageDescriptorSampledImages = 12;
  limits.maxPerStageDescriptorStorageImages = 4;
  // Lower than the sum of the per-stage limits above, so a stage can satisfy each kind separately
  // and still hold too much. In the first case 8 + 4 + 12 + 4 = 28 exceeds 20; in the second 8 + 4
  // + 4 + 4 = 20 fits, because reaching a limit is allowed.
  limits.maxPerStageResources = 20;
  limits.maxDescriptorSetStorageBuffers = 10;
  limits.maxDescriptorSetUniformBuffers = 10;
  limits.maxDescriptorSetSamplers = 30;
  limits.maxDescriptorSetSampledImages = 30;
  limits.maxDescriptorSetStorageImages = 10;
  struct Case {
    std::vector<PsoStageCounts> stages;
    uint32_t sets;
    const char* problem;  // null: fits
  };
  // Two cases need more than one number to see. Two stages with 6 storage buffers are each within
  // the limit of 8, but their sum of 12 breaks the limit of 10 across stages. The last case has
  // tiny counts and fails solely because 5 sets exceed the 4 that can be bound.
  const std::vector<Case> cases = {
      {{{8, 4, 12, 4}}, 1, "28 resources in one stage"},
      {{{8, 4, 4, 4}}, 1, nullptr},
      {{{9, 0, 0, 0}}, 1, "9 storage buffers in one stage, the device allows 8"},
      {{{0, 5, 0, 0}}, 1, "5 uniform buffers"},
      {{{0, 0, 13, 0}}, 1, "13 sampled images in one stage, the device allows 12"},
      {{{0, 0, 0, 5}}, 1, "5 storage images"},
      {{{6, 0, 0, 0}, {6, 0, 0, 0}}, 2, "12 storage buffers in all stages, the device allows 10"},
      {{{1, 1, 1, 1}}, 5, "5 descriptor sets, the device binds 4"},
  };
  // The expected text is matched as a substring, so a case may give just the start of the message,
  // while the pass or fail result is compared exactly.
  for (const Case& c : cases) {
    std::string problem;
    const bool fits = pso_counts_fit(c.stages, c.sets, limits, &problem);
    EXPECT_EQ(fits, c.problem == nullptr) << problem;
    if (c.problem) {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
  }
}

// ----- layouts and compute

TEST_F(PipelineTest, ComputeLayoutMatchesItsReflection) {
  // Follows one compute program from compiler reflection through the record and its log lines to a
  // dispatch that uses the reflected bindings. A mismatch between layout and shader would
  // therefore show up in the numbers read back or as a validation error.
  Program* p = compute("small", kSmallCompute);
  ASSERT_FALSE(p->invalid);
  const SpirvCompilationOutput& out = p->compute->output;
  ASSERT_EQ(out.buffer_resources.size(), 1u);
  ASSERT_EQ(out.uniform_buffer_resources.size(), 1u);
  // Names and bindings are taken from the compiler's output rather than written into the test,
  // because the shader text assigns no bindings. The size checks above make it valid to
  // dereference begin().
  const auto& [sbo_name, sbo] = *out.buffer_resources.begin();
  const auto& [ubo_name, ubo] = *out.uniform_buffer_resources.begin();

  PsoRecord* record = pso_get_compute(p);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->kind, kPsoKindCompute);
  // Compute requests pass no name, so the record has none; graphics records keep the name given to
  // pso_get_graphics.
  EXPECT_TRUE(record->name.empty());
  EXPECT_NE(record->compute_pipeline, VK_NULL_HANDLE);
  ASSERT_EQ(record->set_layouts.size(), 1u);
  EXPECT_NE(record->pipeline_layout, VK_NULL_HANDLE);
  EXPECT_EQ(record->reflected_names, (std::unordered_set<std::string>{sbo_name, ubo_name}));
  const ReflectedBinding& a = only(*record, sbo_name);
  EXPECT_EQ(a.set, 0);
  EXPECT_EQ(a.binding, sbo.binding);
  EXPECT_EQ(a.descriptor_type, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.read_only, 0);
  // This field holds the highest binding handled before this one in the same set. The storage
  // buffer comes first and has 0; the uniform buffer follows and has the storage buffer's binding.
  // The UBO log line further down prints the same number after "0.".
  EXPECT_EQ(a.highest_earlier_binding, 0);
  const ReflectedBinding& b = only(*record, ubo_name);
  EXPECT_EQ(b.set, 0);
  EXPECT_EQ(b.binding, ubo.binding);
  EXPECT_EQ(b.descriptor_type, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
  EXPECT_EQ(b.read_only, 1);
  EXPECT_EQ(b.highest_earlier_binding, sbo.binding);
  ASSERT_EQ(record->highest_binding.size(), 1u);
  EXPECT_EQ(record->highest_binding[0], static_cast<uint32_t>(std::max(sbo.binding, ubo.binding)));

  // The creation line reports the cache size before the new record is added, hence 0 for the first
  // record.
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, fmt::format("Creating new COMP Pipeline for hash {0:x}. Cache size: 0 From:<small>",
                                      record->key)),
            1u)
      << log;
  EXPECT_EQ(count_of(log, fmt::format("  Processing Shader <{0}> : {1}", p->compute->path, p->compute->id)), 1u);
  EXPECT_EQ(count_of(log, fmt::format("Descriptor SBO: {0} = 0.0 binding:{1} referenced:yes", sbo_name, sbo.binding)),
            1u)
      << log;
  EXPECT_EQ(count_of(log, fmt::format("Descriptor UBO: {0} = 0.{1} binding:{2} referenced:yes", ubo_name,
                                      sbo.binding, ubo.binding)),
            1u)
      << log;

  // The layout is the one the device runs: write both names, dispatch, read back.
  GpuBuffer* values = buffer("values", 16 * 4);
  GpuBuffer* factor = buffer("factor", 16);
  // The block holds one uint but the buffer has 16 bytes, so the factor is followed by three zeros
  // to fill it.
  const uint32_t three[4] = {3, 0, 0, 0};
  gpu_buffer_write(factor, 0, sizeof(three), three);
  std::vector<VkDescriptorSet> sets;
  ASSERT_TRUE(pso_descriptor_sets_allocate(*record, &sets));
  ASSERT_EQ(sets.size(), 1u);
  write_buffer(sets[0], static_cast<uint32_t>(a.binding), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, values);
  write_buffer(sets[0], static_cast<uint32_t>(b.binding), VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, factor);
  GpuRecording rec = grdRecordingBegin();
  vkCmdBindPipeline(rec.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, record->compute_pipeline);
  vkCmdBindDescriptorSets(rec.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, record->pipeline_layout, 0, 1, sets.data(), 0,
                          nullptr);
  // Two groups of 8 invocations cover the 16 elements of the 64-byte buffer. With factor 3,
  // element 0 becomes 1 and element 15 becomes 46.
  vkCmdDispatch(rec.cmd, 2, 1, 1);
  grdRecordingEnd(rec);
  std::vector<uint32_t> got(16);
  ASSERT_TRUE(gpu_buffer_read(values, 0, 64, got.data()));
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], i * 3 + 1) << i;

  // A second request finds the record and logs nothing.
  const std::size_t size = pso_cache_size();
  // Compares the pointer, the size and the log count together: a cache that built a second record
  // and replaced the first would still give a usable pipeline but fail here. The last line finds
  // the same record by its key alone.
  EXPECT_EQ(pso_get_compute(p), record);
  EXPECT_EQ(pso_cache_size(), size);
  EXPECT_EQ(count_of(log_text(), "Creating new COMP Pipeline"), 1u);
  EXPECT_EQ(pso_cache_find(record->key), record);
}

// One shader and one record serve all the cases; what varies is the texture and the flags of the
// view. The differences in the result therefore come from the view's swizzle or format and not
// from the pipeline.
TEST_F(PipelineTest, SampledViewsSwizzleAndDecodeAsSpecified) {
  Program* p = compute("sample", kSampleCompute);
  PsoRecord* record = pso_get_compute(p);
  ASSERT_NE(record, nullptr);
  const ReflectedBinding& out_binding = only(*record, "Sampled");
  const ReflectedBinding& source = only(*record, "source");
  EXPECT_EQ(source.descriptor_type, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
  EXPECT_EQ(source.count, 1);
  EXPECT_EQ(source.read_only, 1);

  struct Case {
    const char* name;
    int32_t type;
    VkClearColorValue clear;
    int32_t flags;
    float expected[4];
  };
  // 128/255 is exactly representable in an 8-bit channel, so storing it loses nothing. Decoded
  // from sRGB it becomes about 0.216. Alpha is not encoded in sRGB formats, so the sRGB case
  // expects the stored 0.502 in the fourth channel.
  const float stored = 128.0f / 255.0f;
  const float srgb = std::pow((stored + 0.055f) / 1.055f, 2.4f);  // the sRGB decode of the stored byte
  const std::vector<Case> cases = {
      {"r32f shows red everywhere", IMAGE_TYPE_R32F, {{0.25f, 0.0f, 0.0f, 0.0f}}, 0, {0.25f, 0.25f, 0.25f, 0.25f}},
      {"r32f with alpha one", IMAGE_TYPE_R32F, {{0.25f, 0.0f, 0.0f, 0.0f}}, kViewAlphaOne, {0.25f, 0.25f, 0.25f, 1.0f}},
      {"rgba16f identity", IMAGE_TYPE_RGBA16F, {{0.25f, 0.5f, 0.75f, 0.125f}}, 0, {0.25f, 0.5f, 0.75f, 0.125f}},
      {"rgba16f alpha in colour", IMAGE_TYPE_RGBA16F, {{0.25f, 0.5f, 0.75f, 0.125f}}, kViewAlphaToRgb,
       {0.125f, 0.125f, 0.125f, 0.125f}},
      {"rgba8 sRGB view", IMAGE_TYPE_RGBA8, {{stored, stored, stored, stored}}, kViewSrgb, {srgb, srgb, srgb, stored}},
      {"rgba8 plain view", IMAGE_TYPE_RGBA8, {{stored, stored, stored, stored}}, 0, {stored, stored, stored, stored}},
  };
  GpuBuffer* out = buffer("sampled", 16);
  const VkSampler sampler = grdGetVkSampler(kSamplerNearestClamp);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texture* t = texture(c.name, 4, 4, c.type);
    ASSERT_NE(t->id, 0);
    // The last member carries the case's flags, and the same texture id with other flags asks for
    // another view. This is the part of the key that the table varies.
    const TextureViewKey key{0, 1, -1, c.flags};
    const VkImageView view = texture_view_get(t->id, &key);
    ASSERT_NE(view, VK_NULL_HANDLE);
    // New sets are allocated in each round, so no set is rewritten after a command buffer has used
    // it.
    std::vector<VkDescriptorSet> sets;
    ASSERT_TRUE(pso_descriptor_sets_allocate(*record, &sets));
    write_buffer(sets[0], static_cast<uint32_t>(out_binding.binding), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, out);
    VkDescriptorImageInfo image{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = sets[0];
    w.dstBinding = static_cast<uint32_t>(source.binding);
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &image;
    vkUpdateDescriptorSets(GFXAPI::GetDeviceContext().vk_device(), 1, &w, 0, nullptr);

    GpuRecording rec = grdRecordingBegin();
    // The clear gives the texture its content and the transition then brings it to the layout
    // named in the descriptor. Both must be recorded before the dispatch: sampling an image in
    // another layout is a validation error and may return garbage.
    texture_clear_color(rec, t->id, 0, &c.clear);
    texture_record_transition(rec.cmd, *texture_record_find(t->id), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                              VK_ACCESS_SHADER_READ_BIT);
    vkCmdBindPipeline(rec.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, record->compute_pipeline);
    vkCmdBindDescriptorSets(rec.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, record->pipeline_layout, 0, 1, sets.data(), 0,
                            nullptr);
    vkCmdDispatch(rec.cmd, 1, 1, 1);
    grdRecordingEnd(rec);
    float got[4];
    ASSERT_TRUE(gpu_buffer_read(out, 0, sizeof(got), got));
    // The tolerance is about half an 8-bit step (1/255 is roughly 0.0039), so in the plain rgba8
    // view even the neighbouring byte value would fail.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.expected[i], 2e-3) << "channel " << i;
  }
}

// Walks through the reasons for refusing a program: compile error, tessellation, wrong kind and a
// changed framebuffer. Each refusal returns null. The first two are requested twice to show that
// the failure is remembered and logged a single time, although a caller may ask again each frame.
TEST_F(PipelineTest, ProgramsThatCannotBecomePipelinesAreLoggedOnce) {
  Program* broken = compute("broken", "#version 460\nvoid main() { this is not glsl }\n");
  ASSERT_TRUE(broken->invalid);
  EXPECT_EQ(pso_get_compute(broken), nullptr);
  EXPECT_EQ(pso_get_compute(broken), nullptr);
  EXPECT_EQ(count_of(log_text(), "Program <broken> cannot be used for a compute pipeline"), 1u);

  Shader* vs = shaderBuildGenericFromString("tess", kTriangleVertex, kShaderStageVertex, empty_define_map);
  Shader* fs = shaderBuildGenericFromString("tess", kColourFragment, kShaderStageFragment, empty_define_map);
  // The pair takes the evaluation stage first and the control stage second, the reverse of the
  // order in which the GPU runs them.
  TessellationPair pair{shaderBuildGenericFromString("tess", kTessEvaluation, kShaderStageTessEvaluation, empty_define_map),
                        shaderBuildGenericFromString("tess", kTessControl, kShaderStageTessControl, empty_define_map)};
  Program* tess = program_create(vs, fs, &pair, nullptr);
  tess->name = "tess";
  ASSERT_FALSE(tess->invalid);
  Texture* colour = texture("c", 8, 8, IMAGE_TYPE_RGBA8);
  GFXAPI::Framebuffer* fb = framebuffer("fb", {{2, colour}});
  EXPECT_EQ(pso_get_graphics(tess, fb, render_state_default_record(), "tess"), nullptr);
  EXPECT_EQ(pso_get_graphics(tess, fb, render_state_default_record(), "tess"), nullptr);
  EXPECT_EQ(count_of(log_text(), "tessellation stages cannot be built into a pipeline"), 1u);
  // The stage list comes back empty for the same program, so code that builds pipelines can take
  // an empty list as a refusal.
  EXPECT_TRUE(pipeline_stages_build(*tess).empty());

  // A compute program cannot draw, a graphics one cannot dispatch.
  Program* small = compute("small", kSmallCompute);
  EXPECT_EQ(pso_get_graphics(small, fb, render_state_default_record(), "small"), nullptr);
  Program* gfx = graphics("gfx", kTriangleVertex, kColourFragment);
  EXPECT_EQ(pso_get_compute(gfx), nullptr);
  EXPECT_NE(log_text().find("a compute program cannot draw"), std::string::npos);
  EXPECT_NE(log_text().find("it has no compute stage"), std::string::npos);
  // The refusals so far have left no record behind, neither for the broken programs nor for those
  // of the wrong kind.
  EXPECT_EQ(pso_cache_size(), 0u);

  // A dirty framebuffer is refused.
  fbAttach(fb, 3, texture("d", 8, 8, IMAGE_TYPE_RGBA8));
  EXPECT_EQ(pso_get_graphics(gfx, fb, render_state_default_record(), "gfx"), nullptr);
  EXPECT_NE(log_text().find("Framebuffer <fb> changed since it was made current"), std::string::npos);
}

TEST_F(PipelineTest, TooManyResourcesFailTheProgramNotTheProcess) {
  const VkPhysicalDeviceLimits& limits = GFXAPI::GetDeviceContext().device->properties.limits;
  // One more uniform buffer than a stage may have. With a limit of 15 the text declares U0 to U15.
  // Devices with very large limits would need an enormous shader, which the check below turns into
  // a plain failure message.
  const uint32_t n = limits.maxPerStageDescriptorUniformBuffers + 1;
  ASSERT_LT(n, 200u) << "a device with this many uniform buffers needs another test";
  std::string text = "#version 460\nlayout(local_size_x = 1) in;\nlayout(std430) buffer Out { float v[]; } o;\n";
  std::string sum = "0.0";
  for (uint32_t i = 0; i < n; ++i) {
    // Doubled braces are literal braces in a format string. Each block is also read in the sum, so
    // that the compiler cannot drop it as unused and bring the count back under the limit.
    text += fmt::format("layout(std140) uniform U{0} {{ float x; }} u{0};\n", i);
    sum += fmt::format(" + u{0}.x", i);
  }
  text += "void main() { o.v[0] = " + sum + "; }\n";
  Program* p = compute("many", text);
  // The shader itself is valid; the limit is found when the pipeline is requested. Asking twice
  // and finding one creation line and one message shows that the failed attempt is not repeated.
  ASSERT_FALSE(p->invalid);
  EXPECT_EQ(pso_get_compute(p), nullptr);
  EXPECT_EQ(pso_get_compute(p), nullptr);
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, fmt::format("{0} uniform buffers in one stage, the device allows {1}", n,
                                      limits.maxPerStageDescriptorUniformBuffers)),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "Creating new COMP Pipeline"), 1u);
}

TEST_F(PipelineTest, RebuiltStagesGetNewRecordsUnchangedOnesTheOldOne) {
  // Stage ids follow the content, not the name given to the build. That is why the program called
  // "b" finds the record of "a", and why one changed constant is enough to give a new stage, key
  // and pipeline.
  Program* first = compute("a", kSmallCompute);
  PsoRecord* record = pso_get_compute(first);
  ASSERT_NE(record, nullptr);
  // The same text compiles to the same stage id: the old record serves.
  Program* same = compute("b", kSmallCompute);
  EXPECT_EQ(same->compute->id, first->compute->id);
  EXPECT_EQ(pso_get_compute(same), record);
  // A changed text is a new stage: a new key, a new record, its own layout objects.
  std::string changed = kSmallCompute;
  changed.replace(changed.find("+ 1u"), 4, "+ 2u");
  Program* edited = compute("c", changed);
  PsoRecord* other = pso_get_compute(edited);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, record);
  EXPECT_NE(other->key, record->key);
  EXPECT_NE(other->compute_pipeline, record->compute_pipeline);
  EXPECT_EQ(pso_cache_size(), 2u);
  // Three programs were built but just two different stages exist, so there are two shader
  // modules.
  EXPECT_EQ(shader_module_count(), 2u);
}

TEST_F(PipelineTest, RetiredStagesLoseTheirPipelinesWhenTheirFrameSlotComesBack) {
  // A baseline, because programs made elsewhere may still be alive; later checks compare against
  // it and not against zero.
  const std::size_t live_before = program_live_count();
  Program* first = compute("a", kSmallCompute);
  PsoRecord* record = pso_get_compute(first);
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(pso_cache_size(), 1u);
  ASSERT_EQ(shader_module_count(), 1u);
  // The pipeline is in a submitted command buffer that nothing has waited for.
  GpuRecording rec = grdRecordingBegin();
  ASSERT_NE(rec.cmd, VK_NULL_HANDLE);
  vkCmdBindPipeline(rec.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, record->compute_pipeline);
  grdRecordingEnd(rec);

  // A copy runs the same stages: destroying the original releases nothing.
  Program* copy = program_clone(*first);
  program_destroy(first);
  EXPECT_EQ(program_live_count(), live_before + 1);
  EXPECT_EQ(pso_cache_size(), 1u);
  EXPECT_EQ(pso_retired_pending(), 0u);
  EXPECT_EQ(pso_get_compute(copy), record) << "the copy keeps the record";

  // The last user goes: the record, its layout and its module leave the cache at
  // once, and are destroyed only when the current frame slot is entered again.
  program_destroy(copy);
  EXPECT_EQ(program_live_count(), live_before);
  EXPECT_EQ(pso_cache_size(), 0u);
  EXPECT_EQ(shader_module_count(), 0u);
  EXPECT_EQ(pso_retired_pending(), 3u) << "record, layout and module";
  // The objects wait through one full round of frame slots. If there were three slots, two
  // advances would leave all 3 objects pending and the third would destroy them, because entering
  // a slot again means that its earlier work has finished.
  for (uint32_t advance = 1; advance < kFrameSlotCount; ++advance) {
    gputest::advance_frames(1);
    EXPECT_EQ(pso_retired_pending(), 3u) << "still in flight after " << advance << " advances";
  }
  gputest::advance_frames(1);
  EXPECT_EQ(pso_retired_pending(), 0u);

  // The same stages compile again to the same id: the cache makes new objects.
  Program* same = compute("b", kSmallCompute);
  ASSERT_NE(pso_get_compute(same), nullptr);
  EXPECT_EQ(pso_cache_size(), 1u);
  program_destroy(same);

  // A rebuild that replaces the stages retires the old ones' objects.
  write_asset("shaders/r.comp", kSmallCompute);
  Program* again = program_build_compute("shaders/r.comp", empty_define_map);
  ASSERT_NE(pso_get_compute(again), nullptr);
  // Clears out what destroying the previous program retired, so that the count of 3 after the
  // rebuild belongs to the rebuild alone.
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  ASSERT_EQ(pso_retired_pending(), 0u);
  EXPECT_EQ(pso_cache_size(), 1u);

  // The shader text does not mention this define, yet the rebuilt stage counts as new. The cache
  // drops the old record during the reload itself, before anyone asks for the new pipeline; the
  // next request then creates it.
  again->defines["UNUSED_SWITCH"] = "1";
  ASSERT_TRUE(shaderReloadProgram(*again));
  EXPECT_EQ(pso_cache_size(), 0u);
  EXPECT_EQ(pso_retired_pending(), 3u);
  ASSERT_NE(pso_get_compute(again), nullptr);
  EXPECT_EQ(pso_cache_size(), 1u);
  program_destroy(again);
  gputest::advance_frames(static_cast<int>(kFrameSlotCount));
  EXPECT_EQ(pso_retired_pending(), 0u);
  EXPECT_EQ(pso_cache_size(), 0u);
  EXPECT_EQ(program_live_count(), live_before);

  // Null and unknown programs are ignored.
  program_destroy(nullptr);
  // A program on the stack was never registered. program_destroy must recognise that and leave it
  // alone, since deleting it would corrupt memory; it writes a log line instead.
  Program stray;
  program_destroy(&stray);
  EXPECT_NE(log_text().find("is not held by the shader pipeline"), std::string::npos);
}

// Programs sharing stages, each with its record and a pipeline: "fill" (a vertex
// and a fragment stage), a copy of it, "half" (the same vertex stage with a
// fragment stage of its own) and a compute program, destroyed in every order.
// After each destroy the cache keeps exactly the records of the stage
// combinations a live program runs and the modules of the stage ids one runs; what
// it let go of (a record and its layout per combination, a module per stage) is
// released at once and destroyed a frame-slot round later, while the pipelines of
// the live programs stay usable (the validation layer sees them bound).
TEST_F(PipelineTest, SharedStagesKeepTheirPipelinesUntilTheirLastUserGoesInAnyOrder) {
  Texture* colour = texture("c", 8, 8, IMAGE_TYPE_RGBA8);
  GFXAPI::Framebuffer* fb = framebuffer("fb", {{2, colour}});
  const RenderState& state = render_state_default_record();
  std::string half_fragment = kColourFragment;
  // The length 11 is that of "fill.value;" with its semicolon, which tells the expression apart
  // from the block's declaration. The changed text gives a second fragment stage to pair with the
  // same vertex stage.
  half_fragment.replace(half_fragment.find("fill.value;"), 11, "fill.value * 0.5;");
  const std::vector<std::string> names = {"fill", "fill copy", "half", "compute"};
  // The combination and the stages (vertex, fill's fragment, half's fragment,
  // compute) each program runs.
  const std::vector<std::string> combination = {"fill", "fill", "half", "compute"};
  const std::vector<std::set<std::string>> stages = {{"vertex", "fill fragment"},
                                                     {"vertex", "fill fragment"},
                                                     {"vertex", "half fragment"},
                                                     {"compute"}};
  // Must start sorted: std::next_permutation stops after the last arrangement in sorted order, so
  // this start visits all 4! = 24 orders, which the final check confirms.
  std::vector<int> order = {0, 1, 2, 3};
  int orders = 0;
  do {
    const std::string row = "order " + std::to_string(orders++);
    // Built anew in each round, since the previous round destroyed all four. Index 1 is filled by
    // cloning index 0, so that it shares stages by cloning and not by compiling the same text
    // again.
    std::vector<Program*> programs = {graphics("fill", kTriangleVertex, kColourFragment), nullptr,
                                      graphics("half", kTriangleVertex, half_fragment), compute("compute", kSmallCompute)};
    programs[1] = program_clone(*programs[0]);
    std::vector<PsoRecord*> records(programs.size());
    std::vector<VkPipeline> pipelines(programs.size());
    for (std::size_t i = 0; i < programs.size(); ++i) {
      const bool graphic = combination[i] != "compute";
      records[i] = graphic ? pso_get_graphics(programs[i], fb, state, names[i]) : pso_get_compute(programs[i]);
      ASSERT_NE(records[i], nullptr) << row << ", " << names[i];
      // pso_get_graphics returns a record without building its variants, so the triangle pipeline
      // has to be made explicitly. A compute record already has its pipeline. For the copy this
      // call finds the pipeline that index 0 made.
      if (graphic) {
        ASSERT_TRUE(graphics_pipeline_create(*records[i], kPsoVariantTriangles, *programs[i], state,
                                             pso_attachments_from_framebuffer(fb)));
      }
      pipelines[i] = graphic ? records[i]->graphics_pipelines[kPsoVariantTriangles] : records[i]->compute_pipeline;
      ASSERT_NE(pipelines[i], VK_NULL_HANDLE);
    }
    ASSERT_EQ(records[1], records[0]) << "the copy runs the same stages";
    // Three combinations (fill, half, compute) and four stages (the shared vertex stage, two
    // fragment stages, one compute stage) for four programs.
    ASSERT_EQ(pso_cache_size(), 3u);
    ASSERT_EQ(shader_module_count(), 4u);

    std::set<int> live = {0, 1, 2, 3};
    // This and the next helper derive the expected state from the live set, which they capture by
    // reference. Called before and after the erase, they give the number of combinations and
    // stages that lost their last user.
    auto live_combinations = [&] {
      std::set<std::string> out;
      for (int i : live) out.insert(combination[i]);
      return out;
    };
    auto live_stages = [&] {
      std::set<std::string> out;
      for (int i : live) out.insert(stages[i].begin(), stages[i].end());
      return out;
    };
    for (int index : order) {
      const std::string where = row + ", " + names[index] + " destroyed";
      const std::size_t combinations_before = live_combinations().size();
      const std::size_t stages_before = live_stages().size();
      live.erase(index);
      program_destroy(programs[index]);
      const std::size_t combinations_gone = combinations_before - live_combinations().size();
      const std::size_t stages_gone = stages_before - live_stages().size();
      EXPECT_EQ(pso_cache_size(), live_combinations().size()) << where;
      EXPECT_EQ(shader_module_count(), live_stages().size()) << where;
      // A lost combination retires a record and a layout, a lost stage one module. In the order 0,
      // 1, 2, 3 the counts are 0 while the copy lives, then 2 + 1 = 3 as the vertex stage stays
      // with half, then 2 + 2 = 4, then 2 + 1 = 3.
      EXPECT_EQ(pso_retired_pending(), 2 * combinations_gone + stages_gone) << where << ": records, layouts, modules";
      for (int i : live) {
        EXPECT_EQ(pso_cache_find(records[i]->key), records[i]) << where << ", " << names[i] << " keeps its record";
      }
      // Draining the retired objects after each destroy lets the next count start from zero, and
      // makes sure that they are really gone before the remaining pipelines are bound.
      gputest::advance_frames(static_cast<int>(kFrameSlotCount));
      EXPECT_EQ(pso_retired_pending(), 0u) << where;
      if (!live.empty()) {
        GpuRecording rec = grdRecordingBegin();
        ASSERT_NE(rec.cmd, VK_NULL_HANDLE);
        // Nothing is drawn; binding is enough for the validation layer to notice a handle that was
        // destroyed too early.
        for (int i : live) {
          vkCmdBindPipeline(rec.cmd,
                            combination[i] == "compute" ? VK_PIPELINE_BIND_POINT_COMPUTE
                                                        : VK_PIPELINE_BIND_POINT_GRAPHICS,
                            pipelines[i]);
        }
        grdRecordingEnd(rec);
      }
    }
    EXPECT_EQ(pso_cache_size(), 0u) << row;
    EXPECT_EQ(shader_module_count(), 0u) << row;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 24);
}

// A rebuild that replaces a program's stages releases only what no live program
// runs any more: not the stages a copy still runs (they go with the copy), not a
// stage the rebuild compiled to the same id (a file saved unchanged keeps
// everything, a changed fragment file keeps the vertex stage's module).
TEST_F(PipelineTest, ARebuildReleasesOnlyWhatNoProgramRuns) {
  Texture* colour = texture("c", 8, 8, IMAGE_TYPE_RGBA8);
  GFXAPI::Framebuffer* fb = framebuffer("fb", {{2, colour}});
  const RenderState& state = render_state_default_record();
  std::string half_fragment = kColourFragment;
  half_fragment.replace(half_fragment.find("fill.value;"), 11, "fill.value * 0.5;");
  struct Case {
    const char* name;
    bool copy;                    // a copy of the program runs its stages
    const char* define;           // set before the rebuild (changes every stage); null for none
    const char* fragment;         // the fragment file's text for the rebuild
    std::size_t released;         // pso_retired_pending after the rebuild
    std::size_t released_by_copy;  // after the copy's destroy
  };
  // The numbers add up from a record, a layout and the modules no longer run. A define changes
  // both stages: 2 + 2 = 4. A new fragment file leaves the vertex module in use: 2 + 1 = 3. With a
  // copy the same amount is released later, when the copy is destroyed.
  const Case cases[] = {
      {"a define changes both stages; a copy runs the old ones", true, "SWITCH", kColourFragment, 0, 4},
      {"a define changes both stages; no copy", false, "SWITCH", kColourFragment, 4, 0},
      {"the fragment file changes; the vertex stage compiles to its old id", false, nullptr, half_fragment.c_str(), 3,
       0},
      {"the fragment file changes; a copy runs the old fragment", true, nullptr, half_fragment.c_str(), 0, 3},
      {"the files are saved unchanged", false, nullptr, kColourFragment, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are written again for each case, because the previous one may have left the
    // changed fragment text behind.
    write_asset("shaders/tri.vert", kTriangleVertex);
    write_asset("shaders/fill.frag", kColourFragment);
    Program* p = program_build_vs_fs("shaders/tri.vert", "shaders/fill.frag", empty_define_map);
    ASSERT_EQ(p->invalid, 0);
    Program* copy = c.copy ? program_clone(*p) : nullptr;
    PsoRecord* old_record = pso_get_graphics(p, fb, state, "fill");
    ASSERT_NE(old_record, nullptr);
    ASSERT_TRUE(
        graphics_pipeline_create(*old_record, kPsoVariantTriangles, *p, state, pso_attachments_from_framebuffer(fb)));
    const uint64_t old_key = old_record->key;
    const int32_t old_vertex = p->vertex->id;
    ASSERT_EQ(shader_module_count(), 2u);

    if (c.define) p->defines[c.define] = "1";
    write_asset("shaders/fill.frag", c.fragment);
    ASSERT_TRUE(shaderReloadProgram(*p));
    EXPECT_EQ(p->vertex->id == old_vertex, c.define == nullptr) << "a define reaches every stage";
    EXPECT_EQ(pso_retired_pending(), c.released);
    // If nothing was released, the old record must still be found under its old key, either
    // because a copy runs it or because the stages came out the same. This is checked before the
    // next request, which may add a new record.
    const bool kept = c.released == 0;
    EXPECT_EQ(pso_cache_find(old_key), kept ? old_record : nullptr);
    EXPECT_EQ(pso_cache_size(), kept ? 1u : 0u);
    PsoRecord* new_record = pso_get_graphics(p, fb, state, "fill");
    ASSERT_NE(new_record, nullptr);
    // The fragment texts are compared by content. A case with a copy keeps the old record in the
    // cache, yet the rebuilt program must get another one, since its stages have changed.
    EXPECT_EQ(new_record == old_record, c.define == nullptr && c.fragment == std::string(kColourFragment))
        << "only the same stages find the old record";
    if (copy) {
      EXPECT_EQ(pso_get_graphics(copy, fb, state, "fill"), old_record) << "the copy still runs the old stages";
      program_destroy(copy);
      // No frame has advanced since the reload, so both releases are still pending and their
      // counts add up.
      EXPECT_EQ(pso_retired_pending(), c.released + c.released_by_copy);
      EXPECT_EQ(pso_cache_find(old_key), nullptr);
    }
    gputest::advance_frames(static_cast<int>(kFrameSlotCount));
    EXPECT_EQ(pso_retired_pending(), 0u);
    program_destroy(p);
    gputest::advance_frames(static_cast<int>(kFrameSlotCount));
    EXPECT_EQ(pso_cache_size(), 0u);
    EXPECT_EQ(shader_module_count(), 0u);
  }
}

// ----- graphics

TEST_F(PipelineTest, GraphicsRecordsAreCachedByStateAndAttachmentFormats) {
  Program* p = graphics("fill", kTriangleVertex, kColourFragment);
  ASSERT_FALSE(p->invalid);
  Texture* rgba8 = texture("rgba8", 16, 16, IMAGE_TYPE_RGBA8);
  Texture* rgba16 = texture("rgba16f", 16, 16, IMAGE_TYPE_RGBA16F);
  // Same format as the first texture but another size. Its framebuffer finds the same record,
  // because sizes are not part of the key.
  Texture* rgba8b = texture("rgba8b", 32, 32, IMAGE_TYPE_RGBA8);
  GFXAPI::Framebuffer* fb8 = framebuffer("fb8", {{2, rgba8}});
  GFXAPI::Framebuffer* fb16 = framebuffer("fb16", {{2, rgba16}});
  GFXAPI::Framebuffer* fb8b = framebuffer("fb8b", {{2, rgba8b}});
  const RenderState& state = render_state_default_record();

  // The helper bound two other framebuffers after this one. The request still succeeds, so a
  // framebuffer need not be the current one, just unchanged since it was bound.
  PsoRecord* a = pso_get_graphics(p, fb8, state, "fill");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kind, kPsoKindGraphics);
  EXPECT_EQ(a->name, "fill");
  EXPECT_EQ(a->key, pso_key_hash(*p, kPsoKindGraphics, &state, fb8));
  // The size printed is the one before insertion: 0 for this record and 1 for the next.
  EXPECT_EQ(count_of(log_text(), fmt::format("Creating new GFX Pipeline for hash {0:x}. Cache size: 0", a->key)), 1u);
  // Same program, state and formats: the cached record, nothing logged.
  EXPECT_EQ(pso_get_graphics(p, fb8, state, "fill"), a);
  EXPECT_EQ(pso_get_graphics(p, fb8b, state, "fill"), a);
  EXPECT_EQ(count_of(log_text(), "Creating new GFX Pipeline"), 1u);
  // Another colour format: another record.
  PsoRecord* b = pso_get_graphics(p, fb16, state, "fill");
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_NE(b->key, a->key);
  EXPECT_EQ(count_of(log_text(), "Creating new GFX Pipeline"), 2u);
  EXPECT_NE(log_text().find(fmt::format("Creating new GFX Pipeline for hash {0:x}. Cache size: 1", b->key)),
            std::string::npos);
  // Another state: another record, sharing the layouts of the program.
  RenderState blend = state;
  blend.blend_op = kBlendAdd;
  PsoRecord* c = pso_get_graphics(p, fb8, blend, "fill");
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, a);
  // Layouts depend on the program's stages and not on state or formats, so records share the
  // handles. Code that retires a record must not assume that its layout belongs to it alone. The
  // two "Processing Shader" lines are one per stage, in spite of three records.
  EXPECT_EQ(c->pipeline_layout, a->pipeline_layout);
  EXPECT_EQ(c->set_layouts, a->set_layouts);
  EXPECT_EQ(pso_cache_size(), 3u);
  EXPECT_EQ(count_of(log_text(), "  Processing Shader <"), 2u) << "layouts are built once per program";

  // Vertex stage without resources: set 0 is empty, set 1 holds the fragment's block.
  ASSERT_EQ(a->set_layouts.size(), 2u);
  EXPECT_TRUE(p->vertex->output.uniform_buffer_resources.empty());
  const ReflectedBinding& fill = only(*a, "Colour");
  EXPECT_EQ(fill.set, 1);
  EXPECT_EQ(fill.binding, p->fragment->output.uniform_buffer_resources.at("Colour").binding);
  EXPECT_EQ(a->reflected_names.size(), 1u);
}

TEST_F(PipelineTest, TriangleDrawnIntoAColourAttachmentWithDynamicRendering) {
  Program* p = graphics("fill", kTriangleVertex, kColourFragment);
  Texture* colour = texture("target", 16, 8, IMAGE_TYPE_RGBA8);
  Texture* depth = texture("depth", 16, 8, IMAGE_TYPE_DEPTH32F_TARGET);
  GFXAPI::Framebuffer* fb = framebuffer("target", {{0, depth}, {2, colour}});
  RenderState state;
  render_state_default(&state);
  // With culling off, the triangle's winding and the flipped viewport used below cannot make it
  // disappear.
  state.cull_mode = kCullNone;
  PsoRecord* record = pso_get_graphics(p, fb, state, "fill");
  ASSERT_NE(record, nullptr);
  const PsoAttachments attachments = pso_attachments_from_framebuffer(fb);
  EXPECT_EQ(attachments.colour_count, 1u);
  EXPECT_EQ(attachments.depth_attachment, depth);
  ASSERT_TRUE(graphics_pipeline_create(*record, kPsoVariantTriangles, *p, state, attachments));
  const VkPipeline triangles = record->graphics_pipelines[kPsoVariantTriangles];
  EXPECT_NE(triangles, VK_NULL_HANDLE);
  // A second call with the same variant succeeds and leaves the handle as it was. Variants are
  // independent: points get a pipeline of their own, while lines stay null because nobody asked
  // for them.
  EXPECT_TRUE(graphics_pipeline_create(*record, kPsoVariantTriangles, *p, state, attachments));
  EXPECT_EQ(record->graphics_pipelines[kPsoVariantTriangles], triangles) << "made once";
  ASSERT_TRUE(graphics_pipeline_create(*record, kPsoVariantPoints, *p, state, attachments));
  EXPECT_NE(record->graphics_pipelines[kPsoVariantPoints], triangles);
  EXPECT_EQ(record->graphics_pipelines[kPsoVariantLines], VK_NULL_HANDLE);

  GpuBuffer* fill = buffer("fill", 16);
  const float value[4] = {1.0f, 0.0f, 1.0f, 1.0f};
  gpu_buffer_write(fill, 0, sizeof(value), value);
  std::vector<VkDescriptorSet> sets;
  ASSERT_TRUE(pso_descriptor_sets_allocate(*record, &sets));
  ASSERT_EQ(sets.size(), 2u);
  // The block is in set 1. Set 0 is empty and has nothing to write, but it is still allocated and
  // bound so that the set numbers match the pipeline layout.
  write_buffer(sets[1], static_cast<uint32_t>(only(*record, "Colour").binding), VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, fill);

  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  const TextureViewKey colour_key{0, 1, 0, kViewStorage};
  const TextureViewKey depth_key{0, 1, -1, kViewStorage};
  VkRenderingAttachmentInfo colour_info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  colour_info.imageView = texture_view_get(colour->id, &colour_key);
  colour_info.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // The clear value stays zero, so a pixel the triangle missed would read as 0, 0, 0, 0 and not as
  // the expected colour.
  colour_info.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  colour_info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingAttachmentInfo depth_info{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  depth_info.imageView = texture_view_get(depth->id, &depth_key);
  depth_info.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  depth_info.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  depth_info.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  // Cleared to the far value, so the triangle's 0.5 can be told apart from a depth that was not
  // written.
  depth_info.clearValue.depthStencil = {1.0f, 0};
  VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
  rendering.renderArea = {{0, 0}, {16, 8}};
  rendering.layerCount = 1;
  rendering.colorAttachmentCount = 1;
  rendering.pColorAttachments = &colour_info;
  rendering.pDepthAttachment = &depth_info;

  GpuRecording rec = grdRecordingBegin();
  // The images must be in the layouts named by the attachment infos before rendering begins, as
  // dynamic rendering does not change layouts. The depth access has read as well as write, because
  // the depth test reads the stored value.
  texture_record_transition(rec.cmd, *texture_record_find(colour->id), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                            VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
  texture_record_transition(rec.cmd, *texture_record_find(depth->id), VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                            VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
  vkCmdBeginRendering(rec.cmd, &rendering);
  vkCmdBindPipeline(rec.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, triangles);
  // Starting at y = 8 with height -8 flips the image vertically: clip y of -1 lands on row edge 8
  // and +1 on row edge 0. The area covered is still the full 16 by 8 target.
  const VkViewport viewport{0.0f, 8.0f, 16.0f, -8.0f, 0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, {16, 8}};
  vkCmdSetViewport(rec.cmd, 0, 1, &viewport);
  vkCmdSetScissor(rec.cmd, 0, 1, &scissor);
  // One variant serves several topologies, so the exact topology is set in the command buffer, as
  // are viewport and scissor. The polygon mode is set just where the device supports it as dynamic
  // state.
  vkCmdSetPrimitiveTopology(rec.cmd, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  if (pso_device_caps().polygon_mode_dynamic) {
    ctx.cmd_set_polygon_mode(rec.cmd, VK_POLYGON_MODE_FILL);
  }
  vkCmdBindDescriptorSets(rec.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, record->pipeline_layout, 0, 2, sets.data(), 0,
                          nullptr);
  vkCmdDraw(rec.cmd, 3, 1, 0, 0);
  vkCmdEndRendering(rec.cmd);
  std::vector<uint8_t> pixels;
  // The reads use the same open recording and come after vkCmdEndRendering, since Vulkan does not
  // allow image copies inside a rendering scope.
  ASSERT_TRUE(texture_read_level(rec, colour->id, 0, 0, &pixels));
  std::vector<uint8_t> depths;
  ASSERT_TRUE(texture_read_level(rec, depth->id, 0, 0, &depths));
  grdRecordingEnd(rec);
  // The triangle covers the whole target.
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    EXPECT_EQ(pixels[i + 0], 255) << i / 4;
    EXPECT_EQ(pixels[i + 1], 0) << i / 4;
    EXPECT_EQ(pixels[i + 2], 255) << i / 4;
    EXPECT_EQ(pixels[i + 3], 255) << i / 4;
  }
  for (std::size_t i = 0; i < depths.size(); i += 4) {
    float d;
    // Copying the bytes into a float avoids reading them through a pointer of the wrong type. Clip
    // z 0.5 divided by w 1, in a viewport depth range of 0 to 1, gives 0.5.
    std::memcpy(&d, &depths[i], 4);
    EXPECT_FLOAT_EQ(d, 0.5f) << i / 4;
  }
}

TEST_F(PipelineTest, StatesOutsideTheirTablesAndUnusableAttachmentsFailTheVariant) {
  Program* p = graphics("fill", kTriangleVertex, kColourFragment);
  Texture* colour = texture("c", 8, 8, IMAGE_TYPE_RGBA8);
  GFXAPI::Framebuffer* fb = framebuffer("fb", {{2, colour}});
  struct Case {
    const char* what;
    // Lambdas without captures convert to a plain function pointer, so a table row can carry its
    // own change to the default state.
    void (*change)(RenderState&);
    const char* message;
  };
  const std::vector<Case> cases = {
      {"cull", [](RenderState& s) { s.cull_mode = 7; }, "render state cull mode 7 is outside its table"},
      {"depth", [](RenderState& s) { s.depth_compare = -1; }, "render state depth compare -1 is outside its table"},
      {"blend", [](RenderState& s) { s.blend_op = 6; }, "render state blend operation 6 is outside its table"},
      {"factor", [](RenderState& s) { s.blend_dst = 4; }, "blend destination factor 4 is outside its table"},
      {"stencil", [](RenderState& s) { s.stencil_pass_op = 8; }, "stencil pass operation 8 is outside its table"},
  };
  for (const Case& c : cases) {
    RenderState state;
    render_state_default(&state);
    c.change(state);
    // The record is created even for a bad state, since the key hashes the bytes without judging
    // them. The values are checked when a variant is built, which fails, keeps a null handle and
    // logs its message once over two attempts.
    PsoRecord* record = pso_get_graphics(p, fb, state, c.what);
    ASSERT_NE(record, nullptr) << c.what;
    const PsoAttachments attachments = pso_attachments_from_framebuffer(fb);
    EXPECT_FALSE(graphics_pipeline_create(*record, kPsoVariantTriangles, *p, state, attachments)) << c.what;
    EXPECT_FALSE(graphics_pipeline_create(*record, kPsoVariantTriangles, *p, state, attachments)) << c.what;
    EXPECT_EQ(count_of(log_text(), c.message), 1u) << c.what << "\n" << log_text();
    EXPECT_EQ(record->graphics_pipelines[kPsoVariantTriangles], VK_NULL_HANDLE);
  }

  // A depth texture in a colour slot cannot be a colour attachment.
  Texture* depth = texture("wrong", 8, 8, IMAGE_TYPE_DEPTH32F_TARGET);
  // Slot 2 is a colour slot, so the format is wrong for its use and not in itself. Here too the
  // record exists and it is the variant that fails.
  GFXAPI::Framebuffer* wrong = framebuffer("wrong", {{2, depth}});
  PsoRecord* record = pso_get_graphics(p, wrong, render_state_default_record(), "wrong");
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(graphics_pipeline_create(*record, kPsoVariantTriangles, *p, render_state_default_record(),
                                        pso_attachments_from_framebuffer(wrong)));
  EXPECT_NE(log_text().find("texture <wrong> cannot be a colour attachment"), std::string::npos);
}

TEST_F(PipelineTest, EveryStateFlagBuildsAValidPipeline) {
  Program* p = graphics("fill", kTriangleVertex, kColourFragment);
  Texture* colour = texture("c", 8, 8, IMAGE_TYPE_RGBA16F);
  Texture* integer = texture("i", 8, 8, IMAGE_TYPE_R32UI);
  Texture* ds = texture("ds", 8, 8, IMAGE_TYPE_DEPTH32F_STENCIL8);
  // The integer target is there on purpose: Vulkan does not allow blending on integer formats, so
  // the blend cases succeed without validation errors just if blending is left off for that
  // attachment. The combined depth-stencil texture lets the stencil cases have something to act
  // on.
  GFXAPI::Framebuffer* fb = framebuffer("fb", {{0, ds}, {2, colour}, {3, integer}});
  struct Case {
    const char* what;
    void (*change)(RenderState&);
  };
  const std::vector<Case> cases = {
      {"defaults", [](RenderState&) {}},
      {"blend add", [](RenderState& s) { s.blend_op = kBlendAdd; s.blend_src = kBlendSrcColor; s.blend_dst = kBlendOneMinusSrcColor; }},
      {"blend max", [](RenderState& s) { s.blend_op = kBlendMax; }},
      {"stencil", [](RenderState& s) { s.stencil_test = 1; s.stencil_pass_op = kStencilReplace; s.stencil_reference = 3; }},
      {"stencil state", [](RenderState& s) { s.stencil_state = 1; s.stencil_compare = kCompareEqual; }},
      {"depth -1..1", [](RenderState& s) { s.depth_range = 1; }},
      {"depth clamp", [](RenderState& s) { s.depth_clamp = 1; s.cull_mode = kCullFront; }},
      {"conservative", [](RenderState& s) { s.conservative = 1; }},
      {"no writes", [](RenderState& s) { s.colour_write = 0; s.depth_write = 0; s.depth_test = 0; }},
      {"shading rate", [](RenderState& s) { s.shading_rate = 1; }},
  };
  for (const Case& c : cases) {
    RenderState state;
    render_state_default(&state);
    c.change(state);
    PsoRecord* record = pso_get_graphics(p, fb, state, c.what);
    ASSERT_NE(record, nullptr) << c.what;
    const PsoAttachments attachments = pso_attachments_from_framebuffer(fb);
    // Builds each variant for each state, so a state that is invalid with lines or points but fine
    // with triangles is also found. Invalid create infos that the driver accepts are caught by the
    // error count in TearDown.
    for (int32_t variant = 0; variant < kPsoVariantCount; ++variant) {
      EXPECT_TRUE(graphics_pipeline_create(*record, variant, *p, state, attachments)) << c.what << " " << variant;
    }
  }
  // The states differ in at least one byte, so each has its own record; two cases with the same
  // key would make this number too small. The log check then rules out errors that were reported
  // while the call still returned true.
  EXPECT_EQ(pso_cache_size(), cases.size());
  EXPECT_EQ(log_text().find(KLOG_COLOR_RED), std::string::npos) << log_text();
}

}  // namespace
