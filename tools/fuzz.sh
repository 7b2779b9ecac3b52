#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for
# SECONDS (default 60), starting from its stored corpus. Usage:
#   tools/fuzz.sh [--store] [SECONDS]
# --store merges what the run found into the stored corpus
# (tests/fuzz/corpus/<target>, replayed by the test suite), keeping only
# inputs that add coverage.
set -euo pipefail
cd "$(dirname "$0")/.."
store=0
if [ "${1:-}" = "--store" ]; then
  store=1
  shift
fi
case "${1:-}" in
  -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
seconds=${1:-60}
dir=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -DRCPD_FUZZ=ON -DRCPD_TESTS=OFF -DRCPD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"

shopt -s nullglob
targets=("$dir"/tests/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus="$dir/corpus/$name"
  stored="tests/fuzz/corpus/$name"
  mkdir -p "$corpus" "$stored"
  echo "fuzz: $name for ${seconds}s"
  # New inputs go to the first directory; the stored corpus only seeds.
  "$t" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "$stored" 2>"$dir/$name.log" ||
    { tail -n 60 "$dir/$name.log"; exit 1; }
  grep -E 'stat::number_of_executed_units' "$dir/$name.log" || true
  if [ "$store" -eq 1 ]; then
    "$t" -merge=1 "$stored" "$corpus" 2>>"$dir/$name.log" || { tail -n 20 "$dir/$name.log"; exit 1; }
  fi
done
echo "fuzz: ${#targets[@]} targets clean"
