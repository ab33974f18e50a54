#!/usr/bin/env bash
# Gradient-field benchmarks at 850 x 850: the library's timings (medians of 5
# repetitions) and Divergence side by side with numpy.gradient.
# Usage: bench/field.sh [BUILD_DIR]   (default: build)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export TANDEM_BUILD="${1:-${TANDEM_BUILD:-$top/build}}"
. "$top/scripts/env.sh"
"$TANDEM_BUILD/bin/bench_field" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_filter='.*' 2>/dev/null | grep -E "Benchmark|median"
python "$top/bench/peer_field.py" 2>/dev/null
