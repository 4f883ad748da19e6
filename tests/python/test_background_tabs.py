"""Tabs that are not in front run as if they were: every page the library
sets up sees itself visible and focused, and is not throttled."""

import statistics
import threading
import time

import tarnwick_native as tw
from _http_server import Reply

# Each click writes the click count and what the page sees of itself.
PAGE = (b"<!doctype html><title>none</title><button id=b onclick=\"window.clicks = (window.clicks || 0) + 1; "
        b"document.title = [clicks, document.visibilityState, document.hasFocus()].join()\">b</button>")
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
        assert [p.title() for p in tabs] == ["1,visible,true"] * len(tabs)
        # A throttled tab's click takes seconds, a front tab's about 0.13 s;
        # the bound leaves room for a loaded machine on both sides.
        assert max(took) < 2 * front_click + 0.5, (took, front_click)
    finally:
        for p in [front, *tabs]:
            p.close()


def test_pages_of_an_attached_browser_see_themselves_focused(chromium, server):
    attached = tw.Browser.connect(f"127.0.0.1:{chromium.port}")
    try:
        pages = [attached.new_page() for _ in range(2)]
        for p in pages:
            p.goto(server.url("/b.html"))
        for p in pages:
            timed_click(p)
            assert p.title() == "1,visible,true"
            p.close()
    finally:
        attached.close()
