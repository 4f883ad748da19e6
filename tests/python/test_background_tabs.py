"""Tabs that are not in front run as if they were: every page the library
sets up sees itself visible and focused, and input reaches a tab behind the
front one as fast as the front one."""

import statistics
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


def test_four_tabs_of_one_window_click_as_fast_as_a_front_tab(chromium, server):
    tabs = [chromium.browser.new_page() for _ in range(4)]
    # In a window of its own, so in front.
    front = tabs[0].new_page(new_window=True)
    try:
        for p in [front, *tabs]:
            p.goto(server.url("/b.html"))
        front_click = statistics.median(timed_click(front) for _ in range(3))
        took = [None] * len(tabs)
        together = threading.Barrier(len(tabs))

        def click(i):
            together.wait()
            took[i] = timed_click(tabs[i])

        threads = [threading.Thread(target=click, args=(i,)) for i in range(len(tabs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert [p.title() for p in tabs] == ["1,visible,true,-"] * len(tabs)
        # A throttled tab's click takes seconds, a front tab's about 0.13 s;
        # the bound leaves room for a loaded machine on both sides.
        assert max(took) < 2 * front_click + 0.5, (took, front_click)
    finally:
        for p in [front, *tabs]:
            p.close()


def timed_hover(page):
    # From elsewhere: a move to where the mouse already is is answered at once.
    page.find("css:#p").hover()
    start = time.monotonic()
    page.find("css:#b").hover()
    return time.monotonic() - start


def open_tabs(chromium, server, n=4):
    """`n` tabs of one window showing the button, the last one in front."""
    tabs = [chromium.browser.new_page() for _ in range(n)]
    for p in tabs:
        p.goto(server.url("/b.html"))
    return tabs


@pytest.mark.parametrize("action", [timed_click, timed_hover], ids=["click", "hover"])
def test_input_in_tabs_behind_the_front_one_takes_as_long_as_in_front(chromium, server, action):
    tabs = open_tabs(chromium, server)
    try:
        # One after another from one thread, five in each tab: a tab behind
        # the front one answers a mouse move with its next frame, about one a
        # second, unless the input brings it forward.
        for p in tabs:
            action(p)  # the tab's first input comes through at once
        medians = [statistics.median(action(p) for _ in range(5)) for p in tabs]
        front = medians[-1]
        assert all(m <= 1.5 * front + 0.05 for m in medians[:-1]), medians
        # Coming to the front is nothing the pages are told of.
        clicks = 6 if action is timed_click else 0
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
        # Each click alone: a median would hide a one-second stall.
        assert max(max(times) for times in took.values()) < 0.5, took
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
