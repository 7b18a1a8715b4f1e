// Fixture shared by the shader pipeline suites: the temporary working folder with
// the log captured in it (testenv::LogFolderTest), an asset folder "assets/" there
// (shader cache inside it), and every process-wide singleton of the test program's
// layers reset around each test (a device the suite made stays; the render size is
// the test size).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "system/asset_use.h"
#include "engine/shaders/program.h"
#include "support/gpu_process_state.h"
#include "support/test_env.h"
#include "system/data.h"
#include "system/log.h"
#include "system/event_log.h"

class ShaderTest : public testenv::LogFolderTest {
 protected:
  void SetUp() override { restart(); }
  // Every module back to its start (a new run of the program), with the asset
  // folder of the test; the files and the log stay.
  void restart() {
    gputest::process_state_reset();
    dataSetBasePath(dir_.str() + "/assets/");
  }
  void TearDown() override { gputest::process_state_reset(); }

  std::filesystem::path asset(const std::string& relative) const { return dir_.path() / "assets" / relative; }
  void write_asset(const std::string& relative, const std::string& text) const {
    testenv::write_text_file(asset(relative), text);
  }
  void write_assets(const std::map<std::string, std::string>& files) const {
    for (const auto& [path, text] : files) {
      write_asset(path, text);
    }
  }
  // Rewrites a file and moves its write time forward, so that the change watch
  // sees a change even when the size stays and the clock has not moved on.
  void edit_asset(const std::string& relative, const std::string& text) {
    std::filesystem::path path = asset(relative);
    std::error_code ec;
    auto before = std::filesystem::last_write_time(path, ec);
    if (ec) {
      before = std::filesystem::file_time_type::clock::now();
    }
    write_asset(relative, text);
    std::filesystem::last_write_time(path, before + std::chrono::seconds(++edits_), ec);
  }
  std::string event_log_text() const { return event_log_buffer().text; }

  int edits_ = 0;
};
