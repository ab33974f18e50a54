#!/usr/bin/env bash
# Set-up plus an incremental build of the library, tests and benchmarks.
# Usage: scripts/build.sh [BUILD_DIR [extra cmake arguments]]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup.sh"
export TANDEM_BUILD="${1:-$top/build}"
shift || true
. "$top/scripts/env.sh"
if [ ! -f "$TANDEM_BUILD/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$TANDEM_BUILD" "$@" >/dev/null
fi
cmake --build "$TANDEM_BUILD" -j"$(nproc)" -- --no-print-directory
test -f "$TANDEM_BUILD/lib/libTandem.so"
