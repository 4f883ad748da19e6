"""Two builds side by side in one bench run: each build's side is the bench's
own script run with --worker by the interpreter that imports that build; it
sends {"ready": true} once set up and then answers each JSON request line on
its stdin with one JSON line on its stdout. The pages are served over HTTP by
a process of their own, so that neither build's process serves them."""

import argparse
import contextlib
import json
import shutil
import subprocess
import sys
import time

from _processes import free_port


class BuildWorker:
    def __init__(self, label, python, script, *args):
        self.label = label
        self._p = subprocess.Popen([python, str(script), "--worker", *args], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        assert json.loads(self._p.stdout.readline())["ready"]

    def send(self, request):
        self._p.stdin.write(json.dumps(request) + "\n")
        self._p.stdin.flush()

    def receive(self):
        return json.loads(self._p.stdout.readline())

    def ask(self, **request):
        self.send(request)
        return self.receive()

    def close(self, timeout=60):
        self._p.stdin.close()
        self._p.wait(timeout=timeout)


def builds_parser():
    """The arguments every such bench takes: --build LABEL=PYTHON (repeatable)
    and the hidden --worker of its worker processes."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--build", action="append", default=[], metavar="LABEL=PYTHON",
                    help="another build: a label and the interpreter that imports it")
    return ap


def builds(others):
    """(label, interpreter) of this interpreter's build and of each
    "LABEL=PYTHON" of the command line."""
    return [("this build", sys.executable)] + [tuple(b.split("=", 1)) for b in others]


@contextlib.contextmanager
def served(directory):
    """`directory` over HTTP on 127.0.0.1; yields its address, and removes
    the directory after."""
    port = free_port()
    server = subprocess.Popen([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", str(port),
                               "--directory", str(directory)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)  # the server's socket
        yield f"http://127.0.0.1:{port}"
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(directory, ignore_errors=True)


@contextlib.contextmanager
def started(labelled, script, *args):
    """A BuildWorker of `script` for each (label, interpreter); closed after."""
    workers = []
    try:
        for label, python in labelled:
            workers.append(BuildWorker(label, python, script, *args))
        yield workers
    finally:
        for w in workers:
            w.close()
