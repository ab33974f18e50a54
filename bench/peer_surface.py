"""Height maps from slopes side by side: the library's robust potential, its
plain least-squares potential, and Frankot-Chellappa (numpy FFT), on the same
measured pairs at 850 x 850 pixels.

The pairs are the square and disk plates of tests/plates.h (a bowed plate with
a Gaussian bump, 0.5 urad noise, a rim of partly covered pixels that mixes in
background slopes hundreds of urad off), made through PyROOT from that header
with chi angles 0, so that the field's components are the negated maps. Each
height map is compared with the true height over the whole support and over
the interior (0.3 mm inside the outline), up to a constant and a tilt fitted
on each region: the rms of the difference, and the scale of a fit
h ~ a + b x + c y + s height. The three are timed in alternation (medians
printed, with the ratios to Frankot-Chellappa).

Run with the project's environment: . scripts/env.sh && python bench/peer_surface.py [--quick]
"""
import os
import sys
import timeit

import numpy as np

N = 850


def frankot_chellappa(gx, gy, h):
    """The surface whose gradient best fits (gx, gy) in Fourier space, on the
    periodic grid (slopes 0 off the support); rows are y, columns x."""
    ny, nx = gx.shape
    u = np.fft.rfftfreq(nx, d=h) * 2 * np.pi
    v = np.fft.fftfreq(ny, d=h) * 2 * np.pi
    U, V = np.meshgrid(u, v)
    d = U * U + V * V
    d[0, 0] = 1
    Z = (-1j * U * np.fft.rfft2(gx) - 1j * V * np.fft.rfft2(gy)) / d
    Z[0, 0] = 0
    return np.fft.irfft2(Z, s=gx.shape)


def match(z, height, mask, xs, ys):
    """rms of z - height - plane (plane fitted) and the scale, over mask."""
    x, y, t, w = xs[mask], ys[mask], height[mask], z[mask]
    A = np.column_stack([np.ones_like(x), x, y])
    coef, *_ = np.linalg.lstsq(A, w - t, rcond=None)
    rms = float(np.sqrt(np.mean((w - t - A @ coef) ** 2)))
    B = np.column_stack([A, t])
    coef, *_ = np.linalg.lstsq(B, w, rcond=None)
    return rms, float(coef[3])


def main():
    quick = "--quick" in sys.argv
    import ROOT

    ROOT.gROOT.SetBatch(True)
    if ROOT.gSystem.Load("libTandem") < 0:
        sys.exit("peer_surface.py: libTandem not found; source scripts/env.sh and build first")
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ROOT.gInterpreter.AddIncludePath(os.path.join(top, "tests"))
    ROOT.gInterpreter.Declare('#include "plates.h"')
    ROOT.gInterpreter.Declare(
        """
        Raster *peerPotential(Raster &gx, Raster &gy, int fit) {
           Raster m(gx); m.SetDirectory(nullptr);
           Raster *p = nullptr; m.Curl(&gx, &gy, &p, fit); return p;
        }"""
    )
    ROOT.TH1.AddDirectory(False)

    def view(r):
        a = np.frombuffer(r.GetArray(), dtype=np.float64, count=r.GetNcells())
        return a.reshape(N + 2, N + 2)[1:-1, 1:-1]

    c = (np.arange(N) + 0.5) * (8.5 / N)
    xs, ys = np.meshgrid(c, c)
    # the true height, as plates.h defines it
    u, v = xs - 4.25, ys - 4.25
    height = 25 * (u * u + v * v) + 120 * np.exp(-((u - 0.8) ** 2 + (v + 0.5) ** 2) / 0.72) + 4 * u - 6 * v
    assert abs(height[100, 200] - ROOT.plates.height(xs[100, 200], ys[100, 200])) < 1e-9

    reps = 1 if quick else 5
    print(f"{'plate':7s} {'method':22s} {'rms whole':>10s} {'rms inner':>10s} {'scale':>9s} {'median':>9s}")
    for name, outline in (("square", ROOT.plates.Outline.kSquare), ("disk", ROOT.plates.Outline.kDisk)):
        p = ROOT.plates.make(outline, 0.0, 0.0)
        gx, gy = ROOT.Raster(p.x), ROOT.Raster(p.y)  # smart pointers: the maps
        gx.Scale(-1)
        gy.Scale(-1)
        depth = view(p.depth).copy()
        whole, inner = depth != 0, depth >= 0.3
        ax, ay = view(gx).copy(), view(gy).copy()
        methods = {
            "robust (ours)": lambda: view(ROOT.peerPotential(gx, gy, ROOT.Raster.kRobustFit)).copy(),
            "least squares (ours)": lambda: view(ROOT.peerPotential(gx, gy, ROOT.Raster.kLeastSquaresFit)).copy(),
            "Frankot-Chellappa": lambda: frankot_chellappa(ax, ay, 8.5 / N),
        }
        times = {k: [] for k in methods}
        result = {}
        for _ in range(reps):  # in alternation
            for k, f in methods.items():
                t0 = timeit.default_timer()
                result[k] = f()
                times[k].append(1e3 * (timeit.default_timer() - t0))
        fc = float(np.median(times["Frankot-Chellappa"]))
        for k, z in result.items():
            rw, sw = match(z, height, whole, xs, ys)
            ri, _ = match(z, height, inner, xs, ys)
            ms = float(np.median(times[k]))
            print(f"{name:7s} {k:22s} {rw:8.4f}nm {ri:8.4f}nm {sw:9.5f} {ms:7.0f}ms  ({ms / fc:.2f} x FC)")


if __name__ == "__main__":
    main()
