// Shader preprocessor. Parts: the main text, then the files "shaders/a.glsl",
// "shaders/sub/b.glsl", "shaders/c.glsl", then the inline slots A and B. A
// build must end within the work cap, and a successful one stays within the
// output cap.
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/shaders/preprocess.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts = fuzz::split_parts(fuzz::as_text(data, size), 6);
  auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };
  fuzz::write_asset("shaders/a.glsl", part(1));
  fuzz::write_asset("shaders/sub/b.glsl", part(2));
  fuzz::write_asset("shaders/c.glsl", part(3));
  // The preprocessor treats a slot's text alike whatever its origin.
  const DefineMap defines = {
      {"A", ShaderText::shipped(std::string(part(4)))}, {"B", ShaderText::shipped(std::string(part(5)))}, {"N", "1"}};
  std::vector<std::string> includes, notes;
  PreprocessResult result = shaderPreprocessInclude(part(0), "shaders/main.glsl", defines, includes, notes);
  if (result.success && result.text.size() > kShaderMaxPreprocessedSize) {
    std::abort();  // the output cap was passed without an error
  }
  return 0;
}
