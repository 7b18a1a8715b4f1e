#!/usr/bin/env bash
# Configures and builds the project into build/ (Release with debug info).
# Arguments go to the configure step (extra cmake options).
# KESTRUNE_TARGETS: space-separated targets to build instead of everything
# (scripts/play.sh builds only the program and its generated assets this way).
# KESTRUNE_JOBS: parallel build jobs (default: every core).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="${KESTRUNE_JOBS:-$(nproc)}"
read -r -a targets <<<"${KESTRUNE_TARGETS:-}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build build -j "$jobs" --target "${targets[@]}"
else
  cmake --build build -j "$jobs"
fi
