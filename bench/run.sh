#!/usr/bin/env bash
# Builds what the end-to-end benchmark needs and runs it: rcpd against the
# radio emulator over a pseudo-terminal UART (one and four stacks) and over
# the emulated SPI bus, side by side with socat and a direct link. Rewrites
# the benchmark's own section of docs/performance.md with the figures.
#
# Usage: bench/run.sh [-B BUILD_DIR] [--no-doc] [e2e.py options: --reps N --quick --only PART --keep]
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
    --reps | --only) pass+=("$1" "$2"); shown+=("$1" "$2"); shift 2 ;;
    *) pass+=("$1"); shown+=("$1"); shift ;;
  esac
done

for tool in socat python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (tools/setup.sh installs it)" >&2; exit 1; }
done

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# bench/ is part of the build only where Google Benchmark is installed.
cmake --build "$build" -j"$(nproc)" --target rcpd radio_emu rcpd_devemu stack_load \
  bench_pty_tap bench_alloc_count >/dev/null ||
  { echo "run.sh: build failed (bench/ needs libbenchmark-dev, see tools/setup.sh)" >&2; exit 1; }

exec python3 "$repo/bench/e2e.py" --build "$build" --command "${shown[*]}" "${doc[@]}" "${pass[@]}"
