"""XPath from threads with small stacks when memory runs short, in a child
process of its own under an address-space limit (limits are per process)."""

import collections
import json
import subprocess
import sys
import textwrap
import time

import pytest

ITEMS = 1000
# Room for two helper stacks of 16 MB, and for what the calls need besides.
HEADROOM_MB = 40
# Long enough that every caller asks while the others still wait for their answers.
SLOW = "//li[count(preceding-sibling::li) >= 0]"

# Runs in the child: 16 threads with 64 KB stacks ask the XPath query of
# argv[2] at once, under a limit of the process's size plus argv[3] MB, then
# CSS on the same thread. Prints each thread's two outcomes.
CHILD = textwrap.dedent("""
    import json, resource, sys, threading
    import tarnwick_native as tw

    path, query, headroom = sys.argv[1], "xpath:" + sys.argv[2], int(sys.argv[3]) << 20
    doc = tw.Session().get(path).document
    doc.find_all(query)  # parsed and mirrored before the limit

    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

    def outcome(call):
        try:
            return ["ok", len(call())]
        except RuntimeError as e:
            return [e.kind, str(e)]

    out = []
    go = threading.Barrier(17)

    def run():
        go.wait()
        out.append([outcome(lambda: doc.find_all(query)), outcome(lambda: doc.find_all("css:li"))])

    threading.stack_size(65536)
    threads = [threading.Thread(target=run) for _ in range(16)]
    for t in threads:
        t.start()
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom, resource.getrlimit(resource.RLIMIT_AS)[1]))
    go.wait()
    for t in threads:
        t.join()
    print(json.dumps(out))
""")


def test_xpath_without_memory_for_its_helper_thread_says_so(tmp_path):
    """A few callers get answers, the rest an "io" error that says the helper
    thread could not start, and CSS answers on every thread."""
    page = tmp_path / "list.html"
    page.write_text("<ul>" + "<li>x</li>" * ITEMS + "</ul>")
    done = subprocess.run([sys.executable, "-c", CHILD, str(page), SLOW, str(HEADROOM_MB)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    outcomes = json.loads(done.stdout)
    refused = ["io", f"io error: not enough memory to start the thread for xpath `{SLOW}`"]
    xpath = [x for x, _ in outcomes]
    assert all(x in (["ok", ITEMS], refused) for x in xpath), xpath
    assert ["ok", ITEMS] in xpath and refused in xpath, xpath
    assert [css for _, css in outcomes] == [["ok", ITEMS]] * 16


# Runs in the child: argv[2] threads with 64 KB stacks ask four XPath queries
# and one CSS query each, at once, under a limit of the process's size plus
# argv[3] MB, set before the threads start ("early": they start short of
# memory) or after; "cold" leaves the document's XPath mirror to be built
# under the limit. Prints the outcome of every call.
SCAN_CHILD = textwrap.dedent("""
    import _thread, json, resource, sys, time
    import tarnwick_native as tw

    path, n, headroom, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) << 20, sys.argv[4]
    doc = tw.Session().get(path).document
    queries = ["xpath://li[count(preceding-sibling::li) >= 0]",
               "xpath:string-length(concat(//p, //p, //p, //p, //p, //p, //p, //p))",
               "xpath://li | //li/@class",
               "xpath://li[@class='c7']/following-sibling::li",
               "css:li"]
    for q in queries if "cold" not in mode else queries[-1:]:
        doc.find_all(q)
    results = [[None] * len(queries) for _ in range(n)]
    started, done, go = [False] * n, [False] * n, [False]

    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

    # A call the interpreter could not even make stays None.
    def run(k):
        started[k] = True
        try:
            while not go[0]:
                time.sleep(0.001)
            row = results[k]
            for i in range(len(queries)):
                try:
                    doc.find_all(queries[i])
                    row[i] = "ok"
                except MemoryError:
                    row[i] = "MemoryError"
                except RuntimeError as e:
                    row[i] = e.kind if e.kind == "io" else str(e)
        finally:
            done[k] = True

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + headroom, resource.RLIM_INFINITY))

    _thread.stack_size(65536)
    if "early" in mode:
        limit()
    for k in range(n):
        try:
            _thread.start_new_thread(run, (k,))
        except RuntimeError:
            pass
    # A thread the interpreter could not start is not waited for.
    until = time.monotonic() + 5
    while time.monotonic() < until and not all(started):
        time.sleep(0.001)
    if "early" not in mode:
        limit()
    go[0] = True
    while not all(done[k] for k in range(n) if started[k]):
        time.sleep(0.001)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(json.dumps([results[k] for k in range(n) if started[k]]))
""")


def test_xpath_from_many_threads_short_of_memory_never_ends_the_process(tmp_path):
    """Every call answers or fails with "io" or MemoryError, and no child
    process dies or hangs, across limits that run out while threads start,
    while helpers start, inside evaluations and while the mirror is built."""
    page = tmp_path / "list.html"
    page.write_text("<ul>" + "".join(f"<li class=c{i % 10}>x</li>" for i in range(ITEMS)) + "</ul>"
                    f"<p>{'y' * (1 << 18)}</p>")

    def child(threads, headroom_mb, mode, timeout):
        started = time.monotonic()
        done = subprocess.run([sys.executable, "-c", SCAN_CHILD, str(page), str(threads), str(headroom_mb), mode],
                              capture_output=True, text=True, timeout=timeout)
        return done, time.monotonic() - started

    # A hung child is caught by many times what one takes without a limit.
    bound = 20 * max(child(32, 1 << 20, "late", 120)[1] for _ in range(2))
    outcomes = collections.Counter()
    for mode in ("early", "late", "early-cold", "late-cold"):
        for headroom in (8, 40, 72, 104):
            try:
                done, _ = child(32, headroom, mode, bound)
            except subprocess.TimeoutExpired:
                pytest.fail(f"{mode} {headroom} MB: hung for {bound:.1f} s")
            assert done.returncode == 0, f"{mode} {headroom} MB: {done.returncode} {done.stderr[-2000:]}"
            for row in json.loads(done.stdout):
                assert all(r in ("ok", "io", "MemoryError", None) for r in row), f"{mode} {headroom} MB: {row}"
                outcomes.update(row)
    assert outcomes["ok"] and outcomes["io"], outcomes


# Runs in the child: a thread that has never called the library finds the
# memory all taken, then asks for XPath.
EXHAUSTED_CHILD = textwrap.dedent("""
    import ctypes, resource, sys, threading
    import tarnwick_native as tw

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    doc = tw.Session().get(sys.argv[1]).document
    doc.find_all("xpath://li")
    out = []

    def run():
        go.wait()
        for size in (1 << s for s in range(20, 2, -1)):
            while libc.malloc(size):
                pass
        try:
            doc.find_all("xpath://li")
            out.append("ok")
        except MemoryError:
            out.append("MemoryError")
        except RuntimeError as e:
            out.append(e.kind)

    with open("/proc/self/status") as f:
        size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    go = threading.Event()
    threading.stack_size(65536)
    t = threading.Thread(target=run)
    t.start()
    resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), resource.RLIM_INFINITY))
    go.set()
    t.join()
    print(out[0])
""")


def test_a_thread_that_finds_memory_gone_gets_memory_error(tmp_path):
    """glibc gives a thread the library's thread-local blocks at their first
    use and ends the process when it cannot: the call fails instead."""
    page = tmp_path / "list.html"
    page.write_text("<ul>" + "<li>x</li>" * 10 + "</ul>")
    done = subprocess.run([sys.executable, "-c", EXHAUSTED_CHILD, str(page)], capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "MemoryError"), done.stderr[-2000:]
