// Fixture of the suites that render a deferred view by hand on the device: the
// sources of the deferred programs (and, when asked, the material shaders and the
// builtin material roots) in the test's asset folder, the render size, a fresh
// current project, the shared deferred targets and one deferred context, made
// current for the code that is handed no frame. TearDown lets the framebuffer stack
// go of the context's framebuffers before the context goes.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "engine/graph/project.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/scene/materials.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/render_size.h"

class DeferredSceneTest : public RenderTest {
 protected:
  struct Setup {
    const char* project = "deferred scene";
    int width = 8;
    int height = 8;
    // The material shaders and the builtin material roots too (a test that draws
    // with a material); the lighting passes need only the deferred programs.
    bool materials = true;
  };

  // Call from SetUp after RenderTest::SetUp, through ASSERT_NO_FATAL_FAILURE.
  void start_deferred_scene(const Setup& scene) {
    if (scene.materials) ASSERT_TRUE(testenv::copy_material_shaders(asset("")));
    for (const char* path : {"shaders/basic_defered.vsh", "shaders/basic_composite.vsh", "shaders/deferred"}) {
      ASSERT_TRUE(testenv::copy_source_asset(path, asset(""))) << path;
    }
    if (scene.materials) ASSERT_GT(materials_create_builtin_roots(), 0);
    render_size() = RenderSize{scene.width, scene.height};
    project_ = project_create(scene.project);
    project_list().push_back(project_);  // freed by the module reset
    project_set_current(project_);
    deferred_framebuffers_create();
    context_.reset(deferred_context_create());
    current_deferred_context_set(context_.get());
    frame_draw_count() = 1;
  }

  void TearDown() override {
    gputest::wait_idle();
    fb_stack_test_reset();  // the stack lets go of the context's framebuffers before they go
    current_deferred_context_set(nullptr);
    context_.reset();
    RenderTest::TearDown();
  }

  Project* project_ = nullptr;
  std::unique_ptr<DeferredContext> context_;
};
