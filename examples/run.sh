#!/usr/bin/env bash
# Builds the tools, writes the example's game data and takes the example level
# "The Keep" through the whole chain: hewmap, the visibility stage hewvis,
# glowbake with bounces, and lightshot for pictures. Everything it makes goes
# below build/example; the source tree is left as it is.
#
#   bash examples/run.sh
#
# Exit status: 0 when every step ran, 1 when a step failed (its log is shown),
# 2 when the level was compiled but glowbake does not build, so nothing is lit.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${HEWMAP_BUILD_DIR:-$ROOT/build}  # another build tree may be named here
OUT=$BUILD/example
GAME=$OUT/vorlak2/base
MAPS=$GAME/maps
LOGS=$OUT/logs
PICS=$OUT/pictures
JOBS=$(nproc)
START=$(date +%s.%N)

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# Runs a step with its output in a log; on failure shows the log's end and stops.
step() {
  local name=$1
  shift
  local t0
  t0=$(now)
  if ! "$@" >"$LOGS/$name.log" 2>&1; then
    echo "FAILED: $name ($*)"
    tail -n 30 "$LOGS/$name.log"
    echo "full log: $LOGS/$name.log"
    exit 1
  fi
  seconds "$t0" "$(now)" >"$LOGS/$name.seconds"
  echo "  $name: $(cat "$LOGS/$name.seconds") s"
}

echo "== Installing the packages the build needs"
bash tools/install-deps.sh

echo "== Building (Release, $JOBS jobs)"
mkdir -p "$BUILD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >"$BUILD/example-configure.log" 2>&1 ||
  { tail -n 30 "$BUILD/example-configure.log"; exit 1; }
cmake --build "$BUILD" -j"$JOBS" --target hewmap hewvis makegame levelstats >"$BUILD/example-build.log" 2>&1 ||
  { tail -n 30 "$BUILD/example-build.log"; exit 1; }
lighting=yes
if ! cmake --build "$BUILD" -j"$JOBS" --target glowbake lightshot >"$BUILD/example-build-glowbake.log" 2>&1; then
  lighting=no
fi

echo "== Writing the game data to $GAME"
rm -rf "$OUT"
mkdir -p "$LOGS" "$PICS"
mv "$BUILD"/example-*.log "$LOGS"/
step makegame "$BUILD/tools/makegame" "$OUT" examples/vorlak2/base/maps/keep.map examples/vorlak2/base/maps/keep220.map

echo "== Compiling"
cd "$MAPS"
# keep.map (classic sides) in the Vorlak II format (38); keep220.map, the same
# level in the bracketed side syntax, in the Tenkura format (41).
step hewmap-keep "$BUILD/hewmap" -v keep.map
step hewmap-keep220 "$BUILD/hewmap" -v -format_tk keep220.map
for map in keep keep220; do
  # A leaking map still gives a level, but no portal file: say why, not just that hewvis failed.
  if [ -f "$map.lin" ]; then
    echo "FAILED: $map.map leaks; the leak trail is $MAPS/$map.lin (see docs/USAGE.md)"
    exit 1
  fi
done
step hewvis-keep "$BUILD/hewvis" keep
step hewvis-keep220 "$BUILD/hewvis" keep220

if [ "$lighting" = no ]; then
  echo
  echo "LIGHTING IS NOT AVAILABLE: glowbake does not build in this tree yet."
  echo "The compiled, unlit levels are in $MAPS (keep.bsp, keep220.bsp);"
  echo "the build errors are in $LOGS/example-build-glowbake.log."
  "$BUILD/tools/levelstats" keep.bsp
  exit 2
fi

echo "== Lighting"
# The same level once more without bounces, for comparison.
cp keep.bsp keep_nobounce.bsp
step glowbake-keep "$BUILD/glowbake" keep.bsp
step glowbake-keep_nobounce "$BUILD/glowbake" -bounce 0 keep_nobounce.bsp
step glowbake-keep220 "$BUILD/glowbake" keep220.bsp

echo "== Pictures"
for level in keep keep_nobounce keep220; do
  step "lightshot-$level" "$BUILD/tools/lightshot" -gamedir "$GAME" -out "$PICS/$level" "$level.bsp"
done

echo
echo "== Results"
for level in keep keep_nobounce keep220; do
  echo "-- $MAPS/$level.bsp"
  "$BUILD/tools/levelstats" "$level.bsp" | tail -n +2
  map=${level%_nobounce}
  echo "compile time   $(cat "$LOGS/hewmap-$map.seconds") s (hewmap), $(cat "$LOGS/hewvis-$map.seconds") s (hewvis)"
  echo "lighting time  $(cat "$LOGS/glowbake-$level.seconds") s"
done
echo
echo "portal file:   $MAPS/keep.prt"
echo "pictures:      $PICS/keep_{view,top,atlas}.png (bounced), keep_nobounce_*.png (-bounce 0),"
echo "               keep220_*.png (Tenkura format); compare keep_view.png with keep_nobounce_view.png"
echo "logs:          $LOGS"
echo "total time:    $(seconds "$START" "$(now)") s"
