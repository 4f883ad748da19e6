"""Lookups inside nested iframes from Python against one headless Chromium,
in one run. The page holds an iframe (#outer: border 7px, padding 5px)
whose document holds another (#inner: border 4px, padding 3px); the element
sought, #b, is in the inner one. Pages come from a local HTTP server on
127.0.0.1 in a thread of this process, so all three documents share one
renderer.

  (a) `frame.find("css:#b")` on a held inner frame, interleaved in blocks
      with the floor: a minimal raw DevTools client on the standard library
      (tests/python/_devtools.py) replaying the same commands on its own
      session of the same tab. Those are: the Runtime.evaluate of the query
      in the client's isolated lookup world of the inner frame (made once
      per document with Page.createIsolatedWorld); DOM.describeNode of the
      hit for its backend node id; DOM.resolveNode of that id into the
      page's world, sent together with the Runtime.releaseObjectGroup of the
      lookup's objects: 4 commands in 3 waits. The commands the library
      sends are counted on the wire through a small WebSocket relay
      (bench/element_bench.py) and compared with that list.
  (b) the frame offset of a top-document element has no Python API: it is
      measured from C++ by bench/frames_offset_bench.cpp (one
      Runtime.callFunctionOn beside the same command from a raw client).
  (c) Playwright's sync
      `page.frame_locator("#outer").frame_locator("#inner").locator("#b").text_content()`
      beside `page.frame("xpath://iframe[@id='inner']").find("css:#b").text()`
      (entering each time) and `frame.find("css:#b").text()` on a held
      frame. Playwright runs Debian's chromium (`executable_path`) in a
      browser of its own; it is skipped with a note when it cannot start.

  .venv/bin/python bench/frames_bench.py [--calls 2000]
"""

import argparse
import itertools
import json
import pathlib
import shutil
import statistics
import sys
import tempfile
import time
import urllib.request

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))
sys.path.insert(0, str(HERE))

import tarnwick_native as tw  # noqa: E402
from _devtools import DevTools  # noqa: E402
from _http_server import LocalServer, Reply  # noqa: E402
from _processes import debugging_port  # noqa: E402
from element_bench import CommandRelay, micros  # noqa: E402
from _playwright import PlaywrightBrowser


def html(text):
    return lambda request: Reply(200, f"<!doctype html>{text}".encode(), [("Content-Type", "text/html; charset=utf-8")])


ROUTES = {
    "/top.html": html("<title>top</title><p id=a>top</p>"
                      "<iframe id=outer style='border: 7px solid; padding: 5px' src='/outer.html'></iframe>"),
    "/outer.html": html("<title>outer</title><p id=o>outer</p>"
                        "<iframe id=inner style='border: 4px solid; padding: 3px' src='/inner.html'></iframe>"),
    "/inner.html": html("<title>inner</title><p>before</p><p id=b>bee</p><p>after</p>"),
}

FLOOR_COMMANDS = ["Runtime.evaluate", "DOM.describeNode", "DOM.resolveNode", "Runtime.releaseObjectGroup"]


# ---- the floor ----

class Floor:
    """The library's commands for one Frame.find, sent as the library sends
    them."""

    def __init__(self, port, url):
        self.dt = DevTools(port)
        self.session = self.dt.attach(self.dt.target_id(url))
        frames = []

        def walk(node):
            frames.append(node["frame"]["id"])
            for child in node.get("childFrames", []):
                walk(child)

        walk(self.dt.command("Page.getFrameTree", {}, self.session)["frameTree"])
        self.world = self.dt.command("Page.createIsolatedWorld", {"frameId": frames[-1], "worldName": "floor"},
                                     self.session)["executionContextId"]
        self._groups = itertools.count()

    def find(self):
        c, s = self.dt.command, self.session
        group = f"floor-{next(self._groups)}"
        hit = c("Runtime.evaluate", {"expression": 'document.querySelector("#b")', "contextId": self.world,
                                     "returnByValue": False, "objectGroup": group, "silent": True}, s)["result"]
        node = c("DOM.describeNode", {"objectId": hit["objectId"]}, s)["node"]
        self.dt.pipeline([("DOM.resolveNode", {"backendNodeId": node["backendNodeId"]}),
                          ("Runtime.releaseObjectGroup", {"objectGroup": group})], s)
        return node

    def close(self):
        self.dt.close()


# ---- Playwright ----

class Playwright(PlaywrightBrowser):
    def __init__(self, url):
        super().__init__()
        self.page = self.open(url)

    def find_text(self):
        return self.page.frame_locator("#outer").frame_locator("#inner").locator("#b").text_content()


# ---- counting the library's commands on the wire ----

def count_commands(port, url):
    """The command groups of one held-frame find, seen on a second
    connection that goes through the relay."""
    relay = CommandRelay(port)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version") as r:
        ws = json.load(r)["webSocketDebuggerUrl"]
    path = ws.split(f":{port}", 1)[1]
    browser = tw.Browser.connect(f"ws://127.0.0.1:{relay.port}{path}")
    page = browser.new_page()
    page.goto(url)
    frame = page.frame("xpath://iframe[@id='inner']")
    for _ in range(3):
        frame.find("css:#b")
    time.sleep(0.2)
    relay.reset()
    frame.find("css:#b")
    time.sleep(0.2)
    groups = relay.groups()
    page.close()
    return groups


# ---- timing ----

def measure(peers, calls):
    """Warms every peer up, then runs them in alternating blocks of 100 so
    that drift hits all alike; prints and returns the medians."""
    for _ in range(100):
        for _, call in peers:
            call()
    samples = {name: [] for name, _ in peers}
    for _ in range(0, calls, 100):
        for name, call in peers:
            samples[name] += [micros(call) for _ in range(100)]
    meds = {}
    for name, s in samples.items():
        meds[name] = statistics.median(s)
        print(f"  {name:58} median {meds[name]:8.1f} us   mean {statistics.fmean(s):8.1f} us")
    return meds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=2000)
    args = ap.parse_args()

    server = LocalServer(ROUTES)
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-frames-bench-"))
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10)
    pw = None
    try:
        port = debugging_port(tmp)
        url = server.url("/top.html")
        page = browser.new_page()
        page.goto(url)
        held = page.frame("xpath://iframe[@id='inner']")
        floor = Floor(port, page.url())
        try:
            pw = Playwright(url)
        except Exception as e:  # noqa: BLE001 - the column is optional
            print(f"(Playwright skipped: {type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''})")

        def find_held():
            return held.find("css:#b")

        def enter_find_text():
            return page.frame("xpath://iframe[@id='inner']").find("css:#b").text()

        def held_find_text():
            return held.find("css:#b").text()

        assert find_held().attr("id") == "b" and floor.find()["localName"] == "p"
        assert enter_find_text() == held_find_text() == "bee"
        if pw:
            assert pw.find_text() == "bee"

        # (a) Frame.find against the floor
        print(f"(a) Frame.find of an element in the inner frame, {args.calls} calls each:")
        meds = measure([("tarnwick held frame.find('css:#b')", find_held),
                        (f"raw DevTools floor ({len(FLOOR_COMMANDS)} commands)", floor.find)], args.calls)
        ours, base = meds.values()
        print(f"  tarnwick / floor {ours / base:.2f}x (goal <= 1.3x)")
        groups = count_commands(port, url)
        sent = [m for g in groups for m in g]
        print(f"  commands of one Frame.find on the wire: {len(sent)} in {len(groups)} waits: "
              + "; ".join(" + ".join(g) for g in groups))
        print("  the floor's: " + "; ".join(FLOOR_COMMANDS)
              + ("" if sent == FLOOR_COMMANDS else "   ** they differ: the floor needs updating **"))

        # (b)
        print("(b) the offset of a top-document element: no Python API; run bench_frames_offset_bench"
              " (bench/frames_offset_bench.cpp).")

        # (c) beside Playwright
        print(f"(c) the text of #b in the inner frame, {args.calls} calls each:")
        peers = [("tarnwick page.frame(xpath).find('css:#b').text()", enter_find_text),
                 ("tarnwick held frame.find('css:#b').text()", held_find_text)]
        if pw:
            peers.append(("Playwright frame_locator x2 .locator('#b').text_content()", pw.find_text))
        meds = measure(peers, args.calls)
        if pw:
            theirs = meds[peers[2][0]]
            print(f"  Playwright / tarnwick entering {theirs / meds[peers[0][0]]:.2f}x; "
                  f"Playwright / tarnwick held frame {theirs / meds[peers[1][0]]:.2f}x")
        floor.close()
        page.close()
    finally:
        if pw:
            pw.close()
        browser.close()
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
