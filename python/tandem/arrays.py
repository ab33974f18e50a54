"""numpy arrays from and to maps (``Raster`` or any ``TH2D``), in image order.

Image order is ``array[y, x]``: row j holds the pixels of y bin j + 1, row 0
the lowest y; column i holds x bin i + 1. The under- and overflow bins that
ROOT keeps around the map are left out. A map's axes come with it as the bin
edges in x and in y (mm), ``nx + 1`` and ``ny + 1`` values.

``view(h)`` is the map's own storage: ROOT keeps a ``TH2D``'s contents as one
row-major array of ``(ny + 2) x (nx + 2)`` doubles (bin ``i + (nx + 2) j``), so
the pixels are the strided slice ``[1:-1, 1:-1]`` of it, with no copy;
writing into the view writes the map. ``to_numpy`` copies by default.
"""
from collections import namedtuple

import numpy as np

from ._root import load

Image = namedtuple("Image", "values xedges yedges")
Image.__doc__ = """A map as numpy arrays: values[y, x], and the x and y bin edges (mm)."""


class MapView(np.ndarray):
    """A numpy view of a map's pixels that keeps the map alive (``.owner``)."""

    def __array_finalize__(self, obj):
        self.owner = getattr(obj, "owner", None)


def _check(h):
    if h is None or not hasattr(h, "GetArray") or h.GetDimension() != 2:
        raise TypeError("expected a Raster or TH2D, got %r" % (h,))
    if h.GetXaxis().GetXbins().GetSize() or h.GetYaxis().GetXbins().GetSize():
        raise ValueError("map %s has variable bins; only a regular grid maps to an array" % h.GetName())


def view(h):
    """The pixels of map h as a writable numpy array [y, x] of float64, without
    a copy: a strided view into h's own storage, valid while h lives (the view
    holds a reference to h). Writing into it changes h and leaves its entries
    as they were; ROOT computes its means and sums from the contents when
    they are asked for (as after SetBinContent), or call ``h.ResetStats()``.
    Raises TypeError for an object that is not a 2-D histogram of doubles,
    ValueError for a map with variable bins."""
    _check(h)
    nx, ny = h.GetNbinsX(), h.GetNbinsY()
    buf = h.GetArray()
    if buf is None:
        raise TypeError("map %s is not a TH2D (no array of doubles)" % h.GetName())
    buf.reshape(((nx + 2) * (ny + 2),))
    whole = np.frombuffer(buf, dtype=np.float64).reshape(ny + 2, nx + 2).view(MapView)
    whole.owner = h
    return whole[1:-1, 1:-1]


def edges(h):
    """The bin edges of map h in x and in y, as two numpy arrays (mm)."""
    _check(h)
    ax, ay = h.GetXaxis(), h.GetYaxis()
    return (np.linspace(ax.GetXmin(), ax.GetXmax(), ax.GetNbins() + 1),
            np.linspace(ay.GetXmin(), ay.GetXmax(), ay.GetNbins() + 1))


def to_numpy(h, copy=True):
    """Map h as an ``Image(values, xedges, yedges)``: values[y, x] float64 without
    the overflow bins, and the bin edges (mm). With copy=False the values are
    ``view(h)`` (no copy, shares h's storage); with copy=True (default) an
    independent C-ordered array."""
    v = view(h)
    xe, ye = edges(h)
    return Image(np.array(v, order="C") if copy else v, xe, ye)


def grid_of(shape, pixel, origin=(0.0, 0.0)):
    """Axis ranges ((xmin, xmax), (ymin, ymax)) in mm of an array of the given
    shape (ny, nx) with square or (px, py) pixels of ``pixel`` mm, the lower
    left corner of pixel [0, 0] at ``origin`` (x0, y0)."""
    ny, nx = shape
    px, py = (pixel, pixel) if np.isscalar(pixel) else pixel
    x0, y0 = origin
    if not (px > 0 and py > 0 and np.isfinite(px) and np.isfinite(py)):
        raise ValueError("pixel size %r mm is not positive and finite" % (pixel,))
    if not (np.isfinite(x0) and np.isfinite(y0)):
        raise ValueError("origin %r mm is not finite" % (origin,))
    return (x0, x0 + nx * px), (y0, y0 + ny * py)


def from_numpy(values, xrange=None, yrange=None, *, pixel=None, origin=(0.0, 0.0),
               name="map", title="", cls=None):
    """A new map (``Raster`` by default, or ``cls``, e.g. ``ROOT.TH2D``) holding
    the 2-D array values[y, x], row 0 at the lowest y. The grid is given either
    by ``xrange`` and ``yrange`` ((lower, upper) edges in mm) or by ``pixel``
    (mm, one value or (px, py)) and ``origin`` (lower left corner, mm). The
    contents are copied once, straight into the map's storage; the map's
    entries are set to the number of pixels. The map is not attached to any
    ROOT directory. Raises ValueError for an array that is not 2-D, a missing
    or bad grid."""
    ROOT = load()
    a = np.asarray(values, dtype=np.float64)
    if a.ndim != 2 or a.shape[0] < 1 or a.shape[1] < 1:
        raise ValueError("expected a 2-D array [y, x], got shape %s" % (a.shape,))
    ny, nx = a.shape
    if xrange is None or yrange is None:
        if pixel is None:
            raise ValueError("give the grid: xrange and yrange, or pixel (and origin)")
        xrange, yrange = grid_of(a.shape, pixel, origin)
    cls = cls or ROOT.Raster
    with _detached(ROOT):
        h0 = ROOT.TH2D(name, title, nx, float(xrange[0]), float(xrange[1]), ny, float(yrange[0]), float(yrange[1]))
        h = h0 if cls is ROOT.TH2D else cls(h0)
        if h is not h0:
            del h0
    h.SetDirectory(0)
    view(h)[...] = a
    h.SetEntries(nx * ny)
    return h


class _detached:
    """Makes new histograms stay out of the current directory while it lasts."""

    def __init__(self, ROOT):
        self.ROOT = ROOT

    def __enter__(self):
        self.old = self.ROOT.TH1.AddDirectoryStatus()
        self.ROOT.TH1.AddDirectory(False)

    def __exit__(self, *exc):
        self.ROOT.TH1.AddDirectory(self.old)
