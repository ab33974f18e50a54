#!/usr/bin/env bash
# Installs the build in BUILD_DIR into a fresh prefix, builds the consumer
# project against it with find_package(Tandem), runs it with the installed
# library (not the build tree's) and checks what it prints.
#   tests/consumer/run.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$1
. "$here/../../scripts/env.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log"
for f in lib/libTandem.so lib/libTandem.rootmap lib/libTandem_rdict.pcm include/tandem/Raster.h \
         include/tandem/Tandem.h lib/cmake/Tandem/TandemConfig.cmake lib/cmake/Tandem/TandemConfigVersion.cmake; do
  [ -e "$tmp/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
cmake -S "$here" -B "$tmp/b" -DCMAKE_PREFIX_PATH="$tmp/prefix" >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/b" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; exit 1; }
# The library must come from the installed prefix: the build tree's folder
# is taken off the loader's path.
export LD_LIBRARY_PATH=${LD_LIBRARY_PATH//$TANDEM_BUILD\/lib/}
lib=$(ldd "$tmp/b/consumer" | awk '/libTandem/ {print $3}')
case "$lib" in "$tmp/prefix/lib/"*) ;; *) echo "consumer links $lib, not the installed library"; exit 1;; esac
out=$("$tmp/b/consumer")
echo "$out"
[ "$out" = "consumer: raster 4 x 3 sum 288.0; tandem t grid 40 x 30" ]
# The Python package finds the installed library through TANDEM_LIBDIR and
# the interpreter knows its classes from the installed rootmap and pcm alone.
TANDEM_LIBDIR="$tmp/prefix/lib" ROOT_INCLUDE_PATH= PYTHONPATH="$here/../../python" python -W ignore - "$tmp/prefix/lib" <<'PY'
import sys
import numpy as np
import tandem
assert tandem.library_path() == sys.argv[1] + "/libTandem.so", tandem.library_path()
ROOT = tandem.load()
r = tandem.from_numpy(np.arange(6.0).reshape(2, 3), pixel=1.0)
r.Shift(0, 0, 1.0)
assert np.array_equal(tandem.view(r), np.arange(6.0).reshape(2, 3) + 1.0)
assert ROOT.gSystem.GetLibraries().count(sys.argv[1] + "/libTandem.so") == 1
print("python: libTandem from", tandem.library_path())
PY
