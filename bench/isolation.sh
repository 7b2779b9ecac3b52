#!/usr/bin/env bash
# How long a stack that reads 1 KiB every half second holds back another
# stack's frames: isolation_load over the UART and the emulated SPI bus,
# each with the slow stack and as a baseline without it. Builds what it
# needs in a RelWithDebInfo tree; prints one line per run.
#
# Usage: bench/isolation.sh [-B BUILD_DIR] [--seconds N]
#   BUILD_DIR defaults to build-bench in the repository root.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$repo/build-bench"
seconds=20
while [ $# -gt 0 ]; do
  case "$1" in
    -B) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    *) echo "usage: bench/isolation.sh [-B BUILD_DIR] [--seconds N]" >&2; exit 2 ;;
  esac
done

# isolation_load is a benchmark that runs on the reliability tests' harness.
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRCPD_BENCH=ON -DRCPD_TESTS=ON \
  >/dev/null
cmake --build "$build" -j6 --target rcpd radio_emu rcpd_devemu isolation_load >/dev/null ||
  { echo "isolation.sh: build failed (bench/ needs libbenchmark-dev and the test suite's GoogleTest, see tools/setup.sh)" >&2; exit 1; }

export RCPD_BUILD_DIR="$build"
for link in uart spi; do
  for mode in "" --baseline; do
    "$build/bench/isolation_load" --link "$link" --seconds "$seconds" $mode
  done
done
