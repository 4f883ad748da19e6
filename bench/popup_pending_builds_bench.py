"""Tabs that a click opens whose document is slow to come, for several builds
side by side (and Playwright's expect_popup where it has the call):

  silent   window.open(url) / a target=_blank link to a server that takes
           the connection and never answers;
  slow     the same to a server that answers 5 s after the request;
  two      one button running window.open('/p1.html'); window.open('/p2.html'),
           both pages showing an alert inline;
  written  window.open('') whose document the opener writes;
  js       window.open('javascript:void(0)').

For each Page.click_for_new_page(timeout_ms=3000): its time and how it ends,
then on the page it returned url(), title(), html(), find("css:#p"),
wait_for("css:#p", 300) and click("css:#p", timeout_ms=500), each timed, and
the tabs left once the page is closed. Then Browser.new_page on
"about:blank#frag" and "javascript:void(0)": of --tabs such tabs, how many
answer zoom_factor(), active_element() and find("css:body") right after the
call and 5 s later.

Each build runs in a process of its own with a browser of its own, every
call answering on a line of its own; a call still unanswered after
--call-limit seconds is noted as such and the build's process (with its
browser) is replaced. The opener pages are served by a process of their own,
the silent and slow servers by threads of this process, which imports no
build.

  python bench/popup_pending_builds_bench.py --build after=/path/a/python --build before=/path/b/python \
      [--trials 3] [--playwright] [--parts clicks,new_pages]
"""

import argparse
import json
import os
import pathlib
import queue
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from _build_worker import served  # noqa: E402
from _http_server import LocalServer, RawServer, Reply  # noqa: E402

TIMEOUT_MS = 3000
SLOW_S = 5.0


class Silent(RawServer):
    def serve(self, conn):
        while conn.recv(65536):
            pass


def slow(request):
    time.sleep(SLOW_S)
    return Reply(200, b"<title>slow</title><p id=p>p</p>", [("Content-Type", "text/html")])


def write_pages(directory, silent, slow_url):
    alert = "<title>{0}</title><p id=p>{0}</p><script>alert('{0}')</script>"
    (directory / "p1.html").write_text(alert.format("p1"))
    (directory / "p2.html").write_text(alert.format("p2"))
    written = ("const w = window.open(''); w.document.write('<title>W</title><p id=p>w</p>'); "
               "w.document.close()")
    controls = [
        f"<button id=open-silent onclick=\"window.open('{silent}')\">s</button>",
        f"<a id=link-silent target=_blank href='{silent}'>s</a>",
        f"<button id=open-slow onclick=\"window.open('{slow_url}')\">s</button>",
        f"<a id=link-slow target=_blank href='{slow_url}'>s</a>",
        "<button id=open-two onclick=\"window.open('/p1.html'); window.open('/p2.html')\">2</button>",
        f"<button id=open-written onclick=\"{written}\">w</button>",
        "<button id=open-js onclick=\"window.open('javascript:void(0)')\">j</button>",
    ]
    (directory / "opener.html").write_text("<title>opener</title>" + "<br>".join(controls))


CASES = [
    ("window.open silent", "open-silent", True),
    ("link silent", "link-silent", True),
    ("window.open slow", "open-slow", True),
    ("link slow", "link-slow", True),
    ("two, alert inline", "open-two", True),
    ("written by opener", "open-written", False),
    ("javascript:void(0)", "open-js", False),
]


# ---- a build's side -------------------------------------------------------

def say(**fields):
    print(json.dumps(fields), flush=True)


def timed(call):
    started = time.perf_counter()
    try:
        value = call()
        if hasattr(value, "text") and not isinstance(value, str):
            out = "an element"
        elif isinstance(value, str) and len(value) > 50:
            out = f"{len(value)} chars {value[:36]!r}"
        else:
            out = repr(value)[:50]
    except RuntimeError as e:
        out = f"{getattr(e, 'kind', '?')}: {str(e).splitlines()[0][:70]}"
    return (time.perf_counter() - started) * 1e3, out


def click_trial(home, selector, reads):
    before = set(home.tab_ids())
    holder = []

    def click():
        holder.append(home.click_for_new_page(selector, timeout_ms=TIMEOUT_MS))
        return holder[-1]

    ms, out = timed(click)
    say(call="click_for_new_page", ms=ms, out="page" if holder else out)
    page = holder[0] if holder else None
    if page is not None:
        calls = [("url", page.url), ("title", page.title)]
        if reads:
            calls += [("html", page.html), ("find #p", lambda: page.find("css:#p")),
                      ("wait_for 300", lambda: page.wait_for("css:#p", 300)),
                      ("click 500", lambda: page.click("css:#p", timeout_ms=500))]
        for name, call in calls:
            ms, out = timed(call)
            say(call=name, ms=ms, out=out)
        ms, out = timed(page.close)
        say(call="close", ms=ms, out=out)
    left = [t for t in home.tab_ids() if t not in before]
    say(call="tabs left", ms=0, out=str(len(left)))
    for t in left:
        home.close_tab(t)


def new_pages_trial(browser, url, n):
    def answers(page):
        got = []
        for name, call in [("zoom_factor", page.zoom_factor), ("active_element", page.active_element),
                           ("find body", lambda: page.find("css:body"))]:
            try:
                call()
                got.append(name)
            except RuntimeError as e:
                got.append(f"!{getattr(e, 'kind', '?')}")
        return got

    pages, at_once = [], []
    for _ in range(n):
        p = browser.new_page(url)
        at_once.append(answers(p))
        pages.append(p)
    time.sleep(5)
    later = [answers(p) for p in pages]
    for p in pages:
        p.close()
    say(call="new_pages", ms=0, out=json.dumps({"at_once": at_once, "later": later}))


def serve_worker():
    import tarnwick_native as tw

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-popup-pending-"))
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), retry_times=0)
    try:
        home = None
        say(ready=True)
        for line in sys.stdin:
            ask = json.loads(line)
            if ask["op"] == "click":
                if home is None:
                    home = browser.new_page()
                    home.goto(ask["opener"])
                click_trial(home, ask["selector"], ask["reads"])
            else:
                new_pages_trial(browser, ask["url"], ask["n"])
            say(done=True)
    finally:
        browser.close()
        shutil.rmtree(tmp, ignore_errors=True)


# ---- the driving side -----------------------------------------------------

class Worker:
    def __init__(self, label, python):
        self.label, self.python = label, python
        self._start()

    def _start(self):
        self._p = subprocess.Popen([self.python, str(pathlib.Path(__file__).resolve()), "--worker"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                   start_new_session=True)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, args=(self._p, self._lines), daemon=True).start()
        assert self._lines.get(timeout=60)["ready"]

    @staticmethod
    def _read(p, lines):
        for line in p.stdout:
            lines.put(json.loads(line))
        lines.put(None)

    def ask(self, request, call_limit):
        """The answers of one request: [(call, ms, outcome)]; a call
        unanswered within call_limit s ends the list and restarts the build."""
        self._p.stdin.write(json.dumps(request) + "\n")
        self._p.stdin.flush()
        got = []
        while True:
            try:
                line = self._lines.get(timeout=call_limit)
            except queue.Empty:
                got.append(("(next call)", call_limit * 1e3, f"no answer within {call_limit:.0f} s"))
                self.kill()
                self._start()
                return got
            if line is None or line.get("done"):
                return got
            got.append((line["call"], line["ms"], line["out"]))

    def kill(self):
        try:
            os.killpg(self._p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self._p.wait()

    def close(self):
        self._p.stdin.close()
        try:
            self._p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.kill()


def span(values):
    values = sorted(values)
    if len(values) == 1:
        return f"{values[0]:.0f}"
    return f"{values[0]:.0f}-{values[-1]:.0f} (med {statistics.median(values):.0f})"


def report_calls(label, trials):
    """trials: [[(call, ms, out)]] -> one line per call name."""
    order, by = [], {}
    for t in trials:
        for call, ms, out in t:
            if call not in by:
                order.append(call)
                by[call] = ([], [])
            by[call][0].append(ms)
            by[call][1].append(out)
    for call in order:
        ms, outs = by[call]
        kinds = sorted(set(outs), key=outs.index)
        print(f"    {label:8} {call:18} {span(ms):>22} ms  {' | '.join(kinds)}", flush=True)


def playwright_side(base, trials):
    """Each click in a context of its own, closed after it: a popup that
    comes after its expect_popup gave up cannot answer a later one."""
    from _playwright import PlaywrightBrowser
    pw = PlaywrightBrowser()
    try:
        for case, selector, _ in CASES:
            times, outs = [], []
            for _ in range(trials):
                context = pw._browser.new_context()
                home = context.new_page()
                home.goto(f"{base}/opener.html")
                started = time.perf_counter()
                try:
                    with home.expect_popup(timeout=TIMEOUT_MS) as info:
                        home.click(f"#{selector}")
                    popup = info.value
                    outs.append(f"page {popup.url[:40]}")
                except Exception as e:  # Playwright's TimeoutError
                    outs.append(f"{type(e).__name__}")
                times.append((time.perf_counter() - started) * 1e3)
                context.close()
            kinds = sorted(set(outs), key=outs.index)
            print(f"  {case:20} playwright expect_popup {span(times):>22} ms  {' | '.join(kinds)}", flush=True)
    finally:
        pw.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--build", action="append", default=[], metavar="LABEL=PYTHON")
    ap.add_argument("--trials", type=int, default=3)
    ap.add_argument("--tabs", type=int, default=20)
    ap.add_argument("--call-limit", type=float, default=12.0)
    ap.add_argument("--playwright", action="store_true")
    ap.add_argument("--parts", default="clicks,new_pages")
    ap.add_argument("--cases", default="", help="comma-separated selectors of the cases to run (default all)")
    args = ap.parse_args()
    if args.worker:
        serve_worker()
        return
    labelled = [tuple(b.split("=", 1)) for b in args.build] or [("this build", sys.executable)]
    silent = Silent()
    slow_server = LocalServer({"/slow.html": slow})
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-popup-pending-pages-"))
    write_pages(tmp, silent.url("/never"), slow_server.url("/slow.html"))
    workers = []
    try:
        with served(tmp) as base:
            workers = [Worker(label, python) for label, python in labelled]
            parts = args.parts.split(",")
            print(f"click_for_new_page(timeout_ms={TIMEOUT_MS}), {args.trials} each: min-max (median)")
            chosen = [c for c in CASES if not args.cases or c[1] in args.cases.split(",")]
            for case, selector, reads in chosen if "clicks" in parts else []:
                print(f"  {case}", flush=True)
                for w in workers:
                    results = [w.ask({"op": "click", "opener": f"{base}/opener.html", "selector": f"css:#{selector}",
                                      "reads": reads}, args.call_limit) for _ in range(args.trials)]
                    report_calls(w.label, results)
            if args.playwright:
                playwright_side(base, args.trials)
            if "new_pages" in parts:
                print(f"Browser.new_page: of {args.tabs} tabs, how many answer each call at once / 5 s later")
                for url in ["about:blank#frag", "javascript:void(0)"]:
                    for w in workers:
                        got = w.ask({"op": "new_pages", "url": url, "n": args.tabs}, 60 + args.tabs * 5)
                        if not got or got[-1][0] != "new_pages":
                            print(f"  {url:20} {w.label:8} {got}")
                            continue
                        result = json.loads(got[-1][2])
                        cells = []
                        for name in ["zoom_factor", "active_element", "find body"]:
                            now = sum(name in a for a in result["at_once"])
                            later = sum(name in a for a in result["later"])
                            cells.append(f"{name} {now}/{later}")
                        errors = sorted({x for a in result["at_once"] + result["later"] for x in a if x[0] == "!"})
                        print(f"  {url:20} {w.label:8} {'  '.join(cells)}  of {args.tabs}  {' '.join(errors)}",
                              flush=True)
    finally:
        for w in workers:
            w.close()
        slow_server.close()
        silent.close()


if __name__ == "__main__":
    main()
