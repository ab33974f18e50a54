"""Benchmark of the campaign command: a generated campaign of 24 plates at 1, 2,
4 and 8 worker processes of the local Dask cluster.

For each worker count it reports plates per minute (from the first plate sent
to the last result, the cluster's start and the workers' loading of ROOT and
the library shown apart), the scaling efficiency against one worker
(rate_n / (n rate_1)), the engine's overhead per plate against the plate's own
time ("engine": the time on a worker from the end of one plate to the start
of the next, as the plates' own clocks record them; "idle": wall time x
workers less the plates' own times, per plate, which adds the workers idle at
the end, when fewer plates are left than workers), and the peak memory
(resident set) of a worker.
Medians over --reps runs.

    python bench/bench_campaign.py [--quick] [--plates 24] [--workers 1,2,4,8] [--reps 1]

--quick: 2 plates at 1 and 2 workers (a check that the benchmark runs).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCHER = os.path.join(TOP, "scripts", "tandem-campaign")
RAW, RESOL = 200, 200  # raw pixels of a generated plate and its common grid


def generate(folder, n):
    subprocess.run([os.path.join(TOP, "tandem"), "-b", "-l", "-q",
                    f'{os.path.join(TOP, "sample", "make_campaign.C")}("{folder}", {n}, {RAW})'],
                   check=True, capture_output=True)


def one_run(scans, workers, work):
    out = os.path.join(work, f"out-{workers}")
    shutil.rmtree(out, ignore_errors=True)
    stats = os.path.join(work, "stats.json")
    p = subprocess.run([LAUNCHER, "run", "--pair", os.path.join(scans, "*", "member0.root"),
                        os.path.join(scans, "*", "member1.root"), "--set", f"resol=[{RESOL}, {RESOL}]",
                        "--workers", str(workers), "--quiet", "--force", "--out", out, "--stats", stats],
                       capture_output=True, text=True)
    if p.returncode not in (0, 1):
        sys.exit(f"bench_campaign: the campaign did not run:\n{p.stderr}")
    with open(stats) as f:
        doc = json.load(f)
    s, rows = doc["stats"], doc["rows"]
    own = sum(r.get("seconds", 0) for r in rows)
    peak, runs = {}, {}
    for r in rows:
        peak[r.get("worker", "")] = max(peak.get(r.get("worker", ""), 0), r.get("peakRssMB", 0))
        runs.setdefault(r.get("worker", ""), []).append((r["startedAt"], r["endedAt"]))
    # The engine's time between two plates on one worker: the end of one
    # plate's task to the start of the next (results sent, next task received).
    gaps = [b[0] - a[1] for v in runs.values() for a, b in zip(sorted(v), sorted(v)[1:])]
    return {"wall": s["wall_s"], "start": s["start_s"], "warmup": s["warmup_s"], "own": own,
            "plate": own / len(rows), "failed": sum(r["status"] != "ok" for r in rows),
            "gap": statistics.mean(gaps) if gaps else 0.0,
            "idle": (s["wall_s"] * workers - own) / len(rows), "peak": max(peak.values())}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--plates", type=int, default=24)
    ap.add_argument("--workers", default="1,2,4,8")
    ap.add_argument("--reps", type=int, default=1)
    a = ap.parse_args()
    plates, counts = (2, [1, 2]) if a.quick else (a.plates, [int(w) for w in a.workers.split(",")])
    work = tempfile.mkdtemp(prefix="bench-campaign-")
    try:
        scans = os.path.join(work, "scans")
        generate(scans, plates)
        print(f"campaign of {plates} generated plates ({RAW} x {RAW} raw pixels, {RESOL} x {RESOL} grid), "
              f"{os.cpu_count()} cores, medians of {a.reps} run(s)")
        print(f"{'workers':>7} {'plates/min':>10} {'efficiency':>10} {'plate (s)':>9} {'engine/plate':>19} "
              f"{'idle/plate':>19} {'peak RSS/worker':>15} {'start+load (s)':>14} {'failed':>6}")
        base = None
        for w in counts:
            runs = [one_run(scans, w, work) for _ in range(a.reps)]
            m = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
            rate = plates / m["wall"] * 60
            base = base or rate / w
            eff = rate / (w * base)
            print(f"{w:>7} {rate:>10.1f} {eff * 100:>9.0f}% {m['plate']:>9.2f} "
                  f"{m['gap'] * 1000:>6.1f} ms = {m['gap'] / m['plate'] * 100:>5.2f} % "
                  f"{m['idle'] * 1000:>6.0f} ms = {m['idle'] / m['plate'] * 100:>5.1f} % "
                  f"{m['peak']:>12.0f} MB {m['start'] + m['warmup']:>14.1f} {int(m['failed']):>6}", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
