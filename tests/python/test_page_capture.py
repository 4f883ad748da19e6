"""Taking things out of a live page: PNG screenshots (viewport, full page,
to a file), downloads with the page's cookies and user agent, and snapshots
queried as static documents after the page moved on."""

import glob
import os
import pathlib
import re
import struct
import threading
import time
import zlib

import pytest

import tarnwick_native as tw
from _http_server import Reply, echo
from _stub import stub_doc
from _tabs import Ticker, raises
from conftest import Chromium

# The first screen is a red 100vh block, everything below it blue: a shot
# that laid the page out again at its full height would be red throughout.
TALL = (b"<!doctype html><html><body style='margin:0'>"
        b"<div style='height:100vh; background:rgb(255,0,0)'></div>"
        b"<div style='height:3000px; width:1500px; background:rgb(0,0,255)'></div></body></html>")


def page(body):
    return lambda request: Reply(200, body, [("Content-Type", "text/html")])


def cookie_page(request):
    return Reply(200, b"<!doctype html><p id=x>cookies</p>",
                 [("Content-Type", "text/html"), ("Set-Cookie", "session=abc123; Path=/")])


ROUTES = {
    "/tall.html": page(TALL),
    "/cookies.html": cookie_page,
    "/snap.html": page(b"<!doctype html><ul><li class=a>one</li><li class=a>two</li></ul>"),
    "/other.html": page(b"<!doctype html><p>elsewhere</p>"),
    "/dir/file.bin": echo,
    "/link.html": page(b"<!doctype html><a id=get href='/a/report.txt' download>get</a>"),
    # Four files of one name, each a body of its own letter: large enough
    # that writes racing into one file would show as a mix.
    **{f"/{letter}/report.txt": (lambda request, body=letter.encode() * (4 << 20):
                                 Reply(200, body, [("Content-Type", "application/octet-stream")]))
       for letter in "abcd"},
}


@pytest.fixture(scope="module")
def downloads(tmp_path_factory):
    return tmp_path_factory.mktemp("downloads")


@pytest.fixture(scope="module")
def chromium(tmp_path_factory, downloads):
    c = Chromium(tmp_path_factory.mktemp("chromium"), download_path=str(downloads))
    yield c
    c.close()


def decode_png(data):
    """Width, height and a pixel reader of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
            assert depth == 8 and colour in (2, 6)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    bpp = 4 if colour == 6 else 3
    raw, stride = zlib.decompress(idat), width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, lambda x, y: tuple(rows[y][x * bpp:x * bpp + 3])


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def test_viewport_full_page_and_the_next_viewport_shot(tab):
    t = tab("/tall.html")
    view = tuple(t.js("[innerWidth, innerHeight]"))
    assert png_size(t.page.screenshot()) == view

    width, height, pixel = decode_png(t.page.screenshot(full_page=True))
    assert (width, height) == tuple(t.js("[document.documentElement.scrollWidth, document.documentElement.scrollHeight]"))
    assert pixel(10, 10) == (255, 0, 0)
    assert pixel(10, view[1] + 10) == (0, 0, 255), "the page was laid out again for the shot"
    # Nothing of the full-page shot stays behind.
    assert png_size(t.page.screenshot()) == view
    assert tuple(t.js("[innerWidth, innerHeight]")) == view


def test_save_screenshot_writes_the_png_and_lets_other_threads_run(tab, tmp_path):
    t = tab("/tall.html")
    with Ticker() as ticker:
        t.page.save_screenshot(str(tmp_path / "full.png"), True)
    assert ticker.counted > 0
    assert png_size((tmp_path / "full.png").read_bytes())[1] > 3000

    t.page.save_screenshot(str(tmp_path / "view.png"))
    assert png_size((tmp_path / "view.png").read_bytes()) == tuple(t.js("[innerWidth, innerHeight]"))

    error = raises("page_operation", lambda: t.page.save_screenshot(str(tmp_path / "missing" / "x.png")))
    assert "save screenshot" in str(error)


@pytest.mark.parametrize("call, name", [
    (lambda p: p.screenshot(full_page="yes"), "full_page"),
    (lambda p: p.save_screenshot(1), "path"),
    (lambda p: p.save_screenshot("x.png", full_page=1), "full_page"),
    (lambda p: p.download_to("http://127.0.0.1/", None), "path"),
])
def test_bad_arguments_raise_type_errors(tab, call, name):
    t = tab("/other.html")
    with pytest.raises(TypeError, match=name):
        call(t.page)


def test_download_carries_the_pages_cookies_and_user_agent(tab, server, downloads, tmp_path):
    t = tab("/cookies.html")
    agent = t.js("navigator.userAgent")

    saved = t.page.download("dir/file.bin")  # relative to the page
    assert saved.startswith(str(downloads))
    sent = server.seen("/dir/file.bin")[-1]
    assert sent.headers.get("cookie") == "session=abc123"
    assert sent.headers.get("user-agent") == agent

    target = tmp_path / "a" / "b" / "copy.bin"
    assert t.page.download_to(server.url("/dir/file.bin"), str(target)) == str(target)
    assert target.exists()

    blocker = tmp_path / "plain"
    blocker.write_text("x")
    raises("io", lambda: t.page.download_to(server.url("/dir/file.bin"), str(blocker / "under.bin")))


def test_without_a_download_path_a_download_goes_to_the_current_directory(server, tmp_path, monkeypatch):
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")
    c = Chromium(tmp_path / "browser")
    try:
        page = c.browser.new_page()
        page.goto(server.url("/other.html"))
        saved = page.download("dir/file.bin")
    finally:
        c.close()
    assert saved == str(tmp_path / "cwd" / "file.bin")
    assert (tmp_path / "cwd" / "file.bin").is_file()


def test_download_from_a_blank_page_sends_no_cookies(chromium, server, tab):
    tab("/cookies.html")  # the browser now holds the server's cookie
    blank = chromium.browser.new_page()
    try:
        blank.download(server.url("/dir/file.bin"))
        assert "cookie" not in server.seen("/dir/file.bin")[-1].headers
    finally:
        blank.close()


def test_snapshot_is_a_static_document_of_the_page_then(tab, server):
    t = tab("/snap.html")
    doc = t.page.snapshot()
    t.page.goto(server.url("/other.html"))
    assert isinstance(doc, tw.Document)
    assert [e.text() for e in doc.find_all("css:li.a")] == ["one", "two"]
    assert doc.find("xpath://li[2]").text() == "two"


def test_downloads_of_one_name_replace_the_file_whatever_download_file_exists(server, tmp_path):
    # What the docstrings promise: the file is replaced, the setting not applied.
    assert "A file of the same name there is replaced, whatever `download_file_exists` says" in \
        stub_doc("Page", "download")
    assert re.search(r"- download_file_exists: .* no download applies it: a file of the same name is replaced",
                     stub_doc("Browser", "launch"))
    folder = tmp_path / "downloads"
    # "skip" would keep the first file, "rename" keep both: neither is applied.
    c = Chromium(tmp_path / "browser", download_path=str(folder), download_file_exists="skip")
    try:
        page = c.browser.new_page()
        page.goto(server.url("/other.html"))
        target = str(folder / "report.txt")
        assert page.download("/a/report.txt") == target
        assert page.download("/b/report.txt") == target
        assert os.listdir(folder) == ["report.txt"]
        assert (folder / "report.txt").read_bytes() == b"b" * (4 << 20)

        # Four threads racing for the name: every call says the same path, and
        # the file holds one of their bodies whole, never a mix.
        saved = {}
        together = threading.Barrier(4)

        def fetch(letter):
            together.wait()
            saved[letter] = page.download(f"/{letter}/report.txt")

        threads = [threading.Thread(target=fetch, args=(letter,)) for letter in "abcd"]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert saved == {letter: target for letter in "abcd"}
        assert os.listdir(folder) == ["report.txt"]  # no temporary file left over
        body = (folder / "report.txt").read_bytes()
        assert body in [letter.encode() * (4 << 20) for letter in "abcd"]
    finally:
        c.close()


def test_a_download_the_browser_starts_stays_in_its_own_folder_until_close(server, tmp_path):
    assert "does not go there: it stays in the browser's temporary download directory" in \
        stub_doc("Browser", "launch")
    folder = tmp_path / "downloads"
    c = Chromium(tmp_path / "browser", download_path=str(folder))
    try:
        page = c.browser.new_page()
        page.goto(server.url("/link.html"))
        page.click("css:#get", timeout_ms=5000)
        # The browser's own folder beside the profile, and a file there named
        # by the browser's id for the download once it is complete.
        own, = glob.glob(str(tmp_path / "browser" / "tarnwick-downloads-*"))
        deadline = time.monotonic() + 10
        while not [n for n in os.listdir(own) if not n.endswith(".crdownload")] and time.monotonic() < deadline:
            time.sleep(0.05)
        name, = os.listdir(own)
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", name), name
        assert (pathlib.Path(own) / name).read_bytes() == b"a" * (4 << 20)
        assert not folder.exists() or os.listdir(folder) == []
    finally:
        c.close()
    assert not os.path.exists(own)
