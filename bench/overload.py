#!/usr/bin/env python3
"""Overload and hostile-input checks against a running server (run by
bench/overload.sh, which loads the data set and starts the server).

Each section sends one kind of trouble and prints PASS or FAIL per target
with the figure it measured:

  a  500 connections sending one-letter searches for OVERLOAD_SECONDS: the
     dashboard and autocompletion keep answering, the thread count stays
     within the configured caps, every request is answered (or refused)
     within the queue wait plus the statement time-out, and nothing of the
     clients' work runs on ten seconds after they left.
  b  300 searches waiting on a locked listings table: autocompletion
     (records only) still answers.
  c  1,000 connections each holding an unfinished 1 MiB body: bounded RSS.
  d  21,000 idle sockets: a new client is still served.
  e  7 KB search and autocomplete terms: a fast 400.
  f  a recommender streaming 270 MB: the call fails with its error, bounded RSS.
  g  two votes of 1e308: the dashboard's averages stay finite.
  h  request framing and log fields: smuggling, Host, blank lines, trailers,
     quotes in the log, NUL bytes in names and terms.

Every loop is bounded in count and time, everything goes to 127.0.0.1, and
only the processes started here are ended (by their PID). Python 3
standard library only.
"""

import argparse
import asyncio
import errno
import http.server
import json
import math
import multiprocessing
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

HOST = "127.0.0.1"
HERE = Path(__file__).resolve().parent
MIB = 1 << 20


def env_int(name, default):
    text = os.environ.get(name, "")
    return int(text) if text.isdigit() else default


# The server's limits, as it reads them (src/config/settings_table.cpp), so
# that the bounds below follow a changed setting.
# HTTP_WORKERS=auto: 4 per core, at least 16, at most 256 and the database
# pool's 100 connections (src/http/pool_sizing.cpp).
WORKERS = env_int("HTTP_WORKERS", min(max(16, 4 * (os.cpu_count() or 1)), 256, 100))
CRAWL_WORKERS = env_int("HTTP_CRAWL_WORKERS", 2)
IO_THREADS = 2  # ServerOptions::io_threads, not a setting
QUEUE_WAIT_S = env_int("HTTP_QUEUE_WAIT_MS", 5000) / 1000
READ_TIMEOUT_S = env_int("DB_READ_TIMEOUT_MS", 10000) / 1000
MAX_REPLY_BYTES = env_int("HTTP_CLIENT_MAX_REPLY_BYTES", 16 * MIB)
MAX_CONNECTIONS = env_int("HTTP_MAX_CONNECTIONS", 10000)
FLOOD_SECONDS = env_int("OVERLOAD_SECONDS", 20)
# A cheap autocompletion: a term the trigram indexes serve (shorter ones
# count as expensive and share the allowance with the flood's searches).
CHEAP_AUTOCOMPLETE = "/autocomplete/genre/?term=jaz"


class Report:
    def __init__(self):
        self.failed = []

    def section(self, title):
        print(f"\n== {title}", flush=True)

    def note(self, text):
        print(f"   {text}", flush=True)

    def check(self, name, ok, figure):
        print(f"   {'PASS' if ok else 'FAIL'}  {name}: {figure}", flush=True)
        if not ok:
            self.failed.append(name)


# ---------------------------------------------------------------- HTTP ---

def parse_reply(data):
    """(status, headers, body) of the first reply in data; status 0 when
    there is none."""
    head_end = data.find(b"\r\n\r\n")
    if not data.startswith(b"HTTP/") or head_end < 0:
        return 0, {}, b""
    lines = data[:head_end].decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    body = data[head_end + 4:]
    if headers.get("transfer-encoding", "").lower() == "chunked":
        out, rest = b"", body
        while True:
            size_line, sep, rest = rest.partition(b"\r\n")
            if not sep:
                break
            size = int(size_line.split(b";")[0] or b"0", 16)
            if size == 0:
                break
            out, rest = out + rest[:size], rest[size + 2:]
        body = out
    elif "content-length" in headers:
        body = body[: int(headers["content-length"])]
    return status, headers, body


def exchange(port, raw, timeout=10.0):
    """Sends raw bytes on a new connection and reads until the server
    closes it or the time is up. (bytes read, seconds, closed by the
    server)."""
    start = time.monotonic()
    data, closed = b"", False
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        try:
            s.sendall(raw)
        except OSError:
            pass  # the server may answer and close before taking it all
        deadline = start + timeout
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except OSError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            data += chunk
    return data, time.monotonic() - start, closed


def request(port, path, method="GET", headers=None, body=b"", timeout=10.0):
    """One request on its own connection: (status, body, seconds); status 0
    when no reply came in time."""
    fields = {"Host": HOST, "Connection": "close", **(headers or {})}
    if body or method == "POST":
        fields["Content-Length"] = str(len(body))
    head = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields.items()) + "\r\n"
    try:
        data, seconds, _ = exchange(port, head.encode("latin-1") + body, timeout)
    except OSError:
        return 0, b"", timeout
    status, _, reply = parse_reply(data)
    return status, reply, seconds


async def read_reply(reader):
    """Reads one reply off a kept-alive connection: (status, closes)."""
    status_line = await reader.readline()
    if not status_line:
        raise ConnectionError("closed before a reply")
    status = int(status_line.split()[1])
    length, chunked, closes = None, False, False
    while True:
        line = (await reader.readline()).strip()
        if not line:
            break
        name, _, value = line.decode("latin-1").partition(":")
        name, value = name.strip().lower(), value.strip().lower()
        if name == "content-length":
            length = int(value)
        elif name == "transfer-encoding":
            chunked = "chunked" in value
        elif name == "connection":
            closes = value == "close"
    if chunked:
        while True:
            size = int((await reader.readline()).split(b";")[0].strip() or b"0", 16)
            await reader.readexactly(size + 2)
            if size == 0:
                break
    elif length is not None:
        await reader.readexactly(length)
    else:
        await reader.read()
        closes = True
    return status, closes


# --------------------------------------------------------------- server ---

def status_value(pid, key):
    """A figure of /proc/<pid>/status (kB for memory), or None."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(key + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return None


def reset_peak_rss(pid):
    """Restarts VmHWM from the current RSS (Linux clear_refs); False when not allowed."""
    try:
        Path(f"/proc/{pid}/clear_refs").write_text("5")
        return True
    except OSError:
        return False


def metric(port, name):
    status, body, _ = request(port, "/metrics")
    if status != 200:
        return None
    for line in body.decode().splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{}"):
            return float(line.split()[-1])
    return None


def psql(database, sql, timeout=30):
    out = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", database, "-c", sql],
                         capture_output=True, text=True, timeout=timeout, check=True)
    return out.stdout.strip()


class Sampler:
    """Samples a /proc/<pid>/status figure every 0.1 s in a thread; keeps the
    highest."""

    def __init__(self, pid, key):
        self.pid, self.key, self.peak = pid, key, 0
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop_event.is_set():
            value = status_value(self.pid, self.key)
            if value is not None:
                self.peak = max(self.peak, value)
            self.stop_event.wait(0.1)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_event.set()
        self.thread.join()


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, math.ceil(p / 100 * len(ordered)) - 1)]


# ---------------------------------------------------------------- flood ---

async def flood_client(port, path, deadline, reply_timeout, stats):
    """Sends `path` again and again until the deadline (at most 1,000
    times); a request turned away or failed waits 0.2 s before the next."""
    reader = writer = None
    for _ in range(1000):
        if time.monotonic() >= deadline:
            break
        start = time.monotonic()
        try:
            if writer is None:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 5)
            writer.write(f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
            status, closes = await asyncio.wait_for(read_reply(reader), reply_timeout)
        except asyncio.TimeoutError:
            status, closes = "no reply", True
        except (OSError, ConnectionError, asyncio.IncompleteReadError, ValueError, IndexError):
            status, closes = "connection error", True
        seconds = time.monotonic() - start
        stats["statuses"][status] = stats["statuses"].get(status, 0) + 1
        stats["slowest"] = max(stats["slowest"], seconds)
        if closes and writer is not None:
            writer.close()
            reader = writer = None
        if status != 200:
            await asyncio.sleep(0.2)
    if writer is not None:
        writer.close()


async def flood(port, path, clients, seconds, reply_timeout):
    stats = {"statuses": {}, "slowest": 0.0}
    deadline = time.monotonic() + seconds
    await asyncio.gather(*(flood_client(port, path, deadline, reply_timeout, stats) for _ in range(clients)))
    return stats


def flood_process(conn, port, path, clients, seconds, reply_timeout):
    conn.send(asyncio.run(flood(port, path, clients, seconds, reply_timeout)))
    conn.close()


class Flood:
    """The flood in a process of its own, so that its event loop does not
    delay the probes measured beside it."""

    def __init__(self, port, path, clients, seconds, reply_timeout):
        ctx = multiprocessing.get_context("fork")
        self.receive, send = ctx.Pipe(duplex=False)
        self.limit = seconds + reply_timeout + 30
        self.process = ctx.Process(target=flood_process, args=(send, port, path, clients, seconds, reply_timeout))
        self.process.start()

    def running(self):
        return self.process.is_alive()

    def result(self):
        stats = None
        if self.receive.poll(self.limit):
            stats = self.receive.recv()
        self.process.join(5)
        if self.process.is_alive():
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.join()
        return stats


def statuses_text(stats):
    if stats is None:
        return "the flood process did not report"
    return ", ".join(f"{k}: {v}" for k, v in sorted(stats["statuses"].items(), key=str))


def probe_figures(name, samples):
    """'name: n probes, p99 x s, max y s, statuses'."""
    seconds = [s for _, s in samples]
    statuses = {}
    for status, _ in samples:
        statuses[status] = statuses.get(status, 0) + 1
    return (f"{len(samples)} probes, p50 {percentile(seconds, 50):.3f} s, p99 {percentile(seconds, 99):.3f} s, "
            f"max {max(seconds, default=0):.3f} s, statuses {statuses}")


def probes_pass(samples, limit):
    return bool(samples) and all(status == 200 for status, _ in samples) and \
        percentile([s for _, s in samples], 99) < limit


# ------------------------------------------------------------- sections ---

def thread_bound():
    parts = [("main", 1), ("signal watcher", 1), ("I/O", IO_THREADS), ("HTTP_WORKERS", WORKERS),
             ("HTTP_CRAWL_WORKERS", CRAWL_WORKERS), ("database pool closer", 1), ("readiness probe", 1)]
    return sum(n for _, n in parts), " + ".join(f"{n} {what}" for what, n in parts)


def section_a(ctx, report):
    report.section(f"a. 500 connections searching /search/results/?q=a&sort=year_desc for {FLOOD_SECONDS} s")
    bound, parts = thread_bound()
    wait_bound = QUEUE_WAIT_S + READ_TIMEOUT_S
    report.note(f"thread cap {bound} = {parts}")
    report.note(f"threads before: {status_value(ctx.pid, 'Threads')}")
    samples = {"/dashboard/": [], CHEAP_AUTOCOMPLETE: []}
    with Sampler(ctx.pid, "Threads") as threads:
        flood = Flood(ctx.port, "/search/results/?q=a&sort=year_desc", 500, FLOOD_SECONDS, wait_bound + 10)
        time.sleep(2)  # let the flood fill the queues
        stop = time.monotonic() + FLOOD_SECONDS - 3
        while time.monotonic() < stop and flood.running():
            for path, kept in samples.items():
                status, _, seconds = request(ctx.port, path, timeout=10)
                kept.append((status, seconds))
            time.sleep(0.25)
        stats = flood.result()
    for path, kept in samples.items():
        report.check(f"{path} answers 200 with p99 under 1 s during the flood", probes_pass(kept, 1.0),
                     probe_figures(path, kept))
    report.check(f"thread count stays within {bound}", threads.peak <= bound, f"peak {threads.peak} threads")
    report.note(f"flood replies: {statuses_text(stats)}")
    slowest = stats["slowest"] if stats else float("inf")
    unanswered = stats["statuses"].get("no reply", 0) if stats else -1
    report.check(f"every search answered or refused within queue wait + statement time-out ({wait_bound:.0f} s)",
                 stats is not None and unanswered == 0 and slowest <= wait_bound,
                 f"slowest {slowest:.3f} s, {unanswered} without a reply within {wait_bound + 10:.0f} s")
    time.sleep(10)
    active = psql(ctx.database, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                "AND state = 'active' AND pid <> pg_backend_pid()")
    report.check("10 s after the clients left, no statement of theirs runs", active == "0",
                 f"{active} active statements on the server's sessions")
    # The scrape itself is one request in flight.
    in_flight = metric(ctx.port, "needledrop_http_requests_in_flight")
    running = metric(ctx.port, "needledrop_http_handlers_running")
    report.check("in-flight gauge back to 0 (the /metrics request itself aside)",
                 in_flight is not None and in_flight <= 1 and running is not None and running <= 1,
                 f"needledrop_http_requests_in_flight {in_flight} and needledrop_http_handlers_running {running}, "
                 "both counting the scrape")


def section_b(ctx, report):
    hold = 12
    report.section(f"b. 300 searches waiting on discogs_listing locked for {hold} s (ACCESS EXCLUSIVE)")
    locker = subprocess.Popen(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", ctx.database],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        locker.stdin.write("BEGIN;\nLOCK TABLE discogs_listing IN ACCESS EXCLUSIVE MODE;\n"
                           f"SELECT pg_sleep({hold});\nCOMMIT;\n")
        locker.stdin.close()
        granted = False
        for _ in range(100):
            granted = psql(ctx.database, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                                         "WHERE c.relname = 'discogs_listing' AND l.mode = 'AccessExclusiveLock' "
                                         "AND l.granted") == "1"
            if granted:
                break
            time.sleep(0.1)
        report.note(f"lock held: {granted}")
        flood = Flood(ctx.port, "/search/results/", 300, hold - 2, QUEUE_WAIT_S + READ_TIMEOUT_S + 10)
        time.sleep(1.5)
        samples = []
        stop = time.monotonic() + hold - 4
        while time.monotonic() < stop:
            status, _, seconds = request(ctx.port, CHEAP_AUTOCOMPLETE, timeout=10)
            samples.append((status, seconds))
            time.sleep(0.25)
        waiting = psql(ctx.database, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                     "AND wait_event_type = 'Lock'")
        stats = flood.result()
        report.note(f"server statements waiting on the lock at the end: {waiting}")
        report.note(f"search replies: {statuses_text(stats)}")
        report.check("autocompletion answers 200 within 1 s while the searches wait", probes_pass(samples, 1.0),
                     probe_figures(CHEAP_AUTOCOMPLETE, samples))
    finally:
        try:
            locker.wait(hold + 15)
        except subprocess.TimeoutExpired:
            os.kill(locker.pid, signal.SIGTERM)
            locker.wait()


async def held_bodies(port, count, body_bytes):
    """Opens `count` connections, sends each a head announcing body_bytes
    and then all but the last byte of the body; returns the writers (still
    open) and what happened to each."""
    head = (f"POST /submit-scoring-selections/ HTTP/1.1\r\nHost: {HOST}\r\n"
            f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {body_bytes}\r\n\r\n").encode()
    piece = b"a" * 65536
    outcome = {"held": 0, "refused 503": 0, "other reply": 0, "connection error": 0}
    conns = []
    for _ in range(count):
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 5)
            writer.write(head)
            conns.append((reader, writer))
        except (OSError, asyncio.TimeoutError):
            outcome["connection error"] += 1
    senders = asyncio.Semaphore(100)

    async def send_body(reader, writer):
        # Read from the start: a reply that comes early is kept even when
        # the server then closes and the sending fails.
        reply = asyncio.ensure_future(reader.read(12))
        async with senders:
            try:
                left = body_bytes - 1
                while left > 0 and not reply.done():
                    writer.write(piece[:min(left, len(piece))])
                    left -= min(left, len(piece))
                    await asyncio.wait_for(writer.drain(), 20)
            except (OSError, asyncio.TimeoutError):
                pass
        try:
            first = await asyncio.wait_for(reply, 0.5)
        except asyncio.TimeoutError:
            outcome["held"] += 1
            return
        except OSError:
            first = b""
        if first.startswith(b"HTTP/1.1 503"):
            outcome["refused 503"] += 1
        elif first:
            outcome["other reply"] += 1
        else:
            outcome["connection error"] += 1

    await asyncio.wait_for(asyncio.gather(*(send_body(r, w) for r, w in conns)), 120)
    return conns, outcome


def section_c(ctx, report):
    report.section("c. 1,000 connections each holding an unfinished 1 MiB body")
    rss_before = status_value(ctx.pid, "VmRSS")
    reset = reset_peak_rss(ctx.pid)

    async def run():
        started = time.monotonic()
        conns, outcome = await held_bodies(ctx.port, 1000, MIB)
        sent = time.monotonic() - started
        await asyncio.sleep(3)  # held, unfinished
        rss_held = status_value(ctx.pid, "VmRSS")
        for _, writer in conns:
            writer.close()
        return outcome, sent, rss_held

    with Sampler(ctx.pid, "VmRSS") as rss:
        outcome, sent, rss_held = asyncio.run(run())
    peak = max(rss.peak, status_value(ctx.pid, "VmHWM") if reset else 0)
    report.note(f"bodies sent in {sent:.1f} s; {outcome}; RSS before {rss_before / 1024:.0f} MiB, "
                f"while held {rss_held / 1024:.0f} MiB")
    report.check("server RSS stays under 300 MB", peak * 1024 < 300e6,
                 f"peak {peak / 1024:.0f} MiB ({'VmHWM, reset before' if reset else 'sampled every 0.1 s'})")


def raise_file_limit(wanted):
    """Raises this process's open-file limit towards `wanted`: the soft limit
    up to the hard one, and the hard one too where the process may (root
    with CAP_SYS_RESOURCE). Returns the limit in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= wanted:
        return soft
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(hard, wanted)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def hold_sockets(conn, port, count, seconds):
    """In a process of its own: opens up to `count` connections within
    `seconds`, reports how many, and holds them (idle) until told to close,
    five minutes at most."""
    raise_file_limit(count + 64)
    sockets, stopped_by = [], None
    started = time.monotonic()
    while len(sockets) < count and time.monotonic() - started < seconds:
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        except OSError as e:
            stopped_by = os.strerror(e.errno)
            break
        s.settimeout(3)
        try:
            s.connect((HOST, port))
        except OSError as e:
            s.close()
            if e.errno in (errno.EADDRNOTAVAIL, errno.EMFILE, errno.ENFILE):
                stopped_by = os.strerror(e.errno)
                break
            continue  # a timed-out connect: try the next
        sockets.append(s)
    conn.send((len(sockets), stopped_by))
    conn.poll(300)
    # Reset rather than close politely: no TIME_WAIT left holding 21,000
    # of the machine's local ports for a minute.
    for s in sockets:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    conn.close()


def section_d(ctx, report):
    target = 21000
    report.section(f"d. {target} idle sockets, then a new client")
    low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    limit = raise_file_limit(target + 512)
    server_limit = next((line.split()[3] for line in Path(f"/proc/{ctx.pid}/limits").read_text().splitlines()
                         if line.startswith("Max open files")), "?")
    # Where the limit cannot be raised far enough, the sockets are spread
    # over holder processes, each within it.
    per_holder = min(target, limit - 128)
    holders = -(-target // per_holder)
    report.note(f"server open-file limit {server_limit}, connection cap {MAX_CONNECTIONS}; this script's limit "
                f"{limit}, so {holders} holder process(es); local ports {low}-{high} ({high - low + 1}); "
                f"open files on the machine {Path('/proc/sys/fs/file-nr').read_text().split()[0]}")
    mp = multiprocessing.get_context("fork")
    running, opened, stops = [], 0, []
    started = time.monotonic()
    try:
        for i in range(holders):
            share = min(per_holder, target - opened)
            receive, send = mp.Pipe()
            process = mp.Process(target=hold_sockets, args=(send, ctx.port, share, 120))
            process.start()
            running.append((process, receive))
            if not receive.poll(180):
                stops.append(f"holder {i + 1} did not report")
                break
            count, stopped_by = receive.recv()
            opened += count
            if stopped_by:
                stops.append(stopped_by)
                break
        seconds_opening = time.monotonic() - started
        time.sleep(1)
        server_fds = len(os.listdir(f"/proc/{ctx.pid}/fd"))
        status, _, seconds = request(ctx.port, CHEAP_AUTOCOMPLETE, timeout=10)
        open_now = metric(ctx.port, "needledrop_http_open_connections")
        refused = metric(ctx.port, "needledrop_http_connections_refused_total")
        report.note(f"opened {opened} sockets in {seconds_opening:.1f} s"
                    f"{' (stopped: ' + ', '.join(stops) + ')' if stops else ''}; server descriptors {server_fds}, "
                    f"open connections {open_now:.0f}, refused so far {refused:.0f}")
        report.check(f"a new client is served beside {opened} idle sockets", status == 200 and opened >= target,
                     f"status {status} in {seconds:.3f} s")
    finally:
        for process, receive in running:
            receive.send("close")
        for process, _ in running:
            process.join(30)
            if process.is_alive():
                os.kill(process.pid, signal.SIGKILL)
                process.join()


def section_e(ctx, report):
    report.section("e. 7 KB terms")
    term = "ab" * 3500
    for path in (f"/search/results/?q={term}", f"/search/results/?genre_style={term}",
                 f"/autocomplete/genre/?term={term}"):
        status, _, seconds = request(ctx.port, path, timeout=30)
        report.check(f"{path.split('=')[0]}=<7000 bytes> answers 400 within 1 s", status == 400 and seconds < 1,
                     f"status {status} in {seconds:.3f} s")


class FakeRecommender(http.server.BaseHTTPRequestHandler):
    """/predict streams REPLY_BYTES of JSON without a length; every other
    call is answered 503 at once (so the dashboard falls back quickly)."""

    REPLY_BYTES = 270_000_000
    sent = 0

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path != "/predict":
            body = b'{"success":false,"error":"unavailable"}'
            self.send_response(503)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        piece = b'{"id":1,"prediction":true,"probability":0.5},' * 1400
        started = time.monotonic()
        try:
            self.wfile.write(b'{"predictions":[')
            while FakeRecommender.sent < self.REPLY_BYTES and time.monotonic() - started < 60:
                self.wfile.write(piece)
                FakeRecommender.sent += len(piece)
        except OSError:
            pass  # the server hung up: what the check wants
        self.close_connection = True


def section_f(ctx, report):
    report.section("f. a recommender streaming 270 MB")
    FakeRecommender.sent = 0
    log_before = ctx.error_log.stat().st_size
    rss_before = status_value(ctx.pid, "VmRSS")
    reset = reset_peak_rss(ctx.pid)
    with Sampler(ctx.pid, "VmRSS") as rss:
        status, body, seconds = request(ctx.port, "/recommendation-predictions/?listing_ids=1&listing_ids=2", timeout=90)
    peak = max(rss.peak, status_value(ctx.pid, "VmHWM") if reset else 0)
    with ctx.error_log.open("rb") as f:
        f.seek(log_before)
        logged = f.read().decode(errors="replace")
    stated = "reply body larger than"
    line = next((line for line in logged.splitlines() if stated in line), "")
    report.note(f"reply {status} in {seconds:.1f} s: {body[:120].decode(errors='replace')}")
    report.note(f"the fake sent {FakeRecommender.sent / MIB:.1f} MiB before the server hung up")
    report.check("the call fails with its stated error (and the route falls back)",
                 bool(line) and status == 200 and b'"probability":0.5' in body, line.strip() or "no such line in the error log")
    growth = (peak - rss_before) * 1024
    report.check(f"RSS grows by less than 2 x the reply cap + 16 MiB ({(2 * MAX_REPLY_BYTES + 16 * MIB) / MIB:.0f} MiB)",
                 growth < 2 * MAX_REPLY_BYTES + 16 * MIB,
                 f"before {rss_before / 1024:.0f} MiB, peak {peak / 1024:.0f} MiB")


def section_g(ctx, report):
    report.section("g. two votes of desirability=1e308, then the dashboard")
    pick = psql(ctx.database, "INSERT INTO discogs_recordoftheday (date, listing_id, created_at) "
                              "VALUES (current_date, 1, now()) ON CONFLICT (date) DO UPDATE SET "
                              "desirability_votes = '[]', novelty_votes = '[]' RETURNING id").splitlines()[0]
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    votes = [request(ctx.port, f"/vote-record-of-the-day/{pick}/", "POST", form, b"desirability=1e308&novelty=1e308")[0]
             for _ in range(2)]
    status, body, _ = request(ctx.port, "/dashboard/")
    averages = None
    try:
        day = json.loads(body)["record_of_the_day_obj"]
        averages = (day["average_desirability"], day["average_novelty"])
    except (ValueError, KeyError, TypeError):
        pass
    finite = averages is not None and all(isinstance(v, (int, float)) and math.isfinite(v) for v in averages)
    report.check("votes accepted, dashboard 200 with finite averages", votes == [200, 200] and status == 200 and finite,
                 f"votes {votes}, dashboard {status}, averages {averages}")


class LoggingServer:
    """A second server on the same database whose request log goes to a
    file, for the checks on log fields."""

    def __init__(self, ctx, port):
        self.log = Path(ctx.scratch) / "requests.log"
        script = '. "$1"; shift; cd "$1"; shift; exec_bench_server "$@"'
        self.process = subprocess.Popen(["bash", "-c", script, "bash", str(HERE / "server_env.sh"),
                                         str(Path(ctx.scratch) / "work"), ctx.database, str(port), str(Path(ctx.binary).resolve()),
                                         str(Path(ctx.scratch) / "logging-server.err"), str(self.log)])
        for _ in range(100):
            if request(port, "/healthz", timeout=2)[0] == 200:
                return
            time.sleep(0.1)

    def stop(self):
        os.kill(self.process.pid, signal.SIGTERM)
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()


def section_h(ctx, report):
    report.section("h. framing, log fields and NUL bytes")
    port = ctx.port
    smuggled = b"0\r\n\r\nGET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    data, _, closed = exchange(port, b"POST /submit-scoring-selections/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     b"Transfer-Encoding: identity\r\nContent-Length: %d\r\n\r\n" % len(smuggled)
                               + smuggled, timeout=5)
    report.check("Transfer-Encoding: identity with a smuggled request: one 400, then closed",
                 parse_reply(data)[0] == 400 and data.count(b"HTTP/1.1 ") == 1 and closed,
                 f"status {parse_reply(data)[0]}, {data.count(b'HTTP/1.1 ')} replies, closed {closed}")

    data, _, _ = exchange(port, b"GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n", timeout=5)
    report.check("HTTP/1.1 without Host: 400", parse_reply(data)[0] == 400, f"status {parse_reply(data)[0]}")

    data, _, _ = exchange(port, b"\r\nGET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                          timeout=5)
    report.check("blank line before the request line: served", parse_reply(data)[0] == 200,
                 f"status {parse_reply(data)[0]}")

    trailer = b"X-Pad: " + b"a" * 20000 + b"\r\n"
    data, _, _ = exchange(port, b"POST /submit-scoring-selections/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                b"Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"
                                b"1\r\na\r\n0\r\n" + trailer + b"\r\n", timeout=5)
    report.check("20 KB chunked trailer: 431 with a reply", parse_reply(data)[0] == 431,
                 f"status {parse_reply(data)[0]} ({len(data)} bytes of reply)")

    logging = LoggingServer(ctx, ctx.port + 1)
    try:
        agent = 'agent "quoted" \\ end'
        status = request(ctx.port + 1, '/healthz?note="x"', headers={"User-Agent": agent})[0]
    finally:
        logging.stop()
    lines = [line for line in logging.log.read_text(errors="replace").splitlines() if "/healthz?note=" in line]
    line = lines[0] if lines else ""
    unescaped = line.replace('\\\\', "").replace('\\"', "").count('"')
    report.check('" in path and User-Agent escaped in the request log',
                 status == 200 and '\\"x\\"' in line and 'agent \\"quoted\\" \\\\ end' in line and unescaped == 4,
                 f"status {status}, line {line!r}")

    def same_as_cut(name, with_nul, cut):
        got, cut_reply = with_nul(), cut()
        report.check(f"NUL in {name}: not cut short at the NUL", got != cut_reply,
                     f"{got[0]} {got[1][:80]!r} (cut at the NUL: {cut_reply[0]} {cut_reply[1][:40]!r})")

    def get(path):
        return lambda: request(port, path)[:2]

    def by_seller(name):
        body = json.dumps({"seller": name}).encode()
        return lambda: request(port, "/by-seller/search/", "POST", {"Content-Type": "application/json"}, body)[:2]

    same_as_cut("a seller in the path", get("/records/seller/Seller17Vinyl%00x/"), get("/records/seller/Seller17Vinyl/"))
    same_as_cut("the JSON seller", by_seller("Seller17Vinyl\u0000x"), by_seller("Seller17Vinyl"))
    same_as_cut("term=%00", get("/autocomplete/genre/?term=%00"), get("/autocomplete/genre/?term="))


SECTIONS = {"a": section_a, "b": section_b, "c": section_c, "d": section_d, "e": section_e, "f": section_f,
            "g": section_g, "h": section_h}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--database", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--sections", default="".join(SECTIONS))
    ctx = parser.parse_args()
    ctx.error_log = Path(ctx.scratch) / "server.log"

    fake = http.server.ThreadingHTTPServer((HOST, ctx.port + 2), FakeRecommender)
    fake.daemon_threads = True
    threading.Thread(target=fake.serve_forever, daemon=True).start()
    report = Report()
    try:
        for key in ctx.sections:
            started = time.monotonic()
            SECTIONS[key](ctx, report)
            report.note(f"({time.monotonic() - started:.0f} s; load average {' '.join(f'{x:.2f}' for x in os.getloadavg())})")
            time.sleep(2)
    finally:
        fake.shutdown()
        fake.server_close()
    print(f"\n{len(report.failed)} failed" + (": " + "; ".join(report.failed) if report.failed else ""))
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main())
