#!/usr/bin/env bash
# Builds what the benchmarks need and runs them. By default the paced
# benchmark (bench/paced_bench.py): rcpd, socat and a direct link over a
# pseudo-terminal UART at the rates a radio link carries, both ends played
# by paced_load; a few minutes. --saturated adds the saturated relay
# benchmark and the SPI bus figures (bench/relay_bench.py, about 10 more
# minutes).
#
# The report goes to a new private directory under $TMPDIR, which is
# printed at the end. --doc also rewrites the benchmark sections of
# docs/performance.md (the paced one, and the saturated one with
# --saturated); only a full run does that, not --quick.
#
# Usage: bench/run.sh [-B BUILD_DIR] [--doc] [--quick] [--saturated] [--keep]
#                     [--reps N] [--seconds S] [--cells SIZE:RATE,...] [--no-spi]
#   BUILD_DIR defaults to build-bench in the repository root.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$repo/build-bench"
doc=0
quick=0
saturated=0
paced=()
relay=()
shown=(bench/run.sh)

usage() {
  sed -n 's/^# \{0,1\}//; /^Usage:/,/BUILD_DIR defaults/p' "${BASH_SOURCE[0]}"
}

# The command shown in the report keeps the options that shape the figures.
while [ $# -gt 0 ]; do
  case "$1" in
    -B) [ $# -ge 2 ] || { usage >&2; exit 2; }; build=$2; shift 2 ;;
    --doc) doc=1; shown+=("$1"); shift ;;
    --quick) quick=1; paced+=("$1"); relay+=("$1"); shown+=("$1"); shift ;;
    --saturated) saturated=1; shown+=("$1"); shift ;;
    --keep) paced+=("$1"); relay+=("$1"); shift ;;
    --no-spi) relay+=("$1"); shown+=("$1"); shift ;;
    --reps) [ $# -ge 2 ] || { usage >&2; exit 2; }
      paced+=("$1" "$2"); relay+=("$1" "$2"); shown+=("$1" "$2"); shift 2 ;;
    --seconds|--cells) [ $# -ge 2 ] || { usage >&2; exit 2; }
      paced+=("$1" "$2"); shown+=("$1" "$2"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
if [ "$doc" -eq 1 ] && [ "$quick" -eq 1 ]; then
  echo "run.sh: --doc rewrites docs/performance.md from a full run only; --quick reports to a temporary directory" >&2
  exit 2
fi

tools=(socat python3)
[ "$saturated" -eq 1 ] && tools+=(strace)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (tools/setup.sh installs it)" >&2; exit 1; }
done

targets=(rcpd paced_load)
[ "$saturated" -eq 1 ] && targets+=(radio_emu rcpd_devemu stack_load relay_load bench_alloc_count)
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRCPD_BENCH=ON >/dev/null
# bench/ is part of the build only where Google Benchmark is installed.
cmake --build "$build" -j6 --target "${targets[@]}" >/dev/null ||
  { echo "run.sh: build failed (bench/ needs libbenchmark-dev, see tools/setup.sh)" >&2; exit 1; }

out=$(mktemp -d "${TMPDIR:-/tmp}/rcpd-bench.XXXXXX")
docfile=()
[ "$doc" -eq 1 ] && docfile=(--doc "$repo/docs/performance.md")

python3 "$repo/bench/paced_bench.py" --build "$build" --out "$out" --command "${shown[*]}" \
  "${docfile[@]}" "${paced[@]}"
if [ "$saturated" -eq 1 ]; then
  python3 "$repo/bench/relay_bench.py" --build "$build" --json "$out/saturated.json" \
    --command "${shown[*]}" "${docfile[@]}" "${relay[@]}" >"$out/saturated.md"
fi
echo "run.sh: the report is in $out"
