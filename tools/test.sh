#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite: the
# release build runs every test, the sanitizer build runs them again under
# ASan + UBSan; between the two, each fuzzer replays its kept inputs and
# fuzzes briefly. Each phase prints its wall time and the CPU time of its
# processes, so a phase that grows shows in every run's log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
status=0
summary=()

# phase <name> <command...>: runs the command and records its wall and CPU
# seconds; a failing command marks the run failed, the later phases still run.
phase() {
  local name=$1; shift
  local t0 t1 u0 s0 u1 s1 rc=0 line
  clock; read -r t0 u0 s0 <<<"$now"
  "$@" || rc=$?
  clock; read -r t1 u1 s1 <<<"$now"
  line=$(awk -v n="$name" -v w=$((t1 - t0)) -v u="$u1 $u0" -v s="$s1 $s0" 'BEGIN {
    split(u, a, " "); split(s, b, " "); u = a[1] - a[2]; s = b[1] - b[2]
    printf "%-18s %6d s wall %7.0f CPU-s (user %.0f, system %.0f)", n, w, u + s, u, s }')
  echo "== phase: $line"
  summary+=("$line")
  ((rc == 0)) || status=1
}

# Sets now to the wall seconds, then the user and system seconds of this
# shell's finished children. `times` must run in this shell: in a subshell
# (a command substitution) it reports the subshell's children, none.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
clock() {
  times >"$times_file"
  now=$(awk -v t="$(date +%s)" 'END { split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%d %.2f %.2f\n", t, u[1] * 60 + u[2], s[1] * 60 + s[2] }' "$times_file")
}

phase setup "$root/tools/setup.sh"
phase "release build" "$root/tools/build.sh" release
echo "== tests (release)"
phase "release tests" ctest --test-dir build -j"$jobs" --output-on-failure --timeout 900 -LE sanitize

echo "== fuzzing (smoke run)"
phase "fuzz build + run" "$root/tools/fuzz.sh" "${TARNEL_FUZZ_SECONDS:-10}"

phase "sanitizer build" "$root/tools/build.sh" asan
echo "== tests (address + undefined-behaviour sanitizers)"
phase "sanitizer tests" env ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
  ctest --test-dir build -j"$jobs" --output-on-failure --timeout 1800 -L sanitize -LE nosan

echo "== phases on $jobs CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'))"
printf '   %s\n' "${summary[@]}"
if ((status)); then echo "test: FAILED"; else echo "test: all passed"; fi
exit $status
