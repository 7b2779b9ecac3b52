#!/usr/bin/env bash
# Builds the normal and the sanitizer configuration, runs the whole suite in
# both, then runs every fuzz target for a short time. Usage: tools/check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
tools/setup.sh

tools/format.sh --check

run_config() {
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

run_config build
run_config build-asan -DRCPD_SANITIZE=ON -DRCPD_BENCH=OFF

# Fuzz targets: a short run each; tools/fuzz.sh SECONDS runs them longer.
tools/fuzz.sh "${RCPD_FUZZ_SECONDS:-30}"
