"""Session mode from Python: Session, Response, Document and DocumentElement
against servers that run in threads of this very process (so every request
also shows that the interpreter lock is released while it waits)."""

import gc
import gzip
import json
import pathlib
import shutil
import socket
import ssl
import subprocess
import threading
import time
import types
import urllib.parse

import pytest

import tarnwick_native as tw
from _http_server import LocalServer, RawServer, Reply, echo, json_reply
from _stacks import on_small_stack

# ---- Server routes ----

PAGE = b"""<!doctype html><html><head><title>Items</title></head><body>
<h1 id="top"> Items  <small>(3)</small></h1>
<ul id="list">
  <li class="item" data-id="1"><a href="/item/1">One</a> <span class="price">1.50</span></li>
  <li class="item sale" data-id="2"><a href="item/2?x=1#f">Two &amp; more</a> <span class="price">2.00</span></li>
  <li class="item" data-id="3"><a href="https://other.test/3">Three</a></li>
</ul>
<svg viewBox="0 0 10 10"><linearGradient id="g"/></svg>
<p id="note">  spaced   text  </p><p id="empty"></p>
</body></html>"""


def html_page(_):
    return Reply(200, PAGE, [("Content-Type", "text/html; charset=utf-8")])


def redirect(request):
    """?code=302&to=/echo&cookie=a=1: one hop, optionally setting a cookie."""
    headers = [("Location", request.query.get("to", "/echo"))]
    if "cookie" in request.query:
        headers.append(("Set-Cookie", request.query["cookie"] + "; Path=/"))
    return Reply(int(request.query.get("code", "302")), b"moved", headers)


def chain(request):
    """?n=3: n more hops before the echo, each setting cookie hop<n>."""
    n = int(request.query["n"])
    if n == 0:
        return echo(request)
    return Reply(302, b"", [("Location", f"/chain?n={n - 1}"), ("Set-Cookie", f"hop{n}={n}; Path=/")])


def raw_body(request):
    """?hex=..&ct=..&ce=..: exactly these bytes, with this Content-Type and
    Content-Encoding if given."""
    names = {"ct": "Content-Type", "ce": "Content-Encoding"}
    headers = [(names[key], request.query[key]) for key in names if key in request.query]
    return Reply(200, bytes.fromhex(request.query["hex"]), headers)


def repeated_body(request):
    """?hex=..&times=..&end=..&ct=..: the bytes `times` over, then `end`."""
    body = bytes.fromhex(request.query["hex"]) * int(request.query["times"]) + bytes.fromhex(request.query["end"])
    headers = [("Content-Type", request.query["ct"])] if "ct" in request.query else []
    return Reply(200, body, headers)


def gz(text):
    return gzip.compress(text, mtime=0)


# Bodies of gzip members: (Content-Encoding, the body in pieces, the text
# or the failure's detail). A member's text runs past the decoder's 64 KiB
# pieces; the empty member is its 20 bytes of header and trailer.
MEMBER_A = b"".join(b"<p>a%d</p>" % i for i in range(8000))
MEMBER_B = b"".join(b"<i>%x</i>" % (i * 2654435761 % 2 ** 32) for i in range(3000))
MEMBER_C = b"<b>c</b>"
CUT_SHORT = "the compressed stream was cut short"
TRAILING = "bytes follow the end of the compressed stream"
_INNER = gz(MEMBER_A) + gz(MEMBER_B)
MEMBER_BODIES = {
    "A+B": ("gzip", [gz(MEMBER_A), gz(MEMBER_B)], MEMBER_A + MEMBER_B),
    "A+B+C": ("gzip", [gz(MEMBER_A), gz(MEMBER_B), gz(MEMBER_C)], MEMBER_A + MEMBER_B + MEMBER_C),
    "A+empty+B": ("gzip", [gz(MEMBER_A), gz(b""), gz(MEMBER_B)], MEMBER_A + MEMBER_B),
    "x-gzip A+B": ("x-gzip", [gz(MEMBER_A), gz(MEMBER_B)], MEMBER_A + MEMBER_B),
    "gzip, gzip: A+B inside": ("gzip, gzip", [gz(_INNER)], MEMBER_A + MEMBER_B),
    "gzip, gzip: A+B inside, split in two outside": ("gzip, gzip", [gz(_INNER[:5000]), gz(_INNER[5000:])],
                                                    MEMBER_A + MEMBER_B),
    "A, then half of B": ("gzip", [gz(MEMBER_A), gz(MEMBER_B)[:3000]], CUT_SHORT),
    "A, then B's first ID byte": ("gzip", [gz(MEMBER_A), gz(MEMBER_B)[:1]], CUT_SHORT),
    "A, then junk": ("gzip", [gz(MEMBER_A), b"junk"], TRAILING),
}


def members(request):
    """?case=..&chunked=..: a body of MEMBER_BODIES, by length or in chunks;
    chunked, each member's first ID byte ends the chunk before it."""
    coding, pieces, _ = MEMBER_BODIES[request.query["case"]]
    body = b"".join(pieces)
    chunks = None
    if request.query.get("chunked") == "1":
        cuts, at = [len(pieces[0]) // 2], 0
        for piece in pieces[:-1]:
            at += len(piece)
            cuts.append(at + 1)
        chunks = [body[i:j] for i, j in zip([0] + cuts, cuts + [len(body)])]
    return Reply(200, body, [("Content-Encoding", coding), ("Content-Type", "text/html")], chunks)


def status(request):
    return Reply(int(request.query["code"]), b"status body")


def sleep(request):
    time.sleep(int(request.query["ms"]) / 1000)
    return Reply(200, b"slept")


class SlowFirst:
    """Answers its first request only after `delay` seconds, later ones at once."""

    def __init__(self, delay):
        self.delay = delay
        self.calls = 0
        self.lock = threading.Lock()

    def __call__(self, request):
        with self.lock:
            self.calls += 1
            first = self.calls == 1
        if first:
            time.sleep(self.delay)
        return Reply(200, b"second try" if not first else b"first try")


class CutHead(RawServer):
    """Reads each request, sends the status line and one header line of an
    answer, and closes the connection: the head never ends."""

    def __init__(self):
        super().__init__()
        self.seen = []  # (method, path) of each request read

    def serve(self, conn):
        got = self.read_head(conn)
        if got is not None:
            self.seen.append(tuple(got[0].split(b" ")[:2]))
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n")


ROUTES = {
    "/echo": echo,
    "/page": html_page,
    "/redirect": redirect,
    "/chain": chain,
    "/raw": raw_body,
    "/repeat": repeated_body,
    "/members": members,
    "/status": status,
    "/sleep": sleep,
    "/json": lambda r: json_reply({"items": [1, 2], "name": "\u00e9t\u00e9"}),
    "/set-cookie": lambda r: Reply(200, b"ok", [("Set-Cookie", "sid=abc; Path=/")]),
}


@pytest.fixture(scope="module")
def tls_context(tmp_path_factory):
    """A server context with a fresh self-signed certificate for 127.0.0.1."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl is needed to make a test certificate")
    d = tmp_path_factory.mktemp("tls")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


@pytest.fixture(scope="module")
def tls_server(tls_context):
    srv = LocalServer(ROUTES, tls=tls_context)
    yield srv
    srv.close()


@pytest.fixture
def session():
    return tw.Session()


def echoed(response):
    return json.loads(response.text)


def query(**params):
    return "?" + urllib.parse.urlencode(params)


# ---- The classes as Python sees them ----

MEMBERS = {
    "Session": [
        ("get", "($self, url)"), ("post", "($self, url)"), ("post_body", "($self, url, body)"),
        ("put", "($self, url)"), ("delete", "($self, url)"), ("patch", "($self, url)"),
        ("head", "($self, url)"), ("options", "($self, url)"), ("set_header", "($self, name, value)"),
        ("set_timeout", "($self, timeout_secs)"), ("set_user_agent", "($self, user_agent)"),
        ("set_download_path", "($self, path)"), ("set_verify", "($self, verify)"),
        ("set_stream", "($self, stream)"), ("set_max_redirects", "($self, max_redirects)"),
    ],
    "Response": [("url", None), ("status_code", None), ("text", None), ("content", None),
                 ("is_success", "($self)"), ("document", None)],
    "Document": [("html", None), ("find", "($self, locator)"), ("find_all", "($self, locator)")],
    "DocumentElement": [("find", "($self, locator)"), ("find_all", "($self, locator)"), ("text", "($self)"),
                        ("html", "($self)"), ("attr", "($self, name)")],
}


@pytest.mark.parametrize("cls", list(MEMBERS))
def test_members_in_table_order_with_signatures(cls):
    klass = getattr(tw, cls)
    own = [n for n in vars(klass) if not n.startswith("__")]
    # The interpreter lists methods before properties; each kind keeps its order.
    assert own == [n for n, sig in MEMBERS[cls] if sig] + [n for n, sig in MEMBERS[cls] if not sig]
    for name, sig in MEMBERS[cls]:
        member = vars(klass)[name]
        if sig is None:
            assert isinstance(member, types.GetSetDescriptorType), name
            assert member.__doc__ is None
        else:
            assert member.__text_signature__ == sig, name


def test_only_session_can_be_made_from_python():
    assert tw.Session.__text_signature__ == "()"
    assert isinstance(tw.Session(), tw.Session)
    with pytest.raises(TypeError):
        tw.Session(1)
    with pytest.raises(TypeError):
        tw.Session(verify=False)
    for cls in (tw.Response, tw.Document, tw.DocumentElement):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("call, exc, argument", [
    (lambda s: s.set_max_redirects(-1), OverflowError, None),
    (lambda s: s.set_max_redirects("3"), TypeError, "max_redirects"),
    (lambda s: s.set_max_redirects(), TypeError, "max_redirects"),
    (lambda s: s.set_timeout(2.5), TypeError, "timeout_secs"),
    (lambda s: s.set_timeout(-1), OverflowError, None),
    (lambda s: s.set_timeout(2 ** 64), OverflowError, None),
    (lambda s: s.set_timeout(None), TypeError, "timeout_secs"),
    (lambda s: s.set_verify(1), TypeError, "verify"),
    (lambda s: s.set_stream(None), TypeError, "stream"),
    (lambda s: s.get(b"http://127.0.0.1/"), TypeError, "url"),
    (lambda s: s.get(None), TypeError, "url"),
    (lambda s: s.post_body("http://127.0.0.1/", b"x"), TypeError, "body"),
    (lambda s: s.set_header("X-A", 1), TypeError, "value"),
    (lambda s: s.set_user_agent(None), TypeError, "user_agent"),
    (lambda s: s.set_download_path(pathlib.Path(".")), TypeError, "path"),
    (lambda s: s.set_download_path("downloads\0elsewhere"), ValueError, None),
    (lambda s: s.get("http://127.0.0.1/", timeout=1), TypeError, None),
])
def test_argument_errors(session, call, exc, argument):
    with pytest.raises(exc) as info:
        call(session)
    if argument is not None and exc is TypeError:
        assert argument in str(info.value)
    if exc is ValueError:
        assert str(info.value) == "embedded null byte"


@pytest.mark.parametrize("call", [
    lambda s: s.set_max_redirects(None),
    lambda s: s.set_max_redirects(0),
    lambda s: s.set_max_redirects(max_redirects=5),
    lambda s: s.set_timeout(0),
    lambda s: s.set_timeout(timeout_secs=2 ** 63),
    lambda s: s.set_verify(False),
    lambda s: s.set_stream(True),
    lambda s: s.set_user_agent(""),
    lambda s: s.set_header("X-Empty", ""),
    # Checked when a request is sent, not when it is set.
    lambda s: s.set_header("X-Bad", "a\r\nb"),
])
def test_setters_accept_and_return_none(session, call):
    assert call(session) is None


def test_download_path_is_created_lazily_and_accepts_text(session, tmp_path):
    # Python reaches no download method; the setter only has to accept a path
    # that does not exist yet.
    target = tmp_path / "not" / "yet"
    assert session.set_download_path(str(target)) is None
    assert not target.exists()


# ---- Requests ----

@pytest.mark.parametrize("verb, method", [
    ("get", "GET"), ("post", "POST"), ("put", "PUT"), ("delete", "DELETE"),
    ("patch", "PATCH"), ("options", "OPTIONS"),
])
def test_each_verb_sends_its_method(server, session, verb, method):
    url = server.url("/echo?q=1")
    response = getattr(session, verb)(url=url)
    assert isinstance(response, tw.Response)
    assert response.status_code == 200 and response.is_success()
    assert response.url == url
    sent = echoed(response)
    assert sent["method"] == method and sent["path"] == "/echo?q=1" and sent["body"] == ""


def test_head_has_no_body(server, session):
    response = session.head(server.url("/page"))
    assert response.status_code == 200
    assert response.content == b"" and response.text == ""


def test_post_body_sends_the_text_as_utf8(server, session):
    sent = echoed(session.post_body(server.url("/echo"), "name=\u00e9&x=1"))
    assert sent["method"] == "POST"
    assert sent["body"].encode("latin-1").decode() == "name=\u00e9&x=1"


def test_headers_and_user_agent(server, session):
    session.set_header("X-Token", "abc")
    session.set_header("x-token", "def")  # the same name: replaced, not added
    session.set_header("X-Other", "1")
    session.set_user_agent("tarnwick-test/1")
    headers = echoed(session.get(server.url("/echo")))["headers"]
    assert headers["x-token"] == "def"
    assert headers["x-other"] == "1"
    assert headers["user-agent"] == "tarnwick-test/1"


def test_json_body_and_bytes(server, session):
    response = session.get(server.url("/json"))
    assert json.loads(response.text) == {"items": [1, 2], "name": "\u00e9t\u00e9"}
    assert response.content == json.dumps({"items": [1, 2], "name": "\u00e9t\u00e9"}).encode()
    # Every read gives the one bytes object.
    assert response.content is response.content


def test_a_zstd_body_that_fills_the_decoders_last_piece_is_whole(server, session):
    # The decoder gives text out 64 KiB at a time: this frame's text ends
    # exactly where such a piece does.
    text = (b"<p>zstd</p>\n" * 6000)[:65536]
    body = "28b52ffd6400ffa50000603c703e7a7374643c2f703e0a0100f1ffeb250927636fe1"
    response = session.get(server.url("/raw" + query(hex=body, ce="zstd")))
    assert response.status_code == 200
    assert response.content == text


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
@pytest.mark.parametrize("case", list(MEMBER_BODIES))
def test_a_gzip_body_is_its_members_in_turn(server, session, case, chunked):
    coding, _, want = MEMBER_BODIES[case]
    url = server.url("/members" + query(case=case, chunked=int(chunked)))
    if isinstance(want, bytes):
        response = session.get(url)
        assert response.status_code == 200
        assert response.content == want
        assert response.text == want.decode()
        return
    # Cut short or followed by junk: refused, never a part taken for all.
    with pytest.raises(RuntimeError) as info:
        session.get(url)
    assert info.value.kind == "http"
    assert str(info.value).endswith(f"{url}: cannot decode the gzip content coding: {want}"), str(info.value)


@pytest.mark.parametrize("content_type, body, text", [
    ("text/plain; charset=utf-8", "h\u00e9\u20ac".encode(), "h\u00e9\u20ac"),
    ('text/plain; charset="UTF-8"', "\u00e9".encode(), "\u00e9"),
    (None, "h\u00e9".encode(), "h\u00e9"),  # valid UTF-8 without a label
    (None, b"ab\xffcd", "ab\ufffdcd"),  # neither: lossy UTF-8
    # Undeclared HTML: valid UTF-8 is read as UTF-8 (a browser would show
    # "cafÃ©"); other bytes as detected, here windows-1252.
    ("text/html", "<p>caf\u00e9".encode(), "<p>caf\u00e9"),
    ("text/html", b"<p>caf\xe9", "<p>caf\u00e9"),
    ("text/plain; charset=windows-1252", b"caf\xe9 \x80", "caf\u00e9 \u20ac"),
    ("text/plain; charset=latin1", b"\x80\xe9", "\u20ac\u00e9"),  # latin1 is windows-1252
    ("text/plain; charset=gbk", "\u4e2d\u6587".encode("gbk"), "\u4e2d\u6587"),
    ("text/plain; charset=shift_jis", "\u65e5\u672c\u8a9e".encode("shift_jis"), "\u65e5\u672c\u8a9e"),
    # A byte-order mark beats the declared label and is not part of the text.
    ("text/plain; charset=windows-1252", b"\xef\xbb\xbfcaf\xc3\xa9", "caf\u00e9"),
    ("text/plain; charset=utf-16le", "\ufeffhi".encode("utf-16le"), "hi"),
    ("text/plain; charset=utf-8", b"\xef\xbb\xbfhi", "hi"),
])
def test_text_is_decoded_by_charset(server, session, content_type, body, text):
    params = {"hex": body.hex()}
    if content_type:
        params["ct"] = content_type
    response = session.get(server.url("/raw" + query(**params)))
    assert response.text == text
    assert response.content == body


# A body of each kind the text is made from: a piece (repeated) and an end,
# labelled, with the text the Encoding Standard gives. Single-byte text with
# every code point up to U+00FF is a one-byte str, any past it a two-byte
# one; UTF-16 past the BMP a four-byte one.
TEXT_KINDS = [
    ("windows-1252", b"caf\xe9 \x80\x9f\x81", "caf\u00e9 \u20ac\u0178\u0081", b"", ""),
    ("windows-1252", b"caf\xe9 na\xefve ", "caf\u00e9 na\u00efve ", b"\xff", "\u00ff"),
    ("windows-1252", b"plain text ", "plain text ", b"", ""),
    ("windows-1251", b"\xcf\xf0\xe8\xe2\xe5\xf2 ", "\u041f\u0440\u0438\u0432\u0435\u0442 ", b"\xff", "\u044f"),
    ("windows-1253", b"\xc1\xaa ", "\u0391\ufffd ", b"", ""),  # 0xAA has no code point
    ("utf-16le", b"a\x00\x3d\xd8\x00\xde\xe9\x00\x2d\x4e", "a\U0001f600\u00e9\u4e2d", b"\x00\xd8", "\ufffd"),
    ("utf-16le", b"\x00\xdca\x00\x00\xd8b\x00", "\ufffda\ufffdb", b"c", "\ufffd"),
    ("utf-16le", b"a\x00\xe9\x00", "a\u00e9", b"", ""),
    ("utf-16be", b"\x00a\xd8\x3d\xde\x00\x00\xe9", "a\U0001f600\u00e9", b"\xd8\x00", "\ufffd"),
    ("utf-16be", b"\x00p\x00l", "pl", b"", ""),
    ("utf-8", b"ab\xffcd\xe0\x80\xf0\x9f\x98\x80", "ab\ufffdcd\ufffd\ufffd\U0001f600", b"\xf0\x9f", "\ufffd"),
    ("utf-8", b"caf\xc3\xa9 ", "caf\u00e9 ", b"", ""),
    ("utf-8", b"\xe2\x82\xac ", "\u20ac ", b"\xc3", "\ufffd"),  # valid up to its last byte
    (None, b"\xe2\x82\xac ", "\u20ac ", b"", ""),
    ("shift_jis", b"\x93\xfa\x96\x7b\x8c\xea\xb1 ", "\u65e5\u672c\u8a9e\uff71 ", b"\x81", "\ufffd"),
    ("gbk", b"\xd6\xd0\xce\xc4\x80", "\u4e2d\u6587\u20ac", b"", ""),
    ("gb18030", b"\x90\x30\x81\x30a", "\U00010000a", b"", ""),
]


def text_url(server, label, piece, end, times):
    params = {"hex": piece.hex(), "times": times, "end": end.hex()}
    if label:
        params["ct"] = f"text/plain; charset={label}"
    return server.url("/repeat" + query(**params))


# 200,000 pieces: past the decoders' blocks, and UTF-8 past the size from
# which it is written straight into the str.
@pytest.mark.parametrize("times", [1, 200_000])
@pytest.mark.parametrize("label, piece, piece_text, end, end_text", TEXT_KINDS)
def test_text_is_one_str_of_the_standards_decoding(server, session, label, piece, piece_text, end, end_text, times):
    url = text_url(server, label, piece, end, times)
    response = session.get(url)
    text = response.text
    # == compares the kind of str too: a wider one than the text needs fails.
    assert text == piece_text * times + end_text
    assert response.text is text
    # Made after the document, through the text it shares.
    response = session.get(url)
    assert response.document is not None
    assert response.text == text


def test_text_read_first_by_several_threads_is_one_str(server, session):
    for label, piece, piece_text, end, end_text in TEXT_KINDS:
        response = session.get(text_url(server, label, piece, end, 400_000))
        start = threading.Barrier(6)
        got = []

        def read():
            start.wait(timeout=10)
            got.append(response.text)

        threads = [threading.Thread(target=read) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        assert len(got) == 6, label
        assert all(t is got[0] for t in got), label
        assert got[0] == piece_text * 400_000 + end_text, label


def test_redirects_carry_cookies_of_every_hop(server, session):
    response = session.get(server.url("/chain?n=3"))
    assert response.url == server.url("/chain?n=0")
    assert echoed(response)["headers"]["cookie"].split("; ") == ["hop3=3", "hop2=2", "hop1=1"]
    # Each hop already sent what the hops before it set.
    cookies = [r.headers.get("cookie") for r in server.seen("/chain")[-4:]]
    assert cookies == [None, "hop3=3", "hop3=3; hop2=2", "hop3=3; hop2=2; hop1=1"]
    # The jar outlives the request, and belongs to this session only.
    assert "hop1=1" in echoed(session.get(server.url("/echo")))["headers"]["cookie"]
    assert "cookie" not in echoed(tw.Session().get(server.url("/echo")))["headers"]


@pytest.mark.parametrize("code, send, method, body", [
    (301, "post", "GET", ""),
    (302, "post_body", "GET", ""),
    (303, "put", "GET", ""),
    (307, "post_body", "POST", "payload"),
    (308, "post_body", "POST", "payload"),
    (307, "put", "PUT", ""),
])
def test_redirect_status_decides_method_and_body(server, session, code, send, method, body):
    url = server.url("/redirect" + query(code=code, to="/echo"))
    response = session.post_body(url, "payload") if send == "post_body" else getattr(session, send)(url)
    sent = echoed(response)
    assert (sent["method"], sent["body"]) == (method, body)


@pytest.mark.parametrize("limit, hops, final", [
    (0, 2, "/chain?n=2"),  # follow none: the redirect itself is the answer
    (2, 2, "/chain?n=0"),
    (None, 9, "/chain?n=0"),  # the client's own bound (10)
])
def test_redirect_limit(server, session, limit, hops, final):
    session.set_max_redirects(limit)
    response = session.get(server.url(f"/chain?n={hops}"))
    assert response.url == server.url(final)
    assert response.status_code == (302 if limit == 0 else 200)
    assert response.is_success()


def test_referer_follows_the_previous_response(server, session, tmp_path):
    session.get(server.url("/page?q=1#top"))
    # Same origin: the whole URL without its fragment.
    assert echoed(session.get(server.url("/echo")))["headers"]["referer"] == server.url("/page?q=1")
    # Another host: only the origin.
    other = session.get(server.url("/echo", host="localhost"))
    assert echoed(other)["headers"]["referer"] == server.url("/")[:-1]
    # A local file never leaks its path; the request's own origin is sent.
    local = tmp_path / "secret.html"
    local.write_text("<p>x</p>")
    session.get(str(local))
    assert echoed(session.get(server.url("/echo")))["headers"]["referer"] == server.url("/")[:-1]


def test_local_file_get(session, tmp_path):
    local = tmp_path / "page.html"
    local.write_bytes(PAGE)
    response = session.get(str(local))
    assert response.status_code == 200
    assert response.url == local.resolve().as_uri()
    assert response.content == PAGE
    # Links resolve against the file URL.
    document = response.document
    assert document.find("css:li.item a").attr("href") == "file:///item/1"
    assert document.find("css:li.sale a").attr("href") == local.parent.resolve().as_uri() + "/item/2?x=1#f"


def test_stream_mode_leaves_the_body_unread(server, session):
    session.set_stream(True)
    streamed = session.get(server.url("/page"))
    assert streamed.status_code == 200
    assert streamed.content == b"" and streamed.text == ""
    session.set_stream(False)
    assert session.get(server.url("/page")).content == PAGE


def test_verification_off_accepts_a_self_signed_server(tls_server, session):
    session.set_verify(False)
    response = session.get(tls_server.url("/echo"))
    assert response.status_code == 200 and response.url.startswith("https://")
    assert echoed(response)["method"] == "GET"


def test_requests_on_one_session_run_at_once(server, session):
    """Eight 400 ms requests from eight threads finish in about 400 ms: neither
    the interpreter lock nor the session's own lock is held while waiting."""
    results, errors = [], []

    def fetch():
        try:
            results.append(session.get(server.url("/sleep?ms=400")).text)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=fetch) for _ in range(8)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    elapsed = time.monotonic() - start
    assert errors == [] and results == ["slept"] * 8
    assert elapsed < 2.0


def test_failures_and_retries(server, tls_server):
    """Failures another attempt can mend (no connection, a timeout) wait
    through the default retries (3 more attempts, 2 s apart); final answers
    and failures return at once. The cases run side by side, while this
    thread keeps counting to show that none holds the interpreter lock."""
    refused_port = _free_port()
    slow_first = SlowFirst(delay=2.5)
    server.routes["/slow-first"] = slow_first
    cut = CutHead()

    def not_found(s):
        return s.get(server.url("/status?code=404"))

    def refused(s):
        return s.get(f"http://127.0.0.1:{refused_port}/x")

    def too_many_redirects(s):
        s.set_max_redirects(1)
        return s.get(server.url("/chain?n=3"))

    def bad_header(s):
        s.set_header("X-Bad", "a\r\nb")
        return s.get(server.url("/echo?bad"))

    def zero_timeout(s):
        s.set_timeout(0)
        return s.get(server.url("/sleep?ms=300"))

    def timeout_then_retry(s):
        s.set_timeout(1)
        return s.get(server.url("/slow-first"))

    def unverified(s):
        return s.get(tls_server.url("/echo?verify"))

    def cut_head(s):
        return s.get(cut.url("/get"))

    def cut_head_post(s):
        return s.post(cut.url("/post"))

    cases = [not_found, refused, too_many_redirects, bad_header, zero_timeout, timeout_then_retry, unverified,
             cut_head, cut_head_post]
    outcomes = {}

    def run(case):
        started = time.monotonic()
        try:
            outcome = case(tw.Session())
        except Exception as e:  # noqa: BLE001 - checked below
            outcome = e
        outcomes[case.__name__] = (outcome, time.monotonic() - started)

    threads = [threading.Thread(target=run, args=(c,)) for c in cases]
    start = time.monotonic()
    for t in threads:
        t.start()
    spins = 0
    while any(t.is_alive() for t in threads) and time.monotonic() - start < 30:
        spins += 1
        time.sleep(0.001)
    for t in threads:
        t.join(timeout=1)
    elapsed = time.monotonic() - start
    cut.close()
    assert len(outcomes) == len(cases)
    assert spins > 1000  # this thread ran all along
    assert elapsed < 15  # side by side, not one after another (that is 40 s and more)

    response, took = outcomes["not_found"]
    assert isinstance(response, tw.Response)
    assert response.status_code == 404 and not response.is_success()
    assert response.text == "status body"
    assert len(server.seen("/status")) == 1  # the server's final answer
    assert took < 1.5

    def failure(name, retried):
        error, took = outcomes[name]
        assert isinstance(error, RuntimeError), (name, error)
        assert error.kind == "http"
        assert (5.5 < took) if retried else (took < 1.5), (name, took)
        return str(error)

    prefix = "http operation failed: session GET request failed for "
    assert failure("refused", True).startswith(f"{prefix}http://127.0.0.1:{refused_port}/x: ")
    assert failure("too_many_redirects", False).startswith(prefix)
    assert "too many redirects (1)" in failure("too_many_redirects", False)
    assert failure("bad_header", False).startswith(prefix + server.url("/echo?bad"))
    assert all(r.raw_path != "/echo?bad" for r in server.seen("/echo"))  # never sent
    assert failure("zero_timeout", True).startswith(prefix)
    assert failure("unverified", False).startswith(f"{prefix}{tls_server.url('/echo?verify')}: ")
    assert all(r.raw_path != "/echo?verify" for r in tls_server.seen("/echo"))
    # A head that breaks off is no answer: sent again, and said so; a POST
    # may have acted and is sent once.
    cut_cause = "the connection closed inside the response head"
    assert failure("cut_head", True).startswith(f"{prefix}{cut.url('/get')}: {cut_cause}")
    assert failure("cut_head_post", False).startswith(
        f"http operation failed: session POST request failed for {cut.url('/post')}: {cut_cause}")
    assert sorted(cut.seen) == [(b"GET", b"/get")] * 4 + [(b"POST", b"/post")]

    # A 1 s timeout gave up on the slow first answer; the retry 2 s later got the fast one.
    response, took = outcomes["timeout_then_retry"]
    assert isinstance(response, tw.Response), response
    assert response.text == "second try" and slow_first.calls == 2
    assert 2.9 < took < 5


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- Documents ----

@pytest.fixture(scope="module")
def page_response(server):
    return tw.Session().get(server.url("/page"))


@pytest.fixture
def doc(page_response):
    return page_response.document


def test_document_is_a_fresh_view_of_the_response(page_response):
    first, second = page_response.document, page_response.document
    assert isinstance(first, tw.Document)
    assert first is not second
    assert first.html == second.html == page_response.text == PAGE.decode()


@pytest.mark.parametrize("locator, ids", [
    ("li", ["1", "2", "3"]),
    ("css:li.item", ["1", "2", "3"]),
    ("tag:li", ["1", "2", "3"]),
    ("css:li.sale", ["2"]),
    ("css:ul > li:nth-child(odd)", ["1", "3"]),
    ("css:li:has(span.price)", ["1", "2"]),
    ("css:li:not(.sale)", ["1", "3"]),
    ("xpath://li", ["1", "2", "3"]),
    ("xpath://li[@class='item']", ["1", "3"]),
    ("xpath://span[@class='price']/..", ["1", "2"]),
    ("@data-id=3", ["3"]),
    ("css:[data-id]:is(.sale, :last-child)", ["2", "3"]),
    ("css:li.missing", []),
    ("xpath://table", []),
])
def test_find_all_in_document_order(doc, locator, ids):
    found = doc.find_all(locator)
    assert isinstance(found, list)
    assert [e.attr("data-id") for e in found] == ids
    if ids:
        assert doc.find(locator).attr("data-id") == ids[0]


def nested(depth, inner="li"):
    return ":not(" * depth + inner + ")" * depth


def test_a_selector_at_the_nesting_limit_still_matches(doc):
    # 256 negations cancel out.
    assert [e.attr("data-id") for e in doc.find_all("css:" + nested(256))] == ["1", "2", "3"]


def test_selectors_at_the_nesting_limit_fit_a_64_kb_thread_stack(doc):
    mixed = ":is(:not(:not(:where(" * 64
    found = on_small_stack(lambda: (
        [e.attr("data-id") for e in doc.find_all("css:" + nested(256))],
        [e.attr("data-id") for e in doc.find_all("css:li" + mixed + ".sale" + ")" * 256)],
        [e.attr("data-id") for e in doc.find_all("css:" + nested(254, "li:has(.price)"))]))
    assert found == (["1", "2", "3"], ["2"], ["1", "2"])


def test_xpath_at_the_engine_limits_fits_a_64_kb_thread_stack(doc):
    # libxml2 compiles 498 nested calls inside a predicate and evaluates a
    # chain of 4,998 terms; one more of either it refuses itself.
    def nots(n):
        return "not(" * n + "1" + ")" * n

    def run():
        counts = [len(doc.find_all(f"xpath://li[{nots(n)}]")) for n in (120, 256, 498)]
        counts.append(len(doc.find_all("xpath://li[1" + " and 1" * 4997 + "]")))
        refused = []
        for locator in ("xpath://li[" + nots(499) + "]", "xpath://li[1" + " and 1" * 4998 + "]"):
            with pytest.raises(RuntimeError) as info:
                doc.find_all(locator)
            refused.append((info.value.kind, "recursion limit exceeded" in str(info.value)))
        return counts, refused

    assert on_small_stack(run) == ([3, 3, 3, 3], [("unsupported_locator", True)] * 2)


def test_local_file_get_on_a_64_kb_thread_stack(tmp_path):
    local = tmp_path / "page.html"
    local.write_bytes(PAGE * 200)  # several reads' worth
    assert on_small_stack(lambda: tw.Session().get(str(local)).content) == PAGE * 200


# Parsing and matching recurse once per level: deeper selectors are refused
# at once (100,000 levels took quadratic time; 6,000 overflowed the stack).
@pytest.mark.parametrize("depth", [257, 6000, 100000])
def test_a_selector_nested_too_deep_is_refused_at_once(doc, depth):
    locator = "css:" + nested(depth)
    start = time.monotonic()
    for find in (doc.find, doc.find_all):
        with pytest.raises(RuntimeError) as info:
            find(locator)
        assert info.value.kind == "element_not_found"
        assert str(info.value).endswith("`: selector nests deeper than 256 levels")
    assert time.monotonic() - start < 1


@pytest.mark.parametrize("locator, text", [
    ("#top", "Items  (3)"),
    ("xpath://h1/small", "(3)"),
    ("text=Two", "Two & more"),
    ("#note", "spaced   text"),  # trimmed, inner spaces kept
    ("#empty", None),
    ("@id=top", "Items  (3)"),
])
def test_text(doc, locator, text):
    assert doc.find(locator).text() == text


def test_html_is_serialised_outer_html(doc):
    assert doc.find("#top").html() == '<h1 id="top"> Items  <small>(3)</small></h1>'
    assert doc.find("#empty").html() == '<p id="empty"></p>'
    assert doc.find("css:li.sale a").html() == '<a href="item/2?x=1#f">Two &amp; more</a>'


@pytest.mark.parametrize("locator, name, value", [
    ("css:li.sale", "data-id", "2"),
    ("css:li.sale", "DATA-ID", "2"),  # not present as given: looked up in lower case
    ("css:li.sale", "class", "item sale"),
    ("css:li.sale", "missing", None),
    ("svg", "viewBox", "0 0 10 10"),  # SVG keeps its mixed-case names
    ("svg", "VIEWBOX", None),
    # Pseudo names.
    ("css:li.sale a", "href", "{base}/item/2?x=1#f"),  # resolved against the response URL
    ("css:li:first-child a", "href", "{origin}/item/1"),
    ("xpath://li[3]/a", "href", "https://other.test/3"),
    ("css:li.sale a", "text", "Two & more"),
    ("css:li.sale a", "innerText", "Two & more"),
    ("css:li.sale a", "innerHTML", "Two &amp; more"),
    ("css:li.sale a", "outerHTML", '<a href="item/2?x=1#f">Two &amp; more</a>'),
    ("css:li.sale a", "html", '<a href="item/2?x=1#f">Two &amp; more</a>'),
])
def test_attr(server, doc, locator, name, value):
    if value is not None:
        value = value.format(base=server.url("/")[:-1], origin=server.url("/")[:-1])
    assert doc.find(locator).attr(name) == value


def test_finds_inside_an_element_stay_inside(doc):
    listing = doc.find("#list")
    assert [a.text() for a in listing.find_all("a")] == ["One", "Two & more", "Three"]
    # XPath "/..." is read relative to the element.
    assert listing.find("xpath://a").text() == "One"
    assert listing.find_all("h1") == [] and listing.find_all("xpath://h1") == []
    # CSS never matches the element itself.
    assert listing.find_all("ul") == []
    second = listing.find("css:li.sale")
    assert second.find("css:.price").text() == "2.00"
    assert second.find("xpath:..").attr("id") == "list"


def test_elements_outlive_their_document_and_response(server):
    element = tw.Session().get(server.url("/page")).document.find_all("li")[2]
    gc.collect()
    assert element.text() == "Three"
    assert element.find("a").attr("href") == "https://other.test/3"


@pytest.mark.parametrize("locator, kind, message", [
    ("#nope", "element_not_found", "element not found: #nope"),
    ("xpath://table", "element_not_found", None),
    ("css:li[", "element_not_found", "element not found: invalid css selector `li[`: "),
    ("xpath://li[", "unsupported_locator", "unsupported locator syntax: invalid xpath `//li[`: "),
    ("", "unsupported_locator", "unsupported locator syntax: empty locator is not allowed"),
    ("@foo", "unsupported_locator", "unsupported locator syntax: attribute locator requires @name=value form: @foo"),
])
def test_lookup_errors(doc, locator, kind, message):
    for find in (doc.find, doc.find("#list").find):
        with pytest.raises(RuntimeError) as info:
            find(locator)
        assert info.value.kind == kind
        if message is not None:
            assert str(info.value).startswith(message)
        # Library errors carry all eight attributes.
        for attribute in ("operation", "locator", "url", "timeout", "matched_count", "element_state",
                          "failure_reason"):
            assert hasattr(info.value, attribute)


@pytest.mark.parametrize("call", [
    lambda d: d.find(("css selector", "li")),
    lambda d: d.find_all(["li"]),
    lambda d: d.find(None),
    lambda d: d.find("#list").find(b"li"),
    lambda d: d.find("#list").find_all(locator=1),
])
def test_locator_must_be_text(doc, call):
    with pytest.raises(TypeError, match="locator"):
        call(doc)


def test_attr_name_must_be_text(doc):
    with pytest.raises(TypeError, match="name"):
        doc.find("li").attr(None)


def test_documents_query_from_many_threads(server):
    """A big page is parsed once and queried from several threads at once,
    each seeing the same answers."""
    items = "".join(f'<div class="it" id="i{n}"><b>{n}</b></div>' for n in range(2000))
    big = f"<html><body>{items}</body></html>".encode()
    server.routes["/big"] = lambda r: Reply(200, big, [("Content-Type", "text/html")])
    document = tw.Session().get(server.url("/big")).document
    answers, errors = [], []

    def query_all():
        try:
            found = document.find_all("css:div.it")
            answers.append((len(found), found[1234].text(), document.find("xpath://div[last()]").attr("id")))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=query_all) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert errors == []
    assert answers == [(2000, "1234", "i1999")] * 6
