"""How the session decodes labelled text beside the Encoding Standard and
Chromium, encoding by encoding: the malformed and edge inputs of the
decoder tests (tests/data/decoding/cases.json, whose texts are the
Standard's), and bytes 0x80 to 0xFF of every single-byte encoding (the
Standard's indexes). Then the labels: the encoding Chromium reads a page in
under each label of the Standard's table, where it differs.

Every body is served on 127.0.0.1 as text/plain with the encoding's name as
its charset and read by Session.get; Chromium decodes the same bytes with
TextDecoder (the byte-order mark kept), which refuses the replacement
encoding, so its rows show n/a.

  PYTHONPATH=build/py .venv/bin/python bench/decoding_agreement.py
"""

import json
import pathlib
import shutil
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE.parent / "tests" / "data"
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import tarnwick_native as tw  # noqa: E402
from _devtools import DevTools  # noqa: E402
from _http_server import LocalServer, Reply  # noqa: E402
from _processes import debugging_port  # noqa: E402

SINGLE_BYTE_HEADING = "Legacy single-byte encodings"


def chromium_decode(devtools, session, encoding, body):
    expr = (f"(() => {{ try {{ return Array.from(new TextDecoder({json.dumps(encoding)}, {{ignoreBOM: true}})"
            f".decode(new Uint8Array({list(body)}))).map(c => c.codePointAt(0)); }} catch (e) {{ return null; }} }})()")
    points = devtools.evaluate(session, expr)
    return None if points is None else "".join(map(chr, points))


def main():
    cases = json.loads((DATA / "decoding" / "cases.json").read_text())
    table = json.loads((DATA / "encoding-standard" / "encodings.json").read_text())
    indexes = json.loads((DATA / "encoding-standard" / "indexes.json").read_text())

    # (encoding, what, bytes, the Standard's text)
    rows = [(enc, "edge " + c["bytes"], bytes.fromhex(c["bytes"]), c["text"]) for enc, cs in cases.items() for c in cs]
    single = [enc["name"].lower() for group in table if group["heading"] == SINGLE_BYTE_HEADING for enc in group["encodings"]]
    for enc in single:
        index = indexes["iso-8859-8" if enc == "iso-8859-8-i" else enc]
        for b in range(0x80, 0x100):
            cp = index[b - 0x80]
            rows.append((enc, f"byte {b:02X}", bytes([b]), chr(cp) if cp is not None else "\ufffd"))

    routes = {f"/{i}": (lambda r, enc=enc, body=body: Reply(200, body, [("Content-Type", f"text/plain; charset={enc}")]))
              for i, (enc, _, body, _) in enumerate(rows)}
    labels = [(label, enc["name"].lower()) for group in table for enc in group["encodings"] for label in enc["labels"]]
    for i, (label, _) in enumerate(labels):
        routes[f"/label/{i}"] = lambda r, label=label: Reply(200, b"<p>x", [("Content-Type", f"text/html; charset={label}")])
    server = LocalServer(routes)
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-decoding-"))
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10,
                                retry_times=0)
    devtools = DevTools(debugging_port(tmp))
    client = tw.Session()
    try:
        start = time.perf_counter()
        page = browser.new_page(server.url("/0"))
        target = devtools.target_id(server.url("/0"))
        session = devtools.attach(target)
        tally = {}  # encoding -> [edge rows, ours, chromium, single bytes, ours, chromium]
        differing = []
        for i, (enc, what, body, standard) in enumerate(rows):
            ours = client.get(server.url(f"/{i}")).text
            theirs = chromium_decode(devtools, session, enc, body)
            t = tally.setdefault(enc, [0, 0, 0, 0, 0, 0])
            k = 0 if what.startswith("edge") else 3
            t[k] += 1
            t[k + 1] += ours == standard
            t[k + 2] += theirs == standard
            if ours != standard or theirs != standard:
                differing.append(f"{enc}\t{what}\tstandard {ascii(standard)}\tours {ascii(ours)}\t"
                                 f"chromium {'n/a' if theirs is None else ascii(theirs)}")
        print("encoding\tedge rows equal to the Standard: ours, chromium\tsingle bytes: ours, chromium")
        for enc, (n, ours, theirs, sn, sours, stheirs) in tally.items():
            edge = f"{ours}/{n}, {theirs if enc != 'replacement' else 'n/a'}/{n}" if n else "-"
            byte = f"{sours}/{sn}, {stheirs}/{sn}" if sn else "-"
            print(f"{enc}\t{edge}\t{byte}")
        edge_rows = [t for t in tally.values() if t[0]]
        print(f"edge rows: ours {sum(t[1] for t in edge_rows)} of {sum(t[0] for t in edge_rows)}, "
              f"chromium {sum(t[2] for t in edge_rows)}; single bytes: ours {sum(t[4] for t in tally.values())} of "
              f"{sum(t[3] for t in tally.values())}, chromium {sum(t[5] for t in tally.values())}")
        print("\nrows that differ from the Standard:")
        print("\n".join(differing) or "none")

        print("\nlabels Chromium reads otherwise (document.characterSet):")
        other = 0
        for i, (label, name) in enumerate(labels):
            page.goto(server.url(f"/label/{i}"))
            read = devtools.evaluate(session, "document.characterSet").lower()
            if read != name:
                other += 1
                print(f"{label}\t{name}\tchromium: {read}")
        print(f"{other} of {len(labels)} labels ({time.perf_counter() - start:.0f} s)")
    finally:
        devtools.close()
        browser.close()
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
