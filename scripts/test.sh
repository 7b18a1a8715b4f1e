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
xvfb-run -a -s "$xvfb_options" ctest --output-on-failure -j "$jobs"
cd "$here"
if [ "${KESTRUNE_SKIP_FUZZ:-0}" != 1 ]; then
  KESTRUNE_FUZZ_SECONDS="${KESTRUNE_FUZZ_SECONDS:-10}" bash scripts/fuzz.sh
fi
