"""The page's find-then-act shortcuts (click, input, text, attr,
remove_element, click_to_upload, click_for_new_page) and active_element,
against headless chromium and pages served by a local HTTP server in a
thread of this process. A raw DevTools session on the same tab reads back
what the page saw."""

import time

import pytest

import tarnwick_native as tw
from _http_server import Reply
from _tabs import Ticker, raises, timed

from conftest import Chromium

# text, attr and input without a timeout wait this long (the implicit wait).
BASE_MS = 800


@pytest.fixture(scope="module")
def chromium(tmp_path_factory):
    c = Chromium(tmp_path_factory.mktemp("chromium"), base_timeout_secs=BASE_MS / 1000)
    yield c
    c.close()


def html(text, delay=0.0):
    page = f"<!doctype html><html><head><meta charset=utf-8></head><body>{text}</body></html>".encode()

    def reply(request):
        time.sleep(delay)
        return Reply(200, page, [("Content-Type", "text/html; charset=utf-8")])
    return reply


# Every change of the file input is recorded with the names it carried.
UPLOAD = ("<input type=file id=files multiple "
          "onchange=\"(window.changes ||= []).push([...this.files].map(f => f.name))\">"
          "<button id=nothing>n</button>")

# A page that would keep page markers from the DOM until a script queries
# it, had the library's marking and cleanup scripts run among the page's own.
DEFERRED_MARKERS = """<script>
const set = Element.prototype.setAttribute, query = Document.prototype.querySelector;
window.stash = null;
Element.prototype.setAttribute = function (name, value) {
  if (name === 'data-tarnwick-page-marker') { window.stash = [this, name, value]; return; }
  return set.call(this, name, value);
};
Document.prototype.querySelector = function (selector) {
  if (window.stash) { const [el, n, v] = window.stash; window.stash = null; set.call(el, n, v); }
  return query.call(this, selector);
};
</script><input id=name>"""

ROUTES = {
    "/form.html": html(
        "<input id=name value='Hi '>"
        "<button id=go onclick=\"out.textContent = 'said: ' + document.getElementById('name').value\">go</button>"
        "<p id=out></p><a id=link href=/x data-x=1>l</a><div id=plain>plain</div>"
        "<p class=item id=i1>1</p><p class=item id=i2>2</p>"
        "<div style='position:relative'><button id=covered>c</button>"
        "<div style='position:absolute; inset:0; z-index:9'></div></div>"),
    "/upload.html": html(UPLOAD),
    "/opener.html": html("<a id=pop href='/target.html' target=_blank>pop</a><button id=nothing>n</button>"),
    # Slow to answer: the new tab sits on about:blank for a while first.
    "/target.html": html("<title>Target</title><p>arrived</p>", delay=0.3),
    "/markers.html": html(DEFERRED_MARKERS),
}


def markers_left(t):
    return t.js("document.querySelectorAll('[data-tarnwick-page-marker]').length")


# ---- the class surface and bad input ----

@pytest.mark.parametrize("name, signature", [
    ("click", "($self, locator, timeout_ms=None)"),
    ("input", "($self, locator, text, timeout_ms=None)"),
    ("text", "($self, locator)"),
    ("attr", "($self, locator, name)"),
    ("remove_element", "($self, locator)"),
    ("click_to_upload", "($self, locator, files, timeout_ms=None, by_js=False)"),
    ("click_for_new_page", "($self, locator, timeout_ms=None, by_js=False)"),
    ("active_element", "($self)"),
])
def test_signatures(name, signature):
    assert getattr(tw.Page, name).__text_signature__ == signature


@pytest.mark.parametrize("call, exc, name", [
    (lambda p: p.click_to_upload("css:#files", "a.txt"), TypeError, "files"),
    (lambda p: p.click_to_upload("css:#files", ["a.txt"], by_js=None), TypeError, "by_js"),
    (lambda p: p.click_for_new_page("css:#nothing", timeout_ms="5"), TypeError, "timeout_ms"),
    (lambda p: p.click(None), TypeError, "locator"),
    (lambda p: p.click("css:#nothing", timeout_ms=-1), OverflowError, None),
    (lambda p: p.input("css:#files", None), TypeError, "text"),
    (lambda p: p.attr("css:#files", 1), TypeError, "name"),
    (lambda p: p.remove_element(["css:#files"]), TypeError, "locator"),
])
def test_argument_errors_raise_before_the_page_is_touched(tab, call, exc, name):
    t = tab("/upload.html")
    with pytest.raises(exc) as info:
        call(t.page)
    if name:
        assert f"argument '{name}'" in str(info.value)
    assert t.js("[document.querySelectorAll('#files, #nothing').length, window.changes]") == [2, None]


# ---- act and read ----

def test_input_then_click_read_back_by_text(tab):
    t = tab("/form.html")
    # Typed at the end of what the field holds.
    assert t.page.input("css:#name", "there", timeout_ms=2000) is None
    assert t.page.click("css:#go", timeout_ms=2000) is None
    assert t.page.text("css:#out") == "said: Hi there"
    assert t.page.text("  xpath://p[@id='out']  ") == "said: Hi there"
    # And without timeouts: the implicit wait.
    t.page.input("css:#name", "!")
    t.page.click("css:#go")
    assert t.page.text("css:#out") == "said: Hi there!"


def test_attr_present_and_absent(tab):
    t = tab("/form.html")
    assert t.page.attr("css:#link", "data-x") == "1"
    assert t.page.attr("css:#link", "data-missing") is None


def test_remove_element_removes_the_first_match_then_reports_nothing_left(tab):
    t = tab("/form.html")
    assert [t.page.remove_element("css:.item") for _ in range(3)] == [True, True, False]
    assert t.js("document.querySelectorAll('.item').length") == 0
    assert t.page.remove_element("css:#none") is False
    assert t.js("!!document.getElementById('plain')")


# A failed wait has no element in hand (matched_count 0); a failed action or
# read on a found element has one.
@pytest.mark.parametrize("call, operation, locator, timeout, matched, state, kind, below", [
    (lambda p: p.text(" css:#missing "), "text", "css:#missing", BASE_MS, 0, "text unavailable", "timeout", 2),
    (lambda p: p.attr("css:#missing", "id"), "attr", "css:#missing", BASE_MS, 0, "attribute unavailable",
     "timeout", 2),
    (lambda p: p.click("css:#missing", timeout_ms=300), "click", "css:#missing", 300, 0, "not actionable",
     "timeout", 1.2),
    (lambda p: p.input("css:#missing", "x", timeout_ms=300), "fill", "css:#missing", 300, 0, "not editable",
     "timeout", 1.2),
    (lambda p: p.click("css:#covered", timeout_ms=300), "click", "css:#covered", 300, 1, "not actionable",
     "page_operation", 1.2),
    (lambda p: p.input("css:#plain", "x"), "fill", "css:#plain", BASE_MS, 1, "not editable", "page_operation", 2),
])
def test_diagnostics_name_the_step_that_failed(tab, call, operation, locator, timeout, matched, state, kind, below):
    t = tab("/form.html")
    error, took = timed(lambda: raises(kind, lambda: call(t.page)))
    assert took < below
    assert (error.operation, error.locator, error.url, error.timeout, error.matched_count, error.element_state,
            error.failure_reason) == (operation, locator, t.url, timeout, matched, state, str(error))
    assert t.js("[document.getElementById('name').value, document.getElementById('plain').textContent]") == [
        "Hi ", "plain"]


@pytest.mark.parametrize("call", [
    lambda p: p.click("   ", timeout_ms=300),
    lambda p: p.input("", "x"),
    lambda p: p.text(" "),
    lambda p: p.attr("\t", "id"),
], ids=["click", "input", "text", "attr"])
def test_a_blank_locator_is_refused_undiagnosed(tab, call):
    t = tab("/form.html")
    error, took = timed(lambda: raises("unsupported_locator", lambda: call(t.page)))
    assert took < 0.3
    assert str(error).endswith("empty locator is not allowed")
    assert (error.operation, error.locator, error.matched_count, error.element_state) == (None,) * 4


# ---- new tabs ----

def test_click_for_new_page_gives_the_loaded_tab(tab, server):
    t = tab("/opener.html")
    new = t.page.click_for_new_page("css:#pop", timeout_ms=5000)
    try:
        assert new.url() == server.url("/target.html")
        assert (new.ready_state(), new.title()) == ("complete", "Target")
        assert new.text("css:p") == "arrived"
    finally:
        new.close()


def test_click_for_new_page_when_no_tab_opens(tab):
    t = tab("/opener.html")
    error, took = timed(lambda: raises("page_operation", lambda: t.page.click_for_new_page("css:#nothing",
                                                                                          timeout_ms=300)))
    assert str(error).endswith("failed to wait for new tab")
    assert error.operation is None
    assert took < 1.5


# ---- uploads ----

@pytest.fixture
def files(tmp_path):
    made = []
    for name in ("a.txt", "b.txt", "c.txt"):
        (tmp_path / name).write_text(name)
        made.append(str(tmp_path / name))
    return made


def open_chooser(t):
    """A chooser opened by the page, with a user gesture from the side channel."""
    t.chromium.devtools.evaluate(t.session, "document.getElementById('files').click(); 0", gesture=True)


@pytest.mark.parametrize("by_js", [False, True])
def test_click_to_upload_gives_the_files_to_the_chooser_it_opens(tab, files, by_js):
    t = tab("/upload.html")
    assert t.page.click_to_upload("css:#files", files[:2], timeout_ms=3000, by_js=by_js) is True
    assert t.js("window.changes") == [["a.txt", "b.txt"]]


@pytest.mark.parametrize("call, outcome", [
    # Nothing matches: the wait fails after the files were queued.
    (lambda p, f: raises("timeout", lambda: p.click_to_upload("css:#absent", f, timeout_ms=300)), "error"),
    # The click opens no chooser.
    (lambda p, f: p.click_to_upload("css:#nothing", f, timeout_ms=300), False),
], ids=["failed", "false"])
def test_a_later_chooser_gets_nothing_after_an_unsuccessful_call(tab, files, call, outcome):
    t = tab("/upload.html")
    result = call(t.page, files[:1])
    assert (result if outcome is False else "error") == outcome
    open_chooser(t)
    time.sleep(0.5)  # time for a stale request to reach the chooser
    assert t.js("window.changes") is None
    # The tracker still serves the next call.
    assert t.page.click_to_upload("css:#files", files[1:2], timeout_ms=3000) is True
    assert t.js("window.changes") == [["b.txt"]]


def test_click_to_upload_with_no_files_fails_before_any_lookup(tab):
    t = tab("/upload.html")
    error, took = timed(lambda: raises("page_operation", lambda: t.page.click_to_upload("css:#absent", [],
                                                                                        timeout_ms=2000)))
    assert str(error).endswith("upload_files() requires at least one file")
    assert took < 0.5


# ---- the active element ----

def test_active_element_leaves_no_marker(tab):
    t = tab("/form.html")
    t.js("document.getElementById('name').focus()")
    el = t.page.active_element()
    assert el.attr("id") == "name"
    assert markers_left(t) == 0
    t.js("document.activeElement.blur()")
    assert t.page.active_element().attr("id") is None  # the body
    assert markers_left(t) == 0
    t.js("document.documentElement.remove()")
    assert t.page.active_element() is None


def test_active_element_is_out_of_reach_of_the_pages_patches(tab):
    t = tab("/markers.html")
    t.js("document.getElementById('name').focus()")
    assert t.page.active_element().attr("id") == "name"
    # The page's setAttribute never saw the marker, and it is gone again.
    assert t.js("[window.stash, document.getElementById('name').hasAttribute('data-tarnwick-page-marker')]") == [
        None, False]


# ---- the interpreter lock ----

APPEAR_AFTER_MS = 300


@pytest.mark.parametrize("call", [
    lambda p: p.click("css:#late", timeout_ms=3000),
    lambda p: p.input("css:#late", "x", timeout_ms=3000),
    lambda p: p.text("css:#late"),
    lambda p: p.attr("css:#late", "id"),
    lambda p: p.click_for_new_page("css:#late", timeout_ms=300),
], ids=["click", "input", "text", "attr", "click_for_new_page"])
def test_other_threads_run_while_a_shortcut_waits(tab, call):
    t = tab("/form.html")
    t.js(f"setTimeout(() => document.body.insertAdjacentHTML('afterbegin', '<input id=late>'), {APPEAR_AFTER_MS})")
    with Ticker(0.005) as ticker:
        try:
            call(t.page)
        except RuntimeError as e:  # no tab opens from an input
            assert str(e).endswith("failed to wait for new tab")
    assert ticker.counted >= 20
