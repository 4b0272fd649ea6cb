#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
# Usage: scripts/fuzz.sh [seconds-per-target]
#
# Each target works on its corpus in fuzz/corpus/<target>, kept in the
# repository so that a run starts where the committed one ended, seeded from
# fuzz/seeds/<target>. To carry a run's findings forward, commit the corpus
# after `scripts/fuzz.sh --merge`, which folds it to the inputs that matter.
set -euo pipefail
cd "$(dirname "$0")/.."
merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi
seconds="${1:-60}"
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_FUZZ=ON -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_SIM=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

status=0
for target in "$build"/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "--- $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "${seeds[@]}" \
      2>"$build/$name.log"; then
    tail -60 "$build/$name.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/$name.log" || true
  fi
  if [ "$merge" = 1 ]; then
    rm -rf "$corpus.merged"
    mkdir -p "$corpus.merged"
    "$target" -merge=1 "$corpus.merged" "$corpus" 2>>"$build/$name.log"
    rm -rf "$corpus"
    mv "$corpus.merged" "$corpus"
  fi
done
exit $status
