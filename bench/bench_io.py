#!/usr/bin/env python3
"""Import, export and numpy views of 850 x 850 maps, medians of repeated runs.

Import: a member file (hmu, hamp, hbase) from each format, written first by
the format's own library; beside it, the time that library alone takes to
read the three maps. Export: five maps (height, two slopes, residual,
divergence) and a few figures to NeXus HDF5 and CSV; beside it, h5py writing
the same five arrays bare. numpy: ``tandem.view`` of a map (no copy) and
``tandem.to_numpy`` (one copy) against a plain ``numpy.copy`` of an array of
the same size, and ``from_numpy`` against it. Targets: import or export at
most 1 s; a view without a copy far below the copy.

Usage: python bench/bench_io.py [--reps N]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import tandem  # noqa: E402

N, PIXEL = 850, 0.01


def median_time(fn, reps):
    ts = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        ts.append(time.perf_counter() - t)
    return statistics.median(ts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=7)
    reps = ap.parse_args().reps
    import fabio
    import h5py
    import tifffile
    ROOT = tandem.load()
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:N, 0:N] * PIXEL
    m = {"hmu": 1500 + 30 * (x - 4.25) + rng.normal(0, 0.3, (N, N)),
         "hamp": 800 + rng.normal(0, 50, (N, N)), "hbase": 100 + rng.normal(0, 5, (N, N))}
    d = tempfile.mkdtemp()
    p = lambda name: os.path.join(d, name)  # noqa: E731
    np.savez(p("m.npz"), **m)
    for n, a in m.items():
        np.save(p(n + ".npy"), a)
        fabio.edfimage.EdfImage(data=a, header={"units": "urad"} if n == "hmu" else {}).write(p(n + ".edf"))
        tifffile.imwrite(p(n + ".tif"), a)
    with h5py.File(p("m.nxs"), "w") as f:
        e = f.create_group("entry")
        e.attrs["NX_class"] = "NXentry"
        for n, a in m.items():
            g = e.create_group(n)
            g.attrs.update({"NX_class": "NXdata", "signal": "data", "axes": ["y", "x"]})
            g["data"] = a
            g["x"] = g["y"] = np.linspace(0, N * PIXEL, N + 1)
        e["hmu/data"].attrs["units"] = "urad"
    cases = [
        ("NeXus HDF5", lambda: tandem.import_member(p("out.root"), p("m.nxs") + ":/entry/hmu"),
         lambda: [h5py.File(p("m.nxs"))["entry/%s/data" % n][()] for n in m]),
        ("npz", lambda: tandem.import_member(p("out.root"), p("m.npz") + ":hmu", pixel=PIXEL),
         lambda: [np.load(p("m.npz"))[n] for n in m]),
        ("npy", lambda: tandem.import_member(p("out.root"), p("hmu.npy"), p("hamp.npy"), p("hbase.npy"), pixel=PIXEL),
         lambda: [np.load(p(n + ".npy")) for n in m]),
        ("EDF", lambda: tandem.import_member(p("out.root"), p("hmu.edf"), p("hamp.edf"), p("hbase.edf"), pixel=PIXEL),
         lambda: [fabio.open(p(n + ".edf")).data for n in m]),
        ("TIFF", lambda: tandem.import_member(p("out.root"), p("hmu.tif"), p("hamp.tif"), p("hbase.tif"), pixel=PIXEL),
         lambda: [tifffile.imread(p(n + ".tif")) for n in m]),
    ]
    cases[0][1]()  # the first call JIT-compiles ROOT's bindings
    print("%-34s %10s %12s %8s" % ("850 x 850, 3 maps", "ours (s)", "reader (s)", "target"))
    for name, ours, reader in cases:
        t, r = median_time(ours, reps), median_time(reader, reps)
        print("%-34s %10.3f %12.3f %8s" % ("import from " + name, t, r, "1 s " + ("met" if t <= 1 else "NOT met")))
    maps = {n: tandem.from_numpy(a, pixel=PIXEL, name=n) for n, a in
            (("height", m["hamp"]), ("slope_x", m["hmu"]), ("slope_y", m["hmu"] - 1500), ("residual", m["hbase"]),
             ("divergence", m["hamp"] - 800))}
    figs = {"radius": (17.0, 0.1, "m"), "pv": (12.5, 0.2, "nm"), "rms": (2.5, 0.05, "nm")}
    t = median_time(lambda: tandem.export_results(p("r.h5"), maps, figs, p("r.csv")), reps)

    def bare():
        with h5py.File(p("bare.h5"), "w") as f:
            for n, h in maps.items():
                f[n] = tandem.view(h)
    r = median_time(bare, reps)
    print("%-34s %10.3f %12.3f %8s" % ("export 5 maps to NeXus + CSV", t, r, "1 s " + ("met" if t <= 1 else "NOT met")))
    print("%-34s %10s %12s" % ("numpy, 850 x 850", "time (us)", "vs copy"))
    h = maps["height"]
    a = m["hamp"]
    reps_v = max(50, reps * 20)
    rows = [("numpy.copy of the array (peer)", lambda: np.copy(a)),
            ("view(map), no copy", lambda: tandem.view(h)),
            ("to_numpy(map), one copy", lambda: tandem.to_numpy(h)),
            ("from_numpy(array)", lambda: tandem.from_numpy(a, pixel=PIXEL))]
    # Interleaved rounds, so that a change of the machine's load hits all alike.
    ts = {name: [] for name, _ in rows}
    for _ in range(reps_v):
        for name, fn in rows:
            t0 = time.perf_counter()
            fn()
            ts[name].append(time.perf_counter() - t0)
    copy = statistics.median(ts[rows[0][0]])
    for name, _ in rows:
        t = statistics.median(ts[name])
        print("%-34s %10.1f %11.3fx" % (name, t * 1e6, t / copy))

if __name__ == "__main__":
    main()
