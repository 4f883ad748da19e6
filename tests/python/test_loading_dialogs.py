"""Pages that open a JavaScript dialog while they load: new tabs at such a
page come back at once with the dialog known to the page, a goto that such a
dialog holds waits out its attempt and fails naming it, and no call leaves a
tab behind."""

import threading
import time

import pytest

from _http_server import LocalServer, Reply
from _tabs import eventually, raises, timed
from conftest import Chromium

LOAD_TIMEOUT = 1.0  # the launch's page-load timeout: one goto attempt


def html(text):
    return lambda request: Reply(200, text.encode(), [("Content-Type", "text/html; charset=utf-8")])


def slow_image(request):
    time.sleep(0.3)
    return Reply(404)


ROUTES = {
    "/plain.html": html("<title>plain</title><p>plain</p>"),
    # The dialog holds the parser: #after comes once it is answered.
    "/inline.html": html("<title>inline</title><p id=before>before</p><script>alert('inline')</script>"
                         "<p id=after>after</p>"),
    # The dialog opens as soon as the parse is done, while the image still
    # holds the load event.
    "/timeout0.html": html("<title>timeout0</title><img src=/slow.png>"
                           "<script>setTimeout(() => alert('timeout0'), 0)</script><p id=after>after</p>"),
    # The dialog opens soon after the load event, well after a goto has seen it.
    "/soon.html": html("<title>soon</title><p id=after>after</p>"
                       "<script>onload = () => setTimeout(() => alert('soon'), 250)</script>"),
    "/slow.png": slow_image,
}


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    # Failed attempts would be retried three times: a goto that navigated
    # again would show in the server's log.
    c = Chromium(tmp_path_factory.mktemp("chromium"), page_load_timeout_secs=LOAD_TIMEOUT, retry_times=3,
                 retry_interval_millis=50)
    yield c
    c.close()


@pytest.fixture(scope="module")
def eager(tmp_path_factory):
    c = Chromium(tmp_path_factory.mktemp("eager"), load_mode="eager", page_load_timeout_secs=LOAD_TIMEOUT,
                 retry_times=3, retry_interval_millis=50)
    yield c
    c.close()


@pytest.fixture
def home(chromium):
    """The tab the Page openers open from; closed after the test."""
    p = chromium.browser.new_page()
    yield p
    p.close()


def contexts(chromium):
    return chromium.devtools.command("Target.getBrowserContexts")["browserContextIds"]


OPENERS = {
    "Browser.new_page": lambda c, home, url: c.browser.new_page(url),
    "Page.new_page": lambda c, home, url: home.new_page(url),
    "Page.new_page(new_context)": lambda c, home, url: home.new_page(url, new_context=True),
}


def timed_open(chromium, home, opener, url):
    started = time.monotonic()
    page = OPENERS[opener](chromium, home, url)
    return page, time.monotonic() - started


@pytest.mark.parametrize("answered", [True, False], ids=["answered", "unanswered"])
@pytest.mark.parametrize("name", ["inline", "timeout0", "soon"])
@pytest.mark.parametrize("opener", OPENERS)
def test_a_new_tab_at_a_page_that_opens_a_dialog_comes_back_with_the_dialog_known(chromium, home, server, opener,
                                                                                  name, answered):
    # The same opening of a page without a dialog, in this run: the slower of two.
    reference = 0.0
    for _ in range(2):
        plain, took = timed_open(chromium, home, opener, server.url("/plain.html"))
        plain.close()
        reference = max(reference, took)
    tabs, known_contexts = home.tabs_count(), contexts(chromium)

    page, took = timed_open(chromium, home, opener, server.url(f"/{name}.html"))
    try:
        assert took < 10 * reference, (took, reference)
        assert home.tabs_count() == tabs + 1
        assert eventually(page.has_alert)
        assert page.alert_text() == name
        if answered:
            assert page.handle_alert(True, timeout_ms=5000) == name
            assert page.has_alert() is False
            # The page reads as usual: the parse held by an inline dialog went on.
            assert page.wait_for_doc_loaded(timeout_ms=5000) is True
            assert page.title() == name
            assert page.find("css:#after").text() == "after"
            # Its history starts at its own URL.
            assert page.back() is False
        else:
            started = time.monotonic()
            with pytest.raises(RuntimeError, match=f"a JavaScript alert dialog is open: {name}"):
                page.title()
            assert time.monotonic() - started < 10 * reference  # at once, not after a timeout
    finally:
        page.close()
    assert home.tabs_count() == tabs
    assert contexts(chromium) == known_contexts


# A tab the browser opened for a call that then fails is closed (with its
# context): the caller holds no page that could close it.
@pytest.mark.parametrize("opener", OPENERS)
def test_a_new_tab_call_that_fails_leaves_no_tab_behind(chromium, home, opener):
    tabs, known_contexts = home.tabs_count(), contexts(chromium)
    for _ in range(3):
        error = raises("browser_operation", lambda: OPENERS[opener](chromium, home, "not a url"))
        assert "Cannot navigate to invalid URL" in str(error)
        assert home.tabs_count() == tabs
        assert contexts(chromium) == known_contexts


def requests(server, name):
    return len(server.seen(f"/{name}.html"))


# The dialog holds the load: the goto waits its one attempt out (another
# thread might answer the dialog), then fails naming it, leaving the dialog
# open and the tab where it is; it does not navigate again.
@pytest.mark.parametrize("mode, name", [("normal", "inline"), ("normal", "timeout0"), ("eager", "inline")])
def test_a_goto_that_a_dialog_holds_fails_naming_it_without_navigating_again(chromium, eager, server, mode, name):
    browser = (chromium if mode == "normal" else eager).browser
    page = browser.new_page()
    try:
        tabs, sent = page.tabs_count(), requests(server, name)
        url = server.url(f"/{name}.html")
        started = time.monotonic()
        error = raises("timeout", lambda: page.goto(url))
        took = time.monotonic() - started
        assert f"page connect timed out: {url} (a JavaScript alert dialog is open: {name})" in str(error)
        # One whole attempt (its steps count in whole milliseconds), and no second one.
        assert LOAD_TIMEOUT - 0.01 <= took < 2 * LOAD_TIMEOUT, took
        assert requests(server, name) == sent + 1
        assert page.has_alert() is True and page.alert_text() == name
        assert page.handle_alert(True, timeout_ms=1000) == name
        assert page.wait_for_doc_loaded(timeout_ms=5000) is True
        assert page.title() == name and page.url() == url
        assert page.tabs_count() == tabs
    finally:
        page.close()


# Answered by another thread while the goto waits, the page loads and the
# goto returns within its first attempt.
@pytest.mark.parametrize("name", ["inline", "timeout0"])
def test_a_goto_that_a_dialog_holds_finishes_once_another_thread_answers_it(chromium, server, name):
    page = chromium.browser.new_page()
    try:
        tabs, sent = page.tabs_count(), requests(server, name)
        answered = []
        t = threading.Thread(target=lambda: answered.append(page.handle_alert(True, timeout_ms=5000)))
        t.start()
        page.goto(server.url(f"/{name}.html"))
        t.join(5)
        assert answered == [name]
        assert requests(server, name) == sent + 1
        assert page.title() == name
        assert page.has_alert() is False
        assert page.tabs_count() == tabs
    finally:
        page.close()


# A dialog that opens after the load is no concern of the goto; answered or
# left open, the tab goes on as usual (a navigation closes an open dialog).
@pytest.mark.parametrize("answered", [True, False], ids=["answered", "unanswered"])
def test_a_dialog_opened_after_the_load_leaves_the_goto_alone(chromium, server, answered):
    page = chromium.browser.new_page()
    try:
        tabs = page.tabs_count()
        page.goto(server.url("/soon.html"))
        assert page.has_alert() is False
        assert eventually(page.has_alert) and page.alert_text() == "soon"
        if answered:
            assert page.handle_alert(False, timeout_ms=1000) == "soon"
        page.goto(server.url("/plain.html"))
        assert page.has_alert() is False
        assert page.title() == "plain"
        assert page.tabs_count() == tabs
    finally:
        page.close()


def test_a_new_tab_does_not_wait_out_a_server_slow_to_answer(tmp_path):
    # The page-load timeout is long; the server answers only when told to.
    release = threading.Event()

    asked = []

    def held(request):
        asked.append(time.monotonic())
        release.wait(60)
        return Reply(200, b"<title>held</title>", [("Content-Type", "text/html; charset=utf-8")])

    server = LocalServer({"/held.html": held, "/plain.html": html("<title>plain</title>")})
    c = Chromium(tmp_path, page_load_timeout_secs=30)
    try:
        # A plain opening in this run: what the call costs besides the wait.
        reference = 0.0
        for _ in range(2):
            started = time.monotonic()
            c.browser.new_page(server.url("/plain.html")).close()
            reference = max(reference, time.monotonic() - started)
        started = time.monotonic()
        page = c.browser.new_page(server.url("/held.html"))
        returned = time.monotonic()
        took = returned - started
        release.set()
        # It came back while the server still held the answer, after the 2 s
        # that a new tab waits for its document and not much more: the
        # page-load timeout was not waited for, nor any longer commit wait.
        assert 2 <= took < 2 + min(5 * reference, 3), (took, reference)
        # The wait began before the browser asked the server and ended with
        # the call: from the request on, only our own steps (no round trip)
        # follow the 2 s, however busy the machine.
        assert len(asked) == 1 and returned - asked[0] < 2 + min(5 * reference, 0.5), (asked, returned, reference)
        assert page.wait_for_doc_loaded(timeout_ms=10000) is True
        assert page.title() == "held"
    finally:
        release.set()
        c.close()
        server.close()


def pending_error(call):
    """Whether `call` fails for the blank document that a new tab shows until
    its URL's document arrives."""
    with pytest.raises(RuntimeError) as info:
        call()
    return "has not arrived yet" in str(info.value)


def runs_scripts(page):
    try:
        page.active_element()
        return True
    except RuntimeError as e:
        if "has not arrived yet" in str(e):
            return False
        raise


# A new tab whose server has not answered within the 2 s that the call waits
# comes back showing the blank document it opened with. Until its URL's
# document commits, reads answer from that document at once (the browser
# would hold them until the commit) and calls that run a script in it fail
# at once, even after the navigation's own events (a redirect) came; waits
# keep their own timeouts. The page then arrives as usual; a URL answered
# without a document (204) leaves the blank one, which then runs scripts.
@pytest.mark.parametrize("server_kind", ["silent", "held", "redirected", "no-content"])
@pytest.mark.parametrize("opener", OPENERS)
def test_reads_and_waits_on_a_new_tab_whose_document_is_on_its_way(chromium, home, server, silent, opener,
                                                                   server_kind):
    reference = 0.0
    for _ in range(2):
        plain, took = timed_open(chromium, home, opener, server.url("/plain.html"))
        plain.close()
        reference = max(reference, took)
    tabs = home.tabs_count()
    release, redirect = threading.Event(), threading.Event()
    held = LocalServer({
        "/held.html": lambda request: release.wait(30) and Reply(
            200, b"<title>held</title><p id=p>p</p>", [("Content-Type", "text/html; charset=utf-8")]),
        "/redirect.html": lambda request: redirect.wait(30) and Reply(302, b"", [("Location", "/held.html")]),
        "/no-content.html": lambda request: release.wait(30) and Reply(204),
    })
    url = silent if server_kind == "silent" else held.url(
        {"held": "/held.html", "redirected": "/redirect.html", "no-content": "/no-content.html"}[server_kind])
    page, took = timed_open(chromium, home, opener, url)
    try:
        assert took < 2 + min(5 * reference, 3), (took, reference)
        at_once = min(5 * reference, 2)
        if server_kind == "redirected":
            # The redirect's events come after the call, before any commit;
            # a round trip of ours after its new request has them all in.
            redirect.set()
            assert eventually(lambda: held.seen("/held.html"), timeout=10 * reference)
            home.tabs_count()
        reads = [
            (page.title, ""),
            (page.html, "<html><head></head><body></body></html>"),
            (page.ready_state, "complete"),
            (page.url, "about:blank"),
            (lambda: page.find_all("css:#p"), []),
            (lambda: pending_error(page.scroll_to_bottom), True),
            (lambda: pending_error(lambda: page.scroll_down(50)), True),
            (lambda: pending_error(page.zoom_factor), True),
            (lambda: pending_error(lambda: page.set_zoom_factor(2)), True),
            (lambda: pending_error(page.active_element), True),
            (lambda: pending_error(page.screenshot), True),
        ]
        for read, expected in reads:
            value, took = timed(read)
            assert value == expected and took < at_once, (read, value, took, reference)
        _, took = timed(lambda: raises("element_not_found", lambda: page.find("css:#p")))
        assert took < at_once, took
        for timeout_ms, wait in [(300, lambda: page.wait_for("css:#p", 300)),
                                 (500, lambda: page.click("css:#p", timeout_ms=500))]:
            _, took = timed(lambda: raises("timeout", wait))
            assert timeout_ms / 1000 <= took < timeout_ms / 1000 + at_once, (timeout_ms, took, reference)
        if server_kind in ("held", "redirected"):
            release.set()
            assert page.wait_for("css:#p", 10000).text() == "p"
            assert page.title() == "held" and page.url() == held.url("/held.html")
            assert page.wait_for_doc_loaded(timeout_ms=5000) is True
        elif server_kind == "no-content":
            # Nothing commits: the blank document stays, and runs scripts
            # once the answer came.
            release.set()
            assert eventually(lambda: runs_scripts(page), timeout=10 * reference)
            assert page.url() == "about:blank" and page.zoom_factor() == 1
    finally:
        release.set()
        page.close()
        held.close()
    assert home.tabs_count() == tabs
    # A closed tab shows nothing any more, blank or not.
    raises("page_operation", page.title)
    raises("page_operation", page.html)


# The browser refuses a URL at once, but under a short page-load timeout its
# refusal may come after the new tab's wait for its document: it is an error
# all the same, and leaves no tab.
@pytest.mark.parametrize("page_load", [0, 0.001])
def test_a_refused_url_fails_under_any_page_load_timeout(tmp_path, page_load):
    c = Chromium(tmp_path, page_load_timeout_secs=page_load)
    try:
        home = c.browser.new_page()
        tabs = home.tabs_count()
        for _ in range(10):
            error = raises("browser_operation", lambda: c.browser.new_page("not a url"))
            assert "Cannot navigate to invalid URL" in str(error)
            assert home.tabs_count() == tabs
    finally:
        c.close()


# Sent elsewhere while its first document is on its way, the tab goes there
# as any other does, in either load mode (eager mode marks the old document
# by script, which the blank one cannot run meanwhile).
@pytest.mark.parametrize("mode", ["normal", "eager"])
def test_a_goto_from_a_new_tab_whose_document_is_on_its_way(chromium, eager, server, silent, mode):
    browser = (chromium if mode == "normal" else eager).browser
    page = browser.new_page(silent)
    try:
        assert page.url() == "about:blank"
        page.goto(server.url("/plain.html"))
        assert page.title() == "plain" and page.url() == server.url("/plain.html")
    finally:
        page.close()


# A new tab at a URL where no document is on its way (a fragment of the blank
# document, a javascript: URL that goes nowhere) shows its document and runs
# scripts in it at once, and for good.
@pytest.mark.parametrize("url, shown", [("about:blank#frag", "about:blank#frag"), ("javascript:void(0)", "about:blank")])
def test_a_new_tab_with_nothing_on_its_way_runs_its_scripts(chromium, url, shown):
    page = chromium.browser.new_page(url)
    try:
        assert page.url() == shown and page.ready_state() == "complete"
        assert page.find("css:body") is not None
        assert page.active_element() is not None
        page.scroll_to_bottom()
        assert page.zoom_factor() == 1.0
    finally:
        page.close()
