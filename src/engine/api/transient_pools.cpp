#include "engine/api/transient_pools.h"

#include <fmt/format.h>

#include <vector>

#include "engine/api/grd_buffer.h"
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

struct Pools {
  std::vector<BufferEntry> buffers;
  std::vector<TextureEntry> textures;
  // The pools' objects belong to one device; its shutdown empties them.
  bool shutdown_hook_installed = false;
};

// Never destroyed: the program shuts the device down from an exit handler registered
// before the pools are first used, so a plain static would be gone by the time the
// shutdown hook below walks it.
Pools& pools() {
  static Pools& p = *new Pools;
  return p;
}

void release_everything() {
  // The pools are emptied before anything is released, so nothing reached from a
  // release can find an entry whose object is already gone.
  Pools& p = pools();
  std::vector<BufferEntry> buffers;
  std::vector<TextureEntry> textures;
  buffers.swap(p.buffers);
  textures.swap(p.textures);
  for (BufferEntry& entry : buffers) {
    gpu_buffer_release(entry.buffer);
  }
  for (TextureEntry& entry : textures) {
    txtRelease(entry.texture);
  }
}

void install_shutdown_hook() {
  Pools& p = pools();
  if (p.shutdown_hook_installed) {
    return;
  }
  DeviceContext& ctx = GFXAPI::GetDeviceContext();
  if (ctx.vk_device() == VK_NULL_HANDLE) {
    return;
  }
  p.shutdown_hook_installed = true;
  ctx.shutdown_hooks.emplace_back([] {
    release_everything();
    pools().shutdown_hook_installed = false;
  });
}

}  // namespace

GpuBuffer* cached_buffer_acquire() {
  Pools& p = pools();
  for (BufferEntry& entry : p.buffers) {
    if (!entry.in_use && entry.buffer->size == kCachedBufferSize) {
      entry.in_use = 1;
      return entry.buffer;
    }
  }
  const std::string name = fmt::format("CachedBuffer {0}", p.buffers.size());
  GpuBuffer* buffer = gpu_buffer_create_storage(name, kCachedBufferSize);
  if (!buffer || buffer->id == 0 || buffer->size != kCachedBufferSize) {
    LOG_ERROR("Transient buffer pool: <%s> of %llu bytes could not be made", name.c_str(),
              static_cast<unsigned long long>(kCachedBufferSize));
    gpu_buffer_release(buffer);
    return nullptr;
  }
  install_shutdown_hook();
  p.buffers.push_back({buffer, 1});
  return buffer;
}

void cached_buffer_release(GpuBuffer* buffer) {
  if (!buffer) {
    return;
  }
  for (BufferEntry& entry : pools().buffers) {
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
  Pools& p = pools();
  for (TextureEntry& entry : p.textures) {
    Texture* t = entry.texture;
    if (!entry.in_use && t->width == width && t->height == height && t->image_type == image_type) {
      entry.in_use = 1;
      return t;
    }
  }
  const std::string name = fmt::format("CachedTexture {0}", p.textures.size());
  Texture* texture = txtCreate(name, kTextureKind2D, width, height, image_type);
  if (!texture || texture->id == 0) {
    LOG_ERROR("Transient texture pool: <%s> (%d x %d, image type %d) could not be made", name.c_str(), width, height,
              image_type);
    txtRelease(texture);
    return nullptr;
  }
  install_shutdown_hook();
  p.textures.push_back({texture, 1});
  return texture;
}

bool cached_texture_release(const Texture* texture) {
  for (TextureEntry& entry : pools().textures) {
    if (entry.texture == texture && entry.in_use) {
      entry.in_use = 0;
      return true;
    }
  }
  return false;
}

void cached_texture_release_all() {
  for (TextureEntry& entry : pools().textures) {
    entry.in_use = 0;
  }
}

std::size_t cached_buffer_count() { return pools().buffers.size(); }

std::size_t cached_buffers_in_use() {
  std::size_t n = 0;
  for (const BufferEntry& entry : pools().buffers) {
    n += entry.in_use;
  }
  return n;
}

std::size_t cached_texture_count() { return pools().textures.size(); }

std::size_t cached_textures_in_use() {
  std::size_t n = 0;
  for (const TextureEntry& entry : pools().textures) {
    n += entry.in_use;
  }
  return n;
}

Texture* cached_texture_entry(std::size_t i, bool* in_use) {
  const auto& textures = pools().textures;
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

void transient_pools_test_reset() { release_everything(); }
