#!/usr/bin/env bash
# Sets everything up, builds, and runs every test under Xvfb on the software
# Vulkan driver with the Khronos validation layer on (a validation error fails
# the test that caused it), then runs every fuzz target for a short time
# (scripts/fuzz.sh; KESTRUNE_FUZZ_SECONDS per target, default 10 here;
# KESTRUNE_SKIP_FUZZ=1 skips it).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
# Everything, whatever the caller's environment says; a compiler warning fails the build.
KESTRUNE_TARGETS="" bash scripts/build.sh -DKESTRUNE_WARNINGS_AS_ERRORS=ON
export KESTRUNE_SOFTWARE_GPU=1 KESTRUNE_VALIDATION=1
source scripts/gpu_env.sh
source scripts/xvfb_options.sh
jobs="${KESTRUNE_JOBS:-$(nproc)}"
cd build
status=0
xvfb-run -a -s "$xvfb_options" ctest --output-on-failure -j "$jobs" || status=$?
if [ "$status" != 0 ]; then
  # The failed checks once more, at the end of the output: a reader that keeps
  # only its head and tail (a CI page) still sees which check failed and why.
  echo "== The failures of the failed tests (from build/Testing/Temporary/LastTest.log):"
  grep -a -E -A8 '^[^ ]+:[0-9]+: Failure$|^\[  FAILED  \] [^ ]+ \(' Testing/Temporary/LastTest.log | head -n 300 || true
  exit "$status"
fi
cd "$here"
if [ "${KESTRUNE_SKIP_FUZZ:-0}" != 1 ]; then
  KESTRUNE_FUZZ_SECONDS="${KESTRUNE_FUZZ_SECONDS:-10}" bash scripts/fuzz.sh
fi
