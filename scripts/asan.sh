#!/usr/bin/env bash
# Runs the program and its tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, under Xvfb on the software driver. Leaks inside
# the system's own libraries (driver, loader, X, fonts) are suppressed by
# library name (tests/sanitizers/lsan.supp); any other sanitizer report makes
# the process's exit status non-zero and fails the test, with the report in the
# test's output.
#
#   scripts/asan.sh
#     Builds the program alone into build-asan/ and runs it to each of its ends
#     (the player's own end of a recording, an interrupt of the player and of the
#     editor, the editor's window closed) through the shell's end-to-end tests.
#     The test program is the normal build's (build/tests/test_shell, built when
#     missing) and is not instrumented; only the program it runs is.
#   scripts/asan.sh --suite [ctest arguments...]
#     Builds the program and every test program instrumented into
#     build-asan-suite/ and runs ctest there with the given arguments (default:
#     the whole suite, two at a time), e.g.  --suite -L unit -j2  or
#     --suite -R 'fx_geometry' -j2.  The validation layer stays off unless
#     KESTRUNE_VALIDATION=1 (it is slow under the sanitizers).
#
# KESTRUNE_JOBS     build jobs (default: every core; the instrumented compiles
#                   take much memory, so keep it low on a shared machine)
# KESTRUNE_TARGETS  with --suite: space-separated targets to build instead of
#                   everything (the instrumented build of the whole suite takes
#                   hours on a few cores), e.g.  KESTRUNE_TARGETS=test_engine_graph
#                   scripts/asan.sh --suite -R '^RegistryTest' ; a program not
#                   built shows in ctest as one failing "<program>_NOT_BUILT"
#                   entry, so select the built programs' tests with -R.
# KESTRUNE_TEST_TIMEOUT_SCALE  factor on every test entry's time limit (with
#                   --suite; at least 1), on the tests' time bounds and on their
#                   waits for the program (default 4: the instrumented programs
#                   on the software driver run several times slower than the
#                   normal build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="${KESTRUNE_JOBS:-$(nproc)}"

suite=0
if [ "${1:-}" = "--suite" ]; then
  suite=1
  shift
fi

export KESTRUNE_SOFTWARE_GPU="${KESTRUNE_SOFTWARE_GPU:-1}"
# The tests stretch their time bounds and their waits for the program by the same factor.
export KESTRUNE_TEST_TIMEOUT_SCALE="${KESTRUNE_TEST_TIMEOUT_SCALE:-4}"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=23${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$here/tests/sanitizers/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# Keeps the software driver loaded until the end of the process: the loader unloads
# it when the device goes, and LeakSanitizer could then not name the library of what
# the driver still holds (it reports "<unknown module>", which no suppression can
# match by library name).
keep_driver_loaded() {
  local driver
  driver="$(sed -n 's/.*"library_path": *"\([^"]*\)".*/\1/p' "${VK_ICD_FILENAMES:-/dev/null}" 2>/dev/null | head -n 1)"
  if [ -n "$driver" ] && [ -f "$driver" ]; then
    export LD_PRELOAD="$driver${LD_PRELOAD:+:$LD_PRELOAD}"
    export ASAN_OPTIONS="$ASAN_OPTIONS:verify_asan_link_order=0"
  fi
}

if [ "$suite" = 1 ]; then
  # -O1 and line tables only: the usual level for the sanitizers, and it keeps
  # the compile of the whole suite within reach.
  cmake -S . -B build-asan-suite -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DKESTRUNE_BUILD_TESTS=ON -DKESTRUNE_BUILD_BENCHMARKS=OFF \
    -DKESTRUNE_TEST_TIMEOUT_SCALE="$KESTRUNE_TEST_TIMEOUT_SCALE" >/dev/null
  read -r -a targets <<<"${KESTRUNE_TARGETS:-}"
  if [ ${#targets[@]} -gt 0 ]; then
    cmake --build build-asan-suite -j "$jobs" --target "${targets[@]}"
  else
    cmake --build build-asan-suite -j "$jobs"
  fi
  source scripts/gpu_env.sh
  source scripts/xvfb_options.sh
  keep_driver_loaded
  [ $# -gt 0 ] || set -- -j2
  cd build-asan-suite
  exec xvfb-run -a -s "$xvfb_options" ctest --output-on-failure "$@"
fi

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=ON \
  -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j "$jobs" --target kestrune
[ -x build/tests/test_shell ] || KESTRUNE_TARGETS=test_shell bash scripts/build.sh

source scripts/gpu_env.sh
source scripts/xvfb_options.sh
keep_driver_loaded
export KESTRUNE_PROGRAM_UNDER_TEST="$here/build-asan/kestrune"
xvfb-run -a -s "$xvfb_options" build/tests/test_shell --gtest_filter='Runs/ProgramEnd.*'
