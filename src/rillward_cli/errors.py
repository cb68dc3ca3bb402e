"""What the subcommands raise when they refuse, and the check for the optional extras."""

import importlib


class CliError(Exception):
    """A refusal with a message for the user; the command exits with status 1."""


class UsageError(CliError):
    """An option given wrongly; the command exits with status 2."""


class Terminated(BaseException):
    """SIGTERM, raised where the process is, so that what is half-written is cleaned up."""


# Signals received: a handler's exception can be lost where Python calls back into the tool (a
# fork's after-hooks), so steps that make something final look here first.
SIGNALLED = []


def stop_if_signalled():
    if SIGNALLED:
        raise KeyboardInterrupt() if SIGNALLED[0] == 2 else Terminated()


EXTRAS = {
    "gis": "rasterio, pyogrio, pyarrow, shapely, numpy, dask and distributed",
    "report": "numpy, matplotlib, pyogrio, pyarrow and shapely",
}
EXTRA_MODULES = {"rasterio", "pyogrio", "pyarrow", "shapely", "numpy", "matplotlib", "dask", "distributed"}


def library_message(e):
    """The most telling text of a library's error: GDAL's own, where the binding only says to look
    at the exception before it."""
    seen = e
    while seen is not None:
        text = str(seen).strip()
        if text and "previous exception" not in text:
            return text
        seen = seen.__cause__ or seen.__context__
    return type(e).__name__


def have(extra, *modules):
    """Checks that the modules of an optional extra are installed, without importing them."""
    import importlib.util

    for name in modules:
        if importlib.util.find_spec(name) is None:
            need(extra, name)


def import_quietly(name):
    """pyogrio imports pandas, when it is installed, for a DataFrame interface the tool does not
    use: 0.6 s of a command's start. It is kept out while pyogrio loads, and importable again after."""
    import sys

    if name != "pyogrio" or "pyogrio" in sys.modules or "pandas" in sys.modules:
        return importlib.import_module(name)
    sys.modules["pandas"] = None
    try:
        return importlib.import_module(name)
    finally:
        del sys.modules["pandas"]


def need(extra, *modules):
    """Imports the modules of an optional extra, or says which extra to install."""
    loaded = []
    for name in modules:
        try:
            loaded.append(import_quietly(name))
        except ImportError as e:
            raise CliError(
                f"this subcommand needs {name}, part of the '{extra}' extra ({EXTRAS[extra]}): "
                f"install it with  pip install \".[{extra}]\"  in the Rillward source folder ({e})"
            ) from None
    return loaded[0] if len(loaded) == 1 else loaded
