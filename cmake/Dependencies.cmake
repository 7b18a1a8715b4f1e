# Every third-party library comes from Debian's packages (scripts/setup.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Vulkan REQUIRED)
find_package(glfw3 REQUIRED)
find_package(absl REQUIRED)
find_package(meshoptimizer REQUIRED)
find_package(assimp REQUIRED)
# tinyobjloader: only its header is used (the scene layer compiles the reader);
# it lies in the standard include folder, so this only checks it is installed.
find_path(TINYOBJLOADER_INCLUDE_DIR tiny_obj_loader.h REQUIRED)
find_package(SDL2 REQUIRED)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
# The audio spectrum's real FFT (float build). Linked only: the one source that
# uses it includes <kissfft/kiss_fftr.h> (float is the header's default scalar),
# so no compile flag of any target changes.
pkg_check_modules(KISSFFT REQUIRED kissfft-float)

add_library(kestrune_deps INTERFACE)
target_link_libraries(kestrune_deps INTERFACE
  fmt::fmt nlohmann_json::nlohmann_json PNG::PNG ZLIB::ZLIB
  Vulkan::Vulkan glfw absl::flat_hash_map absl::flat_hash_set
  meshoptimizer::meshoptimizer assimp::assimp SDL2::SDL2 PkgConfig::SNDFILE ${KISSFFT_LINK_LIBRARIES}
  imgui stb  # Debian builds Dear ImGui against its packaged stb
  # shaderc as packaged in Debian 12: the combined archive misses glslang's parts.
  shaderc_combined -Wl,--start-group glslang SPIRV MachineIndependent GenericCodeGen
  OGLCompiler OSDependent HLSL glslang-default-resource-limits SPIRV-Tools-opt SPIRV-Tools
  -Wl,--end-group spirv-cross-glsl spirv-cross-core
  Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(kestrune_deps INTERFACE /usr/include/imgui)
