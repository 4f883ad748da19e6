"""Frames: Page.frame and the Frame class against headless chromium and
nested iframes two deep (their owners with borders and padding) served by a
local HTTP server in a thread of this process.

A raw DevTools session on the same tab changes the page behind the
library's back and reads the frame tree and the documents independently."""

import threading
import time

import pytest

import tarnwick_native as tw
from _http_server import LocalServer, Reply
from _tabs import Tab, Ticker, ids, raises, tab_opener, timed


def html(text):
    return lambda request: Reply(200, f"<!doctype html>{text}".encode(), [("Content-Type", "text/html; charset=utf-8")])


OUTER_STYLE = "border: 7px solid black; padding: 5px"
INNER_STYLE = "border: 4px solid black; padding: 3px"

ROUTES = {
    "/top.html": html(
        f"<title>top</title><p id=t1>top one</p>"
        f"<iframe id=outer name=outerframe style='{OUTER_STYLE}' src='/outer.html'></iframe>"
        "<div id=plain>not a frame</div><p id=t2>top two</p>"),
    "/outer.html": html(
        f"<title>outer</title><p id=o1>outer one</p>"
        f"<iframe id=inner name=innerframe style='{INNER_STYLE}' src='/inner.html'></iframe>"),
    # No title; a text node between the paragraphs, for XPath hits that are
    # not elements.
    "/inner.html": html(
        "<body><p id=b class=x>bee</p>loose text<p id=c class=x>see</p><div id=d><p id=e class=x>ee</p></div>"
        "</body>"),
    "/empty.html": html("<title>empty</title><p id=only>nothing framed yet</p>"),
    # Filled in per test: the iframe's host is localhost, another site than
    # the page's 127.0.0.1.
    "/remote.html": None,
}

PAGE_MARKER = "data-tarnwick-page-marker"

# The marked nodes in the top document and both frame documents (all of one
# origin, so reachable from the top).
COUNT_MARKERS = (
    "(() => { const docs = [document]; const o = document.getElementById('outer'); "
    "if (o && o.contentDocument) { docs.push(o.contentDocument); "
    "const i = o.contentDocument.getElementById('inner'); if (i && i.contentDocument) docs.push(i.contentDocument); } "
    f"return docs.reduce((n, d) => n + d.querySelectorAll('[{PAGE_MARKER}]').length, 0); }})()")


@pytest.fixture(scope="module")
def server():
    s = LocalServer(ROUTES)
    s.routes["/remote.html"] = html(
        f"<title>remote</title><iframe id=remote src='{s.url('/inner.html', host='localhost')}'></iframe>")
    yield s
    s.close()


class FrameTab(Tab):
    def frame_tree(self):
        """{frame id: url} of the frames this tab's renderer holds."""
        out = {}

        def walk(node):
            out[node["frame"]["id"]] = node["frame"]["url"]
            for child in node.get("childFrames", []):
                walk(child)

        walk(self.chromium.devtools.command("Page.getFrameTree", {}, self.session)["frameTree"])
        return out

    def markers_left(self):
        return self.js(COUNT_MARKERS)


@pytest.fixture
def tab(chromium, server):
    yield from tab_opener(lambda path="/top.html": FrameTab(chromium, server, path))


# ---- the class surface ----

def test_frame_class_surface(tab):
    t = tab()
    frame = t.page.frame("css:#outer")
    assert type(frame) is tw.Frame and tw.Frame.__module__ == "tarnwick_native"
    with pytest.raises(TypeError):
        tw.Frame()
    assert tw.Page.frame.__text_signature__ == "($self, locator, timeout_ms=None)"
    assert tw.Frame.find.__text_signature__ == "($self, locator)"
    assert tw.Frame.url.__text_signature__ == "($self)"
    # id: a str property, equal on every read, that cannot be set or deleted.
    first = frame.id
    assert isinstance(first, str) and first and frame.id == first
    with pytest.raises(AttributeError):
        frame.id = "other"
    with pytest.raises(AttributeError):
        del frame.id
    assert frame.id == first
    # Entering again gives another object for the same frame.
    again = t.page.frame("css:#outer")
    assert again is not frame and again.id == first


# ---- entering ----

@pytest.mark.parametrize("locator", [
    "css:#outer",
    "#outer",
    "xpath://iframe[@id='outer']",
    "@id=outer",
    "@name=outerframe",
    "tag:iframe",
])
def test_enter_by_every_locator_form(tab, server, locator):
    t = tab()
    frame = t.page.frame(locator)
    tree = t.frame_tree()
    assert tree[frame.id] == server.url("/outer.html")
    assert frame.url() == server.url("/outer.html")
    assert frame.title() == "outer"
    assert frame.find("css:#o1").text() == "outer one"


def test_enter_the_inner_frame_by_xpath(tab, server):
    t = tab()
    outer = t.page.frame("css:#outer")
    inner = t.page.frame("xpath://iframe[@id='inner']")
    tree = t.frame_tree()
    assert len(tree) == 3 and outer.id in tree and inner.id != outer.id
    assert tree[inner.id] == server.url("/inner.html")
    assert inner.url() == server.url("/inner.html")
    assert inner.title() == ""  # the inner page has no title element
    assert inner.find("css:#b").text() == "bee"
    # CSS looks in the top document only, as Page.find does.
    raises("element_not_found", lambda: t.page.frame("css:#inner"))
    assert t.markers_left() == 0


# ---- lookups inside a frame ----

@pytest.mark.parametrize("locator, first, every", [
    ("css:.x", "b", ["b", "c", "e"]),
    ("#d > p", "e", ["e"]),
    ("xpath://p", "b", ["b", "c", "e"]),
    # Text nodes among the hits are skipped by find_all; find takes the
    # first hit only, and a text node there is no match.
    ("xpath://body/node()", "b", ["b", "c", "d"]),
    ("xpath://p/text() | //div", None, ["d"]),
    ("@class=x", "b", ["b", "c", "e"]),
    ("text=see", "c", ["c"]),
])
def test_find_and_find_all_in_the_inner_frame(tab, locator, first, every):
    t = tab()
    inner = t.page.frame("xpath://iframe[@id='inner']")
    if first is None:
        raises("element_not_found", lambda: inner.find(locator))
    else:
        assert inner.find(locator).attr("id") == first
    found = inner.find_all(locator)
    assert ids(found) == every
    assert all(type(e) is tw.Element for e in found)
    assert t.markers_left() == 0


def test_lookups_give_usable_elements_and_leave_no_marker(tab):
    t = tab()
    outer = t.page.frame("css:#outer")
    inner = t.page.frame("xpath://iframe[@id='inner']")
    assert [e.text() for e in inner.find_all("css:p")] == ["bee", "see", "ee"]
    div = inner.find("xpath://div")
    assert div.find("css:p").text() == "ee"
    assert PAGE_MARKER not in div.attr("html")
    # The outer frame sees its own document, not the inner one's.
    assert ids(outer.find_all("css:p")) == ["o1"]
    assert outer.find("css:iframe").attr("id") == "inner"
    assert outer.find_all("css:.x") == [] and inner.find_all("xpath://table") == []
    for frame, locator in ((outer, "css:#b"), (inner, "xpath://p[@id='o1']"), (inner, "css:.none")):
        e = raises("element_not_found", lambda: frame.find(locator))
        assert f"frame element not found: {locator}" in str(e)
    assert t.markers_left() == 0
    assert PAGE_MARKER not in t.page.html()


# ---- waiting for a frame ----

ADD_LATER = ("setTimeout(() => { const f = document.createElement('iframe'); f.id = 'late'; "
             "f.src = '/outer.html'; document.body.append(f); }, 300); 0")
# Resolves once the late frame's document has loaded.
LATE_LOADED = ("new Promise((done) => { const f = document.getElementById('late'); "
               "const ready = () => f.contentDocument && f.contentDocument.readyState === 'complete' "
               "&& f.contentWindow.location.pathname === '/outer.html'; "
               "if (ready()) done(1); else f.addEventListener('load', () => done(1)); })")


def test_frame_waits_for_an_iframe_while_other_threads_run(tab, server):
    t = tab("/empty.html")
    t.js(ADD_LATER)
    with Ticker(0.005) as ticker:
        frame, took = timed(lambda: t.page.frame("css:#late", timeout_ms=2000))
    assert 0.15 <= took < 1.5
    assert ticker.counted >= 20  # the counter kept running while the call waited
    assert frame.id in t.frame_tree()
    t.chromium.devtools.command("Runtime.evaluate", {"expression": LATE_LOADED, "awaitPromise": True}, t.session)
    assert frame.url() == server.url("/outer.html")
    assert frame.find("css:#o1").text() == "outer one"


# A script in the frame waits behind a busy renderer; the lock is free.
@pytest.mark.parametrize("call", [
    lambda f: f.title(),
    lambda f: f.find("css:#b"),
    lambda f: f.find_all("xpath://p"),
], ids=["title", "find", "find_all"])
def test_frame_calls_release_the_interpreter_lock(tab, server, call):
    t = tab()
    inner = t.page.frame("xpath://iframe[@id='inner']")
    # The page tells the server, by a synchronous request, just before it
    # keeps its renderer busy: the call starts once the renderer is held,
    # however late a loaded machine runs the page's timer.
    started = threading.Event()
    server.routes["/busy"] = lambda request: (started.set(), Reply(204))[1]
    t.js("setTimeout(() => { const x = new XMLHttpRequest(); x.open('GET', '/busy', false); x.send(); "
         "const end = Date.now() + 500; while (Date.now() < end); }, 0); 0")
    assert started.wait(10)
    with Ticker(0.005) as ticker:
        _, took = timed(lambda: call(inner))
    assert took >= 0.2
    assert ticker.counted >= 20


# ---- bad input ----

@pytest.mark.parametrize("timeout_ms", [None, 3000])
@pytest.mark.parametrize("locator", ["", "   ", "@id", "text=", "role=button[name=]"])
def test_unparsable_locators_fail_at_once(tab, locator, timeout_ms):
    t = tab()
    _, took = timed(lambda: raises("unsupported_locator", lambda: t.page.frame(locator, timeout_ms=timeout_ms)))
    assert took < 1


def test_no_iframe(tab):
    page = tab().page
    _, took = timed(lambda: raises("element_not_found", lambda: page.frame("css:#missing")))
    assert took < 1
    e, took = timed(lambda: raises("timeout", lambda: page.frame("  css:#missing ", timeout_ms=500)))
    assert "wait for element timed out: css:#missing" in str(e)
    assert 0.5 <= took < 2


@pytest.mark.parametrize("locator", ["css:#plain", "css:#t1", "xpath://p[@id='o1']"])
def test_an_element_that_owns_no_frame(tab, locator):
    t = tab()
    e = raises("page_operation", lambda: t.page.frame(locator))
    assert "frame element has no frame id" in str(e)
    assert t.markers_left() == 0


@pytest.mark.parametrize("call, exc, name", [
    (lambda page, f: page.frame(1), TypeError, "locator"),
    (lambda page, f: page.frame(None), TypeError, "locator"),
    (lambda page, f: page.frame("css:#outer", timeout_ms="5"), TypeError, "timeout_ms"),
    (lambda page, f: page.frame("css:#outer", timeout_ms=-1), OverflowError, None),
    (lambda page, f: f.find(b"css:p"), TypeError, "locator"),
    (lambda page, f: f.find_all(None), TypeError, "locator"),
])
def test_argument_errors(tab, call, exc, name):
    page = tab().page
    frame = page.frame("css:#outer")
    with pytest.raises(exc) as info:
        call(page, frame)
    if name:
        assert f"argument '{name}'" in str(info.value)


# ---- frames out of reach ----

def unreachable(frame):
    """Every lookup of the frame fails at once with the context error, and
    its URL reads as None."""
    started = time.monotonic()
    for call in (frame.title, lambda: frame.find("css:#b"), lambda: frame.find_all("css:p")):
        e = raises("page_operation", call)
        assert f"frame execution context is unavailable: {frame.id}" in str(e)
    assert frame.url() is None
    assert time.monotonic() - started < 1


def test_a_frame_whose_iframe_was_removed(tab):
    t = tab()
    inner = t.page.frame("xpath://iframe[@id='inner']")
    outer = t.page.frame("css:#outer")
    assert inner.find("css:#b").text() == "bee"
    t.js("document.getElementById('outer').contentDocument.getElementById('inner').remove(); 0")
    unreachable(inner)
    assert inner.id not in t.frame_tree()
    # Its parent is untouched, and the page's lookups no longer reach it.
    assert outer.find("css:#o1").text() == "outer one"
    raises("element_not_found", lambda: t.page.frame("xpath://iframe[@id='inner']"))
    assert t.page.find_all("xpath://p[@class='x']") == []


def test_a_frame_of_another_site(tab):
    t = tab("/remote.html")
    frame = t.page.frame("css:#remote")
    assert frame.id and frame.id not in t.frame_tree()  # in a renderer of its own
    unreachable(frame)
    assert t.page.title() == "remote"
