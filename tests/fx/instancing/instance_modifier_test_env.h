// Fixture of the instance-modifier suites: the instancing fixture with the curve
// and gradient textures bound as programs see them, instance-modifier nodes made
// through the registered factories, packing checks of their records, and a 4 x 4
// replicator grid whose "im" chain is given and whose instance buffers are read
// back after a few frames.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/standard_textures.h"
#include "engine/scene/curve_texture.h"
#include "engine/scene/curve_texture_gpu.h"
#include "engine/scene/gradient.h"
#include "engine/scene/gradient_texture_gpu.h"
#include "fx/instancing/instance_modifier_node.h"
#include "fx/instancing/replicatorfx.h"
#include "fx/modifiers/modifiers_nodes.h"
#include "instancing_test_env.h"
#include "support/record_words.h"

namespace imtest {

// Record words (support/record_words.h).
using testrecord::concat;
using testrecord::F;
using testrecord::F3;
using testrecord::I;
using testrecord::Word;

struct PackingCase {
  const char* type_key = "";
  const char* label = "";
  std::vector<std::pair<const char*, std::vector<float>>> edits;
  std::vector<Word> words;
  std::vector<std::pair<uint32_t, uint32_t>> zeros;  // [begin, end) bytes holding zero
  uint32_t alloc_bytes = 0;
};

// One instance read back: its three rows and its colour.
struct Instance {
  float rows[12];
  float color[4];
  uint32_t card = 0;
  vec3 position() const { return {rows[3], rows[7], rows[11]}; }
  // Column j of the linear part.
  vec3 axis(int j) const { return {rows[j], rows[4 + j], rows[8 + j]}; }
};

inline float length(vec3 v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

class InstanceModifierTest : public insttest::InstancingTest {
 protected:
  void SetUp() override {
    InstancingTest::SetUp();
    if (HasFatalFailure()) return;
    register_modifiers_nodes();
    for (const char* path : {"shaders/materials/commons_curves.glsl", "shaders/vertex_modifiers",
                             "shaders/modifier_factor"}) {
      ASSERT_TRUE(testenv::copy_source_asset(path, asset(""))) << path;
    }
    curve_texture_gpu_install();
    ASSERT_NE(curve_texture_binding_id(), 0);
    standard_texture_source_set("s_Curves", [] { return curve_texture() ? curve_texture()->id : 0; });
    gradient_texture_gpu_install();
    ASSERT_NE(gradient_texture_binding_id(), 0);
    standard_texture_source_set("s_Gradients", [] { return gradient_texture() ? gradient_texture()->id : 0; });
  }

  // A node of the type through its registered factory, in the project (with the
  // gizmo pins when its class asks for them).
  template <typename T = SnippetNode>
  T* snippet(const std::string& type_key, const std::string& name = {}) {
    const std::string n = name.empty() ? type_key + std::to_string(++made_) : name;
    return node<T>(type_key, n);
  }
  static void set_text(EngineComponent* c, const char* name, const std::string& text) {
    Cvar* v = cvar(c, name);
    ASSERT_NE(v, nullptr) << name;
    v->text = text;
    CvarTreeNotifyOwner(c->GetCvarTree(), v);
  }

  void check_packing(const PackingCase& c) {
    SCOPED_TRACE(::testing::Message() << c.type_key << ": " << c.label);
    auto* n = snippet(c.type_key);
    ASSERT_NE(n, nullptr);
    for (const auto& [name, values] : c.edits) set(n, name, values);
    Matrix model;
    matrix_identity(model);
    const std::span<uint8_t> bytes = snippet_pack(n, &model);
    ASSERT_EQ(bytes.size(), c.alloc_bytes);
    testrecord::expect_words(bytes, c.words, c.zeros);
  }

  // A 4 x 4 grid in the xy plane, 3 apart, centred on the origin, at scale `scale`.
  replicatorfx* grid(const std::string& name, float scale = 1.0f) {
    auto* r = node<replicatorfx>("Replicator", name);
    if (!r) return nullptr;
    set(r, "replicas", {4, 4, 1});
    set(r, "instance position", {3, 3, 0});
    set(r, "instance scale", {scale, scale, scale});
    player_->nodes.push_back(r);
    return r;
  }
  static void connect(replicatorfx* r, const std::vector<EngineComponent*>& chain) {
    input_connections_set(r->im_input, {});
    for (EngineComponent* c : chain) input_connection_append(r->im_input, c->outputs[0]->id);
    r->OnInputChanged(r->im_input->id);
  }

  // The placed instances (the CPU's shadow of the set) and the modified ones (read
  // back from the GPU).
  static std::vector<Instance> placed(replicatorfx* r) {
    std::vector<Instance> out(r->set->count);
    for (uint32_t i = 0; i < r->set->count; ++i) {
      std::memcpy(out[i].rows, instance_transform_rows(r->set, i), 48);
      uint16_t h[4];
      std::memcpy(h, r->set->colors->shadow + 8 * i, 8);
      for (int k = 0; k < 4; ++k) out[i].color[k] = half_to_float(h[k]);
    }
    return out;
  }
  std::vector<Instance> read_back(replicatorfx* r) {
    gputest::wait_idle();
    const uint32_t n = r->set->count;
    std::vector<Instance> out(n);
    const std::vector<float> rows = read_f32(r->set->transforms, static_cast<std::size_t>(n) * 12);
    const std::vector<uint32_t> colors = read_u32(r->set->colors, static_cast<std::size_t>(n) * 2);
    const std::vector<uint32_t> cards = read_u32(r->set->flipbook_card, n);
    for (uint32_t i = 0; i < n && rows.size() == n * 12u; ++i) {
      std::memcpy(out[i].rows, rows.data() + 12 * i, 48);
      for (int k = 0; k < 4; ++k) {
        const uint32_t word = colors[2 * i + static_cast<uint32_t>(k / 2)];
        out[i].color[k] = half_to_float(static_cast<uint16_t>(k % 2 == 0 ? word & 0xFFFFu : word >> 16));
      }
      out[i].card = cards[i];
    }
    return out;
  }

  // A fresh grid (the only generator the player updates) with the chain on "im",
  // after `frames` frames.
  struct GridRun {
    replicatorfx* grid = nullptr;
    std::vector<Instance> placed;
    std::vector<Instance> got;
  };
  GridRun run_grid(const std::string& name, const std::vector<EngineComponent*>& chain, float scale = 1.0f,
                   int frames = 3) {
    GridRun run;
    player_->nodes.clear();
    run.grid = grid(name, scale);
    EXPECT_NE(run.grid, nullptr);
    if (!run.grid) return run;
    connect(run.grid, chain);
    render(frames);
    EXPECT_EQ(run.grid->set->count, 16u);
    EXPECT_EQ(run.grid->chain.build_error, 0) << run.grid->chain.build_error_text;
    EXPECT_EQ(run.grid->chain.program_error, 0) << run.grid->chain.program_error_text;
    EXPECT_FALSE(run.grid->rebuild_failed) << log_text();
    run.placed = placed(run.grid);
    run.got = read_back(run.grid);
    return run;
  }
  // A set factor node with the value.
  SnippetNode* set_factor(float value) {
    auto* f = snippet("ModifierFactorSet");
    if (f) set(f, "Value", {value});
    return f;
  }

  int made_ = 0;
};

}  // namespace imtest
