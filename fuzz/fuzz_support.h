// Shared set-up of the fuzz targets: a private asset folder (the log goes to
// /dev/null) and inputs split into the several files some loaders read. Needs
// only the system layer; the targets that load into projects add
// fuzz_projects.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Separates the parts of an input that become several files or texts. Written
// into the seeds and the dictionaries, so the fuzzer keeps multi-part inputs.
inline constexpr std::string_view kPartSeparator = "\n--8<--\n";

// Makes a fresh temporary folder with "assets/" inside as the asset base path,
// and points the log file at /dev/null. The working folder stays as it was.
// Once per process.
void init_environment();

// The temporary folder.
const std::filesystem::path& root();

// Writes bytes to a file under the asset folder, creating its folders.
void write_asset(const std::string& relative, std::string_view bytes);

// The input as text split at kPartSeparator; always at least one part, at most
// `max_parts` (the last part keeps any further separators).
std::vector<std::string_view> split_parts(std::string_view input, std::size_t max_parts);

inline std::string_view as_text(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
