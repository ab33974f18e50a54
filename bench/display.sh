#!/usr/bin/env bash
# What the user waits for at the prompt (repaint, draw, lineup, polygon click)
# on the sample pair, in a real window under Xvfb and in batch, in turns.
# Arguments go to bench/display.py (--rounds N, --quick).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh
exec python bench/display.py "$@"
