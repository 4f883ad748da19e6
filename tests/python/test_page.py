"""The Page class and the network classes against headless chromium and a
local HTTP server that runs in a thread of this process: a call that kept
the interpreter lock while it waited on the browser would stall that server
(and the answering threads below) and fail here."""

import gc
import itertools
import json
import threading
import time

import pytest

import tarnwick_native as tw
from _devtools import DevTools
from _http_server import LocalServer, RawServer, Reply, echo, json_reply
from _processes import browser_processes, debugging_port, free_port, gone
from _stub import stub_doc
from _tabs import eventually

from conftest import SHORT, Chromium


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    """Normal load mode; failing navigations are retried twice, briefly."""
    c = Chromium(tmp_path_factory.mktemp("chromium"), retry_times=2, retry_interval_millis=150,
                 page_load_timeout_secs=5)
    yield c
    c.close()


def html(text):
    return lambda request: Reply(200, text.encode(), [("Content-Type", "text/html; charset=utf-8")])


def counted(server_box):
    def reply(request):
        n = len(server_box[0].seen("/count.html"))
        return Reply(200, f"<title>visit {n}</title>".encode(), [("Content-Type", "text/html")])
    return reply


ROUTES = {
    "/a.html": html("<title>Page A</title><p id=a>A</p>"),
    "/b.html": html("<title>Page B</title><p>B</p>"),
    "/api.json": lambda r: json_reply({"n": 41, "query": r.query}),
    "/echo": echo,
    "/intercepted": lambda r: Reply(200, b"from the server", [("Content-Type", "text/plain")]),
    # Both requests start once the document has loaded.
    "/fetch.html": html("<title>fetching</title><script>addEventListener('load', () => {"
                        "fetch('/api.json?a=1&b=x+y').then(r => r.json()).then(j => document.title = 'got ' + j.n);"
                        "fetch('/echo', {method: 'POST', body: '{\"k\":\"v\"}'}); });</script>"),
    "/intercept.html": html("<title>waiting</title><script>addEventListener('load', () => "
                            "fetch('/intercepted' + location.search).then(r => r.text())"
                            ".then(t => document.title = t, e => document.title = 'failed'));</script>"),
    "/confirm.html": html("<title>none</title><button id=b onclick=\"document.title = confirm('Sure?')\">Go</button>"
                          "<input id=k oninput=\"document.title = confirm('Sure?')\">"),
    # Each chain asks four questions in a row, then starts the next chain.
    "/chain.html": html("<button id=b onclick='chain(0)'>Go</button><script>const answers = []; function chain(i) {"
                        "const user = prompt(`User ${i}?`, ''); const password = prompt(`Password ${i}?`, '');"
                        "const sure = confirm(`Sure ${i}?`); alert(`Done ${i}`); answers.push([user, password, sure]);"
                        "document.title = JSON.stringify(answers); if (i < 199) setTimeout(() => chain(i + 1)); }</script>"),
    "/upload.html": html("<title>no files</title><input type=file id=files multiple "
                         "onchange=\"document.title = [...this.files].map(f => f.name).join(',')\">"),
    # About 250 requests a second, for as long as the tab lives.
    "/flood.html": html("<title>flood</title><script>setInterval(() => { for (let i = 0; i < 5; i++) "
                        "fetch('/api.json?flood=' + Math.random()); }, 20);</script>"),
}

_tokens = itertools.count()


@pytest.fixture(scope="module")
def server():
    box = []
    s = LocalServer({**ROUTES, "/count.html": counted(box)})
    box.append(s)
    yield s
    s.close()


def unique(server, path):
    """A URL no other tab shows, so the side channel can find the tab."""
    return server.url(f"{path}?t={next(_tokens)}")


def side_session(chromium, url):
    """A raw DevTools session on the tab showing `url`."""
    return chromium.devtools.attach(chromium.devtools.target_id(url))


# ---- the class surface ----

def test_classes_cannot_be_built_from_python():
    for cls in (tw.Page, tw.NetworkListener, tw.NetworkPacket, tw.NetworkRequest, tw.NetworkResponse,
                tw.NetworkInterceptor, tw.InterceptedRequest):
        with pytest.raises(TypeError):
            cls()
    assert tw.Page.handle_alert.__text_signature__ == "($self, accept, prompt_text=None, timeout_ms=10000)"
    assert tw.Browser.new_page.__text_signature__ == "($self, url=None)"


@pytest.mark.parametrize("call, exc, name", [
    (lambda p: p.wait_for_doc_loaded(timeout_ms=None), TypeError, "timeout_ms"),
    (lambda p: p.handle_alert(True, timeout_ms=None), TypeError, "timeout_ms"),
    (lambda p: p.handle_alert(1), TypeError, "accept"),
    (lambda p: p.back(steps=None), TypeError, "steps"),
    (lambda p: p.forward(-1), OverflowError, ""),
    (lambda p: p.goto(b"http://x/"), TypeError, "url"),
    (lambda p: p.set_upload_files("a.txt"), TypeError, "files"),
    (lambda p: p.close_tab(1), TypeError, "target"),
    (lambda p: p.new_page(new_context=None), TypeError, "new_context"),
    (lambda p: p.listen().start(targets="/api"), TypeError, "targets"),
    (lambda p: p.listen().start(is_regex=None), TypeError, "is_regex"),
    (lambda p: p.listen().wait(timeout_ms=-1), OverflowError, ""),
    (lambda p: p.intercept().start(methods="GET"), TypeError, "methods"),
    (lambda p: p.intercept().wait(timeout_ms="1"), TypeError, "timeout_ms"),
])
def test_argument_errors_raise_before_the_browser_is_asked(page, call, exc, name):
    with pytest.raises(exc) as info:
        call(page)
    if name:
        assert f"argument '{name}'" in str(info.value)
    assert page.url() == "about:blank"


# No URL holds a NUL: the browser would open a tab or navigate, and a download
# would send a request, for an address the caller never meant.
@pytest.mark.parametrize("call", [
    lambda c, p, s, tmp: c.browser.new_page(url="\0"),
    lambda c, p, s, tmp: p.new_page(url="a\0b"),
    lambda c, p, s, tmp: p.goto("data:text/html,a\0b"),
    lambda c, p, s, tmp: p.download(s.url("/echo\0")),
    lambda c, p, s, tmp: p.download_to(s.url("/echo?\0"), str(tmp)),
], ids=["Browser.new_page", "Page.new_page", "goto", "download", "download_to"])
def test_a_url_with_a_nul_is_refused_before_anything_is_sent(chromium, page, server, tmp_path, monkeypatch, call):
    monkeypatch.chdir(tmp_path)  # where a download without a directory would land
    tabs, requests = page.tab_ids(), len(server.requests)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(chromium, page, server, tmp_path)
    assert page.tab_ids() == tabs
    assert page.url() == "about:blank"
    assert len(server.requests) == requests
    assert list(tmp_path.iterdir()) == []


# ---- navigation ----

@pytest.fixture(scope="module")
def mode_pages(chromium, tmp_path_factory):
    """One page per load mode; a mode is the browser's, fixed at launch."""
    others = {mode: Chromium(tmp_path_factory.mktemp(mode), load_mode=mode) for mode in ("eager", "none")}
    pages = {"normal": chromium.browser.new_page()}
    pages.update((mode, c.browser.new_page()) for mode, c in others.items())
    yield pages
    pages["normal"].close()
    for c in others.values():
        c.close()


@pytest.fixture(scope="module")
def target_file(tmp_path_factory):
    f = tmp_path_factory.mktemp("targets") / "mode page.html"
    f.write_text("<title>from a file</title>")
    return f


@pytest.mark.parametrize("mode", ["normal", "eager", "none"])
@pytest.mark.parametrize("kind", ["http", "path", "file url", "blank", "data"])
def test_goto_reaches_every_kind_of_target_in_every_load_mode(mode_pages, server, target_file, mode, kind):
    given, url, title = {
        "http": (server.url("/a.html"), server.url("/a.html"), "Page A"),
        "path": (str(target_file), target_file.as_uri(), "from a file"),
        "file url": (target_file.as_uri(), target_file.as_uri(), "from a file"),
        "blank": ("about:blank", "about:blank", ""),
        "data": ("data:text/html,<title>data page</title>", "data:text/html,<title>data page</title>", "data page"),
    }[kind]
    page = mode_pages[mode]
    # Start from somewhere else, so that arriving is visible.
    page.goto("data:text/html,<title>start</title>")
    assert eventually(lambda: page.title() == "start")
    assert page.goto(given) is None
    if mode == "none":
        assert eventually(lambda: page.url() == url and page.title() == title)
    else:
        assert (page.url(), page.title()) == (url, title)


def test_a_failing_goto_is_retried_and_carries_its_diagnostic(chromium):
    page = chromium.browser.new_page()
    try:
        refused = f"http://127.0.0.1:{free_port()}/"
        started = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            page.goto(refused)
        assert time.monotonic() - started >= 0.3  # two pauses between three attempts
        e = info.value
        assert "net::ERR_CONNECTION_REFUSED" in str(e)
        assert (e.kind, e.operation, e.url, e.timeout) == ("page_operation", "goto", refused, 5000)
        assert "page operation navigate failed: net::ERR_CONNECTION_REFUSED" in e.failure_reason
        assert (e.locator, e.matched_count, e.element_state) == (None, None, None)

        # A target that cannot be normalised fails before any attempt, with
        # the URL as given.
        with pytest.raises(RuntimeError) as bad:
            page.goto("file://example.com/x.html")
        assert bad.value.operation == "goto" and bad.value.url == "file://example.com/x.html"
        assert "invalid file url: file://example.com/x.html" in str(bad.value)
    finally:
        page.close()


def test_eager_mode_outcomes(mode_pages, server, tmp_path):
    local = tmp_path / "eager.html"
    local.write_text("<title>eager file</title>")
    refused = f"http://127.0.0.1:{free_port()}/"
    page = mode_pages["eager"]
    page.goto(server.url("/a.html"))
    cases = [
        # target, succeeds, url() afterwards, title afterwards
        (server.url("/b.html"), True, server.url("/b.html"), "Page B"),
        (server.url("/b.html") + "#x", True, server.url("/b.html") + "#x", "Page B"),
        (refused, False, "chrome-error://chromewebdata/", None),
        (str(local), True, local.as_uri(), "eager file"),
    ]
    for target, ok, final_url, title in cases:
        if ok:
            page.goto(target)
            assert page.title() == title, target
        else:
            with pytest.raises(RuntimeError) as info:
                page.goto(target)
            assert "net::ERR_CONNECTION_REFUSED" in str(info.value) and info.value.url == target
        assert page.url() == final_url, target


class GoingServer(RawServer):
    """Serves one page on 127.0.0.1 until close(), which also drops every
    connection still open: the browser opens spare ones ahead of need, and
    one accepted before the close would still answer."""

    def __init__(self, body):
        self._body = body
        super().__init__()
        self.url = super().url("/old.html")

    def serve(self, conn):
        if self.read_head(conn) is None:
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(self._body), self._body))


def test_a_refresh_after_the_server_went_shows_the_error_page_and_raises_nothing(page):
    doc = stub_doc("Page", "refresh")
    assert 'the tab shows the browser\'s error page (`url()` gives "chrome-error://chromewebdata/"' in doc
    went = GoingServer(b"<title>Old</title><p id=old>old</p>")
    page.goto(went.url)
    assert page.find("css:#old").text() == "old"
    went.close()
    assert page.refresh() is None
    assert (page.url(), page.title()) == ("chrome-error://chromewebdata/", "127.0.0.1")
    with pytest.raises(RuntimeError) as info:
        page.find("css:#old")
    assert info.value.kind == "element_not_found"
    assert page.wait_for_doc_loaded(timeout_ms=5000) is True


def test_refresh_back_and_forward(page, server):
    page.goto(server.url("/count.html"))
    first = page.title()
    assert page.refresh() is None
    assert eventually(lambda: page.title() not in (first, ""))
    second = page.title()
    page.refresh(ignore_cache=True)
    assert eventually(lambda: page.title() not in (second, ""))

    page.goto(server.url("/a.html"))
    page.goto(server.url("/b.html"))
    assert page.back(0) is True and page.forward(0) is True  # nowhere to go, nothing done
    assert page.forward() is False
    assert page.back(100) is False
    assert page.back() is True
    assert eventually(lambda: page.title() == "Page A")
    assert page.url() == server.url("/a.html")
    assert page.forward(1) is True
    assert eventually(lambda: page.title() == "Page B")
    assert page.back(2) is True
    assert eventually(lambda: page.title().startswith("visit"))


def test_reads_and_load_state(page, server, chromium):
    url = unique(server, "/a.html")
    page.goto(url)
    assert page.url() == url
    assert page.title() == "Page A"
    assert page.html() == '<html><head><title>Page A</title></head><body><p id="a">A</p></body></html>'
    assert page.ready_state() == "complete" and page.is_loading() is False
    assert page.wait_for_doc_loaded(timeout_ms=100) is True
    # A document opened for writing never completes.
    chromium.devtools.evaluate(side_session(chromium, url), "document.open(); 0")
    assert page.is_loading() is True
    started = time.monotonic()
    assert page.wait_for_doc_loaded(timeout_ms=150) is False
    assert time.monotonic() - started >= 0.15
    page.goto("data:text/html;charset=utf-8,<title>%E2%9C%93 done</title>")
    assert page.title() == "\u2713 done"


# ---- tabs ----

def test_opening_and_closing_tabs(chromium, server):
    dt = chromium.devtools
    opener = chromium.browser.new_page(unique(server, "/a.html"))
    default_context = dt.target_id(opener.url()) and next(
        t["browserContextId"] for t in dt.tabs() if t["url"] == opener.url())
    opened = {}
    for name, kwargs in [("tab", {}), ("window", dict(new_window=True)), ("background", dict(background=True)),
                         ("context", dict(new_context=True))]:
        url = unique(server, "/b.html")
        p = opener.new_page(url, **kwargs)
        assert eventually(lambda: p.title() == "Page B")  # opening waits for no load
        info = next(t for t in dt.tabs() if t["url"] == url)
        opened[name] = (p, info)
    assert opened["context"][1]["browserContextId"] != default_context
    assert {info["browserContextId"] for _, info in list(opened.values())[:3]} == {default_context}

    blank = chromium.browser.new_page()
    assert blank.url() == "about:blank"
    blank.close()

    # close_tab names a tab by its exact id.
    tab, info = opened.pop("tab")
    assert opener.close_tab(info["targetId"]) == 1
    assert eventually(lambda: all(t["targetId"] != info["targetId"] for t in dt.tabs()))
    for bad in ("1", info["targetId"], info["targetId"].lower() + " "):
        with pytest.raises(RuntimeError, match="target tab not found"):
            opener.close_tab(bad)
    with pytest.raises(RuntimeError, match="target tab not found"):
        opener.activate_tab("0")
    window, info = opened["window"]
    assert opener.activate_tab(info["targetId"]) is None

    # Page.close closes the page's own tab; its context goes with it.
    for p, info in opened.values():
        p.close()
        assert eventually(lambda: all(t["targetId"] != info["targetId"] for t in dt.tabs()))
    contexts = dt.command("Target.getBrowserContexts")["browserContextIds"]
    assert opened["context"][1]["browserContextId"] not in contexts
    opener.close()


def test_dropping_every_handle_ends_the_process_while_a_kept_page_works(tmp_path, server):
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp_path), **SHORT)
    port = debugging_port(tmp_path)
    (pid, _), = browser_processes(str(tmp_path)).items()
    page = browser.new_page(server.url("/a.html"))
    del browser
    gc.collect()
    page.goto(server.url("/b.html"))
    assert page.title() == "Page B"

    # close_tab with others closes every other listed tab.
    extra = [page.new_page(unique(server, "/a.html")) for _ in range(2)]
    dt = DevTools(port)
    try:
        before = dt.tabs()
        mine = dt.target_id(page.url())
        assert page.close_tab(mine, others=True) == len(before) - 1
        assert eventually(lambda: [t["targetId"] for t in dt.tabs()] == [mine])
    finally:
        dt.close()
    assert not gone(pid, limit=0.2)
    del page, extra
    gc.collect()
    assert gone(pid)


# ---- network ----

def test_a_listener_captures_requests_with_bodies(page, server):
    listener = page.listen()
    assert listener.is_listening is False
    listener.start(targets=["/api.json", "/echo"])
    assert listener.is_listening is True
    page.goto(server.url("/fetch.html"))
    packets = {}
    for _ in range(2):
        p = listener.wait(timeout_ms=5000)
        packets[p.method] = p
    get, post = packets["GET"], packets["POST"]

    assert get.url == server.url("/api.json?a=1&b=x+y") and get.resource_type == "Fetch"
    assert get.is_failed is False
    assert get.request is not get.request  # a new copy on every read
    assert get.request.params == {"a": "1", "b": "x y"}
    assert get.request.post_data is None
    response = get.response
    assert (response.url, response.status, response.status_text) == (get.url, 200, "OK")
    assert response.mime_type == "application/json"
    assert response.headers["Content-Type"] == "application/json"
    assert json.loads(response.body) == {"n": 41, "query": {"a": "1", "b": "x y"}}
    assert isinstance(response.body, bytes)

    assert post.request.post_data == '{"k":"v"}'
    assert json.loads(post.response.body)["body"] == '{"k":"v"}'
    assert page.title() == "got 41"

    # Nothing more arrives: the wait's deadline raises.
    with pytest.raises(RuntimeError):
        listener.wait(timeout_ms=100)
    listener.stop()
    assert listener.is_listening is False
    # Each listen() is a listener of its own.
    assert page.listen().is_listening is False


def test_a_waiting_listener_is_woken_by_stop_from_another_thread(page):
    listener = page.listen()
    listener.start(targets=["/never"])
    outcome = []

    def wait():
        try:
            outcome.append(listener.wait())
        except RuntimeError as e:
            outcome.append(e)

    t = threading.Thread(target=wait)
    t.start()
    time.sleep(0.2)
    assert t.is_alive()
    listener.stop()
    t.join(5)
    assert not t.is_alive() and isinstance(outcome[0], RuntimeError)


# A program whose listeners capture busy tabs until it closes them (argv:
# temporary folder, page URL, "page" or "browser", seconds of capture). On
# each tab one listener is kept and never read, one is read by a thread all
# along, and one is dropped without stop(). It prints how each ended.
FLOOD_CHILD = r"""
import gc, sys, threading, time
import tarnwick_native as tw
tmp, url, close, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=tmp, base_timeout_secs=5)
pages, kept, readers, ends = [], [], [], []

def read(listener):
    while True:
        try:
            listener.wait(timeout_ms=100)
        except RuntimeError as e:
            if "not running" in str(e):
                ends.append(str(e))
                return

for _ in range(3):
    page = browser.new_page(f"{url}?tab={len(pages)}")
    pages.append(page)
    for role in ("kept", "read", "dropped"):
        listener = page.listen()
        listener.start()
        if role == "kept":
            kept.append(listener)
        elif role == "read":
            readers.append(threading.Thread(target=read, args=(listener,)))
            readers[-1].start()
del listener
gc.collect()
time.sleep(seconds)
if close == "page":
    for page in pages:
        page.close()
else:
    browser.close()
for t in readers:
    t.join()
for listener in kept:
    # Packets still come while its task drains what the tab had queued;
    # once the task has ended, the wait raises.
    while True:
        try:
            listener.wait()
        except RuntimeError as e:
            ends.append(str(e))
            break
if close == "page":
    browser.close()
print("\n".join(ends), flush=True)
"""


# Closing tabs whose listeners fell behind a busy page drains what they still
# had queued: that must end every capture (a wait raises) and never crash the
# program, whoever holds the listeners and whichever way the tabs close.
@pytest.mark.parametrize("close, cause", [("page", "the tab was closed"), ("browser", "")])
def test_closing_busy_tabs_ends_their_listeners(server, tmp_path, close, cause):
    import subprocess
    import sys
    child = subprocess.run([sys.executable, "-c", FLOOD_CHILD, str(tmp_path), server.url("/flood.html"), close, "3"],
                           capture_output=True, text=True, timeout=90)
    assert child.returncode == 0, child.stderr[-2000:]
    ends = child.stdout.splitlines()
    assert len(ends) == 6, child.stdout
    assert all(f"listener is not running: {cause}" in e for e in ends), ends
    assert browser_processes(str(tmp_path)) == {}


def test_intercept_fulfil_fail_and_continue(page, server):
    interceptor = page.intercept()
    other_handle = page.intercept()
    interceptor.start(targets=["/intercepted"])
    assert other_handle.is_listening is True  # one interceptor per page
    assert interceptor.wait(timeout_ms=100) is None

    page.goto(server.url("/intercept.html?1"))
    paused = interceptor.wait(timeout_ms=5000)
    assert (paused.url, paused.method, paused.resource_type) == (server.url("/intercepted?1"), "GET", "XHR")
    assert isinstance(paused.headers, dict)
    # Refused arguments leave the request pending.
    with pytest.raises(TypeError, match="argument 'status'"):
        paused.fulfill("200")
    with pytest.raises(TypeError, match="argument 'body'"):
        paused.fulfill(200, "text")
    with pytest.raises(TypeError, match="argument 'headers'"):
        paused.continue_request(headers={"X-Count": 1})
    paused.fulfill(200, b"from python", {"Content-Type": "text/plain"})
    assert eventually(lambda: page.title() == "from python")
    with pytest.raises(RuntimeError, match="no longer pending"):
        paused.abort()

    listener = page.listen()
    listener.start(targets=["/intercepted?2"])
    page.goto(server.url("/intercept.html?2"))
    other_handle.wait(timeout_ms=5000).abort()
    assert eventually(lambda: page.title() == "failed")
    failed = listener.wait(timeout_ms=5000)
    listener.stop()
    assert (failed.url, failed.is_failed, failed.response) == (server.url("/intercepted?2"), True, None)

    page.goto(server.url("/intercept.html?3"))
    interceptor.wait(timeout_ms=5000).continue_request(headers={"X-Answered": "yes"})
    assert eventually(lambda: page.title() == "from the server")
    assert server.seen("/intercepted")[-1].headers.get("x-answered") == "yes"
    assert [r.raw_path for r in server.seen("/intercepted")][-1] == "/intercepted?3"

    other_handle.stop()
    assert interceptor.is_listening is False
    page.goto(server.url("/intercept.html?4"))
    assert eventually(lambda: page.title() == "from the server")


def test_goto_waits_for_a_paused_document_request_answered_from_another_thread(page, server):
    page.goto(server.url("/a.html"))
    interceptor = page.intercept()
    interceptor.start(targets=["/b.html?paused"], resource_types=["Document"])
    errors = []

    def navigate():
        try:
            page.goto(server.url("/b.html?paused"))
        except RuntimeError as e:
            errors.append(e)

    t = threading.Thread(target=navigate)
    t.start()
    try:
        paused = interceptor.wait(timeout_ms=5000)
        assert paused.resource_type == "Document"
        time.sleep(0.2)
        assert t.is_alive()  # goto waits for the answer
        paused.fulfill(200, b"<title>answered</title>", {"Content-Type": "text/html"})
        t.join(10)
    finally:
        interceptor.stop()
    assert not t.is_alive() and errors == []
    assert page.title() == "answered"
    assert all(r.raw_path != "/b.html?paused" for r in server.seen("/b.html"))  # answered by us alone


# ---- dialogs and file choosers ----

@pytest.mark.parametrize("opens, accept, prompt_text, message, result", [
    ("alert('Hello')", True, None, "Hello", None),
    # A dialog without a message answers "": None would mean no dialog.
    ("alert()", True, None, "", None),
    ("confirm('Sure?')", True, None, "Sure?", True),
    ("confirm('Really?')", False, None, "Really?", False),
    ("prompt('Name?', 'x')", True, "Ada", "Name?", "Ada"),
    ("prompt('Again?', 'x')", False, "ignored", "Again?", None),
])
def test_dialogs(chromium, page, server, opens, accept, prompt_text, message, result):
    url = unique(server, "/a.html")
    page.goto(url)
    session = side_session(chromium, url)
    assert page.has_alert() is False and page.alert_text() is None
    chromium.devtools.evaluate(session, f"setTimeout(() => document.title = JSON.stringify(({opens}) ?? null)); 0")
    assert eventually(page.has_alert)
    assert page.alert_text() == message
    assert page.handle_alert(accept, prompt_text, timeout_ms=5000) == message
    assert eventually(lambda: page.title() == json.dumps(result))
    assert page.has_alert() is False and page.alert_text() is None


def test_handle_alert_waits_without_the_interpreter_lock(chromium, page, server):
    url = unique(server, "/a.html")
    page.goto(url)
    assert page.handle_alert(True, timeout_ms=100) is None  # no dialog
    session = side_session(chromium, url)
    answered = []
    t = threading.Thread(target=lambda: answered.append(page.handle_alert(True, timeout_ms=5000)))
    t.start()
    time.sleep(0.1)
    # This thread runs while the other one waits.
    chromium.devtools.evaluate(session, "setTimeout(() => alert('late')); 0")
    t.join(6)
    assert answered == ["late"]


# The browser answers a mouse or key event only once the dialog it opened is
# closed: the action returns when the dialog opens, and handle_alert answers it.
@pytest.mark.parametrize("act", [
    lambda p: p.click("css:#b", timeout_ms=3000),
    lambda p: p.find("css:#b").click(timeout_ms=3000),
    lambda p: p.find("css:#k").input("x", timeout_ms=3000),
], ids=["page.click", "element.click", "element.input"])
def test_an_action_that_opens_a_dialog_returns_and_leaves_it_open(page, server, act):
    page.goto(unique(server, "/confirm.html"))
    started = time.monotonic()
    act(page)
    assert time.monotonic() - started < 3  # not the 30 s of the event's DevTools command
    assert page.alert_text() == "Sure?"
    assert page.handle_alert(True, timeout_ms=1000) == "Sure?"
    assert eventually(lambda: page.title() == "true")


# Each answer is sent as soon as the previous one returns, while the browser
# may not yet have reported the previous dialog closed.
def test_chained_dialogs_answered_back_to_back(page, server):
    page.goto(unique(server, "/chain.html"))
    page.click("css:#b", timeout_ms=3000)
    wrong = []
    for i in range(200):
        for message, accept, text in [(f"User {i}?", True, f"u{i}"), (f"Password {i}?", True, f"p{i}"),
                                      (f"Sure {i}?", i % 2 == 0, None), (f"Done {i}", True, None)]:
            try:
                got = page.handle_alert(accept, text, timeout_ms=2000)
            except RuntimeError as e:
                got = str(e)
            if got != message:
                wrong.append((message, got))
    assert wrong == [], (len(wrong), wrong[:5])
    assert json.loads(page.title()) == [[f"u{i}", f"p{i}", i % 2 == 0] for i in range(200)]


@pytest.mark.parametrize("name, exc, text", [
    # The page would read the path only up to the NUL: "secret.txt".
    ("secret.txt\0.png", ValueError, "embedded null byte"),
    # An empty path names the working directory.
    ("", RuntimeError, "an upload path must not be empty"),
    # The page would get an empty file.
    ("missing.txt", RuntimeError, "upload file {tmp}/missing.txt does not exist"),
])
def test_bad_upload_paths_are_refused(page, tmp_path, name, exc, text):
    (tmp_path / "secret.txt").write_text("secret")
    path = str(tmp_path / name) if name else name
    with pytest.raises(exc) as info:
        page.set_upload_files([str(tmp_path / "secret.txt"), path])
    assert str(info.value).endswith(text.format(tmp=tmp_path))


def test_a_file_chooser_gets_the_files_named_beforehand(chromium, page, server, tmp_path):
    files = [tmp_path / "a.txt", tmp_path / "b.txt"]
    for f in files:
        f.write_text(f.stem)
    url = unique(server, "/upload.html")
    page.goto(url)
    with pytest.raises(RuntimeError, match=r"upload_files\(\) requires at least one file"):
        page.set_upload_files([])
    page.set_upload_files([str(f) for f in files])
    # Opening a chooser needs a user gesture, which the side channel gives.
    chromium.devtools.evaluate(side_session(chromium, url), "document.getElementById('files').click(); 0",
                               gesture=True)
    assert eventually(lambda: page.title() == "a.txt,b.txt")
