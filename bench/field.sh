#!/usr/bin/env bash
# Gradient-field benchmarks at 850 x 850: the library's timings (medians of 5
# repetitions), Divergence side by side with numpy.gradient, and the height
# maps (robust and plain potentials) side by side with Frankot-Chellappa.
# Usage: bench/field.sh [--quick] [BUILD_DIR]   (default: build; --quick: one
# short repetition each, a check that they run)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/preamble.sh" "$@"
for b in bench_field bench_surface; do
  "$TANDEM_BUILD/bin/$b" "${gbench[@]}" --benchmark_filter='.*' 2>/dev/null | grep -E "$rows"
done
python "$top/bench/peer_field.py" 2>/dev/null
python "$top/bench/peer_surface.py" ${quick:+--quick} 2>/dev/null
