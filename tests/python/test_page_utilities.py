"""Page utilities against headless chromium and pages served by a local HTTP
server in a thread of this process: tabs and windows, scrolling, the managed
zoom, cookies, Web Storage and the clipboard.

What the library did is read back behind its back, through a raw DevTools
session on the same tab (window.scrollX, the root's inline zoom, storage,
the cookie store) or through the requests the server saw."""

import json
import math

import pytest

import tarnwick_native as tw
from _http_server import Reply
from _tabs import raises


def html(body, root=""):
    page = f"<!doctype html><html{root}><head><meta charset=utf-8></head><body>{body}</body></html>".encode()
    return lambda request: Reply(200, page, [("Content-Type", "text/html; charset=utf-8")])


ROUTES = {
    "/plain.html": html("<p>plain</p>"),
    "/long.html": html("<div style='width:3000px; height:5000px'></div>", " style='margin:0'"),
    # The same page once its script has taken the root out of the document.
    "/rootless.html": html("<div style='width:3000px; height:5000px'></div>"
                           "<script>window.root = document.documentElement; root.remove();</script>", " style='margin:0'"),
    "/zoomed.html": html("<p>zoomed</p>", " style='zoom: 1.25'"),
}


@pytest.fixture
def pages():
    """Extra Pages a test opens; closed afterwards."""
    made = []
    yield made
    for p in made:
        p.close()


def fails(kind, message, call):
    error = raises(kind, call)
    assert str(error).endswith(message), str(error)
    return error


# ---- the class surface ----

@pytest.mark.parametrize("name, signature", [
    ("tabs_count", "($self)"),
    ("tab_ids", "($self)"),
    ("activate", "($self)"),
    ("window_id", "($self)"),
    ("scroll_to_top", "($self)"),
    ("scroll_to_bottom", "($self)"),
    ("scroll_to_location", "($self, x, y)"),
    ("scroll_up", "($self, pixels)"),
    ("scroll_down", "($self, pixels)"),
    ("scroll_left", "($self, pixels)"),
    ("scroll_right", "($self, pixels)"),
    ("zoom_factor", "($self)"),
    ("set_zoom_factor", "($self, factor)"),
    ("reset_zoom_factor", "($self)"),
    ("cookie_header", "($self)"),
    ("set_cookie", "($self, name, value, url=None, domain=None, path=None)"),
    ("remove_cookie", "($self, name, url=None, domain=None, path=None)"),
    ("clear_cookies", "($self)"),
    ("set_session_storage", "($self, item, value)"),
    ("set_local_storage", "($self, item, value)"),
    ("clipboard_read_text", "($self)"),
    ("clipboard_write_text", "($self, text)"),
])
def test_signatures(name, signature):
    assert getattr(tw.Page, name).__text_signature__ == signature


@pytest.mark.parametrize("call, name", [
    (lambda p: p.set_zoom_factor("2"), "factor"),
    (lambda p: p.set_zoom_factor(None), "factor"),
    (lambda p: p.scroll_down("5"), "pixels"),
    (lambda p: p.scroll_left(None), "pixels"),
    (lambda p: p.scroll_to_location(None, 1), "x"),
    (lambda p: p.set_local_storage("k"), "value"),
    (lambda p: p.set_session_storage(item="k"), "value"),
    (lambda p: p.set_cookie(1, "v"), "name"),
    (lambda p: p.remove_cookie("a", path=3), "path"),
    (lambda p: p.clipboard_write_text(None), "text"),
])
def test_argument_errors(tab, call, name):
    t = tab("/long.html")
    with pytest.raises(TypeError) as info:
        call(t.page)
    assert f"'{name}'" in str(info.value)
    assert t.js("[scrollX, scrollY, localStorage.length, document.documentElement.style.zoom]") == [0, 0, 0, ""]


# ---- tabs and windows ----

def test_tabs_windows_and_activation(chromium, server, pages):
    urls = [server.url(f"/plain.html?tab={i}") for i in range(3)]
    first = chromium.browser.new_page(urls[0])
    pages.append(first)
    before = first.tab_ids()
    assert first.tabs_count() == len(before)
    pages.append(first.new_page(urls[1]))
    pages.append(first.new_page(urls[2], new_window=True))
    _, same_window, other_window = pages
    after = same_window.tab_ids()
    assert other_window.tabs_count() == len(after) == len(before) + 2
    assert set(before) < set(after)
    assert set(after) == {t["targetId"] for t in chromium.devtools.tabs()}

    assert first.window_id() == same_window.window_id() != other_window.window_id()
    assert all(isinstance(p.window_id(), int) for p in pages)

    # Two tabs of one window: whichever is activated, both pages see
    # themselves shown and focused (the library emulates focus on every page
    # it drives, so a tab behind another is not throttled).
    dt = chromium.devtools
    sessions = [dt.attach(dt.target_id(u)) for u in urls[:2]]

    def shown():
        return [dt.evaluate(s, "[document.visibilityState, document.hasFocus()]") for s in sessions]

    first.activate()
    assert shown() == [["visible", True], ["visible", True]]
    same_window.activate()
    assert shown() == [["visible", True], ["visible", True]]


# ---- scrolling ----

SCROLLS = [
    lambda p: p.scroll_to_top(),
    lambda p: p.scroll_to_bottom(),
    lambda p: p.scroll_to_location(100, 200),
    lambda p: p.scroll_up(10),
    lambda p: p.scroll_down(10),
    lambda p: p.scroll_left(10),
    lambda p: p.scroll_right(10),
]


@pytest.mark.parametrize("path", ["/long.html", "/rootless.html"])
def test_scrolls(tab, path):
    t = tab(path)
    p = t.page
    if path == "/rootless.html":
        # No scrolling element: as the browser's own window.scrollTo, every
        # scroll does nothing and succeeds.
        assert t.js("document.documentElement === null && document.scrollingElement === null")
        for i, call in enumerate(SCROLLS):
            assert call(p) is None, i
        assert t.js("[scrollX, scrollY]") == [0, 0]
        # With its root back the page scrolls again.
        t.js("document.appendChild(root), 0")
    bottom = t.js("document.scrollingElement.scrollHeight - innerHeight")
    steps = [
        (lambda: p.scroll_to_location(100, 200), [100, 200]),
        (lambda: p.scroll_down(50), [100, 250]),
        (lambda: p.scroll_up(60.0), [100, 190]),
        (lambda: p.scroll_up(-30), [100, 220]),
        (lambda: p.scroll_right(10), [110, 220]),
        (lambda: p.scroll_left(110), [0, 220]),
        (lambda: p.scroll_to_location(40, 10), [40, 10]),
        (lambda: p.scroll_to_bottom(), [40, bottom]),
        (lambda: p.scroll_to_top(), [40, 0]),
        (lambda: p.scroll_to_location(0, 0), [0, 0]),
    ]
    for i, (call, where) in enumerate(steps):
        assert call() is None
        assert t.js("[scrollX, scrollY]") == where, i


@pytest.mark.parametrize("call, shown", [
    (lambda p: p.scroll_to_location(math.nan, 0), "NaN"),
    (lambda p: p.scroll_to_location(0, math.inf), "inf"),
    (lambda p: p.scroll_down(math.nan), "NaN"),
    (lambda p: p.scroll_up(math.inf), "inf"),
    (lambda p: p.scroll_left(-math.inf), "-inf"),
    (lambda p: p.scroll_right(math.nan), "NaN"),
])
def test_non_finite_scroll_refused(tab, call, shown):
    t = tab("/long.html")
    t.page.scroll_to_location(30, 60)
    fails("invalid_input", f"scroll amount must be a finite number: {shown}", lambda: call(t.page))
    assert t.js("[scrollX, scrollY]") == [30, 60]


# ---- zoom ----

ZOOM_STATE = ("[document.documentElement.style.zoom, document.documentElement.getAttribute('data-tarnwick-zoom-managed'),"
              " document.documentElement.getAttribute('data-tarnwick-zoom-original')]")


@pytest.mark.parametrize("path, inline", [("/zoomed.html", "1.25"), ("/plain.html", "")])
def test_zoom_set_read_reset(tab, path, inline):
    t = tab(path)
    p = t.page
    # Unmanaged, the browser's own zoom: it ignores CSS zoom on the root.
    assert p.zoom_factor() == 1.0
    p.set_zoom_factor(1.5)
    assert p.zoom_factor() == 1.5
    p.set_zoom_factor(2)
    assert p.zoom_factor() == 2.0
    assert t.js(ZOOM_STATE) == ["2", "1", inline]
    p.reset_zoom_factor()
    assert t.js(ZOOM_STATE) == [inline, None, None]
    assert p.zoom_factor() == 1.0
    p.reset_zoom_factor()  # unmanaged: nothing to do
    assert t.js(ZOOM_STATE) == [inline, None, None]


def test_refused_zoom_factors_change_nothing(tab):
    t = tab("/zoomed.html")
    p = t.page
    for factor, shown in [(0, "0"), (-1, "-1"), (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")]:
        fails("invalid_input", f"zoom factor must be a positive finite number: {shown}",
              lambda: p.set_zoom_factor(factor))
    assert t.js(ZOOM_STATE) == ["1.25", None, None]
    p.set_zoom_factor(1.5)
    fails("invalid_input", "zoom factor must be a positive finite number: 0", lambda: p.set_zoom_factor(0.0))
    assert t.js(ZOOM_STATE) == ["1.5", "1", "1.25"]
    p.set_zoom_factor(5e-324)  # the smallest positive double passes
    assert t.js("document.documentElement.getAttribute('data-tarnwick-zoom-original')") == "1.25"


# ---- cookies ----

def store(tab, name):
    """Every cookie named `name` in the tab's store, whole, by path."""
    cookies = tab.chromium.devtools.command("Storage.getCookies", {}, tab.session)["cookies"]
    return sorted((c for c in cookies if c["name"] == name), key=lambda c: c["path"])


def cookies(page):
    """The page's cookie header as a set of pairs (the browser's listing
    order is its own); None without cookies."""
    header = page.cookie_header()
    return None if header is None else set(header.split("; "))


def test_cookies_set_read_remove_clear(tab, server):
    t = tab("/plain.html")
    other = tab("/long.html")
    p = t.page
    t.js("0")  # attach the side channel before the page moves
    p.clear_cookies()
    assert p.cookie_header() is None
    p.set_cookie("  a ", " 1 ")
    p.set_cookie("b", "2", url="   ")  # a blank url: the page's
    p.set_cookie("c", "3", path="/elsewhere")  # not for this page
    assert cookies(p) == {"a=1", "b=2"}
    # Cookies are the browser's: the other tab of the origin sees them, and
    # the server gets them.
    assert cookies(other.page) == {"a=1", "b=2"}
    p.goto(server.url("/plain.html?again"))
    assert server.seen("/plain.html")[-1].headers["cookie"] == "a=1; b=2"

    p.set_cookie("a", "one")
    assert cookies(p) == {"a=one", "b=2"}
    p.remove_cookie(" a ")
    assert p.cookie_header() == "b=2"
    p.remove_cookie("c", path="/elsewhere")
    assert store(t, "c") == []
    other.page.clear_cookies()  # browser-wide
    assert p.cookie_header() is None and store(t, "b") == []


@pytest.mark.parametrize("name, value", [
    ("k", "a;b"),
    ("k", "a\nb"),
    ("k", "x" * 5000),
    ("", ""),
])
def test_refused_cookie_keeps_the_old_ones(tab, server, name, value):
    t = tab("/plain.html")
    p = t.page
    p.clear_cookies()
    dt = t.chromium.devtools
    # Two same-name cookies the delete would take, one of a deeper path that
    # a read for the page's URL would not list, with attributes the library
    # cannot set itself.
    dt.command("Network.setCookies", {"cookies": [
        {"name": "k", "value": "old", "url": server.url("/"), "httpOnly": True, "sameSite": "Strict",
         "expires": 4102444800},
        {"name": "k", "value": "deep", "url": server.url("/sub/x"), "path": "/sub"},
        {"name": "", "value": "nameless", "url": server.url("/")},
    ]}, t.session)
    before = store(t, name)
    assert len(before) == (2 if name else 1)
    error = fails("page_operation", "Invalid cookie fields", lambda: p.set_cookie(name, value))
    assert "set cookie" in str(error)
    assert store(t, name) == before


@pytest.mark.parametrize("path, url, message", [
    ("about:blank", None, "Blank page can not have cookie"),
    ("/plain.html", "data:text/html,x", "Data URL page can not have cookie"),
    ("/plain.html", " about:blank ", "Blank page can not have cookie"),
])
def test_cookie_refused_before_the_store(chromium, server, pages, path, url, message):
    p = chromium.browser.new_page(path if path.startswith("about:") else server.url(path))
    pages.append(p)
    if path == "/plain.html":
        p.set_cookie("keep", "1")
    fails("page_operation", f"page operation set cookie failed: {message}", lambda: p.set_cookie("a", "1", url=url))
    assert p.cookie_header() == (None if path.startswith("about:") else "keep=1")
    p.clear_cookies()


# ---- Web Storage ----

def test_storage_set_and_removed_survives_navigation(tab, server):
    t = tab("/plain.html")
    p = t.page
    key, value = "k\"'\\ é", "v\"'\\\n ü"
    t.js("0")  # attach the side channel before the page moves
    p.set_local_storage(key, value)
    p.set_session_storage("s", "1")
    p.set_local_storage("gone", "x")
    p.set_local_storage("gone", None)
    p.goto(server.url("/long.html"))
    got = t.js(f"[localStorage.getItem({json.dumps(key)}), sessionStorage.getItem('s'), "
               "localStorage.getItem('gone'), localStorage.length]")
    assert got == [value, "1", None, 1]
    p.set_session_storage("s", None)
    assert t.js("sessionStorage.length") == 0


@pytest.mark.parametrize("url", ["about:blank", "data:text/html,<p>x</p>"])
@pytest.mark.parametrize("setter", ["set_local_storage", "set_session_storage"])
def test_storage_refused_without_an_origin(chromium, pages, url, setter):
    p = chromium.browser.new_page(url)
    pages.append(p)
    error = raises("javascript", lambda: getattr(p, setter)("k", "v"))
    assert "SecurityError" in str(error)


# ---- clipboard ----

PERMISSION = "navigator.permissions.query({name: 'clipboard-read'}).then(s => s.state)"


def test_clipboard_round_trips(tab, chromium, server, pages):
    t = tab("/plain.html")
    p = t.page
    text = "héllo\n\"clip\" \\ 🙂"
    p.clipboard_write_text(text)
    assert p.clipboard_read_text() == text
    assert chromium.devtools.command("Runtime.evaluate", {"expression": PERMISSION, "awaitPromise": True},
                                     t.session)["result"]["value"] == "prompt"

    # Another tab takes the focus: both directions still work from here.
    other = tab("/plain.html")
    other.page.activate()
    p.clipboard_write_text("second")
    other.page.activate()
    assert p.clipboard_read_text() == "second"

    # A tab of its own browser context needs the grant in that context.
    own = p.new_page(server.url("/plain.html"), new_context=True)
    pages.append(own)
    own.clipboard_write_text("in a context")
    assert own.clipboard_read_text() == "in a context"


@pytest.mark.parametrize("call, operation", [
    (lambda p: p.clipboard_read_text(), "clipboard_read_text"),
    (lambda p: p.clipboard_write_text("x"), "clipboard_write_text"),
])
def test_clipboard_needs_a_secure_context(chromium, pages, call, operation):
    p = chromium.browser.new_page("about:blank")
    pages.append(p)
    fails("unsupported_operation", f"{operation}() requires a secure-context page with navigator.clipboard",
          lambda: call(p))
