// The largest mesh and texture a project can hold on the current device, from the
// device's own figures, and the checks a load makes with them so that an asset past
// them is refused with its file and the figures, never made half-way.
//
// Meshes: the storage range (maxStorageBufferRange) bounds every vertex attribute
// and index buffer, a quarter of the largest device-local heap bounds one mesh's
// buffers together (engine/scene/import/mesh_capacity.h has the rule and the check;
// engine/scene/asset_limits.h hands it these figures).
//
// Textures: each side at most maxImageDimension2D, and the texture with its mip
// chain at most a quarter of the largest device-local heap. The image-file readers
// have their own bounds before any pixel is decoded (image/image_files.h: 16384 a
// side, 2^26 pixels).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

struct DeviceContext;

// The bytes one asset (a mesh's buffers, a texture with its mips) may take on the
// device: a quarter of its largest device-local heap. 0 without a device.
uint64_t device_asset_bytes(const DeviceContext& ctx);

struct TextureCapacity {
  uint32_t max_side = 0;   // maxImageDimension2D; 0: not known
  uint64_t max_bytes = 0;  // a quarter of the largest device-local heap; 0: not known
};
TextureCapacity device_texture_capacity(const DeviceContext& ctx);

// Bytes of a width x height texture of `layers` layers with texels of `texel_bytes`,
// with its whole mip chain when `mips` (64-bit, exact level by level).
uint64_t texture_bytes(uint32_t width, uint32_t height, uint32_t layers, uint32_t texel_bytes, bool mips);

// Empty when a texture of the image type fits the capacity (or the capacity is not
// known), else why not with the figures.
std::string texture_capacity_refusal(uint32_t width, uint32_t height, uint32_t layers, int32_t image_type, bool mips,
                                     const TextureCapacity& capacity);

// True when such a texture fits the current device; otherwise the refusal is said in
// the log and the Event log as "Texture <file>: <width> x <height> refused: <why>"
// and false.
bool texture_capacity_admit(const std::string& file, uint32_t width, uint32_t height, uint32_t layers,
                            int32_t image_type, bool mips);
