#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "driver_fixture.h"
#include "engine/api/grd_context.h"
#include "engine/api/grd_framebuffer.h"
#include "engine/graph/backups.h"
#include "engine/graph/gradient_set.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/frame_renderer.h"
#include "engine/renderer/ui_requests.h"
#include "engine/scene/layer.h"
#include "engine/shaders/res_watch.h"
#include "fx/scene/multiplexercomponent.h"
#include "fx/scene/scene_nodes.h"
#include "fx/values/values_nodes.h"
#include "sequencer/keyframes.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "shell/frame_driver.h"
#include "shell/prewarm.h"
#include "shell/project_loader.h"
#include "shell/startup_services.h"
#include "support/gpu_test_env.h"
#include "support/thread_time.h"
#include "system/cmdline.h"
#include "system/frame_index.h"
#include "system/timer.h"

namespace {

using driver_test::DriverFixture;
using driver_test::Observation;
using driver_test::observations;

// Stand-ins for GPU textures: only their addresses are compared.
int texture_tokens[8];
Texture* token(int i) { return reinterpret_cast<Texture*>(&texture_tokens[i]); }

struct TimestepCase {
  float time;
  float last_time;
  bool reset;
  float delta;
  bool backwards;
};

TEST(TimestepRule, ResetBackwardsAndForward) {
  const std::vector<TimestepCase> cases = {
      {1.0f, 0.0f, true, 0.0f, false},    // first frame
      {1.5f, 1.0f, false, 0.5f, false},   // forward
      {1.0f, 1.5f, false, 0.0f, true},    // dragged back: never negative
      {2.0f, 2.0f, false, 0.0f, false},   // same time
      {0.25f, 9.0f, true, 0.0f, false},   // reset wins over going back
      {-1.0f, 0.0f, false, 0.0f, true},   // before the start
  };
  for (const TimestepCase& c : cases) {
    const Timestep s = timestep_make(c.time, c.last_time, c.reset);
    SCOPED_TRACE(testing::Message() << c.time << " after " << c.last_time << " reset " << c.reset);
    EXPECT_FLOAT_EQ(s.time, c.time);
    EXPECT_FLOAT_EQ(s.delta, c.delta);
    EXPECT_EQ(s.backwards, c.backwards);
  }
}

TEST(PlayerEnd, DecidedInDoublePrecisionAndNeverInTheEditor) {
  struct Case {
    bool editor;
    float time;
    bool end;
  };
  const float last = 328.3f;  // 328.29998779..., not past 328.3
  const std::vector<Case> cases = {
      {false, 0.0f, false},
      {false, last, false},
      {false, std::nextafter(last, 1000.0f), true},
      {false, 400.0f, true},
      {true, 400.0f, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(player_end_reached(c.editor, c.time), c.end) << c.editor << " " << c.time;
  }
}

class FrameDriverTest : public DriverFixture {
 protected:
  // Two projects: a on [0, 500], b on [300, 800] (timeline frames).
  void load_two(const std::vector<std::string>& extra_args = {}) {
    set_args(extra_args);
    write_project("a", {"pa"}, {{0, 500}});
    write_project("b", {"pb"}, {{300, 800}});
    list_projects({"a", "b"});
    frame_driver_set_options(FrameDriverOptions{cmdlineHasOption("-record")});
    frame_driver_set_frame_size(fx_setup_ctx(64, 64));
  }
  std::vector<const Observation*> seen_by(const std::string& component, float time) const {
    std::vector<const Observation*> list;
    for (const Observation& o : observations()) {
      if (o.component == component && o.timestep.time == time) {
        list.push_back(&o);
      }
    }
    return list;
  }
};

TEST_F(FrameDriverTest, TimestepsThroughFrames) {
  load_two({"-ui"});
  sequence_get().export_time_to_global = true;
  struct Step {
    float time;
    bool force;
    float delta;
    bool backwards;
  };
  const std::vector<Step> steps = {
      {1.0f, false, 0.0f, false},   // the first frame has delta 0
      {1.5f, false, 0.5f, false},
      {1.25f, false, 0.0f, true},   // backwards
      {3.0f, true, 0.0f, false},    // forced
      {3.25f, false, 0.25f, false},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_FALSE(frame_render_at_time(s.time, s.force).finished);
    const auto seen = seen_by("pa", s.time);
    ASSERT_EQ(seen.size(), 1u) << s.time;
    EXPECT_FLOAT_EQ(seen[0]->timestep.delta, s.delta) << s.time;
    EXPECT_EQ(seen[0]->timestep.backwards, s.backwards) << s.time;
    EXPECT_EQ(global_frame_index(), static_cast<int32_t>(i + 1));
  }
}

struct ActiveCase {
  const char* label;
  std::vector<std::string> args;
  bool export_time;
  int32_t shown_frame;
  float time;
  std::vector<std::string> rendered;
};

TEST_F(FrameDriverTest, ActiveProjectsFollowTheirRanges) {
  const std::vector<ActiveCase> cases = {
      {"exported time, a only", {"-ui"}, true, 0, 1.0f, {"a"}},
      {"exported time, overlap", {"-ui"}, true, 0, 4.0f, {"a", "b"}},
      {"exported time, b only", {"-ui"}, true, 0, 6.0f, {"b"}},
      {"exported time, none: the first", {"-ui"}, true, 0, 9.0f, {"a"}},
      {"range ends are inclusive", {"-ui"}, true, 0, 5.0f, {"a", "b"}},
      {"record: time x 100", {"-record"}, false, 0, 4.0f, {"a", "b"}},
      {"editor: the shown frame", {"-ui"}, false, 650, 1.0f, {"b"}},
      {"editor: shown frame, not the time", {"-ui"}, false, 100, 6.0f, {"a"}},
  };
  for (const ActiveCase& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    load_two(c.args);
    sequence_get().export_time_to_global = c.export_time;
    sequencer_time().published_frame = c.shown_frame;
    frame_render_at_time(c.time, false);
    EXPECT_EQ(projects_rendered_at(c.time), c.rendered);
    // Every listed project's context is cleared, then set for the active ones.
    for (Project* p : project_list()) {
      const bool active = std::count(c.rendered.begin(), c.rendered.end(), p->name) > 0;
      EXPECT_EQ(p->deferred_context != nullptr, active) << p->name;
    }
    EXPECT_EQ(rendered_project()->name, c.rendered.back());
  }
}

TEST_F(FrameDriverTest, DeferredContextsArePerPositionAndKept) {
  load_two({"-ui"});
  sequence_get().export_time_to_global = true;
  frame_render_at_time(1.0f, false);  // a alone
  ASSERT_EQ(frame_driver_deferred_contexts().size(), 1u);
  DeferredContext* first = frame_driver_deferred_contexts()[0];
  EXPECT_EQ(seen_by("pa", 1.0f)[0]->context, first);

  frame_render_at_time(4.0f, false);  // a, b
  ASSERT_EQ(frame_driver_deferred_contexts().size(), 2u);
  EXPECT_EQ(seen_by("pa", 4.0f)[0]->context, first);
  EXPECT_EQ(seen_by("pb", 4.0f)[0]->context, frame_driver_deferred_contexts()[1]);
  EXPECT_EQ(project("b")->deferred_context, frame_driver_deferred_contexts()[1]);

  frame_render_at_time(6.0f, false);  // b alone: position 0
  EXPECT_EQ(frame_driver_deferred_contexts().size(), 2u);
  EXPECT_EQ(seen_by("pb", 6.0f)[0]->context, first);
  EXPECT_EQ(project("a")->deferred_context, nullptr);
}

// The contexts' targets live on the device they were made on: when it goes, so do
// the contexts (no project or layer record keeps naming them), and the next
// device's frames make new ones.
TEST_F(FrameDriverTest, ANewDeviceGetsDeferredContextsOfItsOwn) {
  load_two({"-ui"});
  sequence_get().export_time_to_global = true;
  frame_render_at_time(4.0f, false);  // a, b
  ASSERT_EQ(frame_driver_deferred_contexts().size(), 2u);
  gputest::wait_idle();
  gputest::shutdown();
  EXPECT_TRUE(frame_driver_deferred_contexts().empty()) << "the contexts went with the device";
  EXPECT_EQ(project("a")->deferred_context, nullptr);
  EXPECT_EQ(project("b")->deferred_context, nullptr);
  for (const char* name : {"a", "b"}) {
    const ProjectLayerRecords* records = frame_driver_layer_records(project(name));
    ASSERT_NE(records, nullptr) << name;
    EXPECT_EQ(records->layer->color_target, nullptr) << name;
    EXPECT_EQ(records->layer->depth_target, nullptr) << name;
    EXPECT_EQ(records->depth->texture, nullptr) << name;
  }

  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  frame_driver_set_frame_size(fx_setup_ctx(64, 64));
  frame_render_at_time(4.5f, false);
  ASSERT_EQ(frame_driver_deferred_contexts().size(), 2u);
  EXPECT_EQ(project("b")->deferred_context, frame_driver_deferred_contexts()[1]);
  ASSERT_FALSE(seen_by("pa", 4.5f).empty());
  EXPECT_EQ(seen_by("pa", 4.5f).back()->context, frame_driver_deferred_contexts()[0]);
}

class RecordingListener : public ResourceModifiedListener {
 public:
  void OnResourceModified(Resource* record) override { names.push_back(record->name); }
  std::vector<std::string> names;
};

std::vector<std::string> label_events;
void observe_labels(GpuCommandEvent event, VkCommandBuffer, const char* name) {
  if (event == GpuCommandEvent::LabelBegin) label_events.emplace_back(name ? name : "");
  if (event == GpuCommandEvent::LabelEnd) label_events.emplace_back("end");
}

TEST_F(FrameDriverTest, EachActiveProjectRendersInsideItsOwnDebugRegion) {
  std::string why;
  ASSERT_TRUE(gputest::ensure_device(&why)) << why;
  load_two({"-ui"});
  sequence_get().export_time_to_global = true;
  label_events.clear();
  GFXAPI::GetDeviceContext().command_observer = observe_labels;
  frame_render_at_time(4.0f, false);  // a, b
  frame_render_at_time(6.0f, false);  // b alone
  GFXAPI::GetDeviceContext().command_observer = nullptr;
  // Only the outermost regions: those the renderer opens inside a project's region
  // sit between its begin and end.
  std::vector<std::string> outer;
  int depth = 0;
  for (const std::string& e : label_events) {
    if (e != "end") {
      if (depth++ == 0) outer.push_back(e);
    } else if (--depth == 0) {
      outer.push_back(e);
    }
  }
  EXPECT_EQ(depth, 0) << "every region ends";
  EXPECT_EQ(outer, (std::vector<std::string>{"Project:a", "end", "Project:b", "end", "Project:b", "end"}));
  gputest::wait_idle();
}

TEST_F(FrameDriverTest, LaterProjectsSeeEarlierLayersOnlyInTheSameFrame) {
  load_two({"-ui"});
  sequence_get().export_time_to_global = true;
  RecordingListener listener;
  registry_add_modified_listener(project("b")->registry, &listener);
  const std::vector<std::string> a_layers = {"layer/a", "layer/a/color", "layer/a/depth"};

  frame_render_at_time(4.0f, false);  // a then b
  EXPECT_EQ(seen_by("pb", 4.0f)[0]->layers, a_layers);
  EXPECT_TRUE(seen_by("pa", 4.0f)[0]->layers.empty());
  EXPECT_EQ(listener.names, a_layers);

  frame_render_at_time(6.0f, false);  // b alone
  EXPECT_TRUE(seen_by("pb", 6.0f)[0]->layers.empty());
  EXPECT_EQ(listener.names.size(), 3u);

  frame_render_at_time(4.5f, false);  // together again
  EXPECT_EQ(seen_by("pb", 4.5f)[0]->layers, a_layers);
  EXPECT_TRUE(seen_by("pa", 4.5f)[0]->layers.empty());
  EXPECT_EQ(listener.names.size(), 6u);
}

// The global gradients sit in every project's registry: 1,300,000 of them make
// a frame of two projects cost no more than the projects' own work. Each
// project's turn took every layer record out of every registry by a walk of all
// their entries and listed the layers by another (the whole production recorded
// at 40 to 75 s a frame); now each turn takes out the records it put in, each
// found by the record, and lists the layers by their type.
TEST_F(FrameDriverTest, AFrameOfTwoProjectsCostsNothingForTheSharedGradientsInEveryRegistry) {
  load_two({"-record"});
  sequence_get().export_time_to_global = true;
  constexpr int kGradients = 1300000;
  Project* shared = global_project();
  for (int i = 0; i < kGradients; ++i) registry_add_gradient_to(shared->registry, fmt::format("g{0:07}", i), nullptr);
  for (const char* name : {"a", "b"}) gradient_set_share_with(project(name)->registry);
  ASSERT_EQ(registry_collect_by_type(project("b")->registry, ResourceType::Gradient).size(),
            static_cast<size_t>(kGradients));
  const std::vector<std::string> a_layers = {"layer/a", "layer/a/color", "layer/a/depth"};
  frame_render_at_time(4.0f, false);  // a then b: the contexts are made
  double slowest = 0.0;
  for (int i = 1; i <= 3; ++i) {
    const float time = 4.0f + 0.25f * static_cast<float>(i);
    const double start = testenv::thread_cpu_seconds();
    frame_render_at_time(time, false);
    slowest = std::max(slowest, testenv::thread_cpu_seconds() - start);
    ASSERT_EQ(seen_by("pb", time).size(), 1u);
    EXPECT_EQ(seen_by("pb", time)[0]->layers, a_layers) << "b still sees a's layer";
    EXPECT_TRUE(seen_by("pa", time)[0]->layers.empty());
  }
  EXPECT_TRUE(testenv::cost_within(slowest, 1.0, "one frame of two projects"));
  EXPECT_EQ(registry_find(project("b")->registry, "g1299999")->type, ResourceType::Gradient);
}

// A probe with an input "in" of any type: a root of the update pass that reaches
// whatever it lists.
EngineComponent* make_listening_probe(const std::string& name) {
  auto* probe = new driver_test::ProbeNode(driver_test::probe_row(), name);
  component_add_input(probe, "in", {ResourceType::Any}, 1);
  return probe;
}

// A Null whose position a value moves every frame, then layers of two multiplexers
// each listing both of the layer before, and a root listing the last layer: every
// frame the Null tells its change, each multiplexer relays it, and told once per
// path the change cost two calls more with every layer (at 24 layers, 18 to 25 s
// an editor frame). Each multiplexer is now told once per change.
TEST_F(FrameDriverTest, AFrameOfForkedAndJoinedRelaysCostsTheRelaysNotTwoPerLayer) {
  constexpr int kLayers = 24;
  register_scene_nodes();
  register_values_nodes();
  node_types_test_set_factory(driver_test::probe_row(), make_listening_probe);
  write_project("a", {}, {{0, 500}});
  nlohmann::json components = nlohmann::json::array();
  components.push_back({{"type", "ValueLinear"}, {"name", "drive"}, {"id", 1}, {"outputs", {{{"id", 2}}}}});
  components.push_back({{"type", "Null"},
                        {"name", "pivot"},
                        {"id", 3},
                        {"outputs", {{{"id", 4}}}},
                        {"inputs", {{{"name", "position"}, {"cvar_uuid", 900}, {"outputs", {2}}}, {{"name", "child"}}}},
                        {"variables",
                         {{"branch_name", "pivot"},
                          {"variables",
                           {{{"name", "position"},
                             {"type", 5},
                             {"uuid", 900},
                             {"graph_exposed", true},
                             {"value", {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}}}}}}}});
  std::vector<int> layer{4};
  int id = 1000;
  for (int k = 0; k < kLayers; ++k) {
    std::vector<int> next;
    for (const char* side : {"a", "b"}) {
      components.push_back({{"type", "Multiplexer"},
                            {"name", fmt::format("m{0}{1}", k, side)},
                            {"id", id},
                            {"outputs", {{{"id", id + 1}}}},
                            {"inputs", {{{"name", "ec"}, {"outputs", layer}}}}});
      next.push_back(id + 1);
      id += 2;
    }
    layer = next;
  }
  components.push_back(
      {{"type", "PostTonemap"}, {"name", "root"}, {"id", 10}, {"inputs", {{{"name", "in"}, {"outputs", layer}}}}});
  testenv::write_text_file(asset("projects/a/graph.json"), nlohmann::json{{"components", components}}.dump());
  list_projects({"a"});
  frame_driver_set_options(FrameDriverOptions{false});
  frame_driver_set_frame_size(fx_setup_ctx(64, 64));
  ASSERT_EQ(project("a")->components->size(), static_cast<size_t>(3 + 2 * kLayers)) << log_text().substr(0, 4000);

  frame_render_at_time(1.0f, false);
  double slowest = 0.0;
  for (int i = 1; i <= 3; ++i) {
    const float time = 1.0f + 0.25f * static_cast<float>(i);
    const double start = testenv::thread_cpu_seconds();
    frame_render_at_time(time, false);
    slowest = std::max(slowest, testenv::thread_cpu_seconds() - start);
    ASSERT_EQ(seen_by("root", time).size(), 1u);
  }
  EXPECT_TRUE(testenv::cost_within(slowest, 1.0, "one frame of 24 layers"));
  // The Null moved, and what the last layer selects is the Null's.
  EngineComponent* pivot = project("a")->components->at(1);
  EXPECT_FLOAT_EQ(CvarTreeNodeFindCvar("position", pivot->GetCvarTree())->value[0], 1.75f);
  auto* last = dynamic_cast<multiplexercomponent*>(project("a")->components->at(2 * kLayers));
  ASSERT_NE(last, nullptr);
  ASSERT_NE(pivot->entity_output, nullptr);
  EXPECT_EQ(last->output->record, pivot->entity_output->record);
}

TEST_F(FrameDriverTest, FinishedProjectOffersItsLastVisibleLayerAndDepth) {
  load_two({"-ui"});
  sequence_get().export_time_to_global = true;
  // a's own layers, in name order: visible, visible, hidden.
  LayerResource first("scene/a", nullptr), second("scene/m", nullptr), hidden("scene/z", nullptr);
  first.color_target = token(0);
  second.color_target = token(1);
  hidden.color_target = token(2);
  hidden.hidden = 1;
  for (LayerResource* l : {&first, &second, &hidden}) {
    registry_insert_into(project("a")->registry, l->name, l);
  }
  frame_render_at_time(4.0f, false);
  DeferredContext* context = frame_driver_deferred_contexts()[0];
  context->depth_targets = {token(3), token(4)};
  context->depth_index = 1;
  context->camera.fov = 33.0f;
  frame_render_at_time(4.5f, false);

  const ProjectLayerRecords* a = frame_driver_layer_records(project("a"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->layer->name, "layer/a");
  EXPECT_TRUE(a->layer->hidden);
  EXPECT_EQ(a->layer->color_target, token(1));
  EXPECT_EQ(a->layer->depth_target, token(4));
  EXPECT_EQ(a->layer->camera, &a->layer->embedded_camera);
  EXPECT_FLOAT_EQ(a->layer->embedded_camera.fov, 33.0f);
  EXPECT_EQ(a->color->texture, token(1));
  EXPECT_EQ(a->depth->texture, token(4));
  // The last active project offers nothing; its records exist but stay empty.
  const ProjectLayerRecords* b = frame_driver_layer_records(project("b"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->color->texture, nullptr);
  EXPECT_EQ(b->layer->camera, nullptr);
  EXPECT_EQ(rendered_project(), project("b"));

  // A depth index outside the two targets offers no depth instead of reading past them.
  context->depth_index = 2;
  frame_render_at_time(4.75f, false);
  EXPECT_EQ(a->depth->texture, nullptr);
  EXPECT_NE(log_text().find("selects depth target 2 of 2"), std::string::npos);

  for (LayerResource* l : {&first, &second, &hidden}) {
    project_set_current(project("a"));
    registry_remove_resource(l);
  }
}

TEST_F(FrameDriverTest, ExportVariablesWritesKeyedValuesBeforeTheRender) {
  for (bool export_variables : {false, true}) {
    SCOPED_TRACE(export_variables);
    TearDown();
    SetUp();
    load_two({"-ui"});
    sequence_get().export_time_to_global = true;
    Cvar* amount = &probe("a", "pa")->amount;
    AddKeyframeValue(amount, 0, {0, 0, 0, 0});
    AddKeyframeValue(amount, 1000, {100, 0, 0, 0});
    keyframe_track_find(amount)->linear = true;
    sequencer_time().export_variables = export_variables;
    frame_render_at_time(5.0f, false);  // frame 500
    EXPECT_NEAR(seen_by("pa", 5.0f)[0]->amount, export_variables ? 50.0f : 0.0f, 1e-3f);
  }
}

// A project begun in the editor (no folder yet: the default scene) with a
// parameter keyed at frames 99 (5) and 249 (-5), last typed -5: with the
// timeline's current frame set between the keys (a click on the ruler) the
// editor's frame gives the parameter the value between them. A new project's
// timeline used to start with "Export Variables" and "Export Time To Global"
// off, and the parameter kept -5 at every frame, paused or playing. A project
// whose timeline file says the switches are off keeps its value, as its file
// says.
TEST_F(FrameDriverTest, ANewProjectsKeysGiveTheValueBetweenThemAtTheFrameBetweenThem) {
  struct Case {
    const char* what;
    bool timeline_file;  // a timeline file without the switches (read as off)
    float expected;
  };
  const Case cases[] = {
      {"a new project", false, 5.0f + (150.5f - 99.0f) / 150.0f * -10.0f},
      {"a project whose timeline file has the switches off", true, -5.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    set_args({"-ui"});
    // The default scene's voxelizer stands in as a node with a keyable parameter.
    node_types_test_set_factory(node_type_find("Voxelizer"), [](const std::string& n) -> EngineComponent* {
      return new driver_test::ProbeNode(node_type_find("Voxelizer"), n);
    });
    if (c.timeline_file) write_project("fresh", {}, {{0, 1000}});
    list_projects({"fresh"});
    frame_driver_set_options(FrameDriverOptions{false});
    frame_driver_set_frame_size(fx_setup_ctx(64, 64));
    driver_test::ProbeNode* node = probe("fresh", "Voxelizer");
    ASSERT_NE(node, nullptr) << log_text();
    Cvar* amount = &node->amount;
    AddKeyframeValue(amount, 99, {5, 0, 0, 0});
    AddKeyframeValue(amount, 249, {-5, 0, 0, 0});
    keyframe_track_find(amount)->linear = true;
    amount->value[0] = -5.0f;  // the value last typed

    sequence_get().SeekToFrame(150);  // the ruler clicked at frame 150
    SequencerClockStep();             // the editor's clock step, after the timeline window
    observations().clear();
    frame_callback();
    std::vector<float> seen;
    for (const driver_test::Observation& o : observations()) {
      if (o.component == "Voxelizer") seen.push_back(o.amount);
    }
    ASSERT_EQ(seen.size(), 1u) << log_text();
    EXPECT_NEAR(seen[0], c.expected, 1e-4f);
  }
}

TEST_F(FrameDriverTest, UiRequestsOfTheLastFrameAreKeptAndTheListEmptied) {
  load_two({"-ui"});
  ui_requests().push_back(UiRequest{});
  ui_requests().back().component_id = 7;
  frame_render_at_time(1.0f, false);
  EXPECT_TRUE(ui_requests().empty());
  ASSERT_EQ(ui_requests_previous().size(), 1u);
  EXPECT_EQ(ui_requests_previous()[0].component_id, 7);
  frame_render_at_time(1.1f, false);
  EXPECT_TRUE(ui_requests_previous().empty());
}

TEST_F(FrameDriverTest, PrewarmRendersOneAndTenSecondsAfterEachProjectStarts) {
  set_args({"-ui", "-prewarm"});
  write_project("a", {"pa"}, {{250, 2000}});
  write_project("b", {"pb"}, {{1000, 3000}, {100, 200}});
  write_project("c", {"pc"}, {});  // an item without ranges
  list_projects({"a", "b", "c"});
  fx_setup_ctx(64, 64);

  testing::internal::CaptureStdout();
  prewarm_projects();
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out,
            "Prewarming fx. 3 frames....\n  . 250\n  . 1000\n  . 0\n"
            "Prewarming fx.... 250\nPrewarming fx.... 1000\nPrewarming fx.... 0\n");
  struct Frame {
    float time;
    std::vector<std::string> rendered;
  };
  const std::vector<Frame> frames = {
      {3.5f, {"a"}}, {12.5f, {"a", "b"}}, {11.0f, {"a", "b"}}, {20.0f, {"a", "b"}}, {1.0f, {"b"}}, {10.0f, {"a", "b"}},
  };
  for (const Frame& f : frames) {
    EXPECT_EQ(projects_rendered_at(f.time), f.rendered) << f.time;
  }
  for (const Observation& o : observations()) {
    EXPECT_FLOAT_EQ(o.timestep.delta, 0.0f) << o.timestep.time;
  }
  EXPECT_EQ(global_frame_index(), 6);
  EXPECT_TRUE(sequence_get().export_time_to_global);
  EXPECT_TRUE(sequencer_time().export_variables);
  EXPECT_TRUE(sequencer_time().sync_to_audio);
  EXPECT_FALSE(frame_driver_poll_enabled());
  const std::string log = log_text();
  EXPECT_NE(log.find("\033[31m[prewarm_projects : "), std::string::npos);
  EXPECT_NE(log.find("\"Prewarming fx.... 250\\n\""), std::string::npos);
  EXPECT_NE(log.find("Project <c> has no range on the timeline"), std::string::npos);
}

// An interrupt ends the prewarm before its next frame, whenever it arrives.
TEST_F(FrameDriverTest, AnInterruptEndsThePrewarmBeforeItsNextFrame) {
  struct Case {
    const char* name;
    bool before;               // raised before the prewarm starts
    float during;              // raised while the frame at this time renders (0: none)
    std::vector<float> times;  // the frames rendered, in order
  };
  const std::vector<Case> cases = {
      {"none", false, 0.0f, {3.5f, 12.5f, 11.0f, 20.0f}},
      {"before the prewarm", true, 0.0f, {}},
      {"during the first frame", false, 3.5f, {3.5f}},
      {"during the first frame of the second project", false, 11.0f, {3.5f, 12.5f, 11.0f}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    write_project("a", {"pa"}, {{250, 2000}});
    write_project("b", {"pb"}, {{1000, 3000}});
    list_projects({"a", "b"});
    fx_setup_ctx(64, 64);

    const driver_test::CaughtInterrupts caught;
    if (k.before) std::raise(SIGINT);
    // One interrupt, at the frame's first observation: a second one would end the
    // process at once.
    driver_test::on_observation() = [&k, raised = false](const Observation& o) mutable {
      if (o.timestep.time == k.during && !raised) {
        raised = true;
        std::raise(SIGINT);
      }
    };
    testing::internal::CaptureStdout();
    const bool finished = prewarm_projects();
    testing::internal::GetCapturedStdout();
    std::vector<float> times;
    for (const Observation& o : observations()) {
      if (times.empty() || times.back() != o.timestep.time) times.push_back(o.timestep.time);
    }
    EXPECT_EQ(times, k.times);
    const bool interrupted = k.before || k.during != 0.0f;
    EXPECT_EQ(finished, !interrupted);
    EXPECT_EQ(log_text().find("Prewarm stopped (interrupted)") != std::string::npos, interrupted) << log_text();
  }
}

TEST_F(FrameDriverTest, PrewarmFramesPastTheEndAreRenderedInThePlayer) {
  write_project("late", {"pl"}, {{33000, 34000}});
  list_projects({"late"});
  fx_setup_ctx(64, 64);
  testing::internal::CaptureStdout();
  prewarm_projects();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Finished!"), std::string::npos);
  EXPECT_EQ(projects_rendered_at(331.0f), (std::vector<std::string>{"late"}));
  EXPECT_EQ(projects_rendered_at(340.0f), (std::vector<std::string>{"late"}));
}

TEST_F(FrameDriverTest, PlayerEndStopsRenderingUnlessForced) {
  load_two();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(frame_render_at_time(400.0f, false).finished);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Finished!\n");
  EXPECT_TRUE(observations().empty());
  EXPECT_EQ(global_frame_index(), 0);

  EXPECT_FALSE(frame_render_at_time(400.0f, true).finished);
  EXPECT_FALSE(observations().empty());
  EXPECT_EQ(global_frame_index(), 1);
}

TEST_F(FrameDriverTest, EditorRendersPastTheEnd) {
  load_two({"-ui"});
  EXPECT_FALSE(frame_render_at_time(400.0f, false).finished);
  EXPECT_FALSE(observations().empty());
}

TEST_F(FrameDriverTest, NoFramebufferIsCurrentAfterAFrame) {
  load_two({"-ui"});
  GFXAPI::Framebuffer* left = fbCreate("left bound by a project");
  fbMakeCurrent(left);
  frame_render_at_time(1.0f, false);
  EXPECT_EQ(fbGetCurrent(), nullptr);
  fbDestroy(left);
}

TEST_F(FrameDriverTest, PlayerEndAsksTheLoopToEndAndSavesNothing) {
  load_two();
  const std::string timeline_before = testenv::read_text_file(asset("projects/a/sequencer.json"));
  System::Timer::timerReset();
  driver_test::fake_clock_set(400.0);
  // Returns (the process is not ended from inside the frame); the loop stops on the request.
  frame_callback();
  EXPECT_TRUE(frame_driver_quit_requested());
  EXPECT_TRUE(observations().empty());
  EXPECT_EQ(testenv::read_text_file(asset("projects/a/sequencer.json")), timeline_before);
}

TEST_F(FrameDriverTest, PlayerFrameBeforeTheEndCarriesOnAndTimesTheFrame) {
  load_two();
  System::Timer::timerReset();
  driver_test::fake_clock_set(2.0);
  frame_callback();
  driver_test::fake_clock_set(2.5);
  frame_callback();
  EXPECT_FALSE(frame_driver_quit_requested());
  EXPECT_EQ(projects_rendered_at(2.0f), (std::vector<std::string>{"a"}));
  EXPECT_EQ(projects_rendered_at(2.5f), (std::vector<std::string>{"a"}));
  System::Timer::TimerNode* node = System::Timer::timerFindNode("frame");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->count, 2);
}

int reloads = 0;
void count_reload(ResWatchEntry*, Program*) { ++reloads; }

TEST_F(FrameDriverTest, EditorPollsFileChangesAtMostEveryHundredthAndBacksUp) {
  load_two({"-ui"});
  testenv::write_text_file(asset("shaders/watched.glsl"), "x");
  ASSERT_EQ(resRegister("shaders/watched.glsl", nullptr, count_reload), 1);
  System::Timer::timerReset();

  struct Poll {
    double clock;
    bool poll_enabled;
    bool polled;
  };
  const std::vector<Poll> polls = {
      {1.0, true, true},
      {1.005, true, false},  // within 0.01 s of the last poll
      {1.02, true, true},
      {2.0, false, false},   // polling switched off
  };
  for (const Poll& p : polls) {
    frame_driver_set_poll_enabled(p.poll_enabled);
    driver_test::fake_clock_set(p.clock);
    const uint64_t before = res_watch_stat_queries();
    frame_callback();
    EXPECT_EQ(res_watch_stat_queries() > before, p.polled) << p.clock;
  }

  // Past the backup interval, after an edit, the projects are written into
  // backup folders over the frames that follow.
  backups_note_edit();
  driver_test::fake_clock_set(200.0);
  frame_callback();
  for (int frames = 0; backups_in_progress() && frames < 10000; ++frames) frame_callback();
  EXPECT_FALSE(backups_in_progress());
  for (const char* name : {"a", "b"}) {
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator(asset(std::string("projects/") + name))) {
      found = found || (entry.path().filename().string().rfind("backup_", 0) == 0 &&
                        std::filesystem::exists(entry.path() / "sequencer.json"));
    }
    EXPECT_TRUE(found) << name;
  }
}

TEST_F(FrameDriverTest, RecordModeAdvancesFrameNumberTimeOnePerRenderedFrame) {
  load_two({"-record"});
  System::Timer::timerIndependentTiming();
  for (int i = 0; i < 3; ++i) {
    frame_callback();
  }
  EXPECT_EQ(System::Timer::frame_clock().frame_number, 3);
  EXPECT_EQ(projects_rendered_at(0.0f), (std::vector<std::string>{"a"}));
  EXPECT_EQ(projects_rendered_at(1.0f / 60.0f), (std::vector<std::string>{"a"}));
  EXPECT_EQ(projects_rendered_at(2.0f / 60.0f), (std::vector<std::string>{"a"}));
}

TEST_F(FrameDriverTest, PlayerStartupSwitchesPollingOffAndTheTimelineOn) {
  load_two({"-record"});
  startup_player_mode(true);
  EXPECT_FALSE(frame_driver_poll_enabled());
  EXPECT_TRUE(sequencer_time().export_variables);
  EXPECT_FALSE(sequencer_time().sync_to_audio);
  EXPECT_FALSE(sequence_get().export_time_to_global);
}

}  // namespace
