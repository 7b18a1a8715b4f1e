// The separate node: face codes (distance and reaching edge) on small meshes as a
// table, the loose-triangle output against a CPU reference built from the source,
// byte-identical rebuilds, what recomputes and what does not, the params records,
// the empty output for missing sources, and the three snippets stitched into a
// mesh renderer, drawn and compared by depth with a CPU ray cast of the moved
// triangles.
#include "fx/geometry/geometryseparatefx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "engine/api/grd_buffer.h"
#include "engine/scene/model_import_gpu.h"
#include "fx/geometry/geometry_processor_env.h"
#include "fx/scene/meshrendererfx.h"
#include "support/test_env.h"

namespace {

using geotest::near3;

// A source mesh: positions, triangles per surface, optional colours.
struct Mesh {
  std::vector<vec3> positions;
  std::vector<std::vector<uint32_t>> surfaces;  // 3 indices per triangle
  std::vector<vec3> colours;                    // empty: no "VTXAlbedo"
};

// A strip of 2 x quads triangles in the z = 0 plane from x0, bottom vertex 2i at
// (x0 + i w, -h), top vertex 2i + 1 at (x0 + i w, h), faces (b_i, t_i, b_i+1) and
// (t_i, t_i+1, b_i+1): normals along -z, neighbours across (t_i, b_i+1) and
// (t_i+1, b_i+1). Vertex indices start at `base`.
void add_strip(Mesh* m, int quads, float x0, float w, float h, uint32_t base = 0, std::size_t surface = 0) {
  for (int i = 0; i <= quads; ++i) {
    m->positions.push_back({x0 + w * static_cast<float>(i), -h, 0.0f});
    m->positions.push_back({x0 + w * static_cast<float>(i), h, 0.0f});
  }
  if (m->surfaces.size() <= surface) m->surfaces.resize(surface + 1);
  for (uint32_t i = 0; i < static_cast<uint32_t>(quads); ++i) {
    const uint32_t b0 = base + 2 * i, t0 = b0 + 1, b1 = b0 + 2, t1 = b0 + 3;
    m->surfaces[surface].insert(m->surfaces[surface].end(), {b0, t0, b1, t0, t1, b1});
  }
}

Mesh strip(int quads) {
  Mesh m;
  add_strip(&m, quads, 0.0f, 1.0f, 1.0f);
  return m;
}

GeometryInformation* make_geometry(const Mesh& m) {
  VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals)};
  if (!m.colours.empty()) layout.push_back(vertex_attribute_builtin(VertexSlot::Albedo));
  GeometryInformation* g = geometry_create(static_cast<int32_t>(m.positions.size()), 1, 1024,
                                           static_cast<uint32_t>(std::max<std::size_t>(m.surfaces.size(), 1)), layout);
  if (!g) return nullptr;
  for (uint32_t v = 0; v < m.positions.size(); ++v) {
    std::memcpy(geometry_attribute_data(g, VertexSlot::Coords, v), &m.positions[v].x, 12);
    if (!m.colours.empty()) std::memcpy(geometry_attribute_data(g, VertexSlot::Albedo, v), &m.colours[v].x, 12);
  }
  for (std::size_t s = 0; s < m.surfaces.size(); ++s) {
    const auto count = static_cast<uint32_t>(m.surfaces[s].size() / 3);
    surface_resize(g->surfaces[s], count);
    for (uint32_t t = 0; t < count; ++t) std::memcpy(surface_triangle(g->surfaces[s], t), &m.surfaces[s][3 * t], 12);
  }
  geometry_rebuild_normals(g);
  return g;
}

// ----- the node

struct Owned {
  GeometryInformation* g;
  ~Owned() { geometry_destroy(g); }
};

class SeparateTest : public geotest::ProcessorTest {
 protected:
  void SetUp() override {
    ProcessorTest::SetUp();
    if (HasFatalFailure()) return;
    graph_structure_changed();
  }

  geometryseparatefx* separate(const std::string& name, const std::string& object = {}) {
    auto* s = node<geometryseparatefx>("GeometrySeparate", name);
    if (s && !object.empty()) {
      s->param(GeometrySeparateParam::Object)->text = object;
      CvarTreeNotifyOwner(s->GetCvarTree(), s->param(GeometrySeparateParam::Object));
    }
    graph_structure_changed();
    return s;
  }
  Object* source(const Mesh& m, const std::string& name) { return publish(make_geometry(m), name); }
  // The mesh as a model's import makes it: held on the device only, no CPU copies.
  Object* imported_source(const Mesh& m, const std::string& name) {
    ImportedMesh mesh;
    mesh.name = name;
    mesh.vertex_count = static_cast<uint32_t>(m.positions.size());
    mesh.positions = m.positions;
    mesh.normals.assign(m.positions.size(), vec3{0.0f, 0.0f, -1.0f});
    mesh.colors = m.colours;
    for (std::size_t i = 0; i < m.surfaces.size(); ++i) {
      mesh.surfaces.push_back(ImportedSurface{.name = "s" + std::to_string(i), .indices = m.surfaces[i]});
    }
    return publish(imported_mesh_create_geometry(mesh, name), name);
  }
  // Writes the values into the parameter of the "Unwrap Modifier" branch and tells the node.
  static void set_unwrap(geometryseparatefx* s, const char* name, float value) {
    CvarTreeNode* branch = CvarTreeFindBranch("Unwrap Modifier", kCvarGiven, s->GetCvarTree());
    ASSERT_NE(branch, nullptr);
    Cvar* cvar = CvarTreeNodeFindCvar(name, branch);
    ASSERT_NE(cvar, nullptr) << name;
    cvar->value[0] = value;
    CvarTreeNotifyOwner(branch, cvar);
  }

  static std::vector<uint8_t> bytes(GpuBuffer* b) {
    if (!b || !b->shadow) return {};
    return std::vector<uint8_t>(b->shadow, b->shadow + b->size);
  }
  static std::vector<uint8_t> gpu_bytes(GpuBuffer* b, uint64_t size) {
    std::vector<uint8_t> out(size);
    EXPECT_TRUE(gpu_buffer_read(b, 0, size, out.data()));
    return out;
  }
  // Every buffer of the geometry, CPU copies, in order.
  static std::vector<std::vector<uint8_t>> snapshot(const GeometryInformation* g) {
    std::vector<std::vector<uint8_t>> out;
    for (GpuBuffer* b : g->buffers) out.push_back(bytes(b));
    for (Surface* s : g->surfaces) out.push_back(bytes(s->index_buffer));
    return out;
  }
};

// ----- face codes

struct CodesCase {
  const char* label;
  Mesh mesh;
  int32_t separation;
  std::vector<uint32_t> codes;
};

Mesh with_bright_vertex(Mesh m, uint32_t vertex, vec3 colour) {
  m.colours.assign(m.positions.size(), vec3{0.2f, 0.3f, 0.1f});
  m.colours[vertex] = colour;
  return m;
}

// Two 2-triangle strips and a lone triangle, unconnected.
Mesh three_pieces() {
  Mesh m;
  add_strip(&m, 1, 0.0f, 1.0f, 1.0f, 0);
  add_strip(&m, 1, 3.0f, 1.0f, 1.0f, 4);
  m.positions.insert(m.positions.end(), {{6, 0, 0}, {7, 0, 0}, {6, 1, 0}});
  m.surfaces[0].insert(m.surfaces[0].end(), {8, 10, 9});
  return m;
}

// Faces 0, 1 and 2 all share the edge (0, 1); face 3 hangs on face 2.
Mesh fan_on_one_edge() {
  Mesh m;
  m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {1, 0, 1}};
  m.surfaces = {{0, 1, 2, 1, 0, 3, 0, 1, 4, 4, 1, 5}};
  return m;
}

TEST_F(SeparateTest, FaceDistancesAndReachingEdges) {
  const uint32_t minus3 = static_cast<uint32_t>(-3) * 4u;  // piece 1 x -3, times 4, modulo 2^32
  Mesh all_bright = strip(2);
  all_bright.colours.assign(all_bright.positions.size(), vec3{0.0f, 0.0f, 1.0f});
  const std::vector<CodesCase> cases = {
      // Odd faces are reached through their edge 2, even ones through their edge 0.
      {"strip without colours", strip(3), 0, {2, 6, 8, 14, 16, 22}},
      {"single triangle", Mesh{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}, {}}, 0, {2}},
      {"first surface without triangles", Mesh{{{0, 0, 0}}, {{}}, {}}, 0, {2}},
      // Vertex 7 belongs to face 5 only: faces 0 and 5 are seeds, waves meet in the middle.
      {"bright far end", with_bright_vertex(strip(3), 7, {0.951f, 0.0f, 0.0f}), 0, {2, 6, 8, 9, 5, 2}},
      {"exactly 0.95 is not a seed", with_bright_vertex(strip(3), 7, {0.95f, 0.0f, 0.0f}), 0, {2, 6, 8, 14, 16, 22}},
      {"every face bright", all_bright, 0, {2, 2, 2, 2}},
      {"pieces 10 apart", three_pieces(), 10, {2, 6, 40, 46, 80}},
      {"separation 0", three_pieces(), 0, {2, 6, 0, 6, 0}},
      {"negative separation wraps", three_pieces(), -3, {2, 6, minus3, minus3 + 4u + 2u, static_cast<uint32_t>(-6) * 4u}},
      {"three faces on one edge", fan_on_one_edge(), 0, {2, 4, 4, 8}},
  };
  for (const CodesCase& c : cases) {
    SCOPED_TRACE(c.label);
    Owned g{make_geometry(c.mesh)};
    ASSERT_NE(g.g, nullptr);
    EXPECT_EQ(separate_face_codes(g.g, c.separation), c.codes);
  }
  EXPECT_EQ(separate_face_codes(nullptr, 5), std::vector<uint32_t>{2});
}

TEST_F(SeparateTest, StripDistancesEqualBreadthFirstSteps) {
  // A long strip: face f is f steps from face 0.
  Owned g{make_geometry(strip(40))};
  ASSERT_NE(g.g, nullptr);
  const std::vector<uint32_t> codes = separate_face_codes(g.g, 0);
  ASSERT_EQ(codes.size(), 80u);
  for (uint32_t f = 0; f < codes.size(); ++f) EXPECT_EQ(codes[f] >> 2, f) << "face " << f;
}

TEST(SeparateColours, TurboColours) {
  // Spot values of the polynomial at 0, 0.5 and 1 (the channels are not clamped), and
  // the clamp of x outside [0, 1].
  EXPECT_TRUE(near3(turbo_colormap(0.0f), {0.13572139f, 0.09140261f, 0.1066733f}, 1e-6f));
  EXPECT_TRUE(near3(turbo_colormap(-3.0f), turbo_colormap(0.0f), 0.0f));
  EXPECT_TRUE(near3(turbo_colormap(1.0f), {0.56586009f, 0.05038811f, -0.0255177f}, 1e-4f));
  EXPECT_TRUE(near3(turbo_colormap(7.0f), turbo_colormap(1.0f), 0.0f));
  EXPECT_TRUE(near3(turbo_colormap(0.5f), {0.58852237f, 0.9818643f, 0.31316924f}, 1e-4f));
  // Colour of a code: fraction of distance x 0.0731 (edge bits ignored).
  EXPECT_TRUE(near3(separate_code_colour(2), turbo_colormap(0.0f), 0.0f));
  EXPECT_TRUE(near3(separate_code_colour(5 * 4 + 1), turbo_colormap(5 * 0.0731f), 1e-6f));
  const float x = 20 * 0.0731f;
  EXPECT_TRUE(near3(separate_code_colour(20 * 4), turbo_colormap(x - std::floor(x)), 1e-6f));
}

// The loose-triangle output against the CPU reference: triangle k of surface s
// of the source becomes vertices v..v+2 with the source's positions, the code
// of the first surface's triangle k (0 past it) and its colour, a flat normal.
void expect_separated(GeometryInformation* out, const Mesh& m, const std::vector<uint32_t>& codes) {
  ASSERT_NE(out, nullptr);
  uint32_t total = 0;
  for (const auto& s : m.surfaces) total += static_cast<uint32_t>(s.size() / 3);
  ASSERT_EQ(out->vertex_count, 3 * total);
  ASSERT_EQ(out->surfaces.size(), std::max<std::size_t>(m.surfaces.size(), 1));
  const int32_t tween = geometry_attribute_index(out, kTweenIdxName);
  ASSERT_GE(tween, 0);
  EXPECT_EQ(out->layout[static_cast<std::size_t>(tween)].id, VertexSlot::Custom0);
  EXPECT_EQ(out->layout[static_cast<std::size_t>(tween)].element_type, VertexElementType::Int);
  EXPECT_EQ(geometry_attribute_index(out, "VTXCustom0"), -1);
  const auto* tween_values = reinterpret_cast<const uint32_t*>(out->buffers[static_cast<std::size_t>(tween)]->shadow);
  uint32_t v = 0;
  for (std::size_t s = 0; s < m.surfaces.size(); ++s) {
    const auto count = static_cast<uint32_t>(m.surfaces[s].size() / 3);
    ASSERT_EQ(out->surfaces[s]->triangle_count, count) << "surface " << s;
    for (uint32_t k = 0; k < count; ++k) {
      SCOPED_TRACE(::testing::Message() << "surface " << s << " triangle " << k);
      const uint32_t* t = surface_triangle(out->surfaces[s], k);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t[0], v);
      EXPECT_EQ(t[1], v + 1);
      EXPECT_EQ(t[2], v + 2);
      const uint32_t code = k < codes.size() ? codes[k] : 0u;
      const vec3 a = m.positions[m.surfaces[s][3 * k]], b = m.positions[m.surfaces[s][3 * k + 1]],
                 c = m.positions[m.surfaces[s][3 * k + 2]];
      vec3 n = cross(b - a, c - a);
      n = n * (1.0f / std::sqrt(dot(n, n)));
      for (uint32_t corner = 0; corner < 3; ++corner, ++v) {
        const vec3 want = m.positions[m.surfaces[s][3 * k + corner]];
        const auto* p = reinterpret_cast<const float*>(geometry_attribute_data(out, VertexSlot::Coords, v));
        EXPECT_TRUE(near3({p[0], p[1], p[2]}, want, 0.0f)) << "corner " << corner;
        const auto* col = reinterpret_cast<const float*>(geometry_attribute_data(out, VertexSlot::Albedo, v));
        EXPECT_TRUE(near3({col[0], col[1], col[2]}, separate_code_colour(code), 0.0f));
        const auto* nn = reinterpret_cast<const float*>(geometry_attribute_data(out, VertexSlot::Normals, v));
        EXPECT_TRUE(near3({nn[0], nn[1], nn[2]}, n, 1e-5f));
        EXPECT_EQ(tween_values[v], code) << "corner " << corner;
      }
    }
  }
}

TEST_F(SeparateTest, LooseTrianglesWithCodesAndColours) {
  struct Case {
    const char* label;
    Mesh mesh;
    std::vector<uint32_t> codes;  // of the first surface
    bool imported = false;        // the source held on the device only, as a model's import holds it
  };
  Mesh two_surfaces = strip(2);  // 4 triangles, then a second surface of 6
  add_strip(&two_surfaces, 3, 0.0f, 1.0f, 2.0f, static_cast<uint32_t>(two_surfaces.positions.size()), 1);
  Mesh empty_first{{{0, 0, 0}}, {{}}, {}};
  add_strip(&empty_first, 1, 0.0f, 1.0f, 1.0f, 1, 1);
  const std::vector<Case> cases = {
      {"strip", strip(3), {2, 6, 8, 14, 16, 22}},
      // The second surface takes the first's codes by triangle index, 0 past them.
      {"two surfaces", two_surfaces, {2, 6, 8, 14}},
      // Only face 0's seed code exists: the other surface's triangle 0 takes 2.
      {"first surface empty", empty_first, {2}},
      // The same read back from the device for the separation, and freed after it.
      {"strip, imported", strip(3), {2, 6, 8, 14, 16, 22}, true},
      {"two surfaces, imported", two_surfaces, {2, 6, 8, 14}, true},
      {"bright far end, imported", with_bright_vertex(strip(3), 7, {0.951f, 0.0f, 0.0f}), {2, 6, 8, 9, 5, 2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Object* from = c.imported ? imported_source(c.mesh, c.label) : source(c.mesh, c.label);
    ASSERT_NE(from, nullptr);
    geometryseparatefx* s = separate(std::string("Sep ") + c.label, c.label);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->output.geometry, nullptr);
    expect_separated(s->output.geometry, c.mesh, c.codes);
    ASSERT_EQ(s->output.record.objects.size(), 1u);
    EXPECT_EQ(s->output.record.objects[0], s->output.object);
    EXPECT_EQ(s->output.object->geometry, s->output.geometry);
    // What reached the GPU equals the CPU copies.
    gputest::wait_idle();
    for (GpuBuffer* b : s->output.geometry->buffers) {
      EXPECT_EQ(gpu_bytes(b, b->size), bytes(b)) << gpu_buffer_record(b->id)->name;
    }
    if (c.imported) {
      for (GpuBuffer* b : from->geometry->buffers) EXPECT_EQ(b->shadow, nullptr) << "the source's copies went";
      for (Surface* surface : from->geometry->surfaces) EXPECT_EQ(surface->index_buffer->shadow, nullptr);
    }
  }
}

TEST_F(SeparateTest, OutputIsByteIdenticalRunToRun) {
  // A closed mesh with many faces per wave and colour seeds spread over it.
  const VertexLayout layout = {vertex_attribute_builtin(VertexSlot::Coords),
                               vertex_attribute_builtin(VertexSlot::Albedo)};
  GeometryInformation* sphere = geometry_from_shape_mesh(layout, shape_mesh_create_subdivided_sphere(3));
  ASSERT_NE(sphere, nullptr);
  for (uint32_t v = 0; v < sphere->vertex_count; ++v) {
    auto* c = reinterpret_cast<float*>(geometry_attribute_data(sphere, VertexSlot::Albedo, v));
    c[0] = (v % 37 == 0) ? 1.0f : 0.1f;
    c[1] = c[2] = 0.0f;
  }
  publish(sphere, "ball");
  geometryseparatefx* a = separate("A", "ball");
  geometryseparatefx* b = separate("B", "ball");
  ASSERT_TRUE(a && b && a->output.geometry && b->output.geometry);
  const auto first = snapshot(a->output.geometry);
  EXPECT_EQ(first, snapshot(b->output.geometry));
  // A recompute of the same node gives the same bytes again.
  a->recompute();
  ASSERT_NE(a->output.geometry, nullptr);
  EXPECT_EQ(snapshot(a->output.geometry), first);
  // The codes are a valid breadth-first labelling: a face's distance is one more
  // than that of the neighbour across its reaching edge, and never more than one
  // above any neighbour's.
  const std::vector<uint32_t> codes = separate_face_codes(sphere, 0);
  uint32_t seeds = 0;
  for (uint32_t code : codes) seeds += code == 2 ? 1u : 0u;
  EXPECT_GT(seeds, 1u);
  Surface* s0 = sphere->surfaces[0];
  auto key = [](uint32_t u, uint32_t v) { return std::make_pair(std::min(u, v), std::max(u, v)); };
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> edges;
  for (uint32_t f = 0; f < s0->triangle_count; ++f) {
    const uint32_t* t = surface_triangle(s0, f);
    for (uint32_t j = 0; j < 3; ++j) edges[key(t[j], t[(j + 1) % 3])].push_back(f);
  }
  for (uint32_t f = 0; f < s0->triangle_count; ++f) {
    if (codes[f] == 2) continue;
    const uint32_t* t = surface_triangle(s0, f);
    const uint32_t j = codes[f] & 3u;
    uint32_t across = std::numeric_limits<uint32_t>::max();
    for (uint32_t h : edges[key(t[j], t[(j + 1) % 3])]) {
      if (h != f) across = std::min(across, codes[h] >> 2);
    }
    EXPECT_EQ(across + 1, codes[f] >> 2) << "face " << f;
    for (uint32_t e = 0; e < 3; ++e) {
      for (uint32_t h : edges[key(t[e], t[(e + 1) % 3])]) EXPECT_LE(codes[f] >> 2, (codes[h] >> 2) + 1) << f;
    }
  }
}

TEST_F(SeparateTest, WhatRecomputesAndWhatDoesNot) {
  source(three_pieces(), "pieces");
  geometryseparatefx* s = separate("S", "pieces");
  ASSERT_NE(s, nullptr);
  GeometryInformation* first = s->output.geometry;
  ASSERT_NE(first, nullptr);
  // Unwrap and factor parameters reach only the params.
  for (Cvar* c : {s->param(GeometrySeparateParam::UnwrapFactor), s->param(GeometrySeparateParam::FaceStretching),
                  s->param(GeometrySeparateParam::UnwrapSpacing), s->param(GeometrySeparateParam::Mf1Function),
                  s->param(GeometrySeparateParam::Mf2Function)}) {
    c->value[0] = 3.0f;
    CvarTreeNotifyOwner(s->GetCvarTree(), c);
    EXPECT_EQ(s->output.geometry, first) << c->name;
  }
  // The separation recomputes; the stored float is truncated toward zero. The
  // timer line is all a recompute logs.
  testenv::LogCapture log;
  s->param(GeometrySeparateParam::Separation)->value[0] = 10.9f;
  CvarTreeNotifyOwner(s->GetCvarTree(), s->param(GeometrySeparateParam::Separation));
  ASSERT_NE(s->output.geometry, first);
  EXPECT_EQ(log.count("Compute face distance from seeds : "), 1u) << log.text();
  EXPECT_EQ(log.count("\n"), 1u) << log.text();
  const int32_t tween = geometry_attribute_index(s->output.geometry, kTweenIdxName);
  const auto* values = reinterpret_cast<const uint32_t*>(s->output.geometry->buffers[tween]->shadow);
  EXPECT_EQ(values[3 * 2], 40u);
  EXPECT_EQ(values[3 * 4 + 2], 80u);
  // A replaced resource recomputes too.
  GeometryInformation* before = s->output.geometry;
  EXPECT_TRUE(s->VariableResourceReplaced(s->param(GeometrySeparateParam::Object), nullptr, nullptr));
  EXPECT_NE(s->output.geometry, before);
  EXPECT_TRUE(s->VariableResourceReplaced(s->param(GeometrySeparateParam::UnwrapFactor), nullptr, nullptr));
}

TEST_F(SeparateTest, ExportAndMissingSources) {
  source(strip(1), "quad");
  geometryseparatefx* s = separate("S", "quad");
  ASSERT_NE(s, nullptr);
  const std::string name = "geometryseparatefx/S/Object";
  EXPECT_EQ(s->output.record.name, name);
  EXPECT_EQ(registry_find(current_registry(), name), nullptr) << "not exported";
  // "Export" takes effect at the next recompute; the frame skipping at once.
  EXPECT_TRUE(s->SkipFrameUpdate());
  s->param(GeometrySeparateParam::Export)->value[0] = 1.0f;
  EXPECT_FALSE(s->SkipFrameUpdate());
  EXPECT_EQ(registry_find(current_registry(), name), nullptr);
  s->recompute();
  EXPECT_EQ(registry_find(current_registry(), name), &s->output.record);
  EXPECT_EQ(s->output.pin->record, &s->output.record);
  // A rename re-keys the registered record.
  s->name = "S2";
  s->RepublishOutputs();
  EXPECT_EQ(registry_find(current_registry(), name), nullptr);
  EXPECT_EQ(registry_find(current_registry(), "geometryseparatefx/S2/Object"), &s->output.record);

  // The source named no more: empty output, withdrawn, no crash.
  s->param(GeometrySeparateParam::Object)->text = "nothing";
  CvarTreeNotifyOwner(s->GetCvarTree(), s->param(GeometrySeparateParam::Object));
  EXPECT_EQ(s->output.geometry, nullptr);
  EXPECT_TRUE(s->output.record.objects.empty());
  EXPECT_EQ(registry_find(current_registry(), name), nullptr);

  // A source object without geometry, and one whose mesh has no vertices at all.
  Object* bare = new Object;
  objects_.push_back(bare);
  current_registry_add_object_resource("bare", {bare});
  s->param(GeometrySeparateParam::Object)->text = "bare";
  CvarTreeNotifyOwner(s->GetCvarTree(), s->param(GeometrySeparateParam::Object));
  EXPECT_EQ(s->output.geometry, nullptr);
  EXPECT_TRUE(s->output.record.objects.empty());
  source(Mesh{{}, {{}}, {}}, "empty");
  s->param(GeometrySeparateParam::Object)->text = "empty";
  CvarTreeNotifyOwner(s->GetCvarTree(), s->param(GeometrySeparateParam::Object));
  ASSERT_NE(s->output.geometry, nullptr);
  EXPECT_EQ(s->output.geometry->vertex_count, 0u);
  EXPECT_EQ(s->output.record.objects.size(), 1u);

  // A GPU-allocated source has no triangles on the CPU to label: withdrawn, with
  // one warning.
  GeometryInformation* gpu = geometry_create_gpu(1, {vertex_attribute_builtin(VertexSlot::Coords)});
  ASSERT_NE(gpu, nullptr);
  geometries_.push_back(gpu);
  objects_.push_back(object_create(gpu));
  current_registry_add_object_resource("gpu", {objects_.back()});
  testenv::LogCapture log;
  s->param(GeometrySeparateParam::Object)->text = "gpu";
  CvarTreeNotifyOwner(s->GetCvarTree(), s->param(GeometrySeparateParam::Object));
  EXPECT_EQ(s->output.geometry, nullptr);
  EXPECT_TRUE(s->output.record.objects.empty());
  EXPECT_EQ(log.count("lives on the GPU only"), 1u) << log.text();

  // A node that never had a source, connected or not: defined empty output.
  geometryseparatefx* none = separate("None");
  ASSERT_NE(none, nullptr);
  none->ConfigurationLoaded();
  EXPECT_EQ(none->output.geometry, nullptr);
  EXPECT_TRUE(none->output.record.objects.empty());
  EXPECT_EQ(none->output.pin->record, &none->output.record);

  // Connected to a node whose own source is gone: no fallback to "Object".
  none->param(GeometrySeparateParam::Object)->text = "quad";
  CvarTreeNotifyOwner(none->GetCvarTree(), none->param(GeometrySeparateParam::Object));
  ASSERT_NE(none->output.geometry, nullptr);
  s->param(GeometrySeparateParam::Object)->text = "";
  CvarTreeNotifyOwner(s->GetCvarTree(), s->param(GeometrySeparateParam::Object));
  input_connections_set(none->obj_input, {s->output.pin->id});
  none->OnInputConnected(none->obj_input->id);
  EXPECT_EQ(none->output.geometry, nullptr);
  input_connections_set(none->obj_input, {});
  none->OnInputDisconnected(none->obj_input->id);
  EXPECT_NE(none->output.geometry, nullptr);
}

TEST_F(SeparateTest, ParameterTreePinsAndRecords) {
  geometryseparatefx* s = separate("Tree");
  ASSERT_NE(s, nullptr);
  CvarTreeNode* t = s->GetCvarTree();
  EXPECT_EQ(t->owner, s);
  const std::vector<std::pair<const char*, std::vector<const char*>>> branches = {
      {"Object", {"Export", "Object", "Mesh Piece Separation (%%)"}},
      {"Unwrap Modifier", {"Unwrap Factor", "Face Stretching", "Unwrap Spacing"}},
      {"FaceIdx Modifier Factor (mf1)", {"Modifier Function"}},
      {"Unwrap Factor Modifier Factor (mf2)", {"Modifier Function"}},
  };
  ASSERT_EQ(t->children.size(), branches.size());
  for (std::size_t i = 0; i < branches.size(); ++i) {
    EXPECT_EQ(t->children[i]->name, branches[i].first);
    ASSERT_EQ(t->children[i]->parameters.size(), branches[i].second.size());
    for (std::size_t j = 0; j < branches[i].second.size(); ++j) {
      EXPECT_EQ(t->children[i]->parameters[j]->name, branches[i].second[j]);
      EXPECT_EQ(t->children[i]->parameters[j]->keyable, i == 1 && j == 0) << branches[i].second[j];
    }
  }
  EXPECT_EQ(s->param(GeometrySeparateParam::Mf1Function)->value[0], 1.0f) << "Override";
  EXPECT_EQ(s->param(GeometrySeparateParam::UnwrapFactor)->value[0], 0.5f);

  ASSERT_EQ(s->outputs.size(), 4u);
  const std::vector<std::pair<const char*, int32_t>> pins = {{"obj", 5}, {"vm", 16}, {"mf1", 22}, {"mf2", 22}};
  const std::vector<const char*> names = {"geometryseparatefx/VM/Tree", "geometryseparatefx/MF1/Tree",
                                          "geometryseparatefx/MF2/Tree"};
  for (std::size_t i = 0; i < pins.size(); ++i) {
    EXPECT_EQ(s->outputs[i]->name, pins[i].first);
    EXPECT_EQ(s->outputs[i]->type, pins[i].second);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const ModifierResource& r = s->snippets[i];
    EXPECT_EQ(s->outputs[i + 1]->record, &r);
    EXPECT_EQ(r.type, pins[i + 1].second);
    EXPECT_EQ(r.name, names[i]);
    ASSERT_NE(r.params_buffer, nullptr);
    ASSERT_NE(gpu_buffer_record(r.params_buffer->id), nullptr);
    EXPECT_EQ(gpu_buffer_record(r.params_buffer->id)->name, names[i]);
    EXPECT_EQ(r.params_buffer->size, 16u);
    EXPECT_NE(r.params_template.find("#include <shaders/vertex_modifiers/face_unwrap_modifier.glsl>"),
              std::string::npos);
  }

  // Records as Process writes them, CPU copy and GPU.
  s->param(GeometrySeparateParam::UnwrapFactor)->value[0] = 2.5f;
  s->param(GeometrySeparateParam::FaceStretching)->value[0] = 0.75f;
  s->param(GeometrySeparateParam::UnwrapSpacing)->value[0] = 1.25f;
  s->param(GeometrySeparateParam::Mf1Function)->value[0] = 4.9f;
  s->param(GeometrySeparateParam::Mf2Function)->value[0] = 2.0f;
  RenderPassRequestList list;
  s->Process(&list, Timestep{});
  EXPECT_TRUE(list.requests.empty()) << "no render pass";
  gputest::wait_idle();
  auto floats = [](const std::vector<uint8_t>& b, std::size_t i) {
    float f;
    std::memcpy(&f, b.data() + 4 * i, 4);
    return f;
  };
  auto ints = [](const std::vector<uint8_t>& b, std::size_t i) {
    int32_t v;
    std::memcpy(&v, b.data() + 4 * i, 4);
    return v;
  };
  for (int pass = 0; pass < 2; ++pass) {
    const bool gpu = pass == 1;
    auto read = [&](std::size_t i) {
      return gpu ? gpu_bytes(s->params_buffers[i], 16) : bytes(s->params_buffers[i]);
    };
    const std::vector<uint8_t> vm = read(0), mf1 = read(1), mf2 = read(2);
    EXPECT_EQ(floats(vm, 0), 2.5f);
    EXPECT_EQ(floats(vm, 1), 0.75f);
    EXPECT_EQ(floats(vm, 2), 1.25f);
    EXPECT_EQ(ints(vm, 3), 0);
    EXPECT_EQ(ints(mf1, 0), 4);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(ints(mf1, i), 0);
    EXPECT_EQ(ints(mf2, 0), 2);
    EXPECT_EQ(floats(mf2, 1), 2.5f);
    EXPECT_EQ(floats(mf2, 2), 1.25f);
    EXPECT_EQ(ints(mf2, 3), 0);
  }
}

// ----- the snippets in a mesh renderer

class SeparateChainTest : public SeparateTest {
 protected:
  // A renderer drawing the node's output at (0, 0, 5), its "vm" input connected
  // to the given outputs in order, rebuilt.
  meshrendererfx* renderer(geometryseparatefx* s, const std::vector<OutputPin*>& chain) {
    auto* r = dynamic_cast<meshrendererfx*>(node_type_create(node_type_find("Meshrenderer"), "Renderer" + s->name));
    EXPECT_NE(r, nullptr);
    if (!r) return nullptr;
    component_add_child_input(r);
    component_add_entity_output(r);
    project_->components->push_back(r);
    graph_structure_changed();
    input_connections_set(r->obj_input, {s->output.pin->id});
    r->OnInputChanged(r->obj_input->id);
    set(r, "position", {0.0f, 0.0f, kSphereDistance});
    input_connections_set(r->vm_input, {});
    for (OutputPin* p : chain) input_connection_append(r->vm_input, p->id);
    r->OnInputChanged(r->vm_input->id);
    for (int f = 0; f < 60 && r->rebuild_countdown > 0; ++f) {
      RenderPassRequestList list;
      r->Process(&list, Timestep{});
    }
    EXPECT_EQ(r->rebuild_countdown, 0);
    return r;
  }

  // The output's triangles placed at z = 5, each corner moved by `move`
  // (output vertex index, position, normal) -> offset.
  template <typename Move>
  static std::vector<std::array<vec3, 3>> moved(GeometryInformation* g, Move move) {
    std::vector<std::array<vec3, 3>> out;
    for (uint32_t v = 0; v + 2 < g->vertex_count; v += 3) {
      std::array<vec3, 3> t;
      for (uint32_t c = 0; c < 3; ++c) {
        const auto* p = reinterpret_cast<const float*>(geometry_attribute_data(g, VertexSlot::Coords, v + c));
        const auto* n = reinterpret_cast<const float*>(geometry_attribute_data(g, VertexSlot::Normals, v + c));
        const vec3 pos{p[0], p[1], p[2]};
        t[c] = pos + move(v + c, pos, vec3{n[0], n[1], n[2]}) + vec3{0.0f, 0.0f, kSphereDistance};
      }
      out.push_back(t);
    }
    return out;
  }

  static uint32_t code_at(GeometryInformation* g, uint32_t v) {
    const int32_t i = geometry_attribute_index(g, kTweenIdxName);
    return reinterpret_cast<const uint32_t*>(g->buffers[static_cast<std::size_t>(i)]->shadow)[v];
  }

  // A 4-triangle strip 2.4 wide, 1.6 high, centred on the view axis.
  geometryseparatefx* strip_node(const std::string& name) {
    Mesh m;
    add_strip(&m, 2, -1.2f, 1.2f, 0.8f);
    source(m, "strip " + name);
    return separate(name, "strip " + name);
  }
};

TEST_F(SeparateChainTest, EverySnippetCompilesInAMeshRenderer) {
  geometryseparatefx* s = strip_node("S");
  ASSERT_NE(s, nullptr);
  SnippetNode* displace = snippet("VertexModifierDisplace");
  ASSERT_NE(displace, nullptr);
  const std::vector<std::pair<const char*, std::vector<OutputPin*>>> chains = {
      {"vm", {s->snippet_outputs[kSeparateVm]}},
      {"mf1 then displace", {s->snippet_outputs[kSeparateMf1], displace->output}},
      {"mf2 then displace", {s->snippet_outputs[kSeparateMf2], displace->output}},
      {"all three", {s->snippet_outputs[kSeparateMf1], s->snippet_outputs[kSeparateMf2],
                     s->snippet_outputs[kSeparateVm]}},
  };
  for (const auto& [label, chain] : chains) {
    SCOPED_TRACE(label);
    meshrendererfx* r = renderer(s, chain);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(programs_compiled(r));
    EXPECT_EQ(r->vertex_chain.bindings.size(), chain.size());
    EXPECT_FALSE(r->vertex_chain.build_error) << r->vertex_chain.build_error_text;
  }
}

TEST_F(SeparateChainTest, UnwrapModifierFoldsFacesByTheirDistance) {
  geometryseparatefx* s = strip_node("Unwrap");
  ASSERT_NE(s, nullptr);
  meshrendererfx* r = renderer(s, {s->snippet_outputs[kSeparateVm]});
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(programs_compiled(r));
  // Distances 0, 1, 2, 3: with factor 1.5 and spacing 1 the progress is 1, 0.5, 0, 0.
  set_unwrap(s, "Unwrap Factor", 1.5f);
  set_unwrap(s, "Face Stretching", 0.6f);
  set_unwrap(s, "Unwrap Spacing", 1.0f);
  render(r);
  render(r);
  GeometryInformation* g = s->output.geometry;
  const auto want = moved(g, [&](uint32_t v, vec3, vec3 n) {
    const uint32_t code = code_at(g, v);
    const float p = std::clamp(1.5f - static_cast<float>(code >> 2) * 1.0f, 0.0f, 1.0f);
    const bool free_corner = v % 3 == ((code & 3u) + 2u) % 3u;
    return free_corner ? n * ((1.0f - p) * 0.6f) : vec3{0.0f, 0.0f, 0.0f};
  });
  EXPECT_GT(expect_triangles(want, 0.01f), 300);

  // Factor past every distance: the strip lies flat again.
  set_unwrap(s, "Unwrap Factor", 10.0f);
  render(r);
  render(r);
  const auto flat = moved(g, [](uint32_t, vec3, vec3) { return vec3{0.0f, 0.0f, 0.0f}; });
  EXPECT_GT(expect_triangles(flat, 0.01f), 300);

  // A new source: the renderer draws the new output, the old one is released
  // behind the frames that used it.
  Mesh smaller;
  add_strip(&smaller, 1, -0.5f, 1.0f, 0.5f);
  source(smaller, "smaller");
  s->param(GeometrySeparateParam::Object)->text = "smaller";
  CvarTreeNotifyOwner(s->GetCvarTree(), s->param(GeometrySeparateParam::Object));
  ASSERT_NE(s->output.geometry, g);
  render(r);
  render(r);
  const auto now = moved(s->output.geometry, [](uint32_t, vec3, vec3) { return vec3{0.0f, 0.0f, 0.0f}; });
  EXPECT_GT(expect_triangles(now, 0.01f), 50);
}

TEST_F(SeparateChainTest, FactorsFeedADisplacement) {
  // mf1 puts the face distance into the factor, mf2 the unwrap progress; a
  // displacement along the normal then moves each face by that much.
  struct Case {
    const char* label;
    int32_t output;
    std::function<float(uint32_t code)> factor;
  };
  const float unwrap = 1.5f, spacing = 0.5f;
  const std::vector<Case> cases = {
      {"face distance", kSeparateMf1, [](uint32_t code) { return static_cast<float>(code >> 2); }},
      {"unwrap progress", kSeparateMf2,
       [&](uint32_t code) { return std::clamp(unwrap - static_cast<float>(code >> 2) * spacing, 0.0f, 1.0f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    geometryseparatefx* s = strip_node(c.label);
    ASSERT_NE(s, nullptr);
    SnippetNode* displace = snippet("VertexModifierDisplace");
    ASSERT_NE(displace, nullptr);
    set(displace, "Normal Displacement", {0.0f, 0.0f, 0.25f});
    set_unwrap(s, "Unwrap Factor", unwrap);
    set_unwrap(s, "Unwrap Spacing", spacing);
    meshrendererfx* r = renderer(s, {s->snippet_outputs[static_cast<std::size_t>(c.output)], displace->output});
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(programs_compiled(r));
    render(r);
    render(r);
    GeometryInformation* g = s->output.geometry;
    const auto want = moved(g, [&](uint32_t v, vec3, vec3 n) {
      return vec3{0.0f, 0.0f, n.z * 0.25f * c.factor(code_at(g, v))};
    });
    EXPECT_GT(expect_triangles(want, 0.01f), 300);
  }
}

TEST_F(SeparateChainTest, OnAMeshWithoutLabelsNothingIsSkippedOrFolded) {
  // The snippets on a sphere that is not a separated mesh: the label buffer is
  // bound with its fallback (the draw runs), every vertex reads distance 0 and
  // no corner is folded. "Add" keeps the running factor 1 for the displacement.
  geometryseparatefx* s = strip_node("Plain");
  ASSERT_NE(s, nullptr);
  s->param(GeometrySeparateParam::Mf1Function)->value[0] = 2.0f;
  set_unwrap(s, "Unwrap Factor", 0.0f);
  set_unwrap(s, "Face Stretching", 5.0f);
  SnippetNode* displace = snippet("VertexModifierDisplace");
  ASSERT_NE(displace, nullptr);
  set(displace, "Normal Displacement", {0.25f, 0.25f, 0.25f});
  meshrendererfx* r = sphere_renderer();
  ASSERT_NE(r, nullptr);
  input_connections_set(
      r->vm_input, {s->snippet_outputs[kSeparateMf1]->id, displace->output->id, s->snippet_outputs[kSeparateVm]->id});
  r->OnInputChanged(r->vm_input->id);
  for (int f = 0; f < 60 && r->rebuild_countdown > 0; ++f) {
    RenderPassRequestList list;
    r->Process(&list, Timestep{});
  }
  ASSERT_TRUE(programs_compiled(r));
  render(r);
  render(r);
  EXPECT_GT(expect_sphere(kSphereDistance, 1.25f, 0.01f), 30);
}

}  // namespace
