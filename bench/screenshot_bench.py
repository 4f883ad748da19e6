"""Screenshots from Python against one headless Chromium, in one run:

  (a) Page.screenshot() of a 1280x720 viewport per second, beside
      Playwright's page.screenshot() (viewport 1280x720, same chromium) and
      the floor: a minimal raw DevTools client sending Page.captureScreenshot
      on its own session of the same tab;
  (b) full-page shots of a 10,000 px page, beside Playwright's
      full_page=True and the raw Page.getLayoutMetrics plus a clipped
      capture.

  PYTHONPATH=build/py python3 bench/screenshot_bench.py [--shots 60] [--full 10]
"""

import argparse
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import tarnwick_native as tw  # noqa: E402
from _devtools import DevTools  # noqa: E402
from _processes import debugging_port  # noqa: E402

TEXT = "".join(f"<p>line {i}: the quick brown fox jumps over the lazy dog</p>" for i in range(40))
TALL = "<div style='height:10000px;background:linear-gradient(#fff,#58a)'>" + TEXT + "</div>"


def measure(calls, count):
    """Mean milliseconds per call of each named call, run in turns (one of
    each per round, the order rotating) so that a slower phase of the machine
    or of the browser weighs on every contender alike."""
    for call in calls.values():
        call()
    samples = {name: [] for name in calls}
    names = list(calls)
    for round_ in range(count):
        # Each round starts with another contender: the first capture after
        # a pause pays for waking the compositor.
        for name in names[round_ % len(names):] + names[:round_ % len(names)]:
            t = time.perf_counter()
            calls[name]()
            samples[name].append(time.perf_counter() - t)
    return [(name, statistics.fmean(s) * 1e3, 1 / statistics.fmean(s)) for name, s in samples.items()]


def report(title, rows):
    print(title)
    floor = rows[-1][1]
    for name, ms, rate in rows:
        print(f"  {name:36} {ms:8.1f} ms  {rate:6.1f} shots/s  ({ms / floor:.3f}x the floor)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shots", type=int, default=60)
    ap.add_argument("--full", type=int, default=10)
    args = ap.parse_args()

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-shot-bench-"))
    text_page = tmp / "text.html"
    text_page.write_text("<!DOCTYPE html><title>text</title>" + TEXT)
    tall_page = tmp / "tall.html"
    tall_page.write_text("<!DOCTYPE html><title>tall</title><body style='margin:0'>" + TALL)
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10,
                                args=["--window-size=1280,720"])
    peer = None
    try:
        page = browser.new_page()
        page.goto(str(text_page))
        raw = DevTools(debugging_port(tmp))
        session = raw.attach(raw.target_id(page.url()))

        def viewport():
            return raw.command("Runtime.evaluate", {"expression": "[innerWidth, innerHeight]", "returnByValue": True},
                               session)["result"]["value"]

        # The window's frame takes part of its height: grow the window until
        # the page itself sees 1280x720.
        window = raw.command("Browser.getWindowForTarget", {"targetId": raw.target_id(page.url())})["windowId"]
        width, height = viewport()
        raw.command("Browser.setWindowBounds", {"windowId": window, "bounds": {
            "width": 1280 + 1280 - width, "height": 720 + 720 - height}})
        size = viewport()
        assert size == [1280, 720], f"viewport {size}"

        try:
            from _playwright import PlaywrightBrowser
            peer = PlaywrightBrowser()
        except Exception as e:  # the peer is optional
            print(f"(no Playwright peer: {e})")

        calls = {"tarnwick page.screenshot()": page.screenshot}
        if peer is not None:
            peer_page = peer.open(text_page.as_uri())
            peer_page.set_viewport_size({"width": 1280, "height": 720})
            calls["Playwright page.screenshot()"] = peer_page.screenshot
        calls["raw Page.captureScreenshot (floor)"] = lambda: raw.command("Page.captureScreenshot",
                                                                          {"format": "png"}, session)
        report(f"viewport shots (1280x720, text page), {args.shots} each:", measure(calls, args.shots))

        page.goto(str(tall_page))

        def raw_full():
            metrics = raw.command("Page.getLayoutMetrics", {}, session)["cssContentSize"]
            clip = {"x": 0, "y": 0, "width": metrics["width"], "height": metrics["height"], "scale": 1}
            raw.command("Page.captureScreenshot", {"format": "png", "clip": clip, "captureBeyondViewport": True},
                        session)

        calls = {"tarnwick screenshot(full_page=True)": lambda: page.screenshot(True)}
        if peer is not None:
            peer_page.goto(tall_page.as_uri())
            calls["Playwright full_page=True"] = lambda: peer_page.screenshot(full_page=True)
        calls["raw metrics + capture (floor)"] = raw_full
        report(f"full-page shots (10,000 px page), {args.full} each:", measure(calls, args.full))
        raw.close()
    finally:
        if peer is not None:
            peer.close()
        browser.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
