"""Page reads on a page that replaces its own document again and again (it
reloads itself 40 ms after each load starts): a read that meets the change
answers from the new document, never with the browser's "Cannot find context
with specified id"; and closing such a tab leaves no tab behind. Against
headless chromium and a local HTTP server in a thread of this process."""

import threading
import time

import pytest

from _http_server import Reply
from conftest import Chromium

SCRIPT = "setTimeout(() => location.reload(), 40);"
PAGE = ("<!DOCTYPE html><title>R</title><p id=p>reloading</p><div style='height:3000px'></div>"
        f"<script>{SCRIPT}</script>")
ROUTES = {"/reload.html": lambda request: Reply(200, PAGE.encode(), [("Content-Type", "text/html; charset=utf-8")])}


def parsed_states():
    """Every html() the page can show: its doctype and root element as the
    parser has built them, from the new document before the parser starts
    (no doctype, no root) to the whole page. The parser may stop after any
    token of the page (a script end tag runs the script first), and a text
    after any of its characters (the body may come in several pieces); an
    element shows with its end tag whether or not the parser has met it,
    and a start tag shows with all its attributes or not at all."""
    states = {"", "<!DOCTYPE html>"}
    title, p, div, script = (["title", "", []], ["p", ' id="p"', []], ["div", ' style="height:3000px"', []],
                             ["script", "", []])
    head, body = ["head", "", [title]], ["body", "", []]
    root = ["html", "", [head]]

    def show(node):
        if isinstance(node, str):
            return node
        name, attributes, children = node
        return f"<{name}{attributes}>{''.join(show(c) for c in children)}</{name}>"

    def state():
        states.add("<!DOCTYPE html>" + show(root))

    def text_into(element, text):
        for end in range(1, len(text) + 1):
            element[2][:] = [text[:end]]
            state()

    state()  # <title> opens html and head
    text_into(title, "R")
    root[2].append(body)  # <p> closes head and opens body
    body[2].append(p)
    state()
    text_into(p, "reloading")
    body[2].append(div)
    state()
    body[2].append(script)
    state()
    text_into(script, SCRIPT)
    return states


HTML_SHAPES = parsed_states()

# Each read with what it may give: the document may be caught before its
# title or body are parsed.
READS = {
    "title": (lambda p: p.title(), lambda v: v in ("R", "")),
    "html": (lambda p: p.html(), lambda v: v in HTML_SHAPES),
    "snapshot": (lambda p: p.snapshot().html, lambda v: v in HTML_SHAPES),
    "set_zoom_factor": (lambda p: p.set_zoom_factor(1.5), lambda v: v is None),
    "scroll_to_location": (lambda p: p.scroll_to_location(0, 50), lambda v: v is None),
}
CALLS = 150


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    """The module's browser, its reads bounded at 20 s: on two cores, four
    tabs that each replace their document 25 times a second keep the
    browser's own process busy, and a read there can take seconds before a
    document lives long enough to answer it. What is tested is that it
    answers, not how fast."""
    c = Chromium(tmp_path_factory.mktemp("chromium"), base_timeout_secs=20, script_timeout_secs=20)
    yield c
    c.close()


def read_many(page, calls, failures, reads=READS, returned=None):
    """Each read `calls` times; what failed goes to `failures`, the name of
    each read that returned a fitting value to the set `returned`."""
    for read, (call, fits) in reads.items():
        for _ in range(calls):
            try:
                value = call(page)
            except RuntimeError as e:
                failures.append(f"{read}: {e.kind}: {e}")
                continue
            if not fits(value):
                failures.append(f"{read}: {value!r}")
            elif returned is not None:
                returned.add(read)


def reloading_tab(chromium, server):
    page = chromium.browser.new_page()
    page.goto(server.url("/reload.html"))
    return page


def test_reads_on_a_page_that_reloads_itself(chromium, server):
    page = reloading_tab(chromium, server)
    failures = []
    try:
        read_many(page, CALLS, failures)
    finally:
        page.close()
    assert not failures, "\n".join(failures[:20])


def read_many_at_once(pages, calls, failures, reads=READS, returned=None):
    """`read_many` on each page, each in a thread of its own (with the set
    of `returned` of the same index)."""
    returned = returned or [None] * len(pages)
    threads = [threading.Thread(target=read_many, args=(p, calls, failures, reads, r)) for p, r in zip(pages, returned)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def test_reads_on_four_reloading_tabs_at_once(chromium, server):
    pages = [reloading_tab(chromium, server) for _ in range(4)]
    failures = []
    try:
        read_many_at_once(pages, CALLS // 3, failures)
    finally:
        for p in pages:
            p.close()
    assert not failures, "\n".join(failures[:20])


# Replaces its document every 40 ms once its button was pressed, so opening
# it is an ordinary goto; at "?rootless" each document loses its root
# halfway through its life.
SCROLLED = ("<!DOCTYPE html><title>S</title><button id=go onclick=\"sessionStorage.go = 1; location.reload()\">go"
            "</button><div style='height:3000px'></div><script>if (sessionStorage.go) { "
            "setTimeout(() => location.reload(), 40); "
            "if (location.search === '?rootless') setTimeout(() => document.documentElement.remove(), 20); }</script>")
ROUTES["/scrolled.html"] = lambda request: Reply(200, SCROLLED.encode(), [("Content-Type", "text/html; charset=utf-8")])

# Each scroll does something or, with no scrolling element, nothing: None.
SCROLLS = {name: (call, lambda v: v is None) for name, call in {
    "scroll_to_top": lambda p: p.scroll_to_top(),
    "scroll_to_bottom": lambda p: p.scroll_to_bottom(),
    "scroll_to_location": lambda p: p.scroll_to_location(0, 50),
    "scroll_up": lambda p: p.scroll_up(20),
    "scroll_down": lambda p: p.scroll_down(20),
    "scroll_left": lambda p: p.scroll_left(20),
    "scroll_right": lambda p: p.scroll_right(20),
}.items()}


def test_scrolls_on_four_tabs_that_replace_their_documents(chromium, server):
    # A document caught before its root is parsed, or after its script took
    # the root away, has nothing to scroll: the scroll does nothing. A call
    # may fail only as the documentation says a scroll can: past the script
    # bound, which a saturated machine, where no document lives long enough
    # for a script to reach it, can use up now and then: each scroll still
    # returns on each tab (one that never did would have waited out the
    # bound 15 times over).
    pages, failures, returned = [], [], [set() for _ in range(4)]
    try:
        for query in ["", "", "?rootless", "?rootless"]:
            pages.append(chromium.browser.new_page())
            pages[-1].goto(server.url(f"/scrolled.html{query}"))
            pages[-1].click("css:#go")
        read_many_at_once(pages, 15, failures, SCROLLS, returned)
    finally:
        for p in pages:
            p.close()
    undocumented = [f for f in failures if not f.startswith(tuple(f"{name}: timeout: " for name in SCROLLS))]
    assert not undocumented, f"{len(undocumented)} of {4 * 15 * len(SCROLLS)} failed:\n" + "\n".join(undocumented[:20])
    never = [f"tab {i}: {name}" for i, r in enumerate(returned) for name in SCROLLS if name not in r]
    assert not never, f"never returned ({len(failures)} of {4 * 15 * len(SCROLLS)} timed out): " + ", ".join(never)


# A close that the browser answers can still be dropped by a document that
# commits before the tab ends (about one close in four on this page).
CLOSES = 24


def read_until_gone(page, stop):
    while not stop.is_set():
        try:
            page.title()
        except RuntimeError:
            return


def close_behind_the_back(dt, ids):
    """Closes tabs the library left open, so that they do not load the
    browser for the closes after them (the browser may drop these closes too)."""
    for _ in range(40):
        if not ids & {t["targetId"] for t in dt.tabs()}:
            return
        for target in ids:
            try:
                dt.command("Target.closeTarget", {"targetId": target})
            except RuntimeError:
                pass
        time.sleep(0.05)


def test_closing_tabs_that_reload_themselves(chromium, server):
    dt = chromium.devtools

    def listed():
        return {t["targetId"] for t in dt.tabs()}

    opener = chromium.browser.new_page()
    left_open, answering = [], []
    try:
        for i in range(CLOSES):
            before = listed()
            # Every fourth tab has a browser context of its own, which the
            # close disposes of.
            page = opener.new_page(new_context=i % 4 == 3)
            page.goto(server.url("/reload.html"))
            assert len(listed() - before) == 1
            stop = threading.Event()
            reader = threading.Thread(target=read_until_gone, args=(page, stop))
            reader.start()
            try:
                # Spread over the page's reload cycle: a close that meets a
                # navigation on its way to commit is the one the browser drops.
                time.sleep(0.1 + i % 8 * 0.011)
                page.close()
            finally:
                stop.set()
                reader.join()
            try:
                page.title()
                answering.append(i)
            except RuntimeError:
                pass
            if listed() != before:
                left_open.append(i)
                close_behind_the_back(dt, listed() - before)
    finally:
        opener.close()
    assert not left_open, f"{len(left_open)} of {CLOSES} closed tabs still open: closes {left_open}"
    assert not answering, f"closed pages that still answer: closes {answering}"
