"""The API description served by the binary, and the docs page that renders
it, opened in a headless browser."""

import base64
import fcntl
import html.parser
import json
import os
import select
import shutil
import subprocess
import time

import pytest

import api_contract
from conftest import SOURCE_DIR

BROWSER_TIMEOUT = 120  # seconds; a cold start on a busy two-core machine is slow


def test_document_and_page_are_served_from_the_binary(server):
    document = server.request("GET", "/openapi.json")
    assert document.status == 200
    assert document.header("Content-Type") == "application/json; charset=utf-8"
    assert document.body == (SOURCE_DIR / "api" / "openapi.json").read_bytes()

    page = server.request("GET", "/docs")
    assert page.status == 200
    assert page.header("Content-Type") == "text/html; charset=utf-8"
    assert page.body == (SOURCE_DIR / "api" / "docs.html").read_bytes()

    # The other trailing-slash form is redirected, as for every route.
    for path, location in (("/docs/", "/docs"), ("/openapi.json/", "/openapi.json")):
        moved = server.request("GET", path)
        assert (moved.status, moved.header("Location")) == (301, location)


class RenderedOperations(html.parser.HTMLParser):
    """Reads, from the rendered page, each route section's visible method,
    path and statuses: {"GET /dashboard/": {"200", "403", "500"}}; the
    routes with an example reply; the tag headings, each with the routes of
    its section; and the sidebar's tag headings with the routes they list."""

    def __init__(self):
        super().__init__()
        self.operations = {}
        self.with_example = set()
        self.tags = {}           # tag heading -> routes in its section, in order
        self.sidebar = {}        # sidebar heading -> routes listed under it
        self._tag = self._sidebar_heading = None
        self._in_tag_name = self._in_sidebar = self._in_sidebar_heading = False
        self._sidebar_depth = 0
        self._depth = 0          # open elements inside the current section
        self._field = None       # "method", "path" or "status" while inside one
        self._method = self._path = None
        self._statuses = set()

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        classes = (attributes.get("class") or "").split()
        if attributes.get("id") == "sidebar":
            self._in_sidebar, self._sidebar_depth = True, 0
        if self._in_sidebar:
            self._sidebar_depth += 1
            if tag == "h2":
                self._in_sidebar_heading, self._sidebar_heading = True, ""
            elif tag == "a" and self._sidebar_heading is not None and attributes.get("href", "").startswith("#op-"):
                self.sidebar.setdefault(self._sidebar_heading, []).append(attributes["href"])
            return
        if tag == "h2" and "tag-name" in classes:
            self._in_tag_name, self._tag = True, ""
            return
        if tag == "div" and "example" in classes and self._depth:
            self._has_example = True
        if tag == "section" and "operation" in classes:
            self._depth, self._method, self._path, self._statuses = 1, "", "", set()
            self._has_example = False
            return
        if self._depth:
            self._depth += 1
            self._field = next((c for c in ("method", "path", "status") if c in classes), self._field)

    def handle_endtag(self, tag):
        if self._in_sidebar:
            self._sidebar_depth -= 1
            self._in_sidebar_heading = self._in_sidebar_heading and tag != "h2"
            self._in_sidebar = self._sidebar_depth > 0
            return
        if tag == "h2" and self._in_tag_name:
            self._in_tag_name = False
            self.tags[self._tag] = []
            return
        if not self._depth:
            return
        self._depth -= 1
        self._field = None
        if self._depth == 0:
            route = f"{self._method} {self._path}"
            self.operations[route] = self._statuses
            if self._has_example:
                self.with_example.add(route)
            if self._tag is not None:
                self.tags[self._tag].append(route)

    def handle_data(self, data):
        if self._in_sidebar_heading:
            self._sidebar_heading += data.strip()
        elif self._in_tag_name:
            self._tag += data.strip()
        elif self._field == "method":
            self._method += data.strip()
        elif self._field == "path":
            self._path += data.strip()
        elif self._field == "status" and data.strip():
            self._statuses.add(data.strip())


def described_operations():
    return {f"{method.upper()} {path}": set(op["responses"])
            for path, item in api_contract.document()["paths"].items()
            for method, op in item.items() if method in api_contract.METHODS}


def routes_by_tag():
    """{"dashboard": ["GET /dashboard/", ...]} in the document's order, by
    each route's first tag."""
    document = api_contract.document()
    grouped = {tag["name"]: [] for tag in document["tags"]}
    for path, item in document["paths"].items():
        for method, op in item.items():
            if method in api_contract.METHODS:
                grouped[op["tags"][0]].append(f"{method.upper()} {path}")
    return {name: routes for name, routes in grouped.items() if routes}


def browser_command(tmp_path, *flags):
    browser = shutil.which("chromium")
    if browser is None:
        pytest.fail("chromium is not installed; scripts/setup test installs it")
    sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []  # Chromium refuses its sandbox as root
    return [browser, "--headless", *sandbox, "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={tmp_path / 'browser-profile'}", *flags]


class DevTools:
    """Chromium driven over its DevTools pipe (--remote-debugging-pipe:
    commands on its fd 3, replies on its fd 4, each a JSON text ended by a
    NUL byte), with one page attached."""

    def __init__(self, tmp_path):
        commands_read, self._commands = os.pipe()
        self._replies, replies_write = os.pipe()

        def onto_fds_3_and_4():
            # By way of fds above both, so that neither is overwritten and
            # each arrives without close-on-exec, even if a pipe end is
            # already fd 3 or 4.
            high = [fcntl.fcntl(fd, fcntl.F_DUPFD, 10) for fd in (commands_read, replies_write)]
            os.dup2(high[0], 3)
            os.dup2(high[1], 4)

        self._process = subprocess.Popen(
            browser_command(tmp_path, "--remote-debugging-pipe", "about:blank"),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            close_fds=False, preexec_fn=onto_fds_3_and_4)
        os.close(commands_read)
        os.close(replies_write)
        self._pending = b""
        self._events = []
        self._next_id = 0
        self._session = None
        target = self.send("Target.createTarget", url="about:blank")["targetId"]
        self._session = self.send("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]

    def send(self, method, **params):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params}
        if self._session:
            message["sessionId"] = self._session
        os.write(self._commands, json.dumps(message).encode() + b"\0")
        reply = self._receive(lambda m: m.get("id") == self._next_id, f"the reply to {method}")
        if "error" in reply:
            raise AssertionError(f"{method}: {reply['error']}")
        return reply["result"]

    def wait_for_event(self, method):
        """The first event of that name since the previous wait for it."""
        return self._receive(lambda m: m.get("method") == method, method)

    def _receive(self, wanted, what):
        deadline = time.monotonic() + BROWSER_TIMEOUT
        for i, message in enumerate(self._events):
            if wanted(message):
                return self._events.pop(i)
        while True:
            while b"\0" in self._pending:
                text, self._pending = self._pending.split(b"\0", 1)
                message = json.loads(text)
                if wanted(message):
                    return message
                if "method" in message:
                    self._events.append(message)
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._replies], [], [], left)[0]:
                raise AssertionError(f"no {what} within {BROWSER_TIMEOUT} s")
            chunk = os.read(self._replies, 1 << 16)
            if not chunk:
                raise AssertionError(f"the browser ended before {what}")
            self._pending += chunk

    def open(self, url):
        """Loads the page, and waits until it has rendered the document."""
        self.send("Page.enable")
        self.send("Page.navigate", url=url)
        self.wait_for_event("Page.loadEventFired")
        self.evaluate(RENDERED)

    def evaluate(self, expression):
        """The value of the expression in the page, promises awaited."""
        result = self.send("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        os.close(self._commands)
        os.close(self._replies)
        self._process.kill()
        self._process.wait(timeout=BROWSER_TIMEOUT)


# Resolves once the page has rendered the document (or reported that it
# could not), watching the attribute and the error line rather than time.
RENDERED = """new Promise((resolve) => {
  const done = () => document.body && (document.body.dataset.rendered === "true" ||
                                       document.getElementById("error").textContent);
  if (done()) return resolve(true);
  new MutationObserver(() => { if (done()) resolve(true); })
    .observe(document.documentElement, {subtree: true, childList: true, attributes: true, characterData: true});
})"""

# What sticks out past the right edge of the screen: the page's overflow in
# pixels and the sections holding a box wider than the screen. (A <pre>
# scrolls inside its box.)
OVERFLOW = """({
  page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
  wide: [...document.querySelectorAll("main table, main pre, main h3, main p, main li")]
    .filter((node) => node.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
    .map((node) => (node.closest("section[id]") || {id: node.tagName}).id)
    .filter((id, i, all) => all.indexOf(id) === i),
})"""

# Where the contents are once the page is scrolled to its end, and how far
# down it went.
SIDEBAR_AFTER_SCROLLING = """(() => {
  window.scrollTo(0, document.documentElement.scrollHeight);
  const box = document.getElementById("sidebar").getBoundingClientRect();
  return {scrolled: window.scrollY, top: box.top, bottom: box.bottom, height: window.innerHeight};
})()"""


@pytest.mark.parametrize("width", [1280, 390], ids=["desktop", "phone"])
def test_docs_page_fits_the_screen_and_keeps_its_contents_in_view(server, tmp_path, width):
    browser = DevTools(tmp_path)
    try:
        browser.send("Emulation.setDeviceMetricsOverride", width=width, height=900, deviceScaleFactor=1,
                     mobile=width < 600)
        browser.open(server.url("/docs"))
        assert browser.evaluate('document.getElementById("error").textContent') == ""
        # A picture for whoever changes the page: .../docs-390.png
        shot = browser.send("Page.captureScreenshot", format="png")
        (tmp_path / f"docs-{width}.png").write_bytes(base64.b64decode(shot["data"]))

        assert browser.evaluate(OVERFLOW) == {"page": 0, "wide": []}
        sidebar = browser.evaluate(SIDEBAR_AFTER_SCROLLING)
        assert sidebar["scrolled"] > 10 * sidebar["height"], sidebar  # a long page, really scrolled
        # Within a pixel: a page whose height is not a whole number of
        # pixels ends its scroll a fraction short.
        assert abs(sidebar["top"]) < 1 and 0 < sidebar["bottom"] <= sidebar["height"] + 1, sidebar
    finally:
        browser.close()


def test_docs_page_shows_every_route_with_its_statuses(server, tmp_path):
    dom = subprocess.run(
        browser_command(tmp_path, "--virtual-time-budget=10000", "--dump-dom", server.url("/docs")),
        capture_output=True, text=True, timeout=BROWSER_TIMEOUT, check=True).stdout

    assert 'data-rendered="true"' in dom, dom[-2000:]
    assert '<p id="error"></p>' in dom, "the page reported an error loading the document"
    rendered = RenderedOperations()
    rendered.feed(dom)
    assert rendered.operations == described_operations()
    # Grouped by tag, in the sections and in the sidebar, each route with an
    # example of its success reply.
    by_tag = routes_by_tag()
    assert rendered.tags == by_tag
    assert {tag: len(links) for tag, links in rendered.sidebar.items() if links} == \
        {tag: len(routes) for tag, routes in by_tag.items()}
    assert rendered.with_example == set(described_operations())
    # The page asked this server for the document.
    assert server.wait_for_line(server.stdout, r'"GET /openapi\.json HTTP/1\.1 200 ')
