"""Stopping the server: SIGTERM or SIGINT lets the requests in progress
finish, then the process exits 0; a second signal ends it at once."""

import signal
import threading
import time

from analysis_support import services  # noqa: F401  (fixture)
from conftest import port_open
from waiting import wait_until


def slow_scrape(srv, results):
    """POST /data/x in a thread; the fake scraper service holds it."""
    def run():
        try:
            reply = srv.request("POST", "/data/alice")
            results.append((reply.status, reply.json()))
        except OSError as e:  # the process ended under it
            results.append(e)
    thread = threading.Thread(target=run)
    thread.start()
    return thread


def test_a_stop_signal_lets_the_request_in_progress_finish(start_server, services):
    services.program("scrape", json_body={"success": True, "message": "Scraping started"}, hold=True)
    srv = start_server(env={"SCRAPER_SERVICE_URL": services.url})
    results = []
    thread = slow_scrape(srv, results)
    wait_until(lambda: services.received("scrape"), "the scraper service receives the request")
    srv.proc.send_signal(signal.SIGTERM)
    # No new connections while the request is still held.
    wait_until(lambda: not port_open(srv.port), "the listener closes after SIGTERM")
    assert results == [] and srv.proc.poll() is None
    services.release()
    thread.join(timeout=10)
    assert results == [(201, {"message": "Scraping started"})]
    assert srv.wait_exit(timeout=15) == 0
    assert "Server stopped" in srv.stderr()


def test_a_second_signal_exits_at_once(start_server, services):
    services.program("scrape", json_body={"success": True, "message": "Scraping started"}, hold=True)
    srv = start_server(env={"SCRAPER_SERVICE_URL": services.url, "HTTP_SHUTDOWN_GRACE_SECONDS": "60"})
    results = []
    thread = slow_scrape(srv, results)
    wait_until(lambda: services.received("scrape"), "the scraper service receives the request")
    srv.proc.send_signal(signal.SIGINT)
    wait_until(lambda: not port_open(srv.port), "the listener closes after SIGINT")
    assert srv.proc.poll() is None  # waiting for the request
    started = time.monotonic()
    srv.proc.send_signal(signal.SIGTERM)
    code = srv.wait_exit(timeout=5)
    assert time.monotonic() - started < 2
    assert code == 128 + signal.SIGTERM
    services.release()
    thread.join(timeout=10)
