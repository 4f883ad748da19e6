"""Input in tabs behind the front one, and what the browser's processes cost
meanwhile, against one headless Chromium:

  (a) sequential: four tabs of one window from `Browser.new_page()` (the
      last one in front), five `find("css:#b").click()` in each, one after
      another from one thread; the median click of each tab, and five
      `input("hello")`, `press_key("Enter")` and `hover()` in each tab the
      same way;
  (b) four threads at once, each clicking five times in its own tab: each
      tab's median and the slowest single click;
  (c) the browser's CPU seconds (all its processes: utime + stime) over 5 s
      with the four tabs idle, and with each showing an animation, measured
      before any input and again after the clicks.

  .venv/bin/python bench/background_tabs_bench.py [--clicks 5] [--tabs 4]
"""

import argparse
import http.server
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import tarnwick_native as tw  # noqa: E402
from _processes import browser_processes  # noqa: E402

BUTTON = (b"<!doctype html><title>b</title><button id=b onclick=\"window.n = (window.n || 0) + 1\">b</button>"
          b"<p><input id=i>")
ANIMATED = (b"<!doctype html><title>a</title><style>@keyframes spin { to { transform: rotate(360deg) } }"
            b"#s { width: 200px; height: 200px; background: linear-gradient(red, blue); "
            b"animation: spin 1s linear infinite }</style><div id=s></div>"
            b"<button id=b onclick=\"window.n = (window.n || 0) + 1\">b</button>")
TICK = os.sysconf("SC_CLK_TCK")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):  # noqa: N802 - the server's name for it
        body = ANIMATED if self.path.startswith("/animated") else BUTTON
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def process_tree(root):
    children = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(pid))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def cpu_seconds(root):
    total = 0
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return total / TICK


def cpu_over(root, seconds=5.0):
    before = cpu_seconds(root)
    time.sleep(seconds)
    return cpu_seconds(root) - before


def timed(call):
    started = time.monotonic()
    call()
    return time.monotonic() - started


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--clicks", type=int, default=5)
    ap.add_argument("--tabs", type=int, default=4)
    args = ap.parse_args()

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{httpd.server_address[1]}"
    with tempfile.TemporaryDirectory() as tmp:
        browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=tmp, retry_times=0)
        (root, _), = browser_processes(tmp).items()
        tabs = [browser.new_page() for _ in range(args.tabs)]
        for i, p in enumerate(tabs):
            p.goto(f"{base}/b.html?{i}")
        time.sleep(2)  # past the start-up work
        print(f"browser CPU, {args.tabs} idle tabs, 5 s, before input: {cpu_over(root):.2f} s")

        front = len(tabs) - 1
        clicks = {i: [timed(lambda p=p: p.find("css:#b").click()) for _ in range(args.clicks)]
                  for i, p in enumerate(tabs)}
        for i, took in clicks.items():
            where = "front" if i == front else "behind"
            print(f"sequential click, tab {i} ({where}): median {statistics.median(took) * 1000:.0f} ms")
        actions = {
            'input("hello")': lambda p: p.find("css:#i").input("hello"),
            'press_key("Enter")': lambda p: p.find("css:#i").press_key("Enter"),
            "hover()": lambda p: p.find("css:#b").hover(),
        }
        for name, action in actions.items():
            for i, p in enumerate(tabs):
                took = [timed(lambda: action(p)) for _ in range(args.clicks)]
                print(f"sequential {name}, tab {i}: median {statistics.median(took) * 1000:.0f} ms")

        together = threading.Barrier(len(tabs))
        threaded = {}

        def click(i):
            element = tabs[i].find("css:#b")
            together.wait()
            threaded[i] = [timed(element.click) for _ in range(args.clicks)]

        threads = [threading.Thread(target=click, args=(i,)) for i in range(len(tabs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i, took in sorted(threaded.items()):
            print(f"four threads, tab {i}: median {statistics.median(took) * 1000:.0f} ms, "
                  f"worst {max(took) * 1000:.0f} ms")

        time.sleep(1)
        print(f"browser CPU, {args.tabs} idle tabs, 5 s, after input: {cpu_over(root):.2f} s")
        for i, p in enumerate(tabs):
            p.goto(f"{base}/animated.html?{i}")
        time.sleep(1)
        print(f"browser CPU, {args.tabs} animated tabs, 5 s: {cpu_over(root):.2f} s")
        for p in tabs:
            p.find("css:#b").click()
        time.sleep(1)
        print(f"browser CPU, {args.tabs} animated tabs, 5 s, after a click in each: {cpu_over(root):.2f} s")
        browser.close()
    httpd.shutdown()


if __name__ == "__main__":
    main()
