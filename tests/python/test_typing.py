"""The stub package installed with the module matches it, documents every
member, and examples/ type-check strictly against it.

mypy is installed for the test run by scripts/setup.sh; elsewhere these tests
are skipped, except under CI, where a missing mypy is a failure.
"""

import ast
import importlib.util
import os
import pathlib
import re
import subprocess
import sys

import pytest

import tarnwick_native as tw

ROOT = pathlib.Path(__file__).resolve().parents[2]
INSTALLED_STUB = pathlib.Path(tw.__file__).parent / "tarnwick_native-stubs" / "__init__.pyi"

needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None and not os.environ.get("CI"),
                                reason="mypy is installed by scripts/setup.sh with TARNWICK_BUILD_TESTS=1")


def run_mypy(module, *args, cwd):
    # The installed wheel alone: no search path that could point at the source tree.
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    done = subprocess.run([sys.executable, "-m", module, *args], cwd=cwd,
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


@needs_mypy
def test_stubtest_finds_no_difference_without_an_allowlist(tmp_path):
    run_mypy("mypy.stubtest", "tarnwick_native", cwd=tmp_path)


@needs_mypy
def test_examples_pass_strict_mypy(tmp_path):
    run_mypy("mypy", "--strict", str(ROOT / "examples"), cwd=tmp_path)


def test_the_wheel_installs_a_stub_with_a_docstring_for_every_member():
    tree = ast.parse(INSTALLED_STUB.read_text(encoding="utf-8"))
    undocumented = []
    classes = [n for n in tree.body if isinstance(n, ast.ClassDef)]
    functions = [(None, n) for n in tree.body if isinstance(n, ast.FunctionDef)]
    functions += [(c.name, n) for c in classes for n in c.body if isinstance(n, ast.FunctionDef)]
    for owner, node in [(None, c) for c in classes] + functions:
        if not ast.get_docstring(node):  # none, or blank
            undocumented.append(f"{owner}.{node.name}" if owner else node.name)
    assert undocumented == []
    # Methods take self positional-only, as the runtime's text signatures give it.
    static = lambda n: any(getattr(d, "id", "") in ("staticmethod", "property") for d in n.decorator_list)
    assert [f"{owner}.{n.name}" for owner, n in functions
            if owner and not static(n) and [a.arg for a in n.args.posonlyargs] != ["self"]] == []
    # Browser.launch explains each of its keywords on a line of its own (a
    # name inside another's, as args in disable_default_args, is no entry).
    launch = next(n for owner, n in functions if owner == "Browser" and n.name == "launch")
    doc = ast.get_docstring(launch)
    entries = {a.arg: len(re.findall(rf"^- {a.arg}\b", doc, re.M)) for a in launch.args.args}
    assert {name: count for name, count in entries.items() if count != 1} == {}
    # Every class of the module is in the stub, and only Session has a constructor.
    runtime_classes = {name for name, value in vars(tw).items() if isinstance(value, type)}
    assert {c.name for c in classes} == runtime_classes
    assert [c.name for c in classes if any(getattr(n, "name", "") == "__init__" for n in c.body)] == ["Session"]
