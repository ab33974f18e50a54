# The shared start of the benchmark scripts that take [--quick] [BUILD_DIR]:
# sourced (". bench/preamble.sh \"$@\"" from bench/NAME.sh), it sets
#   top        the project's root
#   quick      1 with --quick (one short repetition each), empty otherwise
#   TANDEM_BUILD (exported) the build: BUILD_DIR, else $TANDEM_BUILD, else build
#   gbench     Google Benchmark's arguments for that mode
#   rows       the pattern of the lines of its output that the table keeps
# and sources scripts/env.sh.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
quick=
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
export TANDEM_BUILD="${1:-${TANDEM_BUILD:-$top/build}}"
. "$top/scripts/env.sh"
if [ -n "$quick" ]; then
  gbench=(--benchmark_repetitions=1 --benchmark_min_time=0.01)
  rows='^Benchmark|^BM_'
else
  gbench=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
  rows='^Benchmark|_median'
fi
