#!/usr/bin/env bash
# glowbake of this tree against glowbake of an earlier commit (1b6773a, the
# start of the second speed round, unless another is named), on one generated
# level lit on every core. The earlier commit is unpacked with git archive and
# built beside this tree's build; both light the same compiled level in turns,
# RUNS times each, and every lit level must be byte for byte the first one.
#
#   bash bench/against_base.sh [commit] [build-dir]
#
# Environment: SIZE=large (a bench/genmap size); RUNS=5; THREADS (default:
# one per processor); JOBS=8 compile jobs.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
BASE=${1:-1b6773a}
BUILD=${2:-$ROOT/build-bench}
SIZE=${SIZE:-large}
RUNS=${RUNS:-5}
THREADS=${THREADS:-$(nproc)}
JOBS=${JOBS:-8}

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHEWMAP_BENCH=ON -DHEWMAP_TESTS=OFF > /dev/null
fi
cmake --build "$BUILD" -j"$JOBS" --target hewmap glowbake genmap nearvis > "$BUILD/against-build.log" 2>&1 ||
  { tail -20 "$BUILD/against-build.log"; exit 1; }
# A program of the build tree itself, not of a build nested in it (the base's).
find_tool() {
  local d
  for d in "$1" "$1/bench" "$1/tools"; do
    if [ -x "$d/$2" ]; then echo "$d/$2"; return; fi
  done
  echo "no $2 in $1" >&2; exit 1
}

OLD=$BUILD/base-$BASE
if [ ! -x "$OLD/build/glowbake" ]; then
  rm -rf "$OLD"
  mkdir -p "$OLD/src"
  git -C "$ROOT" archive "$BASE" | tar -x -C "$OLD/src"
  cmake -S "$OLD/src" -B "$OLD/build" -DCMAKE_BUILD_TYPE=Release -DHEWMAP_BENCH=OFF -DHEWMAP_TESTS=OFF > /dev/null
  cmake --build "$OLD/build" -j"$JOBS" --target glowbake > "$OLD/build.log" 2>&1 ||
    { tail -20 "$OLD/build.log"; exit 1; }
fi
NEW_GLOW=$(find_tool "$BUILD" glowbake)
OLD_GLOW=$OLD/build/glowbake

WORK=$BUILD/against-base
GAME=$WORK/vorlak2/base
rm -rf "$WORK"
mkdir -p "$GAME/maps"
"$(find_tool "$BUILD" genmap)" "$SIZE" "$GAME/maps/$SIZE.map" "$GAME/" > /dev/null
(cd "$GAME/maps" && "$(find_tool "$BUILD" hewmap)" "$SIZE.map" > "$WORK/hewmap.log" 2>&1 &&
  "$(find_tool "$BUILD" nearvis)" "$SIZE.bsp" > "$WORK/vis.log")

# One lighting run: prints its wall seconds, keeps the lit level as $2.bsp.
light() {
  local glow=$1 name=$2 start end
  cp "$GAME/maps/$SIZE.bsp" "$GAME/maps/$name.bsp"
  start=$(date +%s.%N)
  (cd "$GAME/maps" && "$glow" -threads "$THREADS" "$name.bsp" > "$WORK/$name.log" 2>&1)
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN{printf "%.3f", b - a}'
}

old_times=() new_times=()
for r in $(seq "$RUNS"); do
  old_times+=("$(light "$OLD_GLOW" "old$r")")
  new_times+=("$(light "$NEW_GLOW" "new$r")")
done
for r in $(seq "$RUNS"); do
  for lit in old new; do
    if ! cmp -s "$GAME/maps/old1.bsp" "$GAME/maps/$lit$r.bsp"; then
      echo "FAILED: $lit run $r lit a different level from $BASE's first run"
      exit 1
    fi
  done
done

stats() { printf '%s\n' "$@" | awk '{s += $1; if (NR == 1 || $1 < m) m = $1; if ($1 > x) x = $1}
  END {printf "%.3f %.3f %.3f", s / NR, m, x}'; }
read -r old_mean old_min old_max <<< "$(stats "${old_times[@]}")"
read -r new_mean new_min new_max <<< "$(stats "${new_times[@]}")"
echo "$BASE: $OLD_GLOW; this tree: $NEW_GLOW"
echo "glowbake on level \"$SIZE\", $THREADS threads, $RUNS runs each in turns; every lit level the same bytes"
printf '%-22s %8s %8s %8s\n' "" mean best worst
printf '%-22s %8s %8s %8s\n' "$BASE" "$old_mean" "$old_min" "$old_max"
printf '%-22s %8s %8s %8s\n' "this tree" "$new_mean" "$new_min" "$new_max"
awk -v a="$old_mean" -v b="$new_mean" -v c="$old_min" -v d="$new_min" \
  'BEGIN{printf "speed-up: %.2fx on the means, %.2fx on the best runs\n", a / b, c / d}'
