#include "shell/app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/project.h"
#include "engine/graph/variables_startup.h"
#include "engine/scene/builtin_textures.h"
#include "sequencer/sequence.h"
#include "sequencer/sequencer_time.h"
#include "shell/frame_driver.h"
#include "shell/main_loop.h"
#include "shell/project_loader.h"
#include "shell/startup_checks.h"
#include "shell/startup_services.h"
#include "shell/window_shell.h"
#include "shell/wiring.h"
#include "system/audio_capture.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/log.h"
#include "system/process_state.h"
#include "system/timer.h"
#include "system/vulkan/device_wait.h"
#include "ui/editor_frame.h"
#include "ui/ui_state_file.h"

namespace {

// Built-in production lists, chosen by "-pelwin", "-corvash" and "-sorvek"
// when no "-project" is given, and the default list without any of them.
const std::vector<std::string> kPelwinList = {"pelwin_intro", "pelwin_tunnel", "pelwin_bloom",
                                              "pelwin_shards", "pelwin_outro"};
const std::vector<std::string> kCorvashList = {
    "corvash_dawn",   "corvash_fields", "corvash_river", "corvash_forge", "corvash_storm",
    "corvash_spires", "corvash_glass",  "corvash_dusk",  "corvash_end"};
const std::vector<std::string> kSorvekList = {"sorvek_open",  "sorvek_grid",  "sorvek_swarm", "sorvek_core",
                                              "sorvek_waves", "sorvek_ashes", "sorvek_close"};
const std::vector<std::string> kDefaultList = {"opening", "drift", "lattice", "ember", "tide",
                                               "prism",   "canopy", "pulse",  "finale"};

constexpr const char* kDevelopmentAssetFolder = "assets/";

// The render size a start-up fixes (a test may ask for a smaller one).
RenderSize& startup_render_size() {
  static RenderSize size{1920, 1080};
  return size;
}

// Tests run the real program to the player's end in seconds: in record mode the
// environment variable KESTRUNE_TEST_RECORD_START (seconds, 0..kProductionSeconds)
// starts the frame-number clock that far in. Not a user option: it is logged,
// and anything else than such a number is ignored with a warning.
void apply_test_record_start() {
  const char* text = std::getenv("KESTRUNE_TEST_RECORD_START");
  if (!text || !*text) {
    return;
  }
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(seconds >= 0.0 && seconds <= kProductionSeconds)) {
    LOG_WARN("KESTRUNE_TEST_RECORD_START=%s is not a number of seconds in the production; ignored", text);
    return;
  }
  System::Timer::FrameClock& clock = System::Timer::frame_clock();
  clock.frame_base = clock.frame_number - static_cast<int32_t>(seconds * clock.frames_per_second);
  LOG_INFO("Recording starts %.2f s into the production (KESTRUNE_TEST_RECORD_START)", seconds);
}

// The rules of the program's waits on the device for the run's mode: the editor
// waits on (its user must be able to remove what is slow), the player and a
// recording end on a frame whose device work passes kFrameDeviceLimitSeconds.
// Tests lower the limit with the environment variable KESTRUNE_TEST_DEVICE_LIMIT
// (seconds, 1..kFrameDeviceLimitSeconds; the report comes at half of it then),
// and the report time in any mode with KESTRUNE_TEST_DEVICE_REPORT (seconds,
// 0.5..kDeviceWaitReportSeconds; in the editor it is also how long a project's
// text may hold the device before its node is noted). Not user options: each is
// logged, and anything else is ignored with a warning.
void apply_device_wait_rules(bool editor) {
  DeviceWaitRules& rules = device_wait_rules();
  rules = DeviceWaitRules{};
  rules.report_seconds = kDeviceWaitReportSeconds;
  rules.limit_seconds = editor ? 0.0 : kFrameDeviceLimitSeconds;
  if (const char* report = std::getenv("KESTRUNE_TEST_DEVICE_REPORT"); report && *report) {
    char* end = nullptr;
    const double seconds = std::strtod(report, &end);
    if (end == report || *end != '\0' || !(seconds >= 0.5 && seconds <= kDeviceWaitReportSeconds)) {
      LOG_WARN("KESTRUNE_TEST_DEVICE_REPORT=%s is not a number of seconds from 0.5 to %.0f; ignored", report,
               kDeviceWaitReportSeconds);
    } else {
      rules.report_seconds = seconds;
      LOG_INFO("A wait on the device is reported after %.1f s (KESTRUNE_TEST_DEVICE_REPORT)", seconds);
    }
  }
  const char* text = std::getenv("KESTRUNE_TEST_DEVICE_LIMIT");
  if (!text || !*text || editor) {
    return;
  }
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(seconds >= 1.0 && seconds <= kFrameDeviceLimitSeconds)) {
    LOG_WARN("KESTRUNE_TEST_DEVICE_LIMIT=%s is not a number of seconds from 1 to %.0f; ignored", text,
             kFrameDeviceLimitSeconds);
    return;
  }
  rules.limit_seconds = seconds;
  rules.report_seconds = std::min(rules.report_seconds, seconds / 2.0);
  LOG_INFO("The device limit of a frame is %.1f s (KESTRUNE_TEST_DEVICE_LIMIT)", seconds);
}

// Whether an interrupt arrived by the end of the step just done; then the start-up
// ends here (logged with that step).
bool interrupted_after(const char* step) {
  if (!eglut_interrupted()) {
    return false;
  }
  LOG_INFO("Start-up ended (interrupted) after %s; the steps left are skipped", step);
  return true;
}

// What every end after a start-up does first: the capture thread ends while
// everything it could touch still exists, then queued work finishes and the GPU
// goes idle.
void finish_work() {
  audio_capture_stop();
  shutdown_before_exit_callbacks();
}

}  // namespace

const std::vector<std::string>& builtin_project_list() {
  if (cmdlineHasOption("-pelwin")) {
    return kPelwinList;
  }
  if (cmdlineHasOption("-corvash")) {
    return kCorvashList;
  }
  if (cmdlineHasOption("-sorvek")) {
    return kSorvekList;
  }
  return kDefaultList;
}

bool build_project_list() {
  std::vector<std::string> names;
  if (cmdlineHasOption("-project")) {
    if (cmdlineOptionIndex("-project") == 0) {
      LOG_ERROR("-project param requires a value");
      // The player does not echo the log, so a fatal start-up error also goes to stderr.
      std::fputs("-project param requires a value\n", stderr);
      return false;
    }
    // A project named again is the same project: loading it twice would only
    // double the memory it takes. It keeps the place it was first named at.
    const std::vector<std::string> given = cmdlineProjectList();
    for (const std::string& name : given) {
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        continue;
      }
      names.push_back(name);
      if (const auto times = std::count(given.begin(), given.end(), name); times > 1) {
        cmdline_report(CmdlineReport::kWarning, fmt::format("-project {0} is given {1} times: it is loaded once",
                                                            cmdline_shown_value(name), times));
      }
    }
  } else {
    names = builtin_project_list();
  }
  for (const auto& name : names) {
    Project* project = project_create(name);
    project_list().push_back(project);
    project_set_current(project);
  }
  return true;
}

bool apply_base_path_and_window_size() {
  bool editor = is_editor_mode();
  bool usable = true;
  if (cmdlineOptionIndex("-assets") > 0) {
    const std::string value = cmdlineOptionValue("-assets");
    // The length dataSetBasePath keeps: the folder with the "/" it adds.
    const std::size_t kept = value.size() + (value.empty() || value.back() == '/' ? 0 : 1);
    if (kept <= kMaxBasePath) {
      dataSetBasePath(value);
    } else {
      // Running on some other folder instead would play or record the wrong production.
      cmdline_report(CmdlineReport::kFatal,
                     fmt::format("-assets {0} is too long for the asset base path (at most {1} characters with its "
                                 "\"/\")",
                                 cmdline_shown_value(value), kMaxBasePath));
      usable = false;
    }
  } else {
    const char* folder = editor ? kDevelopmentAssetFolder : "assets/";
    if (cmdlineHasOption("-assets")) {
      // "-assets" without a value falls back to the default like no option at all.
      cmdline_report(CmdlineReport::kWarning, fmt::format("-assets has no value: the asset folder is <{0}>", folder));
    }
    dataSetBasePath(folder);
  }
  window_size().width = cmdlineOptionIntInRange("-width", kWindowSizeMin, kWindowSizeMax, 1920);
  window_size().height = cmdlineOptionIntInRange("-height", kWindowSizeMin, kWindowSizeMax, 1080);
  report_window_dimension("-width", "width", window_size().width);
  report_window_dimension("-height", "height", window_size().height);
  return usable;
}

int app_startup(int argc, char** argv) {
  // Before anything opens audio: SDL lists output monitors only when this is set
  // at the start of its audio subsystem.
  audio_capture_set_hints();
  cmdlineSet(argc, argv);
  wire_modules();
  const bool editor = is_editor_mode();
  const bool record = cmdlineHasOption("-record");
  log_set_console_echo(editor);
  apply_device_wait_rules(editor);

  // The command line as a whole first: a mistyped option or a missing value would
  // otherwise be dropped or read as something else.
  if (!command_line_usable()) {
    return 10;
  }
  global_project_set(project_create(kSharedProjectName));
  if (!build_project_list()) {
    return 10;
  }
  // Every value the command line gives is checked before the window opens: one
  // the program cannot use as given ends the start here, said on stderr.
  if (!apply_base_path_and_window_size() || !option_values_usable() || !project_names_usable() ||
      !asset_folder_usable() || !project_folders_usable()) {
    return 10;
  }
  // Not a reason to stop: the run only goes without a cache.
  shader_cache_check_writable();
  // "-load_backup": every file of a project is read from its newest whole
  // backup, the editor state and the parameter tree included.
  startup_choose_backups();

  if (interrupted_after("reading the command line")) {
    return kStartupInterrupted;
  }
  if (!startup_open_window()) {
    return 1;
  }
  startup_install_callbacks(editor);
  if (editor) {
    eglutUiFrameFunc(&uiFrame);
  }
  render_size() = startup_render_size();
  frame_driver_set_options(FrameDriverOptions{record});
  System::Timer::timerReset();
  // Opening the device and building the renderer's programs take seconds on a
  // software driver: an interrupt is looked at after each.
  if (interrupted_after("opening the window")) {
    return kStartupInterrupted;
  }
  startup_create_renderer_resources();
  if (interrupted_after("the renderer's resources")) {
    return kStartupInterrupted;
  }
  LOG_INFO("Initialize orvalis...");
  builtin_textures_load();
  startup_load_variables();
  if (interrupted_after("the built-in textures and the variables")) {
    return kStartupInterrupted;
  }
  // Stops between two projects once interrupted.
  startup_load_projects();
  if (interrupted_after("loading the projects")) {
    return kStartupInterrupted;
  }
  System::Timer::timerReset();
  if (!editor || cmdlineHasOption("-prewarm")) {
    // Stops between two frames once interrupted.
    startup_prewarm();
    if (interrupted_after("the prewarm")) {
      return kStartupInterrupted;
    }
  }
  if (editor) {
    // The editor opens on the frame its timeline was saved at: the frame clock,
    // reset when loading ended, reads that frame from now on and runs on from it.
    if (Sequence* sequence = sequence_find()) {
      sequence->SeekToFrame(sequence->current_frame);
    }
  }
  if (!editor) {
    if (record) {
      System::Timer::timerIndependentTiming();
      apply_test_record_start();
    }
    startup_player_mode(record);
  }
  return 0;
}

int app_shutdown() {
  finish_work();
  int status = 0;
  // Only the editor writes project files. A player or recording run leaves the
  // production folder exactly as it found it; its exit saves would otherwise store
  // the player's own switches (such as "Export Time To Global" off after a
  // recording) into the production.
  if (!is_editor_mode()) {
    LOG_INFO("Player run: the project files are left as they are");
  } else {
    status = run_exit_saves();
  }
  project_graphs_release();
  return status;
}

int app_main(int argc, char** argv) {
  // From here on an interrupt only asks the run to end; the end below then runs
  // as for a closed window.
  const SignalHandlers previous = catch_interrupts();
  int code = app_startup(argc, argv);
  if (code == 0) {
    startup_main_loop();
    code = app_shutdown();
  } else if (code == kStartupInterrupted) {
    // An interrupt is a normal end. Nothing is saved: the projects may be loaded
    // only in part, and their files would be overwritten with that part.
    finish_work();
    LOG_INFO("Interrupted during start-up: the project files are left as they are");
    project_graphs_release();
    code = 0;
  }
  // The device and the window go while every module whose shutdown hook that runs
  // still exists; the process then ends by returning from main.
  eglutShutdown();
  restore_signal_handlers(previous);
  // Then every module's state, newest first, before the process ends (not in the
  // static destructors at exit, whose order nothing sets).
  process_state_release();
  return code;
}

void app_test_render_size(int width, int height) {
  startup_render_size() = width > 0 && height > 0 ? RenderSize{width, height} : RenderSize{1920, 1080};
}
