"""The floors of src/: every `#include` under src/ that reaches a file of src/,
however it is spelt ("x/y.h", "../x/y.h", <x/y.h>), reaches a folder that its
own folder may include.

FLOORS is the one table of who may include whom; the README's Layout follows
it. A folder may always include its own headers. A folder that is not in the
table fails, and so does an include that names no folder of src/.
"""

import pathlib
import re
import shutil
import sys

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"

# settings, error and support are one floor: the catalogue's messages build
# errors (settings.h includes error.h) and errors read the message language
# from the settings (error.cpp includes settings.h), so they may include each
# other and nothing else.
FOUNDATION = {"settings", "error", "support"}
# Pure values above the foundation: no browser, no network, and none of them
# includes another.
PURE = FOUNDATION | {"url", "protocol", "locator", "element_list", "diff"}
CDP = PURE | {"cdp"}
COMMAND = CDP | {"command"}
HTML = PURE | {"session/html"}

FLOORS = {
    "settings": FOUNDATION,
    "error": FOUNDATION,
    "support": FOUNDATION,
    "url": FOUNDATION,
    "protocol": FOUNDATION,
    "locator": FOUNDATION,
    "element_list": FOUNDATION,
    "diff": FOUNDATION,
    # Our DevTools client.
    "cdp": PURE,
    # One DevTools command under the library's command timeout.
    "command": CDP,
    # Session mode stands alone: it never includes the DevTools client.
    "session/html": PURE,
    "session/net": PURE,
    "session": HTML | {"session/net"},
    # The per-tab trackers; the interceptor reports through the listener's records.
    "listener": COMMAND,
    "alert": COMMAND,
    "upload": COMMAND,
    "download": COMMAND,
    "intercept": COMMAND | {"listener"},
    "browser": COMMAND | {"download"},
    "tab": COMMAND | {"browser"},
    "element": COMMAND | {"browser", "tab", "upload"},
    "page": COMMAND | HTML | {"session", "listener", "intercept", "alert", "upload", "download", "browser", "tab",
                              "element"},
    "frame": COMMAND | {"browser", "tab", "element", "page"},
    "shadow_root": COMMAND | HTML | {"browser", "tab", "element", "page", "frame"},
}

# Generated at build time beside the tokenizer; the one include outside the table.
GENERATED = {"html_entities.inc"}

# Both spellings: "..." and <...>.
INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">]+)[">]', re.MULTILINE)
SOURCES = (".h", ".cpp", ".inc")


def folder_of(path):
    return path.parent.relative_to(SRC).as_posix()


def included_file(source, quote, name):
    """The file an include reaches as the compiler finds it: a quoted name
    beside the source first, then below src/ (the one include path of ours)."""
    for path in ([source.parent / name] if quote == '"' else []) + [SRC / name]:
        if path.is_file():
            return path.resolve()
    return None


def climbing_includes():
    found = []
    src = SRC.resolve()
    for source in sorted(p for p in SRC.rglob("*") if p.suffix in SOURCES):
        folder = folder_of(source)
        allowed = FLOORS.get(folder)
        if allowed is None:
            found.append(f"{source.relative_to(SRC)}: folder {folder!r} has no row in FLOORS")
            continue
        for quote, name in INCLUDE.findall(source.read_text(encoding="utf-8", errors="replace")):
            spelt = f'"{name}"' if quote == '"' else f"<{name}>"
            if name in GENERATED:
                continue
            target = included_file(source, quote, name)
            if target is None or not target.is_relative_to(src):
                # <...> also names system and library headers; "..." is ours.
                if quote == '"':
                    found.append(f"{source.relative_to(SRC)}: {spelt} names no file of src/")
                continue
            target = target.parent.relative_to(src).as_posix()
            if target != folder and target not in allowed:
                found.append(f"{source.relative_to(SRC)}: includes {spelt} ({target} may not be included from {folder})")
    return found


def test_no_folder_includes_one_it_may_not():
    assert climbing_includes() == []


def test_every_folder_of_src_has_a_row():
    folders = {folder_of(p) for p in SRC.rglob("*") if p.suffix in SOURCES}
    assert sorted(folders - FLOORS.keys()) == []
    assert sorted(FLOORS.keys() - folders) == []


@pytest.mark.parametrize("folder, include", [
    ("cdp", '"command/executor.h"'),      # the client reaching up to the runner
    ("session", '"cdp/connection.h"'),    # session mode reaching the DevTools client
    ("browser", '"page/page.h"'),         # a tab-level floor reached from below
    ("support", '"url/url.h"'),           # the foundation reaching up
    # The same climb spelt as the compiler also finds it.
    ("browser", '"../page/page.h"'),
    ("browser", "<page/page.h>"),
    ("session/html", '"../../page/page.h"'),
    ("session/html", '"./../../cdp/connection.h"'),
])
def test_a_climbing_include_is_caught(tmp_path, monkeypatch, folder, include):
    # A copy of src/ with one climbing include planted: the check must name it.
    copy = tmp_path / "src"
    shutil.copytree(SRC, copy)
    planted = next(p for p in sorted((copy / folder).glob("*.cpp")))
    planted.write_text(f"#include {include}\n" + planted.read_text(encoding="utf-8"), encoding="utf-8")
    monkeypatch.setattr(sys.modules[__name__], "SRC", copy)
    found = climbing_includes()
    assert len(found) == 1 and include in found[0], found
