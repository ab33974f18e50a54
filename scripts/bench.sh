#!/usr/bin/env bash
# Runs every benchmark: the raster operations and the gradient field side by
# side with OpenCV (one thread and its default), scipy.ndimage and numpy, with
# memcpy of the same array as the floor, the automatic alignment beside OpenCV and
# scikit-image, the display in a window and in batch (ROOT's COLZ2 beside it), the
# steps' growth with the number of pixels, then map production, the alignment step,
# the cleaning search and polygon cropping, import and export of maps in the field's
# formats, and the campaign command on a local Dask cluster. Medians of repeated runs.
#   scripts/bench.sh [--quick] [BUILD_DIR]
# --quick runs each benchmark briefly (no figures to quote: a check that the
# benchmarks and their peers run).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
quick=
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
export TANDEM_BUILD="${1:-${TANDEM_BUILD:-$top/build}}"
"$top/scripts/setup.sh" --peers
"$top/scripts/build.sh" "$TANDEM_BUILD"
. "$top/scripts/env.sh"
echo "== raster operations against OpenCV, scipy.ndimage and numpy (850 x 850)"
"$top/bench/raster.sh" ${quick:+--reps 2}
echo "== display in a window and in batch (850 x 850)"; "$top/bench/display.sh" ${quick:+--quick}
echo "== gradient field (850 x 850)"
"$top/bench/field.sh" ${quick:+--quick} "$TANDEM_BUILD"
echo "== plate figures against numpy lstsq and numpy.polynomial.legendre (850 x 850)"
"$top/bench/figures.sh" ${quick:+--quick} "$TANDEM_BUILD"
echo "== automatic alignment against OpenCV ECC and scikit-image phase correlation"
"$top/bench/align.sh" ${quick:+--quick} "$TANDEM_BUILD"
echo "== import, export and numpy views (850 x 850)"
python -W ignore "$top/bench/bench_io.py" ${quick:+--reps 2}
if [ -n "$quick" ]; then
  args=(--benchmark_repetitions=1 --benchmark_min_time=0.01 --benchmark_filter='-(painted|PaintImage)')
else
  args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
fi
echo "== the steps from 425 x 425 to 3400 x 3400 pixels (time, peak memory, growth per 4x pixels)"
python "$top/bench/scaling.py" ${quick:+--sizes 425,850 --steps getmap,divergence}
echo "== memory over repeated automatic alignments with c1 open"
calls=500; [ -n "$quick" ] && calls=20
"$top/tandem" -b -l -q "$top/bench/autolineup_memory.C($calls)" | grep "^autolineup with"
echo "== campaign command: 24 generated plates at 1, 2, 4 and 8 workers"
"$top/.venv/bin/python" "$top/bench/bench_campaign.py" ${quick:+--quick}
for b in bench_maps bench_masks; do
  echo "== $b"
  "$TANDEM_BUILD/bin/$b" "${args[@]}" 2>/dev/null | grep -E '^Benchmark|_median|^BM_[A-Za-z/_]+ '
done
