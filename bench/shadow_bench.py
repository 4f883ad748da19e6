"""One lookup in a shadow root from Python against one headless Chromium, in
one run: `root.find("css:#target")` in an open root of 200 elements,
interleaved in blocks with

  - the floor: a minimal raw DevTools client on the standard library
    (tests/python/_devtools.py) on its own session of the same tab, holding
    the root's backend node id and replaying the library's commands
    (DOM.resolveNode of the root into the client's isolated lookup world of
    the main frame, made once per document; Runtime.callFunctionOn of
    querySelector on it there; DOM.describeNode of the hit; DOM.resolveNode
    of its backend node id into the page's world together with the
    Runtime.releaseObjectGroup of the lookup's objects: 5 commands in 4
    waits);
  - Playwright's sync `page.query_selector("css=#target")` (its CSS pierces
    open roots), in a browser of its own on Debian's chromium.

The commands of one library lookup are counted on the wire through
element_bench's relay. Then `root.find("css:#target").text()` beside
Playwright's `page.locator("css=#target").text_content()` (one in-page call),
reported as a ratio only.

  .venv/bin/python bench/shadow_bench.py [--calls 2000]
"""

import argparse
import itertools
import json
import pathlib
import shutil
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import tarnwick_native as tw  # noqa: E402
from _devtools import DevTools  # noqa: E402
from _processes import debugging_port  # noqa: E402
from element_bench import CommandRelay, line, micros  # noqa: E402
from _playwright import PlaywrightBrowser

ELEMENTS = 200


def write_page(tmp):
    content = "".join(f"<div class=item>item {i}</div>" for i in range(ELEMENTS - 1)) + "<p id=target>found me</p>"
    page = tmp / "shadow.html"
    page.write_text("<!DOCTYPE html><title>shadow</title><div id=host></div><script>"
                    f"document.getElementById('host').attachShadow({{mode: 'open'}}).innerHTML = {content!r};"
                    "</script>")
    return page


# ---- the floor ----

QUERY = "function(selector) { return this.querySelector(selector); }"

class Floor:
    """Finds the root once (as the library does when the handle is made),
    then each lookup replays the library's per-call commands."""

    def __init__(self, port, url):
        self.dt = DevTools(port)
        self.session = self.dt.attach(self.dt.target_id(url))
        c, s = self.dt.command, self.session
        doc = c("DOM.getDocument", {"depth": 0}, s)["root"]["nodeId"]
        host = c("DOM.querySelector", {"nodeId": doc, "selector": "#host"}, s)["nodeId"]
        self.root = c("DOM.describeNode", {"nodeId": host, "pierce": True}, s)["node"]["shadowRoots"][0]["backendNodeId"]
        frame = c("Page.getFrameTree", {}, s)["frameTree"]["frame"]["id"]
        self.world = c("Page.createIsolatedWorld", {"frameId": frame, "worldName": "floor"}, s)["executionContextId"]
        self._groups = itertools.count()

    def find(self):
        c, s = self.dt.command, self.session
        group = f"floor-{next(self._groups)}"
        root = c("DOM.resolveNode", {"backendNodeId": self.root, "executionContextId": self.world,
                                     "objectGroup": group}, s)["object"]["objectId"]
        hit = c("Runtime.callFunctionOn", {"functionDeclaration": QUERY, "objectId": root, "returnByValue": False,
                                           "silent": True, "arguments": [{"value": "#target"}]}, s)["result"]
        node = c("DOM.describeNode", {"objectId": hit["objectId"]}, s)["node"]
        self.dt.pipeline([("DOM.resolveNode", {"backendNodeId": node["backendNodeId"]}),
                          ("Runtime.releaseObjectGroup", {"objectGroup": group})], s)
        return node["backendNodeId"]

    def close(self):
        self.dt.close()


# ---- Playwright ----

class Playwright(PlaywrightBrowser):
    def __init__(self, page_file):
        super().__init__()
        self.page = self.open(page_file.as_uri())

    def find(self):
        return self.page.query_selector("css=#target")

    def text(self):
        return self.page.locator("css=#target").text_content()


def count_commands(port, url):
    relay = CommandRelay(port)
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version") as r:
        ws = json.load(r)["webSocketDebuggerUrl"]
    path = ws.split(f":{port}", 1)[1]
    browser = tw.Browser.connect(f"ws://127.0.0.1:{relay.port}{path}")
    page = browser.new_page()
    page.goto(url)
    root = page.find("css:#host").shadow_root()
    for _ in range(3):  # whatever the first lookups set up
        root.find("css:#target")
    time.sleep(0.2)
    relay.reset()
    root.find("css:#target")
    time.sleep(0.2)
    groups = relay.groups()
    page.close()
    return groups


def run(peers, calls):
    for _ in range(100):
        for _, call in peers:
            call()
    samples = {name: [] for name, _ in peers}
    for _ in range(0, calls, 100):
        for name, call in peers:
            samples[name] += [micros(call) for _ in range(100)]
    return {name: line(name, s, "us", 1) for name, s in samples.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=2000)
    args = ap.parse_args()

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-shadow-bench-"))
    page_file = write_page(tmp)
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10)
    pw = None
    try:
        port = debugging_port(tmp)
        page = browser.new_page()
        page.goto(page_file.as_uri())
        root = page.find("css:#host").shadow_root()
        floor = Floor(port, page.url())
        try:
            pw = Playwright(page_file)
        except Exception as e:  # noqa: BLE001 - the column is optional
            print(f"(Playwright skipped: {type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''})")

        def ours():
            return root.find("css:#target")

        def ours_text():
            return root.find("css:#target").text()

        assert ours().attr("id") == "target" and ours_text() == "found me"
        if pw:
            assert pw.find().get_attribute("id") == "target" and pw.text() == "found me"

        peers = [("tarnwick root.find()", ours), ("raw DevTools floor (5 commands)", floor.find)]
        if pw:
            peers.append(("Playwright query_selector()", pw.find))
        print(f"find in an open root of {ELEMENTS} elements, {args.calls} calls each:")
        meds = run(peers, args.calls)
        mine, low = meds[peers[0][0]], meds[peers[1][0]]
        print(f"  tarnwick / floor {mine / low:.2f}x (goal <= 1.3x)", end="")
        print(f"; Playwright / tarnwick {meds[peers[2][0]] / mine:.2f}x (goal >= 2x)" if pw else "")

        groups = count_commands(port, page_file.as_uri())
        sent = [m for g in groups for m in g]
        print(f"  commands of one root.find on the wire: {len(sent)} in {len(groups)} waits: "
              + "; ".join(" + ".join(g) for g in groups))

        if pw:
            print(f"find + text, {args.calls} calls each:")
            meds = run([("tarnwick root.find().text()", ours_text),
                        ("Playwright locator().text_content()", pw.text)], args.calls)
            a, b = meds.values()
            print(f"  tarnwick find+text / Playwright text_content {a / b:.2f}x")
        floor.close()
    finally:
        if pw:
            pw.close()
        browser.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
