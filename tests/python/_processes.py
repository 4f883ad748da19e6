"""Finding and watching the browser processes that a test started."""

import glob
import os
import socket
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parent_pid(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return None


def browser_processes(marker):
    """{pid: argv} of the browser main processes whose profile path contains `marker`."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            continue
        if any(a.startswith("--user-data-dir=") and marker in a for a in argv) and not any(
                a.startswith("--type=") for a in argv):
            found[int(pid)] = argv
    # The browser starts most helpers (the network service first, as it
    # announces itself) by fork and exec: until the exec, the child shows the
    # browser's own command line. Such a child of a match is no browser.
    return {pid: argv for pid, argv in found.items() if parent_pid(pid) not in found}


def gone(pid, limit=5.0):
    """True once the process has ended (or is a zombie) within `limit` seconds."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        time.sleep(0.05)
    return False


def debugging_port(tmp_path):
    """The DevTools port of the browser launched with `tmp_path` and an
    automatic port (the browser picks it, so no other program can take it
    between choice and use)."""
    found = glob.glob(os.path.join(str(tmp_path), "tarnwick-browser-*", "DevToolsActivePort"))
    if len(found) != 1:
        raise LookupError(f"{len(found)} DevToolsActivePort files under {tmp_path}")
    with open(found[0]) as f:
        return int(f.readline())
