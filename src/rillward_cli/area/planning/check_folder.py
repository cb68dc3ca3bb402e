"""The check's own folder: locked for one check at a time, and cleared of what a check left
half-written."""

import os

from ...errors import CliError
from . import resume as area_resume


def lock_check_folder(out):
    from ...run.folder import lock_folder

    try:
        os.makedirs(out, exist_ok=True)
        return lock_folder(out, "check")
    except OSError as e:
        raise CliError(f"cannot use {out} as the check's folder: {e.strerror}; give a folder you can write to "
                       f"with --out") from None


def remove_partial(out):
    """Files of the check left half-written (a worker that died while writing, a full disk, an
    interrupt), and the notes of the tasks' attempts."""
    tiles = os.path.join(out, "tiles")
    from ..verdict.part_verdict import PARTS

    try:
        folders = [out] + [e.path for e in os.scandir(tiles) if e.is_dir()] if os.path.isdir(tiles) else [out]
    except OSError:
        folders = [out]
    folders.append(os.path.join(out, PARTS))
    folders += [os.path.join(out, "network"), os.path.join(out, "network", "blocks")]  # the blocks layout
    for folder in folders:
        try:
            for e in os.scandir(folder):
                if (".part" in e.name or e.name == area_resume.ATTEMPTS) and e.is_file():
                    os.remove(e.path)
        except OSError:
            pass
