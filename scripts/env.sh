# The one place that sets the environment for ROOT and the project's library.
# Source it: ". scripts/env.sh". Used by the launcher, the tests and the benchmarks.
_tandem_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export TANDEM_TOP="$_tandem_top"
export TANDEM_BUILD="${TANDEM_BUILD:-$_tandem_top/build}"
for _d in "$_tandem_top"/.venv/lib/python3*/site-packages/ROOT; do export ROOTSYS="$_d"; done
unset _d
export PATH="$ROOTSYS/bin:$_tandem_top/.venv/bin:$PATH"
export LD_LIBRARY_PATH="$TANDEM_BUILD/lib:$ROOTSYS/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export ROOT_INCLUDE_PATH="$_tandem_top/image:$_tandem_top/pair${ROOT_INCLUDE_PATH:+:$ROOT_INCLUDE_PATH}"
unset _tandem_top
