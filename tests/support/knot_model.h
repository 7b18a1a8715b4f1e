// A torus knot of a chosen size, written as a ".gltf" with an external ".bin", as
// the models demo makers download: a tube of `around` vertices round a (2, 3)
// torus knot sampled at `along` places, closed both ways, with normals, texture
// coordinates and 32-bit indices, one mesh "Knot" of one primitive (material
// "Knot"), node "KnotNode" in scene "Knot". It has along x around vertices and
// twice as many triangles, so its buffer holds 56 bytes a vertex: 330,000
// vertices (1,100 x 300) take 18.5 MB, 2,400,000 (8,000 x 300) 134 MB.
//
// The files are written piece by piece: making one costs the file's bytes on
// disk and about a vertex array of memory, not a document held whole.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace knotmodel {

inline constexpr uint64_t kBytesPerVertex = 12 + 12 + 8 + 2 * 12;

inline uint64_t vertices(uint32_t along, uint32_t around) { return uint64_t{along} * around; }
inline uint64_t buffer_bytes(uint32_t along, uint32_t around) { return vertices(along, around) * kBytesPerVertex; }

struct Point {
  double x, y, z;
};

inline Point knot_point(double t) {
  const double r = 2.0 + std::cos(3.0 * t);
  return {r * std::cos(2.0 * t), r * std::sin(2.0 * t), -std::sin(3.0 * t)};
}

inline Point normalised(Point p) {
  const double l = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  return l > 0.0 ? Point{p.x / l, p.y / l, p.z / l} : Point{0.0, 0.0, 1.0};
}

inline Point cross(Point a, Point b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// Writes `gltf` and `bin_name` beside it; false when a file cannot be written.
inline bool write_knot(const std::filesystem::path& gltf, const std::string& bin_name, uint32_t along, uint32_t around,
                       double tube = 0.4) {
  const uint64_t n = vertices(along, around);
  std::vector<float> positions(n * 3), normals(n * 3), uv(n * 2);
  constexpr double kTau = 6.283185307179586;
  float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
  for (uint32_t i = 0; i < along; ++i) {
    const double t = kTau * i / along;
    const Point p = knot_point(t);
    const Point q = knot_point(t + 1e-3);
    const Point tangent = normalised({q.x - p.x, q.y - p.y, q.z - p.z});
    const Point binormal = normalised(cross(tangent, {q.x + p.x, q.y + p.y, q.z + p.z}));
    const Point normal = cross(binormal, tangent);
    for (uint32_t j = 0; j < around; ++j) {
      const double a = kTau * j / around;
      const Point d{std::cos(a) * normal.x + std::sin(a) * binormal.x,
                    std::cos(a) * normal.y + std::sin(a) * binormal.y,
                    std::cos(a) * normal.z + std::sin(a) * binormal.z};
      const uint64_t v = uint64_t{i} * around + j;
      const float at[3] = {static_cast<float>(p.x + tube * d.x), static_cast<float>(p.y + tube * d.y),
                           static_cast<float>(p.z + tube * d.z)};
      for (int k = 0; k < 3; ++k) {
        positions[3 * v + k] = at[k];
        lo[k] = std::min(lo[k], at[k]);
        hi[k] = std::max(hi[k], at[k]);
      }
      normals[3 * v + 0] = static_cast<float>(d.x);
      normals[3 * v + 1] = static_cast<float>(d.y);
      normals[3 * v + 2] = static_cast<float>(d.z);
      uv[2 * v + 0] = static_cast<float>(i) / static_cast<float>(along);
      uv[2 * v + 1] = static_cast<float>(j) / static_cast<float>(around);
    }
  }
  std::ofstream bin(gltf.parent_path() / bin_name, std::ios::binary | std::ios::trunc);
  bin.write(reinterpret_cast<const char*>(positions.data()), static_cast<std::streamsize>(n * 12));
  bin.write(reinterpret_cast<const char*>(normals.data()), static_cast<std::streamsize>(n * 12));
  bin.write(reinterpret_cast<const char*>(uv.data()), static_cast<std::streamsize>(n * 8));
  std::vector<uint32_t> row(static_cast<std::size_t>(around) * 6);
  for (uint32_t i = 0; i < along; ++i) {
    const uint32_t next = (i + 1) % along;
    for (uint32_t j = 0; j < around; ++j) {
      const uint32_t k = (j + 1) % around;
      const uint32_t a = i * around + j, b = next * around + j, c = next * around + k, d = i * around + k;
      const uint32_t quad[6] = {a, b, c, a, c, d};
      std::copy(quad, quad + 6, row.begin() + static_cast<std::ptrdiff_t>(j) * 6);
    }
    bin.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * 4));
  }
  if (!bin) return false;
  const uint64_t indices = n * 6;
  const std::string text = fmt::format(
      R"({{"asset":{{"version":"2.0"}},"scene":0,"scenes":[{{"name":"Knot","nodes":[0]}}],)"
      R"("nodes":[{{"name":"KnotNode","mesh":0}}],"materials":[{{"name":"Knot"}}],)"
      R"("meshes":[{{"name":"Knot","primitives":[{{"attributes":{{"POSITION":0,"NORMAL":1,"TEXCOORD_0":2}},)"
      R"("indices":3,"material":0}}]}}],)"
      R"("buffers":[{{"uri":"{0}","byteLength":{1}}}],)"
      R"("bufferViews":[{{"buffer":0,"byteOffset":0,"byteLength":{2}}},{{"buffer":0,"byteOffset":{2},"byteLength":{2}}},)"
      R"({{"buffer":0,"byteOffset":{3},"byteLength":{4}}},{{"buffer":0,"byteOffset":{5},"byteLength":{6}}}],)"
      R"("accessors":[{{"bufferView":0,"componentType":5126,"count":{7},"type":"VEC3","min":[{8},{9},{10}],)"
      R"("max":[{11},{12},{13}]}},{{"bufferView":1,"componentType":5126,"count":{7},"type":"VEC3"}},)"
      R"({{"bufferView":2,"componentType":5126,"count":{7},"type":"VEC2"}},)"
      R"({{"bufferView":3,"componentType":5125,"count":{14},"type":"SCALAR"}}]}})",
      bin_name, n * kBytesPerVertex, n * 12, n * 24, n * 8, n * 32, indices * 4, n, lo[0], lo[1], lo[2], hi[0], hi[1],
      hi[2], indices);
  std::ofstream(gltf, std::ios::trunc) << text;
  return static_cast<bool>(std::ifstream(gltf));
}

}  // namespace knotmodel
