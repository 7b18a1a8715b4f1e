// A torus knot of a chosen size, written as a ".gltf" with an external ".bin", as
// the models demo makers download: a tube of `around` vertices round a (2, 3)
// torus knot sampled at `along` places, closed both ways, with normals, texture
// coordinates and 32-bit indices, one mesh "Knot" of one primitive (material
// "Knot"), node "KnotNode" in scene "Knot". It has along x around vertices and
// twice as many triangles, so its buffer holds 56 bytes a vertex: 330,000
// vertices (1,100 x 300) take 18.5 MB, 2,400,000 (8,000 x 300) 134 MB.
//
// write_sheets writes a model of many small flat sheets, as many meshes or as one
// mesh of the same bytes.
//
// The files are written piece by piece: making one costs the file's bytes on
// disk and about a vertex array of memory, not a document held whole.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// A model of `count` flat sheets of `rows` x `columns` vertices each, side by side
// on a square grid (each with normals, texture coordinates and 32-bit indices: 32
// bytes a vertex and 12 a triangle), as a downloaded street or building comes in
// thousands of small parts that simplify well. Written either as many meshes
// ("Part{k}", one primitive of material "Sheet" and four buffer views of its own,
// drawn by node "Part{k}" of scene "Parts"), or, `as_one_mesh`, as one mesh
// "Sheets" holding the same vertices and triangles in one primitive: the same
// buffer bytes either way (sheets_buffer_bytes). False when a file cannot be
// written.
inline uint64_t sheet_triangles(uint32_t rows, uint32_t columns) {
  return rows < 2 || columns < 2 ? 0 : uint64_t{rows - 1} * (columns - 1) * 2;
}
inline uint64_t sheets_buffer_bytes(uint32_t count, uint32_t rows, uint32_t columns) {
  return uint64_t{count} * (vertices(rows, columns) * 32 + sheet_triangles(rows, columns) * 12);
}

inline bool write_sheets(const std::filesystem::path& gltf, const std::string& bin_name, uint32_t count, uint32_t rows,
                         uint32_t columns, bool as_one_mesh) {
  const uint64_t n = vertices(rows, columns);
  const uint32_t side = std::max(1u, static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(count)))));
  // One sheet's vertices, moved to its place on the grid; its triangles numbered
  // from `base`.
  const auto sheet = [&](uint32_t k, std::vector<float>* positions, std::vector<float>* normals, std::vector<float>* uv,
                         float lo[3], float hi[3]) {
    const float x0 = 1.5f * static_cast<float>(k % side), z0 = 1.5f * static_cast<float>(k / side);
    for (uint32_t r = 0; r < rows; ++r) {
      for (uint32_t c = 0; c < columns; ++c) {
        const float at[3] = {x0 + static_cast<float>(c) / static_cast<float>(std::max(columns - 1, 1u)), 0.0f,
                             z0 + static_cast<float>(r) / static_cast<float>(std::max(rows - 1, 1u))};
        positions->insert(positions->end(), at, at + 3);
        for (int i = 0; i < 3; ++i) {
          lo[i] = std::min(lo[i], at[i]);
          hi[i] = std::max(hi[i], at[i]);
        }
        normals->insert(normals->end(), {0.0f, 1.0f, 0.0f});
        uv->insert(uv->end(), {at[0] - x0, at[2] - z0});
      }
    }
  };
  const auto triangles = [&](uint64_t base, std::vector<uint32_t>* out) {
    for (uint32_t r = 0; r + 1 < rows; ++r) {
      for (uint32_t c = 0; c + 1 < columns; ++c) {
        const auto a = static_cast<uint32_t>(base + uint64_t{r} * columns + c);
        const uint32_t b = a + columns, d = a + 1, e = b + 1;
        out->insert(out->end(), {a, b, e, a, e, d});
      }
    }
  };
  const auto write = [](std::ofstream& bin, const auto& values) {
    bin.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(values[0])));
  };
  std::ofstream bin(gltf.parent_path() / bin_name, std::ios::binary | std::ios::trunc);
  std::string views, accessors, meshes, nodes, roots;
  const auto add_views = [&](uint32_t view, uint64_t at, uint64_t vertex_count, uint64_t index_count, const float lo[3],
                             const float hi[3]) {
    const char* comma = view == 0 ? "" : ",";
    fmt::format_to(
        std::back_inserter(views),
        R"({0}{{"buffer":0,"byteOffset":{1},"byteLength":{2}}},{{"buffer":0,"byteOffset":{3},"byteLength":{2}}},)"
        R"({{"buffer":0,"byteOffset":{4},"byteLength":{5}}},{{"buffer":0,"byteOffset":{6},"byteLength":{7}}})",
        comma, at, vertex_count * 12, at + vertex_count * 12, at + vertex_count * 24, vertex_count * 8,
        at + vertex_count * 32, index_count * 4);
    fmt::format_to(std::back_inserter(accessors),
                   R"({0}{{"bufferView":{1},"componentType":5126,"count":{2},"type":"VEC3","min":[{3},{4},{5}],)"
                   R"("max":[{6},{7},{8}]}},{{"bufferView":{9},"componentType":5126,"count":{2},"type":"VEC3"}},)"
                   R"({{"bufferView":{10},"componentType":5126,"count":{2},"type":"VEC2"}},)"
                   R"({{"bufferView":{11},"componentType":5125,"count":{12},"type":"SCALAR"}})",
                   comma, view, vertex_count, lo[0], lo[1], lo[2], hi[0], hi[1], hi[2], view + 1, view + 2, view + 3,
                   index_count);
  };
  const std::string primitive = R"("primitives":[{{"attributes":{{"POSITION":{0},"NORMAL":{1},"TEXCOORD_0":{2}}},)"
                                R"("indices":{3},"material":0}}])";
  if (as_one_mesh) {
    std::vector<float> positions, normals, uv;
    std::vector<uint32_t> indices;
    float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
    for (uint32_t k = 0; k < count; ++k) {
      sheet(k, &positions, &normals, &uv, lo, hi);
      triangles(uint64_t{k} * n, &indices);
    }
    for (const auto* values : {&positions, &normals, &uv}) write(bin, *values);
    write(bin, indices);
    add_views(0, 0, uint64_t{count} * n, indices.size(), lo, hi);
    meshes = R"({"name":"Sheets",)" + fmt::format(fmt::runtime(primitive), 0, 1, 2, 3) + "}";
    nodes = R"({"name":"Sheets","mesh":0})";
    roots = "0";
  } else {
    uint64_t at = 0;
    for (uint32_t k = 0; k < count; ++k) {
      std::vector<float> positions, normals, uv;
      std::vector<uint32_t> indices;
      float lo[3] = {1e9f, 1e9f, 1e9f}, hi[3] = {-1e9f, -1e9f, -1e9f};
      sheet(k, &positions, &normals, &uv, lo, hi);
      triangles(0, &indices);
      for (const auto* values : {&positions, &normals, &uv}) write(bin, *values);
      write(bin, indices);
      add_views(4 * k, at, n, indices.size(), lo, hi);
      at += n * 32 + indices.size() * 4;
      const char* comma = k == 0 ? "" : ",";
      fmt::format_to(std::back_inserter(meshes), R"({0}{{"name":"Part{1}",)", comma, k);
      meshes += fmt::format(fmt::runtime(primitive), 4 * k, 4 * k + 1, 4 * k + 2, 4 * k + 3) + "}";
      fmt::format_to(std::back_inserter(nodes), R"({0}{{"name":"Part{1}","mesh":{1}}})", comma, k);
      fmt::format_to(std::back_inserter(roots), "{0}{1}", comma, k);
    }
  }
  if (!bin) return false;
  bin.close();
  std::ofstream text(gltf, std::ios::trunc);
  text << R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"name":"Parts","nodes":[)" << roots << "]}],"
       << R"("nodes":[)" << nodes << R"(],"materials":[{"name":"Sheet"}],"meshes":[)" << meshes << "],"
       << fmt::format(R"("buffers":[{{"uri":"{0}","byteLength":{1}}}],)", bin_name,
                      sheets_buffer_bytes(count, rows, columns))
       << R"("bufferViews":[)" << views << R"(],"accessors":[)" << accessors << "]}";
  text.close();
  return static_cast<bool>(text) && static_cast<bool>(std::ifstream(gltf));
}

}  // namespace knotmodel
