#include "shell/main_loop.h"

#include "engine/graph/project_files.h"

#include <gtest/gtest.h>
#include <imgui.h>

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/cpu_image.h"
#include "engine/api/image/image_files.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/component.h"
#include "engine/graph/cvar.h"
#include "engine/graph/identity.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/scene/gradient.h"
#include "engine/scene/layer.h"
#include "engine/shaders/shader_budget.h"
#include "engine/shaders/shader_compile.h"
#include "engine/shaders/shader_isolation.h"
#include "shell/frame_driver.h"
#include "shell/startup_services.h"
#include "shell/window_shell.h"
#include "support/gpu_test_env.h"
#include "support/own_display.h"
#include "support/project_test_util.h"
#include "support/project_text.h"
#include "support/test_env.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/vulkan/vk_debug.h"
#include "system/vulkan/vk_swapchain.h"
#include "ui/editor_save.h"
#include "ui/gradient_manager.h"
#include "ui/node_config_editor.h"
#include "ui/ui_renderer.h"

namespace main_loop_test {

namespace fs = std::filesystem;

namespace {

void set_args(std::vector<const char*> args) {
  args.insert(args.begin(), "kestrune");
  cmdlineSet(static_cast<int>(args.size()), args.data());
}

// ----- without a window

TEST(BackgroundSleep, OnlyInTheBackgroundAndTheOptionsAddUp) {
  struct Case {
    bool foreground, high, low;
    int ms;
  };
  const Case cases[] = {{true, true, true, 0},    {false, false, false, 0}, {false, true, false, 99},
                        {false, false, true, 66}, {false, true, true, 165}, {true, false, true, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(background_sleep_ms(c.foreground, c.high, c.low), c.ms)
        << c.foreground << " " << c.high << " " << c.low;
  }
}

TEST(MainLoopOptions, ReadFromTheCommandLine) {
  set_args({"-record", "-limit_bg_activity_low"});
  MainLoopOptions o = main_loop_options_from_cmdline();
  EXPECT_FALSE(o.editor);
  EXPECT_TRUE(o.record);
  EXPECT_FALSE(o.limit_bg_high);
  EXPECT_TRUE(o.limit_bg_low);
  EXPECT_EQ(o.max_frames, 0u);
  EXPECT_EQ(o.recorder.folder, "frames");
  set_args({"-ui", "-limit_bg_activity_high"});
  o = main_loop_options_from_cmdline();
  EXPECT_TRUE(o.editor);
  EXPECT_FALSE(o.record);
  EXPECT_TRUE(o.limit_bg_high);
  set_args({});
}

class LayerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    process_state_release();
    project_ = project_create("main_loop");
    project_list().push_back(project_);
    project_set_current(project_);
  }
  void TearDown() override {
    for (LayerResource* layer : layers_) {
      registry_remove_resource(layer);
      delete layer;
    }
    process_state_release();
  }
  LayerResource* add_layer(const std::string& name, Texture* target, bool hidden) {
    auto* layer = new LayerResource(name, nullptr);
    layer->color_target = target;
    layer->hidden = hidden ? 1 : 0;
    registry_insert(name, layer);
    layers_.push_back(layer);
    return layer;
  }
  Project* project_ = nullptr;
  std::vector<LayerResource*> layers_;
};

TEST_F(LayerFixture, PlayerShowsTheLastVisibleLayerInNameOrder) {
  Texture a, b, c;
  EXPECT_EQ(current_project_picture(), nullptr);
  add_layer("layer/b", &b, false);
  EXPECT_EQ(current_project_picture(), &b);
  add_layer("layer/a", &a, false);
  EXPECT_EQ(current_project_picture(), &b);  // "layer/b" comes last
  add_layer("layer/c", &c, true);
  EXPECT_EQ(current_project_picture(), &b);  // hidden layers are passed over
  add_layer("layer/d", nullptr, false);
  EXPECT_EQ(current_project_picture(), nullptr);  // the last visible layer has no target
  project_set_current(nullptr);
  EXPECT_EQ(current_project_picture(), nullptr);
}

// ----- on the window (Xvfb)

// Pixel (x, y) (y = 0 the top row) of test picture `frame`.
void pattern_pixel(uint32_t frame, uint32_t x, uint32_t y, uint8_t* rgba) {
  rgba[0] = static_cast<uint8_t>(x * 5 + frame * 40);
  rgba[1] = static_cast<uint8_t>(y * 3 + frame * 11);
  rgba[2] = static_cast<uint8_t>(y < 8 ? 255 : frame * 60);  // a bright band at the top
  rgba[3] = 255;
}

struct LoopProbe {
  Texture* layer_texture = nullptr;
  uint32_t calls = 0;
  uint32_t quit_at = 0;       // eglutQuit() during this call (0: never)
  uint32_t interrupt_at = 0;  // raise(SIGINT) during this call (0: never)
  uint32_t finish_at = 0;     // this call reports the player's end (0: never)
};
LoopProbe& probe() {
  static LoopProbe p;
  return p;
}

// The per-frame callback of the tests: the "frame driver" draws picture n into
// the layer's texture in call n (from 0).
FrameResult display_pattern() {
  LoopProbe& p = probe();
  if (p.layer_texture) {
    Texture* t = p.layer_texture;
    CpuImagePtr image = imgCreate(static_cast<uint32_t>(t->width), static_cast<uint32_t>(t->height), IMAGE_TYPE_RGBA8);
    for (uint32_t y = 0; y < image->height; ++y) {
      for (uint32_t x = 0; x < image->width; ++x) {
        pattern_pixel(p.calls, x, y, image->row(y) + x * 4);
      }
    }
    txtUpdate(t, image.get(), 0);
  }
  ++p.calls;
  if (p.calls == p.quit_at) {
    eglutQuit();
  }
  if (p.calls == p.interrupt_at) {
    std::raise(SIGINT);
  }
  if (p.calls == p.finish_at) {
    return FrameResult{nullptr, true};
  }
  // As the frame driver does: the current project's last visible layer.
  return FrameResult{current_project_picture(), false};
}

void expect_frame_file(const fs::path& root, uint32_t number, uint32_t width, uint32_t height) {
  const std::string relative = frame_file_path("frames", number);
  SCOPED_TRACE(relative);
  const std::string saved = dataBasePath();
  dataSetBasePath(root.string() + "/");
  CpuImagePtr image = GFXAPI::imgLoad(relative);
  dataSetBasePath(saved);
  ASSERT_NE(image, nullptr);
  ASSERT_EQ(image->width, width);
  ASSERT_EQ(image->height, height);
  int bad = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t want[4];
      pattern_pixel(number, x, y, want);
      if (std::memcmp(image->row(y) + x * 4, want, 4) != 0 && ++bad <= 3) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") differs";
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

// On a display of the suite's own: its editor runs type into their window
// between two frames, and a window another test process opened on a shared
// display took the focus now and then.
class MainLoopWindowTest : public LayerFixture {
 protected:
  static void SetUpTestSuite() { own_display_ = std::make_unique<testenv::OwnDisplay>(); }
  static void TearDownTestSuite() { own_display_.reset(); }
  void SetUp() override {
    if (!own_display_->installed()) {
      GTEST_SKIP() << "Xvfb missing (scripts/setup.sh installs it)";
    }
    ASSERT_FALSE(own_display_->display().empty()) << "Xvfb did not start";
    windowed_ = true;
    LayerFixture::SetUp();
    // The window shell makes its own device; a headless one from another test goes first.
    gputest::shutdown();
    errors_before_ = vk_validation_error_count();
    set_args({"-win"});
    window_size() = WindowSize{320, 240};
    ASSERT_TRUE(eglutCreateWindow());
    probe() = LoopProbe{};
    eglutDisplayFunc(display_pattern);
  }
  void TearDown() override {
    if (!windowed_) {
      return;
    }
    shutdown_before_exit_callbacks();  // the loop's renderer and recorder go before the window's device
    for (Texture* t : textures_) txtRelease(t);
    eglutShutdown();
    EXPECT_EQ(vk_validation_error_count(), errors_before_) << vk_validation_last_error();
    LayerFixture::TearDown();
    set_args({});
  }

  Texture* layer_texture(int width, int height) {
    Texture* t = txtCreate("layer_colour", kTextureKind2D, width, height, IMAGE_TYPE_RGBA8);
    textures_.push_back(t);
    add_layer("layer/shown", t, false);
    probe().layer_texture = t;
    return t;
  }

  MainLoopOptions recording(uint32_t frames) {
    MainLoopOptions o;
    o.record = true;
    o.max_frames = frames;
    o.recorder.folder = (dir_.path() / "frames").string();
    o.recorder.print_paths = false;
    return o;
  }

  inline static std::unique_ptr<testenv::OwnDisplay> own_display_;
  testenv::TempDir dir_;
  std::vector<Texture*> textures_;
  uint32_t errors_before_ = 0;
  bool windowed_ = false;  // past the checks of SetUp: TearDown closes what it opened
};

TEST_F(MainLoopWindowTest, RecordModeWritesEveryShownFrameUprightNumberedFromZero) {
  // Smaller and larger than the 320 x 240 window: the files always have the layer's size.
  struct Case {
    int width, height;
  };
  for (const Case c : {Case{64, 48}, Case{400, 260}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    for (LayerResource* layer : layers_) {
      registry_remove_resource(layer);
      delete layer;
    }
    layers_.clear();
    fs::remove_all(dir_.path() / "frames");
    probe() = LoopProbe{};
    layer_texture(c.width, c.height);
    const uint32_t before = eglut_frame_counter();
    main_loop_run(recording(4));
    EXPECT_EQ(eglut_frame_counter() - before, 4u);
    EXPECT_EQ(probe().calls, 4u);
    EXPECT_EQ(main_loop_recorder(), nullptr);  // finished with the loop
    for (uint32_t i = 0; i < 4; ++i) {
      expect_frame_file(dir_.path(), i, static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height));
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "frames" / "frame00000004.png"));
  }
}

// A frame driver that records its drawing into the frame's root recording and
// leaves it open, as passes do: the loop must submit it before the copy.
struct RootProbe {
  std::unique_ptr<RenderContext> root;
  Texture* texture = nullptr;
  uint32_t calls = 0;
};
RootProbe& root_probe() {
  static RootProbe p;
  return p;
}
uint8_t root_probe_red(uint32_t call) { return static_cast<uint8_t>(40 + 50 * call); }

FrameResult display_on_root() {
  RootProbe& p = root_probe();
  if (!p.root) {
    p.root = std::make_unique<RenderContext>();
    if (!render_context_begin(p.root.get())) {
      ADD_FAILURE() << "no root render context";
      return FrameResult{};
    }
  }
  const VkClearColorValue colour{{root_probe_red(p.calls) / 255.0f, 0.0f, 1.0f, 1.0f}};
  texture_clear_color(p.root.get(), p.texture->id, 0, &colour);
  ++p.calls;
  return FrameResult{current_project_picture(), false};
}

TEST_F(MainLoopWindowTest, WorkLeftOnTheRootRecordingIsSubmittedBeforeTheCopy) {
  root_probe() = RootProbe{};
  root_probe().texture = layer_texture(24, 16);
  eglutDisplayFunc(display_on_root);
  main_loop_run(recording(3));
  ASSERT_EQ(render_context_root(), root_probe().root.get());
  render_context_end(root_probe().root.get());
  root_probe() = RootProbe{};
  const std::string saved = dataBasePath();
  dataSetBasePath(dir_.str() + "/");
  for (uint32_t i = 0; i < 3; ++i) {
    CpuImagePtr image = GFXAPI::imgLoad(frame_file_path("frames", i));
    ASSERT_NE(image, nullptr) << i;
    for (uint32_t p = 0; p < image->width * image->height; ++p) {
      const uint8_t* px = image->pixels + p * 4;
      ASSERT_EQ(px[0], root_probe_red(i)) << "frame " << i << " pixel " << p;
      ASSERT_EQ(px[1], 0);
      ASSERT_EQ(px[2], 255);
    }
  }
  dataSetBasePath(saved);
}

TEST_F(MainLoopWindowTest, InterruptEndsTheLoopAndKeepsEveryRecordedFrame) {
  // The handler the loop found: the default one, or "ignore" when this program
  // was started as a background job of a non-interactive shell.
  void (*inherited)(int) = std::signal(SIGINT, SIG_DFL);
  std::signal(SIGINT, inherited);
  layer_texture(32, 24);
  probe().interrupt_at = 3;
  main_loop_run(recording(1000));
  EXPECT_EQ(probe().calls, 3u);
  EXPECT_TRUE(eglut_quit_requested());
  for (uint32_t i = 0; i < 3; ++i) {
    expect_frame_file(dir_.path(), i, 32, 24);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "frames" / "frame00000003.png"));
  // The handler it found is back once the loop is over.
  void (*current)(int) = std::signal(SIGINT, inherited);
  EXPECT_EQ(current, inherited);
}

TEST_F(MainLoopWindowTest, PlayersEndEndsTheLoopAndThatFrameIsNeitherShownNorRecorded) {
  layer_texture(32, 24);
  probe().finish_at = 3;
  main_loop_run(recording(1000));
  EXPECT_EQ(probe().calls, 3u);
  EXPECT_EQ(eglut_frame_counter(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    expect_frame_file(dir_.path(), i, 32, 24);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "frames" / "frame00000002.png"));
}

TEST_F(MainLoopWindowTest, QuitRequestEndsTheLoopAfterTheIteration) {
  layer_texture(32, 24);
  probe().quit_at = 2;
  MainLoopOptions o;
  main_loop_run(o);  // no frame limit: only the quit request ends it
  EXPECT_EQ(probe().calls, 2u);
  EXPECT_EQ(eglut_frame_counter(), 2u);
  EXPECT_FALSE(fs::exists(dir_.path() / "frames"));
}

TEST_F(MainLoopWindowTest, WithoutVisibleLayerBlackFramesAtTheRenderSizeAreRecorded) {
  // One file per frame whatever the project shows, so file numbers follow time.
  layer_texture(32, 24);
  layers_.back()->hidden = 1;
  render_size() = RenderSize{40, 30};
  main_loop_run(recording(3));
  EXPECT_EQ(eglut_frame_counter(), 3u);
  EXPECT_EQ(probe().calls, 3u);
  const std::string saved = dataBasePath();
  dataSetBasePath(dir_.str() + "/");
  for (uint32_t i = 0; i < 3; ++i) {
    CpuImagePtr image = GFXAPI::imgLoad(frame_file_path("frames", i));
    ASSERT_NE(image, nullptr) << i;
    EXPECT_EQ(image->width, 40u);
    EXPECT_EQ(image->height, 30u);
    for (std::size_t b = 0; b < image->byte_size(); ++b) {
      ASSERT_EQ(image->pixels[b], b % 4 == 3 ? 255 : 0) << "byte " << b;
    }
  }
  dataSetBasePath(saved);
}

TEST_F(MainLoopWindowTest, ResizedWindowRebuildsTheSwapchainAndGoesOn) {
  layer_texture(64, 48);
  main_loop_run(recording(2));
  Swapchain& sc = eglut_swapchain();
  const uint32_t builds = sc.builds;
  glfwSetWindowSize(eglut_window(), 200, 150);
  MainLoopOptions o = recording(0);
  o.max_frames = 40;
  o.recorder.first_number = 2;
  for (int i = 0; i < 200 && sc.width != 200; ++i) {
    main_loop_run(o);
  }
  EXPECT_GT(sc.builds, builds);
  EXPECT_EQ(sc.width, 200u);
  EXPECT_EQ(sc.height, 150u);
  expect_frame_file(dir_.path(), 2, 64, 48);  // the recording never depends on the window
}

TEST_F(MainLoopWindowTest, PostRedisplayShowsThePresentSourceOnce) {
  Texture* t = txtCreate("loader", kTextureKind2D, 16, 16, IMAGE_TYPE_RGBA8);
  textures_.push_back(t);
  eglutPostRedisplay();  // no source: a warning and nothing else
  EXPECT_EQ(eglut_frame_counter(), 0u);
  eglutSetPresentSource(t);
  eglutPostRedisplay();
  EXPECT_EQ(eglut_frame_counter(), 1u);
  EXPECT_EQ(eglut_present_source(), nullptr);
  EXPECT_EQ(grdGetTextureRecord(t->id)->layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  eglutPostRedisplay();
  EXPECT_EQ(eglut_frame_counter(), 1u);
}

struct EditorProbe {
  uint32_t frames = 0;
  uint64_t draws_seen = 0;
  uint64_t skipped_seen = 0;
  int32_t font_texture = 0;
};
EditorProbe& editor_probe() {
  static EditorProbe p;
  return p;
}

void editor_window() {
  EditorProbe& p = editor_probe();
  ++p.frames;
  p.font_texture = ui_texture_ref_decode(ImGui::GetIO().Fonts->TexID).texture_id;
  const UiRendererStats stats = ui_renderer_stats(main_loop_ui_renderer());  // of the frames before
  p.draws_seen = stats.draws;
  p.skipped_seen = stats.skipped_draws;
  ImGui::SetNextWindowPos(ImVec2(10, 10));
  ImGui::SetNextWindowSize(ImVec2(100, 60));
  ImGui::Begin("probe window");
  ImGui::Text("frame");
  ImGui::End();
}

TEST_F(MainLoopWindowTest, EditorModeDrawsTheUiEveryFrame) {
  editor_probe() = EditorProbe{};
  eglutUiFrameFunc(editor_window);
  MainLoopOptions o;
  o.editor = true;
  o.record = true;  // never records in editor mode
  o.max_frames = 3;
  o.recorder.folder = (dir_.path() / "frames").string();
  main_loop_run(o);
  EXPECT_EQ(probe().calls, 3u);
  EXPECT_EQ(eglut_frame_counter(), 3u);
  EXPECT_EQ(editor_probe().frames, 3u);
  EXPECT_NE(editor_probe().font_texture, 0);
  EXPECT_GT(editor_probe().draws_seen, 0u);
  EXPECT_EQ(editor_probe().skipped_seen, 0u);  // the font atlas was there from the first frame
  EXPECT_EQ(main_loop_ui_renderer(), nullptr);  // destroyed with the loop
  EXPECT_FALSE(fs::exists(dir_.path() / "frames"));
}

// ----- input still queued when the editor is closed

// A node with nothing but its name and an empty parameter tree.
class NamedNode : public EngineComponent {
 public:
  explicit NamedNode(const std::string& component_name) : EngineComponent(9, component_name), root(component_name) {
    root.owner = this;
    uuid = uuid_counter_next();
  }
  CvarTreeNode* GetCvarTree() override { return &root; }
  void OnInputConnected(int) override {}
  void OnInputDisconnected(int) override {}
  CvarTreeNode root;
};

struct TypingProbe {
  std::vector<int32_t> selected;  // what the node configuration lists
  GLFWwindow* window = nullptr;
  uint32_t type_at = 0;  // the display call that queues the typing and ends the run
  bool interrupt = false;
};
TypingProbe& typing_probe() {
  static TypingProbe p;
  return p;
}

// The two fields' windows, one above the other.
void name_fields() {
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(320, 110));
  ui_node_configuration_editor(typing_probe().selected);
  ImGui::SetNextWindowPos(ImVec2(0, 120));
  ImGui::SetNextWindowSize(ImVec2(320, 120));
  ui_gradient_manager_window(gradient_manager_state());
}

// Where a child window of the last frame whose name holds `part` lies.
ImVec2 child_corner(const std::string& part) {
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (w->Active && std::string(w->Name).find(part) != std::string::npos) return w->Pos;
  }
  ADD_FAILURE() << "no window " << part;
  return ImVec2(-100, -100);
}

// As the window system reports a click and typing: through the callbacks the
// window has installed.
void click_and_type(GLFWwindow* window, ImVec2 at, const std::string& text) {
  const GLFWcursorposfun move = glfwSetCursorPosCallback(window, nullptr);
  glfwSetCursorPosCallback(window, move);
  const GLFWmousebuttonfun button = glfwSetMouseButtonCallback(window, nullptr);
  glfwSetMouseButtonCallback(window, button);
  const GLFWkeyfun key = glfwSetKeyCallback(window, nullptr);
  glfwSetKeyCallback(window, key);
  const GLFWcharfun character = glfwSetCharCallback(window, nullptr);
  glfwSetCharCallback(window, character);
  move(window, at.x, at.y);
  button(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 0);
  button(window, GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0);
  for (const char c : text) {
    const int code = c == ' ' ? GLFW_KEY_SPACE : GLFW_KEY_A + (c - 'a');
    key(window, code, 0, GLFW_PRESS, 0);
    character(window, static_cast<unsigned>(c));
    key(window, code, 0, GLFW_RELEASE, 0);
  }
}

// In call `type_at`: a click into the node's name field and " two" typed, a
// click into the gradient's name field and " dawn" typed, all reported before
// the next frame, and the run ends (the window's close or Ctrl+C) in the same
// frame, as at a frame a second with the window closed at once.
FrameResult display_typing_then_end() {
  TypingProbe& t = typing_probe();
  if (++probe().calls == t.type_at) {
    // The UI library takes the pointer only into the focused window, as a
    // person types into the window in front; on the suite's own display no
    // other window can take the focus.
    EXPECT_NE(glfwGetWindowAttrib(t.window, GLFW_FOCUSED), 0) << "the window lost the focus before the typing";
    const ImGuiStyle& style = ImGui::GetStyle();
    const float line = ImGui::GetFrameHeight() + style.ItemSpacing.y;
    // The node's name field: the line below its pin and tag buttons.
    const ImVec2 node = child_corner("NodeConfigurationEditor");
    click_and_type(t.window, ImVec2(node.x + 120, node.y + line + line * 0.5f), " two");
    const ImVec2 row = child_corner("GradientEditor");
    click_and_type(t.window, ImVec2(row.x + 150, row.y + 12), " dawn");
    if (t.interrupt) {
      std::raise(SIGINT);
    } else {
      eglutQuit();
    }
  }
  return FrameResult{};
}

// The editor closed (or interrupted) right after typing, before its frames
// handed the typing to the fields: the typing is worked off first, and the
// exit save holds the node's and the gradient's new names.
TEST_F(MainLoopWindowTest, TextTypedJustBeforeTheEndIsInTheExitSave) {
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "Ctrl+C" : "the window closed");
    eglutShutdown();
    process_state_release();
    project_ = project_create("main_loop");
    project_list().push_back(project_);
    project_set_current(project_);
    set_args({"-ui"});
    ASSERT_TRUE(eglutCreateWindow());
    const fs::path assets = dir_.path() / (interrupt ? "interrupted" : "closed");
    dataSetBasePath(assets.string() + "/");
    fs::create_directories(assets / project_->path);
    testenv::write_text_file(assets / "projects/global/resources.json", R"({"gradient_resources": [
        {"name": "sky", "interpolation": 0, "entries": [{"color": "ff0000ff", "pos": 0.0}]}]})");
    global_project_set(project_create("global"));
    ASSERT_TRUE(gradient_resources_load("projects/global/resources.json"));
    auto* sky = dynamic_cast<GradientResource*>(registry_find(current_registry(), "sky"));
    ASSERT_NE(sky, nullptr);
    auto* node = new NamedNode("one");
    project_->components->push_back(node);

    typing_probe() = TypingProbe{{node->id}, eglut_window(), 3, interrupt};
    probe() = LoopProbe{};
    eglutDisplayFunc(display_typing_then_end);
    eglutUiFrameFunc(name_fields);
    glfwFocusWindow(eglut_window());
    MainLoopOptions o;
    o.editor = true;
    main_loop_run(o);
    EXPECT_EQ(probe().calls, 3u) << "the run ended in the frame that saw the typing";

    // What the exit save writes of the graph and the shared gradients.
    editor_project_files_install();
    for (const ProjectFileEntry& entry : project_files()) {
      if (entry.name == "graph.json" || entry.shared) {
        ASSERT_TRUE(project_file_save_entry(project_, entry, project_file_full_path(project_, entry)));
      }
    }
    const nlohmann::json graph = nlohmann::json::parse(testenv::read_text_file(assets / project_->path / "graph.json"));
    ASSERT_EQ(graph["components"].size(), 1u) << graph.dump();
    EXPECT_EQ(graph["components"][0]["name"], "one two");
    const nlohmann::json gradients =
        nlohmann::json::parse(testenv::read_text_file(assets / "projects/global/resources.json"));
    ASSERT_EQ(gradients["gradient_resources"].size(), 1u) << gradients.dump();
    EXPECT_EQ(gradients["gradient_resources"][0]["name"], "sky dawn");
    eglutUiFrameFunc(nullptr);
    shutdown_before_exit_callbacks();
    graphtest::delete_components(project_);
  }
}

// ----- what an editor frame may spend compiling a project's texts

// Compute texts for the compiler process: functions f0 .. f26 each calling the one
// before twice, whose reflection (with the bounds on the SPIR-V lifted) walks
// every call path for minutes, and a harmless one.
std::string budget_slow_text(int i) {
  std::string text = "#version 460\nlayout(local_size_x = 1) in;\nlayout(std430) buffer Result { float value; } r;\n" +
                     fmt::format("float f0(float x) {{ return x * 1.5 + {0}.25; }}\n", i);
  for (int level = 1; level <= 26; ++level) {
    text += fmt::format("float f{0}(float x) {{ return f{1}(x) + f{1}(x + 1.0); }}\n", level, level - 1);
  }
  return text + "void main() { r.value = f26(r.value); }\n";
}

struct RebuildProbe {
  std::vector<std::chrono::steady_clock::time_point> frame_starts;
  std::vector<std::string> messages[2];  // of the texts each editor frame rebuilt, in order
  uint32_t calls = 0;
};
RebuildProbe& rebuild_probe() {
  static RebuildProbe p;
  return p;
}

void rebuild(const std::string& name, const std::string& text) {
  RebuildProbe& p = rebuild_probe();
  Shader* stage = shaderBuildGenericFromString(name, testenv::project_text(text), kShaderStageCompute, {});
  if (p.calls >= 1 && p.calls <= 2) {
    p.messages[p.calls - 1].push_back(stage && !stage->output.messages.empty() ? stage->output.messages.back()
                                                                               : std::string("compiled"));
  }
}

// The projects' frame: two texts whose nodes an edit made rebuild (in the first
// editor frame), one in the second.
FrameResult rebuild_display() {
  RebuildProbe& p = rebuild_probe();
  p.frame_starts.push_back(std::chrono::steady_clock::now());
  ++p.calls;
  rebuild(fmt::format("frame {0} a", p.calls), budget_slow_text(p.calls * 10));
  if (p.calls == 1) rebuild("frame 1 b", budget_slow_text(11));
  return FrameResult{nullptr, false};
}

// The texts the editor's windows rebuild in the first frame after edits (typed,
// pasted, dropped, cloned), and the harmless text of a node added.
constexpr const char* kWindowSlowTexts[] = {"typed", "pasted", "dropped", "cloned"};

// The editor's windows in the first frame: edits rebuild five more texts, the
// last of them harmless.
void rebuild_window() {
  if (rebuild_probe().calls != 1) return;
  int i = 12;
  for (const char* name : kWindowSlowTexts) rebuild(name, budget_slow_text(i++));
  rebuild("added", "#version 460\nlayout(local_size_x = 1) in;\nvoid main() {}\n");
}

// Each editor frame compiles a project's texts within one total, shared by the
// projects' frame and the editor's windows: the first frame's texts stop at it
// (one at its own limit, the next at what was left, the rest refused unstarted
// with the message), the frame waits about the total, and the next frame has a
// total of its own. Narrowed to 2 s a text and 3 s a frame.
TEST_F(MainLoopWindowTest, AnEditorFrameCompilesProjectTextsWithinOneTotal) {
  fs::create_directories(dir_.path() / "assets");
  dataSetBasePath(dir_.str() + "/assets/");
  shader_isolation_limits().measure_spirv = false;
  shader_isolation_limits().wall_seconds = 2.0;
  shader_isolation_limits().total_seconds = 3.0;
  rebuild_probe() = RebuildProbe{};
  eglutDisplayFunc(rebuild_display);
  eglutUiFrameFunc(rebuild_window);
  MainLoopOptions o;
  o.editor = true;
  o.max_frames = 2;
  main_loop_run(o);
  const RebuildProbe& p = rebuild_probe();
  ASSERT_EQ(p.frame_starts.size(), 2u);
  const double first_frame = std::chrono::duration<double>(p.frame_starts[1] - p.frame_starts[0]).count();
  EXPECT_GT(first_frame, 2.5);
  // Past the total come the stops and restarts of the compiler process (1.3 s
  // on two cores with three busy loops beside).
  EXPECT_TRUE(testenv::ends_within_limit(first_frame, 3.0, 6.0, "the first frame"))
      << "six slow texts at 2 s each would take 12 s";

  const std::string spent = "the compile time total of 3 s for the editor frame is spent";
  const std::vector<std::string> first = p.messages[0];
  ASSERT_EQ(first.size(), 7u);
  EXPECT_NE(first[0].find("ran past its time limit of 2 s"), std::string::npos) << first[0];
  EXPECT_NE(first[1].find("stopped: the compile time total of 3 s for the editor frame was spent"), std::string::npos)
      << first[1];
  for (std::size_t k = 0; k < std::size(kWindowSlowTexts); ++k) {
    EXPECT_NE(first[2 + k].find(std::string("Shader <") + kWindowSlowTexts[k] + "> refused: " + spent),
              std::string::npos)
        << first[2 + k];
  }
  EXPECT_NE(first[6].find("Shader <added> refused: " + spent), std::string::npos) << first[6];
  ASSERT_EQ(p.messages[1].size(), 1u);
  EXPECT_NE(p.messages[1][0].find("ran past its time limit of 2 s"), std::string::npos)
      << "a frame of its own, a total of its own: " << p.messages[1][0];
  EXPECT_EQ(shader_time_budget_bound(), nullptr);
}

}  // namespace

}  // namespace main_loop_test
