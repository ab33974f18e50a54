"""Divergence side by side with numpy.gradient and OpenCV at 850 x 850 pixels.

OpenCV's peer is cv2.Sobel with ksize=1 (the central difference [-1, 0, 1]
scaled by 1/(2h)) along x and along y, added: central differences
everywhere, with no support and no one-sided differences at its edges, so it
does less than the library does; timed with one thread
(cv2.setNumThreads(1)) and with OpenCV's default. memcpy of one component
(numpy.copyto) is the floor.

Both work on the same pair of maps (the one bench_field.cxx times: a smooth
surface's gradient turned by 5 degrees on a disc of radius 3.8 mm). The
library's Raster::Divergence is called through PyROOT on Raster maps filled
from the numpy arrays; numpy.gradient takes the divergence of the arrays. The
two are compared where every side neighbour of a pixel is on the support (both
take central differences there), and the medians of the timings are printed
with their ratio (library / numpy); the two are timed in alternation.

Run with the project's environment: . scripts/env.sh && python bench/peer_field.py
"""
import sys
import timeit

import numpy as np

N = 850
H = 8.5 / N


def measured_pair():
    c = (np.arange(N) + 0.5) * H - 4.25
    u, v = np.meshgrid(c, c)  # rows are y, columns x
    gx = np.cos(u) * np.cos(0.7 * v) + 0.6 * u + 4
    gy = -0.7 * np.sin(u) * np.sin(0.7 * v) + 0.2 * u + 5
    a = 5 * 3.141592653589793 / 180
    x = np.cos(a) * gx - np.sin(a) * gy
    y = np.sin(a) * gx + np.cos(a) * gy
    off = u * u + v * v > 3.8 * 3.8
    x[off] = 0
    y[off] = 0
    return x, y


def numpy_divergence(x, y):
    return np.gradient(x, H, axis=1) + np.gradient(y, H, axis=0)


def opencv_divergence(x, y, out_x, out_y):
    import cv2

    cv2.Sobel(x, cv2.CV_64F, 1, 0, dst=out_x, ksize=1, scale=0.5 / H, borderType=cv2.BORDER_CONSTANT)
    cv2.Sobel(y, cv2.CV_64F, 0, 1, dst=out_y, ksize=1, scale=0.5 / H, borderType=cv2.BORDER_CONSTANT)
    return cv2.add(out_x, out_y, dst=out_x)


def time_ms(fn, number=5):
    """Mean time of one call over `number` calls, in ms."""
    return 1e3 * timeit.timeit(fn, number=number) / number


def main():
    import ROOT

    ROOT.gROOT.SetBatch(True)
    if ROOT.gSystem.Load("libTandem") < 0:
        sys.exit("peer_field.py: libTandem not found; source scripts/env.sh and build first")
    ROOT.TH1.AddDirectory(False)

    x, y = measured_pair()

    def raster(a, name):
        h = ROOT.TH2D(name, name, N, 0, 8.5, N, 0, 8.5)
        r = ROOT.Raster(h)
        buf = r.GetArray()
        buf.reshape((r.GetNcells(),))
        view = np.frombuffer(buf, dtype=np.float64, count=r.GetNcells()).reshape(N + 2, N + 2)
        view[1:-1, 1:-1] = a
        return r, view

    rx, _ = raster(x, "x")
    ry, _ = raster(y, "y")
    rd, dview = raster(np.zeros_like(x), "d")

    # the two are timed in alternation, so that a change in the machine's
    # load affects both alike
    try:
        import cv2
    except ImportError:
        cv2 = None
    ox, oy, copy = np.empty_like(x), np.empty_like(x), np.empty_like(x)
    ours_runs, numpy_runs, cv1_runs, cvn_runs, copy_runs = [], [], [], [], []
    default_threads = cv2.getNumThreads() if cv2 else 0
    for _ in range(15):
        ours_runs.append(time_ms(lambda: rd.Divergence(rx, ry)))
        numpy_runs.append(time_ms(lambda: numpy_divergence(x, y)))
        copy_runs.append(time_ms(lambda: np.copyto(copy, x)))
        if cv2:
            cv2.setNumThreads(1)
            cv1_runs.append(time_ms(lambda: opencv_divergence(x, y, ox, oy)))
            cv2.setNumThreads(default_threads)
            cvn_runs.append(time_ms(lambda: opencv_divergence(x, y, ox, oy)))
    ours_ms = float(np.median(ours_runs))
    numpy_ms = float(np.median(numpy_runs))

    ours = dview[1:-1, 1:-1].copy()
    peer = numpy_divergence(x, y)
    on = (x != 0) & (y != 0)
    inner = on.copy()
    inner[1:-1, 1:-1] &= on[2:, 1:-1] & on[:-2, 1:-1] & on[1:-1, 2:] & on[1:-1, :-2]
    inner[0, :] = inner[-1, :] = inner[:, 0] = inner[:, -1] = False
    diff = np.max(np.abs(ours[inner] - peer[inner]) / np.maximum(1.0, np.abs(peer[inner])))

    print(f"pixels compared away from the support's edges: {int(inner.sum())}")
    print(f"largest relative difference: {diff:.3g}")
    print(f"Raster::Divergence  median {ours_ms:.2f} ms")
    print(f"numpy.gradient      median {numpy_ms:.2f} ms")
    print(f"ratio (library / numpy): {ours_ms / numpy_ms:.2f}")
    if cv2:
        cv1, cvn = float(np.median(cv1_runs)), float(np.median(cvn_runs))
        print(f"cv2.Sobel ksize=1 x2 + add, 1 thread    median {cv1:.2f} ms (library / it: {ours_ms / cv1:.2f})")
        print(f"cv2.Sobel ksize=1 x2 + add, {default_threads} threads  median {cvn:.2f} ms")
    print(f"memcpy of one component (the floor)     median {float(np.median(copy_runs)):.2f} ms")
    if diff > 1e-12:
        sys.exit("peer_field.py: the divergences differ")


if __name__ == "__main__":
    main()
