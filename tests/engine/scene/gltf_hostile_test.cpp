// glTF files that cost far more than their size: JSON nested deep enough to
// exhaust the parser's stack is refused from the text, before the parser
// recurses.
#include <gtest/gtest.h>

#include <string>

#include "engine/scene/gltf_file.h"
#include "support/gltf_test_support.h"
#include "support/image_test_log.h"

namespace {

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
    EXPECT_EQ(gltf_json_nesting_depth(c.text), c.depth) << c.label;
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
    imagetest::LogCapture log;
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
  imagetest::LogCapture log;
  const std::string brackets(100000, '[');
  const std::string text = R"({"asset":{"version":"2.0"},"extras":{"note":")" + brackets + R"(\"]"}})";
  GltfFile file;
  EXPECT_TRUE(parse(text, &file)) << log.text();
}

}  // namespace
