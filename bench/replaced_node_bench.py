"""Clicks and typing on pages that replace the target with an equal copy while
the call runs, for two builds of the module side by side in one run, and
Playwright on the same pages: each call's outcome, counted as done (it
returned and the page counted exactly one click, or holds exactly the typed
text), done but wrong (it returned and the page counted none or two), or by
error kind and the head of its message.

The pages:
  - "replaced once": the button and the input are replaced by equal copies
    (the input's value kept) once, at a moment 40-240 ms after the load, as
    a re-render does;
  - "rewritten": the page writes its own markup over itself with
    document.open/write every 300 ms, the first time 0-285 ms after the load;
    the counts live in session storage.
Each call starts right after the load of a fresh address of its own.

The calls: `Page.click` and `Page.input` with a locator; `Element.click` and
`Element.input` on the element found just before. Playwright's peers:
`locator.click()` and `locator.fill()`, then `ElementHandle.click()` and
`ElementHandle.fill()` on a handle queried just before.

Each side runs in a process of its own with its own browser; all run each
batch at the same time, so a change in the machine's load falls on all alike.

  .venv/bin/python bench/replaced_node_bench.py --build old=/path/to/python \\
      [--playwright /path/to/python-with-playwright] [--batches 2]

Without --build, this interpreter's build is measured alone.
"""

import argparse
import collections
import json
import pathlib
import re
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from _build_worker import BuildWorker, builds, builds_parser, served, started  # noqa: E402

CONTROLS = ("<button id=b style='margin:40px; width:120px; height:30px' onclick='count()'>b</button>"
            "<input id=i oninput='keep(this.value)'>")
STORE = ("function get(name) { return sessionStorage.getItem(location.search + name) || ''; } "
         "function put(name, value) { sessionStorage.setItem(location.search + name, value); } "
         "function count() { put('clicks', +get('clicks') + 1); } "
         "function keep(value) { put('typed', value); } ")
PAGES = {
    "replaced once": "<!DOCTYPE html><title>once</title>" + CONTROLS + "<script>" + STORE + """
function replace() {
  for (const id of ['b', 'i']) {
    const old = document.getElementById(id), copy = old.cloneNode(true);
    copy.value = old.value;
    old.replaceWith(copy);
  }
}
addEventListener('load', () => setTimeout(replace, +new URLSearchParams(location.search).get('at')));
</script>""",
    "rewritten": "<!DOCTYPE html><title>rewritten</title>" + CONTROLS + "<script>" + STORE + """
if (!window.markup) {
  window.markup = '<!DOCTYPE html>' + document.documentElement.outerHTML;
  const rewrite = () => { document.open(); document.write(window.markup); document.close(); };
  const first = +new URLSearchParams(location.search).get('at');
  addEventListener('load', () => setTimeout(() => { rewrite(); setInterval(rewrite, 300); }, first));
}
document.getElementById('i').value = get('typed');
</script>""",
}
FILES = {"replaced once": "once.html", "rewritten": "rewritten.html"}
# Moments (ms after the load) of the replacement, and of the first rewrite.
MOMENTS = {"replaced once": [40 + 200 * k // 9 for k in range(10)],
           "rewritten": [15 * k for k in range(20)]}
CALLS = ("Page.click", "Page.input", "Element.click", "Element.input")
PAGE_MS, ELEMENT_MS = 2000, 1500
TEXT = "abc"
READ = "[sessionStorage.getItem(location.search + 'clicks') || '0', sessionStorage.getItem(location.search + 'typed') || '']"


def head(message):
    text = re.sub(r"[0-9A-F]{16,}|\d+", "N", message.splitlines()[0] if message else "")
    return text[:110]


def verdict(call, clicks, typed):
    want = ("1", "") if call.endswith("click") else ("0", TEXT)
    return "done" if (clicks, typed) == want else f"returned, page shows clicks={clicks} typed={typed!r}"


class Ours:
    def __init__(self):
        import tarnwick_native as tw
        self.tmp = tempfile.mkdtemp(prefix="tarnwick-replaced-node-")
        self.browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=self.tmp, base_timeout_secs=20,
                                         script_timeout_secs=20, retry_times=0, retry_interval_millis=0)
        self.page = self.browser.new_page()

    def goto(self, url):
        self.page.goto(url)

    def call(self, name):
        p = self.page
        if name == "Page.click":
            p.click("css:#b", timeout_ms=PAGE_MS)
        elif name == "Page.input":
            p.input("css:#i", TEXT, timeout_ms=PAGE_MS)
        elif name == "Element.click":
            p.find("css:#b").click(timeout_ms=ELEMENT_MS)
        else:
            p.find("css:#i").input(TEXT, timeout_ms=ELEMENT_MS)

    def failure(self, e):
        return f"{getattr(e, 'kind', '?')}: {head(str(e))}"

    def close(self):
        self.browser.close()


class Peer:
    def __init__(self):
        from _playwright import PlaywrightBrowser
        self.pw = PlaywrightBrowser()
        self.page = self.pw._browser.new_page()

    def goto(self, url):
        self.page.goto(url)

    def call(self, name):
        p = self.page
        if name == "Page.click":
            p.locator("#b").click(timeout=PAGE_MS)
        elif name == "Page.input":
            p.locator("#i").fill(TEXT, timeout=PAGE_MS)
        elif name == "Element.click":
            p.query_selector("#b").click(timeout=ELEMENT_MS)
        else:
            p.query_selector("#i").fill(TEXT, timeout=ELEMENT_MS)

    def failure(self, e):
        return f"{type(e).__name__}: {head(str(e))}"

    def close(self):
        self.pw.close()


def serve_worker(peer):
    side = Peer() if peer else Ours()
    print(json.dumps({"ready": True}), flush=True)
    try:
        for line in sys.stdin:
            request = json.loads(line)
            base, batch = request["base"], request["batch"]
            seen = collections.Counter()
            for page, moments in MOMENTS.items():
                for call in CALLS:
                    for at in moments:
                        query = f"?at={at}&page={FILES[page]}&call={call}&batch={batch}"
                        side.goto(f"{base}/{FILES[page]}{query}")
                        try:
                            side.call(call)
                            outcome = None
                        except Exception as e:  # noqa: BLE001 - every failure is counted
                            outcome = side.failure(e)
                        # The tab's session storage under the call's query,
                        # read from a still page of the same origin.
                        side.goto(f"{base}/still.html{query}")
                        clicks, typed = read_counts(side)
                        if outcome is None:
                            outcome = verdict(call, clicks, typed)
                        elif (clicks, typed) not in {("0", ""), ("1", ""), ("0", TEXT)}:
                            outcome += f" (page shows clicks={clicks} typed={typed!r})"
                        seen[f"{page}\t{call}\t{outcome}"] += 1
            print(json.dumps(seen), flush=True)
    finally:
        side.close()


def read_counts(side):
    if isinstance(side, Peer):
        return tuple(side.page.evaluate(READ))
    # The still page shows them in its title.
    clicks, typed = side.page.title().split("|", 1)
    return clicks, typed


STILL = ("<!DOCTYPE html><title></title><script>document.title = (sessionStorage.getItem(location.search + 'clicks') "
         "|| '0') + '|' + (sessionStorage.getItem(location.search + 'typed') || '');</script>")


def main():
    ap = builds_parser()
    ap.add_argument("--playwright", metavar="PYTHON", help="an interpreter that imports playwright")
    ap.add_argument("--peer", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--batches", type=int, default=2)
    args = ap.parse_args()
    if args.worker:
        serve_worker(args.peer)
        return
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-replaced-node-pages-"))
    for page, text in PAGES.items():
        (tmp / FILES[page]).write_text(text)
    (tmp / "still.html").write_text(STILL)
    script = pathlib.Path(__file__).resolve()
    with served(tmp) as base, started(builds(args.build), script) as workers:
        peer = BuildWorker("Playwright", args.playwright, script, "--peer") if args.playwright else None
        sides = workers + ([peer] if peer else [])
        try:
            totals = {w.label: collections.Counter() for w in sides}
            for batch in range(args.batches):
                for w in sides:
                    w.send({"base": base, "batch": batch})
                for w in sides:
                    totals[w.label].update(w.receive())
        finally:
            if peer:
                peer.close()
    labels = [w.label for w in sides]
    print(f"per build, each call {args.batches} x {len(MOMENTS['replaced once'])} times on the page replaced once "
          f"and {args.batches} x {len(MOMENTS['rewritten'])} times on the rewritten page")
    print("| page | call | outcome | " + " | ".join(labels) + " |")
    print("|---|---|---|" + "---|" * len(labels))
    for key in sorted(set().union(*totals.values())):
        page, call, outcome = key.split("\t")
        print(f"| {page} | {call} | {outcome} | " + " | ".join(str(totals[label][key]) for label in labels) + " |")


if __name__ == "__main__":
    main()
