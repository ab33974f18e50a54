#!/usr/bin/env bash
# Runs every benchmark: the raster operations and the gradient field side by
# side with scipy.ndimage / numpy, then map production, the alignment step,
# the cleaning search and polygon cropping. Medians of repeated runs.
#   scripts/bench.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export TANDEM_BUILD="${1:-${TANDEM_BUILD:-$top/build}}"
"$top/scripts/build.sh" "$TANDEM_BUILD" >/dev/null
. "$top/scripts/env.sh"
echo "== raster operations against scipy.ndimage (850 x 850)"
"$top/bench/raster.sh"
echo "== gradient field (850 x 850)"
"$top/bench/field.sh" "$TANDEM_BUILD"
for b in bench_maps bench_masks; do
  echo "== $b"
  "$TANDEM_BUILD/bin/$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true 2>/dev/null |
    grep -E '^Benchmark|_median'
done
