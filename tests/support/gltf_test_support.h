// Builds glTF fixtures in the tests: one binary buffer assembled from typed
// arrays, buffer views and accessors over it, and a JSON document the test
// fills further. The same content is written as a ".gltf" with the buffer as a
// base64 data URI, as a ".gltf" with an external ".bin", or as a ".glb".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/api/image/png_writer.h"

namespace gltftest {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

enum Component : int {
  kByte = 5120,
  kUByte = 5121,
  kShort = 5122,
  kUShort = 5123,
  kUInt = 5125,
  kFloat = 5126,
};

inline std::string base64(const Bytes& data) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i + 1 == data.size()) {
    const uint32_t v = data[i] << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

template <class T>
Bytes bytes_of(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  if (!out.empty()) {
    std::memcpy(out.data(), values.data(), out.size());
  }
  return out;
}

inline void put_u32(Bytes& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

class Builder {
 public:
  Builder() { doc["asset"] = {{"version", "2.0"}}; }

  json doc;
  Bytes buffer;

  // Appends bytes (4-byte aligned) and a buffer view over them; returns its index.
  int view(const Bytes& data, int stride = 0) {
    while (buffer.size() % 4) buffer.push_back(0);
    json v = {{"buffer", 0}, {"byteOffset", buffer.size()}, {"byteLength", data.size()}};
    if (stride) v["byteStride"] = stride;
    buffer.insert(buffer.end(), data.begin(), data.end());
    doc["bufferViews"].push_back(v);
    return static_cast<int>(doc["bufferViews"].size()) - 1;
  }

  int accessor(int view_index, int component, std::size_t count, const char* type, bool normalized = false,
               std::size_t byte_offset = 0) {
    json a = {{"componentType", component}, {"count", count}, {"type", type}};
    if (view_index >= 0) a["bufferView"] = view_index;
    if (byte_offset) a["byteOffset"] = byte_offset;
    if (normalized) a["normalized"] = true;
    doc["accessors"].push_back(a);
    return static_cast<int>(doc["accessors"].size()) - 1;
  }

  // A view and an accessor over a whole typed array.
  template <class T>
  int data(const std::vector<T>& values, int component, const char* type, std::size_t components,
           bool normalized = false) {
    return accessor(view(bytes_of(values)), component, values.size() / components, type, normalized);
  }

  int floats(const std::vector<float>& values, const char* type, std::size_t components) {
    return data(values, kFloat, type, components);
  }

  // The document with the buffer as a base64 data URI.
  std::string gltf_embedded() const {
    json d = doc;
    d["buffers"] = json::array({{{"byteLength", padded().size()},
                                 {"uri", "data:application/octet-stream;base64," + base64(padded())}}});
    return d.dump();
  }

  // The document with the buffer in an external file named `uri`.
  std::string gltf_external(const std::string& uri) const {
    json d = doc;
    d["buffers"] = json::array({{{"byteLength", padded().size()}, {"uri", uri}}});
    return d.dump();
  }

  Bytes glb() const {
    json d = doc;
    d["buffers"] = json::array({{{"byteLength", padded().size()}}});
    std::string text = d.dump();
    while (text.size() % 4) text += ' ';
    const Bytes bin = padded();
    Bytes out;
    out.insert(out.end(), {'g', 'l', 'T', 'F'});
    put_u32(out, 2);
    put_u32(out, static_cast<uint32_t>(12 + 8 + text.size() + 8 + bin.size()));
    put_u32(out, static_cast<uint32_t>(text.size()));
    put_u32(out, 0x4E4F534A);
    out.insert(out.end(), text.begin(), text.end());
    put_u32(out, static_cast<uint32_t>(bin.size()));
    put_u32(out, 0x004E4942);
    out.insert(out.end(), bin.begin(), bin.end());
    return out;
  }

  Bytes padded() const {
    Bytes b = buffer;
    while (b.size() % 4 || b.empty()) b.push_back(0);
    return b;
  }
};

// A small RGB PNG of the given size, every pixel (r, g, b).
inline Bytes png_rgb(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgb;
  for (uint32_t i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {r, g, b});
  std::vector<uint8_t> out;
  png_encode_rgb(rgb.data(), width, height, out);
  return out;
}

inline std::string to_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace gltftest

namespace gltftest {

// Rows of the two-bone fixture: y = 0 follows joint 0, y = 1 half each, y = 2 joint 1.
inline const std::vector<float>& skinned_positions() {
  static const std::vector<float> p = {-0.5f, 0, 0, 0.5f, 0, 0, -0.5f, 1, 0, 0.5f, 1, 0, -0.5f, 2, 0, 0.5f, 2, 0};
  return p;
}

// The scene most tests import:
//   mesh 0 "Grid": 9 x 9 vertices in the z = 0 plane, normals, TEXCOORD_0 as
//     normalized unsigned shorts, unsigned short indices, material "Red";
//   mesh 1 (no name): a triangle with COLOR_0 (normalized bytes) and byte
//     indices (material "Blue"), a triangle without indices (no material), and a
//     line primitive that is skipped; no normals;
//   mesh 2 "Skinned": the two-bone strip with JOINTS_0 and WEIGHTS_0;
//   nodes "Root"(mesh 0) > "Child"(mesh 1), "Bone0" > "Bone1", "SkinnedMesh"
//     (mesh 2, skin "Rig"), "MatrixNode" (a matrix and a translation);
//   animation "Bend": Bone1 turns from 0 to 90 degrees about z between 0 s and 1 s;
//   image 0 a 2 x 2 PNG in a buffer view named "checker", image 1 the URI
//     "textures/wood%20grain.png".
inline Builder standard_scene() {
  Builder b;
  // Mesh 0: grid.
  std::vector<float> grid_pos, grid_nrm;
  std::vector<uint16_t> grid_uv, grid_idx;
  for (int y = 0; y <= 8; ++y) {
    for (int x = 0; x <= 8; ++x) {
      grid_pos.insert(grid_pos.end(), {static_cast<float>(x), static_cast<float>(y), 0.0f});
      grid_nrm.insert(grid_nrm.end(), {0.0f, 0.0f, 1.0f});
      grid_uv.push_back(static_cast<uint16_t>(x * 65535 / 8));
      grid_uv.push_back(static_cast<uint16_t>(y * 65535 / 8));
    }
  }
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      const uint16_t i = static_cast<uint16_t>(y * 9 + x);
      grid_idx.insert(grid_idx.end(), {i, static_cast<uint16_t>(i + 1), static_cast<uint16_t>(i + 10), i,
                                       static_cast<uint16_t>(i + 10), static_cast<uint16_t>(i + 9)});
    }
  }
  const int grid_p = b.floats(grid_pos, "VEC3", 3);
  const int grid_n = b.floats(grid_nrm, "VEC3", 3);
  const int grid_t = b.data(grid_uv, kUShort, "VEC2", 2, true);
  const int grid_i = b.data(grid_idx, kUShort, "SCALAR", 1);
  b.doc["meshes"].push_back({{"name", "Grid"},
                             {"primitives",
                              json::array({{{"attributes", {{"POSITION", grid_p}, {"NORMAL", grid_n},
                                                            {"TEXCOORD_0", grid_t}}},
                                            {"indices", grid_i},
                                            {"material", 0}}})}});
  // Mesh 1: two triangles and a line.
  const int tri_p = b.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3", 3);
  const int tri_c = b.data(std::vector<uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255}, kUByte, "VEC4", 4,
                           true);
  const int tri_i = b.data(std::vector<uint8_t>{0, 1, 2}, kUByte, "SCALAR", 1);
  const int loose_p = b.floats({0, 0, 1, 1, 0, 1, 0, 1, 1}, "VEC3", 3);
  const int line_p = b.floats({0, 0, 0, 1, 1, 1}, "VEC3", 3);
  b.doc["meshes"].push_back(
      {{"primitives", json::array({{{"attributes", {{"POSITION", tri_p}, {"COLOR_0", tri_c}}},
                                    {"indices", tri_i},
                                    {"material", 1}},
                                   {{"attributes", {{"POSITION", loose_p}}}},
                                   {{"attributes", {{"POSITION", line_p}}}, {"mode", 1}}})}});
  // Mesh 2: the two-bone strip.
  const int sk_p = b.floats(skinned_positions(), "VEC3", 3);
  const int sk_j = b.data(std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0,
                                               0, 0},
                          kUByte, "VEC4", 4);
  const int sk_w = b.floats({1, 0, 0, 0, 1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0},
                            "VEC4", 4);
  const int sk_i = b.data(std::vector<uint16_t>{0, 1, 3, 0, 3, 2, 2, 3, 5, 2, 5, 4}, kUShort, "SCALAR", 1);
  b.doc["meshes"].push_back(
      {{"name", "Skinned"},
       {"primitives", json::array({{{"attributes", {{"POSITION", sk_p}, {"JOINTS_0", sk_j}, {"WEIGHTS_0", sk_w}}},
                                    {"indices", sk_i},
                                    {"material", 0}}})}});
  b.doc["materials"] = json::array({{{"name", "Red"}}, {{"name", "Blue"}}});

  // Skin: inverse bind matrices (column-major) of Bone0 at the origin and Bone1 at y = 1.
  const int ibm = b.floats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,  //
                            1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1},
                           "MAT4", 16);
  b.doc["skins"] = json::array({{{"name", "Rig"}, {"joints", {2, 3}}, {"inverseBindMatrices", ibm}}});
  const float s45 = 0.70710678f;
  const int times = b.floats({0.0f, 1.0f}, "SCALAR", 1);
  b.doc["accessors"][times]["min"] = {0.0};
  b.doc["accessors"][times]["max"] = {1.0};
  const int rotations = b.floats({0, 0, 0, 1, 0, 0, s45, s45}, "VEC4", 4);
  b.doc["animations"] = json::array(
      {{{"name", "Bend"},
        {"samplers", json::array({{{"input", times}, {"output", rotations}, {"interpolation", "LINEAR"}}})},
        {"channels", json::array({{{"sampler", 0}, {"target", {{"node", 3}, {"path", "rotation"}}}}})}}});

  b.doc["nodes"] = json::array({
      {{"name", "Root"}, {"mesh", 0}, {"children", {1}}, {"translation", {1, 2, 3}}},
      {{"name", "Child"}, {"mesh", 1}, {"rotation", {0, s45, 0, s45}}, {"scale", {2, 2, 2}}},
      {{"name", "Bone0"}, {"children", {3}}},
      {{"name", "Bone1"}, {"translation", {0, 1, 0}}},
      {{"name", "SkinnedMesh"}, {"mesh", 2}, {"skin", 0}},
      {{"name", "MatrixNode"},
       {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1}},
       {"translation", {9, 9, 9}}},
  });
  b.doc["scenes"] = json::array({{{"name", "Main"}, {"nodes", {0, 2, 4, 5}}}});
  b.doc["scene"] = 0;

  const int png_view = b.view(png_rgb(2, 2, 200, 10, 20));
  b.doc["images"] = json::array({{{"name", "checker"}, {"bufferView", png_view}, {"mimeType", "image/png"}},
                                 {{"uri", "textures/wood%20grain.png"}}});
  return b;
}

}  // namespace gltftest

namespace gltftest {

// Two axes spanning the cube face of outward normal n (an axis, either sign), with
// u x v = n.
inline void cube_face_axes(const float* n, float* u, float* v) {
  for (int k = 0; k < 3; ++k) u[k] = v[k] = 0.0f;
  if (n[0] != 0) {
    u[1] = n[0];
    v[2] = 1;
  } else if (n[1] != 0) {
    u[2] = n[1];
    v[0] = 1;
  } else {
    u[0] = n[2];
    v[1] = 1;
  }
}

// A cube of side 2 around the origin: mesh "Cube" with four vertices and one normal
// per face, counter-clockwise seen from outside; node "CubeNode" in scene "Box".
inline Builder cube_scene() {
  Builder b;
  std::vector<float> positions, normals;
  std::vector<uint16_t> indices;
  const float faces[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (const auto& n : faces) {
    float u[3], v[3];
    cube_face_axes(n, u, v);
    const uint16_t base = static_cast<uint16_t>(positions.size() / 3);
    const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const auto& c : corners) {
      for (int k = 0; k < 3; ++k) positions.push_back(n[k] + c[0] * u[k] + c[1] * v[k]);
      normals.insert(normals.end(), {n[0], n[1], n[2]});
    }
    indices.insert(indices.end(), {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2), base,
                                   static_cast<uint16_t>(base + 2), static_cast<uint16_t>(base + 3)});
  }
  const int p = b.floats(positions, "VEC3", 3);
  b.doc["accessors"][p]["min"] = {-1.0, -1.0, -1.0};
  b.doc["accessors"][p]["max"] = {1.0, 1.0, 1.0};
  const int nrm = b.floats(normals, "VEC3", 3);
  const int idx = b.data(indices, kUShort, "SCALAR", 1);
  b.doc["meshes"].push_back(
      {{"name", "Cube"},
       {"primitives", json::array({{{"attributes", {{"POSITION", p}, {"NORMAL", nrm}}}, {"indices", idx}}})}});
  b.doc["nodes"] = json::array({{{"name", "CubeNode"}, {"mesh", 0}}});
  b.doc["scenes"] = json::array({{{"name", "Box"}, {"nodes", {0}}}});
  b.doc["scene"] = 0;
  return b;
}

// The same cube as cube_scene, each face an n x n grid of vertices (6 n^2 vertices,
// 12 (n - 1)^2 triangles, counter-clockwise seen from outside) with normals and
// texture coordinates over the face, its faces split in order over `materials`
// primitives of materials "Band 0", "Band 1", ... (32-bit indices): mesh
// "DenseCube", node "DenseCubeNode" in scene "Box". n = 409 gives 1,003,686
// vertices; write it as a ".gltf" with an external ".bin" (56 MB then).
inline Builder dense_cube_scene(int n, int materials) {
  Builder b;
  const float faces[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  json primitives = json::array();
  for (int m = 0; m < materials; ++m) {
    std::vector<float> positions, normals, uv;
    std::vector<uint32_t> indices;
    for (int f = m * 6 / materials; f < (m + 1) * 6 / materials; ++f) {
      const float* nrm = faces[f];
      float u[3], v[3];
      cube_face_axes(nrm, u, v);
      const uint32_t base = static_cast<uint32_t>(positions.size() / 3);
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
          const float s = -1.0f + 2.0f * static_cast<float>(i) / static_cast<float>(n - 1);
          const float t = -1.0f + 2.0f * static_cast<float>(j) / static_cast<float>(n - 1);
          for (int k = 0; k < 3; ++k) positions.push_back(nrm[k] + s * u[k] + t * v[k]);
          normals.insert(normals.end(), {nrm[0], nrm[1], nrm[2]});
          uv.insert(uv.end(), {(s + 1.0f) / 2.0f, (t + 1.0f) / 2.0f});
        }
      }
      for (int j = 0; j + 1 < n; ++j) {
        for (int i = 0; i + 1 < n; ++i) {
          const uint32_t a = base + static_cast<uint32_t>(j * n + i);
          const uint32_t c = a + static_cast<uint32_t>(n) + 1;
          indices.insert(indices.end(), {a, a + 1, c, a, c, c - 1});
        }
      }
    }
    const int p = b.floats(positions, "VEC3", 3);
    b.doc["accessors"][p]["min"] = {-1.0, -1.0, -1.0};
    b.doc["accessors"][p]["max"] = {1.0, 1.0, 1.0};
    const int nrm = b.floats(normals, "VEC3", 3);
    const int tex = b.floats(uv, "VEC2", 2);
    const int idx = b.data(indices, kUInt, "SCALAR", 1);
    primitives.push_back(
        {{"attributes", {{"POSITION", p}, {"NORMAL", nrm}, {"TEXCOORD_0", tex}}}, {"indices", idx}, {"material", m}});
    b.doc["materials"].push_back({{"name", "Band " + std::to_string(m)}});
  }
  b.doc["meshes"].push_back({{"name", "DenseCube"}, {"primitives", primitives}});
  b.doc["nodes"] = json::array({{{"name", "DenseCubeNode"}, {"mesh", 0}}});
  b.doc["scenes"] = json::array({{{"name", "Box"}, {"nodes", {0}}}});
  b.doc["scene"] = 0;
  return b;
}

}  // namespace gltftest
