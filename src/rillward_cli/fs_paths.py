"""Paths as the file system takes them: any bytes but NUL and '/' in a name (old file servers
keep names in Latin-1 and the like). Python holds such a path as text with surrogate escapes;
GDAL (rasterio, pyogrio) takes only UTF-8 text, and the module's setters take bytes."""

import contextlib
import errno
import os
import shutil
import tempfile
import threading


VIRTUAL = "/vsi"  # GDAL's virtual file systems: /vsizip/, /vsicurl/, /vsis3/, ...
ARCHIVES = ("/vsizip/", "/vsitar/", "/vsigzip/", "/vsi7z/", "/vsirar/")


def virtual(path):
    """Whether PATH names a file through one of GDAL's virtual file systems."""
    return isinstance(path, str) and path.startswith(VIRTUAL)


def absolute(path):
    """PATH as every process of the check reaches it: a file's absolute path; a GDAL virtual path as
    given (its slashes are GDAL's syntax: /vsizip//data/a.zip/x.shp), an archive's relative path
    made absolute after its prefix."""
    if not virtual(path):
        return os.path.abspath(path)
    for prefix in ARCHIVES:
        if path.startswith(prefix):
            rest = path[len(prefix):]
            if rest and not rest.startswith(("/", "{", VIRTUAL[1:])):
                return prefix + "/" + os.path.join(os.getcwd(), rest).lstrip("/")
    return path


def local_file(path):
    """The file on this machine's disk that a path reads (an archive for /vsizip/ and its kin);
    None for a remote one (/vsicurl/, /vsis3/)."""
    if not virtual(path):
        return path
    for prefix in ARCHIVES:
        if path.startswith(prefix):
            rest = path[len(prefix):].lstrip("{")
            parts = rest.split("/")
            for k in range(len(parts), 0, -1):
                candidate = "/".join(parts[:k]).rstrip("}")
                if candidate and os.path.isfile(candidate):
                    return candidate
            return None
    return None


def exists(path):
    """Whether PATH is there: on a disk, or in the local archive a virtual path reads (a remote one
    is taken as there: GDAL says otherwise when it reads it)."""
    if not virtual(path):
        return os.path.exists(path)
    return local_file(path) is not None or not path.startswith(ARCHIVES)


def stat_of(path):
    """os.stat of the file on this machine's disk that PATH reads (the archive of a virtual path);
    None for a remote one."""
    local = local_file(path)
    return None if local is None else os.stat(local)


def unwritable(folder):
    """Why FOLDER takes no new file (the system's words), or None when it does: a file is made there
    and removed, as the check's writers will."""
    try:
        fd, probe = tempfile.mkstemp(prefix=".rillward-probe-", dir=folder)
    except OSError as e:
        return e.strerror or str(e)
    os.close(fd)
    os.remove(probe)
    return None


def utf8(path):
    try:
        os.fspath(path).encode("utf-8")
        return True
    except UnicodeEncodeError:
        return False


@contextlib.contextmanager
def for_gdal(path, writing=False):
    """A name of PATH that GDAL takes: PATH itself when it is UTF-8; else the same file reached
    through its folder held open by this process (/proc/self/fd/N/NAME, so that GDAL finds a
    Shapefile's or a VRT's files beside it). A name that is not UTF-8 itself is reached through
    links of an ASCII name in a temporary folder (the file and those that share its stem), or,
    for a file to be written, written under an ASCII name beside it and renamed at the end."""
    path = os.fsdecode(path)
    if utf8(path):
        yield path
        return
    folder, name = os.path.split(os.path.abspath(path))
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        held = f"/proc/self/fd/{fd}"
        if utf8(name):
            yield f"{held}/{name}"
        elif writing:
            stand_in = f".rillward-{os.getpid()}-{threading.get_ident()}{os.path.splitext(name)[1] if utf8(os.path.splitext(name)[1]) else ''}"
            yield f"{held}/{stand_in}"
            os.replace(stand_in, name, src_dir_fd=fd, dst_dir_fd=fd)
        else:
            with linked(folder, name) as stand_in:
                yield stand_in
    finally:
        os.close(fd)


def link_stem(folder, name, into):
    """Links of ASCII names in INTO to NAME and to the files of FOLDER that share its stem (x.shp,
    x.dbf, x.prj; x.tif, x.tif.aux.xml); returns the link to NAME."""
    stem = name.split(".", 1)[0]

    def stand_in(rest):
        return "file" + rest if utf8(rest) else "file"
    for entry in os.listdir(folder):
        if entry == name or (entry.startswith(stem + ".") and utf8(entry[len(stem):])):
            os.symlink(os.path.join(folder, entry), os.path.join(into, stand_in(entry[len(stem):])))
    return os.path.join(into, stand_in(name[len(stem):]))


@contextlib.contextmanager
def linked(folder, name):
    """NAME of FOLDER, and its stem's files, through links in a temporary folder."""
    links = tempfile.mkdtemp(prefix="rillward-")
    try:
        yield link_stem(folder, name, links)
    finally:
        shutil.rmtree(links, ignore_errors=True)


@contextlib.contextmanager
def utf8_names(dems, lines, out, scheduler=None):
    """The area check's paths as UTF-8 names that GDAL and SQLite take in every worker process:
    where one is not, links in a temporary folder of this machine stand for the folders that hold
    them (so a Shapefile's or a VRT's files beside them come along) or, for a name that is not
    UTF-8 itself, for the file and its stem's files. Workers elsewhere cannot see that folder."""
    from .errors import CliError

    if all(utf8(p) for p in list(dems) + [lines, out]):
        yield dems, lines, out
        return
    if scheduler:
        raise CliError(f"a path of this check is not UTF-8 ({shown(next(p for p in list(dems) + [lines, out] if not utf8(p)))}"
                       f"): GDAL takes names in UTF-8 only, and the workers of --scheduler reach the files by their "
                       f"names; rename it, or run the check on a local cluster")
    links = tempfile.mkdtemp(prefix="rillward-names-")
    folders = {}

    def name(path, whole=False):
        if utf8(path):
            return path
        folder, base = (os.path.abspath(path), "") if whole else os.path.split(os.path.abspath(path))
        if not utf8(base):
            into = tempfile.mkdtemp(dir=links)
            return link_stem(folder, base, into)
        if folder not in folders:
            folders[folder] = os.path.join(links, f"folder{len(folders)}")
            os.symlink(folder, folders[folder])
        return os.path.join(folders[folder], base) if base else folders[folder]
    try:
        os.makedirs(out, exist_ok=True)
        yield [name(p) for p in dems], name(lines), name(out, whole=True)
    finally:
        shutil.rmtree(links, ignore_errors=True)


def same_file(a, b):
    if virtual(a) or virtual(b):
        return a == b
    try:
        return os.path.samefile(a, b)
    except (OSError, ValueError):
        return False


def inside(path, folder):
    """Whether PATH lies in FOLDER or below it, links resolved."""
    if virtual(path):
        path = local_file(path) or path
    real, top = os.path.realpath(path), os.path.realpath(folder)
    return real.startswith(top.rstrip(os.sep) + os.sep)


def never_over_inputs(inputs, outputs, rewritten=()):
    """Refuses, before anything is written, an output that is one of the inputs by any of its
    names (a link, a hard link, ./ or ../), or an input in a folder the command rewrites.
    INPUTS: (what, path); OUTPUTS: paths; REWRITTEN: folders."""
    from .errors import CliError

    for what, path in inputs:
        for out in outputs:
            if same_file(path, out):
                also = "" if os.path.abspath(path) == os.path.abspath(out) else f" (the same file as {out})"
                raise CliError(f"{what} {path}{also} would be overwritten by this command's output: give another "
                               f"--out, or copy the input elsewhere first")
        for folder in rewritten:
            if inside(path, folder):
                raise CliError(f"{what} {path} lies in {folder}, which this command rewrites: give another --out, "
                               f"or copy the input elsewhere first")


def little_room(folder, room=1 << 20):
    """Whether the file system of FOLDER has less than ROOM bytes left for this user."""
    try:
        st = os.statvfs(folder)
    except OSError:
        return False
    return st.f_bavail * st.f_frsize < room


def disk_full(folder, error=None):
    """Whether a write into FOLDER failed because its disk is full: the system said so, or (where a
    library words it its own way) little room is left."""
    seen = error
    while seen is not None:
        if isinstance(seen, OSError) and seen.errno in (errno.ENOSPC, errno.EDQUOT):
            return True
        if "No space left" in str(seen) or "disk is full" in str(seen):
            return True
        seen = seen.__cause__ or seen.__context__
    return little_room(folder, 16 << 20)


def full_or(folder, why):
    """What a failed write says, in words when the disk is full (SQLite and GDAL lose the reason)."""
    return "no space left on the device (the disk is full)" if little_room(folder) else why


def shown(path):
    """A path as text to show (a map's title): bytes that are not UTF-8 as escapes."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def owned_folder(prefix, parent=None):
    """A temporary folder named after this process (PREFIX, its id, a random part), in PARENT (the
    system's temporary folder by default); first the folders of PREFIX there whose process no longer
    runs (a process killed with kill -9 leaves its own) are removed."""
    parent = parent or tempfile.gettempdir()
    remove_dead(parent, prefix)
    return tempfile.mkdtemp(prefix=f"{prefix}{os.getpid()}-", dir=parent)


def remove_dead(parent, prefix):
    """The folders PREFIX<pid>-... of PARENT that this user owns and whose process no longer runs."""
    try:
        entries = [e for e in os.scandir(parent) if e.name.startswith(prefix) and e.is_dir(follow_symlinks=False)]
    except OSError:
        return
    for e in entries:
        pid = e.name[len(prefix):].split("-", 1)[0]
        try:
            if not pid.isdigit() or e.stat(follow_symlinks=False).st_uid != os.getuid():
                continue
            os.kill(int(pid), 0)
        except ProcessLookupError:
            shutil.rmtree(e.path, ignore_errors=True)
        except OSError:
            pass  # alive (another user's), or gone already


def size_text(nbytes):
    """A size of memory or disk in words: GiB from one on, else MiB."""
    return f"{nbytes / 2**30:.1f} GiB" if nbytes >= 2**30 else f"{nbytes / 2**20:.0f} MiB"
