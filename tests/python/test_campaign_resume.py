"""Resumption: an interrupted campaign run again redoes only the plates that
were not complete; a changed input or setting redoes that plate only."""

import os
import signal
import subprocess
import time

from campaign_support import LAUNCHER, env, make_plates, plate_list, run, same, summary, write_campaign

NAMES = ["p01", "p02", "p03", "p04", "p05"]


def _stamps(out):
    """Each complete plate's result file identity (inode, modification time)."""
    stamps = {}
    for n in NAMES:
        try:
            st = os.stat(out / n / "plate.root")
            if (out / n / "digest.json").exists():
                stamps[n] = (st.st_ino, st.st_mtime_ns)
        except FileNotFoundError:
            pass
    return stamps


def test_interrupted_campaign_resumes(tmp_path):
    make_plates(str(tmp_path / "scans"), len(NAMES))
    plates = plate_list(str(tmp_path / "scans"), NAMES)
    toml = write_campaign(str(tmp_path / "c.toml"), plates)
    out = tmp_path / "out"
    # Interrupted (Ctrl-C to the command and its workers) once two plates are complete.
    p = subprocess.Popen([LAUNCHER, "run", toml, "--workers", "1", "--quiet", "--out", str(out)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env(),
                         start_new_session=True)
    deadline = time.monotonic() + 120
    while len(_stamps(out)) < 2 and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    os.killpg(p.pid, signal.SIGINT)
    text, _ = p.communicate(timeout=60)
    first = _stamps(out)
    assert 2 <= len(first) < len(NAMES), text
    assert p.returncode != 0

    again = run(toml, "--workers", "2", "--quiet", "--out", str(out))
    assert again.returncode == 0, again.stderr
    second = _stamps(out)
    assert set(second) == set(NAMES)
    for n in first:  # kept as they were
        assert second[n] == first[n]
    redone = sorted(set(NAMES) - set(first))
    assert sorted(n for n in NAMES if f"plate {n} done" in again.stderr) == redone
    assert f"({len(first)} kept from an earlier run)" in again.stderr
    rows = summary(str(out))
    assert [r["plate"] for r in rows] == NAMES and all(r["status"] == "ok" for r in rows)
    assert not [e for e in os.listdir(out) if e.startswith(".")]

    # A run with nothing changed redoes nothing and gives the same summary;
    # a changed setting of one plate, or a touched input, redoes that plate.
    cases = [
        ("nothing", lambda: None, []),
        ("setting", lambda: write_campaign(toml, plates[:1] + [plates[1] + ({"chi": 0.5},)] + plates[2:]), ["p02"]),
        ("input", lambda: os.utime(plates[3][2], None), ["p04"]),
    ]
    for what, change, expect in cases:
        before = _stamps(out)
        change()
        r = run(toml, "--workers", "1", "--quiet", "--out", str(out))
        assert r.returncode == 0, (what, r.stderr)
        after = _stamps(out)
        assert sorted(n for n in NAMES if after[n] != before[n]) == expect, what
        if what == "nothing":
            assert all(same(a, b) for a, b in zip(summary(str(out)), rows))
