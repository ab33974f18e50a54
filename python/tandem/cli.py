"""The commands tandem-import and tandem-export.

    tandem-import OUT.root HMU [--hamp SOURCE] [--hbase SOURCE] [--pixel MM[,MM]]
                  [--origin X0,Y0] [--units urad|mrad|rad] [--negate] [--flip-rows]
    tandem-export OUT.h5 IN.root [NAME[=MAP] ...] [--csv FIGURES.csv] [--unit NAME=UNIT ...]

A SOURCE is FILE or FILE:KEY (an HDF5 dataset or NXdata group path, an npz key,
an EDF frame or TIFF page number). tandem-export writes the 2-D maps of a ROOT
file (all of them, or those named; NAME=MAP exports map MAP as NAME) and its
TParameter<double> values as figures. Each prints one line on success; a
failure prints one line "Error in tandem-import - ..." and exits with 1.
"""
import argparse
import sys


def _pair(text, what):
    try:
        v = [float(x) for x in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError("%s '%s' is not a number or two numbers X,Y" % (what, text))
    if len(v) == 1:
        return v[0]
    if len(v) == 2:
        return tuple(v)
    raise argparse.ArgumentTypeError("%s '%s' is not a number or two numbers X,Y" % (what, text))


class _Parser(argparse.ArgumentParser):
    """Usage errors in the commands' own one-line form."""

    def error(self, message):
        self.exit(2, "Error in %s - %s\n" % (self.prog, message))


def _fail(prog, e):
    print("Error in %s - %s" % (prog, e), file=sys.stderr)
    return 1


def import_main(argv=None):
    p = _Parser(prog="tandem-import", description="Make a member file (hmu, hamp, hbase) from "
                "HDF5/NeXus, EDF, TIFF or numpy maps.")
    p.add_argument("out", help="the ROOT file to write")
    p.add_argument("hmu", help="FILE[:KEY] of the slope map")
    p.add_argument("--hamp", help="FILE[:KEY] of the peak amplitude (default: hamp beside hmu)")
    p.add_argument("--hbase", help="FILE[:KEY] of the baseline (default: hbase beside hmu)")
    p.add_argument("--pixel", type=lambda s: _pair(s, "pixel size"), help="pixel size in mm (or PX,PY)")
    p.add_argument("--origin", type=lambda s: _pair(s, "origin"),
                   help="X0,Y0 in mm of pixel [0, 0]'s lower left corner (default 0,0)")
    p.add_argument("--units", help="unit of hmu when the file declares none (default urad)")
    p.add_argument("--negate", action="store_true", help="store -hmu")
    p.add_argument("--flip-rows", action="store_true", help="row 0 of the arrays is the highest y")
    a = p.parse_args(argv)
    if a.origin is not None and not isinstance(a.origin, tuple):
        p.error("origin needs two numbers X0,Y0")
    from . import io
    try:
        r = io.import_member(a.out, a.hmu, a.hamp, a.hbase, pixel=a.pixel, origin=a.origin, units=a.units,
                             negate=a.negate, flip_rows=a.flip_rows)
    except Exception as e:  # every failure is reported in one line
        return _fail(p.prog, e)
    ny, nx = r["shape"]
    note = "" if len(r["maps"]) == 3 else " (no %s: the cleaning and autolineup need them)" % " and ".join(
        n for n in io.MAPS if n not in r["maps"])
    print("tandem-import: %s: %s, %d x %d pixels, x %g to %g mm, y %g to %g mm, hmu x %g%s"
          % (a.out, " ".join(r["maps"]), nx, ny, *r["xrange"], *r["yrange"], r["scale"], note))
    return 0


def export_main(argv=None):
    p = _Parser(prog="tandem-export", description="Write the maps and figures of a ROOT file to "
                "HDF5 (NeXus) and the figures to CSV.")
    p.add_argument("out", help="the HDF5 file to write")
    p.add_argument("input", help="ROOT file holding the maps (TH2D) and figures (TParameter<double>)")
    p.add_argument("names", nargs="*", help="NAME or NAME=MAP of the maps to export (default: all)")
    p.add_argument("--csv", help="also write the figures to this CSV file")
    p.add_argument("--unit", action="append", default=[], help="NAME=UNIT of a map or figure")
    a = p.parse_args(argv)
    from . import io
    from ._root import load
    try:
        units = dict(u.split("=", 1) for u in a.unit)
    except ValueError:
        p.error("--unit takes NAME=UNIT")
    try:
        ROOT = load()
        with ROOT.TDirectory.TContext():
            f = ROOT.TFile.Open(a.input, "READ")
            if not f or f.IsZombie():
                raise io.FormatError("cannot read %s as a ROOT file" % a.input)
            maps, figures = {}, {}
            wanted = [n.split("=", 1) if "=" in n else (n, n) for n in a.names]
            if not wanted:
                for k in f.GetListOfKeys():
                    cls = ROOT.TClass.GetClass(k.GetClassName())
                    if cls and cls.InheritsFrom("TH2D"):
                        wanted.append((k.GetName(), k.GetName()))
                    elif k.GetClassName().startswith("TParameter<double>"):
                        figures[k.GetName()] = k.ReadObj().GetVal()
            for name, key in wanted:
                obj = f.Get(key)
                if not obj or not obj.InheritsFrom("TH2D"):
                    raise io.FormatError("%s holds no 2-D map %s" % (a.input, key))
                maps[name] = obj
            if not maps:
                raise io.FormatError("%s holds no 2-D map" % a.input)
            paths = io.export_results(a.out, maps, figures, a.csv, units=units)
            f.Close()
    except Exception as e:  # every failure is reported in one line
        return _fail(p.prog, e)
    print("tandem-export: %s: %s%s%s" % (a.out, " ".join(paths), ", %d figures" % len(figures) if figures else "",
                                          ", figures in %s" % a.csv if a.csv else ""))
    return 0


if __name__ == "__main__":
    sys.exit(import_main())
