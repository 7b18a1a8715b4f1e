// CPU references for the rendered checks of snippet nodes that move or recolour
// the vertices of the fixture's sphere: the sphere's points on the CPU (the same
// subdivided icosahedron the renderer draws, in the same order), a ray cast of a
// triangle mesh through every pixel (front faces only, as the renderer culls),
// and read-backs of the G-buffer albedo.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/scene/shape_mesh.h"
#include "modifier_test_env.h"
#include "system/half_float.h"
#include "vertex_modifier_reference.h"

namespace modtest {

struct CpuMesh {
  std::vector<vec3> points;
  std::vector<vec3> normals;
  std::vector<uint32_t> triangles;
};

// The unit sphere the fixture draws (4 subdivisions), in its own space.
inline CpuMesh unit_sphere_mesh(int subdivisions = 4) {
  const ShapeMesh shape = shape_mesh_create_subdivided_sphere(subdivisions);
  CpuMesh mesh;
  for (uint32_t i = 0; i < shape.point_count(); ++i) {
    mesh.points.push_back({shape.points[3 * i], shape.points[3 * i + 1], shape.points[3 * i + 2]});
    mesh.normals.push_back({shape.normals[3 * i], shape.normals[3 * i + 1], shape.normals[3 * i + 2]});
  }
  mesh.triangles = shape.triangles;
  return mesh;
}

// Any per-pixel value of a CPU reference, with the attribute of the hit
// interpolated linearly over the hit triangle.
struct PixelHit {
  float z = std::numeric_limits<float>::quiet_NaN();  // view z, NaN: nothing hit
  uint32_t triangle = 0;
  double b1 = 0.0, b2 = 0.0;  // barycentrics of the second and third corner
};

// Whether the renderer's main and shadow programs built with the chain: every
// numbered link's block is in the vertex stage (custom programs need not pass
// their params to a function, so the fixture's stricter check does not apply).
inline ::testing::AssertionResult chain_built(meshrendererfx* node) {
  Material* material = node->blocks[0].material;
  if (!material) return ::testing::AssertionFailure() << "no material";
  for (int pass : {kMaterialPassMain, kMaterialPassShadow}) {
    Program* program = material_program_for_pass(material, pass);
    if (!program || program->reload_error != 0 || program->invalid != 0 || !program->vertex ||
        program->vertex->error != 0 || (program->fragment && program->fragment->error != 0)) {
      return ::testing::AssertionFailure() << "pass " << pass << " did not build";
    }
    if (program->defines[kInlineVertexTransform] != node->vertex_chain.transform_block) {
      return ::testing::AssertionFailure() << "pass " << pass << " lacks the chain";
    }
    for (const SnippetBinding& link : node->vertex_chain.bindings) {
      // Params blocks are "uniform" or "buffer" blocks.
      if (program->vertex->source.find("uniform " + link.name) == std::string::npos &&
          program->vertex->source.find("buffer " + link.name) == std::string::npos) {
        return ::testing::AssertionFailure() << "pass " << pass << ": " << link.name << " is not in the vertex stage";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class MeshReferenceTest : public ModifierTest {
 protected:
  // The nearest front-facing triangle of the mesh (points in world space) seen
  // through each pixel's centre.
  std::vector<PixelHit> ray_cast(const std::vector<vec3>& world_points, const std::vector<uint32_t>& triangles) {
    std::vector<vec3> view(world_points.size());
    for (std::size_t i = 0; i < view.size(); ++i) view[i] = transform_point(camera_.view, world_points[i]);
    std::vector<PixelHit> out(static_cast<std::size_t>(kWidth * kHeight));
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        // The read-back's first row is the top of the view (+y), while the
        // fixture's pixel_ray counts rows from -y: mirror the row.
        const vec3 d = pixel_ray(x, kHeight - 1 - y);
        PixelHit& best = out[static_cast<std::size_t>(y * kWidth + x)];
        double best_t = std::numeric_limits<double>::infinity();
        for (std::size_t t = 0; t + 2 < triangles.size(); t += 3) {
          const vec3 a = view[triangles[t]], b = view[triangles[t + 1]], c = view[triangles[t + 2]];
          const double e1[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
          const double e2[3] = {double(c.x) - a.x, double(c.y) - a.y, double(c.z) - a.z};
          const double dd[3] = {d.x, d.y, d.z};
          const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                               e1[0] * e2[1] - e1[1] * e2[0]};
          if (n[0] * dd[0] + n[1] * dd[1] + n[2] * dd[2] >= 0.0) continue;  // back face or edge-on
          const double p[3] = {dd[1] * e2[2] - dd[2] * e2[1], dd[2] * e2[0] - dd[0] * e2[2],
                               dd[0] * e2[1] - dd[1] * e2[0]};
          const double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
          const double s[3] = {-double(a.x), -double(a.y), -double(a.z)};
          const double u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) / det;
          if (u < 0.0 || u > 1.0) continue;
          const double q[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
          const double v = (dd[0] * q[0] + dd[1] * q[1] + dd[2] * q[2]) / det;
          if (v < 0.0 || u + v > 1.0) continue;
          const double hit = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) / det;
          if (hit <= 0.0 || hit >= best_t) continue;
          best_t = hit;
          best.z = static_cast<float>(hit * d.z);
          best.triangle = static_cast<uint32_t>(t / 3);
          best.b1 = u;
          best.b2 = v;
        }
      }
    }
    return out;
  }

  // The rendered depths against the reference: coverage and view z (within
  // `tolerance`) agree on all but `allowed` of the pixels (a pixel centre on a
  // triangle edge of a folded surface may take either side). Returns the number
  // of covered pixels compared.
  int expect_depths(const std::vector<PixelHit>& reference, float tolerance, double allowed = 0.02) {
    const std::vector<float> got = view_depths();
    int covered = 0, mismatched = 0;
    std::string first;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const bool want = !std::isnan(reference[i].z);
      const bool have = !std::isnan(got[i]);
      if (want) ++covered;
      if (want != have || (want && std::fabs(got[i] - reference[i].z) > tolerance)) {
        if (++mismatched <= 5) {
          first += " (" + std::to_string(i % kWidth) + ", " + std::to_string(i / kWidth) + "): got " +
                   std::to_string(got[i]) + " want " + std::to_string(reference[i].z);
        }
      }
    }
    EXPECT_LE(mismatched, static_cast<int>(allowed * std::max(covered, 1)))
        << mismatched << " of " << covered << " covered pixels differ from the reference;" << first;
    return covered;
  }

  // Makes the renderer's first surface opaque white, so the G-buffer albedo is
  // the vertex colour itself.
  static void white_surface(meshrendererfx* node) {
    MaterialBlock& block = node->blocks[0];
    for (int c = 0; c < 3; ++c) block[MaterialSlot::Diffuse].value[c] = 1.0f;
    block[MaterialSlot::Transparency].value[0] = 0.0f;
  }

  // The G-buffer albedo per pixel (rgba).
  std::vector<std::array<float, 4>> albedo() {
    DeferredContext& ctx = *context_;
    const std::vector<uint8_t> bytes = read_level(ctx.colour_targets[ctx.depth_index]);
    std::vector<std::array<float, 4>> out(static_cast<std::size_t>(kWidth * kHeight));
    if (bytes.size() < out.size() * 8) {
      ADD_FAILURE() << "albedo read-back of " << bytes.size() << " bytes";
      return out;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      uint16_t h[4];
      std::memcpy(h, bytes.data() + 8 * i, 8);
      for (int c = 0; c < 4; ++c) out[i][static_cast<std::size_t>(c)] = half_to_float(h[c]);
    }
    return out;
  }

  // The world points of the fixture's sphere after `move` (own space in, own
  // space out), placed where sphere_renderer() draws it.
  static std::vector<vec3> placed(const CpuMesh& mesh, const std::function<vec3(vec3 p, vec3 n)>& move) {
    std::vector<vec3> out;
    for (std::size_t i = 0; i < mesh.points.size(); ++i) {
      vec3 p = move ? move(mesh.points[i], mesh.normals[i]) : mesh.points[i];
      out.push_back({p.x, p.y, p.z + kSphereDistance});
    }
    return out;
  }
};

}  // namespace modtest
