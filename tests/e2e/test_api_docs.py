"""The API description served by the binary, and the docs page that renders
it, opened in a headless browser."""

import html.parser
import os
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


def test_docs_page_shows_every_route_with_its_statuses(server, tmp_path):
    browser = shutil.which("chromium")
    if browser is None:
        pytest.fail("chromium is not installed; scripts/setup test installs it")
    sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []  # Chromium refuses its sandbox as root
    dom = subprocess.run(
        [browser, "--headless", *sandbox, "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={tmp_path / 'browser-profile'}", "--virtual-time-budget=10000",
         "--dump-dom", server.url("/docs")],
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
