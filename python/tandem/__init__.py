"""Tandem from Python: the library (``load``), maps in and out of the field's
formats (``tandem.io``) and numpy arrays of maps (``tandem.arrays``).

    import tandem
    ROOT = tandem.load()                       # ROOT with libTandem loaded
    tandem.import_member("m0.root", "scan.h5:/entry/hmu", pixel=0.02)
    t = ROOT.Tandem("t", "plate"); t.select(0, "m0.root")
    a = tandem.view(t.getmap(0, "hmu"))        # numpy [y, x], no copy
"""
__version__ = "0.3.0"

from ._root import LoadError, library_path, load  # noqa: E402
from .arrays import Image, edges, from_numpy, to_numpy, view  # noqa: E402
from .io import FormatError, export_plate, export_results, import_member, read_map  # noqa: E402

__all__ = ["load", "library_path", "LoadError", "view", "to_numpy", "from_numpy", "edges", "Image",
           "import_member", "export_results", "export_plate", "read_map", "FormatError", "__version__"]
