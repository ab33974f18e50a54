"""Loading ROOT and libTandem into this Python process.

``load()`` imports PyROOT and loads libTandem once, so that ``ROOT.Tandem`` and
``ROOT.Raster`` are known. The library is looked for, first hit wins, in:

1. ``$TANDEM_LIBDIR`` (a folder holding libTandem.so, its rootmap and pcm);
2. the installed package: ``tandem/lib`` beside this file (``pip install .``);
3. the build tree of a checkout: ``$TANDEM_BUILD/lib``, then ``<checkout>/build/lib``;
4. the dynamic loader's own search (``LD_LIBRARY_PATH``, as ``scripts/env.sh`` sets it).

The interpreter needs the class headers beside the dictionary; they are added
to its include path from the same place (``tandem/include/tandem`` when installed,
the checkout's ``image/`` and ``pair/`` in a build tree).
"""
import os
import warnings

_here = os.path.dirname(os.path.abspath(__file__))
_checkout = os.path.dirname(os.path.dirname(_here))
_loaded = None


class LoadError(RuntimeError):
    """libTandem could not be found or loaded (one-line message)."""


def _candidates():
    """(library folder, include folders) pairs in the order they are tried."""
    env = os.environ.get("TANDEM_LIBDIR")
    if env:
        inc = os.path.join(os.path.dirname(env.rstrip("/")), "include", "tandem")
        yield env, [inc]
    yield os.path.join(_here, "lib"), [os.path.join(_here, "include", "tandem")]
    src = [os.path.join(_checkout, "image"), os.path.join(_checkout, "pair")]
    build = os.environ.get("TANDEM_BUILD")
    if build:
        yield os.path.join(build, "lib"), src
    yield os.path.join(_checkout, "build", "lib"), src


def library_path():
    """The libTandem.so that ``load`` takes, or None when only the loader's own
    search is left."""
    for libdir, _ in _candidates():
        path = os.path.join(libdir, "libTandem.so")
        if os.path.isfile(path):
            return path
    return None


def load():
    """Imports ROOT, loads libTandem (once) and returns the ROOT module.

    Raises LoadError with one line when ROOT cannot be imported or the
    library is found nowhere."""
    global _loaded
    if _loaded is not None:
        return _loaded
    with warnings.catch_warnings():
        # The ROOT wheel warns on import that it is an alpha distribution.
        warnings.simplefilter("ignore", UserWarning)
        try:
            import ROOT
        except ImportError as e:
            raise LoadError("cannot import ROOT (%s): install the ROOT wheel in this environment" % e)
    target = "libTandem"
    for libdir, incs in _candidates():
        path = os.path.join(libdir, "libTandem.so")
        if os.path.isfile(path):
            for inc in incs:
                if os.path.isdir(inc):
                    ROOT.gInterpreter.AddIncludePath(inc)
            target = path
            break
    if ROOT.gSystem.Load(target) < 0:
        raise LoadError("cannot load %s (set TANDEM_LIBDIR to the folder holding libTandem.so)" % target)
    _loaded = ROOT
    return ROOT
