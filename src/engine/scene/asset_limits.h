// The device's figures handed to the model import, and the line that says the
// largest asset the device holds. The import reads files without a device
// (engine/scene/import/mesh_capacity.h has the mesh rule and keeps the figures);
// the device's own figures and the texture rule are engine/api/asset_capacity.h.
//
// Main thread only.
#pragma once

#include <string>

#include "engine/api/asset_capacity.h"
#include "engine/api/grd_context.h"
#include "engine/scene/import/mesh_capacity.h"

// The device's mesh figures: its storage range, and the share of its largest
// device-local heap one asset may take. Nothing known (zeros) without a device.
// Inline, so that the device tests below this layer can hand the figures over
// as the program's start does.
inline MeshCapacity device_mesh_capacity(const DeviceContext& ctx) {
  return MeshCapacity{ctx.max_storage_buffer_range, device_asset_bytes(ctx)};
}

// One log line with the device's figures: the largest mesh (vertices of the
// plainest and of the fullest layout, triangles a surface, bytes) and the
// largest texture (side, bytes, and the largest square RGBA8 texture with its
// mips). Empty without a device.
std::string asset_capacity_summary(const DeviceContext& ctx);

// After the device set-up: the model import checks meshes against this
// device's figures from now on, and the log says the largest asset.
void asset_limits_device_ready(const DeviceContext& ctx);
