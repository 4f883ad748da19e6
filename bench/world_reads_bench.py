"""What the library's reads cost against one headless Chromium, in one run:
for each read, the DevTools commands one warm call sends (read off the wire
through the WebSocket relay of actions_bench.py) and its median time, beside
the same answer taken on the page's own world by a minimal raw DevTools
client (tests/python/_devtools.py) on its own session of the same tab: the
floor a read would cost if it trusted the page's scripts.

The library runs its scripts in an isolated world of its own, where a page
cannot replace what they call; the floor shows what that costs, if anything.

  .venv/bin/python bench/world_reads_bench.py [--calls 200]
"""

import argparse
import pathlib
import statistics
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import tarnwick_native as tw  # noqa: E402
from _devtools import DevTools  # noqa: E402
from _processes import debugging_port  # noqa: E402
from actions_bench import connect_through_relay  # noqa: E402

PAGE = ("<!DOCTYPE html><title>reads</title><p id=p>para</p><input id=f>"
        "<button id=b style='margin:20px; width:120px; height:30px'>press</button>"
        "<div id=host></div><script>document.getElementById('host').attachShadow({mode: 'open'}).innerHTML ="
        " '<ul><li><span>one</span></li><li><span>two</span></li></ul>';</script>"
        + "<div>filler</div>" * 200)


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        body = PAGE.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def median_ms(call, calls):
    times = []
    for _ in range(calls):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return statistics.median(times) * 1000


def commands_of(relay, call):
    for _ in range(3):
        call()
    time.sleep(0.2)
    relay.reset()
    call()
    time.sleep(0.2)
    return [message["method"] for _, message in relay.sent()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=200)
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/reads.html"
    tmp = tempfile.mkdtemp()
    launched = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=tmp, base_timeout_secs=10,
                                 script_timeout_secs=10, retry_times=0)
    port = debugging_port(pathlib.Path(tmp))
    browser, relay = connect_through_relay(port)
    page = browser.new_page()
    page.goto(url)
    root = page.find("css:#host").shadow_root()
    button, field = page.find("css:#b"), page.find("css:#f")

    raw = DevTools(port)
    session = raw.attach(raw.target_id(url))

    def page_world(expression):
        return lambda: raw.command("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session)

    host = raw.command("Runtime.evaluate", {"expression": "document.getElementById('host').shadowRoot"},
                       session)["result"]["objectId"]

    def on_root(body):
        return lambda: raw.command("Runtime.callFunctionOn", {"objectId": host, "functionDeclaration": body,
                                                              "returnByValue": True}, session)

    # read: (ours, the same answer on the page's world)
    reads = {
        "html()": (page.html, page_world("document.documentElement.outerHTML")),
        "title()": (page.title, page_world("document.title")),
        "find + text()": (lambda: page.find("css:#p").text(), page_world("document.getElementById('p').innerText")),
        "shadow root html()": (root.html, on_root("function() { return this.innerHTML; }")),
        "shadow root XPath find + text()": (
            lambda: root.find("xpath://li[2]/span").text(),
            on_root("function() { return this.querySelectorAll('li')[1].querySelector('span').innerText; }")),
        "active_element()": (page.active_element, page_world("document.activeElement.id")),
        "Element.click()": (button.click, None),
        'Element.input("hello")': (lambda: field.input("hello"), None),
    }
    print(f"{'read':34} {'commands':>8} {'ours ms':>9}   {'page world (1 command) ms':>26}")
    for name, (ours, floor) in reads.items():
        sent = commands_of(relay, ours)
        ours_ms = median_ms(ours, args.calls if floor else max(args.calls // 10, 5))
        floor_ms = f"{median_ms(floor, args.calls):26.2f}" if floor else f"{'-':>26}"
        print(f"{name:34} {len(sent):8d} {ours_ms:9.2f}   {floor_ms}")
        print(f"    {' '.join(sent)}")
    raw.close()
    browser.close()
    launched.close()


if __name__ == "__main__":
    main()
