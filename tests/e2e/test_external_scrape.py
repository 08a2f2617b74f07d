"""POST /data/:seller: a crawl by the external scraper service."""

from analysis_support import calls, served, services  # noqa: F401  (fixtures)


def scrape(srv, seller):
    reply = srv.request("POST", "/data/" + seller)
    return reply.status, reply.json()


def test_the_seller_goes_to_the_scraper_service_as_typed(served, services):
    services.program("scrape", json_body={"success": True, "message": "Scraping started", "error": "ignored"})
    assert scrape(served, "Vinyl%20Hut") == (201, {"message": "Scraping started"})
    entry = services.received("scrape")[0]
    assert (entry["path"], entry["body"]) == ("/scraper/scrape", '{"seller_name":"Vinyl Hut"}')
    assert services.received("predict") == [] and services.received("thermodynamic") == []


def test_scrape_failures(served, services):
    assert scrape(served, "") == (400, {"error": "Seller name is required"})
    assert calls(services, "scrape") == []

    services.program("scrape", status=404, json_body={"success": False, "error": "seller unknown"})
    assert scrape(served, "nobody") == (500, {"error": "seller unknown"})
    services.program("scrape", json_body={"success": False})
    assert scrape(served, "nobody") == (500, {"error": ""})
    services.program("scrape", status=502, body="<html>Bad Gateway</html>", content_type="text/html")
    status, body = scrape(served, "nobody")
    assert status == 500 and body["error"].startswith("Failed to trigger scraper: failed to decode response: ")


def test_scrape_with_the_service_down(server):
    status, body = scrape(server, "alice")
    assert status == 500
    assert body["error"].startswith('Failed to trigger scraper: failed to call scraper service: '
                                    'Post "http://127.0.0.1:9/scrape": ')
    assert server.wait_for_line(server.stderr, r'Error calling scraper service: failed to call scraper service: ')
