/*
 * Shape meshes are built first and then serialised in one pass into glTF JSON, with vertex and
 * index bytes gathered in a single growing buffer. For each block of data the pass records the
 * buffer's current size as the offset, appends the bytes, adds a view over them and then an
 * accessor on that view, so the JSON entries refer to each other by array position. The buffer is
 * turned into base64 after the last shape, when its length is final.
 */
#include "production/shapes_gltf.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/scene/primitives.h"
#include "engine/scene/shape_mesh.h"

namespace production {
namespace {

// Packs three bytes into 24 bits and emits them as four 6-bit characters, with '=' where the last
// group has no byte. The single byte 0x4D gives v = 0x4D0000, hence indices 19 and 16, and the
// result "TQ==".
std::string base64(const std::vector<uint8_t>& bytes) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t b0 = bytes[i];
    const uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const uint32_t v = b0 << 16 | b1 << 8 | b2;
    out += kTable[v >> 18 & 63];
    out += kTable[v >> 12 & 63];
    out += i + 1 < bytes.size() ? kTable[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kTable[v & 63] : '=';
  }
  return out;
}

// Copies elements in the host's memory layout; count is in elements, not bytes. glTF buffers are
// little-endian, so the host must be too.
template <typename T>
void append(std::vector<uint8_t>& buffer, const T* data, size_t count) {
  const size_t at = buffer.size();
  buffer.resize(at + count * sizeof(T));
  std::memcpy(buffer.data() + at, data, count * sizeof(T));
}

// A y-stretched box: the split-face cube scaled in y.
PrimitiveMesh pillar() {
  PrimitiveMesh mesh = primitive_cube_split_faces(PrimitiveAttributes{}, 1.0f, 2);
  for (vec3& p : mesh.positions) p.y *= 4.0f;
  // Has to follow the scaling, so that the normals are derived from the stretched positions.
  primitive_rebuild_normals(mesh);
  return mesh;
}

}  // namespace

// The order matters: a shape's position here becomes its mesh and node index and sets its place
// along x in the glTF.
std::vector<NamedShape> production_shapes() {
  std::vector<NamedShape> shapes;
  shapes.push_back({"torus", primitive_torus(PrimitiveAttributes{}, 1.0f, 0.35f, 48, 24)});
  shapes.push_back({"cube", primitive_beveled_cube(PrimitiveAttributes{}, 1.0f, 0.15f, 4)});
  shapes.push_back({"sphere", primitive_from_shape_mesh(PrimitiveAttributes{}, shape_mesh_create_subdivided_sphere(3))});
  // One-sided: the ground is only seen from above.
  shapes.push_back({"ground", primitive_plane(PrimitiveAttributes{}, 1.0f, 8, false, true)});
  shapes.push_back({"pillar", pillar()});
  shapes.push_back({"ring", primitive_torus(PrimitiveAttributes{}, 1.0f, 0.12f, 64, 10)});
  return shapes;
}

std::string shapes_to_gltf(const std::vector<NamedShape>& shapes, const std::string& scene_name) {
  using nlohmann::json;
  std::vector<uint8_t> buffer;
  json views = json::array();
  json accessors = json::array();
  json meshes = json::array();
  json nodes = json::array();
  json scene_nodes = json::array();

  // Returns the index of the view just added, which the accessor under construction stores as its
  // bufferView.
  auto add_view = [&](size_t offset, size_t length, int target) {
    views.push_back({{"buffer", 0}, {"byteOffset", offset}, {"byteLength", length}, {"target", target}});
    return views.size() - 1;
  };
  for (size_t s = 0; s < shapes.size(); ++s) {
    const PrimitiveMesh& mesh = shapes[s].mesh;
    const size_t vertices = mesh.positions.size();
    json attributes;

    // Positions with their bounds.
    vec3 lo{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    // The bounds start inverted, so the first vertex replaces both. The lower limit is the negated
    // max(), since min() for a float is the smallest positive normal value.
    vec3 hi{-lo.x, -lo.y, -lo.z};
    std::vector<float> floats;
    for (const vec3& p : mesh.positions) {
      floats.insert(floats.end(), {p.x, p.y, p.z});
      lo = vec3{std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
      hi = vec3{std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    // Taken before the append, which moves the end of the buffer. Every block consists of 4-byte
    // values, so offsets stay multiples of 4, as glTF requires for these component types.
    size_t offset = buffer.size();
    append(buffer, floats.data(), floats.size());
    accessors.push_back({{"bufferView", add_view(offset, floats.size() * 4, 34962)},
                         {"componentType", 5126},
                         {"count", vertices},
                         {"type", "VEC3"},
                         {"min", {lo.x, lo.y, lo.z}},
                         {"max", {hi.x, hi.y, hi.z}}});
    attributes["POSITION"] = accessors.size() - 1;

    // An attribute is written only when it has one entry per vertex, because glTF wants equal
    // counts across a primitive's attributes; otherwise it is left out.
    if (mesh.normals.size() == vertices) {
      floats.clear();
      for (const vec3& n : mesh.normals) floats.insert(floats.end(), {n.x, n.y, n.z});
      offset = buffer.size();
      append(buffer, floats.data(), floats.size());
      accessors.push_back({{"bufferView", add_view(offset, floats.size() * 4, 34962)},
                           {"componentType", 5126},
                           {"count", vertices},
                           {"type", "VEC3"}});
      attributes["NORMAL"] = accessors.size() - 1;
    }
    if (mesh.uv0.size() == vertices) {
      floats.clear();
      for (const vec2& t : mesh.uv0) floats.insert(floats.end(), {t.x, t.y});
      offset = buffer.size();
      append(buffer, floats.data(), floats.size());
      accessors.push_back({{"bufferView", add_view(offset, floats.size() * 4, 34962)},
                           {"componentType", 5126},
                           {"count", vertices},
                           {"type", "VEC2"}});
      attributes["TEXCOORD_0"] = accessors.size() - 1;
    }

    json primitives = json::array();
    for (const PrimitiveSurface& surface : mesh.surfaces) {
      // An empty surface gets no view, accessor or primitive.
      if (surface.indices.empty()) continue;
      offset = buffer.size();
      append(buffer, surface.indices.data(), surface.indices.size());
      // The factor 4 and component type 5125 (unsigned 32-bit) must match the element type of the
      // surface's indices.
      accessors.push_back({{"bufferView", add_view(offset, surface.indices.size() * 4, 34963)},
                           {"componentType", 5125},
                           {"count", surface.indices.size()},
                           {"type", "SCALAR"}});
      // All surfaces of a mesh share the same vertex accessors and differ only in their indices.
      primitives.push_back({{"attributes", attributes}, {"indices", accessors.size() - 1}, {"mode", 4}});
    }
    meshes.push_back({{"name", shapes[s].name}, {"primitives", primitives}});
    // Each pass adds exactly one mesh and one node, so s serves as the index of both. Shape 2
    // stands at x = 6.
    nodes.push_back({{"name", shapes[s].name},
                     {"mesh", s},
                     {"translation", {3.0f * static_cast<float>(s), 0.0f, 0.0f}}});
    scene_nodes.push_back(s);
  }

  json doc;
  doc["asset"] = {{"version", "2.0"}, {"generator", "kestrune gen_production"}};
  doc["buffers"] = json::array(
      {{{"byteLength", buffer.size()}, {"uri", "data:application/octet-stream;base64," + base64(buffer)}}});
  doc["bufferViews"] = views;
  doc["accessors"] = accessors;
  doc["meshes"] = meshes;
  doc["nodes"] = nodes;
  doc["scenes"] = json::array({{{"name", scene_name}, {"nodes", scene_nodes}}});
  doc["scene"] = 0;
  return doc.dump(1) + "\n";
}

}  // namespace production
