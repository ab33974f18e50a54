"""A full disk: an output folder on a file system with room for one plate."""

import os
import subprocess

import pytest

from campaign_support import make_plates, plate_list, run, summary, write_campaign

NAMES = ["p01", "p02", "p03"]


@pytest.fixture(scope="module")
def scans(tmp_path_factory):
    d = tmp_path_factory.mktemp("disk")
    make_plates(str(d / "scans"), len(NAMES))
    return d


def test_full_disk(scans, tmp_path):
    # An output folder on a file system with room for one plate's results:
    # the plates that do not fit fail with one line saying why, the one that
    # fits is complete, and no half-written result is left.
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", str(disk)],
                      capture_output=True).returncode != 0:
        pytest.skip("a small file system cannot be mounted here (needs root)")
    try:
        toml = write_campaign(str(tmp_path / "c.toml"), plate_list(str(scans / "scans"), NAMES))
        p = run(toml, "--workers", "1", "--quiet", "--out", str(disk / "out"))
        rows = {r["plate"]: r for r in summary(str(disk / "out"))}
        entries = os.listdir(disk / "out")
    finally:
        subprocess.run(["umount", str(disk)], check=True)
    assert p.returncode == 1, p.stderr
    ok = [n for n, r in rows.items() if r["status"] == "ok"]
    failed = [n for n, r in rows.items() if r["status"] == "failed"]
    assert len(ok) == 1 and len(failed) == 2, rows
    for n in failed:
        assert "No space left on device" in rows[n]["error"] and "\n" not in rows[n]["error"], rows[n]["error"]
        assert rows[n]["error"] in p.stderr
    assert not [e for e in entries if e.startswith(".")]
