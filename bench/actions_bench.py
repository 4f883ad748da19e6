"""Element actions from Python against one headless Chromium, in one run:
`Element.click()` on a button and `Element.input("hello")` into an empty
input, interleaved in blocks with

  - the floor: a minimal raw DevTools client on the standard library
    (tests/python/_devtools.py) replaying, on its own session of the same
    tab, the exact commands one call of the library sends, one at a time,
    with the same 100 ms pause between the two stillness samples. The list
    is read off the wire first: a second connection to the browser goes
    through a small WebSocket relay that records every command the library
    sends and when, and a gap of more than 50 ms before a command marks the
    pause. Only the element's ids are the floor's own (its session resolves
    the same node); every other parameter, the click point included, is
    sent as the library sent it;
  - Playwright's sync API in a browser of its own (Debian's chromium through
    `executable_path`): `locator.click()`, `locator.fill("hello")` and
    `locator.press_sequentially("hello")`. It is skipped with a note when it
    is not installed or cannot start.

The input is emptied before every call, outside the timing, so each call
types into an empty field.

A click and an input of the library both wait 100 ms for the element to
stand still (two position samples), which no Playwright call does; beside
the ratio to the floor the bench prints the time outside that pause next to
Playwright's click and press_sequentially.

  .venv/bin/python bench/actions_bench.py [--calls 40] [--block 10]
"""

import argparse
import json
import pathlib
import shutil
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import tarnwick_native as tw  # noqa: E402
from _devtools import DevTools  # noqa: E402
from _processes import debugging_port  # noqa: E402
from _playwright import PlaywrightBrowser

PAUSE = 0.1
PAGE = ("<!DOCTYPE html><title>actions</title>"
        "<button id=b style='margin:20px; width:120px; height:30px' "
        "onclick='this.dataset.n = Number(this.dataset.n || 0) + 1'>press</button>"
        "<p><input id=i></p>")
CLICKS = "Number(document.getElementById('b').dataset.n || 0)"
VALUE = "document.getElementById('i').value"
EMPTY = "document.getElementById('i').value = ''"

OURS_CLICK = "tarnwick Element.click()"
OURS_INPUT = 'tarnwick Element.input("hello")'
FLOOR = "raw DevTools floor (same commands + pause)"
PW_CLICK = "Playwright locator.click()"
PW_FILL = 'Playwright locator.fill("hello")'
PW_PRESS = 'Playwright press_sequentially("hello")'


# ---- reading the library's commands off the wire ----

class Relay:
    """Relays WebSocket connections to the browser at `port` and records
    every command a client sends, with the time it left."""

    def __init__(self, port):
        self._upstream = port
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._sent = []
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self):
        with self._lock:
            self._sent = []

    def sent(self):
        """[(seconds, message)] since the last reset."""
        with self._lock:
            return list(self._sent)

    def _accept(self):
        while True:
            client, _ = self._listener.accept()
            server = socket.create_connection(("127.0.0.1", self._upstream))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._to_browser, args=(client, server), daemon=True).start()
            threading.Thread(target=self._to_client, args=(server, client), daemon=True).start()

    @staticmethod
    def _to_client(src, dst):
        try:
            while chunk := src.recv(65536):
                dst.sendall(chunk)
        except OSError:
            pass

    def _to_browser(self, src, dst):
        buf = b""
        upgraded = False
        try:
            while chunk := src.recv(65536):
                dst.sendall(chunk)
                buf += chunk
                if not upgraded:
                    if b"\r\n\r\n" not in buf:
                        continue
                    buf = buf.split(b"\r\n\r\n", 1)[1]
                    upgraded = True
                while len(buf) >= 2:
                    n, at = buf[1] & 0x7F, 2
                    if n == 126:
                        if len(buf) < 4:
                            break
                        n, at = struct.unpack("!H", buf[2:4])[0], 4
                    elif n == 127:
                        if len(buf) < 10:
                            break
                        n, at = struct.unpack("!Q", buf[2:10])[0], 10
                    mask = 4 if buf[1] & 0x80 else 0
                    if len(buf) < at + mask + n:
                        break
                    key = buf[at:at + 4] if mask else b"\0\0\0\0"
                    at += mask
                    payload = bytes(b ^ key[i % 4] for i, b in enumerate(buf[at:at + n]))
                    if buf[0] & 0x0F == 0x1:
                        with self._lock:
                            self._sent.append((time.perf_counter(), json.loads(payload)))
                    buf = buf[at + n:]
        except (OSError, ValueError):
            pass


def connect_through_relay(port):
    """A second connection of the library to the browser at `port`, through
    a Relay that records its commands: (browser, relay)."""
    relay = Relay(port)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version") as r:
        ws = json.load(r)["webSocketDebuggerUrl"]
    return tw.Browser.connect(f"ws://127.0.0.1:{relay.port}{ws.split(f':{port}', 1)[1]}"), relay


def record_commands(port, url):
    """The commands of one warm click and one warm input("hello"), each as
    [(method, params, pause_before)]."""
    browser, relay = connect_through_relay(port)
    page = browser.new_page()
    page.goto(url)
    button, field = page.find("css:#b"), page.find("css:#i")
    recorded = {}
    for name, call in (("click", button.click), ("input", lambda: field.input("hello"))):
        for _ in range(3):  # whatever the first calls of a page set up
            call()
        time.sleep(0.2)
        relay.reset()
        call()
        time.sleep(0.2)
        commands, last = [], None
        for at, message in relay.sent():
            paused = last is not None and at - last > 0.05
            commands.append((message["method"], message.get("params", {}), paused))
            last = at
        recorded[name] = commands
    page.close()
    return recorded


# ---- the floor ----

class Floor:
    """Replays a recorded command list on its own session of the tab at
    `url`, with its own ids for the element."""

    def __init__(self, port, url):
        self.dt = DevTools(port)
        self.session = self.dt.attach(self.dt.target_id(url))

    def js(self, expression):
        return self.dt.evaluate(self.session, expression)

    def element(self, selector):
        c, s = self.dt.command, self.session
        root = c("DOM.getDocument", {}, s)["root"]["nodeId"]
        node = c("DOM.querySelector", {"nodeId": root, "selector": selector}, s)["nodeId"]
        backend = c("DOM.describeNode", {"nodeId": node}, s)["node"]["backendNodeId"]
        object_id = c("DOM.resolveNode", {"nodeId": node}, s)["object"]["objectId"]
        return {"objectId": object_id, "backendNodeId": backend}

    def replayer(self, commands, ids):
        calls = []
        for method, params, paused in commands:
            params = dict(params)
            for name in ("objectId", "backendNodeId"):
                if name in params:
                    params[name] = ids[name]
            calls.append((method, params, paused))
        c, s = self.dt.command, self.session

        def replay():
            for method, params, paused in calls:
                if paused:
                    time.sleep(PAUSE)
                c(method, params, s)
        return replay

    def close(self):
        self.dt.close()


# ---- Playwright ----

class Playwright(PlaywrightBrowser):
    def __init__(self, url):
        super().__init__()
        self.page = self.open(url)
        self.button = self.page.locator("#b")
        self.field = self.page.locator("#i")

    def js(self, expression):
        return self.page.evaluate(expression)


# ---- timing ----

def ms(call, before=None):
    if before:
        before()
    t = time.perf_counter()
    call()
    return (time.perf_counter() - t) * 1e3


def run(title, peers, calls, block):
    """`peers`: [(name, call, before)]; blocks of `block` calls each, in turn."""
    for _, call, before in peers:  # warm-up
        for _ in range(3):
            ms(call, before)
    samples = {name: [] for name, _, _ in peers}
    for _ in range(0, calls, block):
        for name, call, before in peers:
            samples[name] += [ms(call, before) for _ in range(block)]
    print(f"{title}, {calls} calls each:")
    medians = {}
    for name, s in samples.items():
        medians[name] = statistics.median(s)
        print(f"  {name:46} median {medians[name]:7.1f} ms   mean {statistics.fmean(s):7.1f} ms"
              f"   min {min(s):7.1f} ms")
    return medians


def describe(commands):
    parts = []
    for method, params, paused in commands:
        if paused:
            parts.append("[100 ms]")
        parts.append(method.split(".", 1)[1] + (f"({params['type']})" if "type" in params else ""))
    return ", ".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=40)
    ap.add_argument("--block", type=int, default=10)
    args = ap.parse_args()

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-actions-bench-"))
    page_file = tmp / "actions.html"
    page_file.write_text(PAGE)
    url = page_file.as_uri()
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10)
    pw = floor = None
    try:
        port = debugging_port(tmp)
        recorded = record_commands(port, url)
        for name, commands in recorded.items():
            pauses = sum(p for _, _, p in commands)
            print(f"one {name} of the library: {len(commands)} commands, {pauses} pause(s): {describe(commands)}")

        page = browser.new_page()
        page.goto(url)
        button, field = page.find("css:#b"), page.find("css:#i")
        floor = Floor(port, page.url())
        floor_click = floor.replayer(recorded["click"], floor.element("#b"))
        floor_input = floor.replayer(recorded["input"], floor.element("#i"))
        try:
            pw = Playwright(url)
        except Exception as e:  # noqa: BLE001 - the column is optional
            print(f"(Playwright skipped: {type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''})")

        # Every contender's click lands and its input types.
        for name, click, count in [("tarnwick", button.click, floor.js), ("floor", floor_click, floor.js)] + (
                [("Playwright", pw.button.click, pw.js)] if pw else []):
            before = count(CLICKS)
            click()
            assert count(CLICKS) == before + 1, f"{name}: the click did not land"
        for name, type_, read in [("tarnwick", lambda: field.input("hello"), floor.js),
                                  ("floor", floor_input, floor.js)] + (
                [("Playwright fill", lambda: pw.field.fill("hello"), pw.js),
                 ("Playwright press_sequentially", lambda: pw.field.press_sequentially("hello"), pw.js)] if pw else []):
            read(EMPTY)
            type_()
            assert read(VALUE) == "hello", f"{name}: typed {read(VALUE)!r}"

        def empty_ours():
            floor.js(EMPTY)

        def empty_pw():
            pw.js(EMPTY)

        peers = [(OURS_CLICK, button.click, None), (FLOOR, floor_click, None)]
        if pw:
            peers.append((PW_CLICK, pw.button.click, None))
        clicks = run("click", peers, args.calls, args.block)

        peers = [(OURS_INPUT, lambda: field.input("hello"), empty_ours), (FLOOR, floor_input, empty_ours)]
        if pw:
            peers += [(PW_FILL, lambda: pw.field.fill("hello"), empty_pw),
                      (PW_PRESS, lambda: pw.field.press_sequentially("hello"), empty_pw)]
        inputs = run('input("hello") into an empty field', peers, args.calls, args.block)

        pause_ms = PAUSE * 1e3
        print("summary (medians):")
        line = (f"  click: tarnwick / floor {clicks[OURS_CLICK] / clicks[FLOOR]:.2f}x (goal <= 1.3x); "
                f"outside the 100 ms pause {clicks[OURS_CLICK] - pause_ms:.1f} ms")
        if pw:
            line += f" vs Playwright click {clicks[PW_CLICK]:.1f} ms"
        print(line)
        line = (f"  input: tarnwick / floor {inputs[OURS_INPUT] / inputs[FLOOR]:.2f}x (goal <= 1.3x); "
                f"outside the 100 ms pause {inputs[OURS_INPUT] - pause_ms:.1f} ms")
        if pw:
            line += f" vs Playwright press_sequentially {inputs[PW_PRESS]:.1f} ms (fill {inputs[PW_FILL]:.1f} ms)"
        print(line)
    finally:
        if floor:
            floor.close()
        if pw:
            pw.close()
        browser.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
