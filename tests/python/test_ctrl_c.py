"""Ctrl-C during a call that waits: a child Python process sends itself
SIGINT while its main thread waits in the call, and reports how long the
KeyboardInterrupt took to arrive."""

import os
import stat
import subprocess
import sys

import pytest

from _processes import free_port

# The child attaches to the test's browser (or launches its own), sets up
# one call, sends itself SIGINT once the call waits, and prints the delay
# between the signal and the KeyboardInterrupt.
CHILD = r"""
import os, signal, sys, threading, time
import tarnwick_native as tw

case, port, silent, refused, fake_browser, tmp = sys.argv[1:]
sent = []
# A program started in the background by a shell inherits SIGINT ignored, and
# Python then leaves it so; a terminal's program has Python's own handler.
signal.signal(signal.SIGINT, signal.default_int_handler)

def interrupt_soon():
    time.sleep(0.5)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

browser = page = None
if case not in ("launch", "session get", "session retry pause"):
    browser = tw.Browser.attach(f"127.0.0.1:{port}")
    page = browser.new_page()

if case == "goto":
    call = lambda: page.goto(silent)
elif case == "handle_alert":
    call = lambda: page.handle_alert(True, timeout_ms=20000)
elif case == "wait_for_doc_loaded":
    from _devtools import DevTools
    url = f"data:text/html,child{os.getpid()}"
    page.goto(url)
    devtools = DevTools(int(port))
    devtools.evaluate(devtools.attach(devtools.target_id(url)), "document.open(); 0")  # never completes
    call = lambda: page.wait_for_doc_loaded(timeout_ms=20000)
elif case == "listener.wait":
    listener = page.listen()
    listener.start(targets=["/never"])
    call = lambda: listener.wait(timeout_ms=20000)
elif case == "interceptor.wait":
    interceptor = page.intercept()
    interceptor.start(targets=["/never"])
    call = lambda: interceptor.wait(timeout_ms=20000)
elif case == "page.wait_for":
    call = lambda: page.wait_for("css:#never", timeout_ms=20000)
elif case == "element wait":
    page.goto("data:text/html,<p id=h hidden>h</p>")
    element = page.find("#h")
    call = lambda: element.wait_until_displayed(timeout_ms=20000)
elif case == "launch":
    call = lambda: tw.Browser.launch(browser_path=fake_browser, headless=True, no_sandbox=True, tmp_path=tmp)
elif case == "session get":
    call = lambda: tw.Session().get(silent)
elif case == "session retry pause":
    call = lambda: tw.Session().get(refused)

threading.Thread(target=interrupt_soon, daemon=True).start()
try:
    call()
    print("returned")
except KeyboardInterrupt:
    print(f"interrupted {time.monotonic() - sent[0]:.3f}")
# Other calls still work afterwards.
if page is not None:
    page.close()
    browser.close()
print("done")
"""

CASES = ["goto", "handle_alert", "wait_for_doc_loaded", "listener.wait", "interceptor.wait", "page.wait_for",
         "element wait", "launch", "session get", "session retry pause"]


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_interrupts_a_waiting_call_at_once(chromium, silent, tmp_path, case):
    # A "browser" that starts and never announces its DevTools address.
    fake_browser = tmp_path / "never-ready"
    fake_browser.write_text("#!/bin/sh\nexec sleep 30\n")
    fake_browser.chmod(fake_browser.stat().st_mode | stat.S_IEXEC)
    refused = f"http://127.0.0.1:{free_port()}/"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    child = subprocess.run(
        [sys.executable, "-c", CHILD, case, str(chromium.port), silent, refused, str(fake_browser), str(tmp_path)],
        capture_output=True, text=True, timeout=30, env=env)
    lines = child.stdout.split()
    assert child.returncode == 0 and lines[-1] == "done", child.stdout + child.stderr
    assert lines[0] == "interrupted", child.stdout
    assert float(lines[1]) < 0.2
    # The abandoned launch left no process behind.
    if case == "launch":
        out = subprocess.run(["pgrep", "-f", str(fake_browser)], capture_output=True, text=True).stdout
        assert out == ""
