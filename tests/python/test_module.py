"""The module itself: its attributes, the module functions, their JSON and
their argument errors."""

import json
import struct
import zlib

import pytest

import tarnwick_native as tw

CLASS_ORDER = [
    "Browser", "Page", "Element", "Frame", "ShadowRoot", "Session", "Response", "Document",
    "DocumentElement", "NetworkListener", "NetworkPacket", "NetworkRequest", "NetworkResponse",
    "NetworkInterceptor", "InterceptedRequest",
]


def png(width, height, pixel=(255, 255, 255, 255), overrides=None):
    """An RGBA PNG of one colour, with {(x, y): (r, g, b, a)} overrides."""
    overrides = overrides or {}
    rows = []
    for y in range(height):
        row = bytearray(b"\x00")
        for x in range(width):
            row += bytes(overrides.get((x, y), pixel))
        rows.append(bytes(row))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows)))
            + chunk(b"IEND", b""))


def canonical(text):
    """The JSON text the module promises: compact, sorted keys, UTF-8 kept."""
    return json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def test_version_and_debugger_address():
    assert tw.__version__ == "0.1.7"
    assert tw.version() == "0.1.7"
    assert tw.default_debugger_address() == "127.0.0.1:9222"


def test_module_attributes_in_order():
    assert tw.__doc__ == ""
    names = [n for n in vars(tw) if not n.startswith("__") or n == "__version__"]
    assert names[:5] == ["__version__", "version", "default_debugger_address", "diff_text", "diff_screenshot"]
    # Every class comes next, in the fixed order.
    assert names[5:] == CLASS_ORDER
    for c in names[5:]:
        cls = getattr(tw, c)
        assert cls.__module__ == "tarnwick_native" and cls.__qualname__ == c


@pytest.mark.parametrize("fn, signature, doc", [
    (tw.version, "()", None),
    (tw.default_debugger_address, "()", None),
    (tw.diff_text, "(before, after)",
     "Diff two text snapshots (Myers algorithm). Returns a JSON string with\n"
     "`identical`, `changed`, `additions`, `removals`, `unchanged`, and the\n"
     "unified `diff` text. (Parsed into a dict by the Python facade.)"),
    (tw.diff_screenshot, "(baseline, current, threshold=0.1)",
     "Diff two screenshot images pixel-by-pixel. `threshold` is the per-channel\n"
     "color distance in 0.0..=1.0 (fraction of 255). Returns a JSON string with\n"
     "`matched`, `mismatch_percentage`, `different_pixels`, `total_pixels`, and\n"
     "`dimension_mismatch` (only present when image sizes differ)."),
])
def test_text_signatures_and_docs(fn, signature, doc):
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
    assert fn.__module__ == "tarnwick_native"


@pytest.mark.parametrize("before, after, expected", [
    ("a", "a", '{"additions":0,"changed":false,"diff":"","identical":true,"removals":0,"unchanged":1}'),
    ("", "", '{"additions":0,"changed":false,"diff":"","identical":true,"removals":0,"unchanged":0}'),
    ("a\nb\nc\n", "a\nx\nc\n",
     '{"additions":1,"changed":true,"diff":"--- before\\n+++ after\\n@@ -1,3 +1,3 @@\\n a\\n-b\\n+x\\n c\\n",'
     '"identical":false,"removals":1,"unchanged":2}'),
    ("a", "a\n",
     '{"additions":1,"changed":true,"diff":"--- before\\n+++ after\\n@@ -1 +1 @@\\n-a\\n'
     '\\\\ No newline at end of file\\n+a\\n","identical":false,"removals":1,"unchanged":0}'),
])
def test_diff_text_json_is_byte_exact(before, after, expected):
    assert tw.diff_text(before, after) == expected
    assert tw.diff_text(after=after, before=before) == expected


def test_diff_text_escapes_as_json_and_keeps_utf8():
    before = 'quote " back \\ tab \t bell \x07 del \x7f\n'
    after = "é 中 \u2028 \x1f\r\n"
    out = tw.diff_text(before, after)
    assert out == canonical(out)
    assert json.loads(out)["diff"] == f"--- before\n+++ after\n@@ -1 +1 @@\n-{before}+{after}"
    assert '\\"' in out and "\\\\" in out and "\\t" in out and "\\r\\n" in out
    assert "\\u0007" in out and "\\u001f" in out and "\x7f" in out and "é 中 \u2028" in out


WHITE = (255, 255, 255, 255)
BLACK = (0, 0, 0, 255)


@pytest.mark.parametrize("baseline, current, kwargs, expected", ids=[
    "equal", "sizes differ", "one of three", "all differ", "default threshold", "explicit default",
    "small threshold", "int threshold"], argvalues=[
    (png(2, 2), png(2, 2), {},
     '{"different_pixels":0,"matched":true,"mismatch_percentage":0.0,"total_pixels":4}'),
    (png(100, 50), png(100, 51), {},
     '{"different_pixels":5000,"dimension_mismatch":{"actual":{"height":51,"width":100},'
     '"expected":{"height":50,"width":100}},"matched":false,"mismatch_percentage":100.0,"total_pixels":5000}'),
    (png(3, 1), png(3, 1, overrides={(1, 0): BLACK}), {},
     '{"different_pixels":1,"matched":false,"mismatch_percentage":33.33333333333333,"total_pixels":3}'),
    (png(2, 2), png(2, 2, BLACK), {},
     '{"different_pixels":4,"matched":false,"mismatch_percentage":100.0,"total_pixels":4}'),
    # An RGB distance of 20: below the default limit, above that of 0.01.
    (png(2, 1, BLACK), png(2, 1, (20, 0, 0, 255)), {},
     '{"different_pixels":0,"matched":true,"mismatch_percentage":0.0,"total_pixels":2}'),
    (png(2, 1, BLACK), png(2, 1, (20, 0, 0, 255)), {"threshold": 0.1},
     '{"different_pixels":0,"matched":true,"mismatch_percentage":0.0,"total_pixels":2}'),
    (png(2, 1, BLACK), png(2, 1, (20, 0, 0, 255), {(0, 0): BLACK}), {"threshold": 0.01},
     '{"different_pixels":1,"matched":false,"mismatch_percentage":50.0,"total_pixels":2}'),
    # float() semantics: an int threshold is accepted.
    (png(2, 1, BLACK), png(2, 1, (20, 0, 0, 255)), {"threshold": 1},
     '{"different_pixels":0,"matched":true,"mismatch_percentage":0.0,"total_pixels":2}'),
])
def test_diff_screenshot_json_is_byte_exact(baseline, current, kwargs, expected):
    assert tw.diff_screenshot(baseline, current, **kwargs) == expected


@pytest.mark.parametrize("args, prefix", [
    ((b"not an image", png(1, 1)), "Failed to decode baseline image: "),
    ((png(1, 1), b""), "Failed to decode current image: "),
])
def test_diff_screenshot_failure_is_a_plain_runtime_error(args, prefix):
    with pytest.raises(RuntimeError) as info:
        tw.diff_screenshot(*args)
    assert type(info.value) is RuntimeError
    assert len(info.value.args) == 1 and info.value.args[0].startswith(prefix)
    assert not hasattr(info.value, "kind") and not hasattr(info.value, "operation")


IMAGE = png(1, 1)

ARGUMENT_ERRORS = [
    # Conversions: TypeError naming the argument.
    (lambda: tw.diff_text(b"a", "b"), TypeError, "argument 'before': "),
    (lambda: tw.diff_text(None, "b"), TypeError, "argument 'before': "),
    (lambda: tw.diff_text("a", 1), TypeError, "argument 'after': "),
    (lambda: tw.diff_screenshot(bytearray(IMAGE), IMAGE), TypeError, "argument 'baseline': "),
    (lambda: tw.diff_screenshot(IMAGE, memoryview(IMAGE)), TypeError, "argument 'current': "),
    (lambda: tw.diff_screenshot(IMAGE, "png"), TypeError, "argument 'current': "),
    (lambda: tw.diff_screenshot(IMAGE, IMAGE, None), TypeError, "argument 'threshold': "),
    (lambda: tw.diff_screenshot(IMAGE, IMAGE, threshold="0.5"), TypeError, "argument 'threshold': "),
    # A threshold outside 0..1 makes every pixel differ, or none.
    (lambda: tw.diff_screenshot(IMAGE, IMAGE, float("nan")), ValueError,
     "argument 'threshold': expected a number from 0 to 1, got NaN"),
    (lambda: tw.diff_screenshot(IMAGE, IMAGE, -0.01), ValueError,
     "argument 'threshold': expected a number from 0 to 1, got -0.01"),
    (lambda: tw.diff_screenshot(IMAGE, IMAGE, threshold=2), ValueError,
     "argument 'threshold': expected a number from 0 to 1, got 2"),
    # Other exception types of a conversion pass through unchanged.
    (lambda: tw.diff_text("\ud800", "b"), UnicodeEncodeError, "surrogates not allowed"),
    (lambda: tw.diff_screenshot(IMAGE, IMAGE, 10 ** 400), OverflowError, "int too large to convert to float"),
    # Matching: TypeError naming the callable and the parameter.
    (lambda: tw.diff_text("a"), TypeError, "diff_text() missing required argument 'after'"),
    (lambda: tw.diff_text(after="a"), TypeError, "diff_text() missing required argument 'before'"),
    (lambda: tw.diff_text("a", "b", "c"), TypeError, "diff_text() takes 2 arguments (3 given)"),
    (lambda: tw.diff_screenshot(IMAGE, IMAGE, 0.1, 1), TypeError, "diff_screenshot() takes at most 3 arguments (4 given)"),
    (lambda: tw.diff_text("a", "b", before="c"), TypeError, "diff_text() got multiple values for argument 'before'"),
    (lambda: tw.diff_text("a", "b", other="c"), TypeError, "diff_text() got an unexpected keyword argument 'other'"),
    (lambda: tw.version(1), TypeError, "version() takes no arguments (1 given)"),
    (lambda: tw.default_debugger_address(port=1), TypeError,
     "default_debugger_address() got an unexpected keyword argument 'port'"),
]


@pytest.mark.parametrize("call, error, words", ARGUMENT_ERRORS)
def test_argument_errors(call, error, words):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    message = str(info.value)
    if words.startswith("argument '"):
        assert message.startswith(words)
    else:
        assert words in message
