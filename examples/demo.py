"""A short tour of what tarnwick_native can do today."""
import json
import struct
import zlib

import tarnwick_native as tw


def png(width: int, height: int, pixel: tuple[int, int, int, int]) -> bytes:
    """A tiny RGBA PNG filled with one colour."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + bytes(pixel) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


print("tarnwick_native", tw.__version__)
print("default debugger address:", tw.default_debugger_address())

before = "title: Home\nitems: 3\nfooter\n"
after = "title: Home\nitems: 4\nfooter\n"
result = json.loads(tw.diff_text(before, after))
print(f"text diff: +{result['additions']} -{result['removals']}")
print(result["diff"])

red = png(4, 4, (255, 0, 0, 255))
blue = png(4, 4, (0, 0, 255, 255))
print("screenshot diff:", tw.diff_screenshot(red, blue))
