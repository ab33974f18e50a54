#!/usr/bin/env python3
"""The README's case table from the alignment benchmark's output.

Reads what `bench_align --cases DIR N` printed (one line per case and seed:
error/sigma of zoom, rotation, dx, dy and chi, or the error line it gave)
and, optionally, what `bench/peer_align.py DIR` printed for the same files,
and prints one markdown row per case: the rms error over the seeds / the rms
reported sigma of each parameter, the worst |error| / sigma of the case
(bold beyond 3), and OpenCV's ECC affine rms errors of zoom, rotation, dx and
dy ("fails" where its rotation is more than 1 degree off, "-" where the peer
took no pair of the case: unequal raw grids). Cases refused in some or all
seeds say so with the messages. Then the coverage over every answered (case,
seed, parameter): the fraction within 1, 2 and 3 reported sigma and the rms of
error / sigma per parameter, counted from the rows read (their three digits);
and, with ECC's output, per parameter over the cases both answer: how many of
ours are at least as close, the rms over those cases of each, and the median
ratio.

    python bench/case_table.py CASES_OUT[,CASES_OUT...] [ECC_OUT]
    python bench/case_table.py --pulls CASES_OUT[,CASES_OUT...]

Several outputs (of runs over disjoint sets of cases, side by side) are read
as one, in the order given. With --pulls, one line per case instead: the
seeds answered and refused, the fraction of its (seed, parameter) errors
within 1, 2 and 3 reported sigma, the rms of error / sigma of each parameter
and the worst |error| / sigma; then the same over every answered case, so
the calibration of one regime can be told from the table's as a whole.
"""
import math
import re
import sys

PARAMS = ["zoom", "rotation (deg)", "dx (mm)", "dy (mm)", "chi (deg)"]


def fmt(x):
    if x == 0:
        return "0"
    if abs(x) < 1e-3 or abs(x) >= 1e3:
        return "%.1e" % x
    return "%.2g" % x if abs(x) < 1 else "%.3g" % x


def read_cases(paths):
    cases, order = {}, []
    pair = re.compile(r"^(\S+)\s+(\d+)\s+(.*)$")
    lines = [line for path in paths.split(",") for line in open(path)]
    for line in lines:
        m = pair.match(line.rstrip("\n"))
        if not m or m.group(1) in ("case", "coverage", "rms"):
            continue
        name, rest = m.group(1), m.group(3)
        if name not in cases:
            cases[name] = {"answers": [], "refusals": []}
            order.append(name)
        if rest.startswith("Error in"):
            msg = rest.split(" - ", 1)[-1].split("; member 2's transform")[0]
            cases[name]["refusals"].append(msg)
            continue
        vals = re.findall(r"(-?[0-9.]+e[-+][0-9]+|-?[0-9.]+)/([0-9.]+e[-+][0-9]+|[0-9.]+|inf|nan)", rest)
        if len(vals) < 5:
            continue
        cases[name]["answers"].append([(float(e), float(s)) for e, s in vals[:5]])
    return cases, order


def messages(refusals):
    """The refusals' distinct messages, the turns that fit alike (which differ
    from seed to seed) given once per message: "... (turns A and B, C and D
    degrees fit it alike)"."""
    groups, order = {}, []
    for m in refusals:
        t = re.match(r"^(.*) \(turns (\S+) and (\S+) degrees fit it alike\)$", m)
        key, turns = (t.group(1), "%s and %s" % (t.group(2), t.group(3))) if t else (m, None)
        if key not in groups:
            groups[key] = []
            order.append(key)
        if turns:
            groups[key].append(turns)
    return "; ".join('"%s%s"' % (k, " (turns %s degrees fit it alike)" % ", ".join(groups[k]) if groups[k] else "")
                     for k in order)


def read_ecc(path):
    """ECC affine's rms errors per case: (zoom, rotation, dx, dy), or None
    where it did not converge or turned more than 1 degree off."""
    out = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 4 and f[1] == "ECC" and f[2] == "affine":
            if "did not converge" in line:
                out[f[0]] = None
                continue
            dx, dy, rot, zoom = (float(v) for v in f[3:7])
            out[f[0]] = None if rot > 1 else (zoom, rot, dx, dy)
    return out


def ecc_cell(ecc, name):
    if name not in ecc:
        return "-"
    e = ecc[name]
    return "fails" if e is None else ", ".join(fmt(v) for v in e)


def against_ecc(cases, order, ecc):
    """Per parameter ECC measures (zoom, rotation, dx, dy), over the cases
    where both answer: how many of ours are at least as close (rms error
    over the seeds), the rms over those cases of ours and of ECC's, and the
    median of ours / ECC's. Each case's error is one draw of where its plate
    lies on the pixels, so a single row can be lucky either way; the rms
    over the rows compares the two methods' typical errors."""
    both = [n for n in order if cases[n]["answers"] and ecc.get(n)]
    if not both:
        return []
    lines = ["against ECC affine over the %d cases both answer (rms error over the seeds):" % len(both)]
    for p in range(4):
        ours = [math.sqrt(sum(a[p][0] ** 2 for a in cases[n]["answers"]) / len(cases[n]["answers"])) for n in both]
        peer = [ecc[n][p] for n in both]
        ratios = sorted(o / e if e > 0 else math.inf for o, e in zip(ours, peer))
        mid = len(ratios) // 2
        median = ratios[mid] if len(ratios) % 2 else 0.5 * (ratios[mid - 1] + ratios[mid])
        lines.append("  %-15s at least as close in %d of %d, rms over the cases %s against %s, median ratio %.2f" % (
            PARAMS[p], sum(o <= e for o, e in zip(ours, peer)), len(both),
            fmt(math.sqrt(sum(o * o for o in ours) / len(ours))), fmt(math.sqrt(sum(e * e for e in peer) / len(peer))),
            median))
    return lines


def coverage(zs):
    """The percentages of the pulls zs within 1, 2 and 3."""
    return [100.0 * sum(abs(z) <= k for z in zs) / len(zs) for k in (1, 2, 3)]


def pull_lines(cases, order):
    """The --pulls lines: one per case, then one over every answered case."""
    lines, every = [], [[] for _ in PARAMS]
    for name in order:
        c = cases[name]
        ps = [[a[p][0] / a[p][1] if a[p][1] > 0 else math.inf for a in c["answers"]] for p in range(len(PARAMS))]
        head = "%-28s answered %2d refused %2d" % (name, len(c["answers"]), len(c["refusals"]))
        if not c["answers"]:
            lines.append(head)
            continue
        for p in range(len(PARAMS)):
            every[p] += ps[p]
        lines.append(head + "  within 1/2/3 sigma %5.1f %5.1f %5.1f %%  rms error/sigma %s  worst %.2f" % (
            *coverage([z for zs in ps for z in zs]),
            " ".join("%s %.2f" % (PARAMS[p].split(" ")[0], math.sqrt(sum(z * z for z in ps[p]) / len(ps[p])))
                     for p in range(len(PARAMS))),
            max(abs(z) for zs in ps for z in zs)))
    if every[0]:
        lines.append("%-28s answered %2d            within 1/2/3 sigma %5.1f %5.1f %5.1f %%  rms error/sigma %s" % (
            "all", len(every[0]), *coverage([z for zs in every for z in zs]),
            " ".join("%s %.2f" % (PARAMS[p].split(" ")[0], math.sqrt(sum(z * z for z in every[p]) / len(every[p])))
                     for p in range(len(PARAMS)))))
    return lines


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--pulls":
        print("\n".join(pull_lines(*read_cases(sys.argv[2]))))
        return
    cases, order = read_cases(sys.argv[1])
    ecc = read_ecc(sys.argv[2]) if len(sys.argv) > 2 else {}
    print("| case | " + " | ".join(PARAMS) + " | worst | ECC affine: zoom, rotation, dx, dy |")
    print("|---" * (len(PARAMS) + 3) + "|")
    for name in order:
        c = cases[name]
        peer = ecc_cell(ecc, name)
        seeds = len(c["answers"]) + len(c["refusals"])
        if not c["answers"]:
            print('| %s | refused (%d of %d): %s | | | | | | %s |' % (
                name, len(c["refusals"]), seeds, messages(c["refusals"]), peer))
            continue
        cells, worst = [], 0.0
        for p in range(len(PARAMS)):
            es = [a[p][0] for a in c["answers"]]
            ss = [a[p][1] for a in c["answers"]]
            cells.append("%s / %s" % (fmt(math.sqrt(sum(e * e for e in es) / len(es))),
                                      fmt(math.sqrt(sum(s * s for s in ss) / len(ss)))))
            for e, s in zip(es, ss):
                z = abs(e) / s if s > 0 else math.inf
                worst = max(worst, z)
        w = "%.1f" % worst
        if worst > 3:
            w = "**%s**" % w
        if c["refusals"]:
            w += '; %d of %d refused: %s' % (len(c["refusals"]), seeds, messages(c["refusals"]))
        print("| %s | %s | %s | %s |" % (name, " | ".join(cells), w, peer))
    print()
    pulls = [[a[p][0] / a[p][1] if a[p][1] > 0 else math.inf for name in order for a in cases[name]["answers"]]
             for p in range(len(PARAMS))]
    every = [z for zs in pulls for z in zs]
    if every:
        within = ["%.1f %%" % (100.0 * sum(abs(z) <= k for z in every) / len(every)) for k in (1, 2, 3)]
        print("coverage over %d (case, seed, parameter) errors: within 1 sigma %s, 2 sigma %s, 3 sigma %s "
              "(normal: 68.3, 95.4, 99.7)" % (len(every), *within))
        print("rms of error/sigma per parameter (1 when honest): " +
              "  ".join("%s %.2f" % (PARAMS[p].split(" ")[0], math.sqrt(sum(z * z for z in pulls[p]) / len(pulls[p])))
                        for p in range(len(PARAMS))))
    for line in against_ecc(cases, order, ecc):
        print(line)


if __name__ == "__main__":
    main()
