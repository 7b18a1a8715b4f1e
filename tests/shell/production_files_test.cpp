// A run of the program over a copy of the bundled productions: start-up, a few
// frames of the main loop and the normal end. Player and record runs must leave
// every project file as it was (not even rewritten with the same bytes); an
// editor run saves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver_fixture.h"
#include "engine/graph/backups.h"
#include "placeholder_shaders.h"
#include "sequencer/sequencer_time.h"
#include "shell/app.h"
#include "shell/main_loop.h"
#include "shell/startup_services.h"
#include "shell/window_shell.h"
#include "support/gpu_test_env.h"
#include "support/source_assets.h"
#include "system/vulkan/vk_debug.h"

namespace fs = std::filesystem;

namespace {

using driver_test::DriverFixture;

// What a folder holds: every entry by relative path, with the bytes of files and
// the inode, so a file rewritten with identical content still shows.
struct FolderEntry {
  bool directory = false;
  std::string bytes;
  ino_t inode = 0;
  bool operator==(const FolderEntry&) const = default;
};
using FolderSnapshot = std::map<std::string, FolderEntry>;

FolderSnapshot snapshot(const fs::path& root) {
  FolderSnapshot entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    FolderEntry e;
    e.directory = entry.is_directory();
    if (!e.directory) {
      e.bytes = testenv::read_text_file(entry.path());
    }
    struct stat status {};
    if (::stat(entry.path().c_str(), &status) == 0) {
      e.inode = status.st_ino;
    }
    entries[fs::relative(entry.path(), root).generic_string()] = e;
  }
  return entries;
}

// Names what differs between two snapshots, for the failure message.
std::string differences(const FolderSnapshot& before, const FolderSnapshot& after) {
  std::string text;
  for (const auto& [path, entry] : before) {
    auto it = after.find(path);
    if (it == after.end()) {
      text += "removed: " + path + "\n";
    } else if (it->second.bytes != entry.bytes) {
      text += "changed: " + path + "\n";
    } else if (!(it->second == entry)) {
      text += "rewritten: " + path + "\n";
    }
  }
  for (const auto& [path, entry] : after) {
    if (!before.contains(path)) {
      text += "new: " + path + "\n";
    }
  }
  return text;
}

class ProductionRun : public DriverFixture {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) {
      GTEST_SKIP() << "no display (run under xvfb-run)";
    }
    DriverFixture::SetUp();
    // The window shell makes its own device; a headless one from another test goes first.
    gputest::shutdown();
    errors_before_ = vk_validation_error_count();
    ASSERT_TRUE(testenv::copy_source_asset("projects", asset("")));
    ASSERT_TRUE(fs::exists(asset("projects/global/resources.json")));
    // The start-up takes only an asset folder with its shader files; these runs
    // check the project files, not the pictures, and build no program.
    driver_test::write_placeholder_shaders(asset(""));
  }
  void TearDown() override {
    if (!std::getenv("DISPLAY")) {
      return;
    }
    shutdown_before_exit_callbacks();  // the loop's renderer and recorder go before the window's device
    eglutShutdown();
    EXPECT_EQ(vk_validation_error_count(), errors_before_) << vk_validation_last_error();
    DriverFixture::TearDown();
  }

  // The program with these options over the copied productions: start-up, a few
  // frames with the frame clock past the backup interval (after an edit, when
  // `edited`: then the frames go on until the backup is made), and the normal end.
  void run(const std::vector<std::string>& options, bool edited = false) {
    std::vector<std::string> args = {"kestrune", "-win", "-assets", dir_.str() + "/assets/"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args) {
      argv.push_back(a.data());
    }
    ASSERT_EQ(app_startup(static_cast<int>(argv.size()), argv.data()), 0) << log_text();
    // Well past the time between two backups, well before the player's end.
    driver_test::fake_clock_set(200.0);
    MainLoopOptions loop = main_loop_options_from_cmdline();
    loop.max_frames = 4;
    loop.recorder.print_paths = false;
    if (edited) backups_note_edit();
    main_loop_run(loop);
    loop.max_frames = 1;
    for (int frames = 0; edited && backups_in_progress() && frames < 1000; ++frames) main_loop_run(loop);
    app_shutdown();
  }

  uint32_t errors_before_ = 0;
};

// An editor run opens on the current frame its timeline was saved at and runs
// on from there, rather than at frame 0 with the saved frame minutes away.
TEST_F(ProductionRun, AnEditorRunStartsAtTheSavedCurrentFrame) {
  const fs::path file = asset("projects/finale/sequencer.json");
  nlohmann::json timeline = nlohmann::json::parse(testenv::read_text_file(file));
  timeline["global"]["frame_current"] = 29000;
  testenv::write_text_file(file, timeline.dump(4));
  std::vector<std::string> args = {"kestrune", "-win", "-assets", dir_.str() + "/assets/", "-ui", "-project", "finale"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  ASSERT_EQ(app_startup(static_cast<int>(argv.size()), argv.data()), 0) << log_text();
  MainLoopOptions loop = main_loop_options_from_cmdline();
  loop.max_frames = 2;
  main_loop_run(loop);
  EXPECT_EQ(timeline_shown_frame(), 29000) << "the clock has not moved: the saved frame is shown";
  driver_test::fake_clock_set(driver_test::fake_clock_now() + 1.0);
  loop.max_frames = 1;
  main_loop_run(loop);
  EXPECT_EQ(timeline_shown_frame(), 29100) << "and the timeline runs on from it";
  app_shutdown();
}

class PlayerRun : public ProductionRun, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(PlayerRun, LeavesTheProductionFolderUntouched) {
  const fs::path projects = asset("projects");
  const FolderSnapshot before = snapshot(projects);
  ASSERT_GT(before.size(), 10u);
  run(GetParam());
  EXPECT_EQ(differences(before, snapshot(projects)), "");
  EXPECT_NE(log_text().find("Player run: the project files are left as they are"), std::string::npos);
  // Loaded by the program's own node classes, the bundled files hold nothing
  // their readers do not know.
  EXPECT_EQ(log_text().find("this build does not know"), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Modes, PlayerRun,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-record"}),
                         [](const auto& info) { return info.param.empty() ? "Player" : "Record"; });

TEST_F(ProductionRun, AnEditorRunSavesAtExitAndWritesBackups) {
  // The files are put in another layout first, so that a save shows even when
  // the saved values are the same.
  const std::vector<std::string> names = builtin_project_list();  // no list option: the default list
  std::map<std::string, std::string> compact;
  for (const std::string& name : names) {
    for (const char* file : {"sequencer.json", "variables.json"}) {
      const fs::path path = asset("projects/" + name + "/" + file);
      const std::string text = nlohmann::json::parse(testenv::read_text_file(path)).dump();
      testenv::write_text_file(path, text);
      compact[path.string()] = text;
    }
  }
  run({"-ui"}, true);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    for (const char* file : {"sequencer.json", "variables.json"}) {
      const fs::path path = asset("projects/" + name + "/" + file);
      const std::string text = testenv::read_text_file(path);
      EXPECT_NE(text, compact[path.string()]) << file << " was not saved";
      EXPECT_TRUE(nlohmann::json::accept(text)) << file;
    }
    EXPECT_TRUE(nlohmann::json::parse(testenv::read_text_file(asset("projects/" + name + "/ui_state.json")))
                    .contains("rendering"))
        << "the editor state was not saved";
    bool backup = false;
    for (const fs::directory_entry& entry : fs::directory_iterator(asset("projects/" + name))) {
      backup = backup || (entry.path().filename().string().rfind("backup_", 0) == 0 &&
                          fs::exists(entry.path() / "sequencer.json") && fs::exists(entry.path() / "variables.json") &&
                          fs::exists(entry.path() / "ui_state.json"));
    }
    EXPECT_TRUE(backup) << "no backup folder";
  }
}

}  // namespace
