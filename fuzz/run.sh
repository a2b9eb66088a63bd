#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for the given number of
# seconds (default 60) on a copy of its seed corpus; any finding fails.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DHEWMAP_FUZZ=ON -DHEWMAP_TESTS=OFF \
  -DHEWMAP_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
work=$(mktemp -d)
status=0
for exe in "$build"/fuzz/fuzz_*; do
  name=$(basename "$exe")
  corpus="$work/$name"
  mkdir -p "$corpus"
  [ -d "$root/fuzz/corpus/${name#fuzz_}" ] && cp -r "$root/fuzz/corpus/${name#fuzz_}/." "$corpus/"
  echo "fuzzing $name for ${seconds}s"
  if ! (cd "$work" && ASAN_OPTIONS=detect_leaks=0 "$exe" -max_total_time="$seconds" -detect_leaks=0 -rss_limit_mb=4096 \
        -timeout=20 -print_final_stats=1 "$corpus" >"$work/$name.log" 2>&1); then
    echo "FINDING in $name:"; tail -40 "$work/$name.log"; status=1
  else
    grep -E "stat::number_of_executed_units" "$work/$name.log" | sed "s/^/  $name /" || true
  fi
done
rm -rf "$work"
exit $status
