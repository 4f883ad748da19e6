"""Popups of another program's page while a process of one of our builds is
attached to the same browser, for several builds side by side. The browser
is started by this process (its own chromium, popup blocker off so that a
page may open twenty tabs in a row); the other program is a raw DevTools
client of this process running a script with a user gesture on a tab of its
own; our process is a worker of the build attached with Browser.connect.

  kills  our process is killed (SIGKILL) 0-20 ms after the other program's
         window.open starts. Its states at the kill: "held" (it has run one
         click_for_new_page of its own and sits idle), "fresh" (attached, no
         call made) and "busy" (one click_for_new_page, then reading its own
         tab's title in a loop); and "alive", as "held" but not killed. Does window.open return within 5 s, and does
         the popup show its URL and title within 5 s?
  stops  our process, after one click_for_new_page, is stopped (SIGSTOP)
         while the other program's page opens a popup by a real click, and
         while a second process of the build runs new_page() and goto():
         does each load?
  opens  the time a page's own window.open takes, measured in the page,
         once and twenty in a row, with our process attached and idle
         (attached only / after one click_for_new_page), and with nothing
         attached; and the DevTools commands our process sends meanwhile,
         counted by a relay between it and the browser.

  python bench/popup_foreign_builds_bench.py --build after=/path/a/python --build before=/path/b/python \
      [--kills 100] [--stops 6] [--parts kills,stops,opens]
"""

import argparse
import collections
import json
import os
import pathlib
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from _build_worker import served  # noqa: E402
from _devtools import DevTools  # noqa: E402

STATES = ["held", "fresh", "busy"]


def write_pages(directory):
    (directory / "popup.html").write_text("<title>popup</title><p id=p>popup</p>")
    (directory / "opener.html").write_text(
        "<title>opener</title><button id=open onclick=\"window.open('/popup.html?click=' + Date.now())\" "
        "style='position:absolute;left:10px;top:10px;width:100px;height:40px'>open</button>"
        "<a id=own target=_blank href=/popup.html?own style='position:absolute;left:10px;top:80px'>own</a>")


# ---- a build's side -------------------------------------------------------

def say(**fields):
    print(json.dumps(fields), flush=True)


def serve_worker(endpoint, state, base):
    import tarnwick_native as tw
    browser = tw.Browser.connect(endpoint)
    page = None
    if state in ("held", "busy", "alive"):
        page = browser.new_page(f"{base}/opener.html?own")
        page.wait_for("css:#own", 5000)
        popup = page.click_for_new_page("css:#own", timeout_ms=5000)
        popup.close()
    say(ready=True)
    for line in sys.stdin:
        ask = json.loads(line)
        if ask["op"] == "busy":
            while True:
                page.title()
        elif ask["op"] == "new_page_goto":
            started = time.perf_counter()
            try:
                p = browser.new_page()
                opened = time.perf_counter()
                p.goto(ask["url"])
                say(new_page_ms=(opened - started) * 1e3, goto_ms=(time.perf_counter() - opened) * 1e3,
                    title=p.title())
            except RuntimeError as e:
                say(error=f"{getattr(e, 'kind', '?')}: {str(e).splitlines()[0][:70]}",
                    ms=(time.perf_counter() - started) * 1e3)
        else:
            say(ok=True)


class Worker:
    def __init__(self, python, endpoint, state, base):
        self._p = subprocess.Popen([python, str(pathlib.Path(__file__).resolve()), "--worker", endpoint, state, base],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                   start_new_session=True)
        self.pid = self._p.pid
        line = self.line(30)
        if not line or not line.get("ready"):
            self.kill()
            raise RuntimeError(f"worker not ready: {line}")

    def line(self, limit):
        box = []
        t = threading.Thread(target=lambda: box.append(self._p.stdout.readline()), daemon=True)
        t.start()
        t.join(limit)
        return json.loads(box[0]) if box and box[0] else None

    def send(self, **request):
        self._p.stdin.write(json.dumps(request) + "\n")
        self._p.stdin.flush()

    def signal(self, sig):
        try:
            os.kill(self.pid, sig)
        except ProcessLookupError:
            pass

    def kill(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self._p.wait()


# ---- the browser, the other program and the relay -------------------------

class Chromium:
    def __init__(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-foreign-"))
        self._p = subprocess.Popen(["/usr/bin/chromium", "--headless", "--no-sandbox", "--remote-debugging-port=0",
                                    f"--user-data-dir={self.dir}", "--no-first-run", "--disable-popup-blocking",
                                    "--disable-gpu", "about:blank"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        end = time.monotonic() + 30
        while time.monotonic() < end:
            try:
                lines = (self.dir / "DevToolsActivePort").read_text().split("\n")
                if len(lines) >= 2 and lines[1]:
                    self.port, self.ws_path = int(lines[0]), lines[1]
                    return
            except OSError:
                pass
            time.sleep(0.05)
        self.close()
        raise RuntimeError("chromium did not start")

    def close(self):
        try:
            os.killpg(self._p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self._p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Other:
    """The other program: its own tab on the opener page, driven by a raw
    client made anew for every step (a step left unanswered leaves its
    connection behind)."""

    def __init__(self, port, base):
        self.port, self.base = port, base
        dt = DevTools(port)
        self.target = dt.command("Target.createTarget", {"url": f"{base}/opener.html"})["targetId"]
        dt.close()
        self.wait_loaded()

    def session(self, timeout=6.0):
        dt = DevTools(self.port, timeout=timeout)
        return dt, dt.attach(self.target)

    def wait_loaded(self):
        dt, s = self.session()
        try:
            end = time.monotonic() + 10
            while dt.evaluate(s, "document.readyState") != "complete" and time.monotonic() < end:
                time.sleep(0.05)
        finally:
            dt.close()

    def tabs(self):
        dt = DevTools(self.port)
        try:
            return dt.tabs()
        finally:
            dt.close()

    def close_others(self):
        """Closes every tab but the other program's own; a fresh one replaces
        it when its page no longer answers."""
        dt = DevTools(self.port)
        try:
            for t in dt.tabs():
                if t["targetId"] != self.target:
                    try:
                        dt.command("Target.closeTarget", {"targetId": t["targetId"]})
                    except RuntimeError:
                        pass
        finally:
            dt.close()
        try:
            dt, s = self.session(timeout=3)
            dt.evaluate(s, "1")
            dt.close()
        except (OSError, ConnectionError, RuntimeError):
            dt = DevTools(self.port)
            try:
                dt.command("Target.closeTarget", {"targetId": self.target})
            except RuntimeError:
                pass
            dt.close()
            self.__init__(self.port, self.base)

    def popup(self, fragment, since, limit=5.0, known=()):
        """(ms until a tab whose URL holds `fragment` shows the title
        "popup", or None; the url and title last seen of that tab, or else
        of the tabs not in `known`)."""
        seen, tabs = None, self.tabs()
        while time.perf_counter() - since < limit:
            tabs = self.tabs()
            for t in tabs:
                if fragment in t["url"]:
                    seen = (t["url"], t["title"])
                    if t["title"] == "popup":
                        return (time.perf_counter() - since) * 1e3, seen
            time.sleep(0.02)
        if seen is None and known:
            seen = sorted((t["url"] or "''", t["title"] or "''") for t in tabs
                          if t["targetId"] not in known and t["targetId"] != self.target) or None
        return None, seen

    def ids(self):
        return {t["targetId"] for t in self.tabs()}


def send_evaluate(dt, session, expression):
    return dt._send("Runtime.evaluate", {"expression": expression, "returnByValue": True, "userGesture": True},
                    session)


def await_answer(dt, sent, since, limit=5.0):
    """(ms from `since` to the answer of command `sent`, its value) or
    (None, None) when none came within `limit` s of `since`."""
    try:
        while True:
            left = limit - (time.perf_counter() - since)
            if left <= 0:
                return None, None
            dt._sock.settimeout(left)
            answer = json.loads(dt._message())
            if answer.get("id") == sent:
                return (time.perf_counter() - since) * 1e3, answer.get("result", {}).get("result", {}).get("value")
    except (socket.timeout, OSError, ConnectionError):
        return None, None


class Relay:
    """Forwards 127.0.0.1:self.port to the browser's DevTools port, noting
    the method of every command a client sends on a WebSocket."""

    def __init__(self, port):
        self.target = port
        self.sent = []  # (time, method)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self._listener.accept()
            except OSError:
                return
            u = socket.create_connection(("127.0.0.1", self.target))
            self._conns += [c, u]
            threading.Thread(target=self._pump, args=(c, u, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(u, c, False), daemon=True).start()

    def _pump(self, src, dst, upstream):
        buf, handshaken = b"", not upstream
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                dst.sendall(data)
                if not upstream:
                    continue
                buf += data
                if not handshaken:
                    if b"\r\n\r\n" not in buf:
                        continue
                    buf = buf.split(b"\r\n\r\n", 1)[1]
                    handshaken = True
                buf = self._frames(buf)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _frames(self, buf):
        while len(buf) >= 2:
            n, at = buf[1] & 0x7F, 2
            if n == 126:
                if len(buf) < 4:
                    break
                n, at = struct.unpack("!H", buf[2:4])[0], 4
            elif n == 127:
                if len(buf) < 10:
                    break
                n, at = struct.unpack("!Q", buf[2:10])[0], 10
            masked = buf[1] & 0x80
            mask = buf[at:at + 4] if masked else b"\0\0\0\0"
            at += 4 if masked else 0
            if len(buf) < at + n:
                break
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(buf[at:at + n]))
            if buf[0] & 0x0F == 1:
                try:
                    self.sent.append((time.perf_counter(), json.loads(payload).get("method")))
                except ValueError:
                    self.sent.append((time.perf_counter(), "?"))
            buf = buf[at + n:]
        return buf

    def since(self, t):
        return [m for at, m in self.sent if at >= t]

    def close(self):
        self._listener.close()
        for s in self._conns:
            try:
                s.close()
            except OSError:
                pass


# ---- the parts ------------------------------------------------------------

def kills(label, python, base, counts):
    chromium = Chromium()
    endpoint = f"127.0.0.1:{chromium.port}"
    try:
        other = Other(chromium.port, base)
        tally = collections.defaultdict(lambda: collections.Counter())
        returned_ms, loaded_ms = collections.defaultdict(list), collections.defaultdict(list)
        trial = 0
        for state, n in counts.items():
            for _ in range(n):
                trial += 1
                w = Worker(python, endpoint, state, base)
                if state == "busy":
                    w.send(op="busy")
                    time.sleep(0.05)
                known = other.ids()
                dt, s = other.session()
                fragment = f"kill={label}-{trial}"
                since = time.perf_counter()
                sent = send_evaluate(dt, s, f"window.open('/popup.html?{fragment}'); 'returned'")
                time.sleep(random.uniform(0, 0.020))
                if state != "alive":
                    w.kill()
                ms, value = await_answer(dt, sent, since)
                dt.close()
                loaded, seen = other.popup(fragment, since, known=known)
                w.kill()
                t = tally[state]
                t["runs"] += 1
                t["window.open returned"] += value == "returned"
                t["popup loaded"] += loaded is not None
                if loaded is None:
                    t[f"not loaded, last seen {seen}"] += 1
                if ms is not None:
                    returned_ms[state].append(ms)
                if loaded is not None:
                    loaded_ms[state].append(loaded)
                other.close_others()
        for state in counts:
            t = tally[state]
            extra = "; ".join(f"{k} x{v}" for k, v in t.items() if k.startswith("not loaded"))
            print(f"  kills {label:8} {state:6} runs {t['runs']:3}  window.open returned {t['window.open returned']:3}"
                  f"  popup loaded {t['popup loaded']:3}  returned in {span(returned_ms[state])} ms"
                  f"  loaded in {span(loaded_ms[state])} ms  {extra}", flush=True)
    finally:
        chromium.close()


def stops(label, python, base, n):
    chromium = Chromium()
    endpoint = f"127.0.0.1:{chromium.port}"
    try:
        other = Other(chromium.port, base)
        clicks, opens, rows = 0, 0, []
        for trial in range(n):
            w = Worker(python, endpoint, "held", base)
            w.signal(signal.SIGSTOP)
            try:
                known = other.ids()
                dt, s = other.session()
                since = time.perf_counter()
                try:
                    for kind in ("mousePressed", "mouseReleased"):
                        dt.command("Input.dispatchMouseEvent", {"type": kind, "x": 50, "y": 30, "button": "left",
                                                                "clickCount": 1}, s)
                    clicked = True
                except (socket.timeout, OSError, ConnectionError):
                    clicked = False
                dt.close()
                loaded, seen = other.popup("click=", since, known=known)
                clicks += loaded is not None
                second = Worker(python, endpoint, "fresh", base)
                fragment = f"goto={label}-{trial}"
                since = time.perf_counter()
                second.send(op="new_page_goto", url=f"{base}/popup.html?{fragment}")
                answer = second.line(10)
                second.kill()
                seen_goto = other.popup(fragment, since, limit=0.5)
                opens += bool(answer and answer.get("title") == "popup")
                rows.append(f"click sent {clicked}, popup {'%.0f ms' % loaded if loaded else 'not loaded ' + str(seen)};"
                            f" new_page+goto {answer if answer else 'no answer in 10 s'}"
                            f" (tab {seen_goto[1]})")
            finally:
                w.signal(signal.SIGCONT)
                w.kill()
                other.close_others()
        print(f"  stops {label:8} popup by click loaded {clicks}/{n}; new_page+goto of a second process loaded {opens}/{n}")
        for r in rows:
            print(f"      {r}", flush=True)
    finally:
        chromium.close()


OPEN_ONE = ("(() => {{ const t = performance.now(); window.open('/popup.html?{0}'); "
            "return performance.now() - t; }})()")
OPEN_TWENTY = ("(() => {{ const t = performance.now(); for (let i = 0; i < 20; i++) "
               "window.open('/popup.html?{0}-' + i); return performance.now() - t; }})()")


def opens(label, python, base, trials):
    states = [("nothing attached", None)] if python is None else [("attached", "fresh"), ("after a click", "held")]
    for name, state in states:
        chromium = Chromium()
        relay = Relay(chromium.port)
        w = None
        try:
            other = Other(chromium.port, base)
            if state is not None:
                w = Worker(python, f"ws://127.0.0.1:{relay.port}{chromium.ws_path}", state, base)
                time.sleep(0.5)
            one, twenty, commands = [], [], collections.Counter()
            for k in range(trials):
                dt, s = other.session(timeout=15)
                one.append(dt.evaluate(s, OPEN_ONE.format(f"one-{k}"), gesture=True))
                dt.close()
                time.sleep(0.3)
                other.close_others()
                dt, s = other.session(timeout=30)
                start = time.perf_counter()
                twenty.append(dt.evaluate(s, OPEN_TWENTY.format(f"twenty-{k}"), gesture=True))
                dt.close()
                time.sleep(2.0)
                commands.update(relay.since(start))
                loaded = sum(1 for t in other.tabs() if "twenty-" in t["url"] and t["title"] == "popup")
                other.close_others()
            sent = sum(commands.values())
            top = ", ".join(f"{m} {c / trials:.0f}" for m, c in commands.most_common(6))
            print(f"  opens {label:8} {name:16} one window.open {span(one, 1)} ms; 20 in a row {span(twenty, 1)} ms"
                  f" (last: {loaded}/20 loaded in 2 s); commands sent per 20 tabs: "
                  f"{'-' if state is None else f'{sent / trials:.0f} ({top})'}"
                  f"{'' if state is None else f'; {len(relay.sent)} over the whole connection'}", flush=True)
        finally:
            if w is not None:
                w.kill()
            relay.close()
            chromium.close()


def span(values, digits=0):
    values = sorted(v for v in values if v is not None)
    if not values:
        return "-"
    if len(values) == 1:
        return f"{values[0]:.{digits}f}"
    return f"{values[0]:.{digits}f}-{values[-1]:.{digits}f} (med {values[len(values) // 2]:.{digits}f})"


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        serve_worker(*sys.argv[2:5])
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", default=[], metavar="LABEL=PYTHON[:KILLS]")
    ap.add_argument("--kills", type=int, default=100)
    ap.add_argument("--stops", type=int, default=6)
    ap.add_argument("--alive", type=int, default=5, help="runs as \"held\" whose process is not killed")
    ap.add_argument("--opens", type=int, default=5)
    ap.add_argument("--parts", default="kills,stops,opens")
    args = ap.parse_args()
    parts = args.parts.split(",")
    labelled = []
    for b in args.build:
        label, rest = b.split("=", 1)
        python, _, n = rest.partition(":")
        labelled.append((label, python, int(n) if n else args.kills))
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-foreign-pages-"))
    write_pages(tmp)
    with served(tmp) as base:
        if "kills" in parts:
            print("kills: our process SIGKILLed 0-20 ms after another program's window.open")
            for label, python, n in labelled:
                counts = {"held": n - 2 * (n * 3 // 10), "fresh": n * 3 // 10, "busy": n * 3 // 10,
                          "alive": args.alive}
                kills(label, python, base, counts)
        if "stops" in parts:
            print("stops: our process SIGSTOPped after one click_for_new_page")
            for label, python, _ in labelled:
                stops(label, python, base, args.stops)
        if "opens" in parts:
            print(f"opens: window.open timed in the page, {args.opens} runs each")
            opens("-", None, base, args.opens)
            for label, python, _ in labelled:
                opens(label, python, base, args.opens)


if __name__ == "__main__":
    main()
