// The headless recording step of the play command (scripts/record.sh), run as a
// person runs it: its recording time is spent recording however long the program
// takes to start, it counts and reports the frames it wrote in this run, and a run
// that wrote no frame ends with a non-zero status and the program's reason, and
// frames an earlier run left in the folder are told of. Stand-in programs (small
// shell scripts) give a slow start, a failed start and a crash, with or without a
// start-up log in the program's own shape; one case records the real program with
// a one-second budget, one starts it on a missing asset folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/source_assets.h"
#include "support/test_env.h"
#include "system/log.h"

namespace fs = std::filesystem;

namespace {

struct ScriptRun {
  int status = -1;
  std::string output;
};

std::string quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The program built with the tests, or another build of it (to see a case fail
// on an older one).
std::string program_path() {
  const char* other = std::getenv("KESTRUNE_PROGRAM_UNDER_TEST");
  return other && *other ? other : testenv::program_file().string();
}

// Runs the recording script in `dir` with the given environment and program.
ScriptRun run_record_script(const fs::path& dir, const std::vector<std::string>& env,
                            const std::vector<std::string>& program) {
  std::string command = "cd " + quoted(dir.string()) + " && env";
  for (const std::string& e : env) command += " " + quoted(e);
  command += " bash " + quoted((testenv::source_dir() / "scripts" / "record.sh").string());
  for (const std::string& a : program) command += " " + quoted(a);
  command += " 2>&1";
  ScriptRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// A stand-in for the program: sleeps through its start-up, then writes a frame
// file every tenth of a second, numbered from FIRST, until asked to end (SIGINT, status 0)
// or until it has written LIMIT frames (LIMIT -1: no limit), then ends with status END.
// Its log starts with a line of its own, then the text of the file LOG when given.
// The time of an end asked (seconds since the epoch) goes to "interrupted_at.txt".
fs::path write_stand_in(const fs::path& dir) {
  const fs::path path = dir / "stand_in.sh";
  testenv::write_text_file(path, R"SH(#!/usr/bin/env bash
startup=$1 first=$2 limit=$3 end=$4 log=${5:-}
# Its sleep goes with it: left behind it would hold the test's output pipe open
# until it ends (ten minutes for the slow start). The handler ends every job the
# script has, not the last one it recorded: an interrupt between starting a sleep
# and recording its id would otherwise leave that sleep running. The handler is a
# function, and the loop parses no command substitution: bash can run a trap's
# text while it is in the middle of parsing one, and then fails on the text's
# parentheses ("unexpected EOF while looking for matching `)'").
on_interrupt() {
  kill $(jobs -p) 2>/dev/null
  echo "$EPOCHREALTIME" > interrupted_at.txt
  echo "Main loop ended (interrupted)" >> app_log.txt
  exit 0
}
# SIGTERM ends it at once, as it ends the program, but not its sleep alone.
on_terminate() {
  kill $(jobs -p) 2>/dev/null
  exit 143
}
trap on_interrupt INT
trap on_terminate TERM
echo "Initialize orvalis..." > app_log.txt
[ -n "$log" ] && cat "$log" >> app_log.txt
sleep "$startup" & nap=$!; wait $nap
mkdir -p frames
n=$first
while [ "$limit" -lt 0 ] || [ $((n - first)) -lt "$limit" ]; do
  printf -v name 'frame%08d.png' "$n"
  printf 'frame' > "frames/$name"
  n=$((n + 1))
  sleep 0.1 & nap=$!; wait $nap
done
exit "$end"
)SH");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// "N frames written": the count the script reports.
int reported_count(const std::string& output) {
  std::smatch m;
  if (!std::regex_search(output, m, std::regex("record: ([0-9]+) frames written"))) return -1;
  return std::stoi(m[1]);
}

int files_in(const fs::path& folder) {
  int n = 0;
  if (fs::exists(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
  }
  return n;
}

class RecordScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
    if (std::system("command -v xvfb-run >/dev/null") != 0) GTEST_SKIP() << "xvfb-run is not installed";
  }
  testenv::TempDir dir_;
};

// A start-up longer than the whole recording budget still gives a recording of
// that length: the budget starts with the first frame.
TEST_F(RecordScript, AStartUpLongerThanTheBudgetStillRecordsAndCountsTheFrames) {
  const fs::path stand_in = write_stand_in(dir_.path());
  const ScriptRun run = run_record_script(dir_.path(), {"KESTRUNE_RECORD_SECONDS=2"},
                                          {stand_in.string(), "4", "0", "-1", "0"});
  EXPECT_EQ(run.status, 0) << run.output;
  const int written = files_in(dir_.path() / "frames");
  // Two seconds at ten frames a second: well above one frame even on a busy machine.
  EXPECT_GE(written, 5) << run.output;
  EXPECT_EQ(reported_count(run.output), written) << run.output;
  EXPECT_NE(run.output.find("production time 0.00 s to"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find((dir_.path() / "frames").string()), std::string::npos) << run.output;
}

// Frames left by an earlier run in the same folder are neither counted nor
// taken for this run's first frame.
TEST_F(RecordScript, FramesOfAnEarlierRunAreNotCounted) {
  fs::create_directories(dir_.path() / "frames");
  for (int i = 0; i < 50; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "frame%08d.png", 1000 + i);
    testenv::write_text_file(dir_.path() / "frames" / name, "old");
  }
  const fs::path stand_in = write_stand_in(dir_.path());
  // Ends by itself after three frames numbered from 120 (two seconds in).
  const ScriptRun run = run_record_script(dir_.path(), {"KESTRUNE_RECORD_SECONDS=30"},
                                          {stand_in.string(), "1", "120", "3", "0"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(reported_count(run.output), 3) << run.output;
  EXPECT_NE(run.output.find("production time 2.00 s to 2.05 s"), std::string::npos) << run.output;
}

// A second, shorter recording in the same folder writes over the first frames of
// the earlier one and leaves the rest: the script tells, before it starts, how
// many older frames the folder holds, and at its end how many of them are left
// beside its own, since a video of the folder would take them in.
TEST_F(RecordScript, ASecondShorterRecordingTellsOfTheOlderFramesInTheFolder) {
  const fs::path stand_in = write_stand_in(dir_.path());
  const ScriptRun first =
      run_record_script(dir_.path(), {"KESTRUNE_RECORD_SECONDS=30"}, {stand_in.string(), "0", "0", "12", "0"});
  ASSERT_EQ(reported_count(first.output), 12) << first.output;
  EXPECT_EQ(first.output.find("earlier run"), std::string::npos) << first.output;

  const ScriptRun second =
      run_record_script(dir_.path(), {"KESTRUNE_RECORD_SECONDS=30"}, {stand_in.string(), "0", "0", "3", "0"});
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(reported_count(second.output), 3) << second.output;
  const std::string frames = (dir_.path() / "frames").string();
  const std::size_t found = second.output.find(
      "record: " + frames +
      "/ already holds 12 frames (frame00000000.png .. frame00000011.png) of an earlier run; they stay");
  EXPECT_NE(found, std::string::npos) << second.output;
  EXPECT_LT(found, second.output.find("record: starting")) << second.output;
  EXPECT_NE(
      second.output.find("record: " + frames +
                         "/ also still holds 9 frames (frame00000003.png .. frame00000011.png) of an earlier run"),
      std::string::npos)
      << second.output;
  EXPECT_EQ(files_in(dir_.path() / "frames"), 12);
}

// What the program logs through its start-up, made by the log itself: the
// progress lines it logs in the error colour (a large buffer, the prewarm of the
// sections starting at timeline frames 0 and 3600), then the errors given.
std::string start_up_log(const std::vector<std::string>& errors) {
  const testenv::LogCapture log;
  LOG_ERROR("--------BUFFER: %d MB\n", 100);
  LOG_ERROR("Prewarming fx.... %d\\n", 0);
  LOG_ERROR("Prewarming fx.... %d\\n", 3600);
  for (const std::string& error : errors) LOG_ERROR("%s", error.c_str());
  return log.text();
}

struct NoFrameCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> args;  // startup first limit end
  const char* expected;           // a line the script must print
  // With a start-up log (the progress lines, then these errors), which the
  // report must tell without its progress lines.
  bool with_start_up_log = false;
  std::vector<std::string> logged_errors = {};
};

class RecordScriptWithoutFrames : public RecordScript, public ::testing::WithParamInterface<NoFrameCase> {};

// A run that wrote nothing is a failure and says why.
TEST_P(RecordScriptWithoutFrames, EndsWithANonZeroStatusAndTheReason) {
  const NoFrameCase& c = GetParam();
  const fs::path stand_in = write_stand_in(dir_.path());
  std::vector<std::string> program = {stand_in.string()};
  program.insert(program.end(), c.args.begin(), c.args.end());
  if (c.with_start_up_log) {
    const fs::path log = dir_.path() / "start_up_log.txt";
    testenv::write_text_file(log, start_up_log(c.logged_errors));
    program.push_back(log.string());
  }
  const double started = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const ScriptRun run = run_record_script(dir_.path(), c.env, program);
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("record: no frame was written"), std::string::npos) << run.output;
  // A start-up limit of a second asks the program to end no sooner than a
  // second after the script started: the shell's whole seconds asked it up to a
  // second early, before it had logged its prewarm.
  const fs::path interrupted = dir_.path() / "interrupted_at.txt";
  if (std::find(c.env.begin(), c.env.end(), "KESTRUNE_STARTUP_SECONDS=1") != c.env.end() && fs::exists(interrupted)) {
    EXPECT_GE(std::stod(testenv::read_text_file(interrupted)) - started, 1.0) << run.output;
  }
  EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
  EXPECT_EQ(reported_count(run.output), -1) << run.output;
  // Progress is not what stopped a run.
  EXPECT_EQ(run.output.find("Prewarming fx"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("BUFFER"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RecordScriptWithoutFrames,
    ::testing::Values(
        // Ends before its first frame: the program's status and the log's last line.
        NoFrameCase{"ProgramEndsDuringStartUp",
                    {},
                    {"0", "0", "0", "3"},
                    "program status 3)\nrecord: the log's last line: Initialize orvalis..."},
        // Never gets to a frame: stopped at the start-up limit, which is the reason.
        NoFrameCase{"StartUpLimitReached",
                    {"KESTRUNE_STARTUP_SECONDS=1"},
                    {"600", "0", "-1", "0"},
                    "record: no frame within 1 s of start-up"},
        // Fails in the prewarm: its error, and only its error, is the reason.
        NoFrameCase{"FailsDuringThePrewarm",
                    {},
                    {"0", "0", "0", "4"},
                    "]\"Shader <canopy/leaves.glsl> failed to compile: 12: syntax error\"",
                    true,
                    {"Shader <canopy/leaves.glsl> failed to compile: 12: syntax error"}},
        // Crashes in the prewarm without a word in the log: the signal that ended it
        // and the step it was in.
        NoFrameCase{"CrashesDuringThePrewarm",
                    {},
                    {"0", "0", "0", "139"},
                    "(program status 139, ended by signal SEGV)\nrecord: the log ends in the start-up's progress: "
                    "the program was prewarming (rendering the start-up frames of the section at 36.00 s)",
                    true},
        // Still prewarming when the start-up time is up: that, and where it was.
        NoFrameCase{"RunsOutOfTimeDuringThePrewarm",
                    {"KESTRUNE_STARTUP_SECONDS=1"},
                    {"600", "0", "-1", "0"},
                    "record: what stopped it: the start-up ran out of time: 1 s (KESTRUNE_STARTUP_SECONDS) passed "
                    "while the program was prewarming (rendering the start-up frames of the section at 36.00 s)",
                    true}),
    [](const ::testing::TestParamInfo<NoFrameCase>& info) { return std::string(info.param.name); });

// A program ended at once (SIGTERM) while it wrote a frame leaves that frame
// under its temporary name: the script names it, and does not count it.
TEST_F(RecordScript, AFrameCutShortByAnEndAtOnceIsNamed) {
  const fs::path ended = dir_.path() / "ended.sh";
  testenv::write_text_file(ended, R"SH(#!/usr/bin/env bash
echo "Initialize orvalis..." > app_log.txt
mkdir -p frames
printf 'frame' > frames/frame00000000.png
printf 'fra' > frames/frame00000001.png.part
exit 143
)SH");
  fs::permissions(ended, fs::perms::owner_all);
  const ScriptRun run = run_record_script(dir_.path(), {"KESTRUNE_RECORD_SECONDS=30"}, {ended.string()});
  EXPECT_EQ(run.status, 143) << run.output;
  EXPECT_EQ(reported_count(run.output), 1) << run.output;
  EXPECT_NE(run.output.find("holds 1 frame file(s) cut short by an end at once, not frames: frame00000001.png.part"),
            std::string::npos)
      << run.output;
}

// A program that fails after writing frames is reported as failed, with its frames.
TEST_F(RecordScript, AProgramThatFailsAfterItsFramesGivesItsStatus) {
  const fs::path stand_in = write_stand_in(dir_.path());
  const ScriptRun run = run_record_script(dir_.path(), {"KESTRUNE_RECORD_SECONDS=30"},
                                          {stand_in.string(), "0", "0", "2", "7"});
  EXPECT_EQ(run.status, 7) << run.output;
  EXPECT_EQ(reported_count(run.output), 2) << run.output;
}

// The real program with a one-second budget: its start-up (loading, shader builds,
// the prewarm) takes far longer than that, and the recording still has frames.
TEST_F(RecordScript, TheProgramWithAOneSecondBudgetWritesFrames) {
  const fs::path assets = dir_.path() / "assets";
  ASSERT_TRUE(testenv::copy_source_asset("shaders", assets));
  testenv::copy_source_asset("internal", assets);
  testenv::write_text_file(
      assets / "projects" / "brief" / "sequencer.json",
      R"({"projects": [{"name": "brief", "ranges": [{"frame_start": 0, "frame_end": 40000}]}]})");
  const ScriptRun run = run_record_script(
      dir_.path(), {"KESTRUNE_RECORD_SECONDS=1"},
      {testenv::program_file().string(), "-project", "brief", "-assets", assets.string() + "/", "-record"});
  EXPECT_EQ(run.status, 0) << run.output;
  const int written = files_in(dir_.path() / "frames");
  EXPECT_GE(written, 1) << run.output;
  EXPECT_EQ(reported_count(run.output), written) << run.output;
}

// The real program on a mistyped asset folder ends at once: the script reports a
// failed start with the program's status and its reason, and no frame.
TEST_F(RecordScript, TheProgramOnAMissingAssetFolderIsAFailedStartWithItsReason) {
  const ScriptRun run =
      run_record_script(dir_.path(), {"KESTRUNE_RECORD_SECONDS=1"},
                        {program_path(), "-project", "brief", "-assets", "nosuchdir/", "-record"});
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("record: no frame was written (program status 10)"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Asset folder <nosuchdir/> does not exist"), std::string::npos) << run.output;
  EXPECT_EQ(files_in(dir_.path() / "frames"), 0) << run.output;
}

// The start-up limit can run out while xvfb-run is still setting up the display
// (here its xauth takes three seconds): the end request must then wait for the
// program and reach it, not go to one of xvfb-run's helpers and leave the
// program running until the script gives up on it and terminates it.
TEST_F(RecordScript, AnEndRequestedWhileTheDisplayIsStillStartingReachesTheProgram) {
  const std::string real_xauth = "/usr/bin/xauth";
  if (!fs::exists(real_xauth)) GTEST_SKIP() << "no " << real_xauth;
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  testenv::write_text_file(bin / "xauth", "#!/usr/bin/env bash\nsleep 3\nexec " + real_xauth + " \"$@\"\n");
  fs::permissions(bin / "xauth", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const fs::path stand_in = write_stand_in(dir_.path());
  const ScriptRun run = run_record_script(
      dir_.path(), {"KESTRUNE_STARTUP_SECONDS=1", "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
      {stand_in.string(), "600", "0", "-1", "0"});
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("record: no frame within 1 s of start-up"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("did not end within"), std::string::npos) << run.output;
  // Ended by the request: its own orderly end, or the signal itself when it
  // came before the program had set its handler.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.output, m, std::regex("program status ([0-9]+)"))) << run.output;
  const int status = std::stoi(m[1]);
  EXPECT_TRUE(status == 0 || status == 128 + SIGINT) << run.output;
}

}  // namespace
