// The whole program records a small lit scene: a fixture project written in the
// program's own files (a graph saved from nodes built through the graph API, a
// resources file that imports a glTF cube at start-up, a timeline) is started with
// "-record -project", runs a few frames at a small render size and ends. The frames
// show the lit cube where the CPU ray cast puts it, over the background colour, and
// two runs write identical files. A project without a graph shows its default
// scene's picture.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "driver_fixture.h"
#include "engine/api/image/image_files.h"
#include "engine/api/texture.h"
#include "engine/api/texture_transfer.h"
#include "engine/graph/graph_file.h"
#include "engine/graph/project.h"
#include "engine/graph/resource_registry.h"
#include "engine/scene/entity.h"
#include "engine/scene/geometry.h"
#include "engine/scene/layer.h"
#include "engine/shaders/preprocess.h"
#include "engine/shaders/program.h"
#include "engine/shaders/shader_isolation.h"
#include "engine/shaders/spirv_work.h"
#include "fx/scene/lit_scene_env.h"
#include "fx/scene/scene_nodes.h"
#include "fx/scene/sceneplayerfx.h"
#include "fx/texture/texprocesscustomfx.h"
#include "fx/texture/texture_nodes.h"
#include "shell/app.h"
#include "shell/frame_driver.h"
#include "shell/frame_recorder.h"
#include "shell/main_loop.h"
#include "shell/startup_services.h"
#include "shell/window_shell.h"
#include "support/first_draw_texts.h"
#include "support/gltf_test_support.h"
#include "support/gpu_test_env.h"
#include "support/nesting_texts.h"
#include "support/project_test_util.h"
#include "support/source_assets.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/frame_stages.h"
#include "system/log.h"
#include "system/subprocess.h"
#include "system/vulkan/vk_debug.h"

namespace fs = std::filesystem;

namespace {

using driver_test::DriverFixture;

constexpr int kWidth = 32;
constexpr int kHeight = 24;
constexpr uint32_t kFrames = 3;
// The name start-up's glTF import gives the cube's mesh.
constexpr const char* kCubeObject = "cube.gltf/mesh/0/Cube";

class LitSceneRecordTest : public DriverFixture {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) {
      GTEST_SKIP() << "no display (run under xvfb-run)";
    }
    DriverFixture::SetUp();
    // The window shell makes its own device; the headless one goes first.
    gputest::shutdown();
    errors_before_ = vk_validation_error_count();
    ASSERT_TRUE(testenv::copy_source_asset("shaders", asset("")));
    app_test_render_size(kWidth, kHeight);
  }
  void TearDown() override {
    if (!std::getenv("DISPLAY")) {
      return;
    }
    app_test_render_size(0, 0);
    shutdown_before_exit_callbacks();  // the loop's renderer and recorder go before the window's device
    eglutShutdown();
    EXPECT_EQ(vk_validation_error_count(), errors_before_) << vk_validation_last_error();
    DriverFixture::TearDown();
  }

  // The fixture project "lit": its graph is built through the graph API without a
  // device (nothing is drawn) and saved; the resources file imports the cube.
  // A generator text given adds a custom texture generator "Generator" holding it;
  // a processor text given adds a custom texture processor "Processor" holding
  // it, run every frame ("Export") over the generator's texture. More generators
  // ("Generator 2" and on) hold the generator text too.
  void write_lit_project(const std::string& generator_text = {}, const std::string& processor_text = {},
                         int generators = 1) {
    write_project("lit", {}, {{0, 10000}});
    testenv::write_text_file(asset("models/cube.gltf"), gltftest::cube_scene().gltf_embedded());
    const nlohmann::json resources{
        {"scene_uri_resources",
         nlohmann::json::array({{{"name", "cube"}, {"path", "models/cube.gltf"}, {"load_on_startup", true}}})}};
    testenv::write_text_file(asset("projects/lit/resources.json"), resources.dump(2));
    save_lit_graph(kCubeObject, generator_text, processor_text, generators);
  }

  // The graph of the fixture project "lit" drawing the named object, saved (see
  // write_lit_project); every material block of the mesh renderer takes the
  // scene's albedo, so an object of several surfaces is drawn as the cube is.
  void save_lit_graph(const std::string& object, const std::string& generator_text = {},
                      const std::string& processor_text = {}, int generators = 1) {
    register_scene_nodes();
    Project* scratch = project_create("lit");
    project_list().push_back(scratch);
    project_set_current(scratch);
    const litscene::Scene scene = litscene::build(object, false);
    ASSERT_NE(scene.output, nullptr);
    for (MaterialBlock& block : scene.cube->blocks) {
      for (int i = 0; i < 3; ++i) block[MaterialSlot::Diffuse].value[i] = litscene::kAlbedo;
      block[MaterialSlot::Transparency].value[0] = 0.0f;
      block[MaterialSlot::Roughness].value[0] = 1.0f;
      block[MaterialSlot::Metalness].value[0] = 0.0f;
    }
    if (!generator_text.empty()) {
      node_types_register(texture_node_classes());
      EngineComponent* generator = litscene::create("TextureGeneratorCustom", "Generator");
      ASSERT_NE(generator, nullptr);
      Cvar* program = CvarTreeNodeFindCvar("Program", generator->GetCvarTree());
      ASSERT_NE(program, nullptr);
      program->text = generator_text;
      if (!processor_text.empty()) {
        EngineComponent* processor = litscene::create("TexProcessCustom", "Processor");
        ASSERT_NE(processor, nullptr);
        litscene::set(processor, "Program", {}, processor_text.c_str());
        litscene::set(processor, "Export", {1.0f});
        ASSERT_TRUE(component_connect_from_editor(processor, processor->inputs.at(0), generator->outputs.at(0)->id));
      }
      for (int i = 2; i <= generators; ++i) {
        EngineComponent* more = litscene::create("TextureGeneratorCustom", "Generator " + std::to_string(i));
        ASSERT_NE(more, nullptr);
        litscene::set(more, "Program", {}, generator_text.c_str());
      }
    }
    ASSERT_TRUE(graph_save(asset("projects/lit/graph.json").string()));
    graphtest::delete_components(scratch);
    // Back to a fresh process state for the run.
    DriverFixture::TearDown();
    DriverFixture::SetUp();
    gputest::shutdown();
  }

  // The program in a process of its own (a fork of this one, which holds no device
  // then): start-up with these options, kFrames frames of the main loop recording
  // into `folder`, `inspect` while the program still runs (0 when what it looked at
  // is right), and the normal end. Returns the child's exit code: 0, or 10 for a
  // failed start-up, 20 for validation errors, else what `inspect` returned.
  // `environment` is set in the child before its start-up.
  template <class Inspect>
  int run(const std::vector<std::string>& options, const fs::path& folder, Inspect inspect,
          const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<std::string> args = {"kestrune", "-win", "-assets", dir_.str() + "/assets/"};
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      if (app_startup(static_cast<int>(argv.size()), argv.data()) != 0) ::_exit(10);
      MainLoopOptions loop = main_loop_options_from_cmdline();
      loop.max_frames = kFrames;
      loop.recorder.folder = folder.string();
      loop.recorder.print_paths = false;
      // Start-up's prewarm frames are not the loop's.
      frame_stages_reset();
      const auto loop_start = std::chrono::steady_clock::now();
      main_loop_run(loop);
      loop_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - loop_start).count();
      int code = inspect();
      app_shutdown();
      shutdown_before_exit_callbacks();  // the run ends: its loop's objects go before the window's device
      eglutShutdown();
      if (code == 0 && vk_validation_error_count() != 0) {
        std::fprintf(stderr, "validation: %s\n", vk_validation_last_error().c_str());
        code = 20;
      }
      std::fflush(nullptr);
      ::_exit(code);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return -1;
    child_peak_kb_ = static_cast<uint64_t>(usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Frame i of a recording folder as RGBA bytes (upright, row 0 at the top).
  CpuImagePtr frame(const fs::path& folder, uint32_t i) {
    const std::string saved = dataBasePath();
    dataSetBasePath(folder.parent_path().string() + "/");
    CpuImagePtr image = GFXAPI::imgLoad(frame_file_path(folder.filename().string(), i));
    dataSetBasePath(saved);
    return image;
  }

  // The kFrames frames of a recording folder; one that cannot be read fails
  // the test and ends the list.
  std::vector<CpuImagePtr> frames_of(const fs::path& folder) {
    std::vector<CpuImagePtr> frames;
    for (uint32_t i = 0; i < kFrames; ++i) {
      CpuImagePtr image = frame(folder, i);
      if (!image) {
        ADD_FAILURE() << "frame " << i << " of " << folder << " cannot be read";
        break;
      }
      frames.push_back(std::move(image));
    }
    return frames;
  }

  // Each frame is the harmless run's, pixel for pixel.
  static void expect_same_frames(const std::vector<CpuImagePtr>& frames, const std::vector<CpuImagePtr>& harmless,
                                 const char* what) {
    ASSERT_EQ(frames.size(), harmless.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "frame " << i);
      ASSERT_EQ(frames[i]->width, harmless[i]->width);
      ASSERT_EQ(frames[i]->height, harmless[i]->height);
      EXPECT_EQ(std::memcmp(frames[i]->pixels, harmless[i]->pixels, static_cast<std::size_t>(kWidth) * kHeight * 4), 0)
          << what;
    }
  }

  // The running program's project "lit" and its mesh renderer (null when missing).
  static Project* lit_project() {
    Project* lit = nullptr;
    for (Project* p : project_list()) {
      if (p->name == "lit") lit = p;
    }
    return lit;
  }
  static const meshrendererfx* lit_mesh_renderer() {
    Project* lit = lit_project();
    const meshrendererfx* renderer = nullptr;
    for (EngineComponent* c : lit ? *lit->components : ComponentList{}) {
      if (auto* m = dynamic_cast<meshrendererfx*>(c)) renderer = m;
    }
    return renderer;
  }

  // The frame (kWidth x kHeight) shows the lit cube of camera A over the background:
  // its silhouette where the CPU ray cast puts it, the faces the light reaches
  // brighter than the face in shadow.
  static void expect_lit_cube(const CpuImage& frame) {
    ASSERT_EQ(frame.width, static_cast<uint32_t>(kWidth));
    ASSERT_EQ(frame.height, static_cast<uint32_t>(kHeight));
    const litscene::View view = litscene::view_from(litscene::kCameraA, kWidth, kHeight);
    // The background colour is what the corner shows (surely outside the cube).
    ASSERT_LT(litscene::face_at(view, 0, 0, 1.03), 0);
    const uint8_t* background = frame.pixels;
    EXPECT_GT(background[2], background[0]) << "the background colour, bluer than red";
    double lit_sum = 0.0, unlit_sum = 0.0;
    int lit = 0, unlit = 0, misses = 0;
    const vec3 travel = [] {
      // The light's direction of travel as the scene sets it up.
      Matrix m = matrix_from_euler(litscene::kLightRotation[0], litscene::kLightRotation[1],
                                   litscene::kLightRotation[2]);
      return vec3{m.m[2], m.m[6], m.m[10]};
    }();
    const litscene::LightModel light = litscene::LightModel::directional(travel);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const uint8_t* px = frame.pixels + (y * kWidth + x) * 4;
        const bool is_background = std::abs(px[0] - background[0]) <= 1 && std::abs(px[1] - background[1]) <= 1 &&
                                   std::abs(px[2] - background[2]) <= 1;
        double hit[3];
        const int inner = litscene::face_at(view, x, y, 0.97);
        const int outer = litscene::face_at(view, x, y, 1.03, hit);
        if (outer < 0) {
          misses += is_background ? 0 : 1;
        } else if (inner >= 0) {
          misses += is_background ? 1 : 0;
          if (inner == outer) {
            if (light.diffuse(inner, hit) > 0.0) {
              lit_sum += px[1];
              ++lit;
            } else {
              unlit_sum += px[1];
              ++unlit;
            }
          }
        }
      }
    }
    EXPECT_EQ(misses, 0) << "the silhouette is where the camera puts the cube";
    ASSERT_GT(lit, 20);
    ASSERT_GT(unlit, 3);
    EXPECT_GT(lit_sum / lit, unlit_sum / unlit + 40.0) << "lit faces are brighter than the face in shadow";
  }

  uint32_t errors_before_ = 0;
  double loop_seconds_ = 0.0;  // wall time of the child's main loop, for `inspect`
  uint64_t child_peak_kb_ = 0;  // the peak resident size of the last run's process
};

TEST_F(LitSceneRecordTest, RecordedFramesShowTheLitCubeAndTwoRunsWriteTheSameFiles) {
  write_lit_project();
  const fs::path runs[2] = {dir_.path() / "run0", dir_.path() / "run1"};
  for (const fs::path& folder : runs) {
    SCOPED_TRACE(folder.filename().string());
    const int code = run({"-record", "-project", "lit"}, folder, [] {
      const meshrendererfx* cube = lit_mesh_renderer();
      if (!cube) return 1;                   // the saved graph holds the mesh renderer
      return cube->current_object ? 0 : 2;  // the cube imported at start-up is drawn
    });
    ASSERT_EQ(code, 0) << "1: no mesh renderer, 2: no cube object, 10: start-up failed, 20: validation errors";
  }

  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    CpuImagePtr first = frame(runs[0], i);
    CpuImagePtr second = frame(runs[1], i);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(first->width, static_cast<uint32_t>(kWidth));
    ASSERT_EQ(first->height, static_cast<uint32_t>(kHeight));
    EXPECT_TRUE(testenv::read_text_file(frame_file_path(runs[0].string(), i)) ==
                testenv::read_text_file(frame_file_path(runs[1].string(), i)))
        << "two runs, the same file";

    expect_lit_cube(*first);
  }
}

// A project holding a model of a million vertices in three materials and a 4096 x
// 4096 texture, both made here and imported at start-up, plays under validation:
// every upload (the mesh's levels, the image, the small uploads of the frames after
// them) goes on without a device wait, the frames show the lit cube the dense mesh
// is, and the texture holds the image with its mips.
constexpr const char* kInspectionBegins = "The test's inspection of the million-vertex run begins";

TEST_F(LitSceneRecordTest, AMillionVertexModelAndA4096TextureLoadAndDraw) {
  write_project("lit", {}, {{0, 10000}});
  const gltftest::Builder dense = gltftest::dense_cube_scene(409, 3);
  testenv::write_text_file(asset("models/dense.gltf"), dense.gltf_external("dense.bin"));
  testenv::write_text_file(asset("models/dense.bin"), gltftest::to_string(dense.padded()));
  constexpr uint32_t kSide = 4096;
  std::vector<uint8_t> rgb(static_cast<std::size_t>(kSide) * kSide * 3, 0);
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      rgb[(static_cast<std::size_t>(y) * kSide + x) * 3 + (x < kSide / 2 ? 0 : 2)] = 255;  // red | blue
    }
  }
  std::vector<uint8_t> png;
  ASSERT_TRUE(png_encode_rgb(rgb.data(), kSide, kSide, png));
  testenv::write_text_file(asset("textures/big.png"), gltftest::to_string(png));
  const nlohmann::json resources{
      {"scene_uri_resources",
       nlohmann::json::array({{{"name", "dense"}, {"path", "models/dense.gltf"}, {"load_on_startup", true}}})},
      {"texture_resources", nlohmann::json::array({{{"name", "big"}, {"path", "textures/big.png"}}})}};
  testenv::write_text_file(asset("projects/lit/resources.json"), resources.dump(2));
  save_lit_graph("dense.gltf/mesh/0/DenseCube");

  const fs::path folder = dir_.path() / "frames";
  const int code = run({"-record", "-project", "lit"}, folder, [] {
    const meshrendererfx* renderer = lit_mesh_renderer();
    if (!renderer) return 1;
    const Object* object = renderer->current_object;
    if (!object || !object->geometry || object->geometry->vertex_count != 1003686u) return 2;
    Resource* record = registry_find(lit_project()->registry, "big");
    Texture* big =
        record && record->type == ResourceType::Texture ? static_cast<TextureResource*>(record)->texture : nullptr;
    if (!big || big->width != 4096 || big->height != 4096 || big->mip_count != 13) return 3;
    // Level 6 (64 x 64) is red on the left and blue on the right; the last level
    // (1 x 1) is their mean. (A read-back waits for the device: the run's own
    // waits are those logged before this line.)
    LOG_INFO("%s", kInspectionBegins);
    std::vector<uint8_t> level;
    if (!texture_read_level_now(big->id, 6, 0, &level) || level.size() != 64u * 64u * 4u) return 4;
    for (uint32_t y = 0; y < 64; ++y) {
      const uint8_t* left = &level[(y * 64 + 10) * 4];
      const uint8_t* right = &level[(y * 64 + 53) * 4];
      if (left[0] != 255 || left[2] != 0 || right[0] != 0 || right[2] != 255) return 5;
    }
    if (!texture_read_level_now(big->id, 12, 0, &level) || level.size() != 4u) return 4;
    if (std::abs(level[0] - 127.5) > 3.0 || std::abs(level[2] - 127.5) > 3.0 || level[1] != 0) return 6;
    return 0;
  });
  ASSERT_EQ(code, 0) << "1: no mesh renderer, 2: not the million-vertex object, 3: no 4096 x 4096 texture with its "
                        "13 levels, 4: a level not read back, 5: level 6 not the image, 6: level 12 not its mean, "
                        "10: start-up failed, 20: validation errors";
  const std::string log = log_text();
  const std::size_t inspected = log.find(kInspectionBegins);
  ASSERT_NE(inspected, std::string::npos) << "the program's log is read";
  EXPECT_EQ(testenv::count_of(log.substr(0, inspected), "GPUFlushAndWaitIdle!"), 0u) << "the run waited for the device";
  EXPECT_EQ(testenv::count_of(log, "refused"), 0u) << log;
  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    CpuImagePtr image = frame(folder, i);
    ASSERT_NE(image, nullptr);
    expect_lit_cube(*image);
  }
}

TEST_F(LitSceneRecordTest, TheDefaultSceneOfAProjectWithoutGraphIsShown) {
  write_project("plain", {}, {{0, 10000}});  // no graph.json
  const int code = run({"-record", "-project", "plain"}, dir_.path() / "frames", [] {
    Project* plain = nullptr;
    for (Project* p : project_list()) {
      if (p->name == "plain") plain = p;
    }
    sceneplayerfx* player = nullptr;
    for (EngineComponent* c : plain ? *plain->components : ComponentList{}) {
      if (auto* p = dynamic_cast<sceneplayerfx*>(c)) player = p;
    }
    if (!player || !player->layer->color_target) return 1;
    // The player shows the default scene's picture through its output buffer.
    return current_project_picture() == player->layer->color_target ? 0 : 2;
  });
  ASSERT_EQ(code, 0) << "1: no scene player picture, 2: not the picture shown, 10: start-up failed, "
                        "20: validation errors";
  CpuImagePtr image = frame(dir_.path() / "frames", 0);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, static_cast<uint32_t>(kWidth));
}

// The recorded frames of the lit project pass through every stage of a frame, and
// the stages' CPU times, exclusive of each other, fit in the loop's wall time.
TEST_F(LitSceneRecordTest, EveryFrameStageIsTimedWithinTheLoopsWallTime) {
  write_lit_project();
  const int code = run({"-record", "-project", "lit"}, dir_.path() / "frames", [this] {
    const FrameStageTotals& totals = frame_stages_totals();
    uint64_t sum = 0;
    int code = 0;
    for (size_t i = 0; i < kFrameStageCount; ++i) {
      std::fprintf(stderr, "stage %s: %llu ns\n", frame_stage_name(static_cast<FrameStage>(i)),
                   static_cast<unsigned long long>(totals[i]));
      if (totals[i] == 0 && code == 0) code = 1;
      sum += totals[i];
    }
    std::fprintf(stderr, "stages: %llu ns, loop: %.0f ns\n", static_cast<unsigned long long>(sum), loop_seconds_ * 1e9);
    if (code == 0 && static_cast<double>(sum) > loop_seconds_ * 1e9) code = 2;
    return code;
  });
  ASSERT_EQ(code, 0) << "1: a stage without time, 2: the stages add up to more than the loop's wall time, "
                        "10: start-up failed, 20: validation errors";
}

// Start-up, a few recorded frames and shutdown, twice in one process (the modules'
// own process-wide state reset in between as between two suites): the second
// start-up builds its renderer afresh on the new device, records without
// validation errors and writes the same pictures as the first.
TEST_F(LitSceneRecordTest, ASecondStartUpInTheSameProcessRendersTheSamePictures) {
  write_lit_project();
  const fs::path runs[2] = {dir_.path() / "cycle0", dir_.path() / "cycle1"};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    for (int cycle = 0; cycle < 2 && code == 0; ++cycle) {
      if (cycle > 0) {
        DriverFixture::TearDown();
        DriverFixture::SetUp();
        gputest::shutdown();
        app_test_render_size(kWidth, kHeight);
      }
      std::vector<std::string> args = {"kestrune", "-win", "-assets", dir_.str() + "/assets/",
                                       "-record", "-project", "lit"};
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      if (app_startup(static_cast<int>(argv.size()), argv.data()) != 0) ::_exit(10 + cycle);
      MainLoopOptions loop = main_loop_options_from_cmdline();
      loop.max_frames = kFrames;
      loop.recorder.folder = runs[cycle].string();
      loop.recorder.print_paths = false;
      main_loop_run(loop);
      app_shutdown();
      shutdown_before_exit_callbacks();  // the run ends: its loop's objects go before the window's device
      eglutShutdown();
      if (vk_validation_error_count() != 0) {
        std::fprintf(stderr, "validation in cycle %d: %s\n", cycle, vk_validation_last_error().c_str());
        code = 20 + cycle;
      }
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_EQ(WEXITSTATUS(status), 0) << "10/11: start-up failed (cycle 0/1), 20/21: validation errors (cycle 0/1)";
  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    CpuImagePtr first = frame(runs[0], i);
    CpuImagePtr second = frame(runs[1], i);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(first->width, second->width);
    ASSERT_EQ(first->height, second->height);
    const std::size_t bytes = static_cast<std::size_t>(first->width) * first->height * 4;
    int differ = 0;
    std::string first_difference;
    for (std::size_t b = 0; b < bytes; ++b) {
      if (first->pixels[b] == second->pixels[b]) continue;
      if (differ++ == 0) {
        const std::size_t px = b / 4;
        first_difference = "pixel " + std::to_string(px % first->width) + "," + std::to_string(px / first->width) +
                           " channel " + std::to_string(b % 4) + ": " + std::to_string(first->pixels[b]) + " then " +
                           std::to_string(second->pixels[b]);
      }
    }
    EXPECT_EQ(differ, 0) << "the second start-up's picture is the first one's; first difference at "
                         << first_difference;
    // Not a blank picture twice: the cube's lit faces stand out from the background.
    int not_background = 0;
    for (std::size_t b = 0; b < bytes; b += 4) {
      not_background += std::abs(first->pixels[b + 1] - first->pixels[1]) > 8 ? 1 : 0;
    }
    EXPECT_GT(not_background, 40);
  }
}

// A project whose custom generator holds a hostile shader text (an expression
// nesting past the compiler's stack, calls that a driver would inline into
// millions of instructions, a macro bomb hidden behind 32-bit #if arithmetic, a
// struct bomb hidden behind a struct scope, storage of a quarter of a gigabyte
// per invocation declared in each way a text can, and storage that only the
// driver's build in the compiler process refuses once the bounds on the SPIR-V
// are lifted) starts, says in its event log why the text was refused, and
// records the same pictures as with a harmless text, its peak memory within
// 500 MB of that run's.
TEST_F(LitSceneRecordTest, AHostileShaderTextInTheProjectIsRefusedAndTheRestRecords) {
  const std::string head = "in vec2 vTexcoord0;\nlayout(location = 0) out vec4 outColor;\n";
  std::string sum = head + "#define T0 vTexcoord0.x\n";
  for (int i = 1; i <= 14; ++i)
    sum += "#define T" + std::to_string(i) + " T" + std::to_string(i - 1) + " + T" + std::to_string(i - 1) + "\n";
  sum += "void main() { outColor = vec4(T14); }\n";
  std::string calls = head + "float f0(float x) { return x * 1.5 + 0.25; }\n";
  for (int i = 1; i <= 25; ++i) {
    calls += "float f" + std::to_string(i) + "(float x) { return f" + std::to_string(i - 1) + "(x) + f" +
             std::to_string(i - 1) + "(x + 1.0); }\n";
  }
  calls += "void main() { outColor = vec4(f25(vTexcoord0.x)); }\n";
  std::string bomb = head + "#if 0x80000000 < 0\n#define A0 outColor.x += 1.0;\n";
  for (int i = 1; i <= 22; ++i)
    bomb += "#define A" + std::to_string(i) + " A" + std::to_string(i - 1) + " A" + std::to_string(i - 1) + "\n";
  bomb += "#else\n#define A22 outColor.x += 1.0;\n#endif\nvoid main() { outColor = vec4(0.0); A22 }\n";
  std::string structs = head + "struct S0 { float a; float b; };\n";
  for (int i = 1; i <= 22; ++i) {
    if (i == 13) structs += "void hide() { struct S12 { float x; }; }\n";
    structs +=
        "struct S" + std::to_string(i) + " { S" + std::to_string(i - 1) + " a; S" + std::to_string(i - 1) + " b; };\n";
  }
  structs += "void main() { S22 v; outColor = vec4(1.0); }\n";
  // Written and read in a loop whose count the compiler cannot know, so that
  // nothing is folded away; the generator is wired to nothing.
  const auto storage = [&head](const std::string& declarations, const std::string& main_head, const std::string& write,
                               const std::string& read) {
    return head + declarations + "void main() { " + main_head +
           " for (int i = 0; i < int(vTexcoord0.x * 100.0); i++) " + write + " = float(i); outColor = vec4(" + read +
           "); }\n";
  };
  // Each call's array is a quarter of the bound on storage indexed at run
  // time: one copy alone would pass.
  std::string many_calls = head + "float f(int k) { float a[" + std::to_string(kShaderMaxIndexedStorageBytes / 16) +
                           "]; for (int i = 0; i < int(vTexcoord0.x * 100.0); i++) "
                           "a[i] = float(i * k); return a[k]; }\nvoid main() { float s = 0.0;";
  for (int k = 0; k < 64; ++k) many_calls += " s += f(" + std::to_string(k) + ");";
  many_calls += " outColor = vec4(s); }\n";
  const struct {
    const char* label;
    std::string text;
    const char* reason;  // null for the harmless text
  } cases[] = {
      {"harmless", head + "void main() { outColor = vec4(vTexcoord0, 0.0, 1.0); }\n", nullptr},
      // A sanitizer build reports the overflow itself and exits with a status.
      {"a sum of 16384 terms", sum, process_memory_limit_available() ? "crashed" : "the compiler process exited with status"},
      {"25 levels of doubling calls", calls, "once every call is inlined"},
      {"a macro bomb behind 32-bit #if arithmetic", bomb, "macros expand past"},
      {"a struct bomb behind a struct scope", structs, "holds more than"},
      {"a local array of 67108864 floats", storage("", "float a[67108864];", "a[i]", "a[int(vTexcoord0.y * 9.0)]"),
       "bytes of storage per invocation"},
      {"a local array in a function called from 64 places", many_calls, "bytes of storage per invocation"},
      {"a private array of 67108864 floats", storage("float a[67108864];\n", "", "a[i]", "a[int(vTexcoord0.y)]"),
       "bytes of storage per invocation"},
      {"an array of 67108864 floats in a struct",
       storage("struct S { vec4 v; float a[67108864]; };\n", "S s;", "s.a[i]", "s.a[int(vTexcoord0.y)]"),
       "bytes of storage per invocation"},
      {"nested arrays of 8192 x 8192 floats", storage("", "float a[8192][8192];", "a[i][i]", "a[1][int(vTexcoord0.y)]"),
       "bytes of storage per invocation"},
  };
  std::vector<CpuImagePtr> harmless_frames;
  uint64_t harmless_peak_kb = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_lit_project(c.text);
    const fs::path folder = dir_.path() / (std::string("frames_") + std::to_string(harmless_frames.empty() ? 0 : 1));
    fs::remove_all(folder);
    const char* reason = c.reason;
    const int code = run({"-record", "-project", "lit"}, folder, [reason] {
      const std::string& events = event_log_buffer().text;
      if (!reason) return events.find("Shader <Generator> refused") == std::string::npos ? 0 : 3;
      if (events.find("Shader <Generator> refused") == std::string::npos) return 4;
      return events.find(reason) == std::string::npos ? 5 : 0;
    });
    ASSERT_EQ(code, 0) << "3: the harmless text refused, 4: no refusal in the event log, 5: not for its reason, 10: "
                          "start-up failed, 20: validation errors";
    std::vector<CpuImagePtr> frames = frames_of(folder);
    ASSERT_EQ(frames.size(), kFrames);
    if (!c.reason) {
      harmless_frames = std::move(frames);
      harmless_peak_kb = child_peak_kb_;
      continue;
    }
    expect_same_frames(frames, harmless_frames, "the rest of the project renders as with a harmless text");
    EXPECT_LT(child_peak_kb_, harmless_peak_kb + 500 * 1024);
  }

  // Storage the driver cannot build within the compiler process's limits, in a
  // text let through by every bound on its SPIR-V (lifted here, so that only the
  // driver's build in the compiler process stands between it and the program's
  // driver): refused there, and the rest records as with the harmless text.
  ASSERT_FALSE(harmless_frames.empty());
  write_lit_project(head +
                    "layout(std140) uniform Params { int count; } params;\n"
                    "void main() {\n  float a[67108864];\n"
                    "  for (int i = 0; i < params.count; ++i) a[i] = float(i) * vTexcoord0.x;\n"
                    "  outColor = vec4(a[params.count / 2]);\n}\n");
  shader_isolation_limits().measure_spirv = false;
  shader_isolation_limits().memory_bytes = uint64_t{256} << 20;
  // A sanitizer build cannot limit the address space: the wall time stops the
  // driver's build there, before it has grown far.
  if (!process_memory_limit_available()) shader_isolation_limits().wall_seconds = 10.0;
  const fs::path folder = dir_.path() / "frames_storage";
  const int code = run({"-record", "-project", "lit"}, folder, [] {
    const std::string& events = event_log_buffer().text;
    if (events.find("Shader <Generator> refused") == std::string::npos) return 4;
    return events.find("the driver's build of the stage") == std::string::npos ? 5 : 0;
  });
  ASSERT_EQ(code, 0) << "4: no refusal in the event log, 5: not by the driver's build, 10: start-up failed, 20: "
                        "validation errors";
  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    CpuImagePtr picture = frame(folder, i);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(std::memcmp(picture->pixels, harmless_frames[i]->pixels, static_cast<std::size_t>(kWidth) * kHeight * 4),
              0)
        << "the rest of the project renders as with a harmless text";
  }
  // Without the address-space limit only the wall time stops the driver's
  // build, which has grown by then.
  if (process_memory_limit_available()) {
    EXPECT_LT(child_peak_kb_, harmless_peak_kb + 500 * 1024);
  }
}

// A project whose raymarch program is a file it names in its own folder: with
// a sparse file of 256 MiB there (past the 16 MiB a shader file may hold) the
// recording starts, says in the log and the event log that the file was refused
// with its size and the limit (and that the raymarch program did not build, for
// that reason), records its frames, and its peak memory stays within a small
// margin of the same run with the ordinary program file. The file was read
// whole and copied several times on its way to the compiler process, which then
// refused the request with "status 0".
TEST_F(LitSceneRecordTest, AShaderFileThatAProjectNamesIsRefusedPastItsLimitBeforeItIsRead) {
  const fs::path project = asset("projects/fixture_raymarch");
  fs::create_directories(project);
  fs::copy(testenv::source_dir() / "tests/golden/projects/fixture_raymarch", project,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_TRUE(testenv::copy_source_asset("models", asset("")));
  std::string graph = testenv::read_text_file(project / "graph.json");
  const std::string shipped = "shaders/custom/raymarch/template.fsh";
  const std::string named = "projects/fixture_raymarch/program.fsh";
  ASSERT_NE(graph.find(shipped), std::string::npos);
  graph.replace(graph.find(shipped), shipped.size(), named);
  testenv::write_text_file(project / "graph.json", graph);
  const std::string program = testenv::read_text_file(asset(shipped));
  ASSERT_FALSE(program.empty());

  const uint64_t sparse_bytes = uint64_t{256} << 20;
  const std::string refusal =
      fmt::format("Shader file <{0}> refused: {1} bytes, more than the {2} a file of its kind may hold", named,
                  sparse_bytes, kShaderFileMaxBytes);
  uint64_t ordinary_peak_kb = 0;
  for (const bool sparse : {false, true}) {
    SCOPED_TRACE(sparse ? "a sparse program file" : "the ordinary program file");
    testenv::write_text_file(project / "program.fsh", program);
    if (sparse) fs::resize_file(project / "program.fsh", sparse_bytes);
    const fs::path folder = dir_.path() / (sparse ? "frames_sparse" : "frames_ordinary");
    fs::remove_all(folder);
    const int code = run({"-record", "-project", "fixture_raymarch"}, folder, [this, sparse, &refusal, &named] {
      const std::string& events = event_log_buffer().text;
      const std::string log = log_text();
      const std::string not_built = fmt::format("the raymarch program <{0}> did not build", named);
      if (!sparse) {
        return log.find("Shader file <" + named + "> refused") == std::string::npos &&
                       log.find(not_built) == std::string::npos
                   ? 0
                   : 3;
      }
      if (log.find(refusal) == std::string::npos) return 4;
      if (events.find(refusal) == std::string::npos) return 5;
      // The node's status, which the log and the event log repeat, says why.
      const std::size_t status = events.find(not_built);
      if (status == std::string::npos) return 6;
      return events.find(refusal, status) == std::string::npos ? 7 : 0;
    });
    ASSERT_EQ(code, 0) << "3: the ordinary file refused or not built, 4: no refusal with the size and the limit in "
                          "the log, 5: nor in the event log, 6: the node does not say it did not build, 7: nor why, "
                          "10: start-up failed, 20: validation errors";
    for (uint32_t i = 0; i < kFrames; ++i) {
      EXPECT_NE(frame(folder, i), nullptr) << "frame " << i;
    }
    if (!sparse) {
      ordinary_peak_kb = child_peak_kb_;
      continue;
    }
    EXPECT_LT(child_peak_kb_, ordinary_peak_kb + 64 * 1024)
        << "peak " << child_peak_kb_ / 1024 << " MiB, with the ordinary file " << ordinary_peak_kb / 1024 << " MiB";
  }
}

// A project whose custom generator's text nests its "#if" hundreds of
// thousands of levels deep in a few hundred bytes (parentheses, negations,
// conditionals), which ran the program's stack out while it checked the text:
// in the recording mode and in the player the program starts, says in the log
// and the event log that the text nests too deep, and runs on; the recording
// holds the same pictures as with a harmless text.
TEST_F(LitSceneRecordTest, ADeeplyNestedShaderTextIsRefusedInEveryModeAndTheRestRuns) {
  const std::string head = "in vec2 vTexcoord0;\nlayout(location = 0) out vec4 outColor;\n";
  const std::string body = "void main() { outColor = vec4(vTexcoord0, 0.0, 1.0); }\n";
  write_lit_project(head + body);
  const fs::path harmless_folder = dir_.path() / "frames_harmless";
  ASSERT_EQ(run({"-record", "-project", "lit"}, harmless_folder, [] { return 0; }), 0);
  const std::string refusal = std::string("Shader <Generator> refused without compiling: ") + testenv::kNestingReason;
  for (const testenv::NestingText& n : testenv::nesting_texts(head, body)) {
    SCOPED_TRACE(n.label);
    ASSERT_LT(n.text.size(), 400u) << "a short text";
    for (const bool record : {true, false}) {
      SCOPED_TRACE(record ? "record" : "player");
      write_lit_project(n.text);
      const fs::path folder = dir_.path() / "frames_nested";
      fs::remove_all(folder);
      const std::size_t logged = log_.count(refusal);
      std::vector<std::string> options = {"-project", "lit"};
      if (record) options.insert(options.begin(), "-record");
      const int code = run(options, folder, [&refusal] {
        if (event_log_buffer().text.find(refusal) == std::string::npos) return 4;
        Project* lit = nullptr;
        for (Project* p : project_list()) {
          if (p->name == "lit") lit = p;
        }
        const meshrendererfx* cube = nullptr;
        for (EngineComponent* c : lit ? *lit->components : ComponentList{}) {
          if (auto* m = dynamic_cast<meshrendererfx*>(c)) cube = m;
        }
        return cube && cube->current_object ? 0 : 6;
      });
      ASSERT_EQ(code, 0) << "4: no refusal for the nesting in the event log, 6: the cube is not drawn, 10: start-up "
                            "failed, 20: validation errors, 139: the program crashed";
      EXPECT_GT(log_.count(refusal), logged) << "the refusal is in the log";
      if (!record) continue;
      for (uint32_t i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(::testing::Message() << "frame " << i);
        CpuImagePtr picture = frame(folder, i);
        CpuImagePtr harmless = frame(harmless_folder, i);
        ASSERT_NE(picture, nullptr);
        ASSERT_NE(harmless, nullptr);
        EXPECT_EQ(std::memcmp(picture->pixels, harmless->pixels, static_cast<std::size_t>(kWidth) * kHeight * 4), 0)
            << "the rest of the project renders as with a harmless text";
      }
    }
  }
}

// A project whose custom processor indexes its workgroup array past its end
// by values it reads (an 8 x 8 group writing to its 64 floats at an index
// millions of times its texture's width, and reading at an index its parameter
// moves) records its frames: the compiler process bounded the indices to the
// array, so the processor runs at every frame without a crash or a validation
// error, nothing is refused, and the frames are those of the same project with
// a harmless processor. Before, the stage passed its trial, where its width
// read as zero, and the recording ended with SIGSEGV at the prewarm's first
// dispatch.
TEST_F(LitSceneRecordTest, AProcessorIndexingItsWorkgroupArrayPastItsEndRecordsItsFrames) {
  const std::string generator =
      "in vec2 vTexcoord0;\nlayout(location = 0) out vec4 outColor;\n"
      "void main() { outColor = vec4(vTexcoord0, 0.0, 1.0); }\n";
  const std::string head =
      "#version 460\nlayout(local_size_x = 8, local_size_y = 8) in;\nuniform sampler2D sSource;\n"
      "layout(OUTPUT_FORMAT) uniform image2D imDest;\n"
      "layout(std140) uniform TextureProcessParamsBuffer { int width; int height; float width_inv; float height_inv; "
      "float param1; } params;\n";
  const struct {
    const char* label;
    std::string processor;
  } cases[] = {
      {"harmless", head + "void main() { imageStore(imDest, ivec2(gl_GlobalInvocationID.xy), vec4(1.0)); }\n"},
      {"out of range",
       head +
           "shared float sh[64];\nvoid main() {\n  uint i = gl_LocalInvocationIndex;\n"
           "  sh[i + uint(params.width) * 1000000u] = float(i) / 64.0;\n  barrier();\n"
           "  imageStore(imDest, ivec2(gl_GlobalInvocationID.xy), vec4(sh[i + 64u + uint(params.param1 * 1000.0)]));\n"
           "}\n"},
  };
  std::vector<CpuImagePtr> harmless_frames;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_lit_project(generator, c.processor);
    const fs::path folder = dir_.path() / (std::string("frames_") + (harmless_frames.empty() ? "harmless" : "bounded"));
    const int code = run({"-record", "-project", "lit"}, folder, [] {
      const texprocesscustomfx* processor = nullptr;
      for (Project* p : project_list()) {
        for (EngineComponent* component : p->name == "lit" ? *p->components : ComponentList{}) {
          if (auto* custom = dynamic_cast<texprocesscustomfx*>(component)) processor = custom;
        }
      }
      if (!processor) return 3;
      if (!processor->program || processor->program->invalid || processor->last_compile_failed) return 4;
      if (processor->dispatch_count < kFrames) return 5;
      return event_log_buffer().text.find("refused") == std::string::npos ? 0 : 6;
    });
    ASSERT_EQ(code, 0) << "3: no processor, 4: its program did not build, 5: it did not run every frame, 6: a text "
                          "refused, 10: start-up failed, 20: validation errors, 139: a crash (SIGSEGV)";
    std::vector<CpuImagePtr> frames = frames_of(folder);
    ASSERT_EQ(frames.size(), kFrames);
    if (harmless_frames.empty()) {
      harmless_frames = std::move(frames);
      continue;
    }
    expect_same_frames(frames, harmless_frames, "the project renders as with a harmless processor");
  }
}

// A project whose custom generator or custom processor holds a text that the
// compiler passes in seconds but that a driver which compiles at the first draw
// or dispatch takes minutes and gigabytes over (a long chain of dependent sines;
// many barriers in a compute stage) starts with an empty driver cache, says in
// its log and event log why the text was refused, and records the same pictures
// as with harmless texts, within 60 s of that run's wall time (start-up, three
// frames, the end) and 300 MB of its peak memory. The compiler process's wall
// time is narrowed to 30 s here, so that a refusal by the wall time leaves the
// margin its due.
TEST_F(LitSceneRecordTest, TextsThatCostTheDriverMinutesAtTheirFirstDrawAreRefusedInTheCompilerProcess) {
  const std::string generator_head = "in vec2 vTexcoord0;\nlayout(location = 0) out vec4 outColor;\n";
  const std::string harmless_generator = generator_head + "void main() { outColor = vec4(vTexcoord0, 0.0, 1.0); }\n";
  const std::string sines = testenv::chained_sines(generator_head, 10);
  const std::string processor_head =
      "#version 460\nlayout(local_size_x = 8, local_size_y = 8) in;\nuniform sampler2D sSource;\n"
      "layout(OUTPUT_FORMAT) uniform image2D imDest;\n";
  const std::string harmless_processor =
      processor_head + "void main() { imageStore(imDest, ivec2(gl_GlobalInvocationID.xy), vec4(1.0)); }\n";
  const std::string barriers = testenv::barrier_pairs(processor_head, 30);
  const struct {
    const char* label;
    std::string generator;
    std::string processor;
    const char* refused;  // the node whose text is refused; null for the harmless run
  } cases[] = {
      {"harmless", harmless_generator, harmless_processor, nullptr},
      {"10000 chained sines in a generator", sines, harmless_processor, "Generator"},
      {"3000 barrier pairs in a processor", harmless_generator, barriers, "Processor"},
  };
  std::vector<CpuImagePtr> harmless_frames;
  uint64_t harmless_peak_kb = 0;
  double harmless_seconds = 0.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_lit_project(c.generator, c.processor);
    shader_isolation_limits().wall_seconds = 30.0;
    const fs::path folder = dir_.path() / (std::string("frames_") + (c.refused ? "hostile" : "harmless"));
    fs::remove_all(folder);
    const std::string refusal = c.refused ? fmt::format("Shader <{0}> refused", c.refused) : std::string();
    const auto start = std::chrono::steady_clock::now();
    const int code = run({"-record", "-project", "lit"}, folder,
                         [this, &refusal] {
                           const std::string& events = event_log_buffer().text;
                           if (refusal.empty()) return events.find("refused") == std::string::npos ? 0 : 3;
                           if (events.find(refusal) == std::string::npos) return 4;
                           if (events.find("the driver's build of the stage") == std::string::npos) return 5;
                           return log_text().find(refusal) == std::string::npos ? 6 : 0;
                         },
                         {{"MESA_SHADER_CACHE_DISABLE", "true"}});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(code, 0) << "3: a harmless text refused, 4: no refusal in the event log, 5: not by the driver's build, "
                          "6: not in the log, 10: start-up failed, 20: validation errors";
    std::vector<CpuImagePtr> frames = frames_of(folder);
    ASSERT_EQ(frames.size(), kFrames);
    if (!c.refused) {
      harmless_frames = std::move(frames);
      harmless_peak_kb = child_peak_kb_;
      harmless_seconds = seconds;
      continue;
    }
    expect_same_frames(frames, harmless_frames, "the rest of the project renders as with harmless texts");
    EXPECT_TRUE(testenv::ends_within_limit(seconds - harmless_seconds, 30.0, 30.0,
                                           std::string(c.label) + ": the run past the harmless one's"));
    EXPECT_LT(child_peak_kb_, harmless_peak_kb + 300 * 1024);
  }
}

// Texts that each run to the compiler process's time limit add up within one
// total for the load of their project: the program reaches its frames within that
// total (and a margin) of the same project with harmless texts, the generators
// past it are refused with a message naming the total in the log and the event
// log, without a compiler process, and the rest of the project records as with
// harmless texts. The limits are narrowed to seconds here (10 s a text, which
// leaves the first harmless text room to start the compiler process's device, and
// 12 s in all, six generators) so that the case takes about a minute, not ten.
TEST_F(LitSceneRecordTest, SlowTextsOfAProjectShareOneCompileTimeTotal) {
  const std::string head = "in vec2 vTexcoord0;\nlayout(location = 0) out vec4 outColor;\n";
  // 26 levels of doubling calls: with the bounds on the SPIR-V lifted, the
  // compiler process's reflection walks every call path for minutes.
  std::string slow = head + "float f0(float x) { return x * 1.5 + 0.25; }\n";
  for (int i = 1; i <= 26; ++i) {
    slow += "float f" + std::to_string(i) + "(float x) { return f" + std::to_string(i - 1) + "(x) + f" +
            std::to_string(i - 1) + "(x + 1.0); }\n";
  }
  slow += "void main() { outColor = vec4(f26(vTexcoord0.x)); }\n";
  const std::string harmless = head + "void main() { outColor = vec4(vTexcoord0, 0.0, 1.0); }\n";
  constexpr int kGenerators = 6;
  constexpr double kTotal = 12.0;
  const std::string spent = "the compile time total of 12 s for project <lit>";

  std::vector<CpuImagePtr> harmless_frames;
  double harmless_seconds = 0.0;
  for (const bool slow_texts : {false, true}) {
    SCOPED_TRACE(slow_texts ? "slow texts" : "harmless texts");
    write_lit_project(slow_texts ? slow : harmless, {}, kGenerators);
    shader_isolation_limits().measure_spirv = false;
    shader_isolation_limits().wall_seconds = 10.0;
    shader_isolation_limits().total_seconds = kTotal;
    const fs::path folder = dir_.path() / (slow_texts ? "frames_slow" : "frames_harmless");
    const auto start = std::chrono::steady_clock::now();
    const int code = run({"-record", "-project", "lit"}, folder, [&] {
      const std::string& events = event_log_buffer().text;
      const bool refused = events.find("refused") != std::string::npos;
      if (!slow_texts) return refused ? 3 : 0;
      // Six texts at 10 s each would take a minute: past the total, the
      // generators left are refused unstarted, each saying so.
      std::size_t unstarted = 0;
      for (std::size_t at = events.find(spent + " is spent"); at != std::string::npos;
           at = events.find(spent + " is spent", at + 1)) {
        ++unstarted;
      }
      if (unstarted < kGenerators - 2) return 4;
      if (log_text().find(spent + " is spent") == std::string::npos) return 5;
      return 0;
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(code, 0) << "3: a harmless text refused, 4: too few generators refused for the spent total in the "
                          "event log, 5: not in the log, 10: start-up failed, 20: validation errors";
    std::vector<CpuImagePtr> frames = frames_of(folder);
    ASSERT_EQ(frames.size(), kFrames);
    if (!slow_texts) {
      harmless_frames = std::move(frames);
      harmless_seconds = seconds;
      continue;
    }
    // Generous for a busy machine: the load, prewarm and frames vary by seconds.
    EXPECT_TRUE(testenv::ends_within_limit(seconds - harmless_seconds, kTotal, 15.0, "the run past the harmless one's"))
        << "the slow texts cost about the total, not 10 s each";
    expect_same_frames(frames, harmless_frames, "the rest of the project renders as with harmless texts");
  }
}

}  // namespace
