"""Element actions (click, hover, submit, input, press_key, clear, focus)
against headless chromium and pages served by a local HTTP server in a
thread of this process.

Every page records the events it receives (type, target, clientX/Y,
buttons, detail, key, code, modifiers) in `window.events`; a raw DevTools
session on the same tab reads them back, so each test checks what the page
saw rather than what the library says it did."""

import time

import pytest

import tarnwick_native as tw
from _http_server import Reply
from _tabs import Tab, Ticker, tab_opener, timed

# Capture phase on the document, so a handler of the page cannot hide an
# event; submits are recorded with the form's data and then stopped, so the
# page stays.
RECORDER = """<script>
window.events = [];
for (const type of ['mousedown', 'mouseup', 'click', 'mouseover', 'keydown', 'keyup', 'input', 'change', 'submit']) {
  document.addEventListener(type, (e) => {
    const r = {type: e.type, target: e.target.id};
    if (e instanceof MouseEvent) Object.assign(r, {x: e.clientX, y: e.clientY, button: e.button,
      buttons: e.buttons, detail: e.detail});
    if (e instanceof KeyboardEvent) Object.assign(r, {key: e.key, code: e.code, location: e.location});
    if (e instanceof MouseEvent || e instanceof KeyboardEvent) Object.assign(r, {ctrl: e.ctrlKey,
      shift: e.shiftKey, alt: e.altKey, meta: e.metaKey});
    if (e instanceof InputEvent) r.inputType = e.inputType;
    if (type === 'submit') { r.data = Object.fromEntries(new FormData(e.target)); e.preventDefault(); }
    window.events.push(r);
  }, true);
}
</script>"""


def html(text):
    page = f"<!doctype html><html><head>{RECORDER}</head><body>{text}</body></html>".encode()
    return lambda request: Reply(200, page, [("Content-Type", "text/html; charset=utf-8")])


OUTER_STYLE = "border: 7px solid black; padding: 5px"
INNER_STYLE = "border: 4px solid black; padding: 3px"
PING_DELAY = 0.15

# An absolutely placed element that never stands still. It slides one way
# and starts over: going back and forth it would stand at the same place
# twice around each turn, and two samples 100 ms apart could see that.
MOVING = ("<style>@keyframes slide { from { left: 0px } to { left: 400px } }</style>"
          "<div id=moving contenteditable style='position:absolute; top:400px; width:80px; height:30px; "
          "animation: slide 1s linear infinite'>m</div>")


def ping(request):
    time.sleep(PING_DELAY)
    return Reply(200, b"pong", [("Content-Type", "text/plain")])


ROUTES = {
    # #box is clicked at (61, 25): centred horizontally, three pixels below
    # its 2px top border.
    "/pointer.html": html(
        "<style>#t:hover { color: rgb(1, 2, 3); }</style>"
        "<div id=box style='position:absolute; left:10.5px; top:20px; width:100px; height:40px; "
        "border-top:2px solid; box-sizing:border-box'><span id=inner>x</span></div>"
        "<div id=t style='position:absolute; left:500px; top:30px; width:50px; height:20px'>t</div>"
        "<div style='position:absolute; top:100px'>"
        "<select id=single><option id=s1 value=a>a</option><option id=s2 value=b>b</option></select>"
        "<select id=multi multiple><option id=m1 value=a selected>a</option><option id=m2 value=b>b</option>"
        "</select></div>"),
    # Three buttons, each to be made clickable by a test: enabled, shown, or
    # freed of the cover (which is removed first for the other two).
    "/late.html": html(
        "<button id=enabled disabled>e</button><button id=shown style='display:none'>s</button>"
        "<button id=uncovered>u</button>"
        "<div id=cover style='position:fixed; inset:0; z-index:9; background:rgba(0,0,0,0.1)'></div>"),
    "/top.html": html(
        "<p id=t1>top</p>"
        f"<iframe id=outer style='{OUTER_STYLE}' src='/outer.html'></iframe>"
        "<div style='height:2000px'></div>"),
    "/outer.html": html(
        f"<p id=o1>outer</p><iframe id=inner style='{INNER_STYLE}' src='/inner.html'></iframe>"
        "<div style='height:1000px'></div>"),
    "/inner.html": html(
        "<div id=target style='position:absolute; left:15px; top:150px; width:60px; height:30px'>t</div>"
        "<div style='height:1000px'></div>"),
    "/fields.html": html(
        "<style>[contenteditable] { display:inline-block; min-width:60px; min-height:20px; border:1px solid }"
        "</style>"
        "<form id=form><input id=name name=q></form><input id=next>"
        "<form id=areaform><textarea id=area name=t></textarea></form><div id=editor contenteditable></div>"
        "<input id=filled value=abc><textarea id=filledarea>abc</textarea>"
        "<div id=fillededitor contenteditable>abc</div>"
        "<input id=email type=email value=a@b><input id=number type=number value=12>"
        "<input id=prev value=keep><div id=plain>plain</div><input id=ro readonly value=ro>"
        "<input id=check type=checkbox><input id=off disabled><button id=button>b</button>"
        + MOVING),
    # Every action makes the page fetch from this server synchronously: a
    # call that kept the interpreter lock could never get its answer.
    "/slow.html": html(
        "<script>for (const type of ['click', 'mouseover', 'keydown', 'focus', 'submit']) {"
        " document.addEventListener(type, (e) => { if (type === 'submit') e.preventDefault();"
        " const x = new XMLHttpRequest(); x.open('GET', '/ping?' + type, false); x.send(); }, true); }</script>"
        "<form id=form><input id=field name=q></form><button id=button>b</button>"),
    "/ping": ping,
    # Each control opens an alert from a handler of its own; the alert tells
    # which one.
    "/dialog.html": html(
        "<button id=onclick onclick=\"alert('from click')\">c</button>"
        "<button id=onmousedown onmousedown=\"alert('from mousedown')\">d</button>"
        "<input id=onkeydown onkeydown=\"alert('from keydown')\"><input id=oninput oninput=\"alert('from input')\">"
        "<button id=after>a</button>"),
}


READINESS = "input failed because element is not visible, enabled, or editable"


class ActionTab(Tab):
    def find(self, id_):
        return self.page.find(f"css:#{id_}")

    def events(self, *types, window="window"):
        seen = self.js(f"{window}.events")
        return [e for e in seen if not types or e["type"] in types]

    def value(self, id_):
        return self.js(f"(e => 'value' in e ? e.value : e.textContent)(document.getElementById('{id_}'))")

    def active(self):
        return self.js("document.activeElement.id")


@pytest.fixture
def tab(chromium, server):
    yield from tab_opener(lambda path: ActionTab(chromium, server, path))


def fails(message, call, kind="page_operation"):
    """The RuntimeError of `call`, checked to be of `kind` and to end with
    `message` (its text follows the kind's own prefix)."""
    with pytest.raises(RuntimeError) as info:
        call()
    assert info.value.kind == kind, str(info.value)
    assert str(info.value).endswith(": " + message), str(info.value)
    return info.value


NO_MODIFIERS = dict(ctrl=False, shift=False, alt=False, meta=False)


def mouse(type_, target, x, y, buttons, detail=1):
    return dict(type=type_, target=target, x=x, y=y, button=0, buttons=buttons, detail=detail, **NO_MODIFIERS)


def key(type_, target, name, code=None):
    return dict(type=type_, target=target, key=name, code=code or name, location=0, **NO_MODIFIERS)


# ---- the class surface ----

@pytest.mark.parametrize("name, signature", [
    ("click", "($self, timeout_ms=None)"),
    ("clear", "($self, timeout_ms=None)"),
    ("hover", "($self, timeout_ms=None)"),
    ("input", "($self, text, timeout_ms=None)"),
    ("press_key", "($self, key)"),
    ("focus", "($self)"),
    ("submit", "($self)"),
])
def test_action_signatures(name, signature):
    assert getattr(tw.Element, name).__text_signature__ == signature


@pytest.mark.parametrize("call, exc, name", [
    (lambda el: el.input(["a", "b"]), TypeError, "text"),
    (lambda el: el.input(None), TypeError, "text"),
    (lambda el: el.input("a", timeout_ms="5"), TypeError, "timeout_ms"),
    (lambda el: el.click(timeout_ms=1.5), TypeError, "timeout_ms"),
    (lambda el: el.hover("100"), TypeError, "timeout_ms"),
    (lambda el: el.clear(timeout_ms=-1), OverflowError, None),
    (lambda el: el.press_key(None), TypeError, "key"),
    (lambda el: el.press_key(["Enter"]), TypeError, "key"),
])
def test_argument_errors_send_nothing(tab, call, exc, name):
    t = tab("/fields.html")
    el = t.find("name")
    with pytest.raises(exc) as info:
        call(el)
    if name:
        assert f"argument '{name}'" in str(info.value)
    assert t.events() == [] and t.value("name") == ""


# ---- pointer ----

def test_click_point_and_fields(tab):
    t = tab("/pointer.html")
    result, took = timed(t.find("box").click)
    assert result is None
    assert took >= 0.1  # two stillness samples 100 ms apart
    assert t.events("mousedown", "mouseup", "click") == [
        mouse("mousedown", "box", 61, 25, 1), mouse("mouseup", "box", 61, 25, 0), mouse("click", "box", 61, 25, 0)]


@pytest.mark.parametrize("option, selected", [
    ("s2", ["b"]),
    ("m2", ["a", "b"]),  # a multiple select adds the option...
    ("m1", []),  # ...and takes a selected one away
])
def test_click_an_option(tab, option, selected):
    t = tab("/pointer.html")
    t.find(option).click()
    select = "single" if option.startswith("s") else "multi"
    assert t.js(f"[...document.getElementById('{select}').selectedOptions].map(o => o.value)") == selected
    assert [(e["type"], e["target"]) for e in t.events()] == [("input", select), ("change", select)]


@pytest.mark.parametrize("target, change", [
    ("enabled", "document.getElementById('enabled').disabled = false"),
    ("shown", "document.getElementById('shown').style.display = ''"),
    ("uncovered", "document.getElementById('cover').remove()"),
])
def test_click_waits_for_the_element_to_get_ready(tab, target, change):
    t = tab("/late.html")
    if target != "uncovered":
        t.js("document.getElementById('cover').remove()")
    el = t.find(target)
    t.js(f"setTimeout(() => {{ {change}; }}, 300)")
    _, took = timed(lambda: el.click(timeout_ms=3000))
    assert 0.25 <= took < 2.5
    assert [e["target"] for e in t.events("click")] == [target]
    assert [e for e in t.events() if e["target"] == "cover"] == []


@pytest.mark.parametrize("timeout_ms, at_least, below", [(300, 0.3, 1.3), (None, 1.5, 2.6)])
def test_click_on_an_element_that_stays_covered(tab, timeout_ms, at_least, below):
    t = tab("/late.html")
    el = t.find("uncovered")
    _, took = timed(lambda: fails("click failed because element is covered", lambda: el.click(timeout_ms=timeout_ms)))
    assert at_least <= took < below
    assert t.events("mousedown", "mouseup", "click") == []


def test_click_in_the_inner_of_two_nested_frames(tab):
    t = tab("/top.html")
    inner = "document.getElementById('outer').contentWindow.document.getElementById('inner').contentWindow"
    # Every document scrolled by its own amount.
    t.js(f"window.scrollTo(0, 5); document.getElementById('outer').contentWindow.scrollTo(0, 12); "
         f"{inner}.scrollTo(0, 100)")
    target = t.page.frame("xpath://iframe[@id='inner']").find("css:#target")
    target.click()
    # #target: 60 wide at (15, 150) of a document scrolled by 100.
    assert t.events("mousedown", "mouseup", "click", window=inner) == [
        mouse("mousedown", "target", 45, 53, 1), mouse("mouseup", "target", 45, 53, 0),
        mouse("click", "target", 45, 53, 0)]
    # Nothing went to the frames around it.
    assert t.events("mousedown", "click") == []
    assert t.events("mousedown", "click", window="document.getElementById('outer').contentWindow") == []


def test_hover(tab):
    t = tab("/pointer.html")
    assert t.find("t").hover() is None
    assert t.js("getComputedStyle(document.getElementById('t')).color") == "rgb(1, 2, 3)"
    # The centre of the 50 x 20 box at (500, 30); nothing pressed.
    assert t.events("mouseover") == [mouse("mouseover", "t", 525, 40, 0, detail=0)]
    assert t.events("mousedown", "click") == []


@pytest.mark.parametrize("target", ["form", "name"])
def test_submit(tab, target):
    t = tab("/fields.html")
    t.find("name").input("v")
    assert t.find(target).submit() is None
    assert [(e["target"], e["data"]) for e in t.events("submit")] == [("form", {"q": "v"})]


def test_submit_outside_a_form(tab):
    t = tab("/fields.html")
    fails("submit failed because element is not associated with a form", t.find("prev").submit)
    assert t.events("submit") == []


# ---- keyboard ----

@pytest.mark.parametrize("id_, text, expected", [
    ("name", "hello", "hello"),
    ("area", "hello", "hello"),
    ("editor", "hello", "hello"),
    ("name", "héllo ✓ 😀", "héllo ✓ 😀"),
    # Typing goes to the end of what is there.
    ("filled", "def", "abcdef"),
    ("filledarea", "def", "abcdef"),
    ("fillededitor", "def", "abcdef"),
    ("email", "c", "a@bc"),  # no selection API on these two
    ("number", "3", "123"),
])
def test_input(tab, id_, text, expected):
    t = tab("/fields.html")
    assert t.find(id_).input(text) is None
    assert t.value(id_) == expected
    assert t.active() == id_
    # One inserted text: no key events.
    assert t.events("keydown", "keyup") == []
    assert {e["target"] for e in t.events("input")} == {id_}


@pytest.mark.parametrize("id_, text, value, submitted", [
    ("name", "a\n", "a", ["a"]),
    ("name", "a\ue007b", "ab", ["a"]),
    ("name", "\ue006", "", [""]),
    ("name", "a\r\nb\nc", "abc", ["a", "ab"]),
    ("area", "a\nb\n", "a\nb\n", []),
    ("area", "a\ue007b\ue006", "a\nb\n", []),
])
def test_enter_in_typed_text(tab, id_, text, value, submitted):
    t = tab("/fields.html")
    t.find(id_).input(text)
    assert t.value(id_) == value
    assert [e["data"].get("q") for e in t.events("submit")] == submitted
    enters = [e for e in t.events("keydown") if e["key"] == "Enter"]
    assert len(enters) == text.count("\ue006") + text.count("\ue007") + (text.count("\n") if id_ == "name" else 0)


# A field that ends up focused; what press_key then shows in the page.
@pytest.mark.parametrize("name, check, expected", [
    ("Enter", "events.filter(e => e.type === 'submit').map(e => e.data.q)", ["abc"]),
    ("Tab", "document.activeElement.id", "next"),
    ("Backspace", "document.getElementById('name').value", "ab"),
    ("ArrowLeft", "document.getElementById('name').selectionStart", 2),
])
def test_press_key(tab, name, check, expected):
    t = tab("/fields.html")
    el = t.find("name")
    el.input("abc")
    assert el.press_key(name) is None
    assert t.js(check) == expected
    # The main-key row for the arrows, not the numpad's.
    assert t.events("keydown")[0] == key("keydown", "name", name)
    assert len(t.events("keyup")) == 1


def test_press_key_goes_where_the_focus_is_not_to_its_element(tab):
    t = tab("/fields.html")
    t.find("prev").focus()
    t.find("next").press_key("x")
    assert t.active() == "prev"
    assert t.value("next") == "" and sorted(t.value("prev")) == sorted("keepx")  # at the caret focus left
    assert [e["target"] for e in t.events("keydown")] == ["prev"]


@pytest.mark.parametrize("id_", ["filled", "filledarea", "fillededitor"])
def test_clear(tab, id_):
    t = tab("/fields.html")
    t.js("document.getElementById('filledarea').value = 'a\\nb'")
    assert t.find(id_).clear() is None
    assert t.value(id_) == ""
    # Cleared by keys, as a person would: select all, then delete.
    assert [e["inputType"] for e in t.events("input")] == ["deleteContentForward"]
    assert [(e["key"], e["ctrl"]) for e in t.events("keydown")] == [("a", True), ("Delete", False)]


@pytest.mark.parametrize("id_", ["next", "button", "editor"])
def test_focus(tab, id_):
    t = tab("/fields.html")
    t.find("prev").focus()
    assert t.active() == "prev"
    assert t.find(id_).focus() is None
    assert t.active() == id_


# ---- bad input ----

@pytest.mark.parametrize("call, message, below", [
    (lambda t: t.find("prev").press_key("NoSuchKey"), "element operation press key failed: unsupported key: NoSuchKey",
     0.5),
    (lambda t: t.find("prev").press_key(""), "element operation press key failed: unsupported key: ", 0.5),
    (lambda t: t.find("plain").input("x"), READINESS, 1),
    (lambda t: t.find("ro").input("x"), READINESS, 1),
    (lambda t: t.find("check").input("x"), READINESS, 1),
    (lambda t: t.find("button").input("x"), READINESS, 1),
    (lambda t: t.find("off").input("x", timeout_ms=300), READINESS, 1.3),
    (lambda t: t.find("plain").clear(), READINESS, 0.5),  # at once: nothing to wait for
])
def test_bad_input_fails_and_sends_nothing(tab, call, message, below):
    t = tab("/fields.html")
    t.find("prev").focus()
    _, took = timed(lambda: fails(message, lambda: call(t)))
    assert took < below
    assert t.value("prev") == "keep"
    assert t.events("keydown", "keyup", "input", "change") == []
    assert t.js("[...document.querySelectorAll('input, textarea')].map(e => e.value)").count("x") == 0


# Every wait of an action ends with its timeout: 1500 ms when none is given.
@pytest.mark.parametrize("action, message", [
    ("click", "click failed because element did not stop moving"),
    ("hover", "hover failed because element is not visible, stable, or able to receive pointer events"),
    ("clear", READINESS),
    ("input", READINESS),
])
@pytest.mark.parametrize("timeout_ms, at_least, below", [(300, 0.3, 1.2), (None, 1.5, 2.4)])
def test_a_moving_element_runs_out_the_timeout(tab, action, message, timeout_ms, at_least, below):
    t = tab("/fields.html")
    el = t.find("moving")
    call = (lambda: el.input("x", timeout_ms=timeout_ms)) if action == "input" else (
        lambda: getattr(el, action)(timeout_ms=timeout_ms))
    _, took = timed(lambda: fails(message, call))
    assert at_least <= took < below
    assert t.events("mousedown", "click", "keydown", "input") == []
    assert t.value("moving") == "m"


# ---- threads ----

@pytest.mark.parametrize("setup, action", [
    (None, lambda t: t.find("button").click()),
    (None, lambda t: t.find("button").hover()),
    (None, lambda t: t.find("field").input("abc")),
    (None, lambda t: t.find("field").clear()),
    (lambda t: t.find("field").focus(), lambda t: t.find("field").press_key("a")),
    (None, lambda t: t.find("field").focus()),
    (None, lambda t: t.find("form").submit()),
], ids=["click", "hover", "input", "clear", "press_key", "focus", "submit"])
def test_other_threads_run_during_an_action(tab, server, setup, action):
    t = tab("/slow.html")
    if setup:
        setup(t)
    pings = len(server.seen("/ping"))
    with Ticker(0.005) as ticker:
        action(t)
    # The page's own fetch, made while the action ran, was answered...
    assert len(server.seen("/ping")) > pings
    # ...and the counter kept ticking.
    assert ticker.counted >= 10


# ---- actions that open a dialog ----

@pytest.mark.parametrize("act, message", [
    (lambda t: t.find("onclick").click(timeout_ms=1000), "from click"),
    (lambda t: t.find("onmousedown").click(timeout_ms=1000), "from mousedown"),
    (lambda t: (t.find("onkeydown").focus(), t.find("onkeydown").press_key("a")), "from keydown"),
    (lambda t: t.find("oninput").input("typed", timeout_ms=1000), "from input"),
])
def test_an_action_that_opens_a_dialog_is_done_at_once(tab, act, message):
    t = tab("/dialog.html")
    # The browser answers the input that opened the dialog only once the
    # dialog is closed (here: after the 5 s DevTools timeout).
    _, took = timed(lambda: act(t))
    assert took < 1.5
    assert t.page.has_alert() and t.page.alert_text() == message
    assert t.page.handle_alert(True, timeout_ms=1000) == message
    # The page goes on: scripts run, and the next click lands.
    assert t.page.title() == ""
    t.js("window.events = []")
    t.find("after").click(timeout_ms=1000)
    assert [e["target"] for e in t.events("click")] == ["after"]
    assert not t.page.has_alert()
