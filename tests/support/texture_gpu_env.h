// GPU fixture of the suites that make textures: keep() hands a texture to the
// fixture, which releases it after the test and then advances through every frame
// slot, so the releases have gone through before the validation check. Every
// process-wide singleton is reset around each test (the device stays).
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "engine/api/grd_context.h"
#include "engine/api/texture.h"
#include "support/gpu_process_state.h"
#include "support/gpu_test_env.h"

class TextureGpuTest : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    gputest::process_state_reset();
  }
  void TearDown() override {
    for (Texture* t : kept_) txtRelease(t);
    kept_.clear();
    gputest::process_state_reset();
    gputest::advance_frames(static_cast<int>(kFrameSlotCount));
    GpuTest::TearDown();
  }

  Texture* keep(Texture* t) {
    kept_.push_back(t);
    return t;
  }

 private:
  std::vector<Texture*> kept_;
};
