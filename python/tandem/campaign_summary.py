"""The campaign's summary: OUT/summary.root (tree "campaign"), OUT/summary.csv
and OUT/index.html, one entry or row per plate, each written under a
temporary name and renamed."""

import csv
import html
import math
import os
import urllib.parse
import warnings

# Text columns; every other column is a number (NaN where a plate has none).
TEXT = ("plate", "status", "error", "worker", "file0", "file1")
# Numbers first in this order, then the rest (the figures of merit) by name.
FIRST = ("seconds", "zoom", "zoomErr", "rotation", "rotationErr", "xshift", "xshiftErr", "yshift",
         "yshiftErr", "alignChi", "alignChiErr", "alignFigure", "alignLoops", "chiOffset", "chiOffsetErr",
         "curl", "chi1", "chi2")
# Units shown in the page's headings.
UNITS = {"seconds": "s", "startedAt": "s since 1970", "endedAt": "s since 1970", "rotation": "deg", "xshift": "mm", "yshift": "mm", "alignChi": "deg",
         "chiOffset": "deg", "chi1": "deg", "chi2": "deg", "peakRssMB": "MB"}
# Numbers the page leaves out of the figures (they are in the CSV and tree).
NOT_SHOWN = {"alignLoops", "peakRssMB", "seconds", "startedAt", "endedAt"}


def columns(rows):
    """(text columns, numeric columns) of the summary."""
    keys = set()
    for r in rows:
        keys.update(k for k in r if k not in TEXT)
    nums = [k for k in FIRST if k in keys] + sorted(keys - set(FIRST))
    return list(TEXT), nums


def _number(v):
    try:
        return float(v)
    except (TypeError, ValueError):
        return math.nan


def _replace(path, write):
    tmp = f"{path}.tmp-{os.getpid()}"
    write(tmp)
    os.replace(tmp, path)


def write_csv(rows, path):
    text, nums = columns(rows)

    def write(tmp):
        with open(tmp, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(text + nums)
            for r in rows:
                w.writerow([r.get(k, "") for k in text] + [repr(_number(r.get(k))) for k in nums])
    _replace(path, write)


def write_tree(rows, path):
    """Tree "campaign": std::string branches for the text columns, doubles for
    the numbers."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import ROOT
    from array import array
    text, nums = columns(rows)

    def write(tmp):
        saved = ROOT.gDirectory
        f = ROOT.TFile(tmp, "RECREATE")
        try:
            tree = ROOT.TTree("campaign", "one entry per plate")
            sbuf = {k: ROOT.std.string() for k in text}
            nbuf = {k: array("d", [0.0]) for k in nums}
            for k in text:
                tree.Branch(k, sbuf[k])
            for k in nums:
                tree.Branch(k, nbuf[k], f"{k}/D")
            for r in rows:
                for k in text:
                    sbuf[k].assign(str(r.get(k, "")))
                for k in nums:
                    nbuf[k][0] = _number(r.get(k))
                tree.Fill()
            tree.Write()
            bad = f.TestBit(ROOT.TFile.kWriteError)
        finally:
            f.Close()
            saved.cd()
        if bad:
            raise OSError(f"writing {path} failed")
    _replace(path, write)


def _fmt(v, err=None):
    """v, or v +- err with err to two significant digits and v to match."""
    if not math.isfinite(v):
        return "" if math.isnan(v) else str(v)
    if err is None or not math.isfinite(err) or err <= 0:
        if err is not None and math.isinf(err):
            return f"{v:.6g} &plusmn; inf"
        return f"{v:.6g}"
    digits = max(0, 1 - int(math.floor(math.log10(err))))
    return f"{v:.{digits}f} &plusmn; {err:.{digits}f}"


_STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
table { border-collapse: collapse; }
th, td { border: 1px solid #999; padding: 4px 8px; text-align: right; vertical-align: middle; white-space: nowrap; }
th { background: #dde4ee; }
td.name, td.status, td.err { text-align: left; }
tr.failed td { background: #fbe3e3; }
td.status.ok { color: #11661b; font-weight: bold; }
td.status.failed { color: #a01010; font-weight: bold; }
img { width: 180px; display: block; }
"""


def write_html(rows, path):
    """The page: one row per plate with its status, figures with their
    uncertainties, the height map and overlay thumbnails (links to the
    pictures and the log); failed plates listed with their error line."""
    text, nums = columns(rows)
    shown = [k for k in nums if k not in NOT_SHOWN and not (k.endswith("Err") and k[:-3] in nums)]
    ok = sum(r.get("status") == "ok" for r in rows)
    out = ["<!DOCTYPE html>", "<html><head><meta charset=\"utf-8\"><title>Tandem campaign</title>",
           f"<style>{_STYLE}</style></head><body>",
           "<h1>Tandem campaign</h1>",
           f"<p id=\"counts\">{len(rows)} plates: {ok} done, {len(rows) - ok} failed.</p>",
           "<table id=\"plates\"><thead><tr><th>plate</th><th>status</th><th>height map</th><th>overlay</th>"]
    for k in shown:
        unit = UNITS.get(k)
        out.append(f"<th>{html.escape(k)}{f' ({unit})' if unit else ''}</th>")
    out.append("<th>time (s)</th><th>log</th></tr></thead><tbody>")
    for r in rows:
        name = str(r.get("plate", ""))
        q = urllib.parse.quote(name)
        status = "ok" if r.get("status") == "ok" else "failed"
        cells = [f"<td class=\"name\">{html.escape(name)}</td>",
                 f"<td class=\"status {status}\">{status}</td>"]
        if status == "ok":
            for pic in ("surface", "overlay"):
                cells.append(f"<td><a href=\"{q}/{pic}.png\"><img src=\"{q}/{pic}.png\" "
                             f"alt=\"{pic} of {html.escape(name)}\"></a></td>")
            for k in shown:
                err = _number(r.get(k + "Err")) if k + "Err" in nums else None
                cells.append(f"<td>{_fmt(_number(r.get(k)), err)}</td>")
        else:
            cells.append(f"<td class=\"err\" colspan=\"{2 + len(shown)}\">{html.escape(str(r.get('error', '')))}</td>")
        secs = _number(r.get("seconds"))
        cells.append(f"<td>{secs:.2f}</td>" if math.isfinite(secs) else "<td></td>")
        has_log = os.path.isfile(os.path.join(os.path.dirname(path), name, "log.txt"))
        cells.append(f"<td><a href=\"{q}/log.txt\">log</a></td>" if has_log else "<td></td>")
        out.append(f"<tr class=\"{status}\">" + "".join(cells) + "</tr>")
    out.append("</tbody></table>")
    failed = [r for r in rows if r.get("status") != "ok"]
    if failed:
        out.append("<h2>Failed plates</h2><ul id=\"failed\">")
        for r in failed:
            out.append(f"<li><b>{html.escape(str(r.get('plate')))}</b>: "
                       f"<code>{html.escape(str(r.get('error', '')))}</code></li>")
        out.append("</ul>")
    out.append("<p>Also: <a href=\"summary.csv\">summary.csv</a>, <a href=\"summary.root\">summary.root</a> "
               "(tree <code>campaign</code>).</p></body></html>")

    def write(tmp):
        with open(tmp, "w") as f:
            f.write("\n".join(out) + "\n")
    _replace(path, write)


def write_summary(rows, out):
    write_csv(rows, os.path.join(out, "summary.csv"))
    write_tree(rows, os.path.join(out, "summary.root"))
    write_html(rows, os.path.join(out, "index.html"))
