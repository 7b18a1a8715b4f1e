// The subdivide node: params records, vertex and face counts of a quad after one
// and two levels (two nodes in a row), the positions of both variants on the
// quad's grid, factors choosing the triangles that split, and rebuilds after a
// program that did not build.
#include "fx/geometry/geometrysubdividefx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "engine/api/gpu_hashmap.h"
#include "fx/geometry/geometry_processor_env.h"
#include "fx/geometry/modifier_factor_store.h"

namespace {

// Publishes a fixed factor snippet on its output.
class FactorSource final : public EngineComponent {
 public:
  explicit FactorSource(const std::string& call) : EngineComponent(0, "Factor") {
    record.call_template = ShaderText::shipped(call);
    pin = EngineComponentAddPin(this, "mf", ResourceType::ModifierFactor);
    pin->record = &record;
  }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  ModifierResource record{ResourceType::ModifierFactor, "test factor"};
  OutputPin* pin = nullptr;
};

class SubdivideTest : public geotest::ProcessorTest {
 protected:
  void SetUp() override {
    ProcessorTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testenv::copy_source_asset("shaders/commons", asset("")));
  }

  geometrysubdividefx* subdivide(const std::string& name, const std::string& object) {
    auto* n = node<geometrysubdividefx>("GeometrySubdivide", name);
    if (n && !object.empty()) set_text(n, "Object", object);
    return n;
  }
  // A quad of side 3 in the plane z = 0 (two triangles), published as "quad".
  GeometryInformation* quad() {
    GeometryInformation* g = mesh_create_plane(
        {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals)}, 3.0f, 1, false,
        false);
    publish(g, "quad");
    return g;
  }
  // Positions rounded to a grid of `step` as integer triples.
  static std::set<std::array<int, 3>> on_grid(const std::vector<vec3>& points, float step, bool* exact) {
    std::set<std::array<int, 3>> out;
    *exact = true;
    for (const vec3& p : points) {
      const std::array<float, 3> c{p.x / step, p.y / step, p.z / step};
      std::array<int, 3> r{};
      for (int k = 0; k < 3; ++k) {
        r[k] = static_cast<int>(std::lround(c[k]));
        if (std::fabs(c[k] - r[k]) > 1e-4f) *exact = false;
      }
      out.insert(r);
    }
    return out;
  }
  // The z of the first source triangle's edge cross product (its facing).
  static float source_facing(GeometryInformation* g) {
    const std::vector<vec3> p = cpu_vec3s(g, VertexSlot::Coords);
    const std::vector<uint32_t> i = cpu_indices(g->surfaces[0]);
    return cross(p[i[1]] - p[i[0]], p[i[2]] - p[i[0]]).z;
  }
  // Non-degenerate triangles of a surface, each facing +z or -z as `facing`.
  static int proper_triangles(const geotest::ReadBack& out, float facing) {
    int n = 0;
    for (std::size_t t = 0; t + 2 < out.indices[0].size(); t += 3) {
      const uint32_t* i = &out.indices[0][t];
      const vec3 c = cross(out.positions[i[1]] - out.positions[i[0]], out.positions[i[2]] - out.positions[i[0]]);
      if (std::fabs(c.z) < 1e-6f) continue;
      EXPECT_GT(c.z * facing, 0.0f) << "triangle " << t / 3 << " keeps the winding";
      ++n;
    }
    return n;
  }
};

TEST_F(SubdivideTest, TheParamsRecordHoldsTheCopyMaskAndTheExportFlag) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, float>> switches;
    uint32_t mask;
    uint32_t export_flag;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, 0xFFFFFFFFu, 0},
      {"only UV0",
       {{"Copy All Attributes", 0}, {"Copy Normal", 0}, {"Copy Albedo", 0}, {"Copy UV1", 0}, {"Copy Custom0", 0},
        {"Copy Custom1", 0}},
       0x9u,
       0},
      {"all switches but copy all", {{"Copy All Attributes", 0}, {"Export Factor As Custom0", 1}}, 0xDFu, 1},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    geometrysubdividefx* n = subdivide("S" + std::to_string(k++), "");
    ASSERT_NE(n, nullptr);
    for (const auto& [name, value] : c.switches) set(n, name, {value});
    const GeometrySubdivideParams p = geometry_subdivide_params(n, false, 2, 1);
    EXPECT_EQ(p.index_capacity, 0u);
    EXPECT_EQ(p.surface_count, 2u);
    EXPECT_EQ(p.surface_index, 1u);
    EXPECT_EQ(p.copy_mask, c.mask);
    EXPECT_EQ(p.export_flag, c.export_flag);
    const GeometrySubdivideParams f = geometry_subdivide_params(n, true, 2, 1);
    EXPECT_EQ(f.index_capacity, 0xFFFFFFFFu);
    EXPECT_EQ(f.surface_index, 0xFFFFFFFFu);
    EXPECT_EQ(f.copy_mask, c.mask);
  }
}

// One level: the 4 corners and 5 edge midpoints (the 3 x 3 grid of half steps),
// 8 triangles; a second node after it: the 5 x 5 grid, 32 triangles.
TEST_F(SubdivideTest, AQuadAfterOneAndTwoLevelsHasTheGridsCounts) {
  GeometryInformation* g = quad();
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->vertex_count, 4u);
  ASSERT_EQ(geometry_triangle_count(g), 2u);
  const float facing = source_facing(g);
  geometrysubdividefx* first = subdivide("First", "quad");
  geometrysubdividefx* second = subdivide("Second", "");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  input_connections_set(second->obj_input, {first->obj_output->id});
  second->OnInputChanged(second->obj_input->id);
  generate(first);
  generate(second);

  struct Level {
    const geotest::ReadBack out;
    uint32_t vertices;
    uint32_t triangles;
    float step;
  };
  const Level levels[] = {{read_output(first->output.geometry), 9, 8, 0.75f},
                          {read_output(second->output.geometry), 25, 32, 0.375f}};
  for (const Level& l : levels) {
    SCOPED_TRACE(l.vertices);
    ASSERT_EQ(l.out.word(5), kGpuHeapStatusPlaced);
    EXPECT_EQ(l.out.vertices, l.vertices);
    EXPECT_EQ(l.out.word(44), l.triangles);
    ASSERT_EQ(l.out.indices.size(), 1u);
    EXPECT_EQ(proper_triangles(l.out, facing), static_cast<int>(l.triangles));
    bool exact = false;
    const auto points = on_grid(l.out.positions, l.step, &exact);
    EXPECT_TRUE(exact) << "every vertex on the grid";
    EXPECT_EQ(points.size(), l.vertices) << "no vertex twice";
    ASSERT_EQ(l.out.normals.size(), l.vertices);
    for (const vec3& n : l.out.normals) EXPECT_TRUE(geotest::near3(n, l.out.normals[0], 1e-5f));
  }
}

// Edges are keyed by both ends in 64 bits: a source past 65,535 vertices subdivides
// like a small one (one new vertex per distinct edge, four triangles per triangle).
TEST_F(SubdivideTest, ASourceOfMoreThan65535VerticesSubdividesEveryEdgeOnce) {
  GeometryInformation* g = mesh_create_plane(
      {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Normals)}, 3.0f, 256, false,
      false);
  ASSERT_NE(g, nullptr);
  ASSERT_GT(g->vertex_count, 65535u);
  // Only the plane's last few triangles, whose corners are numbered past 65,535, stay.
  {
    Surface* surface = g->surfaces[0];
    const std::vector<uint32_t> all = cpu_indices(surface);
    constexpr uint32_t kKept = 6;
    ASSERT_GE(all.size(), 3u * kKept);
    auto* shadow = reinterpret_cast<uint32_t*>(surface->index_buffer->shadow);
    std::copy(all.end() - 3 * kKept, all.end(), shadow);
    surface->triangle_count = kKept;
    surface->index_buffer->dirty = 1;
    for (uint32_t i = 0; i < 3 * kKept; ++i) ASSERT_GT(shadow[i], 65535u);
  }
  publish(g, "big");
  const std::vector<uint32_t> indices = cpu_indices(g->surfaces[0]);
  std::set<std::pair<uint32_t, uint32_t>> edges;
  for (std::size_t t = 0; t + 2 < indices.size(); t += 3) {
    for (int k = 0; k < 3; ++k) {
      const uint32_t a = indices[t + k], b = indices[t + (k + 1) % 3];
      edges.insert({std::min(a, b), std::max(a, b)});
    }
  }
  geometrysubdividefx* n = subdivide("Big", "big");
  ASSERT_NE(n, nullptr);
  generate(n);
  const geotest::ReadBack out = read_output(n->output.geometry);
  ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
  EXPECT_EQ(out.vertices, g->vertex_count + edges.size());
  EXPECT_EQ(out.word(44), 4u * geometry_triangle_count(g));
  EXPECT_EQ(proper_triangles(out, source_facing(g)), static_cast<int>(4u * geometry_triangle_count(g)));
}

// Dense: every triangle into 9 by the thirds of its edges and its centroid; on the
// quad of side 3 that is the 4 x 4 grid of unit steps, 18 triangles.
TEST_F(SubdivideTest, TheDenseVariantFillsTheQuadsGridOfThirds) {
  GeometryInformation* g = quad();
  ASSERT_NE(g, nullptr);
  geometrysubdividefx* n = subdivide("Dense", "quad");
  ASSERT_NE(n, nullptr);
  set(n, "Dense Tesselation", {1.0f});
  EXPECT_EQ(n->rebuild_countdown, 1);
  generate(n);
  EXPECT_EQ(n->rebuild_countdown, 0);
  const geotest::ReadBack out = read_output(n->output.geometry);
  ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
  EXPECT_EQ(out.vertices, 16u);
  EXPECT_EQ(out.word(44), 18u);
  bool exact = false;
  std::set<std::array<int, 3>> want;
  for (int i = 0; i <= 3; ++i) {
    for (int j = 0; j <= 3; ++j) want.insert({i * 2 - 3, j * 2 - 3, 0});
  }
  // The quad spans [-1.5, 1.5]: unit steps from -1.5 are the odd half-units; compare
  // on a half-unit grid instead.
  const auto half = on_grid(out.positions, 0.5f, &exact);
  EXPECT_TRUE(exact);
  EXPECT_EQ(half, want) << "each grid point once";
  ASSERT_EQ(out.indices.size(), 1u);
  EXPECT_EQ(proper_triangles(out, source_facing(g)), 18);
}

// A factor keeps the triangles whose corners all lie left of x = 0.5 whole; the
// others split. The output holds every triangle's places (degenerate where whole).
TEST_F(SubdivideTest, FactorsChooseTheTrianglesThatSplitAndAreStoredOnRequest) {
  GeometryInformation* g = quad();
  ASSERT_NE(g, nullptr);
  GeometryInformation* with_custom = mesh_create_plane(
      {vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Custom0)}, 3.0f, 1, false,
      false);
  publish(with_custom, "quad custom");
  auto* factor = new FactorSource("\n{\n\tmodifier_factor.factor = modifier_factor.position.x > 0.5 ? 1.0 : 0.0;\n}\n");
  project_->components->push_back(factor);
  geometrysubdividefx* n = subdivide("Adaptive", "quad custom");
  ASSERT_NE(n, nullptr);
  input_connections_set(n->factor_input, {factor->pin->id});
  n->OnInputChanged(n->factor_input->id);
  EXPECT_EQ(n->rebuild_countdown, 50) << "connections settle first";
  n->rebuild_countdown = 1;
  set(n, "Export Factor As Custom0", {1.0f});
  generate(n);
  ASSERT_NE(n->prepare_program, nullptr);
  ASSERT_EQ(n->prepare_program->invalid, 0);
  const geotest::ReadBack out = read_output(n->output.geometry);
  ASSERT_EQ(out.word(5), kGpuHeapStatusPlaced);
  // Exactly one of the quad's two triangles has a corner right of x = 0.5 unless
  // both do: count from the CPU.
  const std::vector<vec3> p = cpu_vec3s(with_custom, VertexSlot::Coords);
  const std::vector<uint32_t> idx = cpu_indices(with_custom->surfaces[0]);
  int split = 0;
  std::set<std::pair<uint32_t, uint32_t>> edges;
  for (std::size_t t = 0; t < idx.size(); t += 3) {
    bool any = false;
    for (int k = 0; k < 3; ++k) any = any || p[idx[t + k]].x > 0.5f;
    if (!any) continue;
    ++split;
    for (int k = 0; k < 3; ++k) {
      const uint32_t a = idx[t + k], b = idx[t + (k + 1) % 3];
      edges.insert({std::min(a, b), std::max(a, b)});
    }
  }
  ASSERT_GT(split, 0);
  EXPECT_EQ(out.vertices, 4u + edges.size());
  EXPECT_EQ(out.word(44), 8u) << "four places per source triangle";
  // The stored factor: custom0 holds the chain's factor at every output vertex.
  const uint32_t stride = out.word(13 + 4 * VertexSlot::Custom0);
  ASSERT_EQ(stride, 1u);
  const std::vector<uint32_t> bits = words(gpu_heap_data_buffer(), out.word(12 + 4 * VertexSlot::Custom0), out.vertices);
  for (uint32_t v = 0; v < out.vertices; ++v) {
    float f;
    std::memcpy(&f, &bits[v], 4);
    EXPECT_EQ(f, out.positions[v].x > 0.5f ? 1.0f : 0.0f) << v;
  }
}

// A factor that does not compile leaves the output empty; once mended, a change
// of any parameter rebuilds.
TEST_F(SubdivideTest, AfterAnInvalidProgramAParameterChangeRebuilds) {
  quad();
  auto* factor = new FactorSource("\n{\n\tmodifier_factor.factor = not_a_name;\n}\n");
  project_->components->push_back(factor);
  geometrysubdividefx* n = subdivide("Broken", "quad");
  ASSERT_NE(n, nullptr);
  input_connections_set(n->factor_input, {factor->pin->id});
  n->OnInputChanged(n->factor_input->id);
  n->rebuild_countdown = 1;
  generate(n);
  ASSERT_NE(n->render_program, nullptr);
  EXPECT_NE(n->render_program->invalid, 0);
  EXPECT_EQ(read_output(n->output.geometry).word(0), 0u);
  factor->record.call_template = "\n{\n\tmodifier_factor.factor = 1.0;\n}\n";
  set(n, "Copy UV1", {0.0f});
  generate(n);
  EXPECT_EQ(n->render_program->invalid, 0);
  EXPECT_EQ(read_output(n->output.geometry).vertices, 9u);
}

}  // namespace
