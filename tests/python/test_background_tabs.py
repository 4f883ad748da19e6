"""Tabs that are not in front run as if they were: every page the library
sets up sees itself visible and focused, and input reaches a tab behind the
front one as fast as the front one."""

import threading
import time

import pytest

import tarnwick_native as tw
from _http_server import Reply

# The title shows the click count, what the page sees of itself and every
# change of visibility or focus it was told of ("-" for none).
PAGE = (b"<!doctype html><title>none</title><button id=b onclick='clicks++; show()'>b</button><p id=p>p</p><script>"
        b"let clicks = 0; const told = []; function show() { document.title = "
        b"[clicks, document.visibilityState, document.hasFocus(), told.join('+') || '-'].join(); } "
        b"for (const [target, type] of [[document, 'visibilitychange'], [window, 'blur'], [window, 'focus']]) "
        b"target.addEventListener(type, () => { told.push(type); show(); }); show();</script>")
ROUTES = {"/b.html": lambda request: Reply(200, PAGE, [("Content-Type", "text/html")])}


def timed_click(page):
    start = time.monotonic()
    page.click("css:#b", timeout_ms=10000)
    return time.monotonic() - start


def timed_hover(page, target):
    start = time.monotonic()
    page.find(target).hover()
    return time.monotonic() - start


def open_tabs(chromium, server, n=4):
    """`n` tabs of one window showing the button, the last one in front."""
    tabs = [chromium.browser.new_page() for _ in range(n)]
    for p in tabs:
        p.goto(server.url("/b.html"))
    return tabs


@pytest.mark.parametrize("action, clicks", [
    (lambda p, turn: timed_click(p), 5),
    # Elsewhere each turn: a move to where the mouse already is is answered at once.
    (lambda p, turn: timed_hover(p, "css:#b" if turn % 2 else "css:#p"), 0),
], ids=["click", "hover"])
def test_input_round_robin_in_tabs_behind_the_front_one_never_stalls(chromium, server, action, clicks):
    # Two tabs in turn from one thread, so that every input goes to the tab
    # behind the front one, which answers a mouse move with its next frame,
    # about one a second, unless the input brings it forward. Its last frame
    # came with its last input, one input of the other tab ago: a stall would
    # last most of a second.
    tabs = open_tabs(chromium, server, n=2)
    try:
        took = [action(p, turn) for turn in range(5) for p in tabs]
        # Each input alone: a median would hide a stall. An input takes about
        # 0.15 s, up to 0.6 s on a loaded machine; a stalled one about 1 s.
        assert max(took) < 0.75, took
        # Coming to the front is nothing the pages are told of.
        assert [p.title() for p in tabs] == [f"{clicks},visible,true,-"] * len(tabs)
    finally:
        for p in tabs:
            p.close()


def test_four_threads_clicking_in_their_own_tabs_never_stall(chromium, server):
    tabs = open_tabs(chromium, server)
    took = {}
    together = threading.Barrier(len(tabs))

    def click(i):
        element = tabs[i].find("css:#b")
        together.wait()
        took[i] = []
        for _ in range(5):
            start = time.monotonic()
            element.click(timeout_ms=10000)
            took[i].append(time.monotonic() - start)

    try:
        threads = [threading.Thread(target=click, args=(i,)) for i in range(len(tabs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert [p.title() for p in tabs] == ["5,visible,true,-"] * len(tabs)
        # Each click alone: a median would hide a stall. A stalled click waits
        # for its tab's next frame, a second away; one that is not stalled
        # takes up to 0.6 s with two cores shared by six busy loops.
        assert max(max(times) for times in took.values()) < 0.9, took
    finally:
        for p in tabs:
            p.close()


def test_pages_of_an_attached_browser_see_themselves_focused(chromium, server):
    attached = tw.Browser.connect(f"127.0.0.1:{chromium.port}")
    try:
        pages = [attached.new_page() for _ in range(2)]
        for p in pages:
            p.goto(server.url("/b.html"))
        for p in pages:
            timed_click(p)
            assert p.title() == "1,visible,true,-"
            p.close()
    finally:
        attached.close()
