/*
 * Turns a stage compile's output into two files, SPIR-V words and JSON metadata, and back again. A
 * store writes the words and then the metadata; a lookup loads the words first, because the
 * metadata is checked against their count. Reading goes through scratch outputs, so the caller's
 * output changes only after the checks have passed. The one piece of shared state is a switch that
 * turns lookups, stores and GLSL dumps off together.
 */
#include "engine/shaders/shader_cache.h"

#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "system/data.h"
#include "system/hash.h"
#include "system/json_input.h"
#include "system/log.h"
#include "system/process_state.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Holds the negative, so that a freshly made state means the cache is on without a call to
// shader_cache_set_enabled.
struct CacheState {
  bool disabled = false;
};

CacheState& cache_state() { return process_state<CacheState>(); }

struct ImageTypeName {
  int32_t code;
  const char* name;
};

// Searched in both directions, so codes and names must each stay unique. The names are stored in
// metadata files: renaming one makes entries that use the old name unreadable, and they are
// compiled again. The codes have gaps, so the table can't be indexed by code.
constexpr ImageTypeName kImageTypeNames[] = {
    {-1, "none"},     {1, "rgba8"},     {8, "rgba32f"},   {9, "rgba16f"},   {10, "r8"},      {11, "r16f"},
    {12, "r32f"},     {13, "rg8"},      {14, "rg32f"},    {15, "rg16f"},    {16, "rgba8ui"}, {17, "rgba16ui"},
    {18, "rg32ui"},   {19, "r32ui"},    {20, "r16ui"},    {21, "r8ui"},     {23, "rgba32ui"},
};

// The stage tag keeps the same text compiled for two stages in two entries. The hexadecimal halves
// aren't padded, so keys vary in length and can't be split back at a fixed position.
std::string hash_name(std::string_view text, int32_t stage) {
  uint64_t hash[2] = {0, 0};
  murmurhash3_x64_128(text.data(), static_cast<int32_t>(text.size()), hash);
  return fmt::format("{0:x}{1:x}_{2}", hash[0], hash[1], shader_stage_tag(stage));
}

bool make_folder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // The error code decides, not the return value: create_directories also returns false when the
  // folder already exists, which is a success here.
  if (ec) {
    LOG_ERROR("Failed to create shader cache folder <%s>: %s", folder.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

// Checked readers of metadata members: nothing when the type is wrong.
std::optional<int32_t> read_index(const json& object, const char* key) {
  auto it = object.find(key);
  // The JSON parser types a number as unsigned only when it is a whole number without a minus
  // sign, so -1, 2.0 and "3" are refused. The range test comes before the cast to 32 bits:
  // 2147483647 passes, 2147483648 doesn't.
  if (it == object.end() || !it->is_number_unsigned() || it->get<uint64_t>() > INT32_MAX) {
    return std::nullopt;
  }
  return static_cast<int32_t>(it->get<uint64_t>());
}

std::optional<uint8_t> read_flag(const json& object, const char* key) {
  auto it = object.find(key);
  // Takes only true and false; a 0 or 1 written as a number counts as malformed.
  if (it == object.end() || !it->is_boolean()) {
    return std::nullopt;
  }
  return static_cast<uint8_t>(it->get<bool>() ? 1 : 0);
}

std::optional<std::string> read_name(const json& object) {
  auto it = object.find("name");
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The array member `key` (absent reads as empty); nothing when it is not an
// array of objects.
std::optional<json> read_objects(const json& meta, const char* key) {
  auto it = meta.find(key);
  // The writer leaves empty tables out, so an absent member is normal and must stay distinct from
  // one of the wrong type.
  if (it == meta.end()) {
    return json::array();
  }
  if (!it->is_array()) {
    return std::nullopt;
  }
  for (const json& element : *it) {
    if (!element.is_object()) {
      return std::nullopt;
    }
  }
  return *it;
}

// Fills `out` entry by entry and stops at the first malformed one, which leaves earlier entries
// behind on failure. Callers must therefore pass a scratch output and drop it when this returns
// false.
bool read_tables(const json& meta, SpirvCompilationOutput& out) {
  auto images = read_objects(meta, "image_resources");
  auto buffers = read_objects(meta, "buffer_resources");
  auto sampled = read_objects(meta, "sampled_resources");
  auto uniforms = read_objects(meta, "uniform_buffer_resources");
  if (!images || !buffers || !sampled || !uniforms) {
    return false;
  }
  for (const json& object : *images) {
    auto name = read_name(object);
    auto binding = read_index(object, "binding");
    auto array_size = read_index(object, "array_size");
    auto read_only = read_flag(object, "read_only");
    auto write_only = read_flag(object, "write_only");
    auto referenced = read_flag(object, "referenced");
    auto type = object.find("image_type");
    int32_t image_type = -1;
    // The order of the tests matters: the type iterator is compared with end() before it is
    // followed, and is_string() comes before get(), which throws on another type. The name lookup
    // comes last and sets image_type.
    if (!name || !binding || !array_size || !read_only || !write_only || !referenced || type == object.end() ||
        !type->is_string() || !shader_image_type_from_name(type->get<std::string>(), &image_type)) {
      return false;
    }
    // Tables are keyed by name, so of two objects with the same name the later one wins.
    out.image_resources[*name] = ImageResource{*binding, *array_size, image_type, *read_only, *write_only, *referenced};
  }
  for (const json& object : *buffers) {
    auto name = read_name(object);
    auto binding = read_index(object, "binding");
    auto read_only = read_flag(object, "read_only");
    auto write_only = read_flag(object, "write_only");
    auto referenced = read_flag(object, "referenced");
    if (!name || !binding || !read_only || !write_only || !referenced) {
      return false;
    }
    out.buffer_resources[*name] = BufferResource{*binding, *read_only, *write_only, *referenced};
  }
  for (const json& object : *sampled) {
    auto name = read_name(object);
    auto binding = read_index(object, "binding");
    auto array_size = read_index(object, "array_size");
    auto referenced = read_flag(object, "referenced");
    if (!name || !binding || !array_size || !referenced) {
      return false;
    }
    out.sampled_resources[*name] = SampledResource{*binding, *array_size, *referenced};
  }
  for (const json& object : *uniforms) {
    auto name = read_name(object);
    auto binding = read_index(object, "binding");
    auto referenced = read_flag(object, "referenced");
    if (!name || !binding || !referenced) {
      return false;
    }
    out.uniform_buffer_resources[*name] = UniformBufferResource{*binding, *referenced};
  }
  return true;
}

}  // namespace

// The empty string for an unknown code isn't in the table, so it doesn't read back: code 9 is
// stored as "rgba16f" and returns as 9, while code 22 is stored as "" and makes read_tables refuse
// the entry.
std::string shader_image_type_name(int32_t image_type) {
  for (const ImageTypeName& entry : kImageTypeNames) {
    if (entry.code == image_type) {
      return entry.name;
    }
  }
  return {};
}

// Leaves *image_type as it was when the name is unknown, so the return value has to be checked.
bool shader_image_type_from_name(std::string_view name, int32_t* image_type) {
  for (const ImageTypeName& entry : kImageTypeNames) {
    if (name == entry.name) {
      *image_type = entry.code;
      return true;
    }
  }
  return false;
}

std::string shader_cache_key(std::string_view text, int32_t stage) { return hash_name(text, stage); }

void shader_cache_set_enabled(bool enabled) { cache_state().disabled = !enabled; }

bool shader_cache_enabled() { return !cache_state().disabled; }

std::string shader_cache_entry_folder() { return getShaderCacheFolder() + "/" + kShaderCacheEntryFolderName; }

std::string shader_cache_glsl_dump_folder() { return getShaderCacheFolder() + "/" + kShaderGlslDumpFolderName; }

std::string shader_cache_spirv_path(const std::string& key) {
  return fmt::format("{0}/INTERNAL_{1}.spv", shader_cache_entry_folder(), key);
}

std::string shader_cache_meta_path(const std::string& key) {
  return fmt::format("{0}/INTERNAL_META_{1}.json", shader_cache_entry_folder(), key);
}

bool shader_cache_lookup(const std::string& key, SpirvCompilationOutput& out) {
  if (!shader_cache_enabled()) {
    return false;
  }
  const std::string path = shader_cache_spirv_path(key);
  // A failed compile is stored as an empty file, so it is a miss here, before any loading or
  // warning, and the text is compiled again next time.
  if (dataFileSizeRaw(path) == 0) {
    return false;
  }
  std::optional<FileData> file = dataLoadFileRaw(path);
  // Tested again on the loaded bytes, since the file may have changed after its size was read.
  // With the whole-word test below, this guarantees at least one word for the look at spirv[0].
  if (!file || file->size() == 0) {
    return false;
  }
  if (file->size() % 4 != 0) {
    LOG_WARN("Shader cache entry <%s> is not made of whole SPIR-V words (%zu bytes): compiling again", path.c_str(),
             file->size());
    return false;
  }
  SpirvCompilationOutput loaded;
  loaded.spirv.resize(file->size() / 4);
  // Copied rather than read through a cast pointer, as the file's bytes need not be aligned for
  // 32-bit words. The words are in the machine's own byte order, as spirv_cache_write stores them;
  // swapped bytes would fail the magic number test.
  std::memcpy(loaded.spirv.data(), file->data(), file->size());
  if (loaded.spirv[0] != kSpirvMagic) {
    LOG_WARN("Shader cache entry <%s> does not start with the SPIR-V magic number: compiling again", path.c_str());
    return false;
  }
  // Must follow the loading of the words: the metadata reader compares its stored length with
  // loaded.spirv.size().
  if (!read_final_spirv_compilation_output_meta(key, loaded)) {
    return false;
  }
  // Reached only when both files passed, so a miss leaves the caller's output untouched.
  out = std::move(loaded);
  return true;
}

bool read_final_spirv_compilation_output_meta(const std::string& key, SpirvCompilationOutput& out) {
  const std::string path = shader_cache_meta_path(key);
  std::optional<FileData> file = dataLoadFileRaw(path);
  // Words without readable metadata are a miss too; a hit needs both files.
  if (!file) {
    return false;
  }
  return spirv_meta_read(file->view(), path, out);
}

bool spirv_meta_read(std::string_view text, const std::string& path, SpirvCompilationOutput& out) {
  json meta;
  std::string message;
  if (!json_parse_limited(text, &meta, &message) || !meta.is_object()) {
    LOG_WARN("Shader cache metadata <%s> is not a JSON object: compiling again", path.c_str());
    return false;
  }
  auto version = meta.find("version");
  // A different version is refused without a warning. Raising kShaderCacheMetaVersion therefore
  // retires the entries written before, which is needed when the layout or meaning of a member
  // changes.
  if (version == meta.end() || !version->is_number_integer() || version->get<int64_t>() != kShaderCacheMetaVersion) {
    return false;
  }
  auto length = read_index(meta, "spirv_length");
  if (!length) {
    LOG_WARN("Shader cache metadata <%s> has no valid \"spirv_length\": compiling again", path.c_str());
    return false;
  }
  // Ties the two files of an entry together. The length counts 32-bit words, not bytes: a
  // 1024-byte file gives 256 words and needs a "spirv_length" of 256.
  if (static_cast<std::size_t>(*length) != out.spirv.size()) {
    LOG_ERROR("SPIRV Blob length mismatch. Loaded %d, should be %d", static_cast<int>(out.spirv.size()), *length);
    return false;
  }
  // Collects everything in a scratch output, so that a malformed member found late, such as a bad
  // message, can't leave `out` half filled.
  SpirvCompilationOutput read;
  if (!read_tables(meta, read)) {
    LOG_WARN("Shader cache metadata <%s> has malformed resource tables: compiling again", path.c_str());
    return false;
  }
  auto compute = meta.find("compute");
  // The writer omits this member when local_size_x is 0; the sizes then keep the defaults of a new
  // output. When it is present, all three sizes are required.
  if (compute != meta.end()) {
    if (!compute->is_object()) {
      LOG_WARN("Shader cache metadata <%s> has a malformed \"compute\" member: compiling again", path.c_str());
      return false;
    }
    auto x = read_index(*compute, "local_size_x");
    auto y = read_index(*compute, "local_size_y");
    auto z = read_index(*compute, "local_size_z");
    if (!x || !y || !z) {
      LOG_WARN("Shader cache metadata <%s> has a malformed \"compute\" member: compiling again", path.c_str());
      return false;
    }
    read.local_size_x = static_cast<uint32_t>(*x);
    read.local_size_y = static_cast<uint32_t>(*y);
    read.local_size_z = static_cast<uint32_t>(*z);
  }
  auto messages = meta.find("messages");
  if (messages != meta.end()) {
    if (!messages->is_array()) {
      LOG_WARN("Shader cache metadata <%s> has a malformed \"messages\" member: compiling again", path.c_str());
      return false;
    }
    for (const json& message : *messages) {
      if (!message.is_string()) {
        LOG_WARN("Shader cache metadata <%s> has a malformed \"messages\" member: compiling again", path.c_str());
        return false;
      }
      read.messages.push_back(message.get<std::string>());
    }
  }
  // Nothing can be refused from here on. Tables and sizes replace what `out` held, while messages
  // are appended to those already there, so reading twice into the same output would list them
  // twice.
  out.image_resources = std::move(read.image_resources);
  out.sampled_resources = std::move(read.sampled_resources);
  out.buffer_resources = std::move(read.buffer_resources);
  out.uniform_buffer_resources = std::move(read.uniform_buffer_resources);
  out.local_size_x = read.local_size_x;
  out.local_size_y = read.local_size_y;
  out.local_size_z = read.local_size_z;
  out.messages.insert(out.messages.end(), read.messages.begin(), read.messages.end());
  return true;
}

// Must stay in step with read_tables and spirv_meta_read: a member renamed or retyped here alone
// turns each entry that carries it into a miss. Empty tables and messages are left out, which the
// reader takes as empty.
std::string spirv_meta_json(const SpirvCompilationOutput& output) {
  json meta = json::object();
  meta["version"] = kShaderCacheMetaVersion;
  meta["spirv_length"] = static_cast<uint64_t>(output.spirv.size());
  if (!output.buffer_resources.empty()) {
    json& list = meta["buffer_resources"] = json::array();
    for (const auto& [name, r] : output.buffer_resources) {
      // The casts widen signed values, so a negative one isn't kept: a binding of -1 is written as
      // 18446744073709551615, which read_index refuses as too large, and the entry misses on
      // lookup. The nested braces build one JSON object, as each inner pair starts with a string.
      list.push_back({{"binding", static_cast<uint64_t>(r.binding)},
                      {"name", name},
                      {"read_only", r.read_only != 0},
                      {"referenced", r.referenced != 0},
                      {"write_only", r.write_only != 0}});
    }
  }
  // Only the x size is looked at to tell whether there are compute sizes to store.
  if (output.local_size_x != 0) {
    meta["compute"] = {{"local_size_x", output.local_size_x},
                       {"local_size_y", output.local_size_y},
                       {"local_size_z", output.local_size_z}};
  }
  if (!output.image_resources.empty()) {
    json& list = meta["image_resources"] = json::array();
    for (const auto& [name, r] : output.image_resources) {
      list.push_back({{"array_size", static_cast<uint64_t>(r.array_size)},
                      {"binding", static_cast<uint64_t>(r.binding)},
                      {"image_type", shader_image_type_name(r.image_type)},
                      {"name", name},
                      {"read_only", r.read_only != 0},
                      {"referenced", r.referenced != 0},
                      {"write_only", r.write_only != 0}});
    }
  }
  if (!output.messages.empty()) {
    meta["messages"] = output.messages;
  }
  if (!output.sampled_resources.empty()) {
    json& list = meta["sampled_resources"] = json::array();
    for (const auto& [name, r] : output.sampled_resources) {
      list.push_back({{"array_size", static_cast<uint64_t>(r.array_size)},
                      {"binding", static_cast<uint64_t>(r.binding)},
                      {"name", name},
                      {"referenced", r.referenced != 0}});
    }
  }
  if (!output.uniform_buffer_resources.empty()) {
    json& list = meta["uniform_buffer_resources"] = json::array();
    for (const auto& [name, r] : output.uniform_buffer_resources) {
      list.push_back({{"binding", static_cast<uint64_t>(r.binding)}, {"name", name}, {"referenced", r.referenced != 0}});
    }
  }
  // Messages are compiler output and may hold any bytes; never throw on them.
  return meta.dump(2, ' ', false, json::error_handler_t::replace);
}

void spirv_cache_write(const std::string& key, const SpirvCompilationOutput& output) {
  // A failed compile stores an empty file; never hand a null pointer on.
  std::string_view bytes = output.spirv.empty()
                               ? std::string_view("", 0)
                               : std::string_view(reinterpret_cast<const char*>(output.spirv.data()),
                                                  output.spirv.size() * sizeof(uint32_t));
  // Writes raw words with no header, so the word count is known only from the file size and the
  // metadata's "spirv_length".
  dataWriteFileAtomic(shader_cache_spirv_path(key), bytes);
}

void spirv_meta_write(const std::string& key, const SpirvCompilationOutput& output) {
  dataWriteFileAtomic(shader_cache_meta_path(key), spirv_meta_json(output));
}

void shader_cache_store(const std::string& key, const SpirvCompilationOutput& output) {
  // The switch is tested first, so a disabled cache doesn't even create the folder. A folder that
  // can't be made is logged by make_folder and skips the store; the compile's output itself is
  // unaffected.
  if (!shader_cache_enabled() || !make_folder(shader_cache_entry_folder())) {
    return;
  }
  // Two separate writes: a reader between them can meet new words beside old or absent metadata,
  // which the length check refuses when the counts differ.
  spirv_cache_write(key, output);
  spirv_meta_write(key, output);
}

std::string shader_glsl_dump(const std::string& file_name, const std::string& glsl) {
  const std::string folder = shader_cache_glsl_dump_folder();
  // The path is returned even when the cache is off or the folder can't be made, so getting one
  // back doesn't prove that the file exists.
  std::string path = fmt::format("{0}/{1}", folder, file_name);
  if (shader_cache_enabled() && make_folder(folder)) {
    std::string content = glsl;
    // Appended to a copy, leaving the caller's text alone; the zero byte counts in the string's
    // size and so reaches the file.
    content.push_back('\0');
    dataWriteFileAtomic(path, content);
  }
  return path;
}
