/*
 * Turns maps from names to buffers or textures into descriptor writes for the pipeline current on
 * a render context. A binding call gets valid sets through ready_for_binding, looks names up in
 * the pipeline's reflection, gathers writes in a scratch batch and sends them in one update. A
 * name is written in full or not at all, and names the program does not declare are skipped.
 * Images go through commit_images, which also revisits earlier descriptors of the same sets,
 * because a texture is kept in a single layout. Constant-ring shortfalls are gathered over the
 * frame and reported by binding_frame_end.
 */
#include "engine/api/binding.h"

// Vulkan structures are written as {sType}: the other members are zero on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/api/image/image_type.h"
#include "engine/api/image_format.h"
#include "engine/api/sampler.h"
#include "engine/api/standard_textures.h"
#include "engine/api/texture.h"
#include "engine/shaders/program.h"
#include "system/log.h"
#include "system/mathlib.h"
#include "system/process_state.h"
#include "system/strings.h"
#include "system/vulkan/VulkanDevice.h"

namespace {

constexpr VkAccessFlags kGeneralAccess = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

constexpr const std::array<const char*, 8>& kStandardNames = kStandardTextureNames;
// Matched by index to kStandardNames and to BindingState::sources, so the order has to change in
// all of them together. Index 5, the one kBlueNoiseIndex picks out, gets the nearest-filtering
// repeat sampler.
constexpr std::array<int32_t, 8> kStandardSamplers = {kSamplerLinearRepeat, kSamplerLinearRepeat, kSamplerLinearClamp,
                                                      kSamplerLinearClamp,  kSamplerLinearClamp,  kSamplerNearestRepeat,
                                                      kSamplerLinearClamp,  kSamplerLinearClamp};
constexpr int kBlueNoiseIndex = 5;

// What a frame could not bind for want of room in its constant ring: the
// bindings refused and the draws and dispatches left out for them, by name.
struct RingShortfall {
  uint64_t bindings = 0;
  // These names let binding_ring_note_left_out tell a draw lost to the full ring from one that
  // lacks a binding for another cause.
  std::set<std::string> names;
  uint64_t commands = 0;
  std::set<std::string> programs;
};

// Kept across calls and frames. standard_map is reused as it stands only while both flags hold:
// standard_texture_source_set drops standard_built, and an incomplete map is rebuilt at each bind
// so that a texture which has come to exist replaces its fallback.
struct BindingState {
  std::array<StandardTextureSource, 8> sources{};
  TextureBindingMap standard_map;
  bool standard_built = false;
  bool standard_complete = false;  // every entry is its own texture, none a fallback
  std::set<std::string> reported;
  std::map<VkFormat, bool> linear_filtering;  // per format: the device filters it linearly
  RingShortfall ring_frame;                   // this frame's
  RingShortfall ring_full;                    // the totals since the ring became full
  uint64_t ring_full_frames = 0;              // the frames it has been full (0: it has room)
};

BindingState& state() { return process_state<BindingState>(); }

// The key decides what counts as the same failure. Callers put names, and often ids or figures,
// into it, so a binding that fails the same way every frame is logged once, while one that fails
// with another texture or size is logged again.
void report_once(const std::string& key, const std::string& message) {
  if (state().reported.insert(key).second) {
    LOG_ERROR("%s", message.c_str());
  }
}

// One image descriptor to write.
struct ImageItem {
  // Points into the pipeline's reflection table, so an item is good only while that table stays in
  // place; items live for one binding call.
  const ReflectedBinding* rb = nullptr;
  uint32_t element = 0;
  int32_t texture_id = 0;
  TextureGpuRecord* record = nullptr;
  VkSampler sampler = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  // At first the layout this use asks for; commit_images replaces it with the one settled for the
  // whole texture.
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  bool storage = false;
};

// Scratch of one binding call, reused from call to call so that binding allocates
// nothing in the steady state. Calls nest (a fresh group of sets binds the standard
// textures from inside a binding call), so each level has its own.
struct ImageBatch {
  std::vector<ImageItem> items;
  std::vector<const std::string*> names;  // names that join the bound-name set
  std::vector<VkWriteDescriptorSet> writes;
  std::vector<VkDescriptorImageInfo> image_infos;
  std::vector<VkDescriptorBufferInfo> buffer_infos;
  std::vector<VkImageMemoryBarrier> barriers;
  // Indices into the context's list of bound images, not into items.
  std::vector<std::size_t> rewrite;
  std::vector<int32_t> written;
  // Textures that this call binds as storage images under some name. Their sampled uses in the
  // same call ask for GENERAL from the start.
  std::vector<int32_t> storage_ids;
  void clear() {
    items.clear();
    names.clear();
    writes.clear();
    image_infos.clear();
    buffer_infos.clear();
    barriers.clear();
    rewrite.clear();
    written.clear();
    storage_ids.clear();
  }
};

// Hands out the batch of the current nesting depth and gives it back when the scope ends. Pool and
// depth are plain statics, so two threads must not hold scopes at once. Copying is off because a
// copy would lower the depth a second time.
class ScratchScope {
 public:
  ScratchScope() {
    auto& pool = pool_();
    // Batches sit behind unique_ptr so that growing the pool for an inner call does not move the
    // batch an outer call still refers to.
    if (depth_() == pool.size()) pool.push_back(std::make_unique<ImageBatch>());
    batch_ = pool[depth_()++].get();
    // Clearing keeps the vectors' capacity, which is what spares the next call its allocations.
    batch_->clear();
  }
  ~ScratchScope() { --depth_(); }
  ScratchScope(const ScratchScope&) = delete;
  ScratchScope& operator=(const ScratchScope&) = delete;
  ImageBatch& operator*() { return *batch_; }

 private:
  static std::vector<std::unique_ptr<ImageBatch>>& pool_() {
    static std::vector<std::unique_ptr<ImageBatch>> pool;
    return pool;
  }
  static std::size_t& depth_() {
    static std::size_t depth = 0;
    return depth;
  }
  ImageBatch* batch_ = nullptr;
};

bool contains(const std::vector<int32_t>& list, int32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The sampler of a type for a texture of the format: a linear-filtering sampler
// (without depth compare) becomes its nearest-filtering counterpart when the device
// cannot filter the format linearly (depth formats on some devices), logged once
// per format.
VkSampler sampler_for(int32_t type, VkFormat format) {
  // Indexed by sampler type. An entry equal to its own index means there is nothing to replace,
  // and such types skip the format question below.
  static constexpr int32_t kNearest[kSamplerTypeCount] = {
      kSamplerNearestClamp,  kSamplerNearestRepeat,     kSamplerNearestRepeat,     kSamplerNearestClamp,
      kSamplerNearestClamp,  kSamplerNearestClamp,      kSamplerNearestRepeat,     kSamplerNearestMipsBorder,
      kSamplerNearestMipsBorder, kSamplerDepthCompare, kSamplerNearestMipsBorder, kSamplerNearestMipsBorder};
  if (type < 0 || type >= kSamplerTypeCount || kNearest[type] == type) {
    return grdGetVkSampler(type);
  }
  std::map<VkFormat, bool>& linear_ok = state().linear_filtering;
  auto it = linear_ok.find(format);
  if (it == linear_ok.end()) {
    VkFormatProperties props{};
    // The answer is kept per format, so binding does not ask the driver on every call.
    vkGetPhysicalDeviceFormatProperties(GFXAPI::GetDeviceContext().physical_device, format, &props);
    const bool ok = (props.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
    it = linear_ok.emplace(format, ok).first;
    if (!ok) {
      LOG_WARN("The device cannot filter format %d linearly: it is sampled with nearest filtering",
               static_cast<int>(format));
    }
  }
  return grdGetVkSampler(it->second ? type : kNearest[type]);
}

bool is_image_type(int32_t descriptor_type) {
  return descriptor_type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER ||
         descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
}

// The read-only layout needs no more than shader reads. The other layout used here is GENERAL, in
// which storage writes can happen, so it gets memory read and write.
VkAccessFlags access_for(VkImageLayout layout) {
  return layout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL ? static_cast<VkAccessFlags>(VK_ACCESS_SHADER_READ_BIT)
                                                           : kGeneralAccess;
}

// The fallback that stands in for a missing element next to textures like `like`.
int32_t fallback_kind_like(const TextureGpuRecord* like) {
  if (!like) return kFallbackWhite2D;
  // The order matters. Depth is asked before the shape, so a depth cube or array also gets the
  // depth fallback. Cube is asked before the layer count, because a Vulkan cube has six layers and
  // could be taken for an array.
  if (texture_format_is_depth(like->format)) return kFallbackDepth;
  if (like->is_3d) return kFallbackWhite3D;
  if (like->cube) return kFallbackWhiteCube;
  if (like->layer_count > 1) return kFallbackWhiteArray;
  return kFallbackWhite2D;
}

// Adds the item of a sampled element filled by a fallback texture.
bool add_fallback_item(RenderContext* ctx, ImageBatch& batch, const ReflectedBinding* rb, uint32_t element,
                       int32_t kind, int32_t sampler_type) {
  Texture* fallback = texture_fallback(ctx, kind);
  TextureGpuRecord* record = fallback ? texture_record_find(fallback->id) : nullptr;
  if (!record) {
    return false;
  }
  const TextureViewKey key{0, record->mip_count, -1, 0};
  ImageItem item;
  item.rb = rb;
  item.element = element;
  item.texture_id = fallback->id;
  item.record = record;
  item.sampler = sampler_for(sampler_type, record->format);
  item.view = texture_view_get(fallback->id, &key);
  item.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  // Checked before the push, so a failure leaves the batch as it was.
  if (item.view == VK_NULL_HANDLE) {
    return false;
  }
  batch.items.push_back(item);
  return true;
}

// Settles one layout per texture over this batch and the descriptors already in the
// sets, moves the textures, writes everything in one update, and remembers the images.
void commit_images(RenderContext* ctx, ImageBatch& batch) {
  std::vector<BoundImage>& bound = ctx->descriptors.images;
  auto& writes = batch.writes;
  auto& infos = batch.image_infos;
  writes.clear();
  infos.clear();

  // One layout per texture: the one all its descriptors agree on, else GENERAL.
  auto settle = [&](int32_t id, VkImageLayout wanted) {
    // Example: texture 7 was bound earlier for sampling and now comes as a storage image. The new
    // item wants GENERAL, the earlier descriptor holds the read-only layout, they disagree, and
    // GENERAL wins. It then stays GENERAL for these sets, since a later sampled use disagrees with
    // the descriptors already there.
    VkImageLayout result = wanted;
    for (const ImageItem& other : batch.items) {
      if (other.texture_id == id && other.layout != wanted) result = VK_IMAGE_LAYOUT_GENERAL;
    }
    for (const BoundImage& other : bound) {
      if (other.texture_id == id && other.layout != wanted) result = VK_IMAGE_LAYOUT_GENERAL;
    }
    return result;
  };
  for (ImageItem& item : batch.items) {
    item.layout = settle(item.texture_id, item.layout);
  }
  // Earlier descriptors of a texture whose layout changed are written again.
  auto& rewrite = batch.rewrite;
  rewrite.clear();
  for (std::size_t i = 0; i < bound.size(); ++i) {
    for (const ImageItem& item : batch.items) {
      if (item.texture_id == bound[i].texture_id && item.layout != bound[i].layout) {
        // The list is updated together with the descriptor, so the next call settles against the
        // real layout. The break takes each descriptor once, even when several items share its
        // texture.
        bound[i].layout = item.layout;
        rewrite.push_back(i);
        break;
      }
    }
  }

  auto& barriers = batch.barriers;
  barriers.clear();
  // This has to follow the settling above: several items of one texture now ask for the same
  // layout instead of undoing each other's move.
  for (const ImageItem& item : batch.items) {
    image_barrier_add(barriers, item.record, item.layout, access_for(item.layout));
  }
  render_context_record_image_barriers(ctx, barriers);

  // infos and writes grow in step here and in the loop after: entry i of one belongs to entry i of
  // the other.
  for (const ImageItem& item : batch.items) {
    infos.push_back({item.sampler, item.view, item.layout});
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = ctx->descriptors.sets[static_cast<std::size_t>(item.rb->set)];
    w.dstBinding = static_cast<uint32_t>(item.rb->binding);
    w.dstArrayElement = item.element;
    w.descriptorCount = 1;
    w.descriptorType = static_cast<VkDescriptorType>(item.rb->descriptor_type);
    writes.push_back(w);
    BoundImage b;
    b.texture_id = item.texture_id;
    b.set = w.dstSet;
    b.binding = w.dstBinding;
    b.element = w.dstArrayElement;
    b.type = w.descriptorType;
    b.sampler = item.sampler;
    b.view = item.view;
    b.layout = item.layout;
    // Remembered so that a later call on the same sets can see this layout and, if it has to
    // change, write the descriptor again from these fields alone.
    bound.push_back(b);
  }
  // Indices still hold although bound has grown in the loop above; pointers into it might not.
  for (std::size_t i : rewrite) {
    const BoundImage& b = bound[i];
    infos.push_back({b.sampler, b.view, b.layout});
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = b.set;
    w.dstBinding = b.binding;
    w.dstArrayElement = b.element;
    w.descriptorCount = 1;
    w.descriptorType = b.type;
    writes.push_back(w);
  }
  // The addresses are taken only now, because each push_back could have moved infos.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    writes[i].pImageInfo = &infos[i];
  }
  if (!writes.empty()) {
    vkUpdateDescriptorSets(GFXAPI::GetDeviceContext().vk_device(), static_cast<uint32_t>(writes.size()),
                           writes.data(), 0, nullptr);
  }
  // Both sets keep the addresses of the pipeline's own key strings, not copies. descriptors.names
  // belongs to the current sets and is emptied with them in binding_fresh_sets, which leaves
  // bound_names alone.
  for (const std::string* name : batch.names) {
    ctx->bound_names.insert(name);
    ctx->descriptors.names.insert(name);
  }
}

// The gate of the binding calls. Besides checking the context it replaces stale sets, and so may
// bind the standard textures as a side effect. After a failed allocation it stays false until the
// sets are marked stale again, which turns binding into a no-op.
bool ready_for_binding(RenderContext* ctx) {
  if (!ctx || !ctx->active || !ctx->pipeline) {
    return false;
  }
  if (ctx->kind != kRenderContextGraphics && ctx->kind != kRenderContextCompute) {
    return false;  // a plain recording declares nothing
  }
  binding_fresh_sets(ctx);
  return ctx->descriptors.valid != 0;
}

// The record's reflection entry of a name: its own key string (what the bound-name
// sets hold) and the bindings; null when the program does not declare the name.
using ReflectedEntry = std::pair<const std::string, std::vector<ReflectedBinding>>;
const ReflectedEntry* reflected(const RenderContext* ctx, const std::string& name) {
  const auto& table = ctx->pipeline->bindings_by_name;
  auto it = table.find(name);
  return it == table.end() ? nullptr : &*it;
}

// The items of one texture-map entry; false (logged, nothing added) when the name
// cannot be written in full.
bool texture_entry_items(RenderContext* ctx, const std::string& name, const BindingDescriptor& desc,
                         const std::vector<ReflectedBinding>& records, ImageBatch& batch) {
  // Items from here on belong to this name; a failure cuts the batch back to this mark, whatever
  // number of bindings and elements had been added.
  const std::size_t mark = batch.items.size();
  auto fail = [&](const std::string& message) {
    report_once(fmt::format("{0}|{1}", name, message), message);
    batch.items.resize(mark);
    return false;
  };
  // Without the matching flag the descriptor's own sampler_type or array_layer is ignored: nearest
  // clamp is used, and -1 stands for no single layer.
  const int32_t sampler_type = (desc.flags & kBindingUseSampler) ? desc.sampler_type : kSamplerNearestClamp;
  const int32_t layer = (desc.flags & kBindingUseLayer) ? desc.array_layer : -1;
  for (const ReflectedBinding& rb : records) {
    if (!is_image_type(rb.descriptor_type)) {
      return fail(fmt::format("Binding {0}: the shader declares a buffer block, a texture was given", name));
    }
    const bool storage = rb.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    // A reflected count of 0 or less is taken as a single element.
    const std::size_t count = static_cast<std::size_t>(std::max(1, rb.count));
    if (desc.textures.empty()) {
      return fail(fmt::format("Binding {0}: no texture given", name));
    }
    if (desc.textures.size() > count) {
      return fail(fmt::format("Binding {0}: {1} textures for an array of {2}", name, desc.textures.size(), count));
    }
    // Sampled arrays may be given in part, because fallbacks fill the rest. Storage arrays may
    // not: add_fallback_item makes sampled items only.
    if (storage && desc.textures.size() < count) {
      return fail(fmt::format("Binding {0}: {1} storage images for an array of {2}; every element must be given",
                              name, desc.textures.size(), count));
    }
    // The first texture given decides which kind of fallback fills the remaining elements of this
    // binding.
    TextureGpuRecord* first = nullptr;
    for (std::size_t k = 0; k < desc.textures.size(); ++k) {
      const BindingTexture& t = desc.textures[k];
      TextureGpuRecord* record = texture_record_find(t.texture_id);
      if (!record || record->image == VK_NULL_HANDLE) {
        return fail(fmt::format("Binding {0}: texture {1} has no image", name, t.texture_id));
      }
      if (!first) first = record;
      // A storage image is accessed in the format the shader declares, so the texture must have
      // that very format. Without a reflected image type above 0 there is nothing to compare and
      // the check is passed over.
      if (storage && rb.image_type > 0 && static_cast<VkFormat>(image_type_vk_format(rb.image_type)) != record->format) {
        batch.items.resize(mark);
        LOG_ERROR("Binding %s (binding format %s) doesn't match format specified in the shader", name.c_str(),
                  image_type_shader_format_name(rb.image_type));
        return false;
      }
      // The key reads first mip, mip count, layer, flags. For a texture of 5 mips, a sampled mip
      // of -1 gives mips 0 to 4 and a sampled mip of 2 gives that one alone. A storage view has
      // exactly one mip, with -1 read as mip 0.
      TextureViewKey key;
      if (storage) {
        key = {std::max(0, t.mip), 1, layer, kViewStorage};
      } else if (t.mip < 0) {
        key = {0, record->mip_count, layer, 0};
      } else {
        key = {t.mip, 1, layer, 0};
      }
      ImageItem item;
      item.rb = &rb;
      item.element = static_cast<uint32_t>(k);
      item.texture_id = t.texture_id;
      item.record = record;
      item.sampler = sampler_for(sampler_type, record->format);
      item.storage = storage;
      item.view = texture_view_get(t.texture_id, &key);
      if (item.view == VK_NULL_HANDLE) {
        return fail(fmt::format("Binding {0}: no view of texture <{1}> (mip {2}, layer {3})", name, record->name,
                                t.mip, layer));
      }
      item.layout = storage || contains(batch.storage_ids, t.texture_id) ? VK_IMAGE_LAYOUT_GENERAL
                                                               : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      batch.items.push_back(item);
    }
    // Two textures for an array of four leave elements 2 and 3 to this loop, so no element of the
    // array stays unwritten.
    for (std::size_t k = desc.textures.size(); k < count; ++k) {
      if (!add_fallback_item(ctx, batch, &rb, static_cast<uint32_t>(k), fallback_kind_like(first), sampler_type)) {
        return fail(fmt::format("Binding {0}: no fallback texture for element {1}", name, k));
      }
    }
  }
  return true;
}

// Asks each source for its texture id and builds the entry to bind under each standard name. It
// runs at every bind until each name has a texture with an image, so sources are called repeatedly
// while one is missing.
void build_standard_map() {
  BindingState& s = state();
  s.standard_map.clear();
  s.standard_complete = true;
  for (std::size_t i = 0; i < kStandardNames.size(); ++i) {
    int32_t id = s.sources[i] ? s.sources[i]() : 0;
    BindingDescriptor desc;
    desc.flags = kBindingUseSampler;
    desc.sampler_type = kStandardSamplers[i];
    const TextureGpuRecord* record = id ? texture_record_find(id) : nullptr;
    if (!record || record->image == VK_NULL_HANDLE) {
      // Stands in until the texture exists: plain white of the right kind.
      id = 0;
      s.standard_complete = false;
    }
    desc.image_type = record ? record->image_type : IMAGE_TYPE_RGBA8;
    // Id 0 marks the entry for bind_standard_textures, which puts a fallback there. The entry at
    // kBlueNoiseIndex shows all its mips, the others mip 0 alone.
    desc.textures.push_back({id, static_cast<int>(i) == kBlueNoiseIndex ? -1 : 0});
    s.standard_map[kStandardNames[i]] = std::move(desc);
  }
  s.standard_built = true;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Map values

BufferBinding buffer_binding_inline(const void* data, uint32_t size) {
  // Only the pointer is kept, so the bytes must stay alive until BindBuffers has passed them to
  // const_ring_write.
  BufferBinding b;
  b.kind = 0;
  b.data = data;
  b.size = size;
  return b;
}

BufferBinding buffer_binding_whole(GpuBuffer* buffer) {
  BufferBinding b;
  b.kind = 1;
  b.buffer = buffer;
  // The size is cut to 32 bits: a 5 GiB buffer is described over its first 4 GiB less one byte. A
  // null buffer gives size 0 and is refused in BindBuffers for having no GPU side.
  b.size = buffer ? static_cast<uint32_t>(std::min<uint64_t>(buffer->size, 0xFFFFFFFFu)) : 0;
  b.offset = 0;
  return b;
}

// With flags at 0, texture_entry_items ignores the sampler and layer fields. The texture list is
// empty, and an entry bound in that state is refused.
void binding_descriptor_clear(BindingDescriptor* d) {
  if (!d) return;
  *d = BindingDescriptor{};
  d->image_type = -1;
  d->flags = 0;
  d->array_layer = -1;
  d->sampler_type = 0;
}

// Mip -1 gives a sampled binding all mips. A null texture leaves the list empty, which binding
// reports as no texture given.
void binding_descriptor_init(BindingDescriptor* d, const Texture* texture, int32_t sampler_type) {
  if (!d) return;
  binding_descriptor_clear(d);
  d->flags = kBindingUseSampler;
  d->sampler_type = sampler_type;
  if (texture) {
    d->image_type = texture->image_type;
    d->textures.push_back({texture->id, -1});
  }
}

// Differs from binding_descriptor_init in the mip alone: a sampled binding sees mip 0 and nothing
// below it.
void binding_descriptor_init_mip0(BindingDescriptor* d, const Texture* texture, int32_t /*unused*/,
                                  int32_t sampler_type) {
  if (!d) return;
  binding_descriptor_clear(d);
  d->flags = kBindingUseSampler;
  d->sampler_type = sampler_type;
  if (texture) {
    d->image_type = texture->image_type;
    d->textures.push_back({texture->id, 0});
  }
}

// Sets no sampler flag, so a sampled binding falls back to nearest clamp. For a storage image,
// level is the mip that gets bound.
void binding_descriptor_init_level(BindingDescriptor* d, const Texture* texture, int32_t level) {
  if (!d) return;
  binding_descriptor_clear(d);
  if (texture) {
    d->image_type = texture->image_type;
    d->textures.push_back({texture->id, level});
  }
}

void binding_descriptor_free(BindingDescriptor* d) {
  if (d) {
    d->textures.clear();
    // clear keeps the capacity; this asks for the memory itself to be given back.
    d->textures.shrink_to_fit();
  }
}

// ---------------------------------------------------------------------------------
// Sets

void binding_fresh_sets(RenderContext* ctx) {
  if (!ctx || !ctx->active || !ctx->pipeline || !ctx->descriptors.stale) {
    return;
  }
  // Cleared before anything else, because bind_standard_textures below comes back here through
  // BindTextures and ready_for_binding; with the flag still up it would allocate sets again
  // without end.
  ctx->descriptors.stale = 0;
  // Both lists describe the sets being replaced. Left in place, they would make commit_images
  // settle layouts against old descriptors and write into the old sets.
  ctx->descriptors.names.clear();
  ctx->descriptors.images.clear();
  ctx->descriptors.valid = descriptor_sets_allocate(ctx) ? 1 : 0;
  if (ctx->descriptors.valid && ctx->descriptors.uses_standard) {
    bind_standard_textures(ctx);
  }
}

// ---------------------------------------------------------------------------------
// Buffers

void BindBuffers(RenderContext* ctx, const BindingMap* map) {
  if (!map || !ready_for_binding(ctx)) {
    return;
  }
  const DeviceContext& dc = GFXAPI::GetDeviceContext();
  // Without a device the limits are unknown, and the alignment and range checks below let
  // everything through.
  const VkPhysicalDeviceLimits* limits = dc.device ? &dc.device->properties.limits : nullptr;
  ScratchScope scope;
  ImageBatch& scratch = *scope;
  auto& writes = scratch.writes;
  auto& infos = scratch.buffer_infos;
  auto& written = scratch.written;
  auto& names = scratch.names;

  for (const auto& [name, b] : *map) {
    const ReflectedEntry* entry = reflected(ctx, name);
    if (!entry) {
      continue;
    }
    const std::vector<ReflectedBinding>* records = &entry->second;
    // One name can have several reflected bindings. If one of them is refused, the writes gathered
    // for the others are cut back to these marks, and the loop goes on with the next name.
    const std::size_t mark = writes.size();
    const std::size_t mark_written = written.size();
    bool ok = true;
    auto fail = [&, &name = name](const std::string& message) {
      report_once(fmt::format("{0}|{1}", name, message), message);
      ok = false;
    };
    for (const ReflectedBinding& rb : *records) {
      const auto type = static_cast<VkDescriptorType>(rb.descriptor_type);
      const bool storage = type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      if (is_image_type(rb.descriptor_type)) {
        fail(fmt::format("Binding {0}: the shader declares an image, a buffer was given", name));
        break;
      }
      VkDescriptorBufferInfo info{};
      if (b.kind == 1) {
        const GpuBufferRecord* record = b.buffer ? gpu_buffer_record(b.buffer->id) : nullptr;
        if (!record || record->buffer == VK_NULL_HANDLE) {
          fail(fmt::format("Binding {0}: the buffer has no GPU side", name));
          break;
        }
        // Size 0 means the rest of the buffer: offset 256 into 1024 bytes gives 768. An offset at
        // or past the end leaves 0, which the range check below refuses.
        const uint64_t size = b.size ? b.size : (b.offset < record->size ? record->size - b.offset : 0);
        // Vulkan has separate limits for storage and uniform buffers. With an alignment of 64,
        // offset 128 passes and offset 96 is refused.
        const uint64_t alignment = !limits ? 1
                                   : storage ? limits->minStorageBufferOffsetAlignment
                                             : limits->minUniformBufferOffsetAlignment;
        const uint64_t max_range = !limits ? UINT64_MAX
                                   : storage ? limits->maxStorageBufferRange
                                             : limits->maxUniformBufferRange;
        const VkBufferUsageFlags usage =
            storage ? VK_BUFFER_USAGE_STORAGE_BUFFER_BIT : VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
        if (size == 0 || b.offset + size > record->size) {
          fail(fmt::format("Binding {0}: range [{1}, {2}) outside buffer <{3}> of {4} bytes", name, b.offset,
                           b.offset + size, record->name.str(), record->size));
          break;
        }
        if (alignment > 1 && b.offset % alignment != 0) {
          fail(fmt::format("Binding {0}: offset {1} into <{2}> is not a multiple of {3}", name, b.offset,
                           record->name.str(), alignment));
          break;
        }
        if (size > max_range) {
          fail(fmt::format("Binding {0}: {1} bytes of <{2}> exceed the device's range of {3} for this kind", name, size,
                           record->name.str(), max_range));
          break;
        }
        // A VkBuffer can be bound only in the ways it was created for, so the usage flag of this
        // kind must be among the record's.
        if (!(record->usage & usage)) {
          fail(fmt::format("Binding {0}: buffer <{1}> cannot be bound as a {2} buffer", name, record->name.str(),
                           storage ? "storage" : "uniform"));
          break;
        }
        // The descriptor wants an offset into the VkBuffer, so the record's own start is added: a
        // record at 4096 bound at offset 256 gives 4352.
        info = {record->buffer, record->offset + b.offset, size};
        // Blocks the shader only reads stay out of the list, so they cause no barrier later.
        if (storage && !rb.read_only) {
          written.push_back(record->id);
        }
      } else {
        // Inline bytes go into the constant ring, which this call uses for uniform blocks only; a
        // storage block needs a buffer of its own.
        if (storage) {
          LOG_WARN("%s is of type BUFFER but the binding was temp-allocated memory", name.c_str());
          ok = false;
          break;
        }
        if (!b.data || b.size == 0) {
          fail(fmt::format("Binding {0}: inline data without bytes", name));
          break;
        }
        // Room in the ring is asked for once per reflected binding, so a name declared twice takes
        // it twice.
        const BufferBinding range = const_ring_write(b.data, b.size);
        const GpuBufferRecord* ring = range.kind == 1 && range.buffer ? gpu_buffer_record(range.buffer->id) : nullptr;
        if (!ring) {
          // Counted for the frame's one line (binding_frame_end), not said per binding.
          RingShortfall& shortfall = state().ring_frame;
          ++shortfall.bindings;
          shortfall.names.insert(name);
          ok = false;
          break;
        }
        info = {ring->buffer, range.offset, b.size};
      }
      VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      w.dstSet = ctx->descriptors.sets[static_cast<std::size_t>(rb.set)];
      w.dstBinding = static_cast<uint32_t>(rb.binding);
      w.dstArrayElement = 0;
      w.descriptorCount = 1;
      w.descriptorType = type;
      writes.push_back(w);
      infos.push_back(info);
    }
    if (!ok) {
      writes.resize(mark);
      infos.resize(mark);
      written.resize(mark_written);
      continue;
    }
    names.push_back(&entry->first);
  }
  // As in commit_images, addresses are taken once infos has stopped growing and the refused names
  // are cut out.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    writes[i].pBufferInfo = &infos[i];
  }
  if (!writes.empty()) {
    vkUpdateDescriptorSets(GFXAPI::GetDeviceContext().vk_device(), static_cast<uint32_t>(writes.size()),
                           writes.data(), 0, nullptr);
  }
  for (const std::string* name : names) {
    ctx->bound_names.insert(name);
    ctx->descriptors.names.insert(name);
  }
  // render_context_barrier_written and its buffer half take these ids later and make a barrier for
  // each that still has a buffer.
  ctx->written_buffers.insert(written.begin(), written.end());
}

// ---------------------------------------------------------------------------------
// Textures

void BindTextures(RenderContext* ctx, const TextureBindingMap* map) {
  if (!map || !ready_for_binding(ctx)) {
    return;
  }
  struct Entry {
    const std::string* name;
    const BindingDescriptor* desc;
    const std::vector<ReflectedBinding>* records;
  };
  ScratchScope scope;
  ImageBatch& batch = *scope;
  // Few names per call: a small array, spilling to the heap only for long maps.
  Entry inline_entries[16];
  std::vector<Entry> spill;
  std::size_t count = 0;
  auto add_entry = [&](const Entry& e) {
    if (count < std::size(inline_entries)) {
      inline_entries[count] = e;
    } else {
      // At the 17th name the 16 entries so far are copied over first, so that the entries end up
      // as one contiguous run in map order.
      if (spill.empty()) spill.assign(inline_entries, inline_entries + count);
      spill.push_back(e);
    }
    ++count;
  };
  for (const auto& [name, desc] : *map) {
    const ReflectedEntry* entry = reflected(ctx, name);
    if (!entry) {
      continue;
    }
    const std::vector<ReflectedBinding>* records = &entry->second;
    add_entry({&entry->first, &desc, records});
    // Storage uses are collected for the whole map before any item is made, so a sampled use of
    // the same texture asks for GENERAL whatever the order of names. Ids of a name refused later
    // stay in the list, which costs no more than a GENERAL layout.
    for (const ReflectedBinding& rb : *records) {
      if (rb.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) {
        for (const BindingTexture& t : desc.textures) batch.storage_ids.push_back(t.texture_id);
      }
    }
  }
  if (count == 0) {
    return;
  }
  // Chosen after the last add_entry, since spill may move while it grows.
  const Entry* entries = spill.empty() ? inline_entries : spill.data();
  for (std::size_t i = 0; i < count; ++i) {
    const Entry& e = entries[i];
    if (!texture_entry_items(ctx, *e.name, *e.desc, *e.records, batch)) {
      continue;
    }
    batch.names.push_back(e.name);
    for (const ReflectedBinding& rb : *e.records) {
      // Only storage images the shader may write are noted; they get their barrier in
      // render_context_barrier_written.
      if (rb.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE && !rb.read_only) {
        for (const BindingTexture& t : e.desc->textures) batch.written.push_back(t.texture_id);
      }
    }
  }
  commit_images(ctx, batch);
  ctx->written_textures.insert(batch.written.begin(), batch.written.end());
}

// ---------------------------------------------------------------------------------
// Standard, material and light textures

const std::array<const char*, 8>& standard_texture_names() { return kStandardNames; }

// Null both for an unknown name and for a known one whose source is not set.
StandardTextureSource standard_texture_source(const std::string& name) {
  for (std::size_t i = 0; i < kStandardNames.size(); ++i) {
    if (name == kStandardNames[i]) {
      return state().sources[i];
    }
  }
  return nullptr;
}

bool standard_texture_source_set(const std::string& name, StandardTextureSource source) {
  for (std::size_t i = 0; i < kStandardNames.size(); ++i) {
    if (name == kStandardNames[i]) {
      state().sources[i] = source;
      // The map may hold an id from the source just replaced, so the next bind has to build it
      // again.
      state().standard_built = false;
      return true;
    }
  }
  LOG_ERROR("No standard texture named <%s>", name.c_str());
  return false;
}

void bind_standard_textures(RenderContext* ctx) {
  if (!ctx || !ctx->active || !ctx->pipeline) {
    return;
  }
  BindingState& s = state();
  if (!s.standard_built || !s.standard_complete) {
    build_standard_map();
  }
  // Fallbacks are made on this context, so their first contents are recorded before
  // the descriptors that read them.
  TextureBindingMap map;
  const TextureBindingMap* use = &s.standard_map;
  if (!s.standard_complete) {
    // Fallbacks go into a copy, so the shared map holds nothing but ids that came from the
    // sources. A complete map is passed on without copying.
    map = s.standard_map;
    for (std::size_t i = 0; i < kStandardNames.size(); ++i) {
      BindingDescriptor& d = map[kStandardNames[i]];
      if (!d.textures.empty() && d.textures[0].texture_id == 0) {
        // No fallback is made for a name this program does not declare: its id stays 0, and
        // BindTextures skips the name.
        if (!ctx->pipeline->reflected_names.count(kStandardNames[i])) continue;
        Texture* fallback =
            texture_fallback(ctx, static_cast<int>(i) == kBlueNoiseIndex ? kFallbackWhiteArray : kFallbackWhite2D);
        d.textures[0].texture_id = fallback ? fallback->id : 0;
        d.textures[0].mip = -1;
      }
    }
    use = &map;
  }
  BindTextures(ctx, use);
}

int32_t texture_array_size(const RenderContext* ctx, const std::string& name) {
  if (!ctx || !ctx->pipeline) {
    return 0;
  }
  const ReflectedEntry* entry = reflected(ctx, name);
  if (!entry || entry->second.empty()) {
    return 0;
  }
  // Taken from the first reflected binding. A plain binding counts as 1, so 0 is left to mean that
  // there is no pipeline or no such name.
  return std::max(1, entry->second.front().count);
}

// Refuses the array as a whole: every return of false comes before commit_images, so no element is
// written. A program that does not declare the name counts as success.
bool BindTextureArray(RenderContext* ctx, const std::string& name, const std::vector<TextureArrayElement>& elements,
                      int32_t sampler_type, int32_t fallback_kind) {
  if (!ready_for_binding(ctx)) {
    return false;
  }
  const ReflectedEntry* entry = reflected(ctx, name);
  if (!entry) {
    return true;  // the program does not declare it: nothing to write
  }
  ScratchScope scope;
  ImageBatch& batch = *scope;
  for (const ReflectedBinding& rb : entry->second) {
    const bool storage = rb.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    if (!storage && rb.descriptor_type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) {
      report_once(fmt::format("{0} kind", name), fmt::format("Binding {0} failed: not an image array", name));
      return false;
    }
    const int32_t count = std::max(1, rb.count);
    // One flag per array element, so elements may come in any order and with gaps. An element
    // given twice is written twice, and the later one stands because Vulkan applies the writes in
    // order.
    std::vector<uint8_t> filled(static_cast<std::size_t>(count), 0);
    for (const TextureArrayElement& e : elements) {
      if (e.element < 0 || e.element >= count) {
        report_once(fmt::format("{0} element {1} of {2}", name, e.element, count),
                    fmt::format("Binding {0} failed: element {1} outside the shader's array of {2}", name, e.element,
                                count));
        return false;
      }
      TextureGpuRecord* record = e.texture ? texture_record_find(e.texture->id) : nullptr;
      if (!record || record->image == VK_NULL_HANDLE) {
        report_once(fmt::format("{0} texture {1}", name, e.texture ? e.texture->id : 0),
                    fmt::format("Binding {0} failed: the texture of element {1} has no image", name, e.element));
        return false;
      }
      // The sRGB flag is for sampled views only. For a storage image the whole key is replaced on
      // the next line, so all_mips has no effect there.
      TextureViewKey key{0, e.all_mips ? record->mip_count : 1, -1, e.srgb && !storage ? kViewSrgb : 0};
      if (storage) key = {0, 1, -1, kViewStorage};
      VkImageView view = texture_view_get(e.texture->id, &key);
      if (view == VK_NULL_HANDLE && key.flags == kViewSrgb) {
        key.flags = 0;  // no sRGB twin on this device: the plain view
        view = texture_view_get(e.texture->id, &key);
      }
      if (view == VK_NULL_HANDLE) {
        report_once(fmt::format("{0} view {1}", name, e.texture->id),
                    fmt::format("Binding {0} failed: no view of <{1}>", name, record->name));
        return false;
      }
      ImageItem item;
      item.rb = &rb;
      item.element = static_cast<uint32_t>(e.element);
      item.texture_id = e.texture->id;
      item.record = record;
      item.sampler = sampler_for(sampler_type, record->format);
      item.view = view;
      item.storage = storage;
      item.layout = storage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      batch.items.push_back(item);
      filled[static_cast<std::size_t>(e.element)] = 1;
    }
    // With elements 0 and 2 given for an array of four, elements 1 and 3 are still unmarked and
    // get the caller's fallback kind.
    for (int32_t k = 0; k < count; ++k) {
      if (filled[static_cast<std::size_t>(k)]) continue;
      if (storage) {
        report_once(fmt::format("{0} storage", name),
                    fmt::format("Binding {0} failed: a storage array must be given in full", name));
        return false;
      }
      if (!add_fallback_item(ctx, batch, &rb, static_cast<uint32_t>(k), fallback_kind, sampler_type)) {
        return false;
      }
    }
  }
  batch.names.push_back(&entry->first);
  commit_images(ctx, batch);
  return true;
}

namespace {

// "a, b, c and 4 more": the first names of a set, each cut for display.
std::string names_shown(const std::set<std::string>& names) {
  // The set is sorted, so the names shown are the first in string order: of eight names six
  // appear, followed by " and 2 more".
  constexpr std::size_t kShown = 6;
  std::string text;
  std::size_t count = 0;
  for (const std::string& name : names) {
    if (count == kShown) break;
    text += (count++ > 0 ? ", <" : "<") + text_shown(name) + ">";
  }
  if (names.size() > kShown) text += fmt::format(" and {0} more", names.size() - kShown);
  return text;
}

// A program as the line names it: its name, else the path of its first stage.
std::string program_label(const Program* program) {
  if (!program) return "(no program)";
  if (!program->name.empty()) return program->name;
  // The first stage in this order that has a path gives the label, so an unnamed graphics program
  // goes by its vertex shader when that has one.
  for (const Shader* stage : {program->vertex, program->compute, program->fragment, program->geometry}) {
    if (stage && !stage->path.empty()) return stage->path;
  }
  return "(unnamed)";
}

}  // namespace

// Counts a command once, however many of its missing names the ring refused, hence the return
// inside the loop. A missing name that the ring did not refuse this frame has another cause and is
// passed over.
void binding_ring_note_left_out(const RenderContext* ctx, const std::vector<std::string>& missing) {
  RingShortfall& shortfall = state().ring_frame;
  if (shortfall.bindings == 0) return;
  for (const std::string& name : missing) {
    if (!shortfall.names.contains(name)) continue;
    ++shortfall.commands;
    shortfall.programs.insert(program_label(ctx ? ctx->program : nullptr));
    return;
  }
}

void binding_frame_end() {
  // Looks the state up without making it, so a process that has bound nothing yet has nothing to
  // report.
  BindingState* s = process_state_find<BindingState>();
  if (!s) return;
  RingShortfall& frame = s->ring_frame;
  RingShortfall& full = s->ring_full;
  // A ring that stays full is one state however its counts vary from frame to
  // frame (the number of draws moves with the scene): it is said when it becomes
  // full and when it has room again, with the totals of the frames in between.
  if (frame.bindings > 0) {
    // Example: frames with 3, 5 and then 0 refused bindings. The first logs the error with 3, the
    // second only adds up to 8, and the third logs room again after 2 frames with 8 bindings in
    // total.
    if (s->ring_full_frames == 0) {
      LOG_ERROR(
          "The frame's constant ring was full: %llu binding(s) found no room (%s), and %llu draw(s) or dispatch(es) "
          "that needed them were left out (programs %s); said again, with the totals, when it has room",
          static_cast<unsigned long long>(frame.bindings), names_shown(frame.names).c_str(),
          static_cast<unsigned long long>(frame.commands), names_shown(frame.programs).c_str());
      full = std::move(frame);
    } else {
      full.bindings += frame.bindings;
      full.commands += frame.commands;
      // merge moves over just the names not yet present; those left behind go with the reset at
      // the end.
      full.names.merge(frame.names);
      full.programs.merge(frame.programs);
    }
    ++s->ring_full_frames;
  } else if (s->ring_full_frames > 0) {
    LOG_INFO(
        "The frame's constant ring had room for every binding again after %llu frame(s) full, in which %llu "
        "binding(s) found no room (%s) and %llu draw(s) or dispatch(es) that needed them were left out (programs %s)",
        static_cast<unsigned long long>(s->ring_full_frames), static_cast<unsigned long long>(full.bindings),
        names_shown(full.names).c_str(), static_cast<unsigned long long>(full.commands),
        names_shown(full.programs).c_str());
    full = RingShortfall{};
    s->ring_full_frames = 0;
  }
  // Needed on every path. The totals have taken this frame in, and even after the move above the
  // plain counts keep their values, so without the reset they would be counted again next frame.
  frame = RingShortfall{};
}

// After this a failure already reported is logged again, formats are asked of the device anew, and
// the standard names have no source, so binding them uses fallbacks until sources are set.
void binding_test_clear() {
  BindingState& s = state();
  s.sources = {};
  s.standard_map.clear();
  s.standard_built = false;
  s.standard_complete = false;
  s.reported.clear();
  s.linear_filtering.clear();
}
