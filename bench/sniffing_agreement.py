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

  PYTHONPATH=build/py .venv/bin/python bench/sniffing_agreement.py [dir] [--prefixed ru.windows-1251.short.html ...]
"""

import argparse
import codecs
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir", nargs="?", default=str(HERE.parent / "tests" / "data" / "sniffing" / "unlabelled"))
    ap.add_argument("--prefixed", nargs="*", default=PREFIXED, help="pages also served behind the ASCII prefix")
    args = ap.parse_args()

    pages = {p.name: p.read_bytes() for p in sorted(pathlib.Path(args.dir).glob("*.html"))}
    for name in args.prefixed:
        pages[name + "+prefix"] = ASCII_PREFIX + pages[name]
    server = LocalServer({"/" + name: (lambda body: lambda r: Reply(200, body, [("Content-Type", "text/html")]))(body)
                          for name, body in pages.items()})
    tmp = pathlib.Path(tempfile.mkdtemp(prefix="tarnwick-sniffing-"))
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp), page_load_timeout_secs=10,
                                retry_times=0)
    devtools = DevTools(debugging_port(tmp))
    session = tw.Session()
    agree = 0
    try:
        start = time.perf_counter()
        print("page\tours\tchromium")
        for name in pages:
            url = server.url("/" + name)
            text = session.get(url).text
            theirs = chromium_charset(browser, devtools, url).lower()
            same = text == decoded(pages[name], theirs)
            ours = theirs if same else next((e for e in CODECS if decoded(pages[name], e) == text), "?")
            agree += same
            print(f"{name}\t{ours}\t{theirs}{'' if same else chr(9) + 'differs'}")
        print(f"{agree} of {len(pages)} agree ({time.perf_counter() - start:.0f} s)")
    finally:
        devtools.close()
        browser.close()
        server.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
