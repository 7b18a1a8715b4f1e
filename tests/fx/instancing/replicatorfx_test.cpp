// The replicator: its parameters, pins and published record, the three placement
// patterns on the CPU, when it places again and when it rebuilds its chain, and a
// 3 x 3 grid of cubes drawn through a mesh renderer on the software device.
#include "fx/instancing/replicatorfx.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/graph/graph_file.h"
#include "instancing_test_env.h"

namespace {

// The tests drive the node at three depths: replicator_place for the CPU placement alone, step for
// one generate step with its pending flags, and rendered frames for the picture.
class ReplicatorTest : public insttest::InstancingTest {
 protected:
  replicatorfx* make(const std::string& name = "Rep") { return node<replicatorfx>("Replicator", name); }
  // Runs the generate step once with whatever is pending.
  static void step(replicatorfx* r) { replicator_generate(r); }
};

TEST_F(ReplicatorTest, ANewNodeHasItsParametersPinsAndRecord) {
  replicatorfx* r = make("Rep1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->type_index, 38);
  std::vector<std::string> names;
  for (const Cvar* c : r->GetCvarTree()->parameters) names.push_back(c->name);
  EXPECT_EQ(names, (std::vector<std::string>{"type", "instance position", "instance scale", "instance rotation",
                                             "replicas", "exterior only", "radius"}));
  ASSERT_EQ(r->static_inputs.size(), 1u);
  EXPECT_EQ(r->static_inputs[0]->name, "im");
  ASSERT_FALSE(r->outputs.empty());
  EXPECT_EQ(r->outputs[0]->name, "inst");
  EXPECT_EQ(r->outputs[0]->type, ResourceType::Instances);
  EXPECT_EQ(r->outputs[0]->record, &r->record);
  EXPECT_EQ(r->record.name, "Rep1/internal");
  EXPECT_EQ(r->record.set, r->set);
  EXPECT_EQ(get_by_name_type("Rep1/internal", ResourceType::Instances), &r->record) << "found by name";
  EXPECT_EQ(r->child_input, nullptr) << "no transform parameters";
  // Both counters start armed, so a new node's first generate step builds its chain and places its
  // instances without any parameter having changed.
  EXPECT_EQ(r->rebuild_countdown, 1);
  EXPECT_EQ(r->regenerate, 1);
  ASSERT_NE(r->set, nullptr);
  EXPECT_EQ(r->set->count, 1u);
  EXPECT_TRUE(r->SkipFrameUpdate());
  ASSERT_NE(r->program, nullptr);
  EXPECT_EQ(r->program->invalid, 0) << log_text();
}

TEST_F(ReplicatorTest, PatternsPlaceTheirInstances) {
  // One node's parameters and what it should place. The two expectation lists may be shorter than
  // the count; an empty list leaves those values unchecked, as in the exterior cases, where the
  // count is the point.
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::vector<float>>> params;
    uint32_t count;
    // Expected translations (x, y, z) and, per instance, the linear part's columns'
    // lengths (the scale), for the first instances listed.
    std::vector<vec3> translations;
    std::vector<vec3> scales;
  };
  // A grid is centred on the origin: three replicas 2 apart sit at -2, 0 and 2, and two replicas
  // 10 apart at -5 and 5. Exterior only drops cells that touch no face, so 3 x 3 x 3 loses its
  // middle (27 - 1 = 26), while in a grid one layer thick every cell is on a face. Counts are cut
  // to whole numbers and raised to one: 0, -5 and 2.7 become 1, 1 and 2. Radial adds the instance
  // scale once more per replica, and circular divides the full turn, here into steps of 90
  // degrees.
  const std::vector<Case> cases = {
      {"grid 3x1x1 spacing 2",
       {{"replicas", {3, 1, 1}}, {"instance position", {2, 0, 0}}},
       3,
       {{-2, 0, 0}, {0, 0, 0}, {2, 0, 0}},
       {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
      {"grid 3x3x3 exterior", {{"replicas", {3, 3, 3}}, {"exterior only", {1}}}, 26, {}, {}},
      {"grid 3x3x1 exterior keeps all", {{"replicas", {3, 3, 1}}, {"exterior only", {1}}}, 9, {}, {}},
      {"grid x fastest",
       {{"replicas", {2, 2, 1}}, {"instance position", {1, 10, 0}}},
       4,
       {{-0.5f, -5, 0}, {0.5f, -5, 0}, {-0.5f, 5, 0}, {0.5f, 5, 0}},
       {}},
      {"grid counts truncated and raised",
       {{"replicas", {0, -5, 2.7f}}, {"instance position", {0, 0, 4}}},
       2,
       {{0, 0, -2}, {0, 0, 2}},
       {}},
      {"grid scale", {{"replicas", {1, 1, 1}}, {"instance scale", {2, 3, 4}}}, 1, {{0, 0, 0}}, {{2, 3, 4}}},
      {"radial scales grow",
       {{"type", {1}}, {"replicas", {3, 1, 1}}, {"instance scale", {1, 1, 1}}},
       3,
       {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
       {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}},
      {"circular",
       {{"type", {2}}, {"replicas", {4, 1, 1}}, {"radius", {10}}},
       4,
       {{10, 0, 0}, {0, 10, 0}, {-10, 0, 0}, {0, -10, 0}},
       {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
      {"unknown type places nothing", {{"type", {3}}, {"replicas", {5, 1, 1}}}, 0, {}, {}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh node per case, so no parameter carries over from the case before, and a name of its
    // own because records are found by node name.
    replicatorfx* r = make("R" + std::to_string(k++));
    ASSERT_NE(r, nullptr);
    for (const auto& [name, values] : c.params) set(r, name, values);
    const uint32_t written = replicator_place(r);
    EXPECT_EQ(written, c.count);
    EXPECT_EQ(r->set->count, c.count);  // an unknown type empties the set
    // With nothing placed, the parameter block is left unchecked; the set's count alone says that
    // it is empty.
    if (c.count > 0) {
      EXPECT_EQ(r->set->params.instance_count, static_cast<int32_t>(c.count));
      EXPECT_EQ(r->set->params.stride, 3);
    }
    for (std::size_t i = 0; i < c.translations.size(); ++i) {
      const std::vector<float> m = rows(r, static_cast<uint32_t>(i));
      // Fatal, because the checks below index up to element 11.
      ASSERT_EQ(m.size(), 12u);
      EXPECT_NEAR(m[3], c.translations[i].x, 1e-4f) << i;
      EXPECT_NEAR(m[7], c.translations[i].y, 1e-4f) << i;
      EXPECT_NEAR(m[11], c.translations[i].z, 1e-4f) << i;
      // The hash is the instance's index in placement order.
      EXPECT_EQ(*instance_hash_word(r->set, static_cast<uint32_t>(i)), i);
      const uint16_t* colour = instance_color_halves(r->set, static_cast<uint32_t>(i));
      // 0x3C00 is 1.0 as a 16-bit half float.
      EXPECT_EQ(colour[0], 0x3C00);
      EXPECT_EQ(colour[3], 0x3C00);
    }
    for (std::size_t i = 0; i < c.scales.size(); ++i) {
      const std::vector<float> m = rows(r, static_cast<uint32_t>(i));
      // The length of a column, not the diagonal element, gives the scale, because a rotation
      // leaves lengths alone. The circular instance at 90 degrees has 0 on its x diagonal but
      // still a scale of 1.
      const float sx = std::sqrt(m[0] * m[0] + m[4] * m[4] + m[8] * m[8]);
      const float sy = std::sqrt(m[1] * m[1] + m[5] * m[5] + m[9] * m[9]);
      const float sz = std::sqrt(m[2] * m[2] + m[6] * m[6] + m[10] * m[10]);
      EXPECT_NEAR(sx, c.scales[i].x, 1e-4f) << i;
      EXPECT_NEAR(sy, c.scales[i].y, 1e-4f) << i;
      EXPECT_NEAR(sz, c.scales[i].z, 1e-4f) << i;
    }
  }
}

// The offset moves an instance in its own turned frame, so a positive x offset pushes it outwards
// from the circle at any angle.
TEST_F(ReplicatorTest, CircularInstancesAreTurnedByTheirAngle) {
  replicatorfx* r = make();
  ASSERT_NE(r, nullptr);
  set(r, "type", {2});
  set(r, "replicas", {4, 1, 1});
  set(r, "radius", {10});
  set(r, "instance position", {1, 0, 0});
  ASSERT_EQ(replicator_place(r), 4u);
  // Instance 1 (90 degrees): its local x axis points along world y, and the offset
  // (1, 0, 0) is turned with it: (0, 10) + (0, 1).
  const std::vector<float> m = rows(r, 1);
  // Elements 0 and 4 are the x and y parts of the first column, the local x axis: cos 90 = 0 and
  // sin 90 = 1.
  EXPECT_NEAR(m[0], 0.0f, 1e-5f);
  EXPECT_NEAR(m[4], 1.0f, 1e-5f);
  EXPECT_NEAR(m[3], 0.0f, 1e-4f);
  EXPECT_NEAR(m[7], 11.0f, 1e-4f);
}

// regenerate asks for a new placement and rebuild_countdown for a new program. The two are armed
// separately, and a generate step clears what it has carried out, so each check below looks at
// both to show that one did not trigger the other.
TEST_F(ReplicatorTest, ParametersPlaceAgainAndChainInputsOnlyRebuild) {
  replicatorfx* r = make();
  ASSERT_NE(r, nullptr);
  step(r);
  EXPECT_EQ(r->regenerate, 0);
  EXPECT_EQ(r->rebuild_countdown, 0) << "the first step built the chain";
  EXPECT_NE(event_log_text().find("Rebuild program initiated"), std::string::npos);

  set(r, "type", {1});
  // A pattern parameter is used by the CPU placement, so it arms regenerate and leaves the program
  // alone.
  EXPECT_EQ(r->regenerate, 1);
  EXPECT_EQ(r->rebuild_countdown, 0);
  step(r);
  EXPECT_EQ(r->regenerate, 0);

  // A snippet connected to "im", twice before the next step: one rebuild, no new
  // placement.
  ModifierResource snippet(ResourceType::InstanceModifier, "Mod");
  snippet.call_template = "instance.m1.w += 1.0;\n";
  OutputPin pin("out", ResourceType::InstanceModifier);
  pin.record = &snippet;
  // The connection is written straight into the input, so the node is told through OnInputChanged
  // by hand.
  input_connections_set(r->im_input, {pin.id});
  r->OnInputChanged(r->im_input->id);
  r->OnInputChanged(r->im_input->id);
  // The second notice sets the countdown to 1 again instead of adding to it.
  EXPECT_EQ(r->rebuild_countdown, 1);
  EXPECT_EQ(r->regenerate, 0);
  // Another input id arms nothing.
  r->rebuild_countdown = 0;
  r->OnInputChanged(r->im_input->id + 1000);
  EXPECT_EQ(r->rebuild_countdown, 0);
}

TEST_F(ReplicatorTest, AGridOfNineCubesDrawsThroughAMeshRenderer) {
  make_cube();
  replicatorfx* r = make("Grid");
  ASSERT_NE(r, nullptr);
  set(r, "replicas", {3, 3, 1});
  set(r, "instance position", {3.5f, 2.75f, 0});
  // The instances are placed relative to the renderer, so its position moves the whole grid to z =
  // 14, in front of the camera.
  meshrendererfx* renderer = cube_renderer(r, vec3{0, 0, 14});
  ASSERT_NE(renderer, nullptr);
  render(3);
  const std::vector<uint8_t> got = drawn();
  std::vector<insttest::Box> boxes;
  for (int j = -1; j <= 1; ++j) {
    // The same centred grid worked out by hand: steps of 3.5 in x and 2.75 in y around the middle
    // cube.
    for (int k = -1; k <= 1; ++k) boxes.push_back({vec3{3.5f * k, 2.75f * j, 14.0f}, vec3{1, 1, 1}});
  }
  const std::vector<uint8_t> want = covered(boxes, false);
  // Makes sure the expected picture covers enough to be worth comparing; two nearly empty pictures
  // would match as well.
  ASSERT_GT(count(want), 200);
  EXPECT_GT(count(got), count(want) * 8 / 10) << "the nine cubes are drawn";
  EXPECT_LE(best_mismatch(got, boxes), 4) << "cubes where the grid puts them";
  // The single cube of a renderer without instances covers only the middle.
  EXPECT_GT(best_mismatch(got, {{vec3{0, 0, 14}, vec3{1, 1, 1}}}), 100);
  EXPECT_EQ(r->set->count, 9u);
  EXPECT_EQ(r->chain.program_error, 0) << r->chain.program_error_text;
}

}  // namespace

namespace {

TEST_F(ReplicatorTest, ASavedAndLoadedGridDrawsItsNineCubesFromTheFirstFrames) {
  make_cube();
  replicatorfx* r = make("Grid");
  ASSERT_NE(r, nullptr);
  set(r, "replicas", {3, 3, 1});
  set(r, "instance position", {3.5f, 2.75f, 0});
  ASSERT_NE(cube_renderer(r, vec3{0, 0, 14}), nullptr);
  // The graph without the stand-in player, which has no node type of its own.
  project_->components->erase(project_->components->begin());
  const std::string text = graph_to_text();
  project_->components->insert(project_->components->begin(), player_);
  // The player's node list may still point at components that are deleted just below, so it is
  // emptied first.
  player_->nodes.clear();
  ComponentList& list = *project_->components;
  // Starts at 1 because slot 0 holds the player, which stays alive across the load.
  for (std::size_t i = 1; i < list.size(); ++i) delete list[i];
  list.resize(1);
  CvarTreeClear();  // the load starts from an empty parameter tree

  ASSERT_TRUE(graph_load_text(text, "test graph"));
  replicatorfx* loaded = nullptr;
  meshrendererfx* renderer = nullptr;
  // The old pointers are gone, so the loaded nodes are looked up by their type.
  for (EngineComponent* c : list) {
    if (auto* g = dynamic_cast<replicatorfx*>(c)) loaded = g;
    if (auto* m = dynamic_cast<meshrendererfx*>(c)) renderer = m;
  }
  ASSERT_TRUE(loaded && renderer);
  // A loaded node is armed like a new one, so its chain is built in the first frames with no edit
  // needed.
  EXPECT_EQ(loaded->rebuild_countdown, 1);
  EXPECT_EQ(loaded->param(ReplicatorParam::Replicas)->value[1], 3.0f);
  ASSERT_EQ(renderer->inst_input->connections.size(), 1u);
  // The saved connection has to lead to the output of the newly loaded replicator, not to that of
  // the deleted one.
  EXPECT_EQ(renderer->inst_input->connections[0], loaded->inst_output->id);
  player_->nodes = {renderer};  // the generator is pulled through "inst"
  render(2);
  std::vector<insttest::Box> boxes;
  for (int j = -1; j <= 1; ++j) {
    for (int k = -1; k <= 1; ++k) boxes.push_back({vec3{3.5f * k, 2.75f * j, 14.0f}, vec3{1, 1, 1}});
  }
  EXPECT_LE(best_mismatch(drawn(), boxes), 4);
  // The renderer is the player's single node, so a cleared countdown shows that the replicator was
  // reached through the connection and built its chain.
  EXPECT_EQ(loaded->rebuild_countdown, 0);
}

}  // namespace

namespace {

// The replicator in whole frames through the real scene player: its CPU step must
// run before the mesh renderer builds its draws, so every frame (the first too)
// shows the grid the frame's own parameters place.
class ReplicatorFrameTest : public ReplicatorTest {
 protected:
  void SetUp() override {
    ReplicatorTest::SetUp();
    if (HasFatalFailure()) return;
    player_->kinds.clear();  // the real scene player schedules the frame
    make_cube();
  }

  // The boxes that three replicas along x should cover, at -spacing, 0 and spacing in front of the
  // camera.
  static std::vector<insttest::Box> row(float spacing) {
    return {{vec3{-spacing, 0, 14}, vec3{1, 1, 1}}, {vec3{0, 0, 14}, vec3{1, 1, 1}},
            {vec3{spacing, 0, 14}, vec3{1, 1, 1}}};
  }
};

// Frames are rendered one at a time, because a placement that arrives a frame late would be hidden
// after a second frame with the same parameters.
TEST_F(ReplicatorFrameTest, EveryFrameShowsThePlacementOfItsOwnParameters) {
  sceneplayerfx* player = real_scene_player();
  ASSERT_NE(player, nullptr);
  replicatorfx* r = make("Row");
  ASSERT_NE(r, nullptr);
  set(r, "replicas", {3, 1, 1});
  set(r, "instance position", {3.5f, 0, 0});
  meshrendererfx* renderer = node<meshrendererfx>("Meshrenderer", "Cubes");
  ASSERT_NE(renderer, nullptr);
  Cvar* object = cvar(renderer, "object");
  object->text = "cube";
  // The text was written directly into the parameter, so the owner has to be notified by hand to
  // take up the new object name.
  CvarTreeNotifyOwner(renderer->GetCvarTree(), object);
  set(renderer, "position", {0, 0, 14});
  MaterialBlock& block = renderer->blocks[0];
  block[MaterialSlot::Diffuse].value[1] = 1.0f;
  block[MaterialSlot::Diffuse].value[0] = 0.0f;
  block[MaterialSlot::Diffuse].value[2] = 0.0f;
  block[MaterialSlot::Transparency].value[0] = 0.0f;
  block[MaterialSlot::Doublesided].value[0] = 1.0f;
  ASSERT_TRUE(component_connect_from_editor(renderer, renderer->inst_input, r->inst_output->id));
  // The replicator is not connected to the player itself. The player reaches the renderer through
  // its entity output, and the replicator through the renderer's instance input.
  ASSERT_TRUE(component_connect_from_editor(player, player->child_input, renderer->entity_output->id));

  timed_frames(1);
  // Guards the comparison against an expected picture that is almost empty.
  ASSERT_GT(count(covered(row(3.5f), false)), 100);
  EXPECT_LE(best_mismatch(drawn(), row(3.5f)), 4) << "the first frame shows the three cubes";

  // Spread the row: the very next frame draws the new spacing, not the old one.
  set(r, "instance position", {5.0f, 0, 0});
  timed_frames(1);
  const std::vector<uint8_t> got = drawn();
  EXPECT_LE(best_mismatch(got, row(5.0f)), 4) << "the frame shows its own placement";
  // At a spacing of 5 the outer cubes have moved 1.5 units from the old row, so a stale placement
  // would match the old boxes and fail here.
  EXPECT_GT(best_mismatch(got, row(3.5f)), 40) << "not the placement of the frame before";
}

}  // namespace
