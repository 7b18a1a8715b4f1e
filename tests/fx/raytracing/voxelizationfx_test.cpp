// The voxelizer node: its parameters and materials, the manual box and the gizmo
// request, the lighting settings it keeps and how the scene player copies them,
// and a compute program that does not compile, reported on the node.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/graph/graph_manager.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/scene.h"
#include "fx/raytracing/raytracing_nodes.h"
#include "fx/raytracing/voxelizer_test_env.h"
#include "fx/scene/sceneplayer_passes.h"
#include "fx/scene/sceneplayerfx.h"
#include "support/status_log.h"

namespace {

class VoxelizerNodeTest : public VoxelizerGpuTest {};

TEST_F(VoxelizerNodeTest, ParametersInOrderWithTheirDefaultsAndTheMaterialOfItsOwnRoot) {
  struct Row {
    const char* name;
    float def;
    bool keyable;
  };
  // Rows are matched by index, so their order is part of what is checked: a parameter inserted in
  // the middle fails here and also moves the material away from index 11, which is used below.
  const Row rows[] = {{"Position", 0.0f, true},
                      {"Scale", 100.0f, true},
                      {"Automatic Bounding Box", 1.0f, false},
                      {"trace max range", 512.0f, true},
                      {"light smoothing position factor", 25.0f, false},
                      {"light smoothing normaln factor", 1.0f, false},
                      {"light smoothing color factor", 1.0f, false},
                      {"light falloff", 0.01f, false},
                      {"occlusion falloff", 0.01f, false},
                      {"light trace distance scale", 1.0f, false},
                      {"reprojection tolerance", 20.0f, false},
                      {"material_raytrace", 0.0f, false},
                      {"render_debug", 0.0f, false},
                      {"render_debug_bounce", 0.0f, false},
                      {"enabled", 1.0f, true},
                      {"diffuse", 1.0f, true},
                      {"specular", 1.0f, true}};
  const std::vector<Cvar*>& list = node_->GetCvarTree()->parameters;
  // Stops the test on a mismatch, because the loop indexes rows by the list's length and would
  // read past the array if the node had more parameters.
  ASSERT_EQ(list.size(), std::size(rows));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(list[i]->name, rows[i].name);
    EXPECT_EQ(list[i]->keyable, rows[i].keyable);
    // A material parameter has no number to compare, so the 0.0f in its row is a filler. For
    // Position and Scale this compares the first component alone.
    if (list[i]->type != CvarType::Material) {
      EXPECT_FLOAT_EQ(list[i]->value[0], rows[i].def);
    }
  }
  EXPECT_EQ(node_->GetCvarTree()->name, "Voxelizer");
  EXPECT_EQ(node_->GetCvarTree()->owner, node_);
  EXPECT_EQ(list[11], &node_->material_raytrace);
  EXPECT_EQ(list[11]->type, CvarType::Material);

  // Both materials are instances of their roots; the parameter shows the first.
  ASSERT_NE(node_->voxelizer.partitioning_material, nullptr);
  ASSERT_NE(node_->voxelizer.visualize_material, nullptr);
  EXPECT_EQ(node_->voxelizer.partitioning_material->root, findRootMaterial("voxelization_partitioning"));
  EXPECT_EQ(node_->voxelizer.visualize_material->root, findRootMaterial("voxelization_partitioning_visualize"));
  EXPECT_EQ(node_->material_raytrace.root_material, node_->voxelizer.partitioning_material);
  EXPECT_EQ(node_->material_raytrace.material, node_->voxelizer.partitioning_material);
  // The white-albedo override waits for the first program request.
  EXPECT_EQ(voxelizer_albedo_override_text().size(), 244u);
  EXPECT_EQ(node_->voxelizer.visualize_material->override_texts[0], voxelizer_albedo_override_text());
  EXPECT_EQ(node_->voxelizer.visualize_material->rebuild_countdown, 1u);
  // Asking for the program is what runs the pending rebuild: the countdown is 1 before this call
  // and 0 after it, so the checks on either side must keep their places.
  const Program* visualize = material_program_for_pass(node_->voxelizer.visualize_material, kMaterialPassMain);
  ASSERT_NE(visualize, nullptr);
  EXPECT_EQ(visualize->invalid, 0);
  EXPECT_EQ(visualize->reload_error, 0) << "the override text compiles into the visualisation program";
  EXPECT_EQ(node_->voxelizer.visualize_material->rebuild_countdown, 0u);

  EXPECT_EQ(node_->voxelizer.framebuffer->name, "voxelization");
  EXPECT_EQ(fbGetWidth(node_->voxelizer.framebuffer.get()), 256);
  EXPECT_EQ(fbGetHeight(node_->voxelizer.framebuffer.get()), 256);
  EXPECT_EQ(node_->voxelizer.framebuffer->dirty, 0);
  EXPECT_EQ(node_->voxelizer.draw_index, 0);
  EXPECT_EQ(node_->voxelizer.owner, node_);
  EXPECT_FALSE(node_->SkipFrameUpdate());

  Cvar *position = nullptr, *rotation = nullptr, *scale = nullptr;
  // All three pointers start null, so a rotation that is still null afterwards shows that the node
  // offers none.
  ASSERT_TRUE(node_->GetTransformCvars(&position, &rotation, &scale));
  EXPECT_EQ(position->name, "Position");
  EXPECT_EQ(rotation, nullptr);
  EXPECT_EQ(scale->name, "Scale");

  // The node-type table makes the class for "Voxelizer".
  register_raytracing_nodes();
  EngineComponent* made = node_type_create(node_type_find("Voxelizer"), "Made");
  ASSERT_NE(dynamic_cast<voxelizationfx*>(made), nullptr);
  EXPECT_EQ(made->type_index, 5);
  delete made;
}

TEST_F(VoxelizerNodeTest, TheManualBoxAndItsGizmoFollowPositionAndScale) {
  set(node_, "Position", {10.0f, 0.0f, 0.0f});
  set(node_, "Scale", {4.0f, 2.0f, 2.0f});

  // Automatic box: the partition takes the surfaces' box and nothing is requested.
  RenderPassRequestList requests;
  // The same request list goes into both Process calls. It has to stay empty here for the later
  // count of one to belong to the manual box alone.
  node_->Process(&requests, Timestep{});
  EXPECT_EQ(partition_->bbox_from_raytraced, 1);
  EXPECT_TRUE(requests.requests.empty());
  // Scale is the full edge length and Position the centre: on x, 10 - 4/2 = 8 and 10 + 4/2 = 12;
  // on y and z, 0 - 2/2 = -1 and 0 + 2/2 = 1.
  const float lo[3] = {8.0f, -1.0f, -1.0f};
  const float hi[3] = {12.0f, 1.0f, 1.0f};
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(partition_->bounds[2][k], lo[k]) << "the manual box is written all the same";
    EXPECT_FLOAT_EQ(partition_->bounds[3][k], hi[k]);
  }

  // Manual box: one request at the box matrix whose callback pushes the gizmo in the
  // Geometry pass only.
  set(node_, "Automatic Bounding Box", {0.0f});
  node_->Process(&requests, Timestep{});
  EXPECT_EQ(partition_->bbox_from_raytraced, 0);
  ASSERT_EQ(requests.requests.size(), 1u);
  const RenderPassRequest& request = requests.requests[0];
  EXPECT_EQ(request.owner, node_);
  EXPECT_EQ(request.target, kRenderTargetDeep);
  EXPECT_TRUE(request.dependencies.empty());
  // The scale lies on the diagonal and the translation in the fourth element of each row, so the x
  // position 10 is element 3.
  const float expected[16] = {4, 0, 0, 10, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(request.transform.m[i], expected[i]) << "element " << i;

  Camera camera;
  Matrix world;
  matrix_identity(world);
  // The Deferred call comes first because the queue must still be empty after it; the Geometry
  // call then adds the one gizmo.
  request.callback(&camera, &world, Renderer::Deferred, Timestep{});
  EXPECT_TRUE(ui_requests().empty());
  request.callback(&camera, &world, Renderer::Geometry, Timestep{});
  ASSERT_EQ(ui_requests().size(), 1u);
  const UiRequest& gizmo = ui_requests().front();
  EXPECT_EQ(gizmo.kind, 1);
  EXPECT_EQ(gizmo.subcomponent, -1);
  EXPECT_EQ(gizmo.user_data, &camera);
  EXPECT_EQ(gizmo.mode, 0);
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(gizmo.local_matrix.m[i], expected[i]) << "element " << i;
  for (int k = 0; k < 3; ++k) {
    // The gizmo's own box is the unit cube around the origin, and the matrix brings it to the
    // manual box: on x, 4 * -0.5 + 10 = 8 and 4 * 0.5 + 10 = 12.
    EXPECT_FLOAT_EQ(gizmo.bounds[k], -0.5f);
    EXPECT_FLOAT_EQ(gizmo.bounds[3 + k], 0.5f);
  }

  // Without the frame's raytracer there is no partition to write into.
  frame_raytracer_set(nullptr);
  set(node_, "Position", {0.0f, 0.0f, 0.0f});
  // Position is now 0, so a write would have made the minimum x 0 - 4/2 = -2. The old 8 shows that
  // nothing was written. The null request list is passed while the manual box is still on.
  node_->Process(nullptr, Timestep{});
  EXPECT_FLOAT_EQ(partition_->bounds[2][0], 8.0f);
}

TEST_F(VoxelizerNodeTest, SettingsComeFromTheParametersAndTheScenePlayerCopiesThemInOrder) {
  // These starting values are not the parameter defaults: smoothing starts at 5 here against 25 in
  // the parameter, and the trace range at 4096 against 512. The parameters reach the record when
  // the node voxelizes.
  const VoxelLightingSettings initial = voxel_lighting_settings_initial();
  EXPECT_FLOAT_EQ(initial.light_smoothing[0], 5.0f);
  EXPECT_FLOAT_EQ(initial.reprojection_tolerance, 20.0f);
  EXPECT_FLOAT_EQ(initial.fog_temporal_accumulation, 0.75f);
  EXPECT_FLOAT_EQ(initial.trace_max_range, 4096.0f);
  EXPECT_FLOAT_EQ(initial.fog_trace_step, 100.0f);
  EXPECT_FLOAT_EQ(initial.fog_sampling_mip, 3.5f);
  EXPECT_FLOAT_EQ(initial.fog_noise_base, 0.1f);
  EXPECT_EQ(initial.voxel_enabled, 1);
  // Compares the whole record byte by byte, so a field added later is covered without a line of
  // its own.
  EXPECT_EQ(std::memcmp(&node_->voxelizer.lighting_settings, &initial, sizeof(initial)), 0)
      << "a new node starts from these";

  // Every voxelizer value distinct; one voxelization writes them into the record.
  const char* names[] = {"light smoothing position factor", "light smoothing normaln factor",
                         "light smoothing color factor",    "light falloff",
                         "occlusion falloff",               "light trace distance scale",
                         "reprojection tolerance",          "trace max range"};
  // Gives 0.5, 1.5 and so on up to 7.5. With no two alike, a value copied into the wrong field
  // shows up, and all are exact in a float.
  for (int i = 0; i < 8; ++i) set(node_, names[i], {0.5f + i});
  set(node_, "diffuse", {0.0f});
  // No object is placed, so this also shows that the settings are refreshed in a frame without
  // surfaces.
  voxelize_frame({});
  const VoxelLightingSettings& s = node_->voxelizer.lighting_settings;
  // Follows the record's order, not that of names: 0.75 at index 7 (offset 28) is no parameter of
  // this node and keeps the starting fog accumulation, which pushes the trace range, 7.5, to index
  // 8 (offset 32).
  const float expected[9] = {0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 0.75f, 7.5f};
  for (int i = 0; i < 9; ++i) {
    float f;
    // Reads by byte offset instead of member name, so reordering the struct's members fails here
    // even though code using the names would still compile.
    std::memcpy(&f, reinterpret_cast<const uint8_t*>(&s) + 4 * i, 4);
    EXPECT_FLOAT_EQ(f, expected[i]) << "field " << i + 1 << " (offset " << 4 * i << ")";
  }
  EXPECT_EQ(s.voxel_enabled, 1);
  // The float parameters become integer flags: diffuse was set to 0 above, while specular and
  // enabled still have their default of 1.
  EXPECT_EQ(s.voxel_diffuse, 0);
  EXPECT_EQ(s.voxel_specular, 1);

  // The scene player hands the passes a copy of that record with its fog fields.
  Scene* scene = scene_create();
  scene_add_camera(scene, camera_create(60.0f));
  sceneplayerfx* player = sceneplayer_create("Sceneplayer", scene);
  ASSERT_NE(player, nullptr);
  player->first_voxelizer = node_;
  player->param(ScenePlayerRow::FogScattering)->value[0] = 11.0f;
  // Differs from the 0.75 in the node's record, so the check below can tell that the player's own
  // fog value is the one handed on.
  player->param(ScenePlayerRow::FogTemporal)->value[0] = 0.25f;
  const VoxelPassSettings pass = voxel_pass_settings_build(*player);
  const VoxelLightingValues values = voxel_lighting_values(pass);
  EXPECT_FLOAT_EQ(values.light_smoothing_position, 0.5f);
  EXPECT_FLOAT_EQ(values.light_trace_distance_scale, 5.5f);
  EXPECT_FLOAT_EQ(values.trace_max_range, 7.5f);
  EXPECT_FLOAT_EQ(values.reprojection_tolerance, 6.5f);
  EXPECT_FLOAT_EQ(pass.fog_scattering, 11.0f);
  EXPECT_FLOAT_EQ(pass.fog_temporal_accumulation, 0.25f);
  EXPECT_EQ(pass.voxel_enabled, 1);
  EXPECT_EQ(pass.voxel_diffuse, 0);
  EXPECT_EQ(pass.voxel_specular, 1);
  // Without a voxelizer the voxelizer's fields are zero.
  player->first_voxelizer = nullptr;
  // Built again because the settings are a snapshot taken from the player at the call; clearing
  // first_voxelizer does not alter the earlier one.
  const VoxelPassSettings none = voxel_pass_settings_build(*player);
  EXPECT_EQ(none.voxel_enabled, 0);
  EXPECT_FLOAT_EQ(none.trace_max_range, 0.0f);
  delete player;
}

TEST_F(VoxelizerNodeTest, ACopyProgramThatDoesNotCompileIsReportedOnTheNode) {
  // Break the copy program's file and forget the loaded set.
  std::ofstream(asset(kVoxelizerCopyProgramPath)) << "#version 450\nthis is not glsl\n";
  voxelizer_programs_forget();  // the next node loads the programs again
  // Kept for the process: the listener list may outlive the test.
  static StatusLog statuses;
  // The log is static, so entries from an earlier run of this test in the same process could
  // otherwise satisfy the search.
  statuses.seen.clear();
  // Must come before the node is made: the programs are loaded during construction, and the
  // failure is reported then.
  component_status_listener_add(&statuses);
  auto* broken = new voxelizationfx("Broken");
  EXPECT_FALSE(broken->programs_ready);
  bool reported = false;
  for (const StatusLog::Entry& e : statuses.seen) {
    // Matches the node's uuid as well as the file name, so a report made on another component does
    // not count.
    if (e.uuid == broken->uuid && e.status != 0 && e.text.find("copy_voxel_color_to_texture.comp") != std::string::npos) {
      reported = true;
    }
  }
  EXPECT_TRUE(reported) << "the node says which program failed";
  // A failed program leaves its own pointer null while the mips program still loads, although
  // programs_ready is false for the node as a whole.
  EXPECT_EQ(voxelizer_programs().copy, nullptr);
  EXPECT_NE(voxelizer_programs().mips, nullptr);

  // Its passes without that program: the copy is skipped, the others still run.
  Object* cube = add_object(realpart::make_cube());
  // The steps of voxelize_frame are written out because that helper voxelizes the fixture's node,
  // not this one. The order is the same: reset, submit, build, voxelize.
  raytracer_partition_frame_reset();
  const float at[3] = {0.0f, 0.0f, 0.0f};
  realpart::submit(partition_, cube, at, false, true);
  partition_build(partition_, build_);
  broken->Voxelize(Timestep{});
  // The recorded work has to finish on the GPU before the node that issued it is deleted below.
  gputest::wait_idle();
  EXPECT_TRUE(voxelization_last().geometry_render);
  EXPECT_FALSE(voxelization_last().copy_to_texture);
  EXPECT_TRUE(voxelization_last().downsample);
  delete broken;
}

}  // namespace
