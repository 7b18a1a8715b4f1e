// The program itself, run as a child process on the test's display, to each of
// its normal ends: the player's own end after the production's last second (a
// recording started just before it), an interrupt (SIGINT) of the player and of
// the editor, an interrupt while the start-up still prewarms or loads a project
// (acted on within seconds, during the load), and the editor's
// window closed by a window manager's close request. Every end exits with status
// 0; player and record runs and an interrupted start-up leave the project folder
// exactly as it was (and no frame file), editor runs leave every project file
// saved and readable, and an editor run whose exit saves cannot write its project
// folder ends with a status of its own, naming the files on stderr. A start on
// an asset folder without shaders ends before the window opens, with a message on
// stderr and a non-zero status; so does one on a command-line value the program
// cannot use as given, opening no file outside the asset folder. A frame whose
// device work never ends (a text whose cost comes from its data) is named in the
// log with the node whose work holds the device, and one interrupt, the window's
// close or, in record mode, the device limit ends the program within seconds; the
// editor's next start keeps that node from running and draws. A frame of the
// program's own shaders that is only slow keeps nothing from running.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gltf_test_support.h"
#include "support/long_name_files.h"
#include "support/nested_lists.h"
#include "support/peak_memory.h"
#include "support/source_assets.h"
#include "support/test_env.h"
#include "support/x11_close.h"

namespace fs = std::filesystem;

namespace {

// KESTRUNE_TEST_TIMEOUT_SCALE (scripts/asan.sh sets it) stretches both waits for
// a program built with the sanitizers: a recording run there spends minutes on
// its few software-rendered frames and on writing them.
std::chrono::seconds scaled_wait(int seconds) {
  return std::chrono::seconds(static_cast<int>(std::ceil(testenv::stretched_wait_seconds(seconds))));
}
const auto kStartTimeout = scaled_wait(120);
const auto kEndTimeout = scaled_wait(120);
constexpr const char* kProject = "brief";

// Every file of a folder by relative path, with its bytes and inode, so a file
// rewritten with the same bytes still shows.
using FolderSnapshot = std::map<std::string, std::pair<std::string, ino_t>>;

FolderSnapshot snapshot(const fs::path& root) {
  FolderSnapshot files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    struct stat status {};
    ::stat(entry.path().c_str(), &status);
    files[fs::relative(entry.path(), root).generic_string()] = {
        entry.is_directory() ? std::string("<dir>") : testenv::read_text_file(entry.path()), status.st_ino};
  }
  return files;
}

// The program built with the tests, or another build of it (scripts/asan.sh runs
// these tests on the sanitizer build this way).
std::string program_path() {
  const char* other = std::getenv("KESTRUNE_PROGRAM_UNDER_TEST");
  return other && *other ? other : testenv::program_file().string();
}

// The child process: the program with its working folder, standard output and
// standard error in the test's folder.
class Program {
 public:
  Program(const fs::path& dir, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env) : dir_(dir) {
    std::vector<std::string> argv_text = {program_path()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) _exit(120);
      const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0) _exit(121);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      for (std::string& a : argv_text) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(122);
    }
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string log() const { return testenv::read_text_file(dir_ / "app_log.txt"); }
  std::string out() const { return testenv::read_text_file(dir_ / "stdout.txt"); }
  std::string err() const { return testenv::read_text_file(dir_ / "stderr.txt"); }
  std::string output() const { return "stdout:\n" + out() + "\nstderr:\n" + err() + "\nlog tail:\n" + log_tail(); }

  // Polls until `done` holds or the process ended; false on time-out or end.
  bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (poll_exit()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool wait_for_log(const std::string& line) {
    return wait_until([&] { return log().find(line) != std::string::npos; }, kStartTimeout);
  }
  // The raw wait status once the process has ended; nothing on time-out.
  std::optional<int> wait_exit(std::chrono::seconds timeout = kEndTimeout) {
    wait_until([] { return false; }, timeout);
    return status_;
  }

 private:
  bool poll_exit() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  std::string log_tail() const {
    const std::string text = log();
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }

  fs::path dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Which files of a folder were opened while the watch lived (an inotify watch:
// it sees every open, whoever the opener and whatever the permissions).
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& folder) : folder_(folder) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) watch_ = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool watching() const { return watch_ >= 0; }
  // The names opened so far, each as "<folder>/<name>" ("<folder>/" for the folder itself).
  std::vector<std::string> opened() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        opened_.push_back(folder_.string() + "/" + (event->len ? event->name : ""));
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opened_;
  }

 private:
  fs::path folder_;
  int fd_ = -1;
  int watch_ = -1;
  std::vector<std::string> opened_;
};

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

enum class Ending { kPlayerEnd, kInterrupt, kInterruptWhilePrewarming, kInterruptWhileLoading, kWindowClosed };

// The graph of a long load (31 MB): 100,000 value nodes (seconds to build),
// then a node named with 20,000,000 characters that lists 100,000 inputs it
// lacks (its check and its lines used to take hours).
std::string long_load_graph() {
  std::string values;
  for (int i = 0; i < 100'000; ++i) {
    values += "{\"type\":\"ValueWave\",\"name\":\"w" + std::to_string(i) + "\",\"id\":" + std::to_string(10 + 2 * i) +
              ",\"outputs\":[{\"id\":" + std::to_string(11 + 2 * i) + "}]},";
  }
  return testenv::long_name_graph(testenv::LongNameFlaw::kNone, testenv::kLongNameCharacters, testenv::kManyEntries,
                                  values, false);
}

struct EndCase {
  const char* name;
  std::vector<std::string> options;
  Ending ending;
  bool editor;
  // "-assets" names the folder without its trailing "/".
  bool assets_without_slash = false;
};

// The program's folder: an asset folder with the shaders and one small project.
class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) {
      GTEST_SKIP() << "no display (run under xvfb-run)";
    }
    assets_ = dir_.path() / "assets";
    ASSERT_TRUE(testenv::copy_source_asset("shaders", assets_));
    // The generated built-in images when they were built (the loader image, the
    // lighting tables); without them the program logs their absence and goes on.
    testenv::copy_source_asset("internal", assets_);
    testenv::copy_source_asset("sorvek_images", assets_);
    // A project of its own: no graph (the default scene), one range on the timeline.
    const nlohmann::json timeline{
        {"projects", nlohmann::json::array({{{"name", kProject},
                                             {"ranges", nlohmann::json::array({{{"frame_start", 0},
                                                                                {"frame_end", 40000}}})}}})}};
    testenv::write_text_file(project_dir() / "sequencer.json", timeline.dump(2));
  }

  fs::path project_dir() const { return assets_ / "projects" / kProject; }

  testenv::TempDir dir_;
  fs::path assets_;
};

class ProgramEnd : public ProgramRun, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ProgramEnd, ExitsWithStatusZeroAndLeavesTheProjectFilesIntact) {
  const EndCase& c = GetParam();
  if (c.ending == Ending::kInterruptWhileLoading) {
    testenv::write_text_file(project_dir() / "graph.json", long_load_graph());
  }
  const FolderSnapshot before = snapshot(project_dir());
  std::vector<std::string> args = {"-win", "-project", kProject, "-assets",
                                   assets_.string() + (c.assets_without_slash ? "" : "/")};
  args.insert(args.end(), c.options.begin(), c.options.end());
  std::vector<std::pair<std::string, std::string>> env;
  if (c.ending == Ending::kPlayerEnd) {
    // A few frames before the production's last second.
    env.emplace_back("KESTRUNE_TEST_RECORD_START", "328.25");
  }

  Program program(dir_.path(), args, env);
  ASSERT_TRUE(program.started());
  if (c.ending == Ending::kInterruptWhilePrewarming) {
    ASSERT_TRUE(program.wait_for_log("Prewarming fx....")) << program.output();
  } else if (c.ending == Ending::kInterruptWhileLoading) {
    // The first components are built: the rest take seconds more.
    ASSERT_TRUE(program.wait_for_log("Created component")) << program.output();
  } else if (c.ending != Ending::kPlayerEnd) {
    ASSERT_TRUE(program.wait_for_log("Main loop started")) << program.output();
  }
  if (c.ending == Ending::kInterrupt || c.ending == Ending::kInterruptWhilePrewarming ||
      c.ending == Ending::kInterruptWhileLoading) {
    ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
  } else if (c.ending == Ending::kWindowClosed) {
    ASSERT_TRUE(testenv::x11_send_close_request(nullptr, "Rendering Window", program.pid()))
        << "no window named \"Rendering Window\" of the program";
  }
  // A load stops between its entries: the interrupt ends it within seconds.
  const std::optional<int> status =
      program.wait_exit(c.ending == Ending::kInterruptWhileLoading ? scaled_wait(15) : kEndTimeout);
  ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.output();
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(*status) << "\n" << program.output();
  // The log names what ended the loop: the close request must be what did it.
  const char* reason = c.ending == Ending::kPlayerEnd                  ? "Main loop ended (the player's end)"
                       : c.ending == Ending::kInterrupt                ? "Main loop ended (interrupted)"
                       : c.ending == Ending::kInterruptWhilePrewarming ? "Start-up ended (interrupted)"
                       : c.ending == Ending::kInterruptWhileLoading    ? "Start-up ended (interrupted)"
                                                                       : "Main loop ended (quit requested)";
  // An interrupt or a close that finds the device still at work (a frame of
  // seconds on a loaded machine) ends the run a few seconds later without waiting
  // for it, after the same saves: that end is as good as the loop's own.
  const bool ended_by_its_reason = program.log().find(reason) != std::string::npos;
  const bool ended_without_waiting =
      c.ending != Ending::kPlayerEnd &&
      program.log().find("Ended without waiting for the device (status 0)") != std::string::npos;
  EXPECT_TRUE(ended_by_its_reason || ended_without_waiting) << program.output();
  if (c.ending == Ending::kInterruptWhileLoading) {
    EXPECT_NE(program.log().find("graph.json> stopped (interrupted) after"), std::string::npos) << program.output();
  }
  if (c.ending == Ending::kInterruptWhilePrewarming || c.ending == Ending::kInterruptWhileLoading) {
    EXPECT_EQ(program.log().find("Main loop started"), std::string::npos) << program.output();
    const fs::path frames = dir_.path() / "frames";
    EXPECT_TRUE(!fs::exists(frames) || fs::is_empty(frames)) << "a frame file was written";
  }

  if (c.ending == Ending::kPlayerEnd) {
    EXPECT_NE(program.out().find("Finished!"), std::string::npos) << program.output();
    EXPECT_TRUE(fs::exists(dir_.path() / "frames" / "frame00000000.png")) << program.output();
  }
  // Every shader was found in the asset folder, however "-assets" named it.
  EXPECT_EQ(program.log().find("Failed to find a file: shaders/"), std::string::npos) << program.output();
  if (!c.editor || c.ending == Ending::kInterruptWhilePrewarming || c.ending == Ending::kInterruptWhileLoading) {
    EXPECT_EQ(snapshot(project_dir()), before) << "a player run or a start-up cut short changed the project folder";
    return;
  }
  for (const char* file : {"sequencer.json", "variables.json", "ui_state.json"}) {
    SCOPED_TRACE(file);
    const fs::path path = project_dir() / file;
    ASSERT_TRUE(fs::exists(path)) << "not saved\n" << program.output();
    EXPECT_TRUE(nlohmann::json::accept(testenv::read_text_file(path))) << "not readable";
  }
  const nlohmann::json timeline = nlohmann::json::parse(testenv::read_text_file(project_dir() / "sequencer.json"));
  EXPECT_NE(timeline.dump().find(kProject), std::string::npos) << "the saved timeline lost the project";
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ProgramEnd,
    ::testing::Values(
        EndCase{"RecordToTheEnd", {"-record"}, Ending::kPlayerEnd, false, true},
        EndCase{"PlayerInterrupted", {}, Ending::kInterrupt, false},
        EndCase{"EditorInterrupted", {"-ui"}, Ending::kInterrupt, true},
        EndCase{"RecordInterruptedWhilePrewarming", {"-record"}, Ending::kInterruptWhilePrewarming, false},
        EndCase{"EditorInterruptedWhilePrewarming", {"-ui", "-prewarm"}, Ending::kInterruptWhilePrewarming, true},
        EndCase{"EditorInterruptedWhileLoading", {"-ui"}, Ending::kInterruptWhileLoading, true},
        EndCase{"EditorWindowClosed", {"-ui"}, Ending::kWindowClosed, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing or mistyped asset folder: the program says so on stderr and ends
// with a non-zero status before its window opens, instead of recording black
// frames as if all were well.
TEST_F(ProgramRun, AnAssetFolderWithoutShadersEndsTheStartWithAMessage) {
  struct Case {
    const char* name;
    std::string assets;  // as given; relative to the program's working folder
    std::string says;
  };
  const std::string projects = (assets_ / "projects").string();
  const std::vector<Case> cases = {
      {"missing", "nosuchdir/", "Asset folder <nosuchdir/> does not exist"},
      {"no shaders", projects, "Asset folder <" + projects + "/> holds no shaders/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.path() / "app_log.txt");
    Program program(dir_.path(), {"-win", "-record", "-project", kProject, "-assets", c.assets}, {});
    ASSERT_TRUE(program.started());
    const std::optional<int> status = program.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << describe(*status) << "\n" << program.output();
    EXPECT_NE(program.err().find(c.says), std::string::npos) << program.output();
    EXPECT_EQ(program.log().find("Initialize orvalis"), std::string::npos) << "it went on\n" << program.output();
    const fs::path frames = dir_.path() / "frames";
    EXPECT_TRUE(!fs::exists(frames) || fs::is_empty(frames)) << "a frame file was written";
  }
}

// A command-line value the program cannot use as given ends the start before the
// window opens, with a message naming the value and a non-zero status: no frame
// is written and nothing outside the asset folder is opened, where the program
// used to run on a stand-in (the default folder for a path too long), record
// black frames (an empty shaders/) or read a project beside the asset folder.
TEST_F(ProgramRun, AValueTheProgramCannotUseEndsTheStartBeforeTheWindow) {
  // A project folder beside the asset folder, where "-project ../../x" leads.
  const fs::path outside = dir_.path() / "x";
  for (const char* file : {"graph.json", "resources.json", "sequencer.json", "variables.json", "ui_state.json"}) {
    testenv::write_text_file(outside / file, "{}");
  }
  // An asset folder with the project and an empty shaders/.
  const fs::path empty = dir_.path() / "e";
  fs::create_directories(empty / "shaders");
  fs::create_directories(empty / "projects");
  fs::copy(project_dir(), empty / "projects" / kProject, fs::copy_options::recursive);
  const std::string long_path = "l" + std::string(4999, 'o');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string says;
    std::vector<fs::path> outside;  // folders outside the asset folder given
  };
  const std::vector<Case> cases = {
      {"a 5,000-character -assets",
       {"-project", kProject, "-assets", long_path},
       "-assets <" + long_path.substr(0, 60) + "...> (5000 characters) is too long",
       {project_dir(), outside}},
      {"an empty shaders/",
       {"-project", kProject, "-assets", "e/"},
       "Asset folder <e/> lacks shaders/",
       {project_dir(), outside}},
      {"a project name out of projects/",
       {"-project", "../../x", "-assets", "assets/"},
       "-project <../../x> is not a folder name inside <assets/projects/>",
       {outside}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.path() / "app_log.txt");
    std::vector<std::unique_ptr<OpenWatch>> watches;
    for (const fs::path& folder : c.outside) {
      watches.push_back(std::make_unique<OpenWatch>(folder));
      ASSERT_TRUE(watches.back()->watching()) << folder;
    }
    std::vector<std::string> args = {"-win", "-record"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Should it run on, it ends after a few frames instead of the whole production.
    Program program(dir_.path(), args, {{"KESTRUNE_TEST_RECORD_START", "328.25"}});
    ASSERT_TRUE(program.started());
    const std::optional<int> status = program.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << describe(*status) << "\n" << program.output();
    EXPECT_NE(program.err().find(c.says), std::string::npos) << program.output();
    EXPECT_NE(program.log().find(c.says), std::string::npos) << program.output();
    EXPECT_EQ(program.log().find("Initialize orvalis"), std::string::npos) << "it went on\n" << program.output();
    const fs::path frames = dir_.path() / "frames";
    EXPECT_TRUE(!fs::exists(frames) || fs::is_empty(frames)) << "a frame file was written";
    for (const auto& watch : watches) {
      EXPECT_EQ(watch->opened(), std::vector<std::string>{}) << "opened outside the asset folder";
    }
  }
}

// A command line that does not read as the program's options (an unknown option,
// two modes, a value given twice, the shared resources' folder as a project), or
// an asset folder lacking a shader file that another includes, ends the start
// before the window opens with status 10 and a message naming it. Each used to
// run: a player with sound, the editor, the first of two folders, a project
// written into the shared folder, black frames with status 0.
TEST_F(ProgramRun, ACommandLineOrAnIncludedShaderTheProgramCannotUseEndsWithStatus10) {
  const fs::path lacking = dir_.path() / "lacking";
  fs::copy(assets_, lacking, fs::copy_options::recursive);
  ASSERT_TRUE(fs::remove(lacking / "shaders/deferred/deferred_params.glsl"));
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"-recrod"}, "Unknown option <-recrod>"},
      {{"-ui"}, "-record and -ui are two modes at once"},
      {{"-assets", "lacking/"}, "-assets is given twice (<assets/> and <lacking/>)"},
      {{"-project", "global"}, "-project <global> is the folder of the resources every project shares"},
      {{"-project"}, "-project param requires a value (it is the last word of the command line)"},
      {{"-project", "-record"}, "-project param requires a value: the word after it, <-record>, is an option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    fs::remove(dir_.path() / "app_log.txt");
    std::vector<std::string> args = {"-win", "-record", "-project", kProject, "-assets", "assets/"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Should it run on, it ends after a few frames instead of the whole production.
    Program program(dir_.path(), args, {{"KESTRUNE_TEST_RECORD_START", "328.25"}});
    ASSERT_TRUE(program.started());
    const std::optional<int> status = program.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 10) << describe(*status) << "\n" << program.output();
    EXPECT_NE(program.err().find(c.says), std::string::npos) << program.output();
    EXPECT_NE(program.log().find(c.says), std::string::npos) << program.output();
    EXPECT_EQ(program.log().find("Initialize orvalis"), std::string::npos) << "it went on\n" << program.output();
  }
  // The copy without the included file, named alone.
  fs::remove(dir_.path() / "app_log.txt");
  Program program(dir_.path(), {"-win", "-record", "-project", kProject, "-assets", "lacking/"},
                  {{"KESTRUNE_TEST_RECORD_START", "328.25"}});
  ASSERT_TRUE(program.started());
  const std::optional<int> status = program.wait_exit();
  ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 10) << describe(*status) << "\n" << program.output();
  EXPECT_NE(program.err().find("Asset folder <lacking/> lacks shaders/deferred/deferred_params.glsl (included by "),
            std::string::npos)
      << program.output();
  EXPECT_EQ(program.log().find("Initialize orvalis"), std::string::npos) << "it went on\n" << program.output();
  const fs::path frames = dir_.path() / "frames";
  EXPECT_TRUE(!fs::exists(frames) || fs::is_empty(frames)) << "a frame file was written";
}

// A project whose folder is, through a link, the shared resources' folder or the
// folder of another project given too, lies inside one of them or holds
// another's, or is a link to nothing, ends the start with status 10 and a
// message naming it, as the name "global" does: the editor used to take the link
// as a project, and its exit save wrote a graph, a timeline, the variables and
// the window's state into projects/global (or a folder in it, or in a project)
// and rewrote its resources.json; a link to nothing started the default scene
// and every exit save failed.
TEST_F(ProgramRun, AProjectFolderThatIsTheSharedFolderOrAnotherProjectsEndsTheStart) {
  const fs::path projects = assets_ / "projects";
  testenv::write_text_file(projects / "global" / "resources.json", "{\"gradient_resources\": []}");
  fs::create_directory_symlink("global", projects / "glink");
  fs::create_directory_symlink(kProject, projects / "alink");
  // Folders inside the shared folder and inside a project (a backup's place), and
  // a link to nothing.
  fs::create_directory(projects / "global" / "sub");
  fs::create_directory_symlink("global/sub", projects / "gsub");
  fs::create_directory(project_dir() / "sub");
  fs::create_directory_symlink(std::string(kProject) + "/sub", projects / "osub");
  fs::create_directory_symlink("nowhere", projects / "dang");
  // Each file's bytes and time of change, the folder's own entry included.
  const auto files_of = [](const fs::path& folder) {
    std::map<std::string, std::pair<std::string, std::int64_t>> files;
    struct stat own {};
    ::stat(folder.c_str(), &own);
    files["."] = {"<dir>", own.st_mtim.tv_sec * 1000000000LL + own.st_mtim.tv_nsec};
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      struct stat st {};
      ::stat(entry.path().c_str(), &st);
      files[entry.path().filename().string()] = {testenv::read_text_file(entry.path()),
                                                 st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return files;
  };
  struct Case {
    std::vector<std::string> projects;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"glink"},
       "-project <glink>: its folder <assets/projects/glink/> is the folder of the resources every project shares "
       "(<global>), not a project"},
      {{kProject, "alink"},
       std::string("-project <alink>: its folder <assets/projects/alink/> is the folder of project <") + kProject +
           "> too: give the project once"},
      {{"gsub"},
       "-project <gsub>: its folder <assets/projects/gsub/> lies inside the folder of the resources every project "
       "shares (<global>), not a project"},
      {{kProject, "osub"},
       std::string("-project <osub>: its folder <assets/projects/osub/> lies inside the folder of project <") +
           kProject + ">"},
      {{"osub", kProject},
       std::string("-project <") + kProject + ">: its folder <assets/projects/" + kProject +
           "/> holds the folder of project <osub>"},
      {{"dang"}, "Project folder <assets/projects/dang/> is a link to <nowhere>, which does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    fs::remove(dir_.path() / "app_log.txt");
    const auto shared_before = files_of(projects / "global");
    const FolderSnapshot project_before = snapshot(project_dir());
    std::vector<std::string> args = {"-win", "-ui", "-assets", "assets/"};
    for (const std::string& name : c.projects) args.insert(args.end(), {"-project", name});
    Program program(dir_.path(), args, {});
    ASSERT_TRUE(program.started());
    // Should the editor start, it is closed as a user would, so that its exit
    // save runs.
    const bool looping = program.wait_for_log("Main loop started");
    if (looping) testenv::x11_send_close_request(nullptr, "Rendering Window", program.pid());
    const std::optional<int> status = program.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.output();
    EXPECT_FALSE(looping) << "the editor started\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 10) << describe(*status) << "\n" << program.output();
    EXPECT_NE(program.err().find(c.says), std::string::npos) << program.output();
    EXPECT_NE(program.log().find(c.says), std::string::npos) << program.output();
    EXPECT_EQ(files_of(projects / "global"), shared_before) << "the shared folder was written";
    EXPECT_EQ(snapshot(project_dir()), project_before) << "the project folder was written";
  }
}

// An include line of the file <stem>_<i>.glsl beside the including file.
std::string fmt_include(const std::string& stem, int i) {
  return "#include \"" + stem + "_" + std::to_string(i) + ".glsl\"";
}

// Whether `text` says `what` on a line that begins with `folder` where it says it
// (the stage that met a fault is named between them).
bool said_of_folder(const std::string& text, const std::string& folder, const std::string& what) {
  const std::size_t at = text.find(what);
  if (at == std::string::npos) return false;
  const std::size_t named = text.rfind(folder, at);
  return named != std::string::npos && text.find('\n', named) > at;
}

// The start check preprocesses the stages of the asset folder given as the
// program's builds will, through the include lines of the folder's own files,
// beside the list made from the shipped ones: an include added to a lighting
// file of the folder given, of a file that is not there, ends the start with
// status 10 naming both files, and so does every other fault the preprocessor
// meets, named with the stage and the file, within a bounded total of reading.
// They used to pass, and the run recorded frames with status 0 while the stages
// that include the file failed to preprocess. Followed as the preprocessor
// follows them: a quoted name from the including file's folder, a name in <>
// from the asset folder, a line with blanks before its "#", every line whatever
// "#if" it stands under, through a file that is itself new.
TEST_F(ProgramRun, AnIncludeAddedInTheAssetFolderThatDoesNotPreprocessEndsWithStatus10) {
  const std::string lighting = "shaders/deferred/lighting/lighting_common.glsl";
  const std::string folder = "shaders/deferred/lighting/";
  struct Case {
    const char* name;
    std::string added_line;                                      // put at the top of the lighting file
    std::vector<std::pair<std::string, std::string>> new_files;  // written into the copy
    std::string says;                                            // after "Asset folder <added/>", on its line
    std::vector<std::string> wide_files = {};                    // 15 MiB of zero bytes each (sparse), one line
  };
  // Include lines of files named <stem>_<i> beside the lighting file, and the files.
  const auto include_lines = [](const std::string& stem, int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += fmt_include(stem, i) + "\n";
    return lines;
  };
  const auto files = [&](const std::string& stem, int count, const std::function<std::string(int)>& text) {
    std::vector<std::pair<std::string, std::string>> made;
    for (int i = 0; i < count; ++i) made.emplace_back(folder + stem + "_" + std::to_string(i) + ".glsl", text(i));
    return made;
  };
  std::vector<std::string> wide;
  for (int i = 0; i < 4096; ++i) wide.push_back(folder + "wide_" + std::to_string(i) + ".glsl");
  // Short lines, `bytes` of them.
  const auto padding = [](std::size_t bytes) {
    const std::string line = "// " + std::string(96, '.') + "\n";
    std::string text;
    text.reserve(bytes + line.size());
    while (text.size() < bytes) text += line;
    return text;
  };
  const std::vector<Case> cases = {
      {"quoted, beside the includer",
       "#include \"light_extras.glsl\"",
       {},
       "lacks shaders/deferred/lighting/light_extras.glsl (included by " + lighting + ")"},
      {"in <>, from the asset folder",
       "#include <shaders/common/nowhere.glsl>",
       {},
       "lacks shaders/common/nowhere.glsl (included by " + lighting + ")"},
      {"indented by blanks and a tab, as GLSL allows",
       " \t#include \"light_extras.glsl\"",
       {},
       "lacks shaders/deferred/lighting/light_extras.glsl (included by " + lighting + ")"},
      {"under #if 0, through a new file",
       "#if 0\n#include \"extras.glsl\"\n#endif",
       {{"shaders/deferred/lighting/extras.glsl", "#include \"../../materials/gone.glsl\"\n"}},
       "lacks shaders/materials/gone.glsl (included by shaders/deferred/lighting/extras.glsl)"},
      // Faults a build meets, met by the check (each used to start and record
      // with status 0 while the stages failed to preprocess).
      {"an include cycle",
       "#include \"cycle_a.glsl\"",
       {{folder + "cycle_a.glsl", "#include \"cycle_b.glsl\"\n"},
        {folder + "cycle_b.glsl", "#include \"cycle_a.glsl\"\n"}},
       "cannot be preprocessed: Include cycle: <cycle_a.glsl> is already being included. Base file:<" + folder +
           "cycle_b.glsl> Line:1"},
      {"a chain of 65 includes", include_lines("chain", 1),
       files("chain", 66, [](int i) { return i < 65 ? fmt_include("chain", i + 1) + "\n" : std::string("\n"); }),
       "cannot be preprocessed: Includes and inline snippets nest deeper than 64 levels. Base file:<" + folder +
           "chain_"},
      {"an include of a 15 MiB text",
       "#include \"big.glsl\"",
       {{folder + "big.glsl", padding(std::size_t{15} << 20)}},
       "cannot be preprocessed: Preprocessed text grows beyond 8388608 bytes. Base file:<" + folder + "big.glsl>"},
      {"5,000 includes whose last file is missing", include_lines("many", 5000),
       files("many", 4999, [](int) { return std::string("\n"); }),
       "lacks " + folder + "many_4999.glsl (included by " + lighting + ")"},
      {"4,096 includes of distinct 15 MiB files",
       include_lines("wide", 4096),
       {},
       "cannot be preprocessed: Line too long (15728640 bytes, at most 8191). Base file:<" + folder + "wide_0.glsl>",
       wide},
      // The lighting stages each expand it: within each build's bounds, past the
      // total the check reads.
      {"a 6 MiB text every lighting stage includes",
       "#include \"six.glsl\"",
       {{folder + "six.glsl", padding(std::size_t{6} << 20)}},
       "cannot be preprocessed: The files preprocessed together read more than 33554432 bytes of source in all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir_.path() / "added";
    fs::remove_all(copy);
    fs::remove_all(dir_.path() / "frames");  // a run that went on would leave its frames
    fs::copy(assets_, copy, fs::copy_options::recursive);
    ASSERT_TRUE(fs::exists(copy / lighting));
    testenv::write_text_file(copy / lighting, c.added_line + "\n" + testenv::read_text_file(copy / lighting));
    for (const auto& [file, text] : c.new_files) testenv::write_text_file(copy / file, text);
    for (const std::string& file : c.wide_files) {
      testenv::write_text_file(copy / file, "");
      fs::resize_file(copy / file, std::uintmax_t{15} << 20);
    }
    fs::remove(dir_.path() / "app_log.txt");
    Program program(dir_.path(), {"-win", "-record", "-project", kProject, "-assets", "added/"},
                    {{"KESTRUNE_TEST_RECORD_START", "328.25"}});
    ASSERT_TRUE(program.started());
    const std::optional<int> status = program.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 10) << describe(*status) << "\n" << program.output();
    EXPECT_TRUE(said_of_folder(program.err(), "Asset folder <added/>", c.says)) << program.output();
    EXPECT_TRUE(said_of_folder(program.log(), "Asset folder <added/>", c.says)) << program.output();
    EXPECT_EQ(program.log().find("Initialize orvalis"), std::string::npos) << "it went on\n" << program.output();
    if (c.says.find("cannot be preprocessed") != std::string::npos) {
      // The folder was the right one: no hint to give another with -assets.
      EXPECT_EQ(program.err().find("with -assets DIR"), std::string::npos) << program.output();
    }
    const fs::path frames = dir_.path() / "frames";
    EXPECT_TRUE(!fs::exists(frames) || fs::is_empty(frames)) << "a frame file was written";
  }
}

// A shader cache folder that cannot be written is said on stderr, and the run
// goes on without a cache: no write of it fails in the log.
TEST_F(ProgramRun, AShaderCacheThatCannotBeWrittenIsSaidAndTheRunGoesOn) {
  testenv::write_text_file(dir_.path() / "cache" / "TybKestruneShaderCache" / "shaders_cache", "a file");
  Program program(dir_.path(), {"-win", "-record", "-project", kProject, "-assets", "assets/", "-shader_tmp", "cache"},
                  {});
  ASSERT_TRUE(program.started());
  // Past the renderer's own programs, compiled without a cache: then an interrupt ends it.
  ASSERT_TRUE(program.wait_for_log("Initialize orvalis")) << program.output();
  ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
  const std::optional<int> status = program.wait_exit();
  ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(*status) << "\n" << program.output();
  const std::string says =
      "-shader_tmp <cache>: the shader cache folder <cache/TybKestruneShaderCache/shaders_cache> cannot be written (it "
      "is not a folder): the run goes on without a shader cache";
  EXPECT_NE(program.err().find(says), std::string::npos) << program.output();
  EXPECT_EQ(program.log().find("shader cache folder <cache/"), program.log().rfind("shader cache folder <cache/"))
      << "said once, not per write\n"
      << program.output();
  EXPECT_EQ(program.log().find("Failed to create shader cache folder"), std::string::npos) << program.output();
  EXPECT_EQ(program.log().find("Failed to write <cache/"), std::string::npos) << program.output();
}

// A project name without its folder is how the editor starts a new project: the
// run goes on with the default scene, and says so on stderr and in the log.
TEST_F(ProgramRun, AProjectWithoutItsFolderSaysItStartsWithTheDefaultScene) {
  Program program(dir_.path(), {"-win", "-record", "-project", "nosuch", "-assets", "assets/"}, {});
  ASSERT_TRUE(program.started());
  // Past the start-up's checks: then an interrupt ends it.
  ASSERT_TRUE(program.wait_for_log("Initialize orvalis")) << program.output();
  ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
  const std::optional<int> status = program.wait_exit();
  ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(*status) << "\n" << program.output();
  const std::string says = "Project folder <assets/projects/nosuch/> not found: starting with the default scene";
  EXPECT_NE(program.err().find(says), std::string::npos) << program.output();
  EXPECT_NE(program.log().find(says), std::string::npos) << program.output();
}

// A graph whose value chain passes the float range at run time: a manual value
// of 3e38 times 3e38 plus 3e38 drives a texture generator's exposed "Scale"
// (the generator runs every frame, and the update pass copies the chain's result
// into the parameter).
std::string overflowing_chain_graph() {
  return R"({"components": [
    {"type": "ValueManual", "name": "Source", "id": 10, "uuid": 1000, "outputs": [{"id": 11}],
     "variables": {"branch_name": "Source", "variables": [
       {"name": "value 3", "type": 5, "value": {"x": 3e38, "y": 0.0, "z": 0.0}}]}},
    {"type": "ValueMultiplyAdd", "name": "Throb Gain", "id": 20, "uuid": 2000,
     "inputs": [{"name": "Multiply A", "cvar_uuid": 2001, "outputs": [11]}], "outputs": [{"id": 21}],
     "variables": {"branch_name": "Throb Gain", "variables": [
       {"name": "Multiply A", "type": 5, "graph_exposed": true, "uuid": 2001, "value": {"x": 0.0, "y": 0.0, "z": 0.0}},
       {"name": "Multiply B", "type": 5, "value": {"x": 3e38, "y": 0.0, "z": 0.0}},
       {"name": "Add", "type": 5, "value": {"x": 3e38, "y": 0.0, "z": 0.0}}]}},
    {"type": "TextureGenerator4PointRamp", "name": "Ramp", "id": 30, "uuid": 3000,
     "inputs": [{"name": "Scale", "cvar_uuid": 3001, "outputs": [21]}],
     "variables": {"branch_name": "Ramp", "variables": [
       {"name": "Scale", "type": 0, "graph_exposed": true, "uuid": 3001, "value": {"v": 1.0}}]}}]})";
}

// The saved graph's components as (type, name), and the Ramp's "Scale".
std::pair<std::vector<std::pair<std::string, std::string>>, double> saved_chain(const fs::path& file) {
  const nlohmann::json graph = nlohmann::json::parse(testenv::read_text_file(file));
  std::vector<std::pair<std::string, std::string>> nodes;
  double scale = 0.0;
  for (const nlohmann::json& c : graph.at("components")) {
    nodes.emplace_back(c.at("type"), c.at("name"));
    if (c.at("name") != "Ramp") continue;
    for (const nlohmann::json& v : c.at("variables").at("variables")) {
      if (v.at("name") == "Scale") scale = v.at("value").at("v").get<double>();
    }
  }
  return {nodes, scale};
}

// An editor run whose value chain passes the float range stores the result as
// the nearest finite number, says so once (not once a frame) naming the node and
// the parameter, and saves a graph its next start reads back: the second run
// opens the same graph and saves it again. The first run used to save the
// result as null with nothing said, and the second refused the graph, played the
// default scene and saved that over the user's graph.
TEST_F(ProgramRun, AValueChainPastTheFloatRangeIsSavedAsANumberTheNextStartReads) {
  testenv::write_text_file(project_dir() / "graph.json", overflowing_chain_graph());
  const std::string said = "Node <Ramp>: parameter <Scale> was inf (a value chain's result)";
  std::vector<std::pair<std::string, std::string>> first_nodes;
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove(dir_.path() / "app_log.txt");  // the waits below read this run's log only
    Program program(dir_.path(), {"-win", "-ui", "-project", kProject, "-assets", "assets/"}, {});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_for_log("Main loop started")) << program.output();
    // Said at the first frame; the chain overflows in every frame after it.
    ASSERT_TRUE(program.wait_for_log(said)) << program.output();
    ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
    const std::optional<int> status = program.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(*status) << "\n" << program.output();
    const std::string log = program.log();
    EXPECT_EQ(testenv::count_of(log, said), 1u) << program.output();
    EXPECT_EQ(log.find("Malformed graph file"), std::string::npos) << program.output();
    EXPECT_FALSE(fs::exists(project_dir() / "graph.json.refused"));
    const std::string text = testenv::read_text_file(project_dir() / "graph.json");
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    const auto [nodes, scale] = saved_chain(project_dir() / "graph.json");
    EXPECT_EQ(static_cast<float>(scale), FLT_MAX) << "read as the program's readers read it";
    if (run == 1) {
      first_nodes = nodes;
      EXPECT_EQ(nodes.size(), 3u);
    } else {
      EXPECT_EQ(nodes, first_nodes) << "the second run opened the graph the first saved";
    }
  }
}

// Project files that are named pipes used to hold the start-up for good (the read
// waited for a writer). Now the editor starts, says which files it refused and
// why, and its exit keeps them as they were beside the files it saves.
TEST_F(ProgramRun, ProjectFilesThatAreNamedPipesDoNotStopTheStartAndAreKept) {
  const std::vector<std::string> files = {"graph.json", "ui_state.json"};
  for (const std::string& file : files) {
    ASSERT_TRUE(testenv::make_fifo(project_dir() / file));
  }
  Program program(dir_.path(), {"-win", "-ui", "-project", kProject, "-assets", "assets/"}, {});
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_log("Main loop started")) << program.output();
  for (const std::string& file : files) {
    EXPECT_NE(program.log().find("LoadFile: Refused <projects/" + std::string(kProject) + "/" + file +
                                 ">: a named pipe, not a regular file"),
              std::string::npos)
        << program.output();
  }
  ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
  const std::optional<int> status = program.wait_exit();
  ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(*status) << "\n" << program.output();
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(project_dir() / (file + ".refused")))) << "not kept as it was";
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(project_dir() / file))) << "not saved";
    EXPECT_TRUE(nlohmann::json::accept(testenv::read_text_file(project_dir() / file)));
  }
}

// The largest size the log says a file would be written at when its project was
// opened ("would be written at 2400.1 MB (2400123456 bytes)"); 0 when none.
uint64_t largest_said_size(const std::string& log) {
  uint64_t largest = 0;
  const std::string said = " would be written at ";
  for (std::size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) {
    const std::size_t open = log.find('(', at);
    if (open != std::string::npos) largest = std::max<uint64_t>(largest, std::strtoull(&log[open + 1], nullptr, 10));
  }
  return largest;
}

// A project file that cannot be saved at the editor's end: the exit saves keep
// the old file and say each failure in the log, and the run ends with a status of
// its own and a line on standard error naming every file not written (it used to
// end with status 0 and nothing on standard error); the project's other files are
// written. A read-only folder stops no one running as root; a folder replaced by
// a file stops anyone, and leaves no old file at any of the paths: each message
// says that nothing was written, not that an old file is kept. An editor state
// file of 12 MB holding a key this build does not use, nested lists that would be
// written at 2.4 GB, is said when the project is opened and refused at the exit
// by its measured size: the exit makes nothing of that size (it used to make the
// whole text first, a minute and gigabytes, before any other file was written).
TEST_F(ProgramRun, AnEditorRunWhoseExitSavesFailEndsWithItsOwnStatusNamingTheFiles) {
  const fs::path moved = dir_.path() / "moved";
  const std::vector<std::string> every_file = {"graph.json", "resources.json", "sequencer.json", "variables.json",
                                               "ui_state.json"};
  struct Case {
    const char* name;
    std::function<void()> prepare;  // before the run
    std::function<void()> block;    // once the editor runs
    std::function<void()> restore;  // after the run
    bool needs_permissions;
    bool old_files_stay;  // the old files are still at their paths when the saves fail
    std::vector<std::string> refused;  // the files not saved; the others are written
  };
  const auto nothing = [] {};
  const std::vector<Case> cases = {
      {"a read-only project folder", nothing,
       [this] {
         fs::permissions(project_dir(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       },
       [this] { fs::permissions(project_dir(), fs::perms::owner_write, fs::perm_options::add); }, true, true,
       every_file},
      {"a project folder replaced by a file", nothing,
       [this, moved] {
         fs::rename(project_dir(), moved);
         testenv::write_text_file(project_dir(), "a file");
       },
       [this, moved] {
         fs::remove(project_dir());
         fs::rename(moved, project_dir());
       },
       false, false, every_file},
      {"an editor state file that would be written at gigabytes",
       [this] {
         testenv::write_text_file(project_dir() / "ui_state.json",
                                  "{\"held\":" + testenv::nested_empty_lists(590, 4'000'000) + "}");
       },
       nothing,
       nothing,
       false,
       true,
       {"ui_state.json"}},
  };
  const std::string folder = std::string("assets/projects/") + kProject + "/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permissions && ::geteuid() == 0) {
      continue;  // root writes into a read-only folder
    }
    c.prepare();
    fs::remove(dir_.path() / "app_log.txt");  // an earlier row's
    Program program(dir_.path(), {"-win", "-ui", "-project", kProject, "-assets", "assets/"}, {});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.wait_for_log("Main loop started")) << program.output();
    const FolderSnapshot before = snapshot(project_dir());
    c.block();
    ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
    // What the saves allocate: the peak from the end of the frames (the frame under
    // way when the interrupt came allocates too) to the end, read while the program
    // runs. The loop ends, or, while the device holds a frame, the saves run at once.
    std::optional<testenv::PeakMemory> peak;
    uint64_t rise_mb = 0;
    program.wait_until(
        [&] {
          if (!peak) {
            const std::string text = program.log();
            if (text.find("Main loop ended") != std::string::npos ||
                text.find("The editor saves its projects without waiting for the device") != std::string::npos) {
              peak.emplace(program.pid());
            }
          }
          if (peak) rise_mb = std::max(rise_mb, peak->rise_mb());
          return false;
        },
        kEndTimeout);
    const std::optional<int> status = program.wait_exit(std::chrono::seconds(0));
    c.restore();
    ASSERT_TRUE(status.has_value()) << "the program did not end\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 5) << describe(*status) << "\n" << program.output();
    const std::string log = program.log();
    if (const uint64_t said = largest_said_size(log)) {
      EXPECT_LT(rise_mb, said / 2 / (1024 * 1024)) << "the end made text of the size said at the start";
    }
    const FolderSnapshot after = snapshot(project_dir());
    for (const auto& [file, content] : after) {
      if (std::find(every_file.begin(), every_file.end(), file) == every_file.end()) {
        EXPECT_TRUE(before.count(file) != 0 && before.at(file) == content) << file << " appeared or changed";
      }
    }
    const std::string err = program.err();
    EXPECT_NE(err.find("The editor's exit saves failed: not saved <"), std::string::npos) << program.output();
    bool any_kept = false;
    bool any_unwritten = false;
    for (const std::string& file : every_file) {
      SCOPED_TRACE(file);
      const std::string path = folder + file;
      const std::size_t said = log.find("Not saved <" + path + ">: ");
      if (std::find(c.refused.begin(), c.refused.end(), file) == c.refused.end()) {
        EXPECT_EQ(said, std::string::npos) << program.output();
        EXPECT_EQ(err.find("<" + path + ">"), std::string::npos) << program.output();
        ASSERT_EQ(after.count(file), 1u) << "not written";
        EXPECT_TRUE(nlohmann::json::accept(after.at(file).first));
        EXPECT_TRUE(before.count(file) == 0 || before.at(file).second != after.at(file).second) << "not written";
        continue;
      }
      EXPECT_NE(err.find("<" + path + ">"), std::string::npos) << program.output();
      EXPECT_EQ(after.count(file), before.count(file));
      if (before.count(file) != 0 && after.count(file) != 0) {
        EXPECT_TRUE(after.at(file) == before.at(file)) << "the old file was not kept";
      }
      ASSERT_NE(said, std::string::npos) << program.output();
      const std::string line = log.substr(said, log.find('\n', said) - said);
      const bool kept = c.old_files_stay && before.count(file) != 0;
      any_kept = any_kept || kept;
      any_unwritten = any_unwritten || !kept;
      EXPECT_NE(line.find(kept ? "; the old file is kept" : "; nothing was written, and there is no old version"),
                std::string::npos)
          << line;
    }
    if (!any_kept) {
      EXPECT_NE(err.find("; nothing was written, and there were no old files"), std::string::npos) << err;
    } else if (!any_unwritten) {
      EXPECT_NE(err.find("; the old files are kept"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(" not written"), std::string::npos) << err;
    }
    EXPECT_EQ(err.find("global/resources.json"), std::string::npos) << "the shared folder was written\n"
                                                                    << program.output();
  }
}

// Whether the process waits in a system call that opens a file (its log, here).
bool waits_in_open(pid_t pid) {
  const std::string call = testenv::read_text_file("/proc/" + std::to_string(pid) + "/syscall");
  return call.rfind("257 ", 0) == 0 || call.rfind("2 ", 0) == 0;  // openat, open (x86-64)
}

// A program that waits on something that does not come (here the open of its log,
// which is a named pipe without a reader) is ended at once by SIGTERM, or by a
// second SIGINT, with the signal's status and a line on stderr; both used to only
// raise a flag that the waiting program never looked at.
TEST_F(ProgramRun, SigtermOrASecondInterruptEndsAWaitingProgramAtOnce) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", {SIGTERM}, "Ended at once by SIGTERM"},
      {"a second SIGINT", {SIGINT, SIGINT}, "Ended at once by a second interrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = dir_.path() / "app_log.txt";
    fs::remove(log);
    ASSERT_TRUE(testenv::make_fifo(log));
    Program program(dir_.path(), {"-win", "-record", "-project", kProject, "-assets", "assets/"}, {});
    ASSERT_TRUE(program.started());
    // Never program.log() here: a read of the pipe would be the writer it waits for.
    const pid_t pid = program.pid();
    // Seen waiting there over half a second: not one of the quick opens of its start.
    int seen = 0;
    const bool waiting = program.wait_until(
        [pid, &seen] {
          seen = waits_in_open(pid) ? seen + 1 : 0;
          return seen >= 10;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(waiting) << "the program did not come to wait on its log\n" << program.err();
    for (int signal : c.signals) {
      ASSERT_EQ(::kill(pid, signal), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // one at a time: pending ones merge
    }
    const std::optional<int> status = program.wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "still running 10 s after the signal\n" << program.err();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + c.signals.back()) << describe(*status);
    EXPECT_NE(program.err().find(c.says), std::string::npos) << program.err();
  }
}

// A custom generator whose cost comes only from its data: a loop of a million
// turns per unit of its first parameter around a few hundred sines. The
// compiler process tries it with the parameter at zero, where it costs nothing;
// at 1 one frame holds the device for hours. `key_at` > 0 keys the parameter to
// 0 until that timeline frame and to 1 from 10 frames later; otherwise it is 1.
void write_slow_generator_project(const fs::path& project, int key_at) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "s = sin(s * 1.01 + 0.5); ";
  const std::string text =
      "in vec2 vTexcoord0;\nlayout(location = 0) out vec4 outColor;\n"
      "layout(std140, row_major) uniform TexGenCustomParamsBuffer { vec2 resolution; vec2 resolutionInv; float "
      "param1; float param2; float _pad0; float _pad1; } params;\n"
      "void main() {\n  float s = vTexcoord0.x;\n  int n = int(params.param1 * 1000000.0);\n"
      "  for (int i = 0; i < n; ++i) { " +
      body + "}\n  outColor = vec4(s, 0.0, 0.0, 1.0);\n}\n";
  constexpr uint64_t kGeneratorUuid = 9000000000001;
  constexpr uint64_t kParamUuid = 9000000000002;
  const nlohmann::json generator{
      {"id", 900000},
      {"inputs", nlohmann::json::array()},
      {"name", "Slow"},
      {"outputs", nlohmann::json::array({{{"id", 900001}}})},
      {"parent_id", 0},
      {"type", "TextureGeneratorCustom"},
      {"uuid", kGeneratorUuid},
      {"variables",
       {{"branch_name", "Slow"},
        {"color", "#000000ff"},
        {"open", true},
        {"variables", nlohmann::json::array({{{"name", "Width"}, {"type", 1}, {"value", {{"v", 64.0}}}},
                                             {{"name", "Height"}, {"type", 1}, {"value", {{"v", 64.0}}}},
                                             {{"name", "Param1"},
                                              {"type", 0},
                                              {"uuid", kParamUuid},
                                              {"value", {{"v", key_at > 0 ? 0.0 : 1.0}}}},
                                             {{"name", "Program"}, {"type", 12}, {"value", {{"text", text}}}}})}}},
      {"visual", {{"position", {{"x", 40.0}, {"y", 40.0}}}}}};
  testenv::write_text_file(project / "graph.json", nlohmann::json{{"components", {generator}}}.dump(2));
  nlohmann::json timeline{
      {"projects", nlohmann::json::array({{{"name", kProject},
                                           {"ranges", nlohmann::json::array({{{"frame_start", 0},
                                                                              {"frame_end", 40000}}})}}})}};
  if (key_at > 0) {
    const auto key = [](int frame, double value) {
      return nlohmann::json{{"frame", frame}, {"v0", value}, {"v1", 0.0}, {"v2", 0.0}, {"v3", 0.0}};
    };
    timeline["components"] = nlohmann::json::array(
        {{{"uuid", kGeneratorUuid},
          {"cvars", nlohmann::json::array({{{"active", true},
                                            {"interpolated", true},
                                            {"linear", true},
                                            {"spherical", false},
                                            {"uuid", kParamUuid},
                                            {"keyframes", nlohmann::json::array({key(0, 0.0), key(key_at, 0.0),
                                                                                 key(key_at + 10, 1.0)})}}})}}});
  }
  testenv::write_text_file(project / "sequencer.json", timeline.dump(2));
}

// An Output whose post chain holds one custom post effect, "SlowPost", of the
// same cost as the generator above: a loop of a million turns per unit of its
// first parameter (1), which the compiler process tries at zero.
void write_slow_post_project(const fs::path& project) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "s = sin(s * 1.01 + 0.5); ";
  const std::string block = "\n{\n  float s = outColor.r;\n  int n = int(params.param1 * 1000000.0);\n"
                            "  for (int i = 0; i < n; ++i) { " +
                            body + "}\n  outColor = vec4(s, 0.0, 0.0, 1.0);\n}\n";
  const nlohmann::json output{
      {"id", 900100},
      {"inputs", nlohmann::json::array({{{"name", "post"}, {"outputs", {900003}}}})},
      {"name", "Output"},
      {"outputs", nlohmann::json::array({{{"id", 900101}}})},
      {"parent_id", 0},
      {"type", "OutputBuffer"},
      {"uuid", 9000000000010},
      {"variables",
       {{"branch_name", "Output"},
        {"color", "#000000ff"},
        {"open", true},
        {"variables", nlohmann::json::array({{{"name", "Display"}, {"type", 9}, {"value", {{"v", 1.0}}}},
                                             {{"name", "Apply Postprocess"}, {"type", 9}, {"value", {{"v", 1.0}}}}})}}},
      {"visual", {{"position", {{"x", 300.0}, {"y", 40.0}}}}}};
  const nlohmann::json post{
      {"id", 900002},
      {"name", "SlowPost"},
      {"outputs", nlohmann::json::array({{{"id", 900003}}})},
      {"parent_id", 0},
      {"type", "PostCustom"},
      {"uuid", 9000000000003},
      {"variables",
       {{"branch_name", "SlowPost"},
        {"color", "#000000ff"},
        {"open", true},
        {"variables", nlohmann::json::array({{{"name", "Param1"}, {"type", 0}, {"value", {{"v", 1.0}}}},
                                             {{"name", "program"}, {"type", 12}, {"value", {{"text", block}}}}})}}},
      {"visual", {{"position", {{"x", 40.0}, {"y", 40.0}}}}}};
  testenv::write_text_file(project / "graph.json", nlohmann::json{{"components", {post, output}}}.dump(2));
  const nlohmann::json timeline{
      {"projects", nlohmann::json::array({{{"name", kProject},
                                           {"ranges", nlohmann::json::array({{{"frame_start", 0},
                                                                              {"frame_end", 40000}}})}}})}};
  testenv::write_text_file(project / "sequencer.json", timeline.dump(2));
}

// A scene player drawing a model in the program's own shaders alone, heavy
// enough that one frame holds the device for seconds on the software driver
// (its work ends, it is only slow): `layers` squares over the whole view, each
// drawn at every pixel (the farthest first; both faces, so that one is drawn
// whichever way the view turns them), as the frame of a model of millions of
// vertices does, at a few kilobytes of file. The graph names the model in its
// saved form, "layers.gltf/mesh/0/Layers", loaded at start-up.
void write_slow_model_project(const fs::path& assets, const fs::path& project, int layers) {
  gltftest::Builder model;
  std::vector<float> positions;
  std::vector<float> normals;
  std::vector<uint32_t> indices;
  for (int i = 0; i < layers; ++i) {
    const float z = 60.0f - 50.0f * static_cast<float>(i) / static_cast<float>(layers);
    const uint32_t base = static_cast<uint32_t>(positions.size() / 3);
    for (const auto& [x, y] : {std::pair{-500.0f, -500.0f}, {500.0f, -500.0f}, {500.0f, 500.0f}, {-500.0f, 500.0f}}) {
      positions.insert(positions.end(), {x, y, z});
      normals.insert(normals.end(), {0.0f, 0.0f, -1.0f});
    }
    indices.insert(indices.end(), {base, base + 2, base + 1, base, base + 3, base + 2,    // one face
                                   base, base + 1, base + 2, base, base + 2, base + 3});  // the other
  }
  const int p = model.floats(positions, "VEC3", 3);
  model.doc["accessors"][p]["min"] = {-500.0, -500.0, 10.0};
  model.doc["accessors"][p]["max"] = {500.0, 500.0, 60.0};
  const int n = model.floats(normals, "VEC3", 3);
  const int idx = model.data(indices, gltftest::kUInt, "SCALAR", 1);
  model.doc["meshes"].push_back(
      {{"name", "Layers"},
       {"primitives", nlohmann::json::array({{{"attributes", {{"POSITION", p}, {"NORMAL", n}}}, {"indices", idx}}})}});
  model.doc["nodes"] = nlohmann::json::array({{{"name", "LayersNode"}, {"mesh", 0}}});
  model.doc["scenes"] = nlohmann::json::array({{{"name", "Stack"}, {"nodes", {0}}}});
  model.doc["scene"] = 0;
  testenv::write_text_file(assets / "models" / "layers.gltf", model.gltf_embedded());
  const nlohmann::json resources{
      {"scene_uri_resources",
       nlohmann::json::array({{{"name", "layers"}, {"path", "models/layers.gltf"}, {"load_on_startup", true}}})}};
  testenv::write_text_file(project / "resources.json", resources.dump(2));
  const auto node = [](int id, const char* name, const char* type, uint64_t uuid, nlohmann::json inputs) {
    nlohmann::json made{{"id", id},       {"name", name}, {"outputs", nlohmann::json::array({{{"id", id + 1}}})},
                        {"parent_id", 0}, {"type", type}, {"uuid", uuid}};
    if (!inputs.empty()) made["inputs"] = std::move(inputs);
    return made;
  };
  nlohmann::json renderer = node(40, "Layers", "Meshrenderer", 9000000000105, {});
  renderer["variables"] = {
      {"branch_name", "Layers"},
      {"variables",
       nlohmann::json::array({{{"name", "object"},
                               {"type", 10},
                               {"value", {{"resource_name", "layers.gltf/mesh/0/Layers"}, {"resource_type", 5}}}}})}};
  const nlohmann::json components =
      nlohmann::json::array({node(1, "Sceneplayer", "Sceneplayer", 9000000000101,
                                  {{{"name", "cmr"}, {"outputs", {31}}}, {{"name", "child"}, {"outputs", {21}}}}),
                             node(10, "Output", "OutputBuffer", 9000000000102, {{{"name", "img"}, {"outputs", {2}}}}),
                             node(20, "Stage", "SceneGroup", 9000000000103, {{{"name", "child"}, {"outputs", {41}}}}),
                             node(30, "Eye", "Camera", 9000000000104, {}), renderer});
  testenv::write_text_file(project / "graph.json", nlohmann::json{{"components", components}}.dump(2));
}

// Whether every frame file of the folder is a whole PNG (its signature, and the
// end chunk last) and no file is left under a name of its own; the count.
std::optional<int> whole_frames(const fs::path& folder) {
  if (!fs::exists(folder)) return 0;
  int frames = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".png") return std::nullopt;
    const std::string bytes = testenv::read_text_file(entry.path());
    static const std::string kSignature = "\x89PNG\r\n\x1a\n";
    if (bytes.compare(0, kSignature.size(), kSignature) != 0 || bytes.size() < 12 ||
        bytes.compare(bytes.size() - 8, 4, "IEND") != 0) {
      return std::nullopt;
    }
    ++frames;
  }
  return frames;
}

enum class DeviceEnding { kInterrupt, kDeviceLimit, kWindowClosed };

struct DeviceHoldCase {
  const char* name;
  bool editor;
  DeviceEnding ending;
};

class DeviceHeld : public ProgramRun, public ::testing::WithParamInterface<DeviceHoldCase> {};

// A frame whose device work never ends (the text above) no longer holds the
// program for good without a word: once the wait on it passes the report time
// the log names the project and the frame; one interrupt, or the window's close,
// ends the program within seconds with status 0 (the editor after its saves, a
// recording with its frames whole); in record mode the device limit (lowered for
// the test) ends the run by itself with status 3 and a message naming the
// project on stderr and in the log. The program used to wait in the driver for
// hours, and one interrupt did nothing.
TEST_P(DeviceHeld, TheProgramSaysWhatHoldsItAndEndsWithinSeconds) {
  const DeviceHoldCase& c = GetParam();
  // A recording renders the frames before the key (from 300 s on, a few), then
  // holds; the editor holds at its first frame.
  write_slow_generator_project(project_dir(), c.editor ? 0 : 30020);
  const FolderSnapshot before = snapshot(project_dir());
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> args = {"-win", "-project", kProject, "-assets", "assets/"};
  args.push_back(c.editor ? "-ui" : "-record");
  if (!c.editor) env.emplace_back("KESTRUNE_TEST_RECORD_START", "300");
  if (c.ending == DeviceEnding::kDeviceLimit) env.emplace_back("KESTRUNE_TEST_DEVICE_LIMIT", "20");
  Program program(dir_.path(), args, env);
  ASSERT_TRUE(program.started());
  const std::string held = std::string("The program waits on the device for project <") + kProject + "> at timeline frame ";
  if (c.ending != DeviceEnding::kDeviceLimit) {
    ASSERT_TRUE(program.wait_for_log(held)) << "no line names what holds the program\n" << program.output();
    const auto asked = std::chrono::steady_clock::now();
    if (c.ending == DeviceEnding::kInterrupt) {
      ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
    } else {
      ASSERT_TRUE(testenv::x11_send_close_request(nullptr, "Rendering Window", program.pid()))
          << "no window named \"Rendering Window\" of the program";
    }
    // The device's work gets its grace of 5 s, then the saves and the exit: a
    // second or less on a quiet machine, 7 s on two cores with three busy loops
    // and other tests beside.
    const std::optional<int> status = program.wait_exit(scaled_wait(45));
    ASSERT_TRUE(status.has_value()) << "still running 45 s after the " << c.name << "\n" << program.output();
    EXPECT_TRUE(
        testenv::ends_within_limit(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 5.0,
                                   40.0, std::string(c.name) + ": the end after the request"));
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(*status) << "\n" << program.output();
    const std::string ended = std::string("Ended while the device still works on project <") + kProject + ">";
    EXPECT_NE(program.log().find(ended), std::string::npos) << program.output();
    EXPECT_NE(program.err().find(ended), std::string::npos) << program.output();
  } else {
    const std::optional<int> status = program.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the device limit did not end the run\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << describe(*status) << "\n" << program.output();
    const std::string passed = std::string("The device's work on project <") + kProject +
                               "> at timeline frame 300";
    const std::string limit = "passed the limit of 20 s for a frame";
    EXPECT_NE(program.log().find(held), std::string::npos) << program.output();
    for (const std::string& text : {program.log(), program.err()}) {
      EXPECT_NE(text.find(passed), std::string::npos) << program.output();
      EXPECT_NE(text.find(limit), std::string::npos) << program.output();
    }
  }
  if (!c.editor) {
    const std::optional<int> frames = whole_frames(dir_.path() / "frames");
    ASSERT_TRUE(frames.has_value()) << "a cut or stray file among the frames";
    EXPECT_GT(*frames, 0) << "the frames before the key were recorded";
    EXPECT_EQ(snapshot(project_dir()), before) << "a recording changed the project folder";
    return;
  }
  // The editor's exit saves ran: every file is there and reads, the text kept.
  for (const char* file : {"graph.json", "sequencer.json", "variables.json", "ui_state.json"}) {
    SCOPED_TRACE(file);
    const fs::path path = project_dir() / file;
    ASSERT_TRUE(fs::exists(path)) << "not saved\n" << program.output();
    EXPECT_TRUE(nlohmann::json::accept(testenv::read_text_file(path))) << "not readable";
  }
  EXPECT_NE(testenv::read_text_file(project_dir() / "graph.json").find("params.param1 * 1000000.0"), std::string::npos);
  EXPECT_NE(program.log().find("The editor saves its projects without waiting for the device"), std::string::npos)
      << program.output();
}

INSTANTIATE_TEST_SUITE_P(Runs, DeviceHeld,
                         ::testing::Values(DeviceHoldCase{"RecordInterrupted", false, DeviceEnding::kInterrupt},
                                           DeviceHoldCase{"RecordPastTheDeviceLimit", false,
                                                          DeviceEnding::kDeviceLimit},
                                           DeviceHoldCase{"EditorInterrupted", true, DeviceEnding::kInterrupt},
                                           DeviceHoldCase{"EditorWindowClosed", true, DeviceEnding::kWindowClosed}),
                         [](const auto& info) { return std::string(info.param.name); });

// A project whose text held the device opens again in the editor. The first run
// holds at its first frame: the wait's message names the node whose work holds
// the device, and the run that ends on an interrupt leaves the node noted in the
// project's folder. The next editor start on the project keeps that node from
// running and says so, draws its frames (the device is never held again, and an
// interrupt ends the loop the normal way) and keeps the node's text. It used to
// wait on the device before its first frame at every start. A post effect's work
// runs in the pass of the Output whose chain holds it: it is the effect that is
// named, noted and kept, and the Output runs (it used to be the Output, kept
// whole, its message advising to lower a loop count it has not).
TEST_F(ProgramRun, AProjectWhoseTextHeldTheDeviceOpensAgainInTheEditor) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> write;
    const char* node;
    const char* type;
    uint64_t uuid;
    const char* kept_text;  // a piece of the node's text, kept by the saves
  };
  const std::vector<Case> cases = {
      {"a texture generator", [](const fs::path& project) { write_slow_generator_project(project, 0); }, "Slow",
       "TextureGeneratorCustom", 9000000000001, "params.param1 * 1000000.0"},
      {"a post effect of an Output's chain", write_slow_post_project, "SlowPost", "PostCustom", 9000000000003,
       "params.param1 * 1000000.0"},
  };
  const std::vector<std::string> args = {"-win", "-project", kProject, "-assets", "assets/", "-ui"};
  const std::string project = std::string("project <") + kProject + ">";
  const std::string waits = "The program waits on the device for " + project + " at timeline frame ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path held = project_dir() / "held_nodes.json";
    fs::remove(held);
    fs::remove(dir_.path() / "app_log.txt");
    c.write(project_dir());
    const std::string node = std::string("in the work of node <") + c.node + "> (" + c.type + ") of " + project;
    {
      Program program(dir_.path(), args, {});
      ASSERT_TRUE(program.started());
      ASSERT_TRUE(program.wait_for_log(waits)) << "no line names what holds the program\n" << program.output();
      const std::string log = program.log();
      const std::string line = log.substr(log.find(waits), log.find('\n', log.find(waits)) - log.find(waits));
      EXPECT_NE(line.find(node), std::string::npos) << "the wait does not name the node: " << line;
      // The node is noted once its own work has held the device for the wait's
      // report time, which is later than the wait's line when the device took
      // long over the work before it (a busy machine).
      ASSERT_TRUE(program.wait_for_log(std::string("Node <") + c.node + "> of " + project + " noted in <"))
          << "the node was not noted\n"
          << program.output();
      ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
      const std::optional<int> status = program.wait_exit(std::chrono::seconds(15));
      ASSERT_TRUE(status.has_value()) << "still running 15 s after the interrupt\n" << program.output();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(*status) << "\n" << program.output();
      EXPECT_NE(program.err().find(node), std::string::npos) << "the end does not name the node\n" << program.output();
    }
    ASSERT_TRUE(fs::exists(held)) << "the node was not noted for the next start";
    const nlohmann::json noted = nlohmann::json::parse(testenv::read_text_file(held));
    ASSERT_EQ(noted["nodes"].size(), 1u) << noted.dump();
    EXPECT_EQ(noted["nodes"][0]["uuid"], c.uuid);
    EXPECT_EQ(noted["nodes"][0]["name"], c.node);
    EXPECT_EQ(noted["nodes"][0]["type"], c.type);

    fs::remove(dir_.path() / "app_log.txt");
    Program program(dir_.path(), args, {});
    ASSERT_TRUE(program.started());
    const std::string kept =
        std::string("Node <") + c.node + "> of " + project + " is kept from running: its work held the device in an "
        "earlier run. ";
    ASSERT_TRUE(program.wait_for_log(kept)) << program.output();
    EXPECT_NE(program.log().find("lower what drives its work (the parameter that sets its loop's count, its size) or "
                                 "change its text, or it holds the device again"),
              std::string::npos);
    ASSERT_TRUE(program.wait_for_log("Editor: first UI frame built")) << program.output();
    // Frames go on being drawn: a while later an interrupt ends the loop between two
    // of them, with nothing left on the device.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ASSERT_EQ(::kill(program.pid(), SIGINT), 0);
    const std::optional<int> status = program.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "still running a minute after the interrupt\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(*status) << "\n" << program.output();
    const std::string log = program.log();
    EXPECT_NE(log.find("Main loop ended (interrupted)"), std::string::npos) << program.output();
    EXPECT_EQ(log.find("The program waits on the device"), std::string::npos) << program.output();
    EXPECT_EQ(log.find("Ended while the device still works"), std::string::npos) << program.output();
    EXPECT_EQ(testenv::count_of(log, "is kept from running"), 1u)
        << "the kept node alone is said, once\n" << program.output();
    EXPECT_NE(testenv::read_text_file(project_dir() / "graph.json").find(c.kept_text), std::string::npos)
        << "the node's text was lost";
    EXPECT_TRUE(fs::exists(held)) << "the node stays off until it is edited";
  }
}

// A frame that is only slow is not a hang. A model drawn in the program's own
// shaders (its materials as every new block has them) holds the device for
// seconds a frame on the software driver (this one about 25 s on a busy
// machine, as a scene of models of millions of vertices can); the editor (its report time lowered
// for the test) names the node whose work it is and says the frame is slow, but
// notes nothing, neither while it waits nor when the window is closed during
// that frame (the program ends after its saves with status 0, without waiting
// for the device when the frame outlasts the close's grace). The next start runs
// the node: its work holds the device again, and nothing is kept from running.
// The editor used to write the node into held_nodes.json once the wait passed
// its report time, and the close left it there, so every later start drew
// nothing of the scene.
TEST_F(ProgramRun, ASlowFrameOfTheProgramsOwnShadersKeepsNothingFromRunningAtTheNextStart) {
  write_slow_model_project(assets_, project_dir(), 1000);
  const fs::path held = project_dir() / "held_nodes.json";
  const std::vector<std::string> args = {"-win", "-project", kProject, "-assets", "assets/", "-ui"};
  const std::vector<std::pair<std::string, std::string>> env = {{"KESTRUNE_TEST_DEVICE_REPORT", "1"}};
  const std::string project = std::string("project <") + kProject + ">";
  const std::string waits = "The program waits on the device for " + project + " at timeline frame ";
  const std::string node = "in the work of node <Layers> (Meshrenderer) of " + project;
  const std::string slow = "Node <Layers> of " + project +
                           " has held the device for 1 s in the program's own shaders, which end: a slow frame, not "
                           "noted for the next start unless its work holds the device for 120 s";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the start whose window is closed during the slow frame" : "the next start");
    fs::remove(dir_.path() / "app_log.txt");
    Program program(dir_.path(), args, env);
    ASSERT_TRUE(program.started());
    // A wait's line names the node (an earlier wait may be on work of no node).
    const auto named = [&] {
      const std::string log = program.log();
      for (std::size_t at = log.find(waits); at != std::string::npos; at = log.find(waits, at + 1)) {
        if (log.substr(at, log.find('\n', at) - at).find(node) != std::string::npos) return true;
      }
      return false;
    };
    ASSERT_TRUE(program.wait_until(named, kStartTimeout)) << "no wait names the node\n" << program.output();
    // What the wait makes of it follows within the second it takes the node's
    // work to hold the device for the report time.
    program.wait_until(
        [&] {
          return program.log().find(slow) != std::string::npos || program.log().find("noted in") != std::string::npos;
        },
        scaled_wait(30));
    const std::string log = program.log();
    EXPECT_NE(log.find(slow), std::string::npos) << "the frame was not said to be slow\n" << program.output();
    EXPECT_FALSE(fs::exists(held)) << "noted while the frame is slow: " << testenv::read_text_file(held);
    EXPECT_EQ(log.find("is kept from running"), std::string::npos) << program.output();
    ASSERT_TRUE(testenv::x11_send_close_request(nullptr, "Rendering Window", program.pid()))
        << "no window named \"Rendering Window\" of the program";
    const std::optional<int> status = program.wait_exit(scaled_wait(60));
    ASSERT_TRUE(status.has_value()) << "still running a minute after the close\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(*status) << "\n" << program.output();
    EXPECT_FALSE(fs::exists(held)) << "the close left a note: " << testenv::read_text_file(held);
    EXPECT_EQ(program.log().find("noted in"), std::string::npos) << program.output();
  }
}

}  // namespace
