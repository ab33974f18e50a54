"""Shared fixtures: ROOT with libTandem loaded, and small maps whose shape
(17 rows in y, 24 columns in x) shows a transposed or flipped image."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))
import tandem  # noqa: E402

NY, NX = 17, 24
PIXEL = (0.05, 0.04)
ORIGIN = (1.25, -0.5)


@pytest.fixture(scope="session")
def ROOT():
    return tandem.load()


@pytest.fixture(scope="session")
def maps():
    """hmu (slopes in urad: a tilt, a bow and noise), hamp, hbase as [y, x]."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:NY, 0:NX]
    hmu = 1500.0 + 3.0 * x - 1.5 * y + 0.02 * (x - 11) ** 2 + rng.normal(0, 0.3, (NY, NX))
    hamp = 800.0 + 40.0 * np.hypot(x - 12, y - 8) + rng.normal(0, 5, (NY, NX))
    hbase = 100.0 + rng.normal(0, 5, (NY, NX))
    return {"hmu": hmu, "hamp": hamp, "hbase": hbase}


def write_reference(ROOT, path, maps, xrange, yrange):
    """A member file written bin by bin through TH2D::SetBinContent, as a
    user would by hand: the oracle that imported files are compared with."""
    f = ROOT.TFile.Open(str(path), "RECREATE")
    for name in ("hmu", "hamp", "hbase"):
        a = maps[name]
        h = ROOT.TH2D(name, name, a.shape[1], xrange[0], xrange[1], a.shape[0], yrange[0], yrange[1])
        for j in range(a.shape[0]):
            for i in range(a.shape[1]):
                h.SetBinContent(i + 1, j + 1, float(a[j, i]))
        h.Write()
    f.Close()
