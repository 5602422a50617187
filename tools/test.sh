#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite: the
# release build runs every test, the sanitizer build runs them again under
# ASan + UBSan; between the two, each fuzzer replays its kept inputs and
# fuzzes briefly.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
status=0

"$root/tools/setup.sh"

"$root/tools/build.sh" release
echo "== tests (release)"
ctest --test-dir build -j"$jobs" --output-on-failure --timeout 900 || status=1

echo "== fuzzing (smoke run)"
"$root/tools/fuzz.sh" "${TARNEL_FUZZ_SECONDS:-10}" || status=1

"$root/tools/build.sh" asan
echo "== tests (address + undefined-behaviour sanitizers)"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure --timeout 1800 -LE nosan || status=1

if ((status)); then echo "test: FAILED"; else echo "test: all passed"; fi
exit $status
