#!/usr/bin/env bash
# Runs every test entry that bounds the time a row costs, or checks one of the
# program's own time limits (the ctest label "bounded"), with the bounds at a
# given scale, the way scripts/test.sh runs the suite (Xvfb, the software driver,
# validation), then lists every row's figure, the dearest share first.
#
#   bash scripts/bounded_tests.sh [SCALE] [ctest arguments...]
#
# SCALE   KESTRUNE_TEST_TIMEOUT_SCALE for the tests (default 0.25): every bound
#         on what a row costs is multiplied by it, so that a run at 0.25 that
#         passes shows each row within a quarter of its bound. The allowances past
#         the program's own limits and ctest's time limits are not narrowed.
# KESTRUNE_JOBS        entries run at once (default 3)
# KESTRUNE_CPUS        cores to run them on, as taskset takes them (e.g. 0,1;
#                      default: any)
# KESTRUNE_BUSY_LOOPS  busy loops started beside the tests on those cores for
#                      the run, a loaded machine (default 0)
#
# Builds nothing: run scripts/build.sh first. The figures are the lines
# "[ BOUNDED  ]" (cost, bound at this scale, share of the bound at scale 1) and
# "[ LIMITED  ]" (time past the program's limit, and the allowance) of the
# entries' output; the whole output stays in build/Testing/Temporary/LastTest.log.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
scale="0.25"
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then
  scale="$1"
  shift
fi
jobs="${KESTRUNE_JOBS:-3}"
cpus="${KESTRUNE_CPUS:-}"
loops="${KESTRUNE_BUSY_LOOPS:-0}"
if [ ! -f build/CTestTestfile.cmake ]; then
  echo "bounded_tests.sh: no build in build/ (run scripts/build.sh first)" >&2
  exit 2
fi

pin=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
fi
busy=()
stop_loops() {
  for pid in "${busy[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
}
trap stop_loops EXIT
for ((i = 0; i < loops; ++i)); do
  "${pin[@]}" bash -c 'while :; do :; done' &
  busy+=("$!")
done

export KESTRUNE_SOFTWARE_GPU=1 KESTRUNE_VALIDATION=1
export KESTRUNE_TEST_TIMEOUT_SCALE="$scale"
source scripts/gpu_env.sh
source scripts/xvfb_options.sh
log="$here/build/Testing/Temporary/LastTest.log"
status=0
(cd build && "${pin[@]}" xvfb-run -a -s "$xvfb_options" ctest -L '^bounded$' -j "$jobs" --output-on-failure "$@") ||
  status=$?

echo
echo "Rows at scale $scale (load average: $(cut -d' ' -f1-3 /proc/loadavg)):"
# The share is the last figure in parentheses of a [ BOUNDED  ] line; the
# [ LIMITED  ] lines follow, as they are not narrowed.
grep -a '^\[ BOUNDED  \]' "$log" | sed -E 's/.*\(([0-9]+) % of its bound.*/\1 &/' | sort -n -r -k1,1 | cut -d' ' -f2- || true
grep -a '^\[ LIMITED  \]' "$log" || true
exit "$status"
