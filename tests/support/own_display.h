// A display of the test process's own, for the suites whose windows take input
// in the process itself: an X server of its own (x11session::OwnXServer) named
// in DISPLAY while it lives, DISPLAY as it was afterwards. On a display shared
// with other test processes a window that one of them opens takes the keyboard
// focus (a new window is focused as it is shown), and the UI library reads the
// pointer and the keys of the focused window only, so input sent between two
// frames went astray now and then.
//
// Started once per test process in a suite's SetUpTestSuite (the window shell
// reads DISPLAY each time it opens a window) and ended in its TearDownTestSuite,
// after the suite's last window closed.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "support/x11_session.h"

namespace testenv {

class OwnDisplay {
 public:
  OwnDisplay() {
    if (const char* before = std::getenv("DISPLAY")) before_ = before;
    if (!x11session::on_path("Xvfb")) return;
    server_ = std::make_unique<x11session::OwnXServer>();
    if (!server_->display().empty()) ::setenv("DISPLAY", server_->display().c_str(), 1);
  }
  ~OwnDisplay() {
    if (before_) {
      ::setenv("DISPLAY", before_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  // Xvfb is installed (scripts/setup.sh installs it); a suite skips without it.
  bool installed() const { return server_ != nullptr; }
  // ":N", or empty when the server did not start.
  std::string display() const { return server_ ? server_->display() : std::string(); }

 private:
  std::optional<std::string> before_;
  std::unique_ptr<x11session::OwnXServer> server_;
};

}  // namespace testenv
