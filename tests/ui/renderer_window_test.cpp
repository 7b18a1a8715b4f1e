// The editor's "Renderer" window: where the picture lands in the window, which
// render pixel the mouse is over, which scene player it talks to and what a pick
// selects; and, driven through headless UI frames, that its check box, lists and
// keys reach the scene player, the wireframe overlay and the composite.
#include "ui/renderer_window.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "engine/api/texture.h"
#include "engine/graph/resource_registry.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/fly_camera.h"
#include "engine/renderer/ui_requests.h"
#include "engine/renderer/wireframe_overlay.h"
#include "engine/scene/camera.h"
#include "engine/scene/layer.h"
#include "engine/scene/scene.h"
#include "fx/scene/sceneplayer_passes.h"
#include "fx/scene/sceneplayerfx.h"
#include "system/render_size.h"
#include "timeline_test_env.h"

namespace {

// ----- picture placement and the mouse mapping

TEST(ViewportImageRect, FitsThePictureToTheHeightWithoutMagnifying) {
  struct Case {
    const char* name;
    float area_w, area_h;
    int32_t tex_w, tex_h;
    ViewportImageRect expected;  // relative to an area at (10, 20)
  };
  const Case cases[] = {
      {"wide area: bars left and right", 1000, 270, 1920, 1080, {10 + 260, 20, 480, 270}},
      {"narrow area: fitted to the height, past both sides", 480, 540, 1920, 1080, {10 + 240 - 480, 20, 960, 540}},
      {"same shape: fills the area", 960, 540, 1920, 1080, {10, 20, 960, 540}},
      {"area larger than the picture: its own size, centred", 1000, 600, 320, 180, {10 + 340, 20 + 210, 320, 180}},
      {"taller than the picture: its own height, centred", 100, 1000, 64, 64, {10 + 18, 20 + 468, 64, 64}},
      {"square picture in a wide area", 400, 100, 64, 64, {10 + 168, 20 + 18, 64, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ViewportImageRect r = viewport_image_rect(10, 20, c.area_w, c.area_h, c.tex_w, c.tex_h);
    EXPECT_FLOAT_EQ(r.x, c.expected.x);
    EXPECT_FLOAT_EQ(r.y, c.expected.y);
    EXPECT_FLOAT_EQ(r.width, c.expected.width);
    EXPECT_FLOAT_EQ(r.height, c.expected.height);
    EXPECT_LE(r.height, static_cast<float>(c.tex_h)) << "never magnified";
    EXPECT_LE(r.y + r.height, 20 + c.area_h + 1e-3f);
    EXPECT_FLOAT_EQ(r.width * static_cast<float>(c.tex_h), r.height * static_cast<float>(c.tex_w)) << "shape kept";
  }
  EXPECT_TRUE(viewport_image_rect(0, 0, 100, 100, 0, 180).empty()) << "no picture";
  EXPECT_TRUE(viewport_image_rect(0, 0, 0, 100, 320, 180).empty()) << "no room";
  EXPECT_TRUE(viewport_image_rect(0, 0, 100, -5, 320, 180).empty()) << "no room";
}

// The picture's texture coordinates in DrawTextureImage's order (it flips v):
// the whole picture, or with "Zoom" its central half.
TEST(ViewportImageUvs, ZoomShowsTheCentralHalf) {
  struct Case {
    bool zoom;
    float uv_min[2], uv_max[2];
  };
  const Case cases[] = {{false, {0.0f, 1.0f}, {1.0f, 0.0f}}, {true, {0.25f, 0.75f}, {0.75f, 0.25f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zoom);
    float uv_min[2] = {-1, -1}, uv_max[2] = {-1, -1};
    viewport_image_uvs(c.zoom, uv_min, uv_max);
    EXPECT_EQ(uv_min[0], c.uv_min[0]);
    EXPECT_EQ(uv_min[1], c.uv_min[1]);
    EXPECT_EQ(uv_max[0], c.uv_max[0]);
    EXPECT_EQ(uv_max[1], c.uv_max[1]);
  }
}

// The arrow keys' camera steps: Down, Up, Left, Right in that order for the keys
// held, five times larger with Shift, none with Ctrl or while text is typed; a
// step for each 60th of a second held.
TEST(ViewportArrowSteps, KeysAndModifiers) {
  struct Case {
    const char* name;
    ViewportArrowKeys keys;
    std::vector<std::array<float, 3>> steps;
  };
  // Each key held for a frame at 60 frames a second.
  auto keys = [](bool down, bool up, bool left, bool right, bool shift, bool ctrl, bool text) {
    ViewportArrowKeys k;
    k.down = down;
    k.up = up;
    k.left = left;
    k.right = right;
    k.shift = shift;
    k.ctrl = ctrl;
    k.text_input = text;
    for (double& held : k.held) held = 1.0 / kViewportArrowStepsPerSecond;
    return k;
  };
  auto held_for = [](ViewportArrowKeys k, double down, double up, double left, double right) {
    k.held[0] = down;
    k.held[1] = up;
    k.held[2] = left;
    k.held[3] = right;
    return k;
  };
  const Case cases[] = {
      {"nothing held", keys(false, false, false, false, false, false, false), {}},
      {"up", keys(false, true, false, false, false, false, false), {{0, 0, 1}}},
      {"down", keys(true, false, false, false, false, false, false), {{0, 0, -1}}},
      {"left with shift", keys(false, false, true, false, true, false, false), {{-5, 0, 0}}},
      {"all four, in order",
       keys(true, true, true, true, false, false, false),
       {{0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}}},
      {"right and up with shift", keys(false, true, false, true, true, false, false), {{0, 0, 5}, {5, 0, 0}}},
      {"ctrl held", keys(true, true, true, true, false, true, false), {}},
      {"ctrl and shift held", keys(false, true, false, false, true, true, false), {}},
      {"a text field has the keyboard", keys(false, true, false, false, false, false, true), {}},
      {"held half a second and a quarter, Shift",
       held_for(keys(false, true, false, true, true, false, false), 0, 0.5, 0, 0.25),
       {{0, 0, 150}, {75, 0, 0}}},
      {"down for no time this frame (let go before it)",
       held_for(keys(false, true, false, true, false, false, false), 0, 0, 0, 0.5),
       {{30, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vec3 steps[4];
    const int count = viewport_arrow_steps(c.keys, steps);
    ASSERT_EQ(count, static_cast<int>(c.steps.size()));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(steps[i].x, c.steps[i][0]);
      EXPECT_EQ(steps[i].y, c.steps[i][1]);
      EXPECT_EQ(steps[i].z, c.steps[i][2]);
    }
  }
}

TEST(ViewportArrowChords, AnArrowHeldWithCtrlIsNoBareArrowUntilItIsLetGo) {
  // Frame by frame: what is held, and whether the camera steps right and up.
  struct Frame {
    bool ctrl, right, up;
    bool steps_right, steps_up;
  };
  struct Case {
    const char* what;
    std::vector<Frame> frames;
  };
  const Case cases[] = {
      {"Ctrl let go before Right: no step until Right is pressed anew",
       {{true, false, false, false, false},
        {true, true, false, false, false},
        {false, true, false, false, false},
        {false, true, false, false, false},
        {false, false, false, false, false},
        {false, true, false, true, false}}},
      {"Right let go before Ctrl",
       {{true, true, false, false, false},
        {true, false, false, false, false},
        {false, false, false, false, false},
        {false, true, false, true, false}}},
      {"Ctrl pressed while Right is held takes it for the rest of its press",
       {{false, true, false, true, false}, {true, true, false, false, false}, {false, true, false, false, false}}},
      {"an arrow pressed after the chord's Ctrl is let go steps",
       {{true, true, false, false, false}, {false, true, true, false, true}, {false, false, true, false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ViewportArrowChords chords;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      const Frame& f = c.frames[i];
      ViewportArrowKeys keys;
      keys.ctrl = f.ctrl;
      keys.right = f.right;
      keys.up = f.up;
      for (double& held : keys.held) held = 1.0 / kViewportArrowStepsPerSecond;
      viewport_arrow_chords_apply(chords, keys);
      vec3 steps[4];
      const int count = viewport_arrow_steps(keys, steps);
      bool right = false, up = false;
      for (int k = 0; k < count; ++k) {
        right = right || steps[k].x > 0.0f;
        up = up || steps[k].z > 0.0f;
      }
      EXPECT_EQ(right, f.steps_right);
      EXPECT_EQ(up, f.steps_up);
    }
  }
}

TEST(ViewportPickPixel, MapsTheMouseToRenderPixelsAndNothingOutsideThePicture) {
  // A 1920 x 1080 render drawn at half size from (100, 50), as in a wide window
  // with bars on both sides.
  const ViewportImageRect rect{100, 50, 960, 540};
  struct Case {
    const char* name;
    float x, y;
    bool inside;
    int32_t px, py;
  };
  const Case cases[] = {
      {"top-left corner", 100, 50, true, 0, 0},
      {"centre", 580, 320, true, 960, 540},
      {"last drawn pixel", 1059.9f, 589.9f, true, 1919, 1079},
      {"half a pixel left of the picture", 99.5f, 60, false, -1, -1},
      {"half a pixel above the picture", 110, 49.5f, false, -1, -1},
      {"right edge (exclusive)", 1060, 60, false, -1, -1},
      {"bottom edge (exclusive)", 110, 590, false, -1, -1},
      {"the bar left of the picture", 40, 300, false, -1, -1},
      {"far outside", -5000, 9000, false, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t pixel[2] = {7, 7};
    EXPECT_EQ(viewport_pick_pixel(rect, c.x, c.y, 1920, 1080, pixel), c.inside);
    EXPECT_EQ(pixel[0], c.px);
    EXPECT_EQ(pixel[1], c.py);
  }
  // The picture may be drawn from a layer of another size: the mouse still maps to
  // the render size, which the picking pass reads at.
  int32_t pixel[2] = {0, 0};
  EXPECT_TRUE(viewport_pick_pixel(rect, 100 + 480, 50 + 135, 320, 180, pixel));
  EXPECT_EQ(pixel[0], 160);
  EXPECT_EQ(pixel[1], 45);
  EXPECT_FALSE(viewport_pick_pixel(ViewportImageRect{}, 0, 0, 1920, 1080, pixel)) << "no picture, no pick";
  EXPECT_EQ(pixel[0], -1);
}

// ----- the scene player, the selection and the window itself

class RendererWindowTest : public uitest::TimelineUiTest {
 protected:
  void SetUp() override {
    uitest::TimelineUiTest::SetUp();
    render_size() = RenderSize{320, 180};
  }
  void TearDown() override {
    for (Project* project : project_list()) {
      if (project->registry) {
        for (LayerResource* layer : layers_) registry_remove_resource_from(project, layer);
      }
      if (!project->components) continue;
      auto& list = *project->components;
      for (sceneplayerfx* p : players_) list.erase(std::remove(list.begin(), list.end(), p), list.end());
    }
    for (sceneplayerfx* p : players_) delete p;
    layers_.clear();
    uitest::TimelineUiTest::TearDown();
  }
  static void registry_remove_resource_from(Project* project, LayerResource* layer) {
    auto& records = project->registry->records;
    for (auto it = records.begin(); it != records.end();) {
      it = it->second == layer ? records.erase(it) : std::next(it);
    }
  }
  sceneplayerfx* add_player(Project* project, const std::string& name) {
    Scene* scene = scene_create();
    Camera* camera = camera_create(90.0f);
    camera->aspect = 1.0f;
    scene_add_camera(scene, camera);
    sceneplayerfx* player = sceneplayer_create(name, scene);
    if (player) {
      project->components->push_back(player);
      players_.push_back(player);
    }
    return player;
  }
  // A layer record with a picture of the render size, registered in the project.
  LayerResource* add_layer(Project* project, const std::string& name, Texture* texture, bool hidden) {
    layers_.push_back(new LayerResource(name, nullptr));
    owned_layers_.emplace_back(layers_.back());
    layers_.back()->color_target = texture;
    layers_.back()->hidden = hidden ? 1 : 0;
    EXPECT_TRUE(registry_insert_into(project->registry, name, layers_.back()));
    return layers_.back();
  }
  // One UI frame of the window with the shown project current, placed at the
  // display's origin and filling it (the editor's layout gives it its place).
  static void draw_window(ViewportToggles& toggles) {
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(1280, 720), ImGuiCond_FirstUseEver);
    ui_renderer_window(toggles, "Renderer");
  }
  void frame() {
    ui_->frame([&] { draw_window(toggles_); });
  }
  void click(float x, float y) {
    ui_->click(x, y, [&] { draw_window(toggles_); });
  }
  // The controller at the origin looking along +z, up +y, its matrix rebuilt.
  static void set_identity_placement(CameraController& c) {
    c.detached.value[0] = 1.0f;
    for (int i = 0; i < 3; ++i) {
      c.position.value[i] = 0.0f;
      c.direction.value[i] = i == 2 ? 1.0f : 0.0f;
      c.up.value[i] = i == 1 ? 1.0f : 0.0f;
    }
    fly_camera_update(&c);
  }
  static float centre_x(const ViewportImageRect& r) { return r.x + r.width * 0.5f; }
  static float centre_y(const ViewportImageRect& r) { return r.y + r.height * 0.5f; }
  // Opens a list and chooses its item `index` (the headless style has no padding,
  // so item i lies i text lines below the list's frame). A list's popup takes
  // its place below the list one frame after it opened.
  void choose(const ViewportImageRect& combo, int index) {
    click(combo.x + 5, centre_y(combo));
    frame();
    const float line = ImGui::GetTextLineHeight();
    click(combo.x + 5, combo.y + combo.height + line * (static_cast<float>(index) + 0.5f));
  }

  ViewportToggles toggles_;
  std::vector<sceneplayerfx*> players_;
  std::vector<LayerResource*> layers_;
  std::vector<std::unique_ptr<LayerResource>> owned_layers_;
};

TEST_F(RendererWindowTest, TheShownScenePlayerIsTheProjectsFirst) {
  EXPECT_EQ(viewport_scene_player(nullptr), nullptr);
  Project* project = add_project("p");
  add_node(project, "not a player");
  EXPECT_EQ(viewport_scene_player(project), nullptr);
  sceneplayerfx* first = add_player(project, "first");
  add_player(project, "second");
  ASSERT_TRUE(first);
  EXPECT_EQ(viewport_scene_player(project), first);
}

TEST_F(RendererWindowTest, APickSelectsOnlyThePickedComponentAndDropsTheProjectsRequests) {
  Project* other = add_project("other");
  seqtest::TestNode* elsewhere = add_node(other, "elsewhere");
  Project* project = add_project("p");
  seqtest::TestNode* a = add_node(project, "a");
  seqtest::TestNode* b = add_node(project, "b");
  seqtest::TestNode* c = add_node(project, "c");
  a->selected = true;
  c->selected = true;
  elsewhere->selected = true;
  const float bounds[6] = {0, 0, 0, 1, 1, 1};
  project_set_current(other);
  uiPushActiveTransformationForComponent(elsewhere, nullptr, Matrix{}, Matrix{}, bounds, 0);
  project_set_current(project);
  uiPushActiveTransformationForComponent(a, nullptr, Matrix{}, Matrix{}, bounds, 0);

  viewport_select_component(project, nullptr);
  EXPECT_TRUE(a->selected && c->selected) << "no pick changes nothing";
  viewport_select_component(project, elsewhere);
  EXPECT_TRUE(a->selected && c->selected) << "a component of another project is not picked here";
  EXPECT_EQ(ui_requests().size(), 2u);

  viewport_select_component(project, b);
  EXPECT_FALSE(a->selected);
  EXPECT_TRUE(b->selected);
  EXPECT_FALSE(c->selected);
  EXPECT_TRUE(elsewhere->selected) << "other projects keep their selection";
  ASSERT_EQ(ui_requests().size(), 1u);
  EXPECT_EQ(ui_requests()[0].project, other);
}

// The line naming the shown image buffer is cut to the window's width: a long
// layer name shows its start and the note of its whole length inside the
// window (cut at a byte count, the note lay about 1,850 pixels to the right,
// past the window's edge); a short name shows whole.
TEST_F(RendererWindowTest, TheImageBufferLineIsCutToTheWindowsWidth) {
  struct Case {
    const char* what;
    std::string name;
    float window_width;
    const char* note;  // empty: the name whole
  };
  const Case cases[] = {
      {"a short name", "a layer", 1280.0f, ""},
      {"100,000 characters", std::string(100000, 'W'), 1280.0f, "... (100,000 characters)"},
      {"100,000 characters in a narrow window", std::string(100000, 'M'), 450.0f, "... (100,000 characters)"},
  };
  Project* shown = add_project("shown");
  Texture picture;
  picture.id = 42;
  picture.width = 320;
  picture.height = 180;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayerResource* layer = add_layer(shown, c.name, &picture, false);
    std::string text;
    for (int i = 0; i < 2; ++i) {
      ui_->frame([&] {
        text = uitest::logged_text([&] {
          ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
          ImGui::SetNextWindowSize(ImVec2(c.window_width, 600), ImGuiCond_Always);
          ui_renderer_window(toggles_, "Renderer");
        });
      });
    }
    std::string line = uitest::logged_line(text, "Image Buffer:");
    ASSERT_FALSE(line.empty()) << text.substr(0, 600);
    line = line.substr(line.find("Image Buffer:"));
    layer->hidden = 1;  // the next case's layer is the one shown
    if (*c.note == '\0') {
      EXPECT_EQ(line, "Image Buffer:" + c.name);
      continue;
    }
    EXPECT_TRUE(line.ends_with(c.note)) << line;
    const ImGuiWindow* window = ImGui::FindWindowByName("Renderer");
    ASSERT_NE(window, nullptr);
    EXPECT_LE(ImGui::CalcTextSize(line.c_str()).x, window->ContentRegionRect.GetWidth()) << "the note in view";
    EXPECT_GT(ImGui::CalcTextSize(line.c_str()).x, window->ContentRegionRect.GetWidth() - 40.0f)
        << "as much of the name as the width holds";
  }
}

TEST_F(RendererWindowTest, ItsControlsReachTheScenePlayerTheOverlayAndTheComposite) {
  Project* shown = add_project("shown");
  sceneplayerfx* player = add_player(shown, "player");
  sceneplayerfx* second = add_player(shown, "second");
  ASSERT_TRUE(player && second);
  Texture hidden_picture;
  hidden_picture.id = 41;
  hidden_picture.width = 320;
  hidden_picture.height = 180;
  Texture picture = hidden_picture;
  picture.id = 42;
  add_layer(shown, "a visible", &picture, false);
  add_layer(shown, "b hidden", &hidden_picture, true);
  ASSERT_EQ(GetCurrentProject(), shown);

  frame();
  const RendererWindowRecord first = renderer_window_last();
  ASSERT_TRUE(first.drawn);
  EXPECT_EQ(first.shown_texture, 42) << "the last visible layer";
  EXPECT_FLOAT_EQ(first.image.width, 320.0f) << "not magnified";
  EXPECT_FLOAT_EQ(first.image.height, 180.0f);
  EXPECT_EQ(player->gizmos, 1) << "\"Gizmos\" starts on";
  EXPECT_EQ(second->gizmos, 0) << "only the first scene player";

  // The mouse over the picture gives the render pixel under it; off it, none.
  ui_->mouse(first.image.x + 80.25f, first.image.y + 45.5f);
  frame();
  EXPECT_EQ(player->picking_position[0], 80);
  EXPECT_EQ(player->picking_position[1], 45);
  ui_->mouse(first.image.x - 3.0f, centre_y(first.image));
  frame();
  EXPECT_EQ(player->picking_position[0], -1);
  EXPECT_EQ(player->picking_position[1], -1);

  // "Gizmos" off reaches the scene player, and on again.
  click(first.gizmos_box.x + 4, centre_y(first.gizmos_box));
  EXPECT_FALSE(toggles_.gizmos);
  EXPECT_EQ(player->gizmos, 0);
  click(first.gizmos_box.x + 4, centre_y(first.gizmos_box));
  EXPECT_EQ(player->gizmos, 1);

  // "BBox": "None" (0) then "All" (1); the overlay reads the same value.
  ASSERT_EQ(viewport_bbox_mode(), 2);
  choose(renderer_window_last().bbox_combo, 0);
  EXPECT_EQ(viewport_bbox_mode(), 0);
  choose(renderer_window_last().bbox_combo, 1);
  EXPECT_EQ(viewport_bbox_mode(), 1);

  // "Main": the fourth view, "Normals".
  ASSERT_STREQ(kViewportDebugViewNames[3], "Normals");
  choose(renderer_window_last().main_combo, 3);
  EXPECT_EQ(viewport_debug_view(), 3);

  // Ctrl + D: the controller follows its camera again.
  player->controller.detached.value[0] = 1.0f;
  ui_->modifiers(true, false);
  ImGui::GetIO().KeysDown['D'] = true;
  frame();
  ImGui::GetIO().KeysDown['D'] = false;
  ui_->modifiers(false, false);
  frame();
  EXPECT_EQ(player->controller.detached.value[0], 0.0f);
  // D without Ctrl leaves it alone.
  player->controller.detached.value[0] = 1.0f;
  ImGui::GetIO().KeysDown['D'] = true;
  frame();
  ImGui::GetIO().KeysDown['D'] = false;
  frame();
  EXPECT_EQ(player->controller.detached.value[0], 1.0f);

  // Ctrl + click on the picture asks about the clicked pixel and selects what the
  // answer to that request names; a plain click asks nothing.
  seqtest::TestNode* found = add_node(shown, "found");
  player->picked_component = found;
  const ViewportImageRect image = renderer_window_last().image;
  click(centre_x(image), centre_y(image));
  EXPECT_EQ(player->picking_request, 0u);
  ui_->modifiers(true, false);
  click(centre_x(image), centre_y(image));
  ui_->modifiers(false, false);
  const uint32_t asked = player->picking_request;
  ASSERT_NE(asked, 0u);
  frame();
  EXPECT_FALSE(found->selected) << "an answer to another request selects nothing";
  player->picked_request = asked;
  frame();
  EXPECT_TRUE(found->selected);
  EXPECT_EQ(player->picking_request, 0u) << "answered";
}

// The picking pass answers a pixel a few frames after it was asked. Three
// Ctrl+clicks in a row, each made in the frame the pointer arrived (as at a low
// frame rate, or with the timeline paused and nothing else to wait for), each
// select what lies under the pointer at that click, never what lay under an
// earlier one.
TEST_F(RendererWindowTest, CtrlClicksInARowEachSelectWhatIsUnderThePointerThen) {
  Project* shown = add_project("shown");
  sceneplayerfx* player = add_player(shown, "player");
  ASSERT_TRUE(player);
  Texture picture;
  picture.id = 42;
  picture.width = 320;
  picture.height = 180;
  add_layer(shown, "picture", &picture, false);
  // Three objects side by side in the render, one third of its width each.
  seqtest::TestNode* objects[3] = {add_node(shown, "left"), add_node(shown, "middle"), add_node(shown, "right")};
  const auto under = [&](const int32_t pixel[2]) -> EngineComponent* {
    if (pixel[0] < 0 || pixel[1] < 0 || pixel[0] >= 320 || pixel[1] >= 180) return nullptr;
    return objects[std::min(pixel[0] / 107, 2)];
  };
  // The picking pass of each frame, with the read-back three frames behind the
  // query as on the device: it asks about the pixel and request the window left
  // in the scene player and hands over the answer to the query made back then.
  struct Query {
    int32_t pixel[2];
    uint32_t request;
  };
  std::vector<Query> in_flight;
  const auto render = [&] {
    in_flight.push_back(Query{{player->picking_position[0], player->picking_position[1]}, player->picking_request});
    if (in_flight.size() <= 3) return;
    const Query answered = in_flight.front();
    in_flight.erase(in_flight.begin());
    player->picked_component = under(answered.pixel);
    player->picked_request = answered.request;
  };
  const auto loop_frame = [&] {
    render();
    frame();
  };
  loop_frame();
  const ViewportImageRect image = renderer_window_last().image;
  ASSERT_FALSE(image.empty());
  const auto at = [&](int k) {
    return ImVec2(image.x + image.width * (static_cast<float>(k) + 0.5f) / 3.0f, centre_y(image));
  };
  for (int k = 0; k < 6; ++k) loop_frame();  // resting over the picture's left edge
  ui_->mouse(image.x + 2.0f, centre_y(image));
  for (int k = 0; k < 6; ++k) loop_frame();

  for (int k : {1, 2, 0}) {
    SCOPED_TRACE(objects[k]->name);
    // Pressed in the frame the pointer arrived, released in the next.
    ui_->modifiers(true, false);
    ui_->mouse(at(k).x, at(k).y);
    ui_->button(0, true);
    loop_frame();
    ui_->button(0, false);
    loop_frame();
    ui_->modifiers(false, false);
    for (int wait = 0; wait < 6; ++wait) loop_frame();
    for (int other = 0; other < 3; ++other) {
      EXPECT_EQ(objects[other]->selected, other == k) << objects[other]->name;
    }
  }
}

// The arrow keys move the shown project's fly camera every frame they are held
// (without the shell's count of the time down, by the frame's time step: a
// step at 60 frames a second), with or without the window in focus; Ctrl
// holds them back. "Zoom" changes the
// picture's texture coordinates only, never where the picture lies.
TEST_F(RendererWindowTest, ArrowKeysFlyTheShownCameraAndZoomChangesOnlyThePicture) {
  Project* shown = add_project("shown");
  sceneplayerfx* player = add_player(shown, "player");
  ASSERT_TRUE(player);
  Texture picture;
  picture.id = 42;
  picture.width = 320;
  picture.height = 180;
  add_layer(shown, "visible", &picture, false);
  CameraController& controller = player->controller;
  controller.sensitivity.value[0] = 2.0f;
  set_identity_placement(controller);
  shown->fly_camera = &controller;

  constexpr int kUp = 265, kRight = 262;
  ImGui::GetIO().KeysDown[kUp] = true;
  frame();
  EXPECT_FLOAT_EQ(controller.position.value[2], 2.0f) << "one step forward times the sensitivity";
  ui_->modifiers(false, true);
  frame();
  EXPECT_FLOAT_EQ(controller.position.value[2], 12.0f) << "Shift: five times";
  ui_->modifiers(true, false);
  frame();
  EXPECT_FLOAT_EQ(controller.position.value[2], 12.0f) << "Ctrl holds the keys back";
  ui_->modifiers(false, false);
  ImGui::GetIO().KeysDown[kUp] = false;
  ImGui::GetIO().KeysDown[kRight] = true;
  frame();
  ImGui::GetIO().KeysDown[kRight] = false;
  EXPECT_FLOAT_EQ(controller.position.value[0], 2.0f);
  EXPECT_GT(controller.detached.value[0], 0.5f) << "moving detaches the camera";

  const RendererWindowRecord plain = renderer_window_last();
  EXPECT_EQ(plain.uv_min[1], 1.0f);
  click(plain.zoom_box.x + 4, centre_y(plain.zoom_box));
  EXPECT_TRUE(toggles_.zoom);
  frame();
  const RendererWindowRecord zoomed = renderer_window_last();
  EXPECT_EQ(zoomed.uv_min[0], 0.25f);
  EXPECT_EQ(zoomed.uv_max[0], 0.75f);
  EXPECT_FLOAT_EQ(zoomed.image.x, plain.image.x);
  EXPECT_FLOAT_EQ(zoomed.image.width, plain.image.width);
  ui_->mouse(zoomed.image.x + 80.25f, zoomed.image.y + 45.5f);
  frame();
  EXPECT_EQ(player->picking_position[0], 80) << "the cursor maps to the unzoomed picture";
  EXPECT_EQ(player->picking_position[1], 45);
  shown->fly_camera = nullptr;
}

// The camera flies by the time each arrow was down in the frame, as the
// shell's input queue counts it: not in a frame where the UI library still sees
// a released key down (its repeats are worked off a frame each), and also in a
// frame whose press the UI library is handed only later.
TEST_F(RendererWindowTest, ArrowsFlyTheCameraByTheTimeTheyWereDown) {
  Project* shown = add_project("shown");
  sceneplayerfx* player = add_player(shown, "player");
  ASSERT_TRUE(player);
  CameraController& controller = player->controller;
  shown->fly_camera = &controller;
  constexpr int kRight = 262;
  static double right_held = 0.0;
  viewport_key_hooks().held_seconds = [](int key) { return key == kRight ? right_held : 0.0; };
  struct Frame {
    bool ui_down, shift;
    double held;
    float moved;  // along x, at sensitivity 1
  };
  struct Case {
    const char* what;
    std::vector<Frame> frames;
  };
  const Case cases[] = {
      {"held 2 s at a frame a second, then its repeats worked off",
       {{true, false, 0.7, 42.0f},
        {true, false, 1.0, 60.0f},
        {true, false, 0.3, 18.0f},
        {true, false, 0.0, 0.0f},
        {true, false, 0.0, 0.0f},
        {false, false, 0.0, 0.0f}}},
      {"a tap between two frames", {{true, false, 0.1, 6.0f}, {false, false, 0.0, 0.0f}}},
      {"with Shift", {{true, true, 0.5, 150.0f}}},
      {"down before the UI library is handed its press", {{false, false, 0.4, 24.0f}, {true, false, 0.2, 12.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controller.sensitivity.value[0] = 1.0f;
    set_identity_placement(controller);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      const Frame& f = c.frames[i];
      const float before = controller.position.value[0];
      ImGui::GetIO().KeysDown[kRight] = f.ui_down;
      ui_->modifiers(false, f.shift);
      right_held = f.held;
      frame();
      EXPECT_NEAR(controller.position.value[0] - before, f.moved, 1e-3f);
    }
  }
  ImGui::GetIO().KeysDown[kRight] = false;
  ui_->modifiers(false, false);
  viewport_key_hooks().held_seconds = nullptr;
  shown->fly_camera = nullptr;
}

TEST_F(RendererWindowTest, ACtrlArrowChordWhoseCtrlIsLetGoFirstLeavesTheCameraAttached) {
  Project* shown = add_project("shown");
  sceneplayerfx* player = add_player(shown, "player");
  ASSERT_TRUE(player);
  CameraController& controller = player->controller;
  set_identity_placement(controller);
  controller.detached.value[0] = 0.0f;
  shown->fly_camera = &controller;

  // Ctrl down, Right down, Ctrl up, frames with Right still held, Right up.
  constexpr int kRight = 262;
  ui_->modifiers(true, false);
  frame();
  ImGui::GetIO().KeysDown[kRight] = true;
  frame();
  ui_->modifiers(false, false);
  for (int i = 0; i < 3; ++i) frame();
  ImGui::GetIO().KeysDown[kRight] = false;
  frame();
  EXPECT_FLOAT_EQ(controller.position.value[0], 0.0f);
  EXPECT_LT(controller.detached.value[0], 0.5f) << "the chord detached the camera";

  // Right pressed on its own afterwards flies as ever.
  ImGui::GetIO().KeysDown[kRight] = true;
  frame();
  ImGui::GetIO().KeysDown[kRight] = false;
  frame();
  EXPECT_GT(controller.position.value[0], 0.0f);
  EXPECT_GT(controller.detached.value[0], 0.5f);
  shown->fly_camera = nullptr;
}

TEST_F(RendererWindowTest, WithoutAPictureOrWithTheWindowClosedNothingIsPicked) {
  Project* shown = add_project("shown");
  sceneplayerfx* player = add_player(shown, "player");
  ASSERT_TRUE(player);
  Texture hidden_picture;
  hidden_picture.id = 41;
  hidden_picture.width = 320;
  hidden_picture.height = 180;
  add_layer(shown, "only hidden", &hidden_picture, true);
  player->picking_position[0] = player->picking_position[1] = 5;

  ui_->mouse(640, 360);
  frame();
  EXPECT_EQ(renderer_window_last().shown_texture, 0);
  EXPECT_TRUE(renderer_window_last().image.empty());
  EXPECT_EQ(player->picking_position[0], -1);
  EXPECT_EQ(player->gizmos, 1) << "the gizmo switch does not need a picture";

  Texture picture = hidden_picture;
  picture.id = 42;
  add_layer(shown, "visible", &picture, false);
  renderer_window_visible() = false;
  toggles_.gizmos = false;
  frame();
  EXPECT_FALSE(renderer_window_last().drawn);
  EXPECT_EQ(player->picking_position[0], -1);
  EXPECT_EQ(player->gizmos, 0) << "a closed window still hands over its switch";
}

// What the window handed to the shell's mouse callbacks.
struct MouseCall {
  int code;   // -1 for a move
  int state;  // -1 for a move
  float x, y;
  bool operator==(const MouseCall& o) const { return code == o.code && state == o.state && x == o.x && y == o.y; }
};
std::vector<MouseCall>& mouse_calls() {
  static std::vector<MouseCall> calls;
  return calls;
}
void record_button(int code, int state, int x, int y) {
  mouse_calls().push_back({code, state, static_cast<float>(x), static_cast<float>(y)});
}
void record_motion(float x, float y) { mouse_calls().push_back({-1, -1, x, y}); }

// The picture lies under the window, so the window's own button events never
// reach the shell while the UI has the mouse: a press on the picture, the moves
// while its button is held (also off the picture) and the release are handed to
// the shell's callbacks, which steer the fly camera.
// Dear ImGui rounds the mouse position down to whole pixels when a frame starts,
// so the shell sees whole-pixel positions even for the moves (the test's points
// sit on pixel centres to show it).
TEST_F(RendererWindowTest, DragsOnThePictureReachTheShellsMouseCallbacks) {
  Project* shown = add_project("shown");
  ASSERT_TRUE(add_player(shown, "player"));
  Texture picture;
  picture.id = 42;
  picture.width = 320;
  picture.height = 180;
  add_layer(shown, "visible", &picture, false);
  mouse_calls().clear();
  viewport_mouse_hooks() = {record_button, record_motion};

  frame();
  const ViewportImageRect image = renderer_window_last().image;
  ASSERT_FALSE(image.empty());
  const float cx = std::floor(centre_x(image)) + 0.5f;
  const float cy = std::floor(centre_y(image)) + 0.5f;
  const float off_x = image.x + image.width + 40.0f;  // the bar right of the picture
  ASSERT_LT(off_x, 1200.0f);

  // Left drag: up and left, on off the picture, then released there.
  ui_->mouse(cx, cy);
  ui_->button(0, true);
  frame();
  ui_->mouse(cx - 10, cy - 20);
  frame();
  frame();  // no move: nothing handed
  ui_->mouse(off_x, cy);
  frame();
  ui_->button(0, false);
  frame();
  // Right drag down by 7 pixels.
  ui_->mouse(cx, cy);
  ui_->button(1, true);
  frame();
  ui_->mouse(cx, cy + 7);
  frame();
  ui_->button(1, false);
  frame();
  const std::vector<MouseCall> expected = {
      {0, 4, std::floor(cx), std::floor(cy)},
      {-1, -1, std::floor(cx - 10), std::floor(cy - 20)},
      {-1, -1, std::floor(off_x), std::floor(cy)},
      {0, 3, std::floor(off_x), std::floor(cy)},
      {2, 4, std::floor(cx), std::floor(cy)},
      {-1, -1, std::floor(cx), std::floor(cy + 7)},
      {2, 3, std::floor(cx), std::floor(cy + 7)},
  };
  EXPECT_EQ(mouse_calls(), expected);

  // Presses beside the picture and moves without a press hand nothing over.
  mouse_calls().clear();
  ui_->mouse(off_x, cy);
  ui_->button(0, true);
  frame();
  ui_->mouse(cx, cy);
  frame();
  ui_->button(0, false);
  frame();
  ui_->mouse(cx + 5, cy + 5);
  frame();
  EXPECT_TRUE(mouse_calls().empty());

  // A drag whose window closes ends with a release where it was last.
  ui_->button(0, true);
  frame();
  renderer_window_visible() = false;
  ui_->mouse(cx + 9, cy);
  frame();
  const std::vector<MouseCall> closed = {
      {0, 4, std::floor(cx + 5), std::floor(cy + 5)}, {-1, -1, std::floor(cx + 9), std::floor(cy)}, {0, 3, std::floor(cx + 9), std::floor(cy)}};
  EXPECT_EQ(mouse_calls(), closed);
  ui_->button(0, false);
}

}  // namespace
