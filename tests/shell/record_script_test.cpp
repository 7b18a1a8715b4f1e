// The headless recording step of the play command (scripts/record.sh), run as a
// person runs it: its recording time is spent recording however long the program
// takes to start, it counts and reports the frames it wrote in this run, and a run
// that wrote no frame ends with a non-zero status and the program's reason.
// Stand-in programs (small shell scripts) give a slow start, a failed start and a
// crash; one case records the real program with a one-second budget, one starts
// it on a missing asset folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/source_assets.h"
#include "support/test_env.h"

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
// file every tenth of a second, numbered from FIRST, until asked to end (SIGTERM, status 0)
// or until it has written LIMIT frames (LIMIT -1: no limit), then ends with status END.
fs::path write_stand_in(const fs::path& dir) {
  const fs::path path = dir / "stand_in.sh";
  testenv::write_text_file(path, R"SH(#!/usr/bin/env bash
startup=$1 first=$2 limit=$3 end=$4
# Its sleep goes with it: left behind it would hold the test's output pipe open.
# The handler is a function, and the loop parses no command substitution: bash
# can run a trap's text while it is in the middle of parsing one, and then fails
# on the text's parentheses ("unexpected EOF while looking for matching `)'").
nap=""
on_term() {
  kill $nap 2>/dev/null
  echo "Main loop ended (interrupted)" >> app_log.txt
  exit 0
}
trap on_term TERM
echo "Initialize orvalis..." > app_log.txt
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

struct NoFrameCase {
  const char* name;
  std::vector<std::string> env;
  std::vector<std::string> args;  // startup first limit end
  const char* expected;           // a line the script must print
};

class RecordScriptWithoutFrames : public RecordScript, public ::testing::WithParamInterface<NoFrameCase> {};

// A run that wrote nothing is a failure and says why.
TEST_P(RecordScriptWithoutFrames, EndsWithANonZeroStatusAndTheReason) {
  const NoFrameCase& c = GetParam();
  const fs::path stand_in = write_stand_in(dir_.path());
  std::vector<std::string> program = {stand_in.string()};
  program.insert(program.end(), c.args.begin(), c.args.end());
  const ScriptRun run = run_record_script(dir_.path(), c.env, program);
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("record: no frame was written"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
  EXPECT_EQ(reported_count(run.output), -1) << run.output;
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
                    "record: no frame within 1 s of start-up"}),
    [](const ::testing::TestParamInfo<NoFrameCase>& info) { return std::string(info.param.name); });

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

}  // namespace
