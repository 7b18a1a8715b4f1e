// Helpers shared by the test suites: temporary folders, text files, log capture,
// where the source and build trees are.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/thread_time.h"

namespace testenv {

// The source tree and the build tree the test programs were built from, and the
// programs of the build the tests run. Only test_env.cpp is compiled with these
// paths, so every other test object is the same in any checkout (and shared
// through the compiler cache).
const std::filesystem::path& source_dir();
const std::filesystem::path& binary_dir();
std::filesystem::path program_file();         // the program (kestrune)
std::filesystem::path gen_production_file();  // the production generator (tools/gen_production)

// A fresh, empty folder under the system temp directory; removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();

 private:
  std::filesystem::path previous_;
};

std::string read_text_file(const std::filesystem::path& path);
void write_text_file(const std::filesystem::path& path, const std::string& text);

// How often `what` occurs in `text`, counting occurrences that do not overlap.
std::size_t count_of(const std::string& text, const std::string& what);

// Makes a named pipe (FIFO) at `path`; false when it cannot.
bool make_fifo(const std::filesystem::path& path);
// Runs `call` on a thread of its own and waits up to `seconds` for it to return.
// A call still running then is taken to wait on one of the named pipes `pipes`
// (the fault a test looks for): each is opened for writing and closed again until
// the call returns, which ends a read waiting on it, so the test goes on. True
// when the call returned in time.
bool returns_within(double seconds, const std::function<void()>& call, const std::vector<std::filesystem::path>& pipes);
// The wait to give such a call: a read waiting on a pipe waits for ever, and the
// load of a project file just under the size limit (48 MB parsed) takes seconds
// on a loaded machine; stretched for a build with the sanitizers, which runs
// such a load several times slower.
inline const double kReturnsWithinSeconds = stretched_wait_seconds(30.0);
// The bound on the processor time of a load of a large project file, on the
// calling thread (cost_within scales it): a load that costs the product of two
// of the file's sizes takes minutes.
inline constexpr double kLoadBoundSeconds = 30.0;

// The log reopened in a working folder (a fresh temporary one, or the one given)
// for the lifetime of the object, with console echo off, so a test reads exactly
// what it logged. On destruction the log is closed, the echo setting and the
// previous working directory come back.
class LogCapture {
 public:
  LogCapture();
  explicit LogCapture(const std::filesystem::path& folder);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since construction or the last clear() ("" before the first
  // message).
  std::string text() const;
  bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }
  std::size_t count(const std::string& piece) const { return count_of(text(), piece); }
  // Forgets what was logged; the next message starts a new log file.
  void clear();
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::unique_ptr<TempDir> own_;  // null when the folder was given
  std::filesystem::path dir_;
  ScopedCwd cwd_;
  bool echo_before_;
};

// Fixture of suites that run in a temporary working folder (dir_) with the log
// captured there (log_text()). The folder and the capture live as long as the
// fixture object, so a derived SetUp runs inside the folder and a derived
// TearDown still logs into it.
class LogFolderTest : public ::testing::Test {
 protected:
  std::string log_text() const { return log_.text(); }

  TempDir dir_;
  LogCapture log_{dir_.path()};
};

}  // namespace testenv
