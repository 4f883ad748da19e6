"""Single lookups below an element of a 10,000-node page against one
headless Chromium: `find` of one element by CSS and by XPath, and `find_all`
by XPath, each median of many calls, beside Playwright's
`locator(...).locator(...).element_handle()` when it is installed.

The XPath matches one element deep in the page, so the browser walks the
element's whole subtree; the CSS form finds the same element.

  .venv/bin/python bench/lookup_below_bench.py [--calls 50] [--rounds 10]
"""

import argparse
import pathlib
import statistics
import tempfile
import time

import tarnwick_native as tw

NODES = 10_000
CSS = "css:#n7777"
XPATH = "xpath:.//li[@id='n7777']"


def write_page(tmp):
    path = tmp / "big.html"
    items = "".join(f"<li id=n{i}>item {i}</li>" for i in range(NODES))
    path.write_text(f"<!DOCTYPE html><title>big</title><div id=root><ul>{items}</ul></div>")
    return path


def median_ms(call, calls):
    samples = []
    for _ in range(calls):
        t = time.perf_counter()
        call()
        samples.append(time.perf_counter() - t)
    return statistics.median(samples) * 1e3


def rounds_ms(calls_by_name, calls, rounds):
    """The median over rounds of each call's median in a round."""
    for call in calls_by_name.values():
        call()
    medians = {name: [] for name in calls_by_name}
    for _ in range(rounds):
        for name, call in calls_by_name.items():
            medians[name].append(median_ms(call, calls))
    return {name: statistics.median(m) for name, m in medians.items()}


def playwright_line(path, calls, rounds):
    try:
        from _playwright import PlaywrightBrowser
        pw = PlaywrightBrowser()
    except Exception as e:  # not installed or cannot start
        print(f"  Playwright skipped: {e}")
        return
    try:
        root = pw.open(path.as_uri()).locator("css=#root")
        for name, sel in [("css", "css=#n7777"), ("xpath", "xpath=.//li[@id='n7777']")]:
            ms = rounds_ms({name: lambda: root.locator(sel).element_handle()}, calls, rounds)[name]
            print(f"  Playwright {name:25} {ms:7.2f} ms")
    finally:
        pw.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=10)
    args = ap.parse_args()
    tmp = pathlib.Path(tempfile.mkdtemp())
    path = write_page(tmp)
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10)
    try:
        page = browser.new_page()
        page.goto(path.as_uri())
        root = page.find("css:#root")
        assert root.find(CSS).attr("id") == root.find(XPATH).attr("id") == "n7777"
        measured = rounds_ms({f"find {CSS}": lambda: root.find(CSS), f"find {XPATH}": lambda: root.find(XPATH),
                              f"find_all {XPATH}": lambda: root.find_all(XPATH)}, args.calls, args.rounds)
        print(f"lookups below an element of a {NODES:,}-node page, {args.rounds} rounds of {args.calls}:")
        for name, ms in measured.items():
            print(f"  {name:36} {ms:7.2f} ms")
    finally:
        browser.close()
    playwright_line(path, args.calls, args.rounds)


if __name__ == "__main__":
    main()
