"""What a response costs in memory when the server lies about its length or
sends more than fits, measured in a child process of its own (address-space
limits and virtual sizes are per process)."""

import inspect
import json
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import tarnwick_native as tw
from _http_server import RawServer

GIB = 1 << 30
MB = 1 << 20

# Canned answers by path: bytes, and whether the connection closes after them.
ANSWERS = {
    "/ok": (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", False),
    # The chunks frame the body; the length means nothing beside them.
    "/chunked-lie": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: %d\r\n\r\n"
                     b"a\r\n0123456789\r\n0\r\n\r\n" % GIB, False),
    "/plain-lie": (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n0123456789" % GIB, True),
}


# Honest big bodies: one past the room an announced length gets at first,
# and a chunked one, which starts with no length at all.
BIG = {"/big-announced": 144 * MB, "/big-chunked": 64 * MB}
# An announced length that gets all its room at once.
WHOLE = {"/big-whole": 16 * MB}
SIZES = {"/ok": 2, **BIG, **WHOLE}


def block(i):
    """The i-th MB of a big body: one printable byte that changes from MB to
    MB, so a misplaced or lost MB shows."""
    return bytes([33 + i % 90]) * MB


def intact(content, size):
    """Whether `content` is the body of `size` bytes the server sends."""
    if size < MB:
        return content == b"ok"
    return len(content) == size and all(
        content[i * MB] == content[i * MB + MB - 1] == 33 + i % 90 for i in range(size // MB))


INTACT = inspect.getsource(intact)  # the same check in the children


class CannedServer(RawServer):
    """Writes canned bytes for each request on 127.0.0.1; /flood streams
    1 MB chunks of an endless chunked body until the client hangs up, and
    the paths of BIG and WHOLE send honest bodies of their sizes."""

    def serve(self, conn):
        pending = b""
        while True:
            got = self.read_head(conn, pending)
            if got is None:
                return
            head, pending = got
            path = head.split(b" ")[1].decode()
            if path == "/flood":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                chunk = b"100000\r\n" + b"x" * MB + b"\r\n"
                for _ in range(4096):
                    conn.sendall(chunk)
                return
            if path in BIG or path in WHOLE:
                size = SIZES[path]
                if path == "/big-chunked":
                    conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                    for i in range(size // MB):
                        conn.sendall(b"100000\r\n" + block(i) + b"\r\n")
                    conn.sendall(b"0\r\n\r\n")
                else:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
                    # The body comes after the head is read, as from a
                    # server that has to fetch it first.
                    time.sleep(0.05)
                    for i in range(size // MB):
                        conn.sendall(block(i))
                continue
            answer, close = ANSWERS[path]
            conn.sendall(answer)
            if close:
                return


@pytest.fixture(scope="module")
def raw_server():
    server = CannedServer()
    yield f"http://127.0.0.1:{server.port}"
    server.close()


# Runs in the child: GETs each path of argv[2] (a JSON list of [path,
# headroom or null]) on one Session, each under an address-space limit of the
# process's size plus the headroom, then GETs /ok under the limit and again
# after it is lifted. Prints the outcomes and the growth of the virtual size.
CHILD = textwrap.dedent("""
    import json, resource, sys
    import tarnwick_native as tw

    base, cases = sys.argv[1], json.loads(sys.argv[2])

    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

    def outcome(call):
        try:
            return ["ok", call()]
        except BaseException as e:
            return [type(e).__name__, str(e)]

    session = tw.Session()
    session.set_timeout(20)
    session.get(base + "/ok")
    kept, out = [], []
    start = vm_size()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    for path, headroom in cases:
        if headroom is not None:
            resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom, hard))
        got = outcome(lambda: kept.append(session.get(base + path)) or len(kept[-1].content))
        limited = outcome(lambda: session.get(base + "/ok").text)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        lifted = outcome(lambda: session.get(base + "/ok").text)
        out.append([path, got, limited, lifted])
    print(json.dumps({"outcomes": out, "growth": vm_size() - start}))
""")


def run_child(base, cases):
    done = subprocess.run([sys.executable, "-c", CHILD, base, json.dumps(cases)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


BODY_READ_FAILED = "http operation failed: failed to read session response body for "


def test_bodies_that_do_not_fit_fail_cleanly_and_leave_the_session_usable(raw_server):
    """Under an address-space limit: a lying length reserves nothing it
    cannot afford, a body past the limit ends its own transfer with an
    error (never a bare MemoryError out of the transfer), and the same
    session answers the next GET, under the limit and after it."""
    # The length beside chunks gets less headroom than the room a length
    # alone would get at first (128 MB): reading it would fail the GET.
    cases = [["/chunked-lie", 32 * MB], ["/plain-lie", 512 * MB], ["/flood", 128 * MB]]
    outcomes = run_child(raw_server, cases)["outcomes"]
    got = {path: (result, limited, lifted) for path, result, limited, lifted in outcomes}
    assert got["/chunked-lie"][0] == ["ok", 10]
    kind, message = got["/plain-lie"][0]
    assert kind == "RuntimeError" and message.startswith(BODY_READ_FAILED + raw_server + "/plain-lie: "), message
    kind, message = got["/flood"][0]
    assert kind == "RuntimeError", message
    assert message == BODY_READ_FAILED + raw_server + "/flood: not enough memory to receive the response", message
    for path, (_, limited, lifted) in got.items():
        assert limited == ["ok", "ok"] and lifted == ["ok", "ok"], path


def test_lying_lengths_hold_no_memory(raw_server):
    """Twenty answers announcing 1 GiB with 10 bytes, the chunked ones kept
    alive and the plain ones failed: the process's virtual size barely
    moves."""
    cases = [["/chunked-lie", None], ["/plain-lie", None]] * 10
    result = run_child(raw_server, cases)
    assert [got[0] for _, got, _, _ in result["outcomes"]] == ["ok", "RuntimeError"] * 10
    assert result["growth"] < 64 * MB, result["growth"] / MB


# Runs in the child: GETs each path of argv[2] (a JSON list) and prints, for
# each, the peak growth of resident memory while the body came in (before
# .content), over the body's size.
RESIDENT_CHILD = textwrap.dedent("""
    import json, sys
    import tarnwick_native as tw

    base, paths = sys.argv[1], json.loads(sys.argv[2])

    def status_kb(field):
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))

    session = tw.Session()
    session.set_timeout(60)
    session.get(base + "/ok")
    out = {}
    for path in paths:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from the resident size now
        before = status_kb("VmRSS")
        response = session.get(base + path)
        out[path] = [response.status_code, (status_kb("VmHWM") - before) * 1024]
        del response
    print(json.dumps(out))
""")


def test_a_big_body_takes_little_more_memory_than_its_bytes(raw_server):
    """A body past the room first made for it grows without its bytes being
    copied: resident memory while it comes in stays within 1.25 times its
    size, announced or chunked."""
    paths = list(BIG)
    done = subprocess.run([sys.executable, "-c", RESIDENT_CHILD, raw_server, json.dumps(paths)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    for path, (status, growth) in json.loads(done.stdout).items():
        assert status == 200 and growth <= 1.25 * BIG[path], (path, status, growth / BIG[path])


@pytest.mark.parametrize("path", ["/ok", "/big-whole", "/big-chunked"])
def test_content_is_one_bytes_object_for_every_reader(raw_server, path):
    """Small, received in room made once, or received in growing room:
    every read of .content, from any thread, gives the same bytes object,
    which outlives its response and the session's next one; the text is
    still the body's."""
    session = tw.Session()
    session.set_timeout(60)
    response = session.get(raw_server + path)
    with ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda _: response.content, range(32)))
    content = got[0]
    assert all(c is content for c in got)
    assert response.text == content.decode()
    del response, got
    session.get(raw_server + "/ok")
    assert intact(content, SIZES[path])


# Runs in the child: for each [path, headroom or null] of argv[2], GETs the
# path after a small GET (so the session holds no big body), under an
# address-space limit of the process's size plus the headroom when one is
# given, reads .content twice and prints whether both reads gave one object,
# the growth of resident memory with the response and its content held, and
# whether the bytes are right. The first content is kept to the end and
# checked again.
HELD_CHILD = textwrap.dedent("""
    import gc, json, resource, sys
    import tarnwick_native as tw

    MB = 1 << 20
    base, cases, sizes = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
""") + INTACT + textwrap.dedent("""

    def status_kb(field):
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith(field + ":"))

    session = tw.Session()
    session.set_timeout(60)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    first, out = None, []
    for path, headroom in cases:
        session.get(base + "/ok")
        gc.collect()
        before = status_kb("VmRSS") * 1024
        if headroom is not None:
            resource.setrlimit(resource.RLIMIT_AS, (status_kb("VmSize") * 1024 + headroom, hard))
        try:
            response = session.get(base + path)
            content = response.content
            out.append([path, "ok", content is response.content, status_kb("VmRSS") * 1024 - before,
                        intact(content, sizes[path])])
            first = content if first is None else first
            del response, content
        except BaseException as e:
            out.append([path, type(e).__name__, str(e)])
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    session.get(base + "/ok")
    print(json.dumps({"outcomes": out, "first": intact(first, sizes[cases[0][0]])}))
""")


def test_content_holds_a_big_body_once(raw_server):
    """A body received in growing room is the bytes object .content gives:
    with the response and its content held, resident memory grows by little
    more than the body, so an announced body gets its .content where a copy
    would not fit, and again and again the same; the first content stays
    intact after the session has moved on."""
    cases = [["/big-chunked", None], ["/big-announced", 216 * MB], ["/big-chunked", None], ["/big-chunked", None]]
    done = subprocess.run([sys.executable, "-c", HELD_CHILD, raw_server, json.dumps(cases), json.dumps(SIZES)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout)
    for (path, _), got in zip(cases, result["outcomes"]):
        assert got[:3] == [path, "ok", True], got
        growth, right = got[3:]
        assert right and growth <= 1.25 * SIZES[path], (path, growth / SIZES[path])
    assert result["first"]


# Runs in the child: GETs a body copied into .content when first read and
# whose text is made when first read, then reads both under an address-space
# limit that leaves no room for them, then again once it is lifted. Prints
# the outcomes, whether later reads gave the first objects, and whether the
# bytes are right.
SHORT_CHILD = textwrap.dedent("""
    import json, resource, sys
    import tarnwick_native as tw

    MB = 1 << 20
    base, path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
""") + INTACT + textwrap.dedent("""

    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

    def outcome(call):
        try:
            call()
            return "ok"
        except BaseException as e:
            return type(e).__name__

    session = tw.Session()
    session.set_timeout(60)
    response = session.get(base + path)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 2 * MB, hard))
    short = [outcome(lambda: response.content), outcome(lambda: response.text)]
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    content, text = response.content, response.text
    print(json.dumps({"short": short, "same": [response.content is content, response.text is text],
                      "right": intact(content, size) and text == content.decode()}))
""")


def test_content_and_text_short_of_memory_raise_and_can_be_read_later(raw_server):
    """A bytes object or str that does not fit raises MemoryError (the
    process goes on), and once memory is back both are made, once."""
    done = subprocess.run([sys.executable, "-c", SHORT_CHILD, raw_server, "/big-whole", str(SIZES["/big-whole"])],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert json.loads(done.stdout) == {"short": ["MemoryError", "MemoryError"], "same": [True, True], "right": True}


# Runs in the child: daemon threads GET big chunked bodies over and over
# until the interpreter exits under them, argv[2] seconds in.
EXIT_CHILD = textwrap.dedent("""
    import sys, threading, time
    import tarnwick_native as tw

    def receive():
        session = tw.Session()
        session.set_timeout(60)
        while True:
            session.get(sys.argv[1] + "/big-chunked").content

    for _ in range(4):
        threading.Thread(target=receive, daemon=True).start()
    time.sleep(float(sys.argv[2]))
""")


def test_the_interpreter_exits_cleanly_under_threads_receiving_big_bodies(raw_server):
    """A big body takes the interpreter lock while it grows; a daemon
    thread taking it once the interpreter has begun to end would be ended
    inside the transfer, aborting the process. Exits landing at many points
    of such transfers all end the process normally."""
    for i in range(10):
        done = subprocess.run([sys.executable, "-c", EXIT_CHILD, raw_server, str(0.1 + 0.09 * i)],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (i, done.returncode, done.stderr[-2000:])
