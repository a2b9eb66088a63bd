#!/usr/bin/env bash
# Builds the tools, writes the example's game data and takes the example level
# "The Keep" through the whole chain: hewmap, the visibility stage hewvis,
# glowbake with bounces, lightshot for pictures and levelgltf for a .glb to
# walk through in the browser viewer; a copy of the map with a soft sun is lit
# once more with ambient occlusion and supersampling too. Everything it makes
# goes below build/example; the source tree is left as it is.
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
if ! cmake --build "$BUILD" -j"$JOBS" --target glowbake lightshot levelgltf >"$BUILD/example-build-glowbake.log" 2>&1; then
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
# The same map with the sun's disc 6 degrees wide, for the quality run; the
# example map itself stays as it is.
sed 's/^"_sun_light" "200"$/&\n"_sun_spread" "6"/' keep.map > keep_quality.map
grep -q '^"_sun_spread" "6"$' keep_quality.map || { echo "FAILED: no sun to soften in keep.map"; exit 1; }
step hewmap-keep_quality "$BUILD/hewmap" keep_quality.map
step hewvis-keep_quality "$BUILD/hewvis" keep_quality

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
# Soft sun (from the map), ambient occlusion and 2 x 2 points per luxel.
step glowbake-keep_quality "$BUILD/glowbake" -occlusion -samples 2 keep_quality.bsp

echo "== Pictures"
for level in keep keep_nobounce keep220 keep_quality; do
  step "lightshot-$level" "$BUILD/tools/lightshot" -gamedir "$GAME" -out "$PICS/$level" "$level.bsp"
done

echo "== glTF"
step levelgltf-keep "$BUILD/tools/levelgltf" -gamedir "$GAME" keep.bsp "$OUT/keep.glb"

echo
echo "== Results"
for level in keep keep_nobounce keep220 keep_quality; do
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
echo "               keep_quality_*.png (soft sun, occlusion, -samples 2); compare keep_quality_view.png"
echo "               with keep_view.png"
echo "logs:          $LOGS"
echo "total time:    $(seconds "$START" "$(now)") s"
echo
GLB=$OUT/keep.glb
case $GLB in "$ROOT"/*) GLB=${GLB#"$ROOT"/} ;; esac
echo "The lit level as glTF: $GLB; walk through it in the browser viewer with"
echo "  bash tools/serve-viewer.sh $GLB"
