#include "production/production_finish.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/graph_manager.h"
#include "engine/graph/project.h"
#include "engine/scene/material_block.h"
#include "fx/scene/materialnode.h"
#include "fx/scene/meshrendererfx.h"
#include "music_gen/song.h"
#include "production/production_graph.h"

namespace production {
namespace {

// Editor columns: the post chain stacks below the cameras (so that a fresh
// canvas shows it), value nodes and generators in a column of their own, drawn
// shapes with the mesh renderers.
constexpr float kPostColumn = 600.0f;
constexpr float kValueColumn = 1600.0f;
constexpr float kShapeColumn = 350.0f;
constexpr float kRowHeight = 90.0f;

struct Section {
  const SectionNodes& nodes;
  int32_t bar(double b) const { return nodes.start + static_cast<int32_t>(std::lround(b * song::kFramesPerBar)); }
  int32_t bars() const { return (nodes.end - nodes.start + 1) / song::kFramesPerBar; }
};

EngineComponent* find(const std::string& name) {
  for (EngineComponent* c : *current_components()) {
    if (c && c->name == name) return c;
  }
  throw BuildError("<" + name + "> is missing");
}

std::vector<EngineComponent*> find_all(const std::string& prefix) {
  std::vector<EngineComponent*> found;
  for (EngineComponent* c : *current_components()) {
    if (c && c->name.rfind(prefix, 0) == 0) found.push_back(c);
  }
  if (found.empty()) throw BuildError("no component named <" + prefix + "...>");
  return found;
}

// A node of that type placed in the column below the lowest node already there.
EngineComponent* add(std::string_view type_key, const std::string& name, float column) {
  float y = 50.0f - kRowHeight;
  for (const EngineComponent* c : *current_components()) {
    if (c && c->editor_x == column) y = std::max(y, c->editor_y);
  }
  return node_add(type_key, name, column, y + kRowHeight);
}

// The graph-exposed input of a parameter, driven by a value node's "value".
void drive(EngineComponent* value, EngineComponent* target, std::string_view path) {
  Cvar* cvar = param(target, path);
  if (!cvar->graph_exposed) {
    cvar->graph_exposed = true;
    target->OnCvarExposureChanged(cvar);
    graph_structure_changed();
  }
  connect(value, "value", target, cvar->name);
}

MaterialBlock& first_block(EngineComponent* node) {
  if (auto* material = dynamic_cast<materialnode*>(node)) return material->block;
  auto* mesh = dynamic_cast<meshrendererfx*>(node);
  if (!mesh || mesh->blocks.empty()) throw BuildError("<" + node->name + "> has no material block");
  return mesh->blocks[0];
}

// A material slot (a texture's record name, a colour) of a node's first block.
void block_text(EngineComponent* node, int32_t slot, const std::string& text) {
  Cvar& cvar = first_block(node)[slot];
  cvar.text = text;
  node->OnCvarChanged(&cvar);
}
void block_set(EngineComponent* node, int32_t slot, std::initializer_list<float> values) {
  set(node, &first_block(node)[slot], values);
}

// The post chain runs in the order of the effects' editor rows: each helper adds
// its effect below the previous one.
EngineComponent* post(const Section& s, std::string_view type_key, const std::string& name) {
  EngineComponent* effect = add(type_key, name, kPostColumn);
  connect(effect, "post", s.nodes.output, "post");
  return effect;
}

void tonemap(const Section& s, int curve, float exposure, float saturation) {
  EngineComponent* node = post(s, "PostTonemap", "Tonemap");
  set(node, "Type", {static_cast<float>(curve)});
  set(node, "Exposure", {exposure});
  set(node, "Saturation", {saturation});
}

EngineComponent* glow(const Section& s, float intensity, float threshold, std::initializer_list<float> colour) {
  EngineComponent* node = post(s, "PostGlow", "Glow");
  // Two passes at half size: the halo of the bright parts without the cost of a
  // wide blur on the software driver.
  set(node, "Passes", {2.0f});
  set(node, "Intensity", {intensity});
  set(node, "Threshold", {threshold, threshold, threshold, 1.0f});
  set(node, "Color", colour);
  return node;
}

constexpr int kAces = 1;
// Prism's fog: steps across the voxel box (the scene player's "Trace Step") and
// its thickness.
constexpr float kPrismFogSteps = 24.0f;
constexpr float kPrismFogScattering = 50.0f;
constexpr int kFilmic = 2;

// The user program of a texture generator, with the generator's parameter block.
std::string texgen_program(const std::string& body, const char* param1, const char* param2) {
  return std::string("#include <shaders/materials/commons.glsl>\n") + "#note rename param1 " + param1 + "\n" +
         "#note rename param2 " + param2 + "\n" +
         "in vec2 vTexcoord0;\n"
         "layout(location = 0) out vec4 outColor;\n"
         "layout(std140, row_major) uniform TexGenCustomParamsBuffer {\n"
         "  vec2 resolution;\n  vec2 resolutionInv;\n  float param1;\n  float param2;\n"
         "  float _pad0;\n  float _pad1;\n} params;\n"
         "void main() {\n" +
         body + "}\n";
}

// Opening: the torus's flashes bloom into a warm halo.
void finish_opening(const Section& s) {
  glow(s, 1.2f, 0.55f, {1.0f, 0.75f, 0.5f, 1.0f});
  tonemap(s, kAces, 1.2f, 1.05f);
}

// Drift: the pearls' lumps swell and ebb with a noise value whose phase drifts
// through the section, instead of a fixed displacement.
void finish_drift(const Section& s) {
  EngineComponent* swell = add("ValueNoise", "Swell Drift", kValueColumn);
  set(swell, "Frequency", {1.0f});
  set(swell, "Scale", {0.45f});
  set(swell, "Base", {0.9f});
  key(swell, "Phase", s.nodes.start, {0.0f, 0.0f, 0.0f});
  key(swell, "Phase", s.nodes.end, {static_cast<float>(s.bars()) * 0.5f, 1.7f, 0.9f});
  key_linear(param(swell, "Phase"), true);
  drive(swell, find("Swell"), "Normal Displacement");
  tonemap(s, kFilmic, 1.5f, 1.0f);
}

// Lattice: glowing bands climb the pillars (a generated texture as their
// emissive map, scrolled by a linear value), the magenta spot throbs on every
// beat (a wave value), and the depth of field keeps the middle of the grid sharp.
void finish_lattice(const Section& s) {
  EngineComponent* bands = add("TextureGeneratorCustom", "Bands", kValueColumn);
  set(bands, "Width", {16.0f});
  set(bands, "Height", {128.0f});
  set_text(bands, "Program",
           texgen_program("  float v = fract(vTexcoord0.y * params.param1 - params.param2);\n"
                          "  float band = smoothstep(0.0, 0.06, v) * (1.0 - smoothstep(0.1, 0.2, v));\n"
                          "  outColor = vec4(vec3(band), 1.0);\n",
                          "Bands", "Offset"));
  set(bands, "Param1", {3.0f});
  EngineComponent* climb = add("ValueLinear", "Band Climb", kValueColumn);
  set(climb, "frequency", {1.0f});  // one band spacing a second: two beats
  set(climb, "scale", {0.5f});
  set(climb, "wrap ar", {2.0f});
  set(climb, "OutputY", {0.0f});
  set(climb, "OutputZ", {0.0f});
  drive(climb, bands, "Param2");
  for (EngineComponent* pillar : find_all("Pillar ")) {
    block_text(pillar, MaterialSlot::EmissiveTexture, "texgencustomfx/Bands/Color");
    block_set(pillar, MaterialSlot::Emissive, {0.3f, 0.7f, 1.0f, 1.0f});
    block_set(pillar, MaterialSlot::EmissiveFactor, {1.5f});
  }
  // 120 beats a minute: 4 pi radians a second is one sine period a beat.
  EngineComponent* throb = add("ValueWave", "Throb", kValueColumn);
  set(throb, "frequency", {static_cast<float>(4.0 * 3.14159265358979323846)});
  set(throb, "scale", {0.6f});
  set(throb, "base", {1.1f, 0.0f, 0.0f});
  set(throb, "OutputY", {0.0f});
  set(throb, "OutputZ", {0.0f});
  EngineComponent* gain = add("ValueMultiplyAdd", "Throb Gain", kValueColumn);
  set(gain, "Multiply B", {1000.0f, 0.0f, 0.0f});
  set(gain, "OutputY", {0.0f});
  set(gain, "OutputZ", {0.0f});
  drive(throb, gain, "Multiply A");
  drive(gain, find("Magenta Spot"), "intensity");
  EngineComponent* dof = post(s, "PostDepthOfField", "Depth Of Field");
  set(dof, "Focus Point", {15.0f / 400.0f});  // the grid's middle from the gliding camera
  set(dof, "Focus Scale", {8.0f / 400.0f});
  tonemap(s, kAces, 1.3f, 1.1f);
}

// Ember: the sparks and the glowing spheres bloom.
void finish_ember(const Section& s) {
  glow(s, 1.4f, 0.45f, {1.0f, 0.6f, 0.35f, 1.0f});
  tonemap(s, kAces, 0.9f, 1.15f);
}

// Tide: the water blocks shimmer, their pixels pushed about by a generated
// ripple image whose phase runs with the music.
void finish_tide(const Section& s) {
  for (EngineComponent* block : find_all("Swell ")) block->tags.push_back("water");
  EngineComponent* ripples = add("TextureGeneratorCustom", "Ripples", kValueColumn);
  set(ripples, "Width", {256.0f});
  set(ripples, "Height", {144.0f});
  set_text(ripples, "Program",
           texgen_program("  vec2 p = vTexcoord0 * vec2(16.0, 9.0);\n"
                          "  float t = params.param1;\n"
                          "  vec2 d = vec2(sin(p.y * 2.1 + t) + sin((p.x + p.y) * 1.3 - 1.3 * t),\n"
                          "                cos(p.x * 1.7 - t) + cos((p.x - p.y) * 1.1 + 0.7 * t));\n"
                          "  outColor = vec4(0.5 + 0.25 * d, 0.0, 1.0);\n",
                          "Phase", "Unused"));
  key(ripples, "Param1", s.nodes.start, {0.0f});
  key(ripples, "Param1", s.nodes.end, {static_cast<float>(s.bars()) * 2.0f});
  key_linear(param(ripples, "Param1"), true);
  EngineComponent* shimmer = post(s, "PostDisplace", "Shimmer");
  set(shimmer, "Radial Strength", {1.0f, 1.0f});
  set(shimmer, "Offset Strength", {0.006f, 0.01f});
  set(shimmer, "Color Separation", {1.5f});
  set_text(shimmer, "Displacement Image", "texgencustomfx/Ripples/Color");
  set_text(shimmer, "included tags", "water");
  tonemap(s, kFilmic, 1.3f, 1.05f);
}

// Prism: the crystals split the light into colours at their edges, and the
// floor is polished: the blocks and the crystals go into the raytracer's
// partition, so their images in the floor are traced (the spot lights' pools stay
// on it). The
// reflections are shaded once per 2 x 2 pixels, which keeps the wide floor's
// cost down on the software driver.
// The blocks and the crystals are voxelized too: the beams' colours on them and
// the crystals' glow reach the floor and each other through the voxel cones, and
// a fog gathers around them, its noise drifting on every bar. Few fog steps keep
// the fog's cost down on the software driver.
void finish_prism(const Section& s) {
  EngineComponent* crystals = find("Crystals");
  crystals->tags.push_back("glass");
  EngineComponent* floor = find("Ground");
  block_set(floor, MaterialSlot::Metalness, {0.7f});
  block_set(floor, MaterialSlot::Roughness, {0.15f});
  block_set(floor, MaterialSlot::Reflective, {1.0f});
  for (EngineComponent* facet : find_all("Facet ")) {
    set(facet, "reflect", {1.0f});
    set(facet, "voxelize", {1.0f});
  }
  set(crystals, "reflect", {1.0f});
  set(crystals, "voxelize", {1.0f});
  EngineComponent* tracer = add("Raytracer", "Raytracer", kValueColumn);
  set(tracer, "reflection subsampling", {3.0f});  // 2 x 2
  add("Voxelizer", "Voxelizer", kValueColumn);
  EngineComponent* player = find("Sceneplayer");
  set(player, "Volumetric Fog/Strength", {1.0f});
  set(player, "Volumetric Fog/Scattering", {kPrismFogScattering});
  set(player, "Volumetric Fog/Trace Step", {kPrismFogSteps});
  set(player, "Volumetric Fog/Noise Base", {0.6f});
  set(player, "Volumetric Fog/Sampling Mip", {4.0f});  // a wider halo than the surfaces' own cells
  // The voxel light, its occlusion and the fog's light at full strength.
  set(player, "VX Illumination Strength", {1.0f});
  set(player, "VX Occlusion Strength", {1.0f});
  set(player, "Volumetric Fog/Intensity", {1.0f});
  Cvar* drift = param(player, "Volumetric Fog/Noise Offset");
  for (int b = 0; b <= s.bars(); ++b) {
    const float u = static_cast<float>(b);
    key(drift, s.bar(b), {0.35f * u, 0.15f * u, -0.25f * u});
  }
  key_linear(drift, true);
  EngineComponent* split = post(s, "PostAberration", "Crystal Split");
  set(split, "Strength", {6.0f});
  set(split, "Spread", {1.0f});
  set_text(split, "included tags", "glass");
  tonemap(s, kAces, 1.2f, 1.1f);
}

// Canopy: the light under the crown flickers with a noise value.
void finish_canopy(const Section& s) {
  EngineComponent* flicker = add("ValueNoise", "Leaf Light", kValueColumn);
  set(flicker, "Frequency", {1.0f});
  set(flicker, "Scale", {1.0f});
  set(flicker, "Base", {1.6f});
  set(flicker, "OutputY", {0.0f});
  set(flicker, "OutputZ", {0.0f});
  key(flicker, "Phase", s.nodes.start, {0.0f, 0.3f, 0.0f});
  key(flicker, "Phase", s.nodes.end, {static_cast<float>(s.bars()) * 2.0f, 0.3f, 0.0f});
  key_linear(param(flicker, "Phase"), true);
  EngineComponent* gain = add("ValueMultiplyAdd", "Leaf Light Gain", kValueColumn);
  set(gain, "Multiply B", {300.0f, 0.0f, 0.0f});
  set(gain, "OutputY", {0.0f});
  set(gain, "OutputZ", {0.0f});
  drive(flicker, gain, "Multiply A");
  drive(gain, find("Canopy Glow"), "intensity");
  tonemap(s, kFilmic, 1.5f, 1.1f);
}

// Pulse: a screen behind the row shows the audio input's spectrogram (black
// when there is no sound server), and the neon blooms.
void finish_pulse(const Section& s) {
  EngineComponent* spectrum = add("TextureGeneratorLoopback", "Spectrum", kValueColumn);
  set(spectrum, "Width", {256.0f});
  set(spectrum, "Height", {64.0f});
  EngineComponent* screen = add("Meshrenderer", "Screen", kShapeColumn);
  set_text(screen, "object", param(find("Ground"), "object")->text);
  set(screen, "position", {0.0f, 3.5f, 5.0f});
  set(screen, "rotation", {-90.0f, 0.0f, 0.0f});
  set(screen, "scale", {16.0f, 1.0f, 6.0f});
  set(screen, "shadow receive", {1.0f});
  // A dark panel in the strobe's light; the spectrogram (one channel, read as
  // red) glows on it.
  block_set(screen, MaterialSlot::Diffuse, {0.12f, 0.12f, 0.14f, 1.0f});
  block_set(screen, MaterialSlot::Emissive, {1.0f, 0.3f, 0.3f, 1.0f});
  block_set(screen, MaterialSlot::EmissiveFactor, {2.0f});
  block_set(screen, MaterialSlot::Roughness, {0.6f});
  block_text(screen, MaterialSlot::EmissiveTexture, "texgenloopbackfx/Spectrum/Color");
  connect(screen, "entity", s.nodes.group, "child");
  glow(s, 1.3f, 0.5f, {0.6f, 0.9f, 1.0f, 1.0f});
  tonemap(s, kAces, 1.2f, 1.1f);
}

// Finale: a raymarched knot of melting spheres turns inside the torus, focus
// follows the core as the camera pulls back, and the glow fades with the music.
void finish_finale(const Section& s) {
  EngineComponent* blob = add("RaymarchProcedural", "Melt", kShapeColumn);
  set_text(blob, "path", "shaders/custom/raymarch/metaballs.fsh");
  set(blob, "Position", {0.0f, 3.0f, 0.0f});
  set(blob, "Scale", {3.0f, 3.0f, 3.0f});
  set(blob, "Param2", {0.1f});
  for (int b = 0; b <= s.bars(); ++b) key(blob, "Param1", s.bar(b), {static_cast<float>(b) * 1.5708f});
  key_linear(param(blob, "Param1"), true);
  // Cool against the torus's warm glow.
  set(blob, "materials/Material 0/diffuse", {0.35f, 0.6f, 0.9f, 1.0f});
  set(blob, "materials/Material 0/emmisive", {0.2f, 0.5f, 1.0f, 1.0f});
  set(blob, "materials/Material 0/emissive factor", {0.5f});
  set(blob, "materials/Material 0/roughness", {0.25f});
  set(blob, "materials/Material 0/metalness", {0.3f});
  connect(blob, "entity", s.nodes.group, "child");
  EngineComponent* g = glow(s, 1.2f, 0.5f, {1.0f, 0.75f, 0.55f, 1.0f});
  Cvar* fade = param(g, "Intensity");
  key(fade, s.nodes.start, {1.2f});
  key(fade, s.nodes.end - 400, {1.2f});
  key(fade, s.nodes.end, {0.0f});
  key_linear(fade, true);
  tonemap(s, kAces, 1.15f, 1.05f);
}

}  // namespace

void finish_section(std::string_view project, const SectionNodes& nodes) {
  const Section s{nodes};
  struct Entry {
    std::string_view project;
    void (*finish)(const Section&);
  };
  static constexpr Entry kFinishers[] = {
      {"opening", finish_opening}, {"drift", finish_drift}, {"lattice", finish_lattice},
      {"ember", finish_ember},     {"tide", finish_tide},   {"prism", finish_prism},
      {"canopy", finish_canopy},   {"pulse", finish_pulse}, {"finale", finish_finale},
  };
  for (const Entry& e : kFinishers) {
    if (e.project == project) {
      e.finish(s);
      return;
    }
  }
  throw BuildError("no finishing steps for project " + std::string(project));
}

}  // namespace production
