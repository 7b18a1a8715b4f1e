// The largest mesh and texture a project can hold on the current device, from the
// device's own figures, and the checks a load makes with them so that an asset past
// them is refused with its file and the figures, never made half-way.
//
// Meshes: the storage range (maxStorageBufferRange) bounds every vertex attribute
// and index buffer, a quarter of the largest device-local heap bounds one mesh's
// buffers together (engine/scene/import/mesh_capacity.h has the rule and the check;
// this module gives it the device's figures).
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

// The model-import layer (engine/scene/import) builds below this one: it reads
// files without a device, and the device set-up hands it the figures.
#include "engine/scene/import/mesh_capacity.h"

struct DeviceContext;

// The current device's mesh figures; nothing known (zeros) without a device.
MeshCapacity device_mesh_capacity(const DeviceContext& ctx);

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

// One log line with the current device's figures: the largest mesh (vertices of the
// plainest and of the fullest layout, triangles a surface, bytes) and the largest
// texture (side, bytes, and the largest square RGBA8 texture with its mips). The
// device set-up says it once; empty without a device.
std::string asset_capacity_summary(const DeviceContext& ctx);
