#!/usr/bin/env bash
# Installs the Debian packages the project needs beyond a fresh machine:
# libpng for the picture tool, clang and its runtime for fuzzing, tinygltf with
# nlohmann-json for the glTF export, Embree as the line-test benchmark's
# yardstick, Chromium for the viewer's browser test, Node.js for the Khronos
# glTF validator, which npm installs at the version its lock file pins,
# Blender with the numpy its glTF importer needs, for the baked export's test.
set -euo pipefail
need=()
for pkg in libpng-dev clang libclang-rt-14-dev libtinygltf-dev nlohmann-json3-dev libembree-dev chromium nodejs \
    blender python3-numpy; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# Debian packs npm apart from Node.js; other builds of Node.js bring it along.
command -v npm >/dev/null 2>&1 || need+=(npm)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
VALIDATE=$(cd "$(dirname "$0")" && pwd)/gltf-validate
pinned() { (cd "$VALIDATE" && node -p "require('./package-lock.json').packages['node_modules/gltf-validator'].version"); }
installed() { (cd "$VALIDATE" && node -p "require('./node_modules/gltf-validator/package.json').version" 2>/dev/null); }
if [ "$(installed || true)" != "$(pinned)" ]; then
  (cd "$VALIDATE" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The viewer's three.js, exactly as viewer/package-lock.json pins it.
(cd "$(dirname "$0")/../viewer" && npm ci --no-audit --no-fund --loglevel=error)

# The plain three.js page and its screenshot driver (Playwright's core, which
# drives the Chromium above and downloads no browser), as its lock file pins.
(cd "$(dirname "$0")/genericview" && npm ci --no-audit --no-fund --loglevel=error)
