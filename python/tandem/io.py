"""Maps in and out in the field's formats.

Import (``import_member``, command ``tandem-import``) makes a member file, a ROOT
file holding the maps "hmu", "hamp" and "hbase" as ``TH2D`` with axes in mm, from

- HDF5 / NeXus (h5py): ``FILE:/path`` names a dataset, or an NXdata group (its
  ``signal`` and ``axes`` attributes), or an NXentry / the file (followed down
  their ``default`` attributes); without a path the file's default is taken;
- EDF (fabio): ``FILE`` or ``FILE:FRAME``;
- TIFF (tifffile): ``FILE`` or ``FILE:PAGE``;
- numpy: ``FILE.npy``, ``FILE.npz:KEY``.

Arrays are in image order, ``array[y, x]``, row 0 at the lowest y (``flip_rows``
turns over images stored top row first). The axes come from the file when it
has them (NeXus axes, centres or edges, in mm, um or m), else from a pixel size
and the origin (the lower left corner of pixel [0, 0]), in mm. "hmu" is a slope
angle in urad; its unit is read from the file (a ``units`` attribute or header
entry) or given, and 'rad' and 'mrad' are scaled to urad; any other unit is
refused. Pixels that are NaN or infinite in any map are set to 0 (the library's
mark of an excluded pixel) in all of them.

Export (``export_results``, command ``tandem-export``) writes maps and figures
to HDF5 laid out by NeXus's base classes: /entry (NXentry) holds one NXdata
group per map (``signal`` "data", ``axes`` ["y", "x"] as bin edges in mm,
``units``), the figures in /entry/figures (NXparameters: one scalar per
figure with its ``units`` and a ``NAME_errors`` uncertainty), and the program
in /entry/process (NXprocess); the figures also as CSV. Excluded pixels (0)
are written as NaN, which import turns back into 0.

Every failure raises ``FormatError`` with one line that names the file, the
dataset and what is wrong.
"""
import csv
import os
import re
import time

import numpy as np

from . import arrays

MAPS = ("hmu", "hamp", "hbase")
HDF5_EXT = (".h5", ".hdf5", ".hdf", ".nxs", ".nx5", ".nx")
_SLOPE_UNITS = {"urad": 1.0, "microrad": 1.0, "microradian": 1.0, "microradians": 1.0,
                "\u00b5rad": 1.0, "\u03bcrad": 1.0, "mrad": 1e3, "milliradian": 1e3,
                "milliradians": 1e3, "rad": 1e6, "radian": 1e6, "radians": 1e6}
_LENGTH_UNITS = {"mm": 1.0, "millimeter": 1.0, "millimetre": 1.0, "um": 1e-3, "\u00b5m": 1e-3,
                 "\u03bcm": 1e-3, "micron": 1e-3, "microns": 1e-3, "nm": 1e-6, "cm": 10.0,
                 "m": 1e3, "meter": 1e3, "metre": 1e3}


class FormatError(ValueError):
    """A file, dataset or value that cannot be imported or exported (one line)."""


def _str(v):
    if isinstance(v, bytes):
        return v.decode("utf-8", "replace")
    if isinstance(v, np.ndarray) and v.shape == ():
        return _str(v[()])
    return str(v) if v is not None else None


def slope_scale(unit, where="hmu"):
    """The factor that turns slopes in ``unit`` into urad: 1 for 'urad', 1e3 for
    'mrad', 1e6 for 'rad' (case and spaces ignored). Raises FormatError for
    any other unit."""
    u = _str(unit).strip().lower().replace(" ", "")
    if u not in _SLOPE_UNITS:
        raise FormatError("unit '%s' of %s is not a slope unit (urad, mrad or rad)" % (unit, where))
    return _SLOPE_UNITS[u]


def _length_scale(unit, where):
    if unit is None:
        return 1.0
    u = _str(unit).strip().lower()
    if u not in _LENGTH_UNITS:
        raise FormatError("axis unit '%s' of %s is not a length (mm, um, m)" % (unit, where))
    return _LENGTH_UNITS[u]


# ---- reading one map ---------------------------------------------------------

class Source:
    """One map read from a file: values[y, x] (float64), the unit the file
    declares (or None), the bin edges in mm when the file has axes (or None),
    and a text naming it in messages."""

    def __init__(self, values, where, units=None, xedges=None, yedges=None):
        self.values, self.where, self.units = values, where, units
        self.xedges, self.yedges = xedges, yedges


def split_source(source):
    """Splits 'FILE:KEY' into (FILE, KEY); a name that exists as a file, or has
    no ':' after its extension, is (FILE, None)."""
    source = os.fspath(source)
    if os.path.exists(source) or ":" not in source:
        return source, None
    path, key = source.rsplit(":", 1)
    return path, key or None


def _kind(path):
    ext = os.path.splitext(path)[1].lower()
    if ext in HDF5_EXT:
        return "hdf5"
    if ext == ".edf":
        return "edf"
    if ext in (".tif", ".tiff"):
        return "tiff"
    if ext in (".npy", ".npz"):
        return ext[1:]
    raise FormatError("%s: unknown format (HDF5/NeXus %s, .edf, .tif, .npy or .npz)"
                      % (path, " ".join(HDF5_EXT)))


def _first_line(e):
    text = str(e).strip().splitlines()
    return text[0] if text else type(e).__name__


def _edges(axis, n, where, name):
    """Bin edges (mm) from an axis of n centres or n + 1 edges, uniform, in
    increasing order; returns (edges, reversed)."""
    a = np.asarray(axis, dtype=np.float64).ravel()
    if a.size not in (n, n + 1) or a.size < 2:
        raise FormatError("axis %s of %s has %d values for %d pixels" % (name, where, a.size, n))
    if not np.isfinite(a).all():
        raise FormatError("axis %s of %s is not finite" % (name, where))
    rev = a[-1] < a[0]
    if rev:
        a = a[::-1]
    step = np.diff(a)
    d = (a[-1] - a[0]) / (a.size - 1)
    if d <= 0 or np.abs(step - d).max() > 1e-6 * d:
        raise FormatError("axis %s of %s is not evenly spaced" % (name, where))
    if a.size == n:
        return np.linspace(a[0] - d / 2, a[-1] + d / 2, n + 1), rev
    return a, rev


def _h5_default(node, h5py):
    """Follows the NeXus 'default' attributes (file -> NXentry -> NXdata) and
    an NXdata's 'signal' down to a dataset; returns (dataset, NXdata group or None)."""
    seen = 0
    while isinstance(node, h5py.Group) and seen < 8:
        seen += 1
        nxclass = _str(node.attrs.get("NX_class"))
        if nxclass == "NXdata" or "signal" in node.attrs:
            sig = _str(node.attrs.get("signal"))
            if sig is None or sig not in node:
                raise FormatError("NXdata %s has no signal dataset" % node.name)
            return node[sig], node
        dflt = _str(node.attrs.get("default"))
        if dflt is not None and dflt in node:
            node = node[dflt]
            continue
        groups = [k for k in node if isinstance(node[k], h5py.Group)]
        if len(groups) == 1 and not any(isinstance(node[k], h5py.Dataset) for k in node):
            node = node[groups[0]]
            continue
        raise FormatError("group %s names no default map: give FILE:/path/to/dataset" % node.name)
    if isinstance(node, h5py.Dataset):
        return node, None
    raise FormatError("group %s names no default map" % node.name)


def _read_hdf5(path, key):
    import h5py
    try:
        f = h5py.File(path, "r")
    except OSError as e:
        raise FormatError("%s is not a readable HDF5 file (%s)" % (path, _first_line(e)))
    with f:
        if key in (None, "", "/"):
            node = f
        else:
            node = f.get(key)
            if node is None:
                raise FormatError("%s has no dataset or group %s" % (path, key))
        ds, nxdata = _h5_default(node, h5py)
        where = "%s:%s" % (path, ds.name)
        if ds.ndim != 2:
            raise FormatError("dataset %s has %d dimensions, not 2 (y, x)" % (where, ds.ndim))
        values = np.asarray(ds[()])
        units = _str(ds.attrs.get("units"))
        xe = ye = None
        if nxdata is not None and "axes" in nxdata.attrs:
            names = [_str(a) for a in np.atleast_1d(nxdata.attrs["axes"])]
            if len(names) == 2 and "." not in names:
                ny, nx = values.shape
                edges = []
                for name, n in zip(names, (ny, nx)):
                    if name not in nxdata:
                        raise FormatError("NXdata %s names axis %s that it does not hold" % (where, name))
                    ax = nxdata[name]
                    e, rev = _edges(ax[()], n, where, name)
                    edges.append((e * _length_scale(ax.attrs.get("units"), "%s/%s" % (nxdata.name, name)), rev))
                (ye, yrev), (xe, xrev) = edges
                if yrev:
                    values = values[::-1, :]
                if xrev:
                    values = values[:, ::-1]
        return Source(values, where, units, xe, ye)


def _frame_index(key, n, where):
    if key is None:
        if n != 1:
            raise FormatError("%s holds %d images: give FILE:INDEX" % (where, n))
        return 0
    try:
        k = int(key)
    except ValueError:
        raise FormatError("%s: image index '%s' is not a number" % (where, key))
    if not 0 <= k < n:
        raise FormatError("%s holds %d images, no image %d" % (where, n, k))
    return k


def _read_edf(path, key):
    import fabio
    try:
        img = fabio.open(path)
    except Exception as e:  # fabio raises whatever its readers raise
        raise FormatError("%s is not a readable EDF file (%s)" % (path, _first_line(e)))
    if type(img).__name__.lower().find("edf") < 0:
        raise FormatError("%s is not an EDF file (fabio reads it as %s)" % (path, type(img).__name__))
    k = _frame_index(key, img.nframes, path)
    frame = img.getframe(k) if k else img
    if frame.data is None:
        raise FormatError("%s holds no image data" % path)
    header = {str(a).lower(): b for a, b in frame.header.items()}
    return Source(np.asarray(frame.data), "%s:%d" % (path, k), header.get("units"))


def _read_tiff(path, key):
    import tifffile
    try:
        tif = tifffile.TiffFile(path)
    except Exception as e:  # tifffile's own TiffFileError or an OS error
        raise FormatError("%s is not a readable TIFF file (%s)" % (path, _first_line(e)))
    with tif:
        k = _frame_index(key, len(tif.pages), path)
        values = tif.pages[k].asarray()
        meta = tif.shaped_metadata[0] if tif.shaped_metadata else {}
    if values.ndim != 2:
        raise FormatError("%s:%d has shape %s, not one 2-D image (y, x)" % (path, k, values.shape))
    return Source(values, "%s:%d" % (path, k), meta.get("units") if isinstance(meta, dict) else None)


def _read_numpy(path, key, kind):
    try:
        data = np.load(path, allow_pickle=False)
    except Exception as e:  # numpy raises ValueError, OSError, EOFError or zipfile's BadZipFile
        raise FormatError("%s is not a readable %s file (%s)" % (path, kind, _first_line(e)))
    if isinstance(data, np.ndarray):
        if key is not None:
            raise FormatError("%s holds one array, not %s" % (path, key))
        return Source(data, path)
    with data:
        names = list(data.keys())
        if key is None:
            if len(names) != 1:
                raise FormatError("%s holds %s: give FILE:KEY" % (path, ", ".join(names) or "no arrays"))
            key = names[0]
        if key not in names:
            raise FormatError("%s has no array %s (it holds %s)" % (path, key, ", ".join(names)))
        return Source(data[key], "%s:%s" % (path, key))


def read_map(source, key=None):
    """Reads one map from 'FILE[:KEY]' (or FILE and key) into a Source; the
    format comes from the file's extension. Raises FormatError for a missing
    file or dataset, a file the format's library cannot read, or data that
    are not one 2-D numeric image."""
    path, k = split_source(source)
    key = key if key is not None else k
    if not os.path.isfile(path):
        raise FormatError("no file %s" % path)
    kind = _kind(path)
    if kind == "hdf5":
        src = _read_hdf5(path, key)
    elif kind == "edf":
        src = _read_edf(path, key)
    elif kind == "tiff":
        src = _read_tiff(path, key)
    else:
        src = _read_numpy(path, key, kind)
    v = src.values
    if v.ndim != 2 or v.shape[0] < 1 or v.shape[1] < 1:
        raise FormatError("%s has shape %s, not a 2-D map (y, x)" % (src.where, v.shape))
    if v.dtype.kind not in "biuf":
        raise FormatError("%s holds %s values, not real numbers" % (src.where, v.dtype))
    src.values = np.asarray(v, dtype=np.float64)
    return src


def _sibling(source, name):
    """The source of map `name` beside the map of source in the same file, if
    that file holds one (HDF5: the sibling of the dataset or NXdata group;
    npz: the key), else None."""
    path, key = split_source(source)
    if not os.path.isfile(path):
        return None
    kind = _kind(path)
    if kind == "npz":
        with np.load(path, allow_pickle=False) as d:
            return "%s:%s" % (path, name) if name in d.keys() else None
    if kind == "hdf5":
        import h5py
        try:
            with h5py.File(path, "r") as f:
                node = f if key in (None, "", "/") else f.get(key)
                if node is None:
                    return None
                ds, nxdata = _h5_default(node, h5py)
                anchor = nxdata if nxdata is not None else ds
                cand = anchor.parent.name.rstrip("/") + "/" + name
                return "%s:%s" % (path, cand) if cand in f else None
        except (OSError, FormatError):
            return None
    return None


# ---- making a member file ----------------------------------------------------

def import_member(out, hmu, hamp=None, hbase=None, *, pixel=None, origin=None, units=None,
                  negate=False, flip_rows=False, title=None):
    """Writes the member file ``out`` (ROOT, recreated) with the maps "hmu",
    "hamp" and "hbase" as TH2D, and returns a dict describing what it wrote
    (``maps``, ``shape`` (ny, nx), ``xrange``, ``yrange`` (mm), ``scale``).

    hmu, hamp, hbase: 'FILE[:KEY]' sources (see the module) or 2-D numpy arrays
    [y, x]. hamp and hbase default to the maps of those names beside hmu in
    the same file (HDF5 groups, npz keys) and are left out when there are none
    (the cleaning and the automatic alignment need them).
    pixel: pixel size in mm (one value or (px, py)); origin: (x0, y0) in mm of
    pixel [0, 0]'s lower left corner, default (0, 0). Both are taken from the
    file's axes when it has them; values given as well must agree with them.
    units: the unit of hmu when its file declares none (default 'urad'); one
    that contradicts the file's is refused. negate: store -hmu (for slopes of
    the opposite sign convention). flip_rows: the arrays hold the highest y
    in row 0 (as pictures do); they are turned over.
    Raises FormatError (one line) for a missing file or dataset, maps of
    different shapes, a map without any finite value, a unit other than urad,
    mrad or rad, or axes that contradict the pixel size and origin given."""
    sources = {}
    for name, source in (("hmu", hmu), ("hamp", hamp), ("hbase", hbase)):
        if source is None and name != "hmu" and not isinstance(hmu, np.ndarray):
            source = _sibling(hmu, name)
        if source is None:
            continue
        if isinstance(source, np.ndarray) or not isinstance(source, (str, os.PathLike)):
            a = np.asarray(source)
            if a.ndim != 2 or a.dtype.kind not in "biuf":
                raise FormatError("array %s has shape %s and type %s, not a 2-D real map" % (name, a.shape, a.dtype))
            sources[name] = Source(a.astype(np.float64), "array %s" % name)
        else:
            sources[name] = read_map(source)
    if "hmu" not in sources:
        raise FormatError("no hmu map given")
    shape = sources["hmu"].values.shape
    for name, s in sources.items():
        if s.values.shape != shape:
            raise FormatError("shape mismatch: hmu (%s) is %d x %d, %s (%s) is %d x %d (y x x)"
                              % (sources["hmu"].where, shape[0], shape[1], name, s.where, *s.values.shape))
        if not np.isfinite(s.values).any():
            raise FormatError("map %s (%s) holds no finite value" % (name, s.where))
    mu = sources["hmu"]
    if mu.units is not None and units is not None and slope_scale(units, "the units given") != slope_scale(mu.units, mu.where):
        raise FormatError("%s is in %s, not %s as given" % (mu.where, mu.units, units))
    unit = mu.units if mu.units is not None else (units or "urad")
    scale = slope_scale(unit, mu.where)
    xrange, yrange = _grid(sources, shape, pixel, origin, flip_rows)
    values = {n: s.values for n, s in sources.items()}
    if flip_rows:
        values = {n: v[::-1, :] for n, v in values.items()}
    bad = np.zeros(shape, dtype=bool)
    for v in values.values():
        bad |= ~np.isfinite(v)
    factor = -scale if negate else scale
    if factor != 1.0:
        values["hmu"] = values["hmu"] * factor
    titles = {"hmu": title or "slope (urad)", "hamp": "peak amplitude", "hbase": "baseline"}
    _write_member(out, values, bad, xrange, yrange, titles)
    return {"maps": [n for n in MAPS if n in values], "shape": shape, "xrange": xrange,
            "yrange": yrange, "scale": factor, "excluded": int(bad.sum())}


def _grid(sources, shape, pixel, origin, flip_rows):
    """The axis ranges in mm: from the files' axes when they have them (all
    that have axes must agree), checked against pixel and origin if given;
    else from pixel and origin."""
    found = None
    for s in sources.values():
        if s.xedges is None:
            continue
        g = ((s.xedges[0], s.xedges[-1]), (s.yedges[0], s.yedges[-1]))
        if found is not None and not np.allclose(np.ravel(g), np.ravel(found[0]), rtol=0, atol=1e-9 * _span(g)):
            raise FormatError("axes of %s and %s differ" % (found[1], s.where))
        found = (g, s.where)
    if found is None:
        if pixel is None:
            raise FormatError("%s has no axes: give the pixel size (mm)" % sources["hmu"].where)
        return arrays.grid_of(shape, pixel, origin or (0.0, 0.0))
    (xr, yr), where = found
    if flip_rows:
        raise FormatError("%s has axes that give its row order; flip_rows does not apply" % where)
    if pixel is not None or origin is not None:
        want = arrays.grid_of(shape, pixel if pixel is not None else
                              ((xr[1] - xr[0]) / shape[1], (yr[1] - yr[0]) / shape[0]),
                              origin if origin is not None else (xr[0], yr[0]))
        if not np.allclose(np.ravel(want), np.ravel((xr, yr)), rtol=0, atol=1e-9 * _span((xr, yr))):
            raise FormatError("axes of %s (x %g to %g, y %g to %g mm) contradict the pixel size and origin given"
                              % (where, xr[0], xr[1], yr[0], yr[1]))
    return (float(xr[0]), float(xr[1])), (float(yr[0]), float(yr[1]))


def _span(g):
    return max(1.0, max(abs(v) for v in np.ravel(g)))


def _write_member(out, values, bad, xrange, yrange, titles):
    ROOT = arrays.load()
    hists = []
    for name in MAPS:
        if name not in values:
            continue
        h = arrays.from_numpy(values[name], xrange, yrange, name=name, title=titles[name], cls=ROOT.TH2D)
        if bad.any():
            arrays.view(h)[bad] = 0.0
        h.GetXaxis().SetTitle("x (mm)")
        h.GetYaxis().SetTitle("y (mm)")
        hists.append(h)
    # The file is written without changing the caller's current directory,
    # compressed with ZSTD at level 1 (ROOT's setting 501): the smallest and
    # much the quickest of ROOT's settings on measured maps.
    with ROOT.TDirectory.TContext():
        f = ROOT.TFile.Open(os.fspath(out), "RECREATE", "", 501)
        if not f or f.IsZombie():
            raise FormatError("cannot write %s" % out)
        try:
            for h in hists:
                f.WriteObject(h, h.GetName())
        finally:
            f.Close()


# ---- export -------------------------------------------------------------------

_UNIT_IN_TITLE = re.compile(r"\(([^()]*)\)\s*$")


def _as_image(obj, name):
    """(values[y, x], xedges, yedges, units or None) of a map given as a
    Raster / TH2D, an arrays.Image or a (values, xedges, yedges) tuple."""
    if hasattr(obj, "GetArray"):
        img = arrays.to_numpy(obj, copy=False)
        m = _UNIT_IN_TITLE.search(obj.GetZaxis().GetTitle() or "") or _UNIT_IN_TITLE.search(obj.GetTitle() or "")
        return img.values, img.xedges, img.yedges, (m.group(1) if m else None)
    try:
        values, xe, ye = obj
    except (TypeError, ValueError):
        raise FormatError("map %s is neither a TH2D nor (values, xedges, yedges)" % name)
    values = np.asarray(values, dtype=np.float64)
    xe, ye = np.asarray(xe, dtype=np.float64), np.asarray(ye, dtype=np.float64)
    if values.ndim != 2 or xe.shape != (values.shape[1] + 1,) or ye.shape != (values.shape[0] + 1,):
        raise FormatError("map %s: values %s need %d x edges and %d y edges, got %d and %d"
                          % (name, values.shape, values.shape[1] + 1, values.shape[0] + 1, xe.size, ye.size))
    return values, xe, ye, None


def _figure(name, f):
    """(value, uncertainty or None, unit or None) of one figure."""
    if isinstance(f, dict):
        return (float(f["value"]), f.get("uncertainty", f.get("sigma")), f.get("unit", f.get("units")))
    if isinstance(f, (tuple, list)):
        if not 1 <= len(f) <= 3:
            raise FormatError("figure %s: give value, (value, uncertainty) or (value, uncertainty, unit)" % name)
        f = list(f) + [None] * (3 - len(f))
        return float(f[0]), (None if f[1] is None else float(f[1])), f[2]
    return float(f), None, None


def export_results(path, maps, figures=None, csv_path=None, *, units=None, title=None, nan_excluded=True):
    """Writes maps and figures to the HDF5 file ``path`` (recreated) in NeXus
    layout (see the module) and, with ``csv_path``, the figures as CSV
    (name, value, uncertainty, unit).

    maps: {name: map}, a map a Raster / TH2D (axes from its bins, unit from
    the "(unit)" at the end of its z-axis title or title), an arrays.Image or
    (values[y, x], xedges, yedges); the first map is the entry's default.
    figures: {name: value | (value, uncertainty[, unit]) | {"value", "uncertainty", "unit"}}.
    units: {name: unit} for maps and figures, over what the maps say.
    nan_excluded: write excluded pixels (exactly 0) as NaN.
    Returns the list of HDF5 paths of the NXdata groups. Raises FormatError
    for a map or figure it cannot take, or a file it cannot write."""
    import h5py
    units = dict(units or {})
    figures = dict(figures or {})
    rows = [(n,) + _figure(n, f) for n, f in figures.items()]
    rows = [(n, v, s, units.get(n, u)) for n, v, s, u in rows]
    images = [(str(n),) + _as_image(m, n) for n, m in maps.items()]
    try:
        f = h5py.File(path, "w")
    except OSError as e:
        raise FormatError("cannot write %s (%s)" % (path, _first_line(e)))
    written = []
    with f:
        from . import __version__
        f.attrs.update({"NX_class": "NXroot", "creator": "Tandem %s" % __version__,
                        "file_name": os.path.basename(os.fspath(path)),
                        "file_time": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "default": "entry"})
        entry = f.create_group("entry")
        entry.attrs["NX_class"] = "NXentry"
        if images:
            entry.attrs["default"] = images[0][0]
        if title:
            entry["title"] = title
        proc = entry.create_group("process")
        proc.attrs["NX_class"] = "NXprocess"
        proc["program"] = "Tandem"
        proc["version"] = __version__
        proc["date"] = time.strftime("%Y-%m-%dT%H:%M:%S%z")
        for name, values, xe, ye, unit in images:
            g = entry.create_group(name)
            g.attrs.update({"NX_class": "NXdata", "signal": "data", "axes": ["y", "x"],
                            "x_indices": 1, "y_indices": 0})
            data = np.where(values == 0.0, np.nan, values) if nan_excluded else np.array(values)
            d = g.create_dataset("data", data=data)
            d.attrs["long_name"] = name
            unit = units.get(name, unit)
            if unit:
                d.attrs["units"] = unit
            for axis, e in (("x", xe), ("y", ye)):
                a = g.create_dataset(axis, data=e)
                a.attrs.update({"units": "mm", "long_name": "%s (mm), bin edges" % axis})
            written.append(g.name)
        if rows:
            par = entry.create_group("figures")
            par.attrs["NX_class"] = "NXparameters"
            for n, v, s, u in rows:
                d = par.create_dataset(n, data=v)
                if u:
                    d.attrs["units"] = u
                if s is not None:
                    e = par.create_dataset(n + "_errors", data=float(s))
                    d.attrs["uncertainties"] = n + "_errors"
                    if u:
                        e.attrs["units"] = u
    if csv_path is not None:
        write_figures_csv(csv_path, rows)
    return written


def export_plate(path, pair, x, y, figures=None, csv_path=None, residuals=None):
    """Exports a plate's results as the pair makes them: the height map
    (``pair.surface(x, y)``, nm), the two slope maps x and y as given (urad),
    the divergence (``pair.divergence(x, y)``, urad/mm) and any residual maps
    ({name: map}, nm), with the figures, through ``export_results``. x and y
    are the maps that ``uncurl`` takes (e.g. the members' ``getmap``). The
    pair's own error line is printed when it cannot make a map; then
    FormatError is raised and nothing is written. Returns the NXdata paths."""
    height = pair.surface(x, y)
    if not height:
        raise FormatError("the pair made no height map from these slope maps")
    div = pair.divergence(x, y)
    if not div:
        raise FormatError("the pair made no divergence from these slope maps")
    maps = {"height": height, "slope_x": x, "slope_y": y, "divergence": div}
    units = {"height": "nm", "slope_x": "urad", "slope_y": "urad", "divergence": "urad/mm"}
    for n, m in (residuals or {}).items():
        maps[n] = m
        units.setdefault(n, "nm")
    return export_results(path, maps, figures, csv_path, units=units)


def write_figures_csv(path, rows):
    """Writes (name, value, uncertainty, unit) rows to a CSV file with a header
    line; an unknown uncertainty or unit is an empty field."""
    with open(path, "w", newline="") as fh:
        w = csv.writer(fh)
        w.writerow(["name", "value", "uncertainty", "unit"])
        for n, v, s, u in rows:
            w.writerow([n, repr(float(v)), "" if s is None else repr(float(s)), u or ""])


def read_figures_csv(path):
    """The figures of a CSV written by export_results: {name: (value, uncertainty or None, unit or None)}."""
    out = {}
    with open(path, newline="") as fh:
        for r in csv.DictReader(fh):
            out[r["name"]] = (float(r["value"]), float(r["uncertainty"]) if r["uncertainty"] else None,
                              r["unit"] or None)
    return out
