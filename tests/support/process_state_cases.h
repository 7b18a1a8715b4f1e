// A table of modules that keep state in the process state, each with what a run
// leaves behind and how to tell it is at its start; a test walks the table around
// a release of the process state:
//
//   process_state_release();
//   ASSERT_NO_FATAL_FAILURE(process_state_cases_change(cases));
//   process_state_release();
//   process_state_cases_expect_at_start(cases);
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <span>

struct ProcessStateCase {
  const char* module;
  std::function<void()> change;  // what a run leaves behind
  std::function<bool()> at_start;
};

// Each module is at its start, and its change moves it off the start (so the check
// that follows the release can fail).
inline void process_state_cases_change(std::span<const ProcessStateCase> cases) {
  for (const ProcessStateCase& c : cases) {
    SCOPED_TRACE(c.module);
    ASSERT_TRUE(c.at_start()) << "at the start";
    c.change();
    ASSERT_FALSE(c.at_start()) << "changed";
  }
}

// Each module is back at its start.
inline void process_state_cases_expect_at_start(std::span<const ProcessStateCase> cases) {
  for (const ProcessStateCase& c : cases) {
    SCOPED_TRACE(c.module);
    EXPECT_TRUE(c.at_start());
  }
}
