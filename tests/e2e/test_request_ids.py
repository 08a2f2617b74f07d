"""Request ids through the binary: every reply names its request in
X-Request-Id, a trusted proxy's id is kept and anyone else's replaced, and
the id is in the request log line, the statement log lines of the request
and the calls it makes to the outside services."""

import re

from analysis_support import served, services  # noqa: F401  (fixtures)

GENERATED = re.compile(r"^[0-9a-f]{32}$")


def request_id(srv, sent=None):
    reply = srv.request("GET", "/healthz", headers={"X-Request-Id": sent} if sent is not None else None)
    assert reply.status == 200
    return reply.header("X-Request-Id")


def test_ids_are_kept_from_trusted_proxies_only(start_server):
    trusting = start_server()  # trusts 127.0.0.1/8, where the test connects from
    assert GENERATED.match(request_id(trusting))
    assert request_id(trusting) != request_id(trusting)
    for sent in ("lb-1:2a3F_4.5-6", "x" * 128):
        assert request_id(trusting, sent) == sent
    for unsafe in ("has space", "semi;colon", "quote\"", "x" * 129, ""):
        assert GENERATED.match(request_id(trusting, unsafe)), unsafe

    distrusting = start_server(env={"TRUSTED_PROXIES": "10.0.0.0/8"})
    assert GENERATED.match(request_id(distrusting, "lb-1"))


def test_the_id_is_in_the_request_and_statement_logs(start_server):
    srv = start_server()
    reply = srv.request("GET", "/search/results/?q=needle", headers={"X-Request-Id": "search-7"})
    assert reply.status == 200 and reply.header("X-Request-Id") == "search-7"
    request_line = srv.wait_for_line(srv.stdout, r'"GET /search/results/\?q=needle .*\[request=search-7\]$')
    assert request_line is not None, srv.stdout()
    statement = srv.wait_for_line(srv.stdout, r"^\[server=primary\] \[statement=search_listings\] "
                                              r"\[request=search-7\] \[[0-9.]+ms\]")
    assert statement is not None, srv.stdout()


def test_the_id_goes_with_calls_to_the_outside_services(served, services):
    reply = served.request("GET", "/recommendation-predictions/?listing_ids=4", headers={"X-Request-Id": "rec-1"})
    assert reply.status == 200
    assert [r["headers"].get("x-request-id") for r in services.received("predict")] == ["rec-1"]
