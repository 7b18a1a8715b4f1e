// Fixture of the suites that render a deferred view on the device: the sources of
// the deferred programs (and, when asked, the material shaders and the builtin
// material roots) in the test's asset folder, the render size, a fresh current
// project, the shared deferred targets and one deferred context with its frame
// (frame_) for the code that is handed one. It also draws shapes by hand into the
// context's G-buffer with the "flat" root material, as the renderers do. TearDown
// destroys the shapes and lets the framebuffer stack go of the context's
// framebuffers before the context goes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/graph/project.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_services.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_bindings.h"
#include "engine/scene/camera.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "support/deferred_pass_programs.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/render_size.h"
#include "system/timestep.h"

class DeferredSceneTest : public RenderTest {
 protected:
  struct Setup {
    const char* project = "deferred scene";
    int width = 8;
    int height = 8;
    // The material shaders and the builtin material roots too (a test that draws
    // with a material); the lighting passes need only the deferred programs.
    bool materials = true;
    // More source assets the suite's own programs read, copied before the roots
    // are made.
    std::vector<const char*> extra_assets = {};
  };

  // The shaders, the render size, the project, the shared targets and the context.
  // Call from SetUp after RenderTest::SetUp, through ASSERT_NO_FATAL_FAILURE.
  void start_deferred_world(const Setup& scene) {
    if (scene.materials) {
      ASSERT_TRUE(testenv::copy_material_shaders(asset("")));
    }
    for (const char* path : {"shaders/basic_defered.vsh", "shaders/basic_composite.vsh", "shaders/deferred"}) {
      ASSERT_TRUE(testenv::copy_source_asset(path, asset(""))) << path;
    }
    for (const char* path : scene.extra_assets) ASSERT_TRUE(testenv::copy_source_asset(path, asset(""))) << path;
    if (scene.materials) {
      ASSERT_GT(materials_create_builtin_roots(), 0);
    }
    render_size() = RenderSize{scene.width, scene.height};
    project_ = project_create(scene.project);
    project_set_current(project_);
    deferred_framebuffers_create();
    testenv::make_deferred_pass_programs();
    context_.reset(deferred_context_create());
    frame_ = deferred_frame_make(context_.get());
  }
  // start_deferred_world for a suite that draws by hand: its frame counts one draw
  // before the first one it takes.
  void start_deferred_scene(const Setup& scene) {
    ASSERT_NO_FATAL_FAILURE(start_deferred_world(scene));
    frame_draw_count() = 1;
  }

  void TearDown() override {
    gputest::wait_idle();
    for (GeometryInformation* g : geometries_) geometry_destroy(g);
    geometries_.clear();
    fb_stack_test_clear();  // the stack lets go of the context's framebuffers before they go
    frame_ = DeferredFrame{};
    context_.reset();
    // The project is not listed (a case lists it to put it on the timeline): the
    // module reset frees only a listed one.
    const std::vector<Project*>& listed = project_list();
    const bool freed_by_reset = std::find(listed.begin(), listed.end(), project_) != listed.end();
    RenderTest::TearDown();
    if (!freed_by_reset) project_destroy(project_);
    project_ = nullptr;
  }

  // A camera at the origin looking along +z over the render size, the deferred
  // renderer's camera.
  void camera_at_origin(Camera* camera, float fov, float near_plane, float far_plane) {
    camera->fov = fov;
    camera->aspect = static_cast<float>(render_size().width) / static_cast<float>(render_size().height);
    camera->near_plane = near_plane;
    camera->far_plane = far_plane;
    entSetupTransformation(camera);
    matrix_inverse_rigid(camera->world, camera->view);
    deferred_camera_set(context_.get(), camera);
  }

  struct ShapeVertex {
    std::array<float, 3> position;
    std::array<float, 3> normal;
  };
  // A geometry of these vertices (positions and normals) whose one surface holds the
  // triangles, uploaded; destroyed at TearDown. Null (a failure) when it cannot be
  // made.
  GeometryInformation* shape(const std::vector<ShapeVertex>& vertices,
                             const std::vector<std::array<uint32_t, 3>>& triangles) {
    GeometryInformation* g =
        geometry_create(static_cast<int32_t>(vertices.size()), 1, 1024, 1,
                        {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals)});
    EXPECT_NE(g, nullptr);
    if (!g) return nullptr;
    geometries_.push_back(g);
    for (uint32_t i = 0; i < vertices.size(); ++i) {
      std::memcpy(geometry_attribute_data(g, VertexSlot::Coords, i), vertices[i].position.data(), 12);
      std::memcpy(geometry_attribute_data(g, VertexSlot::Normals, i), vertices[i].normal.data(), 12);
    }
    for (const auto& t : triangles) surface_add_triangle(g->surfaces[0], t[0], t[1], t[2]);
    geometry_upload_dirty(g);
    return g;
  }
  // One triangle at z = 5 facing the camera, covering the whole view of a camera at
  // the origin looking along +z.
  GeometryInformation* covering_triangle() {
    return shape({{{-30, -30, 5}, {0, 0, -1}}, {{30, -30, 5}, {0, 0, -1}}, {{0, 40, 5}, {0, 0, -1}}}, {{0, 1, 2}});
  }

  // Draws the first surface of the geometry with the "flat" root material's main
  // pass, both faces, into the context's G-buffer, in the frame begun on the context
  // (deferred_render_begin), seen from the camera. The draw takes the next draw index
  // with `record` as its material record and the record's diffuse colour as its base
  // colour, and the frame's material table is built. Call through
  // ASSERT_NO_FATAL_FAILURE: fails when the material is missing or its program does
  // not begin or bind.
  void draw_with_flat_material(const Camera& camera, GeometryInformation* geometry, const DrawMaterialRecord& record) {
    ASSERT_NE(geometry, nullptr);
    const int32_t draw = deferred_draw_index_take();
    draw_material_records()[draw] = record;
    deferred_material_table_build();

    Material* flat = findRootMaterial("flat");
    ASSERT_NE(flat, nullptr);
    RenderState state = render_state_default_record();
    state.cull_mode = kCullNone;
    RenderContext ctx;
    ASSERT_TRUE(BeginRenderGfx(&ctx, flat, kMaterialPassMain, context_->deep, &state));
    Matrix identity;
    matrix_identity(identity);
    const Matrix transform[8] = {identity,    camera.view,       identity, camera.view,
                                 camera.view, camera.projection, identity, camera.world};
    float transform_block[132] = {};
    std::memcpy(transform_block, transform, sizeof(transform));
    struct {
      float colour[4] = {0.0f, 0.0f, 0.0f, 1.0f};
      int32_t reserved[3] = {};
      int32_t draw_index = 0;
      uint32_t tag_mask = 0;
    } base;
    std::memcpy(base.colour, record.diffuse, sizeof(record.diffuse));
    base.draw_index = draw;
    BindingMap bindings = global_property_bindings();
    geometry_bindings_add(geometry, &bindings, "");
    default_instance_bindings(&bindings, "");
    global_variables_bindings(&bindings, Timestep{});
    bindings["TransformParamsBuffer"] = buffer_binding_inline(transform_block, sizeof(transform_block));
    bindings["BaseMaterialPropertiesBuffer"] = buffer_binding_inline(&base, sizeof(base));
    bind_material_textures(&ctx, material_texture_table());  // as the renderers do
    BindBuffers(&ctx, &bindings);
    ASSERT_TRUE(render_context_check_bound(&ctx)) << log_text();
    const Surface* surface = geometry->surfaces[0];
    render_context_draw_indexed(&ctx, kTopologyTriangles, 0, surface->index_buffer, surface->triangle_count * 3, 1);
    render_context_end(&ctx);
  }

  Project* project_ = nullptr;
  std::unique_ptr<DeferredContext> context_;
  // The context's frame, as the frame renderer hands it to the callbacks of a
  // request list (the passes that read the G-buffer).
  DeferredFrame frame_;
  std::vector<GeometryInformation*> geometries_;
};
