"""Every road to a file input (Element.input and Page.input on the input,
set_upload_files, click_to_upload) refuses, before the page gets anything, a path the page
would read as something other than the file the caller named. A browser
launched here reads our files, so a path must name an existing regular file;
an attached one may see other files, so there only a NUL is refused."""

import os
import time

import pytest

import tarnwick_native as tw
from _http_server import Reply

UPLOAD = ("<!doctype html><input type=file id=files multiple "
          "onclick=\"window.clicks = (window.clicks || 0) + 1\" "
          "onchange=\"(window.changes ||= []).push([...this.files].map(f => f.name + ':' + f.size))\">")

# Shows what the page's own FileReader reads of each chosen file, or the
# reader's error.
READER = ("<!doctype html><input type=file id=files multiple onchange=\"for (const f of this.files) { "
          "const r = new FileReader(); r.onload = () => show(f.name + ':' + r.result); "
          "r.onerror = () => show(f.name + ':' + r.error.name); r.readAsText(f); }\"><pre id=out></pre>"
          "<script>function show(line) { document.getElementById('out').textContent += line + '\\n'; }</script>")

ROUTES = {
    "/upload.html": lambda request: Reply(200, UPLOAD.encode(), [("Content-Type", "text/html")]),
    "/reader.html": lambda request: Reply(200, READER.encode(), [("Content-Type", "text/html")]),
}

ROADS = {
    "input": lambda page, path: page.find("css:#files").input(path),
    "page input": lambda page, path: page.input("css:#files", path, timeout_ms=3000),
    "set_upload_files": lambda page, path: page.set_upload_files([path]),
    "click_to_upload": lambda page, path: page.click_to_upload("css:#files", [path], timeout_ms=3000),
}


def open_chooser(t):
    """A chooser opened by the page, with a user gesture from the side channel."""
    t.chromium.devtools.evaluate(t.session, "document.getElementById('files').click(); 0", gesture=True)


@pytest.fixture
def paths(tmp_path):
    good = tmp_path / "good.txt"
    good.write_text("12345")
    (tmp_path / "dir").mkdir()
    os.symlink(good, tmp_path / "to-good")
    os.symlink(tmp_path / "dir", tmp_path / "to-dir")
    os.symlink(tmp_path / "gone.txt", tmp_path / "dangling")
    names = {"good": "good.txt", "to_good": "to-good", "dir": "dir", "to_dir": "to-dir", "dangling": "dangling",
             "missing": "missing.txt"}
    return {key: str(tmp_path / name) for key, name in names.items()}


# (case, path of `paths` or a literal, exception, end of the message)
REFUSED = [
    # The page would read the path only up to the NUL: good.txt.
    ("nul", "{good}\0.png", ValueError, "embedded null byte"),
    # The page would get an empty file.
    ("missing", "{missing}", RuntimeError, "upload file {missing} does not exist"),
    ("dangling link", "{dangling}", RuntimeError, "upload file {dangling} does not exist"),
    # The page would get a 4,096-byte file.
    ("directory", "{dir}", RuntimeError, "upload file {dir} is not a regular file"),
    ("link to a directory", "{to_dir}", RuntimeError, "upload file {to_dir} is not a regular file"),
    ("device", "/dev/null", RuntimeError, "upload file /dev/null is not a regular file"),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case, path, exc, text", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_launched_browser_gets_only_existing_regular_files(tab, paths, road, case, path, exc, text):
    t = tab("/upload.html")
    with pytest.raises(exc) as info:
        ROADS[road](t.page, path.format_map(paths))
    message = str(info.value)
    assert message.endswith(text.format_map(paths)), message
    # Nothing was sent and nothing clicked.
    assert t.js("[window.changes ?? null, window.clicks ?? 0]") == [None, 0]
    if road == "set_upload_files":
        # No request was left behind for a later chooser.
        open_chooser(t)
        assert t.page.click_to_upload("css:#files", [paths["good"]], timeout_ms=3000) is True
        assert t.js("window.changes") == [["good.txt:5"]]


@pytest.mark.parametrize("road", ROADS)
def test_a_link_to_a_regular_file_is_taken(tab, paths, road):
    t = tab("/upload.html")
    ROADS[road](t.page, paths["to_good"])
    if road == "set_upload_files":
        open_chooser(t)
    deadline = time.monotonic() + 5
    while not t.js("window.changes") and time.monotonic() < deadline:
        time.sleep(0.05)
    # The file behind the link, under the link's name.
    assert t.js("window.changes") == [["to-good:5"]]


@pytest.fixture
def attached(chromium):
    b = tw.Browser.connect(f"127.0.0.1:{chromium.port}")
    yield b
    b.close()


@pytest.mark.parametrize("road", ROADS)
def test_an_attached_browser_refuses_only_a_nul(attached, server, paths, road):
    page = attached.new_page()
    try:
        page.goto(server.url("/upload.html"))
        with pytest.raises(ValueError, match="^embedded null byte$"):
            ROADS[road](page, paths["good"] + "\0.png")
        # The browser may see files this machine does not: sent as given.
        result = ROADS[road](page, paths["missing"])
        assert result in (None, True)
    finally:
        page.close()



@pytest.fixture
def tree(tmp_path, monkeypatch):
    """Works in jobs/, beside out/receipt.bin. jobs/deep/link leads to out/,
    so in deep/link/.. the text names jobs/deep and the disk out/.."""
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "receipt.bin").write_text("receipt 42")
    (tmp_path / "jobs" / "deep" / "out").mkdir(parents=True)
    (tmp_path / "jobs" / "deep" / "out" / "receipt.bin").write_text("beside the link")
    os.symlink(tmp_path / "out", tmp_path / "jobs" / "deep" / "link")
    monkeypatch.chdir(tmp_path / "jobs")
    return tmp_path


def read_by_page(t):
    deadline = time.monotonic() + 5
    while not t.js("document.getElementById('out').textContent") and time.monotonic() < deadline:
        time.sleep(0.05)
    return t.js("document.getElementById('out').textContent")


# (path, what the page reads). The browser reads no path with a ".." step;
# "." and ".." steps are taken out of the text, links left alone, as a
# program that takes a path apart reads it: deep/link/.. is deep.
DOTTED = [
    ("../out/receipt.bin", "receipt 42"),
    ("./.././out/receipt.bin", "receipt 42"),
    ("deep/../../out//receipt.bin", "receipt 42"),
    ("{tmp}/jobs/../out/receipt.bin", "receipt 42"),
    ("{tmp}/out/./receipt.bin", "receipt 42"),
    ("deep/link/../out/receipt.bin", "beside the link"),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("path, content", DOTTED, ids=[c[0] for c in DOTTED])
def test_dot_steps_reach_the_page_as_a_readable_file(tab, tree, road, path, content):
    t = tab("/reader.html")
    assert ROADS[road](t.page, path.format(tmp=tree)) in (None, True)
    if road == "set_upload_files":
        open_chooser(t)
    assert read_by_page(t) == f"receipt.bin:{content}\n"


@pytest.mark.parametrize("road", ROADS)
def test_dot_steps_are_checked_as_they_are_sent(tab, tree, road):
    # On disk deep/link/../gone.bin is tmp/gone.bin, which exists; the path
    # sent would be jobs/deep/gone.bin, which does not.
    (tree / "gone.bin").write_text("not this one")
    t = tab("/reader.html")
    with pytest.raises(RuntimeError) as info:
        ROADS[road](t.page, "deep/link/../gone.bin")
    assert str(info.value).endswith(f"upload file {tree}/jobs/deep/gone.bin does not exist"), str(info.value)
    assert t.js("document.getElementById('out').textContent") == ""
