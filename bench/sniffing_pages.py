"""Writes a folder of unlabelled HTML pages for bench/sniffing_agreement.py:
real sentences in many languages, taken from the message catalogs installed
under /usr/share/locale, encoded in the legacy encodings their pages use, in
the shapes unlabelled pages come in. The same catalogs and seed give the same
pages. Each file is named LANG.ENCODING.SHAPE.NN.html, ENCODING being the one
the bytes are in (the bench reads it from the name).

Shapes:
  words     a bare page of one to three words
  short     a bare page of one sentence
  long      a page of its own language: title, heading, paragraphs
  framed    one sentence inside an English page (navigation, footer)
  framedw   one to three words inside an English page ("at aikštė Square")
  phraseN   N consecutive words (1-10) inside an English page

Sets (--set): "table", the non-Western kinds (Baltic, Cyrillic phrases and
the other scripts); "western", windows-1252 text in twelve languages, the
guard that a rule reading other scripts must not misread.

  python3 bench/sniffing_pages.py OUT_DIR [--set table|western] [--seed N]
"""

import argparse
import gettext
import glob
import pathlib
import random
import re

FRAMES = [
    ("<!DOCTYPE html>\n<html>\n<head>\n<title>Local news - City Herald</title>\n"
     "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
     "<link rel=\"stylesheet\" href=\"/static/site.css\">\n</head>\n<body>\n"
     "<header><a href=\"/\" class=\"logo\">City Herald</a>\n<nav><a href=\"/\">Home</a> | <a href=\"/world\">World</a> | "
     "<a href=\"/sport\">Sport</a> | <a href=\"/contact\">Contact us</a></nav></header>\n"
     "<main><article><h1>Local news</h1>\n<p class=\"meta\">Posted by admin on 12 May 2024 | 3 comments</p>\n"
     "<p>{text}</p>\n</article></main>\n"
     "<footer>Copyright 2024 City Herald. All rights reserved. <a href=\"/terms\">Terms of use</a></footer>\n"
     "</body>\n</html>\n"),
    ("<html><head><title>Travel notes</title></head><body>\n<h2>Day three</h2>\n"
     "<p>We walked from the station to the old town and stopped for coffee. The sign on the corner said "
     "<b>{text}</b>, which our guide translated for us.</p>\n<p>More photos tomorrow.</p>\n"
     "<div class=\"share\">Share this post: <a href=\"#\">Twitter</a> <a href=\"#\">Facebook</a></div>\n</body></html>\n"),
    ("<!DOCTYPE html><html lang=\"en\"><head><title>Product 4411 | Shop</title>"
     "<script>var cart = {items: [], total: 0};</script></head><body>\n"
     "<div id=\"top\"><a href=\"/\">Shop</a> &gt; <a href=\"/books\">Books</a></div>\n"
     "<h1>Imported title</h1>\n<table><tr><td>Original title:</td><td>{text}</td></tr>\n"
     "<tr><td>Price:</td><td>12.90 EUR</td></tr><tr><td>In stock:</td><td>yes</td></tr></table>\n"
     "<p><a href=\"/cart\">Add to cart</a></p>\n</body></html>\n"),
    ("<html>\n<head><title>Forum - Language corner</title></head>\n<body>\n"
     "<table class=\"posts\"><tr><td class=\"author\">user2291</td><td>How do you say this properly? "
     "I read <i>{text}</i> in a book and I am not sure about it.</td></tr>\n"
     "<tr><td class=\"author\">moderator</td><td>Please use the search before posting.</td></tr></table>\n"
     "<p>Powered by a forum engine. Terms | Privacy</p>\n</body>\n</html>\n"),
]

BARE = "<html><body><p>{text}</p></body></html>\n"
LONG = ("<!DOCTYPE html>\n<html>\n<head>\n<title>{title}</title>\n</head>\n<body>\n<h1>{title}</h1>\n"
        "{paragraphs}\n<p><a href=\"/\">{link}</a></p>\n</body>\n</html>\n")

# Catalog names differ from page language codes in a few places.
CATALOG = {"zh": "zh_CN", "tw": "zh_TW", "no": "nb"}
# Letters the pages of a language are written in, for picking words of the
# language (not identifiers) out of the catalogs.
LETTERS = r"[^\W\d_]"

# (language, encoding, shapes with their counts). Baltic, Cyrillic phrases
# in English pages, and a few pages of every other kind the detection reads.
TABLE = [
    ("lt", "windows-1257", {"words": 8, "short": 8, "long": 8, "framed": 8, "framedw": 8}),
    ("lv", "windows-1257", {"words": 8, "short": 8, "long": 8, "framed": 8, "framedw": 8}),
    ("et", "windows-1257", {"short": 6, "long": 6, "framed": 6}),
    ("lt", "iso-8859-13", {"short": 4, "long": 4, "framed": 4}),
    ("lv", "iso-8859-13", {"short": 4, "long": 4, "framed": 4}),
    ("lv", "iso-8859-4", {"short": 4, "long": 4}),
    ("ru", "windows-1251", {"phrase%d" % n: 6 for n in range(1, 11)} | {"short": 4, "long": 4, "framed": 4}),
    ("uk", "windows-1251", {"phrase%d" % n: 2 for n in range(1, 11)} | {"short": 3, "long": 3, "framed": 3}),
    ("bg", "windows-1251", {"phrase%d" % n: 2 for n in range(1, 11)} | {"short": 3, "long": 3, "framed": 3}),
    ("ru", "koi8-r", {"phrase%d" % n: 1 for n in range(1, 11)} | {"short": 3, "long": 3, "framed": 3}),
    ("uk", "koi8-u", {"short": 3, "long": 3, "framed": 3}),
    ("ru", "ibm866", {"phrase%d" % n: 1 for n in range(1, 11)} | {"short": 3, "long": 3, "framed": 3}),
    ("el", "windows-1253", {"short": 3, "long": 3, "framed": 3, "phrase2": 2, "phrase4": 2}),
    ("he", "windows-1255", {"short": 3, "long": 3, "framed": 3, "phrase2": 2, "phrase4": 2}),
    ("ar", "windows-1256", {"short": 3, "long": 3, "framed": 3}),
    ("th", "windows-874", {"short": 3, "long": 3, "framed": 3}),
    ("tr", "windows-1254", {"short": 3, "long": 3, "framed": 3}),
    ("cs", "windows-1250", {"short": 3, "long": 3, "framed": 3, "framedw": 3}),
    ("cs", "iso-8859-2", {"short": 3, "long": 3, "framed": 3}),
    ("sk", "windows-1250", {"short": 3, "long": 3, "framed": 3}),
    ("pl", "windows-1250", {"short": 3, "long": 3, "framed": 3, "framedw": 3}),
    ("pl", "iso-8859-2", {"short": 3, "long": 3, "framed": 3}),
    ("hr", "windows-1250", {"short": 3, "long": 3, "framed": 3}),
    ("sl", "windows-1250", {"short": 3, "long": 3, "framed": 3}),
    ("hu", "windows-1250", {"short": 3, "long": 3, "framed": 3}),
    ("ro", "windows-1250", {"short": 3, "long": 3, "framed": 3}),
    ("ja", "shift_jis", {"short": 3, "long": 3, "framed": 3}),
    ("ja", "euc-jp", {"short": 3, "long": 3, "framed": 3}),
    ("zh", "gbk", {"short": 3, "long": 3, "framed": 3}),
    ("tw", "big5", {"short": 3, "long": 3, "framed": 3}),
    ("ko", "euc-kr", {"short": 3, "long": 3, "framed": 3}),
]

WESTERN_LANGUAGES = ["fr", "de", "es", "pt", "it", "nl", "sv", "da", "no", "fi", "ca", "is"]
WESTERN = [(lang, "windows-1252", {"words": 8, "short": 20, "sentences": 12, "long": 20, "framed": 16, "framedw": 16})
           for lang in WESTERN_LANGUAGES]

PY_CODECS = {"windows-1257": "cp1257", "iso-8859-13": "iso8859_13", "iso-8859-4": "iso8859_4",
             "windows-1251": "cp1251", "koi8-r": "koi8_r", "koi8-u": "koi8_u", "ibm866": "cp866",
             "windows-1253": "cp1253", "windows-1255": "cp1255", "windows-1256": "cp1256", "windows-874": "cp874",
             "windows-1254": "cp1254", "windows-1250": "cp1250", "iso-8859-2": "iso8859_2", "shift_jis": "cp932",
             "euc-jp": "euc_jp", "gbk": "gbk", "big5": "big5", "euc-kr": "euc_kr", "windows-1252": "cp1252"}


def catalog_strings(lang):
    """The translated strings of a language that read as prose: no format
    directives, markup or paths, mostly letters."""
    out = []
    for path in sorted(glob.glob(f"/usr/share/locale/{CATALOG.get(lang, lang)}/LC_MESSAGES/*.mo")):
        try:
            with open(path, "rb") as f:
                catalog = gettext.GNUTranslations(f)._catalog
        except Exception:  # a catalog Python cannot read
            continue
        for key in sorted(catalog, key=str):
            s = catalog[key]
            if not isinstance(s, str) or not key or re.search(r"[%{}<>\\/_=|\n\t@#$&*\[\]]|--|\.\.|https?:", s):
                continue
            s = s.replace("\u0219", "\u015f").replace("\u021b", "\u0163")  # Romanian letters windows-1250 has
            s = s.replace("\u0218", "\u015e").replace("\u021a", "\u0162").strip()
            if len(s) < 12 or sum(c.isalpha() for c in s) < 0.7 * len(s.replace(" ", "")):
                continue
            out.append(s)
    return sorted(set(out))


def encodable(s, encoding):
    try:
        s.encode(PY_CODECS[encoding])
        return True
    except UnicodeEncodeError:
        return False


def has_high(s):
    return any(ord(c) > 0x7F for c in s)


class Source:
    def __init__(self, lang, encoding, rng):
        self.rng = rng
        strings = [s for s in catalog_strings(lang) if encodable(s, encoding)]
        self.sentences = [s for s in strings if len(s.split()) >= 4 and has_high(s) and len(s) <= 160]
        self.words = sorted({w for s in strings for w in re.findall(LETTERS + "+", s) if has_high(w) and len(w) >= 3})
        # Runs of words for phrases: words of letters only, in the order they
        # stand in a sentence.
        self.word_runs = [re.findall(LETTERS + "+", s) for s in strings]
        if not self.sentences:
            raise SystemExit(f"no usable sentences for {lang} in {encoding}")

    def sentence(self):
        return self.rng.choice(self.sentences)

    def sentences_of(self, size):
        out = []
        while sum(len(s) for s in out) < size:
            out.append(self.sentence())
        return out

    def some_words(self):
        return " ".join(self.rng.sample(self.words, self.rng.randint(1, 3)))

    def phrase(self, n):
        runs = [r for r in self.word_runs if len(r) >= n and all(has_high(w) for w in r)]
        run = self.rng.choice(runs)
        start = self.rng.randint(0, len(run) - n)
        return " ".join(run[start:start + n])


def page(source, shape, rng):
    if shape == "words":
        return BARE.format(text=source.some_words())
    if shape == "short":
        return BARE.format(text=source.sentence())
    if shape == "sentences":
        return BARE.format(text=" ".join(source.sentences_of(200)))
    if shape == "long":
        paragraphs = "\n".join("<p>" + " ".join(source.sentences_of(rng.randint(150, 300))) + "</p>"
                               for _ in range(rng.randint(2, 4)))
        return LONG.format(title=source.sentence()[:40], paragraphs=paragraphs, link=source.some_words())
    frame = rng.choice(FRAMES)
    if shape == "framed":
        return frame.replace("{text}", source.sentence())
    if shape == "framedw":
        return frame.replace("{text}", source.some_words())
    if shape.startswith("phrase"):
        return frame.replace("{text}", source.phrase(int(shape[len("phrase"):])))
    raise ValueError(shape)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--set", choices=["table", "western"], default="table")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    rng = random.Random(args.seed)
    written = 0
    for lang, encoding, shapes in (TABLE if args.set == "table" else WESTERN):
        source = Source(lang, encoding, rng)
        for shape, count in shapes.items():
            for i in range(count):
                body = page(source, shape, rng).encode(PY_CODECS[encoding])
                (out / f"{lang}.{encoding}.{shape}.{i:02d}.html").write_bytes(body)
                written += 1
    print(f"{written} pages in {out}")


if __name__ == "__main__":
    main()
