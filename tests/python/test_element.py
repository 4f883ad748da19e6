"""Element lookups (Page.find, find_all, wait_for; Element.find, find_all),
element reads and state checks against headless chromium and a local HTTP
server that runs in a thread of this process: a call that kept the
interpreter lock while it talked to the browser would stall that server and
the counter threads below."""

import os
import signal
import threading
import time

import pytest

import tarnwick_native as tw
from _http_server import Reply
from _tabs import Ticker, ids, raises, timed
from _processes import browser_processes
from _stacks import on_small_stack

from conftest import Chromium


def html(text):
    return lambda request: Reply(200, f"<!doctype html>{text}".encode(), [("Content-Type", "text/html; charset=utf-8")])


ROUTES = {
    # One target per locator form; every target has an id to tell it by.
    "/kinds.html": html(
        "<title>kinds</title><div id=main class=box>main</div><section><p id=para>in a section</p></section>"
        "<h2 id=heading>Heading</h2><span id=words>some unique words</span><button id=save>Save</button>"
        "<input id=search name=q placeholder='Search here'><div id=tid data-testid=results>results</div>"
        "<label for=email>Email</label><input id=email><em id=cls class='accent big'>em</em>"),
    "/list.html": html(
        "<title>list</title><div id=wrap><ul id=list><li id=l1 class=active>one<span>s1</span></li>"
        "<li id=l2>two</li><li id=l3>three</li></ul></div><p id=after>after</p>"),
    # The link's text and address both hold "//p": a text or attribute
    # search would return them too.
    "/xpath.html": html(
        "<title>xpath</title><a id=link href='https://python.org/docs'>//p</a><p id=t1>top one</p>"
        "<iframe id=frame src='/inner.html'></iframe><p id=t2>top two</p>"),
    "/inner.html": html("<title>inner</title><p id=i1>inner one</p><div id=box><p id=i2>inner two</p></div>"),
    "/reads.html": html(
        "<title>reads</title><div id=mixed>shown<span style='display:none'> hidden</span></div><div id=empty></div>"
        "<a id=rel href='/target.html?q=1'>rel</a><a id=js href='JavaScript:void(0)'>js</a>"
        "<a id=mail href='MAILTO:someone@example.com'>mail</a><a id=nohref>none</a><img id=pic src='/pic.png'>"
        "<input id=blank data-x=''>"),
    "/states.html": html(
        "<title>states</title><p id=shown>x</p><p id=none style='display:none'>x</p>"
        "<p id=invisible style='visibility:hidden'>x</p><p id=hidden_attr hidden>x</p>"
        "<div style='display:none'><p id=under_none>x</p></div><p id=clear style='opacity:0'>x</p>"
        "<p id=offscreen style='position:absolute; left:-9999px'>x</p>"
        "<button id=button>b</button><button id=disabled disabled>b</button>"
        "<fieldset disabled><input id=in_fieldset><legend><input id=in_legend></legend></fieldset>"
        "<select id=select disabled><option>o</option></select>"),
    "/other.html": html("<title>other</title><p>other</p>"),
    "/names.html": html(
        "<title>names</title><div id=d dir=rtl><p id=p>x</p></div><svg id=sv viewBox='0 0 1 1'><circle id=c r=1 />"
        "</svg><math id=m><mi id=mi>x</mi></math><form id=f><input id=req required><input id=r1 type=radio name=g>"
        "<button id=b>go</button></form><input id=n_low type=number value=0 min=1><input id=n_bare type=number>"
        "<input id=n_plain type=number value=5><input id=t_night type=time min=22:00 max=06:00 value=23:00>"
        # Values exactly at min and at max are in range.
        "<input id=n_at_min type=number value=1 min=1 max=10><input id=n_at_max type=number value=10 min=1 max=10>"
        "<input id=d_at_max type=date value=2021-12-31 min=2021-01-01 max=2021-12-31>"
        "<input id=t_night_min type=time min=22:00 max=06:00 value=22:00>"
        "<input id=t_night_max type=time min=22:00 max=06:00 value=06:00>"
        "<select id=sd disabled><option id=od>o</option></select><fieldset id=fs disabled><select id=sf><optgroup id=og>"
        "<option id=of>o</option></optgroup></select></fieldset><input id=ph_num type=number value=abc placeholder=P>"
        "<input id=ph_date type=date placeholder=P><input id=ph_mail type=email value=' ' placeholder=P>"),
    # Nested deeper than parsers keep: where the nesting stops must agree.
    "/deep.html": html("<title>deep</title>" + "".join(f"<div id=d{k}>" for k in range(1, 516)) + "x"),
    "/deep_table.html": html("<title>deep</title>" + "".join(f"<div id=d{k}>" for k in range(1, 521))
                             + "<table id=t><tr><td>a</td></tr></table>T"),
}

MARKER = "data-tarnwick-marker"


# ---- the class surface ----

def test_element_class_surface(tab):
    page = tab("/list.html").page
    with pytest.raises(TypeError):
        tw.Element()
    assert tw.Element.__module__ == "tarnwick_native"
    assert tw.Element.wait_until_hidden.__text_signature__ == "($self, timeout_ms=10000)"
    assert tw.Element.attr.__text_signature__ == "($self, name)"
    assert tw.Page.wait_for.__text_signature__ == "($self, locator, timeout_ms=10000)"
    # Two lookups of one node are two objects, and == is identity.
    a, b = page.find("css:#list"), page.find("css:#list")
    assert a is not b and a != b and a == a
    assert type(a) is tw.Element


# ---- page lookups ----

@pytest.mark.parametrize("locator, expected", [
    ("css:#main", "main"),
    ("  css:#main  ", "main"),
    ("#main", "main"),
    ("xpath://section/p", "para"),
    ("tag:h2", "heading"),
    ("text=unique words", "words"),
    ("role=button[name=Save]", "save"),
    ("placeholder=Search here", "search"),
    ("testid=results", "tid"),
    ("label=Email", "email"),
    ("@id=main", "main"),
    ("@class=accent", "cls"),
    ("@name=q", "search"),
])
def test_page_find_by_every_locator_form(tab, locator, expected):
    page = tab("/kinds.html").page
    assert page.find(locator).attr("id") == expected
    assert ids(page.find_all(locator)) == [expected]


def test_find_all_order_and_empty_results(tab):
    page = tab("/list.html").page
    assert ids(page.find_all("css:li")) == ["l1", "l2", "l3"]
    assert ids(page.find_all("xpath://ul/li")) == ["l1", "l2", "l3"]
    for locator in ("css:.missing", "xpath://table", "text=nowhere at all"):
        assert page.find_all(locator) == []
        raises("element_not_found", lambda: page.find(locator))


def test_a_selector_nested_too_deep_fails_as_in_a_document(tab, server):
    page = tab("/list.html").page
    doc = tw.Session().get(server.url("/list.html")).document
    assert ids(page.find_all("css:" + ":not(" * 256 + "li" + ")" * 256)) == ["l1", "l2", "l3"]
    locator = "css:" + ":not(" * 6000 + "a" + ")" * 6000
    for find in ("find", "find_all"):
        refused = raises("element_not_found", lambda: getattr(page, find)(locator))
        assert str(refused) == str(raises("element_not_found", lambda: getattr(doc, find)(locator)))
        assert str(refused).endswith("`: selector nests deeper than 256 levels")
    # The tab still answers.
    assert ids(page.find_all("css:li")) == ["l1", "l2", "l3"]


def test_a_selector_at_the_nesting_limit_fits_a_64_kb_thread_stack(tab):
    page = tab("/list.html").page
    found = on_small_stack(lambda: ids(page.find_all("css:" + ":not(" * 256 + "li" + ")" * 256)), timeout=10)
    assert found == ["l1", "l2", "l3"]


@pytest.mark.parametrize("locator", [
    "xpath://svg", "xpath://*[local-name()='svg']", "xpath://DIV/P", "xpath://*[@ID='d']", "xpath://*[@viewBox]",
    "xpath://*[@VIEWBOX]", "xpath://*[namespace-uri()='http://www.w3.org/1998/Math/MathML']",
    "css::dir(rtl)", "css::invalid", "css::valid", "css::default", "css::indeterminate",
    "css::read-only:is(svg, svg *, math, input)", "css::in-range", "css::out-of-range", "css::disabled",
    "css::enabled", "css::placeholder-shown",
])
def test_a_page_and_its_document_find_the_same_elements(tab, server, locator):
    page = tab("/names.html").page
    doc = tw.Session().get(server.url("/names.html")).document
    assert ids(doc.find_all(locator)) == ids(page.find_all(locator))


def test_deep_nesting_stops_at_the_same_level_as_the_browser(tab, server):
    page = tab("/deep.html").page
    doc = tw.Session().get(server.url("/deep.html")).document
    parents = [[where.find(f"xpath://div[@id='d{k}']/..").attr("id") for k in range(508, 516)] for where in (page, doc)]
    # d1..d511 nest; d512 and deeper become siblings of d511.
    assert parents[0] == parents[1] == ["d507", "d508", "d509", "d510"] + ["d510"] * 4
    # Past the cap, text after a table goes into the div opened before it.
    page = tab("/deep_table.html").page
    doc = tw.Session().get(server.url("/deep_table.html")).document
    found = [[where.find(x).attr("id") for x in ("xpath://*[text()='T']", "xpath://table/..")] for where in (page, doc)]
    assert found[0] == found[1] == ["d520", "d510"]


def test_xpath_hits_only_elements_and_reaches_same_origin_frames(tab):
    page = tab("/xpath.html").page
    hits = page.find_all("xpath://p")
    # The top document's paragraphs first, then the frame's.
    assert ids(hits) == ["t1", "t2", "i1", "i2"]
    assert [h.text() for h in hits] == ["top one", "top two", "inner one", "inner two"]
    assert page.find("xpath://p").attr("id") == "t1"


# ---- lookups below an element ----

def test_element_lookups_survive_other_lookups(tab):
    page = tab("/list.html").page
    parent = page.find("css:#list")
    # Other lookups ask for the document again, which voids the node ids
    # the parent was found with.
    page.find_all("css:li")
    page.find("xpath://p")
    page.find("text=after")
    assert parent.find("css:li").attr("id") == "l1"
    assert ids(parent.find_all("css:li")) == ["l1", "l2", "l3"]
    assert parent.find("xpath:./li[2]").attr("id") == "l2"
    assert ids(parent.find_all("xpath://li")) == ["l1", "l2", "l3"]  # "//" is taken from the element
    assert parent.find("css:li").find("css:span").text() == "s1"
    assert parent.find_all("css:p") == [] and parent.find_all("xpath:.//p") == []
    raises("element_not_found", lambda: parent.find("css:p"))
    raises("element_not_found", lambda: parent.find("xpath:.//p"))
    assert MARKER not in page.html()


def test_element_lookups_inside_a_frame(tab):
    page = tab("/xpath.html").page
    inner = page.find_all("xpath://p")[2]
    body = inner.find("xpath:..")
    assert body.attr("html").startswith("<body>")
    assert ids(body.find_all("css:p")) == ["i1", "i2"]
    assert ids(body.find_all("xpath:.//p")) == ["i1", "i2"]
    assert body.find("xpath://div/p").attr("id") == "i2"
    assert body.find("css:#box").find("xpath:p").text() == "inner two"
    assert MARKER not in body.attr("html")
    assert MARKER not in page.html()


# ---- reads ----

@pytest.mark.parametrize("id_, read, expected", [
    ("mixed", "text", "shown"),
    # innerText reads textContent: hidden descendants count.
    ("mixed", "innerText", "shown hidden"),
    ("mixed", "text()", "shown"),
    ("mixed", "html", '<div id="mixed">shown<span style="display:none"> hidden</span></div>'),
    ("empty", "text()", None),
    ("empty", "innerText", ""),
    ("rel", "href", "{origin}/target.html?q=1"),
    ("rel", "HREF", "/target.html?q=1"),  # any other spelling is the plain attribute
    ("js", "href", "JavaScript:void(0)"),
    ("mail", "href", "MAILTO:someone@example.com"),
    ("nohref", "href", None),
    ("pic", "src", "{origin}/pic.png"),
    ("blank", "data-x", ""),
    ("blank", "data-y", None),
])
def test_text_and_attribute_reads(tab, server, id_, read, expected):
    el = tab("/reads.html").page.find(f"@id={id_}")
    value = el.text() if read == "text()" else el.attr(read)
    if isinstance(expected, str):
        expected = expected.format(origin=server.url(""))
    assert value == expected


# ---- relocation ----

REPLACE = "document.getElementById('wrap').innerHTML = {!r}; 0"


def test_a_held_element_reaches_the_replaced_subtree(tab):
    t = tab("/list.html")
    held = t.page.find("css:#list")
    child = held.find("css:li.active")  # found along the path #list, li.active
    t.js(REPLACE.format("<ul id=list><li id=n1 class=active>new<span id=ns>s2</span></li></ul>"))
    assert held.is_alive() is False and child.is_alive() is False
    assert held.find("css:li").attr("id") == "n1"
    assert ids(held.find_all("xpath:./li")) == ["n1"]
    assert child.find("css:span").attr("id") == "ns"
    assert child.find("xpath:span").text() == "s2"


@pytest.mark.parametrize("lookup, replacement, kind, named", [
    # find_all gives no path to find the node again.
    ("find_all", "<ul id=list><li>x</li></ul>", "element_detached", None),
    ("find", "<p>no list</p>", "element_not_found", "#list"),
    ("find", "<ul id=list><li>a</li></ul><ul id=list><li>b</li></ul>", "element_ambiguous", "2"),
])
def test_relocation_failures(tab, lookup, replacement, kind, named):
    t = tab("/list.html")
    held = t.page.find("css:#list") if lookup == "find" else t.page.find_all("css:#list")[0]
    t.js(REPLACE.format(replacement))
    e = raises(kind, lambda: held.find("css:li"))
    if named:
        assert named in str(e)
    raises(kind, lambda: held.find_all("xpath:./li"))


# ---- element state ----

@pytest.mark.parametrize("id_, displayed, enabled", [
    ("shown", True, True),
    ("none", False, True),
    ("invisible", False, True),
    ("hidden_attr", False, True),
    ("under_none", False, True),
    ("clear", True, True),  # transparent still counts as displayed
    ("offscreen", True, True),
    ("button", True, True),
    ("disabled", True, False),
    ("in_fieldset", True, False),
    ("in_legend", True, True),  # the first legend of a disabled fieldset is not disabled
    ("select", True, False),
])
def test_state_checks(tab, id_, displayed, enabled):
    el = tab("/states.html").page.find(f"@id={id_}")
    assert el.is_displayed() is displayed
    assert el.is_enabled() is enabled
    assert el.is_alive() is True


def test_state_waits(tab):
    t = tab("/states.html")
    shown, none, removed = (t.page.find(f"css:#{i}") for i in ("shown", "none", "button"))
    assert timed(lambda: shown.wait_until_displayed(timeout_ms=2000))[0] is True
    result, took = timed(lambda: shown.wait_until_hidden(timeout_ms=300))
    assert result is False and 0.3 <= took < 2.3

    t.js("setTimeout(() => document.getElementById('none').style.display = 'block', 300); 0")
    result, took = timed(lambda: none.wait_until_displayed(timeout_ms=3000))
    assert result is True and 0.15 <= took < 2

    t.js("document.getElementById('button').remove(); 0")
    assert removed.is_alive() is False and removed.is_displayed() is False
    result, took = timed(lambda: removed.wait_until_hidden(timeout_ms=2000))
    assert result is True and took < 1
    assert removed.wait_until_displayed(timeout_ms=200) is False


def test_an_element_after_navigation(tab, server):
    page = tab("/list.html").page
    el = page.find("css:#l1")
    page.goto(server.url("/other.html"))
    assert el.is_alive() is False
    raises("page_operation", el.text)
    result, took = timed(lambda: el.wait_until_hidden(timeout_ms=2000))
    assert result is True and took < 1.5
    # A child lookup relocates first, and the new document has no #l1.
    e = raises("element_not_found", lambda: el.find("css:span"))
    assert "#l1" in str(e)


@pytest.mark.parametrize("road", ["reload", "navigation"])
def test_state_checks_on_a_replaced_document(tab, server, road):
    # The checks look at the node as it is, never for it again: once its
    # document is replaced, they fail with the kind their docstrings name.
    page = tab("/states.html").page
    el = page.find("css:#shown")
    if road == "reload":
        page.refresh()
    else:
        page.goto(server.url("/other.html"))
    raises("javascript", el.is_displayed)
    raises("javascript", el.is_enabled)
    _, took = timed(lambda: raises("javascript", lambda: el.wait_until_displayed(timeout_ms=300)))
    assert took >= 0.3
    assert el.is_alive() is False
    assert el.wait_until_hidden(timeout_ms=2000) is True


def test_an_element_of_a_closed_tab_fails_without_hanging(chromium, server):
    page = chromium.browser.new_page()
    page.goto(server.url("/list.html"))
    el = page.find("css:#list")
    page.close()
    started = time.monotonic()
    assert el.is_alive() is False
    for call in (el.text, lambda: el.attr("id"), el.is_displayed, el.is_enabled, lambda: el.find("css:li"),
                 lambda: el.find_all("xpath:li")):
        with pytest.raises(RuntimeError):
            call()
    assert el.wait_until_hidden(timeout_ms=1000) is True
    assert time.monotonic() - started < 5
    # A closed tab never comes back: the wait ends at once, not at its timeout.
    error, took = timed(lambda: raises("page_operation", lambda: el.wait_until_displayed(timeout_ms=5000)))
    assert "the tab was closed" in str(error) and took < 2.5


def test_waits_on_a_lost_browser_raise(tmp_path, server):
    c = Chromium(tmp_path)
    try:
        page = c.browser.new_page()
        page.goto(server.url("/list.html"))
        el = page.find("css:#list")
        (pid, _), = browser_processes(str(tmp_path)).items()
        os.kill(pid, signal.SIGKILL)
        started = time.monotonic()
        # A lost connection is no proof that the element is hidden.
        with pytest.raises(RuntimeError):
            el.wait_until_hidden(timeout_ms=1000)
        with pytest.raises(RuntimeError):
            el.wait_until_displayed(timeout_ms=1000)
        assert el.is_alive() is False
        with pytest.raises(RuntimeError):
            page.find("css:#list")
        assert time.monotonic() - started < 6
    finally:
        c.close()


# ---- waiting for an element ----

def test_wait_for_an_element_that_comes_later(tab):
    t = tab("/list.html")
    t.js("setTimeout(() => document.body.insertAdjacentHTML('beforeend', '<p id=late>late</p>'), 300); 0")
    el, took = timed(lambda: t.page.wait_for("css:#late", timeout_ms=3000))
    assert el.text() == "late" and took >= 0.15


def test_wait_for_runs_out(tab):
    page = tab("/list.html").page
    e, took = timed(lambda: raises("timeout", lambda: page.wait_for("  css:#never  ", timeout_ms=500)))
    assert "css:#never" in str(e)
    assert 0.5 <= took < 2.5


# ---- threads ----

def test_two_threads_look_up_on_one_tab(tab):
    page = tab("/list.html").page
    held = page.find("css:#list")
    deadline = time.monotonic() + 2
    errors, rounds = [], [0, 0]

    def loop(n, body):
        try:
            while time.monotonic() < deadline:
                body()
                rounds[n] += 1
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def by_css():
        assert page.find("css:#list").find("css:li.active").attr("id") == "l1"
        assert ids(held.find_all("css:li")) == ["l1", "l2", "l3"]

    def by_xpath():
        assert ids(page.find_all("xpath://li")) == ["l1", "l2", "l3"]
        assert held.find("xpath:./li[3]").attr("id") == "l3"

    threads = [threading.Thread(target=loop, args=(n, body)) for n, body in enumerate((by_css, by_xpath))]
    for th in threads:
        th.start()
    for th in threads:
        th.join(20)
    assert errors == [] and min(rounds) > 0
    assert MARKER not in page.html()


@pytest.mark.parametrize("wait", [
    lambda page: raises("timeout", lambda: page.wait_for("css:#never", timeout_ms=600)),
    lambda page: page.find("css:#list").wait_until_hidden(timeout_ms=600),
], ids=["wait_for", "wait_until_hidden"])
def test_other_threads_run_during_a_wait(tab, wait):
    page = tab("/list.html").page
    with Ticker(0.005) as ticker:
        wait(page)
    assert ticker.counted >= 20


# ---- bad input ----

@pytest.mark.parametrize("call, exc, name", [
    (lambda page, el: page.find(1), TypeError, "locator"),
    (lambda page, el: page.find_all(None), TypeError, "locator"),
    (lambda page, el: page.wait_for(b"css:p"), TypeError, "locator"),
    (lambda page, el: page.wait_for("css:p", timeout_ms=None), TypeError, "timeout_ms"),
    (lambda page, el: page.wait_for("css:p", timeout_ms="5"), TypeError, "timeout_ms"),
    (lambda page, el: el.find(["css:li"]), TypeError, "locator"),
    (lambda page, el: el.find_all(None), TypeError, "locator"),
    (lambda page, el: el.attr(None), TypeError, "name"),
    (lambda page, el: el.wait_until_hidden(timeout_ms=None), TypeError, "timeout_ms"),
    (lambda page, el: el.wait_until_displayed(None), TypeError, "timeout_ms"),
    (lambda page, el: el.wait_until_hidden(timeout_ms=-1), OverflowError, None),
])
def test_argument_errors(tab, call, exc, name):
    page = tab("/list.html").page
    el = page.find("css:#list")
    with pytest.raises(exc) as info:
        call(page, el)
    if name:
        assert f"argument '{name}'" in str(info.value)


@pytest.mark.parametrize("locator", ["", "   ", "@id", "text=", "role=", "placeholder=  ", "role=button[name=]"])
def test_unparsable_locators_fail_at_once(tab, locator):
    page = tab("/list.html").page
    el = page.find("css:#list")
    started = time.monotonic()
    for call in (page.find, page.find_all, el.find, el.find_all, lambda l: page.wait_for(l, timeout_ms=3000)):
        raises("unsupported_locator", lambda: call(locator))
    assert time.monotonic() - started < 1


def test_selectors_the_browser_rejects(tab):
    page = tab("/list.html").page
    el = page.find("css:#list")
    for call in (page.find, page.find_all, el.find, el.find_all):
        e = raises("element_not_found", lambda: call("css:div[["))
        assert "div[[" in str(e)
    # A wait ends at once, saying why the selector cannot parse.
    e = raises("element_not_found", lambda: page.wait_for("css:div[[", timeout_ms=200))
    assert "div[[" in str(e) and "expected an attribute name" in str(e)
