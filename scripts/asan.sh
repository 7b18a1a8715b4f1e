#!/usr/bin/env bash
# Builds the program with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan/ and runs it to each of its ends (the player's own end of a
# recording, an interrupt of the player and of the editor, the editor's window
# closed) through the shell's end-to-end tests, under Xvfb on the software
# driver. Any sanitizer report makes the program's exit status non-zero and fails
# the test; the report is in the test's output. Leaks inside the system's own
# libraries (driver, loader, X) are suppressed by library name
# (tests/sanitizers/lsan.supp). Needs the normal build (build/tests/test_shell).
#
# KESTRUNE_JOBS  build jobs (default: every core)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="${KESTRUNE_JOBS:-$(nproc)}"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=ON \
  -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j "$jobs" --target kestrune
[ -x build/tests/test_shell ] || KESTRUNE_TARGETS=test_shell bash scripts/build.sh

export KESTRUNE_SOFTWARE_GPU="${KESTRUNE_SOFTWARE_GPU:-1}"
source scripts/gpu_env.sh
export KESTRUNE_PROGRAM_UNDER_TEST="$here/build-asan/kestrune"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:exitcode=23${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$here/tests/sanitizers/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# The test program itself is not instrumented; only the program it runs is.
xvfb-run -a -s "-screen 0 1920x1080x24" build/tests/test_shell --gtest_filter='Runs/ProgramEnd.*'
