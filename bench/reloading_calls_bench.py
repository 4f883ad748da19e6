"""Element calls on a page that replaces its document every 40 ms, for two
builds of the module side by side in one run: the outcome of each call,
counted by error kind and the head of its message (ids and numbers made N).

The calls: `click` and `input` with a locator through the page's shortcuts;
`click`, `input` and a child `find` on elements held from an earlier
document of the tab; `Frame.find` in a same-site iframe that reloads itself
as often (so it is often loading); and `text`, a read, on a held element.

Each build runs in a process of its own (its own interpreter, so its own
tarnwick_native) with a browser and a local HTTP server of its own; both
run each batch at the same time, so a change in the machine's load falls on
both alike.

  .venv/bin/python bench/reloading_calls_bench.py --build old=/path/to/python [--batches 6] [--rounds 8]

Without --build, this interpreter's build is measured alone.
"""

import collections
import json
import pathlib
import re
import shutil
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from _build_worker import builds, builds_parser, started  # noqa: E402

RELOAD = "<script>if (!location.search.includes('still')) setTimeout(() => location.reload(), 40);</script>"
PAGES = {
    "/reload.html": "<title>R</title><button id=b>b</button><input id=i>"
                    "<div id=box><span class=c>one</span></div><div style='height:2000px'></div>" + RELOAD,
    "/host.html": "<title>H</title><iframe id=fr src='/inner.html'></iframe>",
    "/inner.html": "<title>I</title><p id=p>inner</p>" + RELOAD,
}
# Timeouts of the calls that take one, in ms.
SHORTCUT_MS, ELEMENT_MS = 1000, 500
CALLS = {
    "Page.click (locator)": lambda s: s.page.click("css:#b", timeout_ms=SHORTCUT_MS),
    "Page.input (locator)": lambda s: s.page.input("css:#i", "abc", timeout_ms=SHORTCUT_MS),
    "Element.click (held)": lambda s: s.held["b"].click(timeout_ms=ELEMENT_MS),
    "Element.input (held)": lambda s: s.held["i"].input("xy", timeout_ms=ELEMENT_MS),
    "Element.find (child of held)": lambda s: s.held["box"].find("css:.c"),
    "Frame.find (loading iframe)": lambda s: s.frame.find("css:#p"),
    "Element.text (read, held)": lambda s: s.held["box"].text(),
}


def head(message):
    text = re.sub(r"[0-9A-F]{16,}|\d+", "N", message.splitlines()[0] if message else "")
    return text[:150]


def serve_worker():
    import tarnwick_native as tw
    from _http_server import LocalServer, Reply

    def html(text):
        return lambda request: Reply(200, f"<!DOCTYPE html>{text}".encode(),
                                     [("Content-Type", "text/html; charset=utf-8")])

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-reloading-calls-"))
    server = LocalServer({path: html(text) for path, text in PAGES.items()})
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), base_timeout_secs=20,
                                script_timeout_secs=20, retry_times=0, retry_interval_millis=0)

    class Setup:
        pass

    s = Setup()
    try:
        host = browser.new_page()
        host.goto(server.url("/host.html"))
        s.frame = host.frame("css:#fr", timeout_ms=5000)
        s.page = browser.new_page()
        s.page.goto(server.url("/reload.html?still"))
        s.held = {k: s.page.find(f"css:#{k}") for k in ("b", "i", "box")}
        s.page.goto(server.url("/reload.html"))
        print(json.dumps({"ready": True}), flush=True)
        for line in sys.stdin:
            rounds = json.loads(line)["rounds"]
            seen = collections.Counter()
            for _ in range(rounds):
                for name, call in CALLS.items():
                    try:
                        call(s)
                        seen[f"{name}\tok\t"] += 1
                    except RuntimeError as e:
                        seen[f"{name}\t{getattr(e, 'kind', '?')}\t{head(str(e))}"] += 1
            print(json.dumps(seen), flush=True)
    finally:
        browser.close()
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = builds_parser()
    ap.add_argument("--batches", type=int, default=6)
    ap.add_argument("--rounds", type=int, default=8, help="rounds of every call per batch")
    args = ap.parse_args()
    if args.worker:
        serve_worker()
        return
    with started(builds(args.build), pathlib.Path(__file__).resolve()) as workers:
        totals = {w.label: collections.Counter() for w in workers}
        for _ in range(args.batches):
            for w in workers:
                w.send({"rounds": args.rounds})
            for w in workers:
                totals[w.label].update(w.receive())
    calls = args.batches * args.rounds
    print(f"{calls} calls of each kind per build ({calls * len(CALLS)} in all), page replaced every 40 ms")
    keys = sorted(set().union(*totals.values()))
    print("| call | kind | message head | " + " | ".join(w.label for w in workers) + " |")
    print("|---|---|---|" + "---|" * len(workers))
    for key in keys:
        name, kind, text = key.split("\t")
        print(f"| {name} | {kind} | {text} | " + " | ".join(str(totals[w.label][key]) for w in workers) + " |")


if __name__ == "__main__":
    main()
