#!/usr/bin/env bash
# Configures and builds one configuration.
#   tools/build.sh            release build in build/
#   tools/build.sh asan       AddressSanitizer + UBSan build in build-asan/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
config=${1:-release}
case "$config" in
  release) dir=build; flags=(-DTARNEL_WERROR=ON) ;;
  asan) dir=build-asan; flags=(-DTARNEL_WERROR=ON -DTARNEL_SANITIZE=ON -DTARNEL_BUILD_BENCH=OFF) ;;
  *) echo "build: unknown configuration $config" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir"
