"""Element lookups and reads from Python against one headless Chromium, in
one run:

  (a) one lookup and one read, `page.find("css:#x").text()`, interleaved in
      blocks with the floor: a minimal raw DevTools client on the standard
      library (tests/python/_devtools.py) replaying the same commands on its
      own session of the same tab (Runtime.evaluate of the query in an
      isolated world of the frame, made once per document; DOM.describeNode
      of the hit; DOM.resolveNode of its backend node id into the page's
      world and Runtime.releaseObjectGroup sent together;
      Runtime.callFunctionOn: 5 commands in 4 waits), and beside Playwright's sync
      `page.locator("css=#x").text_content()`;
  (c) `page.find("css:#iN").text()` on the middle item of lists of 10, 100,
      1,000 and 5,000 siblings, beside Playwright's
      `locator("css=#iN").text_content()`: the cost should not grow with the
      page;
  (b) `find_all` of 1,000 items and `text()` of each, beside the floor's same
      3,003 commands (Runtime.evaluate in the isolated world;
      Runtime.getProperties of the array; every describeNode sent before
      any answer is read, then every resolveNode and the
      Runtime.releaseObjectGroup the same way; one Runtime.callFunctionOn per
      item) and beside Playwright's per-element
      loop `[l.text_content() for l in loc.all()]` and its one-call
      `loc.all_text_contents()`.

The commands that one find+text of the library sends are counted on the
wire: a second connection to the same browser goes through a small
WebSocket relay that reads every command the library sends and notes which
ones left together, before any answer came back.

Playwright runs Debian's chromium (`executable_path`) in a browser of its
own, the way it is normally used; it is skipped with a note when it is not
installed or cannot start.

  .venv/bin/python bench/element_bench.py [--calls 2000] [--rounds 15]
"""

import argparse
import itertools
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

ITEMS = 1000
READ = "function(name) { return this[name]; }"


def write_pages(tmp):
    one = tmp / "one.html"
    one.write_text("<!DOCTYPE html><title>one</title><p>before</p><p id=x>hello there</p><p>after</p>")
    many = tmp / "many.html"
    many.write_text("<!DOCTYPE html><title>many</title><ul id=list>"
                    + "".join(f"<li class=item>item number {i}</li>" for i in range(ITEMS)) + "</ul>")
    return one, many


SIBLINGS = (10, 100, 1000, 5000)


def write_lists(tmp):
    pages = {}
    for n in SIBLINGS:
        path = tmp / f"list{n}.html"
        path.write_text("<!DOCTYPE html><title>list</title><ul>"
                        + "".join(f"<li id=i{i}>item {i}</li>" for i in range(n)) + "</ul>")
        pages[n] = path
    return pages


# ---- the floor ----

class Floor:
    def __init__(self, port, url):
        self.dt = DevTools(port)
        self.session = self.dt.attach(self.dt.target_id(url))
        self.world = None
        self._groups = itertools.count()

    def _text(self, object_id):
        r = self.dt.command("Runtime.callFunctionOn", {"functionDeclaration": READ, "objectId": object_id,
                                                       "arguments": [{"value": "innerText"}]}, self.session)
        return r["result"]["value"]

    def _world(self):
        if self.world is None:
            frame = self.dt.command("Page.getFrameTree", {}, self.session)["frameTree"]["frame"]["id"]
            self.world = self.dt.command("Page.createIsolatedWorld", {"frameId": frame, "worldName": "floor"},
                                         self.session)["executionContextId"]
        return self.world

    def _hits(self, expression):
        c, s = self.dt.command, self.session
        group = f"floor-{next(self._groups)}"
        value = c("Runtime.evaluate", {"expression": expression, "contextId": self._world(), "returnByValue": False,
                                       "objectGroup": group, "silent": True}, s)["result"]
        objects = [value["objectId"]]
        if value.get("subtype") == "array":
            props = c("Runtime.getProperties", {"objectId": value["objectId"], "ownProperties": True}, s)["result"]
            objects = [p["value"]["objectId"] for p in props if p["name"].isdigit()]
        nodes = self.dt.pipeline([("DOM.describeNode", {"objectId": o}) for o in objects], s)
        answers = self.dt.pipeline([("DOM.resolveNode", {"backendNodeId": n["node"]["backendNodeId"]}) for n in nodes]
                                   + [("Runtime.releaseObjectGroup", {"objectGroup": group})], s)
        return [a["object"]["objectId"] for a in answers[:-1]]

    def find_text(self):
        return self._text(self._hits('document.querySelector("#x")')[0])

    def find_all_texts(self):
        return [self._text(o) for o in self._hits('Array.from(document.querySelectorAll("li.item"))')]

    def close(self):
        self.dt.close()


# ---- Playwright ----

class Playwright(PlaywrightBrowser):
    def __init__(self, one, many):
        super().__init__()
        self.one = self.open(one.as_uri())
        self.many = self.open(many.as_uri())

    def find_text(self):
        return self.one.locator("css=#x").text_content()

    def find_all_texts(self):
        return [loc.text_content() for loc in self.many.locator("css=li.item").all()]

    def all_text_contents(self):
        return self.many.locator("css=li.item").all_text_contents()


# ---- counting the library's commands on the wire ----

class CommandRelay:
    """Relays one WebSocket connection to the browser and records the
    commands the client sends, split into groups: a group ends when an
    answer from the browser passes the other way."""

    def __init__(self, port):
        self._upstream = port
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._groups = []
        self._answered = True
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self):
        with self._lock:
            self._groups, self._answered = [], True

    def groups(self):
        with self._lock:
            return [list(g) for g in self._groups]

    def _accept(self):
        while True:
            client, _ = self._listener.accept()
            server = socket.create_connection(("127.0.0.1", self._upstream))
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self._to_browser, args=(client, server), daemon=True).start()
            threading.Thread(target=self._to_client, args=(server, client), daemon=True).start()

    def _to_client(self, src, dst):
        try:
            while chunk := src.recv(65536):
                with self._lock:
                    if b'"id"' in chunk:  # an answer (events carry no id)
                        self._answered = True
                dst.sendall(chunk)
        except OSError:
            pass

    def _to_browser(self, src, dst):
        buf = b""

        def need(n):
            nonlocal buf
            while len(buf) < n:
                chunk = src.recv(65536)
                if not chunk:
                    raise ConnectionError
                dst.sendall(chunk)
                buf += chunk

        try:
            need(1)
            while b"\r\n\r\n" not in buf:  # the upgrade request
                need(len(buf) + 1)
            buf = buf.split(b"\r\n\r\n", 1)[1]
            while True:
                need(2)
                n = buf[1] & 0x7F
                at = 2
                if n == 126:
                    need(4)
                    n, at = struct.unpack("!H", buf[2:4])[0], 4
                elif n == 127:
                    need(10)
                    n, at = struct.unpack("!Q", buf[2:10])[0], 10
                masked = buf[1] & 0x80
                need(at + (4 if masked else 0) + n)
                key = buf[at:at + 4] if masked else b"\0\0\0\0"
                at += 4 if masked else 0
                payload = bytes(b ^ key[i % 4] for i, b in enumerate(buf[at:at + n]))
                if buf[0] & 0x0F == 0x1:
                    method = json.loads(payload).get("method")
                    with self._lock:
                        if self._answered:
                            self._groups.append([])
                            self._answered = False
                        self._groups[-1].append(method)
                buf = buf[at + n:]
        except (OSError, ConnectionError, ValueError):
            pass


def count_commands(port, url):
    relay = CommandRelay(port)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version") as r:
        ws = json.load(r)["webSocketDebuggerUrl"]
    path = ws.split(f":{port}", 1)[1]
    browser = tw.Browser.connect(f"ws://127.0.0.1:{relay.port}{path}")
    page = browser.new_page()
    page.goto(url)
    for _ in range(3):  # whatever the first lookups of a page set up
        page.find("css:#x").text()
    time.sleep(0.2)
    relay.reset()
    page.find("css:#x").text()
    time.sleep(0.2)
    groups = relay.groups()
    page.close()
    return groups


# ---- timing ----

def micros(call):
    t = time.perf_counter()
    call()
    return (time.perf_counter() - t) * 1e6


def line(name, samples, unit, scale):
    med = statistics.median(samples) / scale
    print(f"  {name:44} median {med:9.1f} {unit}   mean {statistics.fmean(samples) / scale:9.1f} {unit}")
    return med


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=15)
    args = ap.parse_args()

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-element-bench-"))
    one, many = write_pages(tmp)
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10)
    pw = None
    try:
        port = debugging_port(tmp)
        page_one = browser.new_page()
        page_one.goto(one.as_uri())
        page_many = browser.new_page()
        page_many.goto(many.as_uri())
        floor_one = Floor(port, page_one.url())
        floor_many = Floor(port, page_many.url())
        try:
            pw = Playwright(one, many)
        except Exception as e:  # noqa: BLE001 - the column is optional
            print(f"(Playwright skipped: {type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''})")

        def ours_one():
            return page_one.find("css:#x").text()

        def ours_many():
            return [e.text() for e in page_many.find_all("css:li.item")]

        assert ours_one() == floor_one.find_text() == "hello there"
        expected = [f"item number {i}" for i in range(ITEMS)]
        assert ours_many() == floor_many.find_all_texts() == expected
        if pw:
            assert pw.find_text() == "hello there"
            assert pw.find_all_texts() == pw.all_text_contents() == expected

        # (a) one find and one read
        peers = [("tarnwick find().text()", ours_one), ("raw DevTools floor (5 commands)", floor_one.find_text)]
        if pw:
            peers.append(("Playwright locator().text_content()", pw.find_text))
        for _ in range(100):
            for _, call in peers:
                call()
        samples = {name: [] for name, _ in peers}
        for _ in range(0, args.calls, 100):
            for name, call in peers:
                samples[name] += [micros(call) for _ in range(100)]
        print(f"find + text of one element, {args.calls} calls each:")
        meds = {name: line(name, s, "us", 1) for name, s in samples.items()}
        ours, floor = meds[peers[0][0]], meds[peers[1][0]]
        print(f"  tarnwick / floor {ours / floor:.2f}x (goal <= 1.3x)", end="")
        if pw:
            print(f"; Playwright / tarnwick {meds[peers[2][0]] / ours:.2f}x")
        else:
            print()

        groups = count_commands(port, one.as_uri())
        sent = [m for g in groups for m in g]
        print(f"  commands of one find+text on the wire: {len(sent)} in {len(groups)} waits: "
              + "; ".join(" + ".join(g) for g in groups))
        print("  (floor: 5 commands in 4 waits)")

        # (c) one find and one read in lists of growing size
        lists = write_lists(tmp)
        print(f"find + text of the middle item by id, by number of siblings, {args.calls // 4} calls each:")
        ratios = []
        for n, path in lists.items():
            ours_page = browser.new_page()
            ours_page.goto(path.as_uri())
            target = f"#i{n // 2}"
            sized = [(f"tarnwick, {n} siblings", lambda: ours_page.find("css:" + target).text())]
            if pw:
                pw_page = pw.open(path.as_uri())
                sized.append((f"Playwright, {n} siblings", lambda: pw_page.locator("css=" + target).text_content()))
            for _, call in sized:
                assert call() == f"item {n // 2}"
                for _ in range(20):
                    call()
            meds = {name: line(name, [micros(call) for _ in range(args.calls // 4)], "us", 1) for name, call in sized}
            ratios.append(meds[sized[0][0]])
            if pw:
                print(f"    tarnwick / Playwright {meds[sized[0][0]] / meds[sized[1][0]]:.2f}x (goal <= 2x)")
                pw_page.close()
            ours_page.close()
        print(f"  tarnwick at {SIBLINGS[-1]} / at {SIBLINGS[0]} siblings: {ratios[-1] / ratios[0]:.2f}x (goal <= 1.5x)")

        # (b) find_all of 1,000 items and the text of each
        peers = [("tarnwick find_all() + text() each", ours_many),
                 ("raw DevTools floor (3,003 commands)", floor_many.find_all_texts)]
        if pw:
            peers += [("Playwright [l.text_content() for l in all()]", pw.find_all_texts),
                      ("Playwright all_text_contents()", pw.all_text_contents)]
        for _ in range(2):
            for _, call in peers:
                call()
        samples = {name: [] for name, _ in peers}
        for _ in range(args.rounds):
            for name, call in peers:
                samples[name].append(micros(call))
        print(f"find_all of {ITEMS} items + text of each, {args.rounds} rounds each:")
        meds = {name: line(name, s, "ms", 1000) for name, s in samples.items()}
        ours, floor = meds[peers[0][0]], meds[peers[1][0]]
        print(f"  tarnwick / floor {ours / floor:.2f}x (goal <= 1.3x)", end="")
        if pw:
            print(f"; Playwright per-element loop / tarnwick {meds[peers[2][0]] / ours:.2f}x (goal >= 2x)"
                  f"; all_text_contents / tarnwick {meds[peers[3][0]] / ours:.2f}x")
        else:
            print()
        floor_one.close()
        floor_many.close()
    finally:
        if pw:
            pw.close()
        browser.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
