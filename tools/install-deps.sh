#!/usr/bin/env bash
# Installs the Debian packages the project needs beyond a fresh machine:
# libpng for the picture tool, clang and its runtime for fuzzing, tinygltf with
# nlohmann-json for the glTF export, Embree as the line-test benchmark's
# yardstick, Chromium for the viewer's browser test.
set -euo pipefail
need=()
for pkg in libpng-dev clang libclang-rt-14-dev libtinygltf-dev nlohmann-json3-dev libembree-dev chromium; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
command -v npm >/dev/null 2>&1 || need+=(nodejs npm)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

# The viewer's three.js, exactly as viewer/package-lock.json pins it.
(cd "$(dirname "$0")/../viewer" && npm ci --no-audit --no-fund --loglevel=error)
