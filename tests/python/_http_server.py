"""A small HTTP(S) server for tests, run in a thread of the test process.

Because it shares the interpreter with the code under test, a client call that
kept the interpreter lock while waiting on the network would never get its
answer: every test that talks to it also checks that the lock is released.

Routes are functions of one `Request` returning a `Reply`; every request is
recorded, so tests can look at what the client actually sent.
"""

import http.server
import json
import socket
import ssl
import threading
import urllib.parse
from dataclasses import dataclass, field


@dataclass
class Request:
    method: str
    path: str  # without the query
    query: dict  # name -> last value
    headers: dict  # lower-case name -> value (last one wins)
    body: bytes
    raw_path: str = ""


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: list = field(default_factory=list)  # [(name, value)], repeats allowed
    # Sent chunked, each piece of the body a chunk, when not None: a split
    # here is a split in the client's reads too.
    chunks: list = None


def json_reply(value, status=200):
    return Reply(status, json.dumps(value).encode(), [("Content-Type", "application/json")])


def echo(request):
    """What the client sent, as JSON."""
    return json_reply({
        "method": request.method,
        "path": request.raw_path,
        "headers": request.headers,
        "body": request.body.decode("latin-1"),
    })


class _QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped clients are part of the tests


class LocalServer:
    """Serves `routes` ({path: handler}) on 127.0.0.1 at a free port; an
    `ssl.SSLContext` makes it HTTPS."""

    def __init__(self, routes, tls=None):
        self.routes = dict(routes)
        self.requests = []
        self._lock = threading.Lock()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"  # keep-alive, as clients expect
            # Headers and body leave in separate writes: without this the
            # body waits for the client's delayed acknowledgement (~40 ms).
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def _handle(self):
                parsed = urllib.parse.urlsplit(self.path)
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                request = Request(
                    method=self.command,
                    path=parsed.path,
                    query=dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)),
                    headers={k.lower(): v for k, v in self.headers.items()},
                    body=body,
                    raw_path=self.path,
                )
                with owner._lock:
                    owner.requests.append(request)
                handler = owner.routes.get(parsed.path)
                reply = handler(request) if handler else Reply(404, b"not found")
                try:
                    self.send_response(reply.status)
                    for name, value in reply.headers:
                        self.send_header(name, value)
                    if reply.chunks is None:
                        self.send_header("Content-Length", str(len(reply.body)))
                    else:
                        self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    if self.command == "HEAD":
                        pass
                    elif reply.chunks is None:
                        self.wfile.write(reply.body)
                    else:
                        for chunk in [c for c in reply.chunks if c] + [b""]:
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    self.close_connection = True  # the client gave up (a timeout)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle

        self._server = _QuietServer(("127.0.0.1", 0), Handler)
        if tls is not None:
            # The handshake happens in the connection's own thread, so a
            # client that refuses the certificate cannot stall the server.
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True,
                                                  do_handshake_on_connect=False)
        self.port = self._server.server_address[1]
        self.scheme = "https" if tls is not None else "http"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

    def url(self, path="/", host="127.0.0.1"):
        return f"{self.scheme}://{host}:{self.port}{path}"

    def seen(self, path):
        """The requests recorded for `path`, in arrival order."""
        with self._lock:
            return [r for r in self.requests if r.path == path]

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)


class RawServer:
    """A server of raw bytes on 127.0.0.1 at a free port, for answers no
    HTTP library would write (bodies short of their length, connections
    held or dropped): each connection is served by `serve(conn)` in a thread
    of its own. close() ends the listener and drops every connection still
    open."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._open = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def serve(self, conn):
        raise NotImplementedError

    @staticmethod
    def read_head(conn, pending=b""):
        """(the request's head, what came after it), or None when the client
        hung up first."""
        while b"\r\n\r\n" not in pending:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            pending += chunk
        head, rest = pending.split(b"\r\n\r\n", 1)
        return head, rest

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._open.append(conn)
            threading.Thread(target=self._serve_one, args=(conn,), daemon=True).start()

    def _serve_one(self, conn):
        try:
            with conn:
                self.serve(conn)
        except OSError:
            pass
        finally:
            with self._lock:
                self._open.remove(conn)

    def close(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            for conn in self._open:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
