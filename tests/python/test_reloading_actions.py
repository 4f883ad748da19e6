"""Clicks, typing and child lookups on pages that replace their document: an
action or lookup whose node leaves its document finds it again through its
locator and starts again, and a call that still fails says so with the kinds
its docstring names, never with the browser's own text for a gone document.
Against headless chromium and a local HTTP server in a thread of this
process."""

from concurrent.futures import ThreadPoolExecutor

import pytest

from _http_server import Reply
from conftest import Chromium


def html(text):
    return lambda request: Reply(200, f"<!DOCTYPE html>{text}".encode(), [("Content-Type", "text/html; charset=utf-8")])


# Reloads 40 ms after each load starts, unless the address asks it to keep
# still (to find elements in it first).
RELOAD = "<script>if (!location.search.includes('still')) setTimeout(() => location.reload(), 40);</script>"
# Each document records in the tab's session storage what reached it, and
# shows the record in its title, so that the record outlives the document
# that got the click or the text.
SHOW = ("<script>function show() { document.title = 'clicks:' + (sessionStorage.getItem('clicks') || 0) + "
        "' typed:' + (sessionStorage.getItem('typed') || ''); } show();</script>")
ROUTES = {
    "/reload.html": html(
        "<title>R</title><button id=b>b</button><input id=i>"
        "<div id=box><span class=c>one</span><span class=c>two</span></div><div style='height:2000px'></div>"
        + RELOAD),
    "/host.html": html("<title>H</title><iframe id=fr src='/inner.html'></iframe>"),
    "/inner.html": html("<title>I</title><p id=p>inner</p><p class=q>a</p><p class=q>b</p>" + RELOAD),
    # Replaces its document once, as the first scroll of an action brings
    # the controls into view; the document after it is loaded at once.
    "/once.html": html(
        "<title>fresh</title>"
        "<button id=b style='position:absolute; top:2500px' onclick=\"sessionStorage.setItem('clicks', "
        "+(sessionStorage.getItem('clicks') || 0) + 1); show()\">b</button>"
        "<input id=i style='position:absolute; top:2600px' "
        "oninput=\"sessionStorage.setItem('typed', this.value); show()\">"
        "<div style='height:4000px'></div>" + SHOW +
        "<script>if (!sessionStorage.getItem('went')) addEventListener('scroll', () => { "
        "sessionStorage.setItem('went', '1'); location.reload(); }, { once: true });</script>"),
}

# The browser's own texts for a node, object or context that went with its
# document: no action or lookup may fail with them.
BROWSER_TEXTS = ("Cannot find context with specified id", "Execution context was destroyed",
                 "Could not find object with given id", "Inspected target navigated or closed",
                 "does not belong to the document", "No node with given id found")


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    """Script and command waits of 20 s: on two busy cores, tabs that replace
    their document 25 times a second keep the browser busy, and a lookup
    there can take seconds before a document lives long enough to answer."""
    c = Chromium(tmp_path_factory.mktemp("chromium"), base_timeout_secs=20, script_timeout_secs=20)
    yield c
    c.close()


# Each call with the kinds it may fail with. The held elements were found
# once, long before: every call meets them in a document that has gone.
CALLS = {
    "Page.click": (lambda t: t.page.click("css:#b", timeout_ms=300), {"timeout", "page_operation"}),
    "Page.input": (lambda t: t.page.input("css:#i", "abc", timeout_ms=300), {"timeout", "page_operation"}),
    "Element.click": (lambda t: t.held["b"].click(timeout_ms=200),
                      {"element_not_found", "element_detached", "page_operation"}),
    "Element.input": (lambda t: t.held["i"].input("xy", timeout_ms=200),
                      {"element_not_found", "element_detached", "page_operation"}),
    "Element.focus": (lambda t: t.held["i"].focus(), {"element_not_found", "element_detached"}),
    "Element.find": (lambda t: t.held["box"].find("css:.c"), {"element_not_found", "element_detached"}),
    "Element.find xpath": (lambda t: t.held["box"].find("xpath:./span"), {"element_not_found", "element_detached"}),
    "Element.find_all": (lambda t: t.held["box"].find_all("css:.c"), {"element_not_found", "element_detached"}),
    "Frame.find": (lambda t: t.frame.find("css:#p"), {"element_not_found", "page_operation"}),
    "Frame.find_all": (lambda t: t.frame.find_all("css:.q"), {"page_operation"}),
}
# A read acts on the held node as it is: its document is gone.
READS = {"Element.text": (lambda t: t.held["box"].text(), {"page_operation"})}
# Two tabs, each replacing its document 25 times a second, and a frame that
# reloads itself as often: over a hundred calls in all.
THREADS, ROUNDS = 2, 6


class Tabs:
    """A tab on the reloading page with elements held from a document before
    it, and the frame both threads look into."""

    def __init__(self, chromium, server, frame):
        self.page = chromium.browser.new_page()
        self.page.goto(server.url("/reload.html?still"))
        self.held = {k: self.page.find(f"css:#{k}") for k in ("b", "i", "box")}
        self.page.goto(server.url("/reload.html"))
        self.frame = frame


def run_calls(tabs, rounds, failures, outcomes):
    for _ in range(rounds):
        for name, (call, kinds) in {**CALLS, **READS}.items():
            try:
                call(tabs)
            except RuntimeError as e:
                outcomes.append((name, e.kind))
                # A wait that timed out names the last failure it met as it is.
                own_text = name in CALLS and e.kind != "timeout"
                if e.kind not in kinds or (own_text and any(t in str(e) for t in BROWSER_TEXTS)):
                    failures.append(f"{name}: {e.kind}: {e}")
                continue
            outcomes.append((name, "ok"))


def test_calls_on_pages_that_replace_their_document_fail_only_as_documented(chromium, server):
    host = chromium.browser.new_page()
    host.goto(server.url("/host.html"))
    frame = host.frame("css:#fr", timeout_ms=5000)
    tabs = [Tabs(chromium, server, frame) for _ in range(THREADS)]
    failures, outcomes = [], []
    try:
        # A thread's own error is raised here.
        with ThreadPoolExecutor(THREADS) as pool:
            list(pool.map(lambda t: run_calls(t, ROUNDS, failures, outcomes), tabs))
    finally:
        for t in tabs:
            t.page.close()
        host.close()
    assert len(outcomes) == THREADS * ROUNDS * (len(CALLS) + len(READS))
    assert not failures, "\n".join(failures[:20])


ACTIONS = {
    "Page.click": (lambda page, el: page.click("css:#b", timeout_ms=5000), "clicks:1 typed:"),
    "Element.click": (lambda page, el: el("b").click(timeout_ms=5000), "clicks:1 typed:"),
    "Page.input": (lambda page, el: page.input("css:#i", "abc", timeout_ms=5000), "clicks:0 typed:abc"),
    "Element.input": (lambda page, el: el("i").input("abc", timeout_ms=5000), "clicks:0 typed:abc"),
}


@pytest.mark.parametrize("action", ACTIONS)
def test_an_action_whose_document_goes_while_it_runs_is_done_in_the_next_one(chromium, server, action):
    # The action's own scroll makes the page replace its document while the
    # action waits for the element to be ready: it is done, and done once.
    call, title = ACTIONS[action]
    page = chromium.browser.new_page()
    try:
        page.goto(server.url("/once.html"))
        held = {k: page.find(f"css:#{k}") for k in ("b", "i")}
        call(page, held.get)
        assert page.wait_for_doc_loaded(5000)
        assert page.title() == title
    finally:
        page.close()

