#include "production/production_content.h"

#include <cmath>
#include <map>
#include <string>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/identity.h"
#include "engine/graph/project.h"
#include "engine/scene/material_block.h"
#include "fx/scene/materialnode.h"
#include "fx/scene/meshrendererfx.h"
#include "music_gen/song.h"
#include "production/production_finish.h"
#include "production/production_graph.h"

namespace production {
namespace {

constexpr double kPi = 3.14159265358979323846;

struct V3 {
  float x = 0, y = 0, z = 0;
};

float round_to(double v, double step) { return static_cast<float>(std::round(v / step) * step); }

// The nodes every project has, and where the next node goes in the editor.
struct Stage {
  const ShapeNames* shapes = nullptr;
  int32_t start = 0;  // first timeline frame of the section
  int32_t end = 0;    // last timeline frame
  EngineComponent* player = nullptr;
  EngineComponent* output = nullptr;
  EngineComponent* group = nullptr;  // the scene group every drawn node hangs under
  std::map<int, float> next_y;       // per editor column
  std::map<const EngineComponent*, float> last_yaw;  // unwrapped camera and light headings
  int camera_count = 0;

  // Timeline frame of a bar or beat of the section (fractions allowed).
  int32_t bar(double b) const { return start + static_cast<int32_t>(std::lround(b * song::kFramesPerBar)); }
  int32_t beat(double q) const { return start + static_cast<int32_t>(std::lround(q * song::kFramesPerBeat)); }
  int32_t bars() const { return (end - start + 1) / song::kFramesPerBar; }
  int32_t beats() const { return (end - start + 1) / song::kFramesPerBeat; }

  // Editor placement: one column per kind of node, stacked downwards.
  std::pair<float, float> place(int column) {
    float& y = next_y[column];
    const std::pair<float, float> at{100.0f + 250.0f * static_cast<float>(column), 50.0f + y};
    y += 90.0f;
    return at;
  }
};

struct Look {
  V3 background;  // the scene player's fog colour, which the background shows
  bool ambient_occlusion = false;
};

Stage stage_begin(size_t section, const ShapeNames& shapes, const Look& look) {
  Stage s;
  s.shapes = &shapes;
  const song::FrameSpan span = song::section_frames(section);
  s.start = span.start;
  s.end = span.end;

  s.player = node_add("Sceneplayer", "Sceneplayer", 1100.0f, 300.0f);
  // Render through the first connected camera, followed by the controller.
  set(s.player, "camera_idx", {1.0f});
  set(s.player, "controller/detached", {0.0f});
  set(s.player, "near", {0.1f});
  set(s.player, "far", {400.0f});
  // The scenes are lit by their lights, the environment and the voxel light; the
  // constant ambient and the fill from the eye would flatten them.
  set(s.player, "ambient", {0.0f, 0.0f, 0.0f, 1.0f});
  set(s.player, "fill", {0.0f, 0.0f, 0.0f, 1.0f});
  set(s.player, "fog color", {look.background.x, look.background.y, look.background.z, 1.0f});
  set(s.player, "fog range", {400.0f});
  set(s.player, "Volumetric Fog/Strength", {0.0f});
  set(s.player, "Screen Space Ambient Occlusion", {look.ambient_occlusion ? 1.0f : 0.0f});

  s.output = node_add("OutputBuffer", "Output", 1350.0f, 300.0f);
  connect(s.player, "img", s.output, "img");

  s.group = node_add("SceneGroup", "Stage", 850.0f, 300.0f);
  connect(s.group, "entity", s.player, "child");
  return s;
}

struct Surface {
  V3 diffuse{0.8f, 0.8f, 0.8f};
  V3 emissive{0, 0, 0};
  float roughness = 0.5f;
  float metalness = 0.0f;
  float emissive_factor = 1.0f;
};

MaterialBlock& block_of(EngineComponent* renderer) {
  auto* mesh = dynamic_cast<meshrendererfx*>(renderer);
  if (!mesh || mesh->blocks.empty()) throw BuildError("<" + renderer->name + "> has no material block");
  return mesh->blocks[0];
}

void surface_set(EngineComponent* owner, MaterialBlock& block, const Surface& surface) {
  set(owner, &block[MaterialSlot::Diffuse], {surface.diffuse.x, surface.diffuse.y, surface.diffuse.z, 1.0f});
  set(owner, &block[MaterialSlot::Emissive], {surface.emissive.x, surface.emissive.y, surface.emissive.z, 1.0f});
  set(owner, &block[MaterialSlot::Roughness], {surface.roughness});
  set(owner, &block[MaterialSlot::Metalness], {surface.metalness});
  set(owner, &block[MaterialSlot::EmissiveFactor], {surface.emissive_factor});
}

// A mesh renderer drawing one of the shapes, hung under `parent` (the stage's
// group when null), casting and receiving shadows.
EngineComponent* mesh(Stage& s, const std::string& name, const std::string& object, V3 position, V3 rotation,
                      V3 scale, const Surface& surface, EngineComponent* parent = nullptr) {
  const auto [x, y] = s.place(1);
  EngineComponent* node = node_add("Meshrenderer", name, x, y);
  set_text(node, "object", object);
  set(node, "position", {position.x, position.y, position.z});
  set(node, "rotation", {rotation.x, rotation.y, rotation.z});
  set(node, "scale", {scale.x, scale.y, scale.z});
  set(node, "shadow cast", {1.0f});
  set(node, "shadow receive", {1.0f});
  surface_set(node, block_of(node), surface);
  connect(node, "entity", parent ? parent : s.group, "child");
  return node;
}

// The colours of a material branch found by its parameter path (the particle
// renderers' "materials", a primitive's "materials/Material 0").
void surface_set_at(EngineComponent* owner, const std::string& branch, const Surface& surface) {
  set(owner, branch + "/diffuse", {surface.diffuse.x, surface.diffuse.y, surface.diffuse.z, 1.0f});
  set(owner, branch + "/emmisive", {surface.emissive.x, surface.emissive.y, surface.emissive.z, 1.0f});
  set(owner, branch + "/roughness", {surface.roughness});
  set(owner, branch + "/metalness", {surface.metalness});
  set(owner, branch + "/emissive factor", {surface.emissive_factor});
}

// A node of a chain (particle emitters and modifiers on a container, modifier
// factors and instance modifiers on a generator, vertex modifiers on a geometry
// node) placed below the previous one in its column, so that the chain runs in
// the order of the calls.
EngineComponent* chain_add(Stage& s, std::string_view type_key, const std::string& name, EngineComponent* consumer,
                           std::string_view input) {
  const auto [x, y] = s.place(5);
  return snippet_attach(type_key, name, consumer, input, x, y);
}

// A mesh renderer drawing every instance of a generator with one of the shapes.
EngineComponent* instanced_mesh(Stage& s, const std::string& name, const std::string& object, EngineComponent* generator,
                                V3 position, V3 rotation, V3 scale, const Surface& surface,
                                EngineComponent* parent = nullptr) {
  EngineComponent* node = mesh(s, name, object, position, rotation, scale, surface, parent);
  connect(generator, "inst", node, "inst");
  return node;
}

// The ground: a large plane under everything.
EngineComponent* ground(Stage& s, V3 colour, float size = 120.0f) {
  Surface surface;
  surface.diffuse = colour;
  surface.roughness = 0.85f;
  return mesh(s, "Ground", s.shapes->ground, {0, 0, 0}, {0, 0, 0}, {size, 1, size}, surface);
}

// A material node shared by renderers: their first block takes its colours.
EngineComponent* material(Stage& s, const std::string& name, const Surface& surface) {
  const auto [x, y] = s.place(0);
  EngineComponent* node = node_add("Material", name, x, y);
  auto* m = dynamic_cast<materialnode*>(node);
  if (!m) throw BuildError("<" + name + "> is not a material node");
  surface_set(node, m->block, surface);
  set(node, "Override Properties", {1.0f});
  set(node, "Override Color", {1.0f});
  return node;
}

void use_material(EngineComponent* renderer, EngineComponent* material_node) {
  Cvar& link = block_of(renderer)[MaterialSlot::MaterialOverride];
  link.text = material_node_record_name(material_node->name);
  renderer->OnCvarChanged(&link);
}

Cvar* material_cvar(EngineComponent* node, int32_t slot) {
  if (auto* m = dynamic_cast<materialnode*>(node)) return &m->block[slot];
  return &block_of(node)[slot];
}

// Euler angles (degrees) that turn +z towards the direction, the heading kept
// within half a turn of the previous one so that keyed turns take the short way.
V3 euler_towards(Stage& s, const EngineComponent* node, V3 direction) {
  const double length = std::sqrt(direction.x * direction.x + direction.y * direction.y + direction.z * direction.z);
  const double dx = direction.x / length, dy = direction.y / length, dz = direction.z / length;
  const double pitch = -std::asin(dy) * 180.0 / kPi;
  double yaw = std::atan2(dx, dz) * 180.0 / kPi;
  auto it = s.last_yaw.find(node);
  if (it != s.last_yaw.end()) {
    while (yaw - it->second > 180.0) yaw -= 360.0;
    while (yaw - it->second < -180.0) yaw += 360.0;
  }
  s.last_yaw[node] = static_cast<float>(yaw);
  return {round_to(pitch, 0.01), round_to(yaw, 0.01), 0.0f};
}

V3 minus(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

EngineComponent* camera(Stage& s, const std::string& name, float fov) {
  const auto [x, y] = s.place(2);
  EngineComponent* node = node_add("Camera", name, x, y);
  set(node, "FOV", {fov});
  set(node, "Near", {0.1f});
  set(node, "Far", {400.0f});
  connect(node, "cmr", s.player, "cmr");
  ++s.camera_count;
  return node;
}

// A camera key: at the frame the camera stands at `eye` and looks at `target`.
void camera_key(Stage& s, EngineComponent* cam, int32_t frame, V3 eye, V3 target) {
  const V3 angles = euler_towards(s, cam, minus(target, eye));
  key(cam, "Position", frame, {round_to(eye.x, 0.001), round_to(eye.y, 0.001), round_to(eye.z, 0.001)});
  key(cam, "Rotation", frame, {angles.x, angles.y, angles.z});
}

enum class LightKind { kPoint = 0, kSpot = 1, kDirectional = 2 };

struct LightSpec {
  LightKind kind = LightKind::kSpot;
  V3 position;
  V3 target;
  V3 colour{1, 1, 1};
  float intensity = 100.0f;
  float range = 200.0f;
  float fov = 45.0f;
  bool shadows = true;
  V3 extents{60, 60, 0};  // directional lights: the shadowed area
};

EngineComponent* light(Stage& s, const std::string& name, const LightSpec& spec) {
  const auto [x, y] = s.place(3);
  EngineComponent* node = node_add("Light", name, x, y);
  set(node, "type", {static_cast<float>(spec.kind)});
  set(node, "shadowmap resolution", {1.0f});  // 1024 x 1024
  set(node, "position", {spec.position.x, spec.position.y, spec.position.z});
  const V3 angles = euler_towards(s, node, minus(spec.target, spec.position));
  set(node, "rotation", {angles.x, angles.y, angles.z});
  set(node, "dimensions", {spec.extents.x, spec.extents.y, 0.0f});
  set(node, "color", {spec.colour.x, spec.colour.y, spec.colour.z, 0.0f});
  set(node, "intensity", {spec.intensity});
  set(node, "range", {spec.range});
  set(node, "fov", {spec.fov});
  set(node, "shadowcasting", {spec.shadows && spec.kind != LightKind::kPoint ? 1.0f : 0.0f});
  connect(node, "light", s.player, "fx");
  return node;
}

// A light aimed anew at the frame.
void light_aim_key(Stage& s, EngineComponent* node, int32_t frame, V3 position, V3 target) {
  const V3 angles = euler_towards(s, node, minus(target, position));
  key(node, "position", frame, {position.x, position.y, position.z});
  key(node, "rotation", frame, {angles.x, angles.y, angles.z});
}

// A linear pulse on every beat from `first` to `last` (beats of the section): the
// value jumps to `peak` on the beat and falls back to `rest` `fall` frames later.
void beat_pulse(Stage& s, Cvar* cvar, int first, int last, std::initializer_list<float> rest,
                std::initializer_list<float> peak, int fall = 20) {
  for (int q = first; q <= last; ++q) {
    key(cvar, s.beat(q), peak);
    key(cvar, s.beat(q) + fall, rest);
  }
  key_linear(cvar, true);
}

V3 hsv(float h, float sat, float val) {
  const float h6 = std::fmod(h, 1.0f) * 6.0f;
  const float c = val * sat;
  const float xx = c * (1.0f - std::fabs(std::fmod(h6, 2.0f) - 1.0f));
  V3 rgb;
  if (h6 < 1) rgb = {c, xx, 0};
  else if (h6 < 2) rgb = {xx, c, 0};
  else if (h6 < 3) rgb = {0, c, xx};
  else if (h6 < 4) rgb = {0, xx, c};
  else if (h6 < 5) rgb = {xx, 0, c};
  else rgb = {c, 0, xx};
  const float m = val - c;
  return {round_to(rgb.x + m, 0.001), round_to(rgb.y + m, 0.001), round_to(rgb.z + m, 0.001)};
}

// Opening: a glowing torus turning over a ring of cubes, lit by a spot light
// that throws their shadows; the torus flashes on every beat from the first one
// and the camera cranes around the ring.
void build_opening(Stage& s) {
  ground(s, {0.18f, 0.2f, 0.25f});
  Surface core;
  core.diffuse = {0.9f, 0.5f, 0.2f};
  core.emissive = {1.0f, 0.45f, 0.1f};
  core.emissive_factor = 0.2f;
  core.roughness = 0.3f;
  core.metalness = 0.6f;
  EngineComponent* torus = mesh(s, "Core", s.shapes->torus, {0, 2.4f, 0}, {70, 0, 0}, {1.6f, 1.6f, 1.6f}, core);
  for (int b = 0; b <= s.bars(); b += 2) {
    key(torus, "rotation", s.bar(b), {70.0f - 10.0f * static_cast<float>(b % 4), 45.0f * static_cast<float>(b), 0});
  }
  key_linear(param(torus, "rotation"), true);
  beat_pulse(s, material_cvar(torus, MaterialSlot::EmissiveFactor), 0, s.beats() - 1, {0.2f}, {3.0f});
  // The torus breathes: a noise displacement over its whole body whose phase
  // runs with the music and whose strength swells on every bar.
  {
    const auto [x, y] = s.place(4);
    EngineComponent* wobble = snippet_attach("VertexModifierNoise", "Core Wobble", torus, "vm", x, y);
    set(wobble, "Radius", {4.0f, 4.0f, 4.0f});
    set(wobble, "Noise Scale", {2.5f, 2.5f, 2.5f});
    key(wobble, "Noise Phase Time", s.start, {0.0f});
    key(wobble, "Noise Phase Time", s.end, {static_cast<float>(s.bars()) * 0.5f});
    key_linear(param(wobble, "Noise Phase Time"), true);
    for (int b = 0; b < s.bars(); ++b) {
      key(wobble, "Strength", s.bar(b), {0.7f, 0.7f, 0.7f});
      key(wobble, "Strength", s.bar(b) + 120, {0.2f, 0.2f, 0.2f});
    }
  }

  for (int i = 0; i < 8; ++i) {
    const double a = 2.0 * kPi * i / 8.0;
    Surface block;
    block.diffuse = hsv(0.55f + 0.05f * static_cast<float>(i), 0.5f, 0.8f);
    block.roughness = 0.4f;
    EngineComponent* cube =
        mesh(s, "Block " + std::to_string(i), s.shapes->cube, {round_to(6.0 * std::cos(a), 0.001), 0.75f,
                                                                round_to(6.0 * std::sin(a), 0.001)},
             {0, round_to(-a * 180.0 / kPi, 0.01), 0}, {1.5f, 1.5f, 1.5f}, block);
    // Each block hops in turn, one per beat around the ring.
    for (int q = i; q < s.beats(); q += 8) {
      key(cube, "position", s.beat(q), {round_to(6.0 * std::cos(a), 0.001), 0.75f, round_to(6.0 * std::sin(a), 0.001)});
      key(cube, "position", s.beat(q) + 12, {round_to(6.0 * std::cos(a), 0.001), 1.6f, round_to(6.0 * std::sin(a), 0.001)});
      key(cube, "position", s.beat(q) + 30, {round_to(6.0 * std::cos(a), 0.001), 0.75f, round_to(6.0 * std::sin(a), 0.001)});
    }
  }

  light(s, "Key Spot", {LightKind::kSpot, {9, 16, -9}, {0, 1, 0}, {1.0f, 0.92f, 0.8f}, 900.0f, 60.0f, 50.0f, true});
  light(s, "Warm Fill", {LightKind::kPoint, {0, 2.4f, 0}, {0, 0, 1}, {1.0f, 0.5f, 0.2f}, 30.0f, 12.0f, 90.0f, false});

  EngineComponent* cam = camera(s, "Crane", 55.0f);
  const V3 look{0, 1.8f, 0};
  for (int b = 0; b <= s.bars(); b += 3) {
    const double a = -0.5 * kPi + 0.9 * kPi * b / s.bars();
    const double r = 13.0 - 3.0 * b / s.bars();
    camera_key(s, cam, s.bar(b), {static_cast<float>(r * std::cos(a)), 3.5f + 4.0f * b / s.bars(),
                                  static_cast<float>(r * std::sin(a))}, look);
  }
}

// Drift: a field of spheres bobbing out of phase under a low sun, the camera
// orbiting once.
void build_drift(Stage& s) {
  ground(s, {0.35f, 0.3f, 0.26f});
  EngineComponent* pearl = material(s, "Pearl", {{0.85f, 0.82f, 0.78f}, {0.3f, 0.5f, 0.9f}, 0.25f, 0.1f, 0.0f});
  // A noise factor (placed above the displacement, so it comes first in each
  // pearl's chain) whose domain drifts through the section, and a displacement
  // along the normals that it weights.
  const auto [fx, fy] = s.place(4);
  EngineComponent* swell_factor = node_add("ModifierFactorNoise", "Swell Noise", fx, fy);
  set(swell_factor, "Modifier Function", {1.0f});  // Override: the factor is the noise
  set(swell_factor, "Influence Scope", {1.0f});    // Global: one field across the pearls
  set(swell_factor, "Noise Domain Scale", {1.4f, 1.4f, 1.4f});
  set(swell_factor, "Noise Value Scale", {0.5f});
  set(swell_factor, "Noise Value Offset", {0.5f});
  key(swell_factor, "Noise Domain Offset", s.start, {0.0f, 0.0f, 0.0f});
  key(swell_factor, "Noise Domain Offset", s.end, {6.0f, 2.0f, 4.0f});
  key_linear(param(swell_factor, "Noise Domain Offset"), true);
  const auto [dx, dy] = s.place(4);
  EngineComponent* swell = node_add("VertexModifierDisplace", "Swell", dx, dy);
  set(swell, "Normal Displacement", {0.45f, 0.45f, 0.45f});
  for (int z = 0; z < 5; ++z) {
    for (int x = 0; x < 5; ++x) {
      const float px = 3.0f * static_cast<float>(x - 2), pz = 3.0f * static_cast<float>(z - 2);
      Surface surface;
      EngineComponent* ball = mesh(s, "Pearl " + std::to_string(z * 5 + x), s.shapes->sphere, {px, 1.5f, pz},
                                   {0, 0, 0}, {0.9f, 0.9f, 0.9f}, surface);
      use_material(ball, pearl);
      // Every pearl swells into lumps along its normals, weighted by one drifting noise field.
      connect(swell_factor, "mf", ball, "vm");
      connect(swell, "vm", ball, "vm");
      const double phase = 0.7 * x + 1.1 * z;
      for (int b = 0; b <= s.bars(); b += 2) {
        key(ball, "position", s.bar(b), {px, round_to(1.6 + 0.9 * std::sin(phase + 0.8 * b), 0.001), pz});
      }
    }
  }
  // The pearls' glow swells with every bar.
  Cvar* glow = material_cvar(pearl, MaterialSlot::EmissiveFactor);
  for (int b = 0; b < s.bars(); ++b) {
    key(glow, s.bar(b), {0.6f});
    key(glow, s.bar(b) + 100, {0.0f});
  }
  light(s, "Sun", {LightKind::kDirectional, {20, 25, -15}, {0, 0, 0}, {1.0f, 0.85f, 0.7f}, 3.0f, 200.0f, 45.0f,
                   true, {40, 40, 0}});
  EngineComponent* cam = camera(s, "Orbit", 50.0f);
  for (int b = 0; b <= s.bars(); b += 2) {
    const double a = 2.0 * kPi * b / s.bars() - 0.5 * kPi;
    camera_key(s, cam, s.bar(b), {static_cast<float>(17.0 * std::cos(a)), 7.0f, static_cast<float>(17.0 * std::sin(a))},
               {0, 1.2f, 0});
  }
}

// Lattice: a grid of pillars rising and falling in a wave on the bars, two
// coloured spot lights sweeping across them, the camera gliding low.
void build_lattice(Stage& s) {
  ground(s, {0.12f, 0.12f, 0.14f});
  for (int z = 0; z < 5; ++z) {
    for (int x = 0; x < 5; ++x) {
      const float px = 2.6f * static_cast<float>(x - 2), pz = 2.6f * static_cast<float>(z - 2);
      Surface surface;
      surface.diffuse = {0.75f, 0.75f, 0.78f};
      surface.roughness = 0.35f;
      surface.metalness = 0.3f;
      EngineComponent* pillar =
          mesh(s, "Pillar " + std::to_string(z * 5 + x), s.shapes->pillar, {px, 0, pz}, {0, 0, 0}, {1, 1, 1}, surface);
      for (int b = 0; b <= s.bars(); ++b) {
        const float h = round_to(0.35 + 0.3 * std::sin(0.9 * b - 0.6 * x - 0.4 * z), 0.001);
        key(pillar, "scale", s.bar(b), {0.8f, h, 0.8f});
      }
    }
  }
  EngineComponent* cyan =
      light(s, "Cyan Spot", {LightKind::kSpot, {-10, 12, -6}, {0, 0, 0}, {0.2f, 0.8f, 1.0f}, 1600.0f, 60.0f, 55.0f, true});
  EngineComponent* magenta =
      light(s, "Magenta Spot", {LightKind::kSpot, {10, 12, 6}, {0, 0, 0}, {1.0f, 0.25f, 0.7f}, 1600.0f, 60.0f, 55.0f, true});
  light(s, "Lattice Fill", {LightKind::kDirectional, {-5, 20, -20}, {0, 0, 0}, {0.6f, 0.6f, 0.7f}, 0.8f, 200.0f, 45.0f,
                            false});
  for (int b = 0; b <= s.bars(); b += 2) {
    const float t = static_cast<float>(std::sin(0.7 * b));
    light_aim_key(s, cyan, s.bar(b), {-10, 12, -6}, {4.0f * t, 0, -3.0f * t});
    light_aim_key(s, magenta, s.bar(b), {10, 12, 6}, {-4.0f * t, 0, 3.0f * t});
  }
  EngineComponent* cam = camera(s, "Glide", 60.0f);
  for (int b = 0; b <= s.bars(); b += 3) {
    const float u = static_cast<float>(b) / static_cast<float>(s.bars());
    camera_key(s, cam, s.bar(b), {-14.0f + 20.0f * u, 3.0f + 2.0f * u, -12.0f + 4.0f * u}, {2.0f * u, 1.0f, 0});
  }
}

// Ember: glowing spheres circling a pivot (a null whose turn is keyed), their
// shared material flaring on every beat; warm point lights inside.
void build_ember(Stage& s) {
  ground(s, {0.1f, 0.07f, 0.06f});
  const auto [nx, ny] = s.place(0);
  EngineComponent* pivot = node_add("Null", "Pivot", nx, ny);
  set(pivot, "position", {0, 2.0f, 0});
  connect(pivot, "entity", s.group, "child");
  for (int b = 0; b <= s.bars(); b += 2) {
    key(pivot, "rotation", s.bar(b), {0, 20.0f * static_cast<float>(b), 0});
  }
  key_linear(param(pivot, "rotation"), true);
  EngineComponent* ember =
      material(s, "Ember", {{0.3f, 0.1f, 0.05f}, {1.0f, 0.35f, 0.08f}, 0.6f, 0.0f, 0.5f});
  for (int i = 0; i < 10; ++i) {
    const double a = 2.0 * kPi * i / 10.0;
    const float r = i % 2 == 0 ? 4.5f : 3.0f;
    Surface surface;
    EngineComponent* ball = mesh(s, "Ember " + std::to_string(i), s.shapes->sphere,
                                 {round_to(r * std::cos(a), 0.001), i % 2 == 0 ? 0.0f : 1.2f, round_to(r * std::sin(a), 0.001)},
                                 {0, 0, 0}, {0.6f, 0.6f, 0.6f}, surface, pivot);
    use_material(ball, ember);
  }
  beat_pulse(s, material_cvar(ember, MaterialSlot::EmissiveFactor), 0, s.beats() - 1, {0.5f}, {4.0f}, 25);
  Surface core;
  core.diffuse = {0.2f, 0.2f, 0.2f};
  core.roughness = 0.2f;
  core.metalness = 1.0f;
  mesh(s, "Anvil", s.shapes->cube, {0, 1.0f, 0}, {0, 45, 0}, {2, 2, 2}, core);
  // Sparks from the anvil: a particle container fed by a spherical emitter whose
  // rate bursts on every beat, lifted by a constant velocity, stirred by curl
  // noise, drawn towards a point above the pivot that swaps sides every bar, and
  // cooling from yellow to a deep red; drawn as small glowing tetrahedra.
  {
    const auto [cx, cy] = s.place(5);
    EngineComponent* sparks = node_add("ParticleContainer", "Sparks", cx, cy);
    set(sparks, "max particles", {12000.0f});
    set(sparks, "max lifetime", {3.0f});
    EngineComponent* forge = chain_add(s, "ParticleEmitterPrimitive", "Forge", sparks, "modifier");
    set(forge, "position", {0, 2.1f, 0});
    set(forge, "radius", {0.9f, 0.4f, 0.9f});
    set(forge, "lifetime", {2.2f});
    set(forge, "lifetime randomness", {0.5f});
    set(forge, "size", {1.0f, 1.0f, 1.0f});
    set(forge, "color", {1.0f, 0.85f, 0.35f, 1.0f});
    set(forge, "seed", {17.0f});
    // A burst on every beat, a trickle between them.
    beat_pulse(s, param(forge, "emission rate"), 0, s.beats() - 1, {400.0f}, {3000.0f}, 15);
    EngineComponent* rise = chain_add(s, "ParticleModifierVelocity", "Rise", sparks, "modifier");
    set(rise, "Velocity", {0, 2.2f, 0});
    EngineComponent* draught = chain_add(s, "ParticleModifierCurl", "Draught", sparks, "modifier");
    set(draught, "Position", {0, 4.0f, 0});
    set(draught, "Radius", {30.0f, 30.0f, 30.0f});
    set(draught, "noise scale", {2.5f, 2.5f, 2.5f});
    set(draught, "noise speed", {0.15f});
    set(draught, "strength", {1.6f, 1.2f, 1.6f});
    EngineComponent* pull = chain_add(s, "ParticleModifierAttractor", "Pull", sparks, "modifier");
    set(pull, "Radius", {0.8f});
    set(pull, "Velocity", {1.4f});
    for (int b = 0; b <= s.bars(); ++b) {
      const float side = b % 2 == 0 ? 2.5f : -2.5f;
      key(pull, "Position", s.bar(b), {side, 5.0f, 0});
    }
    EngineComponent* cooling = chain_add(s, "ParticleModifierColorize", "Cooling", sparks, "modifier");
    set(cooling, "Operation Mode", {0.0f});  // by age
    set(cooling, "Blend Mode", {0.0f});      // from the current colour
    set(cooling, "Randomness", {0.0f});
    set(cooling, "Blend From Previous", {0.04f});
    set(cooling, "Color", {0.9f, 0.12f, 0.03f, 1.0f});
    const auto [rx, ry] = s.place(1);
    EngineComponent* drawn = node_add("ParticleRendererInstanced", "Spark Renderer", rx, ry);
    set(drawn, "size", {0.5f});
    // White diffuse: the particles' own colours tint it; a faint glow of their own.
    surface_set_at(drawn, "materials", {{1.0f, 1.0f, 1.0f}, {1.0f, 0.45f, 0.1f}, 0.6f, 0.0f, 0.5f});
    connect(sparks, "particles", drawn, "particles");
    connect(drawn, "entity", s.group, "child");
  }
  light(s, "Glow A", {LightKind::kPoint, {3, 2.5f, 0}, {0, 0, 1}, {1.0f, 0.45f, 0.1f}, 60.0f, 15.0f, 90.0f, false});
  light(s, "Glow B", {LightKind::kPoint, {-3, 1.5f, 1}, {0, 0, 1}, {1.0f, 0.2f, 0.05f}, 60.0f, 15.0f, 90.0f, false});
  light(s, "Top Spot", {LightKind::kSpot, {0, 14, -4}, {0, 0, 0}, {1.0f, 0.8f, 0.6f}, 500.0f, 40.0f, 45.0f, true});
  EngineComponent* cam = camera(s, "Dolly", 50.0f);
  for (int b = 0; b <= s.bars(); b += 3) {
    const float u = static_cast<float>(b) / static_cast<float>(s.bars());
    camera_key(s, cam, s.bar(b), {8.0f - 10.0f * u, 4.0f - 1.5f * u, -12.0f + 3.0f * u}, {0, 1.5f, 0});
  }
}

// Tide: rows of blocks lifted by a wave travelling across them under cold
// moonlight, the camera drifting along the shore.
void build_tide(Stage& s) {
  ground(s, {0.05f, 0.08f, 0.12f});
  EngineComponent* water = material(s, "Water", {{0.1f, 0.3f, 0.55f}, {0.0f, 0.2f, 0.4f}, 0.15f, 0.2f, 0.3f});
  for (int z = 0; z < 5; ++z) {
    for (int x = 0; x < 9; ++x) {
      const float px = 1.6f * static_cast<float>(x - 4), pz = 1.6f * static_cast<float>(z - 2);
      Surface surface;
      EngineComponent* block = mesh(s, "Swell " + std::to_string(z * 9 + x), s.shapes->cube, {px, 0.5f, pz}, {0, 0, 0},
                                    {1.4f, 1.0f, 1.4f}, surface);
      use_material(block, water);
      for (int b = 0; b <= s.bars(); b += 2) {
        key(block, "position", s.bar(b), {px, round_to(0.5 + 0.8 * std::sin(0.9 * b - 0.7 * x + 0.3 * z), 0.001), pz});
      }
    }
  }
  light(s, "Moon", {LightKind::kDirectional, {-15, 20, 10}, {0, 0, 0}, {0.7f, 0.8f, 1.0f}, 4.0f, 200.0f, 45.0f, true,
                    {30, 30, 0}});
  light(s, "Lantern", {LightKind::kSpot, {6, 8, -8}, {0, 0, 0}, {1.0f, 0.7f, 0.4f}, 900.0f, 40.0f, 35.0f, true});
  EngineComponent* cam = camera(s, "Shore", 55.0f);
  for (int b = 0; b <= s.bars(); b += 3) {
    const float u = static_cast<float>(b) / static_cast<float>(s.bars());
    camera_key(s, cam, s.bar(b), {-10.0f + 20.0f * u, 5.0f, -11.0f}, {-2.0f + 4.0f * u, 0.5f, 0});
  }
}

// Prism: three polished blocks turning in coloured light, cut between three
// cameras every two bars.
void build_prism(Stage& s) {
  ground(s, {0.2f, 0.2f, 0.22f});
  const V3 hues[3] = {{1.0f, 0.2f, 0.2f}, {0.2f, 1.0f, 0.3f}, {0.25f, 0.4f, 1.0f}};
  for (int i = 0; i < 3; ++i) {
    Surface surface;
    surface.diffuse = {0.9f, 0.9f, 0.95f};
    surface.roughness = 0.3f;
    surface.metalness = 0.25f;
    const float px = 4.0f * static_cast<float>(i - 1);
    EngineComponent* block = mesh(s, "Facet " + std::to_string(i), s.shapes->cube, {px, 2.0f, 0}, {30, 0, 45},
                                  {2.2f, 2.2f, 2.2f}, surface);
    for (int b = 0; b <= s.bars(); b += 2) {
      key(block, "rotation", s.bar(b), {30.0f + 15.0f * b, 40.0f * b * (i % 2 == 0 ? 1.0f : -1.0f), 45.0f});
    }
    key_linear(param(block, "rotation"), true);
    light(s, "Beam " + std::to_string(i),
          {LightKind::kSpot, {px * 2.0f, 10.0f, -6.0f}, {px, 2.0f, 0}, hues[i], 1200.0f, 40.0f, 35.0f, true});
  }
  // A pair of crystals made on the GPU: an icosphere primitive (hidden, it only
  // feeds the chain) is subdivided, pushed into lumps by a noise deformation
  // whose strength jumps on every beat, given new normals, and mirrored across
  // the plane x = 0; one mesh renderer draws the result turning above the blocks.
  {
    Surface seed_look;
    const auto [gx, gy] = s.place(5);
    EngineComponent* seed = node_add("Primitive", "Crystal Seed", gx, gy);
    set(seed, "type", {9.0f});  // IcoSphere
    set(seed, "radius 1", {1.3f});
    set(seed, "subdivisions 1", {1.0f});
    set(seed, "translation", {2.8f, 0, 0});
    set(seed, "hidden", {1.0f});
    set(seed, "shadow cast", {0.0f});
    surface_set_at(seed, "materials/Material 0", seed_look);
    connect(seed, "entity", s.group, "child");
    const auto [ux, uy] = s.place(5);
    EngineComponent* facets = node_add("GeometrySubdivide", "Crystal Facets", ux, uy);
    connect(seed, "obj", facets, "obj");
    const auto [dx, dy] = s.place(5);
    EngineComponent* deform = node_add("GeometryCopyDeform", "Crystal Lumps", dx, dy);
    set(deform, "Create Copy", {0.0f});
    connect(facets, "obj", deform, "obj");
    EngineComponent* lumps = chain_add(s, "VertexModifierNoise", "Lump Noise", deform, "vm deform");
    set(lumps, "Influence Scope", {1.0f});  // the whole mesh
    set(lumps, "Radius", {10.0f, 10.0f, 10.0f});
    set(lumps, "Noise Scale", {1.5f, 1.5f, 1.5f});
    key(lumps, "Noise Phase Time", s.start, {0.0f});
    key(lumps, "Noise Phase Time", s.end, {static_cast<float>(s.bars()) * 0.25f});
    key_linear(param(lumps, "Noise Phase Time"), true);
    beat_pulse(s, param(lumps, "Strength"), 0, s.beats() - 1, {0.15f, 0.15f, 0.15f}, {0.5f, 0.5f, 0.5f}, 25);
    const auto [nx, ny] = s.place(5);
    EngineComponent* normals = node_add("GeometryRebuildNormals", "Crystal Normals", nx, ny);
    connect(deform, "obj", normals, "obj");
    const auto [mx, my] = s.place(5);
    EngineComponent* twin = node_add("GeometryMirror", "Crystal Twin", mx, my);
    set(twin, "Rotation", {0, 0, 90.0f});  // the plane's normal along x
    connect(normals, "obj", twin, "obj");
    Surface crystal;
    crystal.diffuse = {0.85f, 0.9f, 1.0f};
    crystal.emissive = {0.6f, 0.7f, 1.0f};
    crystal.emissive_factor = 0.2f;
    crystal.roughness = 0.15f;
    crystal.metalness = 0.5f;
    const auto [x, y] = s.place(1);
    EngineComponent* drawn = node_add("Meshrenderer", "Crystals", x, y);
    set(drawn, "position", {0, 5.0f, 1.0f});
    set(drawn, "shadow cast", {1.0f});
    set(drawn, "shadow receive", {1.0f});
    surface_set(drawn, block_of(drawn), crystal);
    connect(twin, "obj", drawn, "obj");
    connect(drawn, "entity", s.group, "child");
    for (int b = 0; b <= s.bars(); b += 2) {
      key(drawn, "rotation", s.bar(b), {0, 45.0f * static_cast<float>(b), 0});
    }
    key_linear(param(drawn, "rotation"), true);
    beat_pulse(s, material_cvar(drawn, MaterialSlot::EmissiveFactor), 0, s.beats() - 1, {0.2f}, {0.9f}, 20);
  }
  EngineComponent* wide = camera(s, "Wide", 55.0f);
  EngineComponent* left = camera(s, "Left", 40.0f);
  EngineComponent* right = camera(s, "Right", 40.0f);
  camera_key(s, wide, s.start, {0, 5.0f, -15.0f}, {0, 2.0f, 0});
  camera_key(s, wide, s.end, {0, 7.0f, -13.0f}, {0, 2.0f, 0});
  camera_key(s, left, s.start, {-9.0f, 3.0f, -6.0f}, {-4.0f, 2.0f, 0});
  camera_key(s, left, s.end, {-7.0f, 4.0f, -8.0f}, {-2.0f, 2.0f, 0});
  camera_key(s, right, s.start, {9.0f, 3.0f, -6.0f}, {4.0f, 2.0f, 0});
  camera_key(s, right, s.end, {7.0f, 4.0f, -8.0f}, {2.0f, 2.0f, 0});
  // Cuts on the bar lines: each camera holds for two bars.
  Cvar* choice = param(s.player, "camera_idx");
  for (int b = 0; b < s.bars(); b += 2) {
    const float index = static_cast<float>(1 + (b / 2) % 3);
    key(choice, s.bar(b), {index});
    key(choice, s.bar(b + 2) - 1, {index});
  }
  key_linear(choice, true);
}

// Canopy: layers of rings turning overhead, their shadows sweeping the floor,
// the camera looking up through them.
void build_canopy(Stage& s) {
  ground(s, {0.25f, 0.3f, 0.2f});
  const auto [gx, gy] = s.place(0);
  EngineComponent* canopy = node_add("SceneGroup", "Canopy", gx, gy);
  set(canopy, "position", {0, 6.0f, 0});
  connect(canopy, "entity", s.group, "child");
  for (int b = 0; b <= s.bars(); b += 3) {
    key(canopy, "rotation", s.bar(b), {0, 15.0f * static_cast<float>(b), 0});
  }
  key_linear(param(canopy, "rotation"), true);
  for (int i = 0; i < 12; ++i) {
    const double a = 2.0 * kPi * i / 12.0;
    Surface surface;
    surface.diffuse = hsv(0.25f + 0.03f * static_cast<float>(i % 4), 0.6f, 0.7f);
    surface.roughness = 0.5f;
    const float r = 2.0f + 1.5f * static_cast<float>(i % 3);
    mesh(s, "Ring " + std::to_string(i), s.shapes->ring,
         {round_to(r * std::cos(a), 0.001), 0.6f * static_cast<float>(i % 3), round_to(r * std::sin(a), 0.001)},
         {round_to(60.0 + 10.0 * i, 0.01), round_to(a * 180.0 / kPi, 0.01), 0}, {1.8f, 1.8f, 1.8f}, surface, canopy);
  }
  Surface trunk;
  trunk.diffuse = {0.4f, 0.3f, 0.2f};
  mesh(s, "Trunk", s.shapes->pillar, {0, 0, 0}, {0, 0, 0}, {0.8f, 1.5f, 0.8f}, trunk);
  // A crown of leaves placed on the GPU: a volume generator fills a flattened
  // ball over the trunk with small blocks turned outwards, its threshold
  // breathing with the bars (the crown thins and fills again); a drifting noise
  // factor sizes them; a randomizer breaks up the grid.
  {
    const auto [vx, vy] = s.place(5);
    EngineComponent* crown = node_add("InstancingVolume", "Crown", vx, vy);
    set(crown, "Boundary Position", {0, 1.2f, 0});
    set(crown, "Boundary Dimensions", {10.0f, 4.5f, 10.0f});
    // About 500 leaves: on the software driver every leaf along a ray is shaded
    // (G-buffer and shadow map), so a denser crown costs frame time fast.
    set(crown, "Resolution", {13.0f, 6.0f, 13.0f});
    set(crown, "Max Instances", {1200.0f});
    set(crown, "Base Scale", {0.38f, 0.38f, 0.08f});
    set(crown, "Scale Factor", {0.6f, 0.6f, 0.12f});
    set(crown, "Orientation Blend", {1.0f});
    for (int b = 0; b <= s.bars(); b += 2) {
      key(crown, "Function Threshold", s.bar(b), {b % 4 == 0 ? 0.05f : 0.3f});
    }
    // Each leaf shifted and tilted a little at random, so the grid does not show.
    EngineComponent* jitter = chain_add(s, "InstanceModifierRandomizer", "Leaf Jitter", crown, "im");
    set(jitter, "Falloff Radius", {100.0f, 100.0f, 100.0f});
    set(jitter, "Position Modifier Base", {-0.35f, -0.35f, -0.35f});
    set(jitter, "Position Modifier Range", {0.7f, 0.7f, 0.7f});
    set(jitter, "Rotation Modifier Base", {-35.0f, -35.0f, -35.0f});
    set(jitter, "Rotation Modifier Range", {70.0f, 70.0f, 70.0f});
    set(jitter, "Scale Modifier Base", {1.0f, 1.0f, 1.0f});
    set(jitter, "Scale Modifier Range", {0.0f, 0.0f, 0.0f});
    EngineComponent* tint = chain_add(s, "ModifierFactorNoise", "Leaf Noise", crown, "im");
    set(tint, "Modifier Function", {1.0f});  // Override: the factor is the noise
    set(tint, "Influence Scope", {1.0f});    // Global
    set(tint, "Noise Domain Scale", {0.35f, 0.35f, 0.35f});
    set(tint, "Noise Value Scale", {0.5f});
    set(tint, "Noise Value Offset", {0.5f});
    key(tint, "Noise Domain Offset", s.start, {0.0f, 0.0f, 0.0f});
    key(tint, "Noise Domain Offset", s.end, {3.0f, 1.0f, 2.0f});
    key_linear(param(tint, "Noise Domain Offset"), true);
    EngineComponent* grow = chain_add(s, "InstanceModifierFactorToScale", "Leaf Size", crown, "im");
    set(grow, "Scale", {1.8f, 1.8f, 1.8f});
    set(grow, "Mixing Mode", {1.0f});  // modulate
    Surface leaf;
    leaf.diffuse = {0.35f, 0.75f, 0.25f};
    leaf.roughness = 0.6f;
    instanced_mesh(s, "Leaves", s.shapes->cube, crown, {0, 0, 0}, {0, 0, 0}, {1, 1, 1}, leaf, canopy);
  }
  // A ring of stones around the trunk, replicated on the CPU: 24 copies around a
  // circle, each turned and sized at random, thumping with the kick on every beat.
  {
    const auto [px, py] = s.place(5);
    EngineComponent* ring = node_add("Replicator", "Stone Ring", px, py);
    set(ring, "type", {2.0f});  // circular
    set(ring, "replicas", {24.0f, 1.0f, 1.0f});
    set(ring, "radius", {7.5f});
    set(ring, "instance scale", {0.45f, 0.45f, 0.3f});
    EngineComponent* scatter = chain_add(s, "InstanceModifierRandomizer", "Scatter", ring, "im");
    set(scatter, "Falloff Radius", {100.0f, 100.0f, 100.0f});
    set(scatter, "Rotation Modifier Base", {0, 0, 0});
    set(scatter, "Rotation Modifier Range", {0.0f, 0.0f, 180.0f});
    set(scatter, "Scale Modifier Base", {0.7f, 0.7f, 0.7f});
    set(scatter, "Scale Modifier Range", {0.6f, 0.6f, 0.6f});
    set(scatter, "Position Modifier Range", {0.0f, 0.0f, 0.0f});
    EngineComponent* thump = chain_add(s, "InstanceModifierFactorToScale", "Thump", ring, "im");
    set(thump, "Mixing Mode", {1.0f});  // modulate
    beat_pulse(s, param(thump, "Scale"), 0, s.beats() - 1, {1.0f, 1.0f, 1.0f}, {1.35f, 1.35f, 1.35f}, 18);
    Surface stone;
    stone.diffuse = {0.55f, 0.5f, 0.45f};
    stone.roughness = 0.8f;
    // The circle lies in the generator's xy plane: turned flat onto the ground.
    instanced_mesh(s, "Stones", s.shapes->sphere, ring, {0, 0.25f, 0}, {90, 0, 0}, {1, 1, 1}, stone);
  }
  light(s, "Canopy Sun", {LightKind::kDirectional, {5, 30, 5}, {0, 0, 0}, {1.0f, 0.95f, 0.8f}, 4.0f, 200.0f, 45.0f, true,
                          {30, 30, 0}});
  light(s, "Canopy Glow", {LightKind::kSpot, {0, 1, -8}, {0, 6, 0}, {0.6f, 1.0f, 0.5f}, 500.0f, 40.0f, 50.0f, false});
  EngineComponent* cam = camera(s, "Upward", 65.0f);
  for (int b = 0; b <= s.bars(); b += 3) {
    const double a = kPi * b / s.bars();
    camera_key(s, cam, s.bar(b), {static_cast<float>(11.0 * std::cos(a)), 3.0f, static_cast<float>(11.0 * std::sin(a))},
               {0, 4.5f, 0});
  }
}

// Pulse: a row of spheres thumping on every beat, cut between a front and a
// side camera every bar.
void build_pulse(Stage& s) {
  ground(s, {0.1f, 0.1f, 0.1f});
  EngineComponent* neon = material(s, "Neon", {{0.2f, 0.2f, 0.25f}, {0.1f, 0.9f, 1.0f}, 0.3f, 0.2f, 1.0f});
  for (int i = 0; i < 5; ++i) {
    Surface surface;
    const float px = 3.0f * static_cast<float>(i - 2);
    EngineComponent* ball =
        mesh(s, "Beat " + std::to_string(i), s.shapes->sphere, {px, 1.2f, 0}, {0, 0, 0}, {0.8f, 0.8f, 0.8f}, surface);
    use_material(ball, neon);
    // Every beat thumps the sphere the beat counts to, so the row runs left to right.
    for (int q = i % 4; q < s.beats(); q += 4) {
      key(ball, "scale", s.beat(q), {1.25f, 1.25f, 1.25f});
      key(ball, "scale", s.beat(q) + 20, {0.8f, 0.8f, 0.8f});
    }
    key_linear(param(ball, "scale"), true);
  }
  beat_pulse(s, material_cvar(neon, MaterialSlot::EmissiveFactor), 0, s.beats() - 1, {0.15f}, {0.8f});
  // Helical trails along the row: particles born on a shell around it on every
  // beat, spun about the row's axis and carried along it, drawn as ribbons of
  // their recent positions.
  {
    const auto [cx, cy] = s.place(5);
    EngineComponent* trails = node_add("ParticleContainer", "Trails", cx, cy);
    set(trails, "max particles", {4000.0f});
    set(trails, "max lifetime", {2.0f});
    EngineComponent* shell = chain_add(s, "ParticleEmitterPrimitive", "Shell", trails, "modifier");
    set(shell, "position", {-6.0f, 1.2f, 0});
    set(shell, "radius", {1.0f, 1.6f, 1.6f});
    set(shell, "perimeter only", {1.0f});
    set(shell, "lifetime", {1.6f});
    set(shell, "lifetime randomness", {0.3f});
    set(shell, "seed", {31.0f});
    beat_pulse(s, param(shell, "emission rate"), 0, s.beats() - 1, {0.0f}, {250.0f}, 10);
    EngineComponent* helix = chain_add(s, "ParticleModifierSwirl", "Helix", trails, "modifier");
    set(helix, "Position", {0, 1.2f, 0});
    set(helix, "Radius", {30.0f, 30.0f, 30.0f});
    set(helix, "Angle", {0, 90.0f, 0});  // the axis along the row (x)
    set(helix, "Velocity", {300.0f});
    set(helix, "Velocity Randomness", {0.3f});
    EngineComponent* carry = chain_add(s, "ParticleModifierVelocity", "Carry", trails, "modifier");
    set(carry, "Velocity", {7.5f, 0, 0});
    const auto [rx, ry] = s.place(1);
    EngineComponent* ribbons = node_add("ParticleRendererRibbon", "Trail Ribbons", rx, ry);
    set(ribbons, "segments", {16.0f});
    set(ribbons, "thickness", {0.06f});
    set(ribbons, "shadow casting", {0.0f});
    surface_set_at(ribbons, "materials", {{0.2f, 0.5f, 0.6f}, {0.1f, 0.9f, 1.0f}, 0.4f, 0.0f, 1.0f});
    connect(trails, "particles", ribbons, "particles");
    connect(ribbons, "entity", s.group, "child");
  }
  light(s, "Strobe", {LightKind::kSpot, {0, 12, -8}, {0, 1, 0}, {1, 1, 1}, 600.0f, 40.0f, 50.0f, true});
  EngineComponent* front = camera(s, "Front", 50.0f);
  EngineComponent* side = camera(s, "Side", 45.0f);
  camera_key(s, front, s.start, {0, 3.0f, -14.0f}, {0, 1.2f, 0});
  camera_key(s, front, s.end, {0, 4.0f, -11.0f}, {0, 1.2f, 0});
  camera_key(s, side, s.start, {-12.0f, 2.0f, -5.0f}, {0, 1.2f, 0});
  camera_key(s, side, s.end, {-10.0f, 3.0f, -7.0f}, {2.0f, 1.2f, 0});
  Cvar* choice = param(s.player, "camera_idx");
  for (int b = 0; b < s.bars(); ++b) {
    const float index = static_cast<float>(1 + b % 2);
    key(choice, s.bar(b), {index});
    key(choice, s.bar(b + 1) - 1, {index});
  }
  key_linear(choice, true);
}

// Finale: the shapes of every scene together, the camera pulling back and up
// while the lights and the glow fade out with the music.
void build_finale(Stage& s) {
  ground(s, {0.2f, 0.2f, 0.24f});
  Surface core;
  core.diffuse = {0.9f, 0.6f, 0.3f};
  core.emissive = {1.0f, 0.5f, 0.2f};
  core.emissive_factor = 1.0f;
  core.metalness = 0.6f;
  core.roughness = 0.3f;
  EngineComponent* torus = mesh(s, "Core", s.shapes->torus, {0, 3.0f, 0}, {60, 0, 0}, {2, 2, 2}, core);
  for (int b = 0; b <= s.bars(); b += 2) {
    key(torus, "rotation", s.bar(b), {60.0f, 30.0f * static_cast<float>(b), 0});
  }
  key_linear(param(torus, "rotation"), true);
  Cvar* glow = material_cvar(torus, MaterialSlot::EmissiveFactor);
  key(glow, s.start, {1.0f});
  key(glow, s.end - 400, {1.0f});
  key(glow, s.end, {0.0f});
  key_linear(glow, true);
  for (int i = 0; i < 6; ++i) {
    const double a = 2.0 * kPi * i / 6.0;
    Surface surface;
    surface.diffuse = hsv(static_cast<float>(i) / 6.0f, 0.5f, 0.85f);
    surface.roughness = 0.4f;
    const std::string& shape = i % 3 == 0 ? s.shapes->pillar : (i % 3 == 1 ? s.shapes->cube : s.shapes->sphere);
    mesh(s, "Guest " + std::to_string(i), shape, {round_to(7.0 * std::cos(a), 0.001), 1.0f, round_to(7.0 * std::sin(a), 0.001)},
         {0, 0, 0}, {1.2f, 1.2f, 1.2f}, surface);
  }
  EngineComponent* sun = light(s, "Last Light", {LightKind::kDirectional, {10, 25, -12}, {0, 0, 0}, {1.0f, 0.85f, 0.7f},
                                                 3.0f, 200.0f, 45.0f, true, {40, 40, 0}});
  EngineComponent* spot =
      light(s, "Halo", {LightKind::kSpot, {0, 14, 0}, {0, 0, 0}, {1.0f, 0.7f, 0.5f}, 600.0f, 40.0f, 40.0f, true});
  for (auto [node, level] : {std::pair{sun, 3.0f}, std::pair{spot, 600.0f}}) {
    key(node, "intensity", s.start, {level});
    key(node, "intensity", s.end - 600, {level});
    key(node, "intensity", s.end, {0.0f});
    key_linear(param(node, "intensity"), true);
  }
  EngineComponent* cam = camera(s, "Pull Back", 50.0f);
  for (int b = 0; b <= s.bars(); b += 3) {
    const float u = std::min(1.0f, static_cast<float>(b) / static_cast<float>(s.bars()));
    const double a = -0.5 * kPi + 0.6 * kPi * u;
    const double r = 10.0 + 14.0 * u;
    camera_key(s, cam, s.bar(b), {static_cast<float>(r * std::cos(a)), 4.0f + 10.0f * u, static_cast<float>(r * std::sin(a))},
               {0, 2.0f, 0});
  }
}

// The golden-image fixture: one spot light throwing the shadow of a turning
// block and a sphere onto the ground, seen from a fixed camera.
void build_fixture_spot(Stage& s) {
  ground(s, {0.5f, 0.5f, 0.5f}, 40.0f);
  Surface red;
  red.diffuse = {0.8f, 0.15f, 0.1f};
  red.roughness = 0.4f;
  EngineComponent* cube = mesh(s, "Block", s.shapes->cube, {-1.5f, 1.0f, 0}, {0, 0, 0}, {2, 2, 2}, red);
  key(cube, "rotation", 0, {0, 0, 0});
  key(cube, "rotation", 200, {0, 90, 0});
  key_linear(param(cube, "rotation"), true);
  Surface blue;
  blue.diffuse = {0.1f, 0.3f, 0.8f};
  blue.roughness = 0.2f;
  mesh(s, "Ball", s.shapes->sphere, {1.8f, 1.0f, 0.5f}, {0, 0, 0}, {1, 1, 1}, blue);
  light(s, "Spot", {LightKind::kSpot, {3, 9, -4}, {0, 0, 0}, {1, 1, 1}, 400.0f, 40.0f, 45.0f, true});
  EngineComponent* cam = camera(s, "Fixed", 50.0f);
  camera_key(s, cam, 0, {0, 5.0f, -10.0f}, {0, 0.8f, 0});
}

// The post-effect fixture: the spot-light fixture through the output buffer's
// post chain. The chain runs in the order of the effects' editor positions.
void build_fixture_post(Stage& s) {
  build_fixture_spot(s);
  EngineComponent* ball = nullptr;
  for (EngineComponent* c : *current_components()) {
    if (c && c->name == "Ball") ball = c;
  }
  if (!ball) throw BuildError("the fixture has no <Ball>");
  ball->tags.push_back("glass");
  // The camera at (0, 5, -10) sees the block about 11.5 units away; the scene
  // player's far plane is 400.
  EngineComponent* dof = node_add("PostDepthOfField", "Depth Of Field", 1100.0f, 450.0f);
  set(dof, "Focus Point", {11.5f / 400.0f});
  set(dof, "Focus Scale", {6.0f / 400.0f});
  EngineComponent* glow = node_add("PostGlow", "Glow", 1100.0f, 540.0f);
  set(glow, "Passes", {3.0f});
  set(glow, "Intensity", {1.5f});
  set(glow, "Threshold", {0.35f, 0.35f, 0.35f, 1.0f});
  set(glow, "Color", {1.0f, 0.8f, 0.6f, 1.0f});
  EngineComponent* aberration = node_add("PostAberration", "Aberration", 1100.0f, 630.0f);
  set(aberration, "Strength", {8.0f});
  set(aberration, "Spread", {1.0f});
  set_text(aberration, "included tags", "glass");
  EngineComponent* tonemap = node_add("PostTonemap", "Tonemap", 1100.0f, 720.0f);
  set(tonemap, "Type", {1.0f});
  set(tonemap, "Exposure", {1.4f});
  set(tonemap, "Saturation", {1.1f});
  for (EngineComponent* effect : {dof, glow, aberration, tonemap}) connect(effect, "post", s.output, "post");
}

// The texture-generator fixture: a row of blocks under a directional light, each
// textured (albedo) with the image of one generator: the scene's own depth,
// depth bands and normals, a tag mask, a ramp, a user program and the audio
// spectrogram (black without a sound server).
void build_fixture_texgen(Stage& s) {
  ground(s, {0.4f, 0.4f, 0.45f}, 40.0f);
  const char* const kLayer = "Scene Output Color Depth";
  struct Generator {
    const char* key;
    const char* name;
    const char* class_name;
  };
  const Generator generators[] = {
      {"TextureGeneratorFromDepth", "Depth", "texgenfromdepthfx"},
      {"TextureGeneratorMaskFromDepth", "Bands", "texgenmaskfromdepthfx"},
      {"TextureGeneratorFromNormal", "Normals", "texgenfromnormalfx"},
      {"TextureGeneratorMaskFromTags", "Marked", "texgenmaskfromtagsfx"},
      {"TextureGenerator4PointRamp", "Ramp", "texgen4pointrampfx"},
      {"TextureGeneratorCustom", "Pattern", "texgencustomfx"},
      {"TextureGeneratorLoopback", "Audio", "texgenloopbackfx"},
  };
  std::map<std::string, EngineComponent*> nodes;
  for (const Generator& g : generators) {
    const auto [x, y] = s.place(6);
    nodes[g.name] = node_add(g.key, g.name, x, y);
  }
  set_text(nodes["Depth"], "Depth Image", kLayer);
  set(nodes["Depth"], "Depth Min", {0.9f});
  set(nodes["Depth"], "Depth Max", {1.0f});
  set_text(nodes["Bands"], "Depth Image", kLayer);
  set(nodes["Bands"], "Worldspace Depth", {1.0f});
  set(nodes["Bands"], "Base Depth", {10.0f});
  set(nodes["Bands"], "Depth Range", {0.3f});
  set(nodes["Bands"], "Depth Range Repeat", {1.0f});
  set(nodes["Bands"], "Depth Range Repeat Intereval", {1.0f});
  set(nodes["Bands"], "Depth Max", {100.0f});
  set_text(nodes["Marked"], "Tags", "marked");
  set(nodes["Ramp"], "Interpolation Type", {1.0f});
  set(nodes["Ramp"], "V1", {0.2f});
  set(nodes["Ramp"], "V2", {0.9f});
  set(nodes["Ramp"], "V3", {0.4f});
  set(nodes["Pattern"], "Width", {64.0f});
  set(nodes["Pattern"], "Height", {64.0f});
  set_text(nodes["Pattern"], "Program",
           "#include <shaders/materials/commons.glsl>\n"
           "#note rename param1 Stripes\n"
           "in vec2 vTexcoord0;\n"
           "layout(location = 0) out vec4 outColor;\n"
           "layout(std140, row_major) uniform TexGenCustomParamsBuffer {\n"
           "  vec2 resolution;\n  vec2 resolutionInv;\n  float param1;\n  float param2;\n"
           "  float _pad0;\n  float _pad1;\n} params;\n"
           "void main() {\n"
           "  float stripes = step(0.5, fract(vTexcoord0.x * params.param1));\n"
           "  outColor = vec4(vTexcoord0, stripes, 1.0);\n"
           "}\n");
  set(nodes["Pattern"], "Param1", {6.0f});
  // A small spectrogram (the lowest 64 bins, 8 frames) fills the block's faces
  // within a few frames.
  set(nodes["Audio"], "Width", {64.0f});
  set(nodes["Audio"], "Height", {8.0f});

  Surface white;
  white.diffuse = {1.0f, 1.0f, 1.0f};
  white.roughness = 0.6f;
  int i = 0;
  for (const Generator& g : generators) {
    const float x = -7.5f + 2.5f * static_cast<float>(i++);
    EngineComponent* block = mesh(s, std::string("Block ") + g.name, s.shapes->cube, {x, 1.0f, 0}, {0, 35, 0},
                                  {1.8f, 1.8f, 1.8f}, white);
    Cvar& albedo = block_of(block)[MaterialSlot::AlbedoTexture];
    albedo.text = std::string(g.class_name) + "/" + g.name + "/Color";
    block->OnCvarChanged(&albedo);
    if (i % 2 == 0) block->tags.push_back("marked");
  }
  light(s, "Sun", {LightKind::kDirectional, {6, 14, -10}, {0, 0, 0}, {1, 1, 1}, 3.0f, 100.0f, 45.0f, true, {30, 30, 0}});
  EngineComponent* cam = camera(s, "Front", 50.0f);
  camera_key(s, cam, 0, {0, 4.0f, -12.0f}, {0, 1.0f, 0});
}

// The raymarching fixture: a sphere drawn by the raymarcher's default program,
// standing between two blocks on the ground under a directional light; its
// shadow falls on the ground and the blocks' shadows on it.
void build_fixture_raymarch(Stage& s) {
  ground(s, {0.45f, 0.45f, 0.5f}, 40.0f);
  Surface clay;
  clay.diffuse = {0.75f, 0.35f, 0.2f};
  clay.roughness = 0.6f;
  mesh(s, "Block Left", s.shapes->cube, {-3.2f, 1.0f, 0.5f}, {0, 25, 0}, {1.6f, 2.0f, 1.6f}, clay);
  mesh(s, "Block Right", s.shapes->cube, {3.2f, 1.0f, -0.5f}, {0, -20, 0}, {1.6f, 2.0f, 1.6f}, clay);
  const auto [x, y] = s.place(1);
  EngineComponent* sphere = node_add("RaymarchProcedural", "Sphere Field", x, y);
  set(sphere, "Position", {0.0f, 1.8f, 0.0f});
  set(sphere, "Scale", {3.6f, 3.6f, 3.6f});
  set(sphere, "Param1", {0.45f});  // the template's radius, in box units
  Surface glaze;
  glaze.diffuse = {0.3f, 0.6f, 0.9f};
  glaze.roughness = 0.35f;
  surface_set_at(sphere, "materials/Material 0", glaze);
  connect(sphere, "entity", s.group, "child");
  light(s, "Sun", {LightKind::kDirectional, {-8, 14, -10}, {0, 0, 0}, {1, 1, 1}, 3.0f, 100.0f, 45.0f, true, {30, 30, 0}});
  EngineComponent* cam = camera(s, "Front", 50.0f);
  camera_key(s, cam, 0, {0, 4.0f, -11.0f}, {0, 1.5f, 0});
}

// The raytracing fixture: a mirror floor under an orange block that hovers above
// it; the block goes into the raytracer's partition ("reflect"), so its mirror
// image in the floor comes from the raytracer.
void build_fixture_raytrace(Stage& s) {
  EngineComponent* floor = ground(s, {0.85f, 0.85f, 0.9f}, 40.0f);
  MaterialBlock& mirror = block_of(floor);
  set(floor, &mirror[MaterialSlot::Metalness], {1.0f});
  set(floor, &mirror[MaterialSlot::Roughness], {0.05f});
  set(floor, &mirror[MaterialSlot::Reflective], {1.0f});
  Surface paint;
  paint.diffuse = {0.9f, 0.3f, 0.08f};
  paint.emissive = {0.6f, 0.18f, 0.04f};
  paint.roughness = 0.5f;
  EngineComponent* block = mesh(s, "Block", s.shapes->cube, {0.0f, 1.8f, 0.0f}, {0, 30, 0}, {1.6f, 1.6f, 1.6f}, paint);
  set(block, "reflect", {1.0f});
  const auto [x, y] = s.place(0);
  node_add("Raytracer", "Raytracer", x, y);
  light(s, "Sun", {LightKind::kDirectional, {-8, 14, -10}, {0, 0, 0}, {1, 1, 1}, 3.0f, 100.0f, 45.0f, false});
  EngineComponent* cam = camera(s, "Front", 50.0f);
  camera_key(s, cam, 0, {0, 3.0f, -8.0f}, {0, 0.8f, 0});
}

// The voxel fixture: an orange glowing wall standing on a pale floor beside a
// chalk block, all three voxelized by a voxelizer (the raytracer gives the frame
// the partition it fills). The voxel cones carry the wall's glow onto the floor at
// its foot, and a fog gathers around what is voxelized, fresh every frame (no
// temporal accumulation), so that a few frames show it whole.
void build_fixture_voxel(Stage& s) {
  EngineComponent* floor = ground(s, {0.75f, 0.75f, 0.72f}, 24.0f);
  Surface glow;
  glow.diffuse = {0.9f, 0.35f, 0.08f};
  glow.emissive = {1.0f, 0.4f, 0.06f};
  glow.emissive_factor = 1.0f;
  glow.roughness = 0.6f;
  EngineComponent* wall = mesh(s, "Wall", s.shapes->cube, {-1.0f, 1.5f, 1.5f}, {0, 15, 0}, {4.0f, 3.0f, 0.4f}, glow);
  Surface chalk;
  chalk.diffuse = {0.92f, 0.92f, 0.88f};
  chalk.roughness = 0.9f;
  EngineComponent* block =
      mesh(s, "Block", s.shapes->cube, {2.4f, 0.6f, -0.6f}, {0, -25, 0}, {1.2f, 1.2f, 1.2f}, chalk);
  for (EngineComponent* node : {floor, wall, block}) set(node, "voxelize", {1.0f});
  const auto [rx, ry] = s.place(0);
  node_add("Raytracer", "Raytracer", rx, ry);
  const auto [vx, vy] = s.place(0);
  node_add("Voxelizer", "Voxelizer", vx, vy);
  set(s.player, "Volumetric Fog/Strength", {1.0f});
  set(s.player, "Volumetric Fog/Scattering", {50.0f});
  set(s.player, "Volumetric Fog/Noise Base", {0.8f});
  set(s.player, "Volumetric Fog/Trace Step", {64.0f});
  set(s.player, "Volumetric Fog/Temporal Accumulation Factor", {0.0f});
  set(s.player, "Volumetric Fog/Intensity", {1.0f});
  set(s.player, "VX Illumination Strength", {1.0f});
  set(s.player, "VX Occlusion Strength", {1.0f});
  light(s, "Sun", {LightKind::kDirectional, {6, 12, -8}, {0, 0, 0}, {1, 1, 1}, 1.5f, 100.0f, 45.0f, true, {30, 30, 0}});
  EngineComponent* cam = camera(s, "Front", 50.0f);
  camera_key(s, cam, 0, {0.5f, 3.0f, -7.5f}, {0, 1.0f, 0.5f});
}

// The generator fixture with the spectrogram's block (black here) textured by a
// merge instead: the user program's stripes times the ramp (plus 0.25), the
// stripes' factor keyed by a fast triangle wave, so the block brightens over the
// first frames.
void build_fixture_values(Stage& s) {
  build_fixture_texgen(s);
  auto find = [](const std::string& name) {
    for (EngineComponent* c : *current_components()) {
      if (c->name == name) return c;
    }
    throw BuildError("<" + name + "> is missing");
  };
  const auto [wx, wy] = s.place(6);
  EngineComponent* wave = node_add("ValueWave", "Wave", wx, wy);
  set(wave, "frequency", {10.0f});
  set(wave, "scale", {0.75f});
  set(wave, "base", {0.25f, 0.25f, 0.25f});
  set(wave, "type", {1.0f});  // triangle: 0 at frame 0, 1 at frame 6
  set(wave, "OutputY", {0.0f});
  set(wave, "OutputZ", {0.0f});
  const auto [mx, my] = s.place(6);
  EngineComponent* merge = node_add("TexProcessMerge", "Merged", mx, my);
  set(merge, "Export", {1.0f});
  set(merge, "Operation", {2.0f});  // multiply
  set(merge, "Source2 Base", {0.25f});
  connect(find("Pattern"), "txt color", merge, "txt color 1");
  connect(find("Ramp"), "txt color", merge, "txt color 2");
  Cvar* factor = param(merge, "Source1 Factor");
  factor->graph_exposed = true;
  factor->uuid = uuid_counter_next();  // the saved input names the parameter by it
  component_add_exposed_input(merge, factor);
  graph_structure_changed();
  connect(wave, "value", merge, "Source1 Factor");
  EngineComponent* block = find("Block Audio");
  Cvar& albedo = block_of(block)[MaterialSlot::AlbedoTexture];
  albedo.text = "texprocessmergefx/Merged/Color";
  block->OnCvarChanged(&albedo);
}

}  // namespace

void build_post_fixture(const ShapeNames& shapes) {
  Stage stage = stage_begin(0, shapes, {{0.05f, 0.05f, 0.08f}, false});
  stage.start = 0;
  stage.end = song::kLengthTimelineFrames;
  build_fixture_post(stage);
}

void build_texgen_fixture(const ShapeNames& shapes) {
  Stage stage = stage_begin(0, shapes, {{0.05f, 0.05f, 0.08f}, false});
  stage.start = 0;
  stage.end = song::kLengthTimelineFrames;
  build_fixture_texgen(stage);
}

void build_raymarch_fixture(const ShapeNames& shapes) {
  Stage stage = stage_begin(0, shapes, {{0.05f, 0.05f, 0.08f}, false});
  stage.start = 0;
  stage.end = song::kLengthTimelineFrames;
  build_fixture_raymarch(stage);
}

void build_raytrace_fixture(const ShapeNames& shapes) {
  Stage stage = stage_begin(0, shapes, {{0.05f, 0.05f, 0.08f}, false});
  stage.start = 0;
  stage.end = song::kLengthTimelineFrames;
  build_fixture_raytrace(stage);
}

void build_voxel_fixture(const ShapeNames& shapes) {
  Stage stage = stage_begin(0, shapes, {{0.05f, 0.05f, 0.08f}, false});
  stage.start = 0;
  stage.end = song::kLengthTimelineFrames;
  build_fixture_voxel(stage);
}

void build_values_fixture(const ShapeNames& shapes) {
  Stage stage = stage_begin(0, shapes, {{0.05f, 0.05f, 0.08f}, false});
  stage.start = 0;
  stage.end = song::kLengthTimelineFrames;
  build_fixture_values(stage);
}

void build_fixture(const ShapeNames& shapes) {
  Stage stage = stage_begin(0, shapes, {{0.05f, 0.05f, 0.08f}, false});
  stage.start = 0;
  stage.end = song::kLengthTimelineFrames;
  build_fixture_spot(stage);
}

void build_project(size_t section_index, const ShapeNames& shapes) {
  using Builder = void (*)(Stage&);
  struct Entry {
    Builder build;
    Look look;
  };
  static const std::map<std::string, Entry> kProjects = {
      {"opening", {build_opening, {{0.02f, 0.03f, 0.06f}, false}}},
      {"drift", {build_drift, {{0.5f, 0.55f, 0.65f}, true}}},
      {"lattice", {build_lattice, {{0.01f, 0.01f, 0.02f}, false}}},
      {"ember", {build_ember, {{0.05f, 0.02f, 0.01f}, false}}},
      {"tide", {build_tide, {{0.02f, 0.04f, 0.08f}, true}}},
      {"prism", {build_prism, {{0.0f, 0.0f, 0.0f}, false}}},
      {"canopy", {build_canopy, {{0.55f, 0.65f, 0.5f}, true}}},
      {"pulse", {build_pulse, {{0.0f, 0.0f, 0.02f}, false}}},
      {"finale", {build_finale, {{0.1f, 0.08f, 0.12f}, true}}},
  };
  const song::Section& section = song::kSections.at(section_index);
  auto it = kProjects.find(section.project);
  if (it == kProjects.end()) throw BuildError(std::string("no content for project ") + section.project);
  Stage stage = stage_begin(section_index, shapes, it->second.look);
  it->second.build(stage);
  finish_section(section.project, {stage.start, stage.end, stage.output, stage.group});
}

}  // namespace production
