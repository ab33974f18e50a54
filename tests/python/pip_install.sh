#!/usr/bin/env bash
# pip install . into a fresh virtual environment that reuses the shared
# environment's ROOT wheel and packages (through a .pth file, nothing is
# installed into the shared one), then, from another folder, imports the
# installed package and makes one real call: a member file from numpy, read
# back by the library's getmap. Run from the checkout's top.
set -euo pipefail
top=$(pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
shared=$(cd "$top/.venv" && pwd -P)
py=$(ls -d "$shared"/lib/python3*/site-packages | head -n 1)
env -u PYTHONPATH -u VIRTUAL_ENV "$shared/bin/python" -m venv "$tmp/venv"
site=$(ls -d "$tmp"/venv/lib/python3*/site-packages)
echo "$py" > "$site/shared-root.pth"
# The build must not see the checkout's environment: ROOT is found through
# the venv's Python, the library is loaded from the installed package.
env -i HOME="$tmp" PATH="$tmp/venv/bin:/usr/bin:/bin" CMAKE_BUILD_PARALLEL_LEVEL=8 \
  "$tmp/venv/bin/pip" install -q --no-build-isolation --no-index --no-deps --disable-pip-version-check \
  "$top" >"$tmp/pip.log" 2>&1 || { tail -n 40 "$tmp/pip.log"; exit 1; }
cd "$tmp"
env -i HOME="$tmp" PATH="$tmp/venv/bin:/usr/bin:/bin" "$tmp/venv/bin/python" - "$site" <<'PY'
import sys, numpy as np
import tandem
site = sys.argv[1]
assert tandem.__file__.startswith(site), tandem.__file__
assert tandem.library_path().startswith(site + "/tandem/lib/"), tandem.library_path()
ROOT = tandem.load()
a = np.arange(12.0).reshape(3, 4) + 1500
tandem.import_member("m.root", a, a * 0 + 800, a * 0 + 100, pixel=0.5)
t = ROOT.Tandem("t", "pip")
t.setresol(4, 3); t.setxrange(2.0, 0.0); t.setyrange(1.5, 0.0)
t.select(0, "m.root")
got = tandem.to_numpy(t.getmap(0, "hmu")).values
assert np.array_equal(got, a - a.min()), got
print("pip install: tandem %s from %s, getmap of an imported map as expected" % (tandem.__version__, tandem.library_path()))
PY
for f in lib/libTandem.so lib/libTandem.rootmap lib/libTandem_rdict.pcm lib/cmake/Tandem/TandemConfig.cmake \
         include/tandem/Raster.h include/tandem/Tandem.h; do
  [ -e "$site/tandem/$f" ] || { echo "not installed: tandem/$f"; exit 1; }
done
for c in tandem-import tandem-export tandem-campaign; do
  [ -x "$tmp/venv/bin/$c" ] || { echo "command $c not installed"; exit 1; }
done
msg=$(env -i HOME="$tmp" PATH="$tmp/venv/bin:/usr/bin:/bin" "$tmp/venv/bin/tandem-import" m2.root "$tmp/none.npy" 2>&1 || true)
[ "$msg" = "Error in tandem-import - no file $tmp/none.npy" ] || { echo "tandem-import said: $msg"; exit 1; }
