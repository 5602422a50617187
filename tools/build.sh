#!/usr/bin/env bash
# Configures and builds one configuration.
#   tools/build.sh            release build in build/
#   tools/build.sh asan       the sanitizer pass (ASan + UBSan) in build/ as well: the
#                             libraries and plug-ins again, instrumented, and each
#                             test executable linked again from the same test objects
#                             (tests labelled "sanitize", named "san.*")
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
config=${1:-release}
case "$config" in
  release) dir=build; flags=(-DTARNEL_WERROR=ON); targets=() ;;
  asan) dir=build; flags=(-DTARNEL_WERROR=ON -DTARNEL_SANITIZE=ON); targets=(tarnel_sanitize) ;;
  *) echo "build: unknown configuration $config" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir" "${targets[@]}"
