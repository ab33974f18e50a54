"""One plate of a campaign, as a worker process runs it.

run_plate(plate, out) is the task the campaign submits: it analyses the pair
with the library's own steps and writes OUT/PLATE/ atomically. The task is
pure in the sense Dask needs for its reruns: the same plate and settings give
the same files, written under a temporary name of the attempt's own and
renamed when complete, so an attempt killed with its worker leaves nothing
that a later attempt (or a reader) could take for a result.

What the library prints (on standard output from C++, ROOT's messages on
standard error) goes to the plate's log, OUT/PLATE/log.txt; a step that fails
ends the plate with the step's "Error in Tandem::..." line as its error.
"""

import ctypes
import hashlib
import json
import math
import os
import re
import resource
import shutil
import socket
import time
import uuid
import warnings

FORMAT = 1  # raised when the per-plate outputs change, so old results are redone

# Files of a complete plate (besides digest.json, written last).
OUTPUTS = ("plate.root", "surface.png", "overlay.png", "fitchi.png", "divergence.png", "log.txt", "result.json")


# ---- Settings -------------------------------------------------------------------

def _num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def _nums(n):
    return lambda v: isinstance(v, list) and len(v) == n and all(_num(a) for a in v)


def _polygon(v):
    return isinstance(v, list) and len(v) >= 3 and all(_nums(2)(p) for p in v)


# name: (check, what the value is)
SETTINGS = {
    "map": (lambda v: isinstance(v, str) and v != "", "the slope map's name (default \"hmu\")"),
    "resol": (lambda v: _nums(2)(v) and all(isinstance(a, int) and a > 0 for a in v),
              "common grid bins [nx, ny]"),
    "xrange": (lambda v: _nums(2)(v) and v[0] < v[1], "common grid x range [lower, upper] (mm)"),
    "yrange": (lambda v: _nums(2)(v) and v[0] < v[1], "common grid y range [lower, upper] (mm)"),
    "shift": (_nums(2), "member 2's start shift [dx, dy] (mm)"),
    "rotation": (_num, "member 2's start rotation (degrees)"),
    "zoom": (lambda v: _num(v) and v != 0, "member 2's start zoom"),
    "mirror": (lambda v: _nums(2)(v), "member 2's mirroring [xflag, yflag]"),
    "chi": (lambda v: _num(v) or _nums(2)(v), "chi start (degrees), one for both or [chi1, chi2]"),
    "clean": (lambda v: v in ("auto", "none"), "\"auto\" (the library's cleanup) or \"none\""),
    "clean_level": (_nums(2), "cleaning levels [level1, level2] of hamp + hbase (instead of the search)"),
    "polygon": (_polygon, "display mask: polygon [[x, y], ...] (mm) on the common grid"),
}


class CampaignError(Exception):
    """A campaign that cannot be started: bad file, no plates, bad setting."""


def check_settings(settings, where):
    """Raises CampaignError for an unknown setting or a bad value."""
    for k, v in settings.items():
        if k not in SETTINGS:
            raise CampaignError(f"{where}: unknown setting {k!r} (known: {', '.join(SETTINGS)})")
        if not SETTINGS[k][0](v):
            raise CampaignError(f"{where}: setting {k} = {v!r} is not {SETTINGS[k][1]}")


# ---- Environment and the library ------------------------------------------------

def project_top():
    """The project's top folder (holding scripts/env.sh) when this package is
    run from its checkout, else None."""
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return top if os.path.isfile(os.path.join(top, "scripts", "env.sh")) else None


def _prepend(var, *paths):
    have = [p for p in os.environ.get(var, "").split(":") if p]
    os.environ[var] = ":".join([p for p in paths if p not in have] + have)


def tandem_environment():
    """What scripts/env.sh sets for the library, where the environment does
    not have it yet: the build folder, the headers the dictionary needs, the
    library's folder (for processes started from here)."""
    top = project_top()
    if top is None:
        return
    os.environ.setdefault("TANDEM_TOP", top)
    os.environ.setdefault("TANDEM_BUILD", os.path.join(top, "build"))
    _prepend("ROOT_INCLUDE_PATH", os.path.join(top, "image"), os.path.join(top, "pair"))
    _prepend("LD_LIBRARY_PATH", os.path.join(os.environ["TANDEM_BUILD"], "lib"))


_ROOT = None


def load_library():
    """ROOT in batch mode with libTandem loaded (once per process)."""
    global _ROOT
    if _ROOT is not None:
        return _ROOT
    tandem_environment()
    # A worker runs one plate while the other workers run theirs: its image
    # transforms keep to one thread unless the user asks for more.
    os.environ.setdefault("TANDEM_THREADS", "1")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        import ROOT
    ROOT.gROOT.SetBatch(True)
    if ROOT.gSystem.Load("libTandem") < 0:
        build = os.environ.get("TANDEM_BUILD", "")
        for cand in (os.path.join(build, "lib", "libTandem.so"), os.path.join(build, "libTandem.so")):
            if os.path.isfile(cand) and ROOT.gSystem.Load(cand) >= 0:
                break
        else:
            raise RuntimeError(f"cannot load libTandem (TANDEM_BUILD={build!r})")
    # The pair's per-member map pointers, which PyROOT does not index.
    if not ROOT.gInterpreter.Declare("""
       #include "Tandem.h"
       namespace tandem_campaign {
       inline Raster *image(Tandem &t, int i) { return t.fImage[i]; }
       inline Raster *clean(Tandem &t, int i) { return t.fClean[i]; }
       }"""):
        raise RuntimeError("cannot declare the campaign's helpers to the interpreter")
    _ROOT = ROOT
    return ROOT


def warm_up():
    """Loads ROOT and the library in this worker, and what the first picture
    loads (fonts, image libraries); returns the worker's pid."""
    import tempfile
    ROOT = load_library()
    level = ROOT.gErrorIgnoreLevel
    ROOT.gErrorIgnoreLevel = ROOT.kWarning
    try:
        t = ROOT.Tandem("warm_up", "warm_up")
        h = ROOT.TH2D("warm_up", "warm up", 10, 0, 1, 10, 0, 1)
        h.SetDirectory(ROOT.nullptr)
        h.Fill(0.5, 0.5)
        c = ROOT.TCanvas("warm_up", "warm up", 100, 100)
        h.Draw("colz")
        with tempfile.TemporaryDirectory() as d:
            c.SaveAs(os.path.join(d, "warm_up.png"))
        c.Close()
        del c, h, t
    finally:
        ROOT.gErrorIgnoreLevel = level
    return os.getpid()


# ---- Digest and completeness ----------------------------------------------------

def _input_id(name):
    """A local input by name, size and modification time; a remote one by name."""
    if "://" in name:
        return [name]
    try:
        st = os.stat(name)
        return [name, st.st_size, st.st_mtime_ns]
    except OSError:
        return [name, None]


def digest_of(plate):
    """The digest of what a plate's result depends on: its name, its inputs
    (size and modification time) and its settings."""
    doc = {"format": FORMAT, "name": plate["name"], "inputs": [_input_id(f) for f in plate["files"]],
           "settings": plate["settings"]}
    return hashlib.sha256(json.dumps(doc, sort_keys=True).encode()).hexdigest()


def is_complete(folder, digest):
    """The plate's summary row when folder holds a complete result of that
    digest, else None (a failed plate is never complete: it is tried again)."""
    try:
        with open(os.path.join(folder, "digest.json")) as f:
            if json.load(f).get("digest") != digest:
                return None
        with open(os.path.join(folder, "result.json")) as f:
            row = json.load(f)
    except (OSError, ValueError):
        return None
    if row.get("status") != "ok" or not all(os.path.isfile(os.path.join(folder, o)) for o in OUTPUTS):
        return None
    return row


# ---- The plate's log ------------------------------------------------------------

_libc = ctypes.CDLL(None)


class PlateLog:
    """Standard output and standard error of the process (file descriptors 1
    and 2, where the library and ROOT print) sent to the plate's log while the
    plate runs; each step's lines are read back."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        self.pos = 0

    def __enter__(self):
        self._flush()
        self.saved = (os.dup(1), os.dup(2))
        os.dup2(self.fd, 1)
        os.dup2(self.fd, 2)
        return self

    def __exit__(self, *exc):
        self._flush()
        os.dup2(self.saved[0], 1)
        os.dup2(self.saved[1], 2)
        for fd in self.saved + (self.fd,):
            os.close(fd)
        return False

    @staticmethod
    def _flush():
        import sys
        for s in (sys.stdout, sys.stderr):
            try:
                s.flush()
            except Exception:
                pass
        _libc.fflush(None)

    def write(self, text):
        self._flush()
        os.write(1, text.encode())

    def lines(self):
        """The lines written since the last call."""
        self._flush()
        with open(self.path, "rb") as f:
            f.seek(self.pos)
            data = f.read()
        self.pos += len(data)
        return data.decode(errors="replace").splitlines()


class PlateFailed(Exception):
    pass


_ERROR = re.compile(r"^Error in Tandem::")


def _step(log, plate, name, call, ok):
    """Runs one step with its lines marked in the log; returns its result or
    raises PlateFailed with the step's error line when ok(result) is false."""
    log.write(f"---- {name}\n")
    try:
        result = call()
    except PlateFailed:
        log.lines()
        raise
    except Exception as e:  # a C++ exception passed through PyROOT
        log.lines()
        raise PlateFailed(f"Error in tandem-campaign - plate {plate}: {name}: "
                          f"{type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''}") from None
    lines = log.lines()
    if not ok(result):
        errors = [s for s in lines if _ERROR.match(s)] or [s for s in lines if s.startswith("Error in ")]
        raise PlateFailed(errors[0] if errors else
                          f"Error in tandem-campaign - plate {plate}: {name} gave no result and printed no error line")
    return result, lines


# ---- The figures the library reports --------------------------------------------

_PM = r"([-+]?(?:\d+\.?\d*(?:e[-+]?\d+)?|nan|inf))"


def _parse_autolineup(lines):
    """Values and uncertainties of the "autolineup: ..." line."""
    for s in lines:
        m = re.match(rf"autolineup: zoom {_PM} \+- {_PM}, rotation {_PM} \+- {_PM} degrees, "
                     rf"shift \({_PM} \+- {_PM}, {_PM} \+- {_PM}\) mm, chi offset {_PM} \+- {_PM} degrees"
                     rf".*figure {_PM} over (\d+) loops", s)
        if m:
            v = [float(a) for a in m.groups()]
            return {"zoom": v[0], "zoomErr": v[1], "rotation": v[2], "rotationErr": v[3],
                    "xshift": v[4], "xshiftErr": v[5], "yshift": v[6], "yshiftErr": v[7],
                    "alignChi": v[8], "alignChiErr": v[9], "alignFigure": v[10], "alignLoops": v[11]}
    return {}


def _parse_fitchi(lines):
    """Offset and uncertainty of the "fitchi: chi offset ..." line, and the
    part of the uncertainty from the alignment when the line has one."""
    for s in lines:
        m = re.match(rf"fitchi: chi offset {_PM} \+- {_PM} degrees(?: \(of which {_PM} from the alignment\))?, "
                     rf"curl={_PM}", s)
        if m:
            r = {"chiOffset": float(m.group(1)), "chiOffsetErr": float(m.group(2))}
            if m.group(3) is not None:
                r["chiOffsetAlignErr"] = float(m.group(3))
            return r
    return {}


_NUMERIC = {"double", "float", "Double_t", "Float_t", "int", "Int_t", "long", "Long_t", "Long64_t",
            "unsigned int", "UInt_t", "short", "Short_t", "bool", "Bool_t"}


def figures_of(ROOT, t, x, y):
    """Every numeric member of the library's figures of merit of the pair's
    maps (Tandem::figures), named without their f prefix; {} when the library
    has no figures. Returns (figures, lines of the step)."""
    if not hasattr(ROOT.Tandem, "figures"):
        return {}
    fig = t.figures(x, y)
    cls = ROOT.TClass.GetClass("TandemFigures")
    out = {}
    if not cls:
        return out
    for dm in cls.GetListOfDataMembers():
        if dm.GetArrayDim() != 0 or str(dm.GetTypeName()) not in _NUMERIC:
            continue
        name = str(dm.GetName())
        key = name[1:] if len(name) > 1 and name[0] == "f" and name[1].isupper() else name
        try:
            out[key] = float(getattr(fig, name))
        except Exception:
            pass
    return out


# ---- One plate ------------------------------------------------------------------

def _own(ROOT, obj):
    """Python takes ownership of a map a Tandem method handed out (caller owns),
    detached from ROOT's directories so that clearing them leaves it alone."""
    if obj:
        ROOT.SetOwnership(obj, True)
        obj.SetDirectory(ROOT.nullptr)
    return obj


def _analyse(ROOT, log, plate, tmp):
    """The library's steps on the plate; writes the ROOT file and pictures into
    tmp and returns the plate's figures."""
    name, st = plate["name"], plate["settings"]
    mapname = st.get("map", "hmu")
    t = ROOT.Tandem(name, name)
    keep = []  # maps handed out, deleted after the pictures
    fig = {}
    try:
        def grid():
            if "resol" in st:
                t.setresol(*st["resol"])
            if "xrange" in st:
                t.setxrange(st["xrange"][1], st["xrange"][0])
            if "yrange" in st:
                t.setyrange(st["yrange"][1], st["yrange"][0])
        _step(log, name, "grid", grid, lambda r: not any(_ERROR.match(s) for s in log_peek(log)))
        for i in (0, 1):
            _step(log, name, f"select {i + 1}", lambda i=i: t.select(i, plate["files"][i]),
                  lambda r, i=i: t.fFilename[i].Length() > 0)

        def start():
            if "mirror" in st:
                t.invert(1, int(st["mirror"][0]), int(st["mirror"][1]))
            if "zoom" in st:
                t.zoom(1, float(st["zoom"]))
            if "rotation" in st:
                t.rotate(1, float(st["rotation"]), 1)
            if "shift" in st:
                t.shift(1, float(st["shift"][0]), float(st["shift"][1]))
            if "chi" in st:
                chi = st["chi"] if isinstance(st["chi"], list) else [st["chi"]] * 2
                for i in (0, 1):
                    t.fChi[i] = math.radians(chi[i])
        _step(log, name, "start transform", start, lambda r: True)

        if "clean_level" in st:
            for i in (0, 1):
                def level(i=i):
                    f = ROOT.TFile.Open(str(t.fFilename[i]))
                    if not f or f.IsZombie():
                        return None  # ROOT's lines say why
                    a, b = f.Get("hamp"), f.Get("hbase")
                    if not (a and b and a.InheritsFrom("TH2") and b.InheritsFrom("TH2")):
                        f.Close()
                        raise PlateFailed(f"Error in tandem-campaign - plate {name}: clean_level needs the maps "
                                          f"hamp and hbase in {t.fFilename[i]}")
                    ax, ay = a.GetXaxis(), a.GetYaxis()
                    s = ROOT.TH2D("clean_sum", "hamp + hbase", ax.GetNbins(), ax.GetXmin(), ax.GetXmax(),
                                  ay.GetNbins(), ay.GetXmin(), ay.GetXmax())
                    s.SetDirectory(ROOT.nullptr)
                    s.Add(a)
                    s.Add(b)
                    f.Close()
                    m = ROOT.Raster(s)
                    m.Threshold(float(st["clean_level"][i]))
                    t.setclean(i, m)
                    return ROOT.tandem_campaign.clean(t, i)
                _step(log, name, f"clean {i + 1}", level, bool)
        elif st.get("clean", "auto") == "auto":
            for i in (0, 1):
                keep.append(_step(log, name, f"cleanup {i + 1}", lambda i=i: _own(ROOT, t.cleanup(i)), bool)[0])

        if "polygon" in st:
            def polygon():
                m = polygon_mask(ROOT, st["polygon"], (t.fResol[0], t.fResol[1]),
                                 (t.fXrange[0], t.fXrange[1]), (t.fYrange[0], t.fYrange[1]))
                t.setmask(m)
                return t.fMask
            _step(log, name, "polygon", polygon, bool)

        fig["alignReturn"], lines = _step(log, name, "autolineup", lambda: t.autolineup(mapname), lambda r: r >= 0)
        fig.update(_parse_autolineup(lines))
        fig.pop("alignReturn")
        x = keep_map(keep, _step(log, name, "map 1", lambda: _own(ROOT, t.getmap(0, mapname)), bool)[0])
        y = keep_map(keep, _step(log, name, "map 2", lambda: _own(ROOT, t.getmap(1, mapname)), bool)[0])
        fig["curl"], lines = _step(log, name, "fitchi", lambda: t.fitchi(x, y), lambda r: r >= 0)
        fig.update(_parse_fitchi(lines))
        fig["chi1"], fig["chi2"] = math.degrees(t.fChi[0]), math.degrees(t.fChi[1])
        h = keep_map(keep, _step(log, name, "surface", lambda: _own(ROOT, t.surface(x, y)), bool)[0])
        d = keep_map(keep, _step(log, name, "divergence", lambda: _own(ROOT, t.divergence(x, y)), bool)[0])
        fig.update(_step(log, name, "figures", lambda: figures_of(ROOT, t, x, y), lambda r: True)[0])

        log.write("---- outputs\n")
        try:
            _pictures(ROOT, t, h, d, tmp)
            _write_root(ROOT, t, keep, fig, os.path.join(tmp, "plate.root"))
            for o in OUTPUTS:
                if o.endswith(".png") and not os.path.getsize(os.path.join(tmp, o)):
                    raise OSError(f"picture {o} is empty")
        except OSError as e:
            # ROOT reports a failed write (a full disk) in its own line: keep it.
            why = [s for s in log.lines() if s.startswith("Error in <")]
            raise OSError(f"{e}{': ' + why[0] if why else ''}") from None
        log.lines()
        return fig
    finally:
        # The canvases go first: they show maps that are deleted next.
        ROOT.gROOT.GetListOfCanvases().Delete()
        del keep[:]
        ROOT.gROOT.GetList().Delete()  # what the steps left in memory: mcurl, gradx, footprints, ...
        del t


def polygon_mask(ROOT, vertices, resol, xrange, yrange):
    """A map on the grid (resol bins over xrange x yrange, mm) that is 1 at the
    pixels whose centres lie inside the polygon (even-odd rule), 0 elsewhere."""
    import numpy as np
    nx, ny = resol
    h = ROOT.TH2D("polygon", "polygon", nx, xrange[0], xrange[1], ny, yrange[0], yrange[1])
    h.SetDirectory(ROOT.nullptr)
    xc = xrange[0] + (np.arange(nx) + 0.5) * (xrange[1] - xrange[0]) / nx
    yc = yrange[0] + (np.arange(ny) + 0.5) * (yrange[1] - yrange[0]) / ny
    X, Y = np.meshgrid(xc, yc)
    inside = np.zeros((ny, nx), dtype=bool)
    for (x0, y0), (x1, y1) in zip(vertices, vertices[1:] + vertices[:1]):
        if y0 == y1:
            continue
        crosses = (y0 > Y) != (y1 > Y)
        inside ^= crosses & (X < x0 + (Y - y0) * (x1 - x0) / (y1 - y0))
    content = np.zeros((ny + 2, nx + 2))
    content[1:-1, 1:-1] = inside
    h.SetContent(np.ascontiguousarray(content.ravel()))
    return ROOT.Raster(h)


def log_peek(log):
    """The lines of the step so far, without consuming them."""
    log._flush()
    with open(log.path, "rb") as f:
        f.seek(log.pos)
        return f.read().decode(errors="replace").splitlines()


def keep_map(keep, m):
    keep.append(m)
    return m


def _pictures(ROOT, t, h, d, tmp):
    """surface.png (drawsurface), overlay.png (the two images), fitchi.png (the
    curl figures of fitchi's trials, its canvas "c2") and divergence.png."""
    level, stat = ROOT.gErrorIgnoreLevel, ROOT.gStyle.GetOptStat()
    ROOT.gErrorIgnoreLevel = ROOT.kWarning  # no "file created" line per picture
    ROOT.gStyle.SetOptStat(0)
    try:
        fitc = ROOT.gROOT.GetListOfCanvases().FindObject("c2")
        if not fitc:
            raise RuntimeError("fitchi left no canvas c2 to save")
        fitc.SaveAs(os.path.join(tmp, "fitchi.png"))
        ROOT.Tandem.drawsurface(h).SaveAs(os.path.join(tmp, "surface.png"))
        # The overlay as the alignment dialogue shows it: member 1 opaque,
        # member 2 half-transparent over it, with the pair's palettes.
        c = ROOT.TCanvas("overlay", "overlay", 560, 500)
        c.SetRightMargin(0.15)
        pal1 = ROOT.TExec("pal1", "Tandem::select_palette(0);")
        pal2 = ROOT.TExec("pal2", "Tandem::select_palette(1);")
        pal1.Draw()
        ROOT.tandem_campaign.image(t, 0).Draw("colz")
        pal2.Draw()
        ROOT.tandem_campaign.image(t, 1).Draw("col same0")
        pal1.Draw()
        c.SaveAs(os.path.join(tmp, "overlay.png"))
        c2 = ROOT.TCanvas("divergence", "divergence", 560, 500)
        c2.SetRightMargin(0.15)
        d.Draw("colz")
        c2.SaveAs(os.path.join(tmp, "divergence.png"))
        ROOT.Tandem.select_palette(0)
    finally:
        ROOT.gErrorIgnoreLevel = level
        ROOT.gStyle.SetOptStat(stat)


def _write_root(ROOT, t, maps, fig, path):
    """The pair (Tandem streams, key "tandem"), every map made, and the figures
    as a one-entry tree "figures"."""
    from array import array
    saved = ROOT.gDirectory
    f = ROOT.TFile(path, "RECREATE")
    if not f or f.IsZombie():
        raise OSError(f"cannot create {path}")
    try:
        f.cd()
        ok = t.Write("tandem") > 0
        written = {}
        tc = ROOT.tandem_campaign
        for label, m in (("image1", tc.image(t, 0)), ("image2", tc.image(t, 1)), ("clean1", tc.clean(t, 0)),
                         ("clean2", tc.clean(t, 1)), ("mask", t.fMask)):
            if m:
                written[label] = m
        for m in maps:
            if m and str(m.GetName()) not in written and m.InheritsFrom("TH2"):
                written[str(m.GetName())] = m
        for m in ROOT.gROOT.GetList():
            if m.InheritsFrom("TH2") and str(m.GetName()) not in written:
                written[str(m.GetName())] = m  # the last one of a name is the step's final map
        for label, m in written.items():
            ok = m.Write(label, ROOT.TObject.kOverwrite) > 0 and ok
        tree = ROOT.TTree("figures", "figures of merit of the plate")
        bufs = {}
        for k in sorted(fig):
            bufs[k] = array("d", [float(fig[k])])
            tree.Branch(k, bufs[k], f"{k}/D")
        tree.Fill()
        ok = tree.Write() > 0 and ok
        bad = f.TestBit(ROOT.TFile.kWriteError)
    finally:
        f.Close()
        saved.cd()
    if bad or not ok:
        raise OSError(f"writing {os.path.basename(path)} failed")


def _commit(tmp, final):
    """Moves the finished folder tmp to final, replacing an older result."""
    old = None
    if os.path.lexists(final):
        old = os.path.join(os.path.dirname(final), f".{os.path.basename(final)}.old-{uuid.uuid4().hex[:8]}")
        os.rename(final, old)
    os.rename(tmp, final)
    if old:
        shutil.rmtree(old, ignore_errors=True)


def run_plate(plate, out):
    """The task: analyses one plate and writes OUT/PLATE/ (plate.root, the
    pictures, log.txt, result.json, and digest.json when the plate succeeded).
    Returns the plate's summary row; never raises for a plate's own failure
    (its error line is in the row)."""
    t0 = time.perf_counter()
    name = plate["name"]
    row = {"plate": name, "status": "failed", "error": "", "file0": plate["files"][0],
           "file1": plate["files"][1], "worker": f"{socket.gethostname()}:{os.getpid()}",
           "startedAt": time.time()}
    final = os.path.join(out, name)
    tmp = os.path.join(out, f".{name}.tmp-{os.getpid()}-{uuid.uuid4().hex[:8]}")
    try:
        os.makedirs(tmp)
        with PlateLog(os.path.join(tmp, "log.txt")) as log:
            log.write(f"tandem-campaign: plate {name} on {row['worker']}\n"
                      f"files: {plate['files'][0]} {plate['files'][1]}\n"
                      f"settings: {json.dumps(plate['settings'], sort_keys=True)}\n")
            try:
                ROOT = load_library()
                row.update(_analyse(ROOT, log, plate, tmp))
                row["status"] = "ok"
            except PlateFailed as e:
                row["error"] = str(e)
            except OSError as e:
                row["error"] = f"Error in tandem-campaign - plate {name}: cannot write the results: {e}"
            except Exception as e:
                import traceback
                log.write(traceback.format_exc())
                row["error"] = f"Error in tandem-campaign - plate {name}: {type(e).__name__}: {e}"
            if row["error"]:
                log.write(row["error"] + "\n")
        row["seconds"] = time.perf_counter() - t0
        row["endedAt"] = time.time()
        row["peakRssMB"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        with open(os.path.join(tmp, "result.json"), "w") as f:
            json.dump(row, f, indent=1, sort_keys=True)
        if row["status"] == "ok":
            with open(os.path.join(tmp, "digest.json"), "w") as f:
                json.dump({"digest": plate["digest"], "outputs": list(OUTPUTS)}, f)
        _commit(tmp, final)
    except OSError as e:  # the output folder cannot be written (a full disk, no permission)
        shutil.rmtree(tmp, ignore_errors=True)
        row.update(status="failed", error=f"Error in tandem-campaign - plate {name}: cannot write the "
                                          f"results: {e}")
        row["seconds"] = time.perf_counter() - t0
        row["endedAt"] = time.time()
    return row
