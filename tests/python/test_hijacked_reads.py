"""Reads and actions on pages that would stand in for what the library asks
the DOM: a document's named images and forms, a form's named controls, a
page that replaces ShadowRoot.prototype's getters, the getters and methods
of Document.prototype and Element.prototype, or the language's own built-ins
(Object.getPrototypeOf, Function.prototype.call, JSON, Array and String
methods...). Against headless chromium and a local HTTP server in a thread
of this process.

Every page has a clean copy that differs in the names alone (`data-name`
for `name`, an empty patch script). Every read gives the expected value on
the clean copy and the same value on the page: no page makes a library
script loop, fail or read the page's own value."""

import pytest

from _http_server import Reply

# The patch runs last, after the page's own scripts have set it up.
BODY = (
    "<title>T</title>"
    "<p id=p>para</p><input id=f oninput='this.dataset.v = this.value'><div id=ce contenteditable>x</div>"
    "<form id=form action='/go'>{controls}<span>inside</span></form>{images}"
    "<div id=host></div><script>document.getElementById('host').attachShadow({{mode: 'open'}}).innerHTML ="
    " '<span id=s>Hello</span>';</script>"
    "<iframe src=frame.html></iframe><div style='height:3000px'></div>"
    "<script>addEventListener('scroll', () => document.body.dataset.y = scrollY);</script>"
    "<script src=patch.js></script>")
FRAME = "<title>F</title>{images}"

ROOT_GETTERS = (
    "for (const name of ['innerHTML', 'host']) {"
    " const own = Object.getOwnPropertyDescriptor(ShadowRoot.prototype, name);"
    " Object.defineProperty(ShadowRoot.prototype, name, {...own, get() {"
    "  return name === 'host' ? document.getElementById('p') : '<b>fake</b>'; }}); }")

# Getters and methods of the DOM's interfaces, as a page may replace them.
GETTER = "const getter = (type, name, get) => Object.defineProperty(type.prototype, name, {get, configurable: true});"
DOCUMENT_GETTERS = GETTER + (
    "getter(Document, 'readyState', () => 'loading'); getter(Document, 'title', () => 'HACK');"
    "getter(Document, 'documentElement', () => null); getter(Document, 'activeElement', () => null);"
    "getter(Document, 'scrollingElement', () => null); getter(Document, 'doctype', () => null);"
    "Document.prototype.querySelector = () => null; Document.prototype.querySelectorAll = () => [];"
    "Document.prototype.evaluate = () => { throw new Error('HACK'); };"
    "Document.prototype.elementFromPoint = () => document.body;")
ELEMENT_GETTERS = GETTER + (
    "getter(Element, 'outerHTML', () => '<b>HACK</b>'); getter(Element, 'innerHTML', () => 'HACK');"
    "getter(HTMLElement, 'innerText', () => 'HACK'); getter(Node, 'isConnected', () => false);"
    "getter(ShadowRoot, 'innerHTML', () => 'HACK'); getter(Element, 'shadowRoot', () => null);"
    "Element.prototype.getAttribute = () => 'HACK'; Element.prototype.remove = () => {};"
    "Element.prototype.getBoundingClientRect = () => new DOMRect(0, 0, 0, 0);"
    "Element.prototype.querySelector = () => null; Element.prototype.matches = () => true;"
    "Element.prototype.setAttribute = () => {}; Element.prototype.checkVisibility = () => false;")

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
    "patched root getters": ("", "", ROOT_GETTERS),
    "Document.prototype": ("", "", DOCUMENT_GETTERS),
    "Element.prototype": ("", "", ELEMENT_GETTERS),
    "getPrototypeOf in a circle": ("", "", "Object.getPrototypeOf = () => Object.prototype;"),
    "getPrototypeOf null": ("", "", "Object.getPrototypeOf = () => null; Reflect.getPrototypeOf = () => null;"),
    "getOwnPropertyDescriptor": ("", "", "Object.getOwnPropertyDescriptor = () => undefined;"
                                         "Object.getOwnPropertyDescriptors = () => ({});"),
    "Function.prototype.call": ("", "", "Function.prototype.call = function () { return 'HACK'; };"),
    "Function.prototype.apply": ("", "", "Function.prototype.apply = function () { return 'HACK'; };"),
    "Function.prototype.bind": ("", "", "Function.prototype.bind = function () { return () => 'HACK'; };"),
    "Reflect": ("", "", "for (const name of Object.getOwnPropertyNames(Reflect)) Reflect[name] = () => 'HACK';"),
    "Array": ("", "", "Array.from = () => ['HACK']; Array.isArray = () => false;"
                      "for (const name of ['push', 'includes', 'map', 'filter', 'forEach', 'indexOf', 'join',"
                      " 'slice', 'some', 'every', 'find']) Array.prototype[name] = () => 'HACK';"
                      "Array.prototype[Symbol.iterator] = function* () { yield 'HACK'; };"),
    "JSON": ("", "", "JSON.stringify = () => '\"HACK\"'; JSON.parse = () => 'HACK';"),
    "String": ("", "", "for (const name of ['match', 'startsWith', 'endsWith', 'includes', 'toLowerCase',"
                       " 'toUpperCase', 'trim', 'replace', 'split', 'slice', 'indexOf']) String.prototype[name] ="
                       " () => 'HACK'; String.prototype[Symbol.iterator] = function* () { yield 'HACK'; };"),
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

# Each wait and action is bounded well above what it takes, so that a busy
# machine does not turn a slow success into a failure.
WAIT = 10000


def root(page):
    return page.find("css:#host").shadow_root()


def scrolled(page):
    page.scroll_to_location(0, 100)
    return page.wait_for("css:body[data-y]", WAIT).attr("data-y")


def zoomed(page):
    page.set_zoom_factor(2)
    return page.find("css:html").attr("style")


def focused(page):
    page.click("css:#f", WAIT)
    return page.active_element().attr("id")


def typed(page, locator, read):
    page.input(locator, "abc", WAIT)
    return read(page.find(locator))


def starts_and_holds(start, *parts):
    return lambda value: isinstance(value, str) and value.startswith(start) and all(p in value for p in parts)


# In order: the pure reads first, then what changes the page. Each read has
# the value it gives on the clean copy: a value, or a test of the value.
READS = {
    "ready_state": (lambda p: p.ready_state(), "complete"),
    "html": (lambda p: p.html(), starts_and_holds("<!DOCTYPE html><html><head><title>T</title>",
                                                  '<p id="p">para</p>', "<span>inside</span></form>")),
    "snapshot": (lambda p: [e.attr("id") for e in p.snapshot().find_all("css:[id]")],
                 ["p", "f", "ce", "form", "host"]),
    "title": (lambda p: p.title(), "T"),
    "frame title": (lambda p: p.frame("css:iframe").title(), "F"),
    "text": (lambda p: p.find("css:#form").text(), "inside"),
    "text of a wait": (lambda p: p.wait_for("css:#p", WAIT).text(), "para"),
    "attr": (lambda p: p.find("css:#form").attr("action"), "/go"),
    "is_displayed": (lambda p: p.find("css:#form").is_displayed(), True),
    "root xpath": (lambda p: root(p).find("xpath://span").text(), "Hello"),
    "root text=": (lambda p: root(p).find("text=Hello").attr("id"), "s"),
    "root html": (lambda p: root(p).html(), '<shadow_root><span id="s">Hello</span></shadow_root>'),
    "root snapshot": (lambda p: root(p).snapshot().html(), starts_and_holds("<", '<span id="s">Hello</span>')),
    "root host": (lambda p: root(p).host().attr("id"), "host"),
    "active_element": (focused, "f"),
    "input": (lambda p: typed(p, "css:#f", lambda e: e.attr("data-v")), "abc"),
    "input at the end": (lambda p: typed(p, "css:#ce", lambda e: e.text()), "xabc"),
    "scroll": (scrolled, "100"),
    "set_zoom_factor": (zoomed, "zoom: 2;"),
    "remove_element": (lambda p: [p.remove_element("css:#form"), p.find_all("css:#form")], [True, []]),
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
        return {"goto": loaded, **{read: outcome(lambda: call(page)) for read, (call, _) in READS.items()}}
    finally:
        page.close()


def expected(read, value):
    want = READS[read][1]
    return want(value) if callable(want) else value == want


@pytest.mark.parametrize("name", PAGES)
def test_reads_give_what_they_give_on_the_clean_copy(chromium, server, name):
    clean = reads(chromium, server.url(f"/clean/{slug(name)}/index.html"))
    named = reads(chromium, server.url(f"/named/{slug(name)}/index.html"))
    # Whole values in the message, errors with their text.
    wrong = [f"{read}: clean copy {clean[read]!r}" for read in READS if not expected(read, clean[read])]
    wrong += [f"{read}: {named[read]!r}, clean copy {clean[read]!r}" for read in named if named[read] != clean[read]]
    assert not wrong, "\n".join(wrong)


# ---- clicks and focus by script on forms whose controls are named "click" and "focus" ----

SCRIPTED = (
    "<form id=opener onclick=\"window.open('/scripted/popup.html')\">{click}<span>open</span></form>"
    "<form id=chooser onclick=\"document.getElementById('file').click()\">{click}<span>choose</span></form>"
    "<input type=file id=file style='display:none' onchange='document.title = this.files[0].name'>"
    "<form id=focusable tabindex=0>{focus}<span>focus me</span></form>")
ROUTES["/scripted/popup.html"] = html("<title>popup</title>")
ROUTES["/scripted/named.html"] = html(SCRIPTED.format(click="<input name=click>", focus="<input name=focus>"))
ROUTES["/scripted/clean.html"] = html(SCRIPTED.format(click="<input data-name=click>",
                                                      focus="<input data-name=focus>"))


def new_page_url(page):
    opened = page.click_for_new_page("css:#opener", WAIT, by_js=True)
    try:
        return opened.url().rsplit("/", 1)[-1]
    finally:
        opened.close()


def uploaded(page, path):
    done = page.click_to_upload("css:#chooser", [path], WAIT, by_js=True)
    return [done, page.title()]


def focus_lands(page):
    page.find("css:#focusable").focus()
    return page.active_element().attr("id")


@pytest.mark.parametrize("kind", ["named", "clean"])
def test_script_clicks_and_focus_on_forms_with_named_controls(chromium, server, tmp_path, kind):
    upload = tmp_path / "upload.txt"
    upload.write_text("x")
    page = chromium.browser.new_page()
    try:
        page.goto(server.url(f"/scripted/{kind}.html"))
        results = {
            "click_for_new_page": outcome(lambda: new_page_url(page)),
            "click_to_upload": outcome(lambda: uploaded(page, str(upload))),
            "focus": outcome(lambda: focus_lands(page)),
        }
    finally:
        page.close()
    assert results == {"click_for_new_page": "popup.html", "click_to_upload": [True, "upload.txt"],
                       "focus": "focusable"}
