#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/graph/project.h"
#include "shell/app.h"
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

class StartupTest : public testenv::LogFolderTest {
 protected:
  void SetUp() override { process_state_release(); }
  void TearDown() override { process_state_release(); }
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

// A mistyped or missing asset folder ends the start-up before the window opens,
// saying so on stderr: run on, it would build no program and show black frames.
TEST_F(StartupTest, AnAssetFolderWithoutShadersEndsTheStartUpWithCode10) {
  const fs::path good = dir_.path() / "good";
  fs::create_directories(good / "shaders");
  const fs::path bare = dir_.path() / "bare";
  fs::create_directories(bare / "projects");
  const fs::path shaders_file = dir_.path() / "shaders_file";
  testenv::write_text_file(shaders_file / "shaders", "not a folder");
  testenv::write_text_file(dir_.path() / "plain_file", "not a folder");
  struct Case {
    std::string assets;
    bool usable;
    const char* says;
  };
  const std::vector<Case> cases = {
      {good.string() + "/", true, ""},
      {good.string(), true, ""},
      {(dir_.path() / "nosuchdir").string() + "/", false, "does not exist or is not a folder"},
      {(dir_.path() / "plain_file").string(), false, "does not exist or is not a folder"},
      {bare.string() + "/", false, "holds no shaders/ folder"},
      {shaders_file.string(), false, "holds no shaders/ folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assets);
    process_state_release();
    log_.clear();
    if (c.usable) {
      set_args({"-assets", c.assets.c_str()});
      apply_base_path_and_window_size();
      EXPECT_TRUE(asset_folder_usable()) << log_text();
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
