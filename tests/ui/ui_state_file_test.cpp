// The editor state file "{0}/ui_state.json": what a read takes from each kind of
// file (and what it logs), the exact text a write produces, and the start-up
// read with the exit-callback write of editor runs only.
#include "ui/ui_state_file.h"

#include "engine/graph/project_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/graph/project.h"
#include "engine/renderer/deferred_composite.h"
#include "engine/renderer/wireframe_overlay.h"
#include "support/hostile_files.h"
#include "support/test_env.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/process_state.h"
#include "ui/editor_flags.h"

namespace ui_state_file_test {

namespace {

namespace fs = std::filesystem;

// The arrays are static so their pointers stay valid after this returns. The "-UI" argument is the
// only difference between an editor run and a player run.
void set_command_line(bool editor) {
  static const char* const editor_args[] = {"kestrune", "-UI"};
  static const char* const player_args[] = {"kestrune"};
  if (editor) {
    cmdlineSet(2, editor_args);
  } else {
    cmdlineSet(1, player_args);
  }
}

// Every value the file holds, as the program has it.
struct Values {
  // The tests fill this by position, so the order matters: debug, logger, GPU queries, graph
  // processing, then bbox and main.
  bool debug, logger, gpu_queries, graph_processing;
  int32_t bbox, main;
  bool operator==(const Values&) const = default;
};
// Lets GoogleTest print the values by name when a comparison fails. It has to stay in the
// namespace of Values to be found.
std::ostream& operator<<(std::ostream& os, const Values& v) {
  return os << "{debug " << v.debug << ", logger " << v.logger << ", gpu " << v.gpu_queries << ", graph "
            << v.graph_processing << ", bbox " << v.bbox << ", main " << v.main << "}";
}
// Must list the values in the member order of Values; four come from the editor flags and two from
// the viewport.
Values current_values() {
  const EditorFlags& f = editor_flags();
  return {f.opengl_debug, f.logger, f.gpu_queries, f.graph_processing, viewport_bbox_mode(), viewport_debug_view()};
}
void set_values(const Values& v) {
  EditorFlags& f = editor_flags();
  f.opengl_debug = v.debug;
  f.logger = v.logger;
  f.gpu_queries = v.gpu_queries;
  f.graph_processing = v.graph_processing;
  viewport_bbox_mode() = v.bbox;
  viewport_debug_view() = v.main;
}

// Gives each test a project folder "demo" under a temporary base path, an editor command line and
// process state at its start. Two tests call TearDown and SetUp again between their cases, so both
// have to stand being repeated.
class UiStateFileTest : public testenv::LogFolderTest {
 protected:
  void SetUp() override {
    // Comes first, so the base path and command line set below are not touched by the release.
    process_state_release();
    dataSetBasePath(dir_.str() + "/assets/");
    set_command_line(true);
    fs::create_directories(dir_.path() / "assets/projects/demo");
    path_ = (dir_.path() / "assets/projects/demo/ui_state.json").string();
  }
  // Goes back to the player command line so that later tests do not inherit an editor run.
  void TearDown() override {
    process_state_release();
    set_command_line(false);
  }
  std::string path_;
};

// Debug and graph processing start off, logger and GPU queries on, the box mode at 2 and the debug
// view at 0.
TEST_F(UiStateFileTest, InitialValues) { EXPECT_EQ(current_values(), (Values{false, true, true, false, 2, 0})); }

// A read applies values as it goes and does not roll back: a failure keeps what was taken before
// it and leaves the rest. Each row therefore lists all six values, for failed reads too.
TEST_F(UiStateFileTest, AReadTakesWhatTheFileHoldsAndKeepsOrResetsTheRest) {
  // Values before every read: every flag the opposite of its initial value, and
  // viewport values no file below holds.
  const Values before{true, false, false, true, 1, 5};
  // The text is optional because an empty file and no file differ: the first fails, the second is
  // reported as missing.
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    UiStateRead result;
    Values after;
    const char* logged;  // null: no "Failed:" line
  };
  // The rows fix the order of reading: opengl, then windows (logger, gpu_queries,
  // graph_processing), then rendering (bbox, main). With logger holding 1, debug is already true,
  // but gpu_queries and bbox are not reached. With main 20, bbox 0 is taken and the view stays 5.
  // A missing opengl resets debug and a missing windows changes nothing, while an empty windows
  // turns its three flags off. Text that does not parse, or whose top level is neither an object
  // nor null, changes nothing.
  const Case cases[] = {
      {"no file", std::nullopt, UiStateRead::Missing, before, nullptr},
      {"empty object: only the debug flag resets", "{}", UiStateRead::Read, {false, false, false, true, 1, 5}, nullptr},
      {"top-level null reads like {}", "null", UiStateRead::Read, {false, false, false, true, 1, 5}, nullptr},
      {"empty windows: the window flags go off",
       R"({"windows": {}})",
       UiStateRead::Read,
       {false, false, false, false, 1, 5},
       nullptr},
      {"rendering without main keeps the view and takes bbox",
       R"({"rendering": {"bbox": 0}})",
       UiStateRead::Read,
       {false, false, false, true, 0, 5},
       nullptr},
      {"a full file",
       R"({"opengl": {"debug": true}, "rendering": {"bbox": 2, "main": 19},
                          "windows": {"gpu_queries": true, "graph_processing": false, "logger": true}})",
       UiStateRead::Read,
       {true, true, true, false, 2, 19},
       nullptr},
      {"logger holding 1: the debug flag read stays, the rest keep theirs",
       R"({"opengl": {"debug": true}, "windows": {"logger": 1, "gpu_queries": true}, "rendering": {"bbox": 0}})",
       UiStateRead::Failed,
       {true, false, false, true, 1, 5},
       "\"windows\" / \"logger\" holds a JSON number, not a boolean"},
      {"graph_processing wrong after two good ones",
       R"({"windows": {"logger": true, "gpu_queries": true, "graph_processing": "yes"}})",
       UiStateRead::Failed,
       {false, true, true, true, 1, 5},
       "not a boolean"},
      {"bbox holding a string",
       R"({"rendering": {"bbox": "None", "main": 3}})",
       UiStateRead::Failed,
       {false, false, false, true, 1, 5},
       "not an integer"},
      {"main out of range after a good bbox",
       R"({"rendering": {"bbox": 0, "main": 20}})",
       UiStateRead::Failed,
       {false, false, false, true, 0, 5},
       "is not in 0 .. 19"},
      {"bbox negative",
       R"({"rendering": {"bbox": -1}})",
       UiStateRead::Failed,
       {false, false, false, true, 1, 5},
       "is not in 0 .. 2"},
      {"opengl not an object", R"({"opengl": true})", UiStateRead::Failed, before, "\"opengl\" holds a JSON boolean"},
      {"windows not an object",
       R"({"windows": []})",
       UiStateRead::Failed,
       {false, false, false, true, 1, 5},
       "\"windows\" holds a JSON array"},
      {"top-level array", "[0, 1]", UiStateRead::Failed, before, "not an object"},
      {"truncated", R"({"rendering": {"bbox": 0)", UiStateRead::Failed, before, "Failed:"},
      {"empty file", "", UiStateRead::Failed, before, "Failed:"},
      {"nesting too deep", std::string(5000, '[') + std::string(5000, ']'), UiStateRead::Failed, before, "Failed:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The file of the previous row must be gone, or the row without a file would read it.
    fs::remove(path_, ec);
    if (c.text) testenv::write_text_file(path_, *c.text);
    // Set again for every row, because the previous read changed some of the values.
    set_values(before);
    // Without this a "Failed:" line from an earlier row would satisfy or break the searches below.
    log_.clear();
    EXPECT_EQ(ui_state_read(path_), c.result);
    EXPECT_EQ(current_values(), c.after);
    if (c.logged) {
      EXPECT_NE(log_text().find("Failed:"), std::string::npos) << log_text();
      EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
      EXPECT_NE(log_text().find(path_), std::string::npos) << "the path is named";
    } else {
      EXPECT_EQ(log_text().find("Failed:"), std::string::npos) << log_text();
    }
  }
}

// Pins the compact form: keys sorted within each object, no spaces and no line break at the end.
TEST_F(UiStateFileTest, TheWrittenTextByteForByte) {
  set_values({false, true, true, false, 2, 0});
  ASSERT_TRUE(ui_state_write(path_));
  EXPECT_EQ(testenv::read_text_file(path_),
            "{\"opengl\":{\"debug\":false},\"rendering\":{\"bbox\":2,\"main\":0},"
            "\"windows\":{\"gpu_queries\":true,\"graph_processing\":false,\"logger\":true}}");
}

// Between the two rows each flag is written once as true and once as false.
TEST_F(UiStateFileTest, EveryValueSurvivesAWriteAndARead) {
  const Values cases[] = {{true, false, true, true, 0, 19}, {false, true, false, false, 1, 7}};
  for (const Values& v : cases) {
    SCOPED_TRACE(::testing::PrintToString(v));
    set_values(v);
    ASSERT_TRUE(ui_state_write(path_));
    // Every value is moved away before the read: the flags are inverted, and neither row uses box
    // mode 2 or view 3. A read that skipped a value would leave it wrong.
    set_values({!v.debug, !v.logger, !v.gpu_queries, !v.graph_processing, 2, 3});
    EXPECT_EQ(ui_state_read(path_), UiStateRead::Read);
    EXPECT_EQ(current_values(), v);
  }
}

// A write merges into the object already in the file: "later" and "future" stay, known keys are
// overwritten and the absent window flags are added.
TEST_F(UiStateFileTest, KeysThisBuildDoesNotWriteSurviveAWrite) {
  testenv::write_text_file(path_, R"({"opengl": {"debug": true, "later": 1}, "rendering": {"bbox": 1, "main": 7},
                                      "windows": {"logger": false}, "future": [1, 2]})");
  // Differs from the file in debug, logger, bbox and main, so an old value left in place would
  // show.
  set_values({false, true, true, false, 0, 2});
  ASSERT_TRUE(ui_state_write(path_));
  const nlohmann::json written = nlohmann::json::parse(testenv::read_text_file(path_));
  // Compared as parsed JSON, so spacing and key order do not count here.
  EXPECT_EQ(written, nlohmann::json::parse(R"({"opengl": {"debug": false, "later": 1},
      "rendering": {"bbox": 0, "main": 2},
      "windows": {"gpu_queries": true, "graph_processing": false, "logger": true}, "future": [1, 2]})"));
}

// Text that is no JSON object is replaced by a well-formed file, and kept beside
// it first as "<file>.refused", whether or not the run read it before the write
// (the editor's exit writes a file it read at start; a second write of the run
// keeps nothing more).
TEST_F(UiStateFileTest, AMalformedFileIsReplacedByAWellFormedOneAndKept) {
  const std::string malformed[] = {
      "{\"rendering\": {\"bbox\": 1,",
      // A number past the double range fails the parse as a whole.
      R"({"rendering": {"bbox": 0}, "far": 1e400})",
      "[0, 1]",
      "",
  };
  // Each text is tried with and without a read before the write, since the copy must be kept
  // either way.
  for (const std::string& text : malformed) {
    for (const bool read_first : {false, true}) {
      SCOPED_TRACE(text + (read_first ? " (read first)" : ""));
      // Releasing the process state makes each case a run of its own, with nothing remembered from
      // the one before.
      TearDown();
      SetUp();
      // No copy an earlier case kept (a later refusal would keep its own beside it).
      for (const auto& entry : fs::directory_iterator(fs::path(path_).parent_path())) {
        // The folder outlives the restart, so old copies are removed by hand. Searching backwards
        // from position 0 is a test for the name's beginning, which also catches copies with
        // something added after ".refused".
        if (entry.path().filename().string().rfind("ui_state.json.refused", 0) == 0) fs::remove(entry.path());
      }
      testenv::write_text_file(path_, text);
      if (read_first) {
        EXPECT_EQ(ui_state_read(path_), UiStateRead::Failed);
      }
      set_values({false, true, true, false, 1, 0});
      ASSERT_TRUE(ui_state_write(path_)) << log_text();
      const nlohmann::json written = nlohmann::json::parse(testenv::read_text_file(path_));
      // The value 1 is not the starting 2, so the new file holds what the program had at the
      // write.
      EXPECT_EQ(written["rendering"]["bbox"], 1);
      ASSERT_TRUE(fs::exists(path_ + ".refused")) << log_text();
      EXPECT_EQ(testenv::read_text_file(path_ + ".refused"), text);
      // A changed value gives the second write something new to store. The file it replaces is
      // well-formed by now, so the kept copy must stay as it was.
      viewport_bbox_mode() = 2;
      ASSERT_TRUE(ui_state_write(path_));
      EXPECT_EQ(testenv::read_text_file(path_ + ".refused"), text) << "the second write keeps the first text";
    }
  }
}

// The comparison is byte for byte, so even a rewrite of the same values in compact form would
// fail.
TEST_F(UiStateFileTest, AFailedWriteKeepsTheOldFile) {
  testenv::write_text_file(path_, R"({"rendering": {"bbox": 1}})");
  viewport_bbox_mode() = 0;
  dataTestFailWrites(true);
  // An EXPECT and not an ASSERT, so that a failure here still reaches the line that lets writes
  // succeed again.
  EXPECT_FALSE(ui_state_write(path_));
  dataTestFailWrites(false);
  EXPECT_EQ(testenv::read_text_file(path_), R"({"rendering": {"bbox": 1}})");
  EXPECT_NE(log_text().find("Failed to write <" + path_), std::string::npos);
}

// The editor state file of another kind or size is refused with its reason, at
// once (a named pipe used to stop the start for good; a link out was followed and
// read), and the exit's write keeps it as it was beside the new file, unopened.
TEST_F(UiStateFileTest, AFileOfAnotherKindOrSizeIsRefusedAndKeptByTheWrite) {
  // Lies above the assets folder and holds a well-formed state. If it were read through a link,
  // bbox would become 0, which differs from the 1 set below.
  const fs::path outside = dir_.path() / "outside.json";
  const std::string secret = R"({"rendering": {"bbox": 0}})";
  const std::vector<testenv::HostileFileKind> cases = testenv::hostile_project_file_kinds(outside);
  for (const testenv::HostileFileKind& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    testenv::write_text_file(outside, secret);
    // The previous case may have left something other than a plain file at either name, and
    // remove_all also takes a folder with contents.
    fs::remove_all(path_);
    fs::remove_all(path_ + ".refused");
    c.make(path_);
    struct stat made {};
    // lstat looks at the entry itself: it does not follow a link and does not open a pipe. The
    // inode number is kept to recognise the entry after the write.
    ASSERT_EQ(::lstat(path_.c_str(), &made), 0);
    set_values({false, true, true, false, 1, 0});
    // Starts as the wrong answer, so a call that never assigns it fails the check below.
    UiStateRead read = UiStateRead::Read;
    EXPECT_TRUE(testenv::returns_within(testenv::kReturnsWithinSeconds, [&] { read = ui_state_read(path_); }, {path_}))
        << "the read waited on the file";
    EXPECT_EQ(read, UiStateRead::Failed);
    EXPECT_EQ(current_values(), (Values{false, true, true, false, 1, 0})) << "a value was taken from the file";
    EXPECT_NE(log_text().find("LoadFile: Refused <projects/demo/ui_state.json>: " + c.reason), std::string::npos)
        << log_text();
    EXPECT_TRUE(ui_state_write(path_)) << log_text();
    struct stat kept {};
    ASSERT_EQ(::lstat((path_ + ".refused").c_str(), &kept), 0);
    // A rename keeps the inode number while a copy would get a new one, so equality shows that the
    // entry was moved aside.
    EXPECT_EQ(kept.st_ino, made.st_ino) << "the refused file was not kept as it was";
    EXPECT_EQ(nlohmann::json::parse(testenv::read_text_file(path_))["rendering"]["bbox"], 1);
    // The write must not have gone through a link into the file outside.
    EXPECT_EQ(testenv::read_text_file(outside), secret);
  }
}

// Only the current project's file is read at the start, while saving writes the same process-wide
// values to both projects.
TEST_F(UiStateFileTest, StartUpReadsTheLastProjectAndTheExitWritesEveryProject) {
  Project* other = project_create("other");
  Project* demo = project_create("demo");
  project_list() = {other, demo};
  project_set_current(demo);
  testenv::write_text_file(path_, R"({"rendering": {"bbox": 0}})");

  ui_load_cvar_status();
  // The start value is 2, so 0 can only come from the file.
  EXPECT_EQ(viewport_bbox_mode(), 0);
  EXPECT_NE(log_text().find("Loading ui_state.json file from " + path_), std::string::npos);

  // Changed after the read, so the 1 found in both files is neither the value read nor the start
  // value.
  viewport_bbox_mode() = 1;
  // SetUp makes the folder of "demo" only.
  fs::create_directories(dir_.path() / "assets/projects/other");
  // Registers this one entry, which is what project_files_save then goes through for each project.
  project_files_set({ui_state_file_entry()});
  EXPECT_TRUE(project_files_save(project_list()).empty());
  for (const char* name : {"demo", "other"}) {
    SCOPED_TRACE(name);
    const fs::path written = dir_.path() / "assets/projects" / name / "ui_state.json";
    EXPECT_EQ(nlohmann::json::parse(testenv::read_text_file(written))["rendering"]["bbox"], 1);
  }
}

// A missing file is logged but does not stop the later save, which creates the file with the start
// value 2.
TEST_F(UiStateFileTest, StartUpWithoutAFileKeepsTheDefaultsAndStillSavesAtExit) {
  Project* demo = project_create("demo");
  project_list() = {demo};
  project_set_current(demo);

  ui_load_cvar_status();
  EXPECT_EQ(current_values(), (Values{false, true, true, false, 2, 0}));
  EXPECT_NE(log_text().find("Failed to load file. Using Defaults"), std::string::npos);
  project_files_set({ui_state_file_entry()});
  EXPECT_TRUE(project_files_save(project_list()).empty());
  EXPECT_EQ(nlohmann::json::parse(testenv::read_text_file(path_))["rendering"]["bbox"], 2);
}

// Follows the same steps as the editor tests with the other command line. The project folder
// exists, so the absent file is not down to a missing folder, and the save still reports nothing.
TEST_F(UiStateFileTest, APlayerRunWritesNothing) {
  // Replaces the editor command line from SetUp and has to come before the load and the save.
  set_command_line(false);
  Project* demo = project_create("demo");
  project_list() = {demo};
  project_set_current(demo);
  ui_load_cvar_status();
  project_files_set({ui_state_file_entry()});
  EXPECT_TRUE(project_files_save(project_list()).empty());
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace

}  // namespace ui_state_file_test
