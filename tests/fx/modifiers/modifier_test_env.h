// Shared fixture of the snippet-node suites: a project with the "flat" material,
// the deferred targets at a small size, the node families registered, and a
// stand-in scene player that renders one mesh renderer from a camera at the
// origin looking along +z.
//
//  - Packing tables: `PackingCase` names a node type, parameter edits and the
//    32-bit words expected at record offsets (plus byte ranges that must stay
//    zero); `check_packing` creates the node, packs it (with a model matrix for
//    request-update nodes) and compares.
//  - Chains: `snippet(type key)` creates a node, `chain_on_sphere` connects a
//    list of them to a fresh mesh renderer's "vm" input (in order) and runs its
//    rebuild; `programs_compiled` says whether its main and shadow programs built.
//  - Test-only snippets: write their include with write_asset("shaders/...")
//    and, when they sample curves, call use_curve_texture() first.
//  - Rendered checks: `render()` runs a project frame, `view_depths()` reads the
//    G-buffer depth back as view-space z per pixel (NaN where nothing was drawn),
//    `sphere_depth()` is the CPU reference of a sphere seen through a pixel.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/grd_framebuffer.h"
#include "engine/api/transient_pools.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/deferred_frame.h"
#include "engine/renderer/deferred_lighting.h"
#include "engine/renderer/deferred_targets.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/pass_order.h"
#include "engine/renderer/scene_hierarchy.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/camera.h"
#include "engine/scene/curve_texture.h"
#include "engine/scene/curve_texture_gpu.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/geometry_primitives.h"
#include "engine/scene/light.h"
#include "engine/scene/materials.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_types.h"
#include "fx/modifiers/modifiers_nodes.h"
#include "fx/modifiers/snippet_node.h"
#include "fx/scene/meshrendererfx.h"
#include "fx/scene/scene_frame_env.h"
#include "fx/scene/scene_nodes.h"
#include "support/project_test_util.h"
#include "support/record_words.h"
#include "support/render_test_env.h"
#include "support/source_assets.h"
#include "system/render_size.h"

namespace modtest {

// Record words (support/record_words.h).
using testrecord::concat;
using testrecord::F;
using testrecord::F3;
using testrecord::I;
using testrecord::Word;

struct PackingCase {
  const char* type_key = "";
  const char* label = "";
  // Parameter (stored name) -> values written before packing (first four floats).
  std::vector<std::pair<const char*, std::vector<float>>> edits;
  std::vector<Word> words;
  // [begin, end) byte ranges that must hold zeros.
  std::vector<std::pair<uint32_t, uint32_t>> zeros;
  uint32_t alloc_bytes = 0;  // the params buffer's size
};

// The stand-in scene player: "Geometry" then "Deferred" with the camera, then
// "Shadowmap" from the light when there is one.
class StandInPlayer : public scenetest::StandInPlayer {
 public:
  StandInPlayer() { shadow_pass_when_lit = true; }
};

class ModifierTest : public scenetest::SceneFrameTest {
 protected:
  static constexpr int kWidth = 48;
  static constexpr int kHeight = 48;
  static constexpr float kSphereDistance = 5.0f;  // the sphere's centre on the view axis

  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight);
    register_modifiers_nodes();
    frame_draw_count() = 1;

    camera_at_origin(&camera_, 40.0f, 0.5f, 50.0f);
  }

  // Curve rows reach the GPU: the curve texture made now, rows uploaded as they
  // are baked, and bound as "s_Curves" (commons_curves.glsl).
  void use_curve_texture() {
    curve_texture_gpu_install();
    ASSERT_NE(curve_texture_binding_id(), 0);
    standard_texture_source_set("s_Curves", [] { return curve_texture() ? curve_texture()->id : 0; });
  }

  // A node of the type through its registered factory, in the project.
  SnippetNode* snippet(const std::string& type_key, const std::string& name = {}) {
    const std::string n = name.empty() ? type_key + std::to_string(++made_) : name;
    auto* node = dynamic_cast<SnippetNode*>(node_type_create(node_type_find(type_key), n));
    EXPECT_NE(node, nullptr) << type_key;
    if (node) project_->components->push_back(node);
    return node;
  }
  // Writes the values into the parameter and tells the node.
  static void set(EngineComponent* c, const std::string& name, const std::vector<float>& values) {
    Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << name;
    for (std::size_t i = 0; i < values.size() && i < 4; ++i) cvar->value[i] = values[i];
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
  }

  // Packs one case and compares its words and zero ranges.
  void check_packing(const PackingCase& c) {
    SCOPED_TRACE(::testing::Message() << c.type_key << ": " << c.label);
    SnippetNode* node = snippet(c.type_key);
    ASSERT_NE(node, nullptr);
    for (const auto& [name, values] : c.edits) set(node, name, values);
    Matrix model;
    matrix_identity(model);
    const std::span<uint8_t> bytes = snippet_pack(node, &model);
    ASSERT_EQ(bytes.size(), c.alloc_bytes);
    testrecord::expect_words(bytes, c.words, c.zeros);
  }

  // A unit sphere (`subdivisions` times split icosahedron, exact normals)
  // registered as an object resource, and a mesh renderer drawing it at
  // (0, 0, kSphereDistance).
  meshrendererfx* sphere_renderer(int subdivisions = 4) {
    const std::string object_name = "sphere" + std::to_string(++made_);
    const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords),
                                 vertex_attribute_builtin(VertexSlot::Normals)};
    GeometryInformation* g = geometry_from_shape_mesh(layout, shape_mesh_create_subdivided_sphere(subdivisions));
    EXPECT_NE(g, nullptr);
    if (!g) return nullptr;
    geometries_.push_back(g);
    Object* o = object_create(g);
    objects_.push_back(o);
    current_registry_add_object_resource(object_name, {o});
    auto* node = dynamic_cast<meshrendererfx*>(node_type_create(node_type_find("Meshrenderer"), "Mesh" + object_name));
    EXPECT_NE(node, nullptr);
    if (!node) return nullptr;
    component_add_child_input(node);
    component_add_entity_output(node);
    project_->components->push_back(node);
    graph_structure_changed();
    Cvar* object = CvarTreeNodeFindCvar("object", node->GetCvarTree());
    object->text = object_name;
    CvarTreeNotifyOwner(node->GetCvarTree(), object);
    set(node, "position", {0.0f, 0.0f, kSphereDistance});
    return node;
  }

  // Connects the snippets to the renderer's "vm" input in order and runs the
  // rebuild countdown out, so the chain is in its programs.
  void connect_chain(meshrendererfx* node, const std::vector<SnippetNode*>& chain) {
    input_connections_set(node->vm_input, {});
    for (SnippetNode* s : chain) input_connection_append(node->vm_input, s->output->id);
    node->OnInputChanged(node->vm_input->id);
    for (int f = 0; f < 60 && node->rebuild_countdown > 0; ++f) {
      RenderPassRequestList list;
      node->Process(&list, Timestep{});
    }
    EXPECT_EQ(node->rebuild_countdown, 0);
  }
  meshrendererfx* chain_on_sphere(const std::vector<SnippetNode*>& chain) {
    meshrendererfx* node = sphere_renderer();
    if (node) connect_chain(node, chain);
    return node;
  }

  // Whether the renderer's first block has main and shadow programs that built
  // with the chain in them (its vertex transform slot holds every call).
  static ::testing::AssertionResult programs_compiled(meshrendererfx* node) {
    Material* material = node->blocks[0].material;
    if (!material) return ::testing::AssertionFailure() << "no material";
    for (int pass : {kMaterialPassMain, kMaterialPassShadow}) {
      Program* program = material_program_for_pass(material, pass);
      if (!program) return ::testing::AssertionFailure() << "no program for pass " << pass;
      if (program->reload_error != 0 || program->invalid != 0) {
        return ::testing::AssertionFailure() << "pass " << pass << " did not build";
      }
      if (program->defines[kInlineVertexTransform] != node->vertex_chain.transform_block) {
        return ::testing::AssertionFailure() << "pass " << pass << " lacks the chain";
      }
      if (!program->vertex || program->vertex->error != 0 || (program->fragment && program->fragment->error != 0)) {
        return ::testing::AssertionFailure() << "pass " << pass << ": a stage has no SPIR-V";
      }
      // The built vertex stage holds every numbered link's params block and call.
      for (const SnippetBinding& link : node->vertex_chain.bindings) {
        // Params blocks are "uniform" or "buffer" blocks.
        const bool declared = program->vertex->source.find("uniform " + link.name) != std::string::npos ||
                              program->vertex->source.find("buffer " + link.name) != std::string::npos;
        // The call passes the params ("VM0_params,") or reads a member inline ("VM0_params.value").
        const bool called = program->vertex->source.find(link.name + "_params,") != std::string::npos ||
                            program->vertex->source.find(link.name + "_params.") != std::string::npos;
        if (!declared || !called) {
          return ::testing::AssertionFailure() << "pass " << pass << ": " << link.name << " is not in the vertex stage";
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Renders one project frame of the renderer (with its snippets updated
  // upstream of it) and waits for it.
  void render(EngineComponent* node) {
    auto* player = new StandInPlayer;
    player->camera = &camera_;
    player->light = shadow_light_;
    player->nodes = {node};
    project_->components->insert(project_->components->begin(), player);
    project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false});
    gputest::wait_idle();
    auto& list = *project_->components;
    list.erase(std::remove(list.begin(), list.end(), player), list.end());
    delete player;
  }

  // View-space z of the drawn surface per pixel (row-major, kWidth x kHeight);
  // NaN where the depth holds the clear value.
  std::vector<float> view_depths() {
    DeferredContext& ctx = *context_;
    const std::vector<uint8_t> bytes = read_level(ctx.depth_targets[ctx.depth_index]);
    std::vector<float> out(kWidth * kHeight, std::numeric_limits<float>::quiet_NaN());
    // Depth and stencil read back as 5 bytes per texel: the float, then the stencil byte.
    const std::size_t stride = bytes.size() / out.size();
    if (stride < 4 || bytes.size() < out.size() * stride) {
      ADD_FAILURE() << "depth read-back of " << bytes.size() << " bytes";
      return out;
    }
    const float* p = camera_.projection.m;
    float clear = 0.0f;
    std::memcpy(&clear, bytes.data(), 4);  // a corner: the sphere never reaches it
    for (std::size_t i = 0; i < out.size(); ++i) {
      float d;
      std::memcpy(&d, bytes.data() + stride * i, 4);
      if (d == clear) continue;
      // depth = (p22 z + p23) / (p32 z + p33), solved for z.
      out[i] = (p[11] - d * p[15]) / (d * p[14] - p[10]);
    }
    return out;
  }

  // The ray through the centre of pixel (x, y) in view space (z = 1).
  vec3 pixel_ray(int x, int y) const {
    const float* p = camera_.projection.m;
    const float nx = (static_cast<float>(x) + 0.5f) / kWidth * 2.0f - 1.0f;
    const float ny = (static_cast<float>(y) + 0.5f) / kHeight * 2.0f - 1.0f;
    // clip.x = p00 x + p02 z, clip.w = p32 z + p33 z-free terms are zero for a perspective.
    return {(nx * p[14] - p[2]) / p[0], (ny * p[14] - p[6]) / p[5], 1.0f};
  }

  // View z where the ray of the pixel first meets the sphere (centre on the view
  // axis at `centre_z`, radius r), NaN when it misses; `closeness` gets the
  // ray's distance from the centre over r (near 1 at the silhouette).
  float sphere_depth(int x, int y, float centre_z, float r, float* closeness) const {
    const vec3 d = pixel_ray(x, y);
    const double dd = double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z;
    const double b = double(d.z) * centre_z;  // d . c
    const double c2 = double(centre_z) * centre_z - double(r) * r;
    const double disc = b * b - dd * c2;
    const double distance = std::sqrt(std::max(0.0, double(centre_z) * centre_z - b * b / dd));
    if (closeness) *closeness = static_cast<float>(distance / r);
    if (disc < 0.0) return std::numeric_limits<float>::quiet_NaN();
    const double t = (b - std::sqrt(disc)) / dd;
    return static_cast<float>(t * d.z);
  }

  // Compares the rendered depths with the sphere (centre z, radius r): every
  // pixel clearly inside the silhouette matches within `tolerance`, every pixel
  // clearly outside is empty. Returns the number of pixels compared inside.
  int expect_sphere(float centre_z, float r, float tolerance) {
    const std::vector<float> z = view_depths();
    int inside = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        float closeness = 0.0f;
        const float expected = sphere_depth(x, y, centre_z, r, &closeness);
        const float got = z[static_cast<std::size_t>(y * kWidth + x)];
        if (closeness < 0.9f) {
          ++inside;
          EXPECT_NEAR(got, expected, tolerance) << "pixel " << x << ", " << y;
        } else if (closeness > 1.1f) {
          EXPECT_TRUE(std::isnan(got)) << "pixel " << x << ", " << y << " should be empty, z " << got;
        }
      }
    }
    return inside;
  }

  Camera camera_;
  Light* shadow_light_ = nullptr;  // when set, render() also runs its "Shadowmap" pass
  int made_ = 0;
};

}  // namespace modtest
