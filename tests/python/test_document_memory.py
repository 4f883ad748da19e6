"""Parsing a document when memory runs short, in a child process of its own
under an address-space limit (limits are per process): the lookup that
parses raises MemoryError, and the process lives on."""

import collections
import json
import os
import subprocess
import sys
import textwrap

# Runs in the child: reads argv[1] argv[2] times (each body is a document of
# its own, parsed apart), measures what one parse adds to the process's size
# when argv[3] is "measure", else puts a limit of the process's size plus
# argv[3] KB and has one thread per document look up td cells at once.
# Prints the outcome of every lookup, then of one more after the limit is
# lifted (the process still works).
CHILD = textwrap.dedent("""
    import json, resource, sys, threading
    import tarnwick_native as tw

    path, n, headroom = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    session = tw.Session()
    docs = [session.get(path).document for _ in range(n + 1)]

    def vm_size():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

    def outcome(doc):
        try:
            return ["ok", len(doc.find_all("css:td"))]
        except MemoryError:
            return ["MemoryError"]
        except RuntimeError as e:
            return [e.kind, str(e)]

    if headroom == "measure":
        before = vm_size()
        docs[0].find_all("css:td")
        print(json.dumps(vm_size() - before))
        sys.exit(0)
    out = [None] * n
    go = threading.Barrier(n + 1)

    def run(k):
        go.wait()
        out[k] = outcome(docs[k])

    threads = [threading.Thread(target=run, args=(k,)) for k in range(n)]
    for t in threads:
        t.start()
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (int(headroom) << 10), resource.RLIM_INFINITY))
    go.wait()
    for t in threads:
        t.join()
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print(json.dumps(out + [outcome(docs[n])]))
""")

CELLS = 4000

# Every allocation that grows the process shows in its size, so the limit
# meets the parse wherever it allocates: one malloc arena for all threads
# (a thread's own arena grows inside 64 MB it reserved beforehand), and
# blocks from 128 KB up mapped on their own (the threshold would otherwise
# rise with every such block freed, up to 32 MB).
SHORT_MALLOC = {**os.environ, "MALLOC_ARENA_MAX": "1", "MALLOC_MMAP_THRESHOLD_": str(128 << 10)}


def page_html():
    """About 4 MB of tables, formatting, templates, SVG and text: the parse
    takes arena blocks, grows its node store and makes long texts."""
    row = ("<tr><td class=a title='cell {i}'>{i} <b>bold <i>both</b> italic</i></td>"
           "<td><svg viewBox='0 0 1 1'><circle r=1 /></svg><template><p>t</template>{text}</td></tr>")
    rows = "".join(row.format(i=i, text="y" * (i * 37 % 1500)) for i in range(CELLS // 2))
    return f"<!doctype html><title>t</title><table>{rows}</table><pre>{'z' * 300_000}</pre>"


def test_a_parse_short_of_memory_raises_memory_error(tmp_path):
    """Across limits from nothing to what the parse needs, with one and four
    threads parsing at once, every lookup answers or raises MemoryError, and
    the child goes on to answer once the limit is lifted."""
    page = tmp_path / "tables.html"
    page.write_text(page_html())

    def child(threads, headroom_kb):
        return subprocess.run([sys.executable, "-c", CHILD, str(page), str(threads), str(headroom_kb)],
                              capture_output=True, text=True, timeout=120, env=SHORT_MALLOC)

    measured = child(1, "measure")
    need_kb = json.loads(measured.stdout) >> 10
    assert need_kb > 1024, need_kb
    # How each child and each lookup ended; the children that did not end
    # well, with what they said.
    ends, outcomes, faults = collections.Counter(), collections.Counter(), []
    for threads in (1, 4):
        for step in range(22):
            headroom_kb = need_kb * threads * step // 20
            done = child(threads, headroom_kb)
            ends[done.returncode] += 1
            where = f"{threads} threads, {headroom_kb} KB"
            if done.returncode != 0:
                faults.append(f"{where}: {done.returncode} {done.stderr[-500:]}")
                continue
            *calls, after = json.loads(done.stdout)
            if after != ["ok", CELLS]:
                faults.append(f"{where}: afterwards {after}")
            for call in calls:
                outcomes[call[0]] += 1
                if call not in (["ok", CELLS], ["MemoryError"]):
                    faults.append(f"{where}: {call}")
    assert not faults, (ends, outcomes, faults)
    assert outcomes["ok"] and outcomes["MemoryError"], outcomes
