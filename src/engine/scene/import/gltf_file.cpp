// The one translation unit that compiles tinygltf's implementation. Its image
// decoding and its own file access are compiled out: images go through the
// program's PNG reader, and every file it asks for goes through the callbacks
// below, which keep references inside the asset base path.
#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#define TINYGLTF_NO_FS
#include <fstream>  // the library's writer uses streams even without its file access
#include <tiny_gltf.h>

#include "engine/scene/import/gltf_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/scene/import/gltf_accessor.h"
#include "engine/scene/import/gltf_mesh.h"
#include "engine/scene/import/model_reference.h"
#include "system/data.h"
#include "system/json_input.h"
#include "system/log.h"
#include "system/strings.h"

namespace {

// Search folder handed to the parser: joined with a buffer URI it marks the one
// lookup we answer. The parser's second lookup (relative to the working
// directory) never matches it and is refused.
constexpr const char* kFolderToken = "<gltf-folder>";

struct LoadContext {
  const std::string* path = nullptr;
  const std::string* folder = nullptr;
};

std::string expand_reference(const std::string& joined, void* user_data) {
  const auto* ctx = static_cast<const LoadContext*>(user_data);
  const std::string prefix = std::string(kFolderToken) + "/";
  if (joined.compare(0, prefix.size(), prefix) != 0) {
    return {};
  }
  const std::string reference = joined.substr(prefix.size());
  std::optional<std::string> resolved = model_reference_resolve(*ctx->folder, reference);
  if (!resolved) {
    LOG_ERROR("glTF <%s>: buffer URI <%s> does not resolve inside the asset folder <%s>; refused",
              ctx->path->c_str(), reference.c_str(), dataBasePath().c_str());
    return {};
  }
  return *resolved;
}

bool reference_exists(const std::string& resolved, void*) {
  DataStat status;
  return !resolved.empty() && dataStat(resolved, &status) && !status.is_directory;
}

bool read_reference(std::vector<unsigned char>* out, std::string* err, const std::string& resolved, void*) {
  if (resolved.empty()) {
    return false;
  }
  std::optional<FileData> file = dataLoadFile(resolved);
  if (!file) {
    if (err) {
      *err += "cannot read " + resolved;
    }
    return false;
  }
  out->assign(file->data(), file->data() + file->size());
  return true;
}

bool refuse_write(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
  if (err) {
    *err += "writing is not supported";
  }
  return false;
}

// Keeps the encoded bytes of embedded images; buffer-view images are read later
// from their buffer view, whose bounds the parser does not check.
bool keep_image_bytes(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                      const unsigned char* bytes, int size, void*) {
  if (image->bufferView >= 0) {
    return true;
  }
  if (bytes && size > 0) {
    image->image.assign(bytes, bytes + size);
  }
  image->as_is = true;
  return true;
}

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Checks the container of a ".glb": header, a JSON chunk and an optional BIN
// chunk, each inside the stated length, the stated length inside the data.
// Returns the length to hand to the parser, 0 when refused (logged).
uint32_t glb_checked_length(const std::string& path, const uint8_t* bytes, std::size_t size) {
  if (size < 20) {
    LOG_ERROR("glTF <%s>: truncated .glb: %zu bytes, the header and first chunk need 20", path.c_str(), size);
    return 0;
  }
  const uint32_t version = read_u32(bytes + 4);
  const uint32_t length = read_u32(bytes + 8);
  if (version != 2) {
    LOG_ERROR("glTF <%s>: .glb version %u is not 2", path.c_str(), version);
    return 0;
  }
  if (length > size) {
    LOG_ERROR("glTF <%s>: truncated .glb: the header states %u bytes, the file holds %zu", path.c_str(), length,
              size);
    return 0;
  }
  const uint64_t json_length = read_u32(bytes + 12);
  const uint32_t json_type = read_u32(bytes + 16);
  if (json_type != 0x4E4F534Au || json_length == 0 || 20 + json_length > length) {
    LOG_ERROR("glTF <%s>: .glb JSON chunk (%llu bytes) does not fit the stated length %u", path.c_str(),
              static_cast<unsigned long long>(json_length), length);
    return 0;
  }
  const uint64_t bin_header = 20 + json_length;
  if (bin_header == length) {
    return length;
  }
  if (bin_header + 8 > length) {
    LOG_ERROR("glTF <%s>: truncated .glb: %llu bytes after the JSON chunk cannot hold a chunk header",
              path.c_str(), static_cast<unsigned long long>(length - bin_header));
    return 0;
  }
  const uint64_t bin_length = read_u32(bytes + bin_header);
  const uint32_t bin_type = read_u32(bytes + bin_header + 4);
  if (bin_type != 0x004E4942u || bin_header + 8 + bin_length > length) {
    LOG_ERROR("glTF <%s>: .glb BIN chunk (%llu bytes) does not fit the stated length %u", path.c_str(),
              static_cast<unsigned long long>(bin_length), length);
    return 0;
  }
  return length;
}

// Children and node references in range, one parent per node, every node
// reachable from a root (so there is no cycle).
bool hierarchy_valid(const std::string& path, const tinygltf::Model& model) {
  const std::size_t n = model.nodes.size();
  std::vector<int> parent(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    const tinygltf::Node& node = model.nodes[i];
    if (node.mesh < -1 || (node.mesh >= 0 && static_cast<std::size_t>(node.mesh) >= model.meshes.size())) {
      LOG_ERROR("glTF <%s>: node %zu names mesh %d of %zu", path.c_str(), i, node.mesh, model.meshes.size());
      return false;
    }
    if (node.skin < -1 || (node.skin >= 0 && static_cast<std::size_t>(node.skin) >= model.skins.size())) {
      LOG_ERROR("glTF <%s>: node %zu names skin %d of %zu", path.c_str(), i, node.skin, model.skins.size());
      return false;
    }
    for (int child : node.children) {
      if (child < 0 || static_cast<std::size_t>(child) >= n) {
        LOG_ERROR("glTF <%s>: node %zu lists child %d of %zu nodes", path.c_str(), i, child, n);
        return false;
      }
      if (static_cast<std::size_t>(child) == i) {
        LOG_ERROR("glTF <%s>: node %zu lists itself as a child", path.c_str(), i);
        return false;
      }
      if (parent[child] != -1) {
        LOG_ERROR("glTF <%s>: node %d has two parents (%d and %zu)", path.c_str(), child, parent[child], i);
        return false;
      }
      parent[child] = static_cast<int>(i);
    }
  }
  std::vector<int> stack;
  std::size_t reached = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (parent[i] == -1) {
      stack.push_back(static_cast<int>(i));
    }
  }
  while (!stack.empty()) {
    const int node = stack.back();
    stack.pop_back();
    ++reached;
    for (int child : model.nodes[node].children) {
      stack.push_back(child);
    }
  }
  if (reached != n) {
    LOG_ERROR("glTF <%s>: the node hierarchy has a cycle (%zu of %zu nodes under a root)", path.c_str(), reached,
              n);
    return false;
  }
  return true;
}

// Refuses (logged) JSON nested deeper than kGltfMaxJsonDepth.
bool json_depth_allowed(const std::string& path, std::string_view text) {
  std::string why;
  if (!json_depth_within(text, static_cast<int>(kGltfMaxJsonDepth), &why)) {
    LOG_ERROR("glTF <%s>: the JSON nesting (%s) is more than the %zu accepted; refused", path.c_str(), why.c_str(),
              kGltfMaxJsonDepth);
    return false;
  }
  return true;
}

// The file as the parser is to read it: the parser's JSON reader refuses the
// whole file for one string that is not UTF-8 (a name written by a tool that
// knows no encoding), so the JSON text's invalid sequences are read as U+FFFD,
// said once with their count. Returns whether anything was replaced; then
// `made` holds the file to parse: the text, or for a ".glb" the container
// rebuilt around the new JSON chunk (padded with blanks to a multiple of four
// bytes, the BIN chunk after it as it was). `json_at` and `json_length` place
// the JSON text in `bytes`; `length` is the container's checked length.
bool json_text_repaired(const std::string& path, const uint8_t* bytes, bool binary, std::size_t json_at,
                        std::size_t json_length, std::size_t length, std::string* made) {
  std::string text;
  const std::size_t replaced =
      utf8_valid_or_replaced(std::string_view(reinterpret_cast<const char*>(bytes) + json_at, json_length), &text);
  if (replaced == 0) return false;
  utf8_replacements_said(path, replaced);
  if (!binary) {
    *made = std::move(text);
    return true;
  }
  text.resize((text.size() + 3) / 4 * 4, ' ');
  const std::size_t rest = length - json_at - json_length;
  const uint64_t total = 20 + static_cast<uint64_t>(text.size()) + rest;
  const auto put_u32 = [made](uint64_t value) {
    for (int i = 0; i < 4; ++i) made->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  made->clear();
  made->reserve(static_cast<std::size_t>(total));
  made->append("glTF", 4);
  put_u32(2);
  put_u32(total);
  put_u32(text.size());
  put_u32(0x4E4F534Au);
  made->append(text);
  made->append(reinterpret_cast<const char*>(bytes) + json_at + json_length, rest);
  return true;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// "<major>.<minor>", both decimal numbers (the asset's version pattern).
bool parse_version(const std::string& text, uint64_t* major, uint64_t* minor) {
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size() || dot > 9 || text.size() - dot - 1 > 9) {
    return false;
  }
  uint64_t parts[2] = {0, 0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == dot) {
      continue;
    }
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    uint64_t& part = parts[i < dot ? 0 : 1];
    part = part * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  *major = parts[0];
  *minor = parts[1];
  return true;
}

// The importer reads glTF 2: any 2.x file (a later minor version only adds
// what a 2.0 reader may ignore), unless its minimum version asks for more
// than 2.0. glTF 1.0 files differ throughout (shaders, techniques, accessor
// layout) and would load as something else.
bool version_supported(const std::string& path, const tinygltf::Asset& asset) {
  uint64_t major = 0;
  uint64_t minor = 0;
  if (!parse_version(asset.version, &major, &minor)) {
    LOG_ERROR("glTF <%s>: asset version \"%s\" is not a version number; refused", path.c_str(), asset.version.c_str());
    return false;
  }
  if (major != 2) {
    LOG_ERROR("glTF <%s>: asset version %s is not glTF 2.x, the only version this importer reads; refused",
              path.c_str(), asset.version.c_str());
    return false;
  }
  if (!asset.minVersion.empty()) {
    if (!parse_version(asset.minVersion, &major, &minor) || major != 2 || minor != 0) {
      LOG_ERROR("glTF <%s>: asset minimum version \"%s\" asks for more than glTF 2.0; refused", path.c_str(),
                asset.minVersion.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

uint64_t gltf_planned_accessor_values(const tinygltf::Model& model) {
  uint64_t total = 0;
  for (const tinygltf::Mesh& mesh : model.meshes) {
    for (const tinygltf::Primitive& primitive : mesh.primitives) {
      for (const char* name : kGltfMeshAttributes) {
        auto it = primitive.attributes.find(name);
        if (it != primitive.attributes.end()) {
          total = saturating_add(total, gltf_accessor_read_values(model, it->second));
        }
      }
      if (primitive.indices >= 0) {
        total = saturating_add(total, gltf_accessor_read_values(model, primitive.indices));
      }
    }
  }
  for (const tinygltf::Skin& skin : model.skins) {
    if (skin.inverseBindMatrices >= 0) {
      total = saturating_add(total, gltf_accessor_read_values(model, skin.inverseBindMatrices));
    }
  }
  // Every channel reads its sampler's accessors again.
  for (const tinygltf::Animation& animation : model.animations) {
    for (const tinygltf::AnimationChannel& channel : animation.channels) {
      if (channel.sampler < 0 || static_cast<std::size_t>(channel.sampler) >= animation.samplers.size()) {
        continue;
      }
      const tinygltf::AnimationSampler& sampler = animation.samplers[channel.sampler];
      total = saturating_add(total, gltf_accessor_read_values(model, sampler.input));
      total = saturating_add(total, gltf_accessor_read_values(model, sampler.output));
    }
  }
  return total;
}

GltfFile::GltfFile() = default;
GltfFile::~GltfFile() = default;
GltfFile::GltfFile(GltfFile&&) noexcept = default;
GltfFile& GltfFile::operator=(GltfFile&&) noexcept = default;

bool gltf_file_parse(const std::string& path, const uint8_t* bytes, std::size_t size, GltfFile* out) {
  if (!out) {
    return false;
  }
  out->path = path;
  out->file_name = dataGetFileName(path);
  out->folder = model_folder_of(path);
  out->model.reset();
  if (!bytes || size == 0) {
    LOG_ERROR("glTF <%s>: the file is empty", path.c_str());
    return false;
  }
  if (size > 0xFFFFFFFFull) {
    LOG_ERROR("glTF <%s>: %zu bytes is more than a glTF file may hold", path.c_str(), size);
    return false;
  }

  LoadContext ctx{&out->path, &out->folder};
  tinygltf::TinyGLTF parser;
  parser.SetImageLoader(&keep_image_bytes, nullptr);
  parser.SetFsCallbacks({&reference_exists, &expand_reference, &read_reference, &refuse_write, &ctx});

  auto model = std::make_unique<tinygltf::Model>();
  std::string err;
  std::string warn;
  bool ok = false;
  const bool binary = size >= 4 && std::memcmp(bytes, "glTF", 4) == 0;
  std::string repaired;
  try {
    if (binary) {
      uint32_t length = glb_checked_length(path, bytes, size);
      if (length == 0 ||
          !json_depth_allowed(path, std::string_view(reinterpret_cast<const char*>(bytes) + 20, read_u32(bytes + 12)))) {
        return false;
      }
      if (json_text_repaired(path, bytes, true, 20, read_u32(bytes + 12), length, &repaired)) {
        if (repaired.size() > 0xFFFFFFFFull) {
          LOG_ERROR("glTF <%s>: %zu bytes is more than a glTF file may hold", path.c_str(), repaired.size());
          return false;
        }
        bytes = reinterpret_cast<const uint8_t*>(repaired.data());
        length = static_cast<uint32_t>(repaired.size());
      }
      ok = parser.LoadBinaryFromMemory(model.get(), &err, &warn, bytes, length, kFolderToken);
    } else {
      if (!json_depth_allowed(path, std::string_view(reinterpret_cast<const char*>(bytes), size))) {
        return false;
      }
      if (json_text_repaired(path, bytes, false, 0, size, size, &repaired)) {
        if (repaired.size() > 0xFFFFFFFFull) {
          LOG_ERROR("glTF <%s>: %zu bytes is more than a glTF file may hold", path.c_str(), repaired.size());
          return false;
        }
        bytes = reinterpret_cast<const uint8_t*>(repaired.data());
        size = repaired.size();
      }
      ok = parser.LoadASCIIFromString(model.get(), &err, &warn, reinterpret_cast<const char*>(bytes),
                                      static_cast<unsigned int>(size), kFolderToken);
    }
  } catch (const std::exception& e) {
    err += e.what();
    ok = false;
  } catch (...) {
    err += "unknown exception";
    ok = false;
  }
  if (!warn.empty()) {
    LOG_WARN("glTF <%s>: %s", path.c_str(), warn.c_str());
  }
  if (!ok) {
    LOG_ERROR("glTF <%s>: cannot be loaded: %s", path.c_str(), err.empty() ? "parse error" : err.c_str());
    return false;
  }
  if (!version_supported(path, model->asset)) {
    return false;
  }
  for (const std::string& extension : model->extensionsRequired) {
    if (extension == "KHR_draco_mesh_compression" || extension == "EXT_meshopt_compression") {
      LOG_ERROR("glTF <%s>: requires %s, compressed geometry this importer cannot decode", path.c_str(),
                extension.c_str());
      return false;
    }
    LOG_WARN("glTF <%s>: requires extension %s, which is ignored", path.c_str(), extension.c_str());
  }
  if (!hierarchy_valid(path, *model)) {
    return false;
  }
  const uint64_t planned = gltf_planned_accessor_values(*model);
  if (planned > kGltfMaxFileAccessorValues) {
    LOG_ERROR("glTF <%s>: its meshes, skins and animations would read %llu accessor values, more than the %llu "
              "one file may; refused",
              path.c_str(), static_cast<unsigned long long>(planned),
              static_cast<unsigned long long>(kGltfMaxFileAccessorValues));
    return false;
  }
  out->model = std::move(model);
  return true;
}

bool gltf_file_load(const std::string& path, GltfFile* out) {
  std::optional<FileData> file = dataLoadFile(path);
  if (!file) {
    if (out) {
      out->path = path;
      out->model.reset();
    }
    return false;
  }
  return gltf_file_parse(path, reinterpret_cast<const uint8_t*>(file->data()), file->size(), out);
}
