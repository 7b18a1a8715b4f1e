/*
 * Checks what the light factories produce, how a shadowed point light hands its settings to six
 * face lights, and which matrices the shadow cascades end up with. The factory tests read fields
 * straight off a new light. The placement and cascade tests list lights in a Scene by raw pointer,
 * run scene_update_transforms and, for cascades, then scene_update_shadow_matrices, and compare
 * the result with values worked out by hand from the camera's planes. A LightPtr in the test keeps
 * ownership throughout. Log text counts as behaviour here: several tests check which message
 * appears and how often.
 */
#include "engine/scene/light.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "engine/scene/scene.h"
#include "scene_test_util.h"
#include "system/log_lines.h"

using scenetest::expect_matrix_near;
using scenetest::expect_vec3_near;
using testenv::LogCapture;
using scenetest::LightPtr;
using scenetest::matrix_all_finite;
using scenetest::rows;

namespace {

// A bare Light is not what a factory returns. Here the far plane is 10000, aspect and
// cascade_count are 0 and the light is not listed, while the Factories test expects a far plane of
// 1000 or the point light's radius, an aspect from the map size and one cascade.
TEST(Light, ConstructionDefaults) {
  Light l;
  EXPECT_EQ(l.kind, EntityKind::Light);
  EXPECT_FLOAT_EQ(l.fov, 90.0f);
  EXPECT_FLOAT_EQ(l.near_plane, 0.1f);
  EXPECT_FLOAT_EQ(l.far_plane, 10000.0f);
  EXPECT_FLOAT_EQ(l.aspect, 0.0f);
  EXPECT_FLOAT_EQ(l.cascade_split_factor, 0.75f);
  EXPECT_EQ(l.type, LightType::Directional);
  EXPECT_EQ(l.projected_image, nullptr);
  EXPECT_EQ(l.listed, 0);
  EXPECT_EQ(l.casts_shadows, 0);
  EXPECT_EQ(l.volumetric, 0);
  EXPECT_EQ(l.area, 0);
  EXPECT_EQ(l.shadow_map_size[0], 0u);
  EXPECT_EQ(l.shadow_map_size[1], 0u);
  EXPECT_FLOAT_EQ(l.roughness_modifier, 1.0f);
  EXPECT_FLOAT_EQ(l.projected_image_intensity, 1.0f);
  EXPECT_EQ(l.cascade_count, 0u);
  EXPECT_EQ(l.cull_mode, 1);
  EXPECT_TRUE(l.excluded_tags.empty());
  EXPECT_FLOAT_EQ(l.colour.x, 1.0f);
  EXPECT_FLOAT_EQ(l.colour.w, 1.0f);
  EXPECT_TRUE(l.face_light_list.empty());
  for (int i = 0; i < kPointLightFaceCount; ++i) EXPECT_EQ(l.face_lights[i], nullptr);
  for (uint32_t i = 0; i < kLightMaxCascades; ++i) EXPECT_EQ(l.shadow_targets[i], nullptr);
  EXPECT_EQ(l.owner, nullptr);
}

// The spelling matters, lower-case d included, because the factories give the same strings to
// light->name.
TEST(Light, TypeNames) {
  EXPECT_STREQ(light_type_name(LightType::Directional), "Lightdirectional");
  EXPECT_STREQ(light_type_name(LightType::Spot), "LightSpot");
  EXPECT_STREQ(light_type_name(LightType::Point), "LightPoint");
  // A value outside the enum yields an empty string and not null, which EXPECT_STREQ tells apart.
  EXPECT_STREQ(light_type_name(static_cast<LightType>(7)), "");
}

// Aspect is shadow map width over height, so 1024 by 512 gives 2. A point light's far plane is its
// first argument (50 or 25), while spots and directional lights get 1000. A directional light has
// a field of view of 0.
TEST(Light, Factories) {
  struct Case {
    const char* what;
    Light* light;
    LightType type;
    const char* name;
    float fov, aspect, zfar;
    uint8_t listed, casts;
    uint32_t width, height;
  };
  // Declared before the table because the lights are created, and report, while the table is
  // initialised.
  LogCapture log;  // without a device the lights report their missing shadow targets there
  const Case cases[] = {
      {"spot with shadows", light_create_spot(45, true, 1024, 512), LightType::Spot, "LightSpot", 45, 2, 1000, 1, 1,
       1024, 512},
      {"spot without shadows", light_create_spot(30, false, 256, 256), LightType::Spot, "LightSpot", 30, 1, 1000, 1,
       0, 256, 256},
      {"directional", light_create_directional(40, 20, true, 2048, 1024), LightType::Directional, "Lightdirectional",
       0, 2, 1000, 1, 1, 2048, 1024},
      {"point without shadows", light_create_point(50, false, 512, 512), LightType::Point, "LightPoint", 90, 1, 50, 1,
       0, 512, 512},
      // The point light itself casts no shadow and is not listed: its faces are.
      {"point with shadows", light_create_point(25, true, 128, 64), LightType::Point, "LightPoint", 90, 2, 25, 0, 0,
       128, 64},
  };
  for (const Case& c : cases) {
    // Takes over the table's raw pointer, so every row has to pass through this loop exactly once.
    LightPtr light(c.light);
    EXPECT_EQ(light->kind, EntityKind::Light) << c.what;
    EXPECT_EQ(light->type, c.type) << c.what;
    EXPECT_EQ(light->name, c.name) << c.what;
    EXPECT_FLOAT_EQ(light->fov, c.fov) << c.what;
    EXPECT_FLOAT_EQ(light->aspect, c.aspect) << c.what;
    EXPECT_FLOAT_EQ(light->near_plane, 0.1f) << c.what;
    EXPECT_FLOAT_EQ(light->far_plane, c.zfar) << c.what;
    EXPECT_EQ(light->listed, c.listed) << c.what;
    EXPECT_EQ(light->casts_shadows, c.casts) << c.what;
    EXPECT_EQ(light->shadow_map_size[0], c.width) << c.what;
    EXPECT_EQ(light->shadow_map_size[1], c.height) << c.what;
    EXPECT_EQ(light->cascade_count, 1u) << c.what;
    EXPECT_FLOAT_EQ(light->colour.x, 1.0f) << c.what;
    EXPECT_FLOAT_EQ(light->colour.y, 1.0f) << c.what;
    EXPECT_FLOAT_EQ(light->colour.z, 1.0f) << c.what;
    EXPECT_FLOAT_EQ(light->colour.w, 1.0f) << c.what;
    EXPECT_FLOAT_EQ(light->roughness_modifier, 1.0f) << c.what;
    EXPECT_EQ(light->cull_mode, 1) << c.what;
    EXPECT_EQ(light->owner, nullptr) << c.what;
  }
}

// The extents are full sizes, not half sizes: the 200 by 200 light of CascadeSetup maps x and y by
// 1/100.
TEST(Light, DirectionalKeepsItsExtents) {
  LightPtr light(light_create_directional(40, 20, false, 16, 16));
  EXPECT_FLOAT_EQ(light->directional_extents.x, 40.0f);
  EXPECT_FLOAT_EQ(light->directional_extents.y, 20.0f);
}

TEST(Light, ZeroShadowHeightGivesAspectOne) {
  LogCapture log;
  // 512 / 0 has no finite aspect, so the light falls back to 1 and logs the reason.
  LightPtr light(light_create_spot(60, false, 512, 0));
  EXPECT_FLOAT_EQ(light->aspect, 1.0f);
  EXPECT_TRUE(log.contains("Shadow map height is 0"));
  // Building the projection divides by nothing that is zero only if the fallback aspect is in
  // place, hence the check that each element is finite.
  entSetupTransformation(light.get());
  EXPECT_TRUE(matrix_all_finite(light->projection));

  // A load's lights (every light node's first light has height 0) say it for the
  // first few hundred and then count it in one line.
  constexpr std::size_t kLights = kLogLinesShown + 50;
  // The spot light above has already logged this text once, so the load's lines are counted as a
  // difference.
  const std::size_t said_before = log.count("Shadow map height is 0");
  {
    // The counting lasts as long as this object's scope. The summary is looked for after the
    // closing brace, and a nested object must not start a second count or write a second summary.
    const LightLoadLines load;
    const LightLoadLines inner;  // adds nothing
    // Without shadows a point light has no face lights, so each round makes one light and accounts
    // for one message.
    for (std::size_t i = 0; i < kLights; ++i) {
      const LightPtr made(light_create_point(10, false, 0, 0));
    }
  }
  EXPECT_EQ(log.count("Shadow map height is 0") - said_before, kLogLinesShown);
  // The total covers shown and unshown lights together: kLogLinesShown + 50 is 250, so 200 are
  // written out. The spot light made before the scope is not part of it.
  EXPECT_EQ(log.count("Lights whose shadow map height is 0: 250 in all"), 1u);
}

// The faces reverse the point light's own flags: the point light casts no shadow itself, whereas
// each face casts one. Faces stay unlisted like their parent, and take its map size and therefore
// its aspect, 256 / 128 = 2.
TEST(Light, PointWithShadowsMakesSixFaceLights) {
  LogCapture log;
  LightPtr point(light_create_point(30, true, 256, 128));
  // Fatal on failure, since the loop below indexes the list up to the last face.
  ASSERT_EQ(point->face_light_list.size(), 6u);
  for (int i = 0; i < kPointLightFaceCount; ++i) {
    Light* face = point->face_lights[i];
    ASSERT_NE(face, nullptr) << i;
    EXPECT_EQ(face, point->face_light_list[i]) << "slot and list in creation order";
    EXPECT_EQ(face->type, LightType::Spot);
    EXPECT_EQ(face->name, "LightSpot");
    EXPECT_FLOAT_EQ(face->fov, 90.0f);
    EXPECT_FLOAT_EQ(face->aspect, 2.0f);
    EXPECT_EQ(face->listed, 0);
    EXPECT_EQ(face->casts_shadows, 1);
    EXPECT_EQ(face->shadow_map_size[0], 256u);
    EXPECT_EQ(face->shadow_map_size[1], 128u);
    expect_vec3_near(face->rotation, point_light_face_rotation(i), 0, "face rotation");
    // Comparing with the earlier slots alone covers every pair once.
    for (int j = 0; j < i; ++j) EXPECT_NE(face, point->face_lights[j]) << "six distinct lights";
  }
  LightPtr plain(light_create_point(30, false, 256, 128));
  EXPECT_TRUE(plain->face_light_list.empty());
  EXPECT_EQ(plain->face_lights[0], nullptr);
}

// The faces carry their point light's light from wherever the point light is
// placed, always along the world axes.
TEST(Light, FaceLightsFollowTheirPointLight) {
  LogCapture log;
  LightPtr point(light_create_point(30, true, 64, 64));
  LightPtr spot(light_create_spot(40, true, 64, 64));
  EXPECT_EQ(spot->face_of, nullptr);
  // These values differ from what the factory set, so a field that is not passed on to the faces
  // shows up below.
  point->position = {3, 4, 5};
  point->colour = {0.5f, 0.25f, 1.0f, 0.0f};
  point->intensity = 7.0f;
  point->roughness_modifier = 2.0f;
  point->cull_mode = 2;
  point->excluded_tags = "ground";
  point->near_plane = 0.5f;
  point->far_plane = 12.0f;
  // The faces take the values the point light has at this call, so the changes above have to come
  // first.
  light_faces_follow(point.get());
  light_faces_follow(spot.get());  // no faces: nothing happens
  Matrix placed = matrix_from_euler(10.0f, 20.0f, 30.0f);  // the point light's own turn is not the faces'
  // Elements 3, 7 and 11 are the translation column of the row-major matrix.
  placed.m[3] = -1.0f;
  placed.m[7] = 2.0f;
  placed.m[11] = 6.0f;
  for (int i = 0; i < kPointLightFaceCount; ++i) {
    const std::string what = "face " + std::to_string(i);
    Light* face = point->face_lights[i];
    EXPECT_EQ(face->face_of, point.get()) << what;
    expect_vec3_near(face->position, point->position, 0, what + " position");
    EXPECT_EQ(face->colour.y, 0.25f) << what;
    EXPECT_EQ(face->intensity, 7.0f) << what;
    EXPECT_EQ(face->roughness_modifier, 2.0f) << what;
    EXPECT_EQ(face->cull_mode, 2) << what;
    EXPECT_EQ(face->excluded_tags, "ground") << what;
    EXPECT_EQ(face->near_plane, 0.5f) << what;
    EXPECT_EQ(face->far_plane, 12.0f) << what;
    // Combines two sources: the turn comes from the face's fixed rotation and the translation from
    // the placed matrix. The Euler angles 10, 20 and 30 put into that matrix must leave no trace.
    const Matrix world = point_light_face_world(placed, i);
    const vec3 r = point_light_face_rotation(i);
    const Matrix turn = matrix_from_euler(r.x, r.y, r.z);
    // These nine indices are the 3 by 3 rotation part; 3, 7 and 11 are checked separately as the
    // position. The comparison is exact, so the turn has to be the face's own matrix unchanged.
    for (int k : {0, 1, 2, 4, 5, 6, 8, 9, 10}) EXPECT_EQ(world.m[k], turn.m[k]) << what << " element " << k;
    expect_vec3_near({world.m[3], world.m[7], world.m[11]}, {-1, 2, 6}, 0, what + " position");
  }
}

// Each face looks along one axis (view space looks along +z) with a fixed up
// direction (+y in view space).
TEST(Light, PointLightFaceRotations) {
  struct Case {
    vec3 rotation;
    vec3 forward;
    vec3 up;
  };
  // Rotations are Euler angles in degrees. For example {0, 90, 0} swings the view direction +z
  // round to +x and leaves +y as up. The order of the rows is the order of the face slots.
  const Case cases[kPointLightFaceCount] = {
      {{0, -90, 0}, {-1, 0, 0}, {0, 1, 0}},  {{0, 90, 0}, {1, 0, 0}, {0, 1, 0}},
      {{90, 0, 180}, {0, -1, 0}, {0, 0, -1}}, {{-90, 0, 180}, {0, 1, 0}, {0, 0, 1}},
      {{180, 0, 180}, {0, 0, -1}, {0, 1, 0}}, {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}},
  };
  LogCapture log;
  LightPtr point(light_create_point(30, true, 64, 64));
  point->position = {3, 4, 5};
  Scene scene;
  // Only the faces enter the scene, not the point light, and their position is set by hand because
  // this test does not call light_faces_follow.
  for (Light* face : point->face_light_list) {
    face->position = point->position;
    scene.lights.push_back(face);
  }
  scene_update_transforms(&scene);
  for (int i = 0; i < kPointLightFaceCount; ++i) {
    const std::string what = "face " + std::to_string(i);
    expect_vec3_near(point_light_face_rotation(i), cases[i].rotation, 0, what + " table");
    const Light* face = point->face_lights[i];
    expect_vec3_near(matrix_rotate_vec3({0, 0, 1}, face->world), cases[i].forward, 1e-6f, what + " forward");
    expect_vec3_near(matrix_rotate_vec3({0, 1, 0}, face->world), cases[i].up, 1e-6f, what + " up");
    // The view matrix brings the face's forward axis back to +z and its position to the origin.
    expect_vec3_near(matrix_rotate_vec3(cases[i].forward, face->view), {0, 0, 1}, 1e-6f, what + " view");
    expect_vec3_near(scenetest::project_point(face->view, point->position), {0, 0, 0}, 1e-5f, what + " origin");
  }
  // Index 6 is one past the last face and gives a zero rotation, the same value as the valid face
  // 5.
  expect_vec3_near(point_light_face_rotation(6), {0, 0, 0}, 0, "out of range");
}

// ---- shadow cascades ----------------------------------------------------------------

TEST(LightCascades, SplitDistances) {
  Camera cam;
  cam.near_plane = 1.0f;
  cam.far_plane = 100.0f;
  cam.cascade_split_factor = 0.75f;
  struct Case {
    uint32_t index, count;
    double expected;
  };
  // 0.75 * 100^(i/N) + 0.25 * (1 + 99 i/N).
  const Case cases[] = {
      {0, 2, 1.0},        {1, 2, 20.125},         {2, 2, 100.0},          {1, 4, 8.809208245},
      {2, 4, 20.125},     {3, 4, 42.529582450},   {4, 4, 100.0},          {0, 1, 1.0},
      {1, 1, 100.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(cascade_split_distance(cam, c.index, c.count), c.expected, 1e-6)
        << c.index << " of " << c.count;
  }
  cam.cascade_split_factor = 0.0f;  // uniform splits
  // With factor 0 only the linear term is left: 1 + 99 / 3 = 34.
  EXPECT_NEAR(cascade_split_distance(cam, 1, 3), 34.0, 1e-9);
  cam.cascade_split_factor = 1.0f;  // logarithmic splits
  // With factor 1 only the power term is left: 100^(1/2) = 10.
  EXPECT_NEAR(cascade_split_distance(cam, 1, 2), 10.0, 1e-9);
}

// Builds one camera and one shadowed directional light and runs the whole update in the
// constructor, so a test can read the finished cascade matrices at once. The scene lists the light
// by raw pointer; the LightPtr member owns it.
struct CascadeSetup {
  Scene scene;
  Camera camera;
  LightPtr light;

  CascadeSetup(vec3 camera_position, float aspect, vec3 light_rotation, uint32_t cascades) {
    camera.fov = 90.0f;  // tan(45) = 1: the slice's half height at distance z is z
    camera.aspect = aspect;
    camera.near_plane = 1.0f;
    camera.far_plane = 100.0f;
    camera.position = camera_position;
    // Shadows must be on, because lights without them are skipped by the shadow update.
    light.reset(light_create_directional(200.0f, 200.0f, true, 1024, 1024));
    light->rotation = light_rotation;
    // Replaces the factory's single cascade. It has to be set before the updates below, which use
    // it.
    light->cascade_count = cascades;
    scene_add_camera(&scene, &camera);
    scene.lights.push_back(light.get());
    // View and projection have to be current before the shadow matrices are derived from them.
    scene_update_transforms(&scene);
    scene_update_shadow_matrices(&scene, &camera);
  }
};

// The light's projection maps x and y by 1/100 and depth (z - 0.1) / 999.9; the
// crop scales the slice's box to [-1, 1]. With a light looking along +z and the
// camera at c, slice j of far distance z1 spans x in c.x +- z1 * aspect and
// y in c.y +- z1, so crop * projection has m00 = 1 / (z1 aspect),
// m03 = -c.x / (z1 aspect), m11 = 1 / z1, m13 = -c.y / z1.
TEST(LightCascades, CropsAroundTheCameraSlices) {
  struct Case {
    vec3 camera_position;
    float aspect;
    uint32_t count;
    uint32_t index;
    float z1;
  };
  // Row three as an example: half width 20.125 * 2 = 40.25 and half height 20.125, so m03 is -10 /
  // 40.25 and m13 is 5 / 20.125, both about 0.248 in size. The last row's camera z of 50 leaves
  // the expected matrix alone, since the crop acts on x and y only.
  const Case cases[] = {
      {{0, 0, 0}, 1, 2, 0, 20.125f},        {{0, 0, 0}, 1, 2, 1, 100.0f},
      {{10, -5, 0}, 2, 2, 0, 20.125f},      {{10, -5, 0}, 2, 2, 1, 100.0f},
      {{0, 0, 0}, 1, 4, 0, 8.809208245f},   {{0, 0, 0}, 1, 4, 1, 20.125f},
      {{0, 0, 0}, 1, 4, 2, 42.52958245f},   {{3, 7, 50}, 1.5f, 4, 3, 100.0f},
  };
  // Depth is not cropped: it keeps the light's own planes, 0.1 and 1000, in every cascade.
  const float m22 = 1.0f / 999.9f, m23 = -0.1f / 999.9f;
  for (const Case& c : cases) {
    CascadeSetup setup(c.camera_position, c.aspect, {0, 0, 0}, c.count);
    const float hw = c.z1 * c.aspect, hh = c.z1;
    const Matrix expected = rows({1 / hw, 0, 0, -c.camera_position.x / hw,  //
                                  0, 1 / hh, 0, -c.camera_position.y / hh,  //
                                  0, 0, m22, m23,                           //
                                  0, 0, 0, 1});
    const std::string what = "cascade " + std::to_string(c.index) + " of " + std::to_string(c.count);
    expect_matrix_near(setup.light->cascade_matrices[c.index], expected, 1e-5f, what);
    // The stored far value is the slice's distance from the camera, not a depth in the light's
    // space.
    EXPECT_NEAR(setup.light->cascade_far[c.index], c.z1, 1e-4f) << what;
  }
}

// A light turned to look along +x sees the camera's depth (world z) as its -x:
// the slice spans light x in [-z1, -z0] and y in [-z1, z1].
TEST(LightCascades, CropsFollowTheLightsView) {
  CascadeSetup setup({0, 0, 0}, 1.0f, {0, 90, 0}, 2);
  struct Case {
    uint32_t index;
    float z0, z1;
  };
  const Case cases[] = {{0, 1.0f, 20.125f}, {1, 20.125f, 100.0f}};
  for (const Case& c : cases) {
    const Matrix& M = setup.light->cascade_matrices[c.index];
    // For the first slice the scale is 2 / 19.125 = 0.1046 and the offset 21.125 / 19.125 =
    // 1.1046. Light x = -1 then lands on 1 and x = -20.125 on -1, the two edges tested below.
    EXPECT_NEAR(M.m[0], 2 / (c.z1 - c.z0), 1e-5f) << c.index;
    EXPECT_NEAR(M.m[3], (c.z0 + c.z1) / (c.z1 - c.z0), 1e-5f) << c.index;
    EXPECT_NEAR(M.m[5], 1 / c.z1, 1e-6f) << c.index;
    EXPECT_NEAR(M.m[7], 0.0f, 1e-6f) << c.index;
    // The slice's corners land on the edges of the crop.
    const vec3 near_corner = scenetest::project_point(M, matrix_rotate_vec3({0, 0, c.z0}, setup.light->view));
    EXPECT_NEAR(near_corner.x, 1.0f, 1e-4f) << c.index;
    const vec3 far_corner = scenetest::project_point(M, matrix_rotate_vec3({0, c.z1, c.z1}, setup.light->view));
    EXPECT_NEAR(far_corner.x, -1.0f, 1e-4f) << c.index;
    EXPECT_NEAR(far_corner.y, 1.0f, 1e-4f) << c.index;
  }
}

TEST(LightCascades, OneCascadeOrNonDirectionalUsesTheProjection) {
  // The camera sits off centre at x = 5, so a crop would show as an offset; with one cascade the
  // plain projection is expected exactly.
  CascadeSetup single({5, 0, 0}, 1.0f, {0, 0, 0}, 1);
  expect_matrix_near(single.light->cascade_matrices[0], single.light->projection, 0, "one cascade");

  LogCapture log;
  Scene scene;
  Camera cam;
  cam.aspect = 1.0f;
  LightPtr spot(light_create_spot(60, true, 512, 256));
  spot->cascade_count = 3;  // ignored: only directional lights split
  scene_add_camera(&scene, &cam);
  scene.lights.push_back(spot.get());
  scene_update_transforms(&scene);
  scene_update_shadow_matrices(&scene, &cam);
  expect_matrix_near(spot->cascade_matrices[0], spot->projection, 0, "spot");
  // Cascade 0 is still written for a spot light, but the further slots keep their initial value in
  // spite of the count of 3.
  expect_matrix_near(spot->cascade_matrices[1], Matrix{}, 0, "spot cascade 1 untouched");
}

TEST(LightCascades, LightsWithoutShadowsAndZeroCascadesAreUntouched) {
  LogCapture log;
  Scene scene;
  Camera cam;
  cam.aspect = 1.0f;
  LightPtr no_shadow(light_create_directional(10, 10, false, 64, 64));
  no_shadow->cascade_count = 2;
  LightPtr zero(light_create_directional(10, 10, true, 64, 64));
  zero->cascade_count = 0;
  // Each element gets its own value, from 123 to 138, so even a partial write to a matrix is
  // noticed.
  Matrix sentinel;
  for (int i = 0; i < 16; ++i) sentinel.m[i] = 123.0f + i;
  for (Light* l : {no_shadow.get(), zero.get()}) {
    for (Matrix& m : l->cascade_matrices) m = sentinel;
    // Both lights are in the scene, so the update meets them and has to pass over them for their
    // own settings: one has no shadows, the other no cascades.
    scene.lights.push_back(l);
  }
  scene_add_camera(&scene, &cam);
  scene_update_transforms(&scene);
  scene_update_shadow_matrices(&scene, &cam);
  for (Light* l : {no_shadow.get(), zero.get()}) {
    for (const Matrix& m : l->cascade_matrices) expect_matrix_near(m, sentinel, 0, "unchanged");
    for (float far : l->cascade_far) EXPECT_EQ(far, 0.0f);
  }
}

TEST(LightCascades, TooManyCascadesAreCappedAtFour) {
  // The capture has to exist before the setup, whose constructor already runs the update that
  // logs.
  LogCapture log;
  CascadeSetup setup({0, 0, 0}, 1.0f, {0, 0, 0}, 9);
  EXPECT_TRUE(log.contains("asks for 9 shadow cascades"));
  // Four slices over the whole range.
  EXPECT_NEAR(setup.light->cascade_far[0], 8.809208245f, 1e-4f);
  // Index 3 reaching the far plane shows that the range was divided by four. Cutting nine slices
  // and keeping the first four would have ended well short of 100.
  EXPECT_NEAR(setup.light->cascade_far[3], 100.0f, 1e-4f);
}

TEST(LightCascades, BadArgumentsAreRefused) {
  LogCapture log;
  CascadeSetup setup({0, 0, 0}, 1.0f, {0, 0, 0}, 2);
  // The constructor has filled cascade 0 with a valid crop; the refused calls must leave that as
  // it is.
  const Matrix before0 = setup.light->cascade_matrices[0];
  const float far0 = setup.light->cascade_far[0];
  struct Case {
    const Camera* camera;
    uint32_t index, count;
  };
  // The first three are range errors: a count of 0, an index equal to its count, and index 4,
  // which is below its count of 5 but past the four cascades a light has. The fourth lacks a
  // camera.
  const Case cases[] = {{&setup.camera, 0, 0}, {&setup.camera, 2, 2}, {&setup.camera, 4, 5}, {nullptr, 0, 2}};
  for (const Case& c : cases) {
    light_cascade_matrix(setup.light.get(), c.camera, c.index, c.count);
  }
  light_cascade_matrix(nullptr, &setup.camera, 0, 1);
  expect_matrix_near(setup.light->cascade_matrices[0], before0, 0, "cascade 0 unchanged");
  EXPECT_EQ(setup.light->cascade_far[0], far0);
  EXPECT_EQ(log.count("out of range"), 3u);
  // One message for the null camera in the table and one for the null light.
  EXPECT_EQ(log.count("needs a light and a camera"), 2u);
}

TEST(LightCascades, DegenerateViewingCameraKeepsTheProjection) {
  LogCapture log;
  Scene scene;
  Camera ortho;  // an orthographic viewing camera has no frustum slices
  // A zero field of view gives slices of no height, as tan(0) = 0, and a crop scale of one over
  // the half height would not be finite. Both cascades fall back to the light's uncropped
  // projection.
  ortho.fov = 0.0f;
  ortho.near_plane = 1.0f;
  ortho.far_plane = 100.0f;
  LightPtr light(light_create_directional(50, 50, true, 64, 64));
  light->cascade_count = 2;
  scene_add_camera(&scene, &ortho);
  scene.lights.push_back(light.get());
  scene_update_transforms(&scene);
  scene_update_shadow_matrices(&scene, &ortho);
  for (uint32_t j = 0; j < 2; ++j) {
    EXPECT_TRUE(matrix_all_finite(light->cascade_matrices[j]));
    expect_matrix_near(light->cascade_matrices[j], light->projection, 0, "projection kept");
  }
  EXPECT_TRUE(log.contains("degenerate crop"));
}

}  // namespace
