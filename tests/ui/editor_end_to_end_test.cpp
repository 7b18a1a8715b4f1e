// The real program in editor mode ("-ui") over a copy of the bundled "opening"
// project, on an X server of its own (Xvfb) so no other test's window shares the
// screen: once the log says the first editor frame was built, screenshots of the
// whole screen (ImageMagick's import) are taken until the editor's layout shows,
// and compared by regions (the main menu bar, the windows where the first-use
// layout puts them, the free area). A second run ends with SIGINT, as a user's
// interrupt would, and must exit with status 0 after saving the project's graph,
// resources and editor state.
//
// Needs Xvfb and ImageMagick (scripts/setup.sh installs them); skipped without.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/graph_file.h"
#include "engine/graph/node_types.h"
#include "engine/graph/project.h"
#include "fx/geometry/geometry_nodes.h"
#include "fx/instancing/instancing_nodes.h"
#include "fx/modifiers/modifiers_nodes.h"
#include "fx/particles/particles_nodes.h"
#include "fx/raytracing/raytracing_nodes.h"
#include "fx/scene/lit_scene_env.h"
#include "fx/scene/scene_nodes.h"
#include "fx/texture/texture_nodes.h"
#include "fx/values/values_nodes.h"
#include "support/editor_screen.h"
#include "support/gltf_test_support.h"
#include "support/program_under_x.h"
#include "support/project_test_util.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "support/x11_close.h"
#include "support/x11_session.h"
#include "system/data.h"
#include "system/process_state.h"
#include "ui/transform_gizmo.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using editorscreen::Box;
using x11session::kScreenHeight;
using x11session::kScreenWidth;
using x11session::on_path;
using x11session::OwnXServer;
using x11session::Picture;
using x11session::read_ppm;
using x11session::running;
using x11session::spawn;
using x11session::wait_exit;

// The editor's first-use layout on the test's screen.
const editorscreen::Screen& screen() {
  static const editorscreen::Screen s(kScreenWidth, kScreenHeight);
  return s;
}

class EditorEndToEnd : public x11session::ProgramUnderX {
 protected:
  bool screenshot(const OwnXServer& x, const fs::path& ppm) { return x11session::screenshot(x.display(), ppm); }
};

bool grey(const Picture::Mean& m, double tolerance) {
  return std::abs(m.r - m.g) <= tolerance && std::abs(m.g - m.b) <= tolerance;
}

// What the first-use layout promises, region by region; empty when it holds.
std::string layout_differences(const Picture& p) {
  std::string why;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) why += what + "\n";
  };
  // The main menu bar: one grey strip over the whole width at the top.
  const Picture::Mean menu = p.mean(200, 2, 1600, 15);
  check(grey(menu, 6) && menu.r > 20 && menu.r < 70, "menu bar");
  // Every window of the first-use layout shows its title bar where the layout
  // puts it (dark or the active blue, never the bluish clear colour): the
  // windows tile the screen, so nothing is in front of another.
  for (const EditorWindowPlace& place : screen().places()) {
    if (!place.shown_at_start) continue;
    const Box t = screen().title_bar(place.title);
    const Picture::Mean m = p.mean(t.right() - 70, t.y + 4, 40, 10);
    check(m.r < 60 && !(m.b > m.r + 20 && m.g > m.r + 10 && m.r > 80), std::string(place.title) + " title");
  }
  // The Renderer's opaque background beside its letterboxed picture.
  const Box renderer = screen().window(kWindowRenderer);
  const Box picture = screen().picture();
  const Picture::Mean bar = p.mean(renderer.x + 20, picture.y + 20, picture.x - renderer.x - 40, picture.h - 40);
  check(grey(bar, 4) && bar.r < 30, "Renderer background beside the picture");
  // The "Deferred" previews in a column: the decoded normals of the scene (mostly
  // facing up, so green) and the depth below them.
  const Picture::Mean normals = p.mean(20, 175, 150, 80);
  check(normals.g > normals.r + 60 && normals.g > normals.b + 60, "Normal preview (decoded normals)");
  check(p.mean(20, 275, 150, 30).r > 100, "Depth preview");
  return why;
}

TEST_F(EditorEndToEnd, TheEditorShowsItsMenuAndWindowsWhereTheLayoutPutsThem) {
  OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  // The windows settle within a few frames: take pictures until the layout shows.
  const fs::path ppm = dir_.path() / "editor.ppm";
  std::string why = "no screenshot";
  Picture picture;
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end && !why.empty()) {
    ASSERT_TRUE(running(pid_)) << log();
    if (screenshot(x, ppm) && read_ppm(ppm, &picture)) {
      why = picture.width == kScreenWidth && picture.height == kScreenHeight ? layout_differences(picture)
                                                                             : "screen size";
    }
    if (!why.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Kept for a person to look at.
  std::error_code ec;
  fs::copy_file(ppm, testenv::binary_dir() / "testrun" / "editor_end_to_end.ppm", fs::copy_options::overwrite_existing,
                ec);
  EXPECT_EQ(why, "") << log();
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

// SIGINT, as a closed window would: the exit save runs and the process ends with status 0.
TEST_F(EditorEndToEnd, AnInterruptedEditorSavesTheProjectAndExitsCleanly) {
  const fs::path graph = assets_ / "projects/opening/graph.json";
  const json original = json::parse(testenv::read_text_file(graph));
  OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  // Marks the files so that the exit save shows even when it writes the same bytes.
  testenv::write_text_file(graph, "{\"components\": []}");
  testenv::write_text_file(assets_ / "projects/opening/resources.json", "null");
  ::kill(pid_, SIGINT);
  const int status = wait_exit(pid_, std::chrono::seconds(120));
  pid_ = -1;
  EXPECT_EQ(status, 0) << log();
  const json saved = json::parse(testenv::read_text_file(graph));
  ASSERT_EQ(saved["components"].size(), original["components"].size());
  for (size_t i = 0; i < saved["components"].size(); ++i) {
    EXPECT_EQ(saved["components"][i]["uuid"], original["components"][i]["uuid"]) << i;
    EXPECT_EQ(saved["components"][i]["type"], original["components"][i]["type"]) << i;
    EXPECT_EQ(saved["components"][i]["name"], original["components"][i]["name"]) << i;
  }
  EXPECT_NE(testenv::read_text_file(assets_ / "projects/opening/resources.json"), "null");
  const json state = json::parse(testenv::read_text_file(assets_ / "projects/opening/ui_state.json"));
  EXPECT_TRUE(state.contains("windows") && state.contains("rendering") && state.contains("opengl"));
  EXPECT_NE(log().find("Save Graph Status:opening\\n"), std::string::npos);
}

// The centre of the pixels inside the rectangle whose colour passes the test;
// false when there are none.
template <class Test>
bool find_pixels(const Picture& p, int x0, int y0, int x1, int y1, Test test, int* x = nullptr, int* y = nullptr) {
  double sx = 0, sy = 0;
  int n = 0;
  for (int yy = std::max(0, y0); yy <= std::min(p.height - 1, y1); ++yy) {
    for (int xx = std::max(0, x0); xx <= std::min(p.width - 1, x1); ++xx) {
      const unsigned char* c = &p.rgb[(static_cast<size_t>(yy) * p.width + xx) * 3];
      if (test(c[0], c[1], c[2])) {
        sx += xx;
        sy += yy;
        ++n;
      }
    }
  }
  if (n == 0) return false;
  if (x) *x = static_cast<int>(std::lround(sx / n));
  if (y) *y = static_cast<int>(std::lround(sy / n));
  return true;
}

Picture::Mean mean_of(const Picture& p, const Box& b) { return p.mean(b.x, b.y, b.w, b.h); }
// A part of the Renderer's picture, away from its edges.
Box scene_box() {
  const Box pic = screen().picture();
  return Box{pic.x + pic.w / 4, pic.y + pic.h / 6, pic.w / 2, pic.h / 2};
}

// Pin colours: unconnected light grey (not the white of text), connected green,
// incompatible with a dragged link red, under the mouse the hover blue.
bool pin_grey(int r, int g, int b) { return std::abs(r - g) <= 6 && std::abs(g - b) <= 6 && r >= 200 && r <= 240; }
bool pin_green(int r, int g, int b) { return g > 150 && r < 120 && b < 120; }
bool pin_red(int r, int g, int b) { return r > 150 && g < 60 && b < 60; }
bool pin_blue(int r, int g, int b) { return b > 150 && b > r + 60; }
// The toolbox row of a node type in the program: the types with a factory, by
// category, then in table order (the program registers every family).
int toolbox_row(std::string_view type_key) {
  register_scene_nodes();
  register_modifiers_nodes();
  register_instancing_nodes();
  register_particles_nodes();
  register_geometry_nodes();
  register_texture_nodes();
  register_raytracing_nodes();
  register_values_nodes();
  const int32_t target = node_type_find(type_key);
  int row = -1;
  int k = 0;
  for (int32_t category = 0; category < 10 && row < 0; ++category) {
    for (int32_t type = 0; type < kNodeTypeInvalid && row < 0; ++type) {
      const NodeTypeEntry* entry = node_type_entry(type);
      if (!entry || entry->category != category || !node_type_factory(type)) continue;
      if (type == target) row = k;
      ++k;
    }
  }
  node_types_test_clear();  // the count only: no class stays registered in this process
  return row;
}

// A category-1 title bar (brown) over the canvas.
bool title_brown(int r, int g, int b) { return r > 80 && r > g + 8 && g > b + 8; }

// A person's session in the node editor: a vertex modifier from the toolbox,
// moved aside by its title bar, a primitive renderer from the toolbox, a link
// dragged from the modifier's "vm" output to the primitive's "vm" input, then the
// window closed. The saved graph holds both nodes and the link. Every step waits
// for the picture to show that the editor took it (frames are slow on the
// software driver).
TEST_F(EditorEndToEnd, ANodeGraphBuiltWithTheMouseIsSavedWhenTheWindowCloses) {
  const fs::path graph = assets_ / "projects/opening/graph.json";
  // The opening's nodes moved 1000 down, out of the way: a new node takes the
  // spot 400 right of and 200 below the canvas corner only while it is free.
  json opening = json::parse(testenv::read_text_file(graph));
  for (json& c : opening["components"]) {
    c["visual"]["position"]["y"] = c["visual"]["position"]["y"].get<double>() + 1000.0;
  }
  testenv::write_text_file(graph, opening.dump(1));
  const size_t components_before = opening["components"].size();
  OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  const auto xdotool = [&](const std::vector<std::string>& args) { return x11session::xdotool(x.display(), args); };
  const auto str = [](int v) { return std::to_string(v); };
  const fs::path ppm = dir_.path() / "graph.ppm";
  // Takes pictures until the condition holds on one (false after the time limit).
  keep_as_ = "editor_node_graph";
  const auto wait_for = [&](const std::function<bool(const Picture&)>& condition) {
    return wait_for_screen(x, condition, std::chrono::seconds(240));
  };
  // Waits until the timeline's "Current Frame" text or the Renderer's picture
  // changed twice: a whole frame ran after the input sent before (a release and a
  // following press never fall into one frame, where they would read as a button
  // held down).
  const auto wait_frames = [&]() {
    const auto differs = [](const Picture::Mean& a, const Picture::Mean& b) {
      return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 0.05;
    };
    for (int change = 0; change < 2; ++change) {
      Picture before;
      if (!screenshot(x, ppm) || !read_ppm(ppm, &before)) return false;
      const Picture::Mean frame_text = mean_of(before, screen().sequencer_frame_text());
      const Picture::Mean scene = mean_of(before, scene_box());
      if (!wait_for([&](const Picture& p) {
            return differs(mean_of(p, screen().sequencer_frame_text()), frame_text) ||
                   differs(mean_of(p, scene_box()), scene);
          })) {
        return false;
      }
    }
    return true;
  };
  // The layout: the node canvas's corner (cx, cy) below the node editor's
  // buttons; the toolbox beside it, its buttons one per line, 23 pixels apart. A
  // new node appears 400 right of and 200 below the view's corner, the canvas
  // panning up just enough to show it whole (the canvas is not as tall as that
  // at this size), so where it shows is measured: its title bar's top in the
  // column 20 right of its left edge. Its first input row is 52 below its top,
  // rows 14 apart.
  const int cx = screen().canvas().x, cy = screen().canvas().y;
  const int canvas_bottom = screen().canvas().bottom();
  const auto title_in_column = [&](const Picture& p) {
    for (int y = cy; y < canvas_bottom; ++y) {
      const unsigned char* c = p.at(cx + 420, y);
      if (title_brown(c[0], c[1], c[2])) return y - 1;
    }
    return -1;
  };
  const auto title_at = [&](int x0, int top) {
    return [x0, top](const Picture& p) { return find_pixels(p, x0 + 12, top + 3, x0 + 90, top + 9, title_brown); };
  };
  const int modifier_row = toolbox_row("VertexModifierNoise");
  const int primitive_row = toolbox_row("Primitive");
  ASSERT_GE(modifier_row, 0);
  ASSERT_GE(primitive_row, 0);
  const Box toolbox = screen().window(kWindowToolbox);
  const auto button_y = [&](int row) { return str(screen().toolbox_button(row).y + 10); };
  const std::string button_x = str(toolbox.x + 40);
  ASSERT_TRUE(wait_for([&](const Picture& p) { return p.mean(toolbox.x + 20, toolbox.y + 30, 20, 12).r > 50; }))
      << "no toolbox";
  // Sends the input, then waits for its sign, which must not show before (the
  // opening's own nodes have brown title bars and grey pins too).
  const auto step = [&](const std::vector<std::string>& input, const std::function<bool(const Picture&)>& sign) {
    return act_and_wait_for(x, [&] { return xdotool(input); }, sign, std::chrono::seconds(240));
  };
  const auto node_shown = [&](const Picture& p) { return title_in_column(p) >= 0; };
  ASSERT_EQ(step({"mousemove", button_x, button_y(modifier_row), "sleep", "0.2", "click", "1"}, node_shown), "")
      << "no vertex modifier node";
  const int modifier_top = title_in_column(screen_);
  // The modifier's "vm" output (its second row, at its right edge) once it was
  // moved 350 to the left, its top `top`.
  const auto vm_output_below = [&](int top) {
    return [&, top](const Picture& p, int* px, int* py) {
      return find_pixels(p, cx + 122, top + 61, cx + 332, top + 71, pin_grey, px, py);
    };
  };
  // Its title bar dragged 350 to the left: pressed (the node is selected: green
  // outline), moved (its place is left empty, its output shows where it went),
  // released.
  ASSERT_EQ(step({"mousemove", str(cx + 432), str(modifier_top + 6), "sleep", "0.2", "mousedown", "1"},
                 [&](const Picture& p) {
                   return find_pixels(p, cx + 398, modifier_top + 15, cx + 402, modifier_top + 40, pin_green);
                 }),
            "")
      << "the node was not picked up";
  ASSERT_EQ(step({"mousemove", str(cx + 257), str(modifier_top + 6), "sleep", "0.2", "mousemove", str(cx + 82),
                  str(modifier_top + 6)},
                 [&](const Picture& p) {
                   return !title_at(cx + 400, modifier_top)(p) && vm_output_below(modifier_top)(p, nullptr, nullptr);
                 }),
            "")
      << "the node did not move";
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  ASSERT_TRUE(wait_frames()) << "the picture stands still";
  ASSERT_EQ(step({"mousemove", button_x, button_y(primitive_row), "sleep", "0.2", "click", "1"}, node_shown), "")
      << "no primitive node";
  keep("editor_node_graph_before_link.ppm");
  // The primitive's top; the modifier, 200 below the first view's corner, lies
  // as far above the primitive as the first pan moved the view.
  const int primitive_top = title_in_column(screen_);
  const int moved_top = primitive_top - (cy + 200 - modifier_top);
  // The primitive's "vm" input (its third input).
  const auto vm_input = [&](const Picture& p, int* px, int* py) {
    return find_pixels(p, cx + 394, primitive_top + 75, cx + 406, primitive_top + 85, pin_grey, px, py);
  };
  int out_x = 0, out_y = 0, in_x = 0, in_y = 0;
  ASSERT_TRUE(vm_output_below(moved_top)(screen_, &out_x, &out_y)) << "no \"vm\" output";
  ASSERT_TRUE(vm_input(screen_, &in_x, &in_y)) << "no \"vm\" input";
  // The link: pressed on the output (the primitive's other inputs turn red),
  // moved onto the input (it shows hovered), released.
  ASSERT_EQ(step({"mousemove", str(out_x), str(out_y), "sleep", "0.2", "mousedown", "1"},
                 [&](const Picture& p) {
                   return find_pixels(p, cx + 394, primitive_top + 47, cx + 406, primitive_top + 57, pin_red);
                 }),
            "")
      << "no link drag";
  ASSERT_EQ(
      step({"mousemove", str((out_x + in_x) / 2), str(in_y), "sleep", "0.2", "mousemove", str(in_x), str(in_y)},
           [&](const Picture& p) { return find_pixels(p, in_x - 6, in_y - 6, in_x + 6, in_y + 6, pin_blue); }),
      "")
      << "the input is not under the dragged link";
  // Released there; once a frame showed the drag over (no red pins) the mouse
  // leaves the pin, which then shows whether it is connected.
  ASSERT_EQ(step({"mouseup", "1"},
                 [&](const Picture& p) {
                   return find_pixels(p, cx + 394, primitive_top + 47, cx + 406, primitive_top + 57, pin_grey);
                 }),
            "")
      << "the link drag did not end";
  // Away from the pins, over the toolbox.
  ASSERT_EQ(step({"mousemove", str(toolbox.cx()), str(toolbox.bottom() - 20)},
                 [&](const Picture& p) { return find_pixels(p, in_x - 6, in_y - 6, in_x + 6, in_y + 6, pin_green); }),
            "")
      << "the link was not made";
  keep("editor_node_graph_linked.ppm");

  ASSERT_TRUE(testenv::x11_send_close_request(x.display().c_str(), "Rendering Window", pid_)) << "no window to close";
  const int status = wait_exit(pid_, std::chrono::seconds(240));
  pid_ = -1;
  EXPECT_EQ(status, 0) << log();
  const json saved = json::parse(testenv::read_text_file(graph));
  ASSERT_EQ(saved["components"].size(), components_before + 2) << log();
  const json* primitive = nullptr;
  const json* modifier = nullptr;
  for (const json& c : saved["components"]) {
    if (c["type"] == "Primitive" && c["name"] == "Renderer: Primitive") primitive = &c;
    if (c["type"] == "VertexModifierNoise" && c["name"] == "Vertex Modifier: Noise") modifier = &c;
  }
  ASSERT_NE(primitive, nullptr) << saved.dump(1);
  ASSERT_NE(modifier, nullptr) << saved.dump(1);
  json modifier_vm;
  for (const json& output : (*modifier)["outputs"]) {
    if (modifier_vm.is_null()) modifier_vm = output["id"];
  }
  bool linked = false;
  for (const json& input : (*primitive)["inputs"]) {
    if (input["name"] == "vm" && input.contains("outputs")) {
      for (const json& id : input["outputs"]) linked = linked || id == modifier_vm;
    }
  }
  EXPECT_TRUE(linked) << primitive->dump(1);
  EXPECT_LT((*modifier)["visual"]["position"]["x"].get<double>(), 100.0) << "moved 350 to the left of 400";
}

// Real X input (xdotool) on the editor: a node is selected by a click on its
// title bar in the node editor, its "intensity" slider dragged in the
// configuration editor, keyed with "K", its colour dragged; the timeline's "Save"
// and the exit save then hold the changes.
class EditorInputEndToEnd : public EditorEndToEnd {
 protected:
  void SetUp() override {
    EditorEndToEnd::SetUp();
    keep_as_ = "editor_input";
  }
  void xdotool(const OwnXServer& x, const std::vector<std::string>& args) {
    ASSERT_TRUE(x11session::xdotool(x.display(), args)) << args.front();
  }
  // Moves there and presses or releases the left button; each step is held
  // until the editor drew it in frames of its own (frames are slow on the
  // software driver, more so while other tests run: a press and a release that
  // fell into one frame would be no click at all).
  void pointer(const OwnXServer& x, int px, int py, const char* action) {
    xdotool(x, {"mousemove", std::to_string(px), std::to_string(py)});
    frames_pass(x);
    if (action) {
      xdotool(x, {action, "1"});
      frames_pass(x);
    }
  }
  // Waits until the timeline's "Current Frame" text or the Renderer's picture
  // changed twice: a whole frame ran after the input sent before.
  void frames_pass(const OwnXServer& x) {
    const auto differs = [](const Picture::Mean& a, const Picture::Mean& b) {
      return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 0.05;
    };
    for (int change = 0; change < 2; ++change) {
      Picture::Mean frame_text, scene;
      ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
        frame_text = mean_of(p, screen().sequencer_frame_text());
        scene = mean_of(p, scene_box());
        return true;
      }));
      ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
        return differs(mean_of(p, screen().sequencer_frame_text()), frame_text) ||
               differs(mean_of(p, scene_box()), scene);
      })) << "the picture stands still";
    }
  }
  void click(const OwnXServer& x, int px, int py) {
    pointer(x, px, py, "mousedown");
    pointer(x, px, py, "mouseup");
  }
};

TEST_F(EditorInputEndToEnd, ANodeEditedKeyedAndSavedThroughRealInput) {
  const fs::path project = assets_ / "projects/opening";
  OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_editor(x)) << log();
  // A fresh canvas is not panned: "Key Spot"'s title bar is at its stored grid
  // position from the canvas corner, tinted with the light category's hue.
  int title_x = 0, title_y = 0;
  {
    const json stored = json::parse(testenv::read_text_file(project / "graph.json"));
    for (const json& c : stored["components"]) {
      if (c["name"] != "Key Spot") continue;
      title_x = screen().canvas().x + static_cast<int>(c["visual"]["position"]["x"].get<double>());
      title_y = screen().canvas().y + static_cast<int>(c["visual"]["position"]["y"].get<double>());
    }
  }
  ASSERT_GT(title_x, 0) << "no Key Spot in the project";
  const auto key_spot_title = [&](const Picture& p) {
    const Picture::Mean m = p.mean(title_x + 12, title_y + 3, 40, 8);
    return m.b > m.g + 30 && m.r > m.g + 5;
  };
  ASSERT_TRUE(wait_for_screen(x, key_spot_title)) << "Key Spot is not on the canvas";
  click(x, title_x + 32, title_y + 7);
  // Selected: the node's green outline along the top of its title bar, and the
  // configuration editor lists it under its root header, tinted with the same
  // hue. (Points of the configuration editor are offsets from its corner.)
  const auto at = [](int dx, int dy) { return screen().configuration(dx, dy); };
  ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
    const Picture::Mean m = mean_of(p, at(120, 77).resized(200, 12));
    return find_pixels(p, title_x + 12, title_y - 2, title_x + 52, title_y + 1, pin_green) && m.b > m.g + 30;
  })) << "Key Spot is not selected";
  // "intensity" (0..1000, 900 now): drag its slider to the left.
  pointer(x, at(260, 267).x, at(260, 267).y, "mousedown");
  pointer(x, at(220, 267).x, at(220, 267).y, nullptr);
  pointer(x, at(140, 267).x, at(140, 267).y, nullptr);
  pointer(x, at(140, 267).x, at(140, 267).y, "mouseup");
  // "K" keys it at the current frame: the button's letter turns from white to the
  // keyed colours (orange on the key's frame, green once the timeline moved on).
  Picture::Mean k_before;
  ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
    k_before = mean_of(p, at(60, 261).resized(8, 12));
    return true;
  }));
  click(x, at(64, 267).x, at(64, 267).y);
  // Away from the button, whose hovered colour would pass for the change.
  pointer(x, at(220, 580).x, at(220, 580).y, nullptr);
  ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
    const Picture::Mean m = mean_of(p, at(60, 261).resized(8, 12));
    return std::abs(m.b - k_before.b) > 12;
  })) << "the key button did not change colour";
  // "color": drag its red component down from 1.0.
  pointer(x, at(110, 243).x, at(110, 243).y, "mousedown");
  pointer(x, at(90, 243).x, at(90, 243).y, nullptr);
  pointer(x, at(80, 243).x, at(80, 243).y, nullptr);
  pointer(x, at(80, 243).x, at(80, 243).y, "mouseup");
  // The timeline's "Save" writes "sequencer.json".
  const std::string before = testenv::read_text_file(project / "sequencer.json");
  click(x, screen().sequencer_save().cx(), screen().sequencer_save().cy());
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end && testenv::read_text_file(project / "sequencer.json") == before) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ::kill(pid_, SIGINT);
  ASSERT_EQ(wait_exit(pid_, std::chrono::seconds(120)), 0) << log();
  pid_ = -1;

  const json graph = json::parse(testenv::read_text_file(project / "graph.json"));
  const json* light = nullptr;
  for (const json& c : graph["components"]) {
    if (c["name"] == "Key Spot") light = &c;
  }
  ASSERT_NE(light, nullptr);
  const json* intensity = nullptr;
  const json* color = nullptr;
  for (const json& v : (*light)["variables"]["variables"]) {
    if (v["name"] == "intensity") intensity = &v;
    if (v["name"] == "color") color = &v;
  }
  ASSERT_TRUE(intensity && color);
  const double value = (*intensity)["value"]["v"].get<double>();
  EXPECT_GT(value, 0.0);
  EXPECT_LT(value, 890.0) << "the drag moved the slider left";
  EXPECT_LT((*color)["value"]["r"].get<double>(), 0.99);
  EXPECT_NEAR((*color)["value"]["g"].get<double>(), 0.92, 1e-6);
  ASSERT_TRUE(intensity->contains("uuid")) << "keying gave the parameter its id";
  const uint64_t uuid = (*intensity)["uuid"].get<uint64_t>();

  const json timeline = json::parse(testenv::read_text_file(project / "sequencer.json"));
  bool keyed = false;
  for (const json& c : timeline["components"]) {
    if (!c.contains("cvars") || c["uuid"] != (*light)["uuid"]) continue;
    for (const json& cvar : c["cvars"]) {
      if (cvar["uuid"].get<uint64_t>() != uuid) continue;
      for (const json& key : cvar["keyframes"]) keyed = keyed || std::abs(key["v0"].get<double>() - value) < 1e-3;
    }
  }
  EXPECT_TRUE(keyed) << "sequencer.json has no key of intensity at " << value;
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

// Real X input on the Renderer window: a project of a lit cube (placed high in
// the picture, above the node editor's first-use place) seen through a camera
// node; a Ctrl + click on the cube selects it, its translate gizmo appears, and a
// drag of the gizmo's x arrow moves the cube's "position" by the dragged amount
// (to a couple of pixels' worth), which the exit save writes to "graph.json".
// Where the cube and the arrow land on the screen comes from the gizmo's own
// projection of the camera node's view onto the picture found in a screenshot.
class ViewportEndToEnd : public EditorInputEndToEnd {
 protected:
  static constexpr float kCubeY = 2.2f;

  struct ExtraCube {
    std::string name;
    vec3 position;
  };
  // The lit cube project; `extra` cubes are drawn by mesh renderers of their own.
  void write_cube_project(const std::vector<ExtraCube>& extra = {}) {
    const fs::path folder = assets_ / "projects/lit";
    fs::create_directories(folder);
    fs::create_directories(assets_ / "models");
    // Each cube draws an object of a model file of its own.
    json models = json::array();
    for (size_t k = 0; k <= extra.size(); ++k) {
      const std::string file = k == 0 ? "cube.gltf" : "cube" + std::to_string(k) + ".gltf";
      testenv::write_text_file(assets_ / "models" / file, gltftest::cube_scene().gltf_embedded());
      models.push_back({{"name", k == 0 ? std::string("cube") : "cube" + std::to_string(k)},
                        {"path", "models/" + file},
                        {"load_on_startup", true}});
    }
    const json resources{{"scene_uri_resources", models}};
    testenv::write_text_file(folder / "resources.json", resources.dump(2));
    const json timeline{
        {"projects", json::array({json{{"name", "lit"},
                                       {"ranges", json::array({json{{"frame_start", 0}, {"frame_end", 100000}}})}}})}};
    testenv::write_text_file(folder / "sequencer.json", timeline.dump(2));
    // The graph, built through the graph API without a device and saved.
    register_scene_nodes();
    Project* scratch = project_create("lit");
    project_list().push_back(scratch);
    project_set_current(scratch);
    const litscene::Scene scene = litscene::build("cube.gltf/mesh/0/Cube", false);
    ASSERT_NE(scene.cube, nullptr);
    litscene::set(scene.cube, "position", {0.0f, kCubeY, 0.0f});
    for (size_t k = 0; k < extra.size(); ++k) {
      const ExtraCube& cube = extra[k];
      auto* renderer = dynamic_cast<meshrendererfx*>(litscene::create("Meshrenderer", cube.name));
      ASSERT_NE(renderer, nullptr);
      component_add_child_input(renderer);
      component_add_entity_output(renderer);
      const std::string object = "cube" + std::to_string(k + 1) + ".gltf/mesh/0/Cube";
      litscene::set(renderer, "object", {}, object.c_str());
      MaterialBlock& block = renderer->blocks[0];
      for (int i = 0; i < 3; ++i) block[MaterialSlot::Diffuse].value[i] = litscene::kAlbedo;
      block[MaterialSlot::Transparency].value[0] = 0.0f;
      block[MaterialSlot::Roughness].value[0] = 1.0f;
      block[MaterialSlot::Metalness].value[0] = 0.0f;
      litscene::set(renderer, "position", {cube.position.x, cube.position.y, cube.position.z});
      // In the scene player's hierarchy, as the first cube.
      ASSERT_TRUE(component_connect_from_editor(scene.player, scene.player->child_input, renderer->entity_output->id));
    }
    // Saves write only inside the asset folder: the program's folder here.
    dataSetBasePath(assets_.string() + "/");
    const bool saved = graph_save((folder / "graph.json").string());
    dataSetBasePath("assets/");
    ASSERT_TRUE(saved);
    graphtest::delete_components(scratch);
    process_state_release();
  }
  bool start_cube_editor(const OwnXServer& x) { return start(x, {"-ui", "-project", "lit"}); }
  // The picture's rectangle in the Renderer window: its columns along a row
  // across it, its top where its left column stops showing its background.
  static bool find_picture(const Picture& p, transform_gizmo::ScreenView* view) {
    const auto pixel = [&](int x, int y) { return &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3]; };
    const auto window_grey = [&](int x, int y) {
      const unsigned char* c = pixel(x, y);
      return c[0] < 45 && std::abs(c[0] - c[2]) < 8;
    };
    const Box renderer = screen().window(kWindowRenderer);
    const int row = screen().picture().y + 30;
    int left = -1, right = -1;
    for (int x = renderer.x + 5; x < renderer.right() - 5; ++x) {
      if (!window_grey(x, row) && left < 0) left = x;
      if (!window_grey(x, row)) right = x;
    }
    if (left < 0 || right - left < 400) return false;
    // The picture's background at its left edge; the title bar above is blue too,
    // but another blue.
    const unsigned char* background = pixel(left + 3, row);
    if (!(background[2] > background[0] + 30)) return false;
    const auto same = [&](int x, int y) {
      const unsigned char* c = pixel(x, y);
      return std::abs(c[0] - background[0]) + std::abs(c[1] - background[1]) + std::abs(c[2] - background[2]) < 12;
    };
    int top = -1;
    for (int y = row; y > renderer.y + editorscreen::kTitleHeight && same(left + 3, y); --y) top = y;
    if (top < 0) return false;
    view->x = static_cast<float>(left);
    view->y = static_cast<float>(top);
    view->width = static_cast<float>(right - left + 1);
    view->height = view->width * 1080.0f / 1920.0f;
    return true;
  }
  // What camera A of the lit scene sees, as the scene player renders it.
  static void camera_view(transform_gizmo::ScreenView* view) {
    Matrix world =
        matrix_from_euler(litscene::kCameraRotation[0], litscene::kCameraRotation[1], litscene::kCameraRotation[2]);
    world.m[3] = litscene::kCameraA[0];
    world.m[7] = litscene::kCameraA[1];
    world.m[11] = litscene::kCameraA[2];
    matrix_inverse_rigid(world, view->view);
    view->projection = projection_perspective(litscene::kFov, 1920.0f / 1080.0f, 0.1f, 1000.0f);
  }
  static std::string at(float v) { return std::to_string(static_cast<int>(std::floor(v))); }
  // The log's pick messages ("Viewport pick: ..."), in order.
  std::vector<std::string> pick_lines() const {
    std::vector<std::string> lines;
    const std::string text = log();
    for (size_t pos = text.find("Viewport pick: "); pos != std::string::npos;
         pos = text.find("Viewport pick: ", pos + 1)) {
      // The log quotes its messages: the line ends at the closing quote.
      lines.push_back(text.substr(pos, text.find_first_of("\"\n", pos) - pos));
    }
    return lines;
  }
  // Waits until the GPU statistics window, which shows this frame's timings,
  // changed twice: a whole editor frame ran after the input sent before, also
  // while the timeline is paused and the picture stands still.
  void ui_frames_pass(const OwnXServer& x) {
    for (int change = 0; change < 2; ++change) {
      Picture::Mean before;
      ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
        before = p.mean(1425, 760, 490, 300);
        return true;
      }));
      ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
        const Picture::Mean now = p.mean(1425, 760, 490, 300);
        return std::abs(now.r - before.r) + std::abs(now.g - before.g) + std::abs(now.b - before.b) > 0.01;
      })) << "the GPU statistics stand still";
    }
  }
};

TEST_F(ViewportEndToEnd, ACubePickedAndDraggedByItsGizmoMovesByTheDraggedAmount) {
  write_cube_project();
  const fs::path graph = assets_ / "projects/lit/graph.json";
  OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_cube_editor(x)) << log();

  transform_gizmo::ScreenView view;
  ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) { return find_picture(p, &view); })) << "no picture";
  camera_view(&view);
  const vec3 origin{0.0f, kCubeY, 0.0f};
  ImVec2 centre;
  ASSERT_TRUE(transform_gizmo::world_to_screen(view, origin, &centre));
  ASSERT_LT(centre.y, static_cast<float>(screen().window(kWindowRenderer).bottom())) << "the cube is off the picture";
  // The CPU's cube centre is the cube's grey, not the background's blue.
  ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
    const Picture::Mean m = p.mean(static_cast<int>(centre.x) - 2, static_cast<int>(centre.y) - 2, 5, 5);
    return !(m.b > m.r + 30);
  })) << "the cube is not where the camera puts it";

  // Ctrl + click on the cube selects it.
  pointer(x, static_cast<int>(centre.x), static_cast<int>(centre.y), nullptr);
  xdotool(x, {"keydown", "ctrl"});
  frames_pass(x);
  click(x, static_cast<int>(centre.x), static_cast<int>(centre.y));
  xdotool(x, {"keyup", "ctrl"});
  frames_pass(x);

  // Its gizmo: the x arrow (red) out from the centre; world axes, no scale.
  const float length = transform_gizmo::handle_world_length(view, origin);
  ASSERT_GT(length, 0.0f);
  ImVec2 grab, target;
  const float amount = 0.75f;
  ASSERT_TRUE(transform_gizmo::world_to_screen(view, origin + vec3{0.8f * length, 0, 0}, &grab));
  ASSERT_TRUE(transform_gizmo::world_to_screen(view, origin + vec3{0.8f * length + amount, 0, 0}, &target));
  ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) {
    for (int y = static_cast<int>(grab.y) - 3; y <= static_cast<int>(grab.y) + 3; ++y) {
      for (int x = static_cast<int>(grab.x) - 3; x <= static_cast<int>(grab.x) + 3; ++x) {
        const unsigned char* c = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
        if (c[0] > 180 && c[1] < 110 && c[2] < 110) return true;
      }
    }
    return false;
  })) << "no x arrow where the gizmo should draw it";

  const int gx = static_cast<int>(grab.x), gy = static_cast<int>(grab.y);
  const int tx = static_cast<int>(target.x), ty = static_cast<int>(target.y);
  pointer(x, gx, gy, "mousedown");
  pointer(x, (gx + tx) / 2, (gy + ty) / 2, nullptr);
  pointer(x, tx, ty, nullptr);
  pointer(x, tx, ty, "mouseup");
  pointer(x, 1700, 600, nullptr);

  ::kill(pid_, SIGINT);
  ASSERT_EQ(wait_exit(pid_, std::chrono::seconds(120)), 0) << log();
  pid_ = -1;
  const json saved = json::parse(testenv::read_text_file(graph));
  const json* position = nullptr;
  for (const json& c : saved["components"]) {
    if (c["name"] != "Cube") continue;
    for (const json& v : c["variables"]["variables"]) {
      if (v["name"] == "position") position = &v;
    }
  }
  ASSERT_NE(position, nullptr) << saved.dump(2);
  // The pointer lands on whole pixels: the amount holds to two pixels' worth.
  ImVec2 a, b;
  ASSERT_TRUE(transform_gizmo::world_to_screen(view, origin, &a));
  ASSERT_TRUE(transform_gizmo::world_to_screen(view, origin + vec3{1.0f, 0, 0}, &b));
  const float pixels_per_unit = std::hypot(b.x - a.x, b.y - a.y);
  EXPECT_NEAR((*position)["value"]["x"].get<double>(), amount, 2.5 / pixels_per_unit) << position->dump();
  EXPECT_NEAR((*position)["value"]["y"].get<double>(), kCubeY, 1e-4);
  EXPECT_NEAR((*position)["value"]["z"].get<double>(), 0.0, 1e-4);
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

// Three cubes side by side; the timeline paused with Space; Ctrl + click on each
// in turn selects the cube under the pointer at that click (the log names each
// pick), never the one under the click before, and the exit save keeps the last.
TEST_F(ViewportEndToEnd, ThreeCubesCtrlClickedInARowWhilePausedAreEachSelected) {
  const std::vector<ExtraCube> extra = {{"CubeLeft", {-2.2f, kCubeY, 1.6f}}, {"CubeRight", {2.2f, kCubeY, -1.6f}}};
  write_cube_project(extra);
  OwnXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_TRUE(start_cube_editor(x)) << log();

  transform_gizmo::ScreenView view;
  ASSERT_TRUE(wait_for_screen(x, [&](const Picture& p) { return find_picture(p, &view); })) << "no picture";
  camera_view(&view);
  struct Target {
    std::string name;
    ImVec2 at;
  };
  std::vector<Target> targets = {{"Cube", {}}, {extra[0].name, {}}, {extra[1].name, {}}};
  ASSERT_TRUE(transform_gizmo::world_to_screen(view, vec3{0.0f, kCubeY, 0.0f}, &targets[0].at));
  ASSERT_TRUE(transform_gizmo::world_to_screen(view, extra[0].position, &targets[1].at));
  ASSERT_TRUE(transform_gizmo::world_to_screen(view, extra[1].position, &targets[2].at));
  for (const Target& t : targets) {
    ASSERT_GT(t.at.x, view.x + 10.0f) << t.name;
    ASSERT_LT(t.at.x, view.x + view.width - 10.0f) << t.name;
    ASSERT_GT(t.at.y, view.y + 10.0f) << t.name;
    ASSERT_LT(t.at.y, 290.0f) << t.name << " lies under the node editor";
    for (const Target& other : targets) {
      if (&other != &t) {
        ASSERT_GT(std::hypot(t.at.x - other.at.x, t.at.y - other.at.y), 60.0f) << t.name;
      }
    }
  }
  ASSERT_TRUE(wait_for_screen(x,
                              [&](const Picture& p) {
                                for (const Target& t : targets) {
                                  const Picture::Mean m =
                                      p.mean(static_cast<int>(t.at.x) - 2, static_cast<int>(t.at.y) - 2, 5, 5);
                                  if (m.b > m.r + 30) return false;
                                }
                                return true;
                              }))
      << "the cubes are not where the camera puts them: " << targets[0].at.x << "," << targets[0].at.y << " "
      << targets[1].at.x << "," << targets[1].at.y << " " << targets[2].at.x << "," << targets[2].at.y << " picture "
      << view.x << "," << view.y << " " << view.width;

  pointer(x, 1700, 600, nullptr);
  // Held over whole frames: a press and release within one frame may be lost.
  xdotool(x, {"keydown", "space"});
  ui_frames_pass(x);
  xdotool(x, {"keyup", "space"});
  ASSERT_TRUE(wait_for_log("Editor: timeline paused", std::chrono::seconds(90))) << log();

  // From the middle to the left, to the right, back to the middle: each click
  // lands where the one before did not.
  const int order[] = {0, 1, 2, 0};
  std::vector<std::string> expected;
  for (int k : order) {
    const Target& t = targets[static_cast<size_t>(k)];
    SCOPED_TRACE(t.name);
    const int px = static_cast<int>(t.at.x), py = static_cast<int>(t.at.y);
    // Arriving and pressing at once, released as soon as the press surely had
    // frames of its own: sooner than the picking pass answers for the new place.
    xdotool(x, {"mousemove", std::to_string(px), std::to_string(py), "keydown", "ctrl", "mousedown", "1"});
    ui_frames_pass(x);
    xdotool(x, {"mouseup", "1"});
    ui_frames_pass(x);
    xdotool(x, {"keyup", "ctrl"});
    expected.push_back("Viewport pick: <" + t.name + "> selected");
    const auto end = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < end && pick_lines().size() < expected.size() && running(pid_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(pick_lines(), expected) << log();
  }

  ::kill(pid_, SIGINT);
  ASSERT_EQ(wait_exit(pid_, std::chrono::seconds(120)), 0) << log();
  pid_ = -1;
  const json saved = json::parse(testenv::read_text_file(assets_ / "projects/lit/graph.json"));
  for (const json& c : saved["components"]) {
    const bool selected = c.contains("visual") && c["visual"].value("selected", false);
    EXPECT_EQ(selected, c["name"] == "Cube") << c["name"];
  }
  EXPECT_EQ(log().find("Vulkan validation"), std::string::npos) << log();
}

}  // namespace
