#include "system/open_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// PATH set to one folder for the lifetime of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

class OpenFolderTest : public testenv::LogFolderTest {};

// A stand-in "xdg-open" records how many arguments it got and each on a line: a
// folder name full of shell syntax must arrive as one argument, unchanged, and
// nothing in it may run.
TEST_F(OpenFolderTest, TheFolderIsOneArgumentAndNoShellSeesIt) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path record = dir_.path() / "record.txt";
  const fs::path script = bin / "xdg-open";
  testenv::write_text_file(script, "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                                       record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" +
                                       record.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  const fs::path marker = dir_.path() / "pwned";
  const std::string folder = "assets/a b;touch " + marker.string() + "; $(touch " + marker.string() + ")'\"/";
  {
    ScopedPath path(bin.string() + ":/usr/bin:/bin");
    ASSERT_TRUE(open_folder(folder)) << log_text();
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(record) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(record)) << "the stand-in never ran";
  EXPECT_EQ(testenv::read_text_file(record), "1\n" + folder + "\n");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(OpenFolderTest, AMissingProgramIsLoggedNotThrown) {
  const fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty);
  ScopedPath path(empty.string());
  EXPECT_FALSE(open_folder("assets/projects/"));
  EXPECT_NE(log_text().find("Failed to open folder <assets/projects/>"), std::string::npos) << log_text();
}

}  // namespace
