"""Reads and actions on pages whose own names would stand in for what the
library asks the DOM: a document's named images and forms, a form's named
controls, and a page that replaces ShadowRoot.prototype's getters. Against
headless chromium and a local HTTP server in a thread of this process.

Every page has a clean copy that differs in the names alone (`data-name`
for `name`, an empty patch script), and every read gives on the page what
it gives on its copy."""

import pytest

from _http_server import Reply

BODY = (
    "<title>T</title><script src=patch.js></script>"
    "<p id=p>para</p><input id=f oninput='this.dataset.v = this.value'><div id=ce contenteditable>x</div>"
    "<form id=form action='/go'>{controls}<span>inside</span></form>{images}"
    "<div id=host></div><script>document.getElementById('host').attachShadow({{mode: 'open'}}).innerHTML ="
    " '<span id=s>Hello</span>';</script>"
    "<iframe src=frame.html></iframe><div style='height:3000px'></div>"
    "<script>addEventListener('scroll', () => document.body.dataset.y = scrollY);</script>")
FRAME = "<title>F</title>{images}"

PATCH = (
    "for (const name of ['innerHTML', 'host']) {"
    " const own = Object.getOwnPropertyDescriptor(ShadowRoot.prototype, name);"
    " Object.defineProperty(ShadowRoot.prototype, name, {...own, get() {"
    "  return name === 'host' ? document.getElementById('p') : '<b>fake</b>'; }}); }")

# name: (named images and forms of the documents, named controls of the form, patch)
PAGES = {
    "image documentElement": ("<img name=documentElement>", "", ""),
    "image title": ("<img name=title>", "", ""),
    "form title": ("<form name=title></form>", "", ""),
    "image querySelector": ("<img name=querySelector>", "", ""),
    "image activeElement": ("<img name=activeElement>", "", ""),
    "image readyState": ("<img name=readyState>", "", ""),
    "image scrollingElement": ("<img name=scrollingElement>", "", ""),
    "image elementFromPoint": ("<img name=elementFromPoint>", "", ""),
    "image createRange": ("<img name=createRange>", "", ""),
    "control innerText": ("", "<input name=innerText>", ""),
    "control getAttribute": ("", "<input name=getAttribute>", ""),
    "controls hidden and remove": ("", "<input name=hidden><input name=remove>", ""),
    "patched root getters": ("", "", PATCH),
}


def html(text):
    return lambda request: Reply(200, f"<!DOCTYPE html>{text}".encode(), [("Content-Type", "text/html; charset=utf-8")])


def script(text):
    return lambda request: Reply(200, text.encode(), [("Content-Type", "text/javascript")])


def slug(name):
    return name.replace(" ", "-")


def serve(kind, name, images, controls, patch):
    base = f"/{kind}/{slug(name)}/"
    ROUTES[base + "index.html"] = html(BODY.format(images=images, controls=controls))
    ROUTES[base + "frame.html"] = html(FRAME.format(images=images))
    ROUTES[base + "patch.js"] = script(patch)


ROUTES = {}
for name, (images, controls, patch) in PAGES.items():
    serve("named", name, images, controls, patch)
    serve("clean", name, images.replace("name=", "data-name="), controls.replace("name=", "data-name="), "")


def root(page):
    return page.find("css:#host").shadow_root()


def scrolled(page):
    page.scroll_to_location(0, 100)
    return page.wait_for("css:body[data-y]", 2000).attr("data-y")


def zoomed(page):
    page.set_zoom_factor(2)
    return page.find("css:html").attr("style")


def focused(page):
    page.click("css:#f", 2000)
    return page.active_element().attr("id")


def typed(page, locator, read):
    page.input(locator, "abc", 2000)
    return read(page.find(locator))


# In order: the pure reads first, then what changes the page.
READS = {
    "ready_state": lambda p: p.ready_state(),
    "html": lambda p: p.html(),
    "snapshot": lambda p: [e.attr("id") for e in p.snapshot().find_all("css:[id]")],
    "title": lambda p: p.title(),
    "frame title": lambda p: p.frame("css:iframe").title(),
    "text": lambda p: p.find("css:#form").text(),
    "attr": lambda p: p.find("css:#form").attr("action"),
    "is_displayed": lambda p: p.find("css:#form").is_displayed(),
    "root xpath": lambda p: root(p).find("xpath://span").text(),
    "root text=": lambda p: root(p).find("text=Hello").attr("id"),
    "root html": lambda p: root(p).html(),
    "root snapshot": lambda p: root(p).snapshot().html(),
    "root host": lambda p: root(p).host().attr("id"),
    "active_element": focused,
    "input": lambda p: typed(p, "css:#f", lambda e: e.attr("data-v")),
    "input at the end": lambda p: typed(p, "css:#ce", lambda e: e.text()),
    "scroll": scrolled,
    "set_zoom_factor": zoomed,
    "remove_element": lambda p: [p.remove_element("css:#form"), p.find_all("css:#form")],
}


def outcome(call):
    try:
        value = call()
    except RuntimeError as e:
        return ("raised", e.kind, str(e))
    # The clean copy's attributes read as the named page's.
    return value.replace("data-name=", "name=") if isinstance(value, str) else value


def reads(chromium, url):
    page = chromium.browser.new_page()
    try:
        loaded = outcome(lambda: page.goto(url))
        return {"goto": loaded, **{read: outcome(lambda: call(page)) for read, call in READS.items()}}
    finally:
        page.close()


@pytest.mark.parametrize("name", PAGES)
def test_reads_give_what_they_give_on_the_clean_copy(chromium, server, name):
    clean = reads(chromium, server.url(f"/clean/{slug(name)}/index.html"))
    assert reads(chromium, server.url(f"/named/{slug(name)}/index.html")) == clean
    # Nothing failed on the clean copy.
    assert [read for read, value in clean.items() if isinstance(value, tuple)] == []
