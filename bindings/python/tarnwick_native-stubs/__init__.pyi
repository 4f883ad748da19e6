"""Browser automation and HTTP scraping, written in C++.

Browser mode drives Chromium over the DevTools protocol (`Browser`, `Page`,
`Frame`, `Element`, `ShadowRoot`, the network classes); session mode is a
blocking HTTP client whose responses are static HTML documents (`Session`,
`Response`, `Document`, `DocumentElement`). Every call blocks until its work is
done or its timeout passes.

Locators: `css:...`, `xpath:...`, `tag:div`, `text=Sign in`,
`role=button[name=Save]`, `placeholder=...`, `testid=...`, `label=...`,
`@id=main`, `@class=item`, `@name=value`, or a bare CSS selector.

Errors: library failures raise `RuntimeError` with the attributes `kind` (one of
"browser_launch", "browser_operation", "page_operation", "element_not_found",
"element_detached", "element_ambiguous", "unsupported_locator",
"unsupported_operation", "javascript", "http", "io", "timeout",
"serialization", "invalid_input"), `operation`, `locator`, `url`, `timeout`
(ms), `matched_count`, `element_state` and `failure_reason` (the last seven
are None unless a find-then-act shortcut of `Page` failed). A wrong argument
type raises TypeError naming the argument, a negative or too large integer
OverflowError. Every DevTools command runs under a 30 s timeout (kind "timeout").
"""

from typing import Any, final

__version__: str

def version() -> str:
    """The module's version, "0.1.7"."""

def default_debugger_address() -> str:
    """The debugging address a launch uses when given none: "127.0.0.1:9222"."""

def diff_text(before: str, after: str) -> str:
    """Compare two texts line by line.

    Returns compact JSON: {"additions", "changed", "diff", "identical",
    "removals", "unchanged"}; "diff" is a unified diff with three lines of
    context, "" when the texts are equal.
    """

def diff_screenshot(baseline: bytes, current: bytes, threshold: float = 0.1) -> str:
    """Compare two PNG, JPEG or GIF images pixel by pixel.

    `threshold` is the per-channel colour distance counted as equal, a
    fraction of 255 (default 0.1). Returns compact JSON: {"different_pixels",
    "dimension_mismatch" (only when the sizes differ), "matched",
    "mismatch_percentage", "total_pixels"}.
    Raises RuntimeError (without `kind`) when an image does not decode.
    """

@final
class Browser:
    """A Chromium browser launched or attached over the DevTools protocol."""

    @staticmethod
    def launch(
        browser_path: str | None = None,
        headless: bool | None = None,
        incognito: bool | None = None,
        proxy: str | None = None,
        user_agent: str | None = None,
        download_path: str | None = None,
        user_data_path: str | None = None,
        no_js: bool | None = None,
        download_file_exists: str | None = None,
        load_mode: str | None = None,
        retry_times: int | None = None,
        retry_interval_millis: int | None = None,
        remote_debugging_port: int | None = None,
        address: str | None = None,
        ws_address: str | None = None,
        width: int | None = None,
        height: int | None = None,
        no_sandbox: bool | None = None,
        args: list[str] | None = None,
        ignore_https_errors: bool | None = None,
        extensions: list[str] | None = None,
        disable_default_args: bool | None = None,
        mute: bool | None = None,
        no_imgs: bool | None = None,
        tmp_path: str | None = None,
        cache_path: str | None = None,
        auto_port: bool | None = None,
        auto_port_scope: tuple[int, int] | None = None,
        existing_only: bool | None = None,
        system_user_path: bool | None = None,
        new_env: bool | None = None,
        base_timeout_secs: float | None = None,
        page_load_timeout_secs: float | None = None,
        script_timeout_secs: float | None = None,
        prefs: Any = None,
        prefs_to_remove: list[str] | None = None,
        clear_file_flags: bool | None = None,
        flags: list[str] | None = None,
        source_ini_path: str | None = None,
    ) -> Browser:
        """Start a Chromium browser (or attach to a running one at `address`) and return it.

        Every keyword left None keeps the default (or the value of the file
        `source_ini_path`, an INI file or a directory holding "config.ini"):
        - browser_path: the executable (default: found on PATH);
          $TARNWICK_BROWSER_PATH, when set, takes precedence.
        - headless (False): no window.
        - incognito (False): an incognito window.
        - no_js (False): JavaScript off.
        - no_imgs (False): images not loaded.
        - mute (False): audio muted.
        - ignore_https_errors (False): certificate errors ignored.
        - no_sandbox (False): required when running as root.
        - width (1280): the window's outer width in pixels.
        - height (900): its outer height; the page's viewport is smaller by
          the browser's own frame.
        - proxy: the value of the browser's proxy switch.
        - user_agent: the value of the browser's user-agent switch.
        - download_path: the directory of `Page.download` (default the
          current directory). A download the browser starts itself (a click
          on a link with a `download` attribute) does not go there: it stays
          in the browser's temporary download directory, named by the
          browser's own id for it, which no call gives, and `close` deletes
          it; fetch such a file with `Page.download(url)`.
        - download_file_exists: "rename", "overwrite" or "skip" is accepted
          and kept, but no download applies it: a file of the same name is
          replaced.
        - load_mode: how `Page.goto` waits: "normal" (the load event, default),
          "eager" (DOM ready) or "none".
        - retry_times (3): a failed or timed-out `Page.goto` is tried again
          that many times; retry_times=0 turns it off.
        - retry_interval_millis (2000): that far apart.
        - base_timeout_secs (10): the implicit wait of `Page.click`, `input`,
          `text` and `attr`.
        - page_load_timeout_secs (30): one navigation attempt.
        - script_timeout_secs (30): the library's page scripts behind
          `Page.ready_state`, scrolling, zoom, storage, the clipboard, element
          state checks, lookups in frames and shadow-root reads (but for CSS
          lookups); `Page.title`, `html`,
          `snapshot`, page and element lookups and `Element.text` and `attr`
          run under the 30 s DevTools command timeout instead.
        - address ("host:port" or URL): attach to the browser there (a local
          address where nothing answers gets a browser started on its port).
        - ws_address (a ws:// endpoint): attach to the browser there.
        - remote_debugging_port: start the browser on that port. By default a
          new browser picks its own port.
        - auto_port (False): start it on a free port of auto_port_scope.
        - auto_port_scope ((9600, 59600)): the ports auto_port picks from.
        - existing_only (False): only attach (default "127.0.0.1:9222"),
          never start a browser.
        - user_data_path: the profile directory (default a fresh temporary
          one).
        - system_user_path (False): use the system profile.
        - new_env (False): delete the profile first.
        - tmp_path: parent of the temporary directories.
        - cache_path: the disk-cache directory.
        - args: replaces the browser's switches (the seven defaults included).
        - disable_default_args (True): leaves out the launcher's own list.
        - extensions: unpacked extension directories.
        - prefs: a JSON-serialisable dict replacing the profile preferences.
        - prefs_to_remove: dotted preference keys to delete.
        - flags: entries of the profile's enabled experiments.
        - clear_file_flags (False): drop the profile's own experiments first.
        - source_ini_path: the file above.
        The browser must announce itself within 30 s. Raises RuntimeError
        ("browser_launch" when the browser cannot be started or reached, e.g. as
        root without no_sandbox; "browser_operation" for a refused option word
        or port scope; "io" when the configuration file cannot be read),
        ValueError when prefs is not a JSON object.
        """

    @staticmethod
    def connect(debugger_url: str) -> Browser:
        """Attach to a running browser by its debugging address ("host:port", http:// or ws:// URL).

        Raises RuntimeError ("browser_launch") when nothing takes the
        connection there, "timeout" after 30 s when something takes it and
        never answers.
        """

    @staticmethod
    def attach(debugger_url: str) -> Browser:
        """The same as `connect`."""

    def new_page(self, /, url: str | None = None) -> Page:
        """Open a new tab at `url` (default about:blank), in the browser's window.

        It is a tab, not a window of its own; `Page.new_page(new_window=True)`
        opens a window. It returns once the browser has committed the
        document at `url` (or its error page), waiting at most 2 s (less when
        the page-load timeout is shorter), and does not wait for `url` to
        load: a server slower to answer gets a page still on its way. Until
        its document commits, that page shows about:blank: `url` gives
        "about:blank", `title` "", `html` the blank document, `ready_state`
        "complete", and lookups find nothing, at once; the waits
        (`wait_for`, the shortcuts, `wait_for_doc_loaded`) wait for the
        document within their own timeouts, and calls that run a script in
        the page (scrolling, zoom, `active_element`, `screenshot`) raise at
        once, saying that the document has not arrived yet. A JavaScript
        dialog the page opens meanwhile is open on the returned page
        (`has_alert`, `handle_alert`).
        Raises RuntimeError ("browser_operation" when the browser refuses the
        tab or the URL, or is lost, "timeout" when it leaves a command
        unanswered for 30 s); a tab opened for a call that fails is closed.
        """

    def close(self, /) -> None:
        """Close a launched browser and delete its temporary profile and download directories.

        The files the browser downloaded itself go with its download directory.

        An attached browser is left running; only this connection ends.
        """

@final
class Page:
    """One tab of the browser, driven over the DevTools protocol.

    Besides the errors each method names, any method raises RuntimeError
    "timeout" when the browser leaves a command unanswered for 30 s. While a
    JavaScript dialog is open, calls that need the page's script fail at once
    naming it; `wait_for`, `frame` with a timeout and the shortcuts `click`,
    `input`, `text` and `attr` wait their whole timeout (another thread may
    answer it) and then name it, `wait_for_doc_loaded` returns False and
    `remove_element` False. Answer it with `handle_alert`.
    """

    def goto(self, /, url: str) -> None:
        """Navigate and wait as the launch's load_mode says (the load event by default).

        Each attempt may take the page-load timeout (30 s by default); a failed
        attempt is retried retry_times times (3), retry_interval_millis apart
        (2000 ms). Other Python threads run meanwhile. A JavaScript dialog
        still open when an attempt's time is up held the load: the goto then
        fails naming it, with no further attempt, and leaves it open. Raises
        RuntimeError ("timeout" when the page does not load in time,
        "page_operation" for an invalid URL or the browser's error page, such
        as a refused connection).
        """

    def refresh(self, /, ignore_cache: bool = False) -> None:
        """Reload the page; ignore_cache=True bypasses the browser cache.

        Returns once the browser has taken the reload (the new document
        committed, or loading stopped without one); it neither waits for the
        load nor reports its failure: when the server has gone, no error is
        raised and the tab shows the browser's error page (`url()` gives
        "chrome-error://chromewebdata/", `title()` the host), the old document
        and its elements are gone, and `wait_for_doc_loaded` returns True at
        once. Call `wait_for_doc_loaded` to wait for the load. Raises
        RuntimeError ("page_operation" when the tab or the browser is gone).
        """

    def back(self, /, steps: int = 1) -> bool:
        """Go back `steps` entries of the history; False when the history is not that long."""

    def forward(self, /, steps: int = 1) -> bool:
        """Go forward `steps` entries of the history; False when the history is not that long."""

    def ready_state(self, /) -> str:
        """The page's document.readyState: "loading", "interactive" or "complete"."""

    def is_loading(self, /) -> bool:
        """Whether the page is still loading."""

    def wait_for_doc_loaded(self, /, timeout_ms: int = 10000) -> bool:
        """Wait up to `timeout_ms` (default 10000 ms) for the document to finish loading.

        Returns False when the time ran out.
        """

    def url(self, /) -> str:
        """The page's current URL."""

    def title(self, /) -> str:
        """The page's title ("" when it has none)."""

    def html(self, /) -> str:
        """The page's current HTML: its doctype and document.documentElement.outerHTML."""

    def snapshot(self, /) -> Document:
        """A static `Document` of the page's current HTML, queried without the browser."""

    def close(self, /) -> None:
        """Close this tab; it returns once the browser no longer lists the tab.

        A close that a new document in the tab overtook (a page that reloads
        or navigates itself) is sent again. Raises RuntimeError
        ("browser_operation" when the tab is already gone or the browser lost,
        or when the tab is still open after ten closes).
        """

    def find(self, /, locator: str) -> Element:
        """The first element matching `locator`, looked up once without waiting.

        Raises RuntimeError: "element_not_found" when nothing matches (or the
        selector is invalid), "unsupported_locator" for a locator that does not
        parse.
        """

    def find_all(self, /, locator: str) -> list[Element]:
        """Every element matching `locator`, in document order; [] when nothing matches.

        Raises RuntimeError ("unsupported_locator", "element_not_found" for an
        invalid selector).
        """

    def wait_for(self, /, locator: str, timeout_ms: int = 10000) -> Element:
        """Wait for an element matching `locator`, looking every 100 ms for up to `timeout_ms` (default 10000 ms).

        Makes at least one attempt. Raises RuntimeError: "timeout" when nothing
        matched in time, "unsupported_locator" at once for a locator that does
        not parse. A CSS selector or XPath expression the browser refuses, and
        an XPath expression whose result is a number, a string or a boolean
        (count(//li)), end the wait at once too: with our parser's reason
        where it refuses the query as well ("element_not_found" for CSS,
        "unsupported_locator" for XPath), else with the browser's text
        ("element_not_found").
        """

    def frame(self, /, locator: str, timeout_ms: int | None = None) -> Frame:
        """Enter the iframe matching `locator`.

        Without `timeout_ms` it looks once; with it, it waits up to
        `timeout_ms` ms for the iframe. A nested iframe is reached from the
        page with an XPath locator. Raises RuntimeError: "element_not_found"
        (no such iframe, looked once), "timeout" (waited), "page_operation"
        (the element is no iframe), "unsupported_locator".
        """

    def active_element(self, /) -> Element | None:
        """The element that has the keyboard focus, or None when there is none."""

    def click(self, /, locator: str, timeout_ms: int | None = None) -> None:
        """Wait for `locator` and click it with real mouse events.

        `timeout_ms` covers the wait and the click; default the launch's
        base_timeout_secs (10 s). A click that opens a JavaScript dialog
        returns once it is open (answer it with `handle_alert`). Other Python
        threads run meanwhile. An element that never gets a box (zero width
        or height, display:none) is clicked by script once the time is up,
        and the call succeeds. An element that leaves its document before
        the click is done (a page that replaces it, as a re-render does, or
        its document) is waited for again, until the mouse press has gone
        out: a click is never sent twice. Raises RuntimeError with operation "click": "timeout" when
        nothing matched, or what matched kept leaving its document before it
        was clicked; "page_operation" when the element stayed hidden by
        visibility:hidden, disabled, moving or covered; "unsupported_locator".
        """

    def input(self, /, locator: str, text: str, timeout_ms: int | None = None) -> None:
        """Wait for `locator` and type `text` into it (on a file input: one path per line).

        `timeout_ms` default: the launch's base_timeout_secs (10 s). An
        element that leaves its document before the text is in (a page that
        replaces it or its document) is waited for again, until the first
        key or text has gone out: text is never typed twice. Raises RuntimeError with operation "fill": "timeout" when
        nothing matched, or what matched kept leaving its document before
        the text was in; "page_operation" when the element takes no text;
        "unsupported_locator".
        """

    def text(self, /, locator: str) -> str | None:
        """Wait for `locator` (base_timeout_secs, 10 s) and return its visible text; None when it has none.

        Raises RuntimeError with operation "text" ("timeout" when nothing
        matched, "unsupported_locator").
        """

    def attr(self, /, locator: str, name: str) -> str | None:
        """Wait for `locator` (base_timeout_secs, 10 s) and return its attribute `name`; None when absent.

        Raises RuntimeError with operation "attr" ("timeout" when nothing
        matched, "unsupported_locator").
        """

    def remove_element(self, /, locator: str) -> bool:
        """Remove the first element matching `locator` from the page; False when nothing matched.

        True only once the element has left its document: a page that replaced
        Element.prototype.remove, or a form control named "remove", does not
        keep it in place.
        """

    def click_to_upload(self, /, locator: str, files: list[str], timeout_ms: int | None = None, by_js: bool = False) -> bool:
        """Click `locator` and answer the file chooser it opens with `files`.

        `timeout_ms` default: base_timeout_secs (10 s); by_js clicks by script:
        the element's own click() (a page's replacement of it included), or the
        interface's where the element has none that is a function (a form with a
        control named "click"). Returns False when no file chooser took the
        files. Raises RuntimeError ("timeout" when nothing matched,
        "page_operation").
        """

    def click_for_new_page(self, /, locator: str, timeout_ms: int | None = None, by_js: bool = False) -> Page:
        """Click `locator` and return the tab the click opens, once its page loads or shows a dialog.

        `timeout_ms` default: base_timeout_secs (10 s); by_js clicks by script as
        click_to_upload does. The timeout covers finding the tab, setting it up
        and waiting for it. Of several tabs the click opens, the first is
        returned. A tab whose document has not arrived by then is returned
        showing about:blank, and answers as a tab from `Browser.new_page(url)`
        still on its way does. Raises RuntimeError ("page_operation" when no tab
        opened, or the new tab closed before its page was built, "timeout").
        """

    def set_upload_files(self, /, files: list[str]) -> None:
        """Files for the next file chooser the page opens.

        Raises RuntimeError ("page_operation") for an empty list.
        """

    def tabs_count(self, /) -> int:
        """The number of page tabs of the browser."""

    def tab_ids(self, /) -> list[str]:
        """The target ids of the browser's page tabs."""

    def new_page(self, /, url: str | None = None, new_window: bool = False, background: bool = False, new_context: bool = False) -> Page:
        """Open a tab at `url` (default about:blank).

        new_window=True gives it a window of its own, background=True leaves
        this tab in front, new_context=True gives it separate cookies and
        storage. It returns as `Browser.new_page` does, without waiting for
        the load. Raises RuntimeError ("browser_operation" when the browser
        refuses the tab or the URL, or is lost); a tab (and context) opened
        for a call that fails is closed.
        """

    def activate_tab(self, /, target: str) -> None:
        """Bring the tab with target id `target` (as `tab_ids` lists it) to the front.

        Raises RuntimeError ("browser_operation" for an unknown id).
        """

    def close_tab(self, /, target: str, others: bool = False) -> int:
        """Close the tab with target id `target`, or with others=True every other tab.

        Returns the number of tabs closed, each gone from the browser's list
        by then (as `close` does). Raises RuntimeError ("browser_operation"
        for an unknown id).
        """

    def activate(self, /) -> None:
        """Bring this tab to the front."""

    def window_id(self, /) -> int:
        """The id of the browser window holding this tab."""

    def has_alert(self, /) -> bool:
        """Whether a JavaScript dialog (alert, confirm, prompt) is open."""

    def alert_text(self, /) -> str | None:
        """The open dialog's message, or None when no dialog is open."""

    def handle_alert(self, /, accept: bool, prompt_text: str | None = None, timeout_ms: int = 10000) -> str | None:
        """Answer a JavaScript dialog, waiting up to `timeout_ms` (default 10000 ms) for one to open.

        accept=True presses OK (with `prompt_text` for a prompt), False
        cancels. Returns the dialog's message; None when no dialog opened in
        time. Once answered the dialog is no longer open (`has_alert()` is
        False) until the page opens the next one.
        """

    def scroll_to_top(self, /) -> None:
        """Scroll the page to its top."""

    def scroll_to_bottom(self, /) -> None:
        """Scroll the page to its bottom."""

    def scroll_to_location(self, /, x: float, y: float) -> None:
        """Scroll the page to the position (x, y) in CSS pixels."""

    def scroll_up(self, /, pixels: float) -> None:
        """Scroll up by `pixels` CSS pixels."""

    def scroll_down(self, /, pixels: float) -> None:
        """Scroll down by `pixels` CSS pixels."""

    def scroll_left(self, /, pixels: float) -> None:
        """Scroll left by `pixels` CSS pixels."""

    def scroll_right(self, /, pixels: float) -> None:
        """Scroll right by `pixels` CSS pixels."""

    def zoom_factor(self, /) -> float:
        """The page's zoom factor (1.0 unzoomed)."""

    def set_zoom_factor(self, /, factor: float) -> None:
        """Zoom the page. Raises RuntimeError ("invalid_input") for a factor that is not positive and finite."""

    def reset_zoom_factor(self, /) -> None:
        """Undo `set_zoom_factor`."""

    def cookie_header(self, /) -> str | None:
        """The cookies sent to the page's URL as one Cookie header ("a=1; b=2"), or None when there are none."""

    def set_cookie(self, /, name: str, value: str, url: str | None = None, domain: str | None = None, path: str | None = None) -> None:
        """Set a cookie for `url` (default the page's URL), `domain` and `path`.

        Raises RuntimeError ("page_operation") when the browser refuses it.
        """

    def remove_cookie(self, /, name: str, url: str | None = None, domain: str | None = None, path: str | None = None) -> None:
        """Delete the cookies named `name` for `url` (default the page's URL), `domain` and `path`."""

    def clear_cookies(self, /) -> None:
        """Delete every cookie of the browser (all sites)."""

    def set_session_storage(self, /, item: str, value: str | None) -> None:
        """Set a sessionStorage item; None removes it. Raises RuntimeError ("javascript") when the page refuses storage."""

    def set_local_storage(self, /, item: str, value: str | None) -> None:
        """Set a localStorage item; None removes it. Raises RuntimeError ("javascript") when the page refuses storage."""

    def clipboard_read_text(self, /) -> str:
        """The clipboard's text, as the page reads it."""

    def clipboard_write_text(self, /, text: str) -> None:
        """Put `text` on the clipboard through the page."""

    def screenshot(self, /, full_page: bool = False) -> bytes:
        """A PNG of the viewport, or of the whole page with full_page=True."""

    def save_screenshot(self, /, path: str, full_page: bool = False) -> None:
        """Write a PNG of the viewport (or the whole page) to `path`.

        Raises RuntimeError ("page_operation") when the file cannot be written.
        """

    def download(self, /, url: str) -> str:
        """Download `url` with the page's cookies and user agent; returns the saved file's path.

        The file, named from the response or the URL, goes into the
        `download_path` given to `Browser.launch`, and without one into the
        current directory (not the browser's temporary download directory).
        A file of the same name there is replaced, whatever
        `download_file_exists` says: of two downloads of one name, the last
        one's body stays. Each body is written to a temporary file beside the
        target and renamed into place, so the file always holds one whole
        body. Raises RuntimeError ("http" for a failed request or an error
        status, "io" when the file cannot be written).
        """

    def download_to(self, /, url: str, path: str) -> str:
        """Download `url` with the page's cookies and user agent to the file `path`.

        `path` names the file itself, never a directory to put it in: trailing
        separators are dropped, so "dir/" writes a file named "dir", and an
        existing directory fails with "io" ("Is a directory"). Missing parent
        directories are created. Returns the saved file's path. Raises
        RuntimeError ("http", "io").
        """

    def listen(self, /) -> NetworkListener:
        """A new network listener of this page (call `start` on it).

        A started listener keeps every packet it captures until `wait` takes
        it or `clear` or `stop` drops it: there is no limit. One dropped
        without `stop` keeps capturing, and keeping, until its page closes: 20
        such listeners on a page that fetches about 250 times a second grew
        the program from 33 MB to 1,984 MB in 40 s. Call `stop` on each
        listener you are done with. When the page closes, every listener of it
        stops, and a `wait` on one raises.
        """

    def intercept(self, /) -> NetworkInterceptor:
        """The page's request interceptor (one per page, shared by every call)."""

@final
class Frame:
    """An iframe of a page, entered with `Page.frame`."""

    @property
    def id(self) -> str:
        """The frame's DevTools frame id."""

    def url(self, /) -> str | None:
        """The frame's URL; None when the browser reports none (an iframe of another site)."""

    def title(self, /) -> str | None:
        """The frame document's title ("" without a title element).

        Raises RuntimeError ("page_operation") for an iframe of another site,
        whose document this version does not reach, and while the frame has
        no document to run in (between two of its documents).
        """

    def find(self, /, locator: str) -> Element:
        """The first element of the frame matching `locator`, looked up once.

        Raises RuntimeError ("element_not_found" when nothing matches,
        "unsupported_locator", "page_operation" for an iframe of another site
        and while the frame has no document to run in, between two of its
        documents).
        """

    def find_all(self, /, locator: str) -> list[Element]:
        """Every element of the frame matching `locator`; [] when nothing matches."""

    def shadow_root(self, /) -> ShadowRoot | None:
        """The shadow root of the frame's owner element, or None when it has none."""

@final
class Element:
    """A live DOM element of a tab; relocated through its locator when the page replaces its node.

    Besides the errors each method names, any method raises RuntimeError
    "timeout" when the browser leaves a command unanswered for 30 s. Once the
    node is gone (removed, replaced, or its page closed), lookups and actions
    look for it again with the locator that found it and raise
    "element_not_found" when that finds nothing, "element_ambiguous" when it
    finds several; an element from a `find_all` keeps no locator and raises
    "element_detached". A lookup or action whose node leaves its document
    while it runs starts again the same way, within what is left of its
    timeout: a node the page replaced with a copy (a re-render, a rewrite of
    the document) is found so by the step that meets it (the scroll, the
    waits for a box, for stillness, state, viewport and cover, the click
    point, the focus), but no action starts again once its first mouse press
    or key has gone out. One whose node is found again and leaves again, 3
    times over or until its timeout is spent, raises "element_detached". Once
    its document is gone (replaced by a reload or a navigation, or its page
    closed), `text` and `attr` raise "page_operation", and the state checks,
    which look at the node as it is and never look for it again, raise
    "javascript": `is_displayed` and `is_enabled` at once,
    `wait_until_displayed` once its time has run out on a replaced document,
    and at once, with "page_operation" ("the tab was closed"), once its page
    is closed, since a closed tab never comes back; `is_alive` gives False
    and `wait_until_hidden` True.
    """

    def find(self, /, locator: str) -> Element:
        """The first element below this one matching `locator`, looked up once.

        Raises RuntimeError ("element_not_found" when nothing matches or this
        element is gone, as after its page closed; "unsupported_locator").
        """

    def find_all(self, /, locator: str) -> list[Element]:
        """Every element below this one matching `locator`; [] when nothing matches."""

    def shadow_root(self, /) -> ShadowRoot | None:
        """The element's shadow root (open or closed), or None when it hosts none."""

    def click(self, /, timeout_ms: int | None = None) -> None:
        """Scroll into view and click with real mouse events, within `timeout_ms` (default 1500 ms).

        It waits for the element to get a box, stand still, be enabled and
        displayed and come out from under whatever covers it. An element that
        never gets a box (zero width or height, display:none) is clicked by
        script instead once `timeout_ms` has passed, and the call succeeds
        (a label passes the click to its control). A click that opens a
        JavaScript dialog returns once it is open (answer it with
        `Page.handle_alert`). Other Python threads run meanwhile. Raises
        RuntimeError ("page_operation" when the element stays hidden by
        visibility:hidden, disabled, moving or covered, or lies outside the
        viewport; "element_not_found" when it is gone, as after its page
        closed).
        """

    def clear(self, /, timeout_ms: int | None = None) -> None:
        """Empty a text field with the keyboard, within `timeout_ms` (default 1500 ms).

        Raises RuntimeError ("page_operation" when it is no field or never
        gets ready; "element_not_found" when it is gone, as after its page
        closed).
        """

    def hover(self, /, timeout_ms: int | None = None) -> None:
        """Move the mouse over the element.

        It checks once, without waiting, that the element has a box, is
        displayed, inside the viewport and not covered; `timeout_ms` (default
        1500 ms) bounds only the wait for it to stand still. Raises
        RuntimeError ("page_operation" when a check fails or it keeps moving;
        "element_not_found" when it is gone, as after its page closed).
        """

    def input(self, /, text: str, timeout_ms: int | None = None) -> None:
        """Type `text` into the element, within `timeout_ms` (default 1500 ms); on a file input, one path per line.

        Raises RuntimeError ("page_operation" when it takes no text;
        "element_not_found" when it is gone, as after its page closed).
        """

    def press_key(self, /, key: str) -> None:
        """Press and release one key by name ("Enter", "Tab", "a"...) where the keyboard focus is.

        The key goes to whatever has the focus: this element is not focused
        first, so call `focus()` before to send the key to it. Raises
        RuntimeError ("page_operation" for a key name it does not know).
        """

    def focus(self, /) -> None:
        """Give the element the keyboard focus: its own focus() (a page's
        replacement of it included), or the interface's where it has none that
        is a function (a form with a control named "focus")."""

    def submit(self, /) -> None:
        """Submit the element's form. Raises RuntimeError ("page_operation") when it has none."""

    def text(self, /) -> str | None:
        """The element's visible text (innerText); None when empty."""

    def attr(self, /, name: str) -> str | None:
        """The attribute `name` ("href" and "src" resolved to absolute URLs); None when absent."""

    def is_displayed(self, /) -> bool:
        """Whether the element is rendered and visible.

        Raises RuntimeError ("javascript") once the element's document is
        gone: replaced by a reload or a navigation, or its page closed.
        """

    def is_enabled(self, /) -> bool:
        """Whether the element is not disabled.

        Raises RuntimeError ("javascript") once the element's document is
        gone: replaced by a reload or a navigation, or its page closed.
        """

    def is_alive(self, /) -> bool:
        """Whether the element is still in its document; never raises."""

    def wait_until_displayed(self, /, timeout_ms: int = 10000) -> bool:
        """Wait up to `timeout_ms` (default 10000 ms), checking every 50 ms, until the element is displayed.

        Returns False when the time ran out. Raises RuntimeError
        ("javascript") when it ran out on an element whose document is gone
        (replaced by a reload or a navigation): the last check's failure;
        ("page_operation", "the tab was closed") at once when the element's
        page is closed, or closes while it waits: a closed tab never comes
        back.
        """

    def wait_until_hidden(self, /, timeout_ms: int = 10000) -> bool:
        """Wait up to `timeout_ms` (default 10000 ms), checking every 50 ms, until the element is hidden or gone.

        Returns False when the time ran out.
        """

@final
class ShadowRoot:
    """The shadow root of a live element (open, closed or the browser's own)."""

    def html(self, /) -> str:
        """The shadow root's inner HTML."""

    def host(self, /) -> Element:
        """The element that hosts this shadow root."""

    def find(self, /, locator: str) -> Element:
        """The first element inside the shadow root matching `locator`, looked up once.

        Raises RuntimeError ("element_not_found" when nothing matches,
        "unsupported_locator").
        """

    def find_all(self, /, locator: str) -> list[Element]:
        """Every element inside the shadow root matching `locator`; [] when nothing matches."""

    def snapshot(self, /) -> DocumentElement:
        """A static copy of the shadow root's content, queried without the browser."""

@final
class Session:
    """A blocking HTTP client with a cookie jar.

    Defaults: 10 s per request, up to 30 redirects, certificates verified,
    the proxy environment variables honoured. A request that fails to
    connect, times out or loses its connection before the answer's status
    and headers have all come, or is answered 408, 429, 500, 502, 503 or 504
    is tried again 3 times, 2 s apart (POST and PATCH only when they never
    reached the server). Once the status
    and headers have come, nothing is tried again: a body cut off
    mid-transfer, or still arriving when the timeout ends, fails at once with
    RuntimeError ("http", "failed to read session response body for ...").
    """

    def __init__(self, /) -> None:
        """A new session with the default options."""

    def get(self, /, url: str) -> Response:
        """Send GET `url` (http or https; a file:// URL or a local path reads the file).

        Raises RuntimeError ("http" when no answer came after the retries,
        or at once when the answer's body broke off; an answered error status
        is a `Response`, not an exception).
        """

    def post(self, /, url: str) -> Response:
        """Send POST `url` without a body. Raises RuntimeError ("http")."""

    def post_body(self, /, url: str, body: str) -> Response:
        """Send POST `url` with the text `body`. Raises RuntimeError ("http")."""

    def put(self, /, url: str) -> Response:
        """Send PUT `url`. Raises RuntimeError ("http")."""

    def delete(self, /, url: str) -> Response:
        """Send DELETE `url`. Raises RuntimeError ("http")."""

    def patch(self, /, url: str) -> Response:
        """Send PATCH `url`. Raises RuntimeError ("http")."""

    def head(self, /, url: str) -> Response:
        """Send HEAD `url`. Raises RuntimeError ("http")."""

    def options(self, /, url: str) -> Response:
        """Send OPTIONS `url`. Raises RuntimeError ("http")."""

    def set_header(self, /, name: str, value: str) -> None:
        """Send the header `name: value` with every later request."""

    def set_timeout(self, /, timeout_secs: int) -> None:
        """The timeout of each request attempt in whole seconds (default 10)."""

    def set_user_agent(self, /, user_agent: str) -> None:
        """The User-Agent of later requests."""

    def set_download_path(self, /, path: str) -> None:
        """The directory downloads are saved to (default the working directory).

        A file of the same name there is replaced.
        """

    def set_verify(self, /, verify: bool) -> None:
        """Whether TLS certificates are verified (default True)."""

    def set_stream(self, /, stream: bool) -> None:
        """True leaves response bodies unread: `content` and `text` stay empty (default False)."""

    def set_max_redirects(self, /, max_redirects: int | None) -> None:
        """Follow at most `max_redirects` redirects (0: none); None: the client's own policy. Default 30."""

@final
class Response:
    """One HTTP response of a `Session`."""

    @property
    def url(self) -> str | None:
        """The final URL, after redirects."""

    @property
    def status_code(self) -> int | None:
        """The HTTP status (200 for a local file read through file://); None when there is none."""

    @property
    def text(self) -> str:
        """The body decoded to text (charset from the headers, the document or a byte-order mark).

        The text is made on the first read and the same str is given on
        every read, from any thread. Every encoding decodes as the WHATWG
        Encoding Standard says, each malformed sequence becoming U+FFFD.

        An HTML body that declares no charset is read as UTF-8 when its bytes
        are valid UTF-8, where a browser would read it as windows-1252;
        otherwise as a charset detector guesses, else windows-1252.
        """

    @property
    def content(self) -> bytes:
        """The raw body: the same bytes object on every read.

        A big body (past 4 MB without an announced length, or past 128 MB with
        one) is received straight into this object, so reading it costs no
        copy and the response holds the body once; any other body is copied
        into it on the first read.
        """

    def is_success(self, /) -> bool:
        """Whether the status is 200 to 399; False without a status."""

    @property
    def document(self) -> Document:
        """The body as a static HTML `Document` (a new one on each access)."""

@final
class Document:
    """A static HTML document, queried with the locator syntax."""

    @property
    def html(self) -> str:
        """The document's HTML text."""

    def find(self, /, locator: str) -> DocumentElement:
        """The first element matching `locator`.

        Raises RuntimeError ("element_not_found" when nothing matches,
        "unsupported_locator").
        """

    def find_all(self, /, locator: str) -> list[DocumentElement]:
        """Every element matching `locator`, in document order; [] when nothing matches.

        Raises RuntimeError ("element_not_found" for an invalid CSS selector,
        "unsupported_locator").
        """

@final
class DocumentElement:
    """One element of a static `Document`."""

    def find(self, /, locator: str) -> DocumentElement:
        """The first element below this one matching `locator`.

        Raises RuntimeError ("element_not_found" when nothing matches,
        "unsupported_locator").
        """

    def find_all(self, /, locator: str) -> list[DocumentElement]:
        """Every element below this one matching `locator`; [] when nothing matches.

        Raises RuntimeError ("element_not_found" for an invalid CSS selector,
        "unsupported_locator").
        """

    def text(self, /) -> str | None:
        """The element's text, trimmed; None when empty."""

    def html(self, /) -> str | None:
        """The element's outer HTML."""

    def attr(self, /, name: str) -> str | None:
        """The attribute `name`; None when absent.

        "href" and "src" (spelt so) come back resolved against the document's
        base: its <base href>, else the URL the document came from (a
        javascript: or mailto: href, and a value that does not resolve, as
        written). Every other attribute, such as action, poster or cite, comes
        back as written.
        """

@final
class NetworkListener:
    """Captures a page's requests with their responses (from `Page.listen`).

    Every packet captured is kept until `wait` takes it or `clear` or `stop`
    drops it, with no limit, so a listener left running on a busy page grows
    without end. Dropping the listener does not stop it: it keeps capturing
    until its page closes (20 dropped listeners on a page fetching about 250
    times a second grew the program from 33 MB to 1,984 MB in 40 s). When the
    page or the browser closes, the listener stops and `wait` raises
    RuntimeError ("browser_operation").
    """

    def start(self, /, targets: list[str] | None = None, is_regex: bool = False, methods: list[str] | None = None, resource_types: list[str] | None = None) -> None:
        """Start capturing requests whose URL contains one of `targets` (regular expressions with is_regex=True).

        methods ("GET"...) and resource_types ("Document", "XHR", "Fetch"...)
        narrow it further; a list given None keeps its filter (every request, at
        first), [] clears it. Raises RuntimeError ("browser_operation") for a
        regular expression that does not compile.
        """

    def wait(self, /, timeout_ms: int | None = None) -> NetworkPacket:
        """Take the next captured packet, waiting up to `timeout_ms` ms (None: without a deadline).

        Other Python threads run meanwhile. Raises RuntimeError ("timeout"
        when nothing came in time, "browser_operation" when the listener is not
        running).
        """

    def clear(self, /) -> None:
        """Drop the packets captured so far."""

    def stop(self, /) -> None:
        """Stop capturing and wake a waiting `wait`."""

    @property
    def is_listening(self) -> bool:
        """Whether the listener is capturing."""

@final
class NetworkPacket:
    """One captured request with its response."""

    @property
    def url(self) -> str:
        """The request URL."""

    @property
    def method(self) -> str:
        """The request method."""

    @property
    def resource_type(self) -> str | None:
        """The DevTools resource type ("Document", "XHR", "Fetch"...), when known."""

    @property
    def is_failed(self) -> bool:
        """Whether the request failed without a response."""

    @property
    def request(self) -> NetworkRequest:
        """The request (a new copy on each access)."""

    @property
    def response(self) -> NetworkResponse | None:
        """The response (a new copy on each access); None when there is none."""

@final
class NetworkRequest:
    """A captured request."""

    @property
    def url(self) -> str:
        """The request URL."""

    @property
    def method(self) -> str:
        """The request method."""

    @property
    def headers(self) -> dict[str, str]:
        """The request headers."""

    @property
    def post_data(self) -> str | None:
        """The request body; None when it has none."""

    @property
    def params(self) -> dict[str, str]:
        """The query parameters of the URL."""

@final
class NetworkResponse:
    """A captured response."""

    @property
    def url(self) -> str:
        """The response URL."""

    @property
    def status(self) -> int:
        """The HTTP status."""

    @property
    def status_text(self) -> str:
        """The HTTP status text."""

    @property
    def headers(self) -> dict[str, str]:
        """The response headers."""

    @property
    def mime_type(self) -> str:
        """The response's MIME type."""

    @property
    def body(self) -> bytes | None:
        """The response body; None when none was captured. Raises RuntimeError ("serialization") when it does not decode."""

@final
class NetworkInterceptor:
    """Pauses a page's requests so the program can continue, answer or fail them (from `Page.intercept`)."""

    def start(self, /, targets: list[str] | None = None, is_regex: bool = False, methods: list[str] | None = None, resource_types: list[str] | None = None) -> None:
        """Start pausing requests whose URL contains one of `targets` (regular expressions with is_regex=True).

        methods and resource_types narrow it further; a list given None keeps
        its filter (every request, at first), [] clears it. Raises RuntimeError
        ("browser_operation") for a regular expression that does not compile.
        """

    def wait(self, /, timeout_ms: int | None = None) -> InterceptedRequest | None:
        """The next paused request, waiting up to `timeout_ms` ms (None: without a deadline).

        Returns None when none came in time. Other Python threads run
        meanwhile. Raises RuntimeError ("browser_operation") when the
        interceptor is not running.
        """

    def stop(self, /) -> None:
        """Stop pausing requests; requests still paused are let through."""

    @property
    def is_listening(self) -> bool:
        """Whether the interceptor is pausing requests."""

@final
class InterceptedRequest:
    """A paused request; answer it with `continue_request`, `fulfill` or `abort`."""

    @property
    def url(self) -> str:
        """The request URL."""

    @property
    def method(self) -> str:
        """The request method."""

    @property
    def headers(self) -> dict[str, str]:
        """The request headers."""

    @property
    def resource_type(self) -> str:
        """The DevTools resource type ("Document", "XHR", "Fetch"...)."""

    def continue_request(self, /, url: str | None = None, method: str | None = None, headers: dict[str, str] | None = None, post_data: str | None = None) -> None:
        """Let the request go on, with the given parts replaced.

        Raises RuntimeError ("page_operation") when it is no longer paused.
        """

    def abort(self, /) -> None:
        """Fail the request. Raises RuntimeError ("page_operation") when it is no longer paused."""

    def fulfill(self, /, status: int, body: bytes | None = None, headers: dict[str, str] | None = None, phrase: str | None = None) -> None:
        """Answer the request without the network.

        Raises RuntimeError ("page_operation") when it is no longer paused.
        """
