#!/usr/bin/env bash
# The plate's figures at 850 x 850: the library's timings (medians of 5
# repetitions) and the same figures by numpy side by side (bench/peer_figures.py).
# Usage: bench/figures.sh [--quick] [BUILD_DIR]   (default: build; --quick: one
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
"$TANDEM_BUILD/bin/bench_figures" "${args[@]}" 2>/dev/null | grep -E "$rows"
python "$top/bench/peer_figures.py" ${quick:+--quick} 2>/dev/null
