// Shared set-up of the particle emitter and modifier suites: a container with the
// particle, emitter and modifier shaders, the family registered, nodes made
// through the node-type table, a frame that runs the snippet nodes' requests in
// the "Geometry" pass before the container steps, the particle buffers read back,
// and the record packing compared word by word.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/render_pass.h"
#include "fx/particles/particle_snippet_node.h"
#include "particle_test_env.h"
#include "support/record_words.h"
#include "support/render_test_env.h"
#include "system/half_float.h"

namespace prttest {

// Lets a test drive particle snippet nodes into a container and judge the outcome on the CPU.
// SetUp prepares the shaders and a current project, the node helpers append components to that
// project, and connect wires them to the container's modifier input. Each call of frame collects
// the snippets' requests, runs them for two passes and only then steps the container, so their
// work precedes the step. Afterwards read_slots decodes the two particle buffers into Slot values.
// check_packing takes a shorter path: it packs one node's record and compares words, with no
// container.
struct Slot {
  float pos[3];
  bool alive;
  float age;
  float velocity[3];
  float color[4];
};

// The slots of a container read back: position, alive flag, age, velocity (three
// halves) and colour (rgba8) of each.
inline std::vector<Slot> read_slots(particlecontainerfx* c) {
  // The container's step writes these buffers on the GPU, so submitted work has to finish before
  // they are read.
  gputest::wait_idle();
  // A small container has more slots than its capacity, so the result can hold slots that no step
  // touched; callers count by the alive flag, not by the vector's size.
  const uint64_t slots = particle_slot_count(c->buffers.capacity);
  std::vector<float> positions(slots * 3);
  std::vector<uint32_t> states(slots * 4);
  EXPECT_TRUE(gpu_buffer_read(c->buffers.positions, 0, positions.size() * 4, positions.data()));
  EXPECT_TRUE(gpu_buffer_read(c->buffers.states, 0, states.size() * 4, states.data()));
  std::vector<Slot> out(slots);
  for (uint64_t i = 0; i < slots; ++i) {
    Slot& s = out[i];
    for (int k = 0; k < 3; ++k) s.pos[k] = positions[i * 3 + k];
    const uint32_t* w = &states[i * 4];
    // Bit 16 sits just above the half that holds the z velocity: 0x00013C00 reads as alive with a
    // z velocity of 1.0.
    s.alive = ((w[1] >> 16) & 1u) != 0;
    // Word 2 holds the bits of a float, so they are copied; a numeric conversion would turn
    // 0x3F800000 into about 1.07e9 instead of 1.0.
    std::memcpy(&s.age, &w[2], 4);
    s.velocity[0] = half_to_float(static_cast<uint16_t>(w[0] & 0xFFFFu));
    s.velocity[1] = half_to_float(static_cast<uint16_t>(w[0] >> 16));
    s.velocity[2] = half_to_float(static_cast<uint16_t>(w[1] & 0xFFFFu));
    for (int k = 0; k < 4; ++k) s.color[k] = static_cast<float>((w[3] >> (8 * k)) & 0xFFu) / 255.0f;
  }
  return out;
}

// Record words (support/record_words.h).
using testrecord::F;
using testrecord::I;
using testrecord::Word;

struct PackingCase {
  const char* type_key = "";
  const char* label = "";
  std::vector<std::pair<const char*, std::vector<float>>> edits;  // stored name -> values
  Matrix model{};                                                 // the request's matrix
  std::vector<Word> words;
  std::vector<std::pair<uint32_t, uint32_t>> zeros;  // [begin, end) holding zeros
  // Exact length that the packed span must have; it is checked before the words are compared.
  uint32_t alloc_bytes = 0;
};

inline Matrix identity_matrix() {
  Matrix m;
  matrix_identity(m);
  return m;
}

class ParticleSnippetTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    ASSERT_TRUE(testenv::copy_source_asset("shaders/particles", asset("")));
    ASSERT_TRUE(testenv::copy_source_asset("shaders/emitters", asset("")));
    ASSERT_TRUE(testenv::copy_material_shaders(asset("")));
    // The fixed emitter's params text includes this path, so the file must exist before a
    // container compiles that emitter.
    write_asset("shaders/particles/test/fixed_emitter_inl.comp", kFixedEmitterInclude);
    register_particles_nodes();
    project_ = project_create("p");
    project_list().push_back(project_);
    project_set_current(project_);
  }
  void TearDown() override {
    // Deleting the components releases GPU buffers, so pending work is finished first.
    gputest::wait_idle();
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
    RenderTest::TearDown();
  }

  // The project owns the node from here on. Null comes back when creation fails, and also when the
  // node is not a T; in that second case it stays in the project.
  template <typename T = EngineComponent>
  T* node(const std::string& type_key, const std::string& name) {
    EngineComponent* c = node_type_create(node_type_find(type_key), name);
    EXPECT_NE(c, nullptr) << type_key;
    if (!c) return nullptr;
    project_->components->push_back(c);
    graph_structure_changed();
    return dynamic_cast<T*>(c);
  }
  particlecontainerfx* container(const std::string& name, int capacity, float max_lifetime = 100.0f) {
    auto* c = node<particlecontainerfx>("ParticleContainer", name);
    if (!c) return nullptr;
    set(c, "max particles", {static_cast<float>(capacity)});
    set(c, "max lifetime", {max_lifetime});
    return c;
  }
  SnippetStandIn* standin(const std::string& name, const std::string& call, const std::string& params,
                          uint64_t bytes) {
    auto* s = new SnippetStandIn(name, call, params, bytes);
    project_->components->push_back(s);
    graph_structure_changed();
    return s;
  }
  static void connect(particlecontainerfx* c, int output_id) {
    ASSERT_TRUE(component_connect_from_editor(c, c->modifier_input, output_id));
  }
  static void connect(particlecontainerfx* c, SnippetNode* s) {
    ASSERT_NE(s->output, nullptr);
    connect(c, s->output->id);
  }
  // Writes at most four components, leaves the others as they were, and notifies the owner so that
  // it can react as to an edit. An unknown name fails the test and changes nothing.
  static void set(EngineComponent* c, const std::string& name, const std::vector<float>& values) {
    Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << name;
    for (std::size_t i = 0; i < values.size() && i < 4; ++i) cvar->value[i] = values[i];
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
  }

  // One frame: the snippet nodes' Process, their requests in "Geometry" then
  // "Deferred" (each with the request's own matrix), then the container's step.
  void frame(particlecontainerfx* c, const std::vector<EngineComponent*>& snippets, Timestep step) {
    RenderPassRequestList list;
    for (EngineComponent* s : snippets) s->Process(&list, step);
    requests_run += static_cast<int>(list.requests.size());
    // The pass is the outer loop, so every request has run in Geometry before the first one runs
    // in Deferred.
    for (Renderer::Pass pass : {Renderer::Geometry, Renderer::Deferred}) {
      for (RenderPassRequest& r : list.requests) r.callback(nullptr, &r.transform, pass, step);
    }
    c->Process(nullptr, step);
    c->UpdateForRendering(false);
    gputest::advance_frames(1);
  }
  // `count` frames of `dt` seconds.
  void run(particlecontainerfx* c, const std::vector<EngineComponent*>& snippets, int count, float dt) {
    for (int k = 0; k < count; ++k) {
      // The clock is a member and carries on over several calls of run, so a later batch of frames
      // does not jump back in time.
      time_ += dt;
      frame(c, snippets, Timestep{time_, dt, false});
    }
    EXPECT_TRUE(c->refusal.empty()) << c->refusal;
    EXPECT_NE(c->program, nullptr);
  }

  static std::vector<Slot> read(particlecontainerfx* c) { return read_slots(c); }
  static int alive_count(const std::vector<Slot>& slots) {
    int n = 0;
    for (const Slot& s : slots) n += s.alive ? 1 : 0;
    return n;
  }

  void check_packing(const PackingCase& c) {
    SCOPED_TRACE(::testing::Message() << c.type_key << ": " << c.label);
    // The running number keeps names distinct when several cases of one type are checked in the
    // same test.
    auto* n = node<SnippetNode>(c.type_key, std::string(c.type_key) + std::to_string(++made_));
    ASSERT_NE(n, nullptr);
    for (const auto& [name, values] : c.edits) set(n, name, values);
    RenderPassRequestList list;
    // Process runs before the packing, with a fixed time of 1.0 and step of 0.5, so time-dependent
    // words can be stated in the case.
    n->Process(&list, Timestep{1.0f, 0.5f, false});
    const std::span<uint8_t> bytes = snippet_pack(n, &c.model);
    ASSERT_EQ(bytes.size(), c.alloc_bytes);
    testrecord::expect_words(bytes, c.words, c.zeros);
  }

  Project* project_ = nullptr;
  float time_ = 0.0f;
  // Counts each request once, although its callback runs for both passes.
  int requests_run = 0;
  int made_ = 0;
};

}  // namespace prttest
