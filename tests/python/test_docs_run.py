"""The README's code and the scripts of examples/ run as a user would run them.

Every fenced `python` block of README.md runs in a fresh interpreter against a
local site; the block's address http://127.0.0.1:8000 is replaced with the
site's, nothing else of the block is touched. The examples run the same way.
The calls the README's text names are calls the module has.
"""

import inspect
import io
import pathlib
import re
import subprocess
import sys
import tokenize

import pytest

import tarnwick_native as tw
from _http_server import LocalServer, Reply

ROOT = pathlib.Path(__file__).resolve().parents[2]
README_ADDRESS = "http://127.0.0.1:8000"

# What the README's code fetches: a catalogue page with a heading and a list.
CATALOGUE = b"""<!DOCTYPE html>
<html><head><title>Catalogue</title></head>
<body><h1>Catalogue</h1><ul><li>Tea</li><li>Coffee</li></ul></body></html>
"""
ROUTES = {"/": lambda request: Reply(200, CATALOGUE, [("Content-Type", "text/html; charset=utf-8")])}


def readme_blocks():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = []
    for match in re.finditer(r"^```python[ \t]*\n(.*?)^```[ \t]*$", text, re.M | re.S):
        line = text.count("\n", 0, match.start()) + 2  # the block's first line of code
        blocks.append(pytest.param(match.group(1), id=f"README.md:{line}"))
    return blocks


def promised_lines(code):
    """What the code's comments promise it prints, in order: the first quoted
    text of the comment on each `print(` line ("Delete?" in
    `print(x)  # gives the message: "Delete?"`)."""
    comments, prints = {}, []
    for tok in tokenize.generate_tokens(io.StringIO(code).readline):
        if tok.type == tokenize.COMMENT:
            comments[tok.start[0]] = tok.string
        elif tok.type == tokenize.NAME and tok.string == "print" and tok.line[:tok.start[1]].strip() == "":
            prints.append(tok.start[0])
    promised = []
    for line in prints:
        match = re.search(r'"([^"]*)"', comments.get(line, ""))
        if match:
            promised.append(match.group(1))
    return promised


def assert_prints_what_it_promises(code, out):
    """Each promised line is printed, whole and in order, among the others."""
    lines = iter(out.splitlines())
    missing = [p for p in promised_lines(code) if p not in lines]
    assert missing == [], f"promised but not printed: {missing}\n--- stdout\n{out}"


def example_scripts():
    return [pytest.param(p, id=p.name) for p in sorted((ROOT / "examples").glob("*.py"))]


def run_script(code, cwd, server):
    """Runs `code` with the README's address pointing at `server`; fails with
    the script's output when it exits non-zero."""
    code = code.replace(README_ADDRESS, server.url("").rstrip("/"))
    script = cwd / "script.py"
    script.write_text(code, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], cwd=cwd, capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, f"exit {done.returncode}\n--- stdout\n{done.stdout}\n--- stderr\n{done.stderr}"
    return done.stdout


def test_readme_and_examples_have_code():
    # A renamed fence or a moved folder would otherwise leave nothing to run,
    # and a reworded comment nothing to compare.
    assert readme_blocks() and example_scripts()
    assert any(promised_lines(block.values[0]) for block in readme_blocks())


@pytest.mark.parametrize("code", readme_blocks())
def test_readme_block_runs(code, server, tmp_path):
    before = len(server.requests)
    out = run_script(code, tmp_path, server)
    assert_prints_what_it_promises(code, out)
    if README_ADDRESS in code:
        # Counted for this block alone (the log is the module's): a request
        # at least for each place the block fetches the address from.
        fetched = [r for r in server.requests[before:] if r.path == "/"]
        assert len(fetched) >= code.count(README_ADDRESS), "the block did not fetch from the local site"
        assert "Catalogue" in out


@pytest.mark.parametrize("path", example_scripts())
def test_example_runs(path, server, tmp_path):
    code = path.read_text(encoding="utf-8")
    assert_prints_what_it_promises(code, run_script(code, tmp_path, server))


# ---- the names the README's text gives ----

# Backticked names of the README's text that are not the module's: the
# page's own JavaScript, the source tree and tools.
NOT_THE_MODULE = {
    "Array", "JSON", "Reflect", "String", "apply", "bind", "Object.getPrototypeOf", "Function.prototype.call",
    "Document.prototype", "Element.prototype", "ShadowRoot.prototype", "document.evaluate",
    "FLOORS", "page_wrapper", "settings.h", "error.h", "mypy.stubtest", "threading.stack_size", "sudo",
    "localhost", "and", "or",
}


def module_names():
    """{class name: its members}, and every other name a caller may write:
    the module's functions, classes, members and parameters."""
    classes = {name: {m for m in dir(value) if not m.startswith("_")}
               for name, value in vars(tw).items() if isinstance(value, type)}
    names = {n for n in dir(tw) if not n.startswith("_")} | set().union(*classes.values())
    callables = [getattr(tw, n) for n in dir(tw) if callable(getattr(tw, n))]
    callables += [getattr(tw, c).__dict__[m] for c in classes for m in classes[c] if m in getattr(tw, c).__dict__]
    for call in callables:
        try:
            names |= set(inspect.signature(getattr(call, "__func__", call)).parameters)
        except (TypeError, ValueError):
            pass  # a property or an attribute
    return classes, names


def readme_prose_names():
    """Runs of backticked call names in the README's text (outside its code
    blocks), one list per run of names joined by "," "and" or "or": in
    "`Element.text`, `attr` and `shadow_root`" the last two are Element's too."""
    text = re.sub(r"^```.*?^```[ \t]*$", "", (ROOT / "README.md").read_text(encoding="utf-8"), flags=re.M | re.S)
    runs, run, end = [], [], None
    for match in re.finditer(r"`([^`\n]+)`", text):
        joined = end is not None and " ".join(text[end:match.start()].split()) in {",", "and", ", and", "or", ", or"}
        if not joined and run:
            runs.append(run)
            run = []
        name = re.fullmatch(r"([A-Za-z_]\w*(?:\.\w+)*)(?:\(.*\))?", match.group(1))
        if name:
            run.append(name.group(1))
            end = match.end()
        else:
            end = None
    return runs + [run] if run else runs


def test_readme_names_only_what_the_module_has():
    classes, names = module_names()
    folders = {p.name for p in (ROOT / "src").iterdir() if p.is_dir()}
    wrong = []
    for run in readme_prose_names():
        owner = None  # the class the run's last qualified name was of
        for name in run:
            # The test programs (`test_session_html`) are the build's, not the module's.
            if name in NOT_THE_MODULE or name in folders or name == "tarnwick_native" or name.startswith("test_"):
                owner = None
                continue
            first, _, member = name.partition(".")
            if member:
                # `Page.goto`, or an instance: `page.frame`.
                owner = next((c for c in classes if c in (first, first.capitalize())), None)
                if owner is None or member not in classes[owner]:
                    wrong.append(name)
            elif owner is not None and name not in classes[owner]:
                wrong.append(f"{owner}.{name}")
            elif owner is None and name not in names:
                wrong.append(name)
    assert wrong == [], wrong
