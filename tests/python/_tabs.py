"""Tabs for the element, frame and action tests: a fresh tab on a page of
the test's server, with a raw DevTools session beside it for changing and
reading the page behind the library's back; and small helpers those tests
share."""

import itertools
import threading
import time

import pytest

_tokens = itertools.count()


class Tab:
    """A fresh tab on `path` (made unique, so the side channel finds it)."""

    def __init__(self, chromium, server, path):
        self.chromium = chromium
        self.url = server.url(f"{path}?t={next(_tokens)}")
        self.page = chromium.browser.new_page()
        self.page.goto(self.url)
        self._session = None

    @property
    def session(self):
        if self._session is None:
            dt = self.chromium.devtools
            self._session = dt.attach(dt.target_id(self.url))
        return self._session

    def js(self, expression):
        return self.chromium.devtools.evaluate(self.session, expression)


def tab_opener(make):
    """A fixture body: yields `open_tab(path)` built with `make(path)` and
    closes every tab it made."""
    made = []

    def open_tab(*args):
        made.append(make(*args))
        return made[-1]

    yield open_tab
    for t in made:
        t.page.close()


def ids(elements):
    return [e.attr("id") for e in elements]


def raises(kind, call):
    with pytest.raises(RuntimeError) as info:
        call()
    assert info.value.kind == kind, str(info.value)
    return info.value


def timed(call):
    started = time.monotonic()
    result = call()
    return result, time.monotonic() - started


class Ticker:
    """Another Python thread counting while the block runs: a call that kept
    the interpreter lock while it waited would leave `counted` near 0."""

    def __init__(self, interval=0.001):
        self.interval = interval
        self.counted = 0
        self._ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._count)

    def _count(self):
        while not self._stop.is_set():
            self._ticks += 1
            time.sleep(self.interval)

    def __enter__(self):
        self._thread.start()
        time.sleep(0.02)
        self._before = self._ticks
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.counted = self._ticks - self._before
        return False


def eventually(check, timeout=5.0):
    """True once `check()` is, polling for up to `timeout` seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.02)
    return check()
