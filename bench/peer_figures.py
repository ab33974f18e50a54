"""The plate's figures side by side: the library's analysis::figures and the
same figures by numpy least squares (numpy.linalg.lstsq) and numpy's Legendre
module (numpy.polynomial.legendre), on the same arrays at 850 x 850 pixels.

The plate: a disk of radius 3.4 mm, a toroid of 12 and 25 m with its axis at
30 degrees, a Gaussian bump of 40 nm (sigma 0.5 mm) and 0.5 urad of white
noise on each slope. The height map is the library's (analysis::heightMap of
the slopes); both sides then read the same height and slope arrays. numpy
fits the gradient of each model to the two slope maps (the design matrix of
both components stacked), the piston and tilt to the heights, as the library
does; the Legendre terms' derivatives come from legder. Printed: each figure
by both, and the medians of the times (alternating runs).

Run with the project's environment: . scripts/env.sh && python bench/peer_figures.py [--quick]
"""
import os
import sys
import timeit

import numpy as np
from numpy.polynomial import legendre as L

N, SIZE = 850, 8.5
ORDER = 4


def numpy_figures(h, gx, gy, xs, ys, order):
    m = h != 0
    x, y, z, sx, sy = xs[m], ys[m], h[m], gx[m], gy[m]
    xc, yc = x.mean(), y.mean()
    u, v = x - xc, y - yc
    n = x.size
    one, zero = np.ones(n), np.zeros(n)
    # toroid: gradient of b u + c v + p u^2 + q u v + r v^2
    A = np.vstack([np.column_stack([one, zero, 2 * u, v, zero]), np.column_stack([zero, one, zero, u, 2 * v])])
    g = np.concatenate([sx, sy])
    coef, *_ = np.linalg.lstsq(A, g, rcond=None)
    res = g - A @ coef
    s2 = res @ res / (2 * n - 5)
    cov = s2 * np.linalg.inv(A.T @ A)
    b, c, p, q, r = coef
    k, vec = np.linalg.eigh(np.array([[2 * p, q], [q, 2 * r]]))
    order_k = np.argsort(-np.abs(k))
    k1, k2 = k[order_k]
    e1 = vec[:, order_k[0]]
    g1 = np.array([2 * e1[0] ** 2, 2 * e1[0] * e1[1], 2 * e1[1] ** 2])  # d k1 / d (p, q, r)
    axis = np.degrees(np.arctan2(e1[1], e1[0]))
    axis = (axis + 90) % 180 - 90
    # residual heights after the toroid: the plane refitted to h - shape
    shape = p * u * u + q * u * v + r * v * v
    P = np.column_stack([one, u, v])
    pl, *_ = np.linalg.lstsq(P, z - shape, rcond=None)
    rh = z - shape - P @ pl
    ex, ey = sx - (b + 2 * p * u + q * v), sy - (c + q * u + 2 * r * v)
    # Legendre over the pixels' box, fitted to the slopes
    d = SIZE / N
    x0, x1, y0, y1 = x.min() - d / 2, x.max() + d / 2, y.min() - d / 2, y.max() + d / 2
    xi, eta = (2 * x - x0 - x1) / (x1 - x0), (2 * y - y0 - y1) / (y1 - y0)
    sxi, seta = 2 / (x1 - x0), 2 / (y1 - y0)
    Vx, Vy = L.legvander(xi, order), L.legvander(eta, order)
    D = np.zeros((order + 1, order + 1))  # D[:, a]: coefficients of P_a'
    for a in range(order + 1):
        e = np.zeros(order + 1)
        e[a] = 1
        da = L.legder(e)
        D[: da.size, a] = da
    dVx, dVy = Vx @ D, Vy @ D
    terms = [(s - j, j) for s in range(1, order + 1) for j in range(s + 1)]
    AL = np.vstack([np.column_stack([dVx[:, a] * sxi * Vy[:, j] for a, j in terms]),
                    np.column_stack([Vx[:, a] * dVy[:, j] * seta for a, j in terms])])
    lc, *_ = np.linalg.lstsq(AL, g, rcond=None)
    lres = g - AL @ lc
    lcov = lres @ lres / (2 * n - len(terms)) * np.linalg.inv(AL.T @ AL)
    return {
        "toroid radius 1 (m)": (1000 / k1, 1000 * np.sqrt(g1 @ cov[2:, 2:] @ g1) / k1**2),
        "toroid radius 2 (m)": (1000 / k2, np.nan),
        "toroid axis (deg)": (axis, np.nan),
        "height rms after toroid (nm)": (np.sqrt(np.mean(rh**2)), np.nan),
        "height PV after toroid (nm)": (rh.max() - rh.min(), np.nan),
        "slope rms x after toroid (urad)": (np.sqrt(np.mean(ex**2)), np.nan),
        "slope rms y after toroid (urad)": (np.sqrt(np.mean(ey**2)), np.nan),
        **{f"Legendre ({a},{j}) (nm)": (lc[k], np.sqrt(lcov[k, k])) for k, (a, j) in enumerate(terms)},
    }


def main():
    quick = "--quick" in sys.argv
    import ROOT

    ROOT.gROOT.SetBatch(True)
    if ROOT.gSystem.Load("libTandem") < 0:
        sys.exit("peer_figures.py: libTandem not found; source scripts/env.sh and build first")
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    for d in ("image", "analysis"):
        ROOT.gInterpreter.AddIncludePath(os.path.join(top, d))
    ROOT.gInterpreter.Declare(
        """
        #include "Figures.h"
        #include "GradientField.h"
        Raster *peerHeight(Raster &X, Raster &Y) { analysis::MaskedPair m(X, Y); return analysis::heightMap(m, 0, 0); }
        analysis::Figures peerFigures(Raster &h, Raster &gx, Raster &gy, int order) {
           analysis::FigureOptions o; o.legendreOrder = order; return analysis::figures(h, gx, gy, o);
        }"""
    )
    ROOT.TH1.AddDirectory(False)

    def raster(a):
        r = ROOT.Raster(ROOT.TH2D("m", "m", N, 0, SIZE, N, 0, SIZE))
        buf = np.frombuffer(r.GetArray(), dtype=np.float64, count=r.GetNcells()).reshape(N + 2, N + 2)
        buf[1:-1, 1:-1] = a
        return r

    def view(r):
        return np.frombuffer(r.GetArray(), dtype=np.float64, count=r.GetNcells()).reshape(N + 2, N + 2)[1:-1, 1:-1]

    c = (np.arange(N) + 0.5) * (SIZE / N)
    xs, ys = np.meshgrid(c, c)
    u, v = xs - 4.25, ys - 4.25
    on = np.hypot(u, v) < 3.4
    k1, k2, t = 1000 / 12, 1000 / 25, np.radians(30)
    s_, q_ = np.cos(t) * u + np.sin(t) * v, -np.sin(t) * u + np.cos(t) * v
    bump = 40 * np.exp(-((u - 1) ** 2 + (v + 0.6) ** 2) / (2 * 0.25)) / 0.25
    rng = np.random.default_rng(5)
    gx = k1 * s_ * np.cos(t) - k2 * q_ * np.sin(t) - bump * (u - 1) + 3 + rng.normal(0, 0.5, u.shape)
    gy = k1 * s_ * np.sin(t) + k2 * q_ * np.cos(t) - bump * (v + 0.6) - 2 + rng.normal(0, 0.5, u.shape)
    gx, gy = np.where(on, gx, 0), np.where(on, gy, 0)
    X, Y = raster(-gx), raster(-gy)  # chi = 0: the field is the negated maps
    H = ROOT.peerHeight(X, Y)
    h = view(H).copy()
    Gx, Gy, Hr = raster(gx), raster(gy), raster(h)

    reps = 1 if quick else 5
    tl, tn = [], []
    for _ in range(reps):
        t0 = timeit.default_timer()
        f = ROOT.peerFigures(Hr, Gx, Gy, ORDER)
        tl.append(timeit.default_timer() - t0)
        t0 = timeit.default_timer()
        npf = numpy_figures(h, gx, gy, xs, ys, ORDER)
        tn.append(timeit.default_timer() - t0)
    ours = {
        "toroid radius 1 (m)": (f.radius1.value, f.radius1.error),
        "toroid radius 2 (m)": (f.radius2.value, f.radius2.error),
        "toroid axis (deg)": (f.axis.value, f.axis.error),
        "height rms after toroid (nm)": (f.residual[2].heightRms.value, f.residual[2].heightRms.error),
        "height PV after toroid (nm)": (f.residual[2].heightPV.value, f.residual[2].heightPV.error),
        "slope rms x after toroid (urad)": (f.residual[2].slopeRmsX.value, f.residual[2].slopeRmsX.error),
        "slope rms y after toroid (urad)": (f.residual[2].slopeRmsY.value, f.residual[2].slopeRmsY.error),
    }
    for c_ in f.legendre:
        if c_.i or c_.j:
            ours[f"Legendre ({c_.i},{c_.j}) (nm)"] = (c_.c.value, c_.c.error)
    print(f"{'figure':34s} {'library':>14s} {'+-':>9s} {'numpy':>14s} {'+-':>9s}")
    for k, (val, err) in ours.items():
        nv, ne = npf.get(k, (np.nan, np.nan))
        print(f"{k:34s} {val:14.6g} {err:9.2g} {nv:14.6g} {ne:9.2g}")
    ml, mn = 1e3 * np.median(tl), 1e3 * np.median(tn)
    print(f"time (median of {reps}): library {ml:.0f} ms (all figures: fits, Legendre and Zernike, spectra, "
          f"sub-areas), numpy {mn:.0f} ms (toroid and Legendre only); {mn / ml:.2f} x")


if __name__ == "__main__":
    main()
