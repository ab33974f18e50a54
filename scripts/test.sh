#!/usr/bin/env bash
# Runs every test: set-up, the normal build and its full test suite, then a
# build with AddressSanitizer and UndefinedBehaviorSanitizer and its unit tests.
# Usage: scripts/test.sh [--fast]   (--fast skips the sanitizer build)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
"$top/scripts/setup.sh" --peers
"$top/scripts/build.sh" "$top/build"
export TANDEM_BUILD="$top/build"
. "$top/scripts/env.sh"
status=0
(cd "$top/build" && ctest --output-on-failure -j"$jobs" --timeout 1500) || status=1

if [ "${1:-}" != "--fast" ]; then
  echo "== sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer)"
  "$top/scripts/build.sh" "$top/build-asan" -DTANDEM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  export TANDEM_BUILD="$top/build-asan"
  . "$top/scripts/env.sh"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_odr_violation=0"
  export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  (cd "$top/build-asan" && ctest --output-on-failure -j"$jobs" -L unit --timeout 1500) || status=1
fi
exit $status
