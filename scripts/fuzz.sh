#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for a while: over the committed text
# seeds in fuzz-seeds/<target>/ and the media seeds scripts/fuzz-seeds.sh makes. Prints each
# target's run count; a finding is kept in build/fuzz/findings/ and fails the script.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target name pattern, default all]
# CORVANE_FUZZ_PARALLEL=N runs N targets at a time (default 1); CORVANE_BUILD_JOBS sets the
# build's parallelism (default: every core).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-60}
pattern=${2:-}
parallel=${CORVANE_FUZZ_PARALLEL:-1}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers -j "${CORVANE_BUILD_JOBS:-$(nproc)}"
bash scripts/fuzz-seeds.sh build/fuzz/seeds

shopt -s nullglob
targets=()
for target in build/fuzz/fuzzers/fuzz_*; do
  [[ -z $pattern || $(basename "$target") == *$pattern* ]] && targets+=("$target")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
mkdir -p build/fuzz/logs build/fuzz/findings

run() {
  local target=$1 name corpus seeds=()
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  for folder in "fuzz-seeds/$name" "build/fuzz/seeds/$name"; do
    [ -d "$folder" ] && seeds+=("$folder")
  done
  local log="build/fuzz/logs/$name.log" status=0
  "$target" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
    -artifact_prefix="build/fuzz/findings/$name-" "$corpus" "${seeds[@]}" >"$log" 2>&1 || status=$?
  local runs spent
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  spent=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name FOUND A FAULT after ${runs:-?} runs (log: $log)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$log" | head -n 6 || true
    return 1
  fi
  echo "fuzz: $name ${runs:-?} runs in ${spent:-?} s"
}

failed=0
active=0
for target in "${targets[@]}"; do
  if [ "$active" -ge "$parallel" ]; then
    wait -n || failed=1
    active=$((active - 1))
  fi
  run "$target" &
  active=$((active + 1))
done
while [ "$active" -gt 0 ]; do
  wait -n || failed=1
  active=$((active - 1))
done
exit "$failed"
