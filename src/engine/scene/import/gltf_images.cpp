/*
 * Turns an image index of a parsed glTF model into a resource name, a path on disk or decoded
 * pixels. The index goes through one bounds check that gives null for a missing model or image;
 * the naming functions then fall back to a placeholder, and the decoder logs and gives null. A
 * caller asks gltf_image_source_path first and hands the result to gltf_decode_image, which looks
 * at it only when the image is held neither in a buffer view nor in the model itself.
 */
#include "engine/scene/import/gltf_images.h"

#include <tiny_gltf.h>

#include <fmt/format.h>

#include "engine/api/image/image_files.h"
#include "engine/scene/import/gltf_accessor.h"
#include "engine/scene/import/gltf_file.h"
#include "engine/scene/import/model_reference.h"
#include "system/data.h"
#include "system/log.h"

namespace {

// Points into the model's own image array, so the result is good only while file.model lives and
// that array is not resized.
const tinygltf::Image* image_at(const GltfFile& file, uint32_t index) {
  if (!file.model || index >= file.model->images.size()) {
    return nullptr;
  }
  return &file.model->images[index];
}

CpuImagePtr decode_png_bytes(const GltfFile& file, uint32_t index, const uint8_t* bytes, std::size_t size,
                             const char* where) {
  DataFile* handle = dataFileOpenMemory(bytes, size);
  std::vector<std::string> messages;
  CpuImagePtr image = imgLoadTypePNG(handle, messages);
  // Closed before the result is looked at, so a failed decode releases the handle too.
  dataFileClose(handle);
  if (!image) {
    std::string reasons;
    for (const std::string& message : messages) {
      reasons += reasons.empty() ? message : "; " + message;
    }
    LOG_ERROR("glTF <%s>: image %u (%s) is not a readable PNG: %s", file.path.c_str(), index, where,
              reasons.c_str());
  }
  return image;
}

}  // namespace

std::string gltf_image_resource_name(const GltfFile& file, uint32_t image_index) {
  return file.file_name + "/" + gltf_image_name_suffix(file, image_index);
}

std::string gltf_image_name_suffix(const GltfFile& file, uint32_t image_index) {
  std::string name = "<unnamed>";
  if (const tinygltf::Image* image = image_at(file, image_index)) {
    if (!image->name.empty()) {
      name = image->name;
    } else if (!image->uri.empty()) {
      name = dataGetFileName(model_uri_decode(image->uri));
    }
  }
  return fmt::format("images/{0}/{1}", image_index, name);
}

std::string gltf_image_source_path(const GltfFile& file, uint32_t image_index) {
  const tinygltf::Image* image = image_at(file, image_index);
  if (!image || image->uri.empty()) {
    return {};
  }
  // Folders in the URI are dropped after decoding: "../textures/a%20b.png" is looked for as "a
  // b.png" beside the glTF file.
  const std::string file_name = dataGetFileName(model_uri_decode(image->uri));
  std::optional<std::string> resolved;
  // A URI ending in '/' leaves an empty name, and "." or ".." names a folder; `resolved` then
  // stays empty and takes the refusal below.
  if (!file_name.empty() && file_name != "." && file_name != "..") {
    resolved = model_reference_resolve(file.folder, file_name);
  }
  if (!resolved) {
    LOG_ERROR("glTF <%s>: image %u URI <%s> does not name a file inside the asset folder <%s>; refused",
              file.path.c_str(), image_index, image->uri.c_str(), dataBasePath().c_str());
    return {};
  }
  return *resolved;
}

CpuImagePtr gltf_decode_image(const GltfFile& file, uint32_t image_index, const std::string& path) {
  const tinygltf::Image* image = image_at(file, image_index);
  if (!image) {
    LOG_ERROR("glTF <%s>: image %u does not exist", file.path.c_str(), image_index);
    return nullptr;
  }
  // Tested before the embedded bytes: the parser's image callback stores nothing in image->image
  // for a buffer-view image.
  if (image->bufferView >= 0) {
    const uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::string error;
    if (!gltf_buffer_view_bytes(*file.model, image->bufferView, &bytes, &size, &error)) {
      LOG_ERROR("glTF <%s>: image %u refused: %s", file.path.c_str(), image_index, error.c_str());
      return nullptr;
    }
    return decode_png_bytes(file, image_index, bytes, size, "buffer view");
  }
  if (image->uri.empty()) {
    if (image->image.empty()) {
      LOG_ERROR("glTF <%s>: image %u has no data", file.path.c_str(), image_index);
      return nullptr;
    }
    return decode_png_bytes(file, image_index, image->image.data(), image->image.size(), "embedded");
  }
  if (path.empty()) {
    return nullptr;  // refused, and said, by gltf_image_source_path
  }
  DataStat status;
  if (!dataStat(path, &status) || status.is_directory) {
    LOG_ERROR("glTF <%s>: image %u file <%s> is missing", file.path.c_str(), image_index, path.c_str());
    return nullptr;
  }
  return GFXAPI::imgLoad(path);
}
