"""Faults: a real Dask scheduler and two workers on 127.0.0.1 with one worker
killed while it runs a plate; bad plates among good ones; the summary page in
headless Chromium."""

import os
import re
import signal
import subprocess
import time

import pytest

from campaign_support import (TOP, env, free_port, make_plates, plate_list, run, same, summary,
                              write_campaign)

NAMES = ["p01", "p02", "p03", "p04"]


@pytest.fixture(scope="module")
def scans(tmp_path_factory):
    d = tmp_path_factory.mktemp("faults")
    make_plates(str(d / "scans"), len(NAMES))
    return d


@pytest.fixture(scope="module")
def serial(scans):
    toml = write_campaign(str(scans / "campaign.toml"), plate_list(str(scans / "scans"), NAMES))
    p = run(toml, "--workers", "1", "--quiet", "--out", str(scans / "serial"))
    assert p.returncode == 0, p.stderr
    return toml, summary(str(scans / "serial"))


def _start(args, log):
    return subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env(), start_new_session=True)


def _stop(p):
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGKILL)
    p.wait(timeout=30)


def test_worker_killed_mid_plate(scans, serial, tmp_path):
    toml, reference = serial
    dask = os.path.join(TOP, ".venv", "bin", "dask")
    port = free_port()
    addr = f"tcp://127.0.0.1:{port}"
    logf = open(tmp_path / "cluster.log", "w")
    sched = _start([dask, "scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard"], logf)
    workers = [_start([dask, "worker", addr, "--nthreads", "1", "--no-nanny", "--no-dashboard",
                       "--name", f"w{k}", "--host", "127.0.0.1"], logf) for k in range(2)]
    out = tmp_path / "out"
    try:
        cmd = subprocess.Popen([os.path.join(TOP, "scripts", "tandem-campaign"), "run", toml, "--scheduler", addr,
                                "--quiet", "--out", str(out)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, env=env())
        # Kill the worker that is in the middle of a plate: its temporary
        # folder names the process (.PLATE.tmp-PID-...).
        pids = {w.pid: w for w in workers}
        killed = plate = None
        deadline = time.monotonic() + 120
        while killed is None and time.monotonic() < deadline and cmd.poll() is None:
            for e in os.listdir(out) if out.exists() else []:
                m = re.match(r"^\.(p\d+)\.tmp-(\d+)-", e)
                if m and int(m.group(2)) in pids:
                    plate, killed = m.group(1), int(m.group(2))
                    os.kill(killed, signal.SIGKILL)
                    break
            time.sleep(0.01)
        text, _ = cmd.communicate(timeout=180)
    finally:
        for p in workers + [sched]:
            _stop(p)
        logf.close()
    assert killed is not None, "no plate was seen running on a worker"
    assert cmd.returncode == 0, text
    rows = summary(str(out))
    # Every plate present once, each the same as in the serial run; the
    # killed worker's plate was done again by the other worker.
    assert [r["plate"] for r in rows] == NAMES
    for a, b in zip(rows, reference):
        assert same(a, b), (a, b)
    again = next(r for r in rows if r["plate"] == plate)
    assert not again["worker"].endswith(f":{killed}")
    assert sorted(os.listdir(out)) == sorted(NAMES + ["index.html", "summary.csv", "summary.root"])


def _write_bad(folder):
    """Inputs that cannot be analysed: not a ROOT file, a ROOT file without
    maps, one whose maps are all zero."""
    import ROOT
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "garbage.root"), "wb") as f:
        f.write(b"this is not a ROOT file\n" * 200)
    f = ROOT.TFile(os.path.join(folder, "empty.root"), "RECREATE")
    f.Close()
    f = ROOT.TFile(os.path.join(folder, "zero.root"), "RECREATE")
    for n in ("hmu", "hamp", "hbase"):
        h = ROOT.TH2D(n, n, 50, 0, 8.5, 50, 0, 8.5)
        h.Write()
    f.Close()


# (plate, member 2's file, the start of its error line)
BAD = [
    ("missing", "nothere.root", "Error in Tandem::open - unable to open input file"),
    ("garbage", "garbage.root", "Error in Tandem::select - unable to read"),
    ("nomaps", "empty.root", "Error in tandem-campaign - plate nomaps: cleanup 2 gave no result"),
    ("zeros", "zero.root", "Error in Tandem::cleanup - map is empty!"),
]


@pytest.fixture(scope="module")
def bad_run(scans):
    bad = scans / "bad"
    _write_bad(str(bad))
    good = plate_list(str(scans / "scans"), NAMES[:2])
    plates = [good[0]] + [(n, good[0][1], str(bad / f)) for n, f, _ in BAD] + [good[1]]
    toml = write_campaign(str(scans / "bad.toml"), plates)
    p = run(toml, "--workers", "2", "--quiet", "--out", str(scans / "badout"))
    return scans / "badout", p, [q[0] for q in plates]


def test_bad_plates_fail_alone(bad_run, serial):
    out, p, names = bad_run
    assert p.returncode == 1, p.stderr
    rows = {r["plate"]: r for r in summary(str(out))}
    assert list(rows) == names
    ref = {r["plate"]: r for r in serial[1]}
    for n in NAMES[:2]:
        assert rows[n]["status"] == "ok" and same(rows[n], ref[n])
    for n, _, error in BAD:
        r = rows[n]
        assert r["status"] == "failed" and r["error"].startswith(error), r["error"]
        assert "\n" not in r["error"]
        assert r["error"] in p.stderr  # one line for the plate in the log
        # The failed plate keeps its log, and no digest, so a later run tries it again.
        assert r["error"] in (out / n / "log.txt").read_text()
        assert not (out / n / "digest.json").exists()
    assert "2 of 6 plates done" in p.stderr and "4 failed" in p.stderr


def test_summary_page_in_chromium(bad_run, tmp_path):
    from PIL import Image
    out, _, names = bad_run
    page = (out / "index.html").as_uri()
    dom = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--allow-file-access-from-files",
                          "--dump-dom", page], capture_output=True, text=True, timeout=120).stdout
    rows = re.findall(r'<tr class="(ok|failed)"><td class="name">([^<]*)</td>', dom)
    assert [n for _, n in rows] == names
    assert [s for s, _ in rows] == ["ok", "failed", "failed", "failed", "failed", "ok"]
    for n, _, error in BAD:
        assert error.replace("!", "") in dom
    imgs = re.findall(r'<img src="([^"]+)"', dom)
    assert len(imgs) == 4 and all((out / s).is_file() for s in imgs)
    shot = tmp_path / "page.png"
    subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--window-size=1400,900", f"--screenshot={shot}", page], capture_output=True, timeout=120)
    img = Image.open(shot).convert("RGB")
    assert img.size == (1400, 900)
    px = img.load()
    w, h = img.size
    # The table is drawn: many rows of the picture are not all white, and the
    # thumbnails were loaded from the file system (the height map's and
    # overlay's strong colours, which nothing else on the page has).
    inked = sum(any(px[x, y] != (255, 255, 255) for x in range(0, w, 2)) for y in range(h))
    colourful = sum(max(px[x, y]) - min(px[x, y]) > 120 for x in range(0, w, 2) for y in range(0, h, 2))
    assert inked > 200
    assert colourful > 2000

