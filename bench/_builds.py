"""A build of the module measured beside another in one run: a worker
process of its own (its own interpreter, so its own tarnwick_native) running
the bench script with --worker, one JSON request a line on its stdin and one
JSON answer a line on its stdout. The worker prints {"ready": true} once it
is set up."""

import argparse
import json
import subprocess


class BuildWorker:
    def __init__(self, label, python, script):
        self.label = label
        self._p = subprocess.Popen([python, str(script), "--worker"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   text=True)
        assert json.loads(self._p.stdout.readline())["ready"]

    def send(self, request):
        self._p.stdin.write(json.dumps(request) + "\n")
        self._p.stdin.flush()

    def receive(self):
        return json.loads(self._p.stdout.readline())

    def ask(self, request):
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
