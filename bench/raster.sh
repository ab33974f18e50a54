#!/usr/bin/env bash
# Raster's pixel operations against scipy.ndimage / numpy on the same maps, in
# one run: builds bench_raster if needed and prints the comparison table.
# Extra arguments go to bench/peer_raster.py (--reps N, --bench PATH).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
cmake -S . -B "$TANDEM_BUILD" >/dev/null
cmake --build "$TANDEM_BUILD" --target bench_raster -j"$(nproc)" >/dev/null
exec python bench/peer_raster.py "$@"
