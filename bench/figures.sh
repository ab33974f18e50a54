#!/usr/bin/env bash
# The plate's figures at 850 x 850: the library's timings (medians of 5
# repetitions) and the same figures by numpy side by side (bench/peer_figures.py).
# Usage: bench/figures.sh [--quick] [BUILD_DIR]   (default: build; --quick: one
# short repetition each, a check that they run)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/preamble.sh" "$@"
"$TANDEM_BUILD/bin/bench_figures" "${gbench[@]}" 2>/dev/null | grep -E "$rows"
python "$top/bench/peer_figures.py" ${quick:+--quick} 2>/dev/null
