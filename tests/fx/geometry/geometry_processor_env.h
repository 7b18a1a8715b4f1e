// Fixture of the GPU geometry processor suites: the snippet fixture's project with
// the geometry family registered, the processors' shaders and the allocator's in
// the test's assets, a small shared data buffer, and read-back helpers for the
// GPU-allocated outputs, and the depth check of drawn triangles against a CPU ray
// cast.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/api/gpu_heap.h"
#include "engine/api/grd_buffer.h"
#include "engine/scene/geometry.h"
#include "engine/scene/geometry_primitives.h"
#include "fx/geometry/geometry_nodes.h"
#include "fx/geometry/geometry_processor.h"
#include "fx/modifiers/modifier_test_env.h"

namespace geotest {

// An output read back: its record and the vertices and triangles it points at.
struct ReadBack {
  std::vector<uint32_t> record;
  uint32_t vertices = 0;
  std::vector<vec3> positions;
  std::vector<vec3> normals;             // empty without normals
  std::vector<std::vector<uint32_t>> indices;  // per surface, 3 per triangle
  uint32_t word(uint32_t i) const { return i < record.size() ? record[i] : 0u; }
};

class ProcessorTest : public modtest::ModifierTest {
 protected:
  void SetUp() override {
    ModifierTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders/geometry", asset("")));
    ASSERT_TRUE(testenv::copy_source_asset("shaders/memory_allocation.comp", asset("")));
    ASSERT_TRUE(testenv::copy_source_asset("shaders/hashmap.glsl", asset("")));
    gpu_heap_test_clear(kHeapBytes);  // a small heap for the processors
    register_geometry_nodes();
  }
  void TearDown() override {
    gputest::wait_idle();
    graphtest::delete_components(project_);
    ModifierTest::TearDown();
  }

  static constexpr uint64_t kHeapBytes = 8u << 20;

  // A node of the type through its registered factory, in the project.
  template <typename T>
  T* node(const std::string& type_key, const std::string& name) {
    auto* n = dynamic_cast<T*>(node_type_create(node_type_find(type_key), name));
    EXPECT_NE(n, nullptr) << type_key;
    if (n) project_->components->push_back(n);
    return n;
  }
  static void set_text(EngineComponent* c, const char* name, const std::string& text) {
    Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
    ASSERT_NE(cvar, nullptr) << name;
    cvar->text = text;
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
  }
  // Uploads the geometry and registers it as the object resource `name`.
  Object* publish(GeometryInformation* g, const std::string& name) {
    EXPECT_NE(g, nullptr);
    if (!g) return nullptr;
    for (GpuBuffer* b : g->buffers) b->dirty = 1;
    for (Surface* s : g->surfaces) {
      if (s->index_buffer) s->index_buffer->dirty = 1;
    }
    geometry_upload_dirty(g);
    geometries_.push_back(g);
    Object* o = object_create(g);
    objects_.push_back(o);
    current_registry_add_object_resource(name, {o});
    return o;
  }
  // The node's generation in the "Geometry" pass with its own matrix, waited for.
  void generate(GeometryProcessor* p) {
    p->render_frame(&camera_, p->node_matrix(), Renderer::Geometry, Timestep{});
    gputest::wait_idle();
  }

  static std::vector<uint32_t> words(GpuBuffer* b, uint64_t offset_words, std::size_t count) {
    std::vector<uint32_t> out(count, 0u);
    if (count) {
      EXPECT_TRUE(gpu_buffer_read(b, offset_words * 4, count * 4, out.data()));
    }
    return out;
  }
  static std::vector<vec3> vec3s(const std::vector<uint32_t>& record, uint32_t slot, uint32_t vertices) {
    const uint32_t offset = record[12 + 4 * slot];
    const uint32_t stride = record[13 + 4 * slot];
    std::vector<vec3> out;
    if (stride < 3 || vertices == 0) return out;
    const std::vector<uint32_t> w = words(gpu_heap_data_buffer(), offset, std::size_t(vertices) * stride);
    for (uint32_t v = 0; v < vertices; ++v) {
      vec3 p;
      std::memcpy(&p.x, &w[v * stride], 4);
      std::memcpy(&p.y, &w[v * stride + 1], 4);
      std::memcpy(&p.z, &w[v * stride + 2], 4);
      out.push_back(p);
    }
    return out;
  }
  // The GPU-allocated output as the GPU left it.
  static ReadBack read_output(const GeometryInformation* g) {
    ReadBack r;
    if (!g) return r;
    r.record = words(g->info_buffer, 0, kGeometryRecordSize / 4);
    if (r.word(5) != kGpuHeapStatusPlaced) return r;
    r.vertices = r.word(0);
    r.positions = vec3s(r.record, VertexSlot::Coords, r.vertices);
    if (r.word(2) & (1u << VertexSlot::Normals)) r.normals = vec3s(r.record, VertexSlot::Normals, r.vertices);
    uint32_t first = r.word(4);
    for (uint32_t s = 0; s < std::min(r.word(1), kGeometryMaxSurfaces); ++s) {
      const uint32_t count = 3 * r.word(44 + s);
      r.indices.push_back(words(gpu_heap_data_buffer(), first, count));
      first += count;
    }
    return r;
  }

  // CPU-side data of a CPU-built source.
  static std::vector<vec3> cpu_vec3s(GeometryInformation* g, int32_t slot) {
    std::vector<vec3> out;
    for (uint32_t v = 0; v < g->vertex_count; ++v) {
      const auto* p = reinterpret_cast<const float*>(geometry_attribute_data(g, slot, v));
      out.push_back(p ? vec3{p[0], p[1], p[2]} : vec3{});
    }
    return out;
  }
  static std::vector<uint32_t> cpu_indices(Surface* s) {
    std::vector<uint32_t> out;
    for (uint32_t t = 0; t < s->triangle_count; ++t) {
      const uint32_t* i = surface_triangle(s, t);
      out.insert(out.end(), i, i + 3);
    }
    return out;
  }
  // Depth per pixel of the triangles (view space = world here) against what was
  // drawn: pixels well inside a triangle match the nearest hit, pixels well away
  // from every triangle are empty. Returns the pixels compared inside.
  int expect_triangles(const std::vector<std::array<vec3, 3>>& triangles, float tolerance) {
    const std::vector<float> z = view_depths();
    int inside = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        // The fixture's pixel_ray counts rows from -y: the row is mirrored.
        const vec3 d = pixel_ray(x, kHeight - 1 - y);
        float nearest = std::numeric_limits<float>::infinity();
        bool ambiguous = false;
        for (const auto& t : triangles) {
          // Ray o + s d with o = 0 against the triangle (Moeller-Trumbore).
          const vec3 e1 = t[1] - t[0], e2 = t[2] - t[0];
          const vec3 p = cross(d, e2);
          const float det = dot(e1, p);
          if (std::fabs(det) < 1e-9f) continue;
          const vec3 q = -t[0];
          const float u = dot(q, p) / det;
          const vec3 r = cross(q, e1);
          const float v = dot(d, r) / det;
          const float s = dot(e2, r) / det;
          const float w = 1.0f - u - v;
          const float margin = 0.04f;
          const float lo = std::min({u, v, w});
          if (lo > margin) {
            nearest = std::min(nearest, s * d.z);
          } else if (lo > -margin) {
            ambiguous = true;
          }
        }
        if (ambiguous) continue;
        const float got = z[static_cast<std::size_t>(y * kWidth + x)];
        if (std::isinf(nearest)) {
          EXPECT_TRUE(std::isnan(got)) << "pixel " << x << ", " << y << " should be empty, z " << got;
        } else {
          ++inside;
          EXPECT_NEAR(got, nearest, tolerance) << "pixel " << x << ", " << y;
        }
      }
    }
    return inside;
  }

  static void translate(GeometryInformation* g, vec3 by) {
    for (uint32_t v = 0; v < g->vertex_count; ++v) {
      auto* p = reinterpret_cast<float*>(geometry_attribute_data(g, VertexSlot::Coords, v));
      p[0] += by.x;
      p[1] += by.y;
      p[2] += by.z;
    }
  }
};

inline ::testing::AssertionResult near3(vec3 got, vec3 want, float tol) {
  if (std::fabs(got.x - want.x) <= tol && std::fabs(got.y - want.y) <= tol && std::fabs(got.z - want.z) <= tol) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got (" << got.x << ", " << got.y << ", " << got.z << ") want (" << want.x
                                       << ", " << want.y << ", " << want.z << ")";
}

}  // namespace geotest
