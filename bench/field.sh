#!/usr/bin/env bash
# Gradient-field benchmarks at 850 x 850: the library's timings (medians of 5
# repetitions), Divergence side by side with numpy.gradient, and the height
# maps (robust and plain potentials) side by side with Frankot-Chellappa.
# Usage: bench/field.sh [--quick] [BUILD_DIR]   (default: build; --quick: one
# short repetition each, a check that they run)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
quick=
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
export TANDEM_BUILD="${1:-${TANDEM_BUILD:-$top/build}}"
. "$top/scripts/env.sh"
if [ -n "$quick" ]; then
  args=(--benchmark_repetitions=1 --benchmark_min_time=0.01)
  rows='^Benchmark|^BM_'
else
  args=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
  rows='^Benchmark|_median'
fi
for b in bench_field bench_surface; do
  "$TANDEM_BUILD/bin/$b" "${args[@]}" --benchmark_filter='.*' 2>/dev/null | grep -E "$rows"
done
python "$top/bench/peer_field.py" 2>/dev/null
python "$top/bench/peer_surface.py" ${quick:+--quick} 2>/dev/null
