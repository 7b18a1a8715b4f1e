// The shader files an asset folder must hold, relative to the asset base path
// ("shaders/deferred/gtao.comp"), sorted: those the program's own code names and
// every file they include, followed as the shader preprocessor follows them. The
// list is generated at build time from the sources and the shipped shaders
// (cmake/shipped_shaders.cmake), so a program that names a new shader file, or a
// shader that includes a new one, asks every asset folder for it from its first
// build on.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

std::span<const std::string_view> shipped_shader_files();
// The file that includes the index-th file of the list; "" for a file the
// program's code names itself.
std::string_view shipped_shader_included_by(std::size_t index);
