"""Start-up, settings and the HTTP frame as seen from outside the process."""

import re

from conftest import SETTINGS, START_TIMEOUT, free_port, port_open
from waiting import wait_until

LOG_PREFIX = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def request_log_lines(srv, path):
    """Request-log lines (not access-log lines) for the path."""
    pattern = re.compile(r'^\S+ - \[[^\]]+\] "\S+ ' + re.escape(path) + " ")
    return [line for line in srv.stdout().splitlines() if pattern.search(line)]


def test_unreachable_database_ends_start_up_before_listening(start_server):
    closed, port = free_port(), free_port()
    srv = start_server(use_database=False, wait=False,
                       env={"PORT": port, "DB_HOST": "127.0.0.1", "DB_PORT": closed, "DB_PASSWORD": "pw-never-shown"})
    # Never listening, up to the exit.
    wait_until(lambda: srv.proc.poll() is not None or port_open(srv.port), "the server exits", timeout=START_TIMEOUT)
    assert not port_open(srv.port)
    assert srv.wait_exit() == 1
    assert not port_open(srv.port)
    err = srv.stderr()
    assert re.search(LOG_PREFIX + r"Failed to initialize database:failed to connect to database: \S", err, re.M), err
    assert "Server starting" not in err
    assert "pw-never-shown" not in err + srv.stdout()


def test_start_up_lines_come_in_order(start_server):
    srv = start_server()
    err = srv.stderr()
    expected = [
        "Warning: .env file not found, using system environment variables",
        "Database connection established",
        "Running database migrations...",
        r"Database verified - found \d+ tables",
        f"Server starting on port {srv.port}",
    ]
    positions = []
    for text in expected:
        found = re.search(LOG_PREFIX + text + "$", err, re.M)
        assert found, f"{text!r} missing from:\n{err}"
        positions.append(found.start())
    assert positions == sorted(positions), err
    assert err.count(".env file not found") == 1


def test_the_suite_strips_exactly_the_settings_the_binary_reads(start_server):
    # The binary logs one "setting NAME=value" line per entry of its table;
    # the suite's list (read from README.md) must name each, so that no
    # test inherits one from the developer's shell.
    srv = start_server()
    logged = re.findall(LOG_PREFIX + r"setting ([A-Z0-9_]+)=", srv.stderr(), re.M)
    assert logged and sorted(logged) == sorted(SETTINGS)


def test_exported_port_wins_over_dotenv(start_server):
    exported, from_file = free_port(), free_port()
    srv = start_server(env={"PORT": exported}, dotenv=f"PORT={from_file}\n")
    assert srv.port == exported
    assert f"Server starting on port {exported}" in srv.stderr()
    assert not port_open(from_file)
    assert ".env file not found" not in srv.stderr()


def test_dotenv_fills_unset_port(start_server):
    from_file = free_port()
    srv = start_server(env={"PORT": None}, dotenv=f"# local settings\nexport PORT={from_file}\n", wait=False)
    srv.port = from_file
    srv.wait_until_listening()
    assert f"Server starting on port {from_file}" in srv.stderr()


def test_unknown_route_is_404_plain_text_after_the_chain(server):
    reply = server.request("GET", "/no/such/route?x=1", headers={"User-Agent": "e2e-agent"})
    assert reply.status == 404
    assert reply.text == "404 page not found"
    assert reply.header("Content-Type") == "text/plain"
    lines = request_log_lines(server, "/no/such/route?x=1")
    assert len(lines) == 1, server.stdout()
    assert re.search(r'"GET /no/such/route\?x=1 HTTP/1.1 404 \S+ "e2e-agent" " \[request=[0-9a-f]{32}\]$', lines[0]), lines[0]


def test_cors_refuses_other_local_ports_without_a_request_log_line(server):
    reply = server.request("GET", "/dashboard/", headers={"Origin": "http://localhost:8080"})
    assert reply.status == 403
    assert reply.body == b""
    assert reply.header("Access-Control-Allow-Origin") is None
    # A later request is logged, the refused one never was.
    server.request("GET", "/marker")
    assert len(request_log_lines(server, "/marker")) == 1
    assert request_log_lines(server, "/dashboard/") == []


def test_preflight_from_the_front_end_to_any_seller(server):
    reply = server.request("OPTIONS", "/data/some-seller", headers={
        "Origin": "http://localhost:5173", "Access-Control-Request-Method": "POST"})
    assert reply.status == 204
    assert reply.header("Access-Control-Allow-Origin") == "http://localhost:5173"
    assert reply.header_all("Vary") == ["Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"]
