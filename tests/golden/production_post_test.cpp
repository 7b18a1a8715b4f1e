// The production's post chains and the nodes that feed its parameters and
// materials, read from the committed project files: every section ends in a
// tone curve on its output buffer, value nodes drive the parameters they are
// meant to, and generated textures reach the materials and effects that show
// them, raytraced reflections come with their mirror, shapes and raytracer, and
// voxel light and fog with their voxelizer, shapes, raytracer and keyed fog.
// A generator change that drops a link or renames a record fails here
// before anyone looks at a picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "music_gen/song.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path project_folder(const std::string& name) {
  return testenv::source_dir() / "assets" / "projects" / name;
}

// A project's graph with its connections resolved: who feeds which input.
struct Graph {
  json file;
  std::map<uint64_t, const json*> output_owner;  // output pin id -> component

  explicit Graph(const std::string& project)
      : file(json::parse(testenv::read_text_file(project_folder(project) / "graph.json"))) {
    for (const json& c : file.at("components")) {
      for (const json& out : c.value("outputs", json::array())) output_owner[out.at("id").get<uint64_t>()] = &c;
    }
  }
  std::vector<const json*> of_type(const std::string& type) const {
    std::vector<const json*> found;
    for (const json& c : file.at("components")) {
      if (c.at("type") == type) found.push_back(&c);
    }
    return found;
  }
  // The components connected to the named input of `c`, in connection order.
  std::vector<const json*> feeding(const json& c, const std::string& input) const {
    std::vector<const json*> found;
    for (const json& in : c.value("inputs", json::array())) {
      if (in.at("name") != input || !in.contains("outputs")) continue;
      for (const json& id : in.at("outputs")) {
        auto it = output_owner.find(id.get<uint64_t>());
        if (it != output_owner.end()) found.push_back(it->second);
      }
    }
    return found;
  }
};

// True when a text or resource value anywhere in the component's parameters
// equals `text`.
bool names(const json& node, const std::string& text) {
  if (node.is_object()) {
    for (const char* key : {"resource_name", "text"}) {
      if (node.contains(key) && node.at(key).is_string() && node.at(key) == text) return true;
    }
    for (const auto& [key, value] : node.items()) {
      if (names(value, text)) return true;
    }
  } else if (node.is_array()) {
    for (const json& value : node) {
      if (names(value, text)) return true;
    }
  }
  return false;
}

TEST(ProductionPost, EverySectionsPostChainEndsInAToneCurve) {
  for (const song::Section& section : song::kSections) {
    SCOPED_TRACE(section.project);
    const Graph graph(section.project);
    const std::vector<const json*> outputs = graph.of_type("OutputBuffer");
    ASSERT_EQ(outputs.size(), 1u);
    const std::vector<const json*> chain = graph.feeding(*outputs[0], "post");
    ASSERT_FALSE(chain.empty()) << "no post chain";
    // The chain runs in the order of the effects' editor rows: the tone curve is
    // the lowest, so it maps what every other effect left.
    const json* last = chain.front();
    for (const json* effect : chain) {
      if (effect->at("visual").at("position").at("y").get<double>() >
          last->at("visual").at("position").at("y").get<double>()) {
        last = effect;
      }
    }
    EXPECT_EQ(last->at("type"), "PostTonemap");
  }
}

// Value nodes and generated textures where the sections use them: each link
// as (project, producer type, consumer type, consumer input), each texture as
// (project, generator type and name, the record name its consumers name, their
// type and how many there are at least).
TEST(ProductionPost, ValuesAndGeneratedTexturesReachWhatTheyDrive) {
  struct Link {
    const char* project;
    const char* producer;
    const char* consumer;
    const char* input;
  };
  const Link links[] = {
      {"drift", "ValueNoise", "VertexModifierDisplace", "Normal Displacement"},
      {"lattice", "ValueLinear", "TextureGeneratorCustom", "Param2"},
      {"lattice", "ValueWave", "ValueMultiplyAdd", "Multiply A"},
      {"lattice", "ValueMultiplyAdd", "Light", "intensity"},
      {"canopy", "ValueNoise", "ValueMultiplyAdd", "Multiply A"},
      {"canopy", "ValueMultiplyAdd", "Light", "intensity"},
  };
  for (const Link& link : links) {
    SCOPED_TRACE(std::string(link.project) + ": " + link.producer + " -> " + link.consumer + " " + link.input);
    const Graph graph(link.project);
    bool found = false;
    for (const json* consumer : graph.of_type(link.consumer)) {
      for (const json* producer : graph.feeding(*consumer, link.input)) found = found || producer->at("type") == link.producer;
    }
    EXPECT_TRUE(found);
  }

  struct Texture {
    const char* project;
    const char* generator;
    const char* name;
    const char* record;
    const char* consumer;
    size_t consumers;  // at least
  };
  const Texture textures[] = {
      {"lattice", "TextureGeneratorCustom", "Bands", "texgencustomfx/Bands/Color", "Meshrenderer", 25},
      {"tide", "TextureGeneratorCustom", "Ripples", "texgencustomfx/Ripples/Color", "PostDisplace", 1},
      {"pulse", "TextureGeneratorLoopback", "Spectrum", "texgenloopbackfx/Spectrum/Color", "Meshrenderer", 1},
  };
  for (const Texture& t : textures) {
    SCOPED_TRACE(std::string(t.project) + ": " + t.record);
    const Graph graph(t.project);
    bool generator = false;
    for (const json* g : graph.of_type(t.generator)) generator = generator || g->at("name") == t.name;
    EXPECT_TRUE(generator) << "no " << t.generator << " named " << t.name;
    size_t consumers = 0;
    for (const json* c : graph.of_type(t.consumer)) consumers += names(*c, t.record) ? 1 : 0;
    EXPECT_GE(consumers, t.consumers);
  }
}

// A parameter's value ("v") by name, searched anywhere below `node`; 0 when absent.
double flag_value(const json& node, const std::string& name) {
  if (node.is_object()) {
    if (node.contains("name") && node.at("name") == name && node.contains("value") && node.at("value").is_object() &&
        node.at("value").contains("v")) {
      return node.at("value").at("v").get<double>();
    }
    for (const auto& [key, value] : node.items()) {
      if (const double v = flag_value(value, name); v != 0.0) return v;
    }
  } else if (node.is_array()) {
    for (const json& value : node) {
      if (const double v = flag_value(value, name); v != 0.0) return v;
    }
  }
  return 0.0;
}

// Raytraced reflections need all three parts in one project: a surface whose
// material is reflective, renderers put into the raytracer's partition
// ("reflect"), and the raytracer node; any one alone shows nothing and costs
// frame time. Only the sections listed use them.
TEST(ProductionPost, RaytracedReflectionsHaveTheirSurfaceTheirShapesAndTheRaytracer) {
  const std::vector<std::string> reflecting = {"prism"};
  for (const song::Section& section : song::kSections) {
    SCOPED_TRACE(section.project);
    const Graph graph(section.project);
    const size_t raytracers = graph.of_type("Raytracer").size();
    size_t mirrors = 0, reflected = 0;
    for (const json* mesh : graph.of_type("Meshrenderer")) {
      mirrors += flag_value(mesh->at("variables").value("children", json::array()), "reflective") != 0.0 ? 1 : 0;
      reflected += flag_value(mesh->at("variables").value("variables", json::array()), "reflect") != 0.0 ? 1 : 0;
    }
    const bool expected = std::find(reflecting.begin(), reflecting.end(), section.project) != reflecting.end();
    EXPECT_EQ(raytracers, expected ? 1u : 0u);
    EXPECT_EQ(mirrors > 0, expected) << mirrors << " reflective surfaces";
    EXPECT_EQ(reflected > 0, expected) << reflected << " renderers in the partition";
  }
}

// Voxel light and fog need three parts in one project: a voxelizer, renderers it
// voxelizes ("voxelize") and the raytracer whose partition it fills; the fog
// besides needs the scene player's fog "Strength" above 0, and its noise offset
// is keyed so that the fog drifts. Only the sections listed use them (the voxel
// passes cost frame time on the software driver).
TEST(ProductionPost, VoxelLightAndFogHaveTheirVoxelizerShapesRaytracerAndKeyedFog) {
  const std::vector<std::string> voxelizing = {"prism"};
  for (const song::Section& section : song::kSections) {
    SCOPED_TRACE(section.project);
    const Graph graph(section.project);
    const bool expected = std::find(voxelizing.begin(), voxelizing.end(), section.project) != voxelizing.end();
    EXPECT_EQ(graph.of_type("Voxelizer").size(), expected ? 1u : 0u);
    size_t voxelized = 0;
    for (const json* mesh : graph.of_type("Meshrenderer")) {
      voxelized += flag_value(mesh->at("variables").value("variables", json::array()), "voxelize") != 0.0 ? 1 : 0;
    }
    EXPECT_EQ(voxelized > 0, expected) << voxelized << " renderers voxelized";
    if (expected) {
      EXPECT_EQ(graph.of_type("Raytracer").size(), 1u) << "the partition the voxelizer fills";
    }

    const std::vector<const json*> players = graph.of_type("Sceneplayer");
    ASSERT_EQ(players.size(), 1u);
    const json* fog = nullptr;
    const json& variables = players[0]->at("variables");
    if (variables.contains("children")) {
      for (const json& branch : variables.at("children")) {
        if (branch.value("branch_name", "") == "Volumetric Fog") fog = &branch;
      }
    }
    ASSERT_NE(fog, nullptr);
    uint64_t offset_uuid = 0;
    for (const json& v : fog->at("variables")) {
      if (v.at("name") == "Noise Offset") offset_uuid = v.value("uuid", uint64_t{0});
    }
    EXPECT_EQ(flag_value(fog->at("variables"), "Strength") > 0.0, expected) << "fog strength";
    // The offset's track: keys that move it.
    const json timeline = json::parse(testenv::read_text_file(project_folder(section.project) / "sequencer.json"));
    std::vector<double> offsets;
    for (const json& c : timeline.at("components")) {
      for (const json& track : c.value("cvars", json::array())) {
        if (offset_uuid == 0 || track.value("uuid", uint64_t{0}) != offset_uuid) continue;
        for (const json& k : track.at("keyframes")) offsets.push_back(k.at("v0").get<double>());
      }
    }
    const bool drifts = offsets.size() > 1 && *std::max_element(offsets.begin(), offsets.end()) >
                                                  *std::min_element(offsets.begin(), offsets.end());
    EXPECT_EQ(drifts, expected) << offsets.size() << " keys of the fog's noise offset";
  }
}

// The raymarched shape of the finale draws a program that ships with the assets.
TEST(ProductionPost, TheRaymarchedShapesProgramShipsWithTheAssets) {
  const Graph graph("finale");
  const std::vector<const json*> shapes = graph.of_type("RaymarchProcedural");
  ASSERT_EQ(shapes.size(), 1u);
  std::string path;
  for (const json& v : shapes[0]->at("variables").at("variables")) {
    if (v.at("name") == "path") path = v.at("value").at("text").get<std::string>();
  }
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::exists(testenv::source_dir() / "assets" / path)) << path;
}

}  // namespace
