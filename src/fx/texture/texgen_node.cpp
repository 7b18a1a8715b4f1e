/*
 * Shared base of the texture generator nodes, with their size, upload and marker helpers. The
 * constructor creates the output texture and publishes it; Process only queues a request, and
 * Generate runs later when that request's callback is called. The texture and its publication must
 * change together: the publication is set up after the texture exists, pointed at the new one on
 * replacement, and released first on destruction.
 */
#include "fx/texture/texgen_node.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/api/gpu_profiler.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/node_types.h"
#include "engine/renderer/render_pass.h"
#include "system/label_name.h"
#include "system/log.h"
#include "system/render_size.h"

namespace {

int32_t clamp_size(const std::string& node_name, Cvar* c, const char* what) {
  if (!c) return 1;
  float v = c->value[0];
  if (!(v > 1.0f)) {
    v = 1.0f;  // also NaN
  } else if (v > static_cast<float>(kTexGenMaxSize)) {
    LOG_WARN("Texture generator <%s>: %s %g is above %d; %d is used", node_name.c_str(), what, v, kTexGenMaxSize,
             kTexGenMaxSize);
    v = static_cast<float>(kTexGenMaxSize);
  }
  c->value[0] = v;
  return static_cast<int32_t>(v);
}

}  // namespace

TexGenNode::TexGenNode(const TexGenClass& node_class, const std::string& node_name)
    : NodeFrame(node_type_find(node_class.type_key), node_name, node_class.params), cls(node_class) {
  const RenderSize size = render_size();
  // A class width or height of 0 means the current render size, decided separately for each, while
  // a positive one is fixed.
  output = texgen_texture_create(node_name, cls.width > 0 ? cls.width : size.width,
                                 cls.height > 0 ? cls.height : size.height, cls.image_type);
  texture_publication_init(&publication, this, cls.class_name, cls.pin_name, output, cls.pin_flags);
}

TexGenNode::~TexGenNode() {
  // Released before the texture, so the published record does not outlive what it points to.
  texture_publication_release(&publication);
  txtRelease(output);
  output = nullptr;
}

void TexGenNode::Process(RenderPassRequestList* requests, Timestep) {
  FunctionPassRequest request;
  const DeferredFrame* frame = requests->frame;
  // Captures the node and the frame pointer, so both must live until the requests have run. The
  // timestep is the one passed to the callback, not the one given to Process.
  request.callback = [this, frame](Camera*, Timestep timestep) { Generate(frame, timestep); };
  request.owner = this;
  requests->functions.push_back(std::move(request));
}

void TexGenNode::RepublishOutputs() { texture_publication_rename(&publication, name); }

void TexGenNode::replace_output(int32_t width, int32_t height, int32_t image_type) {
  txtRelease(output);
  output = texgen_texture_create(name, width, height, image_type);
  // Set before the announcement, so consumers that react to it find the new texture in the record.
  texture_publication_set_texture(&publication, output);
  // Processors size their outputs after this texture, and a user that took the
  // old texture from the record must not keep it.
  texture_publication_announce(&publication);
}

Texture* texgen_texture_create(const std::string& node_name, int32_t width, int32_t height, int32_t image_type) {
  Texture* texture = txtCreate(fmt::format("{0}:Output", node_name), kTextureKind2D, width, height, image_type);
  // Cleared to zero so that a read before the first Generate does not see undefined contents.
  if (texture && texture->id != 0) texture_clear_color_now(texture, VkClearColorValue{});
  return texture;
}

TexGenSize texgen_size_from_params(const std::string& node_name, Cvar* width, Cvar* height) {
  return {clamp_size(node_name, width, "width"), clamp_size(node_name, height, "height")};
}

void texgen_upload(Texture* texture, const CpuImage& image) {
  if (!texture || texture->id == 0 || !image.pixels || image.width == 0 || image.height == 0) return;
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * image.bytes_per_pixel();
  // Rows per upload, chosen to stay below the ring's limit. If the limit were 1000 bytes and a row
  // 300, this would be 999 / 300 = 3 rows. A row too big for the limit still goes alone, because a
  // band of 0 would keep the loop from advancing.
  const auto band = static_cast<uint32_t>(
      std::max<std::size_t>(1, (kTextureRingUploadLimit - 1) / std::max<std::size_t>(row_bytes, 1)));
  GpuRecording rec = grdRecordingBegin();
  if (rec.cmd == VK_NULL_HANDLE) return;
  for (uint32_t row = 0; row < image.height; row += band) {
    // The last band takes what is left: 10 rows in bands of 4 go up as 4, 4 and 2.
    const uint32_t rows = std::min(band, image.height - row);
    // Leaves the loop instead of returning, so the recording opened above is still ended.
    if (!texture_upload(rec, texture->id, 0, 0, row, image.width, rows, image)) break;
  }
  grdRecordingEnd(rec);
}

// Opens a debug marker that the destructor closes, so a local object covers every early return of
// the function that holds it.
TexGenMarker::TexGenMarker(const std::string& node_name) {
  debug_marker_begin_now(fmt::format("{0}:Generate", label_name(node_name)));
}
TexGenMarker::~TexGenMarker() { debug_marker_end_now(); }

std::string texgen_scope_name(const TexGenNode& node) {
  return fmt::format("{0}:{1}", node.cls.class_name, label_name(node.name));
}
