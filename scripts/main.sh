#!/usr/bin/env bash
# The main job: builds everything (set-up included) and runs the sample session
# on the bundled sample pair, in batch mode. Pictures and the transcript go to
# out/ (or the folder given with --out DIR).
#   scripts/main.sh                 the sample session
#   scripts/main.sh --interactive   the ./tandem prompt with the sample pair selected as `t`
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$top/out"
mode=session
while [ $# -gt 0 ]; do
  case "$1" in
    --interactive|-i) mode=interactive ;;
    --out) out="$2"; shift ;;
    *) echo "usage: scripts/main.sh [--interactive] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done
export TANDEM_BUILD="${TANDEM_BUILD:-$top/build}"
"$top/scripts/build.sh" "$TANDEM_BUILD"
. "$top/scripts/env.sh"
if [ "$mode" = interactive ]; then
  mkdir -p "$out"
  "$top/tandem" -b -l -q "$top/sample/make_sample.C(\"$out/sample\")" >/dev/null
  cd "$out"
  exec "$top/tandem" -l "$top/sample/open_sample.C"
fi
exec python3 "$top/scripts/sample_session.py" "$out"
