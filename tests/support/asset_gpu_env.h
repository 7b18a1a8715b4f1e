// Fixture of GPU tests that load files of a temporary asset folder into projects:
// the headless device, a log captured in a temporary working folder, the asset
// folder with the mip downsampler's shader (imported images get their mips from
// it), projects made current on demand, and every process-wide singleton reset
// around each test (the device stays).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api/image_textures.h"
#include "engine/graph/project.h"
#include "support/gpu_process_state.h"
#include "support/gpu_test_env.h"
#include "support/image_test_log.h"
#include "support/source_assets.h"
#include "support/test_env.h"

class AssetGpuTest : public GpuTest {
 protected:
  testenv::LogCapture log;
  imagetest::AssetDir assets;

  void SetUp() override {
    GpuTest::SetUp();
    gputest::process_state_reset();
    assets.use();
    assets.write(kMipShaderPath, testenv::read_text_file(testenv::source_asset(kMipShaderPath)));
  }
  void TearDown() override {
    gputest::wait_idle();
    // Projects made here are not on the project list, so the process reset
    // would not free them.
    image_textures_test_clear();
    project_set_current(nullptr);
    for (Project* p : projects_) project_destroy(p);
    projects_.clear();
    gputest::process_state_reset();
    GpuTest::TearDown();
  }

  // A new project, made current (freed by TearDown).
  Project* enter_project(const std::string& name) {
    Project* p = project_create(name);
    project_set_current(p);
    projects_.push_back(p);
    return p;
  }

 private:
  std::vector<Project*> projects_;
};
