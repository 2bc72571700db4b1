"""Fixtures for the service tests: virtual registers (mirto-sim) on pseudo-terminals and mirtod
itself, each started by the test in its own temporary directory, on loopback ports chosen at run
time. Every wait is bounded. MIRTO_LONG_TESTS=1 runs the heavy cases at their full counts."""

import os
import select
import signal
import socket
import subprocess
import time

import pytest
import requests

from openapi_check import Checker

MIRTOD = os.environ.get("MIRTOD_BINARY", "")
SIM = os.environ.get("MIRTO_SIM_BINARY", "")
LONG = os.environ.get("MIRTO_LONG_TESTS") == "1"


def base_env(tmp):
    env = dict(os.environ)
    for n in range(1, 5):
        env[f"MIRTO_COM{n}"] = ""
    locks = tmp / "locks"
    locks.mkdir(exist_ok=True)
    env["MIRTO_LOCK_DIR"] = str(locks)
    env.pop("JOURNAL_STREAM", None)
    env.pop("STATE_DIRECTORY", None)
    env.pop("NOTIFY_SOCKET", None)
    return env


class Sim:
    """One mirto-sim; its byte trace (-v) goes to a file."""

    def __init__(self, tmp, name, args=(), trace=False):
        self.trace_path = tmp / f"sim-{name}.trace"
        cmd = [SIM, *args] + (["-v"] if trace else [])
        self.err = open(self.trace_path, "wb")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.err, env=base_env(tmp))
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        assert ready, "mirto-sim printed no device path"
        self.path = self.proc.stdout.readline().decode().strip()
        assert self.path.startswith("/dev/"), self.path

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.err.close()

    def requests(self):
        """The request blocks the register accepted (checked and acknowledged), as byte lists."""
        accepted = []
        block, need = None, 0
        last_block = None
        for line in self.trace_path.read_text(errors="replace").splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[1] == "<":
                b = int(parts[2], 16)
                if block is None:
                    if b == 0x02:
                        block, need = [], -1
                elif need == -1:
                    block, need = [b], b + 1
                else:
                    block.append(b)
                    need -= 1
                    if need == 0:
                        last_block, block = block, None
            elif len(parts) >= 3 and parts[1] == "request":
                # The register's word on the block: taken ("request 0x11, count 5"), refused for
                # its check byte, or dropped when cut short (a driver killed in the middle of it),
                # after which its next bytes begin a block of their own.
                if parts[2].startswith("0x") and last_block is not None:
                    accepted.append(last_block[:-1])
                if parts[2] == "block":
                    block = None
                last_block = None
        return accepted


def wait_until(predicate, seconds=30, what="condition"):
    """Polls until `predicate` gives something true, which it returns; bounded by `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"{what}: not met in {seconds} s")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Mirtod:
    """mirtod with a configuration file written by the test; restartable on the same port."""

    def __init__(self, tmp, devices, service=None, journal=None, port=None, extra_args=(), extra_toml="", env=None):
        tmp.mkdir(exist_ok=True)
        self.env = dict(env or {})  # added to the environment of each start
        self.tmp = tmp
        self.state = tmp / "state"
        self.port = port or free_port()
        self.config = tmp / "mirtod.toml"
        self.extra_args = list(extra_args)
        lines = ["[service]", f'listen = "127.0.0.1:{self.port}"', f'state_dir = "{self.state}"']
        src_console = os.environ.get("MIRTOD_CONSOLE_DIR")
        if src_console:
            lines.append(f'console_dir = "{src_console}"')
        for key, value in (service or {}).items():
            lines.append(f"{key} = {toml_value(value)}")
        if journal:
            lines.append("[journal]")
            lines += [f"{k} = {toml_value(v)}" for k, v in journal.items()]
        for name, path, speed in devices:
            lines += ["[[device]]", f'name = "{name}"', f'path = "{path}"']
            if speed is not None:
                lines.append(f"speed = {speed}")
        self.config.write_text("\n".join(lines) + "\n" + extra_toml)
        self.proc = None
        self.log_path = tmp / "mirtod.log"
        self.wrapper = []          # a program mirtod runs under (prlimit, say)
        self.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        self.log = open(self.log_path, "ab")
        mark = self.log_path.stat().st_size
        self.proc = subprocess.Popen([*self.wrapper, MIRTOD, "-c", str(self.config), *self.extra_args],
                                     stdout=subprocess.DEVNULL, stderr=self.log, env={**base_env(self.tmp.parent), **self.env})
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            text = self.log_path.read_bytes()[mark:].decode(errors="replace")
            if "listening on" in text:
                break
            if self.proc.poll() is not None:
                raise AssertionError("mirtod ended at start:\n" + text)
            time.sleep(0.02)
        else:
            raise AssertionError("mirtod did not start listening")
        self.token = (self.state / "token").read_text().strip()
        self.session = requests.Session()
        self.session.headers["Authorization"] = "Bearer " + self.token

    def kill(self, sig=signal.SIGKILL):
        running = self.proc and self.proc.poll() is None
        if running:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.log.close()
        return running

    def stop(self):
        # A stop by SIGTERM ends with status 0: a crash on the way out shows here.
        if self.kill(signal.SIGTERM):
            assert self.proc.returncode == 0, f"mirtod ended with {self.proc.returncode}:\n{self.log_text()[-3000:]}"

    def get(self, path, **kw):
        kw.setdefault("timeout", 60)
        return self.session.get(self.url + path, **kw)

    def post(self, path, **kw):
        kw.setdefault("timeout", 60)
        return self.session.post(self.url + path, **kw)

    def command(self, device, body, key=None, **kw):
        headers = kw.pop("headers", {})
        if key is not None:
            headers["Idempotency-Key"] = key
        return self.post(f"/api/v1/devices/{device}/commands", json=body, headers=headers, **kw)

    def log_text(self):
        return self.log_path.read_text(errors="replace")


def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return str(value)
    if isinstance(value, list):
        return "[" + ", ".join(toml_value(v) for v in value) + "]"
    return '"' + str(value) + '"'


@pytest.fixture
def tmp(tmp_path):
    return tmp_path


@pytest.fixture
def sims(tmp):
    started = []

    def make(name, *args, trace=False):
        sim = Sim(tmp, name, args, trace)
        started.append(sim)
        return sim

    yield make
    for sim in started:
        sim.stop()


@pytest.fixture
def service(tmp):
    started = []

    def make(devices, **kw):
        m = Mirtod(tmp / f"mirtod{len(started)}", devices, **kw)
        started.append(m)
        return m

    yield make
    for m in started:
        m.stop()


OPENAPI = Checker()
_send = requests.Session.send


def _checked_send(self, request, **kw):
    response = _send(self, request, **kw)
    if not kw.get("stream"):
        OPENAPI.check(request.method, request.url, response.status_code, response.headers.get("Content-Type", ""),
                      response.content)
    return response


requests.Session.send = _checked_send


@pytest.fixture(autouse=True)
def answers_match_the_openapi_document():
    """Each test's answers from /api/v1 against apps/mirtod/openapi.json (see openapi_check.py)."""
    with OPENAPI.lock:
        OPENAPI.faults.clear()
    yield
    with OPENAPI.lock:
        faults = list(OPENAPI.faults)
    assert not faults, "answers that the OpenAPI document does not describe:\n" + "\n".join(faults[:20])


@pytest.fixture(scope="session", autouse=True)
def binaries():
    if not MIRTOD or not os.path.exists(MIRTOD) or not SIM or not os.path.exists(SIM):
        pytest.fail("MIRTOD_BINARY and MIRTO_SIM_BINARY must name the built binaries")


def raw_request(data, port=None, unix_path=None, timeout=10):
    """Sends bytes as they are (no client library tidies the path) and reads the answer: the status
    and the body, or None when the connection closed without one."""
    family = socket.AF_UNIX if unix_path else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(unix_path if unix_path else ("127.0.0.1", port))
        s.sendall(data)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    reply = b"".join(chunks)
    if not reply:
        return None, b""
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split()[1]), body
