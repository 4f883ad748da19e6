"""The docstrings of the stub installed with the module, for tests that hold
a sentence of the documentation against what the code does."""

import ast
import pathlib

import tarnwick_native as tw

STUB = pathlib.Path(tw.__file__).parent / "tarnwick_native-stubs" / "__init__.pyi"


def stub_doc(owner, name=None):
    """The docstring the stub gives class `owner` (or its member `name`), with
    its white space folded to single spaces."""
    cls = next(n for n in ast.parse(STUB.read_text(encoding="utf-8")).body
               if isinstance(n, ast.ClassDef) and n.name == owner)
    node = cls if name is None else next(n for n in cls.body if isinstance(n, ast.FunctionDef) and n.name == name)
    return " ".join(ast.get_docstring(node).split())
