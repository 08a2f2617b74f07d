#!/usr/bin/env python3
"""A fake of the two analysis services (the scraper service and the
recommender service) for tests, served on 127.0.0.1.

One server stands in for both. A request is routed by the last segment of
its path: "scrape", "predict", "train" or "thermodynamic", so both base URLs
may point here, with or without a path of their own; the full path is
logged. Each operation answers what the test programmed for it:

  {"status": 200, "json": <value>}          the value as a JSON body
  {"status": 404, "body": "<html>..."}      a raw body (content_type optional)
  "delay": seconds                          wait that long before answering
  "hold": true                              wait until released (at most 60 s)

An operation without a programmed reply answers 500 with a plain-text body.

Used in two ways:
- imported (pytest): AnalysisServices().start(); .program(op, reply),
  .received(op=None), .reset(), .stop(), .url
- run as a program (C++ tests): prints "PORT <n>" once listening, and is
  programmed through its control endpoints:
    PUT  /_control/reply/<op>   the reply for the operation (JSON as above)
    POST /_control/reset        forget replies and received requests
    POST /_control/release      answer the held requests
    GET  /_control/requests     the requests received, in arrival order
                                (op, method, path, client_port, headers, body)
"""

import argparse
import json
import sys
import threading
import time

from fake_server import FakeHandler, make_server, serve_as_child

OPERATIONS = ("scrape", "predict", "train", "thermodynamic")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.replies = {}
        self.requests = []
        self.released = threading.Event()

    def reset(self):
        with self.lock:
            self.replies.clear()
            self.requests.clear()
        self.released.set()


class Handler(FakeHandler):
    server_version = "FakeAnalysisServices/1.0"

    def do_GET(self):
        self.read_body()
        if self.path == "/_control/requests":
            with self.state.lock:
                return self.reply(200, json.dumps(self.state.requests))
        self.reply(404, json.dumps({"error": "not found"}))

    def do_PUT(self):
        body = self.read_body()
        prefix = "/_control/reply/"
        if self.path.startswith(prefix) and self.path[len(prefix):] in OPERATIONS:
            reply = json.loads(body)
            if reply.get("hold"):
                self.state.released.clear()
            with self.state.lock:
                self.state.replies[self.path[len(prefix):]] = reply
            return self.reply(200, json.dumps({"ok": True}))
        self.reply(404, json.dumps({"error": "not found"}))

    def do_POST(self):
        body = self.read_body()
        if self.path == "/_control/reset":
            self.state.reset()
            return self.reply(200, json.dumps({"ok": True}))
        if self.path == "/_control/release":
            self.state.released.set()
            return self.reply(200, json.dumps({"ok": True}))
        op = self.path.rsplit("/", 1)[-1]
        entry = {
            "op": op if op in OPERATIONS else None,
            "method": self.command,
            "path": self.path,
            "client_port": self.client_address[1],
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", errors="replace"),
        }
        with self.state.lock:
            self.state.requests.append(entry)
            reply = self.state.replies.get(op)
        if entry["op"] is None:
            return self.reply(404, "404 page not found", "text/plain")
        if reply is None:
            return self.reply(500, "fake: no reply programmed for " + op, "text/plain")
        if reply.get("hold"):
            self.state.released.wait(timeout=60)
        if reply.get("delay"):
            time.sleep(reply["delay"])
        if "json" in reply:
            return self.reply(reply.get("status", 200), json.dumps(reply["json"]))
        self.reply(reply.get("status", 200), reply.get("body", ""), reply.get("content_type", "application/json"))


class AnalysisServices:
    """The fake run on a thread of the calling process."""

    def __init__(self):
        self.server = make_server(Handler, State())
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = None

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()

    def program(self, op, status=200, json_body=None, body=None, content_type="application/json", delay=0,
                hold=False):
        """Sets the reply of one operation: a JSON value or a raw body. With
        hold, requests wait for release() before they are answered."""
        assert op in OPERATIONS, op
        if hold:
            self.server.state.released.clear()
        reply = {"status": status, "delay": delay, "hold": hold}
        if body is not None:
            reply.update(body=body, content_type=content_type)
        else:
            reply["json"] = json_body
        with self.server.state.lock:
            self.server.state.replies[op] = reply

    def received(self, op=None):
        """The requests received (of one operation), in arrival order; each
        with its method, path, lower-cased headers, raw body and, for
        convenience, "json": the body decoded."""
        with self.server.state.lock:
            entries = [dict(e) for e in self.server.state.requests if op is None or e["op"] == op]
        for e in entries:
            try:
                e["json"] = json.loads(e["body"])
            except ValueError:
                e["json"] = None
        return entries

    def release(self):
        """Answers the requests held and those still to come."""
        self.server.state.released.set()

    def reset(self):
        self.server.state.reset()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    serve_as_child(Handler, State(), args.port)


if __name__ == "__main__":
    sys.exit(main())
