// Log capture for the image tests: the log is reopened in a private working
// directory with console echo off, so a test can read exactly what it logged.
#pragma once

#include <string>

#include "support/test_env.h"
#include "system/data.h"
#include "system/log.h"

namespace imagetest {

class LogCapture {
 public:
  LogCapture() : cwd_(dir_.path()) {
    log_test_reset();
    log_set_console_echo(false);
  }
  ~LogCapture() {
    log_test_reset();
    log_set_console_echo(true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since construction or the last clear().
  std::string text() const { return testenv::read_text_file(dir_.path() / "app_log.txt"); }
  bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }
  // Forgets what was logged; the next message starts a new log file.
  void clear() {
    log_test_reset();
    std::error_code ec;
    std::filesystem::remove(dir_.path() / "app_log.txt", ec);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testenv::TempDir dir_;
  testenv::ScopedCwd cwd_;
};

// Points the asset base path at a fresh folder for the lifetime of the object.
class AssetDir {
 public:
  AssetDir() { dataSetBasePath(dir_.str() + "/"); }
  ~AssetDir() { dataTestReset(); }
  AssetDir(const AssetDir&) = delete;
  AssetDir& operator=(const AssetDir&) = delete;

  void write(const std::string& relative, const std::string& bytes) const {
    testenv::write_text_file(dir_.path() / relative, bytes);
  }

 private:
  testenv::TempDir dir_;
};

}  // namespace imagetest
