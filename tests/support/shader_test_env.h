// Fixture shared by the shader pipeline suites: a temporary working directory
// with an asset folder "assets/" (shader cache inside it), the log, the event
// log and every shader-pipeline singleton reset around each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "system/asset_use.h"
#include "engine/shaders/program.h"
#include "support/test_env.h"
#include "system/data.h"
#include "system/log.h"
#include "system/event_log.h"

class ShaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::make_unique<testenv::ScopedCwd>(dir_.path());
    log_test_reset();
    log_set_console_echo(false);
    resource_used_test_reset();
    dataTestReset();
    dataSetBasePath(dir_.str() + "/assets/");
    shader_pipeline_test_reset();
    event_log_test_reset();
  }
  void TearDown() override {
    shader_pipeline_test_reset();
    event_log_test_reset();
    dataTestReset();
    resource_used_test_reset();
    log_test_reset();
    log_set_console_echo(true);
    cwd_.reset();
  }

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
  std::string log_text() const { return testenv::read_text_file(dir_.path() / "app_log.txt"); }
  std::string event_log_text() const { return event_log_buffer().text; }

  testenv::TempDir dir_;
  int edits_ = 0;
  std::unique_ptr<testenv::ScopedCwd> cwd_;
};
