"""A minimal DevTools client on the standard library alone: one blocking
socket, hand-written WebSocket frames, one command at a time (or one batch
sent whole before its answers are read).

Tests use it as an independent side channel into the browser under test
(listing tabs, running a script with a user gesture where the library has no
such call yet); the page and element benchmarks use it as the floor that the
library's own round trips are measured against.
"""

import base64
import json
import os
import socket
import struct
import urllib.parse
import urllib.request


class DevTools:
    """Connects to the browser endpoint of the DevTools server at 127.0.0.1:`port`."""

    def __init__(self, port, timeout=10.0):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version", timeout=timeout) as r:
            ws_url = json.load(r)["webSocketDebuggerUrl"]
        parts = urllib.parse.urlsplit(ws_url)
        self._sock = socket.create_connection((parts.hostname, parts.port), timeout=timeout)
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self._sock.sendall((f"GET {parts.path} HTTP/1.1\r\nHost: {parts.netloc}\r\nUpgrade: websocket\r\n"
                            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                            "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self._buf = b""
        while b"\r\n\r\n" not in self._buf:
            self._buf += self._recv()
        head, self._buf = self._buf.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(head.decode(errors="replace"))
        self._id = 0

    def _recv(self):
        chunk = self._sock.recv(65536)
        if not chunk:
            raise ConnectionError("the browser closed the connection")
        return chunk

    def _read(self, n):
        while len(self._buf) < n:
            self._buf += self._recv()
        out, self._buf = self._buf[:n], self._buf[n:]
        return out

    def _send_text(self, text):
        payload = text.encode()
        n = len(payload)
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        # Client frames are masked; a zero mask leaves the payload as it is.
        self._sock.sendall(header + b"\0\0\0\0" + payload)

    def _message(self):
        """The next whole text message (fragments joined; control frames skipped)."""
        parts = []
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            data = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise ConnectionError("the browser closed the WebSocket")
            if opcode in (0x9, 0xA):
                continue
            parts.append(data)
            if b0 & 0x80:
                return b"".join(parts)

    def _send(self, method, params, session):
        self._id += 1
        message = {"id": self._id, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        self._send_text(json.dumps(message))
        return self._id

    def command(self, method, params=None, session=None):
        """Sends one command and returns its result; events in between are dropped."""
        sent = self._send(method, params, session)
        while True:
            answer = json.loads(self._message())
            if answer.get("id") == sent:
                if "error" in answer:
                    raise RuntimeError(f"{method}: {answer['error']}")
                return answer["result"]

    def pipeline(self, calls, session=None):
        """Sends every (method, params) of `calls` before reading any answer;
        returns the results in the order of `calls`."""
        sent = [self._send(method, params, session) for method, params in calls]
        wanted = dict(zip(sent, (method for method, _ in calls)))
        results = {}
        while len(results) < len(sent):
            answer = json.loads(self._message())
            method = wanted.get(answer.get("id"))
            if method is None:
                continue
            if "error" in answer:
                raise RuntimeError(f"{method}: {answer['error']}")
            results[answer["id"]] = answer["result"]
        return [results[i] for i in sent]

    def tabs(self):
        """The page targets: [{targetId, url, browserContextId, ...}]."""
        return [t for t in self.command("Target.getTargets")["targetInfos"] if t["type"] == "page"]

    def target_id(self, url):
        """The id of the one tab showing `url`."""
        found = [t["targetId"] for t in self.tabs() if t["url"] == url]
        if len(found) != 1:
            raise LookupError(f"{len(found)} tabs show {url}")
        return found[0]

    def attach(self, target_id):
        return self.command("Target.attachToTarget", {"targetId": target_id, "flatten": True})["sessionId"]

    def evaluate(self, session, expression, gesture=False):
        result = self.command("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                   "userGesture": gesture}, session)
        return result["result"].get("value")

    def close(self):
        self._sock.close()
