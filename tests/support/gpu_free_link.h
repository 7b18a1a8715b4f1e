// For the test programs of the layers below the GPU layer: what the running test
// program links of the GPU, window, shader-compiler and UI stacks. Two views, since
// static archives leave no trace among the loaded libraries: the shared libraries
// loaded into the process, and the symbols of the program's own file (defined or
// wanted), read with binutils' nm.
#pragma once

#include <link.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace gpufree {

// File-name prefixes of the shared libraries such a program must not load.
inline constexpr std::array<const char*, 6> kLibraryPrefixes = {"libvulkan", "libglfw",  "libshaderc",
                                                                "libglslang", "libSPIRV", "libimgui"};

// The loaded shared objects whose file name starts with one of kLibraryPrefixes.
inline std::vector<std::string> loaded_gpu_libraries() {
  std::vector<std::string> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const std::string path = info->dlpi_name ? info->dlpi_name : "";
        const std::string file = path.substr(path.find_last_of('/') + 1);
        for (const char* prefix : kLibraryPrefixes) {
          if (file.rfind(prefix, 0) == 0) {
            static_cast<std::vector<std::string>*>(data)->push_back(path);
          }
        }
        return 0;
      },
      &found);
  return found;
}

// The path of the running program.
inline std::string program_path() {
  std::array<char, 4096> buffer{};
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

// Symbol names of a program file (nm's portable output, undefined ones included).
// `ok` is false when nm could not be run or printed nothing.
inline std::vector<std::string> program_symbols(const std::string& path, bool* ok) {
  std::vector<std::string> names;
  *ok = false;
  const std::string command = "nm -P '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    return names;
  }
  std::array<char, 4096> line{};
  while (std::fgets(line.data(), static_cast<int>(line.size()), pipe)) {
    std::string text(line.data());
    names.push_back(text.substr(0, text.find(' ')));
  }
  *ok = pclose(pipe) == 0 && !names.empty();
  return names;
}

// The symbols of the GPU, window, shader-compiler and UI APIs among `names`:
// Vulkan's vk* entry points, GLFW's glfw*, shaderc's C API, and the C++ namespaces
// of glslang, SPIRV-Cross and Dear ImGui (as mangled names hold them).
inline std::vector<std::string> gpu_symbols(const std::vector<std::string>& names) {
  static const std::regex kApi(
      "^(vk[A-Z]\\w*|glfw[A-Z]\\w*|shaderc_\\w+|.*(7glslang|11spirv_cross|5ImGui)[0-9A-Z].*)$");
  std::vector<std::string> found;
  for (const std::string& name : names) {
    if (std::regex_match(name, kApi)) {
      found.push_back(name);
    }
  }
  return found;
}

}  // namespace gpufree
