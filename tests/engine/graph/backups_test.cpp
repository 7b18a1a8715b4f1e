#include "engine/graph/backups.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/graph_file.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "fake_nodes.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/event_log.h"
#include "engine/graph/project.h"
#include "engine/graph/variables_startup.h"
#include "system/timer.h"

namespace {

namespace fs = std::filesystem;

double fake_seconds = 0.0;
double fake_clock() { return fake_seconds; }
std::time_t fake_wall = 0;
std::time_t fake_wall_clock() { return fake_wall; }

// A wall-clock time given in local time, so the expected stamps do not depend
// on the machine's time zone.
std::time_t local_time(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// The saver the editor registers: the project's graph and resources, then the
// global gradient resources into the global project's own file.
void save_graph_and_resources() {
  const std::string path = rendered_project()->path;
  graph_save(dataGetFullPath(path + "/graph.json"));
  resources_save(dataGetFullPath(path + "/resources.json"));
  gradient_resources_save(dataGetFullPath(global_project()->path + "/resources.json"));
}

// What the projects of a test hold beyond their names: changed by an edit.
std::string edit_mark;

// Writes "{0}/<name>" of the current project with the project's name in it (and
// the mark of the last edit, when there was one).
ExitCallback writer(const std::string& file) {
  return [file] {
    Project* project = rendered_project();
    dataWriteFileAtomic(dataGetFullPath(project->path + "/" + file),
                        "saved " + project->name + (edit_mark.empty() ? "" : " " + edit_mark));
  };
}

// An edit of the projects, as the editor notes one: what they save changes.
void edit(const std::string& mark) {
  edit_mark = mark;
  backups_note_edit();
}

// A frame's backup step, then the backup begun there made to its end, as the
// frames that follow make it.
void backup_frame(const std::vector<Project*>& projects) {
  UpdateBackups(projects);
  backups_finish();
}

class BackupsTest : public fake::GraphFixture {
 protected:
  void SetUp() override {
    GraphFixture::SetUp();
    // Backups and the savers they run belong to editor runs.
    static const char* editor_args[] = {"kestrune", "-ui"};
    cmdlineSet(2, editor_args);
    System::Timer::timerSetClockSource(fake_clock);
    fake_seconds = 5000.0;
    System::Timer::timerReset();
    fake_wall = local_time(2024, 3, 5, 12, 7);
    backups_set_wall_clock(fake_wall_clock);
  }

  void TearDown() override {
    cmdlineSet(0, nullptr);
    edit_mark.clear();
    GraphFixture::TearDown();
  }

  // Frame-clock seconds since the reset in SetUp.
  void set_frame_time(double seconds) { fake_seconds = 5000.0 + seconds; }

  Project* add_project(const std::string& name) {
    Project* project = project_create(name);
    project_list().push_back(project);
    return project;
  }

  fs::path project_dir(const std::string& name) const { return asset("projects/" + name); }

  // Entry names of a folder, sorted.
  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::vector<std::string> stamped(const fs::path& folder) {
    std::vector<std::string> names = entries(folder);
    std::erase_if(names, [&](const std::string& n) {
      return !backup_folder_name_is_stamped(n) || !fs::is_directory(fs::symlink_status(folder / n));
    });
    return names;
  }

  static void make_folder_with_file(const fs::path& folder) {
    testenv::write_text_file(folder / "graph.json", folder.filename().string());
  }
};

TEST(BackupNames, OnlyBackupFollowedByTwelveDigitsIsStamped) {
  struct Case {
    const char* name;
    bool stamped;
  } cases[] = {
      {"backup_202403051207", true},   {"backup_000000000000", true},  {"backup_", false},
      {"backup_old", false},           {"backup_2024", false},         {"backup_20240305120", false},
      {"backup_2024030512070", false}, {"backup_20240305120a", false}, {"Backup_202403051207", false},
      {"backups202403051207", false},  {"notes", false},               {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backup_folder_name_is_stamped(c.name), c.stamped) << c.name;
  }
}

TEST(BackupNames, StampIsLocalTimeToTheMinute) {
  EXPECT_EQ(backup_time_stamp(local_time(2024, 3, 5, 12, 7)), "202403051207");
  EXPECT_EQ(backup_time_stamp(local_time(1999, 12, 31, 23, 59) + 59), "199912312359");
  EXPECT_EQ(backup_time_stamp(local_time(2031, 1, 2, 3, 4)), "203101020304");
}

TEST_F(BackupsTest, FirstBackupIsTakenOnceTheFrameClockPassesTheInterval) {
  Project* second = add_project("second");
  exit_callback_add(writer("graph.json"));
  const std::string stamp_folder = "backup_202403051207";
  edit("");

  set_frame_time(180.0);
  backup_frame(project_list());
  EXPECT_FALSE(fs::exists(project_dir("test") / stamp_folder)) << "180 s is not more than the interval";

  set_frame_time(181.0);
  backup_frame(project_list());
  for (const char* name : {"test", "second"}) {
    fs::path file = project_dir(name) / stamp_folder / "graph.json";
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(testenv::read_text_file(file), std::string("saved ") + name);
    EXPECT_FALSE(fs::exists(project_dir(name) / "graph.json")) << "the project's own file is not written";
  }
  EXPECT_EQ(project_->path, "projects/test");
  EXPECT_EQ(second->path, "projects/second");
  EXPECT_EQ(rendered_project(), project_);
  EXPECT_NE(log_text().find("Creating projects backup...202403051207"), std::string::npos);
}

TEST_F(BackupsTest, ABackupHoldsWhatASaveAtExitWrites) {
  Project* global = project_create("global");
  global_project_set(global);
  Gradient sunset{{{1, 0.5f, 0, 1, 0}, {0, 0, 1, 1, 1}}, 0, -1};
  registry_add_gradient_to(global->registry, "sunset", &sunset);
  make(fake::kValueRow, "Wave");
  Project* second = add_project("second");
  project_set_current(second);
  make(fake::kValueRow, "Other");
  project_set_current(project_);

  exit_callback_add(writer("ui_state.json"));
  exit_callback_add(save_graph_and_resources);
  startup_register_save_variables();
  edit("");

  set_frame_time(181.0);
  backup_frame(project_list());

  // The global gradient file is rewritten where it lives, never inside a backup.
  fs::path global_file = asset("projects/global/resources.json");
  ASSERT_TRUE(fs::exists(global_file));
  EXPECT_NE(testenv::read_text_file(global_file).find("sunset"), std::string::npos);
  EXPECT_EQ(entries(asset("projects/global")), std::vector<std::string>{"resources.json"});

  run_exit_callbacks_for_all_projects();
  for (const char* name : {"test", "second"}) {
    fs::path backup = project_dir(name) / "backup_202403051207";
    std::vector<std::string> saved = entries(project_dir(name));
    std::erase(saved, "backup_202403051207");
    EXPECT_EQ(entries(backup), saved) << name;
    EXPECT_EQ(saved, (std::vector<std::string>{"graph.json", "resources.json", "ui_state.json", "variables.json"}));
    for (const std::string& file : saved) {
      EXPECT_EQ(testenv::read_text_file(backup / file), testenv::read_text_file(project_dir(name) / file))
          << name << "/" << file;
    }
  }
  EXPECT_NE(testenv::read_text_file(project_dir("second") / "backup_202403051207/graph.json").find("Other"),
            std::string::npos);
}

TEST_F(BackupsTest, PruningKeepsTheNewestFiveAndLeavesEverythingElse) {
  const std::vector<std::string> hand_made = {"backup_old", "backup_2024", "notes", "backup_", "backup_9999999999999",
                                              "Backup_201001010000"};
  struct Case {
    int backups;
    int removed;
  } cases[] = {{0, 0}, {1, 0}, {5, 0}, {6, 1}, {8, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backups);
    fs::path folder = asset("prune" + std::to_string(c.backups));
    std::vector<std::string> made;
    for (int i = 0; i < c.backups; ++i) {
      // Created out of order: only the names decide which are newest.
      made.push_back(fmt::format("backup_2024{0:02}011200", (i * 7) % c.backups + 1));
      make_folder_with_file(folder / made.back());
    }
    for (const std::string& name : hand_made) {
      make_folder_with_file(folder / name);
    }
    testenv::write_text_file(folder / "backup_200001010000", "a file named like a backup");
    fs::create_directories(asset("elsewhere"));
    fs::create_directory_symlink(asset("elsewhere"), folder / "backup_200101010000");

    EXPECT_EQ(backups_prune(folder.string()), c.removed);

    std::sort(made.begin(), made.end());
    std::vector<std::string> kept(made.begin() + c.removed, made.end());
    EXPECT_EQ(stamped(folder), kept);
    for (const std::string& name : hand_made) {
      EXPECT_TRUE(fs::exists(folder / name / "graph.json")) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(folder / "backup_200001010000"));
    EXPECT_TRUE(fs::is_symlink(folder / "backup_200101010000"));
    EXPECT_TRUE(fs::is_directory(asset("elsewhere")));
  }
}

TEST_F(BackupsTest, PruningAFolderThatCannotBeListedIsLoggedAndRemovesNothing) {
  testenv::write_text_file(asset("not_a_folder"), "x");
  EXPECT_EQ(backups_prune(asset("not_a_folder").string()), 0);
  EXPECT_EQ(backups_prune(asset("missing").string()), 0);
  EXPECT_NE(log_text().find("Cannot list the backups in <" + asset("not_a_folder").string()), std::string::npos);
  EXPECT_NE(log_text().find("Cannot list the backups in <" + asset("missing").string()), std::string::npos);
}

TEST_F(BackupsTest, SixthBackupRemovesTheOldest) {
  exit_callback_add(writer("graph.json"));
  make_folder_with_file(project_dir("test") / "backup_old");
  std::vector<std::string> made;
  for (int i = 1; i <= 6; ++i) {
    set_frame_time(181.0 * i);
    fake_wall += 60 * 17;  // a later minute every time
    made.push_back("backup_" + backup_time_stamp(fake_wall));
    edit("edit " + std::to_string(i));
    backup_frame(project_list());
    std::vector<std::string> expected(made.end() - std::min<int>(i, kBackupsKept), made.end());
    EXPECT_EQ(stamped(project_dir("test")), expected) << "after backup " << i;
  }
  EXPECT_FALSE(fs::exists(project_dir("test") / made.front()));
  EXPECT_TRUE(fs::exists(project_dir("test") / "backup_old" / "graph.json"));
}

TEST_F(BackupsTest, SecondBackupInTheSameMinuteWritesNothingAndOnlyPrunes) {
  int calls = 0;
  exit_callback_add([&calls] { ++calls; });
  exit_callback_add(writer("graph.json"));
  edit("");
  set_frame_time(181.0);
  backup_frame(project_list());
  ASSERT_EQ(calls, 1);
  fs::path backup = project_dir("test") / "backup_202403051207";
  testenv::write_text_file(backup / "graph.json", "edited after the backup");
  for (int month = 1; month <= 5; ++month) {
    make_folder_with_file(project_dir("test") / fmt::format("backup_2023{0:02}010000", month));
  }

  set_frame_time(400.0);  // interval passed, wall clock still in the same minute
  edit("later");
  backup_frame(project_list());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(testenv::read_text_file(backup / "graph.json"), "edited after the backup");
  EXPECT_EQ(stamped(project_dir("test")),
            (std::vector<std::string>{"backup_202302010000", "backup_202303010000", "backup_202304010000",
                                      "backup_202305010000", "backup_202403051207"}));
  EXPECT_NE(log_text().find("exists already; nothing written"), std::string::npos);
}

TEST_F(BackupsTest, AfterTheClockGoesBackTheIntervalCountsFromTheLastBackup) {
  int calls = 0;
  exit_callback_add([&calls] { ++calls; });
  edit("");
  set_frame_time(200.0);
  backup_frame(project_list());
  ASSERT_EQ(calls, 1);

  // The timeline loops: the frame clock is re-based to 50 s.
  System::Timer::frame_clock().base_time += 150.0;
  struct Step {
    double frame_time;
    int calls;
  } steps[] = {{200.0 - 150.0, 1}, {379.0, 1}, {380.0, 1}, {381.0, 2}, {500.0, 2}, {562.0, 3}};
  for (const Step& step : steps) {
    fake_wall += 60;
    fake_seconds = System::Timer::frame_clock().base_time + step.frame_time;
    edit("");
    backup_frame(project_list());
    EXPECT_EQ(calls, step.calls) << "frame time " << step.frame_time;
  }
}

TEST_F(BackupsTest, ACallbackThatThrowsIsLoggedAndThePathAndCurrentProjectAreRestored) {
  Project* second = add_project("second");
  struct Case {
    const char* name;
    void (*thrower)();
    const char* logged;
  } cases[] = {
      {"std exception", [] { throw std::runtime_error("disk on fire"); }, "save callback 1 failed: disk on fire"},
      {"other exception", [] { throw 7; }, "save callback 1 failed with an unknown exception"},
  };
  static void (*thrower)() = nullptr;
  exit_callback_add(writer("a.json"));
  exit_callback_add([] { thrower(); });
  exit_callback_add(writer("b.json"));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    thrower = c.thrower;
    fake_wall += 60;
    set_frame_time(181.0 * round);
    project_set_current(project_);
    edit(c.name);
    backup_frame(project_list());

    EXPECT_EQ(project_->path, "projects/test");
    EXPECT_EQ(second->path, "projects/second");
    EXPECT_EQ(rendered_project(), project_);
    EXPECT_EQ(current_registry(), project_->registry);
    const std::string folder = "backup_" + backup_time_stamp(fake_wall);
    for (const char* name : {"test", "second"}) {
      EXPECT_TRUE(fs::exists(project_dir(name) / folder / "a.json")) << name;
      EXPECT_TRUE(fs::exists(project_dir(name) / folder / "b.json")) << name << ": later callbacks still run";
    }
    EXPECT_NE(log_text().find(std::string("Backup of <second>: ") + c.logged), std::string::npos);
  }
}

// A timed backup whose files cannot be written says so at once in the log and
// the Event log; the exit saves that follow do not count it as theirs.
TEST_F(BackupsTest, FailingWritesAreSaidAndTheRunGoesOn) {
  Project* second = add_project("second");
  make(fake::kValueRow, "Wave");
  exit_callback_add([] { graph_save(dataGetFullPath(rendered_project()->path + "/graph.json")); });

  dataTestFailWrites(true);
  edit("");
  set_frame_time(181.0);
  backup_frame(project_list());
  const std::string first = "backup_202403051207";
  // Written into the backup's folder of the making, which then takes its name.
  const std::string making = first + ".making";
  EXPECT_FALSE(fs::exists(project_dir("test") / first / "graph.json"));
  EXPECT_FALSE(fs::exists(project_dir("second") / first / "graph.json"));
  EXPECT_NE(log_text().find("Failed to write <" + (project_dir("test") / making / "graph.json").string()),
            std::string::npos);
  EXPECT_NE(log_text().find("Failed to write <" + (project_dir("second") / making / "graph.json").string()),
            std::string::npos);
  for (const char* name : {"test", "second"}) {
    const std::string said = "Not saved <" + (project_dir(name) / making / "graph.json").string() + ">: ";
    EXPECT_NE(log_text().find(said), std::string::npos) << name;
    EXPECT_NE(event_log_buffer().text.find(said), std::string::npos) << name << "\n" << event_log_buffer().text;
  }
  EXPECT_EQ(project_->path, "projects/test");
  EXPECT_EQ(second->path, "projects/second");

  dataTestFailWrites(false);
  EXPECT_TRUE(run_exit_callbacks_for_all_projects().empty()) << "the backup's failures are not the exit saves'";
  fake_wall += 60;
  set_frame_time(400.0);
  edit("");
  backup_frame(project_list());
  fs::path next = project_dir("test") / "backup_202403051208" / "graph.json";
  ASSERT_TRUE(fs::exists(next));
  EXPECT_NE(testenv::read_text_file(next).find("Wave"), std::string::npos);
}

TEST_F(BackupsTest, AFolderThatCannotBeMadeIsLoggedAndOtherProjectsAreStillBackedUp) {
  struct Case {
    const char* project;
    const char* in_the_way;  // a file placed here (relative to the asset folder)
    const char* logged;
    bool linked_out = false;  // the project's folder a link to a folder outside the asset folder
  } cases[] = {
      {"plainfile", "projects/plainfile", "Cannot create backup <"},
      {"taken", "projects/taken/backup_202403051207", "a file of that name is in the way"},
      // Nothing is made in the folder a link leads to, and its old backups stay.
      {"linked", "projects/linked/backup_202403051100/graph.json", "is a link that leads out of the asset folder",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    // Each case is a run of its own: no project and no backup taken yet (the
    // fixture's end frees the case before's projects, its start makes "test").
    TearDown();
    SetUp();
    Project* blocked = project_create(c.project);
    project_list() = {blocked, project_};
    project_set_current(project_);
    std::vector<std::string> written_for;
    exit_callback_add([&written_for] { written_for.push_back(rendered_project()->name); });
    exit_callback_add(writer("graph.json"));
    const fs::path outside = dir_.path() / "outside";
    fs::remove_all(outside);
    if (c.linked_out) {
      // Six old backups there, one more than are kept.
      for (int minute = 0; minute < 6; ++minute) {
        fs::create_directories(outside / ("backup_2024030510" + std::to_string(10 + minute)));
      }
      // And a folder of the making, as a run that ended at once leaves one.
      fs::create_directories(outside / "backup_202403051020.making");
      fs::create_directories(asset("projects"));
      fs::create_directory_symlink(outside, asset(std::string("projects/") + c.project));
    }
    testenv::write_text_file(asset(c.in_the_way), "in the way");
    fs::remove_all(project_dir("test"));

    edit("");
    set_frame_time(181.0);
    backup_frame(project_list());

    EXPECT_EQ(written_for, std::vector<std::string>{"test"});
    EXPECT_EQ(blocked->path, std::string("projects/") + c.project);
    EXPECT_EQ(testenv::read_text_file(asset(c.in_the_way)), "in the way");
    EXPECT_TRUE(fs::exists(project_dir("test") / "backup_202403051207" / "graph.json"));
    EXPECT_EQ(rendered_project(), project_);
    EXPECT_NE(log_text().find(c.logged), std::string::npos);
    EXPECT_NE(event_log_buffer().text.find(c.logged), std::string::npos) << event_log_buffer().text;
    if (c.linked_out) {
      EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 8) << "nothing made or removed outside";
      EXPECT_FALSE(fs::exists(outside / "backup_202403051207"));
      EXPECT_NE(log_text().find("Cannot remove old backups in <"), std::string::npos) << log_text();
    }
  }
}

TEST_F(BackupsTest, LoadBackupChoosesTheNewestStampedFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    bool project_is_file;
    std::string expected;
  } cases[] = {
      {"no project folder", {}, {}, false, "projects/p0"},
      {"empty project folder", {"."}, {}, false, "projects/p1"},
      {"only hand-made folders", {"backup_old", "backup_2024", "notes", "backup_"}, {"backup_209901010000"}, false,
       "projects/p2"},
      {"several backups",
       {"backup_202401010000", "backup_202402010000", "backup_202312312359", "backup_old", "backup_2024", "notes"},
       {"backup_209901010000"},
       false,
       "projects/p3/backup_202402010000"},
      {"project folder is a file", {}, {}, true, "projects/p4"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "projects/p" + std::to_string(index++);
    for (const std::string& folder : c.folders) {
      fs::create_directories(asset(path) / folder);
    }
    for (const std::string& file : c.files) {
      testenv::write_text_file(asset(path) / file, "not a folder");
    }
    if (c.project_is_file) {
      testenv::write_text_file(asset(path), "not a folder");
    }
    EXPECT_EQ(findLatestBackup(path), c.expected);
  }
}

TEST_F(BackupsTest, LoadBackupFindsWhatUpdateBackupsWrote) {
  exit_callback_add(writer("graph.json"));
  for (int i = 1; i <= 3; ++i) {
    fake_wall += 3600;
    set_frame_time(181.0 * i);
    edit("edit " + std::to_string(i));
    backup_frame(project_list());
  }
  const std::string latest = findLatestBackup(project_->path);
  EXPECT_EQ(latest, "projects/test/backup_" + backup_time_stamp(fake_wall));
  EXPECT_EQ(testenv::read_text_file(asset(latest + "/graph.json")), "saved test edit 3");
}

// A backup follows the edits: without an edit noted since the last one none is
// made; after one, a project whose files are byte for byte those of its newest
// backup is not written again, one whose save changed gets a folder of its own
// with what a save writes; the shared gradients are written in place only when
// they changed. Each row is a later minute past the interval.
TEST_F(BackupsTest, OnlyAProjectWhoseSaveChangedSinceItsNewestBackupIsWrittenAgain) {
  Project* global = project_create("global");
  global_project_set(global);
  Gradient sunset{{{1, 0.5f, 0, 1, 0}, {0, 0, 1, 1, 1}}, 0, -1};
  registry_add_gradient_to(global->registry, "sunset", &sunset);
  fake::FakeNode* wave = make(fake::kValueRow, "Wave");
  Project* second = add_project("second");
  project_set_current(second);
  fake::FakeNode* other = make(fake::kValueRow, "Other");
  project_set_current(project_);
  exit_callback_add(save_graph_and_resources);
  const fs::path global_file = asset("projects/global/resources.json");

  struct Step {
    const char* what;
    bool noted;                        // an edit noted since the last backup began
    std::function<void()> change;      // what the edit changed
    std::vector<std::string> written;  // the projects given a new folder
    bool gradients_written;
  };
  const std::vector<Step> steps = {
      {"the first backup after an edit", true, [] {}, {"test", "second"}, true},
      {"no edit noted", false, [&] { wave->name = "Wave unseen"; }, {}, false},
      {"an edit noted that changed nothing since", true, [&] { wave->name = "Wave"; }, {}, false},
      {"the second project's node renamed", true, [&] { other->name = "Other renamed"; }, {"second"}, false},
      {"a gradient changed", true, [&] { sunset.entries[0].position = 0.25f; }, {}, true},
      {"the first project's node renamed", true, [&] { wave->name = "Wave renamed"; }, {"test"}, false},
  };
  int minute = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    if (step.noted) backups_note_edit();
    fake_wall += 60;
    set_frame_time(181.0 * ++minute);
    // The shared file's time set back, so that a write shows.
    const fs::file_time_type long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    const bool shared_file_there = fs::exists(global_file);
    if (shared_file_there) fs::last_write_time(global_file, long_ago);
    const std::map<std::string, std::vector<std::string>> before = {{"test", stamped(project_dir("test"))},
                                                                    {"second", stamped(project_dir("second"))}};
    backup_frame(project_list());
    const std::string folder = "backup_" + backup_time_stamp(fake_wall);
    for (const char* name : {"test", "second"}) {
      const bool written = std::find(step.written.begin(), step.written.end(), name) != step.written.end();
      std::vector<std::string> expected = before.at(name);
      if (written) expected.push_back(folder);
      EXPECT_EQ(stamped(project_dir(name)), expected) << name;
      EXPECT_FALSE(fs::exists(project_dir(name) / (folder + ".making"))) << name;
      if (!written) continue;
      // What a save writes now, byte for byte.
      project_set_current(name == std::string("test") ? project_ : second);
      const fs::path saved = asset(std::string("saved_") + name + ".json");
      ASSERT_TRUE(graph_save(saved.string()));
      EXPECT_EQ(testenv::read_text_file(project_dir(name) / folder / "graph.json"), testenv::read_text_file(saved));
      ASSERT_TRUE(resources_save(saved.string()));
      EXPECT_EQ(testenv::read_text_file(project_dir(name) / folder / "resources.json"), testenv::read_text_file(saved));
      project_set_current(project_);
    }
    ASSERT_TRUE(fs::exists(global_file));
    EXPECT_EQ(!shared_file_there || fs::last_write_time(global_file) != long_ago, step.gradients_written);
    if (step.gradients_written) {
      EXPECT_NE(testenv::read_text_file(global_file).find("sunset"), std::string::npos);
    }
  }
  EXPECT_NE(log_text().find("No project was edited since the last backup: none made"), std::string::npos);
}

// A backup of a large project is made over several frames, and one still being
// made when the editor ends is dropped with its folder of the making: no backup
// folder is left without its files. A folder of the making left behind by a run
// that ended at once goes at the next prune; no other folder does.
TEST_F(BackupsTest, ABackupBeingMadeAtTheEndIsDroppedWithItsFolder) {
  for (int k = 0; k < 20000; ++k) make(fake::kValueRow, "Wave " + std::to_string(k));
  exit_callback_add([] { graph_save(dataGetFullPath(rendered_project()->path + "/graph.json")); });
  exit_callback_add(writer("ui_state.json"));
  edit("");
  set_frame_time(181.0);
  UpdateBackups(project_list());
  ASSERT_TRUE(backups_in_progress()) << "a graph of 20,000 nodes takes more than a frame's slice";
  const fs::path making = project_dir("test") / "backup_202403051207.making";
  EXPECT_TRUE(fs::exists(making / "ui_state.json")) << "the callbacks ran into the folder of the making";
  EXPECT_EQ(stamped(project_dir("test")), std::vector<std::string>{}) << "no backup folder before it is whole";

  backups_abandon();
  EXPECT_FALSE(backups_in_progress());
  EXPECT_FALSE(fs::exists(making));
  EXPECT_EQ(stamped(project_dir("test")), std::vector<std::string>{});
  EXPECT_EQ(project_->path, "projects/test");

  // A run that ended at once left one behind, beside folders of other names.
  make_folder_with_file(project_dir("test") / "backup_202403051200.making");
  make_folder_with_file(project_dir("test") / "backup_old.making");
  make_folder_with_file(project_dir("test") / "backup_202403051200.makings");
  backups_prune(project_dir("test").string());
  EXPECT_FALSE(fs::exists(project_dir("test") / "backup_202403051200.making"));
  EXPECT_TRUE(fs::exists(project_dir("test") / "backup_old.making" / "graph.json"));
  EXPECT_TRUE(fs::exists(project_dir("test") / "backup_202403051200.makings" / "graph.json"));

  // The next backup after an edit is made whole, over the frames it takes.
  fake_wall += 60;
  edit("again");
  set_frame_time(400.0);
  int frames = 0;
  for (UpdateBackups(project_list()); backups_in_progress() && frames < 100000; ++frames) {
    UpdateBackups(project_list());
  }
  EXPECT_GT(frames, 0);
  EXPECT_FALSE(backups_in_progress());
  const fs::path folder = project_dir("test") / "backup_202403051208";
  EXPECT_EQ(testenv::read_text_file(folder / "ui_state.json"), "saved test again");
  EXPECT_EQ(nlohmann::json::parse(testenv::read_text_file(folder / "graph.json"))["components"].size(), 20000u);

  // Nodes deleted while a backup is made: the backup holds nothing of the
  // deleted ones by pointer, ends, and its graph reads back.
  fake_wall += 60;
  edit("deleted");
  set_frame_time(600.0);
  UpdateBackups(project_list());
  ASSERT_TRUE(backups_in_progress());
  ComponentList& list = *project_->components;
  for (std::size_t k = 0; k < 15000; ++k) delete list[k];
  list.erase(list.begin(), list.begin() + 15000);
  for (frames = 0; backups_in_progress() && frames < 100000; ++frames) UpdateBackups(project_list());
  EXPECT_FALSE(backups_in_progress());
  const fs::path after = project_dir("test") / "backup_202403051209";
  EXPECT_EQ(testenv::read_text_file(after / "ui_state.json"), "saved test deleted");
  const std::size_t written = nlohmann::json::parse(testenv::read_text_file(after / "graph.json"))["components"].size();
  EXPECT_GE(written, 5000u);
  EXPECT_LE(written, 20000u);
}

}  // namespace
