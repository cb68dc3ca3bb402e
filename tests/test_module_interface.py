"""The module as Python sees it: its functions, their argument conversions, the
stub beside it, its one exported symbol and its interpreter-version check."""

import ast
import glob
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import Rillward
from conftest import SETTER, run_steps

FUNCTIONS = ["main", "setRawSDPs", "setDEM", "setLogFile", "setOrderedVtxFile", "setOrderedPlyFile",
             "setDrainFeatureFile", "setQueueEditFile"]


def defined_functions():
    return [name for name in vars(Rillward) if not name.startswith("__")]


def test_functions_in_table_order_without_docstrings():
    assert defined_functions() == FUNCTIONS
    assert Rillward.__doc__ is None
    assert Rillward.main.__doc__ == "main() -> int\n"
    for name in FUNCTIONS[1:]:
        assert getattr(Rillward, name).__doc__ == f"{name}(arg0: str) -> None\n"


def test_stub_matches_module():
    stub = pathlib.Path(Rillward.__file__).with_name("Rillward.pyi")
    tree = ast.parse(stub.read_text())
    names = [node.name for node in tree.body if isinstance(node, ast.FunctionDef)]
    assert names == defined_functions()
    arity = {node.name: len(node.args.posonlyargs) + len(node.args.args) for node in tree.body}
    assert arity == {name: 0 if name == "main" else 1 for name in FUNCTIONS}


@pytest.mark.parametrize("call", [
    lambda: Rillward.setQueueEditFile(5),
    lambda: Rillward.setDEM(path="x"),
    lambda: Rillward.setDEM(),
    lambda: Rillward.setDEM("a", "b"),
    lambda: Rillward.setLogFile(3.5),
    lambda: Rillward.setRawSDPs(["a"]),
    lambda: Rillward.main(1),
    lambda: Rillward.main(x=1),
], ids=["int", "keyword", "none-given", "two", "float", "list", "main-arg", "main-keyword"])
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_failed_setter_leaves_path_and_main_with_argument_runs_nothing(tile):
    tile.write_sdps("header\n")
    steps = tile.steps() + [("setQueueEditFile", 5), "main"]
    code = ("import ast, sys, Rillward\n"
            "for s in ast.literal_eval(sys.argv[1]):\n"
            "    if s == 'main':\n"
            "        try: Rillward.main(1)\n"
            "        except TypeError: print('<no run>', flush=True)\n"
            "        print('<status %d>' % Rillward.main(), flush=True)\n"
            "    else:\n"
            "        try: getattr(Rillward, s[0])(s[1])\n"
            "        except TypeError: pass\n")
    out = subprocess.run([sys.executable, "-c", code, repr(steps)], capture_output=True, text=True).stdout
    assert out.startswith("<no run>\n Reached EOF")
    assert out.rstrip().endswith("<status 0>")
    assert tile.read("queue") == ""  # opened from the path set before the failed call


def test_path_kinds(tile, tmp_path):
    """str, bytes, bytearray and non-ASCII reach the file system as their bytes; a NUL ends
    a path; None and "" cannot be opened."""
    tile.write_sdps("header\n")
    sdps = tile.paths["sdps"]
    accented = tmp_path / "sortie é.txt"
    cases = [
        (("setRawSDPs", sdps.encode()), None),
        (("setRawSDPs", bytearray(sdps.encode())), None),
        (("setRawSDPs", sdps + "\0ignored"), None),
        (("setQueueEditFile", str(accented)), None),
        (("setRawSDPs", None), "Could not open the Raw SDP Vertices file \n"),
        (("setRawSDPs", ""), "Could not open the Raw SDP Vertices file \n"),
        (("setLogFile", ""), "Could not create the Log file. \n"),
    ]
    for step, message in cases:
        run = run_steps(tile.steps() + [step, "main"])[0]
        if message is None:
            assert run.status == 0, step
            run.body()
        else:
            assert (run.console, run.status) == (message, 1), step
    assert os.path.exists(os.fsencode(str(accented)))


def test_temporary_path_object_is_copied(tile):
    tile.write_sdps("header\n")
    folder = os.path.dirname(tile.paths["queue"])
    code = ("import Rillward, sys\n"
            + "".join(f"Rillward.{SETTER[k]}({v!r})\n" for k, v in tile.paths.items())
            + f"Rillward.setQueueEditFile(''.join([{folder!r}, '/', 'Q' * 3, '.txt']))\n"
            + "import gc; gc.collect()\n"
            + "sys.exit(Rillward.main())\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True)
    assert proc.returncode == 0
    assert os.path.exists(os.path.join(folder, "QQQ.txt"))


def test_only_init_symbol_is_exported():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(["nm", "-D", "--defined-only", Rillward.__file__], capture_output=True, text=True,
                         check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_Rillward"]


def other_interpreters():
    found = []
    for minor in ("3.11", "3.13"):
        paths = [shutil.which(f"python{minor}")] + sorted(glob.glob(
            os.path.expanduser(f"~/.pyenv/versions/{minor}*/bin/python{minor}")))
        for path in paths:
            if path and subprocess.run([path, "-c", ""], capture_output=True).returncode == 0:
                found.append(path)
                break
    return found


@pytest.mark.parametrize("interpreter", other_interpreters() or [None])
def test_other_interpreter_cannot_import(interpreter, tmp_path):
    if interpreter is None:
        pytest.skip("no Python 3.11 or 3.13 here")
    shutil.copy(Rillward.__file__, tmp_path / "Rillward.so")
    proc = subprocess.run([interpreter, "-c", "import Rillward"], cwd=tmp_path, capture_output=True, text=True)
    assert proc.returncode != 0
    assert "ImportError" in proc.stderr
