"""Tabs that a page opens (window.open, a target=_blank link) whose page shows
an alert, confirm or prompt as it starts: click_for_new_page comes back within
its own timeout with the dialog known to the new page, which answers it and
then reads as usual; popups nobody waits for are not held; no call leaves a
tab behind."""

import os
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from _http_server import Reply
from _tabs import eventually, raises, timed

KINDS = ["alert", "confirm", "prompt"]
# How the page starts its dialog: inline (the dialog holds the parser and the
# load), at setTimeout 0 (while an image still holds the load) and 250 ms
# after the load.
TIMINGS = {
    "inline": "(f => f())",
    "timeout0": "(f => setTimeout(f, 0))",
    "soon": "(f => onload = () => setTimeout(f, 250))",
}
# What the page writes once its dialog is answered with OK (and "typed").
ANSWERS = {"alert": "undefined", "confirm": "true", "prompt": "typed"}
NAMES = [f"{kind}-{timing}" for kind in KINDS for timing in TIMINGS] + ["plain", "self-closing"]


def html(text):
    return lambda request: Reply(200, text.encode(), [("Content-Type", "text/html; charset=utf-8")])


def dialog_page(kind, timing):
    name = f"{kind}-{timing}"
    image = "<img src=/slow.png>" if timing == "timeout0" else ""
    return html(f"<title>{name}</title>{image}<p id=answer>none</p><script>{TIMINGS[timing]}(() => "
                f"document.getElementById('answer').textContent = String({kind}('{name}')))</script>"
                f"<p id=after>after</p>")


def slow_image(request):
    time.sleep(0.3)
    return Reply(404)


# The opener's click handler shows the dialog in the popup it opened, and
# waits in it: the click's input is answered only once the dialog closes.
# The popup's page writes what the handler got.
FROM_OPENER = "opener"


def from_opener_page(kind):
    return html(f"<title>{kind}-{FROM_OPENER}</title><p id=answer>none</p>"
                f"<script>document.getElementById('answer').textContent = opener.answer</script><p id=after>after</p>")


def opener_page():
    controls = "".join(f"<p><button id=open-{n} onclick=\"window.open('/{n}.html')\">{n}</button> "
                       f"<a id=link-{n} target=_blank href=/{n}.html>{n}</a></p>" for n in NAMES)
    controls += "".join(f"<p><button id=open-{k}-{FROM_OPENER} onclick=\"answer = String(window.open("
                        f"'/{k}-{FROM_OPENER}.html').{k}('{k}-{FROM_OPENER}'))\">{k}</button></p>" for k in KINDS)
    # A click that opens nothing (it only tells the server it ran).
    controls += "<p><button id=ping onclick=\"fetch('/ping')\">ping</button></p>"
    # A popup that is gone before anyone could set it up.
    controls += "<p><button id=open-and-close onclick=\"window.open('/plain.html').close()\">x</button></p>"
    return html(f"<title>opener</title>{controls}")


ROUTES = {f"/{kind}-{timing}.html": dialog_page(kind, timing) for kind in KINDS for timing in TIMINGS}
ROUTES.update({f"/{kind}-{FROM_OPENER}.html": from_opener_page(kind) for kind in KINDS})
# An opener that shows a dialog of its own right after opening a popup of
# another site (a renderer of its own, which can still reach its opener):
# that popup shows its dialog once /gate answers.
GATE = threading.Event()
ROUTES.update({
    "/own-dialog.html": lambda request: html(
        f"<title>own-dialog</title><button id=open onclick=\"window.open('http://localhost:"
        f"{request.headers['host'].rsplit(':', 1)[1]}/late-alert.html'); alert('opener')\">open</button>")(request),
    "/late-alert.html": html("<title>late</title><script>fetch('/gate').then(() => alert('late'))</script>"),
    "/gate": lambda request: GATE.wait(30) and Reply(204),
})
ROUTES.update({
    "/opener.html": opener_page(),
    "/ping": lambda request: Reply(204),
    "/plain.html": html("<title>plain</title><p id=after>after</p>"),
    "/slow.png": slow_image,
})

OPENERS = {"window.open": "open", "link": "link"}


@pytest.fixture
def home(chromium, server):
    """The opener tab; closed after the test."""
    p = chromium.browser.new_page()
    p.goto(server.url("/opener.html"))
    yield p
    p.close()


def open_from(home, opener, name, timeout_ms=10000):
    return timed(lambda: home.click_for_new_page(f"css:#{OPENERS[opener]}-{name}", timeout_ms=timeout_ms))


def plain_popup_time(home, opener):
    """The same click on a page without a dialog, in this run: the slower of two."""
    reference = 0.0
    for _ in range(2):
        plain, took = open_from(home, opener, "plain")
        plain.close()
        reference = max(reference, took)
    return reference


# Every kind and timing; the full cross with both openers for alerts, one
# opener and one outcome a case for confirm and prompt.
CASES = [(o, "alert", t, a) for o in OPENERS for t in TIMINGS for a in (True, False)]
CASES += [(o, k, t, a) for k in ("confirm", "prompt")
          for (o, t, a) in [("window.open", "inline", True), ("link", "timeout0", False), ("link", "soon", True)]]
CASES += [("link", "confirm", "inline", False), ("window.open", "prompt", "timeout0", True)]
CASES += [("window.open", k, FROM_OPENER, a) for k, a in [("alert", True), ("confirm", False), ("prompt", True)]]


@pytest.mark.parametrize("opener, kind, timing, answered", CASES,
                         ids=[f"{o}-{k}-{t}-{'answered' if a else 'unanswered'}" for o, k, t, a in CASES])
def test_a_popup_that_opens_a_dialog_comes_back_with_the_dialog_known(home, opener, kind, timing, answered):
    reference = plain_popup_time(home, opener)
    tabs = home.tabs_count()
    name = f"{kind}-{timing}"

    page, took = open_from(home, opener, name)
    try:
        assert took < 10 * reference, (took, reference)
        assert home.tabs_count() == tabs + 1
        if timing == "soon":
            assert eventually(page.has_alert, timeout=10 * reference)
        else:
            # Known when the call returns: the dialog holds the load it waited for.
            assert page.has_alert() is True
        assert page.alert_text() == name
        if answered:
            assert page.handle_alert(True, prompt_text="typed", timeout_ms=5000) == name
            assert page.has_alert() is False
            assert page.wait_for_doc_loaded(timeout_ms=5000) is True
            assert page.title() == name
            assert page.find("css:#answer").text() == ANSWERS[kind]
            assert page.find("css:#after").text() == "after"
        else:
            started = time.monotonic()
            with pytest.raises(RuntimeError, match=f"a JavaScript {kind} dialog is open: {name}"):
                page.title()
            assert time.monotonic() - started < 10 * reference  # at once, not after a timeout
    finally:
        page.close()
    assert home.tabs_count() == tabs


# Two tabs click at once: each call gets the popup its own tab opened.
def test_two_tabs_that_open_dialog_popups_at_once_each_get_their_own(chromium, server):
    homes = [chromium.browser.new_page() for _ in range(2)]
    for h in homes:
        h.goto(server.url("/opener.html"))
    reference = plain_popup_time(homes[0], "window.open")
    tabs = homes[0].tabs_count()
    names = ["alert-inline", "confirm-inline"]
    got = [None, None]

    def run(i):
        got[i] = open_from(homes[i], "window.open", names[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert all(got), got
        for (page, took), name in zip(got, names):
            assert took < 10 * reference, (took, reference)
            assert page.alert_text() == name
            assert page.handle_alert(True, timeout_ms=5000) == name
            assert page.title() == name
        assert homes[0].tabs_count() == tabs + 2
    finally:
        for result in got:
            if result:
                result[0].close()
        after = homes[0].tabs_count()
        for h in homes:
            h.close()
    assert after == tabs


# A popup that no click_for_new_page waits for runs at once: its page loads
# and the click that opened it returns (a window.open waits in the opener's
# renderer until the browser lets the popup go on).
@pytest.mark.parametrize("opener", OPENERS)
def test_a_popup_nobody_claims_runs_at_once(chromium, home, server, opener):
    reference = plain_popup_time(home, opener)
    before = set(home.tab_ids())
    _, took = timed(lambda: home.click(f"css:#{OPENERS[opener]}-plain", timeout_ms=5000))
    assert took < 10 * reference, (took, reference)
    new = []

    def loaded():
        new[:] = [t for t in chromium.devtools.tabs() if t["targetId"] not in before]
        return len(new) == 1 and new[0]["url"] == server.url("/plain.html") and new[0]["title"] == "plain"

    try:
        assert eventually(loaded, timeout=10 * reference), new
    finally:
        for t in new:
            home.close_tab(t["targetId"])
    assert set(home.tab_ids()) == before


# A popup that is gone before it could be set up: the call fails within its
# timeout and leaves no tab behind.
def test_a_popup_that_goes_at_once_leaves_no_tab_behind(home):
    reference = plain_popup_time(home, "window.open")
    tabs = home.tabs_count()
    started = time.monotonic()
    with pytest.raises(RuntimeError):
        home.click_for_new_page("css:#open-and-close", timeout_ms=1000)
    took = time.monotonic() - started
    assert took < 1 + 10 * reference, (took, reference)
    assert eventually(lambda: home.tabs_count() == tabs, timeout=10 * reference)


# ---- popups whose document is slow, never comes, or is written by the opener ----

def to_page(request):
    """Buttons and links to the URL in `u`, and the popups an opener makes itself."""
    u = request.query.get("u", "/plain.html")
    return html(f"<title>to</title><button id=open onclick=\"window.open('{u}')\">open</button> "
                f"<a id=link target=_blank href=\"{u}\">link</a> "
                "<button id=two onclick=\"window.open('/alert-inline.html'); window.open('/confirm-inline.html')\">"
                "two</button> "
                "<button id=written onclick=\"const w = window.open(''); "
                "w.document.write('<title>W</title><p id=p>written</p>'); w.document.close()\">written</button> "
                "<button id=script onclick=\"window.open('javascript:void(0)')\">script</button>")(request)


def slow_page(request):
    time.sleep(5)
    return Reply(200, b"<title>slow</title><p id=p>p</p>", [("Content-Type", "text/html; charset=utf-8")])


ROUTES.update({"/to.html": to_page, "/slow.html": slow_page})
BLANK = "<html><head></head><body></body></html>"


def new_tabs(home, before):
    return [t for t in home.tab_ids() if t not in before]


# The call keeps its own timeout whatever the new tab's server does: a tab
# still on its way at the deadline comes back showing the blank document it
# opened with, reads it at once, keeps its waits' own timeouts, refuses
# script calls at once, meets its document once it commits, and closes as
# any tab does.
@pytest.mark.parametrize("server_kind", ["silent", "slow"])
@pytest.mark.parametrize("opener", OPENERS)
def test_a_popup_whose_document_is_on_its_way_comes_back_within_the_timeout(home, server, silent, opener,
                                                                           server_kind):
    reference = plain_popup_time(home, opener)
    url = silent if server_kind == "silent" else server.url("/slow.html")
    home.goto(server.url("/to.html?u=" + urllib.parse.quote(url, safe="")))
    before = home.tab_ids()
    page, took = timed(lambda: home.click_for_new_page(f"css:#{OPENERS[opener]}", timeout_ms=3000))
    try:
        assert 3 <= took < 3 + min(5 * reference, 2), (took, reference)
        at_once = min(5 * reference, 2)
        for read, expected in [(page.url, "about:blank"), (page.title, ""), (page.html, BLANK),
                               (page.ready_state, "complete"), (lambda: page.find_all("css:#p"), [])]:
            value, took = timed(read)
            assert value == expected and took < at_once, (read, value, took, reference)
        for call in [page.active_element, page.scroll_to_bottom, page.zoom_factor]:
            error, took = timed(lambda: raises("javascript", call))
            assert "has not arrived yet" in str(error) and took < at_once, (call, str(error), took)
        _, took = timed(lambda: raises("timeout", lambda: page.wait_for("css:#p", 300)))
        assert 0.3 <= took < 0.3 + at_once, (took, reference)
        if server_kind == "slow":
            assert page.wait_for("css:#p", 10000).text() == "p"
            assert page.url() == url and page.title() == "slow"
    finally:
        page.close()
    assert eventually(lambda: not new_tabs(home, before), timeout=10 * reference)


# One click opens two tabs whose pages alert at once: the call keeps its
# timeout, and the tab it returns answers.
def test_a_click_that_opens_two_dialog_popups_keeps_its_timeout(home, server):
    reference = plain_popup_time(home, "window.open")
    home.goto(server.url("/to.html"))
    before = home.tab_ids()
    page, took = timed(lambda: home.click_for_new_page("css:#two", timeout_ms=3000))
    try:
        assert took < 3 + min(5 * reference, 2), (took, reference)
        assert page.has_alert() is True
        assert page.alert_text() in ("alert-inline", "confirm-inline")
    finally:
        for t in new_tabs(home, before):
            home.close_tab(t)
    assert eventually(lambda: not new_tabs(home, before), timeout=10 * reference)


# A popup whose document its opener writes is loaded at once: it shows the
# opener's URL and what was written. One at a javascript: URL that goes
# nowhere shows about:blank.
def test_a_popup_its_opener_writes_comes_back_at_once(home, server):
    reference = plain_popup_time(home, "window.open")
    home.goto(server.url("/to.html"))
    page, took = timed(lambda: home.click_for_new_page("css:#written", timeout_ms=3000))
    try:
        assert took < 10 * reference, (took, reference)
        assert page.url() == server.url("/to.html") and page.title() == "W"
        assert page.find("css:#p").text() == "written"
    finally:
        page.close()
    page = home.click_for_new_page("css:#script", timeout_ms=500)
    try:
        assert page.url() == "about:blank" and page.find("css:body") is not None
    finally:
        page.close()


# Outside a click_for_new_page, no page of the browser waits on this process:
# another process of ours attached to the browser, which claimed a popup
# once and is then stopped (a suspended job, a debugger), holds no page that
# a page opens by itself, nor a tab that a caller opens.
CHILD = """
import sys
import tarnwick_native as tw
b = tw.Browser.connect(sys.argv[1])
p = b.new_page()
p.goto(sys.argv[2])
p.click_for_new_page("css:#open-plain", timeout_ms=10000).close()
print("claimed", flush=True)
sys.stdin.read()
"""


def test_a_stopped_process_of_ours_holds_no_page(chromium, home, server):
    reference = plain_popup_time(home, "window.open")
    child = subprocess.Popen([sys.executable, "-c", CHILD, f"127.0.0.1:{chromium.port}", server.url("/opener.html")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    before = set(home.tab_ids())
    new = []
    try:
        assert child.stdout.readline().strip() == "claimed"
        before = set(home.tab_ids())
        os.kill(child.pid, signal.SIGSTOP)
        _, took = timed(lambda: home.click("css:#open-plain", timeout_ms=5000))
        assert took < 10 * reference, (took, reference)

        def loaded():
            new[:] = [t for t in chromium.devtools.tabs() if t["targetId"] not in before]
            return len(new) == 1 and new[0]["url"] == server.url("/plain.html") and new[0]["title"] == "plain"

        assert eventually(loaded, timeout=10 * reference), new
        page = chromium.browser.new_page()
        try:
            page.goto(server.url("/plain.html"))
            assert page.title() == "plain"
        finally:
            page.close()
    finally:
        os.kill(child.pid, signal.SIGCONT)
        child.kill()
        child.wait()
        for t in new:
            home.close_tab(t["targetId"])


# While this tab's click waits for its tab, another tab's click opens one:
# that tab is passed over, and this call fails as one whose click opened
# nothing, while the other gets its own.
def test_a_tab_that_another_tab_opens_is_passed_over(chromium, server):
    homes = [chromium.browser.new_page() for _ in range(2)]
    for h in homes:
        h.goto(server.url("/opener.html"))
    reference = plain_popup_time(homes[0], "window.open")
    tabs = homes[0].tabs_count()
    pings = len(server.seen("/ping"))
    got = {}

    def wait():
        try:
            got["page"] = homes[0].click_for_new_page("css:#ping", timeout_ms=int(1000 + 10000 * reference))
        except RuntimeError as e:
            got["error"] = e

    waiting = threading.Thread(target=wait)
    other = None
    try:
        waiting.start()
        # Clicked: its tabs before the click are known.
        assert eventually(lambda: len(server.seen("/ping")) > pings, timeout=10 * reference)
        other, _ = open_from(homes[1], "window.open", "confirm-inline")
        waiting.join(30)
        assert "error" in got and "page" not in got, got
        assert other.alert_text() == "confirm-inline"
        assert homes[0].tabs_count() == tabs + 1
    finally:
        waiting.join(30)
        for page in (other, got.get("page")):
            if page is not None:
                page.close()
        after = homes[0].tabs_count()
        for h in homes:
            h.close()
    assert after == tabs


# A popup of another site runs in a renderer of its own: its dialog leaves a
# dialog of its opener's own as it is, so the opener's calls still fail at
# once naming that one.
def test_a_popup_dialog_leaves_the_opener_dialog_as_it_is(chromium, server):
    GATE.clear()
    home = chromium.browser.new_page(server.url("/own-dialog.html"))
    popup = None
    try:
        # The click and its popup's load: what "at once" is measured against.
        popup, reference = timed(lambda: home.click_for_new_page("css:#open", timeout_ms=10000))
        assert home.has_alert() is True and home.alert_text() == "opener"
        GATE.set()
        assert eventually(popup.has_alert, timeout=10 * reference) and popup.alert_text() == "late"
        error, took = timed(lambda: raises("page_operation", home.title))
        assert "a JavaScript alert dialog is open: opener" in str(error), str(error)
        assert took < min(5 * reference, 2), (took, reference)
        assert home.handle_alert(True, timeout_ms=5000) == "opener"
        assert home.title() == "own-dialog"
        assert popup.handle_alert(True, timeout_ms=5000) == "late"
    finally:
        GATE.set()
        if popup is not None:
            popup.close()
        home.close()
