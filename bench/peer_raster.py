#!/usr/bin/env python3
"""Raster's pixel operations side by side with scipy.ndimage / numpy and OpenCV.

Writes the benchmark maps (850 x 850 over 0..8.5 mm, and a 1000 x 1000 map of
the same area for Resample) as raw float64 files, then runs rounds: in each,
the C++ benchmark binary bench_raster once over every operation, then the
peer once over the same operations on the very same arrays, so that a change
of the machine's load hits both alike. Prints medians over the rounds of ours
and of the peer, ours/peer, and for the transforms and the copy ours against
a plain copy of the same image; then how the transforms scale from 425 to
3400 pixels a side (time per pixel against that at 850).

The peers in their fastest form: ndi.shift for the shift, affine_transform
with a 1-D (diagonal) matrix for Rescale and Resample, a 2-D matrix only for
the rotation; numpy in place for the pixel-value operations; OpenCV's
warpAffine (INTER_LINEAR, constant border), resize, threshold (TOZERO),
copyTo with a mask, scaleAdd, connectedComponents, each with one thread
(cv2.setNumThreads(1)) and with OpenCV's default number. OpenCV interpolates
with fixed-point weights (1/32 pixel) and knows no excluded pixels, so it
does less than the library does; it is the speed to meet, not a result to
match. The floor of every operation is memcpy of the same array.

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

try:
    import cv2
except ImportError:  # the table then has no OpenCV columns
    cv2 = None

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


def clean_level(a):
    """The level below which 5 % of the map's non-zero pixels lie (a typical
    clean-up; bench_raster's BM_ThresholdFew takes the same)."""
    inside = a[a != 0]
    k = len(inside) // 20
    return float(np.partition(inside, k)[k]) if len(inside) else 0.0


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
    res["Shift"] = median_ms(lambda: ndi.shift(a, (dy / px, dx / px), order=1, mode="constant", cval=0.0,
                                               prefilter=False), reps)
    # Rotate by 0.3 rad about (4.25, 4.25) mm: input = c + R(-a) (output - c).
    ang, cu = 0.3, 4.25 / px - 0.5
    co, si = np.cos(ang), np.sin(ang)
    m = np.array([[co, -si], [si, co]])  # (row, column) = (y, x) order
    c = np.array([cu, cu])
    res["Rotate"] = median_ms(lambda: affine(a, m, c - m @ c), reps)
    # Rescale by (1.1, 0.95) about the origin: input = output / s.
    sx, sy = 1.1, 0.95
    res["Rescale"] = median_ms(
        lambda: affine(a, np.array([1 / sy, 1 / sx]), (0.5 / sy - 0.5, 0.5 / sx - 0.5)), reps)
    # Resample 1000 -> 850 over the same area.
    k = BIG / N
    res["Resample"] = median_ms(lambda: affine(d["map1000"], np.array([k, k]), (0.5 * k - 0.5, 0.5 * k - 0.5)),
                                reps)

    def threshold():
        work[work < 1.0] = 0.0

    res["Threshold"] = median_ms(threshold, reps, restore)
    few = clean_level(a)

    def threshold_few():
        work[work < few] = 0.0

    res["Threshold 5%"] = median_ms(threshold_few, reps, restore)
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


def opencv_peers(d, reps, threads):
    """OpenCV's timings (ms) of the same operations with `threads` threads
    (0: OpenCV's default), or {} without OpenCV."""
    if cv2 is None:
        return {}
    default = cv2.getNumThreads()
    cv2.setNumThreads(threads if threads > 0 else default)
    a = d["map850"]
    work = np.empty_like(a)
    out = np.empty_like(a)
    restore = lambda: np.copyto(work, a)
    px = SIZE / N
    res = {}
    # warpAffine with WARP_INVERSE_MAP: input (x, y) = M (output x, y, 1), in
    # array indices (column, row)
    flags = cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP

    def warp(src, m, size=(N, N)):
        return cv2.warpAffine(src, m, size, dst=out, flags=flags, borderMode=cv2.BORDER_CONSTANT, borderValue=0)

    dx, dy = 0.1234, -0.0567
    res["Shift"] = median_ms(lambda: warp(a, np.array([[1, 0, -dx / px], [0, 1, -dy / px]])), reps)
    ang, cu = 0.3, 4.25 / px - 0.5
    co, si = np.cos(ang), np.sin(ang)
    rot = np.array([[co, si, 0.0], [-si, co, 0.0]])
    rot[:, 2] = np.array([cu, cu]) - rot[:, :2] @ np.array([cu, cu])
    res["Rotate"] = median_ms(lambda: warp(a, rot), reps)
    sx, sy = 1.1, 0.95
    res["Rescale"] = median_ms(lambda: warp(a, np.array([[1 / sx, 0, 0.5 / sx - 0.5], [0, 1 / sy, 0.5 / sy - 0.5]])),
                               reps)
    res["Resample"] = median_ms(lambda: cv2.resize(d["map1000"], (N, N), dst=out, interpolation=cv2.INTER_LINEAR),
                                reps)
    res["Threshold"] = median_ms(lambda: cv2.threshold(work, 1.0, 0.0, cv2.THRESH_TOZERO, dst=work), reps, restore)
    few = clean_level(a)
    res["Threshold 5%"] = median_ms(lambda: cv2.threshold(work, few, 0.0, cv2.THRESH_TOZERO, dst=work), reps,
                                    restore)
    zero = np.zeros_like(a)
    mask = d["mask850"]
    res["Mask"] = median_ms(lambda: cv2.copyTo(zero, cv2.compare(mask, 0.0, cv2.CMP_EQ), work), reps, restore)
    add = d["add850"]
    res["Add"] = median_ms(lambda: cv2.scaleAdd(add, 0.5, work, dst=work), reps, restore)
    u8 = (d["speckle850"] != 0).astype(np.uint8)
    res["Despeckle(0)"] = median_ms(lambda: cv2.connectedComponents((d["speckle850"] != 0).astype(np.uint8),
                                                                    connectivity=4), reps)
    ws = np.empty_like(a)

    def despeckle50():
        n, lab, stats, _ = cv2.connectedComponentsWithStats((ws != 0).astype(np.uint8), connectivity=4)
        small = stats[:, cv2.CC_STAT_AREA] <= 50
        small[0] = False
        ws[small[lab]] = 0.0

    res["Despeckle(50)"] = median_ms(despeckle50, reps, lambda: np.copyto(ws, d["speckle850"]))
    del u8
    cv2.setNumThreads(default)
    return res


def memcpy_ms(d, reps):
    """memcpy of the 850 x 850 array (the floor of every operation)."""
    a = d["map850"]
    b = np.empty_like(a)
    return median_ms(lambda: np.copyto(b, a), reps)


NAMES = {"BM_Copy": "copy", "BM_Shift": "Shift", "BM_Rotate": "Rotate", "BM_Rescale": "Rescale",
         "BM_Resample": "Resample", "BM_Threshold": "Threshold", "BM_ThresholdFew": "Threshold 5%",
         "BM_Flood": "Flood", "BM_Mask": "Mask",
         "BM_Add": "Add", "BM_Despeckle0": "Despeckle(0)", "BM_Despeckle50": "Despeckle(50)"}


def ours(bench, datadir, min_time):
    """One run of the benchmark binary over every operation: ms per call by
    name (sized ones as "Shift/3400"), and the island counts."""
    env = dict(os.environ, TANDEM_BENCH_DATA=datadir)
    out = subprocess.run([bench, "--benchmark_format=json", "--benchmark_repetitions=1",
                          f"--benchmark_min_time={min_time}"], env=env, check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    res, counts = {}, {}
    for b in json.loads(out)["benchmarks"]:
        run = b["run_name"]
        base, _, size = run.partition("/")
        if base.endswith("N") and size:
            name = {"BM_CopyN": "copy", "BM_RasterCopyN": "Raster copy"}.get(base, base[3:-1]) + "/" + size
        else:
            name = NAMES[run]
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
    ap.add_argument("--reps", type=int, default=9, help="rounds (each: ours, then the peer)")
    args = ap.parse_args()
    d = maps()
    rounds = max(args.reps, 1)
    mine, theirs, cv1, cvn, floor = {}, {}, {}, {}, []
    with tempfile.TemporaryDirectory(prefix="raster-bench-") as tmp:
        for name, arr in d.items():
            np.ascontiguousarray(arr, dtype=np.float64).tofile(os.path.join(tmp, name + ".f64"))
        # rounds: ours over everything, then the peer over the same
        for _ in range(rounds):
            m, my_counts = ours(args.bench, tmp, 0.02 if rounds <= 2 else 0.1)
            for k, v in m.items():
                mine.setdefault(k, []).append(v)
            t, their_counts = peers(d, 3)
            for k, v in t.items():
                theirs.setdefault(k, []).append(v)
            for k, v in opencv_peers(d, 3, 1).items():
                cv1.setdefault(k, []).append(v)
            for k, v in opencv_peers(d, 3, 0).items():
                cvn.setdefault(k, []).append(v)
            floor.append(memcpy_ms(d, 5))
    mine = {k: float(np.median(v)) for k, v in mine.items()}
    theirs = {k: float(np.median(v)) for k, v in theirs.items()}
    cv1 = {k: float(np.median(v)) for k, v in cv1.items()}
    cvn = {k: float(np.median(v)) for k, v in cvn.items()}
    floor = float(np.median(floor))
    for k in their_counts:
        if my_counts.get(k) != their_counts[k]:
            print(f"warning: {k} island count {my_counts.get(k)} differs from the peer's {their_counts[k]}")
    copy = mine["copy"]
    transforms = {"Shift", "Rotate", "Rescale", "Resample"}
    print(f"850 x 850 pixels, medians of {rounds} interleaved rounds; plain copy of the image: {copy:.3f} ms"
          f" (C++), numpy memcpy {floor:.3f} ms")
    print("peer: scipy.ndimage / numpy; cv1: OpenCV with one thread; cvN: OpenCV with its default threads"
          + ("" if cv2 is None else f" ({cv2.getNumThreads()})"))
    print(f"{'operation':<14}{'ours ms':>9}{'peer ms':>9}{'cv1 ms':>9}{'cvN ms':>9}{'ours/peer':>11}"
          f"{'ours/cv1':>10}{'ours/copy':>11}  peer")
    for op in ["Shift", "Rotate", "Rescale", "Resample", "Threshold", "Threshold 5%", "Flood", "Mask", "Add",
               "Despeckle(0)", "Despeckle(50)"]:
        peer = ("scipy.ndimage.shift order=1" if op == "Shift" else
                "scipy.ndimage.affine_transform order=1, 2-D matrix" if op == "Rotate" else
                "scipy.ndimage.affine_transform order=1, 1-D matrix" if op in transforms else
                "scipy.ndimage.label (4-connectivity)" if op == "Despeckle(0)" else
                "label + bincount + clear" if op == "Despeckle(50)" else "numpy in place")
        vs_copy = f"{mine[op] / copy:>11.2f}" if op in transforms else f"{'':>11}"
        c1, cn = cv1.get(op), cvn.get(op)
        cvs = (f"{c1:>9.3f}{cn:>9.3f}" if c1 else f"{'-':>9}{'-':>9}")
        vs_cv = f"{mine[op] / c1:>10.3f}" if c1 else f"{'-':>10}"
        print(f"{op:<14}{mine[op]:>9.3f}{theirs[op]:>9.3f}{cvs}{mine[op] / theirs[op]:>11.3f}{vs_cv}{vs_copy}  {peer}")
    c850 = mine.get("copy/850", copy)
    print(f"{'Raster copy':<14}{mine['Raster copy/850']:>9.3f}{'':>9}{'':>11}{mine['Raster copy/850'] / c850:>11.2f}"
          "  (what a cached getmap hands out)")
    sizes = [425, 850, 1700, 3400]
    print("scaling: time per pixel against that at 850 pixels a side (1.00 = linear), and ours/copy per size")
    print(f"{'operation':<14}" + "".join(f"{n:>8}" for n in sizes) + "".join(f"{'/copy ' + str(n):>12}" for n in sizes))
    for op in ["Shift", "Rotate", "Rescale", "Resample", "Raster copy"]:
        per = {n: mine[f"{op}/{n}"] / (n * n) for n in sizes}
        print(f"{op:<14}" + "".join(f"{per[n] / per[850]:>8.2f}" for n in sizes) +
              "".join(f"{mine[f'{op}/{n}'] / mine[f'copy/{n}']:>12.2f}" for n in sizes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
