// Deferred lighting: the light list and per-draw material table records the
// shaders read, and the lighting pass on a known G-buffer against a CPU reference
// of the same shading model, through the tiled passes (with their tile lists) and
// the full-screen ones.
#include "engine/renderer/deferred_lighting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/binding.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/project.h"
#include "engine/graph/resource.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_light_tiles.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/scene/builtin_textures.h"
#include "engine/scene/curve_texture_gpu.h"
#include "engine/scene/gradient_texture_gpu.h"
#include "engine/scene/light.h"
#include "support/deferred_scene_env.h"
#include "system/half_float.h"
#include "system/process_state.h"
#include "system/render_size.h"

namespace {

// Copies the bytes out instead of casting the pointer, so a field can be read at a byte offset
// whatever its alignment and without breaking the aliasing rules. T has to be trivially copyable,
// and the caller keeps offset plus sizeof(T) inside the block; nothing here checks it.
template <class T>
T at(const void* block, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(block) + offset, sizeof(T));
  return value;
}

// Fills in a light by hand, with no shadow targets and no face lights, so the list tests run on
// plain records. The intensity must not be zero, because the list build leaves out a light of zero
// intensity. With an identity world matrix the light shines along +z until a test turns it.
std::unique_ptr<Light> light_of(LightType type) {
  auto light = std::make_unique<Light>();
  light->type = type;
  light->listed = 1;
  light->intensity = 1.0f;
  light->cascade_count = 1;
  matrix_identity(light->world);
  return light;
}

// The light list, the draw records and the material tables are reached through free functions, so
// they outlive a test. Releasing the process state both before and after keeps one test's lights
// from showing up in the next.
class LightListTest : public ::testing::Test {
 protected:
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }
};

// The offsets are fixed numbers because the shaders read the same bytes. They also pin the sizes:
// view at 160 and the next member at 224 leave 64 bytes for one matrix, and 224 to 480 leaves 256
// bytes for four cascade matrices. Moving or widening a member has to be matched on the shader
// side.
TEST(DeferredLightLayout, FieldsSitAtTheirOffsets) {
  DeferredLight r;
  // Measures on a live record by subtracting addresses. Taking a void pointer lets members of
  // different types go through the same subtraction.
  const auto offset = [&](const void* field) {
    return static_cast<std::size_t>(static_cast<const uint8_t*>(field) - reinterpret_cast<const uint8_t*>(&r));
  };
  EXPECT_EQ(offset(&r.direction), 16u);
  EXPECT_EQ(offset(&r.dimensions), 80u);
  EXPECT_EQ(offset(&r.intensity), 96u);
  EXPECT_EQ(offset(&r.area), 112u);
  EXPECT_EQ(offset(&r.flags), 116u);
  EXPECT_EQ(offset(&r.projector_index), 120u);
  EXPECT_EQ(offset(&r.shadow_index), 128u);
  EXPECT_EQ(offset(&r.cascade_split), 144u);
  EXPECT_EQ(offset(&r.view), 160u);
  EXPECT_EQ(offset(&r.cascade_projection), 224u);
  EXPECT_EQ(offset(&r.cascade_view_projection), 480u);
  MaterialPropertiesEntry e;
  // The four texture indices take 16 bytes, from 68 up to 84, which is where the flags must start.
  EXPECT_EQ(static_cast<std::size_t>(reinterpret_cast<uint8_t*>(&e.texture_index) - reinterpret_cast<uint8_t*>(&e)), 68u);
  EXPECT_EQ(static_cast<std::size_t>(reinterpret_cast<uint8_t*>(&e.flags) - reinterpret_cast<uint8_t*>(&e)), 84u);
}

// The set-up block's words named by member: each lands at its member's offset in
// the table the shaders are checked against (the record layout test), and the
// passes' reads take the member they name.
TEST(DeferredCompositeSetupBlock, WordsAndReadsFollowTheMemberTable) {
  struct Case {
    CompositeSetupWord word;
    const char* member;
    uint32_t component;
  };
  // A bare name stands for component 0 and the braced form picks a later component. The expected
  // member and component are spelled out again beside each word, so the lookup is compared with
  // something independent of the word's own parsing.
  const Case cases[] = {
      {"ambient", "ambient", 0},
      {{"ambient", 3}, "ambient", 3},
      {{"fill", 2}, "fill", 2},
      {{"fog_color", 2}, "fog_color", 2},
      {"fog_color_blend", "fog_color_blend", 0},
      {"fog_strength", "fog_strength", 0},
      {"rt_strength", "rt_strength", 0},
      {"envmap_intensity", "envmap_intensity", 0},
      {"new_frame_blend", "new_frame_blend", 0},
      {"clamp_gamma", "clamp_gamma", 0},
      {"unused2", "unused2", 0},
      {{"jitter", 1}, "jitter", 1},
  };
  DeferredCompositeSetup s;
  // The value goes up by one for each case, from 1.5 to 12.5, so a number left behind by an
  // earlier case cannot pass for the one just written.
  float value = 1.5f;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "[" + std::to_string(c.component) + "]");
    s.set(c.word, value);
    const RecordMember* m = kCompositeSetupLayout.find(c.member);
    ASSERT_NE(m, nullptr);
    // Keeps the copy below inside the member: component 3 starts at byte 12, so its member must be
    // longer than 12 bytes.
    ASSERT_LT(4 * c.component, m->size);
    float stored = 0.0f;
    std::memcpy(&stored, s.bytes + m->offset + 4 * c.component, sizeof(stored));
    EXPECT_EQ(stored, value);
    EXPECT_EQ(s.get(c.word), value);
    value += 1.0f;
  }
  // Reads a member straight from the block's bytes. The named accessors are compared with it after
  // the loop, when the four members hold four different values (7.5, 8.5, 9.5 and 10.5), so an
  // accessor that reads its neighbour fails.
  auto stored_at = [&](const char* member) {
    float v = 0.0f;
    std::memcpy(&v, s.bytes + kCompositeSetupLayout.find(member)->offset, sizeof(v));
    return v;
  };
  EXPECT_EQ(s.rt_strength(), stored_at("rt_strength"));
  EXPECT_EQ(s.envmap_intensity(), stored_at("envmap_intensity"));
  EXPECT_EQ(s.new_frame_blend(), stored_at("new_frame_blend"));
  EXPECT_EQ(s.clamp_gamma(), stored_at("clamp_gamma"));
  // The blend mode is an int, written and read bit for bit.
  s.set_int("blend_mode", 2);
  // Read back as an integer on purpose. The int 2 is the bit pattern 0x00000002, while 2 converted
  // to float would be 0x40000000, so a write that went through the float path shows here.
  int32_t mode = 0;
  std::memcpy(&mode, s.bytes + kCompositeSetupLayout.find("blend_mode")->offset, sizeof(mode));
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(s.get_int("blend_mode"), 2);
}

// The table keeps its sixteen records even when the list is empty. Comparing bytes rather than
// fields demands zero in any padding too, and so in whatever a reader finds past the light count.
TEST_F(LightListTest, NoLightsGiveSixteenZeroRecords) {
  deferred_light_list_build({});
  EXPECT_EQ(deferred_light_count(), 0);
  ASSERT_EQ(light_table().records.size(), 16u);
  for (const DeferredLight& r : light_table().records) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&r);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(r), [](uint8_t b) { return b == 0; }));
  }
}

TEST_F(LightListTest, FlagsAndFieldsByLightKind) {
  auto directional = light_of(LightType::Directional);
  directional->world = matrix_from_euler(90.0f, 0.0f, 0.0f);  // (0, 0, 1) turns to (0, -1, 0)
  directional->colour = {0.5f, 0.25f, 1.0f, 0.0f};
  directional->intensity = 2.0f;
  auto spot = light_of(LightType::Spot);
  // The record stores the cosine of half the angle: 60 degrees gives cos 30, about 0.866.
  spot->fov = 60.0f;
  spot->volumetric = 1;
  spot->far_plane = 30.0f;
  // Element 3 of the matrix is the x translation, which has to come out as position[0]. Its w is
  // expected to be 1.
  spot->world.m[3] = 4.0f;
  spot->world.m[0] = 2.0f;  // a scaled right axis comes out normalised
  auto point = light_of(LightType::Point);
  point->area = 1;
  point->area_size = {2.0f, 3.0f};
  auto off = light_of(LightType::Point);
  off->intensity = 0.0f;  // left out
  auto disabled = light_of(LightType::Point);
  disabled->disabled = 1;
  // Five lights go in and three come out. The one with zero intensity and the disabled one leave
  // no gap, so the spot is record 1 and the point light record 2, and the record after them stays
  // zero.
  deferred_light_list_build({directional.get(), off.get(), spot.get(), disabled.get(), point.get()});
  ASSERT_EQ(deferred_light_count(), 3);
  const std::vector<DeferredLight>& r = light_table().records;
  EXPECT_EQ(r[0].flags, kDeferredLightDirectional);
  EXPECT_NEAR(r[0].direction[1], -1.0f, 1e-6f);
  EXPECT_NEAR(r[0].direction[2], 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(r[0].colour[2], 1.0f);
  EXPECT_FLOAT_EQ(r[0].intensity, 2.0f);
  EXPECT_EQ(r[1].flags, kDeferredLightSpot | kDeferredLightVolumetric);
  EXPECT_NEAR(r[1].cone_cosine, std::cos(30.0f * 3.14159265f / 180.0f), 1e-6f);
  EXPECT_FLOAT_EQ(r[1].range, 30.0f);
  EXPECT_FLOAT_EQ(r[1].position[0], 4.0f);
  EXPECT_FLOAT_EQ(r[1].position[3], 1.0f);
  EXPECT_FLOAT_EQ(r[1].right[0], 1.0f);
  EXPECT_EQ(r[2].flags, kDeferredLightPoint | kDeferredLightArea);
  EXPECT_EQ(r[2].area, 1);
  EXPECT_NEAR(r[2].cone_cosine, 0.70710678f, 1e-6f) << "point lights use 90 degrees";
  EXPECT_FLOAT_EQ(r[2].dimensions[1], 3.0f);
  EXPECT_EQ(r[3].flags, 0u);
}

// An image gets the number that follows the shadow maps handed out so far. The directional light's
// two cascades take 0 and 1, so the spot's image is number 2 although it is the first image in the
// list.
TEST_F(LightListTest, ShadowIndicesAndProjectorIndicesShareOneNumbering) {
  auto first = light_of(LightType::Directional);
  first->casts_shadows = 1;
  first->cascade_count = 2;
  first->cascade_far[0] = 10.0f;
  first->cascade_far[1] = 40.0f;
  // A recognisable number in the second cascade's matrix, which shows whether matrices beyond the
  // first reach the record.
  first->cascade_matrices[1].m[0] = 7.0f;
  Texture projected;
  auto spot = light_of(LightType::Spot);
  spot->projected_image = &projected;
  deferred_light_list_build({first.get(), spot.get()});
  const std::vector<DeferredLight>& r = light_table().records;
  EXPECT_EQ(r[0].flags, kDeferredLightDirectional | kDeferredLightShadows);
  EXPECT_EQ(r[0].shadow_index[0], 0);
  EXPECT_EQ(r[0].shadow_index[1], 1);
  EXPECT_FLOAT_EQ(r[0].cascade_split[1], 40.0f);
  EXPECT_FLOAT_EQ(r[0].cascade_projection[1].m[0], 7.0f) << "more than one cascade: all four are kept";
  EXPECT_EQ(r[1].flags, kDeferredLightSpot | kDeferredLightProjector);
  EXPECT_EQ(r[1].projector_index, 2);
}

// A shadowed point light comes with six face lights, one for each side of a cube. The list is
// handed all seven and must record the faces only, each with its own map.
TEST_F(LightListTest, AShadowedPointLightIsListedThroughItsSixFaces) {
  std::unique_ptr<Light> point(light_create_point(10.0f, true, 0, 0));
  point->intensity = 1.0f;
  std::vector<Light*> lights{point.get()};
  for (Light* face : point->face_light_list) {
    // The faces are lights in their own right and are listed by their own intensity, so each gets
    // a nonzero one here.
    face->intensity = 1.0f;
    lights.push_back(face);
  }
  ASSERT_EQ(lights.size(), 7u);
  deferred_light_list_build(lights);
  ASSERT_EQ(deferred_light_count(), 6) << "the point light itself is not recorded";
  for (int i = 0; i < 6; ++i) {
    const DeferredLight& r = light_table().records[i];
    // Spot records that light exactly their own square frustum, so the six meet
    // without the gaps round cones would leave between them.
    EXPECT_EQ(r.flags, kDeferredLightSpot | kDeferredLightShadows | kDeferredLightCubeFace) << i;
    EXPECT_NEAR(r.cone_cosine, 0.70710678f, 1e-6f);
    EXPECT_EQ(r.shadow_index[0], i) << "one shadow map per face";
    // A face has a single map, and the slots for further cascades stay 0. That 0 is also a valid
    // map index, so a reader has to go by the light's kind and not by the index alone.
    EXPECT_EQ(r.shadow_index[1], 0);
  }
  // The faces are held by raw pointers and this test frees them itself, while the point light that
  // lists them still exists.
  for (Light* face : point->face_light_list) delete face;
}

TEST_F(LightListTest, MoreThanSixteenLightsAreDroppedWithOneWarningPerFrame) {
  std::vector<std::unique_ptr<Light>> owned;
  std::vector<Light*> lights;
  for (int i = 0; i < 20; ++i) {
    owned.push_back(light_of(LightType::Directional));
    // Intensities run from 1 to 20 in list order, so the value in a record tells which light it
    // came from. Record 15 must hold 16, which proves that the first sixteen are kept and the tail
    // is dropped.
    owned.back()->intensity = static_cast<float>(i + 1);
    lights.push_back(owned.back().get());
  }
  testenv::LogCapture log;
  deferred_light_list_build(lights);
  // Built twice in the same frame: the list is over its limit both times, but the log may hold
  // only one warning.
  deferred_light_list_build(lights);
  EXPECT_EQ(deferred_light_count(), 16);
  EXPECT_EQ(light_table().records.size(), 16u);
  EXPECT_FLOAT_EQ(light_table().records[15].intensity, 16.0f);
  EXPECT_EQ(log.count("the rest are dropped"), 1u);
}

// The draw count starts at 1, so the first index handed out is 1 and entry 0 is no draw of these
// tests. It is set after the base's set-up, whose release of the process state comes first.
class MaterialTableTest : public LightListTest {
 protected:
  void SetUp() override {
    LightListTest::SetUp();
    frame_draw_count() = 1;
  }
};

TEST_F(MaterialTableTest, TextureIndicesFlagsAndFields) {
  Texture shared, emissive;
  auto& records = draw_material_records();
  // With the count at 1 the three takes give 1, 2 and 3. The third record is left untouched, so
  // its entry shows the defaults.
  const int32_t a = deferred_draw_index_take();
  const int32_t b = deferred_draw_index_take();
  const int32_t plain = deferred_draw_index_take();
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  records[a].albedo_texture = &shared;
  records[a].emissive_texture = &emissive;
  records[a].transparency = 0.5f;
  records[a].roughness = 0.75f;
  records[a].texture_mapping_mode = 1;
  // The same texture as the first record's but through its alternate view. The two count as
  // separate texture entries, which together with the emissive one makes the three expected below;
  // a table keyed on the texture alone would hold two.
  records[b].albedo_texture = &shared;
  records[b].albedo_alternate_view = 1;
  records[b].transparency = 0.0f;
  records[b].flat = 1;
  records[b].visible = 0;
  deferred_material_table_build();
  const std::vector<MaterialPropertiesEntry>& e = deferred_material_entries();
  // The table has its full 512 entries however few draws were taken.
  ASSERT_EQ(e.size(), 512u);
  EXPECT_NE(e[a].texture_index[0], e[b].texture_index[0]) << "the alternate view is another texture entry";
  EXPECT_GE(e[a].texture_index[0], 0);
  EXPECT_GE(e[a].texture_index[1], 0);
  EXPECT_EQ(e[a].texture_index[2], -1);
  EXPECT_EQ(material_texture_table().entries.size(), 3u);
  // An unset texture is written as -1, since 0 is a valid entry number.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(e[plain].texture_index[k], -1);
  // These fields are read by byte offset, as a shader would read them, so the check also fixes
  // where they sit in the entry.
  EXPECT_FLOAT_EQ(at<float>(&e[a], 12), 0.5f);
  EXPECT_FLOAT_EQ(at<float>(&e[a], 28), 0.75f);
  // The bits an untouched record already carries, together 0x1C300. Whole flag words are compared,
  // so an extra bit fails the test just as a missing one does.
  const uint32_t defaults = 0x100 | 0x200 | 0x4000 | 0x8000 | 0x10000;
  EXPECT_EQ(e[a].flags, defaults | 0x20 | 0x400);
  EXPECT_EQ(e[b].flags, defaults | 0x80) << "transparency 0 sets no 0x20; visible is not carried";
  EXPECT_FLOAT_EQ(at<float>(&e[plain], 52), 1.0f) << "emissive factor default";
  EXPECT_FLOAT_EQ(e[plain].triplanar_scale[2], 1.0f);
  // Entries at and past the count carry nothing.
  const auto* past = reinterpret_cast<const uint8_t*>(&e[plain + 1]);
  EXPECT_TRUE(std::all_of(past, past + sizeof(MaterialPropertiesEntry), [](uint8_t x) { return x == 0; }));
}

// Starting from 1, the indices 1 to 511 can be taken, so 511 of the 600 calls succeed and the
// other 89 return -1. The warning comes once, not once per refused call. A caller has to check for
// a negative index before it uses one to reach a record.
TEST_F(MaterialTableTest, TheTableNeverHandsOutAnIndexPastItsEnd) {
  testenv::LogCapture log;
  int32_t last = 0;
  for (int i = 0; i < 600; ++i) {
    const int32_t index = deferred_draw_index_take();
    if (index >= 0) last = index;
  }
  EXPECT_EQ(last, 511);
  EXPECT_EQ(deferred_draw_index_take(), -1);
  EXPECT_EQ(log.count("Draw table full"), 1u);
  deferred_material_table_build();  // reads 512 records, none past
  EXPECT_EQ(deferred_material_entries().size(), 512u);
}

// ----- the lighting pass against a CPU reference

struct V3 {
  double x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
V3 mul(V3 a, V3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
double dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// There is no guard for a zero vector, which would come out as NaN, so callers pass vectors that
// have a length.
V3 normalize(V3 a) { return a * (1.0 / std::sqrt(dot(a, a))); }
constexpr double kPi = 3.14159265358979;

struct Pixel {
  V3 albedo, normal;
  double metalness, roughness;
};

// The shading model of the lighting shaders, in double precision.
V3 shade_direct(const Pixel& p, V3 view, V3 l) {
  const double n_dot_l = dot(p.normal, l);
  // A light behind the surface adds nothing. Returning here also keeps a negative cosine out of
  // the visibility term.
  if (n_dot_l <= 0) return {0, 0, 0};
  const V3 h = normalize(view + l);
  const double n_dot_v = std::max(dot(p.normal, view), 1e-4);
  const double n_dot_h = std::max(dot(p.normal, h), 0.0);
  const double v_dot_h = std::max(dot(view, h), 0.0);
  // The floor keeps the distribution finite. With n_dot_h at 1, d equals a2, and a roughness of 0
  // would make that 0 divided by 0. The test surfaces start at roughness 0.25, so the floor does
  // not alter them.
  const double r = std::clamp(p.roughness, 0.045, 1.0);
  const double a = r * r, a2 = a * a;
  const double d = n_dot_h * n_dot_h * (a2 - 1) + 1;
  const double distribution = a2 / (kPi * d * d);
  const double gv = n_dot_l * std::sqrt(n_dot_v * n_dot_v * (1 - a2) + a2);
  const double gl = n_dot_v * std::sqrt(n_dot_l * n_dot_l * (1 - a2) + a2);
  // This already contains the division by 4 * n_dot_l * n_dot_v that the microfacet specular
  // needs, so the product below is not divided again.
  const double visibility = 0.5 / std::max(gv + gl, 1e-6);
  // Reflectance seen head on: 0.04 for a non-metal, the albedo for a metal, and a blend in
  // between.
  const V3 f0 = V3{0.04, 0.04, 0.04} * (1 - p.metalness) + p.albedo * p.metalness;
  const double k = std::pow(1 - v_dot_h, 5.0);
  const V3 fresnel = f0 + (V3{1, 1, 1} - f0) * k;
  const V3 specular = fresnel * (distribution * visibility);
  const V3 diffuse = mul(V3{1, 1, 1} - fresnel, p.albedo) * ((1 - p.metalness) / kPi);
  return (diffuse + specular) * n_dot_l;
}

// Octahedral packing: the normal is divided by the sum of its absolute components, the half with
// negative z is folded over the outer corners, and x and y are stored as signed 16-bit values, x
// in the low half. The G-buffer normals here have negative z, so they take the folded branch: (0,
// 0, -1) becomes (1, 1), stored as 0x7FFF7FFF.
uint32_t pack_normal(V3 n) {
  n = n * (1.0 / (std::abs(n.x) + std::abs(n.y) + std::abs(n.z)));
  double ex = n.x, ey = n.y;
  if (n.z < 0) {
    ex = (1 - std::abs(n.y)) * (n.x >= 0 ? 1 : -1);
    ey = (1 - std::abs(n.x)) * (n.y >= 0 ? 1 : -1);
  }
  auto snorm = [](double v) {
    // The step through uint16_t stops the sign from spreading. Widened directly, a negative x
    // would fill the upper 16 bits with ones and wipe out y when the halves are joined.
    return static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0))));
  };
  return snorm(ex) | (snorm(ey) << 16);
}

// The value as it survives storage in a half-float image. The reference starts from this, so the
// rounding of the upload does not count as an error of the pass.
double half_round(double v) { return half_to_float(float_to_half(static_cast<float>(v))); }

// A global because the texture source is registered as a plain function that can carry no state.
// When the pointer is null the source returns 0, so it can still be called after the fixture has
// released the texture.
Texture* g_brdf = nullptr;
int32_t brdf_source() { return g_brdf ? g_brdf->id : 0; }

// The scene both lighting fixtures light, at the render size: the camera of the
// reference at (0.25, -0.5, -4) looking along +z, and a G-buffer whose drawn pixels
// lie at view depth 5, each with its own albedo, normal and material.
class LitGBufferTest : public DeferredSceneTest {
 protected:
  // The camera stands at z = -4 and looks along +z, so the drawn pixels lie on the world plane z =
  // 1. The lights in the tests are placed relative to that plane.
  static constexpr double kViewZ = 5.0;

  void start_lit_scene(const char* project, int width, int height) {
    // A fatal assertion leaves only the function it is in. The wrapper makes this helper stop as
    // well, and callers wrap their call to it for the same reason.
    ASSERT_NO_FATAL_FAILURE(start_deferred_scene({project, width, height, false}));
  }

  // The values here are repeated elsewhere and have to change together: the near and far planes in
  // drawn_depth(), and the position and the 60 degree angle (as the tangent of 30) in the CPU
  // references. The transform is set up first, because the view matrix is the inverse of the world
  // matrix it produces.
  void set_camera() {
    Camera camera;
    camera.fov = 60.0f;
    camera.aspect = static_cast<float>(render_size().width) / static_cast<float>(render_size().height);
    camera.near_plane = 0.5f;
    camera.far_plane = 100.0f;
    camera.position = {0.25f, -0.5f, -4.0f};
    entSetupTransformation(&camera);
    matrix_inverse_rigid(camera.world, camera.view);
    deferred_camera_set(context_.get(), &camera);
  }

  // The stored depth (z_ndc, 0..1 depth range) of the drawn pixels.
  static float drawn_depth() {
    // Worked through for depth 5: 100.5 / 99.5 - 100 / (99.5 * 5) is about 0.809, clearly short of
    // the 1.0 that marks a pixel where nothing was drawn. Below a view depth of about 1 the
    // formula turns negative, so kViewZ has to stay above that.
    const double n = 0.5, f = 100.0;
    return static_cast<float>((f + n) / (f - n) - 2 * f * n / ((f - n) * kViewZ));
  }

  // Every pixel's albedo, normal and material in the G-buffer of the frame begun on
  // the context; its depth is the fixture's. The normals lean by `tilt` a pixel
  // away from the middle of each 8 x 6 block. Returns the pixels as the shaders
  // read them.
  std::vector<Pixel> upload_surfaces(double tilt) {
    DeferredContext& c = *context_;
    const int width = render_size().width, height = render_size().height;
    CpuImagePtr albedo = imgCreate(width, height, IMAGE_TYPE_RGBA16F);
    CpuImagePtr normals = imgCreate(width, height, IMAGE_TYPE_R32UI);
    CpuImagePtr tags = imgCreate(width, height, IMAGE_TYPE_RGBA32UI);
    std::vector<Pixel> pixels(width * height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        Pixel& p = pixels[y * width + x];
        const V3 colour{0.2 + 0.1 * (x % 4), 0.5, 0.3 + 0.1 * (y % 3)};
        p.albedo = {half_round(colour.x), half_round(colour.y), half_round(colour.z)};
        // Negative z turns the surface towards the camera. The remainders repeat the lean in
        // blocks, so it stays bounded on larger pictures; at a tilt of 0.2 it reaches 0.7 sideways
        // and 0.5 up or down before normalising. The reference keeps this exact normal, as the
        // loss from 16-bit packing is far below the tolerances.
        p.normal = normalize(V3{(x % 8 - 3.5) * tilt, (y % 6 - 2.5) * tilt, -1.0});
        // Gives 0, 32767 or 65534, which is a metalness of 0, about one half and almost 1. The
        // largest still fits in 16 bits.
        const uint16_t metal = static_cast<uint16_t>(((x + y) % 3) * 32767);
        // Gives 16384, 32384 or 48384, which is a roughness of about 0.25, 0.49 and 0.74. The
        // period of 3 differs from that of the albedo along x, so neighbouring pixels combine
        // different values.
        const uint16_t rough = static_cast<uint16_t>(16384 + (x % 3) * 16000);
        p.metalness = metal / 65535.0;
        p.roughness = rough / 65535.0;
        uint16_t* a = reinterpret_cast<uint16_t*>(albedo->pixels) + 4 * (y * width + x);
        a[0] = float_to_half(static_cast<float>(colour.x));
        a[1] = float_to_half(static_cast<float>(colour.y));
        a[2] = float_to_half(static_cast<float>(colour.z));
        a[3] = float_to_half(1.0f);
        reinterpret_cast<uint32_t*>(normals->pixels)[y * width + x] = pack_normal(p.normal);
        uint32_t* t = reinterpret_cast<uint32_t*>(tags->pixels) + 4 * (y * width + x);
        t[0] = metal;
        t[1] = rough;
        t[2] = 0;
        t[3] = 1;
      }
    }
    // The targets are looked up on the context at this point, so the frame has to be begun before
    // this runs. Uploads made earlier could be cleared or land in a target the frame does not use.
    texture_upload_region(deferred_colour(&c)->id, 0, 0, 0, width, height, albedo.get());
    texture_upload_region(c.normal->id, 0, 0, 0, width, height, normals.get());
    texture_upload_region(c.material_tags->id, 0, 0, 0, width, height, tags.get());
    return pixels;
  }
};

// The picture is exactly one 8 x 6 block of the normal pattern, so each pixel has its own lean.
class DeferredLightingTest : public LitGBufferTest {
 protected:
  static constexpr int kWidth = 8;
  static constexpr int kHeight = 6;
  void SetUp() override {
    LitGBufferTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_lit_scene("lighting", kWidth, kHeight));
  }
  void TearDown() override {
    // Submitted work may still sample the BRDF table, so the device has to be idle before the
    // texture is released.
    gputest::wait_idle();
    if (g_brdf) txtRelease(g_brdf);
    g_brdf = nullptr;
    LitGBufferTest::TearDown();
  }

  // Every pixel drawn.
  std::vector<Pixel> fill_gbuffer() {
    texture_clear_depth_now(deferred_depth(context_.get())->id, drawn_depth());
    return upload_surfaces(0.2);
  }
};

TEST_F(DeferredLightingTest, DirectionalPointAndConstantEnvironmentMatchTheCpuReference) {
  // A program that failed to build is reported by name here, instead of as a picture full of wrong
  // pixels further down.
  for (Program* p : {deferred_shared().programs.ibl, deferred_shared().programs.lights,
                     deferred_shared().programs.merge_rt}) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->invalid, 0) << p->name;
  }
  DeferredContext& c = *context_;
  ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));

  set_camera();

  const std::vector<Pixel> pixels = fill_gbuffer();
  const double view_z = 5.0;

  // A constant environment and a constant BRDF table.
  const V3 environment{0.3, 0.5, 0.7};
  // The colour is the same in whichever direction and at whichever level the shader samples, so
  // the expected ambient term needs no model of the filtering.
  Texture* cube = texture_mips("constant environment", 4, 4, IMAGE_TYPE_RGBA16F, kTextureKindCube);
  {
    GpuRecording rec = grdRecordingBegin();
    texture_clear_color_range(rec, cube->id, 0, -1, 0, -1, VkClearColorValue{{0.3f, 0.5f, 0.7f, 1.0f}});
    grdRecordingEnd(rec);
  }
  EnvmapResource envmap;
  envmap.cubemap = cube;
  registry_insert("sky", &envmap);
  g_brdf = txtCreate("constant brdf", kTextureKind2D, 4, 4, IMAGE_TYPE_RG16F);
  // Both numbers are exact in a half float. They return in the expected ambient specular as f0 *
  // 0.75 + 0.125.
  texture_clear_color_now(g_brdf, VkClearColorValue{{0.75f, 0.125f, 0.0f, 0.0f}});
  ASSERT_TRUE(standard_texture_source_set("s_BRDF", brdf_source));

  std::unique_ptr<Light> sun(light_create_directional(10.0f, 10.0f, false, 0, 0));
  sun->rotation = {35.0f, -20.0f, 0.0f};
  sun->colour = {1.0f, 0.9f, 0.8f, 0.0f};
  sun->intensity = 2.0f;
  // The world matrix has to be brought up to date after the position or rotation is set, because
  // the light list takes direction and position from that matrix.
  entSetupTransformation(sun.get());
  std::unique_ptr<Light> lamp(light_create_point(20.0f, false, 0, 0));
  lamp->position = {1.0f, 1.5f, -1.0f};
  lamp->colour = {0.6f, 0.8f, 1.0f, 0.0f};
  lamp->intensity = 3.0f;
  entSetupTransformation(lamp.get());
  deferred_light_list_build({sun.get(), lamp.get()});
  ASSERT_EQ(deferred_light_count(), 2);
  deferred_material_table_build();

  DeferredCompositeSetup setup;
  setup.set("envmap_intensity", 0.8f);
  // The camera, the surfaces, the light list and the material table all have to be in place by
  // now, since the pass reads each of them. The pop afterwards balances the framebuffer stack, and
  // the wait makes sure the picture is finished before it is read.
  deferredRenderLights(deferred_frame_make(&c, setup), "sky", c.deep);
  fbPop();
  gputest::wait_idle();
  const std::vector<uint8_t> lit = read_level(c.global_shadows);
  // Four half floats per pixel: 8 * 6 * 8 = 384 bytes.
  ASSERT_EQ(lit.size(), static_cast<std::size_t>(kWidth * kHeight * 8));

  const DeferredLight& sun_record = light_table().records[0];
  const DeferredLight& lamp_record = light_table().records[1];
  const V3 sun_direction{sun_record.direction[0], sun_record.direction[1], sun_record.direction[2]};
  // The recorded direction feeds the reference below, so it is first compared with one worked out
  // from the light's own matrix. Otherwise a wrong direction could agree with itself.
  const vec3 expected_direction = matrix_rotate_vec3(vec3{0, 0, 1}, sun->world);
  EXPECT_NEAR(sun_direction.x, expected_direction.x, 1e-5);
  const V3 sun_radiance = V3{1.0, 0.9, 0.8} * 2.0;
  const V3 lamp_position{1.0, 1.5, -1.0};
  const V3 camera_position{0.25, -0.5, -4.0};
  const double t = std::tan(30.0 * kPi / 180.0);
  const double aspect = static_cast<double>(kWidth) / kHeight;
  EXPECT_FLOAT_EQ(lamp_record.range, 20.0f);

  double worst = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Pixel& p = pixels[y * kWidth + x];
      const double ndc_x = (x + 0.5) / kWidth * 2 - 1;
      const double ndc_y = 1 - (y + 0.5) / kHeight * 2;
      // Rebuilds the world position from the pixel centre, with row 0 at the top. Pixel (0, 0) has
      // ndc (-0.875, 0.833), which at depth 5 is an offset of about (-3.37, 2.41), so it lies near
      // (-3.12, 1.91, 1).
      const V3 position = camera_position + V3{ndc_x * t * aspect * view_z, ndc_y * t * view_z, view_z};
      const V3 view = normalize(camera_position - position);
      V3 expected = mul(shade_direct(p, view, sun_direction * -1.0), sun_radiance);
      const V3 to_lamp = lamp_position - position;
      const double d = std::sqrt(dot(to_lamp, to_lamp));
      const double ratio = d / 20.0;
      // A smooth cut-off that brings the inverse-square falloff to zero at the range. At half the
      // range of 20 the factor is (1 - 0.0625) squared, about 0.88, and from 20 on it is 0.
      const double window = std::pow(std::clamp(1 - std::pow(ratio, 4.0), 0.0, 1.0), 2.0);
      expected = expected + mul(shade_direct(p, view, to_lamp * (1 / d)), V3{0.6, 0.8, 1.0} * (3.0 * window / (d * d)));
      const V3 f0 = V3{0.04, 0.04, 0.04} * (1 - p.metalness) + p.albedo * p.metalness;
      // Diffuse light from the environment for the non-metal part, plus its specular with the
      // constant BRDF table put in. The envmap_intensity of 0.8 scales both.
      const V3 ambient = mul(p.albedo, environment) * (1 - p.metalness) + mul(environment, f0 * 0.75 + V3{0.125, 0.125, 0.125});
      expected = expected + ambient * 0.8;
      const uint16_t* texel = reinterpret_cast<const uint16_t*>(lit.data()) + 4 * (y * kWidth + x);
      const double got[3] = {half_to_float(texel[0]), half_to_float(texel[1]), half_to_float(texel[2])};
      const double want[3] = {expected.x, expected.y, expected.z};
      for (int k = 0; k < 3; ++k) {
        const double error = std::abs(got[k] - want[k]);
        // The error as a share of its tolerance, so 1.0 is the limit. The largest one is kept as a
        // test property and shows how much room is left.
        worst = std::max(worst, error / (0.002 + 0.005 * std::abs(want[k])));
        EXPECT_NEAR(got[k], want[k], 0.002 + 0.005 * std::abs(want[k])) << "pixel " << x << "," << y << " channel " << k;
      }
      EXPECT_FLOAT_EQ(half_to_float(texel[3]), 1.0f);
    }
  }
  RecordProperty("worst_error_over_tolerance", std::to_string(worst));
  // The registry was given the address of a local object, so the entry has to go before that
  // object does.
  registry_remove_resource(&envmap);
}

TEST_F(DeferredLightingTest, BackgroundPixelsStayBlackAndTheMergeWaitsForARaytracer) {
  DeferredContext& c = *context_;
  // Filled with grey first, so a pass that merely skips the background pixels fails: black has to
  // be written. Alpha counts as well, since drawn pixels carry 1 there and these must carry 0.
  texture_clear_color_now(c.global_shadows, VkClearColorValue{{0.5f, 0.5f, 0.5f, 0.5f}});
  ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
  Camera camera;
  camera.aspect = 1.0f;
  entSetupTransformation(&camera);
  deferred_camera_set(context_.get(), &camera);
  std::unique_ptr<Light> sun(light_create_directional(10.0f, 10.0f, false, 0, 0));
  sun->intensity = 1.0f;
  entSetupTransformation(sun.get());
  deferred_light_list_build({sun.get()});
  deferred_material_table_build();
  // The condition this test depends on: no ray-traced picture is present for the merge.
  ASSERT_EQ(deferred_raytracer_images().shaded_reflection, nullptr);
  deferredRenderLights(deferred_frame_make(&c, DeferredCompositeSetup{}), "no such map", c.deep);  // the fallback cube
  fbPop();
  gputest::wait_idle();
  for (uint8_t byte : read_level(c.global_shadows)) ASSERT_EQ(byte, 0) << "depth 1 everywhere: nothing drawn";
  EXPECT_NE(deferred_envmap_fallback(), nullptr);
  EXPECT_EQ(deferred_envmap_fallback()->kind, kTextureKindCube);
}

}  // namespace

namespace {

TEST_F(DeferredLightingTest, ShadowMapsDarkenWhatTheyHide) {
  DeferredContext& c = *context_;
  std::unique_ptr<Light> spot(light_create_spot(120.0f, true, 4, 4));
  ASSERT_NE(spot->shadow_targets[0], nullptr);
  spot->position = {0.25f, -0.5f, -4.0f};
  spot->intensity = 5.0f;
  entSetupTransformation(spot.get());
  matrix_inverse_rigid(spot->world, spot->view);
  // The view and the first cascade matrix are filled in by hand, because this test runs no pass
  // that draws a shadow map. They are what places a surface point in the map.
  spot->cascade_matrices[0] = spot->projection;
  Texture* shadow_map = spot->shadow_targets[0]->slots[kFramebufferSlotDepth].texture;
  ASSERT_NE(shadow_map, nullptr);

  // Only the flag is switched between frames. The shadow target remains attached, so the lit and
  // the shadowed picture come from the same light with the same matrices.
  auto render = [&](bool shadows) {
    spot->casts_shadows = shadows ? 1 : 0;
    EXPECT_TRUE(deferred_render_begin(&c, c.deep_shadow));
    set_camera();
    fill_gbuffer();
    deferred_light_list_build({spot.get()});
    deferred_material_table_build();
    // No environment: no ambient term.
    deferredRenderLights(deferred_frame_make(&c, DeferredCompositeSetup{}), "", c.deep);
    fbPop();
    gputest::wait_idle();
    return read_level(c.global_shadows);
  };
  const std::vector<uint8_t> unshadowed = render(false);
  ASSERT_EQ(light_table().records[0].flags, kDeferredLightSpot);
  bool lit_somewhere = false;
  // Looks at the high byte of the red half float, which is zero only for black or a vanishingly
  // small value. Without this check an all-black reference would let the shadow cases pass.
  for (std::size_t i = 0; i < unshadowed.size(); i += 8) lit_somewhere = lit_somewhere || unshadowed[i + 1] != 0;
  ASSERT_TRUE(lit_somewhere);

  struct Case {
    float stored_depth;
    bool hidden;
  };
  // A map cleared to 1 holds nothing nearer than the surface, and one cleared to 0 has an occluder
  // in front of everything. Open pixels must equal the unshadowed ones, and hidden ones must be
  // exactly 0, which is possible because there is no environment light.
  for (const Case k : {Case{1.0f, false}, Case{0.0f, true}}) {
    SCOPED_TRACE(k.stored_depth);
    texture_clear_depth_now(shadow_map->id, k.stored_depth);
    const std::vector<uint8_t> shadowed = render(true);
    ASSERT_EQ(light_table().records[0].flags, kDeferredLightSpot | kDeferredLightShadows);
    ASSERT_EQ(shadowed.size(), unshadowed.size());
    for (std::size_t i = 0; i < shadowed.size(); i += 8) {
      for (int ch = 0; ch < 3; ++ch) {
        uint16_t got, open;
        std::memcpy(&got, &shadowed[i + 2 * ch], 2);
        std::memcpy(&open, &unshadowed[i + 2 * ch], 2);
        ASSERT_FLOAT_EQ(half_to_float(got), k.hidden ? 0.0f : half_to_float(open)) << "pixel " << i / 8;
      }
    }
  }
}

}  // namespace

namespace {

TEST_F(DeferredLightingTest, TheMergeBlendsTheRaytracersTransparencyOverDrawnPixels) {
  DeferredContext& c = *context_;
  RaytracerImages& rt = deferred_raytracer_images();
  rt.reflection_hits = texture("reflection hits", kWidth, kHeight, IMAGE_TYPE_RGBA16F);
  rt.transparency_hits = texture("transparency hits", kWidth, kHeight, IMAGE_TYPE_RGBA16F);
  rt.shaded_reflection = texture("shaded reflection", kWidth, kHeight, IMAGE_TYPE_RGBA16F);
  rt.shaded_transparency = texture("shaded transparency", kWidth, kHeight, IMAGE_TYPE_RGBA16F);
  // These three are cleared to zero so that only the transparency picture can contribute.
  for (Texture* t : {rt.reflection_hits, rt.transparency_hits, rt.shaded_reflection}) {
    texture_clear_color_now(t, VkClearColorValue{{0, 0, 0, 0}});
  }
  // Alpha 1 makes the blend replace what is underneath, which is black because the light list is
  // empty. The colours are exact in half floats, so the result can be compared without a
  // tolerance.
  texture_clear_color_now(rt.shaded_transparency, VkClearColorValue{{0.25f, 0.5f, 0.75f, 1.0f}});
  ASSERT_TRUE(deferred_render_begin(&c, c.deep_shadow));
  set_camera();
  fill_gbuffer();
  deferred_light_list_build({});
  deferred_material_table_build();
  deferredRenderLights(deferred_frame_make(&c, DeferredCompositeSetup{}), "", c.deep);
  fbPop();
  gputest::wait_idle();
  const std::vector<uint8_t> lit = read_level(c.global_shadows);
  const float want[3] = {0.25f, 0.5f, 0.75f};
  for (std::size_t i = 0; i < lit.size(); i += 8) {
    for (int ch = 0; ch < 3; ++ch) {
      uint16_t h;
      std::memcpy(&h, &lit[i + 2 * ch], 2);
      ASSERT_FLOAT_EQ(half_to_float(h), want[ch]) << "pixel " << i / 8 << ": every pixel, the last tiles too";
    }
  }
}

}  // namespace

namespace {

// The lit image of one frame of the fixture's G-buffer with these lights and no
// environment.
std::vector<uint8_t> lit_frame(DeferredContext& c, const std::vector<Light*>& lights,
                               const std::function<void()>& set_up) {
  // A function that returns a value cannot use the fatal assertions, so failures are recorded here
  // and the frame goes on.
  EXPECT_TRUE(deferred_render_begin(&c, c.deep_shadow));
  // Runs inside the begun frame and before the lights are listed. This is the place for the camera
  // and the surface uploads, which have to go to this frame's targets.
  set_up();
  deferred_light_list_build(lights);
  deferred_material_table_build();
  deferredRenderLights(deferred_frame_make(&c, DeferredCompositeSetup{}), "", c.deep);
  fbPop();
  gputest::wait_idle();
  std::vector<uint8_t> out;
  EXPECT_TRUE(texture_read_level_now(c.global_shadows->id, 0, 0, &out));
  return out;
}

// Turns the picture's bytes into four floats per pixel, so index i belongs to pixel i / 4 and i %
// 4 == 3 is its alpha. The copy through memcpy avoids reading 16-bit values through a byte
// pointer.
std::vector<float> halves_of(const std::vector<uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    uint16_t h;
    std::memcpy(&h, &bytes[2 * i], 2);
    out[i] = half_to_float(h);
  }
  return out;
}

TEST_F(DeferredLightingTest, ProjectedImagesTintTheirLight) {
  std::unique_ptr<Light> spot(light_create_spot(120.0f, false, 0, 0));
  spot->position = {0.25f, -0.5f, -4.0f};
  spot->intensity = 5.0f;
  spot->projected_image_intensity = 2.0f;
  entSetupTransformation(spot.get());
  matrix_inverse_rigid(spot->world, spot->view);
  spot->cascade_matrices[0] = spot->projection;
  const auto set_up = [&] {
    set_camera();
    fill_gbuffer();
  };
  // Rendered before the image is attached, as the reference for the tint.
  const std::vector<float> plain = halves_of(lit_frame(*context_, {spot.get()}, set_up));
  Texture* image = texture("projected", 4, 4, IMAGE_TYPE_RGBA16F);
  texture_clear_color_now(image, VkClearColorValue{{0.5f, 0.25f, 1.0f, 1.0f}});
  spot->projected_image = image;
  const std::vector<float> tinted = halves_of(lit_frame(*context_, {spot.get()}, set_up));
  ASSERT_EQ(light_table().records[0].flags, kDeferredLightSpot | kDeferredLightProjector);
  // Image colour times image intensity, which is 1, 0.5 and 2. One channel stays, one halves and
  // one doubles, so swapped channels or a missing intensity would show.
  const float tint[3] = {0.5f * 2.0f, 0.25f * 2.0f, 1.0f * 2.0f};
  bool lit = false;
  for (std::size_t i = 0; i < plain.size(); i += 4) {
    for (int ch = 0; ch < 3; ++ch) {
      lit = lit || plain[i + ch] > 0.01f;
      EXPECT_NEAR(tinted[i + ch], plain[i + ch] * tint[ch], 2e-3f + 4e-3f * plain[i + ch]) << "pixel " << i / 4;
    }
  }
  EXPECT_TRUE(lit);
}

// The pass lights the G-buffer of the frame it is handed: a frame of another
// context (its G-buffer cleared, its own camera) lit in between gets its own
// image, and the first context's frame is lit as before.
TEST_F(DeferredLightingTest, EachFrameLightsItsOwnContext) {
  std::unique_ptr<Light> point(light_create_point(20.0f, false, 0, 0));
  point->position = {1.0f, 1.5f, -1.0f};
  point->intensity = 3.0f;
  entSetupTransformation(point.get());
  const auto set_up = [&] {
    set_camera();
    fill_gbuffer();
  };
  const std::vector<float> own = halves_of(lit_frame(*context_, {point.get()}, set_up));
  std::unique_ptr<DeferredContext> other(deferred_context_create());
  ASSERT_TRUE(other->owns_targets);
  // An empty set-up: the second context gets neither a camera nor surfaces from this test.
  const std::vector<float> elsewhere = halves_of(lit_frame(*other, {point.get()}, [] {}));
  EXPECT_NE(elsewhere, own) << "the other context's G-buffer holds no surface";
  const std::vector<float> again = halves_of(lit_frame(*context_, {point.get()}, set_up));
  ASSERT_EQ(again.size(), own.size());
  // The repeated frame must equal the first one, so state left over from the other context would
  // show here.
  for (std::size_t i = 0; i < own.size(); ++i) ASSERT_FLOAT_EQ(again[i], own[i]) << "value " << i;
  bool lit = false;
  for (std::size_t i = 0; i < own.size(); ++i) lit = lit || (i % 4 != 3 && own[i] > 0.01f);
  EXPECT_TRUE(lit) << "the light reaches the G-buffer";
  // The other context and its targets are destroyed at the end of the test, so the work that uses
  // them has to finish first.
  gputest::wait_idle();
  fb_stack_test_clear();  // the stack lets go of the other context's framebuffers before they go
}

TEST_F(DeferredLightingTest, ShadowMapsPastTheShadersArrayLeaveTheirLightUnshadowedAndThePassRuns) {
  std::vector<std::unique_ptr<Light>> owned;
  std::vector<Light*> lights;
  for (int i = 0; i < 5; ++i) {
    owned.emplace_back(light_create_directional(10.0f, 10.0f, true, 4, 4));
    Light* light = owned.back().get();
    light->cascade_count = 4;
    // The light was created before its cascade count was raised to 4, so the targets of the added
    // cascades are made by this call.
    light_shadow_targets_update(light);
    ASSERT_NE(light->shadow_targets[3], nullptr);
    light->intensity = 0.3f;
    light->rotation = {10.0f * i, 5.0f * i, 0.0f};
    entSetupTransformation(light);
    lights.push_back(light);
  }
  const auto set_up = [&] {
    set_camera();
    fill_gbuffer();
  };
  testenv::LogCapture log;
  const std::vector<float> shadowed = halves_of(lit_frame(*context_, lights, set_up));
  // Five lights with four cascades each need 20 maps, numbered 0 to 19. The list numbers them all;
  // the fifth light's 16 to 19 fall outside the 16 the shader can hold.
  EXPECT_EQ(light_table().records[4].shadow_index[3], 19);
  EXPECT_GE(log.count("past the shader's 16"), 1u);
  for (Light* light : lights) light->casts_shadows = 0;
  const std::vector<float> open = halves_of(lit_frame(*context_, lights, set_up));
  bool lit = false;
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (i % 4 == 3) continue;
    lit = lit || open[i] > 0.01f;
    // Nothing was drawn into the maps of the first four lights, so they hide nothing, and the
    // fifth light has to be treated as unshadowed. The picture must therefore equal the one with
    // shadows switched off.
    ASSERT_FLOAT_EQ(shadowed[i], open[i]) << "value " << i << ": maps cleared to depth 1 hide nothing";
  }
  EXPECT_TRUE(lit) << "the pass ran";
}

}  // namespace

namespace {

TEST_F(DeferredLightingTest, ASmallAreaLightGivesTheFormFactorOfItsRectangle) {
  // The lookup textures have to exist before they are registered as sources in the next step.
  ASSERT_TRUE(builtin_lookup_textures_create());
  // Every standard sampler takes its texture, as in the program: the gradient
  // and curve textures exist before any pass binds them.
  builtin_textures_register_standard_sources();
  gradient_texture_binding_id();
  curve_texture_binding_id();
  // At 170 degrees the cone does not cut into the picture: the farthest pixel lies about 4.6 units
  // to the side at 4 units distance, an angle of about 49 degrees, against a half angle of 85.
  std::unique_ptr<Light> panel(light_create_spot(170.0f, false, 0, 0));
  panel->area = 1;
  panel->area_size = {0.2f, 0.2f};
  panel->position = {0.5f, 0.0f, -3.0f};  // facing +z, 4 units before the surface
  panel->intensity = 100.0f;
  entSetupTransformation(panel.get());
  std::vector<Pixel> pixels;
  const std::vector<float> lit = halves_of(lit_frame(*context_, {panel.get()}, [&] {
    set_camera();
    pixels = fill_gbuffer();
  }));
  ASSERT_EQ(light_table().records[0].flags, kDeferredLightSpot | kDeferredLightArea);

  const V3 centre{0.5, 0.0, -3.0}, camera_position{0.25, -0.5, -4.0};
  const double t = std::tan(30.0 * kPi / 180.0), aspect = static_cast<double>(kWidth) / kHeight, area = 0.04;
  int checked = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Pixel& p = pixels[y * kWidth + x];
      // The metalness is 0 where x + y is divisible by 3, which holds for 16 of the 48 pixels.
      // That is enough for the count checked at the end.
      if (p.metalness != 0.0) continue;  // diffuse-led pixels: the point-like limit holds best
      const V3 position = camera_position + V3{((x + 0.5) / kWidth * 2 - 1) * t * aspect * 5.0,
                                               (1 - (y + 0.5) / kHeight * 2) * t * 5.0, 5.0};
      const V3 to_light = centre - position;
      const double d = std::sqrt(dot(to_light, to_light));
      const V3 l = to_light * (1 / d);
      const double cos_light = -l.z;  // the panel faces +z
      // The share of a surface point's hemisphere that a small panel covers, weighted by both
      // cosines. Straight ahead at distance 4, with both cosines 1, it is 0.04 / (pi * 16), about
      // 0.0008, and the intensity of 100 lifts that to about 0.08.
      const double form_factor = area * cos_light * dot(p.normal, l) / (kPi * d * d);
      const V3 view = normalize(camera_position - position);
      // The specular of a point-like source: the BRDF minus its diffuse part.
      Pixel specular_only = p;
      // With black albedo the diffuse part vanishes. The specular part is unchanged, because at
      // metalness 0 its reflectance is the fixed 0.04 and does not depend on the albedo.
      specular_only.albedo = {0, 0, 0};
      // The panel's area times its cosine over the squared distance is its solid angle, which
      // turns the intensity into incoming light. The cosine at the surface is already part of
      // shade_direct().
      const V3 specular = shade_direct(specular_only, view, l) * (100.0 * area * cos_light / (d * d));
      const V3 want = p.albedo * (100.0 * form_factor) + specular;
      const double want_c[3] = {want.x, want.y, want.z};
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_NEAR(lit[(y * kWidth + x) * 4 + ch], want_c[ch], 2e-3 + 0.04 * want_c[ch])
            << "pixel " << x << "," << y << " channel " << ch;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 10);
}

}  // namespace

namespace {

// Each map and image is read once per pixel and handed to the light that owns it:
// a light must get its own map's verdict and its own image, never a neighbour's,
// also where a projected-image index and a shadow-map index have the same number.
TEST_F(DeferredLightingTest, EachLightTakesItsOwnShadowMapAndProjectedImage) {
  ASSERT_TRUE(builtin_lookup_textures_create());
  builtin_textures_register_standard_sources();
  gradient_texture_binding_id();
  curve_texture_binding_id();
  // Makes a spot that covers the whole view and fills in the matrices its map or image is looked
  // up with. With shadows off it gets no map of its own.
  auto spot_at = [](V3 p, bool shadows, float intensity) {
    std::unique_ptr<Light> light(light_create_spot(120.0f, shadows, 4, 4));
    light->position = {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
    light->intensity = intensity;
    entSetupTransformation(light.get());
    matrix_inverse_rigid(light->world, light->view);
    light->cascade_matrices[0] = light->projection;
    return light;
  };
  // a, b: shadowed spots (maps 0 and 1); c: a projector (image 2); d: a shadowed
  // area light (map 2).
  std::unique_ptr<Light> a = spot_at({0.25, -0.5, -4.0}, true, 3.0f);
  std::unique_ptr<Light> b = spot_at({-0.5, 0.5, -4.0}, true, 5.0f);
  std::unique_ptr<Light> c = spot_at({1.0, 0.0, -4.0}, false, 4.0f);
  std::unique_ptr<Light> d = spot_at({0.5, 0.0, -3.0}, true, 100.0f);
  d->area = 1;
  d->area_size = {0.2f, 0.2f};
  for (Light* l : {a.get(), b.get(), d.get()}) ASSERT_NE(l->shadow_targets[0], nullptr);
  Texture* image = texture("projected", 4, 4, IMAGE_TYPE_RGBA16F);
  texture_clear_color_now(image, VkClearColorValue{{0.5f, 0.25f, 1.0f, 1.0f}});
  c->projected_image_intensity = 2.0f;
  const float tint[3] = {0.5f * 2.0f, 0.25f * 2.0f, 1.0f * 2.0f};
  const auto set_up = [&] {
    set_camera();
    fill_gbuffer();
  };

  // Each light alone, unshadowed and without its image.
  std::vector<std::vector<float>> alone;
  for (Light* l : {a.get(), b.get(), c.get(), d.get()}) {
    // Only the flag is cleared and then put back. The maps stay attached, so the combined frames
    // below use the same lights.
    const int casts = l->casts_shadows;
    l->casts_shadows = 0;
    alone.push_back(halves_of(lit_frame(*context_, {l}, set_up)));
    l->casts_shadows = casts;
  }
  // Attached only now, so the third light's own picture above is untinted and the tint can be
  // applied in the expected sum.
  c->projected_image = image;

  struct Case {
    const char* name;
    bool hidden[3];  // a, b, d
  };
  // The hidden lights change from case to case, so a light that took a neighbour's map would go
  // dark, or stay lit, in the wrong case. The separate intensities make it visible which light was
  // dropped.
  for (const Case k : {Case{"a and d hidden", {true, false, true}}, Case{"b hidden", {false, true, false}},
                       Case{"all open", {false, false, false}}}) {
    SCOPED_TRACE(k.name);
    const Light* shadowed[3] = {a.get(), b.get(), d.get()};
    for (int i = 0; i < 3; ++i) {
      texture_clear_depth_now(shadowed[i]->shadow_targets[0]->slots[kFramebufferSlotDepth].texture->id,
                              k.hidden[i] ? 0.0f : 1.0f);
    }
    const std::vector<float> got = halves_of(lit_frame(*context_, {a.get(), b.get(), c.get(), d.get()}, set_up));
    const auto& records = light_table().records;
    ASSERT_EQ(records[0].shadow_index[0], 0);
    ASSERT_EQ(records[1].shadow_index[0], 1);
    // The image takes the number of shadow maps handed out before it, 2, without using that number
    // up, so the last light's map is 2 as well. This is the clash of numbers the test is after.
    ASSERT_EQ(records[2].projector_index, 2);
    ASSERT_EQ(records[3].shadow_index[0], 2);
    ASSERT_EQ(records[3].flags, kDeferredLightSpot | kDeferredLightShadows | kDeferredLightArea);
    bool lit = false;
    for (std::size_t i = 0; i < got.size(); i += 4) {
      for (int ch = 0; ch < 3; ++ch) {
        // Light adds up, so the picture must be the sum of the single pictures, less the hidden
        // lights, with the third multiplied by its tint.
        const float want = (k.hidden[0] ? 0.0f : alone[0][i + ch]) + (k.hidden[1] ? 0.0f : alone[1][i + ch]) +
                           alone[2][i + ch] * tint[ch] + (k.hidden[2] ? 0.0f : alone[3][i + ch]);
        lit = lit || want > 0.01f;
        ASSERT_NEAR(got[i + ch], want, 2e-3f + 4e-3f * want) << "pixel " << i / 4 << " channel " << ch;
      }
    }
    EXPECT_TRUE(lit);
  }
}

}  // namespace

namespace {

// A directional light's pixel takes the verdict of the cascade whose range holds
// its view distance (every pixel of the G-buffer lies 5 units deep), never the
// other cascade's.
TEST_F(DeferredLightingTest, ADirectionalLightTakesTheMapOfTheCascadeThatHoldsThePixel) {
  std::unique_ptr<Light> sun(light_create_directional(10.0f, 10.0f, true, 4, 4));
  sun->cascade_count = 2;
  light_shadow_targets_update(sun.get());
  ASSERT_NE(sun->shadow_targets[1], nullptr);
  sun->position = {0.0f, 0.0f, -6.0f};  // shining along +z onto the surface at z = 1
  sun->intensity = 2.0f;
  entSetupTransformation(sun.get());
  matrix_inverse_rigid(sun->world, sun->view);
  // Both cascades share one projection, so they agree on where a pixel lands and differ only in
  // the map that is read.
  sun->cascade_matrices[0] = sun->projection;
  sun->cascade_matrices[1] = sun->projection;
  sun->cascade_far[1] = 100.0f;
  const auto set_up = [&] {
    set_camera();
    fill_gbuffer();
  };
  // The reference without shadows; the maps are already attached and the flag is set again
  // afterwards.
  sun->casts_shadows = 0;
  const std::vector<float> open = halves_of(lit_frame(*context_, {sun.get()}, set_up));
  sun->casts_shadows = 1;

  struct Case {
    float split;  // far end of cascade 0
    bool hidden[2];
    bool dark;
  };
  // The pixels lie at depth 5. With the split at 8 they belong to cascade 0, so only map 0 may
  // darken them; with the split at 3 they belong to cascade 1, which reaches to 100, so only map 1
  // may. Each map is tried as the hidden one on both sides.
  for (const Case k : {Case{8.0f, {true, false}, true}, Case{8.0f, {false, true}, false},
                       Case{3.0f, {true, false}, false}, Case{3.0f, {false, true}, true}}) {
    SCOPED_TRACE(::testing::Message() << "split " << k.split << " map 0 hidden " << k.hidden[0]);
    sun->cascade_far[0] = k.split;
    for (int c = 0; c < 2; ++c) {
      texture_clear_depth_now(sun->shadow_targets[c]->slots[kFramebufferSlotDepth].texture->id,
                              k.hidden[c] ? 0.0f : 1.0f);
    }
    const std::vector<float> got = halves_of(lit_frame(*context_, {sun.get()}, set_up));
    ASSERT_EQ(light_table().records[0].shadow_index[1], 1);
    bool lit = false;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (i % 4 == 3) continue;
      lit = lit || open[i] > 0.01f;
      ASSERT_FLOAT_EQ(got[i], k.dark ? 0.0f : open[i]) << "value " << i;
    }
    EXPECT_TRUE(lit);
  }
}

}  // namespace

namespace {

// ----- the tiled passes on a picture of 3 x 2 tiles

struct TileEntry {
  uint32_t x, y, lights;
};

class TiledLightingTest : public LitGBufferTest {
 protected:
  static constexpr int kWidth = 48;
  static constexpr int kHeight = 32;

  // The picture's size: 3 x 2 whole tiles here, other sizes in the suites below.
  virtual int width() const { return kWidth; }
  virtual int height() const { return kHeight; }

  void SetUp() override {
    LitGBufferTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_lit_scene("tiled lighting", width(), height()));
  }
  void TearDown() override {
    gputest::wait_idle();
    // If a frame's depth target is still swapped out, the slot gets its own texture back before
    // the base fixture takes the context down.
    if (swapped_ && context_) *swapped_ = original_depth_;
    LitGBufferTest::TearDown();
  }

  // Nothing drawn in tiles (0, 0) and (2, 0) and in a 4 x 4 corner of tile (2, 1).
  static bool background(int x, int y) { return y < 16 ? (x < 16 || x >= 32) : (x >= 44 && y >= 28); }

  // World position of a pixel's centre on the plane of drawn pixels.
  V3 position_of(double x, double y) const {
    // Takes the position in pixels, so a centre is at x + 0.5. On the 48 x 32 picture one pixel
    // covers about 0.18 units of the plane, the scale by which the lights' reaches are placed.
    const double t = std::tan(30.0 * kPi / 180.0), aspect = static_cast<double>(width()) / height();
    const double ndc_x = x / width() * 2 - 1, ndc_y = 1 - y / height() * 2;
    return V3{0.25, -0.5, -4.0} + V3{ndc_x * t * aspect * kViewZ, ndc_y * t * kViewZ, kViewZ};
  }

  // A pale blue point light of range 1 and intensity 2 at `position`, no shadows.
  static std::unique_ptr<Light> lamp_at(const V3& position) {
    std::unique_ptr<Light> lamp(light_create_point(1.0f, false, 0, 0));
    lamp->position = {static_cast<float>(position.x), static_cast<float>(position.y), static_cast<float>(position.z)};
    lamp->colour = {0.6f, 0.8f, 1.0f, 0.0f};
    lamp->intensity = 2.0f;
    entSetupTransformation(lamp.get());
    return lamp;
  }

  // The G-buffer of the frame begun on the context. Depth is read by the lighting
  // passes as a sampled texture, so the frame's depth target is swapped for a
  // float image holding the stored depths (depth images take no uploads).
  std::vector<Pixel> fill_gbuffer() {
    DeferredContext& c = *context_;
    CpuImagePtr depth = imgCreate(width(), height(), IMAGE_TYPE_R32F);
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) {
        reinterpret_cast<float*>(depth->pixels)[y * width() + x] = background(x, y) ? 1.0f : drawn_depth();
      }
    }
    // Made once and reused by later frames of the test, which only upload new contents.
    if (!depth_image_) depth_image_ = texture("stored depths", width(), height(), IMAGE_TYPE_R32F);
    texture_upload_region(depth_image_->id, 0, 0, 0, width(), height(), depth.get());
    Texture* current = deferred_depth(&c);
    // Replacing the target needs the slot itself and not just the texture in it, so the slot that
    // holds the current depth target is searched for. The current target has to be one of the
    // context's slots.
    for (Texture*& slot : c.depth_targets) {
      if (slot == current) swapped_ = &slot;
    }
    original_depth_ = current;
    *swapped_ = depth_image_;
    return upload_surfaces(0.1);
  }

  // The lit image of one frame with these lights and no environment. With a
  // `marker`, the lit image holds that value in every channel before the lighting
  // passes run, so a pixel they leave unwritten shows.
  std::vector<float> render(const std::vector<Light*>& lights, std::vector<Pixel>* pixels,
                            std::optional<float> marker = std::nullopt) {
    EXPECT_TRUE(deferred_render_begin(context_.get(), context_->deep_shadow));
    set_camera();
    *pixels = fill_gbuffer();
    // Filled after the frame has begun and before the lighting runs, so nothing else overwrites
    // the marker in between.
    if (marker) {
      CpuImagePtr fill = imgCreate(width(), height(), IMAGE_TYPE_RGBA16F);
      std::fill_n(reinterpret_cast<uint16_t*>(fill->pixels), 4 * width() * height(), float_to_half(*marker));
      texture_upload_region(context_->global_shadows->id, 0, 0, 0, width(), height(), fill.get());
    }
    deferred_light_list_build(lights);
    deferred_material_table_build();
    deferredRenderLights(deferred_frame_make(context_.get(), DeferredCompositeSetup{}), "", context_->deep);
    fbPop();
    gputest::wait_idle();
    *swapped_ = original_depth_;  // the context's own depth target back before the next frame
    // Null means the context has its own depth target again, which tells TearDown that there is
    // nothing to undo.
    swapped_ = nullptr;
    std::vector<uint8_t> out;
    EXPECT_TRUE(texture_read_level_now(context_->global_shadows->id, 0, 0, &out));
    return halves_of(out);
  }

  // The tiles the last tiled frame listed: the lit ones from the front of the
  // entries, the unlit ones from the back; both dispatches' counts checked.
  std::vector<TileEntry> listed_tiles(bool unlit_class) const {
    // Without a tiled frame there is no list to read, and the result is empty.
    const BufferBinding list = light_tiles_last_list();
    std::vector<TileEntry> out;
    if (list.kind != 1 || !list.buffer) return out;
    const uint32_t tiles = light_tile_count(width(), height());
    const uint32_t header = kLightTileListHeader / 4;
    // The header is followed by two words per tile, for the largest list possible: 3 x 2 tiles
    // give 12 words. The header holds the group counts of the dispatches: the lit tiles in words 0
    // to 2, the unlit ones from word 3, and both together at kLightTileDrawnDispatch.
    std::vector<uint32_t> words(header + 2 * tiles);
    EXPECT_TRUE(gpu_buffer_read(list.buffer, list.offset, words.size() * 4, words.data()));
    const uint32_t lit = words[0], unlit = words[3];
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(words[2], 1u);
    const uint32_t* drawn = &words[kLightTileDrawnDispatch / 4];
    EXPECT_EQ(drawn[0], lit + unlit) << "the ambient pass covers the lit and the unlit tiles";
    EXPECT_EQ(drawn[1], 1u);
    EXPECT_EQ(drawn[2], 1u);
    EXPECT_LE(lit + unlit, tiles);
    // With counts this large the indices below would leave the array, so the reading stops after
    // the failure is recorded.
    if (lit + unlit > tiles) return out;
    auto entry = [&](uint32_t i) {
      // The first word holds the column in its low 16 bits and the row in its high 16 bits; the
      // second word is the light mask.
      return TileEntry{words[header + 2 * i] & 0xFFFFu, words[header + 2 * i] >> 16, words[header + 2 * i + 1]};
    };
    for (uint32_t i = 0; i < lit; ++i) {
      out.push_back(entry(i));
      // With the unlit class switched off, a drawn tile that no light reaches is listed among the
      // lit ones too, so a mask of 0 is allowed there.
      if (unlit_class) {
        EXPECT_NE(out.back().lights, 0u) << "a tile listed as lit has lights";
      }
    }
    if (!unlit_class) {
      EXPECT_EQ(unlit, 0u) << "every drawn tile is listed as lit";
    }
    for (uint32_t i = 0; i < unlit; ++i) {
      // The first unlit tile sits in the last entry, which is entry 5 of 6, and later ones go
      // downwards. The two runs share one array and cannot meet as long as their sum stays within
      // the tile count.
      out.push_back(entry(tiles - 1 - i));
      EXPECT_EQ(out.back().lights, 0u) << "a tile listed as unlit has none";
    }
    // Shader groups append in no fixed order, so the tiles are sorted by row and then by column
    // before they are compared.
    std::sort(out.begin(), out.end(), [](const TileEntry& a, const TileEntry& b) {
      return std::pair(a.y, a.x) < std::pair(b.y, b.x);
    });
    return out;
  }

  Texture* depth_image_ = nullptr;
  Texture* original_depth_ = nullptr;
  // The slot in the context that currently holds depth_image_ in place of original_depth_. It is
  // set only between fill_gbuffer() and the end of render().
  Texture** swapped_ = nullptr;
};

// Needs e0 below e1, because equal edges would divide by zero.
double smoothstep(double e0, double e1, double x) {
  const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}

// A directional light everywhere, a point light whose range ends inside tiles (0, 1)
// and (1, 1) and a narrow spot light whose cone ends inside tile (1, 0), on a
// picture with two tiles and a corner of a third where nothing was drawn. The
// tiled passes must
// match the shading model pixel for pixel (a range or cone test that cuts a light
// off early darkens pixels it reaches), list exactly the drawn tiles, and give each
// the lights that reach it and no others (a test that never culls keeps the local
// lights in every tile). The full-screen passes give the same picture.
TEST_F(TiledLightingTest, TilesListTheirOwnLightsAndMatchTheCpuReference) {
  std::unique_ptr<Light> sun(light_create_directional(10.0f, 10.0f, false, 0, 0));
  sun->rotation = {35.0f, -20.0f, 0.0f};
  sun->colour = {1.0f, 0.9f, 0.8f, 0.0f};
  sun->intensity = 0.5f;
  entSetupTransformation(sun.get());
  // Half a unit before the plane, 3.5 pixels left of tile (1, 1): it reaches the
  // plane within 0.87 units (4.8 pixels), so its reach ends inside tile (0, 1) on
  // three sides and crosses into tile (1, 1) by just over a pixel, where it still
  // lights a column of pixel centres.
  const V3 lamp_position = position_of(12.5, 24) + V3{0, 0, -0.5};
  std::unique_ptr<Light> lamp = lamp_at(lamp_position);
  // Two units before the plane, aimed along +z at the upper part of tile (1, 0),
  // 20 degrees wide: a disc of radius 0.35 on the plane; its range reaches every tile.
  const V3 spot_position{0.25, 1.5, -1.0};
  std::unique_ptr<Light> spot(light_create_spot(20.0f, false, 0, 0));
  spot->position = {0.25f, 1.5f, -1.0f};
  spot->far_plane = 10.0f;
  spot->colour = {1.0f, 0.5f, 0.25f, 0.0f};
  spot->intensity = 6.0f;
  entSetupTransformation(spot.get());

  struct Case {
    const char* name;
    bool tiled;
    bool sun;  // without it no light reaches tile (2, 1), which the sun lit the frame before
    bool unlit_class = true;
  };
  // The third case follows frames lit by the sun, so a mask left over from them in tile (2, 1)
  // would be noticed. The last case renders the same lights with the unlit class off, and the
  // picture must not change.
  for (const Case k :
       {Case{"tiled", true, true}, Case{"full screen", false, true}, Case{"tiled without the sun", true, false},
        Case{"tiled without the sun, every tile through the lights pass", true, false, false}}) {
    SCOPED_TRACE(k.name);
    light_tiles_set_enabled(k.tiled);
    light_tiles_set_unlit_class(k.unlit_class);
    std::vector<Pixel> pixels;
    const std::vector<float> lit = render(
        k.sun ? std::vector<Light*>{sun.get(), lamp.get(), spot.get()} : std::vector<Light*>{lamp.get(), spot.get()},
        &pixels);
    ASSERT_EQ(lit.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    const std::vector<DeferredLight>& records = light_table().records;
    // Without the sun each remaining light moves down one record, which also shifts its bit in the
    // tile masks.
    const int first = k.sun ? 1 : 0;  // the lamp's record
    ASSERT_EQ(deferred_light_count(), first + 2);
    ASSERT_EQ(records[first].flags, kDeferredLightPoint);
    ASSERT_FLOAT_EQ(records[first].range, 1.0f);
    ASSERT_EQ(records[first + 1].flags, kDeferredLightSpot);
    const V3 sun_direction{records[0].direction[0], records[0].direction[1], records[0].direction[2]};
    const V3 spot_direction{records[first + 1].direction[0], records[first + 1].direction[1],
                            records[first + 1].direction[2]};
    ASSERT_NEAR(spot_direction.z, 1.0, 1e-6);
    const double outer = records[first + 1].cone_cosine;
    // The cone fades from the outer to the inner cosine. For the half angle of 10 degrees the
    // outer one is about 0.9848 and the inner about 0.9857; the small added constant keeps the two
    // apart for narrow cones.
    const double inner = std::min(outer + 0.05 * (1 - outer) + 1e-4, 1.0);

    // Counts pixels on both sides of each light's edge. Without them the comparison could pass on
    // a picture where a light reaches nothing, or reaches everything, and so tests no culling.
    int lamp_lit = 0, lamp_dark = 0, spot_lit = 0, spot_dark = 0, lamp_lit_past_its_tile = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const float* got = &lit[(y * kWidth + x) * 4];
        if (background(x, y)) {
          // Background is exactly 0 in all four channels, alpha included, while drawn pixels have
          // alpha 1.
          for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(got[ch], 0.0f) << "pixel " << x << "," << y;
          continue;
        }
        const Pixel& p = pixels[y * kWidth + x];
        const V3 position = position_of(x + 0.5, y + 0.5);
        const V3 view = normalize(V3{0.25, -0.5, -4.0} - position);
        V3 want = k.sun ? mul(shade_direct(p, view, sun_direction * -1.0), V3{1.0, 0.9, 0.8} * 0.5) : V3{0, 0, 0};
        // The point light, windowed by its range.
        const V3 to_lamp = lamp_position - position;
        const double d = std::sqrt(dot(to_lamp, to_lamp));
        const double window = std::pow(std::clamp(1 - std::pow(d / 1.0, 4.0), 0.0, 1.0), 2.0);
        want = want + mul(shade_direct(p, view, to_lamp * (1 / d)), V3{0.6, 0.8, 1.0} * (2.0 * window / (d * d)));
        (window > 0 ? lamp_lit : lamp_dark) += 1;
        // Counts only pixels with a noticeable share of the light, so the overlap into the
        // neighbouring tile is a real one and not rounding at the edge of the range.
        if (window > 0.05 && x >= 16) ++lamp_lit_past_its_tile;
        // The spot, windowed by its range and its cone.
        const V3 to_spot = spot_position - position;
        const double ds = std::sqrt(dot(to_spot, to_spot));
        const V3 ls = to_spot * (1 / ds);
        const double spot_window = std::pow(std::clamp(1 - std::pow(ds / 10.0, 4.0), 0.0, 1.0), 2.0);
        // ls points from the surface to the light and spot_direction away from the light, hence
        // the minus sign. A larger cosine means closer to the axis.
        const double cone = smoothstep(outer, inner, -dot(ls, spot_direction));
        want = want + mul(shade_direct(p, view, ls), V3{1.0, 0.5, 0.25} * (6.0 * spot_window * cone / (ds * ds)));
        (cone > 0 ? spot_lit : spot_dark) += 1;
        const double want_c[3] = {want.x, want.y, want.z};
        for (int ch = 0; ch < 3; ++ch) {
          ASSERT_NEAR(got[ch], want_c[ch], 0.002 + 0.005 * std::abs(want_c[ch]))
              << "pixel " << x << "," << y << " channel " << ch;
        }
        ASSERT_EQ(got[3], 1.0f);
      }
    }
    // Both reaches end inside the picture's drawn part.
    EXPECT_GT(lamp_lit, 10);
    EXPECT_GT(spot_lit, 3);
    EXPECT_GT(lamp_dark, 100);
    EXPECT_GT(spot_dark, 100);
    EXPECT_GT(lamp_lit_past_its_tile, 2) << "the point light lights pixels of tile (1, 1)";

    if (k.tiled) {
      const std::vector<TileEntry> tiles = listed_tiles(k.unlit_class);
      struct Want {
        uint32_t x, y, lights;
      };
      // Bit 0 the sun, bit 1 the point light, bit 2 the spot; without the sun the
      // point light is bit 0 and the spot bit 1, and tile (2, 1) is unlit.
      const Want want[] = {{1, 0, 0x5}, {0, 1, 0x3}, {1, 1, 0x3}, {2, 1, 0x1}};
      ASSERT_EQ(tiles.size(), std::size(want)) << "tiles (0, 0) and (2, 0) hold nothing drawn";
      for (std::size_t i = 0; i < tiles.size(); ++i) {
        EXPECT_EQ(tiles[i].x, want[i].x) << i;
        EXPECT_EQ(tiles[i].y, want[i].y) << i;
        // Dropping the sun removes bit 0 and moves the rest down: 0x5 becomes 0x2, the spot alone;
        // 0x3 becomes 0x1, the lamp alone; and 0x1 becomes 0, the unlit tile.
        EXPECT_EQ(tiles[i].lights, k.sun ? want[i].lights : want[i].lights >> 1)
            << "tile " << want[i].x << "," << want[i].y;
      }
    }
  }
  // The switch is shared by the whole process and the last case turned it off, so it is put back
  // for later tests. Tiling itself was left on by that case.
  light_tiles_set_unlit_class(true);
}

// Pictures whose sides are no multiple of the tile, nor of the pixel groups the
// tiled passes shade per invocation: partial tiles along the right and bottom
// edges, groups reaching past them. A point light sits at the bottom-right corner,
// so the partial tiles are lit, culled and listed too. Every pixel must come out
// as the full-screen passes give it (which match the CPU reference above), written
// by the tiled passes themselves: the lit image holds a marker before their frame.
struct TiledLightingSize {
  int width, height;
};

// Reuses the tiled fixture at other sizes. The overrides take effect because the set-up asks for
// the size after construction, when virtual calls reach the derived class.
class TiledLightingSizeTest : public TiledLightingTest, public ::testing::WithParamInterface<TiledLightingSize> {
 protected:
  int width() const override { return GetParam().width; }
  int height() const override { return GetParam().height; }
};

TEST_P(TiledLightingSizeTest, EdgeTilesMatchTheFullScreenPasses) {
  std::unique_ptr<Light> sun(light_create_directional(10.0f, 10.0f, false, 0, 0));
  sun->rotation = {35.0f, -20.0f, 0.0f};
  sun->intensity = 0.5f;
  entSetupTransformation(sun.get());
  std::unique_ptr<Light> lamp = lamp_at(position_of(width() - 1.5, height() - 1.5) + V3{0, 0, -0.5});
  // Integer division rounds down to whole tiles: 47 x 29 and 33 x 17 both have their partial tiles
  // from x = 32 and y = 16 on. In the second picture that is a single column and a single row.
  const int whole_x = width() / 16 * 16, whole_y = height() / 16 * 16;  // where the partial tiles begin
  ASSERT_TRUE(width() % 2 != 0 || height() % 2 != 0) << "the groups reach past an edge";

  struct Case {
    const char* name;
    bool sun;
    bool unlit_class;
  };
  for (const Case k : {Case{"sun and lamp", true, true}, Case{"lamp alone", false, true},
                       Case{"lamp alone, every tile through the lights pass", false, false}}) {
    SCOPED_TRACE(k.name);
    const std::vector<Light*> lights =
        k.sun ? std::vector<Light*>{sun.get(), lamp.get()} : std::vector<Light*>{lamp.get()};
    std::vector<Pixel> pixels;
    light_tiles_set_enabled(false);
    const std::vector<float> full = render(lights, &pixels);
    light_tiles_set_enabled(true);
    light_tiles_set_unlit_class(k.unlit_class);
    // A pixel the tiled passes leave out would still read 1000 and fail against the full-screen
    // picture. This frame also comes second because listed_tiles() below reads the list of the
    // last tiled frame.
    const std::vector<float> tiled = render(lights, &pixels, 1000.0f);
    // Put back before the assertions, any of which could leave the test early.
    light_tiles_set_unlit_class(true);
    ASSERT_EQ(full.size(), static_cast<std::size_t>(width() * height() * 4));
    ASSERT_EQ(tiled.size(), full.size());
    int lit_at_the_edges = 0;
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) {
        for (int ch = 0; ch < 4; ++ch) {
          const float want = full[(y * width() + x) * 4 + ch];
          ASSERT_NEAR(tiled[(y * width() + x) * 4 + ch], want, 1e-3 + 2e-3 * std::abs(want))
              << "pixel " << x << "," << y << " channel " << ch;
        }
        if ((x >= whole_x || y >= whole_y) && full[(y * width() + x) * 4] > 0.0f) ++lit_at_the_edges;
      }
    }
    EXPECT_GT(lit_at_the_edges, 3) << "the partial tiles are lit";

    // Every tile with a drawn pixel is listed, partial ones included.
    std::set<std::pair<uint32_t, uint32_t>> drawn;
    for (int y = 0; y < height(); ++y) {
      for (int x = 0; x < width(); ++x) {
        if (!background(x, y)) drawn.insert({static_cast<uint32_t>(x / 16), static_cast<uint32_t>(y / 16)});
      }
    }
    std::set<std::pair<uint32_t, uint32_t>> listed;
    for (const TileEntry& t : listed_tiles(k.unlit_class)) listed.insert({t.x, t.y});
    EXPECT_EQ(listed, drawn);
  }
}

INSTANTIATE_TEST_SUITE_P(OddSizes, TiledLightingSizeTest,
                         ::testing::Values(TiledLightingSize{47, 29}, TiledLightingSize{33, 17}),
                         [](const ::testing::TestParamInfo<TiledLightingSize>& info) {
                           // Names the cases by size, such as 47x29, using only letters and digits
                           // as test names require.
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST(LightTileLookups, EachLightNamesItsMapsAndImages) {
  std::vector<DeferredLight> records(16);
  records[0].flags = kDeferredLightDirectional | kDeferredLightShadows;
  for (int c = 0; c < 4; ++c) records[0].shadow_index[c] = c;
  records[1].flags = kDeferredLightSpot | kDeferredLightShadows | kDeferredLightProjector;
  records[1].shadow_index[0] = 4;
  records[1].shadow_index[1] = 9;  // spots look up their first cascade only
  records[1].projector_index = 4;
  records[2].flags = kDeferredLightPoint;  // no shadows: its zero indices name nothing
  records[3].flags = kDeferredLightSpot | kDeferredLightShadows | kDeferredLightProjector;
  records[3].shadow_index[0] = 19;  // past the shader's arrays
  records[3].projector_index = 8;
  records[4].flags = kDeferredLightSpot | kDeferredLightShadows;
  records[4].shadow_index[0] = 12;
  struct Case {
    int32_t count;
    LightTileLookups want;
  };
  // Each mask has one bit per map or image. The directional light's four cascades give 0xF; the
  // spot adds map 4 and image 4, making 0x1F and 0x10, and its index 9 is ignored; map 19 and
  // image 8 lie past the arrays and add nothing; map 12 gives 0x101F. A count of 40 is larger than
  // the sixteen records and must not read beyond them.
  for (const Case k : {Case{0, {0, 0}}, Case{1, {0xF, 0}}, Case{2, {0x1F, 0x10}}, Case{4, {0x1F, 0x10}},
                       Case{5, {0x101F, 0x10}}, Case{40, {0x101F, 0x10}}}) {
    EXPECT_EQ(light_tile_lookups(records, k.count), k.want) << k.count << " lights";
  }
  EXPECT_EQ(light_tile_count(48, 32), 6u);
  // Each side is rounded up to whole tiles: 49 x 33 needs 4 x 3 = 12.
  EXPECT_EQ(light_tile_count(49, 33), 12u) << "partial tiles count";
}

}  // namespace
