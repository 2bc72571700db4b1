"""The compiled module's stub names what the module has, no more and no less, so that editors
complete what is there; every public name of the package has a docstring for help()."""

from __future__ import annotations

import ast
import inspect
from pathlib import Path

import mirto
from mirto import _mirto


def stub_names() -> tuple[set, set]:
    tree = ast.parse(Path(_mirto.__file__).with_name("_mirto.pyi").read_text())
    functions = {node.name for node in tree.body if isinstance(node, ast.FunctionDef)}
    functions |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}  # constants
    (device,) = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Device"]
    members = {node.name for node in device.body if isinstance(node, ast.FunctionDef)}
    members |= {node.target.id for node in device.body if isinstance(node, ast.AnnAssign)}
    return functions, members - {"__init__"}


def test_stub_matches_the_compiled_module():
    functions, members = stub_names()
    compiled = {name for name in dir(_mirto) if not name.startswith("_") and name != "Device"}
    assert functions == compiled
    assert members == {name for name in dir(_mirto.Device) if not name.startswith("_")}


def test_public_names_have_docstrings():
    for name in mirto.__all__:
        value = getattr(mirto, name)
        if inspect.isclass(value) or inspect.isfunction(value):
            assert inspect.getdoc(value), name
    for name, member in inspect.getmembers(mirto.Device):
        if not name.startswith("_"):
            assert inspect.getdoc(member), name
