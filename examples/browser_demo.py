"""Browser mode in a few lines: headless Chromium opens a page served by this
program, reads its title, captures the JSON response the page fetches and reads the
heading the page filled in with it.

The server runs in a thread of this program; that works because every
tarnwick call that waits on the browser lets other Python threads run.
"""
import http.server
import json
import threading
from typing import Any

import tarnwick_native as tw

PAGE = b"""<!DOCTYPE html>
<title>tarnwick demo</title>
<h1>Hello from a local page</h1>
<script>
  fetch('/api/greeting').then(r => r.json()).then(j => document.querySelector('h1').textContent = j.text);
</script>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self) -> None:
        if self.path == "/api/greeting":
            body, kind = json.dumps({"text": "fetched by the page"}).encode(), "application/json"
        else:
            body, kind = PAGE, "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{server.server_address[1]}/"

browser = tw.Browser.launch(headless=True, no_sandbox=True, page_load_timeout_secs=10)
try:
    page = browser.new_page()
    listener = page.listen()
    listener.start(targets=["/api/greeting"])  # capture before the page asks
    page.goto(url)
    print("title:", page.title())

    packet = listener.wait(timeout_ms=10000)
    listener.stop()
    print("captured:", packet.method, packet.url)
    response = packet.response  # None for a request that got no answer
    if response is None:
        raise SystemExit("the page's request got no response")
    print("status:", response.status, response.mime_type)
    print("body:", (response.body or b"").decode())
    # The page fills the heading in once its fetch has been answered.
    heading = page.wait_for("xpath://h1[text()='fetched by the page']", timeout_ms=5000)
    print("heading:", heading.text())
finally:
    browser.close()
    server.shutdown()
