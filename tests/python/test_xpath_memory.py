"""XPath from threads with small stacks when memory runs short, in a child
process of its own under an address-space limit (limits are per process)."""

import json
import subprocess
import sys
import textwrap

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
