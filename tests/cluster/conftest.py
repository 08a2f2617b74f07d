"""The cluster that scripts/cluster starts, run once for the whole suite in a
temporary folder on free ports: a PostgreSQL primary with a streaming
replica, two server instances and HAProxy in front. `ha_cluster` is the
same with `--ha`: three etcd members, three Patroni nodes and HAProxy on
the database.

Environment: NEEDLEDROP_BIN (the server binary the instances run),
NEEDLEDROP_SOURCE_DIR (the checkout). CLUSTER_CHECK_PATH passes through to
the script (the route of HAProxy's health check, /readyz by default).
ND_CLUSTER_KEEP=1 keeps the cluster's folder (logs, data) after the run.
"""

import os
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("NEEDLEDROP_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
INSTANCES = 2
START_TIMEOUT = 240.0  # initdb, a base backup and the migrations on two busy cores


def _ephemeral_floor():
    """The lowest port the kernel hands out for outgoing connections."""
    try:
        return int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


_handed_out = set()


def free_port():
    """A port on 127.0.0.1 that nothing listens on right now, below the
    range of outgoing connections' ports: a cluster's processes bind their
    ports only after this picks them, and an outgoing connection (the
    replica's WAL receiver, a psql) could otherwise take one meanwhile."""
    floor = _ephemeral_floor()
    low = max(1024, floor - 12000)
    for _ in range(1000):
        port = random.randrange(low, floor)
        if port in _handed_out:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    raise RuntimeError("no free port below the ephemeral range")


def free_port_run(count):
    """The first of `count` consecutive free ports."""
    for _ in range(100):
        first = free_port()
        if first + count > _ephemeral_floor():
            continue
        try:
            held = []
            for port in range(first, first + count):
                s = socket.socket()
                held.append(s)
                s.bind(("127.0.0.1", port))
            _handed_out.update(range(first, first + count))
            return first
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    pytest.fail(f"no {count} consecutive free ports")


class Cluster:
    def __init__(self, root, env, log_path):
        self.root = root
        self.env = env
        self.log_path = log_path
        self.front_port = int(env["CLUSTER_PORT"])
        self.primary_port = int(env["CLUSTER_PG_PORT"])
        self.replica_port = int(env["CLUSTER_REPLICA_PORT"])
        self.instances = INSTANCES

    def log(self):
        return self.log_path.read_text(errors="replace")

    def psql(self, port, sql, check=True):
        """Runs sql as postgres on the records database; the completed process."""
        done = subprocess.run(
            ["psql", "-X", "-q", "-At", "-h", "127.0.0.1", "-p", str(port), "-U", "postgres", "-d", "records",
             "-v", "ON_ERROR_STOP=1", "-c", sql],
            capture_output=True, text=True, timeout=30)
        if check and done.returncode != 0:
            pytest.fail(f"psql on {port} failed: {done.stderr}")
        return done

    def query(self, port, sql):
        return self.psql(port, sql).stdout.strip()

    def instance_port(self, k):
        return int(self.env["CLUSTER_INSTANCE_PORT"]) + k - 1

    def instance_file(self, k, name):
        """A file in instance k's folder: stdout.log (request and statement
        logs) or stderr.log (the process log)."""
        return self.root / "cluster" / f"instance-{k}" / name

    def stop_replica(self):
        """Stops the replica's PostgreSQL; the script's teardown still stops
        whichever the fixture's run started, by data folder."""
        self._pg('pg_as_owner "$PG_BIN/pg_ctl" -D "$1" -w -m fast stop >/dev/null')

    def start_replica(self):
        """Starts the replica again as scripts/cluster does."""
        self._pg("pg_start \"$1\" \"$2\" \"$3\" \"-c hot_standby=on\"")

    def _pg(self, script):
        done = subprocess.run(
            ["bash", "-c", f'source "$4"; {script}', "pg",
             str(self.root / "cluster" / "replica"), str(self.replica_port), str(self.root / "cluster" / "run"),
             str(SOURCE_DIR / "scripts" / "lib" / "pg.sh")],
            capture_output=True, text=True, timeout=90)
        if done.returncode != 0:
            pytest.fail(f"{script} on the replica failed: {done.stderr}")

    def restart_instances(self):
        return subprocess.run([str(SOURCE_DIR / "scripts" / "cluster"), "restart-instances"], env=self.env,
                              capture_output=True, text=True, timeout=360)


def clean_env(extra):
    env = dict(os.environ, **extra)
    for name in ("DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME", "PORT",
                 "DISCOGS_CONSUMER_KEY", "DISCOGS_CONSUMER_SECRET"):
        env.pop(name, None)
    env["SCRAPER_SERVICE_URL"] = env["RECOMMENDER_SERVICE_URL"] = "http://127.0.0.1:9"
    # The marketplace too: nothing leaves the machine.
    env["DISCOGS_API_URL"] = env["DISCOGS_WEBSITE_URL"] = "http://127.0.0.1:9"
    return env


def instance_logs(root):
    """The end of each instance's process log, for a start-up that failed."""
    out = ""
    for path in sorted((root / "cluster").glob("instance-*/stderr.log")):
        lines = path.read_text(errors="replace").splitlines()
        out += f"\n--- {path.parent.name}/stderr.log (last 15 lines)\n" + "\n".join(lines[-15:])
    return out


def run_cluster(root, env, args, make):
    """Starts scripts/cluster with args, yields make(root, env, log_path)
    once it is ready, and stops it."""
    log_path = root / "cluster.log"
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([str(SOURCE_DIR / "scripts" / "cluster"), *args], env=env,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    running = make(root, env, log_path)
    try:
        deadline = time.monotonic() + START_TIMEOUT
        while not re.search(r"^cluster: ready on", running.log(), re.M):
            if proc.poll() is not None:
                pytest.fail(f"scripts/cluster exited with {proc.returncode}:\n{running.log()}{instance_logs(root)}")
            if time.monotonic() > deadline:
                pytest.fail(f"scripts/cluster not ready after {START_TIMEOUT}s:\n{running.log()}")
            time.sleep(0.2)
        yield running
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if os.environ.get("ND_CLUSTER_KEEP") == "1":
            print(f"cluster folder kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


def new_root():
    binary = os.environ.get("NEEDLEDROP_BIN")
    if not binary:
        pytest.fail("NEEDLEDROP_BIN must name the built needledrop binary")
    root = pathlib.Path(tempfile.mkdtemp(prefix="nd-cluster-"))
    root.chmod(0o755)  # the postgres user runs the clusters when we are root
    return root, binary


@pytest.fixture(scope="session")
def cluster():
    root, binary = new_root()
    env = clean_env(dict(
        CLUSTER_DIR=str(root / "cluster"), CLUSTER_BIN=binary,
        CLUSTER_PORT=str(free_port()), CLUSTER_STATS_PORT=str(free_port()),
        CLUSTER_INSTANCE_PORT=str(free_port_run(INSTANCES)),
        CLUSTER_PG_PORT=str(free_port()), CLUSTER_REPLICA_PORT=str(free_port())))
    yield from run_cluster(root, env, [str(INSTANCES)], Cluster)


class HaCluster:
    """The --ha cluster: node k's Patroni (REST API, PID file) and
    PostgreSQL, the database HAProxy's write and read ports, the instances."""

    NODES = 3

    def __init__(self, root, env, log_path):
        self.root = root
        self.env = env
        self.log_path = log_path
        self.dir = root / "cluster"
        self.front_port = int(env["CLUSTER_PORT"])
        self.write_port = int(env["CLUSTER_WRITE_PORT"])
        self.read_port = int(env["CLUSTER_READ_PORT"])
        self.instances = INSTANCES

    def log(self):
        return self.log_path.read_text(errors="replace")

    def instance_port(self, k):
        return int(self.env["CLUSTER_INSTANCE_PORT"]) + k - 1

    def instance_file(self, k, name):
        return self.dir / f"instance-{k}" / name

    def rest_port(self, k):
        return int(self.env["CLUSTER_PATRONI_PORT"]) + k - 1

    def pg_port(self, k):
        return int(self.env["CLUSTER_PG_PORT"]) + k - 1

    def patroni_pid(self, k):
        return int((self.dir / f"node-{k}" / "patroni.pid").read_text())

    def address(self, k):
        """Where node k's PostgreSQL and Patroni listen."""
        return "127.0.0.1"

    def node_query(self, k, sql, check=True):
        """The completed psql run of sql on node k, as postgres."""
        return self.psql(self.pg_port(k), sql, check=check, host=self.address(k))

    def postmaster_pid(self, k):
        """None when node k's PostgreSQL does not run."""
        try:
            return int((self.dir / f"node-{k}" / "data" / "postmaster.pid").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def psql(self, port, sql, check=True, timeout=30, host="127.0.0.1"):
        done = subprocess.run(
            ["psql", "-X", "-q", "-At", "-h", host, "-p", str(port), "-U", "postgres", "-d", "records",
             "-v", "ON_ERROR_STOP=1", "-c", sql],
            capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            pytest.fail(f"psql on {port} failed: {done.stderr}")
        return done

    def query(self, port, sql):
        return self.psql(port, sql).stdout.strip()


def ha_env(root, binary, **extra):
    """The environment of `scripts/cluster --ha` in root, every port picked
    here, and any further CLUSTER_* settings."""
    return clean_env(dict(
        CLUSTER_DIR=str(root / "cluster"), CLUSTER_BIN=binary,
        CLUSTER_PORT=str(free_port()), CLUSTER_STATS_PORT=str(free_port()),
        CLUSTER_INSTANCE_PORT=str(free_port_run(INSTANCES)),
        CLUSTER_PG_PORT=str(free_port_run(HaCluster.NODES)),
        CLUSTER_PATRONI_PORT=str(free_port_run(HaCluster.NODES)),
        CLUSTER_ETCD_PORT=str(free_port_run(2 * HaCluster.NODES)),
        CLUSTER_WRITE_PORT=str(free_port()), CLUSTER_READ_PORT=str(free_port()),
        CLUSTER_DB_STATS_PORT=str(free_port()), **extra))


@pytest.fixture(scope="session")
def ha_cluster():
    root, binary = new_root()
    yield from run_cluster(root, ha_env(root, binary), ["--ha", str(INSTANCES)], HaCluster)
