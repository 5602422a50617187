#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang into build-fuzz/ and runs each one.
#   tools/fuzz.sh            smoke run: the kept inputs, then 10 s of fuzzing each
#   tools/fuzz.sh 3600       an hour of fuzzing each (harnesses run one after another)
# Kept inputs (past findings and seeds) live in tests/fuzz/inputs/<harness>/;
# a crash leaves its input in build-fuzz/findings/<harness>/ and fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-10}
cxx=${TARNEL_FUZZ_CXX:-clang++-19}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx is missing (tools/setup.sh installs it)" >&2
  exit 1
fi

cmake -S . -B build-fuzz -G Ninja -DTARNEL_FUZZ=ON -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build-fuzz fuzz_tensor_files fuzz_shape_inference fuzz_graph_reader

status=0
for harness in tensor_files shape_inference graph_reader; do
  kept="$root/tests/fuzz/inputs/$harness"
  corpus="$root/build-fuzz/corpus/$harness"
  findings="$root/build-fuzz/findings/$harness"
  mkdir -p "$corpus" "$findings"
  echo "== fuzz $harness (${seconds} s)"
  # The kept inputs first, on their own: a regression fails here, by name.
  if [[ -d "$kept" ]] && ! build-fuzz/tests/fuzz/fuzz_$harness -runs=0 "$kept" >"$findings/replay.log" 2>&1; then
    tail -40 "$findings/replay.log"
    status=1
    continue
  fi
  if ! build-fuzz/tests/fuzz/fuzz_$harness -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" ${kept:+$( [[ -d $kept ]] && echo "$kept")} \
      >"$findings/run.log" 2>&1; then
    tail -40 "$findings/run.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$findings/run.log" | tr '\n' ' '
    echo
  fi
done
if ((status)); then echo "fuzz: FAILED"; else echo "fuzz: no findings"; fi
exit $status
