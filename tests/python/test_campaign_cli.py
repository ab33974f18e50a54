"""The command line: the glob form, and campaigns refused before anything runs."""

import os
import shutil

import pytest

from campaign_support import make_plates, run, same, summary, write_campaign


@pytest.fixture(scope="module")
def scans(tmp_path_factory):
    d = tmp_path_factory.mktemp("cli")
    make_plates(str(d / "scans"), 2)
    return d


def test_pair_globs(scans):
    # A folder of files without a list: plates named by the folders the
    # wildcard matched; a member without its partner is one failed plate.
    shutil.copytree(scans / "scans" / "p01", scans / "scans" / "lone")
    os.remove(scans / "scans" / "lone" / "member1.root")
    out = scans / "globout"
    p = run("--pair", str(scans / "scans" / "*" / "member0.root"), str(scans / "scans" / "*" / "member1.root"),
            "--set", "resol=[200, 200]", "--workers", "2", "--quiet", "--out", str(out))
    assert p.returncode == 1, p.stderr
    rows = summary(str(out))
    assert [r["plate"] for r in rows] == ["p01", "p02", "lone"]
    assert [r["status"] for r in rows] == ["ok", "ok", "failed"]
    assert rows[2]["error"].startswith("Error in tandem-campaign - plate lone: no file for member 2 beside ")
    # The same plates from a campaign file give the same rows.
    toml = write_campaign(str(scans / "c.toml"), [(n, str(scans / "scans" / n / "member0.root"),
                                                   str(scans / "scans" / n / "member1.root")) for n in ("p01", "p02")])
    q = run(toml, "--workers", "2", "--quiet", "--out", str(scans / "tomlout"))
    assert q.returncode == 0, q.stderr
    assert all(same(a, b) for a, b in zip(summary(str(scans / "tomlout")), rows[:2]))


# (campaign file text, what the one error line says)
REFUSED = [
    ('[[plate]]\nname = "a"\nfiles = ["x.root"]\n', "plate a: files must be a list of two file names"),
    ('[[plate]]\nname = "a"\nfiles = ["x", "y"]\nzom = 1.0\n', "plate a: unknown setting 'zom'"),
    ('[settings]\nresol = [0, 10]\n[[plate]]\nname = "a"\nfiles = ["x", "y"]\n', "setting resol = [0, 10] is not"),
    ('[[plate]]\nname = "a"\nfiles = ["x", "y"]\nclean = "maybe"\n', "setting clean = 'maybe' is not"),
    ('[[plate]]\nname = "a"\nfiles = ["x", "y"]\n[[plate]]\nname = "a"\nfiles = ["x", "y"]\n', "plate a is listed twice"),
    ('[[plate]]\nname = "../a"\nfiles = ["x", "y"]\n', "is not usable as a folder name"),
    ('out = "o"\n', "lists no plate"),
    ('[[plate\n', "cannot read campaign file"),
]


@pytest.mark.parametrize("text,message", REFUSED)
def test_refused_campaigns(tmp_path, text, message):
    (tmp_path / "c.toml").write_text(text)
    p = run(str(tmp_path / "c.toml"), "--out", str(tmp_path / "out"))
    assert p.returncode == 2
    lines = p.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("Error in tandem-campaign - ") and message in lines[0], p.stderr
    assert not (tmp_path / "out").exists()


def test_slurm_job_script():
    # The Slurm workers' job: one thread, the project's environment, the
    # package on the path (no Slurm here, so no job is submitted).
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "python"))
    from tandem import campaign
    args = campaign.build_parser().parse_args(["run", "c.toml", "--slurm", "--slurm-queue", "short",
                                               "--slurm-walltime", "00:30:00"])
    cluster = campaign.slurm_cluster(args)
    try:
        script = cluster.job_script()
    finally:
        cluster.close()
    assert "#SBATCH -p short" in script and "#SBATCH -t 00:30:00" in script
    assert "scripts/env.sh" in script and "export PYTHONPATH=" in script
    assert "--nthreads 1" in script and "--nworkers" not in script


def test_cleaning_levels_and_polygon(scans):
    # Cleaning at given levels instead of the search, and a polygon in mm as
    # the display mask: both reach the pair that the plate's file holds.
    import ROOT
    p01 = (str(scans / "scans" / "p01" / "member0.root"), str(scans / "scans" / "p01" / "member1.root"))
    square = [[2.0, 2.0], [6.5, 2.0], [6.5, 6.5], [2.0, 6.5]]
    toml = write_campaign(str(scans / "levels.toml"), [("p01", *p01, {"clean_level": [500, 500],
                                                                       "polygon": square})])
    out = scans / "levelsout"
    p = run(toml, "--workers", "1", "--quiet", "--out", str(out))
    assert p.returncode == 0, p.stderr
    log = (out / "p01" / "log.txt").read_text()
    assert "---- clean 1\n" in log and "---- polygon\n" in log and "---- cleanup" not in log
    f = ROOT.TFile.Open(str(out / "p01" / "plate.root"))
    mask, clean = f.Get("mask"), f.Get("clean1")
    # The square covers the centres of bins 48..153 of 200 over [0, 8.5] mm.
    inside = [b for b in range(1, 201) if 2.0 < (b - 0.5) * 8.5 / 200 < 6.5]
    assert len(inside) == 106
    nonzero = sum(mask.GetBinContent(i, j) != 0 for i in range(1, 201) for j in range(1, 201))
    assert nonzero == len(inside) ** 2
    assert mask.GetBinContent(inside[0], inside[0]) != 0 and mask.GetBinContent(inside[0] - 1, inside[0]) == 0
    # Level 500 of hamp + hbase keeps the plate (about 1000) and drops the
    # background (about 140): the disk of radius 3 mm, pi 9 / 8.5^2 of the map.
    kept = sum(clean.GetBinContent(i, j) != 0 for i in range(1, 201) for j in range(1, 201))
    disk = 3.14159 * 9 / 8.5 ** 2 * 200 * 200
    assert 0.97 * disk < kept < 1.03 * disk
    f.Close()
