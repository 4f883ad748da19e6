"""The Browser class against Debian's chromium (headless, no sandbox): launching,
attaching, closing, the launch keywords and the launch-configuration file."""

import json
import os
import signal
import socket
import urllib.request

import pytest

import tarnwick_native as tw
from _processes import browser_processes, debugging_port, free_port, gone

MEMBERS = ["launch", "connect", "attach", "new_page", "close"]
LAUNCH_KEYWORDS = [
    "browser_path", "headless", "incognito", "proxy", "user_agent", "download_path", "user_data_path", "no_js",
    "download_file_exists", "load_mode", "retry_times", "retry_interval_millis", "remote_debugging_port", "address",
    "ws_address", "width", "height", "no_sandbox", "args", "ignore_https_errors", "extensions",
    "disable_default_args", "mute", "no_imgs", "tmp_path", "cache_path", "auto_port", "auto_port_scope",
    "existing_only", "system_user_path", "new_env", "base_timeout_secs", "page_load_timeout_secs",
    "script_timeout_secs", "prefs", "prefs_to_remove", "clear_file_flags", "flags", "source_ini_path",
]


def temp_dirs(parent):
    return sorted(n for n in os.listdir(parent) if n.startswith(("tarnwick-browser-", "tarnwick-downloads-")))


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """One launched browser for the tests that do not end it: (browser, port)."""
    tmp = tmp_path_factory.mktemp("shared")
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp))
    port = debugging_port(tmp)
    yield browser, port
    browser.close()


def test_class_members_and_signatures():
    names = [n for n in vars(tw.Browser) if not n.startswith("__")]
    assert names == MEMBERS
    assert tw.Browser.connect.__text_signature__ == "(debugger_url)"
    assert tw.Browser.attach.__text_signature__ == "(debugger_url)"
    assert tw.Browser.close.__text_signature__ == "($self)"
    assert tw.Browser.launch.__text_signature__ == "(" + ", ".join(f"{p}=None" for p in LAUNCH_KEYWORDS) + ")"
    with pytest.raises(TypeError):
        tw.Browser()


@pytest.mark.parametrize("kwargs, exc, text", [
    (dict(headless=1), TypeError, "argument 'headless': "),
    (dict(args="--no-sandbox"), TypeError, "argument 'args': "),
    (dict(extensions=[1]), TypeError, "argument 'extensions': "),
    (dict(remote_debugging_port=70000), OverflowError, ""),
    (dict(width=-1), OverflowError, ""),
    (dict(auto_port_scope=(1, 2, 3)), ValueError, ""),
    (dict(base_timeout_secs="1"), TypeError, "argument 'base_timeout_secs': "),
    (dict(prefs=[1, 2]), ValueError, "invalid prefs: "),
    (dict(prefs={"a": float("nan")}), ValueError, "invalid prefs: "),
    (dict(prefs={"a": {1, 2}}), TypeError, "not JSON serializable"),
    # A conversion fails before any setter is called.
    (dict(load_mode="fast", headless=1), TypeError, "argument 'headless': "),
    # The system would read these only up to the NUL.
    (dict(browser_path="/usr/bin/chromium\0x"), ValueError, "embedded null byte"),
    (dict(user_data_path="/tmp/profile\0x"), ValueError, "embedded null byte"),
    (dict(download_path="/tmp/downloads\0x"), ValueError, "embedded null byte"),
    (dict(args=["--lang=de", "--user-agent=a\0b"]), ValueError, "embedded null byte"),
    (dict(extensions=["/tmp/ext\0x"]), ValueError, "embedded null byte"),
    (dict(base_timeout_secs=float("nan")), ValueError,
     "argument 'base_timeout_secs': expected a finite number of seconds that is not negative, got NaN"),
    (dict(page_load_timeout_secs=-0.5), ValueError,
     "argument 'page_load_timeout_secs': expected a finite number of seconds that is not negative, got -0.5"),
    (dict(script_timeout_secs=float("inf")), ValueError,
     "argument 'script_timeout_secs': expected a finite number of seconds that is not negative, got inf"),
])
def test_argument_errors_start_nothing(kwargs, exc, text):
    with pytest.raises(exc) as info:
        tw.Browser.launch(**kwargs)
    assert text in str(info.value)


@pytest.mark.parametrize("kwargs, text", [
    (dict(load_mode="fast"), "load mode must be one of normal/eager/none, got fast"),
    (dict(download_file_exists="keep"), "download file-exists mode must be one of rename/overwrite/skip, got keep"),
    (dict(auto_port_scope=(0, 5)), "auto_port scope must satisfy 0 < start < end, got (0, 5)"),
    (dict(auto_port=True, auto_port_scope=(7, 7)), "auto_port scope must satisfy 0 < start < end, got (7, 7)"),
])
def test_refused_settings_raise_runtime_errors(kwargs, text):
    with pytest.raises(RuntimeError) as info:
        tw.Browser.launch(**kwargs)
    assert text in str(info.value)
    assert info.value.kind == "browser_operation"


@pytest.mark.parametrize("kind", ["file", "dangling link"])
@pytest.mark.parametrize("new_env", [False, True])
def test_a_profile_that_is_no_directory_is_refused_and_kept(tmp_path, kind, new_env):
    profile = tmp_path / "profile"
    if kind == "file":
        profile.write_text("keep")
        text = "is not a directory"
    else:
        profile.symlink_to(tmp_path / "nothing")
        text = "is a symbolic link to nothing"
    with pytest.raises(RuntimeError) as info:
        tw.Browser.launch(headless=True, no_sandbox=True, user_data_path=str(profile), new_env=new_env,
                          tmp_path=str(tmp_path))
    assert str(info.value) == f"browser launch failed: browser user data path {profile} {text}"
    assert browser_processes(str(tmp_path)) == {}
    assert profile.is_symlink() or profile.read_text() == "keep"


def test_existing_only_with_nothing_listening():
    port = free_port()
    with pytest.raises(RuntimeError) as info:
        tw.Browser.launch(existing_only=True, remote_debugging_port=port)
    assert str(info.value).startswith("browser launch failed: browser launch operation connect browser failed: ")
    assert info.value.kind == "browser_launch"


def test_auto_port_in_an_occupied_scope():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        with pytest.raises(RuntimeError) as info:
            tw.Browser.launch(auto_port_scope=(port, port + 1), headless=True, no_sandbox=True)
    assert str(info.value) == (
        f"browser launch failed: failed to find free port in auto_port scope [{port}, {port + 1})")


def test_connect_refuses_what_is_no_devtools_endpoint():
    with socket.socket() as srv:
        srv.bind(("127.0.0.1", 0))
        srv.listen()
        port = srv.getsockname()[1]
        import threading

        def answer():
            conn, _ = srv.accept()
            with conn:
                conn.recv(4096)
                body = b'{"Browser": "not one"}'
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))

        t = threading.Thread(target=answer)
        t.start()
        with pytest.raises(RuntimeError) as info:
            tw.Browser.connect(f"127.0.0.1:{port}")
        t.join()
    assert "connect browser failed" in str(info.value)
    assert info.value.kind == "browser_launch"


def test_connect_tells_the_two_loopback_addresses_apart(tmp_path):
    # A browser whose port is taken on 127.0.0.1 listens on [::1] instead:
    # reached there it is attached; the other listener on 127.0.0.1 is not it.
    import subprocess
    with socket.socket() as other:
        other.bind(("127.0.0.1", 0))
        other.listen()
        port = other.getsockname()[1]
        chromium = subprocess.Popen(["/usr/bin/chromium", "--headless=new", "--no-sandbox",
                                     f"--remote-debugging-port={port}", f"--user-data-dir={tmp_path}", "about:blank"],
                                    stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            line = ""
            while "DevTools listening on" not in line:
                line = chromium.stderr.readline()
                assert line, "the browser ended without announcing its address"
            assert f"ws://[::1]:{port}/" in line
            attached = tw.Browser.connect(f"http://[::1]:{port}")
            assert attached.new_page().url() == "about:blank"
            attached.close()
        finally:
            os.killpg(chromium.pid, signal.SIGKILL)
            chromium.wait()


def test_launch_with_defaults_then_close_deletes_both_temporary_directories(tmp_path):
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp_path))
    dirs = temp_dirs(tmp_path)
    assert [d.split("-")[1] for d in dirs] == ["browser", "downloads"]
    procs = browser_processes(str(tmp_path))
    assert len(procs) == 1
    (pid, argv), = procs.items()
    assert "--remote-debugging-port=0" in argv and "--headless=new" in argv
    assert "--disable-features=PrivacySandboxSettings4" in argv
    assert browser.close() is None
    assert temp_dirs(tmp_path) == []
    assert gone(pid)
    assert browser.close() is None  # the object stays usable; nothing left to do


def test_connect_and_attach_by_address_and_ws_url(shared):
    browser, port = shared
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version") as r:
        ws = json.load(r)["webSocketDebuggerUrl"]
    for how in (tw.Browser.connect, tw.Browser.attach):
        for url in (f"127.0.0.1:{port}", f"http://localhost:{port}", ws):
            attached = how(url)
            assert isinstance(attached, tw.Browser)
            attached.close()  # closes only the connection
    # The launched browser still runs and answers.
    again = tw.Browser.attach(f"127.0.0.1:{port}")
    again.close()
    # A launch whose address has a browser listening attaches to it.
    via_launch = tw.Browser.launch(address=f"127.0.0.1:{port}", headless=True, no_sandbox=True)
    via_launch.close()
    tw.Browser.connect(f"127.0.0.1:{port}").close()


def drives(attached, port, tmp):
    """True when `attached` drives the browser on `port`: a tab it opens shows
    there, and no browser of its own was started under `tmp`."""
    marker = f"about:blank#attached-{os.getpid()}-{id(attached)}"
    page = attached.new_page(marker)
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list") as r:
            seen = [t["url"] for t in json.load(r)]
    finally:
        page.close()
    return marker in seen and browser_processes(str(tmp)) == {}


def test_keyword_precedence_on_the_attach_roads(shared, tmp_path):
    _, port = shared
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version") as r:
        ws = json.load(r)["webSocketDebuggerUrl"]
    # ws_address is applied after address, and a WebSocket endpoint attaches
    # at once (the closed port 1 would otherwise mean a launch there).
    attached = tw.Browser.launch(address="127.0.0.1:1", ws_address=ws, tmp_path=str(tmp_path))
    try:
        assert drives(attached, port, tmp_path)
    finally:
        attached.close()
    # auto_port switched off forgets its scope; the explicit port then
    # decides (an occupied scope would fail otherwise).
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        p = busy.getsockname()[1]
        attached = tw.Browser.launch(auto_port=False, auto_port_scope=(p, p + 1), remote_debugging_port=port,
                                     existing_only=True, tmp_path=str(tmp_path))
        try:
            assert drives(attached, port, tmp_path)
        finally:
            attached.close()
        # auto_port_scope alone switches automatic choice on, which clears
        # the port set before it.
        with pytest.raises(RuntimeError, match="failed to find free port"):
            tw.Browser.launch(remote_debugging_port=port, auto_port_scope=(p, p + 1))


def test_a_dropped_browser_is_killed(tmp_path):
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp_path))
    (pid, _), = browser_processes(str(tmp_path)).items()
    del browser
    assert gone(pid)
    # Only close deletes the temporary directories.
    assert len(temp_dirs(tmp_path)) == 2


def test_ini_file_and_keywords_reach_the_browser_and_its_profile(tmp_path):
    ini_dir = tmp_path / "conf"
    ini_dir.mkdir()
    run_dir = tmp_path / "run"
    (ini_dir / "config.ini").write_text(
        "[paths]\n"
        f"tmp_path = {run_dir}\n"
        "[chromium_options]\n"
        "headless = true\n"
        "arguments = ['--no-sandbox', '--lang=de', '--user-agent=from-file']\n"
        "user_agent = ini-agent\n"
        "[timeouts]\n"
        "base = 3\n")
    browser = tw.Browser.launch(source_ini_path=str(ini_dir), proxy="http://127.0.0.1:9",
                                prefs={"download.prompt_for_download": False, "a.b": [1, "x"]},
                                flags=["flag-one@1", "flag-two"])
    try:
        (pid, argv), = browser_processes(str(run_dir)).items()
        assert "--lang=de" in argv and "--no-sandbox" in argv and "--headless=new" in argv
        # The named option beats the same switch among the arguments.
        assert [a for a in argv if a.startswith("--user-agent")] == ["--user-agent=ini-agent"]
        assert "--proxy-server=http://127.0.0.1:9" in argv
        profile = next(a.split("=", 1)[1] for a in argv if a.startswith("--user-data-dir="))
        with open(os.path.join(profile, "Default", "Preferences")) as f:
            prefs = json.load(f)
        assert prefs["download"]["prompt_for_download"] is False
        assert prefs["a"]["b"] == [1, "x"]
        # (Local State is rewritten by the running browser, which drops flags it
        # does not know; its content is covered by the core's own tests.)
    finally:
        browser.close()
    assert temp_dirs(run_dir) == []


def test_a_bad_ini_file_starts_nothing(tmp_path):
    bad = tmp_path / "bad.ini"
    bad.write_text("[chromium_options]\nheadless = perhaps\n")
    with pytest.raises(RuntimeError):
        tw.Browser.launch(source_ini_path=str(bad), tmp_path=str(tmp_path))
    with pytest.raises(RuntimeError):
        tw.Browser.launch(source_ini_path=str(tmp_path / "missing.ini"))
    assert temp_dirs(tmp_path) == []


def test_a_crashed_browser_still_closes(tmp_path):
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp_path))
    (pid, _), = browser_processes(str(tmp_path)).items()
    os.kill(pid, signal.SIGKILL)
    browser.close()
    assert temp_dirs(tmp_path) == []


# A program that launches a browser (or attaches to one at argv[3]), leaves a
# daemon thread waiting inside a call, says "ready" and exits after a line on
# its standard input, unless it is killed first.
ORPHAN_CHILD = r"""
import sys, threading, time
import tarnwick_native as tw
mode, tmp = sys.argv[1], sys.argv[2]
if mode == "attach":
    browser = tw.Browser.connect(sys.argv[3])
else:
    browser = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=tmp, base_timeout_secs=5)
page = browser.new_page()
threading.Thread(target=page.handle_alert, args=(True,), kwargs=dict(timeout_ms=60000), daemon=True).start()
time.sleep(0.2)
print("ready", flush=True)
sys.stdin.readline()
"""


def group_members(group):
    """The pids of the process group's members that still run (not zombies)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] not in "ZX":
            found.append(int(pid))
    return found


def run_orphan_child(*argv):
    import subprocess
    import sys
    return subprocess.Popen([sys.executable, "-c", ORPHAN_CHILD, *argv], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)


@pytest.mark.parametrize("mode, sig", [("kill", signal.SIGKILL), ("term", signal.SIGTERM), ("exit", None)])
def test_a_launched_browser_ends_with_its_program(tmp_path, mode, sig):
    import time
    child = run_orphan_child(mode, str(tmp_path))
    try:
        assert child.stdout.readline() == "ready\n"
        (pid, _), = browser_processes(str(tmp_path)).items()
        assert len(group_members(pid)) > 1  # the browser leads a group with its helpers
        if sig is not None:
            child.send_signal(sig)
        else:
            child.stdin.write("\n")
            child.stdin.flush()
        child.wait(10)
        end = time.monotonic() + 5
        while group_members(pid) and time.monotonic() < end:
            time.sleep(0.05)
        assert group_members(pid) == []
    finally:
        child.kill()
        child.wait()


def test_an_attached_browser_outlives_the_program_that_attached(shared):
    browser, port = shared
    child = run_orphan_child("attach", "", f"http://127.0.0.1:{port}")
    assert child.stdout.readline() == "ready\n"
    child.stdin.write("\n")
    child.stdin.flush()
    assert child.wait(10) == 0
    page = browser.new_page()
    assert page.url() == "about:blank"


# A program that launches three browsers under argv[1] and ends without
# closing any: one kept to the end, one dropped while the program runs, and
# one on a profile the user named.
EXIT_CHILD = r"""
import gc, os, sys
import tarnwick_native as tw
tmp = sys.argv[1]
options = dict(headless=True, no_sandbox=True, base_timeout_secs=5)
kept = tw.Browser.launch(tmp_path=os.path.join(tmp, "kept"), **options)
dropped = tw.Browser.launch(tmp_path=os.path.join(tmp, "dropped"), **options)
del dropped
gc.collect()
named = tw.Browser.launch(tmp_path=os.path.join(tmp, "named"), user_data_path=os.path.join(tmp, "profile"),
                          **options)
kept.new_page().goto("data:text/html,kept")
named.new_page().goto("data:text/html,named")
"""


def test_the_exit_hook_deletes_the_temporary_folders_of_the_browsers_it_ends(tmp_path):
    import subprocess
    import sys
    for sub in ("kept", "dropped", "named"):
        (tmp_path / sub).mkdir()
    child = subprocess.run([sys.executable, "-c", EXIT_CHILD, str(tmp_path)], capture_output=True, text=True,
                           timeout=60)
    assert child.returncode == 0, child.stderr
    assert browser_processes(str(tmp_path)) == {}
    # Ended by the hook: its profile and download folders are gone.
    assert temp_dirs(tmp_path / "kept") == []
    # Dropped while the program ran: kept, as a dropped handle keeps them.
    assert [n.split("-")[1] for n in temp_dirs(tmp_path / "dropped")] == ["browser", "downloads"]
    # The profile the user named stays; the download folder made here goes.
    assert temp_dirs(tmp_path / "named") == []
    assert (tmp_path / "profile").is_dir() and os.listdir(tmp_path / "profile")


def test_a_forked_child_refuses_the_parents_objects_and_launches_its_own(shared, tmp_path):
    import multiprocessing
    import queue
    import time
    browser, _ = shared
    page = browser.new_page()
    page.goto("data:text/html,<title>parent</title><p id=x>hi</p>")
    element = page.find("css:#x")
    listener = page.listen()
    listener.start()

    def child(results):
        out = {}
        for name, call in [("browser", browser.new_page), ("page", page.title), ("element", element.text),
                           ("wait", lambda: page.wait_for("css:#nothing", timeout_ms=30000)),
                           ("listener", listener.wait)]:
            start = time.monotonic()
            try:
                call()
                out[name] = "no error"
            except RuntimeError as e:
                out[name] = (str(e), time.monotonic() - start)
        fresh = tw.Browser.launch(headless=True, no_sandbox=True, tmp_path=str(tmp_path), base_timeout_secs=5)
        p = fresh.new_page()
        p.goto("data:text/html,<title>child</title>")
        out["fresh"] = p.title()
        fresh.close()
        results.put(out)

    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    process = ctx.Process(target=child, args=(results,))
    process.start()
    out, hung = None, None
    try:
        out = results.get(timeout=10)
    except queue.Empty:
        if process.exitcode is None:
            hung = "gave no result within 10 s"
    finally:
        process.join(5)
        if process.exitcode is None:
            hung = hung or "did not exit within 5 s of its result"
            process.kill()
            process.join(5)
    assert hung is None, f"the forked child hung: it {hung}; killed"
    assert process.exitcode == 0
    assert out is not None, "the forked child ended without a result"
    assert out.pop("fresh") == "child"
    for name, result in out.items():
        assert result != "no error", name
        message, took = result
        assert f"started or attached by process {os.getpid()} and cannot be used from process " in message, name
        assert took < 1.0, name
    # The parent's objects go on working.
    assert page.title() == "parent"
    assert element.text() == "hi"
    listener.stop()
    page.close()
