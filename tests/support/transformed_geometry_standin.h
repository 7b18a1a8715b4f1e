// A stand-in for the partition's transformed geometry: surfaces given on the CPU
// (world-space triangles) packed into the layout the shaders read, in small GPU
// buffers, so nodes that read a source's transformed faces can be tested before
// any surface is submitted by a real raytracer.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "engine/renderer/node_bindings.h"
#include "engine/renderer/transformed_geometry.h"

namespace tgtest {

struct Surface {
  std::vector<float> positions;  // xyz per vertex, world space
  std::vector<float> normals;    // xyz per vertex; empty: +z
  std::vector<uint32_t> colors;  // rgba8 per vertex; empty: opaque white
  std::vector<uint32_t> indices; // three per face, local to the surface
  int32_t draw_record = 1;
};

struct Packed {
  std::vector<TransformedVertex> vertices;
  std::vector<uint32_t> indices;
  std::vector<uint32_t> faces;
  std::vector<TransformedDataLocation> locations;
};

// Surface k takes slot k; slots past the surfaces up to `slots` are empty.
inline Packed pack(const std::vector<Surface>& surfaces, uint32_t slots = 0) {
  Packed p;
  uint32_t faces_so_far = 0;
  for (std::size_t s = 0; s < surfaces.size(); ++s) {
    const Surface& in = surfaces[s];
    const uint32_t base = static_cast<uint32_t>(p.vertices.size());
    for (std::size_t v = 0; v < in.positions.size() / 3; ++v) {
      TransformedVertex out{};
      std::memcpy(out.position, &in.positions[3 * v], 12);
      const float up[3] = {0, 0, 1};
      out.normal_oct = transformed_normal_encode(in.normals.empty() ? up : &in.normals[3 * v]);
      out.color = in.colors.empty() ? 0xFFFFFFFFu : in.colors[v];
      out.slot = static_cast<uint32_t>(s);
      p.vertices.push_back(out);
    }
    for (uint32_t i : in.indices) p.indices.push_back(base + i);
    const uint32_t faces = static_cast<uint32_t>(in.indices.size() / 3);
    for (uint32_t f = 0; f < faces; ++f) p.faces.push_back(static_cast<uint32_t>(s));
    faces_so_far += faces;
    TransformedDataLocation l;
    l.last_face = faces_so_far - 1;  // wraps to 0xFFFFFFFF for an empty first slot
    l.vertex_end = static_cast<uint32_t>(p.vertices.size());
    l.raytraced = 1;
    l.draw_record = in.draw_record;
    p.locations.push_back(l);
  }
  while (p.locations.size() < slots) {
    TransformedDataLocation l;
    l.last_face = faces_so_far - 1;
    l.vertex_end = static_cast<uint32_t>(p.vertices.size());
    p.locations.push_back(l);
  }
  return p;
}

// The packed surfaces in GPU buffers under the partition's names; "BBoxBuffer"
// holds `box_min`/`box_max` at bytes 128 and 144, the voxel and list buffers are
// small zeroed ones. Owns its buffers.
class StandIn {
 public:
  StandIn() = default;
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn() { release(); }

  bool build(const std::vector<Surface>& surfaces, uint32_t slots = 8, const float box_min[3] = nullptr,
             const float box_max[3] = nullptr) {
    release();
    packed = pack(surfaces, slots);
    vertices_ = upload("stand-in TransformedDataGeometry", packed.vertices.data(),
                       packed.vertices.size() * sizeof(TransformedVertex));
    indices_ = upload("stand-in TransformedDataIndices", packed.indices.data(), packed.indices.size() * 4);
    faces_ = upload("stand-in TransformedDataFaces", packed.faces.data(), packed.faces.size() * 4);
    locations_ = upload("stand-in TransformedDataLocation", packed.locations.data(),
                        packed.locations.size() * sizeof(TransformedDataLocation));
    float box[56] = {};
    if (box_min) std::memcpy(box + 32, box_min, 12);
    if (box_max) std::memcpy(box + 36, box_max, 12);
    bbox_ = upload("stand-in BBoxBuffer", box, sizeof(box));
    const uint8_t zeros[256] = {};
    other_ = upload("stand-in partition buffer", zeros, sizeof(zeros));
    buffers = RaytracerPartitionBuffers{bbox_, vertices_, indices_, faces_, other_, other_, other_, other_, locations_};
    return vertices_ && indices_ && faces_ && locations_ && bbox_ && other_;
  }

  void release() {
    for (GpuBuffer* b : {vertices_, indices_, faces_, locations_, bbox_, other_}) {
      if (b) gpu_buffer_release(b);
    }
    vertices_ = indices_ = faces_ = locations_ = bbox_ = other_ = nullptr;
    buffers = RaytracerPartitionBuffers{};
  }

  Packed packed;
  RaytracerPartitionBuffers buffers;

 private:
  // Buffers are never empty (a zero-sized storage buffer cannot be bound).
  static GpuBuffer* upload(const std::string& name, const void* data, std::size_t bytes) {
    const std::size_t size = bytes < 64 ? 64 : bytes;
    GpuBuffer* b = gpu_buffer_create_shadowed(name, size);
    if (b && bytes) gpu_buffer_write(b, 0, bytes, data);
    return b;
  }

  GpuBuffer* vertices_ = nullptr;
  GpuBuffer* indices_ = nullptr;
  GpuBuffer* faces_ = nullptr;
  GpuBuffer* locations_ = nullptr;
  GpuBuffer* bbox_ = nullptr;
  GpuBuffer* other_ = nullptr;
};

}  // namespace tgtest
