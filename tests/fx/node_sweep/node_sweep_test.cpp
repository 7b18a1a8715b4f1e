// Every node class of every family under hostile parameters and connections, as
// a damaged or hand-edited project file can hand them over: each node type is
// built the way the graph loader builds it (created, pinned, its inputs
// connected, its values set, then its configuration loaded), the same values are
// then announced as edits, and two project frames are rendered through a
// stand-in scene player that schedules every request in the geometry, deferred
// and shadow-map passes. After each attack the node must still be in the project,
// the validation layer must have stayed silent and the process's memory must not
// have grown by what a hostile count asks for.
//
// The attacks, one at a time:
//  - every numeric parameter (float, int, bool, colour, vectors) on its own at
//    -1e9, +1e9, NaN and +inf, then all of them at once at each of those and 0;
//  - every enum at -1 and at its item count;
//  - every text and resource parameter empty and naming nothing that exists;
//  - every curve without keys and with an unknown interpolation;
//  - the inputs unconnected, connected to an output of a kind they do not take,
//    and connected to an id no output has (a file's dangling connection);
//  - a name of 1,000,000 characters: no label the frames make and keep (a
//    profiler scope, a raytraced surface's name) holds more than its start.
// Inputs a real node can feed are fed by one (a primitive, a replicator, a
// particle container, a camera, ...) for the parameter attacks, and what the node
// publishes is taken by a real consumer (a mesh renderer, a replicator and its
// renderer, a particle container and its renderer, an output buffer, a scene
// player), so the parameters reach the work they size and the shaders they feed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../scene/scene_frame_env.h"
#include "engine/api/gpu_profiler.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/instance_buffers.h"
#include "engine/renderer/raytracer_partition.h"
#include "engine/scene/camera.h"
#include "engine/scene/curve_texture.h"
#include "engine/scene/curve_texture_gpu.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_compile.h"
#include "fx/geometry/geometry_nodes.h"
#include "fx/geometry/geometrycopydeformfx.h"
#include "fx/geometry/geometrycreateattributefx.h"
#include "fx/geometry/geometrymirrorfx.h"
#include "fx/geometry/geometryrebuildnormalsfx.h"
#include "fx/geometry/geometrysubdividefx.h"
#include "fx/geometry/modifier_factor_store.h"
#include "fx/geometry/primitivefx.h"
#include "fx/instancing/instancing_nodes.h"
#include "fx/instancing/instancing_partition.h"
#include "fx/instancing/instancingimagefx.h"
#include "fx/instancing/instancinglightfx.h"
#include "fx/modifiers/modifiers_nodes.h"
#include "fx/node_families.h"
#include "fx/particles/particlecontainerfx.h"
#include "fx/particles/particlemodifierprimitiveconstraintfx.h"
#include "fx/particles/particlerendererribbonfx.h"
#include "fx/particles/particles_nodes.h"
#include "fx/raytracing/raytracing_nodes.h"
#include "fx/scene/shadowmapcapturefx.h"
#include "fx/texture/gbuffer_generator.h"
#include "fx/texture/post_node.h"
#include "fx/texture/texture_nodes.h"
#include "fx/values/values_nodes.h"
#include "support/peak_memory.h"
#include "system/audio_capture.h"

namespace {

constexpr int kWidth = 32;
constexpr int kHeight = 24;
// A hostile count that a node does not clamp shows up as gigabytes; the largest
// clamped sets (a torus of ten million vertices in its CPU and GPU copies, 2.3 GB)
// stay below this.
constexpr uint64_t kMemoryRiseLimitMb = 3072;

std::vector<std::string> swept_node_types() {
  std::vector<std::string> keys;
  for (const NodeFamily& family : node_families()) {
    for (const NodeClassEntry& entry : family.classes()) keys.emplace_back(entry.type_key);
  }
  return keys;
}

// Real nodes that feed an input of a kind, by the kind's type code.
const std::map<int32_t, const char*>& feeders() {
  static const std::map<int32_t, const char*> table = {
      {ResourceType::Object, "Primitive"},
      {ResourceType::Instances, "Replicator"},
      {ResourceType::Particles, "ParticleContainer"},
      {ResourceType::ParticleModifier, "ParticleModifierVelocity"},
      {ResourceType::Camera, "Camera"},
      {ResourceType::Light, "Light"},
      {ResourceType::Material, "Material"},
      {ResourceType::ModifierFactor, "ModifierFactorSet"},
      {ResourceType::VertexModifier, "VertexModifierTwist"},
      {ResourceType::InstanceModifier, "InstanceModifierRandomizer"},
      {ResourceType::Entity, "Null"},
  };
  return table;
}

// Real nodes that take an output of a kind and bring it to the frame, by the
// kind's type code; a consumer that publishes a kind of its own hands that on to
// the consumer of that kind in turn (a modifier to a replicator to a renderer).
const std::map<int32_t, const char*>& consumers() {
  static const std::map<int32_t, const char*> table = {
      {ResourceType::Object, "Meshrenderer"},
      {ResourceType::Instances, "Meshrenderer"},
      {ResourceType::VertexModifier, "Meshrenderer"},
      {ResourceType::ModifierFactor, "Meshrenderer"},
      {ResourceType::InstanceModifier, "Replicator"},
      {ResourceType::ParticleModifier, "ParticleContainer"},
      {ResourceType::Particles, "ParticleRendererInstanced"},
      {ResourceType::Layer, "OutputBuffer"},
      {ResourceType::PostEffect, "OutputBuffer"},
      {ResourceType::Light, "Sceneplayer"},
      {ResourceType::Camera, "Sceneplayer"},
  };
  return table;
}

bool is_numeric(const Cvar* c) {
  switch (c->type) {
    case CvarType::Float:
    case CvarType::Int:
    case CvarType::Bool:
    case CvarType::Color:
    case CvarType::Vec3:
    case CvarType::Vec2:
      return true;
    default:
      return false;
  }
}

int enum_item_count(const Cvar* c) {
  int n = 0;
  if (c->enum_items) {
    while (c->enum_items[n]) ++n;
  }
  return n;
}

// How an attack leaves the node's inputs.
enum class Wiring { Fed, Unconnected, WrongKind, Dangling };

struct Attack {
  std::string name;
  Wiring wiring = Wiring::Fed;
  // Changes the freshly created node's parameters; returns the changed ones.
  std::function<std::vector<Cvar*>(EngineComponent*)> apply;
  std::string node_name = "Attacked";
};

// The longest label a frame may keep: a class name, a name's start as labels
// hold it, a pass and a scope's suffixes.
constexpr size_t kLongestKeptLabel = 256;

std::string float_name(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+inf" : "-inf";
  if (v == 0.0f) return "0";
  return v > 0 ? "+1e9" : "-1e9";
}

void set_numeric(Cvar* c, float v) {
  const int n = c->type == CvarType::Color ? 4 : c->type == CvarType::Vec3 ? 3 : c->type == CvarType::Vec2 ? 2 : 1;
  for (int i = 0; i < n; ++i) c->value[i] = v;
}

// The parameters of a node as the attacks see them: path in the tree and kind.
struct ParameterList {
  std::vector<std::string> numeric, enums, texts, curves;
};

std::string cvar_path(EngineComponent* node, Cvar* target) {
  std::string path;
  CvarTreeVisit(node->GetCvarTree(), [&](Cvar* c, CvarTreeNode* branch) {
    if (c != target) return false;  // true ends the walk
    path = CvarTreeGetPath(branch);
    path += (path.empty() ? "" : "/") + c->name;
    return true;
  });
  return path;
}

// The parameter at a path made by cvar_path, in another node of the same type.
Cvar* cvar_at(EngineComponent* node, const std::string& path) {
  Cvar* found = nullptr;
  CvarTreeVisit(node->GetCvarTree(), [&](Cvar* c, CvarTreeNode* branch) {
    std::string p = CvarTreeGetPath(branch);
    p += (p.empty() ? "" : "/") + c->name;
    if (p != path) return false;
    found = c;
    return true;
  });
  return found;
}

std::vector<Attack> attacks_for(const std::string& key, EngineComponent* probe) {
  ParameterList params;
  // The material blocks' slots ("materials/...") are the same parameters, read by
  // the same surface-drawing code, in every node that draws a surface: they are
  // attacked one by one in the mesh renderer and all at once everywhere.
  const bool single_material_slots = key == "Meshrenderer";
  // A parameter repeated in many branches (the slots of every material block, the
  // fields of every manual instance) is attacked on its own once, at its first
  // place; the all-at-once attacks reach every copy.
  std::set<std::pair<std::string, int32_t>> seen;
  for (Cvar* c : CvarTreeCollectCvars(probe->GetCvarTree())) {
    if (!seen.insert({c->name, c->type}).second) continue;
    const std::string path = cvar_path(probe, c);
    if (!single_material_slots && path.rfind("materials/", 0) == 0) continue;
    if (is_numeric(c)) params.numeric.push_back(path);
    if (c->type == CvarType::Enum && enum_item_count(c) > 0) params.enums.push_back(path);
    if (c->type == CvarType::Text || c->type == CvarType::Resource) params.texts.push_back(path);
    if (c->type == CvarType::Curve && c->curve) params.curves.push_back(path);
  }
  std::vector<Attack> attacks;
  attacks.push_back({"defaults, inputs fed", Wiring::Fed, [](EngineComponent*) { return std::vector<Cvar*>{}; }});
  attacks.push_back({"inputs unconnected", Wiring::Unconnected, [](EngineComponent*) { return std::vector<Cvar*>{}; }});
  attacks.push_back({"inputs on an output of the wrong kind", Wiring::WrongKind,
                     [](EngineComponent*) { return std::vector<Cvar*>{}; }});
  attacks.push_back({"inputs on a missing output", Wiring::Dangling, [](EngineComponent*) { return std::vector<Cvar*>{}; }});
  attacks.push_back({"a name of 1,000,000 characters", Wiring::Fed,
                     [](EngineComponent*) { return std::vector<Cvar*>{}; }, std::string(1000000, 'n')});

  const float values[] = {0.0f, -1e9f, 1e9f, std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity()};
  // On its own a parameter meets the values that break casts, clamps and
  // comparisons; 0 comes with the all-at-once attacks.
  for (const std::string& path : params.numeric) {
    for (float v : {values[1], values[2], values[3], values[4]}) {
      attacks.push_back({path + " = " + float_name(v), Wiring::Fed, [path, v](EngineComponent* n) {
                           Cvar* c = cvar_at(n, path);
                           if (c) set_numeric(c, v);
                           return c ? std::vector<Cvar*>{c} : std::vector<Cvar*>{};
                         }});
    }
  }
  if (params.numeric.size() > 1) {
    for (float v : values) {
      attacks.push_back({"every numeric parameter = " + float_name(v), Wiring::Fed, [v](EngineComponent* n) {
                           std::vector<Cvar*> changed;
                           for (Cvar* c : CvarTreeCollectCvars(n->GetCvarTree())) {
                             if (!is_numeric(c)) continue;
                             set_numeric(c, v);
                             changed.push_back(c);
                           }
                           return changed;
                         }});
    }
  }
  for (const std::string& path : params.enums) {
    for (int which : {0, 1}) {
      attacks.push_back({path + (which ? " = item count" : " = -1"), Wiring::Fed, [path, which](EngineComponent* n) {
                           Cvar* c = cvar_at(n, path);
                           if (!c) return std::vector<Cvar*>{};
                           c->value[0] = which ? static_cast<float>(enum_item_count(c)) : -1.0f;
                           return std::vector<Cvar*>{c};
                         }});
    }
  }
  for (const std::string& path : params.texts) {
    for (const char* text : {"", "no such resource 7f3a"}) {
      attacks.push_back({path + " = \"" + text + "\"", Wiring::Fed, [path, text](EngineComponent* n) {
                           Cvar* c = cvar_at(n, path);
                           if (!c) return std::vector<Cvar*>{};
                           c->text = text;
                           return std::vector<Cvar*>{c};
                         }});
    }
  }
  for (const std::string& path : params.curves) {
    attacks.push_back({path + " without keys, unknown interpolation", Wiring::Fed, [path](EngineComponent* n) {
                         Cvar* c = cvar_at(n, path);
                         if (!c || !c->curve) return std::vector<Cvar*>{};
                         c->curve->keys.clear();
                         c->curve->interpolation = 99;
                         return std::vector<Cvar*>{c};
                       }});
  }
  return attacks;
}

class NodeSweepTest : public scenetest::SceneFrameTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    SceneFrameTest::SetUp();
    start_frame_world(kWidth, kHeight, {"shaders"});
    register_modifiers_nodes();
    register_instancing_nodes();
    register_particles_nodes();
    register_geometry_nodes();
    register_texture_nodes();
    register_raytracing_nodes();
    register_values_nodes();
    frame_draw_count() = 1;
    camera_at_origin(&camera_, 60.0f, 0.5f, 100.0f);
    player_ = new scenetest::StandInPlayer;
    player_->camera = &camera_;
    player_->kinds = {Renderer::Geometry, Renderer::Deferred, Renderer::Shadowmap};
    project_->components->insert(project_->components->begin(), player_);
  }
  void release_frame_state() override { gputest::advance_frames(1); }

  // A node as the graph loader makes it (with "child" and "entity" when its class
  // asks for them), added to the project; null when the type has no class here.
  EngineComponent* make(const std::string& key, const std::string& name) {
    EngineComponent* c = node_type_create(node_type_find(key), name);
    if (!c) return nullptr;
    component_add_child_input(c);
    component_add_entity_output(c);
    project_->components->push_back(c);
    graph_structure_changed();
    return c;
  }
  void remove(EngineComponent* c) {
    gputest::wait_idle();
    auto& list = *project_->components;
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
    delete c;
    graph_structure_changed();
  }
  bool in_project(const EngineComponent* c) const {
    const auto& list = *project_->components;
    return std::find(list.begin(), list.end(), c) != list.end();
  }

  // An output of the kind from a feeding node (made on first use, loaded with its
  // defaults); 0 when no node here publishes that kind.
  int32_t feed(int32_t type) {
    auto it = feeders().find(type);
    if (it == feeders().end()) return 0;
    EngineComponent*& node = feeding_[type];
    if (!node) {
      node = make(it->second, std::string("feed ") + it->second);
      if (!node) return 0;
      if (type == ResourceType::Object) {
        // Two triangles: a million instances of it stay a quick frame.
        CvarTreeNodeFindCvar("type", node->GetCvarTree())->value[0] = 4.0f;  // "Plane XY"
        CvarTreeNodeFindCvar("subdivisions 1", node->GetCvarTree())->value[0] = 1.0f;
      }
      resolve_for_component(node, {});
    }
    for (OutputPin* pin : node->outputs) {
      if (pin->type == type) return pin->id;
    }
    return 0;
  }
  // An output of a kind the pin takes none of (a camera's or an entity output).
  int32_t wrong_kind(const InputPin* pin) {
    auto takes = [&](int32_t type) {
      return std::find(pin->accepted_types.begin(), pin->accepted_types.end(), type) != pin->accepted_types.end();
    };
    for (int32_t type : {ResourceType::Camera, ResourceType::Entity, ResourceType::Particles}) {
      if (!takes(type)) return feed(type);
    }
    return 0;
  }

  void wire(EngineComponent* node, Wiring wiring, const InputPin* taken = nullptr) {
    for (InputPin* pin : node->inputs) {
      if (pin == taken || (pin == node->child_input && wiring == Wiring::Fed)) continue;
      int32_t id = 0;
      switch (wiring) {
        case Wiring::Unconnected:
          continue;
        case Wiring::Dangling:
          id = 0;  // what a file's connection to an output it does not hold becomes
          break;
        case Wiring::WrongKind:
          id = wrong_kind(pin);
          if (id == 0) continue;
          break;
        case Wiring::Fed:
          for (int32_t type : pin->accepted_types) {
            if ((id = feed(type)) != 0) break;
          }
          if (id == 0) continue;
          break;
      }
      node->ConnectInput(pin->name, id);
    }
  }

  void feed_sources(EngineComponent* node, const InputPin* taken) {
    for (InputPin* pin : node->inputs) {
      if (pin == taken) continue;
      for (int32_t type : {ResourceType::Object, ResourceType::Particles}) {
        if (std::find(pin->accepted_types.begin(), pin->accepted_types.end(), type) == pin->accepted_types.end()) continue;
        if (int32_t id = feed(type)) node->ConnectInput(pin->name, id);
        break;
      }
    }
  }

  // Consumers of the node's outputs, fed otherwise, and theirs in turn (at most
  // `depth` deep); each is added to `made` and updated by the player.
  void consume(EngineComponent* node, int depth, std::vector<EngineComponent*>* made) {
    if (depth == 0) return;
    for (OutputPin* out : node->outputs) {
      if (out == node->entity_output) continue;
      auto it = consumers().find(out->type);
      if (it == consumers().end()) continue;
      EngineComponent* consumer = make(it->second, std::string("consumer ") + it->second);
      if (!consumer) continue;
      made->push_back(consumer);
      InputPin* taking = nullptr;
      for (InputPin* pin : consumer->inputs) {
        if (std::find(pin->accepted_types.begin(), pin->accepted_types.end(), out->type) != pin->accepted_types.end()) {
          taking = pin;
          break;
        }
      }
      if (taking) consumer->ConnectInput(taking->name, out->id);
      // Only the consumer's source inputs are fed: its own modifier and instance
      // inputs stay empty, so the attacked node's work is what the frame runs.
      feed_sources(consumer, taking);
      resolve_for_component(consumer, {});
      player_->nodes.push_back(consumer);
      consume(consumer, depth - 1, made);
    }
  }

  void render_frames(int frames) {
    for (int f = 0; f < frames; ++f) {
      cached_texture_release_all();
      project_frame_render(context_.get(), Timestep{1.0f / 60.0f, static_cast<float>(frame_++) / 60.0f, false});
      gputest::wait_idle();
    }
  }

  // One attack on a fresh node: loaded with the attacked values, rendered, the
  // values announced as edits, rendered again.
  void run(const std::string& key, const Attack& attack) {
    SCOPED_TRACE("node " + key + ", attack: " + attack.name);
    testenv::PeakMemory memory;
    const uint32_t errors = gputest::validation_errors();
    EngineComponent* node = make(key, attack.node_name);
    ASSERT_NE(node, nullptr);
    wire(node, attack.wiring);
    const std::vector<Cvar*> changed = attack.apply(node);
    resolve_for_component(node, {});
    // The player updates the node (and through its inputs what feeds it) and its
    // consumers, as a scene player does with what it shows.
    player_->nodes = {node};
    std::vector<EngineComponent*> downstream;
    consume(node, 2, &downstream);
    render_frames(1);
    ASSERT_TRUE(in_project(node));
    for (Cvar* c : changed) CvarTreeNotifyOwner(node->GetCvarTree(), c);
    render_frames(1);
    EXPECT_TRUE(in_project(node));
    EXPECT_EQ(gputest::validation_errors(), errors) << "validation errors";
    for (const auto& [scope, record] : gpu_profiler().records) {
      EXPECT_LE(scope.size(), kLongestKeptLabel) << "a profiler scope: " << scope.substr(0, 120);
    }
    if (const RaytracerPartition* partition = frame_partition()) {
      for (const std::string& surface : partition->surface_names) {
        EXPECT_LE(surface.size(), kLongestKeptLabel) << "a raytraced surface: " << surface.substr(0, 120);
      }
    }
    if (testenv::PeakMemory::available()) {
      EXPECT_LT(memory.rise_mb(), kMemoryRiseLimitMb);
    }
    player_->nodes.clear();
    for (auto it = downstream.rbegin(); it != downstream.rend(); ++it) remove(*it);
    if (in_project(node)) remove(node);
    gputest::advance_frames(1);
  }

  Camera camera_;
  scenetest::StandInPlayer* player_ = nullptr;
  std::map<int32_t, EngineComponent*> feeding_;
  int frame_ = 0;
};

TEST_P(NodeSweepTest, SurvivesHostileParametersAndConnections) {
  const std::string key = GetParam();
  EngineComponent* probe = node_type_create(node_type_find(key), "Probe");
  ASSERT_NE(probe, nullptr) << key << " has no class";
  // What the gizmo edits must be saved with the node: parameters of its own tree.
  Cvar* gizmo[3] = {nullptr, nullptr, nullptr};
  if (probe->GetTransformCvars(&gizmo[0], &gizmo[1], &gizmo[2])) {
    const std::vector<Cvar*> declared = CvarTreeCollectCvars(probe->GetCvarTree());
    for (Cvar* value : gizmo) {
      if (value) {
        EXPECT_NE(std::find(declared.begin(), declared.end(), value), declared.end())
            << key << ": a gizmo value outside the node's parameters";
      }
    }
  }
  const std::vector<Attack> attacks = attacks_for(key, probe);
  delete probe;
  graph_structure_changed();
  for (const Attack& attack : attacks) {
    run(key, attack);
    if (HasFatalFailure()) return;
  }
}

// Every node type as a project file loads it, with a marked text in each of its
// text parameters: whatever stage a node (or a consumer it feeds) builds from
// such a text, whether as its program, an inline snippet, a material override or
// a define, is compiled in the compiler process. No node type takes a step of its
// own for it: a parameter's text reaches the compiler only as a project's.
class NodeShaderTextTest : public NodeSweepTest {
 protected:
  // The live stages whose inputs hold the mark, with whether each is a project's.
  std::vector<std::pair<std::string, bool>> marked_stages(const std::string& mark) const {
    std::vector<std::pair<std::string, bool>> found;
    program_for_each_live([&](const Program& p) {
      bool in_defines = false;
      for (const auto& [name, value] : p.defines) {
        in_defines = in_defines || name.find(mark) != std::string::npos || value.text().find(mark) != std::string::npos;
      }
      for (const Shader* s :
           {p.vertex, p.fragment, p.compute, p.geometry, p.tessellation.control, p.tessellation.evaluation}) {
        if (!s) continue;
        const bool holds = in_defines || s->source.find(mark) != std::string::npos ||
                           s->generated_text.text().find(mark) != std::string::npos;
        if (holds) found.emplace_back(p.name + " " + s->path, s->from_project);
      }
    });
    return found;
  }
};

TEST_F(NodeShaderTextTest, EveryTextParameterThatFeedsAShaderCompilesApart) {
  std::set<std::string> reached;
  for (const std::string& key : swept_node_types()) {
    SCOPED_TRACE(key);
    EngineComponent* node = make(key, "Marked");
    if (!node) continue;
    std::vector<Cvar*> texts;
    // One-line texts (names, tags, paths) are edited in place, not in the
    // shader editor: they are no shader text.
    for (Cvar* c : CvarTreeCollectCvars(node->GetCvarTree(), CvarType::Text)) {
      if (!c->display_only && c->opens_in_editor) texts.push_back(c);
    }
    if (texts.empty()) {
      remove(node);
      continue;
    }
    // A comment after code; a line of its own in a text that starts empty (a
    // list of defines).
    const std::string mark = "marked_" + key;
    for (Cvar* c : texts) c->text += c->text.empty() ? mark + "\n" : "\n// " + mark + "\n";
    const uint64_t isolated = shader_compile_stats().isolated_compiles;
    wire(node, Wiring::Fed);
    resolve_for_component(node, {});
    player_->nodes = {node};
    std::vector<EngineComponent*> downstream;
    consume(node, 2, &downstream);
    render_frames(1);
    const auto stages = marked_stages(mark);
    for (const auto& [stage, from_project] : stages) {
      EXPECT_TRUE(from_project) << stage << " holds a parameter's text and was compiled as the program's own";
    }
    if (!stages.empty()) {
      reached.insert(key);
      EXPECT_GT(shader_compile_stats().isolated_compiles, isolated) << "no compile went to the compiler process";
    }
    player_->nodes.clear();
    for (auto it = downstream.rbegin(); it != downstream.rend(); ++it) remove(*it);
    remove(node);
    gputest::advance_frames(1);
  }
  // The walk reached the compiles of the nodes users write shader text into.
  for (const char* key :
       {"TextureGeneratorCustom", "PostCustom", "VertexModifierCustom", "RaymarchProcedural", "Meshrenderer"}) {
    EXPECT_TRUE(reached.contains(key)) << key << ": no stage holds its text";
  }
}

std::string test_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

INSTANTIATE_TEST_SUITE_P(EveryNodeType, NodeSweepTest, ::testing::ValuesIn(swept_node_types()), test_name);

}  // namespace
