// A timed backup, and the "-load_backup" choice, of a project folder beside
// folders a download brought, each named like a backup and holding a record of
// 0.9 MB that names 100,000 files (20 of them its own): what a backup and a
// start pay should stay near what they pay beside none, however many such
// folders there are and whatever their records name. And a backup made over
// the editor's frames beside thousands of backups of the program's kind, which
// it prunes: its slowest frame should stay near what it is beside none. The
// project's files are two small documents; the folders are made again,
// untimed, before each iteration in a temporary asset folder (a build that
// takes such records for its own prunes them).
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/graph/backups.h"
#include "engine/graph/project.h"
#include "engine/graph/project_file_maker.h"
#include "engine/graph/project_files.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/event_log.h"
#include "system/log.h"
#include "system/timer.h"

namespace {

namespace fs = std::filesystem;

double frame_seconds = 0.0;
double frame_clock() { return frame_seconds; }
std::time_t wall = 1700000000;
std::time_t wall_clock() { return wall; }

// A file of the list: a small document that changes with every backup, so
// that each backup writes a folder.
ProjectFileEntry small_file(const std::string& name) {
  ProjectFileEntry entry;
  entry.name = name;
  entry.make = [](Project* project) {
    return project_file_document_maker([project] { return nlohmann::json{{"saved", project->name}, {"at", wall}}; });
  };
  return entry;
}

// The asset folder of the run, with one project whose folder holds `shipped`
// folders named like backups, each with a large record naming files of its own.
Project* project_beside(int64_t shipped) {
  static Project* project = nullptr;
  static const fs::path base = fs::temp_directory_path() / fmt::format("backups_bench_{0}", ::getpid());
  if (!project) {
    log_set_console_echo(getenv("BENCH_ECHO") != nullptr);
    static const char* editor_args[] = {"kestrune", "-ui"};
    cmdlineSet(2, editor_args);
    System::Timer::timerSetClockSource(frame_clock);
    System::Timer::timerReset();
    backups_set_wall_clock(wall_clock);
  }
  fs::remove_all(base);
  const fs::path folder = base / "projects" / "p";
  fs::create_directories(folder);
  dataSetBasePath(base.string() + "/");
  if (!project) {
    project = project_create("p");
    project_list().push_back(project);
    project_set_current(project);
  }
  project_files_set({small_file("graph.json"), small_file("sequencer.json")});
  nlohmann::json listed = nlohmann::json::object();
  for (int k = 0; k < 100000; ++k) listed[fmt::format("{0}", k)] = 1;
  const std::string record =
      nlohmann::json{{"files", listed}, {"made", "2020-01-01T00:00:00Z"}, {"sequence", 1}}.dump();
  for (int64_t i = 0; i < shipped; ++i) {
    const fs::path shipped_folder = folder / fmt::format("backup_2020{0:08}", i);
    fs::create_directories(shipped_folder);
    std::ofstream(shipped_folder / kBackupRecordName, std::ios::binary) << record;
    for (int k = 0; k < 20; ++k) std::ofstream(shipped_folder / fmt::format("{0}", k)) << "x";
  }
  return project;
}

// The project's folder with `count` more backups of the program's kind, at the
// places 1 to `count`, each holding the two files and its record.
void add_recorded_folders(Project* project, int64_t count) {
  const fs::path folder = fs::path(dataGetFullPath(project->path));
  for (int64_t i = 0; i < count; ++i) {
    const fs::path backup = folder / fmt::format("backup_2019{0:08}", i);
    fs::create_directories(backup);
    const std::string text = R"({"saved": "p"})";
    std::ofstream(backup / "graph.json", std::ios::binary) << text;
    std::ofstream(backup / "sequencer.json", std::ios::binary) << text;
    std::ofstream(backup / kBackupRecordName, std::ios::binary) << nlohmann::json{
        {"files", {{"graph.json", text.size()}, {"sequencer.json", text.size()}}},
        {"made", "2019-01-01T00:00:00Z"},
        {"sequence", i + 1}}.dump();
  }
}

// Seconds of processor time this thread has used.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A backup turn over the editor's frames beside `count` recorded folders, all
// but the newest four pruned by it: the slowest frame (processor time) and the
// number of frames, and the turn's whole time.
void BM_BackupFramesBesideRecordedFolders(benchmark::State& state) {
  double slowest = 0.0;
  int64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Project* project = project_beside(0);
    add_recorded_folders(project, state.range(0));
    // A frame before, as the editor's frames come: a backup's slice is a
    // tenth of the time since the frame before, and the making of the folders
    // above is no frame.
    UpdateBackups({project});
    state.ResumeTiming();
    wall += 60;
    frame_seconds += kBackupIntervalSeconds + 1;
    backups_note_edit();
    frames = 0;
    slowest = 0.0;
    do {
      const double start = thread_seconds();
      UpdateBackups({project});
      slowest = std::max(slowest, thread_seconds() - start);
      ++frames;
    } while (backups_in_progress());
    state.PauseTiming();
    if (findLatestBackup(project->path) == project->path) state.SkipWithError("no backup made");
    EventLog::Clear();
    state.ResumeTiming();
  }
  state.counters["recorded"] = static_cast<double>(state.range(0));
  state.counters["slowest_frame_ms"] = slowest * 1e3;
  state.counters["frames"] = static_cast<double>(frames);
}

// A backup turn: an edit, the interval past, the backup made whole and pruned.
void BM_BackupBesideShippedFolders(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Project* project = project_beside(state.range(0));
    state.ResumeTiming();
    wall += 60;
    frame_seconds += kBackupIntervalSeconds + 1;
    backups_note_edit();
    UpdateBackups({project});
    backups_finish();
    state.PauseTiming();
    if (findLatestBackup(project->path) == project->path) state.SkipWithError("no backup made");
    EventLog::Clear();
    state.ResumeTiming();
  }
  state.counters["shipped"] = static_cast<double>(state.range(0));
}

// The "-load_backup" choice of the project's newest whole backup.
void BM_LoadBackupChoiceBesideShippedFolders(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Project* project = project_beside(state.range(0));
    // One backup of the program's own to find.
    wall += 60;
    frame_seconds += kBackupIntervalSeconds + 1;
    backups_note_edit();
    UpdateBackups({project});
    backups_finish();
    state.ResumeTiming();
    const std::string found = findLatestBackup(project->path);
    if (found == project->path) state.SkipWithError("no backup found");
    benchmark::DoNotOptimize(found);
  }
  state.counters["shipped"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_BackupBesideShippedFolders)->Arg(0)->Arg(60)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackupFramesBesideRecordedFolders)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBackupChoiceBesideShippedFolders)
    ->Arg(0)
    ->Arg(60)
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
