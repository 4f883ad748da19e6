"""Tabs that a click opens, by window.open or by a target=_blank link, whose
page shows an alert inline, at setTimeout 0 or 250 ms after its load (and a
plain page beside them): Page.click_for_new_page for two builds side by side,
and Playwright's expect_popup around the same clicks (--playwright). For each
call: how long it takes, how it ends, whether the new page knows its dialog
as the call returns, and how many tabs it leaves behind (a failed call leaves
the caller no page that could close its tab; the bench closes them after
counting).

Each build runs in a process of its own with a browser of its own; the pages
are served by a process of their own.

  .venv/bin/python bench/popup_dialog_bench.py --build old=/path/to/old/.venv/bin/python [--opens 3] [--playwright]
"""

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

STARTS = {
    "inline": "(f => f())",
    "timeout0": "(f => setTimeout(f, 0))",
    "after-load": "(f => onload = () => setTimeout(f, 250))",
}
NAMES = ["plain"] + list(STARTS)
OPENERS = {"window.open": "open", "link": "link"}
TIMEOUT_MS = 10000


def write_pages(directory):
    (directory / "plain.html").write_text("<title>plain</title><p>plain</p>")
    for name, start in STARTS.items():
        (directory / f"{name}.html").write_text(f"<title>{name}</title><p>before</p>"
                                               f"<script>{start}(() => alert('{name}'))</script><p>after</p>")
    controls = "".join(f"<p><button id=open-{n} onclick=\"window.open('/{n}.html')\">{n}</button> "
                       f"<a id=link-{n} target=_blank href=/{n}.html>{n}</a></p>" for n in NAMES)
    (directory / "opener.html").write_text(f"<title>opener</title>{controls}")


def one_click(home, selector):
    before = set(home.tab_ids())
    started_at = time.perf_counter()
    try:
        page = home.click_for_new_page(selector, timeout_ms=TIMEOUT_MS)
        outcome = "page"
    except RuntimeError as e:
        page, outcome = None, f"{e.kind}: {str(e).splitlines()[0][:80]}"
    took = (time.perf_counter() - started_at) * 1e3
    known = None
    if page is not None:
        known = page.has_alert()
        try:
            # A dialog that comes after the load is waited for here, untimed.
            message = page.handle_alert(True, timeout_ms=1000)
            outcome += f", answered {message!r}, title {page.title()!r}"
        except RuntimeError as e:
            outcome += f", then {e.kind}"
        page.close()
    left = [t for t in home.tab_ids() if t not in before]
    for t in left:
        home.close_tab(t)
    return {"ms": took, "outcome": outcome, "known": known, "left": len(left)}


def serve_worker():
    """One build's side: a browser and an opener tab; one JSON request a line
    on stdin, one JSON answer a line on stdout."""
    import tarnwick_native as tw

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-popup-dialog-"))
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), retry_times=0)
    try:
        home = None
        print(json.dumps({"ready": True}), flush=True)
        for line in sys.stdin:
            ask = json.loads(line)
            if home is None:
                home = browser.new_page()
                home.goto(ask["opener"])
            selector = f"css:#{OPENERS[ask['how']]}-{ask['name']}"
            print(json.dumps([one_click(home, selector) for _ in range(ask["n"])]), flush=True)
    finally:
        browser.close()
        shutil.rmtree(tmp, ignore_errors=True)


def summary(results):
    times = [r["ms"] for r in results]
    outcomes = sorted({r["outcome"] for r in results})
    known = sum(1 for r in results if r["known"])
    if all(r["known"] is None for r in results):
        known = "-"
    left = sum(r["left"] for r in results)
    return (f"median {statistics.median(times):7.0f} ms  max {max(times):7.0f} ms  dialog known at return "
            f"{known}/{len(results)}  tabs left {left}  {'; '.join(outcomes)}")


def playwright_side(base, opens):
    from _playwright import PlaywrightBrowser
    pw = PlaywrightBrowser()
    try:
        context = pw._browser.new_context()
        seen = []
        # Accepted at once and noted: left alone, Playwright dismisses them.
        context.on("dialog", lambda d: (seen.append(d.message), d.accept()))
        home = context.new_page()
        home.goto(f"{base}/opener.html")
        for how, prefix in OPENERS.items():
            for name in NAMES:
                results, loads = [], []
                for _ in range(opens):
                    before = len(context.pages)
                    seen.clear()
                    started_at = time.perf_counter()
                    with home.expect_popup(timeout=TIMEOUT_MS) as info:
                        home.click(f"#{prefix}-{name}")
                    popup = info.value
                    took = (time.perf_counter() - started_at) * 1e3
                    # The popup comes back at its creation; its load (which
                    # an inline dialog holds until the handler accepts it) is
                    # timed apart.
                    popup.wait_for_load_state("load", timeout=TIMEOUT_MS)
                    loads.append((time.perf_counter() - started_at) * 1e3)
                    if name != "plain":
                        popup.wait_for_event("dialog", timeout=TIMEOUT_MS) if not seen else None
                    dialog = bool(seen)
                    popup.close()
                    results.append({"ms": took, "outcome": f"page, dialog accepted by the handler {dialog}",
                                    "known": None, "left": len(context.pages) - before})
                print(f"  {how:11} {name:10} {'playwright':12} {summary(results)}; with its load: median "
                      f"{statistics.median(loads):.0f} ms", flush=True)
    finally:
        pw.close()


def main():
    ap = builds_parser()
    ap.add_argument("--opens", type=int, default=3)
    ap.add_argument("--playwright", action="store_true")
    args = ap.parse_args()
    if args.worker:
        serve_worker()
        return
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-popup-dialog-pages-"))
    write_pages(tmp)
    with served(tmp) as base, started(builds(args.build), pathlib.Path(__file__).resolve()) as workers:
        print(f"click_for_new_page(timeout_ms={TIMEOUT_MS}), {args.opens} each:")
        for how in OPENERS:
            for name in NAMES:
                for w in workers:
                    results = w.ask(opener=f"{base}/opener.html", how=how, name=name, n=args.opens)
                    print(f"  {how:11} {name:10} {w.label:12} {summary(results)}", flush=True)
        if args.playwright:
            playwright_side(base, args.opens)


if __name__ == "__main__":
    main()
