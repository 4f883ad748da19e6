"""Scrolls and uploads for two builds of the module side by side in one run:

- the seven scroll calls on a page whose script removed its root element
  (failures out of 7, and the first error);
- `scroll_to_location` from four tabs that reload themselves 40 ms after each
  load starts (then four whose documents also lose their root halfway), with
  every core of the machine kept busy by spinning shells (failures out of the
  calls, by error);
- uploads of a file through `click_to_upload`, `set_upload_files` (the page
  then opens its chooser) and `Element.input`, by a relative path with "..",
  an absolute one with "..", and the normalised absolute path: what the
  page's own FileReader reads of the file, or its error.

Each build runs in a process of its own (its own interpreter, so its own
tarnwick_native) with a browser of its own; the reloading scrolls are
interleaved in batches, the order of the builds alternating from batch to
batch, so a change in the machine's load falls on both alike.

  .venv/bin/python bench/scroll_upload_builds_bench.py --build old=/path/to/other/.venv/bin/python [--scrolls 400]
"""

import argparse
import collections
import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from _build_worker import builds, served, started  # noqa: E402

PAGES = {
    "rootless.html": "<!DOCTYPE html><title>r</title><div style='width:3000px; height:5000px'></div>"
                     "<script>document.documentElement.remove();</script>",
    "reload.html": "<!DOCTYPE html><title>R</title><p id=p>reloading</p><div style='height:3000px'></div>"
                   "<script>setTimeout(() => location.reload(), 40);</script>",
    # The same, each document losing its root halfway through its life.
    "rootless-reload.html": "<!DOCTYPE html><title>R</title><div style='height:3000px'></div><script>"
                            "setTimeout(() => location.reload(), 40); "
                            "setTimeout(() => document.documentElement.remove(), 20);</script>",
    "reader.html": "<!doctype html><input type=file id=files onchange=\"for (const f of this.files) { "
                   "const r = new FileReader(); r.onload = () => show('read ' + JSON.stringify(r.result)); "
                   "r.onerror = () => show(f.name + ' shown, ' + r.error.name); r.readAsText(f); }\">"
                   "<pre id=out></pre><script>function show(line) { "
                   "document.getElementById('out').textContent = line; }</script>",
}

# Each scroll call with its arguments.
SCROLLS = {"scroll_to_top": (), "scroll_to_bottom": (), "scroll_to_location": (0, 50), "scroll_up": (20,),
           "scroll_down": (20,), "scroll_left": (20,), "scroll_right": (20,)}

ROUTES = {
    "click_to_upload": lambda page, path: page.click_to_upload("css:#files", [path], timeout_ms=3000),
    "set_upload_files": lambda page, path: (page.set_upload_files([path]), page.find("css:#files").click()),
    "Element.input": lambda page, path: page.find("css:#files").input(path),
}


def error_text(e):
    return f"{getattr(e, 'kind', type(e).__name__)}: {str(e).splitlines()[0]}"


def serve_worker(base):
    """One build's side: a browser; one JSON request a line on stdin, one
    JSON answer a line on stdout."""
    import tarnwick_native as tw

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-scroll-builds-"))
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10,
                                script_timeout_secs=20, base_timeout_secs=20)
    reloading = {}  # page name: its four tabs
    try:
        print(json.dumps({"ready": True}), flush=True)
        for line in sys.stdin:
            ask = json.loads(line)
            if ask["op"] == "rootless":
                page = browser.new_page()
                page.goto(base + "/rootless.html")
                answer = []
                for name, arguments in SCROLLS.items():
                    try:
                        getattr(page, name)(*arguments)
                        answer.append(None)
                    except Exception as e:  # noqa: BLE001 - every failure is counted
                        answer.append(f"{name}: {error_text(e)}")
                page.close()
            elif ask["op"] == "reloading":
                for other in [name for name in reloading if name != ask["page"]]:
                    for tab in reloading.pop(other):
                        tab.close()
                tabs = reloading.setdefault(ask["page"], [])
                while len(tabs) < 4:
                    tabs.append(browser.new_page())
                    tabs[-1].goto(base + "/" + ask["page"])
                answer = []

                def scroll(page):
                    for _ in range(ask["n"]):
                        try:
                            page.scroll_to_location(0, 50)
                        except Exception as e:  # noqa: BLE001
                            answer.append(error_text(e))

                threads = [threading.Thread(target=scroll, args=(p,)) for p in tabs]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            else:  # upload
                os.chdir(ask["cwd"])
                page = browser.new_page()
                page.goto(base + "/reader.html")
                try:
                    ROUTES[ask["route"]](page, ask["path"])
                    answer = ""
                    deadline = time.monotonic() + 5
                    while not answer and time.monotonic() < deadline:
                        time.sleep(0.05)
                        answer = page.find("css:#out").text()
                    answer = answer or "nothing reached the page"
                except Exception as e:  # noqa: BLE001
                    answer = "raised " + error_text(e)
                page.close()
            print(json.dumps(answer), flush=True)
    finally:
        browser.close()
        shutil.rmtree(tmp, ignore_errors=True)


@contextlib.contextmanager
def busy_cores():
    """A spinning shell on every core while the block runs."""
    spinning = [subprocess.Popen(["bash", "-c", "while :; do :; done"]) for _ in range(os.cpu_count() or 1)]
    try:
        yield
    finally:
        for p in spinning:
            p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", metavar="BASE", help=argparse.SUPPRESS)
    ap.add_argument("--build", action="append", default=[], metavar="LABEL=PYTHON",
                    help="another build: a label and the interpreter that imports it")
    ap.add_argument("--scrolls", type=int, default=400, help="reloading scrolls per build (4 tabs, batches of 100)")
    args = ap.parse_args()
    if args.worker:
        serve_worker(args.worker)
        return

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-scroll-builds-"))
    for name, text in PAGES.items():
        (tmp / name).write_text(text)
    # jobs/ is the working directory, out/receipt.bin the file.
    (tmp / "jobs").mkdir()
    (tmp / "out").mkdir()
    (tmp / "out" / "receipt.bin").write_text("receipt 42")
    with served(tmp) as base, started(builds(args.build), pathlib.Path(__file__).resolve(), base) as workers:
        print("the seven scrolls on a page whose script removed its root:")
        for w in workers:
            failed = [f for f in w.ask(op="rootless") if f]
            print(f"  {w.label:12} {len(failed)} of 7 failed" + (f"; first: {failed[0]}" if failed else ""))

        batches = max(args.scrolls // 100, 1)
        for page in ["reload.html", "rootless-reload.html"]:
            print(f"scroll_to_location from four tabs of {page}, every core busy, {batches * 100} calls each:")
            for w in workers:
                w.ask(op="reloading", page=page, n=1)  # the tabs, opened before the cores are taken
            failures = {w.label: [] for w in workers}
            with busy_cores():
                for batch in range(batches):
                    for w in workers if batch % 2 == 0 else reversed(workers):
                        failures[w.label] += w.ask(op="reloading", page=page, n=25)
            for w in workers:
                print(f"  {w.label:12} {len(failures[w.label])} of {batches * 100} failed")
                for text, n in collections.Counter(failures[w.label]).most_common():
                    print(f"  {'':12} {n:4d} {text[:150]}")

        paths = {"relative with ..": "../out/receipt.bin", "absolute with ..": f"{tmp}/jobs/../out/receipt.bin",
                 "normalised absolute": f"{tmp}/out/receipt.bin"}
        print("uploads of out/receipt.bin from jobs/, what the page's FileReader gives:")
        for route in ROUTES:
            for kind, path in paths.items():
                results = [w.ask(op="upload", route=route, path=path, cwd=str(tmp / "jobs")) for w in workers]
                print(f"  {route:17} {kind:20} " + "  |  ".join(f"{w.label}: {r}" for w, r in zip(workers, results)))


if __name__ == "__main__":
    main()
