#!/usr/bin/env bash
# Builds what the end-to-end benchmark needs and runs it: rcpd side by side
# with socat and a direct link over a pseudo-terminal UART, both ends played
# by relay_load, and rcpd over the emulated SPI bus against the radio
# emulator. Rewrites the benchmark's own section of docs/performance.md.
# About 10 minutes; --quick takes a tenth of the frames and 2 repetitions.
#
# Usage: bench/run.sh [-B BUILD_DIR] [--no-doc] [relay_bench.py options: --reps N --quick --no-spi --keep]
#   BUILD_DIR defaults to build-bench in the repository root.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$repo/build-bench"
doc=(--doc "$repo/docs/performance.md")
shown=(bench/run.sh)
pass=()
# The command shown in the doc keeps only the options that shape the figures.
while [ $# -gt 0 ]; do
  case "$1" in
    -B) build=$2; shift 2 ;;
    --no-doc) doc=(); shift ;;
    --json) pass+=("$1" "$2"); shift 2 ;;
    --keep) pass+=("$1"); shift ;;
    --reps) pass+=("$1" "$2"); shown+=("$1" "$2"); shift 2 ;;
    *) pass+=("$1"); shown+=("$1"); shift ;;
  esac
done

for tool in socat strace python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (tools/setup.sh installs it)" >&2; exit 1; }
done

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# bench/ is part of the build only where Google Benchmark is installed.
cmake --build "$build" -j6 --target rcpd radio_emu rcpd_devemu stack_load relay_load \
  bench_alloc_count >/dev/null ||
  { echo "run.sh: build failed (bench/ needs libbenchmark-dev, see tools/setup.sh)" >&2; exit 1; }

exec python3 "$repo/bench/relay_bench.py" --build "$build" --command "${shown[*]}" "${doc[@]}" "${pass[@]}"
