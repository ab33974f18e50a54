"""bench/case_table.py --pulls: one line per case of a bench_align --cases
output, with the coverage of its errors by the reported sigmas and the rms of
error / sigma per parameter, read back from lines written as the benchmark
writes them."""
import math
import os
import re
import subprocess
import sys

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "case_table.py")

# (case, per seed the five pulls error / sigma); sigmas differ per parameter so
# that a pull read from the wrong column, or an error taken for a pull, shows
CASES = {
    "wide": [[0.5, 1.5, 2.5, -0.5, 0.0], [3.5, 0.2, -1.2, 0.9, -2.1]],
    "narrow": [[0.1, -0.3, 0.7, 1.9, -0.8], [-0.2, 0.6, -2.9, 0.4, 1.1], [0.05, -0.95, 0.3, -1.5, 0.2]],
}
SIGMAS = [4.0e-4, 3.5e-2, 3.1e-3, 3.5e-3, 1.6e-2]


def _bench_output(path):
    """The lines bench_align --cases prints for CASES, and a refused case."""
    with open(path, "w") as f:
        f.write("autolineup from the identity, chi from 0: error / reported sigma per parameter\n")
        for name, seeds in CASES.items():
            for k, pulls in enumerate(seeds):
                cells = "".join(" %9.2e/%8.2e%s" % (z * s, s, "!" if abs(z) > 3 else " ")
                                for z, s in zip(pulls, SIGMAS))
                f.write("%-18s %3d%s  0.55, round footprint\n" % (name, k, cells))
        f.write("%-18s %3d Error in Tandem::autolineup - the field does not determine the zoom; member 2's "
                "transform is left as it was\n" % ("refused", 0))


def _expected(seeds):
    every = [z for pulls in seeds for z in pulls]
    within = [100.0 * sum(abs(z) <= k for z in every) / len(every) for k in (1, 2, 3)]
    rms = [math.sqrt(sum(p[q] ** 2 for p in seeds) / len(seeds)) for q in range(5)]
    return within, rms, max(abs(z) for z in every)


def test_pulls_per_case_and_over_all(tmp_path):
    out = tmp_path / "cases.txt"
    _bench_output(out)
    text = subprocess.run([sys.executable, SCRIPT, "--pulls", str(out)], check=True, capture_output=True,
                          text=True).stdout
    lines = {line.split()[0]: line for line in text.splitlines()}
    assert set(lines) == {"wide", "narrow", "refused", "all"}
    assert re.search(r"answered\s+0 refused\s+1$", lines["refused"])
    every = [p for seeds in CASES.values() for p in seeds]
    for name, seeds in list(CASES.items()) + [("all", every)]:
        within, rms, worst = _expected(seeds)
        got = re.search(r"within 1/2/3 sigma\s+(\S+)\s+(\S+)\s+(\S+) %", lines[name])
        assert [float(v) for v in got.groups()] == [round(w, 1) for w in within], lines[name]
        got_rms = [float(v) for v in re.findall(r"(?:zoom|rotation|dx|dy|chi) (\S+)", lines[name])]
        # the benchmark prints three digits: the pulls come back to about 1e-2
        assert len(got_rms) == 5 and all(abs(g - r) < 0.015 for g, r in zip(got_rms, rms)), lines[name]
        if name != "all":
            assert abs(float(re.search(r"worst (\S+)", lines[name]).group(1)) - worst) < 0.015
            assert re.search(r"answered\s+%d refused\s+0" % len(seeds), lines[name])


def test_against_ecc_counts_rows_and_compares_rms_over_cases(tmp_path):
    """ECC's rms errors beside ours: per parameter, how many cases of ours
    are at least as close and the rms over the cases; a case ECC fails is
    left out, and so is a case it took no pair of."""
    out, peers = tmp_path / "cases.txt", tmp_path / "peers.txt"
    _bench_output(out)
    ours = {n: [math.sqrt(sum((seeds[k][p] * SIGMAS[p]) ** 2 for k in range(len(seeds))) / len(seeds))
                for p in range(4)] for n, seeds in CASES.items()}
    # ECC: closer than ours in zoom on "wide" only, farther everywhere else
    ecc = {"wide": [ours["wide"][0] * 0.5, ours["wide"][1] * 2, ours["wide"][2] * 3, ours["wide"][3] * 4],
           "narrow": [v * 1.5 for v in ours["narrow"]]}
    with open(peers, "w") as f:
        f.write("case method dx (mm) dy (mm) rot (deg) zoom centre (mm) chi (deg) time (s)\n")
        for n, (z, r, dx, dy) in ecc.items():
            f.write("%-14s %-17s %10.7f %10.7f %10.6f %10.8f %11.5f %10s %9.3f\n" % (
                n, "ECC affine", dx, dy, r, z, 0.001, "-", 0.1))
        f.write("%-14s %-17s %s\n" % ("refused", "ECC affine", "did not converge"))
    text = subprocess.run([sys.executable, SCRIPT, str(out), str(peers)], check=True, capture_output=True,
                          text=True).stdout
    assert "against ECC affine over the 2 cases both answer" in text
    rows = {m.group(1): m for m in re.finditer(
        r"^\s+(zoom|rotation|dx|dy)\S*(?: \(\S+\))?\s+at least as close in (\d) of 2, rms over the cases (\S+) "
        r"against (\S+), median ratio (\S+)$", text, re.M)}
    assert set(rows) == {"zoom", "rotation", "dx", "dy"}, text
    assert rows["zoom"].group(2) == "1" and all(rows[p].group(2) == "2" for p in ("rotation", "dx", "dy"))
    for p, name in enumerate(("zoom", "rotation", "dx", "dy")):
        rms_ours = math.sqrt(sum(ours[n][p] ** 2 for n in ecc) / 2)
        rms_ecc = math.sqrt(sum(ecc[n][p] ** 2 for n in ecc) / 2)
        assert abs(float(rows[name].group(3)) / rms_ours - 1) < 0.05, text
        assert abs(float(rows[name].group(4)) / rms_ecc - 1) < 0.05, text
    assert abs(float(rows["dy"].group(5)) - 0.5 * (1 / 4 + 1 / 1.5)) < 0.01, text
