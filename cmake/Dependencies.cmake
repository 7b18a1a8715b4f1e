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
# The audio loopback's fallback when SDL lists no monitor of the output. Linked
# only, like the FFT: its headers lie in the standard include folder.
pkg_check_modules(PULSE_SIMPLE REQUIRED libpulse-simple)

# The packages of each layer: a layer library links its own set on top of what the
# layers below it bring (CMakeLists.txt), so the layers below the Vulkan layer
# (system, image, import) and their test programs and fuzz targets link no Vulkan,
# window, shader-compiler or UI library.
add_library(kestrune_deps_system INTERFACE)
target_link_libraries(kestrune_deps_system INTERFACE
  fmt::fmt nlohmann_json::nlohmann_json absl::flat_hash_map absl::flat_hash_set
  SDL2::SDL2 ${KISSFFT_LINK_LIBRARIES} ${PULSE_SIMPLE_LINK_LIBRARIES} Threads::Threads ${CMAKE_DL_LIBS})
add_library(kestrune_deps_image INTERFACE)
target_link_libraries(kestrune_deps_image INTERFACE PNG::PNG ZLIB::ZLIB)
add_library(kestrune_deps_import INTERFACE)
target_link_libraries(kestrune_deps_import INTERFACE meshoptimizer::meshoptimizer assimp::assimp)
add_library(kestrune_deps_vulkan INTERFACE)
target_link_libraries(kestrune_deps_vulkan INTERFACE Vulkan::Vulkan glfw)
add_library(kestrune_deps_shaders INTERFACE)
target_link_libraries(kestrune_deps_shaders INTERFACE
  # shaderc as packaged in Debian 12: the combined archive misses glslang's parts.
  shaderc_combined -Wl,--start-group glslang SPIRV MachineIndependent GenericCodeGen
  OGLCompiler OSDependent HLSL glslang-default-resource-limits SPIRV-Tools-opt SPIRV-Tools
  -Wl,--end-group spirv-cross-glsl spirv-cross-core)
add_library(kestrune_deps_sequencer INTERFACE)
target_link_libraries(kestrune_deps_sequencer INTERFACE PkgConfig::SNDFILE)
# The shell reads the X server's event times through the window library's
# native access.
find_package(X11 REQUIRED)
add_library(kestrune_deps_shell INTERFACE)
target_link_libraries(kestrune_deps_shell INTERFACE X11::X11)
add_library(kestrune_deps_ui INTERFACE)
target_link_libraries(kestrune_deps_ui INTERFACE
  imgui stb)  # Debian builds Dear ImGui against its packaged stb
target_include_directories(kestrune_deps_ui INTERFACE /usr/include/imgui)
