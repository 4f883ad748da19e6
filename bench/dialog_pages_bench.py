"""Opening and loading pages that show a JavaScript alert while they load, from
Python, with Playwright's sync API beside it (--playwright):

  (a) Browser.new_page(url) of a page that calls alert() inline, from
      setTimeout(..., 0), and 100 ms after its load event: how long the call
      takes, what it gives, whether the page knows the dialog, and the tab
      count after it (a failed call must leave no tab behind);
  (b) for comparison, Browser.new_page(url) of a page whose server sends its
      headers only after 1 s: how long the call takes and the page's url()
      when it returns;
  (c) Page.goto(url) of the inline page with a 5 s page-load timeout and 3
      retries 500 ms apart: how long it takes, how it ends and how many
      requests the server got.

For Playwright: new_page() then goto(url) (it dismisses dialogs nobody
listens for).

  /work/main/.venv/bin/python bench/dialog_pages_bench.py [--opens 3] [--playwright]
"""

import argparse
import pathlib
import shutil
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import tarnwick_native as tw  # noqa: E402
from _http_server import LocalServer, Reply  # noqa: E402

PAGES = {
    "inline": "<title>inline</title><p>before</p><script>alert('inline')</script><p>after</p>",
    "timeout0": "<title>timeout0</title><p>x</p><script>setTimeout(() => alert('timeout0'), 0)</script>",
    "after-load": "<title>after-load</title><p>x</p><script>"
                  "onload = () => setTimeout(() => alert('after-load'), 100)</script>",
}


def slow_headers(request):
    time.sleep(1.0)
    return Reply(200, b"<title>slow</title>", [("Content-Type", "text/html")])


def routes():
    html = [("Content-Type", "text/html")]
    out = {f"/{name}.html": (lambda body: lambda r: Reply(200, body.encode(), html))(body)
           for name, body in PAGES.items()}
    out["/slow.html"] = slow_headers
    return out


def ours_new_page(browser, server, opens):
    probe = browser.new_page()
    for name in PAGES:
        for i in range(opens):
            before = probe.tabs_count()
            t = time.perf_counter()
            try:
                page = browser.new_page(server.url(f"/{name}.html?{i}"))
                outcome = "page"
            except RuntimeError as e:
                page, outcome = None, f"error: {str(e).splitlines()[0][:90]}"
            took = time.perf_counter() - t
            seen = None
            if page is not None:
                at_once = page.has_alert()
                try:
                    message = page.handle_alert(True, timeout_ms=2000)
                    seen = f"has_alert {at_once}, handle_alert -> {message!r}, title {page.title()!r}"
                except RuntimeError as e:
                    seen = f"has_alert {at_once}, then: {str(e).splitlines()[0][:90]}"
            print(f"  new_page {name:10} {took * 1e3:8.0f} ms  {outcome}; {seen}; tabs {before} -> "
                  f"{probe.tabs_count()}", flush=True)
            if page is not None:
                page.close()
    probe.close()


def ours_slow_server(browser, server):
    t = time.perf_counter()
    page = browser.new_page(server.url("/slow.html"))
    took = time.perf_counter() - t
    print(f"  new_page slow headers (1 s) {took * 1e3:.0f} ms, url() at return {page.url()!r}", flush=True)
    page.close()


def ours_goto(browser, server):
    page = browser.new_page()
    before = len(server.seen("/inline.html"))
    t = time.perf_counter()
    try:
        page.goto(server.url("/inline.html"))
        outcome = "loaded"
    except RuntimeError as e:
        outcome = f"error: {str(e).splitlines()[0][:120]}"
    took = time.perf_counter() - t
    print(f"  goto inline (5 s load timeout, 3 retries): {took * 1e3:.0f} ms, {outcome}; requests "
          f"{len(server.seen('/inline.html')) - before}; has_alert {page.has_alert()}", flush=True)
    page.close()


def playwright(server, opens):
    from _playwright import PlaywrightBrowser
    pw = PlaywrightBrowser()
    try:
        for name in PAGES:
            for i in range(opens):
                t = time.perf_counter()
                page = pw.open(server.url(f"/{name}.html?pw{i}"))
                print(f"  playwright new_page+goto {name:10} {(time.perf_counter() - t) * 1e3:8.0f} ms", flush=True)
                page.close()
    finally:
        pw.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--opens", type=int, default=3)
    ap.add_argument("--playwright", action="store_true")
    args = ap.parse_args()
    server = LocalServer(routes())
    tmp = tempfile.mkdtemp()
    try:
        browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=tmp, page_load_timeout_secs=5,
                                    retry_times=3, retry_interval_millis=500)
        try:
            print("tarnwick:")
            ours_new_page(browser, server, args.opens)
            ours_slow_server(browser, server)
            ours_goto(browser, server)
        finally:
            browser.close()
        if args.playwright:
            print("playwright:")
            playwright(server, args.opens)
    finally:
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
