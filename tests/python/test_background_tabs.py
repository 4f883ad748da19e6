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


class InFront:
    """Takes inputs, over and over in a thread of its own, in a tab alone in
    a window of its own: in front of its window whatever the library does
    before an input. `took` holds their times, at least three of them once
    the block ends."""

    def __init__(self, page, server, action):
        self.page = page.new_page(new_window=True)
        self.page.goto(server.url("/b.html"))
        self._action = action
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._error = None
        self.took = []

    def _run(self):
        try:
            while not self._stop.is_set() or len(self.took) < 3:
                self.took.append(self._action(self.page, len(self.took)))
        except Exception as e:  # noqa: BLE001 - raised in the test's thread
            self._error = e

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, kind, value, traceback):
        self._stop.set()
        self._thread.join(60)
        self.page.close()
        if kind is None and self._error is not None:
            raise self._error


def median(values):
    return sorted(values)[len(values) // 2]


# A tab behind the front one of its window is given a frame about once a
# second, and the browser answers a mouse move only with the tab's next
# frame: an input that does not bring its tab forward first stalls for most
# of a second. Each tab's inputs are held against those taken meanwhile in a
# tab in front of its own window, so that a busy machine slows both alike;
# medians, so that a stray slow input of either decides nothing.
STALL = 0.45


def stalled_tabs(took, in_front):
    """{tab: its input times} of the tabs whose inputs took a stall longer
    than those in front."""
    return {i: times for i, times in took.items() if median(times) - median(in_front.took) >= STALL}


@pytest.mark.parametrize("action, clicks", [
    (lambda p, turn: timed_click(p), 10),
    # Elsewhere each turn: a move to where the mouse already is is answered at once.
    (lambda p, turn: timed_hover(p, "css:#b" if turn % 2 else "css:#p"), 0),
], ids=["click", "hover"])
def test_input_round_robin_in_tabs_behind_the_front_one_never_stalls(chromium, server, action, clicks):
    # Two tabs in turn from one thread, so that every input goes to the tab
    # behind the front one, which answers a mouse move with its next frame,
    # about one a second, unless the input brings it forward. Its last frame
    # came with its last input, one input of the other tab ago: a stall would
    # last most of a second. A tab fresh from its load still draws frames of
    # its own for a moment: ten turns, so that most come after that.
    tabs = open_tabs(chromium, server, n=2)
    try:
        with InFront(tabs[0], server, action) as in_front:
            took = {i: [] for i in range(len(tabs))}
            for turn in range(10):
                for i, p in enumerate(tabs):
                    took[i].append(action(p, turn))
        assert stalled_tabs(took, in_front) == {}, (took, in_front.took)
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
        with InFront(tabs[0], server, lambda p, turn: timed_click(p)) as in_front:
            threads = [threading.Thread(target=click, args=(i,)) for i in range(len(tabs))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
        assert [p.title() for p in tabs] == ["5,visible,true,-"] * len(tabs)
        assert stalled_tabs(took, in_front) == {}, (took, in_front.took)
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
