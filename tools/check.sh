#!/usr/bin/env bash
# The project's test command (CI runs exactly this): installs what the
# machine lacks, checks the formatting, builds and runs the whole suite in
# the normal and the sanitizer configuration (each fuzz target's stored
# corpus included, as a replay), and checks that a plain configuration
# leaves the suite out and that the program configures and builds without
# GoogleTest. Fresh fuzzing is tools/fuzz.sh's.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'TEXT'
Usage: tools/check.sh [--quick] [-j N] [--help]

Builds and tests rcpd in build/ (normal, with the benchmarks), build-asan/
(ASan + UBSan), checks that a plain configuration (build-plain/) leaves the
suite and the benchmarks out and that build-nogtest/ configures and builds
without GoogleTest, after installing missing Debian packages
(tools/setup.sh) and checking the formatting.

  --quick     the normal configuration only: format check, build, suite
  -j N        build and test jobs (default: the number of processors)
  -h, --help  print this text and exit

Fresh fuzzing is not part of the check: tools/fuzz.sh [SECONDS].
TEXT
}

quick=0
jobs=$(nproc)
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    -j) [ $# -ge 2 ] || { usage >&2; exit 2; }; jobs=$2; shift ;;
    -j*) jobs=${1#-j} ;;
    -h|--help) usage; exit 0 ;;
    *) echo "check.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
case "$jobs" in ''|*[!0-9]*|0) echo "check.sh: -j needs a positive number" >&2; exit 2 ;; esac

tools/setup.sh
tools/format.sh --check

run_config() {
  local dir=$1; shift
  echo "check: $dir"
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

# A packager's plain configuration builds what is shipped and no test.
check_plain() {
  local dir=build-plain
  echo "check: $dir"
  cmake --fresh -S . -B "$dir" >/dev/null
  [ ! -e "$dir/tests" ] && [ ! -e "$dir/bench" ] ||
    { echo "check: the plain configuration builds the suite or the benchmarks" >&2; exit 1; }
}

# The suite asked for on a machine without GoogleTest: the configure step
# says that it is skipped, and the program, the library and the tools build.
check_without_gtest() {
  local dir=build-nogtest
  echo "check: $dir"
  local log
  log=$(cmake -S . -B "$dir" -DRCPD_TESTS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
  grep -q "GoogleTest not found: the test suite is skipped" <<<"$log" ||
    { echo "check: no message that the suite is skipped" >&2; exit 1; }
  cmake --build "$dir" -j "$jobs"
  [ -x "$dir/rcpd" ] && [ -f "$dir/kiv_trace/libkiv_trace.a" ] && [ -x "$dir/tools/radio_emu/radio_emu" ] ||
    { echo "check: $dir lacks the program, the library or the emulator" >&2; exit 1; }
}

run_config build -DRCPD_TESTS=ON -DRCPD_BENCH=ON
[ "$quick" -eq 1 ] && exit 0
run_config build-asan -DRCPD_TESTS=ON -DRCPD_SANITIZE=ON -DRCPD_BENCH=OFF
check_plain
check_without_gtest
echo "check: all clean"
