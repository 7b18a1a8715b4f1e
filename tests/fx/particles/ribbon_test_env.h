// Shared set-up of the ribbon renderer and accelerator suites: a project with the
// scene and particle families, the material and particle shaders, the deferred
// targets at a small size, a camera at the origin looking along +z, and a stand-in
// scene player that updates the nodes it is given and schedules their requests in
// the listed passes.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/scene/camera.h"
#include "engine/scene/entity.h"
#include "engine/scene/light.h"
#include "fx/particles/particlecontainerfx.h"
#include "fx/particles/particlerendererribbonfx.h"
#include "fx/scene/scene_nodes.h"
#include "particle_test_env.h"
#include "../scene/scene_frame_env.h"
#include "support/render_test_env.h"
#include "system/half_float.h"

namespace ribbontest {

inline constexpr int kWidth = 200;
inline constexpr int kHeight = 150;

using scenetest::StandInPlayer;

// A particle written straight into a container's buffers: alive, age 0, moving
// with `velocity` (stored as half floats: use values halves hold exactly).
struct KnownParticle {
  vec3 start;
  vec3 velocity;
  bool alive = true;
};

class RibbonTest : public scenetest::SceneFrameTest {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight, {"shaders/particles"});
    write_asset("shaders/particles/test/fixed_emitter_inl.comp", prttest::kFixedEmitterInclude);
    register_particles_nodes();
    frame_draw_count() = 1;
    camera_at_origin(&camera_, 60.0f, 0.5f, 50.0f);
  }
  void release_frame_state() override { gputest::advance_frames(1); }  // one frame more before the renderers' state goes

  template <class T>
  T* create(const char* type_key, const std::string& name) {
    auto* node = dynamic_cast<T*>(node_type_create(node_type_find(type_key), name));
    if (node) {
      component_add_child_input(node);
      component_add_entity_output(node);
      project_->components->push_back(node);
      graph_structure_changed();
    }
    return node;
  }
  static void set(EngineComponent* node, Cvar* cvar, float value) {
    cvar->value[0] = value;
    CvarTreeNotifyOwner(node->GetCvarTree(), cvar);
  }

  // Capacity = the particles given; their slots written directly. `colours` (four
  // unorm bytes each, red in the lowest) are given to the particles in turn.
  static void fill(particlecontainerfx* c, const std::vector<KnownParticle>& particles,
                   const std::vector<uint32_t>& colours = {0xFFFFFFFFu}) {
    set(c, c->param(ContainerParam::MaxParticles), static_cast<float>(particles.size()));
    std::vector<float> xyz;
    std::vector<uint32_t> states;
    for (std::size_t i = 0; i < particles.size(); ++i) {
      const KnownParticle& p = particles[i];
      xyz.insert(xyz.end(), {p.start.x, p.start.y, p.start.z});
      const uint32_t vxy = float_to_half(p.velocity.x) | (static_cast<uint32_t>(float_to_half(p.velocity.y)) << 16);
      const uint32_t vz = float_to_half(p.velocity.z) | ((p.alive ? 1u : 0u) << 16);
      states.insert(states.end(), {vxy, vz, 0u, colours[i % colours.size()]});
    }
    gpu_buffer_write(c->buffers.positions, 0, xyz.size() * 4, xyz.data());
    gpu_buffer_write(c->buffers.states, 0, states.size() * 4, states.data());
  }

  // Installs the stand-in player (once) for the nodes and passes.
  void player(std::vector<EngineComponent*> nodes, std::vector<Renderer::Pass> kinds, Light* light = nullptr) {
    auto* p = new StandInPlayer;
    p->light = light;
    p->camera = &camera_;
    p->nodes = std::move(nodes);
    p->kinds = std::move(kinds);
    project_->components->insert(project_->components->begin(), p);
  }
  void frame(float time, float delta) {
    project_frame_render(context_.get(), Timestep{time, delta, false});
    gputest::wait_idle();
    gputest::advance_frames(1);
  }

  static std::vector<float> read_floats(GpuBuffer* buffer) {
    gputest::wait_idle();
    std::vector<float> out(buffer ? buffer->size / 4 : 0);
    if (buffer) {
      EXPECT_TRUE(gpu_buffer_read(buffer, 0, buffer->size, out.data()));
    }
    return out;
  }
  static std::vector<uint32_t> read_words(GpuBuffer* buffer) {
    gputest::wait_idle();
    std::vector<uint32_t> out(buffer ? buffer->size / 4 : 0);
    if (buffer) {
      EXPECT_TRUE(gpu_buffer_read(buffer, 0, buffer->size, out.data()));
    }
    return out;
  }

  // Pixel of a world point (row 0 at the top).
  void project(const vec3& p, float* px, float* py) const {
    const float in[4] = {p.x, p.y, p.z, 1.0f};
    float view[4] = {}, clip[4] = {};
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) view[r] += camera_.view.m[r * 4 + k] * in[k];
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) clip[r] += camera_.projection.m[r * 4 + k] * view[k];
    *px = (clip[0] / clip[3] * 0.5f + 0.5f) * kWidth;
    *py = (0.5f - clip[1] / clip[3] * 0.5f) * kHeight;
  }

  // Covered pixels of the G-buffer's albedo target.
  std::vector<uint8_t> covered_albedo() {
    DeferredContext& ctx = *context_;
    const std::vector<uint8_t> rgba16f = read_level(ctx.colour_targets[ctx.depth_index]);
    std::vector<uint8_t> mask(static_cast<std::size_t>(kWidth * kHeight), 0);
    if (rgba16f.size() != mask.size() * 8) {
      ADD_FAILURE() << "albedo read-back of " << rgba16f.size() << " bytes";
      return mask;
    }
    for (std::size_t i = 0; i < mask.size(); ++i) {
      uint16_t h[4];
      std::memcpy(h, rgba16f.data() + i * 8, 8);
      mask[i] = (half_to_float(h[0]) > 0.05f || half_to_float(h[1]) > 0.05f || half_to_float(h[2]) > 0.05f) ? 1 : 0;
    }
    return mask;
  }

  Camera camera_;
};

}  // namespace ribbontest
