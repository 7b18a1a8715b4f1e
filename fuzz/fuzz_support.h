// Shared set-up of the fuzz targets: a private asset folder (the log goes to
// /dev/null), inputs split into the several
// files some loaders read, and the clean-up of what a load registered, so that
// every allocation of one input is freed before the next (the leak check runs
// per input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

class ResourceRegistry;
struct Project;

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

// A project made current and listed, for the loaders that fill one.
Project* make_current_project(const std::string& name);

// Deletes every record a load registered (the registry itself never frees its
// records, which live as long as the process in the program) and empties it.
void free_records(ResourceRegistry* registry);

}  // namespace fuzz
