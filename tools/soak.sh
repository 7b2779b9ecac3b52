#!/usr/bin/env bash
# Soak, not part of CI: four stacks exchange frames both ways with the radio
# emulator through the daemon for SECONDS on each link, with random faults,
# and print per NLI the frames sent, received, dropped and corrupted.
# Usage: tools/soak.sh [SECONDS] [uart|spi|both] [BUILD_DIR] [SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
links=${2:-both}
dir=${3:-build}
seed=${4:-$(date +%s)}

cmake -S . -B "$dir" -DRCPD_TESTS=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target rcpd_soak >/dev/null
status=0
for link in uart spi; do
  [ "$links" = both ] || [ "$links" = "$link" ] || continue
  RCPD_BUILD_DIR="$(realpath "$dir")" "$dir/tests/reliability/rcpd_soak" \
    --link "$link" --seconds "$seconds" --seed "$seed" || status=1
done
exit $status
