"""What a response costs in memory when the server lies about its length or
sends more than fits, measured in a child process of its own (address-space
limits and virtual sizes are per process)."""

import json
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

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


class RawServer:
    """Writes canned bytes for each request on 127.0.0.1; /flood streams
    1 MB chunks of an endless chunked body until the client hangs up, and
    the paths of BIG send honest bodies of their sizes."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            pending = b""
            try:
                while True:
                    while b"\r\n\r\n" not in pending:
                        got = conn.recv(65536)
                        if not got:
                            return
                        pending += got
                    head, pending = pending.split(b"\r\n\r\n", 1)
                    path = head.split(b" ")[1].decode()
                    if path == "/flood":
                        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                        chunk = b"100000\r\n" + b"x" * MB + b"\r\n"
                        for _ in range(4096):
                            conn.sendall(chunk)
                        return
                    if path in BIG:
                        block = b"x" * MB
                        if path == "/big-chunked":
                            conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                            for _ in range(BIG[path] // MB):
                                conn.sendall(b"100000\r\n" + block + b"\r\n")
                            conn.sendall(b"0\r\n\r\n")
                        else:
                            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BIG[path])
                            for _ in range(BIG[path] // MB):
                                conn.sendall(block)
                        continue
                    answer, close = ANSWERS[path]
                    conn.sendall(answer)
                    if close:
                        return
            except OSError:
                return

    def close(self):
        self._listener.close()


@pytest.fixture(scope="module")
def raw_server():
    server = RawServer()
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
