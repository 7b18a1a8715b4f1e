// Bounded random-input test of the glTF loader: the standard fixture is
// mutated with a fixed seed, both as bytes of the ".glb" and as values of the
// JSON document, and every input goes through the whole CPU import (parse,
// meshes with levels of detail, images, scene, animation and skinning pose).
// Each input must load or be refused; none may crash, hang or touch memory it
// does not own (run the suite under AddressSanitizer to check the last).
#include <gtest/gtest.h>

#include <random>

#include "support/image_test_log.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/import/gltf_file.h"
#include "engine/scene/gltf_import.h"
#include "engine/scene/import/gltf_scene.h"
#include "engine/scene/import/gltf_scene_plan.h"
#include "support/gltf_asset_files.h"
#include "support/gltf_test_support.h"
#include "engine/scene/skinning_cpu.h"

namespace {

using gltftest::Bytes;
using gltftest::json;

constexpr int kByteInputs = 1500;
constexpr int kJsonInputs = 1500;

class Rng {
 public:
  explicit Rng(uint32_t seed) : rng_(seed) {}
  uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
  uint32_t next() { return static_cast<uint32_t>(rng_()); }

 private:
  std::mt19937 rng_;
};

void mutate_bytes(Rng& rng, Bytes& data) {
  static const uint8_t kInteresting[] = {0, 1, 2, 0x7f, 0x80, 0xff, '"', '{', '}', '[', ']', ',', ':', '-', '9'};
  const int steps = 1 + static_cast<int>(rng.below(4));
  for (int i = 0; i < steps; ++i) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    switch (rng.below(6)) {
      case 0:
        if (size) data[rng.below(size)] ^= static_cast<uint8_t>(1u << rng.below(8));
        break;
      case 1:
        if (size) data[rng.below(size)] = kInteresting[rng.below(sizeof kInteresting)];
        break;
      case 2:
        data.resize(rng.below(size + 1));
        break;
      case 3: {
        if (!size) break;
        const uint32_t start = rng.below(size);
        const uint32_t length = 1 + rng.below(std::min<uint32_t>(32, size - start));
        data.erase(data.begin() + start, data.begin() + start + length);
        break;
      }
      case 4:
        // A header or chunk-length field of the container.
        if (size >= 24) {
          const uint32_t field = 8 + 4 * rng.below(2) * 1 + (rng.below(2) ? 0 : 4);
          const uint32_t value = rng.below(2) ? rng.next() : rng.below(size + 64);
          std::memcpy(data.data() + field, &value, 4);
        }
        break;
      default: {
        const uint32_t length = 1 + rng.below(8);
        Bytes noise(length);
        for (uint8_t& b : noise) b = static_cast<uint8_t>(rng.next());
        data.insert(data.begin() + rng.below(size + 1), noise.begin(), noise.end());
        break;
      }
    }
  }
}

// Every number in the document, with its place, so one can be replaced.
void collect_numbers(json& node, std::vector<json*>& out) {
  if (node.is_number()) {
    out.push_back(&node);
  } else if (node.is_object() || node.is_array()) {
    for (auto& child : node) collect_numbers(child, out);
  }
}

void collect_containers(json& node, std::vector<json*>& out) {
  if (node.is_object() || node.is_array()) {
    out.push_back(&node);
    for (auto& child : node) collect_containers(child, out);
  }
}

void mutate_json(Rng& rng, json& doc) {
  const int steps = 1 + static_cast<int>(rng.below(3));
  for (int i = 0; i < steps; ++i) {
    if (rng.below(4) != 0) {
      std::vector<json*> numbers;
      collect_numbers(doc, numbers);
      if (numbers.empty()) continue;
      json& target = *numbers[rng.below(static_cast<uint32_t>(numbers.size()))];
      static const double kValues[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 81, 82, 255, 256, 65535, 65536,
                                       2147483647.0, 4294967295.0, 1e12, -1e9, 0.5};
      if (rng.below(3) == 0 && target.is_number_integer()) {
        target = target.get<int64_t>() + static_cast<int64_t>(rng.below(9)) - 4;
      } else {
        const double v = kValues[rng.below(sizeof kValues / sizeof kValues[0])];
        if (v == static_cast<int64_t>(v)) {
          target = static_cast<int64_t>(v);
        } else {
          target = v;
        }
      }
    } else {
      std::vector<json*> containers;
      collect_containers(doc, containers);
      json& target = *containers[rng.below(static_cast<uint32_t>(containers.size()))];
      if (target.is_object() && !target.empty()) {
        auto it = target.begin();
        std::advance(it, rng.below(static_cast<uint32_t>(target.size())));
        target.erase(it.key());
      } else if (target.is_array() && !target.empty()) {
        target.erase(target.begin() + rng.below(static_cast<uint32_t>(target.size())));
      }
    }
  }
}

// The whole CPU import of one input, then the uses of what it produced.
int import_and_use(const std::string& path, const Bytes& input) {
  GltfFile file;
  if (!gltf_file_parse(path, input.data(), input.size(), &file)) {
    return 0;
  }
  ResourceRegistry registry;
  GltfImport import;
  EXPECT_TRUE(gltf_import_parsed(&registry, file, {}, &import));
  for (const GltfMeshImport& mesh : import.meshes) {
    for (const ImportedMesh& level : mesh.object.levels) {
      std::string why;
      EXPECT_TRUE(imported_mesh_valid(level, &why)) << why;
    }
  }
  std::vector<Matrix> skinning;
  for (float t : {0.0f, 0.5f, 3.0f}) {
    skinning_compute_pose(import.scene, t, &skinning);
  }
  if (!import.meshes.empty() && !import.meshes.back().object.levels.empty()) {
    const ImportedMesh& mesh = import.meshes.back().object.levels[0];
    if (mesh.has_skinning()) {
      std::vector<vec3> positions(mesh.vertex_count), normals(mesh.vertex_count);
      skinning_apply_cpu(skinning, mesh.positions.data(), mesh.normals.data(), mesh.bones_weights.data(),
                         mesh.vertex_count, positions.data(), normals.data());
    }
  }
  GltfScenePlan plan;
  gltf_scene_graph_plan(file, &plan);
  return 1;
}

TEST(GltfFuzz, MutatedBinaryFilesLoadOrAreRefused) {
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  const Bytes seed = gltftest::standard_scene().glb();
  Rng rng(20240611u);
  int loaded = 0;
  for (int i = 0; i < kByteInputs; ++i) {
    Bytes input = seed;
    mutate_bytes(rng, input);
    loaded += import_and_use("models/fuzz.glb", input);
    if (i % 200 == 0) log.clear();  // keep the log file small
  }
  // The mutations must leave some inputs loadable, or the loop tests only the parser's front door.
  EXPECT_GT(loaded, kByteInputs / 20);
}

TEST(GltfFuzz, MutatedDocumentsLoadOrAreRefused) {
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  gltftest::write_wood_grain_image(assets);
  const gltftest::Builder builder = gltftest::standard_scene();
  const json seed = json::parse(builder.gltf_embedded());
  Rng rng(777u);
  int loaded = 0;
  for (int i = 0; i < kJsonInputs; ++i) {
    json doc = seed;
    mutate_json(rng, doc);
    const std::string text = doc.dump();
    loaded += import_and_use("models/fuzz.gltf", Bytes(text.begin(), text.end()));
    if (i % 200 == 0) log.clear();
  }
  EXPECT_GT(loaded, kJsonInputs / 4);
}

}  // namespace
