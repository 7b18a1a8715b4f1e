// Shader text as a project supplies it, for tests: what a project file or a
// node's parameter would hand the shader compiler.
#pragma once

#include <string>

#include "engine/shaders/shader_text.h"

ProjectShaderText project_shader_text_for_test(std::string text);

namespace testenv {

inline ProjectShaderText project_text(std::string text) { return project_shader_text_for_test(std::move(text)); }

}  // namespace testenv
