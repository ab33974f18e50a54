"""Shared parts of the campaign command's tests: generated plates, campaign
files, running the command, reading its summary."""

import csv
import json
import math
import os
import socket
import subprocess

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCHER = os.path.join(TOP, "scripts", "tandem-campaign")
RAW = 200  # raw pixels per axis of a generated plate: about a second per plate
SETTINGS = {"resol": [200, 200]}
# Columns that depend on where and when a plate ran, not on its result.
VOLATILE = {"seconds", "worker", "peakRssMB", "startedAt", "endedAt"}


def make_plates(folder, n):
    """n generated plates in folder/pNN/member{0,1}.root; returns their truth
    {name: {column: value}} from the generator's truth.csv."""
    subprocess.run([os.path.join(TOP, "tandem"), "-b", "-l", "-q",
                    f'{os.path.join(TOP, "sample", "make_campaign.C")}("{folder}", {n}, {RAW})'],
                   check=True, capture_output=True, timeout=120)
    with open(os.path.join(folder, "truth.csv")) as f:
        return {r["plate"]: {k: float(v) for k, v in r.items() if k != "plate"} for r in csv.DictReader(f)}


def toml_value(v):
    return json.dumps(v)  # strings, numbers and lists of them read the same in TOML


def write_campaign(path, plates, settings=SETTINGS, out=None):
    """plates: (name, file0, file1[, own settings]) tuples."""
    lines = []
    if out:
        lines.append(f"out = {toml_value(out)}")
    lines.append("[settings]")
    lines += [f"{k} = {toml_value(v)}" for k, v in settings.items()]
    for p in plates:
        lines += ["", "[[plate]]", f"name = {toml_value(p[0])}", f"files = {toml_value([p[1], p[2]])}"]
        for k, v in (p[3] if len(p) > 3 else {}).items():
            lines.append(f"{k} = {toml_value(v)}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def plate_list(folder, names):
    return [(n, os.path.join(folder, n, "member0.root"), os.path.join(folder, n, "member1.root")) for n in names]


def run(*args, timeout=240, **kw):
    """The installed command (its launcher) with args; returns the finished process."""
    return subprocess.run([LAUNCHER, "run", *args], capture_output=True, text=True, timeout=timeout, **kw)


def env():
    """The environment the command's workers need when started by a test."""
    e = dict(os.environ)
    e["PYTHONPATH"] = os.path.join(TOP, "python") + (":" + e["PYTHONPATH"] if e.get("PYTHONPATH") else "")
    return e


def summary(out):
    """The summary tree read with uproot: a list of row dicts in entry order."""
    import uproot
    with uproot.open(os.path.join(out, "summary.root")) as f:
        arrays = f["campaign"].arrays(library="np")
    n = len(arrays["plate"])
    return [{k: (str(v[i]) if v.dtype == object else float(v[i])) for k, v in arrays.items()} for i in range(n)]


def same(a, b):
    """Rows equal in everything but where and when they ran (NaN equals NaN)."""
    keys = (set(a) | set(b)) - VOLATILE
    for k in keys:
        x, y = a.get(k), b.get(k)
        if isinstance(x, float) and isinstance(y, float) and math.isnan(x) and math.isnan(y):
            continue
        if x != y:
            return False
    return True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
