"""Waits that end as soon as their reason to wait is gone, calls that never
outlast their own timeout, and navigation calls that return only once the
browser has acted on them."""

import os
import re
import signal
import threading
import time

import pytest

from _http_server import LocalServer, Reply
from _processes import browser_processes
from _stacks import on_small_stack
from conftest import Chromium


def html(text):
    return lambda request: Reply(200, text.encode(), [("Content-Type", "text/html; charset=utf-8")])


# Elements the poll waits never see ready: a hidden one, and a button under
# a cover.
POLL_PAGE = ("<title>poll</title><div id=hidden style='display:none'>h</div>"
             "<button id=under style='position:absolute;left:10px;top:10px'>under</button><input id=off disabled>"
             "<div style='position:absolute;left:0;top:0;width:300px;height:100px;background:#ccc'></div>")


# A click whose handler never returns, and one whose handler opens no tab and
# starts spinning a moment later.
SPIN_PAGE = ("<title>spin</title><button id=now onclick='for (;;) {}'>now</button>"
             "<button id=later onclick='setTimeout(() => { for (;;) {} }, 100)'>later</button>")


# The same content in a document that never completes loading.
NEVER_COMPLETE = ("(() => { const h = document.documentElement.outerHTML; document.open(); document.write(h); "
                  "return 0; })()")


def counted(box):
    def reply(request):
        if box["status"] == 204:
            return Reply(204)
        n = len(box["server"].seen("/count.html"))
        return Reply(200, f"<title>visit {n}</title>".encode(), [("Content-Type", "text/html")])
    return reply


@pytest.fixture(scope="module")
def server():
    box = {"status": 200}
    s = LocalServer({"/a.html": html("<title>Page A</title>"), "/b.html": html("<title>Page B</title>"),
                     "/count.html": counted(box), "/poll.html": html(POLL_PAGE), "/spin.html": html(SPIN_PAGE)})
    box["server"] = s
    s.box = box
    yield s
    s.close()


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    c = Chromium(tmp_path_factory.mktemp("chromium"), page_load_timeout_secs=2)
    yield c
    c.close()


def js(chromium, url, expression):
    """Runs the expression in the tab showing `url`, behind the library's back."""
    devtools = chromium.devtools
    devtools.evaluate(devtools.attach(devtools.target_id(url)), expression)


def run_in_threads(waits):
    """Starts each wait in a thread of its own; after 0.3 s the caller checks
    that they are still waiting. Each outcome is the value or the exception."""
    outcomes = {}

    def run(name, wait):
        try:
            outcomes[name] = wait()
        except Exception as e:  # noqa: BLE001 - checked by the caller
            outcomes[name] = e

    threads = [threading.Thread(target=run, args=item, daemon=True) for item in waits.items()]
    for t in threads:
        t.start()
    time.sleep(0.3)
    return threads, outcomes


def start_waits(chromium, page, url):
    """Four waits that would each last 20 s, in threads; their outcomes."""
    js(chromium, url, "document.open(); 0")  # a document that never completes
    listener = page.listen()
    listener.start(targets=["/never"])
    interceptor = page.intercept()
    interceptor.start(targets=["/never"])
    waits = {
        "handle_alert": lambda: page.handle_alert(True, timeout_ms=20000),
        "wait_for_doc_loaded": lambda: page.wait_for_doc_loaded(timeout_ms=20000),
        "listener.wait": lambda: listener.wait(timeout_ms=20000),
        "interceptor.wait": lambda: interceptor.wait(timeout_ms=20000),
    }
    threads, outcomes = run_in_threads(waits)
    assert all(t.is_alive() for t in threads)
    return threads, outcomes


def kill_browser(chromium, marker):
    (pid, _), = browser_processes(marker).items()
    os.kill(pid, signal.SIGKILL)


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return 0


def spinning_renderer(marker):
    """The renderer of the browser that stays busy while the others idle: the
    one whose page spins in a script. It gets whatever share of a core a
    loaded machine leaves it, so it is told by its share against the others'
    (a renderer starting up is busy only for a moment)."""
    renderers = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                # A renderer rewrites its command line as one text.
                command = f.read()
        except OSError:
            continue
        if b"--type=renderer" in command and marker.encode() in command:
            renderers.append(int(pid))
    assert renderers, "the browser has no renderer"
    window = 0.25
    # How many windows in a row one renderer alone has been busy for.
    busiest, streak = None, 0
    for _ in range(60):
        before = {pid: cpu_ticks(pid) for pid in renderers}
        time.sleep(window)
        used = {pid: cpu_ticks(pid) - before[pid] for pid in renderers}
        top = max(used, key=used.get)
        others = max((n for pid, n in used.items() if pid != top), default=0)
        alone = used[top] >= 3 and used[top] >= 4 * others
        busiest, streak = (top, streak + 1 if top == busiest else 1) if alone else (None, 0)
        if streak >= 3:
            return busiest
    raise AssertionError(f"no renderer alone spinning among {renderers}")


def kill_spinning_renderer(marker):
    """SIGKILL to the renderer whose page spins (it would never take Page.crash)."""
    os.kill(spinning_renderer(marker), signal.SIGKILL)


# How a tab can go, and what a wait that notices it says.
GONE = [
    ("close the tab", "the tab was closed"),
    ("close the browser", "the tab was closed|the connection to the browser ended"),
    ("kill the browser", "the connection to the browser ended"),
]


def make_tab_go(cause, chromium, page, tmp_path):
    if cause == "close the tab":
        page.close()
    elif cause == "close the browser":
        chromium.browser.close()
    elif cause == "kill the renderer":
        kill_spinning_renderer(str(tmp_path))
    else:
        kill_browser(chromium, str(tmp_path))


@pytest.mark.parametrize("cause, expected", GONE)
def test_waits_end_at_once_when_the_tab_or_the_browser_goes(tmp_path, server, cause, expected):
    c = Chromium(tmp_path)
    try:
        page = c.browser.new_page()
        url = server.url("/a.html")
        page.goto(url)
        threads, outcomes = start_waits(c, page, url)
        started = time.monotonic()
        make_tab_go(cause, c, page, tmp_path)
        for t in threads:
            t.join(2)
        assert time.monotonic() - started < 2
        assert sorted(outcomes) == ["handle_alert", "interceptor.wait", "listener.wait", "wait_for_doc_loaded"]
        for name, outcome in outcomes.items():
            assert isinstance(outcome, RuntimeError) and re.search(expected, str(outcome)), (name, outcome)
    finally:
        c.close()


# Calls held by their tab's renderer: a click whose mouse release the browser
# answers only once the handler returns, and a wait for a tab the click never
# opens (with the largest timeout there is).
HELD_BY_THE_TAB = {
    "Element.click": lambda page: page.find("css:#now").click(timeout_ms=1500),
    "Page.click_for_new_page": lambda page: page.click_for_new_page("css:#later", timeout_ms=2**64 - 1),
}


@pytest.mark.parametrize("cause, expected", [GONE[0], ("kill the renderer", "the tab's renderer crashed"), GONE[2]])
@pytest.mark.parametrize("call", HELD_BY_THE_TAB)
def test_calls_held_by_a_spinning_tab_end_within_a_second_when_it_goes(tmp_path, server, call, cause, expected):
    c = Chromium(tmp_path)
    try:
        page = c.browser.new_page()
        page.goto(server.url("/spin.html"))
        threads, outcomes = run_in_threads({call: lambda: HELD_BY_THE_TAB[call](page)})
        # The click has reached the page's handler once its renderer spins.
        spinning_renderer(str(tmp_path))
        assert outcomes == {}, "the call ended before its tab went"
        make_tab_go(cause, c, page, tmp_path)
        gone = time.monotonic()
        threads[0].join(5)
        assert time.monotonic() - gone < 1
        outcome = outcomes[call]
        assert isinstance(outcome, RuntimeError) and re.search(expected, str(outcome)), outcome
    finally:
        c.close()


def start_poll_waits(page, timeout_ms):
    """The element, frame and page waits that poll, each with `timeout_ms` and
    in its own thread, on a page where none can succeed; their outcomes once
    each has waited 0.3 s."""
    hidden = page.find("css:#hidden")
    under = page.find("css:#under")
    off = page.find("css:#off")
    waits = {
        "Page.wait_for": lambda: page.wait_for("css:#missing", timeout_ms=timeout_ms),
        "Page.frame": lambda: page.frame("css:#missing", timeout_ms=timeout_ms),
        "Page.click": lambda: page.click("css:#hidden", timeout_ms=timeout_ms),
        "Element.wait_until_displayed": lambda: hidden.wait_until_displayed(timeout_ms=timeout_ms),
        "Element.click": lambda: under.click(timeout_ms=timeout_ms),
        "Page.wait_for_doc_loaded": lambda: page.wait_for_doc_loaded(timeout_ms=timeout_ms),
        "Page.input": lambda: page.input("css:#off", "x", timeout_ms=timeout_ms),
        "Element.input": lambda: off.input("x", timeout_ms=timeout_ms),
    }
    threads, outcomes = run_in_threads(waits)
    assert outcomes == {}, "a wait ended before its tab went"
    return threads, outcomes


def ended_naming(threads, outcomes, started, expected):
    for t in threads:
        t.join(5)
    # Far below the 30 s the waits were given, far above what ending at
    # once takes.
    assert time.monotonic() - started < 5
    assert len(outcomes) == 8
    for name, outcome in outcomes.items():
        assert isinstance(outcome, RuntimeError) and re.search(expected, str(outcome)), (name, outcome)


@pytest.mark.parametrize("cause, expected", GONE)
def test_poll_waits_end_at_once_when_the_tab_or_the_browser_goes(tmp_path, server, cause, expected):
    c = Chromium(tmp_path)
    try:
        page = c.browser.new_page()
        url = server.url("/poll.html")
        page.goto(url)
        js(c, url, NEVER_COMPLETE)
        threads, outcomes = start_poll_waits(page, 30000)
        started = time.monotonic()
        make_tab_go(cause, c, page, tmp_path)
        ended_naming(threads, outcomes, started, expected)
    finally:
        c.close()


@pytest.mark.parametrize("timeout_ms", [2**31, 2**53, 2**62, 2**63, 2**64 - 1])
def test_poll_waits_take_timeouts_of_any_size(chromium, server, timeout_ms):
    page = chromium.browser.new_page()
    url = server.url(f"/poll.html?t={timeout_ms}")
    page.goto(url)
    js(chromium, url, NEVER_COMPLETE)
    threads, outcomes = start_poll_waits(page, timeout_ms)
    started = time.monotonic()
    page.close()
    ended_naming(threads, outcomes, started, "the tab was closed")


def test_a_wait_on_a_busy_page_keeps_to_its_own_timeout(chromium, server, silent):
    page = chromium.browser.new_page()
    url = server.url("/a.html?busy")
    page.goto(url)
    # The page's script never yields: no evaluation is answered any more.
    js(chromium, url, "setTimeout(() => { for (;;) {} }, 50); 0")
    time.sleep(0.2)
    for timeout_ms in (0, 500):
        started = time.monotonic()
        assert page.wait_for_doc_loaded(timeout_ms=timeout_ms) is False
        took = time.monotonic() - started
        # Bounded by the wait's own timeout, far below the 5 s script timeout
        # each evaluation would otherwise wait; the margin absorbs a busy host.
        assert timeout_ms / 1000 <= took < timeout_ms / 1000 + 1, (timeout_ms, took)
    page.close()


def test_goto_to_a_silent_server_keeps_to_the_page_load_timeout(page, server, silent):
    page.goto(server.url("/a.html"))
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="page connect timed out"):
        page.goto(silent)
    assert 2 <= time.monotonic() - started < 3  # the launch's page-load timeout is 2 s
    # The navigation it gave up on was stopped: the tab answers at once.
    started = time.monotonic()
    assert page.title() == "Page A"
    assert time.monotonic() - started < 0.5
    page.goto(server.url("/b.html"))
    assert page.title() == "Page B"


@pytest.mark.parametrize("opens, kind, text", [
    ("alert('stuck')", "alert", "stuck"),
    ("prompt('Name?', 'x')", "prompt", "Name?"),
])
def test_a_call_that_meets_an_open_dialog_fails_at_once_naming_it(chromium, page, server, opens, kind, text):
    url = server.url(f"/a.html?{kind}")
    page.goto(url)
    js(chromium, url, f"setTimeout(() => {opens}); 0")
    deadline = time.monotonic() + 5
    while not page.has_alert() and time.monotonic() < deadline:
        time.sleep(0.01)
    message = f"a JavaScript {kind} dialog is open: {re.escape(text)}"
    started = time.monotonic()
    for call in (page.title, page.html, page.ready_state, lambda: page.find("css:p")):
        with pytest.raises(RuntimeError, match=message):
            call()
    assert time.monotonic() - started < 1
    assert page.handle_alert(True, timeout_ms=1000) == text
    # Answered: the page runs script again at once.
    assert page.title() == "Page A"


def test_navigation_calls_return_once_the_new_document_is_there(page, server):
    page.goto(server.url("/count.html"))
    before = len(server.seen("/count.html"))
    # Back to back, each call meets the document the previous one made.
    for _ in range(10):
        page.refresh()
    assert len(server.seen("/count.html")) == before + 10
    # A refresh returns at the commit: the title is parsed after that.
    assert page.wait_for_doc_loaded(timeout_ms=2000)
    assert re.fullmatch(r"visit \d+", page.title())

    page.goto(server.url("/a.html"))
    page.goto(server.url("/b.html"))
    assert page.back() is True
    assert page.url() == server.url("/a.html")
    assert page.forward() is True
    assert page.url() == server.url("/b.html")
    page.goto(server.url("/b.html#top"))
    assert page.back() is True  # within the document
    assert page.url() == server.url("/b.html")

    # A reload that commits nothing (a 204) returns when loading stops.
    page.goto(server.url("/count.html"))
    server.box["status"] = 204
    try:
        started = time.monotonic()
        page.refresh()
        assert time.monotonic() - started < 2
    finally:
        server.box["status"] = 200
    assert page.title().startswith("visit")


def crash(chromium, url):
    """Crashes the renderer of the tab showing `url`, behind the library's back
    (the command itself is never answered)."""
    devtools = chromium.devtools
    devtools._send("Page.crash", {}, devtools.attach(devtools.target_id(url)))


def test_a_crashed_tab_fails_at_once_until_a_navigation_recovers_it(tmp_path, server):
    c = Chromium(tmp_path)
    try:
        page = c.browser.new_page()
        for n, recover in enumerate((lambda: page.goto(server.url("/b.html")), page.refresh)):
            url = server.url(f"/a.html?crash={n}")
            page.goto(url)
            # A wait that polls the page, and one that waits for an event.
            threads, outcomes = run_in_threads({
                "wait_for": lambda: page.wait_for("css:#missing", timeout_ms=30000),
                "handle_alert": lambda: page.handle_alert(True, timeout_ms=30000),
            })
            assert outcomes == {}, "a wait ended before the crash"
            crash(c, url)
            for t in threads:
                t.join(5)
            assert len(outcomes) == 2, f"only {sorted(outcomes)} ended within 5 s of the crash"
            for name, outcome in outcomes.items():
                assert isinstance(outcome, RuntimeError) and outcome.kind == "page_operation", (name, outcome)
                assert "the tab's renderer crashed" in str(outcome), (name, outcome)
            started = time.monotonic()
            for call in (page.title, page.html, lambda: page.find("css:title"), page.wait_for_doc_loaded,
                         lambda: page.handle_alert(True, timeout_ms=30000)):
                with pytest.raises(RuntimeError, match="the tab's renderer crashed"):
                    call()
            assert time.monotonic() - started < 2
            recover()
            # A refresh returns at the commit: the title comes with the document.
            assert page.wait_for_doc_loaded(timeout_ms=5000)
            assert page.title() in ("Page A", "Page B")
            assert page.find("css:title").text() == page.title()
            # Recovered, the tab can show dialogs again: no dialog is no error.
            assert page.handle_alert(True, timeout_ms=0) is None
    finally:
        c.close()


@pytest.mark.parametrize("call, reason", [
    (lambda page: page.wait_for("css:div[", timeout_ms=10000), "expected an attribute name, found end of input"),
    (lambda page: page.frame("css:div[", timeout_ms=10000), "expected an attribute name, found end of input"),
    (lambda page: page.click("css:ul >> li", timeout_ms=10000), "invalid css selector"),
])
def test_a_selector_that_cannot_parse_ends_the_wait_at_once(page, server, call, reason):
    page.goto(server.url("/a.html"))
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=re.escape(reason)) as raised:
        call(page)
    assert time.monotonic() - started < 2
    assert "DOM Error" not in str(raised.value)


NESTED_600 = "not(" * 600 + "1" + ")" * 600
NOT_A_NODE_SET = "The result is not a node set"


# Where the browser refuses an expression outright, our engine says why when
# it refuses it too (kind unsupported_locator), else the browser's own text
# stands (kind element_not_found): our engine binds prefixes and resolves
# function names only when it evaluates, and takes a number, a string or a
# boolean as a result, which the browser never turns into elements.
@pytest.mark.parametrize("call, kind, reason", [
    (lambda page: page.wait_for("xpath://[", timeout_ms=10000), "unsupported_locator",
     "invalid xpath `//[`: invalid expression at offset 2"),
    (lambda page: page.frame("xpath://iframe[", timeout_ms=10000), "unsupported_locator",
     "invalid xpath `//iframe[`: invalid expression at offset 9"),
    (lambda page: page.click("xpath:1 +", timeout_ms=10000), "unsupported_locator",
     "invalid xpath `1 +`: invalid expression"),
    (lambda page: page.input("xpath://input[@", "x", timeout_ms=10000), "unsupported_locator",
     "invalid xpath `//input[@`"),
    (lambda page: page.text("xpath:)"), "unsupported_locator", "invalid xpath `)`"),
    (lambda page: page.attr("xpath://a[", "href"), "unsupported_locator", "invalid xpath `//a[`"),
    (lambda page: page.wait_for("xpath://x:a", timeout_ms=10000), "element_not_found",
     "The string '//x:a' contains unresolvable namespaces"),
    (lambda page: page.wait_for("xpath:nosuch()", timeout_ms=10000), "element_not_found",
     "The string 'nosuch()' is not a valid XPath expression"),
    (lambda page: page.wait_for("xpath:count(//title)", timeout_ms=10000), "element_not_found", NOT_A_NODE_SET),
    (lambda page: page.click("xpath:count(//title)", timeout_ms=10000), "element_not_found", NOT_A_NODE_SET),
    (lambda page: page.wait_for("xpath:string(//title)", timeout_ms=10000), "element_not_found", NOT_A_NODE_SET),
    (lambda page: page.text("xpath:string(//title)"), "element_not_found", NOT_A_NODE_SET),
    (lambda page: page.wait_for("xpath://title = 'Page A'", timeout_ms=10000), "element_not_found", NOT_A_NODE_SET),
    (lambda page: page.frame("xpath:1 < 2", timeout_ms=10000), "element_not_found", NOT_A_NODE_SET),
    # A boolean past our engine's compile limit: refused by both.
    (lambda page: page.wait_for("xpath:" + NESTED_600, timeout_ms=10000), "unsupported_locator",
     "recursion limit exceeded"),
])
def test_an_xpath_the_browser_refuses_ends_the_wait_at_once(page, server, call, kind, reason):
    page.goto(server.url("/a.html"))
    started = time.monotonic()
    with pytest.raises(RuntimeError, match=re.escape(reason)) as raised:
        call(page)
    assert time.monotonic() - started < 2
    assert raised.value.kind == kind


def test_checking_a_refused_xpath_fits_a_64_kb_thread_stack(page, server):
    # The browser refuses the stray "]"; our engine compiles 498 nested calls
    # before it finds it, as deep as it goes.
    page.goto(server.url("/a.html"))
    locator = "xpath://p[" + "not(" * 498 + "1" + ")" * 498 + "]]"
    with pytest.raises(RuntimeError) as refused:
        on_small_stack(lambda: page.wait_for(locator, timeout_ms=5000))
    assert refused.value.kind == "unsupported_locator"
    assert str(refused.value).endswith("]]`: invalid expression at offset 2496")


def test_an_xpath_the_browser_takes_is_waited_for_even_where_our_engine_refuses_it(page, server):
    page.goto(server.url("/a.html"))
    # 600 nested calls are past our engine's compile limit; the browser
    # compiles them (and finds no element they admit).
    for locator in (f"xpath://missing[{NESTED_600}]", "xpath://missing"):
        started = time.monotonic()
        with pytest.raises(RuntimeError) as raised:
            page.wait_for(locator, timeout_ms=300)
        assert raised.value.kind == "timeout"
        assert time.monotonic() - started >= 0.3
