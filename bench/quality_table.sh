#!/usr/bin/env bash
# The cost of glowbake's opt-in qualities on the largest bench level: each
# option's lighting time as a ratio to the run without it, on all cores, and
# the parallel efficiency of each run (one thread against all).
#
#   bash bench/quality_table.sh [build-dir]
#
# The level is bench/genmap's "large", compiled by hewmap, its visibility
# filled by bench/nearvis (VIS=near, the default: each cluster sees the
# clusters within one room) or tools/fullvis (VIS=full: every cluster sees
# every one; far slower to light). The generated level has no sky, so the soft
# sun is timed on a copy whose ceilings are emitting sky with a sun over them,
# against the same copy under the hard sun.
#
# Rows: default; -occlusion (32 rays); -samples 2; on the sky copy, the hard
# sun and the sun with "_sun_spread" 6 and -sunsamples 16. The runs take turns,
# REPEAT rounds (default 3) of every row at one thread and at all, and the
# median of each counts. Goals: occlusion at most 3x, soft sun at most 1.5x,
# -samples 2 at most 4x.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-$ROOT/build-bench}
REPEAT=${REPEAT:-3}
VIS=${VIS:-near}
ALL=$(nproc)

if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DHEWMAP_BENCH=ON -DHEWMAP_TESTS=OFF > /dev/null
fi
cmake --build "$BUILD" -j"$ALL" --target hewmap glowbake fullvis genmap nearvis > "$BUILD/quality-build.log" 2>&1 ||
  { tail -20 "$BUILD/quality-build.log"; exit 1; }
find_tool() { find "$BUILD" -name "$1" -type f -perm -u+x | head -1; }
HEWMAP=$(find_tool hewmap); GLOWBAKE=$(find_tool glowbake); GENMAP=$(find_tool genmap)
case "$VIS" in
  near) VISTOOL=$(find_tool nearvis) ;;
  full) VISTOOL=$(find_tool fullvis) ;;
  *) echo "VIS is near or full, not $VIS"; exit 1 ;;
esac

WORK=$BUILD/quality-table
GAME=$WORK/vorlak2/base
MAPS=$GAME/maps
LOGS=$WORK/logs
rm -rf "$WORK"
mkdir -p "$MAPS" "$LOGS"

# A copy of the generated map with a sun in worldspawn and every ceiling slab
# (the brushes with a side all at z 128 and one all at z 144) made of sky that
# emits, so the sun shines into every room; spread, when given, softens it.
sunlit_map() {
  awk -v spread="$1" '
    /^"classname" "worldspawn"$/ {
      print; print "\"_sun_light\" \"200\""; print "\"_sun_mangle\" \"35 -60\""
      if (spread != "") print "\"_sun_spread\" \"" spread "\""
      next
    }
    /^\{$/ { depth++; if (depth == 2) { n = 0; low = 0; high = 0; lines[n++] = $0; next } }
    depth == 2 && /^\(/ {
      if ($4 == 128 && $9 == 128 && $14 == 128) low = 1
      if ($4 == 144 && $9 == 144 && $14 == 144) high = 1
      lines[n++] = $0; next
    }
    depth == 2 && /^\}$/ {
      for (i = 0; i < n; i++) {
        l = lines[i]
        if (low && high) sub(/bench\/wall 0 0 0 1 1$/, "bench/sky 0 0 0 1 1 0 5 150", l)
        print l
      }
      print; depth--; next
    }
    /^\}$/ { depth--; print; next }
    { print }'
}

"$GENMAP" large "$MAPS/large.map" "$GAME/" > /dev/null
sunlit_map "" < "$MAPS/large.map" > "$MAPS/sunhard.map"
sunlit_map 6 < "$MAPS/large.map" > "$MAPS/sunsoft.map"
for level in large sunhard sunsoft; do
  (cd "$MAPS" && "$HEWMAP" "$level.map" > "$LOGS/$level.hewmap.log" 2>&1) ||
    { tail -20 "$LOGS/$level.hewmap.log"; exit 1; }
  "$VISTOOL" "$MAPS/$level.bsp" > "$LOGS/$level.vis.log" 2>&1 || { tail -20 "$LOGS/$level.vis.log"; exit 1; }
done

# name, level, options, the row it is a ratio to
ROWS=(
  "default|large||default"
  "occlusion_32|large|-occlusion -occlusionrays 32|default"
  "samples_2|large|-samples 2|default"
  "hard_sun|sunhard||hard_sun"
  "soft_sun_16|sunsoft|-sunsamples 16|hard_sun"
)

declare -A WALL CPU
for r in $(seq "$REPEAT"); do
  for row in "${ROWS[@]}"; do
    IFS='|' read -r name level options base <<< "$row"
    for n in 1 "$ALL"; do
      cp "$MAPS/$level.bsp" "$MAPS/run.bsp"
      t0=$(date +%s.%N)
      # shellcheck disable=SC2086
      /usr/bin/time -o "$LOGS/time" -f "%U %S" "$GLOWBAKE" -threads "$n" $options "$MAPS/run.bsp" \
        > "$LOGS/$name.$n.$r.log" 2>&1 || { tail -20 "$LOGS/$name.$n.$r.log"; exit 1; }
      t1=$(date +%s.%N)
      read -r user sys < "$LOGS/time"
      WALL[$name.$n]="${WALL[$name.$n]:-} $(awk -v a="$t0" -v b="$t1" 'BEGIN{print b - a}')"
      CPU[$name.$n]="${CPU[$name.$n]:-} $(awk -v u="$user" -v s="$sys" 'BEGIN{print u + s}')"
    done
  done
done

median() { echo "$1" | tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", a / b}'; }

echo "== glowbake's qualities on bench level \"large\", visibility \"$VIS\", $ALL threads =="
echo "seconds are medians of $REPEAT runs taken in turns; cost = this row's time / the base row's"
echo "(wall on $ALL threads, wall on 1 thread, processor time on $ALL threads); efficiency = t1 / ($ALL * t$ALL)"
printf "%-13s %-29s %7s %8s %8s %7s %7s %7s %9s %5s\n" row options "wall_1" "wall_$ALL" "cpu_$ALL" cost \
  cost_1 cost_cpu vs eff
for row in "${ROWS[@]}"; do
  IFS='|' read -r name level options base <<< "$row"
  w1=$(median "${WALL[$name.1]}"); wa=$(median "${WALL[$name.$ALL]}"); ca=$(median "${CPU[$name.$ALL]}")
  b1=$(median "${WALL[$base.1]}"); ba=$(median "${WALL[$base.$ALL]}"); bc=$(median "${CPU[$base.$ALL]}")
  eff=$(awk -v a="$w1" -v b="$wa" -v n="$ALL" 'BEGIN{printf "%.2f", a / (n * b)}')
  shown=${options:-"(none)"}
  [ "$level" = sunsoft ] && shown="_sun_spread 6 $options"
  printf "%-13s %-29s %7.3f %8.3f %8.3f %6sx %6sx %7sx %9s %5s\n" "$name" "$shown" "$w1" "$wa" "$ca" \
    "$(ratio "$wa" "$ba")" "$(ratio "$w1" "$b1")" "$(ratio "$ca" "$bc")" "$base" "$eff"
done
echo "goals: occlusion_32 <= 3x, soft_sun_16 <= 1.5x (against the hard sun on the same sky level), samples_2 <= 4x"
