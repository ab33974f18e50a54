"""numpy arrays of maps: image order [y, x], no overflow bins, views without copies."""
import gc

import numpy as np
import pytest

import tandem
from conftest import NX, NY, ORIGIN, PIXEL


def test_view_is_the_maps_storage_in_image_order(ROOT, maps):
    h = ROOT.TH2D("v", "", NX, 0, 1, NY, 0, 1)
    h.SetDirectory(0)
    for j in range(NY):
        for i in range(NX):
            h.SetBinContent(i + 1, j + 1, maps["hmu"][j, i])
    h.SetBinContent(0, 0, -7.0)  # an underflow bin, which the view leaves out
    v = tandem.view(h)
    assert v.shape == (NY, NX)
    assert np.array_equal(v, maps["hmu"])
    assert not v.flags.owndata and v.base is not None
    v[3, 5] = 42.0  # row 3 is y bin 4, column 5 is x bin 6
    assert h.GetBinContent(6, 4) == 42.0
    assert h.GetBinContent(0, 0) == -7.0 and -7.0 not in v


def test_view_keeps_its_map_alive(ROOT, maps):
    v = tandem.view(tandem.from_numpy(maps["hamp"], pixel=PIXEL))
    gc.collect()
    w = np.zeros((200, 200))  # storage freed early would be reused here
    assert np.array_equal(v, maps["hamp"]) and w.sum() == 0


def test_from_numpy_and_back(ROOT, maps):
    r = tandem.from_numpy(maps["hbase"], pixel=PIXEL, origin=ORIGIN, name="hb", title="baseline")
    assert isinstance(r, ROOT.Raster) and r.GetName() == "hb" and not r.GetDirectory()
    assert (r.GetNbinsX(), r.GetNbinsY()) == (NX, NY)
    assert r.GetXaxis().GetXmin() == ORIGIN[0] and r.GetXaxis().GetXmax() == ORIGIN[0] + NX * PIXEL[0]
    assert r.GetYaxis().GetXmin() == ORIGIN[1] and r.GetYaxis().GetXmax() == ORIGIN[1] + NY * PIXEL[1]
    assert r.GetBinContent(NX, 1) == maps["hbase"][0, NX - 1]  # row 0 is the lowest y
    img = tandem.to_numpy(r)
    assert np.array_equal(img.values, maps["hbase"]) and img.values.flags.owndata
    assert np.allclose(img.xedges, ORIGIN[0] + PIXEL[0] * np.arange(NX + 1), rtol=0, atol=1e-12)
    assert img.yedges.size == NY + 1
    img.values[0, 0] = 1e9  # a copy: the map is unchanged
    assert r.GetBinContent(1, 1) == maps["hbase"][0, 0]
    assert tandem.to_numpy(r, copy=False).values.base is not None
    # The library's own operations see the same pixels: Shift adds to every one.
    r.Shift(0, 0, 2.0)
    assert np.array_equal(tandem.view(r), maps["hbase"] + 2.0)


@pytest.mark.parametrize("bad, what", [
    (np.zeros(5), "2-D"), (np.zeros((2, 3, 4)), "2-D"), (np.zeros((0, 4)), "2-D")])
def test_from_numpy_refuses_what_is_not_a_map(ROOT, bad, what):
    with pytest.raises(ValueError, match=what):
        tandem.from_numpy(bad, pixel=0.1)


def test_from_numpy_needs_a_grid(ROOT, maps):
    with pytest.raises(ValueError, match="give the grid"):
        tandem.from_numpy(maps["hmu"])
    with pytest.raises(ValueError, match="not positive"):
        tandem.from_numpy(maps["hmu"], pixel=-0.1)
