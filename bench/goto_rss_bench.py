"""Resident memory of the Python process across many navigations of one tab
to a small page served on 127.0.0.1 (by a separate process, so that its own
memory is not counted): after a warm-up, the growth at every mark and per
goto. A store that keeps something per navigation shows as steady growth.

  PYTHONPATH=build/pypage python3 bench/goto_rss_bench.py [--gotos 3000] [--warmup 300] [--mark 500] [--unique]

--unique gives every goto its own address (a query string), so nothing keyed
by address is reused.
"""

import argparse
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import tarnwick_native as tw


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise LookupError("no VmRSS in /proc/self/status")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gotos", type=int, default=3000)
    ap.add_argument("--warmup", type=int, default=300)
    ap.add_argument("--mark", type=int, default=500)
    ap.add_argument("--unique", action="store_true")
    args = ap.parse_args()

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-rss-bench-"))
    (tmp / "small.html").write_text("<!DOCTYPE html><title>small</title><p>a small page</p>")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "-d", str(tmp)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    browser = None
    try:
        url = f"http://127.0.0.1:{port}/small.html"
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.05)
        browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10)
        page = browser.new_page()
        n = 0

        def target():
            nonlocal n
            n += 1
            return f"{url}?n={n}" if args.unique else url

        for _ in range(args.warmup):
            page.goto(target())
        base = rss_kb()
        started = time.perf_counter()
        print(f"after {args.warmup} warm-up gotos: RSS {base} KB")
        for i in range(1, args.gotos + 1):
            page.goto(target())
            if i % args.mark == 0:
                print(f"  {i:6d} gotos: +{rss_kb() - base} KB")
        grown = rss_kb() - base
        took = time.perf_counter() - started
        print(f"growth {grown} KB over {args.gotos} gotos: {grown * 1024 / args.gotos:.0f} B per goto "
              f"({took / args.gotos * 1e3:.1f} ms per goto)")
    finally:
        if browser is not None:
            browser.close()
        server.kill()
        server.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
