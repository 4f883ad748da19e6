"""Which encoding each unlabelled page is read in, by Session.get and by
Chromium (its document.characterSet), page by page, with the count of pages
whose text the two read alike. The session's encoding is the one of the
encodings below whose decoding gives its text (Chromium's first).

Every page of a directory (by default the undeclared-encoding table of the
tests) is served on 127.0.0.1 as text/html without a charset, and a few of
them again behind 70 KB of ASCII script (the "+prefix" rows), which puts the
legacy text past the first 64 KB. Both readers fetch the same bytes.
Chromium's answer on a "+prefix" row depends on how the bytes reach it: now
and then it reads one as windows-1252.

A page named LANG.ENCODING.SHAPE[.NN].html (as bench/sniffing_pages.py writes
them) is in ENCODING: --by-kind then counts, for each LANG.ENCODING.SHAPE, the
pages each reader decodes right and the pages the two read alike. --chromium
keeps Chromium's answers in a file and reads them from there on later runs,
so that two builds of the session are compared on the same answers.

  PYTHONPATH=build/py .venv/bin/python bench/sniffing_agreement.py [dir] [--prefixed ru.windows-1251.short.html ...]
      [--by-kind] [--chromium answers.tsv]
"""

import argparse
import codecs
import collections
import pathlib
import shutil
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import tarnwick_native as tw  # noqa: E402
from _devtools import DevTools  # noqa: E402
from _http_server import LocalServer, Reply  # noqa: E402
from _processes import debugging_port  # noqa: E402

# 70 KB of script that says nothing about the encoding.
ASCII_PREFIX = (b"<!DOCTYPE html><html><head><script>\n" +
                b"".join(b"var v%05d = [%d, 'item %d', {k: %d}];\n" % (i, i, i, i) for i in range(1650)) +
                b"</script></head>\n")
PREFIXED = ["ru.windows-1251.short.html", "pl.windows-1250.short.html", "ja.shift_jis.short.html"]

# WHATWG names and the Python codecs that decode as they do on these pages.
CODECS = {"windows-1252": "cp1252", "windows-1250": "cp1250", "iso-8859-2": "iso8859_2", "windows-1251": "cp1251",
          "koi8-r": "koi8_r", "koi8-u": "koi8_u", "ibm866": "cp866", "iso-8859-5": "iso8859_5",
          "windows-1253": "cp1253", "iso-8859-7": "iso8859_7", "windows-1254": "cp1254", "windows-1255": "cp1255",
          "iso-8859-8": "iso8859_8", "windows-1256": "cp1256", "windows-1257": "cp1257", "iso-8859-13": "iso8859_13",
          "iso-8859-4": "iso8859_4", "iso-8859-15": "iso8859_15", "iso-8859-16": "iso8859_16",
          "windows-874": "cp874", "shift_jis": "cp932", "euc-jp": "euc_jp", "gbk": "gb18030", "gb18030": "gb18030",
          "big5": "big5hkscs", "euc-kr": "cp949", "utf-8": "utf-8"}
CODECS["iso-8859-4"] = "iso8859_4"



# windows-1252 passes the five bytes Python's codec leaves undefined through
# as C1 controls, as the Encoding Standard does.
codecs.register_error("c1", lambda e: (e.object[e.start:e.end].decode("latin-1"), e.end))


def decoded(body, encoding):
    codec = CODECS.get(encoding)
    return body.decode(codec, "c1" if codec == "cp1252" else "replace") if codec else None


def chromium_charset(browser, devtools, url):
    page = browser.new_page()
    try:
        page.goto(url)
        session = devtools.attach(devtools.target_id(url))
        return devtools.evaluate(session, "document.characterSet")
    finally:
        page.close()


def true_encoding(name):
    """The ENCODING of LANG.ENCODING.SHAPE[.NN].html, if the name has one."""
    parts = name.split(".")
    return parts[1] if len(parts) >= 4 and parts[1] in CODECS else None


def kind(name):
    return ".".join(name.split(".")[:3]) if true_encoding(name) else name


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir", nargs="?", default=str(HERE.parent / "tests" / "data" / "sniffing" / "unlabelled"))
    ap.add_argument("--prefixed", nargs="*", default=PREFIXED, help="pages also served behind the ASCII prefix")
    ap.add_argument("--by-kind", action="store_true", help="counts by LANG.ENCODING.SHAPE")
    ap.add_argument("--chromium", help="a file of Chromium's answers, read if it exists, else written")
    args = ap.parse_args()

    pages = {p.name: p.read_bytes() for p in sorted(pathlib.Path(args.dir).glob("*.html"))}
    for name in args.prefixed:
        if name in pages:
            pages[name + "+prefix"] = ASCII_PREFIX + pages[name]
    known = {}
    if args.chromium and pathlib.Path(args.chromium).exists():
        known = dict(line.split("\t") for line in pathlib.Path(args.chromium).read_text().splitlines())
    server = LocalServer({"/" + name: (lambda body: lambda r: Reply(200, body, [("Content-Type", "text/html")]))(body)
                          for name, body in pages.items()})
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-sniffing-"))
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10,
                                retry_times=0)
    devtools = DevTools(debugging_port(tmp))
    session = tw.Session()
    agree = 0
    # kind -> [pages, ours right, Chromium's right, alike]
    kinds = collections.defaultdict(lambda: [0, 0, 0, 0])
    try:
        start = time.perf_counter()
        print("page\tours\tchromium")
        for name in pages:
            url = server.url("/" + name)
            text = session.get(url).text
            if name not in known:
                known[name] = chromium_charset(browser, devtools, url).lower()
            theirs = known[name]
            same = text == decoded(pages[name], theirs)
            ours = theirs if same else next((e for e in CODECS if decoded(pages[name], e) == text), "?")
            agree += same
            print(f"{name}\t{ours}\t{theirs}{'' if same else chr(9) + 'differs'}")
            if truth := true_encoding(name):
                right = decoded(pages[name], truth)
                row = kinds[kind(name)]
                row[0] += 1
                row[1] += text == right
                row[2] += decoded(pages[name], theirs) == right
                row[3] += same
        print(f"{agree} of {len(pages)} agree ({time.perf_counter() - start:.0f} s)")
        if args.by_kind and kinds:
            print("kind\tpages\tours right\tChromium right\talike")
            for k, row in sorted(kinds.items()):
                print(k, *row, sep="\t")
            print("all", *(sum(r[i] for r in kinds.values()) for i in range(4)), sep="\t")
        if args.chromium:
            pathlib.Path(args.chromium).write_text("".join(f"{n}\t{e}\n" for n, e in known.items()))
    finally:
        devtools.close()
        browser.close()
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
