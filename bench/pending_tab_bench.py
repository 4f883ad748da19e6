"""Reads and waits on a new tab whose document has not arrived when the call
returns (it waits at most 2 s for the commit), for Browser.new_page(url) and
Page.new_page(url):

  silent  a server that takes the connection and never answers;
  slow    a server that answers 5 s after the request.

For each: how long the opening takes, then title(), html(), find(),
ready_state(), wait_for("css:#p", 300) and click("css:#p", timeout_ms=500),
each timed, with what it gave or raised. Run it once under each build's
interpreter to compare them:

  /work/main/.venv/bin/python bench/pending_tab_bench.py [--trials 3]
"""

import argparse
import pathlib
import socket
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import tarnwick_native as tw  # noqa: E402
from _http_server import LocalServer, Reply  # noqa: E402

SLOW_S = 5.0


def slow(request):
    time.sleep(SLOW_S)
    return Reply(200, b"<title>slow</title><p id=p>p</p>", [("Content-Type", "text/html")])


def calls(page):
    return [
        ("title", page.title),
        ("html", page.html),
        ("find", lambda: page.find("css:#p")),
        ("ready_state", page.ready_state),
        ("wait_for 300", lambda: page.wait_for("css:#p", 300)),
        ("click 500", lambda: page.click("css:#p", timeout_ms=500)),
    ]


def timed(call):
    started = time.perf_counter()
    try:
        value = call()
        outcome = repr(value)[:40] if not hasattr(value, "text") else "an element"
    except RuntimeError as e:
        outcome = f"{getattr(e, 'kind', '?')}: {str(e)[:60]}"
    return time.perf_counter() - started, outcome


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trials", type=int, default=3)
    args = ap.parse_args()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    silent = f"http://127.0.0.1:{listener.getsockname()[1]}/never"
    server = LocalServer({"/slow.html": slow})
    browser = tw.Browser.launch(headless=True, no_sandbox=True, retry_times=0)
    home = browser.new_page()
    openers = {"Browser.new_page": browser.new_page, "Page.new_page": home.new_page}
    try:
        for server_name, url in [("silent", silent), ("slow", server.url("/slow.html"))]:
            for opener, open_page in openers.items():
                for trial in range(args.trials):
                    took, page = time.perf_counter(), None
                    page = open_page(url)
                    took = time.perf_counter() - took
                    print(f"{server_name:6} {opener:16} trial {trial}: open {took * 1000:7.0f} ms")
                    for name, call in calls(page):
                        t, outcome = timed(call)
                        print(f"    {name:13} {t * 1000:7.0f} ms  {outcome}")
                    page.close()
    finally:
        browser.close()
        server.close()
        listener.close()


if __name__ == "__main__":
    main()
