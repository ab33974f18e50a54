#!/usr/bin/env python3
"""Raster's pixel operations side by side with scipy.ndimage / numpy.

Writes the benchmark maps (850 x 850 over 0..8.5 mm, and a 1000 x 1000 map of
the same area for Resample) as raw float64 files, runs the C++ benchmark
binary bench_raster on them, times the peer on the very same arrays in the
same run, and prints one table: medians of ours and of the peer, ours/peer,
and for the transforms ours against a plain copy of the same image.

Usage: python bench/peer_raster.py [--bench PATH] [--reps N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import ndimage as ndi

N, BIG, SIZE = 850, 1000, 8.5  # pixels, pixels, mm


def maps():
    """The benchmark maps, indexed [row = y, column = x] from the lowest y."""
    rng = np.random.default_rng(12345)

    def field(n):
        c = (np.arange(n) + 0.5) * SIZE / n
        x, y = np.meshgrid(c, c)  # x along columns, y along rows
        r = np.hypot(x - 4.25, y - 4.25)
        v = 1 + 0.5 * np.sin(2 * np.pi * x / 3) * np.cos(2 * np.pi * y / 4) + 0.1 * rng.standard_normal((n, n))
        v[r >= 3.9] = 0.0  # the sample's outline: excluded outside
        v[rng.random((n, n)) < 0.01] = 0.0  # scattered excluded pixels
        return v, r

    m, r = field(N)
    big, _ = field(BIG)
    mask = np.where((r < 3.5) & (rng.random((N, N)) > 0.02), 1.0, 0.0)
    add, _ = field(N)
    speckle = np.where(m + 0.2 * rng.standard_normal((N, N)) > 1.05, m, 0.0)
    return {"map850": m, "map1000": big, "mask850": mask, "add850": add, "speckle850": speckle}


def median_ms(fn, reps, setup=None):
    """Median wall time of fn() in ms over reps calls; setup() runs untimed before each."""
    t = []
    for _ in range(reps):
        if setup:
            setup()
        t0 = time.perf_counter()
        fn()
        t.append((time.perf_counter() - t0) * 1e3)
    return float(np.median(t))


def peers(d, reps):
    """Peer timings (ms) of the same operations on the same arrays."""
    a = d["map850"]
    work = np.empty_like(a)
    restore = lambda: np.copyto(work, a)
    px = SIZE / N  # pixel size, mm
    res = {}

    def affine(src, matrix, offset, shape=(N, N)):
        return ndi.affine_transform(src, matrix, offset=offset, output_shape=shape, order=1, mode="constant",
                                    cval=0.0, prefilter=False)

    # Array index (row v, column u) of a position in mm: u = x / px - 0.5.
    # Shift by (dx, dy) mm: the output pixel reads the input at p - d.
    dx, dy = 0.1234, -0.0567
    res["Shift"] = median_ms(lambda: affine(a, np.eye(2), (-dy / px, -dx / px)), reps)
    # Rotate by 0.3 rad about (4.25, 4.25) mm: input = c + R(-a) (output - c).
    ang, cu = 0.3, 4.25 / px - 0.5
    co, si = np.cos(ang), np.sin(ang)
    m = np.array([[co, -si], [si, co]])  # (row, column) = (y, x) order
    c = np.array([cu, cu])
    res["Rotate"] = median_ms(lambda: affine(a, m, c - m @ c), reps)
    # Rescale by (1.1, 0.95) about the origin: input = output / s.
    sx, sy = 1.1, 0.95
    res["Rescale"] = median_ms(
        lambda: affine(a, np.diag([1 / sy, 1 / sx]), (0.5 / sy - 0.5, 0.5 / sx - 0.5)), reps)
    # Resample 1000 -> 850 over the same area.
    k = BIG / N
    res["Resample"] = median_ms(lambda: affine(d["map1000"], np.diag([k, k]), (0.5 * k - 0.5, 0.5 * k - 0.5)), reps)

    def threshold():
        work[work < 1.0] = 0.0

    res["Threshold"] = median_ms(threshold, reps, restore)
    res["Flood"] = median_ms(lambda: work.fill(2.0), reps, restore)
    mask = d["mask850"]

    def masked():
        work[mask == 0] = 0.0

    res["Mask"] = median_ms(masked, reps, restore)
    add = d["add850"]

    def added():
        np.add(work, 0.5 * add, out=work)

    res["Add"] = median_ms(added, reps, restore)
    sp = d["speckle850"]
    res["Despeckle(0)"] = median_ms(lambda: ndi.label(sp), reps)  # default structure: 4-connectivity
    ws = np.empty_like(sp)

    def despeckle50():
        lab, n = ndi.label(ws)
        sizes = np.bincount(lab.ravel())
        small = sizes <= 50
        small[0] = False
        ws[small[lab]] = 0.0
        return int((sizes[1:] > 50).sum())

    res["Despeckle(50)"] = median_ms(despeckle50, reps, lambda: np.copyto(ws, sp))
    counts = {"Despeckle(0)": ndi.label(sp)[1]}
    np.copyto(ws, sp)
    counts["Despeckle(50)"] = despeckle50()
    return res, counts


def ours(bench, datadir, reps):
    env = dict(os.environ, TANDEM_BENCH_DATA=datadir)
    out = subprocess.run([bench, "--benchmark_format=json", f"--benchmark_repetitions={reps}",
                          "--benchmark_min_time=0.1",
                          "--benchmark_report_aggregates_only=true"], env=env, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    res, counts = {}, {}
    names = {"BM_Copy": "copy", "BM_Shift": "Shift", "BM_Rotate": "Rotate", "BM_Rescale": "Rescale",
             "BM_Resample": "Resample", "BM_Threshold": "Threshold", "BM_Flood": "Flood", "BM_Mask": "Mask",
             "BM_Add": "Add", "BM_Despeckle0": "Despeckle(0)", "BM_Despeckle50": "Despeckle(50)"}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = names[b["run_name"]]
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        res[name] = b["real_time"] * scale
        if "islands" in b:
            counts[name] = int(round(b["islands"]))
    return res, counts


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.environ.get("TANDEM_BUILD", os.path.join(top, "build"))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", default=os.path.join(build, "bin", "bench_raster"))
    ap.add_argument("--reps", type=int, default=15)
    args = ap.parse_args()
    d = maps()
    with tempfile.TemporaryDirectory(prefix="raster-bench-") as tmp:
        for name, arr in d.items():
            np.ascontiguousarray(arr, dtype=np.float64).tofile(os.path.join(tmp, name + ".f64"))
        mine, my_counts = ours(args.bench, tmp, args.reps)
    theirs, their_counts = peers(d, args.reps)
    for k in their_counts:
        if my_counts.get(k) != their_counts[k]:
            print(f"warning: {k} island count {my_counts.get(k)} differs from the peer's {their_counts[k]}")
    copy = mine["copy"]
    transforms = {"Shift", "Rotate", "Rescale", "Resample"}
    print(f"850 x 850 pixels, medians of {args.reps}; plain copy of the image: {copy:.3f} ms")
    print(f"{'operation':<14}{'ours ms':>9}{'peer ms':>9}{'ours/peer':>11}{'ours/copy':>11}  peer")
    for op in ["Shift", "Rotate", "Rescale", "Resample", "Threshold", "Flood", "Mask", "Add", "Despeckle(0)",
               "Despeckle(50)"]:
        peer = ("scipy.ndimage.affine_transform order=1" if op in transforms else
                "scipy.ndimage.label (4-connectivity)" if op == "Despeckle(0)" else
                "label + bincount + clear" if op == "Despeckle(50)" else "numpy in place")
        vs_copy = f"{mine[op] / copy:>11.2f}" if op in transforms else f"{'':>11}"
        print(f"{op:<14}{mine[op]:>9.3f}{theirs[op]:>9.3f}{mine[op] / theirs[op]:>11.3f}{vs_copy}  {peer}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
