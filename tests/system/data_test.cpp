#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "system/asset_use.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "support/hostile_files.h"
#include "support/peak_memory.h"
#include "system/log.h"
#include "system/log_lines.h"
#include "system/process_state.h"

namespace {

class DataTest : public testenv::LogFolderTest {
 protected:
  void SetUp() override {
    process_state_release();
    dataSetBasePath(dir_.str() + "/assets/");
  }
  void TearDown() override { process_state_release(); }
};

TEST_F(DataTest, LoadsWholeFilesWithFourTrailingZeros) {
  testenv::write_text_file(dir_.path() / "assets/a/text.json", "{\"k\":1}");
  testenv::write_text_file(dir_.path() / "assets/empty.bin", "");

  auto text = dataLoadFile("a/text.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), "{\"k\":1}");
  EXPECT_EQ(std::string(text->c_str()), "{\"k\":1}");
  EXPECT_EQ(dataFileSize("a/text.json"), 7u);

  auto empty = dataLoadFile("empty.bin");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->bytes, std::vector<char>(4, 0));
}

// Within a load (DataLoadScope) the lines of the files it asks for are counted
// past the first ones: a file of many entries naming missing files wrote a line
// for each of them at every start.
TEST_F(DataTest, MissingFileIsLoggedAndNotFatal) {
  EXPECT_FALSE(dataLoadFile("nope/graph.json"));
  EXPECT_EQ(dataFileOpen("nope/graph.json"), nullptr);
  EXPECT_EQ(dataFileSize("nope/graph.json"), 0u);
  EXPECT_FALSE(dataLoadFileRaw(dir_.str() + "/nope"));
  std::string log = log_text();
  EXPECT_NE(log.find("\"LoadFile: Failed to find a file: nope/graph.json\""), std::string::npos) << log;

  constexpr int kMissing = 1000;
  {
    const DataLoadScope load;
    const DataLoadScope inner;  // adds nothing: the outer one counts
    for (int i = 0; i < kMissing; ++i) {
      EXPECT_FALSE(dataLoadFile("gone/" + std::to_string(i) + ".obj"));
      EXPECT_EQ(dataFileOpen("../out/" + std::to_string(i) + ".png"), nullptr);
    }
  }
  log = log_text();
  EXPECT_EQ(testenv::count_of(log, "LoadFile: Failed to find a file: gone/"), kLogLinesShown);
  EXPECT_EQ(testenv::count_of(log, "Files a load asked for that are missing: 1,000 in all"), 1u) << log.substr(0, 2000);
  EXPECT_EQ(testenv::count_of(log, "LoadFile: Refused <../out/"), kLogLinesShown);
  EXPECT_EQ(testenv::count_of(log, "Files a load asked for that were refused: 1,000 in all"), 1u);
  EXPECT_FALSE(dataLoadFile("gone/after.obj"));
  EXPECT_NE(log_text().find("LoadFile: Failed to find a file: gone/after.obj"), std::string::npos)
      << "past the load, each is said";
}

TEST_F(DataTest, BasePathIsTheFolderWithOrWithoutItsSlash) {
  struct Case {
    std::string given, kept;
  };
  const std::vector<Case> cases = {
      {"mydir", "mydir/"},
      {"mydir/", "mydir/"},
      {"../a/b", "../a/b/"},
      {"/abs/assets", "/abs/assets/"},
      {"", ""},  // the working folder, not the root
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    dataSetBasePath(c.given);
    EXPECT_EQ(dataBasePath(), c.kept);
    EXPECT_EQ(dataGetPath("projects/x/graph.json"), c.kept + "projects/x/graph.json");
    EXPECT_NE(log_text().find("New base path for assets:<" + c.kept + ">"), std::string::npos);
  }
  // The longest path takes its "/" within the limit; one that the "/" would put
  // past it is refused and the old one kept.
  dataSetBasePath(std::string(kMaxBasePath - 1, 'p'));
  EXPECT_EQ(dataBasePath(), std::string(kMaxBasePath - 1, 'p') + "/");
  dataSetBasePath("mydir");
  dataSetBasePath(std::string(kMaxBasePath, 'p'));
  EXPECT_EQ(dataBasePath(), "mydir/");
  dataSetBasePath(std::string(kMaxBasePath + 1, 'p') + "/");
  EXPECT_EQ(dataBasePath(), "mydir/");
}

TEST_F(DataTest, StreamedReadsFromFilesAndMemory) {
  testenv::write_text_file(dir_.path() / "assets/s.bin", "abcdef");
  DataFile* file = dataFileOpen("s.bin");
  ASSERT_NE(file, nullptr);
  char buf[8] = {};
  EXPECT_EQ(dataFileRead(file, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_EQ(dataFileRead(file, buf, 8), 2u);
  dataFileClose(file);

  const char block[] = {'1', '2', '3'};
  DataFile* mem = dataFileOpenMemory(block, sizeof block);
  EXPECT_EQ(dataFileRead(mem, buf, 2), 2u);
  EXPECT_EQ(dataFileRead(mem, buf, 8), 1u);
  EXPECT_EQ(buf[0], '3');
  EXPECT_EQ(dataFileRead(mem, buf, 8), 0u);
  EXPECT_EQ(dataFileRead(mem, nullptr, 8), 0u);
  EXPECT_EQ(dataFileRead(nullptr, buf, 8), 0u);
  dataFileClose(mem);
}

TEST_F(DataTest, StatAndNames) {
  testenv::write_text_file(dir_.path() / "assets/d/f.txt", "12345");
  DataStat st;
  ASSERT_TRUE(dataStat("d/f.txt", &st));
  EXPECT_EQ(st.size, 5u);
  EXPECT_FALSE(st.is_directory);
  ASSERT_TRUE(dataStat("d", &st));
  EXPECT_TRUE(st.is_directory);
  EXPECT_FALSE(dataStat("d/none", &st));

  struct Within {
    const char* outer;
    const char* inner;
    bool within;
  };
  const Within within_cases[] = {
      {"/a/shaders", "/a/shaders/x.glsl", true}, {"/a/shaders/", "/a/shaders/x.glsl", true},
      {"/a/shaders", "/a/shaders", true},        {"/a/shaders", "/a/shadersx/y.glsl", false},
      {"/a/shaders", "/a/other/x.glsl", false},  {"/a/shaders", "/a", false},
  };
  for (const auto& c : within_cases) {
    EXPECT_EQ(dataPathWithin(c.outer, c.inner), c.within) << c.outer << " / " << c.inner;
  }

  EXPECT_EQ(dataGetFileName("a/b/c.png"), "c.png");
  EXPECT_EQ(dataGetFileName("c.png"), "c.png");
  EXPECT_EQ(dataMakeRelative(dir_.str() + "/assets/d/f.txt"), "d/f.txt");
  EXPECT_EQ(dataMakeRelative(dir_.str() + "/assets/d/../d/f.txt"), "d/f.txt");
}

// Paths that project data names: only what stays inside the asset folder, by
// name and with links followed, comes back (folded); everything else is refused.
TEST_F(DataTest, ConfinedPathsStayInsideTheAssetFolder) {
  namespace fs = std::filesystem;
  testenv::write_text_file(dir_.path() / "assets/d/f.txt", "inside");
  testenv::write_text_file(dir_.path() / "outside/secret.png", "outside");
  fs::create_directory_symlink("../outside", dir_.path() / "assets/link_out");
  fs::create_symlink("../outside/secret.png", dir_.path() / "assets/file_out.png");
  fs::create_directory_symlink("d", dir_.path() / "assets/link_in");
  fs::create_directory_symlink(".", dir_.path() / "assets/self");
  const std::string outside = (dir_.path() / "outside/secret.png").string();
  std::string climb;
  for (int i = 0; i < 12; ++i) climb += "../";
  climb += outside.substr(1);

  const struct {
    std::string path;
    std::optional<std::string> confined;
  } cases[] = {
      {"d/f.txt", "d/f.txt"},
      {"d/not_there_yet.txt", "d/not_there_yet.txt"},
      {"./d//f.txt", "d/f.txt"},
      {"d/../d/f.txt", "d/f.txt"},
      {"shaders/../shaders/custom/raymarch/mine.fsh", "shaders/custom/raymarch/mine.fsh"},
      {"link_in/f.txt", "link_in/f.txt"},
      // Paths that name nothing, judged by their folders (once per folder within
      // a load): two in a folder that leads out, below a file, deeper down.
      {"link_out/not_there.png", std::nullopt},
      {"link_out/nor_this.png", std::nullopt},
      {"link_out/gone/deeper.png", std::nullopt},
      {"file_out.png/below.png", std::nullopt},
      {"link_in/not_there.txt", "link_in/not_there.txt"},
      {"d/gone/deeper/x.txt", "d/gone/deeper/x.txt"},
      {"d/f.txt/below.txt", "d/f.txt/below.txt"},
      {"not_there.txt", "not_there.txt"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"d/..", std::nullopt},
      {"self", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {outside, std::nullopt},
      {"../outside/secret.png", std::nullopt},
      {"d/../../outside/secret.png", std::nullopt},
      {climb, std::nullopt},
      {"link_out/secret.png", std::nullopt},
      {"file_out.png", std::nullopt},
      {"C:/secret.png", std::nullopt},
      {"d\\..\\..\\outside\\secret.png", std::nullopt},
      {std::string("d/f.txt\0.png", 12), std::nullopt},
  };
  // As strict within a load, which resolves the asset folder once for all its
  // paths.
  for (const bool in_load : {false, true}) {
    SCOPED_TRACE(in_load ? "within a load" : "alone");
    std::optional<DataLoadScope> load;
    if (in_load) load.emplace();
    for (const auto& c : cases) {
      EXPECT_EQ(dataConfinedPath(c.path), c.confined) << c.path;
    }
  }

  // The same check against a folder of the asset folder.
  EXPECT_TRUE(dataResolvesInside("d/f.txt", "d"));
  EXPECT_FALSE(dataResolvesInside("d", "d"));
  EXPECT_FALSE(dataResolvesInside("dd/f.txt", "d"));
}

// The writers ask of a folder what the reads ask of a file: each folder a write
// goes into lies inside the asset folder with links followed. A refused folder
// is said with its reason and nothing is made, renamed or written outside; the
// folders a write may make are made only inside.
TEST_F(DataTest, WritesGoOnlyIntoFoldersInsideTheAssetFolder) {
  namespace fs = std::filesystem;
  const fs::path assets = dir_.path() / "assets";
  const fs::path outside = dir_.path() / "outside";
  testenv::write_text_file(outside / "secret.txt", "outside");
  testenv::write_text_file(assets / "d/f.txt", "inside");
  testenv::write_text_file(assets / "file.txt", "a file");
  fs::create_directory_symlink("../outside", assets / "link_out");
  fs::create_directory_symlink("d", assets / "link_in");
  fs::create_directory_symlink("../../outside", assets / "d/deeper_out");
  fs::create_directory_symlink("../nothing", assets / "dangling");
  fs::create_symlink("../outside/secret.txt", assets / "file_out");
  const std::string leads_out = "leads out of the asset folder, to <" + outside.string() + ">";
  struct Case {
    std::string folder;
    bool make;
    std::string written_at;  // where the written file lands, below the asset folder; "" when refused
    std::string reason;      // what the refusal says
  };
  const std::vector<Case> cases = {
      {"d", false, "d", ""},
      {"", false, "", ""},
      {"./d/../d", false, "d", ""},
      {"link_in", false, "d", ""},
      {"new/sub", true, "new/sub", ""},
      {"not_made/sub", false, "", "cannot be opened"},
      {"link_out", true, "", "<" + dataGetPath("link_out") + "> is a link that " + leads_out},
      {"link_out/sub", true, "", leads_out},
      {"d/deeper_out", false, "", leads_out},
      {"link_in/deeper_out/made", true, "", leads_out},
      {"file.txt", true, "", "<" + dataGetPath("file.txt") + "> is not a folder"},
      {"file_out", true, "", "is a link to something that is not a folder"},
      {"dangling/sub", true, "", "is a link to nothing"},
      {"../outside", true, "", "inside the asset folder <" + dataBasePath() + ">"},
      {"d/../../outside", true, "", "inside the asset folder <" + dataBasePath() + ">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string why;
    const DataWriteFolder folder = dataOpenWriteFolder(c.folder, c.make, &why);
    EXPECT_EQ(folder.is_open(), !c.written_at.empty() || c.reason.empty()) << why;
    const std::string full = dataGetPath(c.folder.empty() ? "w.txt" : c.folder + "/w.txt");
    const bool written = dataWriteAssetFile(full, "written", nullptr, c.make);
    if (c.reason.empty()) {
      EXPECT_TRUE(written) << log_text();
      EXPECT_EQ(testenv::read_text_file(assets / c.written_at / "w.txt"), "written");
      EXPECT_EQ(why, "");
    } else {
      EXPECT_FALSE(written);
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
      const std::string log = log_text();
      const std::size_t line = log.find("Failed to write <" + full + ">: ");
      ASSERT_NE(line, std::string::npos) << log;
      EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(c.reason), std::string::npos) << log;
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 1) << "nothing made outside";
  EXPECT_EQ(testenv::read_text_file(outside / "secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(dir_.path() / "nothing"));
  EXPECT_FALSE(fs::exists(assets / "not_made"));

  // The path a writer is given, taken relative to the asset folder by name.
  EXPECT_EQ(dataRelativeByName(dataGetPath("projects/p/graph.json")), "projects/p/graph.json");
  EXPECT_EQ(dataRelativeByName(dataGetPath("projects/p/../q/./graph.json")), "projects/q/graph.json");
  EXPECT_EQ(dataRelativeByName(dataGetPath("../outside/secret.txt")), std::nullopt);
  EXPECT_EQ(dataRelativeByName((outside / "secret.txt").string()), std::nullopt);
  EXPECT_EQ(dataRelativeByName(dataGetPath("")), std::nullopt);
  {
    // A relative base path and an absolute path below it.
    const fs::path working = fs::current_path();
    fs::current_path(dir_.path());
    dataSetBasePath("assets");
    EXPECT_EQ(dataRelativeByName((dir_.path() / "assets/projects/p/graph.json").string()), "projects/p/graph.json");
    EXPECT_EQ(dataRelativeByName((dir_.path() / "assetsx/graph.json").string()), std::nullopt);
    fs::current_path(working);
    dataSetBasePath(dir_.str() + "/assets/");
  }

  // A folder swapped for a link that leads out between the check and the write:
  // the write, the rename and the removal stay in the folder that was checked.
  testenv::write_text_file(assets / "p/old.json", "old");
  const DataWriteFolder held = dataOpenWriteFolder("p", false, nullptr);
  ASSERT_TRUE(held.is_open());
  fs::rename(assets / "p", assets / "p_moved");
  fs::create_directory_symlink("../outside", assets / "p");
  std::string why;
  EXPECT_TRUE(held.write_file("graph.json", "new"));
  EXPECT_TRUE(held.rename("old.json", "old.json.refused", &why)) << why;
  EXPECT_TRUE(held.remove_file("old.json.refused", &why)) << why;
  EXPECT_EQ(testenv::read_text_file(assets / "p_moved/graph.json"), "new");
  EXPECT_FALSE(fs::exists(assets / "p_moved/old.json"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 1) << "nothing written through the link";
  // Opened again, the link is what the check finds.
  EXPECT_FALSE(dataOpenWriteFolder("p", true, &why).is_open());
  EXPECT_NE(why.find(leads_out), std::string::npos) << why;

  // A tree removed in a checked folder: the links it holds go as links, and what
  // they lead to stays.
  testenv::write_text_file(assets / "t/tree/a/b/c.txt", "c");
  fs::create_directory_symlink("../../../outside", assets / "t/tree/a/out");
  fs::create_symlink("../../outside/secret.txt", assets / "t/tree/secret_link");
  const DataWriteFolder trees = dataOpenWriteFolder("t", false, nullptr);
  ASSERT_TRUE(trees.holds_folder("tree"));
  EXPECT_TRUE(trees.remove_tree("tree", &why)) << why;
  EXPECT_FALSE(fs::exists(fs::symlink_status(assets / "t/tree")));
  EXPECT_EQ(testenv::read_text_file(outside / "secret.txt"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), {}), 1);
}

// Whatever asks, the data layer's readers open nothing outside the asset folder
// and do not list such a path among the files read.
TEST_F(DataTest, ReadersRefusePathsOutOfTheAssetFolder) {
  namespace fs = std::filesystem;
  testenv::write_text_file(dir_.path() / "assets/d/f.txt", "inside");
  testenv::write_text_file(dir_.path() / "outside/secret.txt", "outside");
  fs::create_directory_symlink("../outside", dir_.path() / "assets/link_out");
  fs::create_symlink("../outside/secret.txt", dir_.path() / "assets/file_out.txt");
  const std::string absolute = (dir_.path() / "outside/secret.txt").string();
  for (const bool in_load : {false, true}) {
    SCOPED_TRACE(in_load ? "within a load" : "alone");
    std::optional<DataLoadScope> load;
    if (in_load) load.emplace();
    for (const std::string& path : {absolute, std::string("../outside/secret.txt"),
                                    std::string("link_out/secret.txt"), std::string("file_out.txt")}) {
      SCOPED_TRACE(path);
      EXPECT_FALSE(dataLoadFile(path));
      EXPECT_EQ(dataFileOpen(path), nullptr);
      EXPECT_EQ(dataFileSize(path), 0u);
      EXPECT_NE(log_text().find("LoadFile: Refused <" + path + ">"), std::string::npos) << log_text();
    }
    auto inside = dataLoadFile("d/f.txt");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->view(), "inside");
  }
  const std::string listed = testenv::read_text_file(dir_.path() / "resources_used.txt");
  EXPECT_NE(listed.find("d/f.txt"), std::string::npos);
  EXPECT_EQ(listed.find("secret"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("file_out"), std::string::npos) << listed;
}

TEST_F(DataTest, ShaderCacheRoot) {
  struct Case {
    std::vector<const char*> args;
    std::string root;
  };
  const std::vector<Case> cases = {
      {{"kestrune"}, dir_.str() + "/assets/"},
      {{"kestrune", "-shader_tmp", "/tmp/x"}, "/tmp/x/TybKestruneShaderCache"},
      {{"kestrune", "-shader_tmp", ""}, dir_.str() + "/assets/"},
      {{"kestrune", "-shader_tmp"}, dir_.str() + "/assets/"},
  };
  for (const auto& c : cases) {
    cmdlineSet(static_cast<int>(c.args.size()), c.args.data());
    process_state_release();  // each case is a new start of the program with its command line
    dataSetBasePath(dir_.str() + "/assets/");
    EXPECT_EQ(getShaderCacheFolder(), c.root);
  }
  cmdlineSet(0, nullptr);
}

TEST_F(DataTest, AssetUseListQuotesEveryPath) {
  resource_used_set_dev_folder("/dev/assets/");
  testenv::write_text_file(dir_.path() / "assets/it's $(rm -rf x).png", "x");
  dataLoadFile("it's $(rm -rf x).png");
  dataLoadFile("missing.png");  // listed too: the list records reads, not successes
  EXPECT_EQ(testenv::read_text_file(dir_.path() / "resources_used.txt"),
            "cp --parents '/dev/assets/it'\\''s $(rm -rf x).png' assets/\n"
            "cp --parents '/dev/assets/missing.png' assets/\n");
  // A new run truncates the list.
  process_state_release();  // the new run
  resource_used_set_dev_folder("/dev/assets/");
  resource_used_log("one.png");
  EXPECT_EQ(testenv::read_text_file(dir_.path() / "resources_used.txt"),
            "cp --parents '/dev/assets/one.png' assets/\n");
  // A load keeps the list open: its lines follow in order, all there when it
  // ends, and the lines after it follow them.
  {
    const DataLoadScope load;
    const DataLoadScope inner;
    for (const char* path : {"a'b.png", "gone/1.obj", "gone/2.obj"}) dataLoadFile(path);
  }
  resource_used_log("after.png");
  EXPECT_EQ(testenv::read_text_file(dir_.path() / "resources_used.txt"),
            "cp --parents '/dev/assets/one.png' assets/\n"
            "cp --parents '/dev/assets/a'\\''b.png' assets/\n"
            "cp --parents '/dev/assets/gone/1.obj' assets/\n"
            "cp --parents '/dev/assets/gone/2.obj' assets/\n"
            "cp --parents '/dev/assets/after.png' assets/\n");
  // A process the program starts for the same run (the compiler process, a new
  // process state of its own) adds to the list and keeps what the program wrote.
  const std::string program_lines = testenv::read_text_file(dir_.path() / "resources_used.txt");
  process_state_release();
  resource_used_set_dev_folder("/dev/assets/");
  resource_used_join_run();
  resource_used_log("shaders/common.glsl");
  EXPECT_EQ(testenv::read_text_file(dir_.path() / "resources_used.txt"),
            program_lines + "cp --parents '/dev/assets/shaders/common.glsl' assets/\n");
  // A name with a line feed stays on one line: printf makes the path, with an
  // "x" after it that keeps a line feed at its end from being dropped.
  process_state_release();
  resource_used_set_dev_folder("/dev/assets/");
  resource_used_log("a\nb%s\\it's\n");
  EXPECT_EQ(testenv::read_text_file(dir_.path() / "resources_used.txt"),
            "f=\"$(printf '/dev/assets/a\\nb%%s\\\\it'\\''s\\nx')\" && cp --parents \"${f%x}\" assets/\n");
}

// The list names the files where the run read them, whatever the asset folder
// given (`-assets`) and however it is spelled: run by sh from another folder, it
// copies those very files, byte for byte, one line a file, whatever their names
// hold. The working folder's own "assets/" holds other files of the same names,
// which a list naming the files there would copy instead.
TEST_F(DataTest, AssetUseListCopiesTheFilesWhereTheyWereRead) {
  namespace fs = std::filesystem;
  if (std::system("command -v sh >/dev/null && cp --parents --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no sh or no GNU cp";
  }
  const std::vector<std::string> names = {
      "plain.png",
      "models/a b/c d.gltf",
      "it's \"quoted\" $(touch injected) `touch injected` ; touch injected.png",
      "-rf",
      "--parents/-x.bin",
      "percent %s %% .png",
      "line\nbreak.png",
      "ends with line feeds\n\n",
      "\nstarts/with one\n/x",
      "namex",
  };
  struct Case {
    const char* label;
    std::string folder;  // the asset folder as it was given, relative to the working folder
    std::string real;    // the folder it leads to, relative to the working folder
  };
  const std::vector<Case> cases = {
      {"a relative folder", "elsewhere/", "elsewhere"},
      {"without its slash, through ./ and ..", "./sub/../elsewhere", "elsewhere"},
      {"absolute", (dir_.path() / "abs").string(), "abs"},
      {"a link to it", "link/", "linked folder"},
      {"a folder whose name holds a backslash and a percent sign", "back\\slash %d\\n/", "back\\slash %d\\n"},
      {"a folder whose name holds a line feed, a quote, a backslash", "else\nwhere 'x' \\ %s/",
       "else\nwhere 'x' \\ %s"},
  };
  fs::create_directories(dir_.path() / "sub");
  fs::create_directories(dir_.path() / "linked folder");
  fs::create_directory_symlink("linked folder", dir_.path() / "link");
  const auto bytes_of = [](const std::string& folder, const std::string& name) {
    return std::string("\0", 1) + folder + "|" + name + "\n\xff";
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    process_state_release();  // a new run
    dataSetBasePath(c.folder);
    for (const std::string& name : names) {
      testenv::write_text_file(dir_.path() / c.real / name, bytes_of(c.real, name));
      testenv::write_text_file(dir_.path() / "assets" / name, "the working folder's own");
      ASSERT_TRUE(dataLoadFile(name)) << name;
    }
    const std::string list = testenv::read_text_file(dir_.path() / "resources_used.txt");
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), static_cast<std::ptrdiff_t>(names.size())) << list;
    const fs::path run = dir_.path() / ("run " + std::to_string(i));
    fs::create_directories(run / "assets");
    const std::string command = "cd " + shell_quote(run.string()) + " && sh " +
                                shell_quote((dir_.path() / "resources_used.txt").string()) + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << list;
    const fs::path read_from = fs::canonical(dir_.path() / c.real);
    std::size_t copied = 0;
    for (const auto& entry : fs::recursive_directory_iterator(run)) copied += entry.is_regular_file();
    EXPECT_EQ(copied, names.size()) << list;
    for (const std::string& name : names) {
      const fs::path copy = run / "assets" / read_from.relative_path() / name;
      ASSERT_TRUE(fs::is_regular_file(copy)) << copy << "\n" << list;
      EXPECT_EQ(testenv::read_text_file(copy), bytes_of(c.real, name)) << copy;
    }
    EXPECT_FALSE(fs::exists(run / "injected"));
  }
}

TEST_F(DataTest, AtomicWriteReplacesOrKeepsTheOldFile) {
  auto path = (dir_.path() / "graph.json").string();
  ASSERT_TRUE(dataWriteFileAtomic(path, "old"));
  ASSERT_TRUE(dataWriteFileAtomic(path, "new"));
  EXPECT_EQ(testenv::read_text_file(path), "new");
  ASSERT_TRUE(dataWriteFileAtomic(path, ""));
  EXPECT_EQ(testenv::read_text_file(path), "");
  ASSERT_TRUE(dataWriteFileAtomic(path, "new"));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);  // graph.json + log

  // A write that fails midway (a full disk) keeps the old file and leaves no temporary.
  dataTestFailWrites(true);
  EXPECT_FALSE(dataWriteFileAtomic(path, "lost"));
  dataTestFailWrites(false);
  EXPECT_EQ(testenv::read_text_file(path), "new");
  EXPECT_NE(log_text().find("Failed to write <" + path + ">: No space left on device"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);

  // A target that cannot be replaced (a non-empty folder) fails the write and keeps it.
  auto folder = (dir_.path() / "taken").string();
  std::filesystem::create_directories(folder + "/inside");
  EXPECT_FALSE(dataWriteFileAtomic(folder, "lost"));
  EXPECT_TRUE(std::filesystem::is_directory(folder + "/inside"));
  EXPECT_NE(log_text().find("Failed to write <" + folder + ">"), std::string::npos);

  EXPECT_FALSE(dataWriteFileAtomic(dir_.str() + "/no/such/folder/f.json", "x"));
}

// A file written in pieces over several calls takes the entry's place only
// when its last piece is written and it is finished: until then the entry
// reads as it was, and a write dropped (its object gone), refused at its
// finish (a full disk) or whose entry cannot be replaced (a folder that holds
// something) leaves the entry as it was, is said, and leaves no temporary
// file behind.
TEST_F(DataTest, APiecedWriteTakesTheEntrysPlaceOnlyWhenFinished) {
  namespace fs = std::filesystem;
  const fs::path folder = dir_.path() / "assets/p";
  enum class End { kFinished, kDropped, kDiskFull, kEntryAFolder };
  const struct {
    const char* what;
    End end;
  } cases[] = {{"finished", End::kFinished},
               {"dropped before its finish", End::kDropped},
               {"a full disk at its finish", End::kDiskFull},
               {"an entry that is a folder holding something", End::kEntryAFolder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    const fs::path entry = folder / "graph.json";
    if (c.end == End::kEntryAFolder) {
      testenv::write_text_file(entry / "inside", "kept");
    } else {
      testenv::write_text_file(entry, "old");
    }
    std::string why;
    const DataWriteFolder opened = dataOpenWriteFolder("p", false, &why);
    ASSERT_TRUE(opened.is_open()) << why;
    {
      DataPiecedWrite write = opened.begin_pieced_write("graph.json", &why);
      ASSERT_TRUE(write.is_open()) << why;
      ASSERT_TRUE(write.append("first piece, ", &why)) << why;
      if (c.end != End::kEntryAFolder) {
        EXPECT_EQ(testenv::read_text_file(entry), "old") << "before its finish";
      }
      ASSERT_TRUE(write.append("second piece", &why)) << why;
      if (c.end == End::kDiskFull) dataTestFailWritesOf({entry.string()});
      if (c.end != End::kDropped) {
        EXPECT_EQ(write.finish(&why), c.end == End::kFinished);
      }
      dataTestFailWritesOf({});
      EXPECT_EQ(write.is_open(), c.end == End::kDropped) << "a write ends at its finish, whatever it gave";
    }
    switch (c.end) {
      case End::kFinished:
        EXPECT_EQ(testenv::read_text_file(entry), "first piece, second piece");
        break;
      case End::kDropped:
        EXPECT_EQ(testenv::read_text_file(entry), "old");
        break;
      case End::kDiskFull:
        EXPECT_EQ(testenv::read_text_file(entry), "old");
        EXPECT_NE(log_text().find("Failed to write <" + entry.string() + ">: No space left on device"),
                  std::string::npos);
        break;
      case End::kEntryAFolder:
        EXPECT_EQ(testenv::read_text_file(entry / "inside"), "kept");
        EXPECT_NE(log_text().find("Failed to write <" + entry.string() + ">"), std::string::npos);
        break;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 1) << "no temporary file is left behind";
  }
}

// A new entry of a folder (a kept copy) takes its name only where nothing has
// it: whatever stands there (a file, a link leading out, a folder) stays as it
// was, the write or the rename says the name was taken and leaves nothing
// behind, and a free name is taken.
TEST_F(DataTest, ANewEntryNeverReplacesWhatHasItsName) {
  namespace fs = std::filesystem;
  const fs::path folder = dir_.path() / "assets/p";
  const fs::path outside = dir_.path() / "outside.txt";
  testenv::write_text_file(outside, "outside");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;  // what stands at the name; nothing when null
  };
  const std::vector<Case> cases = {
      {"a file", [](const fs::path& p) { testenv::write_text_file(p, "there"); }},
      {"a link leading out", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"nothing", nullptr},
  };
  for (const bool moved : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(moved ? "moved onto " : "written onto ") + c.what);
      fs::remove_all(folder);
      testenv::write_text_file(folder / "old.json", "old");
      if (c.make) c.make(folder / "kept");
      const auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
      };
      const std::vector<std::string> listed = listing();
      const DataWriteFolder open = dataOpenWriteFolder("p", false, nullptr);
      ASSERT_TRUE(open.is_open());
      std::string why;
      bool taken = true;
      const bool done =
          moved ? open.rename_new("old.json", "kept", &why, &taken) : open.write_new_file("kept", "new", &why, &taken);
      if (!c.make) {
        EXPECT_TRUE(done) << why;
        EXPECT_FALSE(taken);
        EXPECT_EQ(testenv::read_text_file(folder / "kept"), moved ? "old" : "new");
        EXPECT_EQ(fs::exists(folder / "old.json"), !moved);
        continue;
      }
      EXPECT_FALSE(done);
      EXPECT_TRUE(taken) << why;
      EXPECT_EQ(listing(), listed) << "nothing replaced, moved or left behind";
      EXPECT_EQ(testenv::read_text_file(folder / "old.json"), "old");
      EXPECT_EQ(testenv::read_text_file(outside), "outside");
      if (fs::is_symlink(folder / "kept")) {
        EXPECT_EQ(fs::read_symlink(folder / "kept"), outside);
      } else if (fs::is_directory(folder / "kept")) {
        EXPECT_TRUE(fs::is_directory(folder / "kept/inside"));
      } else {
        EXPECT_EQ(testenv::read_text_file(folder / "kept"), "there");
      }
    }
  }
}

// A file read under a limit of its own (a shader file a project names) is
// refused past it on its opened file, unread, with its size and the limit in the
// reason the caller gets and in the log; one at the limit is read, and a missing
// one gives no reason.
TEST_F(DataTest, AFileReadUnderItsOwnLimitIsRefusedPastItUnread) {
  namespace fs = std::filesystem;
  const fs::path assets = dir_.path() / "assets";
  fs::create_directories(assets / "s");
  constexpr uint64_t kLimit = 1000;
  testenv::write_text_file(assets / "s/at.fsh", std::string(kLimit, 'a'));
  testenv::write_text_file(assets / "s/past.fsh", "");
  fs::resize_file(assets / "s/past.fsh", uint64_t{1} << 30);  // sparse: no disk taken
  std::string refusal = "not cleared";
  std::optional<FileData> at = dataLoadFileLimited("s/at.fsh", kLimit, &refusal);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->size(), kLimit);
  EXPECT_EQ(refusal, "");
  const testenv::PeakMemory peak;
  EXPECT_FALSE(dataLoadFileLimited("s/past.fsh", kLimit, &refusal));
  EXPECT_EQ(refusal, "1073741824 bytes, more than the 1000 a file of its kind may hold");
  EXPECT_NE(log_text().find("LoadFile: Refused <s/past.fsh>: " + refusal), std::string::npos) << log_text();
  if (testenv::PeakMemory::available()) {
    EXPECT_LT(peak.rise_mb(), 64u) << "the file was read";
  }
  EXPECT_FALSE(dataLoadFileLimited("s/missing.fsh", kLimit, &refusal));
  EXPECT_EQ(refusal, "");
}

// A file the asset folder names is read only when it is a regular file inside the
// folder: a named pipe, a directory or a socket is refused with its reason at
// once (a pipe used to hold the read until a writer came), by every reader; a
// project file past its size limit is refused unread, one at the limit is read.
TEST_F(DataTest, ReadersTakeOnlyRegularFilesAndProjectFilesWithinTheirLimit) {
  namespace fs = std::filesystem;
  const fs::path assets = dir_.path() / "assets";
  fs::create_directories(assets / "p");
  ASSERT_TRUE(testenv::make_fifo(assets / "p/pipe.png"));
  fs::create_directories(assets / "p/folder.obj");
  testenv::write_text_file(assets / "p/at_limit.json", "");
  fs::resize_file(assets / "p/at_limit.json", kProjectFileMaxBytes);
  testenv::write_text_file(assets / "p/past_limit.json", "");
  fs::resize_file(assets / "p/past_limit.json", kProjectFileMaxBytes + 1);  // sparse: no disk taken
  struct Case {
    const char* path;
    std::string reason;  // empty: read
    bool project_only;   // the reason holds for project files only
  };
  const std::vector<Case> cases = {
      {"p/pipe.png", "a named pipe, not a regular file", false},
      {"p/folder.obj", "a directory, not a regular file", false},
      {"p/past_limit.json", testenv::project_file_past_limit_reason(), true},
      {"p/at_limit.json", "", false},
  };
  const std::vector<fs::path> pipes = {assets / "p/pipe.png"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string refusal = std::string("LoadFile: Refused <") + c.path + ">: " + c.reason;
    std::optional<FileData> named, project;
    DataFile* streamed = nullptr;
    DataReadResult result = DataReadResult::kRead;
    EXPECT_TRUE(testenv::returns_within(
        testenv::kReturnsWithinSeconds,
        [&] {
          named = dataLoadFile(c.path);
          streamed = dataFileOpen(c.path);
          project = dataLoadProjectFile(c.path, &result);
        },
        pipes))
        << "a read waited on the file";
    const bool refused = !c.reason.empty();
    EXPECT_EQ(named.has_value(), !refused || c.project_only);
    EXPECT_EQ(streamed != nullptr, !refused || c.project_only);
    dataFileClose(streamed);
    EXPECT_EQ(project.has_value(), !refused);
    EXPECT_EQ(result, refused ? DataReadResult::kRefused : DataReadResult::kRead);
    if (refused) {
      EXPECT_EQ(testenv::count_of(log_text(), refusal), c.project_only ? 1u : 3u) << log_text();
    } else {
      ASSERT_TRUE(project);
      EXPECT_EQ(project->size(), kProjectFileMaxBytes);
    }
  }
  EXPECT_EQ(dataFileSize("p/pipe.png"), 0u);
  EXPECT_FALSE(dataLoadFileRaw((assets / "p/pipe.png").string()));
  DataReadResult result = DataReadResult::kRead;
  EXPECT_FALSE(dataLoadProjectFile("p/none.json", &result));
  EXPECT_EQ(result, DataReadResult::kMissing);
}

// The temporary file of an atomic write is made new: whatever already has its
// name (a link planted there, leading out of the folder) is never opened, and
// the file it leads to stays as it was. The name is no longer one a planter can
// tell in advance (it was "<file>.tmp.<pid>.<serial>").
TEST_F(DataTest, AnAtomicWriteNeverWritesThroughALinkAtItsTemporaryName) {
  namespace fs = std::filesystem;
  const fs::path target = dir_.path() / "assets/p/graph.json";
  const fs::path outside = dir_.path() / "outside/secret.txt";
  testenv::write_text_file(target, "old");
  testenv::write_text_file(outside, "secret");
  for (int serial = 0; serial < 16; ++serial) {
    fs::path name = target;
    name += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial);
    fs::create_symlink(outside, name);
  }
  ASSERT_TRUE(dataWriteFileAtomic(target.string(), "new"));
  EXPECT_EQ(testenv::read_text_file(outside), "secret");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(testenv::read_text_file(target), "new");

  // With the name forced, a link planted at it fails the write: neither the file
  // outside nor the target changes, and the link stays a link.
  const fs::path planted = dir_.path() / "assets/p/graph.json.planted";
  fs::create_symlink(outside, planted);
  dataTestTempSuffix(".planted");
  EXPECT_FALSE(dataWriteFileAtomic(target.string(), "through the link"));
  dataTestTempSuffix("");
  EXPECT_EQ(testenv::read_text_file(outside), "secret");
  EXPECT_EQ(testenv::read_text_file(target), "new");
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_NE(log_text().find("Failed to write <" + target.string() + ">: File exists"), std::string::npos) << log_text();
}

}  // namespace
