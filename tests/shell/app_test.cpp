#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/graph/project.h"
#include "engine/shaders/shader_cache.h"
#include "placeholder_shaders.h"
#include "shell/app.h"

#include "engine/graph/project_files.h"
#include "shell/shipped_shaders.h"
#include "shell/startup_checks.h"
#include "support/test_env.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/process_state.h"

namespace {

namespace fs = std::filesystem;

void set_args(std::vector<const char*> args) {
  args.insert(args.begin(), "kestrune");
  cmdlineSet(static_cast<int>(args.size()), args.data());
}

struct LookupCase {
  std::vector<const char*> args;
  const char* option;
  bool has;
  int index;
  std::string value;
};

TEST(Cmdline, OptionLookups) {
  const std::vector<LookupCase> cases = {
      {{}, "-ui", false, 0, ""},
      {{"-ui"}, "-ui", true, 0, ""},
      {{"-UI"}, "-ui", true, 0, ""},
      {{"-assets", "data/"}, "-assets", true, 2, "data/"},
      {{"-ASSETS", "data/"}, "-assets", true, 2, "data/"},
      {{"-win", "-assets"}, "-assets", true, 0, ""},            // given last: no value
      {{"-width", "2000", "-width", "3000"}, "-width", true, 2, "2000"},  // first wins
      {{"-project", "a"}, "-ui", false, 0, ""},
      {{"kestrune-ui"}, "-ui", false, 0, ""},
  };
  for (const auto& c : cases) {
    set_args(c.args);
    SCOPED_TRACE(c.option);
    EXPECT_EQ(cmdlineHasOption(c.option), c.has);
    EXPECT_EQ(cmdlineOptionIndex(c.option), c.index);
    EXPECT_EQ(cmdlineOptionValue(c.option), c.value);
  }
}

TEST(Cmdline, ProgramPathIsNeverAnOption) {
  const char* argv[] = {"-ui"};
  cmdlineSet(1, argv);
  EXPECT_FALSE(cmdlineHasOption("-ui"));
}

struct ProjectCase {
  std::vector<const char*> args;
  std::vector<std::string> projects;
};

TEST(Cmdline, ProjectList) {
  const std::vector<ProjectCase> cases = {
      {{"-project", "a", "-project", "b"}, {"a", "b"}},
      {{"-PROJECT", "a"}, {"a"}},
      {{"-project", "a", "-project"}, {"a"}},
      {{"-project", "-project", "x"}, {"-project"}},
      {{"-ui", "-project", "a", "-win", "-project", "b"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    set_args(c.args);
    EXPECT_EQ(cmdlineProjectList(), c.projects);
  }
}

// Integer values: a run of digits past the int range must not wrap around into
// an accepted number (4294969296 is 2^32 + 2000).
TEST(Cmdline, IntegerValues) {
  struct Case {
    const char* value;
    int in_range;              // cmdlineOptionIntInRange(.., 1280, 3840, 1920)
    std::optional<int> whole;  // cmdline_option_int
  };
  const std::vector<Case> cases = {
      {"2000", 2000, 2000},
      {"2000px", 2000, std::nullopt},  // the standard conversion reads the leading digits
      {"abc", 1920, std::nullopt},
      {"", 1920, std::nullopt},
      {"-5", 1920, -5},
      {"+2000", 2000, 2000},
      {" 2000", 2000, std::nullopt},
      {"4294969296", 1920, std::nullopt},
      {"99999999999999999999999", 1920, std::nullopt},
      {"2147483647", 1920, INT_MAX},
      {"2147483648", 1920, std::nullopt},
      {"-2147483648", 1920, INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    set_args({"-width", c.value});
    EXPECT_EQ(cmdlineOptionIntInRange("-width", 1280, 3840, 1920), c.in_range);
    EXPECT_EQ(cmdline_option_int("-width"), c.whole);
  }
  set_args({"-width"});
  EXPECT_EQ(cmdline_option_int("-width"), std::nullopt) << "no value";
}

TEST(Cmdline, ShownValueKeepsALongValueReadable) {
  EXPECT_EQ(cmdline_shown_value("mydir/"), "<mydir/>");
  EXPECT_EQ(cmdline_shown_value(std::string(100, 'a')), "<" + std::string(100, 'a') + ">");
  const std::string shown = cmdline_shown_value(std::string(60, 's') + std::string(4940, 'x'));
  EXPECT_EQ(shown, "<" + std::string(60, 's') + "...> (5000 characters)");
}

// A file of the shipped list as the start-up names it: with the file that
// includes it, when it is needed for that.
std::string shown_as_needed(std::size_t index) {
  const std::string file(shipped_shader_files()[index]);
  const std::string_view by = shipped_shader_included_by(index);
  return by.empty() ? file : file + " (included by " + std::string(by) + ")";
}

class StartupTest : public testenv::LogFolderTest {
 protected:
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }
  // What `call` wrote on standard error.
  template <typename F>
  std::string stderr_of(F&& call) {
    ::testing::internal::CaptureStderr();
    call();
    return ::testing::internal::GetCapturedStderr();
  }
  // app_main on these arguments; its exit code and what it wrote on standard error.
  std::pair<int, std::string> run_main(std::vector<const char*> args) {
    args.insert(args.begin(), "kestrune");
    int code = -2;
    std::string err =
        stderr_of([&] { code = app_main(static_cast<int>(args.size()), const_cast<char**>(args.data())); });
    return {code, err};
  }
  std::vector<std::string> project_names() const {
    std::vector<std::string> names;
    for (auto* p : project_list()) names.push_back(p->name);
    return names;
  }
};

TEST_F(StartupTest, ProjectListSources) {
  struct Case {
    std::vector<const char*> args;
    size_t count;
    std::string current;
  };
  const std::vector<Case> cases = {
      {{}, 9, builtin_project_list().back()},
      {{"-project", "a", "-project", "b"}, 2, "b"},
      {{"-project", "a", "-pelwin"}, 1, "a"},  // "-project" wins over the built-in lists
      {{"-pelwin"}, 5, ""},
      {{"-corvash"}, 9, ""},
      {{"-sorvek"}, 7, ""},
      {{"-sorvek", "-pelwin"}, 5, ""},  // precedence: pelwin, corvash, sorvek
  };
  for (const auto& c : cases) {
    process_state_release();  // each case builds the list of a new start
    set_args(c.args);
    ASSERT_TRUE(build_project_list());
    EXPECT_EQ(project_list().size(), c.count);
    EXPECT_EQ(rendered_project(), project_list().back());
    if (!c.current.empty()) {
      EXPECT_EQ(rendered_project()->name, c.current);
    }
    EXPECT_EQ(rendered_project()->path, "projects/" + rendered_project()->name);
    EXPECT_EQ(current_components(), rendered_project()->components);
  }
}

TEST_F(StartupTest, ProjectWithoutValueEndsWithCode10) {
  const auto [code, err] = run_main({"-ui", "-project"});
  EXPECT_EQ(code, 10);
  EXPECT_TRUE(project_list().empty());
  const std::string says = "-project param requires a value (it is the last word of the command line)";
  EXPECT_NE(err.find(says), std::string::npos) << err;
  EXPECT_NE(log_text().find(says), std::string::npos) << log_text();
}

// Every word of the command line is used as the table of options says, or the
// start ends before anything is opened, naming it: a mistyped option used to be
// dropped (a player with sound instead of a recording, all nine projects instead
// of one), a value that is an option used twice, a second "-assets" dropped.
// The asset folder does not exist, so that a command line let through would still
// end the start, with another message.
TEST_F(StartupTest, ACommandLineThatDoesNotReadCleanlyEndsTheStartNamingTheWord) {
  const std::string missing = (dir_.path() / "nosuchdir").string() + "/";
  struct Case {
    std::vector<const char*> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"-recrod"}, "Unknown option <-recrod>"},
      {{"--project", "opening"}, "Unknown option <--project>: options start with a single \"-\""},
      {{"-projcet", "opening"}, "Unknown option <-projcet>"},
      {{"opening"}, "<opening> is neither an option nor the value of one"},
      {{"-record", "-ui"}, "-record and -ui are two modes at once: give one of them"},
      {{"-UI", "-win", "-Record"}, "-UI and -Record are two modes at once"},
      {{"-project", "-record"}, "-project param requires a value: the word after it, <-record>, is an option"},
      {{"-project", "-recrod"}, "-project param requires a value: the word after it, <-recrod>, is an option"},
      {{"-shader_tmp", "-ui"}, "-shader_tmp param requires a value: the word after it, <-ui>, is an option"},
      {{"-assets", "other/"}, "-assets is given twice (<" + missing + "> and <other/>): give it once"},
      {{"-width", "2000", "-WIDTH", "3000"}, "-WIDTH is given twice (<2000> and <3000>): give it once"},
      {{"-project", "opening", "-project"},
       "-project param requires a value (it is the last word of the command line)"},
      {{"-win", "-shader_tmp"}, "-shader_tmp param requires a value (it is the last word of the command line)"},
      {{"-win", "-left"}, "-left param requires a value (it is the last word of the command line)"},
      {{"-project", "global"}, "-project <global> is the folder of the resources every project shares, not a project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    process_state_release();
    log_.clear();
    std::vector<const char*> args = {"-assets", missing.c_str()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto [code, err] = run_main(args);
    EXPECT_EQ(code, 10);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(log_text().find(c.says), std::string::npos) << log_text();
    EXPECT_EQ(err.find("Asset folder"), std::string::npos) << "went on to the asset folder: " << err;
  }
}

// What the table allows reads cleanly: a window with a recording, a negative
// "-left", "-project" again and again, a switch given twice, values with spaces.
TEST_F(StartupTest, ACommandLineThatReadsCleanlyHasNoProblem) {
  const std::vector<std::vector<const char*>> lines = {
      {},
      {"-win", "-record"},
      {"-ui", "-win", "-prewarm", "-left", "-100"},
      {"-record", "-RECORD", "-load_backup"},
      {"-project", "a", "-PROJECT", "b", "-project", "a"},
      {"-pelwin", "-corvash", "-project", "a"},
      {"-shader_tmp", "", "-gpu_name", "llvmpipe (LLVM 15.0.6, 256 bits)"},
      {"-assets", "my assets/", "-width", "2000", "-height", "1440", "-novsync"},
      {"-limit_bg_activity_high", "-limit_bg_activity_low"},
  };
  for (const auto& line : lines) {
    set_args(line);
    EXPECT_EQ(cmdline_problem(), std::nullopt) << (line.empty() ? "" : line.front());
  }
  for (const CmdlineOption& option : cmdline_options()) {
    EXPECT_EQ(cmdline_find_option(option.name), &option);
  }
  EXPECT_EQ(cmdline_find_option("-Shader_TMP"), cmdline_find_option("-shader_tmp"));
  EXPECT_EQ(cmdline_find_option("-shader"), nullptr);
}

// A project named more than once is loaded once, at the place it was first named,
// and that is said: ten "-project opening" used to load it ten times.
TEST_F(StartupTest, AProjectNamedTwiceIsLoadedOnceAndSaid) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> loaded;
    std::string says;  // "" when nothing is said
  };
  std::vector<const char*> ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back("-project");
    ten.push_back("opening");
  }
  const std::vector<Case> cases = {
      {ten, {"opening"}, "-project <opening> is given 10 times: it is loaded once"},
      {{"-project", "a", "-project", "b", "-project", "a"}, {"a", "b"}, "-project <a> is given 2 times"},
      {{"-project", "a", "-project", "A"}, {"a", "A"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loaded.front());
    process_state_release();
    log_.clear();
    set_args(c.args);
    bool built = false;
    const std::string err = stderr_of([&] { built = build_project_list(); });
    ASSERT_TRUE(built);
    EXPECT_EQ(project_names(), c.loaded);
    EXPECT_EQ(rendered_project()->name, c.loaded.back());
    if (c.says.empty()) {
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(log_text().find(c.says), std::string::npos) << log_text();
  }
}

TEST_F(StartupTest, BasePathAndWindowSize) {
  struct Case {
    std::vector<const char*> args;
    std::string base;
    int width, height;
  };
  const std::vector<Case> cases = {
      {{}, "assets/", 1920, 1080},
      {{"-assets", "mydir"}, "mydir/", 1920, 1080},
      {{"-assets", "mydir/"}, "mydir/", 1920, 1080},
      {{"-assets"}, "assets/", 1920, 1080},
      {{"-width", "3840", "-height", "1440"}, "assets/", 3840, 1440},
      {{"-width", "3841", "-height", "1080"}, "assets/", 1920, 1080},
      {{"-width", "1279", "-height", "720"}, "assets/", 1920, 1080},
      {{"-width", "abc", "-height", "1280"}, "assets/", 1920, 1280},
      {{"-width", "2000px"}, "assets/", 2000, 1080},
  };
  for (const auto& c : cases) {
    set_args(c.args);
    apply_base_path_and_window_size();
    EXPECT_EQ(dataBasePath(), c.base);
    EXPECT_EQ(window_size().width, c.width);
    EXPECT_EQ(window_size().height, c.height);
  }
}

// A window size the program does not take as written keeps its default (or its
// leading digits), and says so: a user who typed it learns what the window is.
TEST_F(StartupTest, ValuesNotUsedAsWrittenAreSaid) {
  struct Case {
    std::vector<const char*> args;
    int width, height;
    std::string says;  // on stderr and in the log; "" when nothing is said
  };
  const std::vector<Case> cases = {
      {{"-width", "3840", "-height", "1440"}, 3840, 1440, ""},
      {{"-width", "3841"}, 1920, 1080, "-width <3841> is outside 1280..3840: the window width stays 1920"},
      {{"-height", "720"}, 1920, 1080, "-height <720> is outside 1280..3840: the window height stays 1080"},
      {{"-width", "abc"}, 1920, 1080, "-width <abc> is not a whole number in 1280..3840: the window width is 1920"},
      {{"-width", "2000px"},
       2000,
       1080,
       "-width <2000px> is not a whole number in 1280..3840: the window width is 2000"},
      {{"-width", "4294969296"}, 1920, 1080, "-width <4294969296> is not a whole number in 1280..3840"},
      {{"-height"}, 1920, 1080, "-height has no value: the window height stays 1080"},
      {{"-assets"}, 1920, 1080, "-assets has no value: the asset folder is <assets/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    process_state_release();
    log_.clear();
    set_args(c.args);
    const std::string err = stderr_of([&] { apply_base_path_and_window_size(); });
    EXPECT_EQ(window_size().width, c.width);
    EXPECT_EQ(window_size().height, c.height);
    if (c.says.empty()) {
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(log_text().find(c.says), std::string::npos) << log_text();
  }
}

// An asset base path longer than the program keeps ends the start naming the
// value given, instead of running on the default folder in its place.
TEST_F(StartupTest, AnAssetPathTooLongEndsTheStartNamingIt) {
  const std::string given = (dir_.path() / std::string(5000, 'x')).string();
  const auto [code, err] = run_main({"-record", "-project", "opening", "-assets", given.c_str()});
  EXPECT_EQ(code, 10);
  const std::string says = "-assets " + cmdline_shown_value(given) + " is too long";
  EXPECT_NE(err.find(says), std::string::npos) << err;
  EXPECT_LT(err.size(), 400u) << "the message shortens the value";
  EXPECT_EQ(err.find("<assets/>"), std::string::npos) << "names a stand-in: " << err;
  EXPECT_NE(log_text().find(says), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("Initialize orvalis"), std::string::npos) << log_text();
  // The longest path that is kept is still taken.
  set_args({"-assets", std::string(kMaxBasePath - 1, 'p').c_str()});
  EXPECT_TRUE(apply_base_path_and_window_size());
  EXPECT_EQ(dataBasePath(), std::string(kMaxBasePath - 1, 'p') + "/");
}

// A mistyped or missing asset folder ends the start-up before the window opens,
// saying so on stderr: run on, it would build no program and show black frames.
TEST_F(StartupTest, AnAssetFolderWithoutShadersEndsTheStartUpWithCode10) {
  const fs::path good = dir_.path() / "good";
  driver_test::write_placeholder_shaders(good);
  const std::vector<std::string_view> needed(shipped_shader_files().begin(), shipped_shader_files().end());
  ASSERT_GT(needed.size(), 20u) << "the renderer's own shader files are listed";
  const fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty / "shaders");
  const fs::path one_short = dir_.path() / "one_short";
  driver_test::write_placeholder_shaders(one_short);
  fs::remove(one_short / std::string(needed[needed.size() / 2]));
  const fs::path bare = dir_.path() / "bare";
  fs::create_directories(bare / "projects");
  const fs::path shaders_file = dir_.path() / "shaders_file";
  testenv::write_text_file(shaders_file / "shaders", "not a folder");
  testenv::write_text_file(dir_.path() / "plain_file", "not a folder");
  struct Case {
    std::string assets;
    bool usable;
    std::string says;
    // Run through app_main (else through the check alone, so that a check that
    // let the folder pass would not start the whole program inside the test).
    bool through_main = true;
  };
  const std::string more = " more of the " + std::to_string(needed.size()) + " shader files the program needs";
  const std::vector<Case> cases = {
      {good.string() + "/", true, ""},
      {good.string(), true, ""},
      {(dir_.path() / "nosuchdir").string() + "/", false, "does not exist or is not a folder"},
      {(dir_.path() / "plain_file").string(), false, "does not exist or is not a folder"},
      {bare.string() + "/", false, "holds no shaders/ folder"},
      {shaders_file.string(), false, "holds no shaders/ folder"},
      {empty.string(), false,
       "lacks " + std::string(needed.front()) + " and " + std::to_string(needed.size() - 1) + more, false},
      {one_short.string(), false, "lacks " + shown_as_needed(needed.size() / 2) + " (give the folder", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assets);
    process_state_release();
    log_.clear();
    if (c.usable || !c.through_main) {
      set_args({"-assets", c.assets.c_str()});
      apply_base_path_and_window_size();
      bool usable = !c.usable;
      const std::string err = stderr_of([&] { usable = asset_folder_usable(); });
      EXPECT_EQ(usable, c.usable) << log_text();
      if (!c.usable) {
        EXPECT_NE(err.find("Asset folder <" + c.assets + "/> " + c.says), std::string::npos) << err;
        EXPECT_NE(log_text().find(c.says), std::string::npos) << log_text();
      }
      continue;
    }
    const char* argv[] = {"kestrune", "-record", "-project", "opening", "-assets", c.assets.c_str()};
    ::testing::internal::CaptureStderr();
    const int code = app_main(6, const_cast<char**>(argv));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 10);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    const std::string folder = c.assets.back() == '/' ? c.assets : c.assets + "/";
    EXPECT_NE(err.find("<" + folder + ">"), std::string::npos) << "names the folder: " << err;
    const std::string log = log_text();
    EXPECT_NE(log.find(c.says), std::string::npos) << log;
    EXPECT_EQ(log.find("Initialize orvalis"), std::string::npos) << "went on past the check:\n" << log;
  }
}

// A folder the user may not read says so, instead of calling it empty.
TEST_F(StartupTest, AnAssetFolderThatCannotBeReadSaysSo) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "run as root: every folder can be read, whatever its permissions";
  }
  const fs::path closed = dir_.path() / "closed";
  driver_test::write_placeholder_shaders(closed);
  const fs::path closed_shaders = dir_.path() / "closed_shaders";
  driver_test::write_placeholder_shaders(closed_shaders);
  const fs::path closed_file = dir_.path() / "closed_file";
  driver_test::write_placeholder_shaders(closed_file);
  const std::string first = shown_as_needed(0);
  struct Case {
    fs::path folder;
    fs::path locked;
    std::string says;
  };
  const std::vector<Case> cases = {
      {closed, closed, "cannot be read"},
      {closed_shaders, closed_shaders / "shaders", "its shaders/ folder cannot be read"},
      {closed_file, closed_file / first, first + " cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    process_state_release();
    fs::permissions(c.locked, fs::perms::none);
    set_args({"-assets", c.folder.c_str()});
    apply_base_path_and_window_size();
    bool usable = true;
    const std::string err = stderr_of([&] { usable = asset_folder_usable(); });
    fs::permissions(c.locked, fs::perms::owner_all);
    EXPECT_FALSE(usable);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(err.find("holds no shaders/"), std::string::npos) << err;
  }
}

// A shader file that is not a regular file (a named pipe, a folder) is refused
// by the check without opening it for good: the open of a pipe with no writer
// held the start before its window.
TEST_F(StartupTest, AShaderFileThatIsNotARegularFileEndsTheStartWithoutWaiting) {
  const std::string first(shipped_shader_files()[0]);
  const fs::path piped = dir_.path() / "piped";
  driver_test::write_placeholder_shaders(piped);
  fs::remove(piped / first);
  ASSERT_EQ(::mkfifo((piped / first).c_str(), 0600), 0);
  const fs::path folded = dir_.path() / "folded";
  driver_test::write_placeholder_shaders(folded);
  fs::remove(folded / first);
  fs::create_directory(folded / first);
  for (const fs::path& folder : {piped, folded}) {
    SCOPED_TRACE(folder.string());
    process_state_release();
    set_args({"-assets", folder.c_str()});
    apply_base_path_and_window_size();
    bool usable = true;
    const std::string err = stderr_of([&] { usable = asset_folder_usable(); });
    EXPECT_FALSE(usable);
    EXPECT_NE(err.find(shown_as_needed(0) + " is not a regular file"), std::string::npos) << err;
  }
}

// The shipped list holds what the listed files include, followed as the shader
// preprocessor follows includes: an asset folder without a file that another
// includes used to pass the check, and then every frame was black.
TEST_F(StartupTest, AnAssetFolderWithoutAnIncludedShaderEndsTheStartNamingIt) {
  const std::span<const std::string_view> files = shipped_shader_files();
  const auto index_of = [&](std::string_view file) -> std::optional<std::size_t> {
    const auto at = std::find(files.begin(), files.end(), file);
    if (at == files.end()) return std::nullopt;
    return static_cast<std::size_t>(at - files.begin());
  };
  // Every includer is listed itself, and the list is sorted and each file once.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view by = shipped_shader_included_by(i);
    EXPECT_TRUE(by.empty() || index_of(by)) << files[i] << " included by " << by;
    if (i > 0) {
      EXPECT_LT(files[i - 1], files[i]);
    }
  }
  const std::optional<std::size_t> params = index_of("shaders/deferred/deferred_params.glsl");
  ASSERT_TRUE(params) << "a file only other shaders include is listed";
  ASSERT_FALSE(shipped_shader_included_by(*params).empty());
  // Followed from a listed file relative to its own folder ("voxel_volume.glsl")
  // and from the asset folder ("<shaders/deferred/voxel_volume.glsl>").
  EXPECT_TRUE(index_of("shaders/deferred/voxel_volume.glsl"));
  EXPECT_TRUE(index_of("shaders/deferred/lighting/lighting_common.glsl"));

  const fs::path folder = dir_.path() / "lacks_include";
  driver_test::write_placeholder_shaders(folder);
  fs::remove(folder / "shaders/deferred/deferred_params.glsl");
  const std::string assets = folder.string() + "/";
  const auto [code, err] = run_main({"-record", "-project", "opening", "-assets", assets.c_str()});
  EXPECT_EQ(code, 10);
  const std::string says = "Asset folder <" + assets + "> lacks shaders/deferred/deferred_params.glsl (included by " +
                           std::string(shipped_shader_included_by(*params)) + ")";
  EXPECT_NE(err.find(says), std::string::npos) << err;
  EXPECT_NE(log_text().find(says), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("Initialize orvalis"), std::string::npos) << log_text();
}

// A project name that leads out of projects/ ends the start before anything is
// opened; the asset folder here does not even exist, so that the name is what
// the start-up refuses.
TEST_F(StartupTest, AProjectNameOutsideProjectsEndsTheStart) {
  const std::string missing_assets = (dir_.path() / "nosuchdir").string() + "/";
  for (const char* name : {"../../x", "..", ".", "", "a/b", "/abs", "x/../y", "./a", "a\\b", "c:x"}) {
    SCOPED_TRACE(name);
    process_state_release();
    log_.clear();
    const auto [code, err] =
        run_main({"-record", "-project", "opening", "-project", name, "-assets", missing_assets.c_str()});
    EXPECT_EQ(code, 10);
    const std::string says =
        "-project <" + std::string(name) + "> is not a folder name inside <" + missing_assets + "projects/>";
    EXPECT_NE(err.find(says), std::string::npos) << err;
    EXPECT_NE(log_text().find(says), std::string::npos) << log_text();
  }
}

// A project name that is not UTF-8 text ends the start as well, by the name
// alone (the folder of that name exists): the timeline file names its projects,
// and its writer refuses such a text, so the editor's exit save would fail; read
// as U+FFFD the name would name another folder. The message shows it as text.
TEST_F(StartupTest, AProjectNameThatIsNotUtf8TextEndsTheStart) {
  const fs::path assets = dir_.path() / "assets";
  struct Case {
    std::string name;
    std::string shown;
    const char* count;
  };
  const std::vector<Case> cases = {
      {"bad\xFF", "bad\xEF\xBF\xBD", "1 invalid sequence"},
      {"\xC0\xAFx\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD", "3 invalid sequences"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    fs::create_directories(assets / "projects" / c.name);
    process_state_release();
    log_.clear();
    const std::string base = assets.string() + "/";
    set_args({"-project", c.name.c_str(), "-assets", base.c_str()});
    ASSERT_TRUE(build_project_list());
    apply_base_path_and_window_size();
    bool usable = true;
    const std::string err = stderr_of([&] { usable = project_names_usable(); });
    EXPECT_FALSE(usable);
    const std::string says = "-project <" + c.shown + "> is not UTF-8 text (" + c.count + ", shown as U+FFFD)";
    EXPECT_NE(err.find(says), std::string::npos) << err;
    EXPECT_NE(log_text().find(says), std::string::npos) << log_text();
  }
}

// A name without its folder keeps the default scene and says so; a folder that
// is a link out of projects/, that cannot be looked at, or that holds the shared
// resources' folder, ends the start; so does the shared resources' folder itself
// when it is a link out or a link to nothing, and nothing where it leads changes.
TEST_F(StartupTest, ProjectFoldersAreLookedFor) {
  const fs::path assets = dir_.path() / "assets";
  fs::create_directories(assets / "projects" / "there");
  testenv::write_text_file(assets / "projects" / "afile", "not a folder");
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", assets / "projects" / "linked");
  const std::string base = assets.string() + "/";
  const std::string long_name(5000, 'n');
  // The shared resources' folder as some rows make it: a link to a folder outside
  // the asset folder that holds a resources.json, or a link to nothing.
  const fs::path shared_elsewhere = dir_.path() / "shared_elsewhere";
  const std::string shared_text = R"({"gradient_resources": []})";
  testenv::write_text_file(shared_elsewhere / "resources.json", shared_text);
  struct Case {
    std::string name;
    bool usable;
    std::string says;           // "" when nothing is said
    fs::path shared_link = {};  // the shared folder made a link to this for the row
  };
  const std::vector<Case> cases = {
      {"there", true, ""},
      {"nosuch", true, "Project folder <" + base + "projects/nosuch/> not found: starting with the default scene"},
      // A file where the folder would be: no project, and none the editor can start there.
      {"afile", false, "Project folder <" + base + "projects/afile/> is a file, not a folder"},
      {"linked", false,
       "Project folder <" + base + "projects/linked/> is a link that leads out of <" + base + "projects/>"},
      {long_name, false,
       "Project folder " + cmdline_shown_value(base + "projects/" + long_name + "/") + " cannot be read"},
      // The shared folder is looked at as a project's is, whatever the projects.
      {"there", false,
       "Shared resources folder <" + base + "projects/global/> is a link that leads out of <" + base + "projects/>",
       shared_elsewhere},
      {"there", false,
       "Shared resources folder <" + base + "projects/global/> is a link to <" + (dir_.path() / "gone").string() +
           ">, which does not exist",
       dir_.path() / "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    process_state_release();
    log_.clear();
    set_args({"-project", c.name.c_str(), "-assets", base.c_str()});
    ASSERT_TRUE(build_project_list());
    apply_base_path_and_window_size();
    if (!c.shared_link.empty()) fs::create_directory_symlink(c.shared_link, assets / "projects" / "global");
    bool usable = !c.usable;
    const std::string err = stderr_of([&] { usable = project_names_usable() && project_folders_usable(); });
    if (!c.shared_link.empty()) fs::remove(assets / "projects" / "global");
    EXPECT_EQ(usable, c.usable);
    EXPECT_EQ(testenv::read_text_file(shared_elsewhere / "resources.json"), shared_text);
    EXPECT_EQ(std::distance(fs::directory_iterator(shared_elsewhere), {}), 1) << "nothing outside changes";
    if (c.says.empty()) {
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(log_text().find(c.says), std::string::npos) << log_text();
  }
  // A built-in list's projects are looked for too.
  process_state_release();
  set_args({"-pelwin", "-assets", base.c_str()});
  ASSERT_TRUE(build_project_list());
  apply_base_path_and_window_size();
  bool usable = false;
  const std::string err = stderr_of([&] { usable = project_folders_usable(); });
  EXPECT_TRUE(usable);
  EXPECT_EQ(testenv::count_of(err, "not found: starting with the default scene"), project_list().size()) << err;

  // The shared folder itself a link into a project's folder (where its backups
  // are made and pruned): that project holds it, and is no project either.
  const fs::path holding = dir_.path() / "holding";
  fs::create_directories(holding / "projects" / "holder" / "shared");
  fs::create_directory_symlink("holder/shared", holding / "projects" / "global");
  const std::string holding_base = holding.string() + "/";
  process_state_release();
  log_.clear();
  set_args({"-project", "holder", "-assets", holding_base.c_str()});
  ASSERT_TRUE(build_project_list());
  apply_base_path_and_window_size();
  usable = true;
  const std::string held = stderr_of([&] { usable = project_folders_usable(); });
  EXPECT_FALSE(usable);
  const std::string says = "-project <holder>: its folder <" + holding_base +
                           "projects/holder/> holds the folder of the resources every project shares (<global>)";
  EXPECT_NE(held.find(says), std::string::npos) << held;
  EXPECT_NE(log_text().find(says), std::string::npos) << log_text();
}

// "-left" and "-shader_tmp": a value the program cannot use ends the start
// (before the asset folder is looked at); one it ignores is said.
TEST_F(StartupTest, LeftAndShaderCacheValues) {
  testenv::write_text_file(dir_.path() / "plain_file", "not a folder");
  const std::string through_file = (dir_.path() / "plain_file" / "cache").string();
  const std::string missing_assets = (dir_.path() / "nosuchdir").string() + "/";
  struct Case {
    std::vector<const char*> args;
    bool usable;
    std::string says;  // "" when nothing is said
  };
  const std::vector<Case> cases = {
      {{"-win", "-left", "-100"}, true, ""},
      {{"-win", "-left", "abc"}, false, "-left <abc> is not a whole number of pixels"},
      {{"-win", "-left", "10px"}, false, "-left <10px> is not a whole number of pixels"},
      {{"-left", "100"}, true, "-left is ignored: a full-screen window cannot be moved (add -win)"},
      {{"-win", "-left"}, true, "-left has no value"},
      {{"-shader_tmp", through_file.c_str()},
       false,
       "-shader_tmp <" + through_file + ">: the shader cache folder cannot be made there"},
      {{"-win", "-shader_tmp"}, true, "-shader_tmp has no value: the shader cache stays in <" + missing_assets + ">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    process_state_release();
    log_.clear();
    // The case's options last: "-left" and "-shader_tmp" are given without a value there.
    std::vector<const char*> args = {"-assets", missing_assets.c_str()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (!c.usable) {
      const auto [code, err] = run_main(args);
      EXPECT_EQ(code, 10);
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
      EXPECT_NE(log_text().find(c.says), std::string::npos) << log_text();
      continue;
    }
    set_args(args);
    apply_base_path_and_window_size();
    bool usable = false;
    const std::string err = stderr_of([&] { usable = option_values_usable(); });
    EXPECT_TRUE(usable);
    if (c.says.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
  }
}

// A shader cache whose folder cannot be written is said, and the run goes on
// without it, instead of accepting it and failing every write in the log only.
// As root, permission bits stop no write: there a file where a cache folder
// would be stands for it, and the folder without write permission is tried only
// under another user.
class ShaderCacheCheckTest : public StartupTest {
 protected:
  // The check on "-assets <dir>/assets" and the "-shader_tmp" given ("" for none);
  // what it said.
  std::string check(const std::string& shader_tmp) {
    process_state_release();
    log_.clear();
    const std::string assets = (dir_.path() / "assets").string();
    fs::create_directories(assets);
    std::vector<const char*> args = {"-assets", assets.c_str()};
    if (!shader_tmp.empty()) {
      args.insert(args.end(), {"-shader_tmp", shader_tmp.c_str()});
    }
    set_args(args);
    apply_base_path_and_window_size();
    EXPECT_TRUE(option_values_usable());
    return stderr_of([] { shader_cache_check_writable(); });
  }
  // Without a cache: nothing is looked up, stored or dumped, and no write fails.
  void expect_no_cache() {
    EXPECT_FALSE(shader_cache_enabled());
    SpirvCompilationOutput output;
    output.spirv = {kSpirvMagic, 0, 0, 0, 0};
    shader_cache_store("key_0", output);
    shader_glsl_dump("key_0.glsl", "void main() {}");
    EXPECT_FALSE(shader_cache_lookup("key_0", output));
    EXPECT_EQ(log_text().find("Failed"), std::string::npos) << log_text();
  }
  const std::string goes_on_ = ": the run goes on without a shader cache";
};

TEST_F(ShaderCacheCheckTest, AFolderThatCannotBeWrittenIsSaidAndTheRunGoesOnWithoutACache) {
  const fs::path blocked = dir_.path() / "blocked";
  testenv::write_text_file(blocked / "TybKestruneShaderCache" / "shaders_cache", "a file");
  const fs::path blocked_dump = dir_.path() / "blocked_dump";
  testenv::write_text_file(blocked_dump / "TybKestruneShaderCache" / "shaders_tmp_glsl", "a file");
  testenv::write_text_file(dir_.path() / "assets" / "shaders_cache", "a file");
  struct Case {
    std::string shader_tmp;  // "" for the cache in the asset folder
    std::string says;        // "" when the cache can be written
  };
  const std::string root = "/TybKestruneShaderCache";
  const auto not_a_folder = [&](const std::string& folder) {
    return "shader cache folder " + cmdline_shown_value(folder) + " cannot be written (it is not a folder)" + goes_on_;
  };
  const std::vector<Case> cases = {
      {(dir_.path() / "open").string(), ""},
      {blocked.string(), "-shader_tmp " + cmdline_shown_value(blocked.string()) + ": the " +
                             not_a_folder(blocked.string() + root + "/shaders_cache")},
      {blocked_dump.string(), not_a_folder(blocked_dump.string() + root + "/shaders_tmp_glsl")},
      {"", "The " + not_a_folder((dir_.path() / "assets").string() + "/shaders_cache")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shader_tmp);
    const std::string err = check(c.shader_tmp);
    if (c.says.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_TRUE(shader_cache_enabled());
      continue;
    }
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_NE(log_text().find(c.says), std::string::npos) << log_text();
    expect_no_cache();
  }
}

TEST_F(ShaderCacheCheckTest, AFolderWithoutWritePermissionIsSaid) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "run as root: a folder without write permission is still written (run it as another user)";
  }
  const fs::path closed = dir_.path() / "closed";
  const fs::path entries = closed / "TybKestruneShaderCache" / "shaders_cache";
  fs::create_directories(entries);
  fs::permissions(entries, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string err = check(closed.string());
  fs::permissions(entries, fs::perms::owner_all);
  const std::string says =
      "the shader cache folder " + cmdline_shown_value(entries.string()) + " cannot be written (Permission denied)";
  EXPECT_NE(err.find(says + goes_on_), std::string::npos) << err;
  expect_no_cache();
}

TEST_F(StartupTest, TheSavesWalkTheFilesOfEachProjectInTheListsOrder) {
  set_args({"-project", "a", "-project", "b", "-ui"});
  ASSERT_TRUE(build_project_list());
  std::vector<std::string> calls;
  const auto file = [&calls](const char* name) {
    ProjectFileEntry entry;
    entry.name = name;
    entry.prepare = [&calls, name](Project* project, ProjectFileUse) {
      calls.push_back(std::string(name) + ":" + project->name + ":" + rendered_project()->name);
    };
    entry.make = [](Project*) { return project_file_document_maker([] { return nlohmann::json(); }); };
    return entry;
  };
  project_files_set({file("first"), file("second")});
  EXPECT_TRUE(project_files_save(project_list()).empty());
  EXPECT_EQ(calls, (std::vector<std::string>{"first:a:a", "second:a:a", "first:b:b", "second:b:b"}));
}

}  // namespace
