"""Shadow roots: Element.shadow_root, Frame.shadow_root and the ShadowRoot
class against headless chromium and a local HTTP server in a thread of this
process (a call that kept the interpreter lock would stall it).

The main page holds an open root (a light child on its host, a <style>
first, escaped and duplicate ids, a nested root), a closed root holding a
closed root, an empty root, a plain div, an <input> (the browser's own root)
and an iframe whose document has a root of its own. Roots are built by page
scripts, so closed ones are out of the page's own reach."""

import threading
import time

import pytest

import tarnwick_native as tw
from _http_server import Reply
from _tabs import Ticker, ids, raises, timed


def html(text):
    return lambda request: Reply(200, f"<!doctype html>{text}".encode(), [("Content-Type", "text/html; charset=utf-8")])


# Written as the browser serialises it, so innerHTML reads back byte for byte.
OPEN = ('<style>p { color: red; }</style><section><p id="1abc">one</p><p id="a b">two</p><p id="dup">three</p>'
        '<div id="nested">nested</div></section><span id="dup">span</span><div id="top">top</div>'
        '<div id="inner_host"></div>')
CLOSED = '<ul><li id="c1">alpha</li><li id="c2">beta</li></ul><div id="c_inner"></div>'
FRAMED = '<p id="fp">framed</p>'
TIMED = '<style></style><p id="stay">stay</p><p id="gone">gone</p>'
MANY = "<ul>" + "".join(f'<li id="i{i}">item {i}</li>' for i in range(300)) + "</ul>"


def attach(host, mode, content):
    return (f"(() => {{ const r = document.getElementById('{host}').attachShadow({{mode: '{mode}'}});"
            f" r.innerHTML = {content!r}; return r; }})()")


ROUTES = {
    "/roots.html": html(
        "<title>roots</title><div id=open_host><b id=light>light</b></div><div id=closed_host></div>"
        "<div id=empty_host></div><div id=plain>plain</div><input id=field value=x>"
        "<iframe id=frame src='/framed.html'></iframe>"
        "<script>"
        f"const open = {attach('open_host', 'open', OPEN)};"
        "open.getElementById('inner_host').attachShadow({mode: 'open'}).innerHTML = '<i id=\"deep\">deep</i>';"
        f"const closed = {attach('closed_host', 'closed', CLOSED)};"
        "closed.getElementById('c_inner').attachShadow({mode: 'closed'}).innerHTML = '<em id=\"cdeep\">cdeep</em>';"
        "document.getElementById('empty_host').attachShadow({mode: 'open'});"
        "</script>"),
    "/framed.html": html(
        "<title>framed</title><div id=fhost></div>"
        f"<script>{attach('fhost', 'open', FRAMED)};</script>"),
    # A page timer removes #gone and adds #added 400 ms after load.
    "/timer.html": html(
        "<title>timer</title><div id=host></div><script>"
        f"const r = {attach('host', 'open', TIMED)};"
        "setTimeout(() => { r.getElementById('gone').remove(); r.append(Object.assign("
        "document.createElement('p'), {id: 'added', textContent: 'added'})); }, 400);"
        "</script>"),
    "/many.html": html(
        "<title>many</title><div id=host></div><script>"
        f"{attach('host', 'open', MANY)};"
        "</script>"),
    "/other.html": html("<title>other</title><p>other</p>"),
    # Roots whose page then breaks the lookups scripts would use.
    "/patched.html": html(
        "<title>patched</title><div id=open_host></div><div id=closed_host></div><script>"
        f"const open = {attach('open_host', 'open', '<p id=o1>o1</p><div id=nest></div><p id=o2>o2</p>')};"
        "open.getElementById('nest').attachShadow({mode: 'open'}).innerHTML = '<p id=n1>n1</p><p id=n2>n2</p>';"
        f"{attach('closed_host', 'closed', '<ul><li><p id=c1>c1</p></li></ul><p id=c2>c2</p>')};"
        "ShadowRoot.prototype.querySelector = () => null;"
        "ShadowRoot.prototype.querySelectorAll = () => document.createDocumentFragment().childNodes;"
        "Array.from = () => [];"
        "</script>"),
}

MARKER = "data-tarnwick-marker"


def root_of(page, host_id):
    return page.find(f"css:#{host_id}").shadow_root()


def no_marker_left(t):
    """No stamp in the document, in any root the page reaches, or in the
    closed roots (read through the library)."""
    page = t.page
    assert MARKER not in page.html()
    assert t.js(f"document.querySelectorAll('[{MARKER}]').length + "
                f"document.getElementById('open_host').shadowRoot.querySelectorAll('[{MARKER}]').length") == 0
    closed = root_of(page, "closed_host")
    for root in (root_of(page, "open_host"), closed, closed.find("css:#c_inner").shadow_root()):
        assert MARKER not in root.html()


# ---- the class surface ----

def test_shadow_root_class_surface(tab):
    page = tab("/roots.html").page
    root = root_of(page, "open_host")
    assert type(root) is tw.ShadowRoot and tw.ShadowRoot.__module__ == "tarnwick_native"
    assert tw.ShadowRoot.__doc__ is None
    with pytest.raises(TypeError):
        tw.ShadowRoot()
    for name, sig in [("html", "($self)"), ("host", "($self)"), ("find", "($self, locator)"),
                      ("find_all", "($self, locator)"), ("snapshot", "($self)")]:
        assert getattr(tw.ShadowRoot, name).__text_signature__ == sig
    assert tw.Element.shadow_root.__text_signature__ == "($self)"
    assert tw.Frame.shadow_root.__text_signature__ == "($self)"
    assert root_of(page, "open_host") is not root


# ---- lookups: order and reach ----

@pytest.mark.parametrize("host, locator, expected", [
    # CSS covers the root's own tree: no light child of the host, no nested root.
    ("open_host", "css:p", ["1abc", "a b", "dup"]),
    ("open_host", "css:#\\31 abc", ["1abc"]),
    ("open_host", "css:[id='a b']", ["a b"]),
    ("open_host", "css:#dup", ["dup", "dup"]),
    ("open_host", "css:#light", []),
    ("open_host", "css:#deep", []),
    # XPath on the root's content, anchored at its top level.
    ("open_host", "xpath:/div", ["top", "inner_host"]),
    ("open_host", "xpath://div", ["nested", "top", "inner_host"]),
    ("open_host", "xpath://p[@id='a b']", ["a b"]),
    ("open_host", "xpath://*[@id='dup']", ["dup", "dup"]),
    ("open_host", "xpath://i", []),
    ("open_host", "xpath://p/text()", []),
    ("open_host", "text=top", ["top"]),
    ("open_host", "text=nested", ["nested"]),
    ("open_host", "text=deep", []),
    ("closed_host", "css:li", ["c1", "c2"]),
    ("closed_host", "css:#cdeep", []),
    ("closed_host", "xpath://li", ["c1", "c2"]),
    ("closed_host", "xpath:/div", ["c_inner"]),
    ("closed_host", "xpath://li/text()", []),
    ("closed_host", "text=beta", ["c2"]),
    ("closed_host", "text=cdeep", []),
    ("empty_host", "css:*", []),
    ("empty_host", "xpath://*", []),
])
def test_find_all_order_and_reach(tab, host, locator, expected):
    t = tab("/roots.html")
    root = root_of(t.page, host)
    assert ids(root.find_all(locator)) == expected
    if expected:
        assert root.find(locator).attr("id") == expected[0]
    else:
        raises("element_not_found", lambda: root.find(locator))


def test_lookups_below_an_element_of_a_root(tab):
    page = tab("/roots.html").page
    root = root_of(page, "open_host")
    top = root.find("xpath:/div")
    assert top.text() == "top" and top.is_displayed()
    section = root.find("css:section")
    assert ids(section.find_all("css:p")) == ["1abc", "a b", "dup"]
    assert section.find("xpath:./div").attr("id") == "nested"
    assert section.find("css:#nested").text() == "nested"


def test_nested_roots(tab):
    t = tab("/roots.html")
    inner = root_of(t.page, "open_host").find("css:#inner_host").shadow_root()
    assert inner.find("css:i").text() == "deep"
    assert inner.host().attr("id") == "inner_host"
    # Closed in closed: page scripts see neither, the library both.
    assert t.js("document.getElementById('closed_host').shadowRoot === null") is True
    cinner = root_of(t.page, "closed_host").find("css:#c_inner").shadow_root()
    assert ids(cinner.find_all("xpath://em")) == ["cdeep"]
    assert cinner.html() == '<shadow_root><em id="cdeep">cdeep</em></shadow_root>'


def test_the_browsers_own_root(tab):
    root = root_of(tab("/roots.html").page, "field")
    assert root is not None
    assert root.html().startswith("<shadow_root>") and "x" in root.html()
    assert root.host().attr("id") == "field"


def test_a_root_in_an_iframe(tab):
    page = tab("/roots.html").page
    frame = page.frame("css:#frame")
    assert frame.shadow_root() is None
    root = frame.find("css:#fhost").shadow_root()
    assert root.find("css:#fp").text() == "framed"
    assert ids(root.find_all("xpath://p")) == ["fp"]
    assert root.host().attr("id") == "fhost"
    assert root.html() == '<shadow_root><p id="fp">framed</p></shadow_root>'


@pytest.mark.parametrize("locator", ["css:#plain", "css:iframe", "css:#light"])
def test_no_root_gives_none(tab, locator):
    assert tab("/roots.html").page.find(locator).shadow_root() is None


def test_lookups_ignore_the_pages_own_lookup_functions(tab):
    t = tab("/patched.html")
    assert t.js("document.getElementById('open_host').shadowRoot.querySelector('p')") is None
    # The host found by XPath: the tab's DOM agent has not been asked for
    # the document yet when the root's first lookup runs.
    open_root = t.page.find("xpath://div[@id='open_host']").shadow_root()
    nested = open_root.find("css:#nest").shadow_root()
    for root, expected in [(open_root, ["o1", "o2"]), (root_of(t.page, "closed_host"), ["c1", "c2"]),
                           (nested, ["n1", "n2"])]:
        assert ids(root.find_all("css:p")) == expected
        assert root.find("css:p").attr("id") == expected[0]
        assert root.find(f"css:#{expected[1]}").text() == expected[1]
        assert ids(root.find_all("xpath://p")) == expected
    assert MARKER not in t.page.html()


# ---- reads ----

@pytest.mark.parametrize("host, inner", [("open_host", OPEN), ("closed_host", CLOSED), ("empty_host", "")])
def test_html_byte_for_byte(tab, host, inner):
    assert root_of(tab("/roots.html").page, host).html() == f"<shadow_root>{inner}</shadow_root>"


@pytest.mark.parametrize("host", ["open_host", "closed_host"])
def test_host(tab, host):
    page = tab("/roots.html").page
    h = root_of(page, host).host()
    assert type(h) is tw.Element and h.attr("id") == host
    assert h.shadow_root().host().attr("id") == host


# ---- snapshots ----

def test_snapshot_is_the_whole_root(tab):
    page = tab("/roots.html").page
    snap = root_of(page, "open_host").snapshot()
    assert type(snap) is tw.DocumentElement
    # Everything after the leading <style> is there.
    assert [p.attr("id") for p in snap.find_all("css:p")] == ["1abc", "a b", "dup"]
    assert snap.find("css:#top").text() == "top"
    assert snap.find_all("css:#light") == []
    assert root_of(page, "empty_host").snapshot().find_all("css:*") == []


def test_snapshot_is_static_while_the_root_changes(tab):
    page = tab("/timer.html").page
    root = root_of(page, "host")
    snap = root.snapshot()
    gone = root.find("css:#gone")
    deadline = time.monotonic() + 3
    while root.find_all("css:#added") == [] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert ids(root.find_all("css:p")) == ["stay", "added"]
    assert [p.attr("id") for p in snap.find_all("css:p")] == ["stay", "gone"]
    # The held element of the removed node: not alive, and no lookup below it.
    assert gone.is_alive() is False
    for call in (gone.find, gone.find_all):
        raises("element_detached", lambda: call("css:b"))


# ---- no stamps, lost roots ----

def test_no_marker_left_after_lookups(tab):
    t = tab("/roots.html")
    for host in ("open_host", "closed_host", "empty_host"):
        root = root_of(t.page, host)
        for locator in ("css:p", "xpath://p", "xpath://li", "text=beta", "css:#missing", "xpath://nope"):
            try:
                root.find(locator)
            except RuntimeError:
                pass
            root.find_all(locator)
        raises("element_not_found", lambda: root.find("css:div[["))
        root.host()
        root.snapshot()
    no_marker_left(t)


def test_a_root_after_navigation_fails_at_once(tab, server):
    page = tab("/roots.html").page
    root = root_of(page, "open_host")
    page.goto(server.url("/other.html"))
    started = time.monotonic()
    for call in (lambda: root.find("css:p"), lambda: root.find_all("xpath://p"), root.html, root.host,
                 root.snapshot):
        with pytest.raises(RuntimeError):
            call()
    assert time.monotonic() - started < 2


# ---- bad input ----

@pytest.mark.parametrize("call", [
    lambda root: root.find(1),
    lambda root: root.find_all(None),
    lambda root: root.find(b"css:p"),
    lambda root: root.find_all(["css:p"]),
])
def test_a_locator_that_is_no_text(tab, call):
    root = root_of(tab("/roots.html").page, "open_host")
    with pytest.raises(TypeError) as info:
        call(root)
    assert "argument 'locator'" in str(info.value)


@pytest.mark.parametrize("locator", ["", "   ", "text="])
def test_unparsable_locators_fail_at_once(tab, locator):
    root = root_of(tab("/roots.html").page, "open_host")
    _, took = timed(lambda: [raises("unsupported_locator", lambda: call(locator))
                             for call in (root.find, root.find_all)])
    assert took < 1


@pytest.mark.parametrize("host", ["open_host", "closed_host"])
def test_a_selector_the_browser_rejects(tab, host):
    root = root_of(tab("/roots.html").page, host)
    for call in (root.find, root.find_all):
        e = raises("element_not_found", lambda: call("css:div[["))
        assert "selector lookup" in str(e)


# ---- threads ----

@pytest.mark.parametrize("locator", ["css:li", "xpath://li"])
def test_other_threads_run_during_a_find_all(tab, locator):
    root = root_of(tab("/many.html").page, "host")
    with Ticker() as ticker:
        found, took = timed(lambda: root.find_all(locator))
    assert len(found) == 300 and found[299].attr("id") == "i299"
    # The counter ran for a good part of the call (one tick is >= 1 ms).
    assert ticker.counted >= min(20, took / 0.001 / 4)


def test_lookups_beside_page_lookups_on_other_threads(tab):
    """A page lookup asks the tab for its document, which voids every node id
    handed out before; a root lookup running beside it must still find its
    nodes."""
    page = tab("/roots.html").page
    root = root_of(page, "closed_host")
    rounds = 150
    errors = []
    done = [0, 0, 0]

    def loop(n, call, expected):
        try:
            for _ in range(rounds):
                assert call() == expected
                done[n] += 1
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=loop, daemon=True, args=(0, lambda: ids(page.find_all("css:div[id$=host]")),
                                                                ["open_host", "closed_host", "empty_host"])),
               threading.Thread(target=loop, daemon=True, args=(1, lambda: ids(root.find_all("css:li")), ["c1", "c2"])),
               threading.Thread(target=loop, daemon=True, args=(2, lambda: root.find("css:li + li").attr("id"), "c2"))]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 60
    for t in threads:
        t.join(timeout=max(0, deadline - time.monotonic()))
    assert [t.is_alive() for t in threads] == [False] * 3, f"stuck after {done} rounds"
    assert errors == []
    assert done == [rounds] * 3
