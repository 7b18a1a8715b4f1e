// The tests every program of a layer below the GPU layer includes once: the
// program must build and run without the Vulkan loader, a window library, the
// shader compiler or the UI library, so the CPU loaders can be tested and fuzzed
// on any machine. (A header so that each such program runs the same checks on
// itself.)
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gpu_free_link.h"

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size() && i < 20; ++i) {
    text += "\n  " + items[i];
  }
  return text;
}

TEST(CpuOnlyProgram, LoadsNoGpuWindowShaderOrUiLibrary) {
  const std::vector<std::string> libraries = gpufree::loaded_gpu_libraries();
  EXPECT_TRUE(libraries.empty()) << "loaded:" << joined(libraries);
}

TEST(CpuOnlyProgram, HoldsNoSymbolOfThoseApis) {
  bool ok = false;
  const std::string path = gpufree::program_path();
  const std::vector<std::string> names = gpufree::program_symbols(path, &ok);
  ASSERT_TRUE(ok) << "nm could not read " << path;
  const std::vector<std::string> found = gpufree::gpu_symbols(names);
  EXPECT_TRUE(found.empty()) << found.size() << " symbols, the first:" << joined(found);
}

// The check itself: the patterns catch the names of each API and only those.
TEST(CpuOnlyProgram, SymbolPatternsMatchEachApi) {
  const std::vector<std::string> api = {"vkCreateInstance", "vkCmdPipelineBarrier", "glfwInit",
                                        "shaderc_compiler_initialize", "_ZN7glslang7TShaderC1E11EShLanguage",
                                        "_ZN11spirv_cross12CompilerGLSL7compileEv", "_ZN5ImGui5BeginEPKcPbi"};
  EXPECT_EQ(gpufree::gpu_symbols(api).size(), api.size());
  const std::vector<std::string> ours = {"vk_format_table", "_Z18image_type_vk_formati", "png_read_info",
                                         "_Z20imgLoadTypePNGP8DataFile", "glfw", "vkx"};
  EXPECT_TRUE(gpufree::gpu_symbols(ours).empty()) << joined(gpufree::gpu_symbols(ours));
}

}  // namespace
