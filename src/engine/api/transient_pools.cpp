#include "engine/api/transient_pools.h"

#include <fmt/format.h>

#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/api/device_state_tie.h"
#include "engine/api/grd_context.h"
#include "engine/api/texture.h"
#include "system/log.h"

namespace {

struct BufferEntry {
  GpuBuffer* buffer = nullptr;
  uint8_t in_use = 0;
};

struct TextureEntry {
  Texture* texture = nullptr;
  uint8_t in_use = 0;
};

// The pools' objects belong to one device: they live in its device state, tied to the
// process state, and are released at the device shutdown or at the next release of
// the process state, whichever comes first.
struct Pools : DeviceState {
  std::vector<BufferEntry> buffers;
  std::vector<TextureEntry> textures;

  Pools() = default;
  Pools(const Pools&) = delete;
  Pools& operator=(const Pools&) = delete;
  // The pools are emptied before anything is released, so nothing reached from a
  // release can find an entry whose object is already gone.
  ~Pools() override {
    std::vector<BufferEntry> taken_buffers;
    std::vector<TextureEntry> taken_textures;
    taken_buffers.swap(buffers);
    taken_textures.swap(textures);
    for (BufferEntry& entry : taken_buffers) {
      gpu_buffer_release(entry.buffer);
    }
    for (TextureEntry& entry : taken_textures) {
      txtRelease(entry.texture);
    }
  }
};

// Nothing is kept without a device: the empty pools stand in for them then.
const Pools& pools_or_empty() {
  static const Pools& empty = *new Pools;  // never destroyed, never filled
  const Pools* p = device_state_find<Pools>();
  return p ? *p : empty;
}

}  // namespace

GpuBuffer* cached_buffer_acquire() {
  if (Pools* p = device_state_find<Pools>()) {
    for (BufferEntry& entry : p->buffers) {
      if (!entry.in_use && entry.buffer->size == kCachedBufferSize) {
        entry.in_use = 1;
        return entry.buffer;
      }
    }
  }
  const std::string name = fmt::format("CachedBuffer {0}", pools_or_empty().buffers.size());
  GpuBuffer* buffer = gpu_buffer_create_storage(name, kCachedBufferSize);
  if (!buffer || buffer->id == 0 || buffer->size != kCachedBufferSize) {
    LOG_ERROR("Transient buffer pool: <%s> of %llu bytes could not be made", name.c_str(),
              static_cast<unsigned long long>(kCachedBufferSize));
    gpu_buffer_release(buffer);
    return nullptr;
  }
  // Made only now, after the buffer: the pools then go before whatever the
  // creation installed for the device's shutdown.
  Pools* p = device_state_tied<Pools>();
  if (!p) {
    LOG_ERROR("Transient buffer pool: <%s> made while the device is going away; released", name.c_str());
    gpu_buffer_release(buffer);
    return nullptr;
  }
  p->buffers.push_back({buffer, 1});
  return buffer;
}

void cached_buffer_release(GpuBuffer* buffer) {
  if (!buffer) {
    return;
  }
  Pools* p = device_state_find<Pools>();
  std::vector<BufferEntry> none;
  for (BufferEntry& entry : p ? p->buffers : none) {
    if (entry.buffer == buffer) {
      if (!entry.in_use) {
        LOG_WARN("Transient buffer pool: buffer id %d given back twice", buffer->id);
      }
      entry.in_use = 0;
      return;
    }
  }
  LOG_ERROR("Transient buffer pool: buffer id %d given back but not from the pool", buffer->id);
}

Texture* cached_texture_acquire(int32_t width, int32_t height, int32_t image_type) {
  if (Pools* p = device_state_find<Pools>()) {
    for (TextureEntry& entry : p->textures) {
      Texture* t = entry.texture;
      if (!entry.in_use && t->width == width && t->height == height && t->image_type == image_type) {
        entry.in_use = 1;
        return t;
      }
    }
  }
  const std::string name = fmt::format("CachedTexture {0}", pools_or_empty().textures.size());
  Texture* texture = txtCreate(name, kTextureKind2D, width, height, image_type);
  if (!texture || texture->id == 0) {
    LOG_ERROR("Transient texture pool: <%s> (%d x %d, image type %d) could not be made", name.c_str(), width, height,
              image_type);
    txtRelease(texture);
    return nullptr;
  }
  // Made only now, after the texture (see cached_buffer_acquire).
  Pools* p = device_state_tied<Pools>();
  if (!p) {
    LOG_ERROR("Transient texture pool: <%s> made while the device is going away; released", name.c_str());
    txtRelease(texture);
    return nullptr;
  }
  p->textures.push_back({texture, 1});
  return texture;
}

bool cached_texture_release(const Texture* texture) {
  Pools* p = device_state_find<Pools>();
  if (!p) {
    return false;
  }
  for (TextureEntry& entry : p->textures) {
    if (entry.texture == texture && entry.in_use) {
      entry.in_use = 0;
      return true;
    }
  }
  return false;
}

void cached_texture_release_all() {
  Pools* p = device_state_find<Pools>();
  if (!p) {
    return;
  }
  for (TextureEntry& entry : p->textures) {
    entry.in_use = 0;
  }
}

std::size_t cached_buffer_count() { return pools_or_empty().buffers.size(); }

std::size_t cached_buffers_in_use() {
  std::size_t n = 0;
  for (const BufferEntry& entry : pools_or_empty().buffers) {
    n += entry.in_use;
  }
  return n;
}

std::size_t cached_texture_count() { return pools_or_empty().textures.size(); }

std::size_t cached_textures_in_use() {
  std::size_t n = 0;
  for (const TextureEntry& entry : pools_or_empty().textures) {
    n += entry.in_use;
  }
  return n;
}

Texture* cached_texture_entry(std::size_t i, bool* in_use) {
  const auto& textures = pools_or_empty().textures;
  if (i >= textures.size()) {
    if (in_use) {
      *in_use = false;
    }
    return nullptr;
  }
  if (in_use) {
    *in_use = textures[i].in_use != 0;
  }
  return textures[i].texture;
}

void transient_pools_test_clear() { device_state_drop<Pools>(); }
