#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer into build-fuzz/, then runs each one for a bounded
# time on its seed corpus and dictionary. Fails when any target crashes, leaks,
# exceeds the time per input or the memory limit; the input that did it is kept
# as build-fuzz/artifacts/<target>-crash-... (or -leak-, -timeout-, -oom-), and
# replays with: build-fuzz/fuzz/fuzz_<target> <that file>.
#
# KESTRUNE_FUZZ_SECONDS  seconds per target (default 30)
# KESTRUNE_FUZZ_TARGETS  space-separated targets to run (default: all)
# KESTRUNE_FUZZ_WORKERS  fuzzing processes per target (default 1; more runs the
#                        target with -jobs and -workers of that many, each job
#                        for KESTRUNE_FUZZ_SECONDS, its log kept as
#                        build-fuzz/logs/<target>/fuzz-<job>.log)
# KESTRUNE_JOBS          targets run side by side, and build jobs (default: every core)
#
# Every path handed to the targets is absolute, so they run from any folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

seconds="${KESTRUNE_FUZZ_SECONDS:-30}"
jobs="${KESTRUNE_JOBS:-$(nproc)}"
workers="${KESTRUNE_FUZZ_WORKERS:-1}"
all_targets=(preprocess shader_bounds png hdr graph resources variables sequencer gltf obj)
read -r -a targets <<<"${KESTRUNE_FUZZ_TARGETS:-${all_targets[*]}}"

dict_of() {
  case "$1" in
    graph | resources | variables | sequencer) echo json ;;
    *) echo "$1" ;;
  esac
}

cc="$(command -v clang || command -v clang-14 || true)"
cxx="$(command -v clang++ || command -v clang++-14 || true)"
if [ -z "$cc" ] || [ -z "$cxx" ]; then
  echo "fuzz: clang is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi

out="$here/build-fuzz"
# -O1 (the sanitizers' usual level) compiles the instrumented libraries quicker
# than -O2; the line tables stay, so a finding's stack names file and line.
CC="$cc" CXX="$cxx" cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" \
  -DKESTRUNE_BUILD_FUZZERS=ON -DKESTRUNE_BUILD_TESTS=OFF -DKESTRUNE_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$out" -j "$jobs" --target kestrune_fuzzers

mkdir -p "$out/artifacts" "$out/logs" "$out/tmp"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TMPDIR="$out/tmp"  # the targets' asset folders

run_target() {
  local target="$1"
  local corpus="$out/corpus/$target"
  local parallel=()
  mkdir -p "$corpus" "$out/logs/$target"
  if [ "$workers" -gt 1 ]; then
    parallel=(-jobs="$workers" -workers="$workers")
  fi
  # New inputs go to the first folder (the build's); the seeds stay as they are.
  # libFuzzer writes the per-job logs into the working folder: the target's own
  # log folder.
  (cd "$out/logs/$target" && "$out/fuzz/fuzz_$target" "${parallel[@]}" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -dict="$here/fuzz/dict/$(dict_of "$target").dict" \
    -artifact_prefix="$out/artifacts/$target-" -print_final_stats=1 \
    "$corpus" "$here/fuzz/corpus/$target") >"$out/logs/$target.log" 2>&1
}

echo "fuzz: ${targets[*]}, ${seconds} s each, ${jobs} at a time"
declare -A pids=()
failed=()
finish() {
  local target="$1"
  if wait "${pids[$target]}"; then
    echo "fuzz: $target ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$target.log" | grep -o '[0-9]*$' || echo '?') inputs)"
  else
    echo "fuzz: $target FAILED; the end of build-fuzz/logs/$target.log:" >&2
    tail -n 60 "$out/logs/$target.log" >&2
    for job_log in "$out/logs/$target"/fuzz-*.log; do
      if [ -e "$job_log" ] && grep -q "ERROR: libFuzzer\|ERROR: AddressSanitizer\|runtime error" "$job_log"; then
        echo "fuzz: the end of ${job_log#"$here/"}:" >&2
        tail -n 60 "$job_log" >&2
      fi
    done
    failed+=("$target")
  fi
  unset "pids[$target]"
}
running=()
for target in "${targets[@]}"; do
  if [ ! -d "fuzz/corpus/$target" ]; then
    echo "fuzz: no target <$target>" >&2
    exit 1
  fi
  run_target "$target" &
  pids[$target]=$!
  running+=("$target")
  if [ ${#running[@]} -ge "$jobs" ]; then
    finish "${running[0]}"
    running=("${running[@]:1}")
  fi
done
for target in "${running[@]}"; do
  finish "$target"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds} s without a finding"
