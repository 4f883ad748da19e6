"""A goto of a small local page, for two builds of the module side by side in
one run: the DevTools commands one goto sends (read off the wire through the
WebSocket relay of actions_bench.py) and the time of a goto, median and p90.

Each build runs in a process of its own (its own interpreter, so its own
tarnwick_native) with a browser of its own; the gotos are interleaved in
batches of 10, the order of the builds alternating from batch to batch, so a
change in the machine's load falls on both alike. The page is served both as
a file and over HTTP by a server in a process of its own.

  .venv/bin/python bench/goto_builds_bench.py --build old=/path/to/other/.venv/bin/python [--gotos 200]

Without --build, this interpreter's build is measured alone.
"""

import collections
import json
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from _build_worker import builds, builds_parser, served, started  # noqa: E402

SMALL = b"<!DOCTYPE html><title>small</title><p>a small local page</p>"
COUNTED = 20  # gotos whose commands are read off the wire, per page and build


def serve_worker():
    """One build's side: a browser, a tab driven directly (timed) and a tab
    of a second connection through the relay (counted); one JSON request a
    line on stdin, one JSON answer a line on stdout."""
    import tarnwick_native as tw
    from _processes import debugging_port
    from actions_bench import connect_through_relay

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-goto-builds-"))
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10)
    try:
        page = browser.new_page()
        relayed, relay = connect_through_relay(debugging_port(tmp))
        counted = relayed.new_page()
        print(json.dumps({"ready": True}), flush=True)
        for line in sys.stdin:
            ask = json.loads(line)
            if ask["op"] == "time":
                times = []
                for _ in range(ask["n"]):
                    started = time.perf_counter()
                    page.goto(ask["url"])
                    times.append((time.perf_counter() - started) * 1e3)
                answer = times
            else:
                answer = []
                for _ in range(ask["n"]):
                    relay.reset()
                    counted.goto(ask["url"])
                    time.sleep(0.05)  # the relay records a command just after passing it on
                    answer.append([message["method"] for _, message in relay.sent()])
            print(json.dumps(answer), flush=True)
    finally:
        browser.close()
        shutil.rmtree(tmp, ignore_errors=True)


def p90(samples):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]


def main():
    ap = builds_parser()
    ap.add_argument("--gotos", type=int, default=200)
    args = ap.parse_args()
    if args.worker:
        serve_worker()
        return

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-goto-builds-page-"))
    (tmp / "small.html").write_bytes(SMALL)
    with served(tmp) as base, started(builds(args.build), pathlib.Path(__file__).resolve()) as workers:
        pages = {"file": (tmp / "small.html").as_uri(), "http": f"{base}/small.html"}
        for kind, url in pages.items():
            for w in workers:
                w.ask(op="time", url=url, n=20)  # warm-up
            print(f"goto of a small page ({kind}), {args.gotos} each, interleaved in batches of 10:")
            samples = {w.label: [] for w in workers}
            for batch in range(max(args.gotos // 10, 1)):
                for w in workers if batch % 2 == 0 else reversed(workers):
                    samples[w.label] += w.ask(op="time", url=url, n=10)
            for w in workers:
                seen = collections.Counter(" ".join(c) for c in w.ask(op="count", url=url, n=COUNTED))
                s = samples[w.label]
                print(f"  {w.label:12} median {statistics.median(s):6.2f} ms  p90 {p90(s):6.2f} ms")
                for commands, n in seen.most_common():
                    print(f"  {'':12} {n:2d} of {COUNTED} gotos sent {len(commands.split())}: {commands}")


if __name__ == "__main__":
    main()
