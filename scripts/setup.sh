#!/usr/bin/env bash
# Prepares a machine for building and running: system packages, the pinned ROOT
# and the pinned Python packages of the library's Python side in the project's
# own virtual environment (.venv), and, with --peers, the Python peers that the
# benchmarks compare against. Safe to run again: every stage checks first and
# does nothing when its work is already done. Each stage prints one line with
# what it did and how long it took, so a first run (minutes) is never silent.
#   scripts/setup.sh            system packages, ROOT, the runtime packages
#   scripts/setup.sh --peers    the same, and the benchmark peers
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
peers=no
[ "${1:-}" = "--peers" ] && peers=yes

ROOT_PIN="ROOT==0.1a12"          # PyPI wheel of ROOT 6.40.00
# What the Python package and the campaign command need at run time.
RUNTIME="numpy==2.4.6 h5py==3.16.0 fabio==2026.6.0 tifffile==2026.3.3 dask==2026.11.0
         distributed==2026.11.0 dask-jobqueue==0.9.0 bokeh==3.9.2 uproot==5.7.9 awkward==2.15.1
         pytest==9.2.0 scikit-build-core==1.2.1"
# What the benchmarks run side by side with the library.
PEERS="scipy==1.17.1 opencv-python-headless==4.13.0.92 scikit-image==0.26.0 pyamg==5.4.1"

stage() { # stage NAME START: one line "setup: NAME: WHAT (T s)"
  printf 'setup: %-18s %s (%s s)\n' "$1:" "$3" "$(( $(date +%s) - $2 ))"
}

# System packages: compiler and build tools, test frameworks, the X11 client
# libraries that ROOT's graphics load, Xvfb and xdotool for the real-window
# tests, the XRootD server for the remote-lookup tests, and Chromium for the
# campaign page's browser test; libdeflate for the fast decompression of maps.
t0=$(date +%s)
pkgs="g++ cmake make libgtest-dev libbenchmark-dev python3-venv xvfb xdotool xauth
      xrootd-server libx11-6 libxpm4 libxft2 libxext6 libglu1-mesa libgl1 libtbb12 imagemagick chromium
      libdeflate-dev"
missing=()
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: system packages: installing ${missing[*]} (apt-get, a few minutes on a new machine)"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  stage "system packages" "$t0" "installed ${#missing[@]}"
else
  stage "system packages" "$t0" "all there"
fi

# The virtual environment. pip runs with the Python variables of the caller's
# environment removed, so that a ROOT that is importable from elsewhere cannot
# stand in for the one installed here.
pip_stage() { # pip_stage NAME STAMP PACKAGES...
  local name=$1 stamp=.venv/.tandem-$2; shift 2
  local want="$*" t=$(date +%s)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    stage "$name" "$t" "all there"
    return
  fi
  echo "setup: $name: installing into .venv (pip, a few minutes on a new machine)"
  [ -x .venv/bin/python ] || env -u PYTHONPATH -u PYTHONHOME -u VIRTUAL_ENV python3 -m venv .venv
  env -u PYTHONPATH -u PYTHONHOME -u VIRTUAL_ENV \
    .venv/bin/pip install -q --disable-pip-version-check --pre "$@"
  echo "$want" > "$stamp"
  stage "$name" "$t" "installed"
}
rootbin=$(ls -d .venv/lib/python3*/site-packages/ROOT/bin/root 2>/dev/null | head -n 1 || true)
[ -n "$rootbin" ] || rm -f .venv/.tandem-root
pip_stage "ROOT" root $ROOT_PIN
if ! ls .venv/lib/python3*/site-packages/ROOT/bin/root >/dev/null 2>&1; then
  echo "setup: ROOT did not install into .venv" >&2
  exit 1
fi
pip_stage "Python packages" runtime $RUNTIME
if [ "$peers" = yes ]; then
  pip_stage "benchmark peers" peers $PEERS
fi

# The campaign command in the environment's bin folder: a link to the
# checkout's launcher, which sets the environment itself.
t=$(date +%s)
if [ "$(readlink .venv/bin/tandem-campaign 2>/dev/null)" = "$top/scripts/tandem-campaign" ]; then
  stage "campaign command" "$t" "all there"
else
  ln -sfn "$top/scripts/tandem-campaign" .venv/bin/tandem-campaign
  stage "campaign command" "$t" "linked .venv/bin/tandem-campaign"
fi
