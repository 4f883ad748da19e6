"""Every error kind that the installed stub's docstrings of Browser, Page,
Element, Frame, Session, Document and DocumentElement name is raised where
they say: one call per documented (member, kind), run against headless
chromium and a local server, and checked against the kind it raises. A
kind a docstring names without a call here, or a call here for a kind no
docstring names any longer, fails as well, so the documentation editors show
and the code cannot drift apart."""

import ast
import pathlib
import re
import threading

import pytest

import tarnwick_native as tw
from _http_server import LocalServer, RawServer, Reply
from _processes import free_port
from _tabs import raises
from conftest import Chromium

STUB = pathlib.Path(tw.__file__).parent / "tarnwick_native-stubs" / "__init__.pyi"
KINDS = {"browser_launch", "browser_operation", "page_operation", "element_not_found", "element_detached",
         "element_ambiguous", "unsupported_locator", "unsupported_operation", "javascript", "http", "io", "timeout",
         "serialization", "invalid_input"}
# The 30 s DevTools command and browser-connect timeouts: Python cannot
# shorten them, and no test waits them out.
UNTRIGGERED = {("Page", "timeout"), ("Element", "timeout"), ("Browser.new_page", "timeout"),
               ("Browser.connect", "timeout")}
CLASSES = ("Browser", "Page", "Element", "Frame", "Session", "Document", "DocumentElement")


def documented():
    """{(owner, kind)}: owner "Page" for the class docstring, "Page.goto" for a method's."""
    pairs = set()
    for cls in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if not (isinstance(cls, ast.ClassDef) and cls.name in CLASSES):
            continue
        members = [(cls.name, cls)] + [(f"{cls.name}.{n.name}", n) for n in cls.body if isinstance(n, ast.FunctionDef)]
        for owner, node in members:
            pairs |= {(owner, k) for k in re.findall(r'"([a-z_]+)"', ast.get_docstring(node) or "") if k in KINDS}
    return pairs


def html(text):
    return lambda request: Reply(200, f"<!doctype html>{text}".encode(), [("Content-Type", "text/html; charset=utf-8")])


ROUTES = {
    "/kinds.html": html(
        "<title>kinds</title><div id=wrap><ul id=list><li>one</li></ul></div><div id=plain>plain</div>"
        "<button id=unseen style='visibility:hidden'>unseen</button><input id=field>"
        "<iframe id=inner src='/inner.html'></iframe>"),
    "/inner.html": html("<title>inner</title><p id=p>inner</p>"),
    # Filled in with the server's port: localhost is another site than the
    # page's 127.0.0.1, so the iframe runs out of the page's process.
    "/remote.html": None,
}


@pytest.fixture(scope="module")
def server():
    s = LocalServer(ROUTES)
    s.routes["/remote.html"] = html(f"<iframe id=remote src='{s.url('/inner.html', host='localhost')}'></iframe>")
    yield s
    s.close()


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    """Waits of a second: the shortcuts' base wait and one page load."""
    c = Chromium(tmp_path_factory.mktemp("chromium"), base_timeout_secs=1, page_load_timeout_secs=1)
    yield c
    c.close()


@pytest.fixture(scope="module")
def lost(tmp_path_factory):
    """A closed browser, with a page it had opened."""
    c = Chromium(tmp_path_factory.mktemp("lost"))
    c.page = c.browser.new_page()
    c.close()
    return c


class BrokenBodies(RawServer):
    """Answers every request with a status, headers and a body that falls
    short of its Content-Length: on /cut the connection then closes, on
    /stall it stays open and silent. Counts the connections each path got."""

    def __init__(self):
        self.connections = {}
        self._done = threading.Event()
        self._count_lock = threading.Lock()
        super().__init__()

    def serve(self, conn):
        got = self.read_head(conn)
        if got is None:
            return
        path = got[0].split(b" ", 2)[1].decode()
        with self._count_lock:
            self.connections[path] = self.connections.get(path, 0) + 1
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n0123456789")
        if path == "/stall":
            self._done.wait(30)

    def close(self):
        self._done.set()
        super().close()


@pytest.fixture(scope="module")
def broken():
    b = BrokenBodies()
    yield b
    b.close()


class Scene:
    """What a trigger works on; tabs are opened only when asked for."""

    def __init__(self, chromium, server, silent, lost, broken, tmp_path, monkeypatch, open_tab):
        self.chromium, self.server, self.silent, self.broken = chromium, server, silent, broken
        self.lost, self.lost_browser = lost.page, lost.browser
        self.tmp, self.monkeypatch, self._open = tmp_path, monkeypatch, open_tab
        self._tab = None

    @property
    def tab(self):
        if self._tab is None:
            self._tab = self._open("/kinds.html")
        return self._tab

    @property
    def page(self):
        return self.tab.page

    def el(self, id_):
        return self.page.find(f"css:#{id_}")

    def closed(self, every=False):
        """#list of a tab closed since: from find, or with every=True from find_all."""
        page = self.chromium.browser.new_page()
        page.goto(self.server.url("/kinds.html"))
        el = page.find_all("css:#list")[0] if every else page.find("css:#list")
        page.close()
        return el

    def replaced(self):
        """#plain, after a reload replaced its document."""
        el = self.el("plain")
        self.page.refresh()
        return el

    def doubled(self):
        """#list, after the page replaced it with two of its kind."""
        el = self.el("list")
        self.tab.js("document.getElementById('wrap').innerHTML = '<ul id=list></ul><ul id=list></ul>'; 0")
        return el

    def remote_frame(self):
        self.page.goto(self.server.url("/remote.html"))
        return self.page.frame("css:#remote")

    def storage_refused(self):
        self.page.goto("data:text/html,<p>no storage in data: pages")
        return self.page

    def document(self):
        return tw.Session().get(self.server.url("/kinds.html")).document

    def launch(self, **options):
        self.monkeypatch.delenv("TARNWICK_BROWSER_PATH", raising=False)  # it would take precedence
        return tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(self.tmp), **options)

    def cwd_gone(self):
        gone = self.tmp / "gone"
        gone.mkdir()
        self.monkeypatch.chdir(gone)
        gone.rmdir()

    def blocked_path(self):
        """A path whose parent is a plain file."""
        (self.tmp / "plain").write_text("x")
        return str(self.tmp / "plain" / "under.bin")


def download_into_gone_cwd(s):
    page = s.page
    s.cwd_gone()
    page.download("/inner.html")


NOT_A_URL = "no url at all"

TRIGGERS = {
    ("Browser.launch", "browser_launch"): lambda s: s.launch(browser_path=str(s.tmp / "missing")),
    ("Browser.launch", "browser_operation"): lambda s: s.launch(load_mode="bogus"),
    ("Browser.launch", "io"): lambda s: s.launch(source_ini_path=str(s.tmp / "missing.ini")),
    ("Browser.connect", "browser_launch"): lambda s: tw.Browser.connect(f"127.0.0.1:{free_port()}"),
    ("Browser.new_page", "browser_operation"): lambda s: s.lost_browser.new_page(),

    ("Page.goto", "page_operation"): lambda s: s.page.goto(NOT_A_URL),
    ("Page.goto", "timeout"): lambda s: s.page.goto(s.silent),
    ("Page.refresh", "page_operation"): lambda s: s.lost.refresh(),
    ("Page.close", "browser_operation"): lambda s: s.lost.close(),
    ("Page.find", "element_not_found"): lambda s: s.page.find("css:#nothing"),
    ("Page.find", "unsupported_locator"): lambda s: s.page.find("@id"),
    ("Page.find_all", "element_not_found"): lambda s: s.page.find_all("css:div[["),
    ("Page.find_all", "unsupported_locator"): lambda s: s.page.find_all("text="),
    ("Page.wait_for", "timeout"): lambda s: s.page.wait_for("css:#nothing", timeout_ms=100),
    ("Page.wait_for", "unsupported_locator"): lambda s: s.page.wait_for("role=", timeout_ms=100),
    # A prefix the browser cannot resolve, which our engine only meets when it evaluates.
    ("Page.wait_for", "element_not_found"): lambda s: s.page.wait_for("xpath://x:a", timeout_ms=5000),
    ("Page.frame", "element_not_found"): lambda s: s.page.frame("css:#nothing"),
    ("Page.frame", "page_operation"): lambda s: s.page.frame("css:#plain"),
    ("Page.frame", "timeout"): lambda s: s.page.frame("css:#nothing", timeout_ms=100),
    ("Page.frame", "unsupported_locator"): lambda s: s.page.frame("@id"),
    ("Page.click", "page_operation"): lambda s: s.page.click("css:#unseen", timeout_ms=200),
    ("Page.click", "timeout"): lambda s: s.page.click("css:#nothing", timeout_ms=100),
    ("Page.click", "unsupported_locator"): lambda s: s.page.click("text="),
    ("Page.input", "page_operation"): lambda s: s.page.input("css:#plain", "x", timeout_ms=200),
    ("Page.input", "timeout"): lambda s: s.page.input("css:#nothing", "x", timeout_ms=100),
    ("Page.input", "unsupported_locator"): lambda s: s.page.input("@id", "x"),
    ("Page.text", "timeout"): lambda s: s.page.text("css:#nothing"),
    ("Page.text", "unsupported_locator"): lambda s: s.page.text("label="),
    ("Page.attr", "timeout"): lambda s: s.page.attr("css:#nothing", "id"),
    ("Page.attr", "unsupported_locator"): lambda s: s.page.attr("label=", "id"),
    ("Page.click_to_upload", "page_operation"): lambda s: s.page.click_to_upload("css:#field", [], timeout_ms=100),
    ("Page.click_to_upload", "timeout"): lambda s: s.page.click_to_upload("css:#nothing", [__file__], timeout_ms=100),
    ("Page.click_for_new_page", "page_operation"): lambda s: s.page.click_for_new_page("css:#plain", timeout_ms=300),
    ("Page.click_for_new_page", "timeout"): lambda s: s.page.click_for_new_page("css:#nothing", timeout_ms=100),
    ("Page.set_upload_files", "page_operation"): lambda s: s.page.set_upload_files([]),
    ("Page.new_page", "browser_operation"): lambda s: s.lost.new_page(),
    ("Page.activate_tab", "browser_operation"): lambda s: s.page.activate_tab("no-such-tab"),
    ("Page.close_tab", "browser_operation"): lambda s: s.page.close_tab("no-such-tab"),
    ("Page.set_zoom_factor", "invalid_input"): lambda s: s.page.set_zoom_factor(0),
    ("Page.set_cookie", "page_operation"): lambda s: s.page.set_cookie("a", "b", url=NOT_A_URL),
    ("Page.set_session_storage", "javascript"): lambda s: s.storage_refused().set_session_storage("a", "b"),
    ("Page.set_local_storage", "javascript"): lambda s: s.storage_refused().set_local_storage("a", "b"),
    ("Page.save_screenshot", "page_operation"): lambda s: s.page.save_screenshot(str(s.tmp / "missing" / "x.png")),
    ("Page.download", "http"): lambda s: s.page.download("/missing.bin"),
    ("Page.download", "io"): download_into_gone_cwd,
    ("Page.download_to", "http"): lambda s: s.page.download_to("/missing.bin", str(s.tmp)),
    ("Page.download_to", "io"): lambda s: s.page.download_to("/inner.html", s.blocked_path()),

    ("Frame.title", "page_operation"): lambda s: s.remote_frame().title(),
    ("Frame.find", "element_not_found"): lambda s: s.page.frame("css:#inner").find("css:#nothing"),
    ("Frame.find", "unsupported_locator"): lambda s: s.page.frame("css:#inner").find("@id"),
    ("Frame.find", "page_operation"): lambda s: s.remote_frame().find("css:#p"),

    ("Element", "element_not_found"): lambda s: s.closed().focus(),
    ("Element", "element_ambiguous"): lambda s: s.doubled().focus(),
    ("Element", "element_detached"): lambda s: s.closed(every=True).focus(),
    ("Element", "page_operation"): lambda s: s.closed().attr("id"),
    ("Element", "javascript"): lambda s: s.closed().is_enabled(),
    ("Element.is_displayed", "javascript"): lambda s: s.replaced().is_displayed(),
    ("Element.is_enabled", "javascript"): lambda s: s.replaced().is_enabled(),
    ("Element.wait_until_displayed", "javascript"): lambda s: s.replaced().wait_until_displayed(timeout_ms=100),
    ("Element.wait_until_displayed", "page_operation"): lambda s: s.closed().wait_until_displayed(timeout_ms=100),
    ("Element.find", "element_not_found"): lambda s: s.el("list").find("css:p"),
    ("Element.find", "unsupported_locator"): lambda s: s.el("list").find("@id"),
    ("Element.click", "page_operation"): lambda s: s.el("unseen").click(timeout_ms=100),
    ("Element.click", "element_not_found"): lambda s: s.closed().click(),
    ("Element.clear", "page_operation"): lambda s: s.el("plain").clear(timeout_ms=100),
    ("Element.clear", "element_not_found"): lambda s: s.closed().clear(),
    ("Element.hover", "page_operation"): lambda s: s.el("unseen").hover(timeout_ms=100),
    ("Element.hover", "element_not_found"): lambda s: s.closed().hover(),
    ("Element.input", "page_operation"): lambda s: s.el("plain").input("x", timeout_ms=100),
    ("Element.input", "element_not_found"): lambda s: s.closed().input("x"),
    ("Element.press_key", "page_operation"): lambda s: s.el("field").press_key("NoSuchKey"),
    ("Element.submit", "page_operation"): lambda s: s.el("plain").submit(),

    **{(f"Session.{m}", "http"): (lambda s, m=m: getattr(tw.Session(), m)(NOT_A_URL))
       for m in ("get", "post", "put", "delete", "patch", "head", "options")},
    ("Session.post_body", "http"): lambda s: tw.Session().post_body(NOT_A_URL, "x"),
    # The class names the failure that is not tried again.
    ("Session", "http"): lambda s: tw.Session().get(s.broken.url("/cut")),
    ("Document.find", "element_not_found"): lambda s: s.document().find("css:#nothing"),
    ("Document.find", "unsupported_locator"): lambda s: s.document().find("xpath://["),
    ("Document.find_all", "element_not_found"): lambda s: s.document().find_all("css:div[["),
    ("Document.find_all", "unsupported_locator"): lambda s: s.document().find_all("@id"),
    ("DocumentElement.find", "element_not_found"): lambda s: s.document().find("css:#wrap").find("css:#plain"),
    ("DocumentElement.find", "unsupported_locator"): lambda s: s.document().find("css:#wrap").find("text="),
    ("DocumentElement.find_all", "element_not_found"): lambda s: s.document().find("css:#wrap").find_all("css:[["),
    ("DocumentElement.find_all", "unsupported_locator"): lambda s: s.document().find("css:#wrap").find_all("@id"),
}

DOCUMENTED = documented()


@pytest.fixture
def scene(chromium, server, silent, lost, broken, tmp_path, monkeypatch, tab):
    monkeypatch.chdir(tmp_path)  # where a download without a directory lands
    return Scene(chromium, server, silent, lost, broken, tmp_path, monkeypatch, tab)


def test_the_stub_names_kinds_of_every_class_read():
    # A parser that found nothing would make the test below vacuous.
    assert {owner.split(".")[0] for owner, _ in DOCUMENTED} == set(CLASSES)


@pytest.mark.parametrize("owner, kind", sorted((DOCUMENTED | TRIGGERS.keys()) - UNTRIGGERED),
                         ids=lambda v: v)
def test_each_documented_kind_is_the_kind_raised(scene, owner, kind):
    assert (owner, kind) in DOCUMENTED, f"{owner}: a call raises {kind}, which its docstring no longer names"
    assert (owner, kind) in TRIGGERS, f"{owner}: its docstring names {kind}, which no call here raises"
    raises(kind, lambda: TRIGGERS[owner, kind](scene))


@pytest.mark.parametrize("path", ["/cut", "/stall"])
def test_a_body_that_breaks_off_fails_at_once_and_is_not_sent_again(broken, path):
    # Said of Session: once the status and headers have come, nothing is
    # tried again; a body cut off, or still arriving at the timeout, is "http".
    session = tw.Session()
    session.set_timeout(1)
    url = broken.url(path)
    before = broken.connections.get(path, 0)
    error = raises("http", lambda: session.get(url))
    assert str(error).startswith(f"http operation failed: failed to read session response body for {url}: ")
    # An attempt again would have come within the call, on a connection of its own.
    assert broken.connections[path] == before + 1
