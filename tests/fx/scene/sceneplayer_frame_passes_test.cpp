// The scene player's occlusion, fog and voxel lighting passes in whole project
// frames on the software device: a mesh renderer draws a wall standing on a floor,
// lit by a constant environment only. The published picture with "Screen Space
// Ambient Occlusion" on differs from the one with it off exactly where the
// occlusion target is below 1 (darker there, the same bytes elsewhere), frame after
// frame; without a voxelizer the fog targets are white and the voxel light black
// whatever the fog settings, and the voxel occlusion keeps its white.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/indirect_args.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_fog.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/deferred_voxel_lighting.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/scene/camera.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "engine/scene/scene.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/scene_nodes.h"
#include "fx/scene/sceneplayer_passes.h"
#include "fx/scene/sceneplayerfx.h"
#include "scene_frame_env.h"
#include "support/project_test_util.h"
#include "support/render_test_env.h"
#include "support/scene_player_util.h"
#include "support/source_assets.h"
#include "system/half_float.h"
#include "system/render_size.h"

namespace sceneplayer_frame_passes_test {

namespace {

constexpr int kWidth = 48;
constexpr int kHeight = 36;

std::vector<float> halves(const std::vector<uint8_t>& bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    uint16_t h;
    std::memcpy(&h, bytes.data() + 2 * i, 2);
    out[i] = half_to_float(h);
  }
  return out;
}

class ScenePlayerFramePassesTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight, {"shaders/test"});

    // A constant grey sky: the only light of the scene, through the ambient term.
    Texture* cube = texture_mips("constant sky", 4, 4, IMAGE_TYPE_RGBA16F, kTextureKindCube);
    GpuRecording rec = grdRecordingBegin();
    texture_clear_color_range(rec, cube->id, 0, -1, 0, -1, VkClearColorValue{{0.6f, 0.6f, 0.6f, 1.0f}});
    grdRecordingEnd(rec);
    sky_.cubemap = cube;
    registry_insert("sky", &sky_);
  }
  void TearDown() override {
    gputest::wait_idle();
    registry_remove_resource(&sky_);
    if (geometry_) geometries_.push_back(geometry_);
    geometry_ = nullptr;
    SceneFrameTest::TearDown();
  }


  // The object "Corner": a wall at z = 0 facing the camera and a floor at y = -3
  // in front of it, facing up.
  void register_corner() {
    geometry_ = geometry_create(
        8, 1, 1024, 1, {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals)});
    ASSERT_NE(geometry_, nullptr);
    const float points[8][3] = {{-30, -3, 0},   {30, -3, 0},   {30, 40, 0}, {-30, 40, 0},
                                {-30, -3, -12}, {30, -3, -12}, {30, -3, 0}, {-30, -3, 0}};
    const float wall[3] = {0, 0, -1};
    const float floor[3] = {0, 1, 0};
    for (uint32_t i = 0; i < 8; ++i) {
      std::memcpy(geometry_attribute_data(geometry_, VertexSlot::Coords, i), points[i], 12);
      std::memcpy(geometry_attribute_data(geometry_, VertexSlot::Normals, i), i < 4 ? wall : floor, 12);
    }
    surface_add_triangle(geometry_->surfaces[0], 0, 2, 1);
    surface_add_triangle(geometry_->surfaces[0], 0, 3, 2);
    surface_add_triangle(geometry_->surfaces[0], 4, 7, 6);
    surface_add_triangle(geometry_->surfaces[0], 4, 6, 5);
    geometry_upload_dirty(geometry_);
    Object* o = object_create(geometry_);
    objects_.push_back(o);
    current_registry_add_object_resource("Corner", std::vector<Object*>{o});
  }

  // A scene player showing its own camera at (0, 0, -10) looking along +z, with a
  // mesh renderer drawing the corner on its "fx" input.
  sceneplayerfx* corner_scene() {
    register_corner();
    sceneplayerfx* player =
        testscene::scene_player_with_one_camera(project_, {.fov = 60.0f,
                                                           .aspect = static_cast<float>(kWidth) / kHeight,
                                                           .far_plane = 100.0f,
                                                           .position = {0.0f, 0.0f, -10.0f}});
    if (!player) return nullptr;

    auto* mesh = dynamic_cast<meshrendererfx*>(node_type_create(node_type_find("Meshrenderer"), "Corner"));
    if (!mesh) return nullptr;
    component_add_child_input(mesh);
    OutputPin* entity = component_add_entity_output(mesh);
    project_->components->push_back(mesh);
    graph_structure_changed();
    set(mesh, "object", {}, "Corner");
    set(mesh, "shadow cast", {0.0f});
    MaterialBlock& block = mesh->blocks[0];
    for (int i = 0; i < 3; ++i) block[MaterialSlot::Diffuse].value[i] = 0.8f;
    block[MaterialSlot::Transparency].value[0] = 0.0f;
    block[MaterialSlot::Doublesided].value[0] = 1.0f;
    EXPECT_TRUE(component_connect_from_editor(player, player->fx_input, entity->id));

    set(player, "envmap", {}, "sky");
    set(player, "envmap intensity", {1.0f});
    set(player, "SSAO Radius", {3.0f});
    player->param(ScenePlayerRow::TaaBlend)->value[0] =
        1.0f;  // "New Frame Blend Factor": each picture its own frame only
    return player;
  }

  EnvmapResource sky_;
  GeometryInformation* geometry_ = nullptr;
};

TEST_F(ScenePlayerFramePassesTest, TheSwitchDarkensThePictureOnlyWhereOcclusionExists) {
  sceneplayerfx* player = corner_scene();
  ASSERT_NE(player, nullptr);
  const uint32_t errors_before = gputest::validation_errors();

  set(player, "Screen Space Ambient Occlusion", {0.0f});
  render(2);
  EXPECT_TRUE(scene_pass_last().occlusion_cleared);
  ASSERT_NE(player->out_color, nullptr);
  ASSERT_NE(player->out_color->texture, nullptr);
  const std::vector<float> off = halves(read_level(player->out_color->texture));
  ASSERT_EQ(off.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
  for (float v : halves(read_level(context_->hbao))) ASSERT_EQ(v, 1.0f) << "off: the occlusion target is white";

  set(player, "Screen Space Ambient Occlusion", {1.0f});
  std::vector<std::vector<float>> on;
  std::vector<std::vector<float>> occlusion;
  for (int run = 0; run < 2; ++run) {
    render(1);
    EXPECT_FALSE(scene_pass_last().occlusion_cleared);
    on.push_back(halves(read_level(player->out_color->texture)));
    occlusion.push_back(halves(read_level(context_->hbao)));
  }
  EXPECT_EQ(gputest::validation_errors(), errors_before) << "validation errors during the frames";
  EXPECT_TRUE(on[0] == on[1]) << "two frames with the switch on differ";
  EXPECT_TRUE(occlusion[0] == occlusion[1]);

  const std::vector<float>& ao = occlusion[0];
  const std::vector<float>& picture = on[0];
  ASSERT_EQ(ao.size(), static_cast<std::size_t>(kWidth * kHeight));
  ASSERT_EQ(picture.size(), off.size());
  int open = 0, occluded = 0;
  for (int i = 0; i < kWidth * kHeight; ++i) {
    SCOPED_TRACE(::testing::Message() << "pixel " << i % kWidth << "," << i / kWidth << ", occlusion " << ao[i]);
    const float* a = &off[i * 4];
    const float* b = &picture[i * 4];
    // Open surfaces: the half-resolution occlusion leaves a flat wall within a
    // percent of unoccluded, and the picture may darken by no more than that.
    if (ao[i] >= 0.99f) {
      ++open;
      for (int c = 0; c < 3; ++c) {
        ASSERT_LE(b[c], a[c] + 1e-3f) << "channel " << c << ": occlusion never brightens";
        ASSERT_GE(b[c], a[c] * ao[i] - 1e-3f) << "channel " << c << ": an open pixel darkens by its occlusion at most";
      }
      ASSERT_EQ(b[3], a[3]);
      continue;
    }
    for (int c = 0; c < 3; ++c) ASSERT_LE(b[c], a[c] + 1e-3f) << "channel " << c << ": occlusion never brightens";
    if (ao[i] < 0.9f) {
      ++occluded;
      ASSERT_LT(b[0] + b[1] + b[2], a[0] + a[1] + a[2] - 1e-3f) << "occluded pixels are darker";
    }
  }
  EXPECT_GT(open, kWidth * kHeight / 4) << "most of the wall and the sky are open";
  EXPECT_GE(occluded, kWidth) << "a band along the crease is occluded";
}

// The scene player's set-up values reach the published picture: each row sets one
// parameter on the player and the wall's centre moves as the name says, against the
// picture with the player's defaults (screen-space occlusion on throughout, so that
// the occlusion values have something to weigh).
TEST_F(ScenePlayerFramePassesTest, TheScenePlayersSetUpValuesActOnThePicture) {
  sceneplayerfx* player = corner_scene();
  ASSERT_NE(player, nullptr);
  set(player, "Screen Space Ambient Occlusion", {1.0f});
  player->param(ScenePlayerRow::FogStrength)->value[0] =
      0.0f;  // "Volumetric Fog" / "Strength": no volume to trace here
  const uint32_t errors_before = gputest::validation_errors();
  // The wall's centre and the crease's occluded band under it.
  auto picture = [&]() {
    render(1);
    return halves(read_level(player->out_color->texture));
  };
  auto rgb_at = [](const std::vector<float>& p, int x, int y) {
    const float* v = &p[(y * kWidth + x) * 4];
    return std::array<float, 3>{v[0], v[1], v[2]};
  };
  // The darkest open-wall-to-crease pixel: the lowest sum over the column.
  auto crease = [&](const std::vector<float>& p) {
    float lowest = 1e30f;
    for (int y = kHeight / 2; y < kHeight; ++y) {
      const auto c = rgb_at(p, kWidth / 2, y);
      lowest = std::min(lowest, c[0] + c[1] + c[2]);
    }
    return lowest;
  };
  const std::vector<float> base = picture();
  const auto base_centre = rgb_at(base, kWidth / 2, kHeight / 2);
  enum Direction { kDarkerCrease, kLighterCrease, kBluer, kSame };
  struct Row {
    const char* name;
    std::vector<float> value;
    Direction direction;
  };
  const Row rows[] = {
      {"Occlusion Base Strength", {1.0f}, kDarkerCrease},
      {"SSAO Intensity", {0.0f}, kLighterCrease},
      {"SSAO Intensity", {4.0f}, kDarkerCrease},
      {"fog range", {10.0f}, kBluer},
      {"fog color", {0.0f, 0.0f, 1.0f, 1.0f}, kSame},  // the default range (1000) leaves the wall nearly clear
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Cvar* cvar = CvarTreeNodeFindCvar(row.name, player->GetCvarTree());
    ASSERT_NE(cvar, nullptr);
    float kept[4];
    std::copy(cvar->value, cvar->value + 4, kept);
    set(player, row.name, row.value);
    if (std::string(row.name) == "fog range") set(player, "fog color", {0.0f, 0.0f, 1.0f, 1.0f});
    const std::vector<float> p = picture();
    const auto centre = rgb_at(p, kWidth / 2, kHeight / 2);
    switch (row.direction) {
      case kDarkerCrease:
        EXPECT_LT(crease(p), crease(base) - 1e-3f);
        break;
      case kLighterCrease:
        EXPECT_GT(crease(p), crease(base) + 1e-3f);
        break;
      case kBluer:
        EXPECT_GT(centre[2] - centre[0], base_centre[2] - base_centre[0] + 0.05f);
        break;
      case kSame:
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(centre[k], base_centre[k], 0.02f) << "channel " << k;
        break;
    }
    std::copy(kept, kept + 4, cvar->value);
    set(player, "fog color", {0.0f, 0.0f, 0.0f, 1.0f});
    CvarTreeNotifyOwner(player->GetCvarTree(), cvar);
  }
  EXPECT_EQ(gputest::validation_errors(), errors_before) << "validation errors during the frames";
}

// A project frame draws into the deferred context it is handed: the published
// picture is that context's final composite, lit, and the other context's pictures
// keep their bytes. The records of one collection
// serve the next one with its own frame: frames into one context, then into the
// other, each land where they were sent.
TEST_F(ScenePlayerFramePassesTest, AFrameDrawsIntoTheContextItIsHandedNotTheOtherOne) {
  sceneplayerfx* player = corner_scene();
  ASSERT_NE(player, nullptr);
  std::unique_ptr<DeferredContext> other(deferred_context_create());
  ASSERT_TRUE(other->owns_targets);
  const auto pictures = [](DeferredContext* c) {
    return std::vector<std::vector<uint8_t>>{read_level(c->final_composite[0]), read_level(c->final_composite[1])};
  };
  struct Case {
    DeferredContext* handed;
    DeferredContext* untouched;
  };
  for (const Case& step : {Case{other.get(), context_.get()}, Case{context_.get(), other.get()}}) {
    SCOPED_TRACE(step.handed == other.get() ? "into another context" : "into the fixture's context");
    const std::vector<std::vector<uint8_t>> kept = pictures(step.untouched);
    for (int frame = 0; frame < 2; ++frame) {
      cached_texture_release_all();
      project_frame_render(step.handed, Timestep{1.0f / 60.0f, frame / 60.0f, false});
      gputest::wait_idle();
      ASSERT_EQ(player->out_color->texture, deferred_final_composite(step.handed));
    }
    EXPECT_TRUE(pictures(step.untouched) == kept) << "the context not handed keeps its pictures";
    const std::vector<float> picture = halves(read_level(deferred_final_composite(step.handed)));
    ASSERT_EQ(picture.size(), static_cast<std::size_t>(kWidth * kHeight * 4));
    EXPECT_GT(picture[(kHeight / 2 * kWidth + kWidth / 2) * 4], 0.05f) << "the wall in the middle is lit";
  }
  fb_stack_test_clear();  // the stack lets go of the other context's framebuffers before they go
  other.reset();
}

TEST_F(ScenePlayerFramePassesTest, WithoutAVoxelizerFogIsWhiteAndVoxelLightBlackEveryFrame) {
  sceneplayerfx* player = corner_scene();
  ASSERT_NE(player, nullptr);
  const float white[4] = {1, 1, 1, 1};
  const float black[4] = {0, 0, 0, 0};
  auto expect_all = [](const std::vector<float>& rgba, const float value[4], const std::string& what) {
    ASSERT_EQ(rgba.size(), static_cast<std::size_t>(kWidth * kHeight * 4)) << what;
    for (std::size_t i = 0; i < rgba.size(); ++i) ASSERT_EQ(rgba[i], value[i % 4]) << what << " element " << i;
  };
  // Fog off ("Strength" 0) and on: there is no voxel volume to trace either way.
  for (float strength : {0.0f, 0.5f}) {
    SCOPED_TRACE(::testing::Message() << "fog strength " << strength);
    player->param(ScenePlayerRow::FogStrength)->value[0] = strength;  // "Volumetric Fog" / "Strength"
    EXPECT_EQ(voxel_pass_settings_build(*player).fog_enabled, strength > 0.0f ? 1 : 0);
    // Whatever the targets held before, two frames (both members of each pair).
    for (int i = 0; i < 2; ++i) {
      texture_clear_color_now(context_->volumetric_fog[i]->slots[kFramebufferSlotColour0].texture,
                              VkClearColorValue{{0.25f, 0.5f, 0.75f, 0.5f}});
      texture_clear_color_now(context_->voxel_lighting[i]->slots[kFramebufferSlotColour0].texture,
                              VkClearColorValue{{0.25f, 0.5f, 0.75f, 0.5f}});
    }
    render(2);
    EXPECT_TRUE(scene_pass_last().fog_cleared);
    EXPECT_TRUE(scene_pass_last().voxel_lighting_cleared);
    EXPECT_FALSE(volumetric_fog_last().dispatched);
    EXPECT_FALSE(voxel_lighting_last().lighting_ran);
    for (int i = 0; i < 2; ++i) {
      const std::string pair = " " + std::to_string(i);
      expect_all(halves(read_level(context_->volumetric_fog[i]->slots[kFramebufferSlotColour0].texture)), white,
                 "VolumetricFog" + pair);
      expect_all(halves(read_level(context_->voxel_lighting[i]->slots[kFramebufferSlotColour0].texture)), black,
                 "VXLighting" + pair);
      expect_all(halves(read_level(context_->voxel_lighting[i]->slots[kFramebufferSlotColour0 + 1].texture)), white,
                 "VXOcclusion" + pair);
    }
  }
}

}  // namespace

}  // namespace sceneplayer_frame_passes_test
