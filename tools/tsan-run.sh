#!/usr/bin/env bash
# ThreadSanitizer run of the lighter and the visibility stage on all cores:
# builds hewmap, hewvis, fullvis, genmap and glowbake with -DHEWMAP_TSAN=ON in
# build-tsan, compiles a small lit map (two rooms joined by a doorway, an
# entity light, a light-emitting surface and a brush model), gives it full
# visibility and lights it with glowbake on $(nproc) threads, bounces and
# smoothing included, in both level formats; then fills the visibility of a
# generated grid with hewvis. Any ThreadSanitizer report stops the run and
# fails the script.
#
#   tools/tsan-run.sh            (TSAN_BUILD names the build directory)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD:-$root/build-tsan}
threads=$(nproc)

cmake -S "$root" -B "$build" -DHEWMAP_TSAN=ON -DHEWMAP_TESTS=OFF -DHEWMAP_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$threads" --target hewmap hewvis glowbake fullvis genmap >/dev/null

# The work directory lives in the build tree and goes on exit (TSAN_KEEP keeps it).
work=$(mktemp -d "$build/work.XXXXXX")
[ -z "${TSAN_KEEP:-}" ] && trap 'rm -rf "$work"' EXIT
game=$work/vorlak2/base
mkdir -p "$game/maps" "$game/pics"

# The palette picture: a 16 x 16 PCX of one colour followed by a grey ramp.
{
  printf '\x0a\x05\x01\x08\x00\x00\x00\x00\x0f\x00\x0f\x00'
  head -c 116 /dev/zero
  for ((i = 0; i < 256; i++)); do printf '\x10'; done
  printf '\x0c'
  for ((i = 0; i < 256; i++)); do
    b=$(printf '\\x%02x' "$i")
    printf "$b$b$b"
  done
} >"$game/pics/colormap.pcx"

# One axial box brush: box x0 y0 z0 x1 y1 z1 [texture [contents flags value]].
box() {
  local t=${7:-wall/grey} extra=${8:-}
  cat <<EOF
{
( $1 0 0 ) ( $1 1 0 ) ( $1 0 1 ) $t 0 0 0 1 1 $extra
( $4 0 0 ) ( $4 0 1 ) ( $4 1 0 ) $t 0 0 0 1 1 $extra
( 0 $2 0 ) ( 0 $2 1 ) ( 1 $2 0 ) $t 0 0 0 1 1 $extra
( 0 $5 0 ) ( 1 $5 0 ) ( 0 $5 1 ) $t 0 0 0 1 1 $extra
( 0 0 $3 ) ( 1 0 $3 ) ( 0 1 $3 ) $t 0 0 0 1 1 $extra
( 0 0 $6 ) ( 0 1 $6 ) ( 1 0 $6 ) $t 0 0 0 1 1 $extra
}
EOF
}

{
  echo '{'
  echo '"classname" "worldspawn"'
  box -272 -144 -32 272 144 -16              # floor
  box -272 -144 192 272 144 208              # ceiling
  box -272 -144 -16 -256 144 192             # west wall
  box 256 -144 -16 272 144 192               # east wall
  box -256 -144 -16 256 -128 192             # south wall
  box -256 128 -16 256 144 192               # north wall
  box -8 -128 -16 8 -32 192                  # dividing wall, south of the door
  box -8 32 -16 8 128 192                    # dividing wall, north of the door
  box -8 -32 96 8 32 192                     # lintel over the door
  box -160 -16 176 -96 16 192 light/lamp '0 1 400'  # a lamp panel in the west ceiling
  box 128 -64 -16 176 -16 64                 # a block in the east room
  echo '}'
  echo '{'
  echo '"classname" "func_group"'
  echo '"phongshading" "1"'
  box 96 48 -16 144 96 32                    # a smoothed block
  echo '}'
  echo '{'
  echo '"classname" "func_door"'
  box -200 48 -16 -152 96 48                 # a brush model
  echo '}'
  echo '{'
  echo '"classname" "light"'
  echo '"origin" "160 0 128"'
  echo '"light" "400"'
  echo '}'
  echo '{'
  echo '"classname" "light"'
  echo '"origin" "-128 -64 64"'
  echo '"light" "200"'
  echo '"_color" "1 0.6 0.3"'
  echo '}'
  echo '{'
  echo '"classname" "info_player_start"'
  echo '"origin" "-128 0 32"'
  echo '}'
} >"$game/maps/tsan.map"

run() {
  echo "+ $*"
  if ! "$@" >"$work/run.log" 2>&1; then
    tail -60 "$work/run.log"
    echo "tsan-run: FAILED: $*"
    exit 1
  fi
  if grep -q "ThreadSanitizer" "$work/run.log"; then
    grep -A40 "ThreadSanitizer" "$work/run.log" | head -80
    echo "tsan-run: ThreadSanitizer report in: $*"
    exit 1
  fi
}

export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
cd "$work"
# Both level formats; the smaller patch size gives the workers more jobs to share.
for format in "" -format_tk; do
  run "$build/hewmap" $format -gamedir "$game/" "$game/maps/tsan.map"
  run "$build/tools/fullvis" "$game/maps/tsan.bsp"
  run "$build/glowbake" -v -threads "$threads" -extra -chop 32 -gamedir "$game/" "$game/maps/tsan.bsp"
  grep -E "patches after subdivision|seconds elapsed" "$work/run.log" | tr -s ' ' | paste -sd, -
done

# hewvis on the smallest generated grid: enough portals that flows wait on
# the finished sets of earlier ones, which the two rooms above never do.
"$build/bench/genmap" tiny "$game/maps/grid.map" "$game/" >/dev/null
run "$build/hewmap" -gamedir "$game/" "$game/maps/grid.map"
run "$build/hewvis" -threads "$threads" "$game/maps/grid.bsp"
grep -E "seconds elapsed" "$work/run.log" | tr -s ' '
echo "tsan-run: glowbake and hewvis on $threads threads: no ThreadSanitizer report"
