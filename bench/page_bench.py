"""Browser mode from Python against one headless Chromium, in one run:

  (a) Page.title() calls per second (one evaluation of "document.title"
      each), interleaved in blocks with the same Runtime.evaluate sent by a
      minimal raw DevTools client written on the standard library (one
      blocking socket, hand-made WebSocket frames) on its own session of the
      same tab: the floor that Python code can reach without the library;
  (b) goto of a small local page per second.

The same evaluation through the core's run_js from C++, and the floor of a
C++ raw client, come from bench/page_bench.cpp.

  PYTHONPATH=build/pypage python3 bench/page_bench.py [--calls 2000] [--gotos 200]
"""

import argparse
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import tarnwick_native as tw  # noqa: E402
from _devtools import DevTools  # noqa: E402
from _processes import debugging_port  # noqa: E402


def summary(samples):
    mean = statistics.fmean(samples)
    return statistics.median(samples), mean, 1e6 / mean


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=2000)
    ap.add_argument("--gotos", type=int, default=200)
    args = ap.parse_args()

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-page-bench-"))
    small = tmp / "small.html"
    small.write_text("<!DOCTYPE html><title>small</title><p>a small local page</p>")
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10)
    try:
        page = browser.new_page()
        page.goto(str(small))
        raw = DevTools(debugging_port(tmp))
        session = raw.attach(raw.target_id(page.url()))
        params = {"expression": "document.title", "returnByValue": True}

        def ours():
            t = time.perf_counter()
            page.title()
            return (time.perf_counter() - t) * 1e6

        def floor():
            t = time.perf_counter()
            raw.command("Runtime.evaluate", params, session)
            return (time.perf_counter() - t) * 1e6

        for _ in range(200):  # warm both paths up
            ours()
            floor()
        mine, base = [], []
        for _ in range(0, args.calls, 100):
            mine += [ours() for _ in range(100)]
            base += [floor() for _ in range(100)]
        print(f"Page.title() from Python over {len(mine)} calls:")
        for name, samples in (("tarnwick", mine), ("raw Python WebSocket (floor)", base)):
            med, mean, rate = summary(samples)
            print(f"  {name:30} median {med:8.1f} us  mean {mean:8.1f} us  ({rate:.0f} calls/s)")
        print(f"  ratio (mean) {statistics.fmean(mine) / statistics.fmean(base):.3f}x")
        raw.close()

        for _ in range(10):
            page.goto(str(small))
        start = time.perf_counter()
        for _ in range(args.gotos):
            page.goto(str(small))
        per = (time.perf_counter() - start) / args.gotos
        print(f"goto of a small local page: {per * 1e3:.1f} ms each ({1 / per:.1f} per second) over {args.gotos}")
    finally:
        browser.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
