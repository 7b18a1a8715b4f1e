// Fixture of the instancing generator suites: a project with the scene and
// instancing node classes, a stand-in scene player that schedules the requests of
// the nodes it is given in the "Geometry" and "Deferred" passes, a unit cube (side 2)
// object drawn by mesh renderers, and a CPU reference of what a set of boxes covers
// in the picture of a camera at the origin looking along +z.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/indirect_args.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/node_bindings.h"
#include "engine/scene/camera.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/materials.h"
#include "fx/instancing/instancing_generator.h"
#include "fx/instancing/instancing_nodes.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/scene_frame_env.h"
#include "fx/scene/scene_nodes.h"
#include "fx/scene/sceneplayerfx.h"
#include "support/project_test_util.h"
#include "support/render_test_env.h"
#include "support/scene_player_util.h"
#include "support/source_assets.h"
#include "system/half_float.h"
#include "system/render_size.h"

namespace insttest {

// The stand-in scene player: "Geometry" and "Deferred" with its camera.
using scenetest::StandInPlayer;

// Publishes a hand-written snippet record of the given kind on "out".
class SnippetStandIn : public EngineComponent {
 public:
  SnippetStandIn(const std::string& n, int32_t kind, const std::string& call, const std::string& params,
                 GpuBuffer* buffer)
      : EngineComponent(9, n), record(kind, n) {
    record.call_template = ShaderText::shipped(call);
    record.params_template = ShaderText::shipped(params);
    record.params_buffer = buffer;
    output = EngineComponentAddPin(this, "out", kind);
    output->record = &record;
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  ModifierResource record;
  OutputPin* output = nullptr;
};

struct Box {
  vec3 centre;
  vec3 half;
};

class InstancingTest : public scenetest::SceneFrameTest {
 protected:
  static constexpr int kWidth = 64;
  static constexpr int kHeight = 48;

  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight, {"shaders/instance_modifiers"});
    register_instancing_nodes();
    frame_draw_count() = 1;
    camera_at_origin(&camera_, 60.0f, 0.5f, 100.0f);
    player_ = new StandInPlayer;
    player_->camera = &camera_;
    project_->components->insert(project_->components->begin(), player_);
  }
  void TearDown() override {
    if (object_) objects_.push_back(object_);
    if (cube_) geometries_.push_back(cube_);
    object_ = nullptr;
    cube_ = nullptr;
    SceneFrameTest::TearDown();
  }
  void release_frame_state() override { gputest::advance_frames(1); }

  // A node of the type key added to the project (with "child" and "entity" when its
  // class asks for them, as the graph loader does).
  template <typename T>
  T* node(const std::string& key, const std::string& name) {
    auto* n = dynamic_cast<T*>(node_type_create(node_type_find(key), name));
    if (n) {
      component_add_child_input(n);
      component_add_entity_output(n);
      project_->components->push_back(n);
      graph_structure_changed();
    }
    return n;
  }
  static void set(EngineComponent* c, const std::string& name, std::vector<float> values) {
    Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << name;
    for (std::size_t i = 0; i < values.size(); ++i) cvar->value[i] = values[i];
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
  }
  static Cvar* cvar(EngineComponent* c, const std::string& name) {
    return CvarTreeNodeFindCvar(name, c->GetCvarTree());
  }

  // The unit cube (corners at -1 and 1) as an object resource "cube": 24 vertices,
  // 12 triangles.
  void make_cube() {
    cube_ = geometry_create(
        24, 1, 1024, 1, {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals)});
    ASSERT_NE(cube_, nullptr);
    auto* coords = reinterpret_cast<float*>(geometry_find_attribute(cube_, "VTXCoords")->shadow);
    auto* normals = reinterpret_cast<float*>(geometry_find_attribute(cube_, "VTXNormals")->shadow);
    const float faces[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    uint32_t v = 0;
    for (const auto& n : faces) {
      // Two axes spanning the face, u x w = n.
      float u[3] = {n[2], n[0], n[1]};
      float w[3] = {n[1] != 0 ? 1.0f : 0.0f, n[2] != 0 ? 1.0f : 0.0f, n[0] != 0 ? 1.0f : 0.0f};
      const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
      for (const auto& c : corners) {
        for (int k = 0; k < 3; ++k) {
          coords[3 * v + k] = n[k] + c[0] * u[k] + c[1] * w[k];
          normals[3 * v + k] = n[k];
        }
        ++v;
      }
      const uint32_t b = v - 4;
      surface_add_triangle(cube_->surfaces[0], b, b + 1, b + 2);
      surface_add_triangle(cube_->surfaces[0], b, b + 2, b + 3);
    }
    for (GpuBuffer* buffer : cube_->buffers) buffer->dirty = 1;
    object_ = object_create(cube_);
    current_registry_add_object_resource("cube", {object_});
    // Registered objects are owned by the registry's record list, not deleted by it.
  }

  // A mesh renderer of the cube at `position`, drawn two-sided and green, with
  // "inst" connected to the generator's output; updated after the generator.
  meshrendererfx* cube_renderer(InstancingGenerator* generator, vec3 position, const std::string& name = "Cubes") {
    auto* r = node<meshrendererfx>("Meshrenderer", name);
    if (!r) return nullptr;
    Cvar* object = cvar(r, "object");
    object->text = "cube";
    CvarTreeNotifyOwner(r->GetCvarTree(), object);
    set(r, "position", {position.x, position.y, position.z});
    MaterialBlock& block = r->blocks[0];
    block[MaterialSlot::Diffuse].value[0] = 0.0f;
    block[MaterialSlot::Diffuse].value[1] = 1.0f;
    block[MaterialSlot::Diffuse].value[2] = 0.0f;
    block[MaterialSlot::Transparency].value[0] = 0.0f;
    block[MaterialSlot::Doublesided].value[0] = 1.0f;
    if (generator) {
      input_connections_set(r->inst_input, {generator->inst_output->id});
      r->OnInputChanged(r->inst_input->id);
      player_->nodes.push_back(generator);
    }
    player_->nodes.push_back(r);
    return r;
  }

  void render(int frames = 1) {
    for (int i = 0; i < frames; ++i) project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false});
    gputest::wait_idle();
  }

  // A real scene player in place of the stand-in (whose kinds the caller clears):
  // its own camera at the origin looking along +z with the lens the CPU reference
  // uses, given to the player's parameters too.
  sceneplayerfx* real_scene_player() {
    sceneplayerfx* player = testscene::scene_player_with_one_camera(
        project_, {.fov = 60.0f, .aspect = static_cast<float>(kWidth) / kHeight, .near_plane = 0.5f,
                   .far_plane = 100.0f});
    if (!player) return nullptr;
    component_add_child_input(player);
    component_add_entity_output(player);
    graph_structure_changed();
    set(player, "fov", {60.0f});
    set(player, "near", {0.5f});
    set(player, "far", {100.0f});
    return player;
  }

  // Whole frames at 60 a second, each waited for and its slot come round.
  void timed_frames(int count) {
    for (int f = 0; f < count; ++f) {
      ++timed_frames_;
      project_frame_render(context_.get(), Timestep{1.0f / 60.0f, timed_frames_ / 60.0f, false});
      gputest::wait_idle();
      gputest::advance_frames(1);
    }
  }
  int timed_frames_ = 0;

  // Which pixels the G-buffer's albedo shows as drawn (green above one half), row 0
  // first as stored.
  std::vector<uint8_t> drawn() {
    const std::vector<uint8_t> albedo = read_level(context_->colour_targets[context_->depth_index]);
    std::vector<uint8_t> mask(static_cast<std::size_t>(kWidth * kHeight), 0);
    if (albedo.size() < mask.size() * 8) {
      ADD_FAILURE() << "albedo of " << albedo.size() << " bytes";
      return mask;
    }
    for (std::size_t i = 0; i < mask.size(); ++i) {
      uint16_t h[4];
      std::memcpy(h, albedo.data() + i * 8, 8);
      mask[i] = half_to_float(h[1]) > 0.5f ? 1 : 0;
    }
    return mask;
  }

  // The G-buffer's albedo, four floats per pixel, row 0 first as stored.
  std::vector<float> albedo() {
    const std::vector<uint8_t> halves = read_level(context_->colour_targets[context_->depth_index]);
    std::vector<float> out(static_cast<std::size_t>(kWidth * kHeight * 4), 0.0f);
    if (halves.size() != out.size() * 2) {
      ADD_FAILURE() << "albedo of " << halves.size() << " bytes";
      return out;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      uint16_t h;
      std::memcpy(&h, halves.data() + i * 2, 2);
      out[i] = half_to_float(h);
    }
    return out;
  }
  // The pixel column of a point on the plane y = 0 in front of the camera (the same
  // for either row order).
  static int column_of(float x, float z) {
    const float t = std::tan(30.0f * 3.14159265f / 180.0f);
    const float aspect = static_cast<float>(kWidth) / kHeight;
    return static_cast<int>((x / z / (t * aspect) * 0.5f + 0.5f) * kWidth);
  }

  // The CPU reference: the pixel centre's ray hits one of the boxes (in front of the
  // camera). Rows are taken either way up, as `flip_y` says.
  static std::vector<uint8_t> covered(const std::vector<Box>& boxes, bool flip_y) {
    std::vector<uint8_t> mask(static_cast<std::size_t>(kWidth * kHeight), 0);
    const float t = std::tan(30.0f * 3.14159265f / 180.0f);
    const float aspect = static_cast<float>(kWidth) / kHeight;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const float nx = ((x + 0.5f) / kWidth * 2.0f - 1.0f) * t * aspect;
        float ny = ((y + 0.5f) / kHeight * 2.0f - 1.0f) * t;
        if (flip_y) ny = -ny;
        const float d[3] = {nx, ny, 1.0f};
        for (const Box& b : boxes) {
          const float c[3] = {b.centre.x, b.centre.y, b.centre.z};
          const float h[3] = {b.half.x, b.half.y, b.half.z};
          float lo = 0.0f, hi = 1e30f;
          for (int k = 0; k < 3; ++k) {
            const float t0 = (c[k] - h[k]) / d[k], t1 = (c[k] + h[k]) / d[k];
            lo = std::max(lo, std::min(t0, t1));
            hi = std::min(hi, std::max(t0, t1));
          }
          if (lo <= hi) {
            mask[static_cast<std::size_t>(y * kWidth + x)] = 1;
            break;
          }
        }
      }
    }
    return mask;
  }

  // Pixels where the picture and the reference disagree, not counting pixels next to
  // an edge of the reference (rasterisation and ray casting may round edges apart).
  static int mismatches(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    int bad = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const std::size_t i = static_cast<std::size_t>(y * kWidth + x);
        if (got[i] == want[i]) continue;
        bool edge = false;
        for (int dy = -1; dy <= 1 && !edge; ++dy) {
          for (int dx = -1; dx <= 1 && !edge; ++dx) {
            const int xx = x + dx, yy = y + dy;
            if (xx < 0 || yy < 0 || xx >= kWidth || yy >= kHeight) continue;
            edge = want[static_cast<std::size_t>(yy * kWidth + xx)] != want[i];
          }
        }
        if (!edge) ++bad;
      }
    }
    return bad;
  }
  static int count(const std::vector<uint8_t>& mask) {
    int n = 0;
    for (uint8_t m : mask) n += m;
    return n;
  }
  // Compares with both row orders and returns the smaller disagreement (the stored
  // row order of the target is not what these suites check).
  static int best_mismatch(const std::vector<uint8_t>& got, const std::vector<Box>& boxes) {
    return std::min(mismatches(got, covered(boxes, false)), mismatches(got, covered(boxes, true)));
  }

  // A stand-in instance modifier in the project whose snippet runs `call`, reading
  // `{Name}_params.k` (a vec4 whose x is `k`).
  SnippetStandIn* instance_modifier(const std::string& name, const std::string& call, float k) {
    GpuBuffer* params = gpu_buffer_create_shadowed(name + "Params", 16);
    buffers_.push_back(params);
    const float v[4] = {k, 0, 0, 0};
    gpu_buffer_write(params, 0, 16, v);
    auto* s = new SnippetStandIn(name, ResourceType::InstanceModifier, call,
                                 "layout(std140) uniform {Name} { vec4 k; } {Name}_params;\n", params);
    project_->components->push_back(s);
    return s;
  }
  // Connects the snippets to the generator's "im" input, in order (the rebuild is armed).
  static void connect_im(InstancingGenerator* g, std::vector<SnippetStandIn*> snippets) {
    input_connections_set(g->im_input, {});
    for (SnippetStandIn* s : snippets) input_connection_append(g->im_input, s->output->id);
    g->OnInputChanged(g->im_input->id);
  }

  // Shadow of instance i's three transform rows.
  static std::vector<float> rows(InstancingGenerator* g, uint32_t i) {
    const float* r = instance_transform_rows(g->set, i);
    return r ? std::vector<float>(r, r + 12) : std::vector<float>{};
  }

  Camera camera_;
  StandInPlayer* player_ = nullptr;
  GeometryInformation* cube_ = nullptr;
  Object* object_ = nullptr;
};

}  // namespace insttest
