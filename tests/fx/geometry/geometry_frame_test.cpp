// The geometry processors' shared frame, through a minimal processor: where the
// source comes from, how the GPU-allocated output is made, published, replaced
// and withdrawn, the generation skeleton and the late statistics text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/graph/cvar.h"
#include "engine/graph/resource_registry.h"
#include "fx/geometry/geometry_frame.h"
#include "fx/geometry/geometry_test_env.h"
#include "fx/modifiers/modifier_test_env.h"

namespace {

// A processor with the family's members and no passes of its own.
class Processor final : public EngineComponent {
 public:
  // Swaps its own tree in as the current one while the parameters register, then puts the previous
  // tree back, so that later registrations don't land in this node's tree.
  explicit Processor(const std::string& node_name) : EngineComponent(0, node_name) {
    CvarTreeNode* previous = CvarTreeCurrent();
    tree = std::make_unique<CvarTreeNode>(node_name);
    CvarTreeSetCurrent(tree.get());
    CvarTreeRegisterBool(&exported, "Export", 0.0f);
    CvarTreeRegisterResource(&object, "Object", "", ResourceType::Object);
    // The owner is who hears of a changed parameter: CvarTreeNotifyOwner on this tree ends in
    // OnCvarChanged below.
    tree->owner = this;
    CvarTreeSetCurrent(previous);
    OutputPin* pin = EngineComponentAddPin(this, "obj", ResourceType::Object);
    input = component_add_input(this, "obj", {ResourceType::Object}, 0);
    geometry_output_init(&output, pin, "testprocessorfx", node_name);
  }
  // The body runs before any member is destroyed, so the output is released while its record and
  // geometry pointers are still valid.
  ~Processor() override { geometry_output_release(&output); }
  CvarTreeNode* GetCvarTree() override { return tree.get(); }
  void OnInputConnected(int id) override { OnInputChanged(id); }
  void OnInputDisconnected(int id) override { OnInputChanged(id); }
  void OnInputChanged(int) override { refresh(); }
  void OnCvarChanged(Cvar* cvar) override {
    // Only "Object" triggers a refresh. A changed "Export" is merely stored, and refresh() reads
    // it the next time something else calls it.
    if (cvar == &object) refresh();
  }
  void refresh() { geometry_node_refresh(this, &output, exported.value[0] > 0.5f); }

  Cvar exported;
  Cvar object;
  InputPin* input = nullptr;
  GeometryNodeOutput output;
  // Declared after the Cvars it was given pointers to, so it is destroyed before them.
  std::unique_ptr<CvarTreeNode> tree;
};

// Publishes a fixed object record on its output "obj".
class Source final : public EngineComponent {
 public:
  // The pin starts without this record: a test has to point pin->record at it before a connected
  // node can read anything.
  Source() : EngineComponent(0, "Source") { pin = EngineComponentAddPin(this, "obj", ResourceType::Object); }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  OutputPin* pin = nullptr;
  ObjectResource record;
};

// Counts the changes of its input and what it saw on each.
class Consumer final : public EngineComponent {
 public:
  Consumer() : EngineComponent(0, "Consumer") { input = component_add_input(this, "obj", {ResourceType::Object}, 0); }
  CvarTreeNode* GetCvarTree() override { return nullptr; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  void OnInputChanged(int) override {
    ++changes;
    // Needs at least one connection, because front() on an empty list is undefined. Tests
    // therefore connect the consumer before anything can notify it.
    Resource* record = output_data_by_pin_id(input->connections.front());
    const auto* objects = static_cast<ObjectResource*>(record);
    // A null record and an empty object list both give null, so a withdrawn output shows up as
    // seen == nullptr either way.
    seen = objects && !objects->objects.empty() ? objects->objects.front() : nullptr;
  }
  InputPin* input = nullptr;
  int changes = 0;
  Object* seen = nullptr;
};

// Adds one ready source to the modifier fixture: an uploaded plane with two surfaces, wrapped in
// an object and registered as the resource "src". Tests reach it by that name through set_text, or
// by pointer through a Source component.
class GeometryFrameTest : public modtest::ModifierTest {
 protected:
  void SetUp() override {
    ModifierTest::SetUp();
    // Albedo sits between the coordinates and the normals on purpose: the output layout must drop
    // it and keep the order of the rest.
    const VertexLayout layout = {
        vertex_attribute_builtin(VertexSlot::Coords), vertex_attribute_builtin(VertexSlot::Albedo),
        vertex_attribute_builtin(VertexSlot::Normals), vertex_attribute_builtin(VertexSlot::UV0)};
    source_geometry_ = mesh_create_plane(layout, 2.0f, 2, true, false);  // two surfaces
    ASSERT_NE(source_geometry_, nullptr);
    geometry_upload_dirty(source_geometry_);
    geometries_.push_back(source_geometry_);
    source_object_ = object_create(source_geometry_);
    objects_.push_back(source_object_);
    current_registry_add_object_resource("src", {source_object_});
  }

  template <typename T, typename... A>
  T* add(A&&... args) {
    T* c = new T(std::forward<A>(args)...);
    project_->components->push_back(c);
    return c;
  }
  static void set_text(EngineComponent* c, const char* name, const std::string& text) {
    Cvar* cvar = CvarTreeNodeFindCvar(name, c->GetCvarTree());
    // A fatal assertion returns only from this helper, so the calling test carries on after a
    // misspelt parameter name.
    ASSERT_NE(cvar, nullptr);
    cvar->text = text;
    // Writing the text alone reaches nobody; this call is what makes a Processor refresh.
    CvarTreeNotifyOwner(c->GetCvarTree(), cvar);
  }

  GeometryInformation* source_geometry_ = nullptr;
  Object* source_object_ = nullptr;
};

TEST_F(GeometryFrameTest, TheSourceComesFromTheConnectionElseFromTheObjectParameter) {
  Processor* p = add<Processor>("P");
  Source* connected = add<Source>();
  // Shares the source's geometry but is a different object, so comparing object pointers tells
  // which route the source came by.
  Object other;
  other.geometry = source_geometry_;
  connected->record.objects = {&other};
  connected->pin->record = &connected->record;

  EXPECT_EQ(GetSourceGeometry(p), nullptr) << "nothing named, nothing connected";
  set_text(p, "Object", "missing");
  EXPECT_EQ(GetSourceGeometry(p), nullptr);
  set_text(p, "Object", "src");
  EXPECT_EQ(GetSourceGeometry(p), source_object_);

  input_connections_set(p->input, {connected->pin->id});
  EXPECT_EQ(GetSourceGeometry(p), &other) << "a connection wins over the parameter";
  // "Object" still names "src" here, so a fallback to the parameter would return source_object_
  // instead of null.
  connected->record.objects.clear();
  EXPECT_EQ(GetSourceGeometry(p), nullptr) << "a connected input never falls back";
  input_connections_set(p->input, {987654});
  EXPECT_EQ(GetSourceGeometry(p), nullptr) << "an output no component owns";
}

TEST_F(GeometryFrameTest, ARefreshMakesAGpuOutputPublishesItAndWithdrawsItWithoutASource) {
  Processor* p = add<Processor>("P");
  Consumer* consumer = add<Consumer>();
  // Setting the list calls no component back. The consumer is connected before the first output
  // exists, so the count of one below belongs to that refresh alone.
  input_connections_set(consumer->input, {p->output.pin->id});
  // The name is built at initialisation as prefix, node name and "Object", before there is any
  // geometry to publish.
  EXPECT_EQ(p->output.record.name, "testprocessorfx/P/Object");

  set_text(p, "Object", "src");
  GeometryInformation* out = p->output.geometry;
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(p->output.pin->record, &p->output.record);
  ASSERT_EQ(p->output.record.objects.size(), 1u);
  EXPECT_EQ(p->output.record.objects[0], p->output.object);
  EXPECT_EQ(p->output.object->geometry, out);
  EXPECT_EQ(consumer->changes, 1);
  EXPECT_EQ(consumer->seen, p->output.object) << "consumers are told about the new object";
  EXPECT_TRUE(out->gpu_allocated);
  EXPECT_TRUE(out->gpu_owned_info);
  // The CPU side knows no vertex count for a GPU-allocated output before a generation has run,
  // whereas the two surfaces are already taken over from the source.
  EXPECT_EQ(out->vertex_count, 0u);
  EXPECT_EQ(out->surfaces.size(), 2u);
  std::vector<std::string> names;
  for (const VertexAttribute& a : out->layout) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"VTXCoords", "VTXNormals", "VTXUV0"})) << "no albedo, source order";
  EXPECT_FALSE(registry_holds(current_registry(), &p->output.record)) << "not exported";

  // Export takes effect at the next refresh; a taken name stays with its owner.
  Cvar* exported = CvarTreeNodeFindCvar("Export", p->GetCvarTree());
  // Written without notifying the owner, so no refresh runs and the record stays unregistered
  // until the explicit one below.
  exported->value[0] = 1.0f;
  EXPECT_FALSE(registry_holds(current_registry(), &p->output.record));
  p->refresh();
  EXPECT_EQ(registry_find(current_registry(), "testprocessorfx/P/Object"), &p->output.record);
  Processor* twin = add<Processor>("Q");
  // Node "Q" would get a key of its own; forcing the same name makes its refresh collide with the
  // record already registered.
  twin->output.record.name = p->output.record.name;
  CvarTreeNodeFindCvar("Export", twin->GetCvarTree())->value[0] = 1.0f;
  set_text(twin, "Object", "src");
  EXPECT_EQ(registry_find(current_registry(), "testprocessorfx/P/Object"), &p->output.record);
  EXPECT_FALSE(registry_holds(current_registry(), &twin->output.record));

  // Without a source the output goes and the record is emptied and withdrawn.
  set_text(p, "Object", "");
  EXPECT_EQ(p->output.geometry, nullptr);
  EXPECT_EQ(p->output.object, nullptr);
  EXPECT_TRUE(p->output.record.objects.empty());
  EXPECT_FALSE(registry_holds(current_registry(), &p->output.record));
  // The consumer must be told after the record is emptied; told any earlier, it would still hold
  // the old object here.
  EXPECT_EQ(consumer->seen, nullptr);
}

// A rename re-keys an exported record and leaves an unexported one, and another
// record's entry, alone.
TEST_F(GeometryFrameTest, ARenameReKeysOnlyARegisteredRecord) {
  Processor* exported = add<Processor>("A");
  CvarTreeNodeFindCvar("Export", exported->GetCvarTree())->value[0] = 1.0f;
  set_text(exported, "Object", "src");
  Processor* quiet = add<Processor>("B");
  set_text(quiet, "Object", "src");
  // A local that the registry points to, so it has to be removed again before the test returns.
  ObjectResource squatter;
  registry_insert("testprocessorfx/B/Object", &squatter);

  exported->name = "A2";
  // Takes the new key from the component's current name, which is why the name is changed first.
  geometry_output_republish(exported, &exported->output, "testprocessorfx");
  EXPECT_EQ(registry_find(current_registry(), "testprocessorfx/A2/Object"), &exported->output.record);
  EXPECT_EQ(registry_find(current_registry(), "testprocessorfx/A/Object"), nullptr);
  EXPECT_EQ(exported->output.record.name, "testprocessorfx/A2/Object");

  quiet->name = "B2";
  geometry_output_republish(quiet, &quiet->output, "testprocessorfx");
  // An unexported record keeps even its old name; only the registered one was renamed.
  EXPECT_EQ(quiet->output.record.name, "testprocessorfx/B/Object");
  EXPECT_EQ(registry_find(current_registry(), "testprocessorfx/B/Object"), &squatter);
  EXPECT_EQ(registry_find(current_registry(), "testprocessorfx/B2/Object"), nullptr);
  registry_remove_resource(&squatter);
}

// Each refresh replaces the output; the replaced one is released once no frame
// uses it, so a hundred reconnections leave the live GPU bytes where they were.
TEST_F(GeometryFrameTest, ReconnectingTheSourceAHundredTimesKeepsGpuMemoryFlat) {
  Processor* p = add<Processor>("P");
  Source* source = add<Source>();
  source->record.objects = {source_object_};
  source->pin->record = &source->record;
  input_connections_set(p->input, {source->pin->id});
  p->OnInputConnected(p->input->id);
  ASSERT_NE(p->output.geometry, nullptr);
  // Lets whatever the setup left pending be released first, so the baseline holds just the live
  // output.
  gputest::advance_frames(4);
  const double before = geotest::live_gpu_bytes();
  // "Object" is empty, so each disconnection drops the output and each connection makes a new one.
  // Frames advance only at i = 0, 10, ... 90, so about ten replaced outputs pile up between two of
  // them.
  for (int i = 0; i < 100; ++i) {
    input_connections_set(p->input, {});
    p->OnInputDisconnected(p->input->id);
    input_connections_set(p->input, {source->pin->id});
    p->OnInputConnected(p->input->id);
    if (i % 10 == 0) gputest::advance_frames(1);
  }
  // One output is live here as it was at the baseline, so the two byte counts compare like with
  // like.
  ASSERT_NE(p->output.geometry, nullptr);
  gputest::advance_frames(4);
  EXPECT_LE(geotest::live_gpu_bytes(), before);
}

TEST_F(GeometryFrameTest, StatisticsTextCountsSixtyFourSurfacesAndThreeDigitMegabytes) {
  GeometryRecordBytes bytes{};
  // Fills the record by 32-bit word index, so word 7 lands at byte 28; no GPU work is involved.
  auto put = [&bytes](uint32_t word, uint32_t value) { std::memcpy(bytes.data() + 4 * word, &value, 4); };
  put(0, 500);
  // The count is clamped to 64 surfaces, and with 2 triangles each that gives the 128 faces
  // expected below.
  put(1, 70);  // more surfaces than the record counts
  put(2, (1u << VertexSlot::Normals) | (1u << VertexSlot::UV0) | (1u << VertexSlot::Custom1));
  // Megabytes are millions of bytes with three significant digits: 1234567 becomes 1.23MB and
  // 20000000 becomes 20MB.
  put(6, 1234567);
  put(7, 20000000);
  for (uint32_t s = 0; s < kGeometryMaxSurfaces; ++s) put(kGeometryRecordTrianglesOffset / 4 + s, 2);
  EXPECT_EQ(mesh_stats_format(bytes),
            "Faces:   128\nVertices:500\nMemory:  1.23MB For Mesh / 20MB Total\nUV0:     Yes\nUV1:     No\n"
            "Albedo:  No\nNormal:  Yes\nCustom0: No\nCustom1: Yes");
}

// The text comes from a copy made kFrameSlotCount frames earlier: empty until the
// first copy has come round, then the source's counts.
TEST_F(GeometryFrameTest, MeshStatsTextReadsACopyFromAnEarlierFrame) {
  GeometryRecordReadback readback;
  geometry_readback_create(&readback);
  std::vector<std::string> texts;
  // Runs one round more than there are frame slots: the first kFrameSlotCount texts are empty and
  // the last is the first to see a finished copy.
  for (uint32_t f = 0; f <= kFrameSlotCount; ++f) {
    texts.push_back(MeshStatsText(source_geometry_->info_buffer, &readback));
    gputest::advance_frames(1);
  }
  geometry_readback_release(&readback);
  for (uint32_t f = 0; f < kFrameSlotCount; ++f) EXPECT_EQ(texts[f], "") << f;
  const uint64_t faces = geometry_triangle_count(source_geometry_);
  // rfind from position 0 matches only at the start, so this is a prefix test and the memory and
  // attribute lines stay unchecked.
  EXPECT_EQ(texts.back().rfind(fmt::format("Faces:   {0}\nVertices:{1}\n", faces, source_geometry_->vertex_count), 0),
            0u)
      << texts.back();
}

TEST_F(GeometryFrameTest, TheGenerationRunsOnlyInTheGeometryPassWithASourceAndAnOutput) {
  Processor* p = add<Processor>("P");
  Cvar stats;
  GeometryRecordReadback readback;
  geometry_readback_create(&readback);
  std::vector<std::string> calls;
  bool ready = true;
  GeometryFrameSteps steps;
  steps.prepare = [&](GeometryInformation* in, GeometryInformation* out) {
    // The output is looked up when the step runs, not when the lambda is made; a wrong pair is
    // logged as "prepare?" and fails the comparison below.
    calls.push_back(in == source_geometry_ && out == p->output.geometry ? "prepare" : "prepare?");
    return ready;
  };
  steps.passes = [&](GeometryInformation*, GeometryInformation*) { calls.push_back("passes"); };
  Matrix identity;
  matrix_identity(identity);
  auto run = [&](Renderer::Pass pass) {
    return geometry_render_frame(p, &p->output, &camera_, identity, pass, identity, steps, &stats, &readback);
  };
  EXPECT_FALSE(run(Renderer::Geometry)) << "no output yet";
  set_text(p, "Object", "src");
  EXPECT_FALSE(run(Renderer::Deferred));
  // Covers both refused runs, the one without an output and the one in the wrong pass: neither may
  // reach even the preparation.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(run(Renderer::Geometry));
  EXPECT_EQ(calls, (std::vector<std::string>{"prepare", "passes"}));
  // The preparation step captured this flag by reference, so the same steps now report failure.
  ready = false;
  EXPECT_FALSE(run(Renderer::Geometry));
  EXPECT_EQ(calls.back(), "prepare") << "a failed preparation skips the passes";
  // The successful run may have left GPU work in flight, so it is waited for before the readback
  // is released.
  gputest::wait_idle();
  geometry_readback_release(&readback);
}

}  // namespace
