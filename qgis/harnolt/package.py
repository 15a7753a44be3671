"""Finding harnolt's Python package, which does all of the computation.

The plugin holds no copy of it: without the package the algorithms refuse to
run with MISSING's words, and the plugin shows them in the message bar.
"""

import importlib
import sys

MISSING = (
    "harnolt's Python package is not installed for QGIS's Python ({python}): "
    "install it from harnolt's sources with `pip install --no-build-isolation .` "
    "(into the Python that runs QGIS, or a folder on its PYTHONPATH), then "
    "restart QGIS. The harnolt algorithms cannot run without it."
)


class PackageMissing(Exception):
    pass


def load():
    """The harnolt package, or PackageMissing saying how to install it."""
    try:
        module = importlib.import_module("harnolt")
    except ImportError as error:
        raise PackageMissing(
            MISSING.format(python=sys.executable or "python3") + " (" + str(error) + ")"
        ) from None
    # A folder named harnolt that is not the package (the sources' own
    # qgis/harnolt, say) would import without these.
    if not all(hasattr(module, name) for name in ("view_file", "cumulative_file")):
        where = getattr(module, "__file__", None) or "a namespace package"
        raise PackageMissing(
            MISSING.format(python=sys.executable or "python3")
            + " (the module harnolt found at " + str(where)
            + " has no view_file or cumulative_file)"
        )
    return module


def problem():
    """Why the package cannot be used, or None when it can."""
    try:
        load()
    except PackageMissing as error:
        return str(error)
    return None
