// The shader files the program's own code names ("shaders/deferred/gtao.comp"),
// relative to the asset base path, sorted. The list is generated at build time
// from the sources (cmake/shipped_shaders.cmake), so a program that names a new
// shader file asks every asset folder for it from its first build on.
#pragma once

#include <span>
#include <string_view>

std::span<const std::string_view> shipped_shader_files();
