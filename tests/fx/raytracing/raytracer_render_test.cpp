// The raytracer node on the device: a G-buffer of a mirror plane under a cube
// (computed on the CPU and uploaded), the cube in the real partition, then the
// node's Deferred pass. The reflections it resolves (legacy path: the "Raytrace"
// target; compute path: the hit and shaded-reflection images) are checked against
// a CPU ray cast of the same scene: the cube's mirror image must appear exactly
// where the reflected rays meet the cube (pixels whose reflected ray passes within
// 0.03 units of the cube's faces' edges, 3 % of its size, are left out), in the
// cube's colour (each channel within 0.02, the rgba16f targets' step), and lit by a
// point or spot light as the deferred pass lights a surface. Also: "enabled" off only
// clears, a partition without surfaces resolves the cleared targets, the node's
// factory, parameters and variants.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/image/image_type.h"
#include "engine/api/render_state.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/partition_build.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/camera.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "engine/renderer/deferred_test_env.h"
#include "fx/raytracing/raytracer_render.h"
#include "fx/raytracing/raytracer_setup.h"
#include "fx/raytracing/raytracerfx.h"
#include "support/real_partition.h"
#include "system/half_float.h"

namespace raytracer_render_test {

namespace {

using namespace RaytracerParam;

constexpr int kW = 128;
constexpr int kH = 72;
constexpr uint16_t kCubeDraw = 1;   // realpart::submit gives the cube draw record 1
constexpr uint16_t kPlaneDraw = 2;
constexpr float kCubeCentre[3] = {0.0f, 1.2f, 0.0f};
constexpr float kCubeEmissive[3] = {1.0f, 0.4f, 0.1f};
constexpr float kFarCubeCentre[3] = {-6.0f, -4.0f, 9.0f};
// Colour tolerance of the rgba16f targets.
constexpr float kTolerance = 0.02f;

struct V3 {
  float x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
V3 normalize(V3 a) { return a * (1.0f / std::sqrt(dot(a, a))); }

// The camera: at eye, looking at target, left-handed (x right, y up, z forward).
struct View {
  V3 eye{0.0f, 2.0f, -4.0f};
  V3 right, up, forward;
  float tan_half = std::tan(30.0f * 3.14159265f / 180.0f);
  float aspect = static_cast<float>(kW) / static_cast<float>(kH);
  float near_plane = 0.1f;
  float far_plane = 100.0f;
  View() {
    forward = normalize(V3{0.0f, 0.6f, 0.0f} - eye);
    right = normalize(cross(V3{0.0f, 1.0f, 0.0f}, forward));
    up = cross(forward, right);
  }
  // The ray through the pixel centre (unit direction) and the view-axis z per unit length.
  V3 ray(int x, int y, float* z_per_t) const {
    const float nx = (static_cast<float>(x) + 0.5f) / kW * 2.0f - 1.0f;
    const float ny = 1.0f - (static_cast<float>(y) + 0.5f) / kH * 2.0f;
    const V3 d = right * (nx * tan_half * aspect) + up * (ny * tan_half) + forward;
    const float len = std::sqrt(dot(d, d));
    *z_per_t = 1.0f / len;
    return d * (1.0f / len);
  }
  // z_ndc of a view-axis distance, as the G-buffer stores it.
  float depth(float z) const {
    const float n = near_plane, f = far_plane;
    return ((f + n) - 2.0f * n * f / z) / (f - n);
  }
  void to_camera(Camera* camera) const {
    camera->fov = 60.0f;
    camera->aspect = aspect;
    camera->near_plane = near_plane;
    camera->far_plane = far_plane;
    camera->position = vec3{eye.x, eye.y, eye.z};
    Matrix& w = camera->world;
    // Row-major: the axes are the columns, the eye the translation column.
    const V3 axes[3] = {right, up, forward};
    const float e[3] = {eye.x, eye.y, eye.z};
    for (int c = 0; c < 3; ++c) {
      w.m[0 * 4 + c] = axes[c].x;
      w.m[1 * 4 + c] = axes[c].y;
      w.m[2 * 4 + c] = axes[c].z;
      w.m[c * 4 + 3] = e[c];
    }
    w.m[12] = w.m[13] = w.m[14] = 0.0f;
    w.m[15] = 1.0f;
    matrix_inverse_affine(w, camera->view);
    camera_projection_update(camera);
  }
};

// Distance to an axis-aligned box along a unit ray, or nothing.
std::optional<float> box_hit(V3 o, V3 d, V3 lo, V3 hi, V3* normal) {
  float enter = 0.0f, leave = 1e30f;
  int axis = -1;
  float sign = 0.0f;
  const float os[3] = {o.x, o.y, o.z}, ds[3] = {d.x, d.y, d.z}, los[3] = {lo.x, lo.y, lo.z}, his[3] = {hi.x, hi.y, hi.z};
  for (int k = 0; k < 3; ++k) {
    if (std::fabs(ds[k]) < 1e-12f) {
      if (os[k] < los[k] || os[k] > his[k]) return std::nullopt;
      continue;
    }
    float t0 = (los[k] - os[k]) / ds[k], t1 = (his[k] - os[k]) / ds[k];
    float s = -1.0f;
    if (t0 > t1) {
      std::swap(t0, t1);
      s = 1.0f;
    }
    if (t0 > enter) {
      enter = t0;
      axis = k;
      sign = s;
    }
    leave = std::min(leave, t1);
  }
  if (enter > leave || axis < 0) return std::nullopt;
  if (normal) {
    float n[3] = {0, 0, 0};
    n[axis] = sign;
    *normal = {n[0], n[1], n[2]};
  }
  return enter;
}

V3 cube_lo(float grow) { return {kCubeCentre[0] - 0.5f - grow, kCubeCentre[1] - 0.5f - grow, kCubeCentre[2] - 0.5f - grow}; }
V3 cube_hi(float grow) { return {kCubeCentre[0] + 0.5f + grow, kCubeCentre[1] + 0.5f + grow, kCubeCentre[2] + 0.5f + grow}; }

// What a pixel shows in the CPU G-buffer, and where its reflection goes.
struct PixelTruth {
  enum Kind { Background, Cube, Plane } kind = Background;
  float depth = 1.0f;
  V3 normal{0, 0, 1};
  V3 position{};
  // Plane pixels: 1 when the reflected ray meets the cube, 0 when it misses it,
  // -1 when it grazes an edge (left out of the comparisons).
  int mirror = 0;
};

PixelTruth truth(const View& view, int x, int y) {
  PixelTruth p;
  float z_per_t = 1.0f;
  const V3 d = view.ray(x, y, &z_per_t);
  V3 n{};
  const std::optional<float> cube = box_hit(view.eye, d, cube_lo(0.0f), cube_hi(0.0f), &n);
  const float plane_t = d.y < 0.0f ? -view.eye.y / d.y : 1e30f;
  if (cube && *cube < plane_t) {
    p.kind = PixelTruth::Cube;
    p.normal = n;
    p.depth = view.depth(*cube * z_per_t);
    return p;
  }
  if (plane_t > 50.0f) return p;
  p.kind = PixelTruth::Plane;
  p.position = view.eye + d * plane_t;
  p.normal = {0, 1, 0};
  p.depth = view.depth(plane_t * z_per_t);
  const V3 r = {d.x, -d.y, d.z};
  const V3 o = p.position + V3{0, 1e-4f, 0};
  const bool inner = box_hit(o, r, cube_lo(-0.03f), cube_hi(-0.03f), nullptr).has_value();
  const bool outer = box_hit(o, r, cube_lo(0.03f), cube_hi(0.03f), nullptr).has_value();
  p.mirror = inner == outer ? (inner ? 1 : 0) : -1;
  return p;
}

uint32_t pack_normal(V3 n) {
  const float s = std::fabs(n.x) + std::fabs(n.y) + std::fabs(n.z);
  n = n * (1.0f / s);
  float ex = n.x, ey = n.y;
  if (n.z < 0.0f) {
    ex = (1.0f - std::fabs(n.y)) * (n.x >= 0.0f ? 1.0f : -1.0f);
    ey = (1.0f - std::fabs(n.x)) * (n.y >= 0.0f ? 1.0f : -1.0f);
  }
  auto snorm = [](float v) { return static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f)))); };
  return snorm(ex) | (snorm(ey) << 16);
}

class RaytracerRenderTest : public DeferredPassTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    set_up_deferred("raytracer", kW, kH);
    ASSERT_TRUE(testenv::copy_material_shaders(asset("")));
    ASSERT_GT(materials_create_builtin_roots(), 0);
    raytracer_ = static_cast<raytracerfx*>(raytracerfx_create("Raytracer"));
    ASSERT_NE(raytracer_, nullptr) << log_text();
    raytracer_->ConfigurationLoaded();
    partition_ = raytracer_->partition;
    ASSERT_NE(partition_, nullptr);
    frame_raytracer_set(raytracer_);
    cube_ = realpart::make_cube();
    ASSERT_NE(cube_, nullptr);
    object_ = object_create(cube_);

    std::vector<MaterialPropertiesEntry> entries(512);
    MaterialPropertiesEntry& cube = entries[kCubeDraw];
    std::copy(std::begin(kCubeEmissive), std::end(kCubeEmissive), cube.emissive);
    cube.emissive_factor = 1.0f;
    MaterialPropertiesEntry& plane = entries[kPlaneDraw];
    plane.diffuse[0] = plane.diffuse[1] = plane.diffuse[2] = 1.0f;
    plane.metalness = 1.0f;
    plane.flags = 0x1;  // reflective
    GpuBuffer* table = storage("MaterialPropertiesData", entries.size() * sizeof(MaterialPropertiesEntry));
    gpu_buffer_write(table, 0, entries.size() * sizeof(MaterialPropertiesEntry), entries.data());
    realpart::bind_frame_tables(table, storage("LightProperties", 16 * 736));
    view_.to_camera(&camera_);
  }
  void TearDown() override {
    gputest::wait_idle();
    frame_raytracer_set(nullptr);
    delete raytracer_;
    object_destroy_after_frame(object_, cube_);
    // The object goes with these frames, before the modules it used are reset.
    gputest::advance_frames(static_cast<int>(kFrameSlotCount));
    tear_down_deferred();
    RenderTest::TearDown();
  }

  // A frame of the deferred context: the CPU G-buffer uploaded, the partition
  // filled with the cube (or left empty) and built.
  // far_cube: a second cube under the plane, where no reflected ray goes, so that
  // the scene box is large and mostly empty around the first one.
  void frame(bool with_cube, bool far_cube = false) {
    DeferredContext& c = *context_;
    ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
    fbPop();
    upload_gbuffer(c);
    raytracer_partition_frame_reset();
    if (with_cube) realpart::submit(partition_, object_, kCubeCentre);
    if (far_cube) realpart::submit(partition_, object_, kFarCubeCentre);
    PartitionBuildSettings settings;
    settings.count_material = findRootMaterial("raytrace_partitioning_count");
    settings.insert_material = findRootMaterial("raytrace_partitioning");
    partition_build(partition_, settings);
    gputest::wait_idle();
  }

  void upload_gbuffer(DeferredContext& c) {
    CpuImagePtr albedo = imgCreate(kW, kH, IMAGE_TYPE_RGBA16F);
    CpuImagePtr normal = imgCreate(kW, kH, IMAGE_TYPE_R32UI);
    CpuImagePtr tags = imgCreate(kW, kH, IMAGE_TYPE_RGBA32UI);
    std::vector<float> depth(static_cast<std::size_t>(kW * kH) * 4, 1.0f);
    auto* a = reinterpret_cast<uint16_t*>(albedo->pixels);
    auto* n = reinterpret_cast<uint32_t*>(normal->pixels);
    auto* t = reinterpret_cast<uint32_t*>(tags->pixels);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const PixelTruth p = truth(view_, x, y);
        const std::size_t i = static_cast<std::size_t>(y * kW + x);
        const bool plane = p.kind == PixelTruth::Plane;
        const bool drawn = p.kind != PixelTruth::Background;
        for (int k = 0; k < 4; ++k) a[i * 4 + k] = float_to_half(plane ? 1.0f : 0.0f);
        n[i] = pack_normal(p.normal);
        t[i * 4 + 0] = plane ? 65535 : 0;
        t[i * 4 + 1] = 0;
        t[i * 4 + 2] = 1;
        t[i * 4 + 3] = drawn ? (plane ? kPlaneDraw : kCubeDraw) : 0;
        depth[i * 4] = p.depth;
      }
    }
    texture_upload_region(deferred_colour(&c)->id, 0, 0, 0, kW, kH, albedo.get());
    texture_upload_region(c.normal->id, 0, 0, 0, kW, kH, normal.get());
    texture_upload_region(c.material_tags->id, 0, 0, 0, kW, kH, tags.get());
    write_depth(deferred_depth(&c), depth);
  }

  // The depth target gets the CPU depths through a full-screen pass.
  void write_depth(Texture* target, const std::vector<float>& values) {
    if (!depth_in_) depth_in_ = texture("depth in", kW, kH, IMAGE_TYPE_RGBA32F);
    upload_rgba32f(depth_in_, values);
    if (!depth_program_) {
      depth_program_ = graphics("write depth",
                                "#version 450\nvoid main() { vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);"
                                " gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0); }\n",
                                "#version 450\nuniform sampler2D sDepthIn;\n"
                                "void main() { gl_FragDepth = texelFetch(sDepthIn, ivec2(gl_FragCoord.xy), 0).r; }\n");
    }
    GFXAPI::Framebuffer* fb = framebuffer("depth writer", {{kFramebufferSlotDepth, target}, {kFramebufferSlotStencil, target}});
    RenderState rs = render_state_default_record();
    rs.cull_mode = kCullNone;
    rs.depth_compare = kCompareAlways;
    RenderContext ctx;
    ASSERT_TRUE(BeginRenderGfx(&ctx, depth_program_, fb, &rs));
    TextureBindingMap textures;
    binding_descriptor_init_mip0(&textures["sDepthIn"], depth_in_, 0, 4);
    BindTextures(&ctx, &textures);
    render_context_draw_vertices(&ctx, kTopologyTriangles, 0, 3);
    render_context_end(&ctx);
    gputest::wait_idle();
  }

  void render(Renderer::Pass pass = Renderer::Deferred) {
    Timestep ts{};
    const DeferredFrame handed = deferred_frame_make(context_.get());
    raytracer_render(raytracer_, &handed, &camera_, nullptr, pass, ts);
    gputest::wait_idle();
  }

  void set(int32_t row, float value) { raytracer_->param(row)->value[0] = value; }

  static std::vector<float> halves(const std::vector<uint8_t>& bytes) {
    std::vector<float> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
      uint16_t h;
      std::memcpy(&h, bytes.data() + 2 * i, 2);
      out[i] = half_to_float(h);
    }
    return out;
  }
  static std::vector<float> floats(const std::vector<uint8_t>& bytes) {
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }

  // Compares an rgba picture with the mirror image of the CPU ray cast: plane
  // pixels whose reflected ray meets the cube show its colour, every other
  // decided pixel is black. Returns the number of mirror pixels compared.
  int check_mirror(const std::vector<float>& rgba, const char* what) {
    int mirrored = 0, mismatches = 0;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const PixelTruth p = truth(view_, x, y);
        if (p.kind == PixelTruth::Plane && p.mirror < 0) continue;
        const bool lit = p.kind == PixelTruth::Plane && p.mirror == 1;
        mirrored += lit ? 1 : 0;
        const float* got = &rgba[static_cast<std::size_t>(y * kW + x) * 4];
        for (int k = 0; k < 3; ++k) {
          const float want = lit ? kCubeEmissive[k] : 0.0f;
          if (std::fabs(got[k] - want) > kTolerance) {
            if (++mismatches <= 10) {
              ADD_FAILURE() << what << ": pixel " << x << "," << y << " channel " << k << " is " << got[k] << ", want "
                            << want;
            }
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0) << what;
    return mirrored;
  }

  raytracerfx* raytracer_ = nullptr;
  RaytracerPartition* partition_ = nullptr;
  GeometryInformation* cube_ = nullptr;
  Object* object_ = nullptr;
  Camera camera_;
  View view_;
  Texture* depth_in_ = nullptr;
  Program* depth_program_ = nullptr;
};

TEST_F(RaytracerRenderTest, TheLegacyPathResolvesTheCubesMirrorImageIntoTheRaytraceTarget) {
  frame(true);
  ASSERT_EQ(partition_->surface_count, 1u);
  render();
  const RaytracerRenderRecord& record = raytracer_render_last();
  EXPECT_TRUE(record.legacy);
  EXPECT_TRUE(record.traced);
  EXPECT_EQ(record.draws, 2) << "the bounce variant and the glass variant (primary ray fresnel on)";
  EXPECT_TRUE(record.resolved);
  DeferredContext& c = *context_;
  const std::vector<uint8_t> target = read_level(deferred_pair_slot(c.raytrace, &c, kFramebufferSlotColour0));
  const std::vector<float> resolved = halves(target);
  ASSERT_EQ(resolved.size(), static_cast<std::size_t>(kW * kH * 4));
  EXPECT_GT(check_mirror(resolved, "Raytrace target"), 40) << "the mirror image covers a fair part of the plane";
  // The resolve weighs the new frame by 1, so its result is the composite, and it
  // is taken as a copy of it rather than a full-screen resolve program.
  EXPECT_TRUE(record.resolve_copied);
  EXPECT_EQ(target, read_level(raytracer_textures().composite));
}

// With the frame's material table built by the deferred renderer, the legacy glass
// variant (reflective pixels of transparent materials) runs only when a record can
// show it: an opaque mirror plane leaves it out and the Raytrace target still holds
// the mirror image; the same plane with a transparency draws it, and its target
// gets the mirror image too.
TEST_F(RaytracerRenderTest, TheLegacyGlassVariantRunsOnlyWhenAMaterialIsReflectiveAndTransparent) {
  for (const float transparency : {0.0f, 0.5f}) {
    SCOPED_TRACE(transparency);
    frame(true);
    frame_draw_count() = 1;
    const int32_t cube_index = deferred_draw_index_take();
    const int32_t plane_index = deferred_draw_index_take();
    ASSERT_EQ(cube_index, kCubeDraw);
    ASSERT_EQ(plane_index, kPlaneDraw);
    DrawMaterialRecord cube;
    std::copy(std::begin(kCubeEmissive), std::end(kCubeEmissive), cube.emissive);
    DrawMaterialRecord plane;
    plane.diffuse[0] = plane.diffuse[1] = plane.diffuse[2] = 1.0f;
    plane.metalness = 1.0f;
    plane.reflective = 1;
    plane.transparency = transparency;
    draw_material_records()[kCubeDraw] = cube;
    draw_material_records()[kPlaneDraw] = plane;
    deferred_material_table_build();
    render();
    const RaytracerRenderRecord& record = raytracer_render_last();
    const bool glass = transparency > 0.0f;
    EXPECT_EQ(record.draws, glass ? 2 : 1);
    EXPECT_EQ(record.glass_skipped, !glass);
    const std::vector<float> glass_target = halves(read_level(raytracer_textures().glass_reflection));
    if (glass) {
      EXPECT_GT(check_mirror(glass_target, "glass reflection"), 40);
    } else {
      EXPECT_TRUE(std::all_of(glass_target.begin(), glass_target.end(), [](float v) { return v == 0.0f; }))
          << "the skipped variant's target keeps its clear";
      DeferredContext& c = *context_;
      EXPECT_GT(check_mirror(halves(read_level(deferred_pair_slot(c.raytrace, &c, kFramebufferSlotColour0))),
                             "Raytrace target"),
                40);
    }
    frame_draw_count() = 0;
  }
}

// With a second cube far off (under the plane) the scene box is large and mostly
// empty: the reflected rays cross empty blocks of the face grid before they reach
// the cube, on both paths, and the mirror image must be the same as in a box
// around the cube alone.
TEST_F(RaytracerRenderTest, RaysCrossingTheEmptyPartOfALargeSceneBoxStillMeetTheCube) {
  for (const float legacy : {1.0f, 0.0f}) {
    SCOPED_TRACE(legacy);
    set(UseLegacyCodepath, legacy);
    frame(true, true);
    ASSERT_EQ(partition_->surface_count, 2u);
    render();
    EXPECT_TRUE(raytracer_render_last().traced);
    DeferredContext& c = *context_;
    Texture* picture = legacy > 0.5f ? deferred_pair_slot(c.raytrace, &c, kFramebufferSlotColour0)
                                     : raytracer_textures().shaded_reflection;
    EXPECT_GT(check_mirror(halves(read_level(picture)), legacy > 0.5f ? "Raytrace target" : "shaded reflection"),
              40);
  }
}

// The lighting merges the shaded images only when this call's compute path shaded
// them: after a compute-path frame they hold its mirror image, which a later
// legacy-path frame, a frame with "enabled" off or one with nothing to trace must
// not hand on again.
TEST_F(RaytracerRenderTest, TheShadedImagesGoToTheMergeOnlyFromAComputePathThatShadedThem) {
  const struct {
    const char* label;
    float legacy, enabled;
    bool with_cube, handed;
  } cases[] = {
      {"compute path", 0, 1, true, true},
      {"legacy path", 1, 1, true, false},
      {"compute path, enabled off", 0, 0, true, false},
      {"compute path, nothing to trace", 0, 1, false, false},
      {"compute path again", 0, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set(UseLegacyCodepath, c.legacy);
    set(Enabled, c.enabled);
    frame(c.with_cube);
    render();
    const RaytracerImages& images = deferred_raytracer_images();
    const RaytracerTextures& t = raytracer_textures();
    if (c.handed) {
      EXPECT_EQ(images.shaded_reflection, t.shaded_reflection);
      EXPECT_EQ(images.shaded_transparency, t.shaded_transparency);
      EXPECT_EQ(images.reflection_hits, t.reflection_hits);
      EXPECT_EQ(images.transparency_hits, t.transparency_hits);
    } else {
      EXPECT_EQ(images.shaded_reflection, nullptr);
      EXPECT_EQ(images.shaded_transparency, nullptr);
    }
  }
}

TEST_F(RaytracerRenderTest, TheComputePathStoresHitsAndShadesTheMirrorImage) {
  set(UseLegacyCodepath, 0.0f);
  frame(true);
  render();
  const RaytracerRenderRecord& record = raytracer_render_last();
  EXPECT_FALSE(record.legacy);
  EXPECT_TRUE(record.traced);
  EXPECT_EQ(record.primitive_id_passes, 2) << "one per ray kind, no refinement at full rate";
  EXPECT_EQ(record.refinements, 0);
  EXPECT_EQ(record.shade_passes, 2);
  const RaytracerTextures& t = raytracer_textures();
  const std::vector<float> hits = floats(read_level(t.reflection_hits));
  ASSERT_EQ(hits.size(), static_cast<std::size_t>(kW * kH * 4));
  int checked = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const PixelTruth p = truth(view_, x, y);
      const float* h = &hits[static_cast<std::size_t>(y * kW + x) * 4];
      const bool hit = !std::isnan(h[3]) && h[3] >= 0.0f;
      if (p.kind != PixelTruth::Plane) {
        EXPECT_FALSE(hit) << "unmarked pixel " << x << "," << y;
        EXPECT_EQ(h[0] * h[0] + h[1] * h[1] + h[2] * h[2], 0.0f) << "unmarked pixel " << x << "," << y;
        continue;
      }
      if (p.mirror < 0) continue;
      ++checked;
      EXPECT_EQ(hit, p.mirror == 1) << x << "," << y;
      if (hit) {
        EXPECT_LT(h[3], 12.0f) << "a face of the cube's 12";
      }
      float z_per_t;
      const V3 d = view_.ray(x, y, &z_per_t);
      EXPECT_NEAR(h[0], d.x, 1e-3f) << x << "," << y;
      EXPECT_NEAR(h[1], -d.y, 1e-3f) << x << "," << y;
      EXPECT_NEAR(h[2], d.z, 1e-3f) << x << "," << y;
    }
  }
  EXPECT_GT(checked, 500);
  EXPECT_GT(check_mirror(halves(read_level(t.shaded_reflection)), "shaded reflection"), 40);
}

// The mirror image lit by one local light: a grey cube (emissive as before, diffuse
// 0.5) reflected in the plane must show, per pixel, the emission plus the diffuse
// colour times the ambient term and the light's Lambert term with the deferred
// pass's falloff (inverse square, windowed by the range) and, for a spot, its cone.
// The cube's smooth corner normals make the shading normal at a hit the direction
// from the cube's centre.
TEST_F(RaytracerRenderTest, LocalLightsFallOffOnTheMirrorImageAsOnTheSurface) {
  struct Case {
    const char* what;
    uint32_t flags;
    V3 position;
    V3 aim;  // the spot's axis
    float cone_cosine;
  };
  const Case cases[] = {
      {"point light above the cube", kDeferredLightPoint, {1.5f, 3.0f, -1.0f}, {0, 0, 1}, 0.0f},
      {"spot aimed at the cube", kDeferredLightSpot, {0.0f, 4.0f, 0.0f}, {0, -1, 0}, std::cos(0.5f)},
      {"spot aimed away from the cube", kDeferredLightSpot, {0.0f, 4.0f, 0.0f}, {0, 1, 0}, std::cos(0.5f)},
  };
  constexpr float kDiffuse = 0.5f, kIntensity = 6.0f, kRange = 7.0f, kAmbient = 0.25f;
  set(UseLegacyCodepath, 0.0f);
  std::vector<MaterialPropertiesEntry> entries(512);
  MaterialPropertiesEntry& cube = entries[kCubeDraw];
  std::copy(std::begin(kCubeEmissive), std::end(kCubeEmissive), cube.emissive);
  cube.emissive_factor = 1.0f;
  cube.diffuse[0] = cube.diffuse[1] = cube.diffuse[2] = kDiffuse;
  MaterialPropertiesEntry& plane = entries[kPlaneDraw];
  plane.diffuse[0] = plane.diffuse[1] = plane.diffuse[2] = 1.0f;
  plane.metalness = 1.0f;
  plane.flags = 0x1;  // reflective
  GpuBuffer* table = storage("MaterialPropertiesData lit", entries.size() * sizeof(MaterialPropertiesEntry));
  gpu_buffer_write(table, 0, entries.size() * sizeof(MaterialPropertiesEntry), entries.data());
  GpuBuffer* lights = storage("LightProperties lit", 16 * sizeof(DeferredLight));
  realpart::bind_frame_tables(table, lights);
  const V3 centre{kCubeCentre[0], kCubeCentre[1], kCubeCentre[2]};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeferredLight light;
    light.colour[0] = light.colour[1] = light.colour[2] = 1.0f;
    light.direction[0] = c.aim.x, light.direction[1] = c.aim.y, light.direction[2] = c.aim.z;
    light.position[0] = c.position.x, light.position[1] = c.position.y, light.position[2] = c.position.z;
    light.position[3] = 1.0f;
    light.intensity = kIntensity;
    light.range = kRange;
    light.cone_cosine = c.cone_cosine;
    light.flags = c.flags;
    gpu_buffer_write(lights, 0, sizeof(light), &light);
    frame(true);
    light_table().lights.assign(1, nullptr);  // the count the setup block carries
    render();
    light_table().lights.clear();
    const std::vector<float> shaded = halves(read_level(raytracer_textures().shaded_reflection));
    ASSERT_EQ(shaded.size(), static_cast<std::size_t>(kW * kH * 4));
    int compared = 0, mismatches = 0;
    float brightest = 0.0f;
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const PixelTruth p = truth(view_, x, y);
        if (p.kind != PixelTruth::Plane || p.mirror != 1) continue;
        float z_per_t;
        const V3 d = view_.ray(x, y, &z_per_t);
        const V3 r{d.x, -d.y, d.z};
        const V3 o = p.position + V3{0, 1e-4f, 0};
        const std::optional<float> t = box_hit(o, r, cube_lo(0.0f), cube_hi(0.0f), nullptr);
        ASSERT_TRUE(t.has_value());
        const V3 hit = o + r * *t;
        const V3 n = normalize(hit - centre);
        const V3 to_light = c.position - hit;
        const float dist = std::sqrt(dot(to_light, to_light));
        const V3 l = to_light * (1.0f / dist);
        const float ratio = dist / kRange;
        const float window = std::clamp(1.0f - ratio * ratio * ratio * ratio, 0.0f, 1.0f);
        float strength = kIntensity * window * window / (dist * dist);
        if (c.flags == kDeferredLightSpot) {
          const float outer = c.cone_cosine;
          const float inner = std::min(outer + 0.05f * (1.0f - outer) + 1e-4f, 1.0f);
          const float u = std::clamp((-dot(l, c.aim) - outer) / (inner - outer), 0.0f, 1.0f);
          strength *= u * u * (3.0f - 2.0f * u);
        }
        const float lit = kAmbient + strength * std::max(dot(n, l), 0.0f) / 3.14159265f;
        brightest = std::max(brightest, strength * std::max(dot(n, l), 0.0f));
        ++compared;
        const float* got = &shaded[static_cast<std::size_t>(y * kW + x) * 4];
        for (int k = 0; k < 3; ++k) {
          const float want = kCubeEmissive[k] + kDiffuse * lit;
          if (std::fabs(got[k] - want) > kTolerance + 0.01f * want && ++mismatches <= 10) {
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k << " is " << got[k] << ", want " << want;
          }
        }
      }
    }
    EXPECT_GT(compared, 40);
    EXPECT_EQ(mismatches, 0);
    if (c.aim.y > 0.0f) {
      EXPECT_EQ(brightest, 0.0f) << "outside the cone nothing but the ambient term";
    } else {
      EXPECT_GT(brightest, 0.2f) << "the light reaches the mirrored faces";
    }
  }
}

TEST_F(RaytracerRenderTest, EnabledOffOnlyClears) {
  const RaytracerTextures& t = raytracer_textures();
  for (Texture* texture : {t.raytrace, t.composite, t.reflection_hits}) {
    texture_clear_color_now(texture, VkClearColorValue{{0.5f, 0.5f, 0.5f, 0.5f}});
  }
  set(Enabled, 0.0f);
  frame(true);
  for (Renderer::Pass pass : {Renderer::Geometry, Renderer::Deferred}) {
    render(pass);
    const RaytracerRenderRecord& record = raytracer_render_last();
    EXPECT_TRUE(record.cleared);
    EXPECT_FALSE(record.traced);
    EXPECT_FALSE(record.box_shown);
    EXPECT_FALSE(record.resolved);
  }
  for (Texture* texture : {t.raytrace, t.composite}) {
    for (float v : halves(read_level(texture))) ASSERT_EQ(v, 0.0f) << texture->name;
  }
  const std::vector<float> hits = floats(read_level(t.reflection_hits));
  for (std::size_t i = 0; i < hits.size(); i += 4) {
    ASSERT_EQ(hits[i], 0.0f);
    uint32_t bits;
    std::memcpy(&bits, &hits[i + 3], 4);
    ASSERT_TRUE(std::isnan(hits[i + 3])) << "no hit: all alpha bits set, read " << std::hex << bits;
  }
}

TEST_F(RaytracerRenderTest, NoSurfacesResolvesTheClearedTargets) {
  for (float legacy : {1.0f, 0.0f}) {
    SCOPED_TRACE(legacy);
    set(UseLegacyCodepath, legacy);
    frame(false);
    ASSERT_EQ(partition_->surface_count, 0u);
    render();
    const RaytracerRenderRecord& record = raytracer_render_last();
    EXPECT_FALSE(record.traced);
    EXPECT_EQ(record.draws, 0);
    EXPECT_EQ(record.primitive_id_passes, 0);
    EXPECT_TRUE(record.resolved) << "the resolve runs on the cleared composite";
    DeferredContext& c = *context_;
    const std::vector<float> resolved = halves(read_level(deferred_pair_slot(c.raytrace, &c, kFramebufferSlotColour0)));
    for (std::size_t i = 0; i < resolved.size(); i += 4) {
      for (std::size_t k = 0; k < 3; ++k) ASSERT_EQ(resolved[i + k], 0.0f) << "texel " << i / 4;
    }
  }
}

TEST_F(RaytracerRenderTest, RenderDebugSkipsTheTracingButTheGeometryPassShowsTheBox) {
  set(RenderDebug, 1.0f);
  frame(true);
  render(Renderer::Geometry);
  EXPECT_TRUE(raytracer_render_last().box_shown);
  render(Renderer::Deferred);
  EXPECT_FALSE(raytracer_render_last().traced);
  EXPECT_FALSE(raytracer_render_last().resolved);
}

TEST_F(RaytracerRenderTest, NodeParametersMaterialsAndSharedTextures) {
  // Defaults of the table, in declaration order with the material between.
  const std::vector<Cvar*>& list = raytracer_->GetCvarTree()->parameters;
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kCount + 1));
  EXPECT_EQ(list[9]->name, "material_raytrace");
  EXPECT_EQ(list[10]->name, "envmap");
  EXPECT_EQ(list[10]->text, "env_texture::default");
  EXPECT_EQ(raytracer_->param(VoxelizationMethod)->value[0], 2.0f);
  EXPECT_EQ(raytracer_->param(StartSurfaceDistance)->value[0], 7.5f);
  EXPECT_TRUE(raytracer_->param(StartSurfaceDistance)->keyable);
  EXPECT_TRUE(raytracer_->param(Info)->display_only) << "never saved";
  EXPECT_EQ(raytracer_->param(PrimaryRayFresnel)->label, "primary ray glass reflections");
  // Bounce variants 2..6 and the glass variant, each with its defines.
  for (uint32_t b = 2; b <= 6; ++b) {
    ASSERT_EQ(raytracer_->bounce_materials.count(b), 1u) << b;
    const Program* p = raytracer_->bounce_materials[b]->main_program;
    EXPECT_EQ(p->defines.at("MAX_BOUNCES"), std::to_string(b));
    EXPECT_EQ(p->defines.at("PROXY_PASS_STENCIL_PRIMID"), "1");
  }
  EXPECT_EQ(raytracer_->glass_material->main_program->defines.at("GLASS_REFLECTION_PASS"), "1");
  const struct {
    float max_bounces;
    uint32_t variant;
  } cases[] = {{0, 2}, {1, 2}, {6, 6}, {100, 6}};
  for (const auto& c : cases) {
    set(MaxBounces, c.max_bounces);
    EXPECT_EQ(get_material_for_max_bounces(raytracer_, static_cast<uint32_t>(raytracer_bounce_count(raytracer_))),
              raytracer_->bounce_materials[c.variant]);
  }
  // A second node shares the textures (named after the first) and the partition.
  const RaytracerTextures before = raytracer_textures();
  EXPECT_EQ(before.reflection_hits->name, "Raytracer:hitDirectionPrimitiveIDReflection");
  std::unique_ptr<EngineComponent> second(raytracerfx_create("Second"));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(static_cast<raytracerfx*>(second.get())->partition, partition_);
  EXPECT_EQ(raytracer_textures().reflection_hits, before.reflection_hits);
  EXPECT_EQ(raytracer_textures().shaded_transparency->name, "Raytracer:shadedTransparency");
}

}  // namespace

namespace {

// The graph file keeps the node's parameters (the material among them) and never
// "info"; a load brings the saved values back and the rest at their defaults.
TEST_F(RaytracerRenderTest, TheGraphFileKeepsTheParametersButNeverInfo) {
  node_types_test_set_factory(node_type_index("Raytracer"), &raytracerfx_create);
  auto* saved = static_cast<raytracerfx*>(raytracerfx_create("Saved"));
  ASSERT_NE(saved, nullptr);
  saved->param(MaxBounces)->value[0] = 5.0f;
  saved->param(Info)->value[0] = 3.0f;
  current_components()->push_back(saved);
  const std::string text = graph_to_text();
  current_components()->clear();
  delete saved;
  EXPECT_NE(text.find("\"max bounces\""), std::string::npos);
  EXPECT_NE(text.find("\"material_raytrace\""), std::string::npos);
  EXPECT_EQ(text.find("\"info\""), std::string::npos) << text;

  ASSERT_TRUE(graph_load_text(text, "raytracer graph"));
  ASSERT_EQ(current_components()->size(), 1u);
  auto* loaded = dynamic_cast<raytracerfx*>(current_components()->front());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->param(MaxBounces)->value[0], 5.0f);
  EXPECT_EQ(raytracer_bounce_count(loaded), 5);
  EXPECT_EQ(loaded->param(Info)->value[0], 0.0f);
  EXPECT_EQ(loaded->param(SecondaryTraceRange)->value[0], 1000.0f);
  current_components()->clear();
  delete loaded;
}

TEST_F(RaytracerRenderTest, TheStatusTextCountsEntitiesAndMaterials) {
  raytracer_status_update(raytracer_, 3, 17);
  EXPECT_EQ(raytracer_->status, "entities:3 materials:17");
  raytracer_status_update(nullptr, 1, 1);  // nothing to tell: no crash
}

}  // namespace

namespace {

// Which passes the switches give: subsampling with refinement traces the marked
// pixels again at full rate (the software driver has no shading rate, so the
// picture stays the mirror image), subsampling 0 never refines, and the legacy
// path's glass variant draws only with "primary ray fresnel".
TEST_F(RaytracerRenderTest, SubsamplingRefinementAndGlassSwitchesChooseThePasses) {
  const struct {
    const char* label;
    float legacy, reflection, transparency, refine, fresnel;
    int32_t primitive_id, refinements, draws;
  } cases[] = {
      {"compute, both subsampled and refined", 0, 3, 1, 1, 1, 4, 2, 0},
      {"compute, subsampled, refinement off", 0, 3, 1, 0, 1, 2, 0, 0},
      {"compute, reflection 0 with refinement on", 0, 0, 2, 1, 1, 3, 1, 0},
      {"legacy, glass reflections off", 1, 0, 0, 1, 0, 0, 0, 1},
  };
  frame(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set(UseLegacyCodepath, c.legacy);
    set(ReflectionSubsampling, c.reflection);
    set(TransparencySubsampling, c.transparency);
    set(RefineReflectionSubsampling, c.refine);
    set(RefineTransparencySubsampling, c.refine);
    set(PrimaryRayFresnel, c.fresnel);
    render();
    const RaytracerRenderRecord& record = raytracer_render_last();
    EXPECT_EQ(record.primitive_id_passes, c.primitive_id);
    EXPECT_EQ(record.refinements, c.refinements);
    EXPECT_EQ(record.draws, c.draws);
    EXPECT_TRUE(record.resolved);
    if (c.legacy < 0.5f) {
      EXPECT_GT(check_mirror(halves(read_level(raytracer_textures().shaded_reflection)), c.label), 40);
    }
  }
}

}  // namespace

}  // namespace raytracer_render_test
