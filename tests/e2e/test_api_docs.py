"""The API description served by the binary, and the docs page that renders
it, opened in a headless browser."""

import html.parser
import shutil
import subprocess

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
    path and statuses: {"GET /dashboard/": {"200", "403", "500"}}."""

    def __init__(self):
        super().__init__()
        self.operations = {}
        self._depth = 0          # open elements inside the current section
        self._field = None       # "method", "path" or "status" while inside one
        self._method = self._path = None
        self._statuses = set()

    def handle_starttag(self, tag, attrs):
        classes = (dict(attrs).get("class") or "").split()
        if tag == "section" and "operation" in classes:
            self._depth, self._method, self._path, self._statuses = 1, "", "", set()
            return
        if self._depth:
            self._depth += 1
            self._field = next((c for c in ("method", "path", "status") if c in classes), self._field)

    def handle_endtag(self, tag):
        if not self._depth:
            return
        self._depth -= 1
        self._field = None
        if self._depth == 0:
            self.operations[f"{self._method} {self._path}"] = self._statuses

    def handle_data(self, data):
        if self._field == "method":
            self._method += data.strip()
        elif self._field == "path":
            self._path += data.strip()
        elif self._field == "status" and data.strip():
            self._statuses.add(data.strip())


def described_operations():
    return {f"{method.upper()} {path}": set(op["responses"])
            for path, item in api_contract.document()["paths"].items()
            for method, op in item.items() if method in api_contract.METHODS}


def test_docs_page_shows_every_route_with_its_statuses(server, tmp_path):
    browser = shutil.which("chromium")
    if browser is None:
        pytest.fail("chromium is not installed; scripts/setup test installs it")
    dom = subprocess.run(
        [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={tmp_path / 'browser-profile'}", "--virtual-time-budget=10000",
         "--dump-dom", server.url("/docs")],
        capture_output=True, text=True, timeout=BROWSER_TIMEOUT, check=True).stdout

    assert 'data-rendered="true"' in dom, dom[-2000:]
    assert '<p id="error"></p>' in dom, "the page reported an error loading the document"
    rendered = RenderedOperations()
    rendered.feed(dom)
    assert rendered.operations == described_operations()
    # The page asked this server for the document.
    assert server.wait_for_line(server.stdout, r'"GET /openapi\.json HTTP/1\.1 200 ')
