"""Navigation and network capture from Python, side by side with Playwright's
sync API, in one run against Debian's chromium (each side launches its own):

  (a) goto of a small local page (a file), median and mean;
  (b) capture of N fetches with their bodies: the page starts N fetch()es at
      once and the time runs until every packet is in Python's hands; for
      Playwright, its "response" events without bodies, and the same with
      response.body() read for each.

  PYTHONPATH=build/pypage /work/main/.venv/bin/python bench/navigation_bench.py [--gotos 200] [--fetches 300]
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
from _http_server import LocalServer, Reply  # noqa: E402
from _processes import debugging_port  # noqa: E402
from _playwright import PlaywrightBrowser  # noqa: E402

FETCH_PAGE = ("<title>fetches</title><script>"
              "async function go(n) { await Promise.all([...Array(n).keys()].map(i => "
              "fetch('/data?i=' + i).then(r => r.text()))); return true; }</script>")


def routes():
    html = [("Content-Type", "text/html")]
    return {
        "/small.html": lambda r: Reply(200, b"<!DOCTYPE html><title>small</title><p>a small local page</p>", html),
        "/fetch.html": lambda r: Reply(200, FETCH_PAGE.encode(), html),
        "/data": lambda r: Reply(200, ('{"i": %s, "pad": "%s"}' % (r.query.get("i"), "x" * 200)).encode(),
                                 [("Content-Type", "application/json")]),
    }


def timed(fn, n):
    samples = []
    for _ in range(n):
        t = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - t) * 1e3)
    return samples


def ours_capture(page, n, trigger):
    listener = page.listen()
    listener.start(targets=["/data"])
    t = time.perf_counter()
    trigger(f"go({n}); 0")
    packets = [listener.wait(timeout_ms=10000) for _ in range(n)]
    took = (time.perf_counter() - t) * 1e3
    listener.stop()
    assert all(p.response.body for p in packets) and len(packets) == n
    return took


def playwright_capture(page, n, bodies):
    seen = []

    def on_response(r):
        if "/data" in r.url:
            seen.append(r)

    page.on("response", on_response)
    t = time.perf_counter()
    page.evaluate(f"go({n}); 0")
    while len(seen) < n:
        page.wait_for_timeout(1)
    if bodies:
        assert all(r.body() for r in seen)
    took = (time.perf_counter() - t) * 1e3
    page.remove_listener("response", on_response)
    return took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gotos", type=int, default=200)
    ap.add_argument("--fetches", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    server = LocalServer(routes())
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-navigation-bench-"))
    # The small page is a file: no server thread of this process competes
    # with either client for the interpreter.
    (tmp / "small.html").write_bytes(routes()["/small.html"](None).body)
    small, fetch = (tmp / "small.html").as_uri(), server.url("/fetch.html")
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10)
    peer = PlaywrightBrowser()
    try:
        page = browser.new_page()
        # Playwright's page lives in a context of its own, kept in memory; a
        # tab of the default context writes its history into the profile.
        context_page = page.new_page(new_context=True)
        pw_page = peer.open(small)
        contenders = {"tarnwick, default context": page, "tarnwick, new context": context_page,
                      "Playwright (new context)": pw_page}
        for _ in range(20):  # warm-up of all
            for p in contenders.values():
                p.goto(small)
        # Interleaved in batches of 10, so a change in the machine's load
        # falls on all alike.
        samples = {name: [] for name in contenders}
        for _ in range(max(args.gotos // 10, 1)):
            for name, p in contenders.items():
                samples[name] += timed(lambda: p.goto(small), 10)
        print(f"goto of a small local page over {args.gotos}: " + "; ".join(
            f"{name} median {statistics.median(s):.1f} ms, mean {statistics.fmean(s):.1f} ms"
            for name, s in samples.items()))
        context_page.close()

        page.goto(fetch)
        pw_page.goto(fetch)
        # The library has no call that runs a script: the fetches start from a
        # raw DevTools session on the same tab, which answers at once.
        raw = DevTools(debugging_port(tmp))
        session = raw.attach(raw.target_id(fetch))
        trigger = lambda expression: raw.evaluate(session, expression)
        results = {"tarnwick, with bodies": [], "Playwright events, no bodies": [],
                   "Playwright events, body() read": []}
        for _ in range(args.rounds):
            results["tarnwick, with bodies"].append(ours_capture(page, args.fetches, trigger))
            for bodies, name in ((False, "Playwright events, no bodies"), (True, "Playwright events, body() read")):
                pw_page.goto(fetch)
                results[name].append(playwright_capture(pw_page, args.fetches, bodies))
        for name, samples in results.items():
            print(f"capture of {args.fetches} fetches, {name}: median {statistics.median(samples):.0f} ms"
                  f" over {args.rounds} rounds ({', '.join(f'{s:.0f}' for s in samples)})")
    finally:
        peer.close()
        browser.close()
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
