/*
 * Renders a list of frames on a headless device in a forked child, then loads and compares the
 * resulting PNGs. render() forks, and the child assembles an asset folder, sets a command line,
 * starts the engine, draws the frames in order and captures the wanted ones through the frame
 * recorder. Parent and child share only the output folder and the exit code, which render() turns
 * into a text that is empty on success. load_png() and compare() then work in the calling process
 * on plain RGBA bytes, and reference_folder() and update_mode() tell a caller where the references
 * are and whether to replace them.
 */
#include "golden_harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "engine/api/image/cpu_image.h"
#include "engine/api/grd_compute.h"
#include "engine/api/grd_context.h"
#include "engine/api/image/image_files.h"
#include "engine/api/texture.h"
#include "engine/api/vk_setup.h"
#include "engine/graph/project.h"
#include "engine/graph/variables_startup.h"
#include "engine/scene/asset_limits.h"
#include "engine/scene/builtin_textures.h"
#include "shell/app.h"
#include "shell/frame_driver.h"
#include "shell/frame_recorder.h"
#include "shell/main_loop.h"
#include "shell/startup_services.h"
#include "shell/wiring.h"
#include "support/source_assets.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/log.h"
#include "system/render_size.h"
#include "system/timer.h"
#include "system/vulkan/vk_debug.h"

namespace golden {
namespace fs = std::filesystem;

namespace {

// The child's whole run; returns its exit code (0 when every shot was written).
int render_in_child(const Run& run, const fs::path& out_dir) {
  const fs::path assets = out_dir / "assets";
  for (const char* folder : {"shaders", "internal", "sorvek_images"}) {
    if (!testenv::copy_source_asset(folder, assets)) {
      std::fprintf(stderr, "golden: source assets lack %s (build builtin_assets first)\n", folder);
      return 3;
    }
  }
  for (const std::string& folder : run.source_assets) {
    if (!testenv::copy_source_asset(folder, assets)) {
      std::fprintf(stderr, "golden: source assets lack %s\n", folder.c_str());
      return 3;
    }
  }
  for (const fs::path& project : run.extra_projects) {
    std::error_code ec;
    fs::create_directories(assets / "projects" / project.filename(), ec);
    // One error code serves both calls, and only the copy's outcome is tested. A folder that could
    // not be created shows up here, because the copy then has nowhere to go.
    fs::copy(project, assets / "projects" / project.filename(), fs::copy_options::recursive, ec);
    if (ec) {
      std::fprintf(stderr, "golden: cannot copy %s\n", project.string().c_str());
      return 3;
    }
  }
  // The log and the frames stay with the pictures.
  if (::chdir(out_dir.c_str()) != 0) return 3;

  // The command line of a recording run; the shader cache is shared by all runs
  // of the suite so that only the first one compiles.
  const std::string asset_arg = assets.string() + "/";
  // The user id in the name gives each user of a shared temporary folder a cache of their own.
  const fs::path cache = fs::temp_directory_path() / ("kestrune-golden-shader-cache-" + std::to_string(getuid()));
  std::vector<std::string> args = {"kestrune", "-record", "-assets", asset_arg, "-shader_tmp", cache.string()};
  for (const std::string& name : run.projects) {
    args.push_back("-project");
    args.push_back(name);
  }
  // These pointers borrow the strings in args, so args must be complete before this loop: a later
  // push_back could move the strings and leave the pointers dangling.
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  cmdlineSet(static_cast<int>(argv.size()), argv.data());

  // The start-up of a recording run (app_startup) without the window: a headless
  // device, and the small render size in place of 1920 x 1080.
  wire_modules();
  log_set_console_echo(false);
  global_project_set(project_create("global"));
  if (!build_project_list()) return 4;
  apply_base_path_and_window_size();
  // The software driver runs a dispatch's work groups on several threads, so GPU
  // work that hands out slots through atomics (particle emission) fills them in a
  // different order from run to run. One thread keeps the order the dispatch's and
  // the pictures the same bytes every run; drivers that do not read the variable
  // ignore it.
  ::setenv("LP_NUM_THREADS", "1", 1);
  VulkanSetupOptions options;
  options.presentation = false;
  options.validation = vk_validation_requested();
  if (!vulkan_setup_init(options).ok) return 5;
  asset_limits_device_ready(GFXAPI::GetDeviceContext());  // as the program's start does
  render_size() = RenderSize{kWidth, kHeight};
  System::Timer::timerReset();
  startup_create_renderer_resources();
  builtin_textures_load();
  startup_load_variables();
  startup_load_projects();
  System::Timer::timerReset();
  startup_prewarm();
  System::Timer::timerIndependentTiming();
  startup_player_mode(true);

  // The recorder writes numbered frames; each shot is renamed after the drain.
  FrameRecorderDesc desc;
  desc.folder = (out_dir / "frames").string();
  desc.print_paths = false;
  FrameRecorder* recorder = frame_recorder_create(desc);
  // Numbers count captures, not rendered frames: shots at frames 0 and 30 become 0 and 1. The
  // renaming below relies on the recorder counting the same way, from 0 in capture order.
  std::vector<std::pair<uint32_t, std::string>> numbered;  // recorder number -> shot
  uint32_t next_number = 0;
  for (std::size_t index = 0; index < run.frames.size(); ++index) {
    const uint32_t frame = run.frames[index];
    Texture* const shown = frame_render_at_time(static_cast<float>(frame) / 60.0f, false).picture;
    render_context_submit_pending();
    for (const Shot& shot : run.shots) {
      // Several shots may name the same frame; each gets a capture and a number of its own.
      if (shot.frame != frame) continue;
      if (!shown || !frame_recorder_capture(recorder, shown->id)) {
        std::fprintf(stderr, "golden: frame %u shows no layer\n", frame);
        frame_recorder_destroy(recorder);
        return 6;
      }
      numbered.emplace_back(next_number++, shot.name);
    }
    grdAdvanceFrame();
    if (run.after_frame) {
      const std::string failure = run.after_frame(index);
      if (!failure.empty()) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the child exits and the parent reads it.
        std::ofstream(out_dir / "failure.txt") << failure;
        frame_recorder_destroy(recorder);
        return 10;
      }
    }
  }
  // The drain comes before the statistics so that the written count covers every capture.
  frame_recorder_drain(recorder);
  const FrameRecorderStats stats = frame_recorder_stats(recorder);
  frame_recorder_destroy(recorder);
  if (stats.written != numbered.size()) return 7;
  // Checked before the renaming, so a run with validation errors leaves its pictures under frames/
  // and no shot under its final name.
  if (vk_validation_error_count() > 0) {
    std::fprintf(stderr, "golden: %u validation errors; the last: %s\n", vk_validation_error_count(),
                 vk_validation_last_error().c_str());
    return 9;
  }
  for (const auto& [number, name] : numbered) {
    std::error_code ec;
    fs::rename(frame_file_path(desc.folder, number), out_dir / (name + ".png"), ec);
    if (ec) return 8;
  }
  return 0;
}

}  // namespace

// The exit code separates the failures: 3 asset folder, 4 project list, 5 device, 6 nothing to
// capture, 7 frames not written, 8 renaming, 9 validation, 10 a text from after_frame, 98 an
// exception.
std::string render(const Run& run, const fs::path& out_dir) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  // Text still buffered at the fork would exist in both processes and be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    int code = 99;
    try {
      code = render_in_child(run, out_dir);
    } catch (...) {
      code = 98;
    }
    std::fflush(nullptr);
    // Leaves without running exit handlers or static destructors, which the child inherited from
    // the test program. _Exit need not flush stdio either, hence the flush just before.
    std::_Exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return "waitpid failed";
  // Tested first because WEXITSTATUS means something only for a child that exited by itself.
  if (WIFSIGNALED(status)) return "the render died with signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 10) {
    std::ifstream failure(out_dir / "failure.txt");
    return std::string{std::istreambuf_iterator<char>(failure), std::istreambuf_iterator<char>()};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the render ended with code " + std::to_string(WEXITSTATUS(status)) + "; log: " +
           (out_dir / "app_log.txt").string();
  }
  return {};
}

Picture load_png(const fs::path& path) {
  Picture picture;
  std::ifstream file(path, std::ios::binary);
  if (!file) return picture;
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The handle is opened over the memory of bytes, which therefore stays alive until after the
  // close.
  DataFile* handle = dataFileOpenMemory(bytes.data(), bytes.size());
  if (!handle) return picture;
  std::vector<std::string> messages;
  CpuImagePtr image = imgLoadTypePNG(handle, messages);
  dataFileClose(handle);
  // Any other image type counts as unreadable, and the caller gets a picture of size 0 x 0.
  if (!image || image->image_type != 1 || !image->pixels) return picture;
  picture.width = image->width;
  picture.height = image->height;
  picture.rgba.assign(image->pixels, image->pixels + image->byte_size());
  return picture;
}

// Two empty pictures do not count as the same size, so a pair of failed loads cannot pass as a
// match. For two pixels where one red value is 200 against 230, max_channel is 30, mean is 30 / 6
// = 5, and at tolerance 24 pixels_over is 0.5.
Difference compare(const Picture& picture, const Picture& reference, int pixel_tolerance) {
  Difference d;
  d.same_size = picture.width == reference.width && picture.height == reference.height &&
                picture.rgba.size() == reference.rgba.size() && !picture.rgba.empty();
  if (!d.same_size) return d;
  const size_t pixels = picture.rgba.size() / 4;
  uint64_t sum = 0;
  size_t over = 0;
  for (size_t i = 0; i < pixels; ++i) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) {
      const int diff = std::abs(int{picture.rgba[i * 4 + c]} - int{reference.rgba[i * 4 + c]});
      sum += static_cast<uint64_t>(diff);
      worst = std::max(worst, diff);
    }
    d.max_channel = std::max(d.max_channel, worst);
    // A pixel counts once, by its worst channel, and a difference equal to the tolerance still
    // passes.
    if (worst > pixel_tolerance) ++over;
  }
  // Divides by three channels per pixel since alpha is left out: 43200 values for a 160 x 90
  // picture.
  d.mean = static_cast<double>(sum) / static_cast<double>(pixels * 3);
  d.pixels_over = static_cast<double>(over) / static_cast<double>(pixels);
  return d;
}

fs::path reference_folder() { return testenv::source_dir() / "tests" / "golden" / "reference"; }

bool update_mode() {
  const char* value = std::getenv("KESTRUNE_GOLDEN_UPDATE");
  // Just the exact text "1" switches updating on; an unset variable or another value means
  // comparing.
  return value && std::string(value) == "1";
}

}  // namespace golden
