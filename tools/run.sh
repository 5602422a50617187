#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
"$root/tools/build.sh" release
if [[ -x "$root/build/tools/tarnel_run" ]]; then
  exec "$root/build/tools/tarnel_run" "$@"
fi
exec ctest --test-dir "$root/build" -L unit -j"$(nproc)"
