#!/usr/bin/env python3
"""HTTP/1.1 load on 127.0.0.1 that counts only successful replies.

    bench/httpload.py --port PORT (--path PATH | --paths FILE) --clients N
                      [--seconds S] [--max-requests N] [--procs P] [--label TEXT]
                      [--server-pid PID] [--postmaster-pid PID] [--metrics-every S]
                      [--timeline FILE]

Each of N clients keeps one connection and sends GETs one after another
(reopening it when the server closes it), for S seconds (default 10) or
until N requests in all (default 1,000,000), whichever comes first. The
clients run in P processes (default 4) so that the client's own CPU is not
the limit. With --paths the clients walk the listed paths, each starting at
its own place in the list.

Prints one line: successful replies (2xx) per second; the number of 2xx,
503 and other replies and of failed connections; the share of 503s among
replies; p50 and p99 of successful replies only (a fast 503 is not a served
request); server and database CPU per successful reply (utime + stime from
/proc of --server-pid, and of --postmaster-pid with its children and what
exited children left in its cutime + cstime); and the client's own CPU.

Meanwhile /metrics is read every --metrics-every seconds (default 0.5, 0
for never): needledrop_http_handlers_running, needledrop_http_requests_queued
and every needledrop_http_concurrency_limit series, if present. Their
minimum, median and maximum are printed under the line, and each sample is
written to --timeline (seconds since the start, then name=value ...).
The scrape itself is one running handler.
"""
import argparse
import asyncio
import os
import statistics
import sys
import threading
import time
import urllib.request
from concurrent.futures import ProcessPoolExecutor

GAUGES = ("needledrop_http_handlers_running", "needledrop_http_requests_queued")
LIMIT_PREFIX = "needledrop_http_concurrency_limit"


class Closed(Exception):
    pass


async def read_reply(reader):
    """Reads one reply; returns (status, the server closes after it)."""
    line = await reader.readline()
    if not line:
        raise Closed()
    parts = line.split(None, 2)
    status = int(parts[1])
    length = None
    chunked = False
    close = parts[0] == b"HTTP/1.0"
    while True:
        header = await reader.readline()
        if header in (b"\r\n", b"\n"):
            break
        if not header:
            raise Closed()
        name, _, value = header.partition(b":")
        name = name.strip().lower()
        value = value.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"transfer-encoding" and b"chunked" in value:
            chunked = True
        elif name == b"connection":
            close = value == b"close"
    if chunked:
        while True:
            size = int((await reader.readline()).split(b";")[0], 16)
            if size == 0:
                while (await reader.readline()) not in (b"\r\n", b"\n", b""):
                    pass
                break
            await reader.readexactly(size + 2)
    elif length is not None:
        await reader.readexactly(length)
    elif status not in (204, 304) and status >= 200:
        await reader.read()  # the body runs to the end of the connection
        close = True
    return status, close


async def client(port, requests, first, stop_at, budget, tally):
    i = first
    reader = writer = None
    while time.monotonic() < stop_at and budget[0] > 0:
        budget[0] -= 1
        try:
            if writer is None:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
            start = time.monotonic()
            writer.write(requests[i % len(requests)])
            status, close = await asyncio.wait_for(read_reply(reader), max(1.0, stop_at + 30 - start))
            elapsed = time.monotonic() - start
            if 200 <= status < 300:
                tally["ok"].append(elapsed)
            elif status == 503:
                tally["refused"].append(elapsed)
            else:
                tally["other"][status] = tally["other"].get(status, 0) + 1
            i += 1
        except (OSError, Closed, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError, IndexError):
            tally["failed"] += 1
            close = True
            await asyncio.sleep(0.01)  # a refused connection is not retried in a tight loop
        if close and writer is not None:
            writer.close()
            writer = None
    if writer is not None:
        writer.close()


def run_process(port, paths, clients, offset, spread, start_at, seconds, budget):
    requests = [f"GET {p} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode() for p in paths]
    tally = {"ok": [], "refused": [], "other": {}, "failed": 0}

    async def main():
        await asyncio.sleep(max(0.0, start_at - time.time()))
        stop_at = time.monotonic() + seconds
        shared = [budget]
        await asyncio.gather(*(client(port, requests, (offset + k) * spread, stop_at, shared, tally)
                               for k in range(clients)))

    asyncio.run(main())
    return tally


def ticks(pid, children=False):
    """utime + stime of a process (and with children=True, of its living
    children and the exited ones it reaped), in clock ticks."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0
    total = int(fields[11]) + int(fields[12])
    if children:
        total += int(fields[13]) + int(fields[14])
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                total += sum(ticks(int(c)) for c in f.read().split())
        except OSError:
            pass
    return total


def sample_metrics(port, every, stop, samples):
    start = time.monotonic()
    while not stop.wait(every):
        try:
            text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read().decode()
        except OSError:
            continue
        values = {}
        for line in text.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            name, _, value = line.rpartition(" ")
            if name.split("{")[0] in GAUGES or name.startswith(LIMIT_PREFIX):
                values[name] = float(value)
        samples.append((time.monotonic() - start, values))


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    return sorted_values[min(len(sorted_values) - 1, int(q * len(sorted_values)))]


def ms(value):
    return "-" if value is None else f"{value * 1000:.1f}ms"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--path")
    ap.add_argument("--paths")
    ap.add_argument("--clients", type=int, required=True)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--max-requests", type=int, default=1_000_000)
    ap.add_argument("--procs", type=int, default=4)
    ap.add_argument("--label")
    ap.add_argument("--server-pid", type=int)
    ap.add_argument("--postmaster-pid", type=int)
    ap.add_argument("--metrics-every", type=float, default=0.5)
    ap.add_argument("--timeline")
    args = ap.parse_args()
    if args.paths:
        with open(args.paths) as f:
            paths = [line.strip() for line in f if line.strip()]
    elif args.path:
        paths = [args.path]
    else:
        sys.exit("httpload.py: --path or --paths")
    seconds = min(args.seconds, 600)  # bounded whatever is asked
    procs = max(1, min(args.procs, args.clients))
    shares = [args.clients // procs + (1 if p < args.clients % procs else 0) for p in range(procs)]
    spread = max(1, len(paths) // args.clients)
    tick = os.sysconf("SC_CLK_TCK")

    samples = []
    stop = threading.Event()
    sampler = None
    if args.metrics_every > 0:
        sampler = threading.Thread(target=sample_metrics, args=(args.port, args.metrics_every, stop, samples),
                                   daemon=True)
    start_at = time.time() + 0.5
    with ProcessPoolExecutor(procs) as pool:
        offsets = [sum(shares[:p]) for p in range(procs)]
        futures = [pool.submit(run_process, args.port, paths, shares[p], offsets[p], spread, start_at, seconds,
                               args.max_requests // procs + (1 if p < args.max_requests % procs else 0))
                   for p in range(procs)]
        time.sleep(max(0.0, start_at - time.time()))
        srv0 = ticks(args.server_pid) if args.server_pid else 0
        db0 = ticks(args.postmaster_pid, True) if args.postmaster_pid else 0
        t0 = time.monotonic()
        if sampler:
            sampler.start()
        tallies = [f.result() for f in futures]
        elapsed = time.monotonic() - t0
        srv1 = ticks(args.server_pid) if args.server_pid else 0
        db1 = ticks(args.postmaster_pid, True) if args.postmaster_pid else 0
    stop.set()
    if sampler:
        sampler.join()
    client_cpu = sum(os.times()[2:4])

    ok = sorted(x for t in tallies for x in t["ok"])
    refused = sum(len(t["refused"]) for t in tallies)
    other = {}
    for t in tallies:
        for status, n in t["other"].items():
            other[status] = other.get(status, 0) + n
    failed = sum(t["failed"] for t in tallies)
    replies = len(ok) + refused + sum(other.values())
    share = 100.0 * refused / replies if replies else 0.0

    def per_ok(delta):
        return f"{delta * 1000 / tick / len(ok):.2f}" if ok and delta >= 0 else "-"

    label = args.label or (args.path if args.path else f"mix of {len(paths)} ({args.paths})")
    print(f"{label:<62} {args.clients:>5} {len(ok) / elapsed:>9.1f} {len(ok):>8} {refused:>7} {share:>6.1f}%"
          f" {sum(other.values()):>6} {failed:>6} {ms(percentile(ok, 0.5)):>9} {ms(percentile(ok, 0.99)):>9}"
          f" {per_ok(srv1 - srv0) if args.server_pid else '-':>9} {per_ok(db1 - db0) if args.postmaster_pid else '-':>9}"
          f" {client_cpu / elapsed:>6.2f}")
    if other:
        print("  other replies: " + ", ".join(f"{s}: {n}" for s, n in sorted(other.items())))
    if len(ok) and len(paths) > 1:
        print(f"  {len(ok) / len(paths):.1f} successful replies per distinct path")
    if samples:
        names = sorted({n for _, v in samples for n in v})
        summary = []
        for n in names:
            vs = [v[n] for _, v in samples if n in v]
            summary.append(f"{n} min {min(vs):g} median {statistics.median(vs):g} max {max(vs):g}")
        if not any(n.startswith(LIMIT_PREFIX) for n in names):
            summary.append(f"{LIMIT_PREFIX}: not exported")
        print(f"  /metrics, {len(samples)} samples: " + "; ".join(summary))
        if args.timeline:
            with open(args.timeline, "a") as f:
                f.write(f"# {label}, {args.clients} clients\n")
                for t, v in samples:
                    f.write(f"{t:.2f} " + " ".join(f"{n}={v[n]:g}" for n in sorted(v)) + "\n")


if __name__ == "__main__":
    main()
