"""A small generated campaign through the command on the default local
cluster: per-plate outputs, the summary tree (uproot and RDataFrame), the CSV,
and the same results from one worker and from two."""

import csv
import math
import os

import pytest

from campaign_support import make_plates, plate_list, run, same, summary, write_campaign

NAMES = ["p01", "p02", "p03"]


@pytest.fixture(scope="module")
def campaign(tmp_path_factory):
    d = tmp_path_factory.mktemp("local")
    truth = make_plates(str(d / "scans"), len(NAMES))
    toml = write_campaign(str(d / "campaign.toml"), plate_list(str(d / "scans"), NAMES), out="out")
    two = run(toml, "--workers", "2", "--quiet")
    one = run(toml, "--workers", "1", "--quiet", "--out", str(d / "serial"))
    return d, truth, two, one


def test_every_plate_done_once_with_its_outputs(campaign):
    d, truth, two, _ = campaign
    assert two.returncode == 0, two.stderr
    out = d / "out"
    rows = summary(str(out))
    assert [r["plate"] for r in rows] == NAMES
    assert all(r["status"] == "ok" and r["error"] == "" for r in rows)
    # Nothing but the plates' folders and the summary; no temporary folder left.
    assert sorted(os.listdir(out)) == sorted(NAMES + ["index.html", "summary.csv", "summary.root"])
    for n in NAMES:
        assert sorted(os.listdir(out / n)) == sorted(
            ["digest.json", "divergence.png", "fitchi.png", "log.txt", "overlay.png", "plate.root",
             "result.json", "surface.png"])
        log = (out / n / "log.txt").read_text()
        for step in ("select 1", "cleanup 2", "autolineup", "fitchi", "surface", "divergence"):
            assert f"---- {step}\n" in log
        assert "autolineup: zoom" in log and "fitchi: chi offset" in log
    assert "3 of 3 plates done" in two.stderr


def test_rows_belong_to_their_plates(campaign):
    # Each plate's found transform is nearest to its own plate's truth: the
    # rows are not mixed up between plates, and what they hold is what the
    # library found (within a few of its own uncertainties).
    _, truth, _, _ = campaign
    rows = {r["plate"]: r for r in summary(str(campaign[0] / "out"))}
    for n, r in rows.items():
        t = truth[n]
        nearest = min(truth, key=lambda m: abs(truth[m]["rotation_deg"] - r["rotation"])
                      + abs(truth[m]["chi_deg"] - r["chi1"]))
        assert nearest == n
        assert abs(r["zoom"] - t["zoom"]) < 0.003
        assert 0 < r["zoomErr"] < 0.003 and 0 < r["rotationErr"] < 0.3 and 0 < r["chiOffsetErr"] < 0.5
        assert abs(r["chi1"] - t["chi_deg"]) < 0.3 and r["chi1"] == r["chi2"]


def test_serial_and_two_workers_agree(campaign):
    d, _, two, one = campaign
    assert one.returncode == 0, one.stderr
    a, b = summary(str(d / "out")), summary(str(d / "serial"))
    assert len(a) == len(b) == len(NAMES)
    for x, y in zip(a, b):
        assert same(x, y), (x, y)
    assert len({r["worker"] for r in a}) <= 2


def test_plate_file_holds_pair_maps_and_figures(campaign):
    import ROOT
    d = campaign[0]
    row = summary(str(d / "out"))[1]
    f = ROOT.TFile.Open(str(d / "out" / "p02" / "plate.root"))
    t = f.Get("tandem")
    assert t.ClassName() == "Tandem"
    assert abs(abs(t.fXscale[1]) - row["zoom"]) < 1e-6
    assert abs(math.degrees(t.fChi[0]) - row["chi1"]) < 1e-9
    for m in ("image1", "image2", "clean1", "clean2", "msurf", "mdiv", "mcurl", "gradx", "grady"):
        h = f.Get(m)
        assert h and h.InheritsFrom("TH2"), m
    assert f.Get("msurf").GetMaximum() > f.Get("msurf").GetMinimum()
    tree = f.Get("figures")
    assert tree.GetEntries() == 1
    tree.GetEntry(0)
    for k in ("zoom", "zoomErr", "curl", "chiOffset", "chiOffsetErr"):
        assert getattr(tree, k) == row[k]
    f.Close()


def test_summary_tree_csv_and_dataframe_agree(campaign):
    import ROOT
    d = campaign[0]
    rows = summary(str(d / "out"))
    df = ROOT.RDataFrame("campaign", str(d / "out" / "summary.root"))
    assert df.Count().GetValue() == len(NAMES)
    assert list(df.Take["std::string"]("plate").GetValue()) == NAMES
    assert list(df.Take["double"]("curl").GetValue()) == [r["curl"] for r in rows]
    with open(d / "out" / "summary.csv") as f:
        table = list(csv.DictReader(f))
    assert [t["plate"] for t in table] == NAMES
    assert set(table[0]) == set(rows[0])
    for t, r in zip(table, rows):
        for k, v in r.items():
            assert (t[k] == v) if isinstance(v, str) else (float(t[k]) == v or (math.isnan(v) and t[k] == "nan"))
