#!/usr/bin/env bash
# Exports a lit level with levelgltf and runs the Khronos glTF validator on it;
# fails on any error or warning. The level is made from scratch below the
# build tree:
#   example  the example level "The Keep" (makegame, hewmap, fullvis, glowbake)
#   large    the largest generated bench level (genmap, hewmap, nearvis, glowbake)
#
#   bash tools/gltf-validate/check.sh example|large BUILD_DIR [-baked]
#
# -baked checks levelgltf's baked export instead of the lightmapped one.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
WHICH=${1:?example or large}
BUILD=$(cd "${2:?build directory}" && pwd)
EXPORT=${3:-}
if [ -n "$EXPORT" ] && [ "$EXPORT" != -baked ]; then
  echo "unknown export option $EXPORT (-baked or none)"
  exit 1
fi
if [ ! -d "$HERE/node_modules/gltf-validator" ]; then
  echo "the glTF validator is not installed: run tools/install-deps.sh (npm ci in $HERE)"
  exit 1
fi
WORK=$BUILD/gltf-validate/$WHICH$EXPORT
GAME=$WORK/vorlak2/base
rm -rf "$WORK"
mkdir -p "$GAME/maps"
cd "$GAME/maps"
# Each step's output goes to a log, shown only when the step fails.
run() {
  local log=$WORK/$1.log
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "FAILED: $*"
    tail -n 20 "$log"
    exit 1
  fi
}
case $WHICH in
  example)
    run makegame "$BUILD/tools/makegame" "$WORK/" "$ROOT/examples/vorlak2/base/maps/keep.map"
    run hewmap "$BUILD/hewmap" keep.map
    run vis "$BUILD/tools/fullvis" keep.bsp
    level=keep
    ;;
  large)
    run genmap "$BUILD/bench/genmap" large large.map "$GAME/"
    run hewmap "$BUILD/hewmap" large.map
    run vis "$BUILD/bench/nearvis" large.bsp
    level=large
    ;;
  *)
    echo "unknown level kind $WHICH (example or large)"
    exit 1
    ;;
esac
# A few threads: the suite runs other tests beside this one.
run glowbake "$BUILD/glowbake" -threads 4 "$level.bsp"
run levelgltf "$BUILD/tools/levelgltf" $EXPORT "$level.bsp" "$level.glb"
if grep -q WARNING "$WORK/levelgltf.log"; then
  echo "levelgltf warned:"
  grep WARNING "$WORK/levelgltf.log"
  exit 1
fi
cat "$WORK/levelgltf.log"
node "$HERE/validate.js" "$level.glb"
