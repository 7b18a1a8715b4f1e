#include "support/thread_time.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace testenv {

namespace {

// The running test as Suite.Case; "-" outside a test.
std::string current_test_name() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return test ? std::string(test->test_suite_name()) + "." + test->name() : std::string("-");
}

// A number as printf's `format` writes it: as the report lines show it, not to
// the last digit as a stream would.
std::string figure(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// ctest gives the entries that lack the label "bounded" their name in
// KESTRUNE_TEST_NOT_BOUNDED (tests/CMakeLists.txt). A test of such an entry
// that times a row fails once, naming the entry, and not at every frame it times.
void check_entry_is_labelled_bounded() {
  const char* entry = std::getenv("KESTRUNE_TEST_NOT_BOUNDED");
  if (!entry || !*entry || !::testing::UnitTest::GetInstance()->current_test_info()) return;
  static std::string reported;  // the last test told, by its full name
  const std::string name = current_test_name();
  if (name == reported) return;
  reported = name;
  ADD_FAILURE() << name << " bounds the time a row costs, but its ctest entry " << entry
                << " lacks the label \"bounded\": name the suite in KESTRUNE_BOUNDED_SUITES in "
                   "tests/CMakeLists.txt, so that scripts/bounded_tests.sh runs it";
}

// The scale as its text gives it; a text that is no positive number ends the
// program (see timeout_scale).
double parse_scale(const char* text) {
  if (!text || !*text) return 1.0;
  const std::string_view view(text);
  double scale = 0.0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), scale);
  if (error != std::errc() || end != view.data() + view.size() || !std::isfinite(scale) || scale <= 0.0) {
    std::fprintf(stderr,
                 "KESTRUNE_TEST_TIMEOUT_SCALE is '%s', not a positive number (a whole number or a fraction such as "
                 "0.25)\n",
                 text);
    std::exit(2);
  }
  return scale;
}

}  // namespace

double thread_cpu_seconds() {
  check_entry_is_labelled_bounded();
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double timeout_scale() { return parse_scale(std::getenv("KESTRUNE_TEST_TIMEOUT_SCALE")); }

double scaled_bound_seconds(double seconds) { return seconds * timeout_scale(); }

double stretched_wait_seconds(double seconds) { return seconds * std::max(1.0, timeout_scale()); }

std::chrono::milliseconds stretched_wait(std::chrono::milliseconds limit) {
  const double scale = std::max(1.0, timeout_scale());
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(static_cast<double>(limit.count()) * scale)));
}

::testing::AssertionResult cost_within(double seconds, double bound, std::string_view what) {
  check_entry_is_labelled_bounded();
  const double scaled = scaled_bound_seconds(bound);
  const std::string name = current_test_name();
  const int share = static_cast<int>(std::lround(100.0 * seconds / bound));
  std::printf("[ BOUNDED  ] %s: %.*s: %.3f s of %g s (%d %% of its bound of %g s)\n", name.c_str(),
              static_cast<int>(what.size()), what.data(), seconds, scaled, share, bound);
  std::fflush(stdout);
  if (seconds < scaled) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << ": " << figure("%.3f", seconds) << " s, past its bound of "
                                       << figure("%g", scaled) << " s (" << figure("%g", bound) << " s times the scale "
                                       << figure("%g", timeout_scale()) << ")";
}

::testing::AssertionResult ends_within_limit(double seconds, double limit, double allowance, std::string_view what) {
  check_entry_is_labelled_bounded();
  const double allowed = stretched_wait_seconds(allowance);
  const std::string name = current_test_name();
  std::printf("[ LIMITED  ] %s: %.*s: %.3f s, %.3f s past its limit of %g s (allowed %g s past it)\n", name.c_str(),
              static_cast<int>(what.size()), what.data(), seconds, seconds - limit, limit, allowed);
  std::fflush(stdout);
  if (seconds < limit + allowed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << ": " << figure("%.3f", seconds) << " s, "
                                       << figure("%.3f", seconds - limit) << " s past its limit of "
                                       << figure("%g", limit) << " s, which allows " << figure("%g", allowed) << " s";
}

}  // namespace testenv
