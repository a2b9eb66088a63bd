#!/usr/bin/env bash
# Installs the Debian packages the project needs beyond a fresh machine:
# libpng for the picture tool, clang and its runtime for fuzzing.
set -euo pipefail
need=()
for pkg in libpng-dev clang libclang-rt-14-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
