"""Import from HDF5/NeXus, EDF, TIFF and numpy into member files that the
library reads like hand-made ones; export to NeXus HDF5 and CSV."""
import csv
import os
import subprocess
import sys

import fabio
import h5py
import numpy as np
import pytest
import tifffile

import tandem
import tandem.cli
from conftest import NX, NY, ORIGIN, PIXEL, write_reference

XR = (ORIGIN[0], ORIGIN[0] + NX * PIXEL[0])
YR = (ORIGIN[1], ORIGIN[1] + NY * PIXEL[1])


def _nxdata(g, name, a, units=None, centres=False, flip_y=False):
    d = g.create_group(name)
    d.attrs.update({"NX_class": "NXdata", "signal": "data", "axes": ["y", "x"]})
    ds = d.create_dataset("data", data=a[::-1] if flip_y else a)
    if units:
        ds.attrs["units"] = units
    xe = np.linspace(*XR, NX + 1)
    ye = np.linspace(*YR, NY + 1)
    if centres:  # pixel centres in um instead of edges in mm
        xe, ye = (xe[:-1] + xe[1:]) / 2 * 1e3, (ye[:-1] + ye[1:]) / 2 * 1e3
    d.create_dataset("x", data=xe).attrs["units"] = "um" if centres else "mm"
    d.create_dataset("y", data=ye[::-1] if flip_y else ye).attrs["units"] = "um" if centres else "mm"


def write_nexus(path, m, scale, unit, **kw):
    with h5py.File(path, "w") as f:
        f.attrs["default"] = "entry"
        e = f.create_group("entry")
        e.attrs.update({"NX_class": "NXentry", "default": "hmu"})
        _nxdata(e, "hmu", m["hmu"] / scale, unit, **kw)
        _nxdata(e, "hamp", m["hamp"], **kw)
        _nxdata(e, "hbase", m["hbase"], **kw)
    return str(path), {}


def write_h5_datasets(path, m, scale, unit):
    with h5py.File(path, "w") as f:
        g = f.create_group("scan/maps")
        g.create_dataset("hmu", data=m["hmu"] / scale).attrs["units"] = unit
        g.create_dataset("hamp", data=m["hamp"])
        g.create_dataset("hbase", data=m["hbase"])
    return str(path) + ":/scan/maps/hmu", {"pixel": PIXEL, "origin": ORIGIN}


def write_edf(path, m, scale, unit):
    specs = []
    for n in ("hmu", "hamp", "hbase"):
        p = str(path).replace(".edf", "_%s.edf" % n)
        hdr = {"units": unit} if n == "hmu" else {}
        fabio.edfimage.EdfImage(data=m[n] / (scale if n == "hmu" else 1), header=hdr).write(p)
        specs.append(p)
    return specs[0], {"hamp": specs[1], "hbase": specs[2], "pixel": PIXEL, "origin": ORIGIN}


def write_tiff(path, m, scale, unit):
    specs = []
    for n in ("hmu", "hamp", "hbase"):
        p = str(path).replace(".tif", "_%s.tif" % n)
        tifffile.imwrite(p, m[n][::-1] / (scale if n == "hmu" else 1),  # top row first, as a picture
                         metadata={"units": unit} if n == "hmu" else {})
        specs.append(p)
    return specs[0], {"hamp": specs[1], "hbase": specs[2], "pixel": PIXEL, "origin": ORIGIN, "flip_rows": True}


def write_npz(path, m, scale, unit):
    np.savez(path, hmu=m["hmu"] / scale, hamp=m["hamp"], hbase=m["hbase"])
    return str(path) + ":hmu", {"pixel": PIXEL, "origin": ORIGIN, "units": unit}


def write_npy(path, m, scale, unit):
    specs = []
    for n in ("hmu", "hamp", "hbase"):
        p = str(path).replace(".npy", "_%s.npy" % n)
        np.save(p, m[n] / (scale if n == "hmu" else 1))
        specs.append(p)
    return specs[0], {"hamp": specs[1], "hbase": specs[2], "pixel": PIXEL, "origin": ORIGIN, "units": unit}


# (writer, file name, slope unit and its factor to urad)
FORMATS = [
    (write_nexus, "scan.nxs", "mrad", 1e3),
    (lambda p, m, s, u: write_nexus(p, m, s, u, centres=True, flip_y=True), "centres.h5", "urad", 1.0),
    (write_h5_datasets, "plain.h5", "rad", 1e6),
    (write_edf, "scan.edf", "rad", 1e6),
    (write_tiff, "scan.tif", "urad", 1.0),
    (write_npz, "scan.npz", "mrad", 1e3),
    (write_npy, "scan.npy", "urad", 1.0),
]


def _getmaps(ROOT, path):
    t = ROOT.Tandem("t", "")
    t.setresol(NX, NY)
    t.setxrange(XR[1], XR[0])
    t.setyrange(YR[1], YR[0])
    t.select(0, str(path))
    return [tandem.to_numpy(t.getmap(0, n)).values for n in ("hmu", "hamp", "hbase")]


@pytest.mark.parametrize("writer, name, unit, scale", FORMATS, ids=[f[1] for f in FORMATS])
def test_round_trip_gives_the_maps_of_a_hand_made_file(ROOT, maps, tmp_path, writer, name, unit, scale):
    # The format's own library writes the slopes in `unit`; imported, the
    # member file holds them in urad and getmap makes the same images, bit for
    # bit, as from a file written bin by bin (the values differ from the
    # originals only by the division and multiplication by the unit's factor).
    source, kw = writer(tmp_path / name, maps, scale, unit)
    expect = dict(maps, hmu=(maps["hmu"] / scale) * scale)
    out = tmp_path / "member.root"
    info = tandem.import_member(out, source, **kw)
    assert info["maps"] == ["hmu", "hamp", "hbase"] and info["shape"] == (NY, NX)
    f = ROOT.TFile.Open(str(out))
    for n in ("hmu", "hamp", "hbase"):
        h = f.Get(n)
        assert h.ClassName() == "TH2D" and h.GetXaxis().GetTitle() == "x (mm)"
        assert np.array_equal(tandem.view(h), expect[n]), n
        assert np.allclose([h.GetXaxis().GetXmin(), h.GetXaxis().GetXmax(), h.GetYaxis().GetXmin(),
                            h.GetYaxis().GetXmax()], XR + YR, rtol=0, atol=1e-12)
    f.Close()
    ref = tmp_path / "reference.root"
    write_reference(ROOT, ref, expect, XR, YR)
    got, want = _getmaps(ROOT, out), _getmaps(ROOT, ref)
    for g, w in zip(got, want):
        assert np.ptp(w) > 0 and np.array_equal(g, w)


def test_negate_and_excluded_pixels(ROOT, maps, tmp_path):
    hmu = maps["hmu"].copy()
    hmu[2, 3] = np.nan
    hamp = maps["hamp"].copy()
    hamp[5, 7] = np.inf
    out = tmp_path / "m.root"
    info = tandem.import_member(out, hmu, hamp, maps["hbase"], pixel=0.1, negate=True)
    assert info["excluded"] == 2 and info["scale"] == -1.0
    f = ROOT.TFile.Open(str(out))
    mu, amp, base = (tandem.to_numpy(f.Get(n)).values for n in ("hmu", "hamp", "hbase"))
    f.Close()
    ok = np.ones((NY, NX), bool)
    ok[2, 3] = ok[5, 7] = False
    assert np.array_equal(mu[ok], -maps["hmu"][ok]) and np.array_equal(amp[ok], maps["hamp"][ok])
    for a in (mu, amp, base):  # an excluded pixel is 0 in every map
        assert a[2, 3] == 0 and a[5, 7] == 0


def test_hmu_alone_is_written_alone(ROOT, maps, tmp_path):
    np.save(tmp_path / "mu.npy", maps["hmu"])
    info = tandem.import_member(tmp_path / "m.root", str(tmp_path / "mu.npy"), pixel=0.1)
    assert info["maps"] == ["hmu"]


def _bad_cases(tmp, m):
    """(source or (hmu, kwargs), what the one line must say)."""
    junk = b"\x00not this format\x01" * 20
    for ext in ("h5", "edf", "tif", "npy", "npz", "fits"):
        (tmp / ("junk." + ext)).write_bytes(junk)
    write_nexus(tmp / "ok.nxs", m, 1.0, "urad")
    with h5py.File(tmp / "deg.h5", "w") as f:
        f["s"] = m["hmu"]
        f["s"].attrs["units"] = "deg"
        f["nan"] = np.full((NY, NX), np.nan)
        f["cube"] = np.zeros((2, 3, 4))
        f["amp"] = np.ones((NY, NX - 1))
    fabio.edfimage.EdfImage(data=m["hmu"]).write(str(tmp / "one.edf"))
    tifffile.imwrite(tmp / "two.tif", np.stack([m["hmu"], m["hamp"]]))
    np.savez(tmp / "k.npz", a=m["hmu"], b=m["hamp"])
    np.save(tmp / "nan.npy", np.full((NY, NX), np.nan))
    t = str(tmp)
    return [
        ((t + "/junk.h5", {}), "junk.h5 is not a readable HDF5 file"),
        ((t + "/junk.edf", {"pixel": 1}), "junk.edf is not"),
        ((t + "/junk.tif", {"pixel": 1}), "junk.tif is not a readable TIFF file"),
        ((t + "/junk.npy", {"pixel": 1}), "junk.npy is not a readable npy file"),
        ((t + "/junk.npz", {"pixel": 1}), "junk.npz is not a readable npz file"),
        ((t + "/missing.h5", {}), "no file"),
        ((t + "/ok.nxs:/entry/nothing", {}), "has no dataset or group /entry/nothing"),
        ((t + "/deg.h5:/s", {"pixel": 1}), "unit 'deg'"),
        ((t + "/deg.h5:/nan", {"pixel": 1}), "holds no finite value"),
        ((t + "/deg.h5:/cube", {"pixel": 1}), "3 dimensions"),
        ((t + "/ok.nxs", {"hamp": t + "/deg.h5:/amp"}), "shape mismatch"),
        ((t + "/ok.nxs", {"units": "rad"}), "is in urad, not rad"),
        ((t + "/ok.nxs", {"pixel": 0.5}), "contradict the pixel size"),
        ((t + "/one.edf", {}), "has no axes: give the pixel size"),
        ((t + "/one.edf:2", {"pixel": 1}), "holds 1 images, no image 2"),
        ((t + "/two.tif", {"pixel": 1}), "holds 2 images: give FILE:INDEX"),
        ((t + "/k.npz", {"pixel": 1}), "holds a, b: give FILE:KEY"),
        ((t + "/k.npz:c", {"pixel": 1}), "has no array c"),
        ((t + "/nan.npy", {"pixel": 1}), "holds no finite value"),
        ((t + "/k.npz:a", {"pixel": 1, "units": "arcsec"}), "unit 'arcsec'"),
        ((t + "/junk.fits", {}), "unknown format"),
    ]


def test_bad_files_give_one_clear_line(maps, tmp_path):
    for (source, kw), what in _bad_cases(tmp_path, maps):
        with pytest.raises(tandem.FormatError) as e:
            tandem.import_member(tmp_path / "out.root", source, **kw)
        msg = str(e.value)
        assert "\n" not in msg and what in msg, (source, msg)
        assert not (tmp_path / "out.root").exists()


def _cli(*args):
    return subprocess.run([sys.executable, "-m", "tandem"] + list(args), capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.path.join(os.path.dirname(tandem.__file__), "..")))


def test_commands_print_one_line(maps, tmp_path):
    np.savez(tmp_path / "m.npz", hmu=maps["hmu"] * 1e-3, hamp=maps["hamp"], hbase=maps["hbase"])
    out = tmp_path / "m.root"
    r = _cli("import", str(out), str(tmp_path / "m.npz") + ":hmu", "--pixel", "0.05,0.04", "--units", "mrad")
    assert r.returncode == 0 and r.stdout.count("\n") == 1 and "hmu hamp hbase, 24 x 17 pixels" in r.stdout
    assert "x 0 to 1.2 mm, y 0 to 0.68 mm, hmu x 1000" in r.stdout
    r = _cli("import", str(tmp_path / "x.root"), str(tmp_path / "m.npz") + ":hmu", "--units", "deg", "--pixel", "1")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("Error in tandem-import - unit 'deg'") and r.stderr.count("\n") == 1
    r = _cli("export", str(tmp_path / "e.h5"), str(out), "slope=hmu", "--csv", str(tmp_path / "f.csv"))
    assert r.returncode == 0 and "/entry/slope" in r.stdout, r.stderr
    with h5py.File(tmp_path / "e.h5") as f:
        assert f["entry/slope/data"].attrs["units"] == "urad"
    r = _cli("export", str(tmp_path / "e.h5"), str(out), "nomap")
    assert r.returncode == 1 and r.stderr.count("\n") == 1 and "holds no 2-D map nomap" in r.stderr


def test_export_reads_back_with_h5py_and_the_import(ROOT, maps, tmp_path):
    x = tandem.from_numpy(maps["hmu"], pixel=PIXEL, origin=ORIGIN, name="x", title="x slope (urad)")
    x.SetBinContent(4, 2, 0.0)  # an excluded pixel
    height = tandem.arrays.Image(maps["hamp"] - 800, *tandem.edges(x))
    figures = {"radius": (17.25, 0.5, "m"), "pv": {"value": 3.5, "uncertainty": 0.25, "unit": "nm"}, "loops": 40}
    h5, fcsv = tmp_path / "r.h5", tmp_path / "f.csv"
    paths = tandem.export_results(h5, {"height": height, "slope_x": x}, figures, fcsv, units={"height": "nm"})
    assert paths == ["/entry/height", "/entry/slope_x"]
    with h5py.File(h5, "r") as f:
        assert f.attrs["NX_class"] == "NXroot" and f.attrs["default"] == "entry"
        e = f["entry"]
        assert e.attrs["NX_class"] == "NXentry" and e.attrs["default"] == "height"
        assert e["process"].attrs["NX_class"] == "NXprocess" and e["process/program"][()] == b"Tandem"
        for name, unit, want in (("height", "nm", maps["hamp"] - 800), ("slope_x", "urad", maps["hmu"])):
            g = e[name]
            assert g.attrs["NX_class"] == "NXdata" and g.attrs["signal"] == "data"
            assert list(g.attrs["axes"]) == ["y", "x"]
            assert g["data"].attrs["units"] == unit and g["x"].attrs["units"] == "mm"
            d = g["data"][()]
            assert d.shape == (NY, NX)
            assert np.allclose(g["x"][()], ORIGIN[0] + PIXEL[0] * np.arange(NX + 1), rtol=0, atol=1e-12)
            ok = ~np.isnan(d)
            assert np.array_equal(d[ok], want[ok])
        assert np.isnan(e["slope_x/data"][1, 3]) and np.isnan(e["slope_x/data"]).sum() == 1
        p = e["figures"]
        assert p.attrs["NX_class"] == "NXparameters"
        assert p["radius"][()] == 17.25 and p["radius"].attrs["units"] == "m" and p["radius_errors"][()] == 0.5
        assert p["loops"][()] == 40 and "loops_errors" not in p
    with open(fcsv, newline="") as fh:
        rows = list(csv.DictReader(fh))
    assert [r["name"] for r in rows] == ["radius", "pv", "loops"]
    assert rows[1] == {"name": "pv", "value": "3.5", "uncertainty": "0.25", "unit": "nm"}
    assert tandem.io.read_figures_csv(fcsv)["radius"] == (17.25, 0.5, "m")
    # Back through the import: the axes and the values (0 for the NaN) as they were.
    out = tmp_path / "back.root"
    tandem.import_member(out, str(h5) + ":/entry/slope_x")
    f = ROOT.TFile.Open(str(out))
    h = f.Get("hmu")
    assert np.array_equal(tandem.view(h), tandem.view(x))
    assert (h.GetXaxis().GetXmin(), h.GetXaxis().GetXmax()) == (x.GetXaxis().GetXmin(), x.GetXaxis().GetXmax())
    f.Close()


def test_export_command_takes_every_map_and_parameter(ROOT, maps, tmp_path, capsys):
    src = tmp_path / "session.root"
    f = ROOT.TFile.Open(str(src), "RECREATE")
    h = tandem.from_numpy(maps["hamp"], pixel=PIXEL, name="msurf", title="height (nm)")
    f.WriteObject(h, "msurf")
    ROOT.TParameter["double"]("radius", 17.5).Write()
    f.Close()
    assert tandem.cli.export_main([str(tmp_path / "s.h5"), str(src), "--csv", str(tmp_path / "s.csv")]) == 0
    assert capsys.readouterr().out.count("\n") == 1
    with h5py.File(tmp_path / "s.h5") as f:
        assert sorted(f["entry"]) == ["figures", "msurf", "process"]
        assert f["entry/msurf/data"].attrs["units"] == "nm" and f["entry/figures/radius"][()] == 17.5
        assert np.array_equal(f["entry/msurf/data"][()], maps["hamp"])
    assert tandem.io.read_figures_csv(tmp_path / "s.csv") == {"radius": (17.5, None, None)}


def test_export_plate_writes_what_the_pair_makes(ROOT, maps, tmp_path):
    # A bowl: slopes gx = 2 a (x - xc), gy = 2 a (y - yc) of z = a r^2, measured
    # on both members over the same grid; the exported height is the pair's
    # surface, the divergence the pair's divergence.
    yy, xx = (np.mgrid[0:NY, 0:NX] + 0.5) * 0.05
    gx, gy = 40.0 * (xx - 0.6), 40.0 * (yy - 0.42)
    for g, name in ((gx, "m0.root"), (gy, "m1.root")):
        tandem.import_member(tmp_path / name, 1500 - g, maps["hamp"], maps["hbase"], pixel=0.05)
    t = ROOT.Tandem("t", "bowl")
    t.setresol(NX, NY)
    t.setxrange(NX * 0.05, 0.0)
    t.setyrange(NY * 0.05, 0.0)
    t.select(0, str(tmp_path / "m0.root"))
    t.select(1, str(tmp_path / "m1.root"))
    x, y = t.getmap(0, "hmu"), t.getmap(1, "hmu")
    want_h, want_d = tandem.to_numpy(t.surface(x, y)).values, tandem.to_numpy(t.divergence(x, y)).values
    paths = tandem.export_plate(tmp_path / "p.h5", t, x, y, {"radius": (12.5, 0.5, "m")},
                                residuals={"residual_sphere": tandem.from_numpy(maps["hbase"], pixel=0.05)})
    assert paths == ["/entry/height", "/entry/slope_x", "/entry/slope_y", "/entry/divergence", "/entry/residual_sphere"]
    with h5py.File(tmp_path / "p.h5") as f:
        for name, want, unit in (("height", want_h, "nm"), ("divergence", want_d, "urad/mm"),
                                 ("slope_x", tandem.view(x), "urad"), ("residual_sphere", maps["hbase"], "nm")):
            d = f["entry/%s/data" % name]
            assert d.attrs["units"] == unit
            ok = want != 0
            assert ok.sum() > NX * NY // 2 and np.array_equal(d[()][ok], want[ok]) and np.isnan(d[()][~ok]).all()
