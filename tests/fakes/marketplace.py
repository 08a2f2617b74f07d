#!/usr/bin/env python3
"""A fake record marketplace API for tests, served on 127.0.0.1.

It answers the OAuth 1.0a token exchanges and the seller inventory pages,
checking every request's HMAC-SHA1 signature with oauthlib (an
implementation independent of ours). Tests program it through /_control/
endpoints (no signature needed):

  PUT  /_control/config     replace the configuration (JSON, see DEFAULTS)
  POST /_control/reset      forget received requests, nonces and counters
  GET  /_control/requests   the requests received, in arrival order; "at" and
                            (inventory requests) "done" are the times, on
                            this process's monotonic clock in seconds, of
                            arrival and of the reply
  GET  /_control/stats      {"in_flight": n, "max_in_flight": m}
  POST /_control/release    {"seller": name, "pages": [..]}: answer held pages

A seller's configuration:
  pages         the page count the inventory reports
  count_status  status of the page-count query (page=1&per_page=1)
  page_status   {"<page>": status} for page requests
  listings      {"<page>": [listing objects]} (other pages are empty)
  hold          pages whose requests wait until released
  rotate        true: the n-th request of a page (counted from 0) gets the
                page's listings rotated left by n, so that crawls of one
                seller from several clients meet its records in different
                orders

The chosen port is printed on stdout as "PORT <n>" once the server listens.
"""

import argparse
import json
import sys
import threading
import time
from urllib.parse import parse_qsl, unquote, urlsplit

from oauthlib.common import Request as OAuthRequest
from oauthlib.oauth1.rfc5849 import signature, utils

from fake_server import FakeHandler, serve_as_child

DEFAULTS = {
    "consumer_key": "fake-consumer-key",
    "consumer_secret": "fake-consumer-secret",
    "request_token": "fake-request-token",
    "request_secret": "fake-request-secret",
    "verifier": "fake-verifier",
    "access_token": "fake-access-token",
    "access_secret": "fake-access-secret",
    "request_token_status": 200,
    "callback_confirmed": True,
    "sellers": {},
}

HOLD_LIMIT_SECONDS = 120


def header_params(auth):
    """The Authorization header's OAuth parameters, percent-decoded."""
    if not auth.startswith("OAuth "):
        return {}
    return {k: utils.unescape(v) for k, v in utils.parse_authorization_header(auth)}


class State:
    def __init__(self, config):
        self.lock = threading.Condition()
        self.config = dict(DEFAULTS, **config)
        self.requests = []
        self.nonces = set()
        self.in_flight = 0
        self.max_in_flight = 0
        self.released = set()  # (seller, page)
        self.page_requests = {}  # (seller, page) -> requests answered

    def seller(self, name):
        return self.config["sellers"].get(name)


class Handler(FakeHandler):
    server_version = "FakeMarketplace/1.0"

    def reply_json(self, status, value):
        self.reply(status, json.dumps(value))

    def check_oauth(self, token_secret, expect_token):
        """Returns None when the request is properly signed, else a reason."""
        auth = self.headers.get("Authorization")
        if not auth or not auth.startswith("OAuth "):
            return "no OAuth Authorization header"
        try:
            oauth_params = header_params(auth)
        except Exception as e:  # malformed header
            return f"bad Authorization header: {e}"
        cfg = self.state.config
        if oauth_params.get("oauth_consumer_key") != cfg["consumer_key"]:
            return "wrong consumer key"
        if oauth_params.get("oauth_signature_method") != "HMAC-SHA1":
            return "signature method is not HMAC-SHA1"
        if oauth_params.get("oauth_version") != "1.0":
            return "oauth_version is not 1.0"
        if oauth_params.get("oauth_token") != expect_token:
            return f"unexpected oauth_token {oauth_params.get('oauth_token')!r}"
        nonce = oauth_params.get("oauth_nonce")
        timestamp = oauth_params.get("oauth_timestamp", "")
        if not nonce:
            return "no nonce"
        if not timestamp.isdigit() or abs(int(timestamp) - time.time()) > 300:
            return "timestamp missing or off by more than five minutes"
        with self.state.lock:
            if (nonce, timestamp) in self.state.nonces:
                return "nonce reused"
            self.state.nonces.add((nonce, timestamp))

        uri = "http://" + self.headers.get("Host", "") + self.path
        request = OAuthRequest(uri, http_method=self.command)
        request.params = signature.collect_parameters(
            uri_query=urlsplit(self.path).query, headers={"Authorization": auth},
            exclude_oauth_signature=True, with_realm=False)
        request.signature = oauth_params.get("oauth_signature", "")
        if not signature.verify_hmac_sha1(request, cfg["consumer_secret"], token_secret):
            return "signature mismatch"
        return None

    def log_request_entry(self, **entry):
        try:
            params = header_params(self.headers.get("Authorization") or "")
        except Exception:
            params = {}
        entry.update(at=time.monotonic(), method=self.command, path=self.path, client_port=self.client_address[1],
                     user_agent=self.headers.get("User-Agent"),
                     oauth_params=sorted(params.keys()),
                     oauth_callback=params.get("oauth_callback"),
                     oauth_verifier=params.get("oauth_verifier"))
        with self.state.lock:
            self.state.requests.append(entry)
        return entry

    # --- routes -------------------------------------------------------

    def do_GET(self):
        self.read_body()
        url = urlsplit(self.path)
        if url.path.startswith("/_control/"):
            return self.control_get(url.path)
        if url.path == "/oauth/authorize":
            return self.reply(200, "<html>Your verifier code: %s</html>" % self.state.config["verifier"],
                              "text/html")
        segments = url.path.split("/")
        if len(segments) == 4 and segments[1] == "users" and segments[3] == "inventory":
            return self.inventory(unquote(segments[2]), dict(parse_qsl(url.query)))
        self.log_request_entry(route="unknown", oauth_ok=None, status=404)
        self.reply_json(404, {"message": "The requested resource was not found."})

    def do_POST(self):
        body = self.read_body()
        url = urlsplit(self.path)
        cfg = self.state.config
        if url.path.startswith("/_control/"):
            return self.control_post(url.path, body)
        if url.path == "/oauth/request_token":
            problem = self.check_oauth("", None)
            entry = self.log_request_entry(route="request_token", oauth_ok=problem is None, oauth_error=problem)
            if problem:
                entry["status"] = 401
                return self.reply(401, "Invalid signature: " + problem, "text/plain")
            status = cfg["request_token_status"]
            entry["status"] = status
            form = "oauth_token=%s&oauth_token_secret=%s&oauth_callback_confirmed=%s" % (
                cfg["request_token"], cfg["request_secret"], "true" if cfg["callback_confirmed"] else "false")
            return self.reply(status, form, "application/x-www-form-urlencoded")
        if url.path == "/oauth/access_token":
            problem = self.check_oauth(cfg["request_secret"], cfg["request_token"])
            params = header_params(self.headers.get("Authorization") or "")
            if not problem and params.get("oauth_verifier") != cfg["verifier"]:
                problem = "wrong verifier %r" % params.get("oauth_verifier")
            entry = self.log_request_entry(route="access_token", oauth_ok=problem is None, oauth_error=problem)
            if problem:
                entry["status"] = 401
                return self.reply(401, "Invalid request: " + problem, "text/plain")
            entry["status"] = 200
            return self.reply(200, "oauth_token=%s&oauth_token_secret=%s" % (cfg["access_token"], cfg["access_secret"]),
                              "application/x-www-form-urlencoded")
        self.reply_json(404, {"message": "not found"})

    def do_PUT(self):
        body = self.read_body()
        if self.path == "/_control/config":
            with self.state.lock:
                self.state.config = dict(DEFAULTS, **json.loads(body or b"{}"))
                self.state.lock.notify_all()
            return self.reply_json(200, {"ok": True})
        self.reply_json(404, {"message": "not found"})

    def inventory(self, seller_name, query):
        cfg = self.state.config
        problem = self.check_oauth(cfg["access_secret"], cfg["access_token"])
        page = int(query.get("page", "0") or 0)
        per_page = int(query.get("per_page", "0") or 0)
        is_count = page == 1 and per_page == 1
        entry = self.log_request_entry(route="count" if is_count else "page", seller=seller_name, page=page,
                                       per_page=per_page, oauth_ok=problem is None, oauth_error=problem)
        if problem:
            entry["status"] = 401
            return self.reply_json(401, {"message": "You must authenticate to access this resource."})
        seller = self.state.seller(seller_name)
        if seller is None:
            entry["status"] = 404
            return self.reply_json(404, {"message": "User does not exist or may have been deleted."})

        if is_count:
            status = seller.get("count_status", 200)
            entry["status"] = status
            entry["done"] = time.monotonic()
            if status != 200:
                return self.reply_json(status, {"message": "refused"})
            return self.reply_json(200, {"pagination": {"page": 1, "pages": seller.get("pages", 0), "per_page": 1,
                                                        "items": seller.get("pages", 0), "urls": {}},
                                         "listings": []})

        with self.state.lock:
            self.state.in_flight += 1
            self.state.max_in_flight = max(self.state.max_in_flight, self.state.in_flight)
        try:
            held = page in seller.get("hold", [])
            if held:
                deadline = time.time() + HOLD_LIMIT_SECONDS
                with self.state.lock:
                    while (seller_name, page) not in self.state.released and time.time() < deadline:
                        self.state.lock.wait(0.5)
            status = int(seller.get("page_status", {}).get(str(page), 200))
            if status == 200:
                listings = seller.get("listings", {}).get(str(page), [])
                with self.state.lock:
                    earlier = self.state.page_requests.get((seller_name, page), 0)
                    self.state.page_requests[(seller_name, page)] = earlier + 1
                if seller.get("rotate") and listings:
                    turn = earlier % len(listings)
                    listings = listings[turn:] + listings[:turn]
                body = json.dumps({"pagination": {"page": page, "pages": seller.get("pages", 0),
                                                  "per_page": per_page, "items": 0, "urls": {}},
                                   "listings": listings})
            else:
                body = json.dumps({"message": "error %d" % status})
            entry["status"] = status
            entry["done"] = time.monotonic()
        finally:
            # Counted out before the reply leaves, so a client that has the
            # reply never sees this request still counted.
            with self.state.lock:
                self.state.in_flight -= 1
        self.reply(status, body)

    # --- control ------------------------------------------------------

    def control_get(self, path):
        with self.state.lock:
            if path == "/_control/requests":
                return self.reply_json(200, list(self.state.requests))
            if path == "/_control/stats":
                return self.reply_json(200, {"in_flight": self.state.in_flight,
                                             "max_in_flight": self.state.max_in_flight})
        self.reply_json(404, {"message": "not found"})

    def control_post(self, path, body):
        if path == "/_control/reset":
            with self.state.lock:
                self.state.requests.clear()
                self.state.nonces.clear()
                self.state.released.clear()
                self.state.page_requests.clear()
                self.state.max_in_flight = 0
            return self.reply_json(200, {"ok": True})
        if path == "/_control/release":
            wanted = json.loads(body or b"{}")
            with self.state.lock:
                for page in wanted.get("pages", []):
                    self.state.released.add((wanted["seller"], int(page)))
                self.state.lock.notify_all()
            return self.reply_json(200, {"ok": True})
        self.reply_json(404, {"message": "not found"})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--config", help="JSON file with the initial configuration")
    args = parser.parse_args()
    config = {}
    if args.config:
        with open(args.config) as f:
            config = json.load(f)
    serve_as_child(Handler, State(config), args.port)


if __name__ == "__main__":
    sys.exit(main())
