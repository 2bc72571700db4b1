"""Fixtures for the console's browser test: two virtual registers, the service over them, and a
headless chromium, each started here and stopped by its own process id. Every file the processes
write lands in the test's temporary directory; the screenshot goes to MIRTO_ARTIFACT_DIR."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest

SIM = os.environ.get("MIRTO_SIM_BINARY", "")
MIRTOD = os.environ.get("MIRTOD_BINARY", "")
CONSOLE_DIR = os.environ.get("MIRTO_CONSOLE_DIR", "")
ARTIFACT_DIR = os.environ.get("MIRTO_ARTIFACT_DIR", "")


def _stop(process, timeout=5.0):
    """SIGTERM, then SIGKILL if it does not end in time; only the process this test started."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout)


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _environment(tmp_path):
    env = dict(os.environ)
    for n in range(1, 5):
        env[f"MIRTO_COM{n}"] = ""
    env["MIRTO_LOCK_DIR"] = str(tmp_path / "locks")
    env["HOME"] = str(tmp_path / "home")
    env["XDG_CONFIG_HOME"] = str(tmp_path / "home" / ".config")
    env["XDG_CACHE_HOME"] = str(tmp_path / "home" / ".cache")
    env["XDG_RUNTIME_DIR"] = str(tmp_path / "home" / "run")
    for d in ("locks", "home", "home/.config", "home/.cache", "home/run"):
        (tmp_path / d).mkdir(parents=True, exist_ok=True)
    os.chmod(tmp_path / "home" / "run", 0o700)
    return env


@pytest.fixture
def env(tmp_path):
    return _environment(tmp_path)


class Sim:
    def __init__(self, process, path):
        self.process, self.path = process, path


def pytest_configure(config):
    config.addinivalue_line("markers", "sim_faults(**faults): mirto-sim --fault lists by register name")


@pytest.fixture
def sims(request, tmp_path, env):
    """Two virtual registers, "till" and "office", at speed code 1; faults from the test's
    sim_faults mark. Each traces its bytes into sim-NAME.trace."""
    if not SIM or not os.access(SIM, os.X_OK):
        pytest.fail(f"mirto-sim is not built at {SIM!r}")
    mark = request.node.get_closest_marker("sim_faults")
    faults = mark.kwargs if mark else {}
    started = {}
    try:
        for name in ("till", "office"):
            args = [SIM, "--speed", "1", "-v"] + (["--fault", faults[name]] if name in faults else [])
            with open(tmp_path / f"sim-{name}.trace", "wb") as trace:
                p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=trace, env=env, cwd=tmp_path)
            line = p.stdout.readline().decode().strip()
            assert line.startswith("/dev/"), f"mirto-sim printed {line!r}"
            started[name] = Sim(p, line)
        yield started
    finally:
        for sim in started.values():
            _stop(sim.process)
            sim.process.stdout.close()


class Service:
    """mirtod on one loopback port and state folder; it can be killed and started again there."""

    def __init__(self, tmp_path, env, sims):
        self.tmp_path, self.env, self.sims = tmp_path, env, sims
        self.port = _free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.state = tmp_path / "state"
        self.state.mkdir()
        self.process = None
        self.token = ""
        self.starts = 0

    def start(self):
        self.starts += 1
        log_path = self.tmp_path / f"mirtod-{self.starts}.log"
        cmd = [MIRTOD, "--listen", f"127.0.0.1:{self.port}", "--state-dir", str(self.state),
               "--console-dir", CONSOLE_DIR] + [f"--device={name}={sim.path}:1" for name, sim in self.sims.items()]
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, env=self.env,
                                            cwd=self.tmp_path)
        _wait_for_health(self.base, self.process, log_path)
        assert _wait_for_file(self.state / "token"), "the service made no token file"
        self.token = (self.state / "token").read_text().strip()

    def kill(self):
        """SIGKILL, as a power cut would end it."""
        self.process.kill()
        self.process.wait(10)

    def stop(self):
        if self.process is not None:
            _stop(self.process, timeout=10.0)

    def request(self, method, path, body=None, headers=None, timeout=30):
        """One API request; (status, parsed JSON body)."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Authorization", f"Bearer {self.token}")
        if data is not None:
            req.add_header("Content-Type", "application/json")
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")


def _wait_for_health(base, process, log_path, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            pytest.fail(f"the service ended with {process.returncode}: {log_path.read_text(errors='replace')}")
        try:
            with urllib.request.urlopen(base + "/api/v1/health", timeout=2) as r:
                if r.status == 200:
                    return
        except (urllib.error.URLError, ConnectionError, OSError):
            pass
        time.sleep(0.1)
    pytest.fail(f"the service did not answer /api/v1/health in {seconds} s: {log_path.read_text(errors='replace')}")


def _wait_for_file(path, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not path.exists():
        time.sleep(0.05)
    return path.exists()


@pytest.fixture
def service(tmp_path, env, sims):
    """mirtod over both registers on a free loopback port, its state in the test's directory."""
    if not MIRTOD:
        pytest.skip("mirtod is not part of this build")
    if not os.access(MIRTOD, os.X_OK):
        pytest.fail(f"mirtod is not built at {MIRTOD!r}")
    svc = Service(tmp_path, env, sims)
    try:
        svc.start()
        yield svc
    finally:
        svc.stop()


def _browser_paths():
    chromium = next((p for p in ("/usr/lib/chromium/chromium", shutil.which("chromium") or "",
                                 shutil.which("chromium-browser") or "") if p and os.access(p, os.X_OK)), "")
    driver = next((p for p in (shutil.which("chromedriver") or "", "/usr/lib/chromium/chromedriver")
                   if p and os.access(p, os.X_OK)), "")
    return chromium, driver


@pytest.fixture
def browser(tmp_path, env):
    """A headless chromium with its own profile in the test's directory; skipped when absent."""
    webdriver = pytest.importorskip("selenium.webdriver", reason="python3-selenium is not installed")
    from selenium.webdriver.chrome.service import Service as DriverService

    chromium, driver = _browser_paths()
    if not chromium:
        pytest.skip("chromium is not installed")
    if not driver:
        pytest.skip("chromedriver is not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--metrics-recording-only", "--password-store=basic", "--window-size=1280,1400",
                f"--user-data-dir={tmp_path / 'profile'}", f"--disk-cache-dir={tmp_path / 'cache'}"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser's temporary files (its singleton socket among them) in a folder of this test's
    # own, with a short path: a socket's path must stay under 108 bytes.
    short_tmp = tempfile.mkdtemp(prefix="mirto-console-")
    try:
        service = DriverService(driver, log_path=str(tmp_path / "chromedriver.log"), env=dict(env, TMPDIR=short_tmp))
        drv = webdriver.Chrome(service=service, options=options)
        try:
            drv.set_page_load_timeout(30)
            drv.set_script_timeout(30)
            yield drv
        finally:
            drv.quit()
    finally:
        shutil.rmtree(short_tmp, ignore_errors=True)


@pytest.fixture
def artifacts():
    path = ARTIFACT_DIR or os.path.join(os.getcwd(), "console-artifacts")
    os.makedirs(path, exist_ok=True)
    return path
