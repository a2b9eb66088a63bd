#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for the given number of
# seconds (default 60) on a copy of its seed corpus; any finding fails.
#
#   fuzz/run.sh [seconds] [target ...]     (targets default to all: map, level, ...)
#
# FUZZ_PARALLEL=n runs n targets at once (default 1). FUZZ_BUILD names the
# build directory (default build-fuzz). FUZZ_KEEP=dir keeps each target's grown
# corpus and log there. FUZZ_UBSAN_SUPPRESSIONS names an UndefinedBehaviorSanitizer
# suppressions file (for exploring past a known finding; never in CI). A
# finding's input is copied to findings/ in the build directory. Each target's
# line reports its executions. FUZZ_SEED=n fixes the fuzzer's random seed, so a
# smoke run takes the same mutation path each time.
set -euo pipefail
seconds=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
parallel=${FUZZ_PARALLEL:-1}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DHEWMAP_FUZZ=ON -DHEWMAP_TESTS=OFF \
  -DHEWMAP_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the targets: a program of the project that does not link yet must not stop them.
cmake --build "$build" -j"$(nproc)" --target fuzz_all >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do
    [ -x "$exe" ] && targets+=("$(basename "$exe" | sed 's/^fuzz_//')")
  done
fi

# The work directories stay in the build tree, and go on any exit unless kept.
if [ -n "${FUZZ_KEEP:-}" ]; then
  work=$FUZZ_KEEP
  mkdir -p "$work"
else
  mkdir -p "$build"
  work=$(mktemp -d "$build/work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
findings=$build/findings
ubsan=halt_on_error=1:print_stacktrace=1
[ -n "${FUZZ_UBSAN_SUPPRESSIONS:-}" ] && ubsan=$ubsan:suppressions=$FUZZ_UBSAN_SUPPRESSIONS

# A fatal error frees nothing, in the programs as under the fuzzer, so a target
# whose refused inputs leave whole trees behind (a compile stopped half-way)
# grows without end in one process. Those run in fork mode: short child runs
# that return the memory between them; an out-of-memory, a timeout or a crash
# in a child is still a finding.
fork_targets=" compile "

run_one() {
  local name=$1 exe="$build/fuzz/fuzz_$1" dir="$work/$1" mode=()
  [[ "$fork_targets" == *" $name "* ]] && mode=(-fork=1 -ignore_ooms=0 -ignore_timeouts=0 -ignore_crashes=0)
  [ -n "${FUZZ_SEED:-}" ] && mode+=(-seed="$FUZZ_SEED")
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -rn "$root/fuzz/corpus/$name/." "$dir/corpus/"
  fi
  # Undefined behaviour stops the run like a crash; leaks of a refused input are
  # expected (a fatal error cleans nothing up) and are not findings.
  # TMPDIR keeps the targets' scratch files and fork mode's own in the work directory.
  if (cd "$dir" && TMPDIR="$dir" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
        UBSAN_OPTIONS=$ubsan \
        "$exe" "${mode[@]}" -max_total_time="$seconds" -detect_leaks=0 -rss_limit_mb=3072 -timeout=20 \
        -print_final_stats=1 -artifact_prefix="$dir/artifacts/" corpus >"$dir/log" 2>&1); then
    local runs
    runs=$(grep -aE "stat::number_of_executed_units" "$dir/log" | awk '{print $2}')
    # Fork mode reports its total on its last status line instead.
    [ -z "$runs" ] && runs=$(grep -aoE "^#[0-9]+:" "$dir/log" | tail -1 | tr -d '#:')
    echo "  fuzz_$name: ${runs:-?} executions in ${seconds}s, no finding"
  else
    echo "FINDING in fuzz_$name:"
    grep -E "ERROR|runtime error|SUMMARY|#[0-9]+ 0x" "$dir/log" | head -30 || true
    mkdir -p "$findings"
    cp "$dir"/artifacts/* "$findings/" 2>/dev/null || true
    return 1
  fi
}
export -f run_one
export build work root seconds findings ubsan fork_targets

echo "fuzzing ${targets[*]} for ${seconds}s each, $parallel at a time"
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one {}' || status=1
exit $status
