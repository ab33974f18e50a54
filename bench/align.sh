#!/usr/bin/env bash
# Automatic alignment: autolineup's time at 850 x 850 (median of 5), then its
# errors against the truth on generated pairs (a square plate and a disk,
# member 1 zoomed, turned and shifted, 0.5 urad noise on every map) side by
# side with OpenCV's findTransformECC (affine, euclidean) and scikit-image's
# phase_cross_correlation on the same files; last, the curl figures along a
# rotation scan (rms of the per-pixel curl against the mean curl over the loop).
# Between them, the case table (bench_align --cases): error and reported sigma of
# every parameter on disks, squares, ellipses, rectangles, hexagons, flat-cut disks
# and chipped squares, bowed with one or three bumps or bent as a cylinder, a sphere
# or a saddle, with outliers, a scratch, 0.25 to 5 urad noise, unequal raw grids,
# zooms 0.95 and 1.05, chi -8 to 9.5 degrees and turns up to 180, and the coverage.
# Usage: bench/align.sh [--quick] [BUILD_DIR]   (--quick: one pair per case, one run each,
# and of the case table only the hexagon cases)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/preamble.sh" "$@"
if [ -n "$quick" ]; then
  targs=(--benchmark_repetitions=1 --benchmark_min_time=1x); pairs=1; reps=1; seeds=1; only=(hexagon)
else
  targs=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true); pairs=4; reps=3; seeds=3; only=()
fi
"$TANDEM_BUILD/bin/bench_align" "${targs[@]}" 2>/dev/null | grep -E '^Benchmark|_median|^BM_[A-Za-z/_:0-9]+ '
work=$(mktemp -d /tmp/tandem-align-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$TANDEM_BUILD/bin/bench_align" --accuracy "$work" "$pairs" 2>/dev/null
python "$top/bench/peer_align.py" "$work" --reps "$reps" 2>/dev/null
echo "== the case table: outlines, fields, defects, noise, unequal raw grids, zooms, chi, turns; error / reported sigma and coverage"
"$TANDEM_BUILD/bin/bench_align" --cases "$work/cases" "$seeds" "${only[@]}" 2>/dev/null | tee "$work/cases.txt"
python "$top/bench/peer_align.py" "$work/cases" --reps 1 2>/dev/null | tee "$work/peers.txt"
echo "== the case table as the README shows it"
python "$top/bench/case_table.py" "$work/cases.txt" "$work/peers.txt"
mkdir -p "$work/figures"
"$TANDEM_BUILD/bin/bench_align" --figures "$work/figures" 2>/dev/null
