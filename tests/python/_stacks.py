"""Running test code on a thread with a small stack, as some programs' threads have."""

import threading


def on_small_stack(work, size=65536, timeout=60):
    """Runs `work` in a thread with a `size`-byte stack; returns its result or raises its error."""
    out = {}

    def run():
        try:
            out["value"] = work()
        except BaseException as e:  # handed to the caller's thread
            out["error"] = e

    previous = threading.stack_size(size)
    try:
        t = threading.Thread(target=run)
        t.start()
    finally:
        threading.stack_size(previous)
    t.join(timeout)
    assert not t.is_alive(), f"the work on a {size}-byte stack did not end in {timeout} s"
    if "error" in out:
        raise out["error"]
    return out["value"]
