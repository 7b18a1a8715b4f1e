// glTF files that cost far more than their size: JSON nested deep enough to
// exhaust the parser's stack, an accessor that claims elements no byte of the
// file backs, and a few kilobytes that name one accessor from many primitives,
// skins or channels. They are refused before the parser recurses or anything is
// allocated for the reads. Files of another glTF version are refused too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/graph/resource_registry.h"
#include "engine/scene/import/gltf_accessor.h"
#include "engine/scene/import/gltf_file.h"
#include "system/json_input.h"
#include "engine/scene/gltf_import.h"
#include "support/gltf_test_support.h"
#include "support/image_test_log.h"
#include "support/peak_memory.h"
#include "system/data.h"

namespace {

using gltftest::Builder;
using gltftest::json;

bool parse(const std::string& text, GltfFile* file) {
  return gltf_file_parse("models/hostile.gltf", reinterpret_cast<const uint8_t*>(text.data()), text.size(), file);
}

struct DepthCase {
  const char* label;
  std::string text;
  std::size_t depth;
};

TEST(GltfJsonDepth, CountsBracketsOutsideStrings) {
  const DepthCase cases[] = {
      {"empty", "", 0},
      {"scalar", "12", 0},
      {"empty object", "{}", 1},
      {"nested arrays", "[[],[[]]]", 3},
      {"mixed", R"({"a":[1,{"b":2}],"c":{}})", 3},
      {"brackets in a string", R"({"a":"[[[{{{"})", 1},
      {"escaped quote keeps the string open", R"({"a":"\"[[["})", 1},
      {"escaped backslash ends before the quote", R"({"a":"\\"}[[)", 2},
      {"escaped bracket", R"(["\u005b\["])", 1},
      {"closers without openers do not go below zero", "]]}}[{", 2},
      {"unterminated string hides the rest", R"([" [[[[)", 1},
  };
  for (const DepthCase& c : cases) {
    const int depth = static_cast<int>(c.depth);
    EXPECT_TRUE(json_depth_within(c.text, depth)) << c.label;
    if (depth > 0) {
      EXPECT_FALSE(json_depth_within(c.text, depth - 1)) << c.label;
    }
  }
}

// "extras" holding `levels` nested arrays (or objects) inside the root object.
std::string deep_extras(std::size_t levels, bool objects) {
  std::string open = objects ? R"({"a":)" : "[";
  std::string close = objects ? "}" : "]";
  std::string text = R"({"asset":{"version":"2.0"},"extras":)";
  text.reserve(text.size() + levels * (open.size() + close.size()) + 2);
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += "0";
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text + "}";
}

struct DeepCase {
  const char* label;
  std::size_t levels;  // of the extras, which sit one level below the root
  bool objects;
  bool binary;
  bool loads;
};

TEST(GltfJsonDepth, DeeplyNestedFilesAreRefusedBeforeParsing) {
  const DeepCase cases[] = {
      {"at the limit", kGltfMaxJsonDepth - 1, false, false, true},
      {"objects at the limit", kGltfMaxJsonDepth - 1, true, false, true},
      {"one past the limit", kGltfMaxJsonDepth, false, false, false},
      {"objects one past the limit", kGltfMaxJsonDepth, true, false, false},
      {"arrays deep enough to exhaust the stack", 200000, false, false, false},
      {"objects deep enough to exhaust the stack", 100000, true, false, false},
      {"binary file at the limit", kGltfMaxJsonDepth - 1, false, true, true},
      {"binary file deep enough to exhaust the stack", 200000, false, true, false},
  };
  for (const DeepCase& c : cases) {
    testenv::LogCapture log;
    std::string text = deep_extras(c.levels, c.objects);
    if (c.binary) {
      while (text.size() % 4) text += ' ';
      gltftest::Bytes glb = {'g', 'l', 'T', 'F'};
      gltftest::put_u32(glb, 2);
      gltftest::put_u32(glb, static_cast<uint32_t>(20 + text.size()));
      gltftest::put_u32(glb, static_cast<uint32_t>(text.size()));
      gltftest::put_u32(glb, 0x4E4F534A);
      glb.insert(glb.end(), text.begin(), text.end());
      text = gltftest::to_string(glb);
    }
    GltfFile file;
    EXPECT_EQ(parse(text, &file), c.loads) << c.label << "\n" << log.text();
    if (!c.loads) {
      EXPECT_TRUE(log.contains("more than the 64 accepted; refused")) << c.label << "\n" << log.text();
      EXPECT_EQ(file.model, nullptr) << c.label;
    }
  }
}

TEST(GltfJsonDepth, BracketsInsideStringsDoNotCount) {
  testenv::LogCapture log;
  const std::string brackets(100000, '[');
  const std::string text = R"({"asset":{"version":"2.0"},"extras":{"note":")" + brackets + R"(\"]"}})";
  GltfFile file;
  EXPECT_TRUE(parse(text, &file)) << log.text();
}

// One accessor without a buffer view: zero-filled, `count` elements of `type`.
std::string unbacked_accessor(uint64_t count, const char* type, int component = gltftest::kFloat) {
  return json{{"componentType", component}, {"count", count}, {"type", type}}.dump();
}

std::string primitives(std::size_t n, const std::string& primitive) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + primitive;
  return text;
}

struct BudgetCase {
  const char* label;
  std::string text;
  bool loads;
};

// Primitives, skins or channels needed for reads of `values_per_read` values
// each to pass the file's budget by at least one value.
std::size_t reads_past_budget(uint64_t values_per_read) {
  return static_cast<std::size_t>(kGltfMaxFileAccessorValues / values_per_read + 1);
}

constexpr uint64_t kUnbacked = kGltfMaxUnbackedElements;

std::vector<BudgetCase> budget_cases() {
  const std::string head = R"({"asset":{"version":"2.0"},"accessors":[)";
  const std::string big_positions = unbacked_accessor(kUnbacked, "VEC3");
  const std::string position = R"({"attributes":{"POSITION":0}})";
  return {
      // Zero vertices, read again by every primitive.
      {"one mesh, several primitives",
       head + big_positions + R"(],"meshes":[{"primitives":[)" +
           primitives(reads_past_budget(3 * kUnbacked), position) + "]}]}",
       false},
      {"one primitive in each of several meshes",
       head + big_positions + R"(],"meshes":[)" +
           primitives(reads_past_budget(3 * kUnbacked), R"({"primitives":[)" + position + "]}") + "]}",
       false},
      {"skins sharing their inverse bind matrices",
       head + unbacked_accessor(kUnbacked, "MAT4") + R"(],"nodes":[{}],"skins":[)" +
           primitives(reads_past_budget(16 * kUnbacked), R"({"joints":[0],"inverseBindMatrices":0})") + "]}",
       false},
      {"channels sharing one sampler",
       head + unbacked_accessor(kUnbacked, "SCALAR") + "," + unbacked_accessor(kUnbacked, "VEC3") +
           R"(],"nodes":[{}],"animations":[{"samplers":[{"input":0,"output":1}],"channels":[)" +
           primitives(reads_past_budget(4 * kUnbacked), R"({"sampler":0,"target":{"node":0,"path":"translation"}})") +
           "]}]}",
       false},
      {"one such primitive is within the budget",
       head + big_positions + R"(],"meshes":[{"primitives":[)" + position + "]}]}", true},
  };
}

TEST(GltfReadBudget, SmallFilesThatReadOneAccessorManyTimesAreRefusedBeforeReading) {
  for (const BudgetCase& c : budget_cases()) {
    testenv::LogCapture log;
    ASSERT_LT(c.text.size(), 32u * 1024) << c.label;
    testenv::PeakMemory memory;
    GltfFile file;
    EXPECT_EQ(parse(c.text, &file), c.loads) << c.label << "\n" << log.text();
    if (!c.loads) {
      EXPECT_TRUE(log.contains("accessor values, more than the 67108864 one file may; refused"))
          << c.label << "\n" << log.text();
    }
    EXPECT_LT(memory.rise_mb(), 64u) << c.label;
  }
}

// The import of such a file, as a project loads it: refused, nothing
// registered, next to nothing allocated.
TEST(GltfReadBudget, TheImportOfAFileOverTheBudgetIsRefused) {
  const std::string text = budget_cases().front().text;
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  assets.write("models/hostile.gltf", text);
  testenv::PeakMemory memory;
  ResourceRegistry registry;
  GltfImport import;
  EXPECT_FALSE(gltf_import_into(&registry, "models/hostile.gltf", {}, &import));
  EXPECT_TRUE(registry.records.empty());
  const uint64_t planned = reads_past_budget(3 * kUnbacked) * 3 * kUnbacked;
  EXPECT_TRUE(log.contains("would read " + std::to_string(planned) + " accessor values")) << log.text();
  EXPECT_LT(memory.rise_mb(), 64u);
}

// 167 bytes whose one accessor claims 2^24 positions without a byte behind
// them: refused on its own when the importer reads it, before anything is
// allocated for it (it used to cost 2 GB and 2 s).
TEST(GltfReadBudget, AnAccessorClaimingElementsNoBytesBackIsRefusedOnItsOwn) {
  const std::string text = R"({"asset":{"version":"2.0"},"accessors":[)" + unbacked_accessor(1u << 24, "VEC3") +
                           R"(],"meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}]})";
  ASSERT_LT(text.size(), 200u);
  testenv::LogCapture log;
  imagetest::AssetDir assets;
  assets.write("models/claim.gltf", text);
  testenv::PeakMemory memory;
  ResourceRegistry registry;
  GltfImport import;
  (void)gltf_import_into(&registry, "models/claim.gltf", {}, &import);
  EXPECT_TRUE(log.contains("accessor 0 has 16777216 elements and no buffer view")) << log.text();
  EXPECT_LT(memory.rise_mb(), 64u);

  // At the cap the zero-filled accessor is read; one element more is refused.
  GltfFile file;
  for (const uint64_t count : {kUnbacked, kUnbacked + 1}) {
    log.clear();
    const std::string at = R"({"asset":{"version":"2.0"},"accessors":[)" + unbacked_accessor(count, "VEC3") + "]}";
    ASSERT_TRUE(parse(at, &file)) << log.text();
    std::vector<float> values;
    std::string error;
    EXPECT_EQ(gltf_read_floats(*file.model, 0, &values, nullptr, &error), count == kUnbacked) << error;
    EXPECT_EQ(values.size(), count == kUnbacked ? 3 * kUnbacked : 0u);
  }
}

// The budget counts what the importer reads: the attributes it uses, indices,
// inverse bind matrices, and a sampler's accessors once per channel; accessors
// its own checks refuse count nothing.
TEST(GltfReadBudget, PlannedValuesCountEveryRead) {
  Builder b;
  const int positions = b.floats(std::vector<float>(4 * 3, 0.0f), "VEC3", 3);          // 12 values
  const int normals = b.floats(std::vector<float>(4 * 3, 0.0f), "VEC3", 3);            // 12
  const int tangents = b.floats(std::vector<float>(4 * 4, 0.0f), "VEC4", 4);           // not read
  const int indices = b.data(std::vector<uint16_t>(6, 0), gltftest::kUShort, "SCALAR", 1);  // 6
  const int matrices = b.floats(std::vector<float>(2 * 16, 0.0f), "MAT4", 16);         // 32
  const int times = b.floats({0.0f, 1.0f}, "SCALAR", 1);                               // 2 per channel
  const int moves = b.floats(std::vector<float>(2 * 3, 0.0f), "VEC3", 3);              // 6 per channel
  const int broken = b.accessor(-1, gltftest::kFloat, 1u << 30, "VEC3");                // refused on its own
  json primitive = {{"attributes", {{"POSITION", positions}, {"NORMAL", normals}, {"TANGENT", tangents}}},
                    {"indices", indices}};
  b.doc["meshes"] = json::array({{{"primitives", json::array({primitive, primitive})}},
                                 {{"primitives", json::array({{{"attributes", {{"POSITION", broken}}}}})}}});
  b.doc["nodes"] = json::array({json::object(), json::object()});
  b.doc["skins"] = json::array({{{"joints", {0, 1}}, {"inverseBindMatrices", matrices}}});
  b.doc["animations"] = json::array(
      {{{"samplers", json::array({{{"input", times}, {"output", moves}}})},
        {"channels", json::array({{{"sampler", 0}, {"target", {{"node", 0}, {"path", "translation"}}}},
                                  {{"sampler", 0}, {"target", {{"node", 1}, {"path", "translation"}}}},
                                  {{"sampler", 3}, {"target", {{"node", 1}, {"path", "scale"}}}}})}}});
  testenv::LogCapture log;
  GltfFile file;
  ASSERT_TRUE(parse(b.gltf_embedded(), &file)) << log.text();
  EXPECT_EQ(gltf_planned_accessor_values(*file.model), 2 * (12 + 12 + 6) + 32 + 2 * (2 + 6));
}

// At the budget the file loads; one value more and it is refused. Only parsed,
// never read: colours of four components in one unbacked accessor, read by
// enough primitives to reach the budget exactly.
TEST(GltfReadBudget, TheBudgetIsInclusive) {
  const std::string accessors = R"({"asset":{"version":"2.0"},"accessors":[)" + unbacked_accessor(kUnbacked, "VEC4") +
                                "," + unbacked_accessor(1, "SCALAR") + "]";
  const std::string colours = R"({"attributes":{"COLOR_0":0}})";
  ASSERT_EQ(kGltfMaxFileAccessorValues % (4 * kUnbacked), 0u);
  const std::string reads = primitives(kGltfMaxFileAccessorValues / (4 * kUnbacked), colours);
  const std::string at_budget = accessors + R"(,"meshes":[{"primitives":[)" + reads + "]}]}";
  const std::string over_budget =
      accessors + R"(,"meshes":[{"primitives":[)" + reads + R"(,{"attributes":{"WEIGHTS_0":1}}]}]})";
  testenv::LogCapture log;
  GltfFile file;
  EXPECT_TRUE(parse(at_budget, &file)) << log.text();
  EXPECT_FALSE(parse(over_budget, &file));
  EXPECT_TRUE(log.contains("would read 67108865 accessor values")) << log.text();
}

// Only glTF 2.x is read; another asset version is refused with a reason.
TEST(GltfVersion, OnlyVersionTwoLoads) {
  const struct {
    const char* asset;
    bool loads;
    const char* logged;
  } cases[] = {
      {R"({"version":"2.0"})", true, ""},
      {R"({"version":"2.1"})", true, ""},
      {R"({"version":"2.0","minVersion":"2.0"})", true, ""},
      {R"({"version":"1.0"})", false, "asset version 1.0 is not glTF 2.x"},
      {R"({"version":"3.0"})", false, "asset version 3.0 is not glTF 2.x"},
      {R"({"version":"20.0"})", false, "asset version 20.0 is not glTF 2.x"},
      {R"({"version":"2"})", false, "asset version \"2\" is not a version number"},
      {R"({"version":"2.x"})", false, "is not a version number"},
      {R"({"version":""})", false, "is not a version number"},
      {R"({"version":"2.1","minVersion":"2.1"})", false, "minimum version \"2.1\" asks for more than glTF 2.0"},
  };
  for (const auto& c : cases) {
    testenv::LogCapture log;
    GltfFile file;
    const std::string text = std::string(R"({"asset":)") + c.asset + R"(,"nodes":[{}],"scenes":[{"nodes":[0]}]})";
    EXPECT_EQ(parse(text, &file), c.loads) << c.asset << "\n" << log.text();
    if (!c.loads) {
      EXPECT_TRUE(log.contains(c.logged)) << c.asset << "\n" << log.text();
      EXPECT_TRUE(log.contains("refused")) << c.asset;
      EXPECT_EQ(file.model, nullptr) << c.asset;
    }
  }
}

}  // namespace
