"""Fixtures for the end-to-end tests: the built server binary, run as the
operator would, in its own working directory, on a free port, against a fresh
PostgreSQL database.

    def test_something(start_server):
        srv = start_server()                       # fresh database, waits for the port
        reply = srv.request("GET", "/dashboard/")
        assert reply.status == 200 and reply.json()["num_records"] == 0
        assert srv.wait_for_line(srv.stdout, r'"GET /dashboard/ HTTP/1.1 200 ')

    srv = start_server(env={"SCRAPER_SERVICE_URL": fake.url, "PORT": None},  # None unsets
                       dotenv="PORT=1234\n",        # written to ../.env of the working dir
                       stdin_text="verifier\n",     # typed at the console
                       wait=False)                  # don't wait for the port (start-up failures)

Environment: NEEDLEDROP_BIN (the binary), NEEDLEDROP_SOURCE_DIR (the checkout:
db/schema.sql is loaded into each fresh database) and the standard PG*
variables (PGHOST, PGPORT, PGUSER, PGPASSWORD) for the PostgreSQL server to
create databases on. Outside services default to a closed local port, so a
test never reaches beyond this machine unless it starts a fake.
"""

import http.client
import json
import os
import pathlib
import re
import socket
import subprocess
import time
import uuid

import pytest

import api_contract

SOURCE_DIR = pathlib.Path(os.environ.get("NEEDLEDROP_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
START_TIMEOUT = 60.0  # generous: sanitizer builds start slowly on two cores


def documented_settings():
    """The names in README.md's settings table, which a unit test keeps in
    step with the settings table the binary reads."""
    readme = (SOURCE_DIR / "README.md").read_text()
    rows = readme[readme.index("| Variable | Default | Use |"):].splitlines()
    names = []
    for line in rows[2:]:
        if not line.startswith("|"):
            break
        match = re.match(r"^\| `([A-Z0-9_]+)` \|", line)
        if match:
            names.append(match.group(1))
    return tuple(names)


# Settings the binary reads; never inherited from the developer's shell.
SETTINGS = documented_settings()
CLOSED_SERVICE = "http://127.0.0.1:9"


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) in wire order
        self.body = body        # bytes

    def header(self, name):
        return next((v for n, v in self.headers if n.lower() == name.lower()), None)

    def header_all(self, name):
        return [v for n, v in self.headers if n.lower() == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8")

    def json(self):
        return json.loads(self.body)


class ServerProcess:
    """One run of the binary. Output goes to files, readable at any time."""

    def __init__(self, root, env, port, stdin_text):
        self.root = root
        self.workdir = root / "work"
        self._port = port or None  # None: the one the server logs it bound
        self.env = env
        self.stdout_path = root / "stdout.log"
        self.stderr_path = root / "stderr.log"
        binary = os.environ.get("NEEDLEDROP_BIN")
        if not binary:
            pytest.fail("NEEDLEDROP_BIN must name the built needledrop binary")
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            [binary], cwd=self.workdir, env=env,
            stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL,
            stdout=self._out, stderr=self._err)
        if stdin_text is not None:
            self.proc.stdin.write(stdin_text.encode())
            self.proc.stdin.close()

    # Output -----------------------------------------------------------------
    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def wait_for_line(self, read, pattern, timeout=10.0):
        """The first line of read() (self.stdout or self.stderr) matching the
        regular expression, waiting up to timeout seconds; None if none came."""
        deadline = time.monotonic() + timeout
        regex = re.compile(pattern)
        while True:
            for line in read().splitlines():
                if regex.search(line):
                    return line
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)

    # Life -------------------------------------------------------------------
    @property
    def port(self):
        """The port asked for, or (PORT=0) the one the server logs it bound,
        waiting for that line."""
        if self._port is None:
            self._port = self._logged_port(START_TIMEOUT)
        return self._port

    @port.setter
    def port(self, value):
        self._port = value

    def _logged_port(self, timeout):
        deadline = time.monotonic() + timeout
        regex = re.compile(r"Server starting on port (\d+)$", re.M)
        while True:
            found = regex.search(self.stderr())
            if found:
                return int(found.group(1))
            if self.proc.poll() is not None:
                pytest.fail(f"server exited with {self.proc.returncode} before listening\n"
                            f"stderr:\n{self.stderr()}\nstdout:\n{self.stdout()}")
            if time.monotonic() > deadline:
                pytest.fail(f"server did not log its port after {timeout}s\nstderr:\n{self.stderr()}")
            time.sleep(0.05)

    def wait_until_listening(self, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        if self._port is None:
            self._port = self._logged_port(timeout)
        while not port_open(self.port):
            if self.proc.poll() is not None:
                pytest.fail(f"server exited with {self.proc.returncode} before listening\n"
                            f"stderr:\n{self.stderr()}\nstdout:\n{self.stdout()}")
            if time.monotonic() > deadline:
                pytest.fail(f"server not listening on {self.port} after {timeout}s\nstderr:\n{self.stderr()}")
            time.sleep(0.05)

    def wait_exit(self, timeout=START_TIMEOUT):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        self._err.close()

    # HTTP -------------------------------------------------------------------
    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def request(self, method, path, headers=None, body=None, timeout=60.0):
        """One request on a fresh connection; redirects are not followed.
        body may be bytes, str or a dict (sent as JSON). The reply must agree
        with api/openapi.json (api_contract), else the test fails."""
        headers = dict(headers or {})
        if isinstance(body, dict):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        if isinstance(body, str):
            body = body.encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            reply = Reply(resp.status, resp.getheaders(), resp.read())
        finally:
            conn.close()
        api_contract.check_reply(method, path, reply)
        return reply


def _psql(*args, dbname="postgres"):
    cmd = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", dbname, *args]
    subprocess.run(cmd, check=True, capture_output=True, text=True)


@pytest.fixture
def database():
    """A fresh database (with db/schema.sql when the checkout has it); yields
    the DB_* settings that reach it, and drops it afterwards."""
    if not os.environ.get("PGHOST") and not os.environ.get("PGPORT"):
        pytest.fail("set PGHOST/PGPORT/PGUSER to a PostgreSQL server for the end-to-end tests")
    name = "nd_e2e_" + uuid.uuid4().hex[:12]
    _psql("-c", f'CREATE DATABASE "{name}"')
    schema = SOURCE_DIR / "db" / "schema.sql"
    if schema.exists():
        _psql("-f", str(schema), dbname=name)
    settings = {
        "DB_HOST": os.environ.get("PGHOST", "localhost"),
        "DB_PORT": os.environ.get("PGPORT", "5432"),
        "DB_USER": os.environ.get("PGUSER", "postgres"),
        "DB_PASSWORD": os.environ.get("PGPASSWORD", ""),
        "DB_NAME": name,
        "DB_SSLMODE": "disable",
    }
    yield settings
    _psql("-c", f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@pytest.fixture
def migrated(database):
    """The test's database with db/migrations applied, as scripts/run does
    (the wantlist needs them); request it before the server."""
    subprocess.run([str(SOURCE_DIR / "scripts" / "migrate")], env={**os.environ, **database}, check=True,
                   capture_output=True)
    return database


@pytest.fixture
def start_server(request, tmp_path):
    """Factory: start_server(env=None, dotenv=None, stdin_text=None, wait=True,
    use_database=True) -> ServerProcess. env values of None unset a variable;
    PORT defaults to 0: the server binds a free port and logs it, and
    srv.port reads it from that line."""
    started = []

    def start(env=None, dotenv=None, stdin_text=None, wait=True, use_database=True):
        root = tmp_path / f"run{len(started)}"
        (root / "work").mkdir(parents=True)
        if dotenv is not None:
            (root / ".env").write_text(dotenv)
        full = {k: v for k, v in os.environ.items() if k not in SETTINGS}
        full.update({
            "PORT": "0",
            "SCRAPER_SERVICE_URL": CLOSED_SERVICE,
            "RECOMMENDER_SERVICE_URL": CLOSED_SERVICE,
            "DISCOGS_API_URL": CLOSED_SERVICE,
            "DISCOGS_WEBSITE_URL": CLOSED_SERVICE,
        })
        if use_database:
            full.update(request.getfixturevalue("database"))
        for key, value in (env or {}).items():
            if value is None:
                full.pop(key, None)
            else:
                full[key] = str(value)
        port = int(full.get("PORT") or 8000)  # 0: read from the log
        srv = ServerProcess(root, full, port, stdin_text)
        started.append(srv)
        if wait:
            srv.wait_until_listening()
        return srv

    yield start
    for srv in started:
        srv.stop()


@pytest.fixture
def server(start_server):
    """The server with default settings, listening."""
    return start_server()
