#!/usr/bin/env bash
# Serves the level viewer (viewer/) and one exported level on 127.0.0.1 and
# prints the address to open in a browser; Ctrl-C stops it. The level's leak
# trail (.lin) and portal file (.prt) go with it: those named, else those of
# the same name beside the level.
#
#   bash tools/serve-viewer.sh level.glb [trail.lin] [portals.prt] [port]
#   (port 8000 by default, 0: any free)
set -euo pipefail
usage() {
  echo "usage: tools/serve-viewer.sh level.glb [trail.lin] [portals.prt] [port]" >&2
  exit 1
}
if [ $# -lt 1 ] || [ $# -gt 4 ]; then
  usage
fi
LEVEL=$1
shift
PORT=8000
SIDES=()
for arg in "$@"; do
  case $arg in
    *.lin | *.LIN | *.prt | *.PRT) SIDES+=("$arg") ;;
    *[!0-9]* | '') usage ;;
    *) PORT=$arg ;;
  esac
done
ROOT=$(cd "$(dirname "$0")/.." && pwd)
NODE=${NODE:-node}
if ! command -v "$NODE" >/dev/null 2>&1; then
  echo "serve-viewer: node is not installed (tools/install-deps.sh installs it)" >&2
  exit 1
fi
if [ ! -d "$ROOT/viewer/node_modules/three" ]; then
  # Progress to stderr: the first line on stdout is the address, for scripts.
  (cd "$ROOT/viewer" && npm ci --no-audit --no-fund) >&2
fi
exec "$NODE" "$ROOT/tools/serve-viewer.mjs" "$ROOT/viewer" "$LEVEL" "$PORT" ${SIDES[@]+"${SIDES[@]}"}
