// The shell modules keep what they remember in the process state: the release
// (the end of the program, every fixture's reset) puts each back to its start,
// with no reset of its own to call.
#include <gtest/gtest.h>

#include "shell/frame_driver.h"
#include "shell/main_loop.h"
#include "shell/window_shell.h"
#include "support/process_state_cases.h"
#include "system/process_state.h"

namespace {

void no_ui_frame() {}
FrameResult no_frame() { return {}; }
void no_mouse(int, int, int, int) {}

TEST(ShellProcessState, EveryModuleIsBackAtItsStartAfterTheRelease) {
  const ProcessStateCase cases[] = {
      {"frame driver options", [] { frame_driver_set_options(FrameDriverOptions{true}); },
       [] { return !frame_driver_options().record; }},
      {"frame driver frame size",
       [] {
         frame_driver_set_frame_size(FrameSize{64, 32});
       },
       [] { return frame_driver_frame_size().width == 1920 && frame_driver_frame_size().height == 1080; }},
      {"frame driver polling", [] { frame_driver_set_poll_enabled(false); },
       [] { return frame_driver_poll_enabled(); }},
      {"main loop UI frame", [] { eglutUiFrameFunc(no_ui_frame); }, [] { return eglut_ui_frame_func() == nullptr; }},
      {"main loop quit request", [] { eglutQuit(); }, [] { return !eglut_quit_requested(); }},
      {"window callbacks",
       [] {
         eglutDisplayFunc(no_frame);
         eglutMouseFunc(no_mouse);
       },
       [] { return eglut_display() == nullptr && eglut_mouse() == nullptr; }},
      {"window input",
       [] {
         eglut_input().drag_mode = 2;
         eglut_input().last_x = 5.0f;
       },
       [] { return eglut_input().drag_mode == 0 && eglut_input().last_x == 0.0f; }},
  };
  process_state_release();
  ASSERT_NO_FATAL_FAILURE(process_state_cases_change(cases));
  process_state_release();
  process_state_cases_expect_at_start(cases);
}

}  // namespace
