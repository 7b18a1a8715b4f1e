// The snippet-node frame: the params allocation, the transform block and curve
// rows, and what a node publishes (std140 layouts and record tables: tests/engine/graph).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/api/grd_buffer.h"
#include "fx/modifiers/snippet_record.h"
#include "fx/modifiers/vertexmodifierdisplacefx.h"
#include "modifier_test_env.h"
#include "sequencer/keyframes.h"
#include "support/math_test_util.h"
#include "system/process_state.h"

namespace {

using modtest::ModifierTest;

TEST(SnippetRecord, AllocationRoundsUpToSixteen) {
  // The pairs sit on and between multiples of 16: 36 and 40 both go up to 48 and 436 goes to 448,
  // while 16, 48 and 496 stay as they are. Zero stays zero, so the rounding adds no minimum size.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0},     {1, 16},    {16, 16},   {36, 48},  {40, 48},
                                                 {48, 48},   {72, 80},   {436, 448}, {496, 496}, {732, 736}};
  for (const auto& [bytes, alloc] : cases) EXPECT_EQ(snippet_record_alloc_size(bytes), alloc) << bytes;
}

// Packs one curve field over and over without a frame reset in between. Each packing takes the
// next row of the curve texture; once the rows are used up the packing still returns true but
// writes -1, and the log names the limit.
TEST(SnippetRecord, CurveRowsStopAtTheTextureAndTheFieldSaysNone) {
  testenv::TempDir dir;
  testenv::LogCapture log(dir.path());
  // The loop below expects its first packing to get row 0, so state left in the process by an
  // earlier test has to go first; the same call at the end keeps this test's rows from the next
  // one.
  process_state_release();
  CvarCurve curve;
  Cvar c;
  c.curve = &curve;
  Cvar* params[] = {&c};
  // The field gives no offset of its own: its member name is looked up in the layout, which puts
  // "curve_row" at byte 4, behind the 4 bytes of "amount".
  const RecordField field{.param = 0, .pack = FieldPack::CurveRow, .member = "curve_row"};
  constexpr RecordMember kMembers[] = {{"amount", 0, 4}, {"curve_row", 4, 4}};
  const RecordLayout layout{"CurveParams", kMembers};
  std::vector<uint8_t> bytes(8, 0);
  int32_t row = 0;
  // Two packings more than there are rows, so the loop shows that -1 lasts beyond the first
  // packing that finds no row and that the count does not wrap to 0.
  for (int32_t i = 0; i < kCurveTextureRows + 2; ++i) {
    ASSERT_TRUE(snippet_record_pack("t", std::span(&field, 1), params, bytes, layout));
    std::memcpy(&row, bytes.data() + 4, 4);
    EXPECT_EQ(row, i < kCurveTextureRows ? i : -1) << "packing " << i;
  }
  EXPECT_NE(log.text().find("256 rows per frame"), std::string::npos);
  curve_texture_reset_rows();
  ASSERT_TRUE(snippet_record_pack("t", std::span(&field, 1), params, bytes, layout));
  std::memcpy(&row, bytes.data() + 4, 4);
  EXPECT_EQ(row, 0) << "a new frame starts at row 0 again";
  process_state_release();
}

TEST(SnippetRecord, TransformBlockHoldsTheSixMatrices) {
  Cvar position, rotation;
  position.value[0] = 1.0f;
  position.value[1] = -2.0f;
  position.value[2] = 3.0f;
  rotation.value[0] = 10.0f;
  rotation.value[1] = 35.0f;
  rotation.value[2] = -70.0f;
  const Matrix g = snippet_gizmo_matrix(position, rotation);
  // G: the rotation with the position as translation, no scale.
  const Matrix r = matrix_from_euler(10.0f, 35.0f, -70.0f);
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) EXPECT_EQ(g.m[row * 4 + col], r.m[row * 4 + col]);
  }
  EXPECT_EQ(g.m[3], 1.0f);
  EXPECT_EQ(g.m[7], -2.0f);
  EXPECT_EQ(g.m[11], 3.0f);
  EXPECT_EQ(g.m[15], 1.0f);

  Matrix m = matrix_from_euler(0.0f, 90.0f, 0.0f);
  // Elements 0, 4 and 8 are the first column, so x is doubled before the rotation. With this scale
  // M is no longer a pure rotation plus translation, and an inverse made by transposing the 3x3
  // part would fail the checks below.
  m.m[0] *= 2.0f;  // a scale on x
  m.m[4] *= 2.0f;
  m.m[8] *= 2.0f;
  m.m[3] = 4.0f;
  m.m[11] = -1.0f;
  // The 16 bytes behind the block stay zero unless the writer runs past its end; the loop after
  // the bit comparisons looks at them.
  std::vector<uint8_t> bytes(kTransformBlockBytes + 16, 0);
  ASSERT_TRUE(snippet_write_transform_block(RecordWriter{bytes, kTransformBlockLayout, "t"}, m, g));
  auto at = [&](uint32_t offset) {
    Matrix out;
    std::memcpy(out.m, bytes.data() + offset, 64);
    return out;
  };
  auto apply = [](const Matrix& a, vec3 p) {
    return vec3{a.m[0] * p.x + a.m[1] * p.y + a.m[2] * p.z + a.m[3], a.m[4] * p.x + a.m[5] * p.y + a.m[6] * p.z + a.m[7],
                a.m[8] * p.x + a.m[9] * p.y + a.m[10] * p.z + a.m[11]};
  };
  const vec3 p{0.3f, -1.2f, 2.5f};
  const vec3 mp = apply(m, p);
  const vec3 g_inverse_mp = apply(at(192), mp);
  struct Case {
    const char* what;
    uint32_t offset;
    vec3 point;
    vec3 expected;
  };
  // Each case sends a point through one stored matrix. For G the point has first gone through the
  // stored inverse G, so G must bring it back to mp. The P case fixes the order of the product: p
  // goes through M and then inverse G, and the reverse order would give another point.
  const std::vector<Case> cases = {
      {"inverse M", 0, mp, p},
      {"M", 64, p, mp},
      {"G", 128, apply(at(192), mp), mp},
      {"inverse G", 192, apply(g, p), p},
      {"P: M first, then inverse G", 256, p, g_inverse_mp},
      {"inverse P", 320, g_inverse_mp, p},
  };
  for (const Case& c : cases) {
    const vec3 got = apply(at(c.offset), c.point);
    EXPECT_NEAR(got.x, c.expected.x, 1e-4f) << c.what;
    EXPECT_NEAR(got.y, c.expected.y, 1e-4f) << c.what;
    EXPECT_NEAR(got.z, c.expected.z, 1e-4f) << c.what;
  }
  EXPECT_EQ(std::memcmp(bytes.data() + 64, m.m, 64), 0) << "M bit for bit";
  EXPECT_EQ(std::memcmp(bytes.data() + 128, g.m, 64), 0) << "G bit for bit";
  for (std::size_t i = kTransformBlockBytes; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << i;
  // Four bytes too few for the last matrix: the writer has to return false instead of reporting a
  // cut-off block as written.
  std::vector<uint8_t> short_block(kTransformBlockBytes - 4, 0);
  EXPECT_FALSE(snippet_write_transform_block(RecordWriter{short_block, kTransformBlockLayout, "t"}, m, g));
}

// ----- nodes

TEST_F(ModifierTest, ANodePublishesItsRecordOnItsOutput) {
  SnippetNode* node = snippet("VertexModifierDisplace", "Bump");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->type_index, 67);
  EXPECT_NE(dynamic_cast<vertexmodifierdisplacefx*>(node), nullptr);
  std::vector<std::string> names;
  for (const Cvar* c : node->GetCvarTree()->parameters) {
    names.push_back(c->name);
    EXPECT_FALSE(c->keyable) << c->name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Influence Scope", "Displacement", "Displacement Factor",
                                             "Normal Displacement", "Normal Displacement Factor"}));
  EXPECT_EQ(node->GetCvarTree()->name, "Bump");
  EXPECT_EQ(node->GetCvarTree()->owner, node);
  EXPECT_TRUE(node->static_inputs.empty());
  ASSERT_EQ(node->static_outputs.size(), 1u);
  const OutputPin* out = node->static_outputs[0];
  EXPECT_EQ(out->name, "vm");
  EXPECT_EQ(out->type, ResourceType::VertexModifier);
  // The pin holds the address of the node's own record, not a copy, so what ConfigurationLoaded
  // and Process restore further down is also what a reader of the pin sees.
  ASSERT_EQ(out->record, &node->record);
  EXPECT_EQ(node->record.kind(), ResourceType::VertexModifier);
  EXPECT_EQ(node->record.name, "vertexmodifierdisplacefx/Bump");
  ASSERT_NE(node->record.params_buffer, nullptr);
  EXPECT_EQ(node->record.params_buffer->size, 48u);
  const GpuBufferRecord* gpu = gpu_buffer_record(node->record.params_buffer->id);
  ASSERT_NE(gpu, nullptr);
  EXPECT_EQ(gpu->name, "vertexmodifierdisplacefx/Bump");
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  EXPECT_FALSE(node->GetTransformCvars(&p, &r, &s)) << "no gizmo";
  EXPECT_TRUE(node->SkipFrameUpdate()) << "never an update root";
  // The loader's hand-over and every Process restore the record.
  node->record.call_template.clear();
  // The fields are emptied first, so the equalities after each call can only hold if that call
  // filled them in again.
  node->record.params_buffer = nullptr;
  node->ConfigurationLoaded();
  EXPECT_EQ(node->record.call_template, vertexmodifierdisplace_class().call_template);
  EXPECT_EQ(node->record.params_buffer, node->params_buffer);
  node->record.params_template.clear();
  RenderPassRequestList list;
  node->Process(&list, Timestep{});
  EXPECT_EQ(node->record.params_template, vertexmodifierdisplace_class().params_template);
  EXPECT_TRUE(list.requests.empty()) << "a direct-update vertex modifier queues nothing";
}

// The timeline keys its tracks by parameter address: a deleted node's tracks go
// with it, so a parameter that later lands at the same address starts unkeyed.
TEST_F(ModifierTest, DeletingANodeDropsTheTracksOfItsParameters) {
  SnippetNode* node = snippet("VertexModifierNoise", "Keyed");
  ASSERT_NE(node, nullptr);
  std::vector<const Cvar*> keyed;
  for (Cvar* c : node->GetCvarTree()->parameters) {
    // Only keyable parameters get a key. The check after the loop fails the test if there were
    // none, since the later loops would then pass without testing anything.
    if (!c->keyable) continue;
    AddKeyframe(c, 100);
    keyed.push_back(c);
  }
  ASSERT_FALSE(keyed.empty());
  for (const Cvar* c : keyed) ASSERT_TRUE(HasKeyframes(c)) << c->name;
  auto& list = *project_->components;
  list.erase(std::remove(list.begin(), list.end(), node), list.end());
  delete node;
  // Only the addresses are looked up; nothing is read through them.
  for (const Cvar* c : keyed) EXPECT_EQ(keyframe_track_find(c), nullptr);
}

// No request callback runs here: a single Process has to fill the CPU shadow and bring it to the
// GPU buffer.
TEST_F(ModifierTest, DirectUpdateUploadsTheWholeRecord) {
  SnippetNode* node = snippet("VertexModifierDisplace");
  ASSERT_NE(node, nullptr);
  set(node, "Displacement", {0.0f, 1.0f, 0.0f});
  set(node, "Displacement Factor", {2.0f});
  set(node, "Influence Scope", {1.0f});
  RenderPassRequestList list;
  node->Process(&list, Timestep{});
  gputest::wait_idle();
  // The 0xCD filler makes bytes that the read leaves untouched stand out. The comparison with the
  // shadow covers all 48 bytes, padding included.
  std::vector<uint8_t> gpu(48, 0xCD);
  ASSERT_TRUE(gpu_buffer_read(node->params_buffer, 0, gpu.size(), gpu.data()));
  EXPECT_EQ(std::memcmp(gpu.data(), node->params_buffer->shadow, gpu.size()), 0);
  float y;
  // Offset 20 holds the y of "Displacement", set to 1 above. This ties the bytes to the
  // parameters, because the shadow and the GPU copy could agree and both be wrong.
  std::memcpy(&y, gpu.data() + 20, 4);
  EXPECT_EQ(y, 1.0f);
}

// A request-update node as the gizmo-placed modifiers declare it: transform
// block, a region, a curve and a field packed by the node itself.
const std::array kRegionParams{
    NodeParam{.name = "Position", .type = ParamType::Vec3, .keyable = true},
    NodeParam{.name = "Rotation", .type = ParamType::Vec3, .keyable = true},
    NodeParam{.name = "Radius", .type = ParamType::Vec3, .def = {1.0f, 1.0f, 1.0f}, .keyable = true},
    NodeParam{.name = "Falloff Curve", .type = ParamType::Curve},
    NodeParam{.name = "Angle", .type = ParamType::Float, .def = {10.0f}, .min = -360.0f, .max = 360.0f},
};
// The param numbers index kRegionParams: 0 is the position, 3 the curve, 2 the radius. The
// rotation has no field because it reaches the record only through the matrices, and "angle" has
// none because RegionNode::PackExtra writes it.
const std::array kRegionRecord{
    RecordField{.width = 12, .param = 0, .member = "position"},
    RecordField{.param = 3, .pack = FieldPack::CurveRow, .member = "curve_row"},
    RecordField{.width = 12, .param = 2, .member = "radius"},
};
// The six matrices fill bytes 0 to 383. After them each 12-byte vector is followed by a 4-byte
// scalar that completes its 16 bytes: position at 384 with curve_row at 396, radius at 400 with
// angle at 412. The tests below read the fields back at these offsets.
constexpr RecordMember kRegionMembers[] = {
    {"transforms.model_inverse", 0, 64},
    {"transforms.model", 64, 64},
    {"transforms.gizmo", 128, 64},
    {"transforms.gizmo_inverse", 192, 64},
    {"transforms.region", 256, 64},
    {"transforms.region_inverse", 320, 64},
    {"position", 384, 12},
    {"curve_row", 396, 4},
    {"radius", 400, 12},
    {"angle", 412, 4},
};
// The last member ends at byte 416 but record_bytes is 420, so the allocation becomes 432 and
// leaves 16 bytes that belong to no member. The gizmo numbers index the params; scale and radius
// both name param 2, so "Radius" is the third transform parameter and also sets the gizmo's box.
const SnippetClass kRegionClass{
    .type_key = "TestRegionModifier",
    .class_name = "testregionmodifierfx",
    .kind = kSnippetKindVertexModifier,
    .params = kRegionParams,
    .record = kRegionRecord,
    .record_bytes = 420,
    .layout = {"TestRegionParams", kRegionMembers},
    .call_template = "\n\n{\n\tregion_apply({Name}_params, vtx_input);\n}\n\n",
    .params_template = "\n\n",
    .update = SnippetUpdate::Request,
    .transform_block = true,
    .gizmo = {.position = 0, .rotation = 1, .scale = 2, .radius = 2},
};

class RegionNode final : public SnippetNode {
 public:
  explicit RegionNode(const std::string& n) : SnippetNode(kRegionClass, n) {}
  // Adds the one field the record table leaves out. "Angle" is kept in degrees and packed in
  // radians, so 10 becomes about 0.1745.
  void PackExtra(const RecordWriter& rec, const Matrix*) override {
    record_put_float(rec, "angle", param("Angle")->value[0] / 180.0f * 3.14159265f);
  }
};

TEST_F(ModifierTest, RequestUpdatePacksInEveryPassAndShowsTheGizmoInGeometryOnly) {
  auto* node = new RegionNode("Region");
  project_->components->push_back(node);
  EXPECT_EQ(node->params_buffer->size, 432u) << "420 rounded up to 16";
  set(node, "Position", {1.0f, 2.0f, 3.0f});
  set(node, "Rotation", {0.0f, 30.0f, 0.0f});
  set(node, "Radius", {2.0f, 3.0f, 4.0f});
  Cvar *p = nullptr, *r = nullptr, *s = nullptr;
  ASSERT_TRUE(node->GetTransformCvars(&p, &r, &s));
  EXPECT_EQ(p, node->param("Position"));
  EXPECT_EQ(r, node->param("Rotation"));
  EXPECT_EQ(s, node->param("Radius"));

  curve_texture_reset_rows();
  RenderPassRequestList list;
  // Process only queues a request here. The packing happens when the request's callback runs, once
  // for each pass.
  node->Process(&list, Timestep{});
  ASSERT_EQ(list.requests.size(), 1u);
  RenderPassRequest& request = list.requests[0];
  EXPECT_EQ(request.owner, node);
  const Matrix g = node->GizmoMatrix();
  EXPECT_EQ(std::memcmp(request.transform.m, g.m, 64), 0) << "the request carries G";
  // The scene hierarchy may rewrite the request's matrix (a parent).
  Matrix m = g;
  // Moves M away from G by 10 on x. If the packing or the gizmo mixed up the two matrices, the
  // comparisons below would show it.
  m.m[3] += 10.0f;
  struct Pass {
    Renderer::Pass pass;
    int32_t curve_row;
    std::size_t gizmos;
  };
  // The last number is the running total of gizmo requests, not the count per pass: Geometry adds
  // one, and the other two passes must leave it at 1.
  const Pass passes[] = {{Renderer::Geometry, 0, 1}, {Renderer::Shadowmap, 1, 1}, {Renderer::Deferred, 2, 1}};
  for (const Pass& pass : passes) {
    SCOPED_TRACE(render_pass_name(pass.pass));
    std::memset(node->params_buffer->shadow, 0xAB, node->params_buffer->size);  // packing starts from zeros
    request.callback(&camera_, &m, pass.pass, Timestep{});
    const uint8_t* bytes = node->params_buffer->shadow;
    std::vector<uint8_t> expected(kTransformBlockBytes, 0);
    // The expected block comes from the function that TransformBlockHoldsTheSixMatrices checks, so
    // this comparison is about which matrices the node hands over.
    ASSERT_TRUE(snippet_write_transform_block(RecordWriter{expected, kTransformBlockLayout, "t"}, m, g));
    EXPECT_EQ(std::memcmp(bytes, expected.data(), expected.size()), 0) << "transform block from M and G";
    float f[3];
    std::memcpy(f, bytes + 384, 12);
    EXPECT_EQ(f[0], 1.0f);
    EXPECT_EQ(f[2], 3.0f);
    int32_t row;
    std::memcpy(&row, bytes + 396, 4);
    EXPECT_EQ(row, pass.curve_row) << "a new curve row per packing";
    std::memcpy(f, bytes + 400, 12);
    EXPECT_EQ(f[1], 3.0f);
    std::memcpy(f, bytes + 412, 4);
    EXPECT_NEAR(f[0], 0.17453292f, 1e-7f) << "the node's own field";
    // These bytes lie behind the last member and were filled with 0xAB above, so packing must
    // clear the whole allocation and not just the fields it writes.
    for (uint32_t b = 416; b < 432; ++b) EXPECT_EQ(bytes[b], 0) << b;
    EXPECT_EQ(ui_requests().size(), pass.gizmos);
    EXPECT_EQ(node->record.params_buffer, node->params_buffer);
  }
  ASSERT_EQ(ui_requests().size(), 1u);
  const UiRequest& gizmo = ui_requests()[0];
  EXPECT_EQ(gizmo.component_id, node->id);
  EXPECT_EQ(gizmo.subcomponent, -1);
  EXPECT_EQ(gizmo.mode, 1);
  EXPECT_EQ(std::memcmp(gizmo.local_matrix.m, g.m, 64), 0);
  EXPECT_EQ(std::memcmp(gizmo.world_matrix.m, m.m, 64), 0);
  const float box[6] = {-2.0f, -3.0f, -4.0f, 2.0f, 3.0f, 4.0f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(gizmo.bounds[i], box[i]) << i;
  curve_texture_reset_rows();
}

// Runs, in every pass, the region node's pack callback with a value of its own
// ("Angle" 10 in "Geometry", 20 in "Deferred") and records a copy of the params
// buffer right behind it, as a consumer's draw would read it.
class PassProbe : public EngineComponent {
 public:
  PassProbe(RegionNode* n, std::array<GpuBuffer*, 2> c) : EngineComponent(0, "Probe"), node(n), copies(c) {}
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void Process(RenderPassRequestList* list, Timestep) override {
    RenderPassRequest request;
    Matrix identity;
    matrix_identity(identity);
    render_pass_request_init(
        &request,
        [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
          // Any pass other than Geometry counts as index 1, so it packs angle 20 and goes to the
          // second copy.
          const int i = pass == Renderer::Geometry ? 0 : 1;
          // Both passes change the same parameter and pack into the same buffer. If a later
          // packing replaced the bytes before the first copy was executed, both copies would hold
          // the angle for 20.
          node->param("Angle")->value[0] = i == 0 ? 10.0f : 20.0f;
          snippet_pack_callback(node, camera, model, pass);
          RenderContext copy;
          ASSERT_TRUE(render_context_begin(&copy));
          GpuRecording rec = render_context_recording(&copy);
          buffer_copy_region(rec, node->params_buffer, node->params_buffer->size, copies[static_cast<std::size_t>(i)]);
          render_context_end(&copy);
        },
        this, identity);
    render_pass_request_add(list, request);
  }
  RegionNode* node;
  std::array<GpuBuffer*, 2> copies;
};

TEST_F(ModifierTest, EachPassReadsThePackingMadeForIt) {
  auto* node = new RegionNode("Region");
  project_->components->push_back(node);
  std::array<GpuBuffer*, 2> copies{gpu_buffer_create_staging("ProbeGeometry", 432),
                                   gpu_buffer_create_staging("ProbeDeferred", 432)};
  auto* probe = new PassProbe(node, copies);
  project_->components->push_back(probe);
  auto* player = new modtest::StandInPlayer;
  player->camera = &camera_;
  // The player gets the probe alone; the region node is packed through the probe's callback.
  player->nodes = {probe};
  project_->components->insert(project_->components->begin(), player);
  project_frame_render(context_.get(), Timestep{1.0f, 0.0f, false});
  gputest::wait_idle();
  // The same float expression, in the same order, as in RegionNode::PackExtra, so the check below
  // can ask for exact equality.
  const float expected[2] = {10.0f / 180.0f * 3.14159265f, 20.0f / 180.0f * 3.14159265f};
  for (int i = 0; i < 2; ++i) {
    const GpuBufferRecord* record = gpu_buffer_record(copies[static_cast<std::size_t>(i)]->id);
    ASSERT_TRUE(record && record->mapped);
    float angle;
    std::memcpy(&angle, static_cast<const uint8_t*>(record->mapped) + 412, 4);
    EXPECT_EQ(angle, expected[i]) << (i == 0 ? "Geometry" : "Deferred");
  }
  for (GpuBuffer* b : copies) gpu_buffer_release(b);
}

// A direct-update node whose include samples its curve parameter through
// commons_curves.glsl: the displacement along the normal is "Amount" times the
// curve at 0.5.
const std::array kCurveBumpParams{
    NodeParam{.name = "Falloff Curve", .type = ParamType::Curve},
    NodeParam{.name = "Amount", .type = ParamType::Float, .def = {0.5f}, .min = 0.0f, .max = 2.0f},
};
const std::array kCurveBumpRecord{
    RecordField{.param = 0, .pack = FieldPack::CurveRow, .member = "curve_row"},
    RecordField{.param = 1, .member = "amount"},
};
constexpr RecordMember kCurveBumpMembers[] = {{"curve_row", 0, 4}, {"amount", 4, 4}};
// {Name} in both templates is a placeholder for the binding's name, so the call and the uniform
// block refer to the same params variable. The include path has to match the one under which the
// test writes the asset.
const SnippetClass kCurveBumpClass{
    .type_key = "TestCurveBump",
    .class_name = "testcurvebumpfx",
    .kind = kSnippetKindVertexModifier,
    .params = kCurveBumpParams,
    .record = kCurveBumpRecord,
    .record_bytes = 8,
    .layout = {"TestCurveBumpParams", kCurveBumpMembers},
    .call_template = "\n\n{\n\ttest_curve_bump_apply({Name}_params, vtx_input);\n}\n\n",
    .params_template = "\n\n#include <shaders/vertex_modifiers/test_curve_bump_modifier.glsl>\n\nlayout (std140, "
                       "row_major) uniform {Name}\n{\n\tTestCurveBumpParams {Name}_params;\n};\n\n",
};

// The curve is sampled at a fixed 0.5, so each vertex moves the same distance along its normal.
// The unit sphere stays a sphere, and its radius tells which value the shader read from the curve.
constexpr const char* kCurveBumpInclude = R"(#ifndef TEST_CURVE_BUMP_MODIFIER_GLSL
#define TEST_CURVE_BUMP_MODIFIER_GLSL
#include <shaders/materials/commons_curves.glsl>
struct TestCurveBumpParams {
  int curve_row;
  float amount;
};
void test_curve_bump_apply(TestCurveBumpParams params, inout VertexInput vtx_input) {
  vtx_input.pos.xyz += vtx_input.normal * params.amount * curve_value(params.curve_row, 0.5);
}
#endif
)";

TEST_F(ModifierTest, ACurveReachesTheShaderThroughItsRow) {
  use_curve_texture();
  write_asset("shaders/vertex_modifiers/test_curve_bump_modifier.glsl", kCurveBumpInclude);
  struct Case {
    std::vector<CvarCurve::Key> keys;
    float radius;
  };
  // "Amount" keeps its default 0.5, so the radius is 1 + 0.5 * curve(0.5). The constant 0.8 gives
  // 1.4; the line from 0 to 1 is 0.5 in the middle and gives 1.25; the key of 0.2 at 0.5 gives
  // 1.1.
  const std::vector<Case> cases = {
      {{{0.0f, 0.8f}, {1.0f, 0.8f}}, 1.4f},  // constant 0.8
      {{{0.0f, 0.0f}, {1.0f, 1.0f}}, 1.25f},
      {{{0.0f, 1.0f}, {0.5f, 0.2f}, {1.0f, 1.0f}}, 1.1f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radius);
    auto* bump = new SnippetNode(kCurveBumpClass, "Bump");
    project_->components->push_back(bump);
    bump->param("Falloff Curve")->curve->keys = c.keys;
    meshrendererfx* node = chain_on_sphere({bump});
    ASSERT_NE(node, nullptr);
    render(node);
    render(node);
    ASSERT_TRUE(programs_compiled(node));
    // Packing writes -1 when no row is left, so a row of 0 or more shows that the curve was given
    // a place in the texture.
    EXPECT_GE(bump->param("Falloff Curve")->curve->curve_row, 0);
    EXPECT_GT(expect_sphere(kSphereDistance, c.radius, 0.01f), 50);
    graphtest::delete_components(project_);
    gputest::advance_frames(3);
  }
}

}  // namespace
