"""Playwright's sync API driving Debian's chromium: the peer the browser
benchmarks are measured against (`pip install playwright`; no browser
download is needed)."""


class PlaywrightBrowser:
    def __init__(self):
        from playwright.sync_api import sync_playwright
        self._pw = sync_playwright().start()
        try:
            self._browser = self._pw.chromium.launch(executable_path="/usr/bin/chromium", headless=True,
                                                     args=["--no-sandbox"])
        except Exception:
            self._pw.stop()
            raise

    def open(self, url):
        page = self._browser.new_page()
        page.goto(url)
        return page

    def close(self):
        self._browser.close()
        self._pw.stop()
