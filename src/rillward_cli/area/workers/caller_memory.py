"""What the calling process holds of memory it no longer uses: glibc gives each thread that
contends for the heap an arena of its own (the cluster's loop, the planning's reader, Dask's
comms), and keeps what was freed in them; a check asks for two arenas at most, and gives back
what the planning freed before the tiles' results come. Elsewhere than glibc, nothing."""

import ctypes
import ctypes.util

M_ARENA_MAX = -8  # mallopt's parameter (malloc.h)
ARENAS = 2


def _libc():
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        return libc if hasattr(libc, "mallopt") and hasattr(libc, "malloc_trim") else None
    except OSError:
        return None


def fewer_arenas():
    """At most ARENAS heaps for this process's threads, those started from now on."""
    libc = _libc()
    if libc is not None:
        libc.mallopt(M_ARENA_MAX, ARENAS)


def give_back():
    """The heap's free pages returned to the system."""
    libc = _libc()
    if libc is not None:
        libc.malloc_trim(0)
