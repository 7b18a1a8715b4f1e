// The geometry emitter and the geometry attractor on the software device: their
// records, the emitter's factor chain and its names, the attractor's per-slot
// face array, and what they do to particles over a stand-in partition (surfaces
// packed on the CPU) with a stand-in source component, read back from the
// container's buffers against CPU references. Without a partition or a source
// both do nothing, and nothing fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/graph_file.h"
#include "engine/renderer/ui_requests.h"
#include "fx/instancing/instancing_partition.h"
#include "fx/instancing/partition_test_env.h"
#include "fx/modifiers/modifierfactorsetfx.h"
#include "fx/particles/particleemittergeometryfx.h"
#include "fx/particles/particlemodifiergeometryattractorfx.h"
#include "engine/shaders/program.h"
#include "particle_snippet_test_env.h"
#include "support/real_partition.h"
#include "support/transformed_geometry_standin.h"

namespace particle_geometry_nodes_test {

namespace {

using prttest::F;
using prttest::FixedEmitterRecord;
using prttest::I;
using prttest::PackingCase;
using prttest::Slot;
using prttest::FactorStandIn;
using prttest::SnippetStandIn;
using parttest::SurfaceSource;

// The factor is 1 where x is above the threshold in its (uniform) params block, else 0.
constexpr const char* kThresholdFactorParams =
    "\n\nlayout (std140) uniform {Name}\n{\n\tvec4 {Name}_params;\n};\n\n";
// The body reads `{Name}_params`, the member the block above declares, so both texts must keep the
// same placeholder. The emitter rewrites it by the factor's place: entry 2 reads
// `{Name}_2_params`. The comparison is strict, so an x equal to the threshold gives 0.
constexpr const char* kThresholdFactorCall =
    "\n\n{\n\tmodifier_factor.factor = modifier_factor.position.x > {Name}_params.x ? 1.0 : 0.0;\n}\n\n";

// Corners a, b, c and the unit normal n. The closest-point code reads the corners alone, so n may
// stay unset where no offset along the normal is undone, as in the cube test.
struct Tri {
  std::array<float, 3> a, b, c, n;
};

std::array<float, 3> sub(const std::array<float, 3>& x, const std::array<float, 3>& y) {
  return {x[0] - y[0], x[1] - y[1], x[2] - y[2]};
}
float dot3(const std::array<float, 3>& x, const std::array<float, 3>& y) {
  return x[0] * y[0] + x[1] * y[1] + x[2] * y[2];
}
std::array<float, 3> add_scaled(const std::array<float, 3>& x, const std::array<float, 3>& d, float s) {
  return {x[0] + d[0] * s, x[1] + d[1] * s, x[2] + d[2] * s};
}

// The point of the triangle closest to p (by regions of the triangle).
std::array<float, 3> closest_point(const std::array<float, 3>& p, const Tri& t) {
  // Dot products of the two edges from a with the vectors from each corner to p decide which
  // corner, edge or interior region p projects into. Example: a = (0,0,0), b = (1,0,0), c =
  // (0,1,0), p = (0.25,0.25,1) gives vc = 0.25, vb = 0.25, va = 0.5, so the result is
  // (0.25,0.25,0).
  const auto ab = sub(t.b, t.a), ac = sub(t.c, t.a), ap = sub(p, t.a);
  const float d1 = dot3(ab, ap), d2 = dot3(ac, ap);
  if (d1 <= 0 && d2 <= 0) return t.a;
  const auto bp = sub(p, t.b);
  const float d3 = dot3(ab, bp), d4 = dot3(ac, bp);
  if (d3 >= 0 && d4 <= d3) return t.b;
  const float vc = d1 * d4 - d3 * d2;
  // vc <= 0 puts the projection on the outer side of edge ab. d1 - d3 equals the squared length of
  // ab, so the quotient is the fraction along the edge, between 0 and 1 under the two sign tests.
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return add_scaled(t.a, ab, d1 / (d1 - d3));
  const auto cp = sub(p, t.c);
  const float d5 = dot3(ab, cp), d6 = dot3(ac, cp);
  if (d6 >= 0 && d5 <= d6) return t.c;
  const float vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return add_scaled(t.a, ac, d2 / (d2 - d6));
  const float va = d3 * d6 - d5 * d4;
  // d4 - d3 is the projection of p - b on bc, and d5 - d6 that of p - c on cb. Their sum is the
  // squared length of bc, which makes the quotient the fraction from b to c.
  if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) return add_scaled(t.b, sub(t.c, t.b), (d4 - d3) / ((d4 - d3) + (d5 - d6)));
  // Reached only when no corner or edge region matched. The sum is the squared length of the cross
  // product of ab and ac, so the corners must not lie on one line.
  const float denom = va + vb + vc;
  return add_scaled(add_scaled(t.a, ab, vb / denom), ac, vc / denom);
}
// The distance has no sign: a point just behind a face passes the tolerance checks as well as one
// just in front.
float distance_to(const std::array<float, 3>& p, const Tri& t) {
  const auto d = sub(p, closest_point(p, t));
  return std::sqrt(dot3(d, d));
}

// The faces of the surfaces, in face order.
std::vector<Tri> triangles(const std::vector<tgtest::Surface>& surfaces) {
  // Faces are numbered surface by surface, then by index triple. With emitter_surfaces(), faces 0
  // and 1 are the square and face 2 is the side triangle, which the emission test relies on.
  std::vector<Tri> out;
  for (const tgtest::Surface& s : surfaces) {
    // The bound f + 2 drops an incomplete triple at the end instead of reading past the indices.
    for (std::size_t f = 0; f + 2 < s.indices.size(); f += 3) {
      Tri t;
      std::array<float, 3>* corners[3] = {&t.a, &t.b, &t.c};
      for (int k = 0; k < 3; ++k) {
        const uint32_t v = s.indices[f + k];
        *corners[k] = {s.positions[3 * v], s.positions[3 * v + 1], s.positions[3 * v + 2]};
      }
      const auto u = sub(t.b, t.a), w = sub(t.c, t.a);
      // The cross product follows the winding a, b, c. For the square's first face u = (2,0,0) and
      // w = (2,2,0), so n = (0,0,4), which becomes +z after the division by its length 4.
      std::array<float, 3> n = {u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
      const float len = std::sqrt(dot3(n, n));
      t.n = {n[0] / len, n[1] / len, n[2] / len};
      out.push_back(t);
    }
  }
  return out;
}

// Surface 0: the square |x|, |y| <= 1 at z = 2 (two faces, facing +z); surface 1:
// a triangle in the plane x = 5 (facing +x). `square_alpha`: vertex alpha of the square.
std::vector<tgtest::Surface> emitter_surfaces(uint32_t square_alpha = 0xFFu) {
  tgtest::Surface square;
  square.positions = {-1, -1, 2, 1, -1, 2, 1, 1, 2, -1, 1, 2};
  square.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  // Alpha sits in the top byte and the colour stays white: 0xFF gives 0xFFFFFFFF and 0 gives
  // 0x00FFFFFF.
  square.colors.assign(4, 0x00FFFFFFu | (square_alpha << 24));
  square.indices = {0, 1, 2, 0, 2, 3};
  // The side gets no vertex colours at all. The alpha transfer case still expects particles from
  // it while the square's alpha is 0.
  tgtest::Surface side;
  side.positions = {5, 0, 0, 5, 1, 0, 5, 0, 1};
  side.normals = {1, 0, 0, 1, 0, 0, 1, 0, 0};
  side.indices = {0, 1, 2};
  return {square, side};
}

// Surface 0: a large triangle in the plane z = 0; surface 1: one in z = 10.
std::vector<tgtest::Surface> attractor_surfaces() {
  tgtest::Surface low;
  low.positions = {-100, -100, 0, 100, -100, 0, 0, 100, 0};
  low.indices = {0, 1, 2};
  tgtest::Surface high = low;
  // Starting at 2 with a stride of 3 touches just the z components, so the copy keeps its outline
  // and winding.
  for (std::size_t v = 2; v < high.positions.size(); v += 3) high.positions[v] = 10.0f;
  return {low, high};
}

class GeometryNodesTest : public prttest::ParticleSnippetTest {
 protected:
  void TearDown() override {
    partition_.uninstall();
    prttest::ParticleSnippetTest::TearDown();
  }

  // A failed ASSERT inside this helper returns from the helper, not from the test that called it.
  void install_partition(const std::vector<tgtest::Surface>& surfaces) { ASSERT_TRUE(partition_.install(surfaces)); }
  // The ids are the partition surfaces the source claims to own. An empty list is a valid source
  // that has no surfaces, a different case from no source at all.
  SurfaceSource* source(const std::string& name, std::vector<int32_t> ids) {
    auto* s = new SurfaceSource(name, true);
    s->ids = std::move(ids);
    project_->components->push_back(s);
    graph_structure_changed();
    return s;
  }
  // Zero `bytes` makes a factor without a params buffer, which the emitter skips when it builds
  // its chain.
  FactorStandIn* factor(const std::string& name, const std::string& call, const std::string& params, uint64_t bytes) {
    auto* f = new FactorStandIn(name, call, params, bytes);
    project_->components->push_back(f);
    graph_structure_changed();
    return f;
  }
  particleemittergeometryfx* emitter(const std::string& name) {
    return node<particleemittergeometryfx>("ParticleEmitterGeometry", name);
  }
  particlemodifiergeometryattractorfx* attractor(const std::string& name) {
    return node<particlemodifiergeometryattractorfx>("ParticleModifierGeometryAttractor", name);
  }
  // Works for whichever input pin is passed, the "mf" factor input included. On the
  // single-connection "fx_ent" pin a new connection takes the place of the old one, so tests can
  // switch sources without disconnecting first.
  static void connect_source(EngineComponent* node, InputPin* pin, int32_t output_id) {
    ASSERT_TRUE(component_connect_from_editor(node, pin, output_id));
  }
  // A fixed emitter that makes `count` still particles at (x0 + i * spacing, y, z).
  SnippetStandIn* row_emitter(const std::string& name, int count, float x0, float spacing, float y, float z) {
    SnippetStandIn* e = standin(name, prttest::kFixedEmitterCall, prttest::kFixedEmitterParams,
                                sizeof(FixedEmitterRecord));
    FixedEmitterRecord r;
    // The index i in the position is the slot id, so a second row emitter in the same container
    // starts at an x shifted by the slots already taken. A count of 0 gives a snippet that holds a
    // place in the chain but adds no particles.
    r.pending = count;
    r.spacing = spacing;
    r.start[0] = x0;
    r.start[1] = y;
    r.start[2] = z;
    prttest::fill_emitter(e, r);
    return e;
  }
  static std::vector<float> read_floats(GpuBuffer* buffer, uint64_t offset, uint64_t count) {
    // The device must be idle before the read, or the copy could miss writes still in flight. The
    // offset is in bytes, the count in 4-byte values. The check is an EXPECT because a fatal
    // assertion cannot be used in a function that returns a value.
    gputest::wait_idle();
    std::vector<float> out(count);
    EXPECT_TRUE(gpu_buffer_read(buffer, offset, count * 4, out.data()));
    return out;
  }
  // Same units as read_floats. Signed words let the tests compare against -1, the "no surfaces"
  // value of the attractor's range.
  static std::vector<int32_t> read_ints(GpuBuffer* buffer, uint64_t offset, uint64_t count) {
    gputest::wait_idle();
    std::vector<int32_t> out(count);
    EXPECT_TRUE(gpu_buffer_read(buffer, offset, count * 4, out.data()));
    return out;
  }
  // One frame over several containers: the snippets' Process and requests, then
  // each container's step in order.
  void frame_all(const std::vector<particlecontainerfx*>& containers, const std::vector<EngineComponent*>& snippets,
                 float dt) {
    // The clock advances once and every container shares this step, so a snippet connected to two
    // containers is processed a single time per frame. Calling run() for each container would
    // process it twice.
    time_ += dt;
    const Timestep step{time_, dt, false};
    RenderPassRequestList list;
    // Snippets come before the containers, so their parameter buffers are current when the steps
    // read them.
    for (EngineComponent* s : snippets) s->Process(&list, step);
    for (Renderer::Pass pass : {Renderer::Geometry, Renderer::Deferred}) {
      for (RenderPassRequest& r : list.requests) r.callback(nullptr, &r.transform, pass, step);
    }
    for (particlecontainerfx* c : containers) {
      c->Process(nullptr, step);
      c->UpdateForRendering(false);
      // A container that cannot build its program leaves the reason in `refusal`. Checking it here
      // reports that reason rather than a later mismatch in particle data.
      EXPECT_TRUE(c->refusal.empty()) << c->refusal;
    }
    gputest::advance_frames(1);
  }

  // Empty until install_partition() is called, and it stays installed until TearDown. Cases that
  // need no partition therefore come first in their tables.
  parttest::InstalledPartition partition_;
};

// ----- emitter: record, pins, gizmo

TEST_F(GeometryNodesTest, EmitterRecordsPackTheParametersAndThisFramesBudget) {
  // Packed after a Process with delta 0.5 s and no source.
  const std::vector<PackingCase> cases = {
      {"ParticleEmitterGeometry", "defaults, no source: nothing pending",
       {},
       prttest::identity_matrix(),
       {I(0, 0), F(16, 0), F(20, 0), F(24, 0), I(28, 0), F(32, 1), F(36, 1), F(40, 1), I(44, 0), F(48, 1), F(52, 1),
        F(56, 1), F(60, 1), F(64, 1), F(68, 0), F(72, 25), F(76, 50), F(80, 0), I(84, 0), I(88, 0), I(92, 0),
        I(96, 0)},
       {{4, 16}, {100, 112}},
       112},
      {"ParticleEmitterGeometry", "edited",
       {{"Area Constrained", {0.7f}},
        {"Position", {1, 2, 3}},
        {"Radius", {4, 5, 6}},
        {"Falloff", {2}},
        {"Inverse Falloff", {1}},
        {"emission rate", {7}},
        {"lifetime", {3}},
        {"lifetime randomness", {0.25f}},
        {"color", {0.25f, 0.5f, 0.75f, 0.125f}},
        {"seed", {9}},
        {"surface distance", {0.5f}},
        {"transfer alpha to modifier factor", {1}}},
       prttest::identity_matrix(),
       {I(0, 1), F(16, 1), F(20, 2), F(24, 3), I(28, 2), F(32, 4), F(36, 5), F(40, 6), I(44, 1), F(48, 0.25f),
        F(52, 0.5f), F(56, 0.75f), F(60, 0.125f), F(64, 3), F(68, 0.25f), F(72, 3.5f), F(76, 9), F(80, 0.5f),
        I(84, 0), I(96, 1)},
       {{4, 16}, {100, 112}},
       112},
      {"ParticleEmitterGeometry", "flags at exactly 0.5 are off",
       {{"Area Constrained", {0.5f}}, {"Inverse Falloff", {0.5f}}, {"transfer alpha to modifier factor", {0.5f}}},
       prttest::identity_matrix(),
       {I(0, 0), I(44, 0), I(96, 0)},
       {},
       112},
  };
  // In the edited case a rate of 7 over 0.5 s packs 3.5 at byte 72, yet the pending count at byte
  // 84 stays 0 because no source is connected. The flags compare with "greater than 0.5", which
  // the third case pins at the boundary.
  for (const PackingCase& c : cases) check_packing(c);
}

TEST_F(GeometryNodesTest, EmitterBudgetAndSurfaceRangeFollowTheSourceAndKeepTheLastRange) {
  particleemittergeometryfx* e = emitter("GE");
  ASSERT_NE(e, nullptr);
  SurfaceSource* a = source("A", {3, 4, 5});
  // A connected source with no surfaces, to tell "nothing to emit from" apart from "not
  // connected".
  SurfaceSource* b = source("B", {});
  set(e, "emission rate", {6});
  struct Step {
    const char* label;
    SurfaceSource* connect;  // null: disconnect
    int32_t pending, first, count;
  };
  // Rate 6 with 0.25 s steps: 1.5 per step, the fraction carried while a source has surfaces.
  const Step steps[] = {
      {"nothing connected: range 0, 0", nullptr, 0, 0, 0},
      {"three surfaces from 3", a, 1, 3, 3},
      {"the fraction carried", a, 2, 3, 3},
      {"no surfaces: nothing pending, the last range kept", b, 0, 3, 3},
      {"surfaces again", a, 1, 3, 3},
      {"disconnected: the range still kept", nullptr, 0, 3, 3},
  };
  // The carry is what the expected numbers prove. The first step has no source and saves nothing;
  // then 1.5 emits 1 and keeps 0.5, and 0.5 + 1.5 emits 2. The step on B adds nothing either, so
  // returning to A emits 1 again; a budget saved up there would give 3.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    if (s.connect) {
      // The third step connects A although it is already connected. Its expected 2 shows that this
      // does not reset the carried fraction.
      connect_source(e, e->source_input, s.connect->entity_output->id);
    } else if (!e->source_input->connections.empty()) {
      ASSERT_TRUE(component_disconnect_from_editor(e, e->source_input, e->source_input->connections.front()));
    }
    RenderPassRequestList list;
    time_ += 0.25f;
    e->Process(&list, Timestep{time_, 0.25f, false});
    EXPECT_TRUE(list.requests.empty()) << "no region request while \"Area Constrained\" is off";
    // Byte 84 starts three words in a row: the pending count, the first surface and the surface
    // count. No container runs here, so they are read exactly as Process wrote them.
    const std::vector<int32_t> words = read_ints(e->params_buffer, 84, 3);
    EXPECT_EQ(words[0], s.pending);
    EXPECT_EQ(words[1], s.first);
    EXPECT_EQ(words[2], s.count);
    // Exact comparison is fine, as 6 * 0.25 = 1.5 has no rounding. Byte 72 holds the unrounded
    // product, byte 84 the whole particles due this frame.
    EXPECT_EQ(read_floats(e->params_buffer, 72, 1)[0], 1.5f) << "the emission count is written in every case";
  }
  // Either pin of the source may be the connected one: the first connection's owner.
  connect_source(e, e->source_input, a->other->id);
  EXPECT_EQ(particle_emitter_geometry_source(e), a);
}

TEST_F(GeometryNodesTest, EmitterPinsRecordAndRegionGizmo) {
  particleemittergeometryfx* e = emitter("GE");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type_index, 15);
  ASSERT_GE(e->inputs.size(), 2u);
  EXPECT_EQ(e->inputs[0]->name, "mf");
  // The factor input takes many connections, whose order becomes the factor numbering. The source
  // input takes one.
  EXPECT_NE(e->inputs[0]->multi, 0);
  EXPECT_EQ(e->inputs[1]->name, "fx_ent");
  EXPECT_EQ(e->inputs[1]->multi, 0);
  ASSERT_NE(e->output, nullptr);
  EXPECT_EQ(e->output->name, "modifier");
  EXPECT_EQ(e->record.name, "particleemittergeometryfx/GE");
  EXPECT_EQ(e->params_buffer->size, 112u);
  e->ConfigurationLoaded();
  EXPECT_EQ(e->record.params_buffer, nullptr) << "the buffer travels as the extra binding \"{Name}\"";
  ASSERT_EQ(e->record.extra_bindings.count("{Name}"), 1u);
  EXPECT_EQ(e->record.extra_bindings.at("{Name}").buffer, e->params_buffer);
  // The template still carries the include directive as text at this point, not the shader source
  // it names.
  EXPECT_NE(e->record.params_template.find("#include_multiple <shaders/emitters/geometry_emitter_inl.comp>"),
            std::string::npos);

  // position_scale_matrix: a scale by the radius, then the translation.
  Cvar position, radius;
  for (int k = 0; k < 3; ++k) {
    position.value[k] = static_cast<float>(k + 1);
    radius.value[k] = static_cast<float>(k + 4);
  }
  // Rows are stored one after another with the translation in the last column, so the position
  // lands at indices 3, 7 and 11 and the radius on the diagonal.
  const Matrix m = position_scale_matrix(position, radius);
  const float rows[16] = {4, 0, 0, 1, 0, 5, 0, 2, 0, 0, 6, 3, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(m.m[i], rows[i]) << i;

  // The pointers start out null so the checks below can tell a result that was left alone from one
  // that was set.
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  EXPECT_FALSE(e->GetTransformCvars(&p, &r, &s)) << "no gizmo without a constrained region";
  set(e, "Area Constrained", {1});
  set(e, "Position", {1, 2, 3});
  set(e, "Radius", {4, 5, 6});
  EXPECT_TRUE(e->GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(p, e->param(EmitterGeometryParam::Position));
  // The region has a position and a size but nothing for the middle result, so a caller has to
  // accept null there.
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(s, e->param(EmitterGeometryParam::Radius));

  RenderPassRequestList list;
  // With the area constrained, Process asks for one render pass whose transform is the region's
  // matrix. The budget test above checks that no request appears while the flag is off.
  e->Process(&list, Timestep{0.1f, 0.1f, false});
  ASSERT_EQ(list.requests.size(), 1u);
  RenderPassRequest& request = list.requests[0];
  for (int i = 0; i < 16; ++i) EXPECT_EQ(request.transform.m[i], rows[i]);
  int camera_stand_in = 0;
  // The address of a plain int stands for a camera. The callback may pass the pointer on but must
  // not read through it; the test then finds the same address in `user_data`.
  auto* camera = reinterpret_cast<Camera*>(&camera_stand_in);
  // The Deferred call comes first, while the list is still empty, so a gizmo added in the wrong
  // pass is caught before the Geometry call adds the expected one.
  request.callback(camera, &request.transform, Renderer::Deferred, {});
  EXPECT_TRUE(ui_requests().empty()) << "the gizmo only in the Geometry pass";
  request.callback(camera, &request.transform, Renderer::Geometry, {});
  ASSERT_EQ(ui_requests().size(), 1u);
  const UiRequest& u = ui_requests().front();
  EXPECT_EQ(u.user_data, static_cast<void*>(camera));
  EXPECT_EQ(u.mode, 1);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(u.bounds[i], 0.0f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(u.local_matrix.m[i], rows[i]);
}

// A constrained emitter has its "child" input and "entity" output; saved that way it
// loads with them, before its parameters say so, and keeps their connections.
TEST_F(GeometryNodesTest, AConstrainedEmitterLoadsWithItsGizmoPinsAndTheirConnections) {
  particleemittergeometryfx* parent = emitter("Parent");
  particleemittergeometryfx* child = emitter("Child");
  ASSERT_TRUE(parent && child);
  for (particleemittergeometryfx* e : {parent, child}) {
    set(e, "Area Constrained", {1});
    // The two gizmo pins are added by hand here, after the parameter is set, so that the saved
    // text contains both the pins and the connection between them.
    ASSERT_NE(component_add_child_input(e), nullptr);
    ASSERT_NE(component_add_entity_output(e), nullptr);
  }
  ASSERT_TRUE(component_connect_from_editor(parent, parent->child_input, child->entity_output->id));
  const std::string text = graph_to_text();
  // `parent` and `child` must not be used after this. The loaded nodes are new objects and are
  // looked up by name.
  graphtest::delete_components(project_);
  CvarTreeClear();  // the load starts from an empty parameter tree

  ASSERT_TRUE(graph_load_text(text, "test graph"));
  particleemittergeometryfx* loaded_parent = nullptr;
  particleemittergeometryfx* loaded_child = nullptr;
  for (EngineComponent* c : *project_->components) {
    auto* e = dynamic_cast<particleemittergeometryfx*>(c);
    if (e && e->name == "Parent") loaded_parent = e;
    if (e && e->name == "Child") loaded_child = e;
  }
  ASSERT_TRUE(loaded_parent && loaded_child);
  // The flag itself has to survive the load too, not just the pins that depend on it.
  EXPECT_GT(loaded_parent->param(EmitterGeometryParam::AreaConstrained)->value[0], 0.5f);
  ASSERT_NE(loaded_parent->child_input, nullptr);
  ASSERT_NE(loaded_child->entity_output, nullptr);
  // Compared with the loaded child's own pin id, so the check holds whether or not the load keeps
  // the ids from the text.
  EXPECT_EQ(loaded_parent->child_input->connections, std::vector<int32_t>{loaded_child->entity_output->id});
  // An unconstrained emitter still loads without them.
  particleemittergeometryfx* plain = emitter("Plain");
  ASSERT_NE(plain, nullptr);
  // The constrained pair is still in the project, so this text holds three emitters. The loop
  // below skips the others by name.
  const std::string plain_text = graph_to_text();
  graphtest::delete_components(project_);
  CvarTreeClear();  // the load starts from an empty parameter tree
  ASSERT_TRUE(graph_load_text(plain_text, "test graph"));
  for (EngineComponent* c : *project_->components) {
    if (c->name != "Plain") continue;
    EXPECT_EQ(c->child_input, nullptr);
    EXPECT_EQ(c->entity_output, nullptr);
  }
}

// ----- emitter: the factor chain and its names

TEST_F(GeometryNodesTest, FactorEntriesAreNamedByTheirPlaceAndSkippedOnesKeepTheirNumber) {
  particleemittergeometryfx* e = emitter("GE");
  ASSERT_NE(e, nullptr);
  // A null request list is accepted here because an unconstrained emitter has no render pass to
  // ask for.
  e->Process(nullptr, Timestep{0.1f, 0.1f, false});
  ASSERT_EQ(e->record.extra_inline_blocks.size(), 2u) << "both blocks exist without factors";
  EXPECT_EQ(e->record.extra_inline_blocks.at(kGeometryEmitterParamsBlock), "");
  EXPECT_EQ(e->record.extra_inline_blocks.at(kGeometryEmitterTransformBlock), "");
  // The single binding is the emitter's own record under "{Name}". Factors add theirs beside it.
  EXPECT_EQ(e->record.extra_bindings.size(), 1u);

  // Entries: 0 a factor, 1 a particle snippet (not a factor), 2 a factor, 3 a
  // factor without params buffer.
  FactorStandIn* f0 = factor("F0", "\n{ modifier_factor.factor *= {Name}_params.x; }\n", kThresholdFactorParams, 16);
  SnippetStandIn* not_factor = standin("S", "", "", 0);
  FactorStandIn* f2 = factor("F2", kThresholdFactorCall, kThresholdFactorParams, 16);
  FactorStandIn* f3 = factor("F3", "\n{ modifier_factor.factor = 0.5; }\n", "", 0);
  // The order of these calls fixes the entry numbers. A factor's number is its index among all
  // connections, not among the usable factors.
  for (int32_t id : {f0->output->id, not_factor->output->id, f2->output->id, f3->output->id}) {
    connect_source(e, e->mf_input, id);
  }
  ASSERT_EQ(e->mf_input->connections.size(), 4u);
  e->Process(nullptr, Timestep{0.2f, 0.1f, false});
  const auto& bindings = e->record.extra_bindings;
  // Three bindings: the emitter's own buffer plus F0 and F2. Entries 1 and 3 add none but still
  // use up their numbers, so F2 is "{Name}_2" and not "{Name}_1".
  EXPECT_EQ(bindings.size(), 3u);
  ASSERT_EQ(bindings.count("{Name}_0"), 1u);
  ASSERT_EQ(bindings.count("{Name}_2"), 1u);
  EXPECT_EQ(bindings.at("{Name}_0").buffer, f0->buffer);
  EXPECT_EQ(bindings.at("{Name}_2").buffer, f2->buffer);
  const std::string& params = e->record.extra_inline_blocks.at(kGeometryEmitterParamsBlock);
  const std::string& calls = e->record.extra_inline_blocks.at(kGeometryEmitterTransformBlock);
  EXPECT_NE(params.find("buffer {Name}_0\n"), std::string::npos) << params;
  EXPECT_NE(params.find("{Name}_2_params;"), std::string::npos) << params;
  // The factors' templates say "uniform {Name}", so the emitter has to rewrite the keyword as well
  // as the name: entry 0 becomes "buffer {Name}_0".
  EXPECT_EQ(params.find("uniform"), std::string::npos) << "factor blocks are declared as storage blocks";
  EXPECT_NE(calls.find("modifier_factor.factor *= {Name}_0_params.x;"), std::string::npos) << calls;
  EXPECT_LT(calls.find("{Name}_0_params"), calls.find("{Name}_2_params")) << "in entry order";
  // F3 is the one factor here whose body contains "0.5", so finding the text would mean its call
  // got in without a buffer.
  EXPECT_EQ(calls.find("0.5"), std::string::npos) << "the factor without buffer is skipped";

  // Through a container, behind another snippet: the emitter is VM1 there.
  particlecontainerfx* c = container("C", 64);
  ASSERT_NE(c, nullptr);
  // A fixed emitter with zero particles. It exists to occupy place 0 of the container's chain.
  SnippetStandIn* first = row_emitter("E", 0, 0.0f, 0.0f, 0.0f, 0.0f);
  connect(c, first->output->id);
  connect(c, e);
  run(c, {e}, 1, 0.1f);
  ASSERT_NE(c->program, nullptr);
  // The container replaces "{Name}" with the chain name, which turns the emitter's "{Name}_2" into
  // "VM1_2". The inline blocks get the same suffix in their define names, so two geometry emitters
  // cannot overwrite each other's blocks.
  const DefineMap& defines = c->program->defines;
  ASSERT_EQ(defines.count("INLINE_PARTICLE_EMITTER_GEOMETRY_PARAMS_BLOCK_VM1"), 1u);
  ASSERT_EQ(defines.count("INLINE_PARTICLE_EMITTER_GEOMETRY_TRANSFORM_BLOCK_VM1"), 1u);
  EXPECT_NE(defines.at("INLINE_PARTICLE_EMITTER_GEOMETRY_PARAMS_BLOCK_VM1").find("VM1_2_params;"), std::string::npos);
  EXPECT_NE(defines.at("INLINE_PARTICLE_EMITTER_GEOMETRY_TRANSFORM_BLOCK_VM1").find("VM1_0_params.x"),
            std::string::npos);
  EXPECT_NE(defines.at(kParticleTransformSlot).find("particle_emitter_geometry_emit_VM1(VM1_params"), std::string::npos);
  BindingMap map;
  // The bindings must use the same names as the stitched text, since this is where the buffers
  // meet the blocks declared under VM1, VM1_0 and VM1_2.
  particle_container_chain_bindings(c, &map);
  ASSERT_EQ(map.count("VM1"), 1u);
  EXPECT_EQ(map.at("VM1").buffer, e->params_buffer);
  EXPECT_EQ(map.at("VM1_0").buffer, f0->buffer);
  EXPECT_EQ(map.at("VM1_2").buffer, f2->buffer);
  EXPECT_EQ(c->steps, 1) << "the stitched program ran";

  // Removing a factor rebuilds the container, so the program never waits for a
  // binding that is gone.
  ASSERT_TRUE(component_disconnect_from_editor(e, e->mf_input, f2->output->id));
  run(c, {e}, 1, 0.1f);
  EXPECT_EQ(c->steps, 2);
  EXPECT_EQ(c->program->defines.at("INLINE_PARTICLE_EMITTER_GEOMETRY_PARAMS_BLOCK_VM1").find("VM1_2"),
            std::string::npos);
}

TEST_F(GeometryNodesTest, TwoGeometryEmittersShareAProgramEachWithItsOwnFunctionsAndBudget) {
  install_partition(emitter_surfaces());
  particlecontainerfx* c = container("C", 256);
  particleemittergeometryfx* square = emitter("Square");
  particleemittergeometryfx* side = emitter("Side");
  ASSERT_TRUE(c && square && side);
  SurfaceSource* square_source = source("SquareSource", {0});
  SurfaceSource* side_source = source("SideSource", {1});
  // Each emitter reads one surface through its own source. A range that leaked from one emitter to
  // the other would put particles on the wrong surface.
  connect_source(square, square->source_input, square_source->entity_output->id);
  connect_source(side, side->source_input, side_source->entity_output->id);
  set(square, "emission rate", {40});
  set(side, "emission rate", {16});
  set(square, "lifetime", {50});
  set(side, "lifetime", {50});
  set(side, "surface distance", {1});
  // Each with a factor of its own: the names differ per emitter.
  auto* keep = new modifierfactorsetfx("Keep");
  project_->components->push_back(keep);
  graph_structure_changed();
  set(keep, "Value", {1});
  connect_source(square, square->mf_input, keep->output->id);
  connect_source(side, side->mf_input, keep->output->id);
  connect(c, square);
  connect(c, side);
  // The factor is processed first, so its value is written before the emitters that use it run.
  // Two steps of 0.25 s give 2 * 10 and 2 * 4 particles, and a lifetime of 50 keeps them all
  // alive.
  run(c, {keep, square, side}, 2, 0.25f);
  const std::vector<Slot> slots = read(c);
  int on_square = 0, off_side = 0;
  for (const Slot& p : slots) {
    if (!p.alive) continue;
    // The two tests cannot both match: the square's particles have |x| <= 1, while those of the
    // side sit at x = 5 + 1 = 6.
    if (std::fabs(p.pos[2] - 2.0f) < 1e-5f && std::fabs(p.pos[0]) <= 1.0f + 1e-5f) ++on_square;
    if (std::fabs(p.pos[0] - 6.0f) < 1e-5f) ++off_side;
  }
  EXPECT_EQ(on_square, 20) << "10 per step from the square";
  EXPECT_EQ(off_side, 8) << "4 per step, one unit off the side";
  EXPECT_EQ(alive_count(slots), 28);
}

// ----- emitter: particles

TEST_F(GeometryNodesTest, EmittedParticlesLieOnTheSourceFacesAtTheSurfaceDistanceAndFollowTheBudget) {
  const std::vector<tgtest::Surface> surfaces = emitter_surfaces();
  install_partition(surfaces);
  const std::vector<Tri> faces = triangles(surfaces);
  struct Case {
    const char* label;
    float rate, distance;
    std::vector<int> alive;  // after each 0.25 s step
  };
  // The counts are running totals. At rate 6 the budget grows by 1.5 per step: 1.5, 3, 4.5, 6,
  // which leaves 1, 3, 4 and 6 whole particles alive.
  const Case cases[] = {
      {"10 per step on the faces", 40.0f, 0.0f, {10, 20, 30}},
      {"offset along the normals", 40.0f, 0.5f, {10, 20}},
      {"1.5 per step: fractions carried", 6.0f, 0.25f, {1, 3, 4, 6}},
  };
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // Nodes of earlier cases stay in the project, so each case numbers its names to keep them
    // apart.
    const std::string n = std::to_string(++index);
    particlecontainerfx* c = container("C" + n, 256);
    particleemittergeometryfx* e = emitter("GE" + n);
    ASSERT_TRUE(c && e);
    SurfaceSource* s = source("Src" + n, {0, 1});
    connect_source(e, e->source_input, s->entity_output->id);
    set(e, "emission rate", {k.rate});
    set(e, "lifetime", {50});
    set(e, "surface distance", {k.distance});
    set(e, "color", {0.2f, 0.4f, 0.6f, 0.8f});
    connect(c, e);
    int on_square = 0, on_side = 0;
    for (std::size_t step = 0; step < k.alive.size(); ++step) {
      run(c, {e}, 1, 0.25f);
      const std::vector<Slot> slots = read(c);
      // The total is checked after every step, to catch a fraction that is lost or emitted early.
      // Positions and colours are checked once, after the last step.
      ASSERT_EQ(alive_count(slots), k.alive[step]) << "step " << step;
      if (step + 1 < k.alive.size()) continue;
      for (const Slot& p : slots) {
        if (!p.alive) continue;
        const std::array<float, 3> pos = {p.pos[0], p.pos[1], p.pos[2]};
        int on = -1;
        for (std::size_t f = 0; f < faces.size(); ++f) {
          // Undoes the offset along the candidate face's normal and asks whether the result lies
          // on that face. With distance 0.5 a particle over the square sits at z = 2.5 and comes
          // back to z = 2. On the shared diagonal both square faces match and the later one is
          // kept, which still counts as the square.
          if (distance_to(add_scaled(pos, faces[f].n, -k.distance), faces[f]) < 1e-4f) on = static_cast<int>(f);
        }
        EXPECT_GE(on, 0) << "a particle off the faces at " << p.pos[0] << " " << p.pos[1] << " " << p.pos[2];
        (on == 2 ? on_side : on_square) += on >= 0 ? 1 : 0;
        const float color[4] = {0.2f, 0.4f, 0.6f, 0.8f};
        // The tolerance is one step of an 8-bit colour channel.
        for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(p.color[ch], color[ch], 1.0f / 255.0f);
        for (float v : p.velocity) EXPECT_EQ(v, 0.0f);
      }
    }
    // The case that ends with 6 particles is left out: with so few, one surface may get none by
    // chance.
    if (k.alive.back() >= 20) {
      EXPECT_GT(on_square, 0) << "both surfaces of the source emit";
      EXPECT_GT(on_side, 0) << "both surfaces of the source emit";
    }
  }
}

TEST_F(GeometryNodesTest, EmittedParticlesLieOnACubeSubmittedToTheRealPartition) {
  // The cube drawn and submitted into the process-wide partition as a renderer does,
  // in a frame that has a raytracer; no stand-in is installed.
  ASSERT_GT(materials_create_builtin_roots(), 0);
  // The frame's material and light tables are bound before the partition's programs are loaded and
  // the cube is submitted.
  realpart::bind_frame_tables(storage("MaterialPropertiesData", 49152), storage("LightProperties", 16384));
  RaytracerPartition* partition = raytracer_partition_ensure();
  ASSERT_NE(partition, nullptr);
  ASSERT_TRUE(partition_programs_load());
  // This node lives on the stack while the frame holds a pointer to it, hence the reset to null at
  // the end of the test.
  SurfaceSource raytracer("Raytracer");
  frame_raytracer_set(&raytracer);
  GeometryInformation* cube = realpart::make_cube();
  ASSERT_NE(cube, nullptr);
  Object* object = object_create(cube);
  const float centre[3] = {-3.0f, 1.0f, 2.0f};
  // The submitted cube becomes surface 0, the same id the source below reports. The draw must
  // finish before the emitter reads the packed faces.
  ASSERT_EQ(realpart::submit(partition, object, centre), std::vector<int32_t>{0});
  gputest::wait_idle();

  std::vector<Tri> faces;
  for (const auto& q : realpart::cube_quads()) {
    // Splits each quad along its 0-2 diagonal and pushes both halves together, so faces 2q and 2q
    // + 1 belong to side q of the cube.
    for (const auto& corners : {std::array<uint32_t, 3>{q[0], q[1], q[2]}, std::array<uint32_t, 3>{q[0], q[2], q[3]}}) {
      // The normal stays unset. The surface distance is 0 in this test, so no offset needs
      // undoing.
      Tri t;
      t.a = realpart::cube_corner(corners[0], centre);
      t.b = realpart::cube_corner(corners[1], centre);
      t.c = realpart::cube_corner(corners[2], centre);
      faces.push_back(t);
    }
  }
  particlecontainerfx* c = container("C", 256);
  particleemittergeometryfx* e = emitter("GE");
  ASSERT_TRUE(c && e);
  SurfaceSource* s = source("Src", {0});
  connect_source(e, e->source_input, s->entity_output->id);
  set(e, "emission rate", {40});
  set(e, "lifetime", {50});
  set(e, "surface distance", {0});
  connect(c, e);
  run(c, {e}, 2, 0.25f);
  const std::vector<Slot> slots = read(c);
  ASSERT_EQ(alive_count(slots), 20);
  std::set<int> touched;
  for (const Slot& p : slots) {
    if (!p.alive) continue;
    const std::array<float, 3> pos = {p.pos[0], p.pos[1], p.pos[2]};
    int on = -1;
    for (std::size_t f = 0; f < faces.size(); ++f) {
      if (distance_to(pos, faces[f]) < 1e-4f) on = static_cast<int>(f);
    }
    EXPECT_GE(on, 0) << "a particle off the cube at " << p.pos[0] << " " << p.pos[1] << " " << p.pos[2];
    // Two faces per side, so face 5 counts as side 2. On a shared edge the later matching face
    // decides, which can only pick a neighbouring side.
    touched.insert(on / 2);
  }
  EXPECT_GT(touched.size(), 1u) << "the particles spread over the cube's sides";
  // The frame must not keep the pointer to the local `raytracer` after the test returns.
  frame_raytracer_set(nullptr);
  object_destroy_after_frame(object, cube);
}

TEST_F(GeometryNodesTest, AConstrainedAreaKeepsParticlesInsideItsRegion) {
  install_partition(emitter_surfaces());
  particlecontainerfx* c = container("C", 256);
  particleemittergeometryfx* e = emitter("GE");
  ASSERT_TRUE(c && e);
  SurfaceSource* s = source("Src", {0, 1});
  connect_source(e, e->source_input, s->entity_output->id);
  set(e, "emission rate", {80});
  set(e, "lifetime", {50});
  set(e, "Area Constrained", {1});
  set(e, "Position", {0.25f, 0, 2});
  set(e, "Radius", {0.5f, 0.25f, 1});
  connect(c, e);
  // Four steps at 80 per second allow 4 * 20 = 80 particles. Candidates that fall outside the
  // region are not replaced, so the result may be lower than the budget but not higher.
  run(c, {e}, 4, 0.25f);
  const std::vector<Slot> slots = read(c);
  const int alive = alive_count(slots);
  EXPECT_GT(alive, 0);
  EXPECT_LE(alive, 80) << "never more than the budget";
  for (const Slot& p : slots) {
    if (!p.alive) continue;
    // Divides by the radii so the ellipsoid becomes a unit sphere: x = 0.75 gives dx = 1, right on
    // the border. The square's plane z = 2 runs through the centre, while the side at x = 5 gives
    // dx = 9.5 and must stay empty.
    const float dx = (p.pos[0] - 0.25f) / 0.5f, dy = p.pos[1] / 0.25f, dz = (p.pos[2] - 2.0f) / 1.0f;
    EXPECT_LT(std::sqrt(dx * dx + dy * dy + dz * dz), 1.0f + 1e-5f)
        << "outside the region at " << p.pos[0] << " " << p.pos[1] << " " << p.pos[2];
  }
}

TEST_F(GeometryNodesTest, ConnectedFactorsDecideWhereParticlesAreEmitted) {
  enum class Factor { Threshold, Set, None };
  struct Case {
    const char* label;
    Factor kind;  // Threshold: x above 0.25 only; Set: the factor becomes `set_value`
    float set_value;
    bool transfer_alpha;
    bool expect_any;
  };
  // Each row isolates one input of the factor chain. `expect_any` false asks for exactly zero
  // particles, since a factor of 0 must stop every candidate and not merely make it rare.
  const Case cases[] = {
      {"threshold on x at the emission point", Factor::Threshold, 0.0f, false, true},
      {"a set factor of 0 emits nothing", Factor::Set, 0.0f, false, false},
      {"a set factor of 1 emits the budget", Factor::Set, 1.0f, false, true},
      {"transferred vertex alpha 0 on the square: only the side emits", Factor::None, 0.0f, true, true},
  };
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string n = std::to_string(++index);
    // Alpha drops to 0 only for the transfer case; the others use an opaque square. The partition
    // is installed again each time because the packed surfaces differ.
    std::vector<tgtest::Surface> surfaces = emitter_surfaces(k.transfer_alpha ? 0x00u : 0xFFu);
    install_partition(surfaces);
    particlecontainerfx* c = container("C" + n, 128);
    particleemittergeometryfx* e = emitter("GE" + n);
    ASSERT_TRUE(c && e);
    SurfaceSource* s = source("Src" + n, {0, 1});
    connect_source(e, e->source_input, s->entity_output->id);
    set(e, "emission rate", {80});
    set(e, "lifetime", {50});
    set(e, "transfer alpha to modifier factor", {k.transfer_alpha ? 1.0f : 0.0f});
    // Entry 0 is not a factor, so the factor is "{Name}_1".
    SnippetStandIn* not_factor = standin("S" + n, "", "", 0);
    connect_source(e, e->mf_input, not_factor->output->id);
    std::vector<EngineComponent*> snippets = {e};
    if (k.kind == Factor::Threshold) {
      FactorStandIn* f = factor("F" + n, kThresholdFactorCall, kThresholdFactorParams, 16);
      const float threshold[4] = {0.25f, 0, 0, 0};
      // The threshold goes into x of the block's vec4, 16 bytes in all, matching the size passed
      // to factor().
      gpu_buffer_write(f->buffer, 0, sizeof(threshold), threshold);
      connect_source(e, e->mf_input, f->output->id);
    } else if (k.kind == Factor::Set) {
      auto* f = new modifierfactorsetfx("Set" + n);
      project_->components->push_back(f);
      graph_structure_changed();
      set(f, "Value", {k.set_value});
      connect_source(e, e->mf_input, f->output->id);
      // Inserted in front of the emitter so that the factor's value is written first.
      snippets.insert(snippets.begin(), f);
    }
    connect(c, e);
    run(c, snippets, 2, 0.25f);
    const std::vector<Slot> slots = read(c);
    const int alive = alive_count(slots);
    if (!k.expect_any) {
      EXPECT_EQ(alive, 0);
      continue;
    }
    EXPECT_GT(alive, 0);
    if (k.kind == Factor::Set) {
      // A factor of 1 rejects nothing, so the whole budget of 2 * 20 arrives. Threshold and alpha
      // reject a random share, and there the test asks for at least one particle.
      EXPECT_EQ(alive, 40);
    }
    for (const Slot& p : slots) {
      if (!p.alive) continue;
      if (k.kind == Factor::Threshold) {
        // Particles on the side pass as well, at x = 5. On the square only the part right of x =
        // 0.25 may emit.
        EXPECT_GT(p.pos[0], 0.25f);
      }
      if (k.transfer_alpha) {
        EXPECT_NEAR(p.pos[0], 5.0f, 1e-5f) << "only on the side";
      }
    }
  }
}

TEST_F(GeometryNodesTest, WithoutPartitionOrSourceTheEmitterEmitsNothing) {
  struct Case {
    const char* label;
    bool partition, connected;
  };
  // The order matters: an installed partition stays until TearDown, so the case without one has to
  // run first.
  const Case cases[] = {
      {"no partition: the empty one is bound", false, true},
      {"a partition but no source", true, false},
  };
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string n = std::to_string(++index);
    if (k.partition) install_partition(emitter_surfaces());
    particlecontainerfx* c = container("C" + n, 64);
    particleemittergeometryfx* e = emitter("GE" + n);
    ASSERT_TRUE(c && e);
    SurfaceSource* s = source("Src" + n, {0, 1});
    if (k.connected) connect_source(e, e->source_input, s->entity_output->id);
    set(e, "emission rate", {40});
    connect(c, e);
    run(c, {e}, 3, 0.25f);
    // Counting the steps separates "ran and emitted nothing" from "did not run", which would also
    // leave no particles.
    EXPECT_EQ(c->steps, 3) << "the program runs";
    EXPECT_EQ(alive_count(read(c)), 0);
  }
}

// ----- attractor: record and face array

TEST_F(GeometryNodesTest, AttractorHeaderIsTheParametersSourceAndSeedAndLeavesTheArrayAlone) {
  particlemodifiergeometryattractorfx* a = attractor("GA");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type_index, 29);
  ASSERT_EQ(a->inputs.size(), 1u);
  EXPECT_EQ(a->inputs[0]->name, "fx_ent");
  // Without a container the buffer is just the 48-byte header. The face array is added once a
  // container gives a slot count.
  EXPECT_EQ(a->params_buffer->size, 48u);
  EXPECT_EQ(a->record.params_buffer, a->params_buffer);
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  // The attractor reports no transform at all, unlike the emitter with a constrained area.
  EXPECT_FALSE(a->GetTransformCvars(&p, &r, &s));

  particlecontainerfx* c = container("C", 8);
  ASSERT_NE(c, nullptr);
  connect(c, a);
  SurfaceSource* src = source("Src", {2, 3});
  set(a, "Strength", {3});
  set(a, "Strength Modifier Factor", {0.5f});
  set(a, "Min Distance", {4});
  set(a, "Min Distance Modifier Factor", {2});
  set(a, "Search Distance", {40});
  set(a, "Reattach Probability", {0.75f});
  {
    // This first Process grows the buffer to 48 + 4 * 8 = 80 bytes. It has to happen before the
    // cases, as the marks written there need the room and would be lost in a reallocation.
    RenderPassRequestList warm_up;
    a->Process(&warm_up, Timestep{0.0f, 0.1f, false});
    ASSERT_EQ(a->params_buffer->size, 48u + 4u * 8u) << "sized for the container";
  }
  struct Case {
    const char* label;
    int32_t pin;  // 0: none
    float time;
    int32_t first, count, seed;
  };
  // The seed is the time times 100, cut toward zero: 1.234 gives 123 and -0.019 gives -1, where
  // rounding down would give -2. A range of -1, 0 means no surfaces. Unlike the emitter, the
  // attractor takes surfaces from the source's entity output alone and treats the other output as
  // no source.
  const Case cases[] = {
      {"not connected", 0, 1.234f, -1, 0, 123},
      {"an output that is not an entity", src->other->id, 2.0f, -1, 0, 200},
      {"the entity output", src->entity_output->id, -0.019f, 2, 2, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // Connecting comes before the marks are written, because a change on "fx_ent" clears the
    // buffer, the array included.
    if (k.pin) connect_source(a, a->source_input, k.pin);
    // The shader's array entries behind the header.
    const uint32_t marks[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    gpu_buffer_write(a->params_buffer, 48, sizeof(marks), marks);
    RenderPassRequestList list;
    const Timestep step{k.time, 0.1f, false};
    a->Process(&list, step);
    ASSERT_EQ(list.requests.size(), 1u);
    // Multiples of 5 are the diagonal of a 4x4 matrix, so the request must carry the identity.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(list.requests[0].transform.m[i], (i % 5 == 0) ? 1.0f : 0.0f);
    // The callback runs before the read-back, so anything it wrote over the header or the marks
    // would show in the checks below.
    list.requests[0].callback(nullptr, &list.requests[0].transform, Renderer::Shadowmap, step);
    const std::vector<float> f = read_floats(a->params_buffer, 0, 12);
    // Twenty words: 12 of header, then the 8 array entries. The same bytes are read as floats and
    // as integers because the header mixes both.
    const std::vector<int32_t> w = read_ints(a->params_buffer, 0, 20);
    EXPECT_EQ(f[0], 3.0f);
    EXPECT_EQ(f[1], 0.5f);
    EXPECT_EQ(f[2], 4.0f);
    EXPECT_EQ(f[3], 2.0f);
    EXPECT_EQ(f[4], 40.0f);
    EXPECT_EQ(w[5], k.first);
    EXPECT_EQ(w[6], k.count);
    EXPECT_EQ(w[7], k.seed);
    EXPECT_EQ(f[8], 0.75f);
    EXPECT_EQ(w[9], 0);
    EXPECT_EQ(w[10], 0);
    EXPECT_EQ(w[11], 8) << "nearest_face_buffer_size";
    for (int i = 12; i < 20; ++i) EXPECT_EQ(w[i], 7) << "the array is the shader's";
  }
  EXPECT_EQ(particle_modifier_geometry_attractor_source(a), src);

  // Reconnecting "fx_ent" clears the whole buffer on the GPU.
  connect_source(a, a->source_input, src->other->id);
  const std::vector<int32_t> cleared = read_ints(a->params_buffer, 0, 20);
  for (int32_t v : cleared) EXPECT_EQ(v, 0);
}

TEST_F(GeometryNodesTest, TheFaceArrayFollowsTheFirstContainersParticleCount) {
  particlemodifiergeometryattractorfx* a = attractor("GA");
  ASSERT_NE(a, nullptr);
  // One frame of the attractor alone, with its request callbacks and without a container step, so
  // every change of the buffer comes from the node itself.
  auto process = [&] {
    RenderPassRequestList list;
    a->Process(&list, Timestep{1.0f, 0.1f, false});
    for (RenderPassRequest& r : list.requests) r.callback(nullptr, &r.transform, Renderer::Geometry, {1.0f, 0.1f, false});
  };
  process();
  EXPECT_EQ(a->params_buffer->size, 48u) << "no container: no reallocation";
  EXPECT_EQ(a->nearest_face_buffer_size(), 0);
  EXPECT_EQ(log_text().find("Reallocating closest-face buffer"), std::string::npos);

  particlecontainerfx* c = container("C", 30000);
  ASSERT_NE(c, nullptr);
  connect(c, a);
  process();
  EXPECT_EQ(a->params_buffer->size, 48u + 4u * 30000u);
  EXPECT_EQ(a->nearest_face_buffer_size(), 30000);
  EXPECT_EQ(a->record.params_buffer, a->params_buffer);
  // Byte 44 is the last header word. The shader gets the array length from it, so it must change
  // together with the allocation.
  EXPECT_EQ(read_ints(a->params_buffer, 44, 1)[0], 30000);
  EXPECT_NE(log_text().find("Reallocating closest-face buffer for <GA> : 30000"), std::string::npos);
  GpuBuffer* before = a->params_buffer;
  process();
  EXPECT_EQ(a->params_buffer, before) << "the same count keeps the buffer";

  set(c, "max particles", {1000});
  process();
  // A smaller count reallocates as well; the buffer follows the container both up and down.
  EXPECT_EQ(a->params_buffer->size, 48u + 4u * 1000u);
  EXPECT_EQ(read_ints(a->params_buffer, 44, 1)[0], 1000);
  EXPECT_NE(log_text().find("Reallocating closest-face buffer for <GA> : 1000"), std::string::npos);
  // The new array must not carry over old entries, since a stored value other than 0 means an
  // attached face.
  const std::vector<int32_t> array = read_ints(a->params_buffer, 48, 1000);
  EXPECT_TRUE(std::all_of(array.begin(), array.end(), [](int32_t v) { return v == 0; })) << "a new array is zero";

  // A container below the floor of 64 slots: the array has its requested count.
  set(c, "max particles", {10});
  process();
  EXPECT_EQ(a->nearest_face_buffer_size(), 10);
  // Disconnecting every container keeps the buffer.
  before = a->params_buffer;
  ASSERT_TRUE(component_disconnect_from_editor(c, c->modifier_input, a->output->id));
  process();
  EXPECT_EQ(a->params_buffer, before);
  EXPECT_EQ(a->nearest_face_buffer_size(), 10);
}

// ----- attractor: particles

// The distance to the face after one step of `dt` with strength s and minimum distance m.
float attractor_step(float d, float s, float m, float dt) {
  // Above the minimum distance the step is s * dt, below it the step shrinks in proportion to d.
  // With s = 2, m = 1, dt = 0.25, d = 3 goes to 2.5 and d = 0.5 to 0.25. A minimum of 0 skips the
  // division, and the min() stops the particle on the face instead of past it.
  float move = s * dt;
  if (m > 0.0f && d < m) move *= d / m;
  return d - std::min(move, d);
}

TEST_F(GeometryNodesTest, TheAttractorMovesStillParticlesTowardTheirNearestFaceAsTheCpuSays) {
  install_partition(attractor_surfaces());
  struct Case {
    const char* label;
    float strength_factor_scale;  // with a running factor of 0 set before the attractor
    bool zero_factor;
    float strength;
  };
  // The first case sets the factor scale to 0, so the running factor has no influence. In the
  // second the scale is 1 and the factor 0, which brings the effective strength to 0.
  const Case cases[] = {
      {"strength 2, min distance 1", 0.0f, false, 2.0f},
      {"a factor of 0 with a strength scale of 1 stops the pull", 1.0f, true, 2.0f},
  };
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string n = std::to_string(++index);
    particlecontainerfx* c = container("C" + n, 64);
    ASSERT_NE(c, nullptr);
    // Four particles at z = 3 (nearest: the face at z = 0) and four at z = 8
    // (nearest: the face at z = 10).
    SnippetStandIn* low = row_emitter("Low" + n, 4, 0.0f, 0.5f, 0.0f, 3.0f);
    SnippetStandIn* high = standin("High" + n, prttest::kFixedEmitterCall, prttest::kFixedEmitterParams,
                                   sizeof(FixedEmitterRecord));
    FixedEmitterRecord r;
    r.pending = 4;
    r.spacing = 0.5f;
    r.start[0] = -8.0f;  // slot ids 4..7 of the first step: x = -6 .. -4.5
    r.start[1] = 1.0f;
    r.start[2] = 8.0f;
    prttest::fill_emitter(high, r);
    particlemodifiergeometryattractorfx* a = attractor("GA" + n);
    ASSERT_NE(a, nullptr);
    SurfaceSource* s = source("Src" + n, {0, 1});
    connect_source(a, a->source_input, s->entity_output->id);
    set(a, "Strength", {k.strength});
    set(a, "Min Distance", {1});
    set(a, "Strength Modifier Factor", {k.strength_factor_scale});
    connect(c, low->output->id);
    connect(c, high->output->id);
    if (k.zero_factor) {
      // Connected ahead of the attractor, because the chain runs in connection order and the
      // attractor reads the factor as it stands at its own place.
      SnippetStandIn* zero = standin("Z" + n, "\n{ modifier_factor.factor = 0.0; }\n", "", 0);
      connect(c, zero->output->id);
    }
    connect(c, a);

    const float dt = 0.25f;
    // Start distances to the nearest face: 3 - 0 for the low row and 10 - 8 for the high one.
    float d_low = 3.0f, d_high = 2.0f;
    for (int step = 1; step <= 8; ++step) {
      // The first step both emits the particles and moves them, so the reference advances before
      // the first comparison.
      run(c, {a}, 1, dt);
      const float s_eff = k.zero_factor ? 0.0f : k.strength;
      d_low = attractor_step(d_low, s_eff, 1.0f, dt);
      d_high = attractor_step(d_high, s_eff, 1.0f, dt);
      const std::vector<Slot> slots = read(c);
      ASSERT_EQ(alive_count(slots), 8);
      for (int i = 0; i < 8; ++i) {
        const Slot& p = slots[i];
        ASSERT_TRUE(p.alive) << i;
        const bool is_low = i < 4;
        // The high row rises toward z = 10, so its height is 10 minus the remaining distance.
        const float expected_z = is_low ? d_low : 10.0f - d_high;
        EXPECT_NEAR(p.pos[2], expected_z, 1e-4f) << "slot " << i << " step " << step;
        EXPECT_NEAR(p.pos[0], (is_low ? 0.0f : -8.0f) + 0.5f * static_cast<float>(i), 1e-5f) << "straight down";
        EXPECT_NEAR(p.pos[1], is_low ? 0.0f : 1.0f, 1e-5f);
      }
    }
    if (!k.zero_factor) {
      // The low distance runs 2.5, 2, 1.5, 1, 0.5, 0.25, 0.125, 0.0625: four full steps, then the
      // slowdown below the minimum distance once it drops under 1. Eight steps are needed to get
      // below 0.1.
      EXPECT_LT(d_low, 0.1f) << "the reference itself settles onto the face";
      // The attached faces are the nearest ones, stored + 1.
      const std::vector<int32_t> faces = read_ints(a->params_buffer, 48, 8);
      // Zero is reserved for "no face", so face 0 is stored as 1 and face 1 as 2.
      for (int i = 0; i < 8; ++i) EXPECT_EQ(faces[i], i < 4 ? 1 : 2) << "slot " << i;
    }
  }
}

TEST_F(GeometryNodesTest, ManyFacesAreSampledAndStillPullParticlesOntoTheSurface) {
  // 200 strips of the plane z = 0 (more faces than one search looks at).
  tgtest::Surface strips;
  for (int i = 0; i < 100; ++i) {
    // Each pass adds one quad, one unit wide and 100 long. The 100 quads make 200 faces side by
    // side over x = -50 to 50.
    const float x0 = -50.0f + static_cast<float>(i), x1 = x0 + 1.0f;
    // Taken before the new corners are pushed, so the indices point at this quad's own four
    // vertices: the fourth quad starts at vertex 12.
    const uint32_t base = static_cast<uint32_t>(strips.positions.size() / 3);
    for (float v : {x0, -50.0f, 0.0f, x1, -50.0f, 0.0f, x1, 50.0f, 0.0f, x0, 50.0f, 0.0f}) strips.positions.push_back(v);
    for (uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u}) strips.indices.push_back(base + k);
  }
  install_partition({strips});
  particlecontainerfx* c = container("C", 64);
  ASSERT_NE(c, nullptr);
  SnippetStandIn* e = row_emitter("E", 16, -4.0f, 0.5f, 0.0f, 3.0f);
  particlemodifiergeometryattractorfx* a = attractor("GA");
  ASSERT_NE(a, nullptr);
  set(a, "Strength", {2});
  set(a, "Min Distance", {1});
  SurfaceSource* s = source("Src", {0});
  connect_source(a, a->source_input, s->entity_output->id);
  connect(c, e->output->id);
  connect(c, a);
  // A search sees only some of the faces, so the face found may lie off to the side and the path
  // cannot be predicted exactly. The test therefore compares each height with the one before it.
  std::vector<float> last(16, 3.0f);
  for (int step = 0; step < 12; ++step) {
    run(c, {a}, 1, 0.25f);
    const std::vector<Slot> slots = read(c);
    ASSERT_EQ(alive_count(slots), 16);
    for (int i = 0; i < 16; ++i) {
      // The faces all lie in z = 0, so a pull toward whichever one was found can only lower z,
      // never raise it.
      EXPECT_LE(slots[i].pos[2], last[i] + 1e-6f) << "slot " << i << " never moves away";
      EXPECT_GE(slots[i].pos[2], -1e-5f) << "never through the surface";
      last[i] = slots[i].pos[2];
    }
  }
  // A loose bound. A full step moves at most 2 * 0.25 = 0.5, and a slanted pull spends part of
  // that sideways.
  for (int i = 0; i < 16; ++i) EXPECT_LT(last[i], 2.0f) << "slot " << i << " was pulled";
}

TEST_F(GeometryNodesTest, SlotsBeyondTheFaceArrayAreLeftAlone) {
  install_partition(attractor_surfaces());
  // The first container sizes the array for 64 slots; the second has 128.
  particlecontainerfx* small = container("Small", 64);
  particlecontainerfx* large = container("Large", 128);
  ASSERT_TRUE(small && large);
  // At y = 0 the triangles span x = -50 to 50. Both rows, -30 to 1.5 and -30 to 1.75, hang right
  // over them, so the pull is straight down.
  SnippetStandIn* e_small = row_emitter("ES", 64, -30.0f, 0.5f, 0.0f, 3.0f);
  SnippetStandIn* e_large = row_emitter("EL", 128, -30.0f, 0.25f, 0.0f, 3.0f);
  particlemodifiergeometryattractorfx* a = attractor("GA");
  ASSERT_NE(a, nullptr);
  set(a, "Strength", {10});
  SurfaceSource* s = source("Src", {0, 1});
  connect_source(a, a->source_input, s->entity_output->id);
  connect(small, e_small->output->id);
  // Connected to the small container first, which makes that one decide the array size. Swapping
  // the two would give 128 entries and leave no slot past the end.
  connect(small, a);
  connect(large, e_large->output->id);
  connect(large, a);
  // Both containers must step in the same frames, sharing one processed attractor record.
  for (int step = 0; step < 3; ++step) frame_all({small, large}, {a}, 0.25f);
  EXPECT_EQ(a->nearest_face_buffer_size(), 64);
  const std::vector<Slot> slots = read(large);
  ASSERT_EQ(alive_count(slots), 128);
  for (int i = 0; i < 128; ++i) {
    if (i < 64) {
      // The first 64 slots of the large container do have an entry and are pulled. This shows that
      // the limit goes by slot and does not switch off the whole container.
      EXPECT_LT(slots[i].pos[2], 3.0f - 0.5f) << "attracted slot " << i;
    } else {
      // Exact equality: a slot without an entry has to be skipped, not moved by some small amount.
      EXPECT_EQ(slots[i].pos[2], 3.0f) << "slot " << i << " is past the array";
    }
  }
}

TEST_F(GeometryNodesTest, WithoutPartitionOrSourceTheAttractorMovesNothing) {
  struct Case {
    const char* label;
    bool partition, connected;
  };
  const Case cases[] = {
      {"no partition: the empty one is bound", false, true},
      {"a partition but no source", true, false},
  };
  int index = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    const std::string n = std::to_string(++index);
    // The case without a partition comes first, as an installed one stays for the rest of the
    // test.
    if (k.partition) install_partition(attractor_surfaces());
    particlecontainerfx* c = container("C" + n, 64);
    ASSERT_NE(c, nullptr);
    SnippetStandIn* e = row_emitter("E" + n, 4, 0.0f, 0.5f, 0.0f, 3.0f);
    particlemodifiergeometryattractorfx* a = attractor("GA" + n);
    ASSERT_NE(a, nullptr);
    SurfaceSource* s = source("Src" + n, {0, 1});
    if (k.connected) connect_source(a, a->source_input, s->entity_output->id);
    connect(c, e->output->id);
    connect(c, a);
    run(c, {a}, 3, 0.25f);
    // The steps must have run, or the unchanged heights below would prove nothing.
    EXPECT_EQ(c->steps, 3);
    const std::vector<Slot> slots = read(c);
    ASSERT_EQ(alive_count(slots), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slots[i].pos[2], 3.0f) << i;
    // The array entries of the four live slots must still be zero, so the shader did not record a
    // face it could not have found.
    const std::vector<int32_t> faces = read_ints(a->params_buffer, 48, 4);
    for (int32_t f : faces) EXPECT_EQ(f, 0) << "no face attached";
  }
}

}  // namespace

}  // namespace particle_geometry_nodes_test
