#!/usr/bin/env bash
# Prepares a machine for building and testing: system packages, the pinned ROOT
# from PyPI in the project's own virtual environment (.venv), and the Python
# peers the benchmarks compare against. Safe to run again: every step checks
# first and does nothing when its work is already done.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"

ROOT_PIN="ROOT==0.1a12"          # PyPI wheel of ROOT 6.40.00
PEERS="numpy==2.4.6 scipy==1.17.1 opencv-python-headless==4.13.0.92 scikit-image==0.26.0"

# System packages: compiler and build tools, test frameworks, the X11 client
# libraries that ROOT's graphics load, Xvfb and xdotool for the real-window
# tests, and the XRootD server for the remote-lookup tests.
pkgs="g++ cmake make libgtest-dev libbenchmark-dev python3-venv xvfb xdotool xauth
      xrootd-server libx11-6 libxpm4 libxft2 libxext6 libglu1-mesa libgl1 libtbb12 imagemagick"
missing=()
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing system packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The virtual environment with ROOT and the benchmark peers. pip runs with the
# Python variables of the caller's environment removed, so that a ROOT that is
# importable from elsewhere cannot stand in for the one installed here.
stamp=.venv/.tandem-setup
want="$ROOT_PIN $PEERS"
rootbin=$(ls -d .venv/lib/python3*/site-packages/ROOT/bin/root 2>/dev/null | head -n 1 || true)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ] || [ -z "$rootbin" ]; then
  echo "setup: installing $ROOT_PIN and $PEERS into .venv"
  [ -x .venv/bin/python ] || env -u PYTHONPATH -u PYTHONHOME -u VIRTUAL_ENV python3 -m venv .venv
  env -u PYTHONPATH -u PYTHONHOME -u VIRTUAL_ENV \
    .venv/bin/pip install -q --disable-pip-version-check --pre "$ROOT_PIN" $PEERS
  if ! ls .venv/lib/python3*/site-packages/ROOT/bin/root >/dev/null 2>&1; then
    echo "setup: ROOT did not install into .venv" >&2
    exit 1
  fi
  echo "$want" > "$stamp"
fi
