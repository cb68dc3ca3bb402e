"""A folder's set of files replaced as a whole: the new set is written into a fresh folder beside
it, which then takes the old one's place in one step (an exchange of the two names), so an
error, Ctrl-C or SIGTERM at any moment leaves the old complete set or the new one."""

import contextlib
import ctypes
import errno
import os
import shutil
import signal
import tempfile

from .. import fs_paths
from ..errors import CliError, stop_if_signalled

AT_FDCWD = -100
RENAME_EXCHANGE = 2
BLOCKED = {signal.SIGINT, signal.SIGTERM}


def _exchange(a, b):
    """Swaps two paths in one step; False where the system cannot."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    if renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE) == 0:
        return True
    if ctypes.get_errno() in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP):
        return False
    raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), b)


def remove_leftovers(parent, name):
    """Folders left by a process that was killed outright (SIGKILL, power loss)."""
    try:
        entries = os.listdir(parent)
    except OSError:
        return
    for entry in entries:
        if not entry.startswith((f".{name}.new-", f".{name}.old-")):
            continue
        try:
            pid = int(entry[len(name) + 6:].split("-")[0])
            os.kill(pid, 0)
            continue  # its process still runs
        except (ValueError, ProcessLookupError):
            pass
        except PermissionError:
            continue
        shutil.rmtree(os.path.join(parent, entry), ignore_errors=True)


def replace_folder(out, write):
    """Calls write(folder) to fill a fresh folder, then puts it in OUT's place. Files of OUT that the
    new set does not hold are kept (linked into the new folder)."""
    with fresh_folder(out) as fresh:
        write(fresh)


class fresh_folder:
    """with fresh_folder(out) as folder: fill folder; at the end of the block, without an error, it
    takes OUT's place; with one, it is removed."""

    def __init__(self, out):
        self.out = os.path.abspath(out)

    def __enter__(self):
        parent, name = os.path.split(self.out)
        try:
            os.makedirs(parent, exist_ok=True)
            remove_leftovers(parent, name)
            self.fresh = tempfile.mkdtemp(prefix=f".{name}.new-{os.getpid()}-", dir=parent)
            umask = os.umask(0)
            os.umask(umask)
            os.chmod(self.fresh, 0o777 & ~umask)
        except OSError as e:
            raise CliError(f"cannot write into {parent}: {e.strerror}; choose a folder you can write to with "
                           f"--out") from None
        return self.fresh

    def __exit__(self, kind, value, tb):
        from .. import background

        if kind is not None:
            background.stop_all()
            shutil.rmtree(self.fresh, ignore_errors=True)
            return False
        try:
            commit(self.fresh, self.out)
        except BaseException:
            shutil.rmtree(self.fresh, ignore_errors=True)
            raise
        return False


def commit(fresh, out):
    """Puts the filled folder FRESH in OUT's place in one step; signals wait until it is done."""
    parent, name = os.path.split(out)
    try:
        ours = set(os.listdir(fresh))
        others = []
        if os.path.isdir(out):
            for entry in os.listdir(out):
                if entry in ours:
                    continue
                source = os.path.join(out, entry)
                if os.path.isdir(source) and not os.path.islink(source):
                    others.append(entry)
                else:
                    os.link(source, os.path.join(fresh, entry), follow_symlinks=False)
        old = signal.pthread_sigmask(signal.SIG_BLOCK, BLOCKED)
        try:
            stop_if_signalled()  # a signal whose exception was lost keeps the old set too
            if not os.path.isdir(out):
                os.rename(fresh, out)
            elif _exchange(fresh, out):
                for entry in others:  # folders of other tools' files move across afterwards
                    os.rename(os.path.join(fresh, entry), os.path.join(out, entry))
                shutil.rmtree(fresh, ignore_errors=True)
            else:
                aside = tempfile.mkdtemp(prefix=f".{name}.old-{os.getpid()}-", dir=parent)
                os.rename(out, os.path.join(aside, name))
                os.rename(fresh, out)
                for entry in others:
                    os.rename(os.path.join(aside, name, entry), os.path.join(out, entry))
                shutil.rmtree(aside, ignore_errors=True)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)
    except OSError as e:
        raise CliError(f"cannot write into {out}: {e.strerror}; choose a folder you can write to with --out") from None


@contextlib.contextmanager
def refused_when_full(out):
    """A write that fails (a full disk, a quota) refuses the whole set, which is not put in place."""
    try:
        yield
    except (OSError, CliError) as e:
        if isinstance(e, CliError) and not fs_paths.little_room(os.path.dirname(os.path.abspath(out))):
            raise
        why = e.strerror if isinstance(e, OSError) and e.strerror else "no space left on the device (the disk is full)"
        raise CliError(f"cannot write the input set into {out}: {why}; nothing was changed there: free some space, "
                       f"or give another --out") from None
