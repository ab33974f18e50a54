#!/usr/bin/env bash
# Set-up plus an incremental build of the library, tests and benchmarks. Prints
# the set-up's stage lines and one line for the build with its time; the
# compiler's output goes to BUILD_DIR/build.log (shown when the build fails).
# Usage: scripts/build.sh [BUILD_DIR [extra cmake arguments]]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$top/scripts/setup.sh"
export TANDEM_BUILD="${1:-$top/build}"
shift || true
. "$top/scripts/env.sh"
t0=$(date +%s)
mkdir -p "$TANDEM_BUILD"
log="$TANDEM_BUILD/build.log"
if { [ -f "$TANDEM_BUILD/CMakeCache.txt" ] || cmake -S "$top" -B "$TANDEM_BUILD" "$@"; } >"$log" 2>&1 &&
   cmake --build "$TANDEM_BUILD" -j"$(nproc)" -- --no-print-directory >>"$log" 2>&1 &&
   test -f "$TANDEM_BUILD/lib/libTandem.so"; then
  printf 'setup: %-18s %s (%s s)\n' "build:" "$TANDEM_BUILD" "$(( $(date +%s) - t0 ))"
else
  tail -n 60 "$log" >&2
  echo "build: failed, the whole log is $log" >&2
  exit 1
fi
