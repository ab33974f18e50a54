"""The README's Python snippets of the package (import, export, numpy) run as
written, in order, on small maps, and leave what they promise."""
import os
import re

import h5py
import numpy as np

import tandem
from conftest import NX, NY

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def _snippets():
    text = open(README).read()
    section = text[text.index("## Data in and out"):]
    section = section[:section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_readme_snippets_run(ROOT, maps, tmp_path, monkeypatch):
    blocks = _snippets()
    assert len(blocks) == 3
    monkeypatch.chdir(tmp_path)
    ns = {"slopes_x": maps["hmu"], "amplitude": maps["hamp"], "baseline": maps["hbase"]}
    exec(blocks[0], ns)  # the import
    tandem.import_member("member1.root", maps["hmu"][:, :NY] + 5, maps["hamp"][:, :NY], maps["hbase"][:, :NY],
                         pixel=0.02)
    t = ROOT.Tandem("t", "readme")
    t.setresol(NY, NY)
    t.setxrange(NY * 0.02, 0.0)
    t.setyrange(NY * 0.02, 0.0)
    t.select(0, "member0.root")
    t.select(1, "member1.root")
    ns.update(t=t, tandem=tandem)
    exec(blocks[1], ns)  # the export
    with h5py.File("plate.h5") as f:
        assert sorted(f["entry"]) == ["divergence", "figures", "height", "process", "slope_x", "slope_y"]
        assert f["entry/height/data"].attrs["units"] == "nm" and f["entry/figures/radius_errors"][()] == 0.1
        assert f["entry/slope_x/data"].shape == (NY, NY)
    assert tandem.io.read_figures_csv("plate.csv")["pv"] == (31.5, 0.2, "nm")
    exec(blocks[2], ns)  # numpy
    assert ns["a"].shape == (NY, NY) and ns["img"].xedges.size == NY + 1
    assert ns["r"].GetXaxis().GetXmax() == 8.5 and ns["r"].GetNbinsX() == NY
    f = ROOT.TFile.Open("member0.root")  # the README's import: member 0 on its own 24 x 17 grid
    assert (f.Get("hmu").GetNbinsX(), f.Get("hmu").GetNbinsY()) == (NX, NY)
    f.Close()
