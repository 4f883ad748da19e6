"""Fixtures shared by the browser-mode tests: one headless chromium per test
module, with short timeouts so that no failing test waits out a default."""

import socket

import pytest

import tarnwick_native as tw
from _devtools import DevTools
from _http_server import LocalServer
from _processes import debugging_port
from _tabs import Tab, tab_opener

# Explicit and short everywhere: base 5 s, page load 10 s, scripts 5 s, and
# no retries unless a test asks for them.
SHORT = dict(base_timeout_secs=5, page_load_timeout_secs=10, script_timeout_secs=5, retry_times=0,
             retry_interval_millis=0)


class Chromium:
    """A launched browser with a known debugging port. Load mode, retries and
    timeouts are fixed by the launch (attaching takes none of them)."""

    def __init__(self, tmp, **options):
        self.browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), **{**SHORT, **options})
        self.port = debugging_port(tmp)
        self._devtools = None

    @property
    def devtools(self):
        """An independent raw DevTools connection to the same browser."""
        if self._devtools is None:
            self._devtools = DevTools(self.port)
        return self._devtools

    def close(self):
        if self._devtools is not None:
            self._devtools.close()
        self.browser.close()


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    c = Chromium(tmp_path_factory.mktemp("chromium"))
    yield c
    c.close()


@pytest.fixture
def page(chromium):
    """A new tab of the module's browser, closed after the test."""
    p = chromium.browser.new_page()
    yield p
    p.close()


@pytest.fixture(scope="module")
def silent():
    """An address whose server takes connections and never answers."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    yield f"http://127.0.0.1:{s.getsockname()[1]}/never"
    s.close()


@pytest.fixture(scope="module")
def server(request):
    """The module's ROUTES served on 127.0.0.1."""
    s = LocalServer(request.module.ROUTES)
    yield s
    s.close()


@pytest.fixture
def tab(chromium, server):
    """`tab(path)` opens a fresh tab on the server's `path`; closed after the test."""
    yield from tab_opener(lambda path: Tab(chromium, server, path))
