"""Parse time per MB of our HTML parser from 10 KB to 10 MB, against selectolax (lexbor) and lxml.

Two page shapes of the same density at every size: the catalogue of
session_bench (about one node per 100 bytes, text heavy) and a dense listing
(about one node per 15 bytes, as markup-heavy real pages are). Each round
parses a fresh text: ours through a fresh response whose document is parsed
by the first query, a query that matches nothing; the peers from bytes.

Run with the project venv, the module installed:
  .venv/bin/python bench/parse_bench.py [--rounds 7] [--sizes 10e3,100e3,1e6,10e6]
A peer that is not installed is skipped.
"""

import argparse
import gc
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from session_bench import make_page  # noqa: E402


def catalogue(target):
    return make_page(items=max(10, round(target / 1000)), target=target)


def dense(target):
    rows, size, i = [], 0, 0
    while size < target:
        row = (f'<li class="r"><a href="/p/{i}">Name {i}</a> <b>{i % 97}</b>'
               f'<span class="p">{i}.99</span><i>new</i></li>\n')
        rows.append(row)
        size += len(row)
        i += 1
    return f"<!doctype html><html><head><title>List</title></head><body><ul>\n{''.join(rows)}</ul></body></html>"


def time_ours(html, rounds):
    import tarnwick_native as tw
    path = os.path.join(tempfile.mkdtemp(), "page.html")
    with open(path, "w", encoding="utf-8") as f:
        f.write(html)
    session = tw.Session()
    times = []
    for _ in range(rounds):
        response = session.get(path)
        doc = response.document
        gc.collect()
        start = time.perf_counter()
        doc.find_all("css:#none")
        times.append(time.perf_counter() - start)
        del doc, response
    os.remove(path)
    return times


def time_peer(parse, data, rounds):
    times = []
    for _ in range(rounds):
        gc.collect()
        start = time.perf_counter()
        tree = parse(data)
        times.append(time.perf_counter() - start)
        del tree
    return times


def peers():
    out = []
    try:
        from selectolax.lexbor import LexborHTMLParser
        out.append(("selectolax (lexbor)", LexborHTMLParser))
    except ImportError:
        print("selectolax: not installed")
    try:
        import lxml.html
        out.append(("lxml", lxml.html.document_fromstring))
    except ImportError:
        print("lxml: not installed")
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--sizes", default="10e3,100e3,1e6,10e6")
    args = parser.parse_args()
    sizes = [int(float(s)) for s in args.sizes.split(",")]
    others = peers()
    for shape, make in [("catalogue", catalogue), ("dense", dense)]:
        print(f"\n{shape} page: ms per MB, median (best) of {args.rounds} rounds")
        print(f"  {'size':>10}  {'tarnwick':>16}" + "".join(f"{name:>22}" for name, _ in others))
        for size in sizes:
            html = make(size)
            data = html.encode()
            mb = len(data) / 1e6
            # Small pages take microseconds: repeat them so each round is long enough to time.
            rounds = args.rounds * max(1, int(1e6 // max(size, 1)) // 10 or 1)
            cells = []
            for times in [time_ours(html, rounds)] + [time_peer(p, data, rounds) for _, p in others]:
                cells.append(f"{statistics.median(times) * 1000 / mb:>9.2f} ({min(times) * 1000 / mb:.2f})")
            print(f"  {len(data) / 1e3:>8.0f}KB  {cells[0]:>16}" + "".join(f"{c:>22}" for c in cells[1:]))


if __name__ == "__main__":
    main()
