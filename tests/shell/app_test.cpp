#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/project.h"
#include "placeholder_shaders.h"
#include "shell/app.h"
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
  const char* argv[] = {"kestrune", "-ui", "-project"};
  EXPECT_EQ(app_main(3, const_cast<char**>(argv)), 10);
  EXPECT_TRUE(project_list().empty());
  std::string log = log_text();
  EXPECT_NE(log.find("\033[31m[build_project_list : "), std::string::npos) << log;
  EXPECT_NE(log.find("\"-project param requires a value\""), std::string::npos) << log;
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
      {one_short.string(), false, "lacks " + std::string(needed[needed.size() / 2]) + " (give the folder", false},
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
  const std::string first(*shipped_shader_files().begin());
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

// A name without its folder keeps the default scene and says so; a folder that
// is a link out of projects/, or that cannot be looked at, ends the start.
TEST_F(StartupTest, ProjectFoldersAreLookedFor) {
  const fs::path assets = dir_.path() / "assets";
  fs::create_directories(assets / "projects" / "there");
  testenv::write_text_file(assets / "projects" / "afile", "not a folder");
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", assets / "projects" / "linked");
  const std::string base = assets.string() + "/";
  const std::string long_name(5000, 'n');
  struct Case {
    std::string name;
    bool usable;
    std::string says;  // "" when nothing is said
  };
  const std::vector<Case> cases = {
      {"there", true, ""},
      {"nosuch", true, "Project folder <" + base + "projects/nosuch/> not found: starting with the default scene"},
      {"afile", true, "Project folder <" + base + "projects/afile/> not found: starting with the default scene"},
      {"linked", false,
       "Project folder <" + base + "projects/linked/> is a link that leads out of <" + base + "projects/>"},
      {long_name, false,
       "Project folder " + cmdline_shown_value(base + "projects/" + long_name + "/") + " cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    process_state_release();
    log_.clear();
    set_args({"-project", c.name.c_str(), "-assets", base.c_str()});
    ASSERT_TRUE(build_project_list());
    apply_base_path_and_window_size();
    bool usable = !c.usable;
    const std::string err = stderr_of([&] { usable = project_names_usable() && project_folders_usable(); });
    EXPECT_EQ(usable, c.usable);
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

TEST_F(StartupTest, ExitCallbacksRunPerProjectInRegistrationOrder) {
  set_args({"-project", "a", "-project", "b"});
  ASSERT_TRUE(build_project_list());
  std::vector<std::string> calls;
  exit_callback_add([&] { calls.push_back("first:" + rendered_project()->name); });
  exit_callback_add([&] { calls.push_back("second:" + rendered_project()->name); });
  run_exit_callbacks_for_all_projects();
  EXPECT_EQ(calls, (std::vector<std::string>{"first:a", "second:a", "first:b", "second:b"}));
}

}  // namespace
