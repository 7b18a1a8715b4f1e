#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "system/asset_use.h"
#include "system/cmdline.h"
#include "system/data.h"
#include "system/log.h"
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

TEST_F(DataTest, MissingFileIsLoggedAndNotFatal) {
  EXPECT_FALSE(dataLoadFile("nope/graph.json"));
  EXPECT_EQ(dataFileOpen("nope/graph.json"), nullptr);
  EXPECT_EQ(dataFileSize("nope/graph.json"), 0u);
  EXPECT_FALSE(dataLoadFileRaw(dir_.str() + "/nope"));
  std::string log = log_text();
  EXPECT_NE(log.find("\"LoadFile: Failed to find a file: nope/graph.json\""), std::string::npos) << log;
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
  for (const auto& c : cases) {
    EXPECT_EQ(dataConfinedPath(c.path), c.confined) << c.path;
  }

  // The same check against a folder of the asset folder.
  EXPECT_TRUE(dataResolvesInside("d/f.txt", "d"));
  EXPECT_FALSE(dataResolvesInside("d", "d"));
  EXPECT_FALSE(dataResolvesInside("dd/f.txt", "d"));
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
  for (const std::string& path : {absolute, std::string("../outside/secret.txt"), std::string("link_out/secret.txt"),
                                  std::string("file_out.txt")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(dataLoadFile(path));
    EXPECT_EQ(dataFileOpen(path), nullptr);
    EXPECT_EQ(dataFileSize(path), 0u);
    EXPECT_NE(log_text().find("LoadFile: Refused <" + path + ">"), std::string::npos) << log_text();
  }
  auto inside = dataLoadFile("d/f.txt");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->view(), "inside");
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

}  // namespace
