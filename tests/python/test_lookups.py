"""Lookups on a page whose scripts replace the DOM query methods, and
lookups across a navigation, against headless chromium and a local HTTP
server in a thread of this process.

The patched pages break every page-world road a lookup could take: the query
methods of Document, Element and ShadowRoot answer nothing, document.evaluate
throws and Array.from returns []. What is found must not change."""

import pytest

from _http_server import LocalServer, Reply
from _tabs import ids, raises


def html(text):
    return lambda request: Reply(200, f"<!doctype html>{text}".encode(), [("Content-Type", "text/html; charset=utf-8")])


PATCH = (
    "<script>"
    "for (const proto of [Document.prototype, Element.prototype, DocumentFragment.prototype, ShadowRoot.prototype]) {"
    " proto.querySelector = () => null;"
    " proto.querySelectorAll = () => document.createDocumentFragment().childNodes; }"
    "Document.prototype.evaluate = () => { throw new Error('patched'); };"
    "Array.from = () => [];"
    "</script>")

ROUTES = {
    "/patched.html": html(
        "<title>patched</title>"
        "<p class=x id=p1>one</p><div id=list><p class=x id=p2>two</p>text<span class=x id=s1>s</span></div>"
        "<div id=open_host></div><div id=closed_host></div>"
        "<iframe id=fr src='/framed.html'></iframe>"
        "<script>"
        "const open = document.getElementById('open_host').attachShadow({mode: 'open'});"
        "open.innerHTML = '<p class=x id=o1>o1</p><div id=nest></div><p class=x id=o2>o2</p>';"
        "open.getElementById('nest').attachShadow({mode: 'open'}).innerHTML = '<p class=x id=n1>n1</p>';"
        "document.getElementById('closed_host').attachShadow({mode: 'closed'}).innerHTML ="
        " '<p class=x id=c1>c1</p><p class=x id=c2>c2</p>';"
        "</script>" + PATCH),
    "/framed.html": html("<title>framed</title><p class=x id=f1>f1</p><div><p class=x id=f2>f2</p></div>" + PATCH),
    "/plain.html": html("<title>plain</title><p class=x id=q1>q1</p><p class=x id=q2>q2</p>"),
}

# A form's named controls become properties of the form in every world (and a
# document's named images and forms properties of the document in the page's
# world): these names hide the methods and getters a lookup script would
# call. The clean copy differs in the names alone.
SHADOWING = ["querySelector", "querySelectorAll", "nodeType", "ownerDocument", "evaluate", "documentElement"]


def form_page(prefix, names):
    controls = "".join(f"<input id={prefix}{i} name={name}>" for i, name in enumerate(names))
    return f"<form id={prefix}form>{controls}<p id={prefix}inside>in</p></form>"


def form_pages(kind, names):
    images = "".join(f"<img name={name}>" for name in names)
    shadow = form_page("s", names)
    ROUTES[f"/{kind}-frame.html"] = html(images + form_page("f", names))
    ROUTES[f"/{kind}.html"] = html(
        images + form_page("m", names) + f"<iframe id=fr src='/{kind}-frame.html'></iframe><div id=host></div>"
        f"<script>document.getElementById('host').attachShadow({{mode: 'open'}}).innerHTML = '{shadow}';</script>")


form_pages("named", SHADOWING)
form_pages("clean", [f"n{i}" for i in range(len(SHADOWING))])


def scopes(page):
    """Every place a lookup starts from, by name."""
    host = page.find("css:#open_host")
    return {
        "page": page,
        "element": page.find("css:#list"),
        "frame": page.frame("css:#fr"),
        "open root": host.shadow_root(),
        "nested root": host.shadow_root().find("css:#nest").shadow_root(),
        "closed root": page.find("css:#closed_host").shadow_root(),
    }


@pytest.mark.parametrize("scope, locator, expected", [
    ("page", "css:.x", ["p1", "p2", "s1"]),
    ("page", "css:#list > span", ["s1"]),
    # Page XPath reaches into the frame's document as well.
    ("page", "xpath://*[@class='x']", ["p1", "p2", "s1", "f1", "f2"]),
    ("page", "xpath://div[@id='list']/node()", ["p2", "s1"]),
    ("element", "css:.x", ["p2", "s1"]),
    ("element", "xpath:.//*", ["p2", "s1"]),
    ("element", "xpath:../p", ["p1"]),
    ("frame", "css:.x", ["f1", "f2"]),
    ("frame", "xpath://p", ["f1", "f2"]),
    ("open root", "css:.x", ["o1", "o2"]),
    ("open root", "xpath://p", ["o1", "o2"]),
    ("nested root", "css:p", ["n1"]),
    ("closed root", "css:.x", ["c1", "c2"]),
    ("closed root", "xpath://p", ["c1", "c2"]),
])
def test_patched_page_scripts_do_not_change_what_is_found(tab, scope, locator, expected):
    where = scopes(tab("/patched.html").page)[scope]
    assert ids(where.find_all(locator)) == expected
    assert where.find(locator).attr("id") == expected[0]


def test_patched_page_misses_keep_their_errors(tab):
    t = tab("/patched.html")
    page = t.page
    s = scopes(page)
    for scope, locator in [("page", "css:#none"), ("page", "xpath://p/text()"), ("element", "css:#p1"),
                           ("element", "xpath:.//text()"), ("frame", "css:#p1"), ("frame", "xpath://p/text()"),
                           ("open root", "css:#n1"), ("closed root", "css:#o1")]:
        assert s[scope].find_all(locator) == [], (scope, locator)
        raises("element_not_found", lambda: s[scope].find(locator))
    e = raises("element_not_found", lambda: page.find("css:#none"))
    assert str(e).endswith('page operation find element failed: no element matches selector "#none"')
    e = raises("element_not_found", lambda: s["element"].find("css:#p1"))
    assert str(e).endswith('element operation find element failed: no element matches selector "#p1"')
    assert "frame element not found: css:#p1" in str(raises("element_not_found", lambda: s["frame"].find("css:#p1")))
    # A selector the browser rejects reads as it did through the DOM domain.
    e = raises("element_not_found", lambda: page.find_all("css:p[["))
    assert str(e).endswith('page operation find elements failed: querySelectorAll "p[[": DOM Error while querying')
    # Nothing was written into the page.
    assert "data-tarnwick" not in page.html()


def test_lookups_after_navigations(tab, server):
    """The lookup world dies with its document; the next lookup goes to the
    new document's, in the main frame and in a frame."""
    t = tab("/patched.html")
    page = t.page
    # A held frame whose document a page script replaced.
    frame = page.frame("css:#fr")
    assert ids(frame.find_all("css:.x")) == ["f1", "f2"]
    t.js("document.getElementById('fr').src = '/plain.html'")
    page.wait_for("xpath://*[@id='q2']", 3000)
    assert ids(frame.find_all("css:.x")) == ["q1", "q2"]
    assert frame.find("xpath://p").attr("id") == "q1"
    # New documents in the main frame.
    assert page.find("css:#p1").attr("id") == "p1"
    for path, expected in [("/plain.html", ["q1", "q2"]), ("/patched.html", ["p1", "p2", "s1"]),
                           ("/plain.html", ["q1", "q2"])]:
        page.goto(server.url(path))
        assert page.find("css:.x").attr("id") == expected[0]
        assert ids(page.find_all("xpath://*[@class='x']"))[:len(expected)] == expected


@pytest.fixture(scope="module")
def other_origin():
    """The framed page on another port of the same host: same site, so the
    same renderer, but another origin."""
    s = LocalServer({path: ROUTES[path] for path in ("/framed.html", "/named-frame.html")})
    yield s
    s.close()


def test_lookups_in_a_frame_of_another_origin(tab, server, other_origin):
    server.routes["/cross.html"] = html(
        f"<title>cross</title><iframe id=fr src='{other_origin.url('/framed.html')}'></iframe>")
    page = tab("/cross.html").page
    frame = page.frame("css:#fr")
    assert ids(frame.find_all("css:.x")) == ["f1", "f2"]
    body = frame.find("css:body")
    assert ids(body.find_all("css:.x")) == ["f1", "f2"]
    assert body.find("xpath:.//div/p").attr("id") == "f2"
    assert ids(page.find_all("xpath://p")) == ["f1", "f2"]
    # A held node there is retargeted to its own frame's world through its
    # document, which its controls' names must not hide.
    server.routes["/cross-named.html"] = html(f"<iframe id=fr src='{other_origin.url('/named-frame.html')}'></iframe>")
    form = tab("/cross-named.html").page.frame("css:#fr").find("css:#fform")
    assert ids(form.find_all("css:input")) == [f"f{i}" for i in range(len(SHADOWING))]
    assert form.find("xpath:.//input").attr("id") == "f0"


def inputs(prefix):
    return [f"{prefix}{i}" for i in range(len(SHADOWING))]


def form_scopes(page):
    frame = page.frame("css:#fr")
    root = page.find("css:#host").shadow_root()
    return {"page": page, "form": page.find("css:#mform"), "frame": frame, "frame form": frame.find("css:#fform"),
            "root": root, "root form": root.find("css:#sform")}


@pytest.mark.parametrize("kind", ["clean", "named"])
def test_named_controls_do_not_hide_what_lookups_call(tab, kind):
    s = form_scopes(tab(f"/{kind}.html").page)
    for scope, locator, expected in [
        ("page", "css:form", ["mform"]),
        ("page", "css:input", inputs("m")),
        ("page", "xpath://form", ["mform", "fform"]),
        ("page", "xpath://input", inputs("m") + inputs("f")),
        ("form", "css:#minside", ["minside"]),
        ("form", "css:input", inputs("m")),
        ("form", "xpath:.//input", inputs("m")),
        ("form", "xpath:./p", ["minside"]),
        ("frame", "css:form", ["fform"]),
        ("frame", "xpath://form", ["fform"]),
        ("frame", "xpath://input", inputs("f")),
        ("frame form", "css:#finside", ["finside"]),
        ("frame form", "css:input", inputs("f")),
        ("frame form", "xpath:.//input", inputs("f")),
        ("root", "css:form", ["sform"]),
        ("root", "xpath://input", inputs("s")),
        ("root form", "css:#sinside", ["sinside"]),
        ("root form", "css:input", inputs("s")),
        ("root form", "xpath:.//input", inputs("s")),
    ]:
        assert ids(s[scope].find_all(locator)) == expected, (scope, locator)
        assert s[scope].find(locator).attr("id") == expected[0], (scope, locator)
