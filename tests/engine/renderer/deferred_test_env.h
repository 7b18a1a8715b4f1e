// Fixture of the deferred passes' suites: the render-size deferred targets and
// programs from the project's own shaders, one current deferred context of a
// current project, and every module of the deferred renderer reset afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/project.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "support/deferred_pass_programs.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/render_size.h"

class DeferredPassTest : public RenderTest {
 protected:
  // The shaders, the render size, the project, the shared targets and the context.
  void set_up_deferred(const std::string& project_name, int width, int height) {
    for (const char* path :
         {"shaders/basic_defered.vsh", "shaders/basic_composite.vsh", "shaders/deferred", "shaders/test"}) {
      ASSERT_TRUE(testenv::copy_source_asset(path, asset(""))) << path;
    }
    render_size() = RenderSize{width, height};
    project_ = project_create(project_name);
    project_set_current(project_);
    deferred_framebuffers_create();
    testenv::make_deferred_pass_programs();
    context_.reset(deferred_context_create());
  }
  // The context goes; RenderTest::TearDown resets every module after it.
  void tear_down_deferred() {
    fb_stack_test_clear();  // the stack lets go of the context's framebuffers before they go
    context_.reset();
  }

  Project* project_ = nullptr;
  std::unique_ptr<DeferredContext> context_;
};
