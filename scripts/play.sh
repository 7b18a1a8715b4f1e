#!/usr/bin/env bash
# Sets everything up, builds, and plays the bundled production: full screen on
# a display, or, without one, recorded to frames/frameNNNNNNNN.png under Xvfb on
# the software driver. Extra arguments go to the program.
# KESTRUNE_RECORD_SECONDS limits a headless recording (default 60 s of wall time,
# counted from the first frame written: loading and the prewarm do not count),
# since the software driver renders far below real time; scripts/record.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/setup.sh
# Only what playing needs: the program (its generator tool comes along) and the
# generated built-in assets; the test suites and benchmarks are left for
# scripts/test.sh.
KESTRUNE_TARGETS="kestrune builtin_assets" bash scripts/build.sh
# The bundled asset folder, unless the arguments name another: the program
# refuses "-assets" given twice.
assets=(-assets assets/)
for arg in "$@"; do
  [ "${arg,,}" = "-assets" ] && assets=()
done
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  source scripts/gpu_env.sh
  exec ./build/kestrune "${assets[@]}" "$@"
fi
export KESTRUNE_SOFTWARE_GPU=1
source scripts/gpu_env.sh
echo "play: no display; recording frames to $here/frames/"
exec bash scripts/record.sh ./build/kestrune "${assets[@]}" -record "$@"
