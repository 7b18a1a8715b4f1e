// Fixture of GPU tests that load files of a temporary asset folder into projects:
// the headless device, a log captured in a temporary working folder, the asset
// folder with the mip downsampler's shader (imported images get their mips from
// it), and projects made current on demand.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/api/image_textures.h"
#include "engine/graph/project.h"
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
    assets.write(kMipShaderPath, testenv::read_text_file(testenv::source_asset(kMipShaderPath)));
  }
  void TearDown() override {
    gputest::wait_idle();
    image_textures_test_reset();
    project_set_current(nullptr);
    for (Project* p : projects_) project_destroy(p);
    projects_.clear();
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
