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
#include "engine/graph/project.h"
#include "engine/graph/project_file_guard.h"
#include "engine/graph/project_files.h"
#include "engine/graph/resource_registry.h"
#include "engine/graph/resources_file.h"
#include "engine/graph/variables_startup.h"
#include "fake_nodes.h"
#include "support/thread_time.h"
#include "support/work_clock_drive.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/event_log.h"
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

// What the projects of a test hold beyond their names: changed by an edit.
std::string edit_mark;
// How many times the files' makers were asked for a file (a backup's, a save's).
int made_count = 0;

// A file of the list whose document holds the project's name (and the mark of
// the last edit, when there was one).
ProjectFileEntry marked_file(const std::string& file) {
  ProjectFileEntry entry;
  entry.name = file;
  entry.make = [](Project* project) {
    ++made_count;
    return project_file_document_maker([project] {
      return nlohmann::json{{"saved", project->name + (edit_mark.empty() ? "" : " " + edit_mark)}};
    });
  };
  return entry;
}

// What a marked file at the path says.
std::string saved_in(const fs::path& path) {
  const nlohmann::json document = nlohmann::json::parse(testenv::read_text_file(path), nullptr, false);
  return document.is_object() && document.contains("saved") ? document["saved"].get<std::string>() : "<unreadable>";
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

// What the work between two readings of the work clock costs in these tests
// (support/work_clock_drive.h): a part of a file made, a piece of it written,
// an entry of a folder listed, a file removed. No less than the dearest of
// them costs, a file removed on a loaded machine, so that a call does no more
// here than a slice of the same time does in the editor.
constexpr std::chrono::microseconds kWorkStep{100};
// The time between two frames of the editor at sixty frames a second. A call
// then gets the least slice, 2 ms (a tenth of the frame and of what the call
// before read): 20 steps of kWorkStep.
constexpr std::chrono::microseconds kFrameTime{16667};

// A frame of the editor as the backups see it: a frame's time passes, then
// their call.
void editor_frame_backups() {
  testenv::advance_work_clock(kFrameTime);
  UpdateBackups(project_list());
}

// The names of a folder's entries but the backup's record.
std::vector<std::string> without_record(std::vector<std::string> names) {
  std::erase(names, kBackupRecordName);
  return names;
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
    // The slices of the backups' calls pass as the rows say.
    testenv::drive_work_clock(kWorkStep);
    made_count = 0;
  }

  void TearDown() override {
    cmdlineSet(0, nullptr);
    edit_mark.clear();
    GraphFixture::TearDown();
  }

  // Frame-clock seconds since the reset in SetUp.
  void set_frame_time(double seconds) { fake_seconds = 5000.0 + seconds; }

  // The run ends and a later one starts on the same folders: the process's
  // state goes, as the end of a run releases it (the backups' and the write
  // hooks'), and the fixture's start follows. The project list is the new
  // run's; the files of the list are installed again by the caller.
  void start_again() {
    TearDown();
    SetUp();
  }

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

  // Every regular file under a folder, by its path there, with its text.
  static std::map<std::string, std::string> files_under(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) {
        files[fs::relative(it->path(), folder).generic_string()] = testenv::read_text_file(it->path());
      }
    }
    return files;
  }

  static std::vector<std::string> stamped(const fs::path& folder) {
    std::vector<std::string> names = entries(folder);
    std::erase_if(names, [&](const std::string& n) {
      return !backup_folder_name_is_stamped(n) || !fs::is_directory(fs::symlink_status(folder / n));
    });
    return names;
  }

  // A folder with a file, as a user makes one.
  static void make_folder_with_file(const fs::path& folder) {
    testenv::write_text_file(folder / "graph.json", folder.filename().string());
  }

  // A backup folder as the program makes one: its files and its record, at
  // that place in the project's order of backups.
  static void make_backup(const fs::path& folder, uint64_t sequence, const std::vector<std::string>& files) {
    nlohmann::json listed = nlohmann::json::object();
    for (const std::string& file : files) {
      const std::string text = nlohmann::json{{"saved", folder.filename().string()}}.dump();
      testenv::write_text_file(folder / file, text);
      listed[file] = text.size();
    }
    testenv::write_text_file(
        folder / kBackupRecordName,
        nlohmann::json{{"files", listed}, {"made", "2024-03-05T12:07:00Z"}, {"sequence", sequence}}.dump());
  }
};

TEST(BackupNames, OnlyBackupFollowedByTwelveDigitsIsStamped) {
  struct Case {
    const char* name;
    bool stamped;
  } cases[] = {
      {"backup_202403051207", true},
      {"backup_000000000000", true},
      {"backup_", false},
      {"backup_old", false},
      {"backup_2024", false},
      {"backup_20240305120", false},
      {"backup_2024030512070", false},
      {"backup_20240305120a", false},
      {"Backup_202403051207", false},
      {"backups202403051207", false},
      {"notes", false},
      {"", false},
      // A backup whose minute's name was taken.
      {"backup_202403051207_2", true},
      {"backup_202403051207_99", true},
      {"backup_202403051207_1", false},
      {"backup_202403051207_100", false},
      {"backup_202403051207_02", false},
      {"backup_202403051207_", false},
      {"backup_202403051207_a", false},
      {"backup_202403051207-2", false},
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
  project_files_set({marked_file("graph.json")});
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
    EXPECT_EQ(saved_in(file), name);
    EXPECT_FALSE(fs::exists(project_dir(name) / "graph.json")) << "the project's own file is not written";
    EXPECT_TRUE(fs::exists(project_dir(name) / stamp_folder / kBackupRecordName)) << name;
  }
  EXPECT_EQ(project_->path, "projects/test");
  EXPECT_EQ(second->path, "projects/second");
  EXPECT_EQ(rendered_project(), project_);
  EXPECT_NE(log_text().find("Creating projects backup...202403051207"), std::string::npos);
}

// Every file of a project's own is written by the exit save and held by a
// backup, byte for byte what that save writes; the shared file is written by
// the save only, never by a backup, which writes nothing outside its folders.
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

  project_files_set({marked_file("ui_state.json"), graph_file_entry(), resources_file_entry(), variables_file_entry(),
                     gradient_resources_file_entry()});
  edit("");

  set_frame_time(181.0);
  backup_frame(project_list());

  // The global gradient file is no file of a backup: neither written where it
  // lives nor inside a backup folder.
  fs::path global_file = asset("projects/global/resources.json");
  EXPECT_EQ(entries(asset("projects/global")), std::vector<std::string>{});

  EXPECT_TRUE(project_files_save(project_list()).empty());
  ASSERT_TRUE(fs::exists(global_file));
  EXPECT_NE(testenv::read_text_file(global_file).find("sunset"), std::string::npos);
  for (const char* name : {"test", "second"}) {
    fs::path backup = project_dir(name) / "backup_202403051207";
    std::vector<std::string> saved = entries(project_dir(name));
    std::erase(saved, "backup_202403051207");
    EXPECT_EQ(without_record(entries(backup)), saved) << name;
    EXPECT_EQ(saved, (std::vector<std::string>{"graph.json", "resources.json", "ui_state.json", "variables.json"}));
    const nlohmann::json record = nlohmann::json::parse(testenv::read_text_file(backup / kBackupRecordName));
    for (const std::string& file : saved) {
      EXPECT_EQ(testenv::read_text_file(backup / file), testenv::read_text_file(project_dir(name) / file))
          << name << "/" << file;
      EXPECT_EQ(record["files"][file], fs::file_size(backup / file)) << name << "/" << file;
    }
    EXPECT_EQ(record["sequence"], 1);
  }
  EXPECT_NE(testenv::read_text_file(project_dir("second") / "backup_202403051207/graph.json").find("Other"),
            std::string::npos);
}

// Only folders with the program's record are pruned, the newest by their
// records' order whatever their names say, and of each only what the program
// put there; everything else stays. A backup's own prune of thousands of them
// is spread over its frames: no frame pays for their number.
TEST_F(BackupsTest, PruningKeepsTheNewestFiveOfTheProgramsAndLeavesEverythingElse) {
  project_files_set({marked_file("graph.json"), marked_file("sequencer.json")});
  const std::vector<std::string> hand_made = {"backup_old", "backup_2024", "notes", "backup_", "backup_9999999999999",
                                              "Backup_201001010000",
                                              // Named as the program names its backups, but without its record.
                                              "backup_202501010000", "backup_199001010000.making"};
  struct Case {
    const char* what;
    int backups;
    int removed;
    bool names_against_order;  // stamps that sort before the earlier backups (the clock set back)
    // Pruned by a backup of the project made over frames (which makes a folder
    // of its own, the newest), rather than at once.
    bool by_a_backup = false;
  } cases[] = {{"none", 0, 0, false},
               {"one", 1, 0, false},
               {"five", 5, 0, false},
               {"six", 6, 1, false},
               {"eight", 8, 3, false},
               {"eight, clock set back", 8, 3, true},
               {"3,000, by a backup over frames", 3000, 2996, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path folder =
        c.by_a_backup ? project_dir("test")
                      : asset(std::string("prune_") + std::to_string(c.backups) + (c.names_against_order ? "b" : ""));
    std::vector<std::string> by_age;  // oldest first
    for (int i = 0; i < c.backups; ++i) {
      // Made in this order; named so that the names sort against it when the
      // clock went back.
      const int month = c.names_against_order ? 12 - i : i + 1;
      by_age.push_back(c.backups <= 12 ? fmt::format("backup_2024{0:02}011200", month)
                                       : fmt::format("backup_2023{0:08}", i));
      make_backup(folder / by_age.back(), static_cast<uint64_t>(i + 1), {"graph.json", "sequencer.json"});
    }
    for (const std::string& name : hand_made) make_folder_with_file(folder / name);
    // A file of its own in a backup of the program: the backup's files go, the
    // folder and that file stay.
    if (c.removed > 0) testenv::write_text_file(folder / by_age.front() / "notes.txt", "mine");
    testenv::write_text_file(folder / "backup_200001010000", "a file named like a backup");
    fs::create_directories(asset("elsewhere"));
    fs::create_directory_symlink(asset("elsewhere"), folder / "backup_200101010000");
    // Records a download brought, at places after every backup here: one that
    // names a file of the user's beside the list's, and one of 900 KB naming
    // 100,000 files beside 4,000 of its own. Neither is the program's.
    const std::map<std::string, std::string> forged = {{"names_a_users_file", "backup_202601010000"},
                                                       {"large", "backup_202602010000"}};
    make_backup(folder / forged.at("names_a_users_file"), 100, {"graph.json", "sequencer.json", "notes.txt"});
    if (c.backups == 8 && !c.names_against_order) {
      const fs::path large = folder / forged.at("large");
      nlohmann::json listed = nlohmann::json::object();
      for (int k = 0; k < 100000; ++k) listed[fmt::format("file{0}", k)] = 1;
      testenv::write_text_file(large / kBackupRecordName, nlohmann::json{{"files", listed}, {"sequence", 101}}.dump());
      for (int k = 0; k < 4000; ++k) testenv::write_text_file(large / fmt::format("file{0}", k), "x");
    }
    const std::map<std::string, std::string> forged_files = files_under(folder / forged.at("large"));
    const std::map<std::string, std::string> users_files = files_under(folder / forged.at("names_a_users_file"));

    int removed = 0;
    std::string made;  // the backup's own folder
    if (c.by_a_backup) {
      edit(c.what);
      set_frame_time(181.0);
      int frames = 0;
      double slowest = 0.0;
      do {
        testenv::advance_work_clock(kFrameTime);
        const double start = testenv::thread_cpu_seconds();
        UpdateBackups(project_list());
        slowest = std::max(slowest, testenv::thread_cpu_seconds() - start);
        ++frames;
      } while (backups_in_progress() && frames < 1000000);
      EXPECT_FALSE(backups_in_progress());
      EXPECT_TRUE(testenv::cost_within(slowest, 0.1, std::string(c.what) + ": the slowest frame of the backup"))
          << "the slowest of " << frames << " frames";
      made = "backup_202403051207";
      EXPECT_EQ(saved_in(folder / made / "graph.json"), std::string("test ") + c.what);
      removed = static_cast<int>(std::count_if(by_age.begin(), by_age.end(),
                                               [&](const std::string& name) { return !fs::exists(folder / name); }));
    } else {
      const double prune_start = testenv::thread_cpu_seconds();
      removed = backups_prune(folder.string());
      EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - prune_start, 0.5,
                                       std::string(c.what) + ": the prune"))
          << "a prune costs the folders' entries, not what their records name";
    }
    EXPECT_EQ(files_under(folder / forged.at("large")), forged_files) << "left as it was";
    EXPECT_EQ(files_under(folder / forged.at("names_a_users_file")), users_files) << "left as it was";

    std::vector<std::string> kept(by_age.begin() + c.removed, by_age.end());
    std::vector<std::string> expected = kept;
    if (!made.empty()) expected.push_back(made);
    expected.push_back(forged.at("names_a_users_file"));
    if (fs::exists(folder / forged.at("large"))) expected.push_back(forged.at("large"));
    for (const std::string& name : hand_made) {
      if (backup_folder_name_is_stamped(name)) expected.push_back(name);
      EXPECT_EQ(testenv::read_text_file(folder / name / "graph.json"), name) << name;
    }
    if (c.removed > 0) {
      EXPECT_EQ(removed, c.removed - 1) << "the folder holding a file of its own stays";
      EXPECT_EQ(entries(folder / by_age.front()), std::vector<std::string>{"notes.txt"});
      expected.push_back(by_age.front());
    } else {
      EXPECT_EQ(removed, 0);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stamped(folder), expected);
    EXPECT_TRUE(fs::is_regular_file(folder / "backup_200001010000"));
    EXPECT_TRUE(fs::is_symlink(folder / "backup_200101010000"));
    EXPECT_TRUE(fs::is_directory(asset("elsewhere")));
    if (c.backups > 0) {
      EXPECT_NE(log_text().find((folder / "backup_202501010000").string() + "> holds no backup record"),
                std::string::npos);
    }
    EXPECT_NE(log_text().find((folder / forged.at("names_a_users_file")).string() +
                              ">: its record <backup.json> is not one this program writes (it names <notes.txt>"),
              std::string::npos);
    if (fs::exists(folder / forged.at("large"))) {
      EXPECT_NE(log_text().find((folder / forged.at("large")).string() +
                                ">: its record <backup.json> is not one this program writes (it is "),
                std::string::npos);
    }
  }
}

TEST_F(BackupsTest, PruningAFolderThatCannotBeListedIsLoggedAndRemovesNothing) {
  testenv::write_text_file(asset("not_a_folder"), "x");
  EXPECT_EQ(backups_prune(asset("not_a_folder").string()), 0);
  EXPECT_EQ(backups_prune(asset("missing").string()), 0);
  EXPECT_NE(log_text().find("Cannot list the backups in <" + asset("not_a_folder").string()), std::string::npos);
  EXPECT_NE(log_text().find("Cannot list the backups in <" + asset("missing").string()), std::string::npos);
}

// The backup just made stays whatever the clock says, or the records a
// download brought: with the wall clock ahead of the backups' stamps or behind
// them, or beside a folder whose record gives a place past any a backup of the
// program takes, or the last place it takes, or the one before, each backup is
// made, is the newest by the order of the records and removes the oldest made,
// never itself; "-load_backup" takes the newest made.
TEST_F(BackupsTest, EachBackupRemovesTheOldestMadeWhateverTheClockSays) {
  project_files_set({marked_file("graph.json")});
  make_folder_with_file(project_dir("test") / "backup_old");
  struct Case {
    const char* what;
    int minutes_per_backup;  // how the wall clock moves between two backups
    uint64_t shipped_place;  // a folder's record at that place, brought with the project (0: none)
  } cases[] = {
      {"a later minute each time", 17, 0},
      {"the clock set back each time", -61, 0},
      {"beside a record at the largest place a number holds", 17, UINT64_MAX},
      {"beside a record one past the largest place of the program's", 17, kBackupPlaceMax + 1},
      // Records the program takes for its own: the oldest once the backups
      // after it are given their places again, and pruned as the oldest.
      {"beside a record at the largest place of the program's", 17, kBackupPlaceMax},
      {"beside a record one before the largest place of the program's", 17, kBackupPlaceMax - 1},
  };
  int frame = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : stamped(project_dir("test"))) fs::remove_all(project_dir("test") / name);
    const std::string shipped = "backup_202001010000";
    if (c.shipped_place != 0) make_backup(project_dir("test") / shipped, c.shipped_place, {"graph.json"});
    const bool shipped_is_ours = c.shipped_place != 0 && c.shipped_place <= kBackupPlaceMax;
    const std::size_t placed_again_before = testenv::count_of(log_text(), "Backups of <test>: the record of <");
    const auto place_of = [&](const std::string& name) {
      return nlohmann::json::parse(testenv::read_text_file(project_dir("test") / name / kBackupRecordName))["sequence"]
          .get<uint64_t>();
    };
    std::vector<std::string> made;
    for (int i = 1; i <= 7; ++i) {
      set_frame_time(181.0 * ++frame);
      fake_wall += 60 * c.minutes_per_backup;
      made.push_back("backup_" + backup_time_stamp(fake_wall));
      edit(fmt::format("{0} {1}", c.what, i));
      backup_frame(project_list());
      std::vector<std::string> expected(made.end() - std::min<int>(i, kBackupsKept), made.end());
      // One of the program's kind is kept until five backups came after it.
      if (c.shipped_place != 0 && (!shipped_is_ours || i < kBackupsKept)) expected.push_back(shipped);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(stamped(project_dir("test")), expected) << "after backup " << i;
      EXPECT_EQ(findLatestBackup(project_->path), "projects/test/" + made.back());
      // The places of the kept backups follow the order they were made in.
      for (std::size_t k = made.size() - std::min<int>(i, kBackupsKept); k + 1 < made.size(); ++k) {
        EXPECT_LT(place_of(made[k]), place_of(made[k + 1])) << "after backup " << i;
      }
      if (shipped_is_ours && i < kBackupsKept) {
        EXPECT_LT(place_of(shipped), place_of(made.front()));
      }
    }
    EXPECT_TRUE(fs::exists(project_dir("test") / "backup_old" / "graph.json"));
    EXPECT_EQ(saved_in(project_dir("test") / made.back() / "graph.json"), fmt::format("test {0} 7", c.what));
    EXPECT_LE(place_of(made.back()), 8u) << "the places start again below the last one";
    if (shipped_is_ours) {
      EXPECT_EQ(testenv::count_of(log_text(), "Backups of <test>: the record of <") - placed_again_before, 1u)
          << "placed again once";
    } else if (c.shipped_place != 0) {
      EXPECT_EQ(saved_in(project_dir("test") / shipped / "graph.json"), shipped) << "left as it was";
      const nlohmann::json record =
          nlohmann::json::parse(testenv::read_text_file(project_dir("test") / made.back() / kBackupRecordName));
      EXPECT_EQ(record["sequence"], 7) << "the program's places follow its own records";
      EXPECT_EQ(testenv::count_of(log_text(), (project_dir("test") / shipped).string() + ">: its record <" +
                                                  kBackupRecordName + "> is not one this program writes"),
                1u)
          << "said once";
    }
  }
}

// A record at the last place the program gives leaves no place after it: the
// program's records there are first given the places 1, 2, ... in their order
// (by name between two at one place), the rest of each record as it was; the
// backup then takes the next place, is the newest and is what "-load_backup"
// takes, and the backups after it follow on without giving places again. A
// record that is not the program's is not touched. Nor is one the program
// cannot rewrite (a folder a download unpacked read-only, a write that fails):
// it is not the program's, said once, neither loaded nor counted nor removed
// by the prune, and the places and the backups go on without it. So it stays
// at later starts, whether it can be written by then (the folder made
// writable, the space freed) or not (an immutable record): "-load_backup"
// takes the user's newest backup, before a backup of that run and once every
// backup of the first run is gone. A record a download brought cannot name the
// user's backups away.
TEST_F(BackupsTest, ARecordAtTheLastPlaceGivesTheBackupsTheirPlacesAgainInTheirOrder) {
  project_files_set({marked_file("graph.json")});
  const fs::path folder = project_dir("test");
  enum How { kWritable, kReadOnlyFolder, kWriteFails };
  struct Record {
    std::string name;
    uint64_t place;
    How how = kWritable;
    bool every_run = false;  // the folder or the write fails at later starts too
    // What it names as passed over (name to digest), as a record may.
    std::map<std::string, std::string> names = {};
  };
  constexpr const char* kGone = "gone";
  // A digest of no record the program made.
  const std::string kGuessed(32, 'a');
  struct Case {
    const char* what;
    std::vector<Record> records;
    // The places of the records after the first backup and the second (the
    // backups themselves as "first" and "second"); "gone": pruned.
    std::map<std::string, std::string> after_first;
    std::map<std::string, std::string> after_second;
    bool placed_again = true;           // the first backup gave the records their places again
    std::vector<std::string> not_ours;  // records that are not the program's, each said once
  } cases[] = {
      {"the program's records beside one past its last place",
       {{"backup_202001010000", kBackupPlaceMax},
        {"backup_202301010000", 3},
        {"backup_202101010000", 5},
        {"backup_202101010000_2", 5},
        {"backup_202401010000", kBackupPlaceMax + 1}},
       {{"backup_202301010000", "1"},
        {"backup_202101010000", "2"},
        {"backup_202101010000_2", "3"},
        {"backup_202001010000", "4"},
        {"first", "5"},
        {"backup_202401010000", std::to_string(kBackupPlaceMax + 1)}},
       {{"backup_202301010000", kGone},
        {"backup_202101010000", "2"},
        {"second", "6"},
        {"backup_202401010000", std::to_string(kBackupPlaceMax + 1)}},
       true,
       {"backup_202401010000"}},
      // A download unpacked by a user who is not root keeps a read-only
      // folder's mode: the record there cannot be given a place. The user
      // makes it writable before the next start.
      {"five of the user's backups beside a record at the last place in a folder that cannot be written",
       {{"backup_202402010000", 1},
        {"backup_202402020000", 2},
        {"backup_202402030000", 3},
        {"backup_202402040000", 4},
        {"backup_202402050000", 5},
        {"backup_202001010001", kBackupPlaceMax, kReadOnlyFolder}},
       {{"backup_202402010000", kGone},
        {"backup_202402020000", "2"},
        {"first", "6"},
        {"backup_202001010001", std::to_string(kBackupPlaceMax)}},
       {{"backup_202402020000", kGone},
        {"backup_202402030000", "3"},
        {"second", "7"},
        {"backup_202001010001", std::to_string(kBackupPlaceMax)}},
       false,
       {"backup_202001010001"}},
      // The folder looks writable, and the write of the record fails (a full
      // disk, freed before the next start).
      {"five of the user's backups, one shipped before the last place and one at it whose write fails",
       {{"backup_202402010000", 1},
        {"backup_202402020000", 2},
        {"backup_202402030000", 3},
        {"backup_202402040000", 4},
        {"backup_202402050000", 5},
        {"backup_202001010000", kBackupPlaceMax - 1},
        {"backup_202001010002", kBackupPlaceMax, kWriteFails}},
       {{"backup_202402010000", kGone},
        {"backup_202402020000", kGone},
        {"backup_202402030000", "3"},
        {"backup_202001010000", "6"},
        {"first", "7"},
        {"backup_202001010002", std::to_string(kBackupPlaceMax)}},
       {{"backup_202402030000", kGone},
        {"backup_202402040000", "4"},
        {"backup_202001010000", "6"},
        {"second", "8"},
        {"backup_202001010002", std::to_string(kBackupPlaceMax)}},
       true,
       {"backup_202001010002"}},
      {"both shipped records' writes fail on a full disk, freed before the next start",
       {{"backup_202402010000", 1},
        {"backup_202402020000", 2},
        {"backup_202402030000", 3},
        {"backup_202402040000", 4},
        {"backup_202402050000", 5},
        {"backup_202001010000", kBackupPlaceMax - 1, kWriteFails},
        {"backup_202001010002", kBackupPlaceMax, kWriteFails}},
       {{"backup_202402010000", kGone},
        {"backup_202402020000", "2"},
        {"first", "6"},
        {"backup_202001010000", std::to_string(kBackupPlaceMax - 1)},
        {"backup_202001010002", std::to_string(kBackupPlaceMax)}},
       {{"backup_202402020000", kGone},
        {"backup_202402030000", "3"},
        {"second", "7"},
        {"backup_202001010000", std::to_string(kBackupPlaceMax - 1)},
        {"backup_202001010002", std::to_string(kBackupPlaceMax)}},
       true,
       {"backup_202001010000", "backup_202001010002"}},
      // An immutable record: the write fails at every start.
      {"a record at the last place whose write fails in every run",
       {{"backup_202402010000", 1},
        {"backup_202402020000", 2},
        {"backup_202402030000", 3},
        {"backup_202402040000", 4},
        {"backup_202402050000", 5},
        {"backup_202001010002", kBackupPlaceMax, kWriteFails, true}},
       {{"backup_202402010000", kGone},
        {"backup_202402020000", "2"},
        {"first", "6"},
        {"backup_202001010002", std::to_string(kBackupPlaceMax)}},
       {{"backup_202402020000", kGone},
        {"backup_202402030000", "3"},
        {"second", "7"},
        {"backup_202001010002", std::to_string(kBackupPlaceMax)}},
       true,
       {"backup_202001010002"}},
      // It is given its place, the rest of it (its names) as it was.
      {"a shipped record at the last place that names the user's coming backups as passed over",
       {{"backup_202402010000", 1},
        {"backup_202402020000", 2},
        {"backup_202402030000", 3},
        {"backup_202402040000", 4},
        {"backup_202001010003",
         kBackupPlaceMax,
         kWritable,
         false,
         {{"backup_202403051207", kGuessed}, {"backup_202403051208", kGuessed}}}},
       {{"backup_202402010000", kGone}, {"backup_202402020000", "2"}, {"backup_202001010003", "5"}, {"first", "6"}},
       {{"backup_202402020000", kGone}, {"backup_202001010003", "5"}, {"second", "7"}},
       true,
       {}},
  };
  double frame_time = 0.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    // The hooks of a start: those of the first, or those of every start.
    const auto fail_as_at_start = [&](bool first_start) {
      std::vector<std::string> read_only;
      std::vector<std::string> failing;
      for (const Record& r : c.records) {
        if (!first_start && !r.every_run) continue;
        if (r.how == kReadOnlyFolder) read_only.push_back((folder / r.name).string());
        if (r.how == kWriteFails) failing.push_back((folder / r.name / kBackupRecordName).string());
      }
      dataTestReadOnlyFolders(read_only);
      dataTestFailWritesOf(failing);
    };
    for (const Record& r : c.records) {
      make_backup(folder / r.name, r.place, {"graph.json"});
      if (r.names.empty()) continue;
      nlohmann::json record = nlohmann::json::parse(testenv::read_text_file(folder / r.name / kBackupRecordName));
      record["passed_over"] = r.names;
      testenv::write_text_file(folder / r.name / kBackupRecordName, record.dump());
    }
    fail_as_at_start(true);
    const std::string first_record = c.records.front().name;
    // A key the program does not write stays.
    nlohmann::json noted = nlohmann::json::parse(testenv::read_text_file(folder / first_record / kBackupRecordName));
    noted["note"] = "kept";
    testenv::write_text_file(folder / first_record / kBackupRecordName, noted.dump());
    std::map<std::string, std::string> not_ours;
    for (const std::string& name : c.not_ours)
      not_ours[name] = testenv::read_text_file(folder / name / kBackupRecordName);
    const auto left_as_they_were = [&] {
      for (const auto& [name, record] : not_ours) {
        SCOPED_TRACE(name);
        EXPECT_EQ(testenv::read_text_file(folder / name / kBackupRecordName), record);
        EXPECT_EQ(saved_in(folder / name / "graph.json"), name) << "left as it was";
      }
    };
    std::size_t said_before = log_text().size();
    const auto said = [&](const std::string& line) { return testenv::count_of(log_text().substr(said_before), line); };
    const auto check = [&](const std::map<std::string, std::string>& places, const std::string& first,
                           const std::string& second) {
      for (const auto& [shown, place] : places) {
        const std::string name = shown == "first" ? first : shown == "second" ? second : shown;
        SCOPED_TRACE(name);
        if (place == kGone) {
          EXPECT_FALSE(fs::exists(folder / name));
          continue;
        }
        ASSERT_TRUE(fs::exists(folder / name / kBackupRecordName));
        const nlohmann::json record = nlohmann::json::parse(testenv::read_text_file(folder / name / kBackupRecordName));
        EXPECT_EQ(std::to_string(record["sequence"].get<uint64_t>()), place);
        if (name != first && name != second) {
          EXPECT_EQ(record["made"], "2024-03-05T12:07:00Z") << "the rest of the record as it was";
        }
      }
    };

    fake_wall = local_time(2024, 3, 5, 12, 7);
    edit(std::string(c.what) + " first");
    set_frame_time(frame_time += 181.0);
    backup_frame(project_list());
    const std::string first = "backup_202403051207";
    check(c.after_first, first, "");
    EXPECT_EQ(stamped(folder).size(), kBackupsKept + c.not_ours.size())
        << "five of the program's, and those that are not";
    if (fs::exists(folder / first_record)) {
      EXPECT_EQ(nlohmann::json::parse(testenv::read_text_file(folder / first_record / kBackupRecordName))["note"],
                "kept");
    }
    left_as_they_were();
    EXPECT_EQ(findLatestBackup(project_->path), "projects/test/" + first);
    EXPECT_EQ(
        said("> gives the place " + std::to_string(kBackupPlaceMax) + ", the last a backup of this program takes"),
        c.placed_again ? 1u : 0u);
    EXPECT_EQ(said("Backup of <test> not made"), 0u);
    EXPECT_EQ(said("Projects backup 202403051207 done: 1 written"), 1u);

    fake_wall += 60;
    edit(std::string(c.what) + " second");
    set_frame_time(frame_time += 181.0);
    backup_frame(project_list());
    const std::string second = "backup_202403051208";
    check(c.after_second, first, second);
    EXPECT_EQ(stamped(folder).size(), kBackupsKept + c.not_ours.size());
    EXPECT_EQ(findLatestBackup(project_->path), "projects/test/" + second);
    EXPECT_EQ(saved_in(folder / second / "graph.json"), std::string("test ") + c.what + " second");
    EXPECT_EQ(said("> gives the place "), c.placed_again ? 1u : 0u) << "placed again once";
    // Said once, over both backups and the look of "-load_backup".
    for (const std::string& name : c.not_ours) {
      const std::string path = (folder / name).string();
      EXPECT_EQ(said("<" + path + ">: its record <" + kBackupRecordName + "> is not one this program writes") +
                    said("the record of <" + path + "> is not the program's from now on"),
                1u)
          << log_text().substr(said_before);
    }
    EXPECT_EQ(said("Backup of <test> not made"), 0u);

    // A later start: its "-load_backup" takes the user's newest backup. Then
    // that run's backups go on from it, and once they have pruned every backup
    // of the first run, the next start takes the newest of them.
    start_again();
    project_files_set({marked_file("graph.json")});
    fail_as_at_start(false);
    said_before = log_text().size();
    EXPECT_EQ(findLatestBackup(project_->path), "projects/test/" + second) << "at the second start";
    std::string newest;
    for (int k = 0; k < kBackupsKept; ++k) {
      fake_wall = local_time(2024, 3, 5, 12, 9 + k);
      edit(fmt::format("{0} later {1}", c.what, k));
      set_frame_time(181.0 * (k + 1));
      backup_frame(project_list());
      newest = "backup_" + backup_time_stamp(fake_wall);
    }
    EXPECT_FALSE(fs::exists(folder / first));
    EXPECT_FALSE(fs::exists(folder / second));
    EXPECT_EQ(stamped(folder).size(), kBackupsKept + c.not_ours.size());
    left_as_they_were();
    EXPECT_EQ(said("> gives the place "), 0u) << "what was passed over is given no place";
    EXPECT_EQ(said("Backup of <test> not made"), 0u);
    start_again();
    project_files_set({marked_file("graph.json")});
    fail_as_at_start(false);
    EXPECT_EQ(findLatestBackup(project_->path), "projects/test/" + newest) << "at the third start";
    dataTestReadOnlyFolders({});
    dataTestFailWritesOf({});
  }
}

// A backup that passes over a record names it though its files are those of
// the newest backup, whose record does not: it is written, and a later start
// takes it. A backup after it with the same files is not written again.
TEST_F(BackupsTest, ABackupThatPassesOverARecordIsWrittenThoughItsFilesAreTheNewestBackups) {
  project_files_set({marked_file("graph.json")});
  const fs::path folder = project_dir("test");
  edit("as it is");
  set_frame_time(181.0);
  backup_frame(project_list());
  const std::string own = "backup_" + backup_time_stamp(fake_wall);
  ASSERT_TRUE(fs::exists(folder / own));
  const fs::path shipped = folder / "backup_202001010000";
  make_backup(shipped, kBackupPlaceMax, {"graph.json"});
  dataTestFailWritesOf({(shipped / kBackupRecordName).string()});

  // An edit that leaves the files as they were.
  fake_wall += 60;
  edit("as it is");
  set_frame_time(362.0);
  std::size_t said_before = log_text().size();
  backup_frame(project_list());
  const std::string named = "backup_" + backup_time_stamp(fake_wall);
  EXPECT_EQ(testenv::count_of(log_text().substr(said_before), "done: 1 written, 0 the same"), 1u)
      << log_text().substr(said_before);
  EXPECT_EQ(saved_in(folder / named / "graph.json"), "test as it is");

  start_again();
  project_files_set({marked_file("graph.json")});
  EXPECT_EQ(findLatestBackup(project_->path), "projects/test/" + named);
  fake_wall += 60;
  edit("as it is");
  set_frame_time(181.0);
  said_before = log_text().size();
  backup_frame(project_list());
  EXPECT_EQ(testenv::count_of(log_text().substr(said_before), "done: 0 written, 1 the same"), 1u)
      << log_text().substr(said_before);
  EXPECT_EQ(findLatestBackup(project_->path), "projects/test/" + named);
}

// More folders whose records the program could not rewrite than a record names:
// the backup is still made and is the newest, and says how many it does not
// name; its record names those at the highest places (by name between two at
// one place), so that at a later start only the one left out reads as the
// program's again.
TEST_F(BackupsTest, ABackupNamesThePassedOverFoldersARecordHoldsAndSaysTheOthers) {
  project_files_set({marked_file("graph.json")});
  const fs::path folder = project_dir("test");
  std::vector<std::string> failing;
  for (std::size_t k = 0; k <= kBackupPassedOverMax; ++k) {
    const fs::path shipped = folder / fmt::format("backup_2001{0:08}", k);
    make_backup(shipped, kBackupPlaceMax, {"graph.json"});
    failing.push_back((shipped / kBackupRecordName).string());
  }
  dataTestFailWritesOf(failing);
  edit("first");
  set_frame_time(181.0);
  backup_frame(project_list());
  const std::string own = "backup_" + backup_time_stamp(fake_wall);
  EXPECT_EQ(findLatestBackup(project_->path), "projects/test/" + own);
  EXPECT_EQ(
      testenv::count_of(log_text(), fmt::format("Backup of <test>: {0} folders in <{1}> hold records the program "
                                                "could not rewrite; its record names the {2} at the highest places",
                                                kBackupPassedOverMax + 1, folder.string(), kBackupPassedOverMax)),
      1u);
  EXPECT_EQ(testenv::count_of(log_text(), "Backup of <test> not made"), 0u);

  start_again();
  project_files_set({marked_file("graph.json")});
  dataTestFailWritesOf(failing);
  EXPECT_EQ(findLatestBackup(project_->path), "projects/test/backup_200100000000");
}

// A backup whose minute's name is taken (a backup of this minute already, by
// this editor or another on the project; folders a download brought for the
// coming minutes, with a record or without; a file; a folder of the making)
// takes the next free name, and is the newest; none is touched. With every
// name of the minute taken, the backup is said as failed.
TEST_F(BackupsTest, ABackupWhoseMinutesNameIsTakenTakesAnother) {
  project_files_set({marked_file("graph.json")});
  const std::string minute = "backup_202403051207";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> take;  // takes names in the project folder
    std::string name;                           // the backup's; empty: none made
  } cases[] = {
      {"an earlier backup of this minute",
       [&](const fs::path& folder) { make_backup(folder / minute, 1, {"graph.json"}); }, minute + "_2"},
      {"an empty folder without a record", [&](const fs::path& folder) { fs::create_directories(folder / minute); },
       minute + "_2"},
      {"a file", [&](const fs::path& folder) { testenv::write_text_file(folder / minute, "mine"); }, minute + "_2"},
      {"a folder of the making and the next name",
       [&](const fs::path& folder) {
         make_folder_with_file(folder / (minute + ".making"));
         make_folder_with_file(folder / (minute + "_2"));
       },
       minute + "_3"},
      {"every name of the minute",
       [&](const fs::path& folder) {
         fs::create_directories(folder / minute);
         for (int n = 2; n <= 99; ++n) fs::create_directories(folder / fmt::format("{0}_{1}", minute, n));
       },
       ""},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    project_files_set({marked_file("graph.json")});
    const fs::path folder = project_dir("test");
    fs::remove_all(folder);
    c.take(folder);
    std::vector<std::string> before = entries(folder);
    const std::map<std::string, std::string> held = files_under(folder);
    edit(fmt::format("run {0}", ++run));
    set_frame_time(181.0);
    backup_frame(project_list());
    std::vector<std::string> after = entries(folder);
    std::map<std::string, std::string> held_after = files_under(folder);
    std::erase_if(held_after, [&](const auto& f) { return !c.name.empty() && f.first.starts_with(c.name + "/"); });
    EXPECT_EQ(held_after, held) << "what was there stays as it was";
    if (c.name.empty()) {
      EXPECT_EQ(after, before) << "nothing made";
      const std::string said = "Backup of <test> not made: every name from <" + (folder / minute).string();
      EXPECT_NE(log_text().find(said), std::string::npos) << log_text();
      EXPECT_NE(event_log_buffer().text.find(said), std::string::npos);
      continue;
    }
    before.push_back(c.name);
    std::sort(before.begin(), before.end());
    EXPECT_EQ(after, before);
    EXPECT_EQ(saved_in(folder / c.name / "graph.json"), fmt::format("test run {0}", run));
    EXPECT_EQ(findLatestBackup(project_->path), "projects/test/" + c.name);
    EXPECT_NE(log_text().find("Backup <" + (folder / minute).string() + "> exists already: this backup is <" +
                              (folder / c.name).string() + ">"),
              std::string::npos);
  }
}

TEST_F(BackupsTest, AfterTheClockGoesBackTheIntervalCountsFromTheLastBackup) {
  project_files_set({marked_file("graph.json")});
  edit("");
  set_frame_time(200.0);
  backup_frame(project_list());
  ASSERT_EQ(made_count, 1);

  // The timeline loops: the frame clock is re-based to 50 s.
  System::Timer::frame_clock().base_time += 150.0;
  struct Step {
    double frame_time;
    int made;
  } steps[] = {{200.0 - 150.0, 1}, {379.0, 1}, {380.0, 1}, {381.0, 2}, {500.0, 2}, {562.0, 3}};
  for (const Step& step : steps) {
    fake_wall += 60;
    fake_seconds = System::Timer::frame_clock().base_time + step.frame_time;
    edit(std::to_string(step.frame_time));
    backup_frame(project_list());
    EXPECT_EQ(made_count, step.made) << "frame time " << step.frame_time;
  }
}

// A file that cannot be made whole (its maker throws, or its text passes the
// size limit of a project file) leaves its project without a new backup, said;
// the project's earlier backups stay the newest, the other projects are backed
// up, and the current project and paths are as they were.
TEST_F(BackupsTest, ABackupThatCannotHoldEveryFileTakesNoStampedName) {
  Project* second = add_project("second");
  static std::string failing;  // the project whose second file fails
  static int how = 0;
  static int failing_made = 0;  // how often its maker was asked for that file
  ProjectFileEntry failer;
  failer.name = "graph.json";
  failer.make = [](Project* project) {
    if (project->name == failing) ++failing_made;
    return project_file_document_maker([project]() -> nlohmann::json {
      if (project->name != failing || how == 3) return nlohmann::json{{"saved", project->name}};
      if (how == 0) throw std::runtime_error("disk on fire");
      if (how == 1) throw 7;
      // Past the size limit at its length alone.
      return nlohmann::json{{"saved", std::string(kProjectFileMaxBytes, 'x')}};
    });
  };
  project_files_set({marked_file("ui_state.json"), failer});
  struct Case {
    const char* what;
    int how;
    const char* said;
  } cases[] = {
      {"a maker that throws", 0, "<graph.json> could not be made: disk on fire"},
      {"a maker that throws something else", 1, "<graph.json> could not be made"},
      {"a file past the limit", 2, "<graph.json> would be written at "},
      // None of it is made: the measure knows its save will be refused.
      {"a file the editor's measure found past the limit", 3,
       "the editor's measure found that <graph.json> would be written at 60000000 bytes"},
  };
  int minute = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The failing project has a whole backup from before.
    failing.clear();
    fake_wall += 60;
    set_frame_time(181.0 * ++minute);
    edit(c.what);
    backup_frame(project_list());
    const std::string before = "backup_" + backup_time_stamp(fake_wall);
    ASSERT_EQ(stamped(project_dir("second")).back(), before);

    // More of the program's backups than are kept, and a folder of the making
    // of a run that ended while it made it: a backup that fails removes none.
    for (int n = 0; n < kBackupsKept; ++n) {
      make_backup(project_dir("second") / fmt::format("backup_2019010100{0:02}", n), 1,
                  {"ui_state.json", "graph.json"});
    }
    make_backup(project_dir("second") / "backup_201901020000.making", 2, {"ui_state.json"});
    const std::vector<std::string> kept = entries(project_dir("second"));
    ASSERT_GT(stamped(project_dir("second")).size(), static_cast<std::size_t>(kBackupsKept));

    failing = "second";
    how = c.how;
    failing_made = 0;
    if (c.how == 3) {
      second->unsavable_files.push_back(
          UnsavableFile{"graph.json", project_file_full_path(second, project_files()[1]), 60000000});
    }
    fake_wall += 60;
    set_frame_time(181.0 * ++minute);
    edit(std::string(c.what) + " again");
    backup_frame(project_list());
    const std::string folder = "backup_" + backup_time_stamp(fake_wall);
    EXPECT_TRUE(fs::exists(project_dir("test") / folder / "graph.json"));
    EXPECT_FALSE(fs::exists(project_dir("second") / folder));
    EXPECT_FALSE(fs::exists(project_dir("second") / (folder + ".making")));
    EXPECT_EQ(findLatestBackup(second->path), "projects/second/" + before);
    EXPECT_EQ(entries(project_dir("second")), kept) << "nothing removed";
    if (c.how == 3) {
      EXPECT_EQ(failing_made, 0) << "nothing made of a file the measure knows cannot be held";
    }
    second->unsavable_files.clear();
    const std::string said = "Backup of <second> not made: ";
    EXPECT_NE(log_text().find(said), std::string::npos);
    EXPECT_NE(log_text().find(c.said), std::string::npos);
    EXPECT_NE(event_log_buffer().text.find(said), std::string::npos);
    EXPECT_EQ(project_->path, "projects/test");
    EXPECT_EQ(second->path, "projects/second");
    EXPECT_EQ(rendered_project(), project_);
    EXPECT_EQ(current_registry(), project_->registry);
  }
}

// A timed backup whose files cannot be written says so at once in the log and
// the Event log, and takes no stamped name; the exit saves that follow do not
// count it as theirs.
TEST_F(BackupsTest, FailingWritesAreSaidAndTheRunGoesOn) {
  Project* second = add_project("second");
  make(fake::kValueRow, "Wave");
  project_files_set({graph_file_entry()});

  // More of the program's backups than are kept: the failed backup removes
  // none of them.
  for (int n = 0; n <= kBackupsKept; ++n) {
    make_backup(project_dir("test") / fmt::format("backup_2019010100{0:02}", n), n + 1, {"graph.json"});
  }
  const std::vector<std::string> earlier = entries(project_dir("test"));

  dataTestFailWrites(true);
  edit("");
  set_frame_time(181.0);
  backup_frame(project_list());
  const std::string first = "backup_202403051207";
  const std::string making = first + ".making";
  EXPECT_EQ(entries(project_dir("test")), earlier) << "nothing removed";
  EXPECT_NE(log_text().find("Projects backup 202403051207 ended: 0 written, 0 the same as their newest backup, 2 not "
                            "made (said above)"),
            std::string::npos);
  for (const char* name : {"test", "second"}) {
    EXPECT_FALSE(fs::exists(project_dir(name) / first)) << name;
    const std::string said = "Not saved <" + (project_dir(name) / making / kBackupRecordName).string() + ">: ";
    EXPECT_NE(log_text().find(said), std::string::npos) << name;
    EXPECT_NE(event_log_buffer().text.find(said), std::string::npos) << name << "\n" << event_log_buffer().text;
    EXPECT_NE(log_text().find(std::string("Backup of <") + name + "> not made"), std::string::npos) << name;
  }
  EXPECT_EQ(project_->path, "projects/test");
  EXPECT_EQ(second->path, "projects/second");

  dataTestFailWrites(false);
  EXPECT_TRUE(project_files_save(project_list()).empty()) << "the backup's failures are not the exit saves'";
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
    std::vector<std::string> made_for;
    ProjectFileEntry counted = marked_file("graph.json");
    counted.prepare = [&made_for](Project* project, ProjectFileUse) { made_for.push_back(project->name); };
    project_files_set({counted});
    const fs::path outside = dir_.path() / "outside";
    fs::remove_all(outside);
    if (c.linked_out) {
      // Six old backups of the program there, one more than are kept.
      for (int minute = 0; minute < 6; ++minute) {
        make_backup(outside / ("backup_2024030510" + std::to_string(10 + minute)), minute + 1, {"graph.json"});
      }
      // And a folder of the making, as a run that ended at once leaves one.
      make_backup(outside / "backup_202403051020.making", 7, {});
      fs::create_directories(asset("projects"));
      fs::create_directory_symlink(outside, asset(std::string("projects/") + c.project));
    }
    testenv::write_text_file(asset(c.in_the_way), "in the way");
    fs::remove_all(project_dir("test"));

    edit("");
    set_frame_time(181.0);
    backup_frame(project_list());

    EXPECT_EQ(made_for, std::vector<std::string>{"test"});
    EXPECT_EQ(blocked->path, std::string("projects/") + c.project);
    EXPECT_EQ(testenv::read_text_file(asset(c.in_the_way)), "in the way");
    EXPECT_TRUE(fs::exists(project_dir("test") / "backup_202403051207" / "graph.json"));
    EXPECT_EQ(rendered_project(), project_);
    EXPECT_NE(log_text().find(c.logged), std::string::npos);
    EXPECT_NE(event_log_buffer().text.find(c.logged), std::string::npos) << event_log_buffer().text;
    if (c.linked_out) {
      EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 8) << "nothing made or removed outside";
      EXPECT_FALSE(fs::exists(outside / "backup_202403051207"));
      for (int minute = 0; minute < 6; ++minute) {
        EXPECT_TRUE(fs::exists(outside / ("backup_2024030510" + std::to_string(10 + minute)) / "graph.json"));
      }
    }
  }
}

// "-load_backup" takes the newest whole backup the program made, by the order
// its records give; a folder named like a backup without a record only when no
// backup has one, and only when it holds every file of the list (one whose
// record the program cannot rewrite is none). A record that names what a
// record may not name as passed over is none of the program's.
TEST_F(BackupsTest, LoadBackupChoosesTheNewestWholeBackup) {
  project_files_set({marked_file("graph.json"), marked_file("variables.json")});
  const std::vector<std::string> both = {"graph.json", "variables.json"};
  nlohmann::json too_many = nlohmann::json::object();
  for (std::size_t k = 0; k <= kBackupPassedOverMax; ++k) {
    too_many[fmt::format("backup_2023{0:08}", k)] = std::string(32, '0');
  }
  struct Backup {
    std::string name;
    uint64_t sequence;                // 0: a folder without a record
    std::vector<std::string> files;   // what it holds
    std::vector<std::string> listed;  // what its record lists (its files when empty)
    bool read_only = false;           // a folder this process may not write
    nlohmann::json passed_over = {};  // what its record names as passed over, when not null
  };
  struct Case {
    const char* what;
    std::vector<Backup> backups;
    std::vector<std::string> files;  // plain files in the project folder
    bool project_is_file;
    std::string expected;  // relative to the project's folder; "" for the project itself
    int shipped = 0;       // folders a download brought, with records of 0.9 MB (none of the program's)
  } cases[] = {
      {"no project folder", {}, {}, false, ""},
      {"only hand-made folders",
       {{"backup_old", 0, both, {}}, {"notes", 0, both, {}}},
       {"backup_209901010000"},
       false,
       ""},
      {"several backups, by their order not their names",
       {{"backup_202401010000", 2, both, {}},
        {"backup_202402010000", 1, both, {}},
        {"backup_202312312359", 3, both, {}},
        {"backup_209912312359", 0, both, {}}},
       {},
       false,
       "backup_202312312359"},
      {"the newest lacks a file of the list",
       {{"backup_202401010000", 1, both, {}}, {"backup_202402010000", 2, {"graph.json"}, {}}},
       {},
       false,
       "backup_202401010000"},
      {"the newest lacks a file its record lists",
       {{"backup_202401010000", 1, both, {}}, {"backup_202402010000", 2, {"variables.json"}, both}},
       {},
       false,
       "backup_202401010000"},
      {"no backup whole", {{"backup_202402010000", 2, {"variables.json"}, {}}}, {}, false, ""},
      {"an earlier build's folders, the newest whole by name",
       {{"backup_202401010000", 0, both, {}}, {"backup_202402010000", 0, {"variables.json"}, {}}},
       {},
       false,
       "backup_202401010000"},
      {"project folder is a file", {}, {}, true, ""},
      {"beside 200 folders with large records, newer by name",
       {{"backup_202401010000", 1, both, {}}},
       {},
       false,
       "backup_202401010000",
       200},
      {"only a folder whose record the program cannot rewrite",
       {{"backup_202401010000", 1, both, {}, true}},
       {},
       false,
       ""},
      {"the newest names a path as passed over",
       {{"backup_202401010000", 1, both, {}},
        {"backup_202402010000", 2, both, {}, false, {{"../backup_202401010000", std::string(32, '0')}}}},
       {},
       false,
       "backup_202401010000"},
      {"the newest names more folders as passed over than a record of the program does",
       {{"backup_202401010000", 1, both, {}}, {"backup_202402010000", 2, both, {}, false, too_many}},
       {},
       false,
       "backup_202401010000"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "projects/p" + std::to_string(index++);
    for (const Backup& b : c.backups) {
      const fs::path folder = asset(path) / b.name;
      if (b.sequence == 0) {
        for (const std::string& file : b.files) testenv::write_text_file(folder / file, "{}");
        continue;
      }
      make_backup(folder, b.sequence, b.listed.empty() ? b.files : b.listed);
      for (const std::string& file : b.listed) {
        if (std::find(b.files.begin(), b.files.end(), file) == b.files.end()) fs::remove(folder / file);
      }
      if (b.read_only) dataTestReadOnlyFolders({folder.string()});
      if (b.passed_over.is_null()) continue;
      nlohmann::json record = nlohmann::json::parse(testenv::read_text_file(folder / kBackupRecordName));
      record["passed_over"] = b.passed_over;
      testenv::write_text_file(folder / kBackupRecordName, record.dump());
    }
    for (const std::string& file : c.files) testenv::write_text_file(asset(path) / file, "not a folder");
    if (c.project_is_file) testenv::write_text_file(asset(path), "not a folder");
    for (int k = 0; k < c.shipped; ++k) {
      const fs::path folder = asset(path) / fmt::format("backup_2025{0:08}", k);
      for (const std::string& file : both) testenv::write_text_file(folder / file, "{}");
      // Sparse: what its size says is all a listing may look at.
      testenv::write_text_file(folder / kBackupRecordName, "{");
      fs::resize_file(folder / kBackupRecordName, 900'000);
    }
    const double start = testenv::thread_cpu_seconds();
    EXPECT_EQ(findLatestBackup(path), c.expected.empty() ? path : path + "/" + c.expected);
    EXPECT_TRUE(testenv::cost_within(testenv::thread_cpu_seconds() - start, 0.5, std::string(c.what) + ": the listing"))
        << "a listing costs the folders' number, not what their records hold";
    dataTestReadOnlyFolders({});
  }
}

TEST_F(BackupsTest, LoadBackupFindsWhatUpdateBackupsWrote) {
  project_files_set({marked_file("graph.json")});
  for (int i = 1; i <= 3; ++i) {
    fake_wall += 3600;
    set_frame_time(181.0 * i);
    edit("edit " + std::to_string(i));
    backup_frame(project_list());
  }
  const std::string latest = findLatestBackup(project_->path);
  EXPECT_EQ(latest, "projects/test/backup_" + backup_time_stamp(fake_wall));
  EXPECT_EQ(saved_in(asset(latest + "/graph.json")), "test edit 3");
}

// A backup follows the edits: without an edit noted since the last one none is
// made; after one, a project whose files are byte for byte those of its newest
// backup is not written again, one whose save changed gets a folder of its own
// with what a save writes; the shared gradients are never written by a backup,
// changed or not (the user's file stays as the last save wrote it). Each row is
// a later minute past the interval.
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
  project_files_set({graph_file_entry(), resources_file_entry(), gradient_resources_file_entry()});
  const fs::path global_file = asset("projects/global/resources.json");

  struct Step {
    const char* what;
    bool noted;                        // an edit noted since the last backup began
    std::function<void()> change;      // what the edit changed
    std::vector<std::string> written;  // the projects given a new folder
  };
  const std::vector<Step> steps = {
      {"the first backup after an edit", true, [] {}, {"test", "second"}},
      {"no edit noted", false, [&] { wave->name = "Wave unseen"; }, {}},
      {"an edit noted that changed nothing since", true, [&] { wave->name = "Wave"; }, {}},
      {"the second project's node renamed", true, [&] { other->name = "Other renamed"; }, {"second"}},
      {"a gradient changed", true, [&] { sunset.entries[0].position = 0.25f; }, {}},
      {"the first project's node renamed", true, [&] { wave->name = "Wave renamed"; }, {"test"}},
  };
  // The user's shared file, as the last save wrote it.
  fs::create_directories(global_file.parent_path());
  ASSERT_TRUE(gradient_resources_save(global_file.string()));
  const std::string shared_text = testenv::read_text_file(global_file);
  int minute = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    if (step.noted) backups_note_edit();
    fake_wall += 60;
    set_frame_time(181.0 * ++minute);
    // The shared file's time set back, so that a write shows.
    const fs::file_time_type long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(global_file, long_ago);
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
    EXPECT_EQ(fs::last_write_time(global_file), long_ago) << "the shared file was written";
    EXPECT_EQ(testenv::read_text_file(global_file), shared_text);
    EXPECT_EQ(entries(asset("projects/global")), std::vector<std::string>{"resources.json"});
  }
  EXPECT_NE(log_text().find("No project was edited since the last backup: none made"), std::string::npos);
}

// A backup of a large project is made over several frames, and one still being
// made when the editor ends is dropped with its folder of the making: no backup
// folder is left without its files. A folder of the making the program left
// behind (a run that ended at once) goes at the next prune; no other folder does.
// A file made while nodes are deleted is the graph of one frame: made again
// after the deletion.
TEST_F(BackupsTest, ABackupBeingMadeAtTheEndIsDroppedWithItsFolderAndEachFileIsOfOneFrame) {
  for (int k = 0; k < 20000; ++k) make(fake::kValueRow, "Wave " + std::to_string(k));
  project_files_set({marked_file("ui_state.json"), graph_file_entry()});
  edit("");
  set_frame_time(181.0);
  editor_frame_backups();
  ASSERT_TRUE(backups_in_progress()) << "a graph of 20,000 nodes takes more than a frame's slice (20 steps)";
  const fs::path making = project_dir("test") / "backup_202403051207.making";
  EXPECT_TRUE(fs::exists(making / kBackupRecordName)) << "the folder of the making holds the record first";
  EXPECT_EQ(stamped(project_dir("test")), std::vector<std::string>{}) << "no backup folder before it is whole";

  backups_abandon();
  EXPECT_FALSE(backups_in_progress());
  EXPECT_FALSE(fs::exists(making));
  EXPECT_EQ(stamped(project_dir("test")), std::vector<std::string>{});
  EXPECT_EQ(project_->path, "projects/test");

  // A run that ended at once left one behind, beside folders of other names and
  // one named like it that the program did not make.
  make_backup(project_dir("test") / "backup_202403051200.making", 1, {});
  testenv::write_text_file(project_dir("test") / "backup_202403051200.making/graph.json.tmp.0123456789abcdef", "x");
  make_folder_with_file(project_dir("test") / "backup_202403051201.making");
  make_folder_with_file(project_dir("test") / "backup_old.making");
  make_folder_with_file(project_dir("test") / "backup_202403051200.makings");
  backups_prune(project_dir("test").string());
  EXPECT_FALSE(fs::exists(project_dir("test") / "backup_202403051200.making"));
  for (const char* kept : {"backup_202403051201.making", "backup_old.making", "backup_202403051200.makings"}) {
    EXPECT_TRUE(fs::exists(project_dir("test") / kept / "graph.json")) << kept;
  }

  // The next backup after an edit is made whole, over the frames it takes.
  fake_wall += 60;
  edit("again");
  set_frame_time(400.0);
  int frames = 0;
  for (editor_frame_backups(); backups_in_progress() && frames < 100000; ++frames) editor_frame_backups();
  EXPECT_GT(frames, 0);
  EXPECT_FALSE(backups_in_progress());
  const fs::path folder = project_dir("test") / "backup_202403051208";
  EXPECT_EQ(saved_in(folder / "ui_state.json"), "test again");
  EXPECT_EQ(nlohmann::json::parse(testenv::read_text_file(folder / "graph.json"))["components"].size(), 20000u);

  // Nodes deleted while the graph is made, as the editor deletes them (the
  // edit noted at the frame's end): the backup holds the graph after the
  // deletion, exactly, made again from its start.
  fake_wall += 60;
  edit("deleted");
  // A frame before the interval ends makes nothing.
  editor_frame_backups();
  ASSERT_FALSE(backups_in_progress());
  // Two frames' slices make at most 40 of the graph's 20,000 parts: the
  // deletion comes while it is made.
  set_frame_time(600.0);
  editor_frame_backups();
  ASSERT_TRUE(backups_in_progress());
  editor_frame_backups();
  ASSERT_TRUE(backups_in_progress()) << "the graph is still being made";
  ComponentList& list = *project_->components;
  for (std::size_t k = 0; k < 15000; ++k) delete list[k];
  list.erase(list.begin(), list.begin() + 15000);
  backups_note_edit();
  for (frames = 0; backups_in_progress() && frames < 100000; ++frames) editor_frame_backups();
  EXPECT_FALSE(backups_in_progress());
  const fs::path after = project_dir("test") / "backup_202403051209";
  EXPECT_EQ(saved_in(after / "ui_state.json"), "test deleted");
  const nlohmann::json graph = nlohmann::json::parse(testenv::read_text_file(after / "graph.json"));
  ASSERT_EQ(graph["components"].size(), 5000u);
  EXPECT_EQ(graph["components"][0]["name"], "Wave 15000");
  EXPECT_EQ(graph["components"][4999]["name"], "Wave 19999");
  EXPECT_NE(log_text().find("Backup of <test>: <graph.json> changed while it was made; made again"), std::string::npos);
}

// While a person keeps editing, no call makes more of a file than its slice: a
// file made while edits were noted is made once more and taken when that
// making gives the same text, so a backup ends while the edits change nothing
// it holds; one whose file changes in every making fails past the wait, said,
// and leaves no folder. A making longer than the wait (a large graph at a slow
// frame rate) that saw one change (a press that renamed a node, and its
// release during the next making) fails nothing: the file is made until a
// making sees no edit.
TEST_F(BackupsTest, ABackupEndsWhileEditsComeEveryFrame) {
  enum class Edits { kChangingNothing, kRenameEveryFrame, kOneChangeInALongMaking };
  struct Case {
    const char* what;
    Edits edits;
  } cases[] = {{"edits that change nothing it holds", Edits::kChangingNothing},
               {"a node renamed every frame", Edits::kRenameEveryFrame},
               {"a making longer than the wait with one change in it", Edits::kOneChangeInALongMaking}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    fs::remove_all(project_dir("test"));
    std::vector<fake::FakeNode*> nodes;
    for (int k = 0; k < 20000; ++k) nodes.push_back(make(fake::kValueRow, "Wave " + std::to_string(k)));
    // The graph's entry, counting its makings.
    ProjectFileEntry counted = graph_file_entry();
    counted.make = [make_graph = counted.make](Project* project) {
      ++made_count;
      return make_graph(project);
    };
    project_files_set({counted});
    // A making of the graph's 20,000 parts takes a thousand frames, some 19 s:
    // longer than a wait of half a second, or of none.
    if (c.edits == Edits::kRenameEveryFrame) backups_set_changes_wait(0.5);
    if (c.edits == Edits::kOneChangeInALongMaking) backups_set_changes_wait(0.0);
    const std::string made_again = "<graph.json> changed while it was made; made again";
    const std::size_t made_again_before = testenv::count_of(log_text(), made_again);
    edit("");
    set_frame_time(181.0);
    int frames = 0;
    double slowest = 0.0;
    int first_making_frames = 0;
    bool pressed = false;
    bool released = false;
    for (editor_frame_backups(); backups_in_progress() && frames < 200000; ++frames) {
      switch (c.edits) {
        case Edits::kChangingNothing:
          backups_note_edit();
          break;
        case Edits::kRenameEveryFrame:
          nodes.back()->name = "Wave renamed " + std::to_string(frames);
          backups_note_edit();
          break;
        case Edits::kOneChangeInALongMaking:
          // The press renames a node the first making has passed (it has had
          // two slices); its release comes while the second making is under
          // way, and changes nothing.
          if (!pressed && made_count == 1 && ++first_making_frames == 2) {
            pressed = true;
            nodes.front()->name = "Wave pressed";
            backups_note_edit();
          } else if (pressed && !released && made_count == 2) {
            released = true;
            backups_note_edit();
          }
          break;
      }
      testenv::advance_work_clock(kFrameTime);
      const double start = testenv::thread_cpu_seconds();
      UpdateBackups(project_list());
      slowest = std::max(slowest, testenv::thread_cpu_seconds() - start);
    }
    backups_set_changes_wait(-1.0);
    EXPECT_FALSE(backups_in_progress()) << "after " << frames << " frames";
    EXPECT_TRUE(testenv::cost_within(slowest, 0.1, std::string(c.what) + ": the slowest call"))
        << "of " << frames << " calls";
    const fs::path folder = project_dir("test") / "backup_202403051207";
    EXPECT_FALSE(fs::exists(project_dir("test") / "backup_202403051207.making"));
    if (c.edits == Edits::kRenameEveryFrame) {
      EXPECT_FALSE(fs::exists(folder));
      const std::string said = "Backup of <test> not made: <graph.json> changed while it was made, in each of its ";
      EXPECT_NE(log_text().find(said), std::string::npos) << log_text();
      EXPECT_NE(event_log_buffer().text.find(said), std::string::npos);
      continue;
    }
    const std::size_t makings_again = testenv::count_of(log_text(), made_again) - made_again_before;
    const nlohmann::json graph = nlohmann::json::parse(testenv::read_text_file(folder / "graph.json"));
    EXPECT_EQ(graph["components"].size(), 20000u);
    if (c.edits == Edits::kChangingNothing) {
      EXPECT_EQ(makings_again, 1u) << "made twice: the second making read as the first";
    } else {
      EXPECT_TRUE(released) << "the second making began";
      EXPECT_EQ(made_count, 3) << "the second making saw the release, the third nothing";
      EXPECT_EQ(makings_again, 2u);
      EXPECT_EQ(graph["components"][0]["name"], "Wave pressed");
    }
  }
}

}  // namespace
