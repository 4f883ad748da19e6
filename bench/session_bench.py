"""Session mode against its Python peers, on this machine, in one run.

  (a) requests per second of sequential keep-alive GETs to a local server:
      tarnwick Session.get, requests.Session, httpx.Client, pycurl (one
      reused handle), and a raw-socket client as the server's floor.
  (b) parse-plus-query time of a 1 MB and a 5 MB HTML page of 1,000 items:
      find_all of the 1,000 items by CSS and by XPath, then the text of each;
      against selectolax (lexbor), lxml (+cssselect), parsel and
      BeautifulSoup (lxml parser). Then the memory each holds for the parsed
      1 MB page (peak resident growth, measured in a fresh process per
      library) and our parser's own throughput.
  (c) GETs 1 to 5 of a fresh process, each timed alone with .content read,
      of a 100 MB and a 300 MB body of random bytes (application/octet-
      stream), announced (Content-Length) and chunked, beside requests and
      pycurl: the median and the slowest time of each GET over a few fresh
      processes per client, and the peak resident growth of the GET with
      .content read (for tarnwick also before .content, while the body came
      in). tarnwick reads .content twice: the second read must give the
      same object.
  (e) a 600 MB body, announced and chunked, received and read with
      .content in a fresh process under a 1 GiB address-space limit
      (RLIMIT_AS), for each client: the outcome, the peak resident growth
      and the peak virtual size.
  (d) microseconds per POST of sequential keep-alive Session.post_body calls
      with a small form body, against the same server as (a).
  (f) .text of a 100 KB and a 4 MB labelled body (markup and prose) in
      windows-1252, windows-1251, UTF-16LE, Shift_JIS, GBK and UTF-8, beside
      requests: the first read and a later one, median ms over fresh
      responses. tarnwick gives the same str on every later read.

Run with the project venv, the module on the path:
  PYTHONPATH=build/pysession .venv/bin/python bench/session_bench.py [--requests 2000] [--rounds 5]
A peer that is not installed is skipped.

The HTTP server runs in a subprocess: a server in a thread of this process
would share the interpreter lock with the clients being measured and would be
the slowest part of every exchange. It answers every request of a keep-alive
connection with one canned response. It is a few lines of C compiled on the
spot (a Python socket loop, the fallback when no C compiler is found, costs
tens of microseconds per answer and hides the differences between clients).
"""

import argparse
import gc
import importlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BODY = (b"x" * 240) + b"\n"
RESPONSE = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Content-Length: " + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)


# ---- The server (subprocess) ----

# The end of each C server's main(): listen on a free loopback port, print
# it, and serve every connection from a thread of its own with `conn`.
C_LISTEN = r"""  int s = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {0}; a.sin_family = AF_INET; a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (bind(s, (struct sockaddr *)&a, sizeof a) || listen(s, 64) || getsockname(s, (struct sockaddr *)&a, &al)) return 1;
  printf("%d\n", ntohs(a.sin_port)); fflush(stdout);
  for (;;) {
    int c = accept(s, NULL, NULL);
    if (c < 0) continue;
    pthread_t t; pthread_create(&t, NULL, conn, (void *)(long)c); pthread_detach(t);
  }
}
"""

C_SERVER = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
static char resp[1024]; static int resp_len;
static void *conn(void *arg) {
  int fd = (int)(long)arg, one = 1; char buf[65536]; size_t have = 0;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (;;) {
    ssize_t n = recv(fd, buf + have, sizeof buf - have - 1, 0);
    if (n <= 0) break;
    have += (size_t)n; buf[have] = 0;
    char *p = buf, *end;
    while ((end = strstr(p, "\r\n\r\n")) != NULL) {
      p = end + 4;
      if (send(fd, resp, resp_len, MSG_NOSIGNAL) != resp_len) goto out;
    }
    have -= (size_t)(p - buf); memmove(buf, p, have);
    if (have >= sizeof buf - 1) break;
  }
out:
  close(fd); return NULL;
}
int main(void) {
  const char *body = getenv("BODY_LEN"); int blen = body ? atoi(body) : 241;
  resp_len = snprintf(resp, sizeof resp, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n\r\n", blen);
  memset(resp + resp_len, 'x', blen - 1); resp[resp_len + blen - 1] = '\n'; resp_len += blen;
""" + C_LISTEN


def compiled_server():
    """The C server's executable, or None without a compiler."""
    return compile_c(C_SERVER, "server")


def compile_c(source, name):
    """`source` built into an executable in a fresh temporary directory; None
    without a compiler or when it does not build."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    d = tempfile.mkdtemp()
    with open(os.path.join(d, name + ".c"), "w") as f:
        f.write(source)
    exe = os.path.join(d, name)
    built = subprocess.run([cc, "-O2", "-pthread", "-o", exe, os.path.join(d, name + ".c")], capture_output=True)
    return exe if built.returncode == 0 else None


def serve():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)

    def connection(conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
                # Only GETs come: every header block ends one request.
                while True:
                    end = buf.find(b"\r\n\r\n")
                    if end < 0:
                        break
                    buf = buf[end + 4:]
                    conn.sendall(RESPONSE)

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=connection, args=(conn,), daemon=True).start()


def start_server():
    exe = compiled_server()
    if exe is not None:
        command, kind = [exe], "C"
    else:
        command, kind = [sys.executable, __file__, "--serve"], "Python (no C compiler found)"
    env = dict(os.environ, BODY_LEN=str(len(BODY)))
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=env)
    port = int(proc.stdout.readline())
    return proc, f"http://127.0.0.1:{port}/hello", kind


# ---- (c) large bodies: the server ----

# argv: the body file, then "chunked" to frame it in 1 MB chunks instead of
# announcing its length (anything else announces it), then the Content-Type
# if not application/octet-stream.
BIG_SERVER = r"""
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
static char *resp; static size_t resp_len;
static void *conn(void *arg) {
  int fd = (int)(long)arg; char buf[65536]; size_t have = 0;
  for (;;) {
    ssize_t n = recv(fd, buf + have, sizeof buf - have - 1, 0);
    if (n <= 0) break;
    have += (size_t)n; buf[have] = 0;
    char *p = buf, *end;
    while ((end = strstr(p, "\r\n\r\n")) != NULL) {
      p = end + 4;
      for (size_t sent = 0; sent < resp_len;) {
        ssize_t k = send(fd, resp + sent, resp_len - sent, MSG_NOSIGNAL);
        if (k <= 0) goto out;
        sent += (size_t)k;
      }
    }
    have -= (size_t)(p - buf); memmove(buf, p, have);
    if (have >= sizeof buf - 1) break;
  }
out:
  close(fd); return NULL;
}
int main(int argc, char **argv) {
  FILE *f = fopen(argv[1], "rb"); fseek(f, 0, SEEK_END); long blen = ftell(f); fseek(f, 0, SEEK_SET);
  int chunked = argc > 2 && strcmp(argv[2], "chunked") == 0;
  const char *type = argc > 3 ? argv[3] : "application/octet-stream";
  const long piece = 1 << 20;
  resp = malloc((size_t)blen + (size_t)(blen / piece + 2) * 16 + 512);
  char *body = malloc((size_t)blen);
  if (fread(body, 1, (size_t)blen, f) != (size_t)blen) return 1;
  if (chunked) {
    resp_len = (size_t)sprintf(resp, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n", type);
    for (long at = 0; at < blen; at += piece) {
      long n = blen - at < piece ? blen - at : piece;
      resp_len += (size_t)sprintf(resp + resp_len, "%lx\r\n", n);
      memcpy(resp + resp_len, body + at, (size_t)n); resp_len += (size_t)n;
      memcpy(resp + resp_len, "\r\n", 2); resp_len += 2;
    }
    memcpy(resp + resp_len, "0\r\n\r\n", 5); resp_len += 5;
  } else {
    resp_len = (size_t)sprintf(resp, "HTTP/1.1 200 OK\r\nContent-Type: %s\r\n"
                                     "Content-Length: %ld\r\n\r\n", type, blen);
    memcpy(resp + resp_len, body, (size_t)blen); resp_len += (size_t)blen;
  }
  free(body);
""" + C_LISTEN

BIG_SIZES = [100 * 1000 * 1000, 300 * 1000 * 1000]
BIG_FRAMINGS = ["announced", "chunked"]
BIG_GETS = 5


def start_big_server(size, framing, content=None, content_type=None):
    """The server of one body: `size` random bytes, or `content` as given."""
    exe = compile_c(BIG_SERVER, "big")
    if exe is None:
        return None
    body = os.path.join(os.path.dirname(exe), "body")
    with open(body, "wb") as f:
        f.write(os.urandom(size) if content is None else content)
    proc = subprocess.Popen([exe, body, framing] + ([content_type] if content_type else []),
                            stdout=subprocess.PIPE, text=True)
    port = int(proc.stdout.readline())
    os.unlink(body)
    return proc, f"http://127.0.0.1:{port}/big"


# ---- (a) HTTP clients ----

def optional(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


def client_tarnwick(url):
    import tarnwick_native as tw
    session = tw.Session()

    def get():
        return session.get(url).content
    return get


def client_requests(url):
    requests = optional("requests")
    if requests is None:
        return None
    session = requests.Session()
    return lambda: session.get(url).content


def client_httpx(url):
    httpx = optional("httpx")
    if httpx is None:
        return None
    client = httpx.Client()
    return lambda: client.get(url).content


def client_pycurl(url):
    pycurl = optional("pycurl")
    if pycurl is None:
        return None
    import io
    handle = pycurl.Curl()
    handle.setopt(pycurl.URL, url)

    def get():
        buf = io.BytesIO()
        handle.setopt(pycurl.WRITEDATA, buf)
        handle.perform()
        return buf.getvalue()
    return get


def client_raw_socket(url):
    """The floor: one request written and one canned answer read, no parsing."""
    host, port = url.split("//")[1].split("/")[0].split(":")
    sock = socket.create_connection((host, int(port)))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = b"GET /hello HTTP/1.1\r\nHost: " + host.encode() + b"\r\n\r\n"

    def get():
        sock.sendall(request)
        got = b""
        while len(got) < len(RESPONSE):
            got += sock.recv(65536)
        return got
    return get


def timed_rate(get, n):
    start = time.perf_counter()
    for _ in range(n):
        get()
    return n / (time.perf_counter() - start)


def bench_http(n, rounds):
    proc, url, kind = start_server()
    try:
        print(f"\n(a) {n} sequential keep-alive GETs to a local {kind} server, best / median of {rounds} rounds")
        clients = {}
        for name, make in [("tarnwick Session.get", client_tarnwick), ("requests", client_requests),
                           ("httpx", client_httpx), ("pycurl (reused handle)", client_pycurl),
                           ("raw socket (floor)", client_raw_socket)]:
            get = make(url)
            if get is None:
                print(f"    {name}: not installed")
                continue
            for _ in range(50):  # connect and warm up
                assert get().endswith(BODY), name
            clients[name] = get
        # Rounds visit every client in turn, so a change in the machine's load
        # falls on all of them alike.
        rates = {name: [] for name in clients}
        for _ in range(rounds):
            for name, get in clients.items():
                rates[name].append(timed_rate(get, n))
        print(f"    {'client':<24}{'req/s best':>12}{'median':>10}{'tarnwick / it (best, median)':>31}")
        ours = rates["tarnwick Session.get"]
        for name, r in rates.items():
            print(f"    {name:<24}{max(r):>12,.0f}{statistics.median(r):>10,.0f}"
                  f"{max(ours) / max(r):>18.2f}x {statistics.median(ours) / statistics.median(r):>8.2f}x")
        return rates
    finally:
        proc.kill()
        proc.wait()


# ---- (d) keep-alive POSTs ----

def bench_posts(n, rounds):
    """µs per POST, best and median of `rounds` loops of `n` POSTs on one kept-alive connection."""
    import tarnwick_native as tw
    proc, url, kind = start_server()
    try:
        session = tw.Session()
        for _ in range(50):  # connect and warm up
            assert session.post_body(url, "x=1").content.endswith(BODY)
        costs = []
        for _ in range(rounds):
            start = time.perf_counter()
            for _ in range(n):
                session.post_body(url, "x=1")
            costs.append((time.perf_counter() - start) / n * 1e6)
        print(f"\n(d) {n} sequential keep-alive POSTs (body \"x=1\") to a local {kind} server, {rounds} rounds")
        print(f"    tarnwick Session.post_body: {min(costs):.0f} µs best, {statistics.median(costs):.0f} µs median per POST")
        return costs
    finally:
        proc.kill()
        proc.wait()


# ---- (b) documents ----

WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu".split()


def make_page(items=1000, target=1_000_000):
    """`items` catalogue entries with enough description text to weigh `target` bytes."""
    def page(words):
        rows = []
        for i in range(items):
            desc = " ".join(WORDS[(i + k) % len(WORDS)] for k in range(words))
            rows.append(f'<div class="item" id="item-{i}" data-n="{i}"><h2 class="title">Item {i}</h2>'
                        f'<p class="desc">{desc}</p><span class="price">{i}.99</span>'
                        f'<a href="/item/{i}">details &amp; more</a></div>\n')
        return f"<!doctype html><html><head><title>Catalogue</title></head><body><main>\n{''.join(rows)}</main></body></html>"

    words = 100
    size = len(page(words).encode())
    per_word = (size - len(page(0).encode())) / (words * items)
    return page(max(0, round(words + (target - size) / (per_word * items))))


CSS = "div.item"
XPATH = "//div[@class='item']"


class Ours:
    name = "tarnwick"

    def __init__(self, html):
        import tarnwick_native as tw
        self.path = os.path.join(tempfile.mkdtemp(), "page.html")
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(html)
        self.session = tw.Session()

    def fresh(self):
        # Python makes documents only from responses; a fresh response holds a
        # fresh text, so nothing parsed before can be reused.
        return self.session.get(self.path)

    def run(self, response, css, xpath):
        doc = response.document
        texts = []
        if css:
            texts.append([e.text() for e in doc.find_all("css:" + CSS)])
        if xpath:
            texts.append([e.text() for e in doc.find_all("xpath:" + XPATH)])
        return texts


class Lxml:
    name = "lxml + cssselect"

    def __init__(self, html):
        import lxml.html
        from lxml.cssselect import CSSSelector
        self.html = html
        self.parse = lxml.html.fromstring
        self.css = CSSSelector(CSS)

    def fresh(self):
        return self.html

    def run(self, html, css, xpath):
        root = self.parse(html)
        texts = []
        if css:
            texts.append([e.text_content() for e in self.css(root)])
        if xpath:
            texts.append([e.text_content() for e in root.xpath(XPATH)])
        return texts


class Parsel:
    name = "parsel"

    def __init__(self, html):
        from parsel import Selector
        self.html = html
        self.selector = Selector

    def fresh(self):
        return self.html

    def run(self, html, css, xpath):
        sel = self.selector(text=html)
        texts = []
        if css:
            texts.append([s.xpath("string()").get() for s in sel.css(CSS)])
        if xpath:
            texts.append([s.xpath("string()").get() for s in sel.xpath(XPATH)])
        return texts


class Soup:
    name = "BeautifulSoup (lxml)"
    xpath = False  # it has no XPath

    def __init__(self, html):
        from bs4 import BeautifulSoup
        self.html = html
        self.soup = BeautifulSoup

    def fresh(self):
        return self.html

    def run(self, html, css, xpath):
        soup = self.soup(html, "lxml")
        return [[e.get_text() for e in soup.select(CSS)]] if css else []


class Selectolax:
    name = "selectolax (lexbor)"
    xpath = False  # it has no XPath

    def __init__(self, html):
        from selectolax.lexbor import LexborHTMLParser
        self.html = html
        self.parser = LexborHTMLParser

    def fresh(self):
        return self.html

    def run(self, html, css, xpath):
        tree = self.parser(html)
        return [[n.text() for n in tree.css(CSS)]] if css else []


PEERS = [(Selectolax, "selectolax.lexbor"), (Lxml, "lxml.cssselect"), (Parsel, "parsel"), (Soup, "bs4")]


def vm_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def hold_parsed(name):
    """In a fresh process: the resident growth, in MB, of parsing the 1 MB page and holding the result."""
    html = make_page()
    peer = {cls.name: cls for cls, _ in PEERS + [(Ours, None)]}[name](html)
    source = peer.fresh()
    gc.collect()
    before = vm_kb("VmRSS")
    if isinstance(peer, Ours):
        held = source.document
        held.find_all("css:" + CSS)  # parsing is lazy: the first query parses
    elif isinstance(peer, Lxml):
        held = peer.parse(source)
    elif isinstance(peer, Parsel):
        held = peer.selector(text=source)
        held.css(CSS)
    elif isinstance(peer, Soup):
        held = peer.soup(source, "lxml")
    else:
        held = peer.parser(source)
        held.css(CSS)
    gc.collect()
    peak = vm_kb("VmHWM")
    print((peak - before) / 1024)
    del held


def memory_of(name):
    out = subprocess.run([sys.executable, __file__, "--hold", name], capture_output=True, text=True, env=os.environ)
    try:
        return float(out.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None


def parse_throughput(rounds):
    """Our parser alone on the 1 MB page: a fresh text each round, parsed by the first query that needs no match."""
    import tarnwick_native as tw
    html = make_page()
    peer = Ours(html)
    times = []
    for _ in range(max(rounds, 5)):
        response = peer.fresh()
        doc = response.document
        gc.collect()
        start = time.perf_counter()
        doc.find_all("css:#none")
        times.append(time.perf_counter() - start)
        del doc, response
    size = len(html.encode()) / 1e6
    return size / statistics.median(times), size / min(times)


def time_run(peer, css, xpath, rounds):
    times = []
    for _ in range(rounds):
        source = peer.fresh()
        gc.collect()
        start = time.perf_counter()
        texts = peer.run(source, css, xpath)
        times.append(time.perf_counter() - start)
        assert all(len(t) == 1000 for t in texts), peer.name
        del texts, source
    return statistics.median(times) * 1000, min(times) * 1000


def bench_table(html, rounds, peers):
    print(f"\n(b) parse + find_all of 1,000 items + text of each, {len(html.encode()) / 1e6:.2f} MB page, "
          f"median (best) ms of {rounds} rounds")
    print(f"    {'library':<22}{'CSS':>16}{'XPath':>16}{'CSS+XPath':>16}")
    results = {}
    for cls in peers:
        peer = cls(html)
        row = []
        for css, xpath in [(True, False), (False, True), (True, True)]:
            if xpath and not getattr(peer, "xpath", True):
                row.append(None)
                continue
            row.append(time_run(peer, css, xpath, rounds))
        results[peer.name] = row
        cells = "".join(f"{'n/a':>16}" if r is None else f"{r[0]:>9.1f} ({r[1]:.1f})" for r in row)
        print(f"    {peer.name:<22}{cells}")
    ours = results["tarnwick"]
    print("    tarnwick time / peer time (CSS, XPath, both; below 1 is faster):")
    for name, row in results.items():
        if name == "tarnwick":
            continue
        ratios = ["n/a" if r is None else f"{o[0] / r[0]:.2f}" for o, r in zip(ours, row)]
        print(f"      {name:<20} " + "  ".join(ratios))
    return results


def bench_documents(rounds):
    peers = [Ours]
    for cls, module in PEERS:
        if optional(module) is None:
            print(f"    {cls.name}: not installed")
            continue
        peers.append(cls)
    results = bench_table(make_page(), rounds, peers)
    bench_table(make_page(target=5_000_000), rounds, peers)
    print("\n    memory held by the parsed 1 MB page (peak resident growth, MB):")
    for cls in peers:
        mb = memory_of(cls.name)
        print(f"      {cls.name:<22}{'n/a' if mb is None else f'{mb:>8.1f}'}")
    median, best = parse_throughput(rounds)
    print(f"\n    our parser alone on the 1 MB page: {median:.0f} MB/s median, {best:.0f} MB/s best")
    return results


BIG_CLIENTS = [("tarnwick Session.get", client_tarnwick), ("requests", client_requests),
               ("pycurl (reused handle)", client_pycurl)]


def reset_peak():
    """The peak resident size starts again from the resident size now."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def big_one(name, url, size):
    """In a fresh process: BIG_GETS GETs, each printed as one line: its time
    (s) with .content read, its peak resident growth (MB) and, for tarnwick,
    the peak growth before .content."""
    ours = name.startswith("tarnwick")
    if ours:
        import tarnwick_native as tw
        session = tw.Session()
        session.set_timeout(120)
    else:
        get = dict(BIG_CLIENTS)[name](url)
    for _ in range(BIG_GETS):
        gc.collect()
        before = vm_kb("VmRSS")
        reset_peak()
        start = time.perf_counter()
        if ours:
            response = session.get(url)
            received = vm_kb("VmHWM")
            body = response.content
            assert response.content is body, name
            del response
        else:
            body = get()
            received = None
        took = time.perf_counter() - start
        peak = vm_kb("VmHWM")
        assert len(body) == size, name
        del body
        mb = lambda kb: (kb - before) / 1024  # noqa: E731
        print(took, mb(peak), -1 if received is None else mb(received), flush=True)


def bench_big(rounds):
    print(f"\n(c) GETs 1 to {BIG_GETS} of a fresh process, each with .content read; {rounds} fresh processes per "
          "client, clients\n    interleaved so a busy moment hits all alike. Per GET: median time (slowest) in ms "
          "and the median\n    peak resident growth in MB (tarnwick: with .content / while receiving). "
          f"Load average at the start: {os.getloadavg()[0]:.1f}")
    results = {}
    names = [name for name, _ in BIG_CLIENTS if name.startswith("tarnwick") or optional(name.split()[0]) is not None]
    for size in BIG_SIZES:
        for framing in BIG_FRAMINGS:
            started = start_big_server(size, framing)
            if started is None:
                print("    no C compiler: skipped")
                return results
            proc, url = started
            try:
                runs = {name: [] for name in names}
                for _ in range(rounds):
                    for name in names:
                        out = subprocess.run([sys.executable, __file__, "--big-one", name, url, str(size)],
                                             capture_output=True, text=True, env=os.environ)
                        try:
                            runs[name].append([tuple(map(float, line.split())) for line in out.stdout.splitlines()])
                            assert len(runs[name][-1]) == BIG_GETS
                        except (ValueError, AssertionError):
                            runs[name].pop()
                            print(f"      {name}: failed {out.stderr.strip()[-300:]}")
                print(f"    {size / 1e6:.0f} MB, {framing} (load {os.getloadavg()[0]:.1f}):")
                print(f"      {'':<24}" + "".join(f"{'GET ' + str(i + 1):>21}" for i in range(BIG_GETS)))
                for name, got in runs.items():
                    if not got:
                        continue
                    cells, mems = "", ""
                    for i in range(BIG_GETS):
                        times = [run[i][0] * 1000 for run in got]
                        cells += f"{statistics.median(times):>12.0f} ({max(times):>5.0f})"
                        peak = statistics.median(run[i][1] for run in got)
                        received = statistics.median(run[i][2] for run in got)
                        mem = f"{peak:.0f}" + (f" / {received:.0f}" if received >= 0 else "")
                        mems += f"{mem + ' MB':>21}"
                    print(f"      {name:<24}{cells}\n      {'':<24}{mems}")
                results[(size, framing)] = runs
            finally:
                proc.kill()
                proc.wait()
    return results


LIMIT_SIZE = 600 * 1000 * 1000
LIMIT_AS = 1 << 30


def limited_one(name, url, size):
    """In a fresh process under LIMIT_AS: one GET with .content read; prints
    the outcome, the peak resident growth (MB) and the peak virtual size (MB)."""
    import resource
    ours = name.startswith("tarnwick")
    if ours:
        import tarnwick_native as tw
        session = tw.Session()
        session.set_timeout(120)
        get = lambda: session.get(url).content  # noqa: E731
    else:
        get = dict(BIG_CLIENTS)[name](url)
    gc.collect()
    before = vm_kb("VmRSS")
    reset_peak()
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT_AS, resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        body = get()
        outcome = "ok" if len(body) == size else f"{len(body)} bytes"
        del body
    except BaseException as e:  # noqa: BLE001
        outcome = type(e).__name__
    print(outcome, (vm_kb("VmHWM") - before) / 1024, vm_kb("VmPeak") / 1024, flush=True)


def bench_limit():
    print(f"\n(e) a {LIMIT_SIZE / 1e6:.0f} MB body with .content read, one fresh process each under a "
          f"{LIMIT_AS >> 20} MiB address-space limit:")
    names = [name for name, _ in BIG_CLIENTS if name.startswith("tarnwick") or optional(name.split()[0]) is not None]
    for framing in BIG_FRAMINGS:
        started = start_big_server(LIMIT_SIZE, framing)
        if started is None:
            print("    no C compiler: skipped")
            return
        proc, url = started
        try:
            for name in names:
                out = subprocess.run([sys.executable, __file__, "--limited-one", name, url, str(LIMIT_SIZE)],
                                     capture_output=True, text=True, env=os.environ)
                try:
                    outcome, peak, virtual = out.stdout.split()
                    print(f"    {framing:<10}{name:<24}{outcome:<14}peak resident growth {float(peak):>5.0f} MB, "
                          f"peak virtual {float(virtual):>5.0f} MB")
                except ValueError:
                    print(f"    {framing:<10}{name:<24}failed (exit {out.returncode}) {out.stderr.strip()[-300:]}")
        finally:
            proc.kill()
            proc.wait()


# ---- (f) .text ----

# Prose for each body: (label, Python codec, words).
TEXT_BODIES = [
    ("windows-1252", "cp1252", "Le caf\u00e9 \u00e9tait \u201cpr\u00eat\u201d \u00e0 na\u00eft l\u2019\u00e9t\u00e9 "
                               "Stra\u00dfe \u00fcber K\u00f6ln \u2013 fa\u00e7ade r\u00e9sum\u00e9 \u20ac5"),
    ("windows-1251", "cp1251", "\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440 \u043a\u043d\u0438\u0433\u0430 "
                               "\u0433\u043e\u0440\u043e\u0434 \u0432\u043e\u0434\u0430 \u0441\u043b\u043e\u0432\u043e "
                               "\u0434\u043e\u043c \u0443\u043b\u0438\u0446\u0430 \u2116 \u00ab\u043d\u043e\u0432\u043e\u0441\u0442\u0438\u00bb"),
    ("utf-16le", "utf-16-le", "\u4e2d\u6587\u7f51\u9875 \u6570\u636e \u5185\u5bb9 caf\u00e9 \u041c\u043e\u0441\u043a\u0432\u0430 "
                              "\u65e5\u672c\u8a9e text"),
    ("shift_jis", "shift_jis", "\u65e5\u672c\u8a9e\u306e\u6587\u7ae0 \u3053\u308c\u306f\u30c6\u30b9\u30c8\u3067\u3059 "
                               "\u6771\u4eac \u30ab\u30bf\u30ab\u30ca \uff71\uff72\uff73"),
    ("gbk", "gbk", "\u4e2d\u6587\u7f51\u9875 \u8fd9\u662f\u4e00\u4e2a\u6d4b\u8bd5 \u5317\u4eac \u6570\u636e\u5185\u5bb9"),
    ("utf-8", "utf-8", "caf\u00e9 \u201cquoted\u201d \u041c\u043e\u0441\u043a\u0432\u0430 \u4e2d\u6587 \U0001f600 plain words"),
]
TEXT_SIZES = [100_000, 4_000_000]
TEXT_LATER = 20  # later reads timed per response


def text_body(codec, prose, size):
    """Markup around `prose`, encoded, grown to about `size` bytes."""
    item = f'<li class="item" data-id="{{}}"><a href="/item/{{}}">{prose}</a> <span>{{}}</span></li>\n'
    parts, total, i = [], 0, 0
    while total < size:
        part = item.format(i, i, i * 3).encode(codec)
        parts.append(part)
        total += len(part)
        i += 1
    return b"".join(parts)


def time_text(gets, rounds):
    """For each client's `get`: the median and the best ms of the first .text
    read, the median ms of one later read over `rounds` fresh responses, and
    whether later reads gave the first str. The clients take turns, so a busy
    moment hits all alike."""
    runs = [([], [], [True]) for _ in gets]
    for _ in range(rounds):
        for get, (first, later, same) in zip(gets, runs):
            # Collected before the GET, not between it and the read: as a
            # program reads it, the text is read while the body is fresh.
            gc.collect()
            response = get()
            start = time.perf_counter()
            text = response.text
            first.append((time.perf_counter() - start) * 1000)
            start = time.perf_counter()
            for _ in range(TEXT_LATER):
                again = response.text
            later.append((time.perf_counter() - start) * 1000 / TEXT_LATER)
            same[0] = same[0] and again is text
            del response, text, again
    return [(statistics.median(first), min(first), statistics.median(later), same[0]) for first, later, same in runs]


def bench_text(rounds):
    import tarnwick_native as tw
    requests = optional("requests")
    print(f"\n(f) .text of a labelled body (text/html; charset=...), ms over {rounds} fresh responses "
          f"({5 * rounds} for 100 KB),\n    the clients taking turns: the first read (median, best) and a later one "
          f"(median of the mean of {TEXT_LATER}).\n    same: every later read gave the first str. ratio: the first "
          f"reads' medians, ours / requests'.\n    Load average at the start: {os.getloadavg()[0]:.1f}")
    print(f"    {'':<22}{'tarnwick first':>15}{'best':>8}{'later':>9}{'same':>6}   {'requests first':>15}{'best':>8}"
          f"{'later':>8}{'ratio':>7}")
    session = tw.Session()
    session.set_timeout(60)
    peer = requests.Session() if requests is not None else None
    for label, codec, prose in TEXT_BODIES:
        for size in TEXT_SIZES:
            body = text_body(codec, prose, size)
            started = start_big_server(len(body), "announced", body, f"text/html; charset={label}")
            if started is None:
                print("    no C compiler: skipped")
                return
            proc, url = started
            try:
                assert session.get(url).text == body.decode(codec), label
                gets = [lambda: session.get(url)] + ([lambda: peer.get(url)] if peer is not None else [])
                # Small bodies are cheap to time and noisier: more rounds.
                ours, *theirs = time_text(gets, rounds if size >= 1_000_000 else 5 * rounds)
            finally:
                proc.kill()
                proc.wait()
            name = f"{label} {len(body) / 1e6:.1f} MB" if size >= 1_000_000 else f"{label} {len(body) / 1e3:.0f} KB"
            row = f"    {name:<22}{ours[0]:>15.3f}{ours[1]:>8.3f}{ours[2]:>9.4f}{'yes' if ours[3] else 'no':>6}   "
            if not theirs:
                row += f"{'n/a':>15}"
            else:
                peer_first, peer_best, peer_later, _ = theirs[0]
                row += f"{peer_first:>15.3f}{peer_best:>8.3f}{peer_later:>8.3f}{ours[0] / peer_first:>7.2f}"
            print(row, flush=True)


def main():
    if len(sys.argv) > 4 and sys.argv[1] == "--limited-one":
        limited_one(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    if len(sys.argv) > 4 and sys.argv[1] == "--big-one":
        big_one(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve()
        return
    if len(sys.argv) > 2 and sys.argv[1] == "--hold":
        hold_parsed(sys.argv[2])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", choices=["http", "documents", "big", "posts", "limit", "text"])
    args = parser.parse_args()
    if args.only in (None, "http"):
        bench_http(args.requests, args.rounds)
    if args.only in (None, "posts"):
        bench_posts(args.requests, args.rounds)
    if args.only in (None, "big"):
        bench_big(args.rounds)
    if args.only in (None, "limit"):
        bench_limit()
    if args.only in (None, "documents"):
        bench_documents(args.rounds)
    if args.only in (None, "text"):
        bench_text(max(args.rounds, 9))


if __name__ == "__main__":
    main()
