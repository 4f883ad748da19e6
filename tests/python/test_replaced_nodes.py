"""Clicks and typing on pages that replace the target with an equal copy while
the action runs, as a re-render does, or rewrite themselves with
document.open/write: the action finds the copy and starts again, and is done
exactly once, or fails with a kind its docstring names; never twice, and
never with a readiness failure read off the node the page threw away.
Against headless chromium and a local HTTP server in a thread of this
process."""

import time

import pytest

from _http_server import Reply


def html(text):
    return lambda request: Reply(200, f"<!DOCTYPE html>{text}".encode(), [("Content-Type", "text/html; charset=utf-8")])


# Both pages count clicks on the button and keep what was typed into the
# input, and show both in the title. A replacement that fell between a mouse
# press and its release would lose the click for any user (the browser sends
# no click when the pressed node has gone), so it waits for the release; a
# replaced input that had the focus gives it to its copy, as re-rendering
# libraries do.
CONTROLS = ("<button id=b style='margin:40px; width:120px; height:30px' onclick='count()'>b</button>"
            "<input id=i oninput='keep(this.value)'>")

# Replaces button and input once, `at` ms after the load (never without it).
REPLACED_ONCE = CONTROLS + """<script>
var clicks = 0, held = false, due = false;
function count() { clicks += 1; show(); }
function keep(value) { show(); }
function show() { document.title = 'clicks:' + clicks + ' typed:' + document.getElementById('i').value; }
function replace() {
  if (held) { due = true; return; }
  for (const id of ['b', 'i']) {
    const old = document.getElementById(id), copy = old.cloneNode(true), focused = document.activeElement === old;
    copy.value = old.value;
    old.replaceWith(copy);
    if (focused) copy.focus();
  }
  document.body.dataset.replaced = 'yes';
}
addEventListener('mousedown', () => { held = true; }, true);
addEventListener('mouseup', () => { held = false; if (due) { due = false; setTimeout(replace); } }, true);
const at = new URLSearchParams(location.search).get('at');
addEventListener('load', () => { if (at !== null) setTimeout(replace, +at); });
show();
</script>"""

# Writes its own markup over itself every 300 ms, the first time `first` ms
# after it was loaded (document.open keeps the window, its timers and its
# variables); the counts live in session storage under the address's query,
# so each call starts from nothing.
REWRITTEN = CONTROLS + """<script>
function get(name) { return sessionStorage.getItem(location.search + name) || ''; }
function put(name, value) { sessionStorage.setItem(location.search + name, value); }
function count() { put('clicks', +get('clicks') + 1); show(); }
function keep(value) { put('typed', value); show(); }
function show() { document.title = 'clicks:' + (+get('clicks')) + ' typed:' + get('typed'); }
if (!window.markup) {
  window.markup = '<!DOCTYPE html>' + document.documentElement.outerHTML;
  const rewrite = () => {
    if (window.held) return;
    window.refocus = document.activeElement === document.getElementById('i');
    document.open(); document.write(window.markup); document.close();
  };
  const first = +new URLSearchParams(location.search).get('first');
  addEventListener('load', () => setTimeout(() => { rewrite(); setInterval(rewrite, 300); }, first));
}
document.addEventListener('mousedown', () => { window.held = true; }, true);
document.addEventListener('mouseup', () => { window.held = false; }, true);
var field = document.getElementById('i');
field.value = get('typed');
if (window.refocus) field.focus();
show();
</script>"""

ROUTES = {"/once.html": html("<title>once</title>" + REPLACED_ONCE),
          "/rewritten.html": html("<title>rewritten</title>" + REWRITTEN)}

# Moments of the replacement after the load, as parts of the time an action
# takes on a still page: an action started at the load meets it in each of
# its steps, from the first lookup to the click, and after it is done.
MOMENTS = (0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.3)


class Timing:
    def __init__(self, action_ms):
        self.action_ms = action_ms
        # Time enough for an action and its restarts on a busy machine.
        self.timeout_ms = max(1000, int(20 * action_ms))

    def moments(self, parts):
        return [round(part * self.action_ms) for part in parts]


@pytest.fixture(scope="module")
def timing(chromium, server):
    """How long a click and an input take on a page that stands still, on
    this machine now."""
    page = chromium.browser.new_page()
    try:
        page.goto(server.url("/once.html"))
        start = time.monotonic()
        page.click("css:#b", timeout_ms=5000)
        page.input("css:#i", "x", timeout_ms=5000)
        assert page.title() == "clicks:1 typed:x"
        return Timing(1000 * (time.monotonic() - start) / 2)
    finally:
        page.close()


# Each action with what the title shows once it was done once.
ACTIONS = {
    "Page.click": (lambda page, ms: page.click("css:#b", timeout_ms=ms), "clicks:1 typed:"),
    "Page.input": (lambda page, ms: page.input("css:#i", "abc", timeout_ms=ms), "clicks:0 typed:abc"),
    "Element.click": (lambda page, ms: page.find("css:#b").click(timeout_ms=ms), "clicks:1 typed:"),
    "Element.input": (lambda page, ms: page.find("css:#i").input("abc", timeout_ms=ms), "clicks:0 typed:abc"),
}
# What each action may show when it failed: never an action done twice.
UNDONE = {"clicks:0 typed:", "clicks:1 typed:", "clicks:0 typed:abc"}


def outcome(page, call, timeout):
    """The error kind of the call ("ok" when it returned) and the title."""
    try:
        call(page, timeout)
        kind = "ok"
    except RuntimeError as e:
        kind = f"{e.kind}: {e}"
    return kind, page.title()


@pytest.mark.parametrize("action", ACTIONS)
def test_an_action_whose_node_is_replaced_once_is_done_once(chromium, server, timing, action):
    # An equal element stands in the page all the time, and the call has
    # time enough: each call is done, once, whenever the copy came.
    call, done = ACTIONS[action]
    page = chromium.browser.new_page()
    try:
        seen = []
        for at in timing.moments(MOMENTS):
            page.goto(server.url(f"/once.html?at={at}"))
            kind, title = outcome(page, call, timing.timeout_ms)
            seen.append((at, kind, title))
            # The replacement came, during the action or after it, and left
            # the count as the action made it.
            page.wait_for("css:body[data-replaced=yes]", timing.timeout_ms)
            assert page.title() == title
        assert [s for s in seen if s[1:] != ("ok", done)] == []
    finally:
        page.close()


# Kinds the calls may fail with on a page that never stops replacing the
# element: the element kept leaving its document until the relocations or
# the time were spent.
REWRITE_KINDS = {"Page.click": {"timeout"}, "Page.input": {"timeout"},
                 "Element.click": {"element_detached"}, "Element.input": {"element_detached"}}
# When the page first rewrites itself after the load, as parts of the time
# an action takes on a still page: calls started at the load meet the
# rewrites at every point of their course.
FIRST_REWRITES = (0, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9)


@pytest.mark.parametrize("action", ACTIONS)
def test_an_action_on_a_page_that_keeps_rewriting_itself_is_done_once_or_fails_as_documented(
        chromium, server, timing, action):
    call, done = ACTIONS[action]
    page = chromium.browser.new_page()
    try:
        seen = []
        for first in timing.moments(FIRST_REWRITES):
            page.goto(server.url(f"/rewritten.html?first={first}"))
            seen.append(outcome(page, call, timing.timeout_ms))
        wrong = [(kind, title) for kind, title in seen
                 if (kind, title) != ("ok", done)
                 and (kind.split(":")[0] not in REWRITE_KINDS[action] or title not in UNDONE)]
        assert wrong == [], seen
    finally:
        page.close()
