#!/usr/bin/env python3
"""Alignment peers on the same generated pairs as bench_align --accuracy.

For every pair folder under DIR (written by `bench_align --accuracy DIR N`
or `bench_align --cases DIR N`; pairs of unequal raw grids get autolineup's row only),
with truth.txt and autolineup's found.txt), runs on the two members' "hamp"
maps (the amplitude maps: the peers align pictures, and the slope maps of the
two members are different pictures):
  - OpenCV's findTransformECC, MOTION_AFFINE and MOTION_EUCLIDEAN, from the
    identity (Gaussian prefilter of 5 pixels, 200 iterations, eps 1e-8);
  - scikit-image's phase_cross_correlation (upsample_factor 100), a shift only.
Prints, per method, the errors against the truth of the transform that
Tandem stores (shift of the member transform, rotation, zoom), the error at
the plate's centre, and the median time; autolineup's own row (slope maps
and footprints, chi included) comes from found.txt.

    python bench/peer_align.py DIR [--reps N]
"""
import argparse
import glob
import math
import os
import statistics
import time

import numpy as np

os.environ.setdefault("OPENCV_LOG_LEVEL", "ERROR")
import cv2  # noqa: E402
from skimage.registration import phase_cross_correlation  # noqa: E402

import ROOT  # noqa: E402

CENTRE = (4.25, 4.25)  # the plate's centre (mm)


def read(path):
    vals = {}
    for line in open(path):
        if not line.startswith("#"):
            k, v = line.split()
            vals[k] = float(v)
    return vals


def amp(path):
    f = ROOT.TFile.Open(path)
    h = f.Get("hamp")
    nx, ny = h.GetNbinsX(), h.GetNbinsY()
    a = np.frombuffer(h.GetArray(), dtype=np.float64, count=(nx + 2) * (ny + 2)).reshape(ny + 2, nx + 2)
    out = np.ascontiguousarray(a[1:-1, 1:-1], dtype=np.float32)  # rows = y
    width = h.GetXaxis().GetBinWidth(1)  # the raw pixel (mm)
    f.Close()
    return out, width


def member(zoom, rot_deg, dx, dy):
    """The member transform p = R S q + d as a 3 x 3 matrix (mm)."""
    t = math.radians(rot_deg)
    c, s = math.cos(t), math.sin(t)
    return np.array([[c * zoom, -s * zoom, dx], [s * zoom, c * zoom, dy], [0, 0, 1]])


def from_pixel_warp(w, h):
    """ECC's warp maps template pixels (member 0) onto input pixels (member
    1): q_pix = W p_pix, pixel (u, v) at ((u + 0.5) h, (v + 0.5) h) mm.
    Returns member 1's transform (q mm -> p mm)."""
    to_mm = np.array([[h, 0, 0.5 * h], [0, h, 0.5 * h], [0, 0, 1]])
    w3 = np.vstack([w, [0, 0, 1]])
    q_of_p = to_mm @ w3 @ np.linalg.inv(to_mm)
    return np.linalg.inv(q_of_p)


def params(m):
    a = m[:2, :2]
    zoom = math.sqrt(abs(np.linalg.det(a)))
    rot = math.degrees(math.atan2(a[1, 0] - a[0, 1], a[0, 0] + a[1, 1]))
    return zoom, rot, m[0, 2], m[1, 2]


def centre_error(truth_m, found_m):
    p = np.array([CENTRE[0], CENTRE[1], 1.0])
    q = np.linalg.solve(truth_m, p)
    r = found_m @ q
    return math.hypot(r[0] - p[0], r[1] - p[1])


def ecc(a0, a1, h, motion):
    w = np.eye(2, 3, dtype=np.float32)
    crit = (cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 200, 1e-8)
    try:
        _, w = cv2.findTransformECC(a0, a1, w, motion, crit, None, 5)
    except cv2.error:
        return None
    return from_pixel_warp(w.astype(np.float64), h)


def pcc(a0, a1, h):
    shift, _, _ = phase_cross_correlation(a0, a1, upsample_factor=100)
    return member(1.0, 0.0, shift[1] * h, shift[0] * h)


def timed(fn, reps):
    times, out = [], None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return out, statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    cv2.setNumThreads(1)
    rows = {}
    for d in sorted(glob.glob(os.path.join(args.dir, "*-*"))):
        if not os.path.exists(os.path.join(d, "truth.txt")):
            continue
        case = os.path.basename(d).rsplit("-", 1)[0]
        t = read(os.path.join(d, "truth.txt"))
        tm = member(t["zoom"], t["rotation_deg"], t["xshift_mm"], t["yshift_mm"])
        (a0, h), (a1, _) = amp(os.path.join(d, "member0.root")), amp(os.path.join(d, "member1.root"))
        results = []
        if os.path.exists(os.path.join(d, "found.txt")):
            f = read(os.path.join(d, "found.txt"))
            fm = member(f["zoom"], f["rotation_deg"], f["xshift_mm"], f["yshift_mm"])
            results.append(("autolineup", fm, f["seconds"], f["chi_deg"] - t["chi_deg"]))
        if a0.shape != a1.shape:  # the peers take pictures of one grid
            peers = ()
        else:
            peers = (("ECC affine", lambda: ecc(a0, a1, h, cv2.MOTION_AFFINE)),
                     ("ECC euclidean", lambda: ecc(a0, a1, h, cv2.MOTION_EUCLIDEAN)),
                     ("phase_cross_corr", lambda: pcc(a0, a1, h)))
        for name, fn in peers:
            m, sec = timed(fn, args.reps)
            results.append((name, m, sec, None))
        for name, m, sec, chi in results:
            key = (case, name)
            rows.setdefault(key, [])
            if m is None:
                rows[key].append(None)
                continue
            z, r, dx, dy = params(m)
            rows[key].append((dx - t["xshift_mm"], dy - t["yshift_mm"], math.remainder(r - t["rotation_deg"], 360),
                              z - t["zoom"], centre_error(tm, m), chi, sec))
    print("alignment of member 1 onto member 0, errors found - true (rms over the pairs of a case),"
          " median time per call:")
    print("%-14s %-17s %10s %10s %10s %10s %11s %10s %9s" % (
        "case", "method", "dx (mm)", "dy (mm)", "rot (deg)", "zoom", "centre (mm)", "chi (deg)", "time (s)"))
    for (case, name), vals in rows.items():
        good = [v for v in vals if v is not None]
        if not good:
            print("%-14s %-17s %s" % (case, name, "did not converge"))
            continue

        def rms(k):
            xs = [v[k] for v in good if v[k] is not None]
            return math.sqrt(sum(x * x for x in xs) / len(xs)) if xs else float("nan")
        chi = rms(5)
        print("%-14s %-17s %10.5f %10.5f %10.4f %10.6f %11.5f %10s %9.3f%s" % (
            case, name, rms(0), rms(1), rms(2), rms(3), rms(4),
            "%.4f" % chi if chi == chi else "-", statistics.median(v[6] for v in good),
            "" if len(good) == len(vals) else "  (%d of %d failed)" % (len(vals) - len(good), len(vals))))


if __name__ == "__main__":
    main()
