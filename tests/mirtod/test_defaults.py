"""mirtod as a package installs it: a configuration that names no device still starts, serves its
health and the console, and says that no device is configured; the console is the one built into
the program, found without --console-dir, and --console-dir still serves a folder of its own."""

from pathlib import Path

import requests

from conftest import Mirtod

CONSOLE_SOURCE = Path(__file__).resolve().parents[2] / "apps" / "mirtod" / "console"


def test_no_device_starts_and_serves_health_and_the_built_in_console(tmp):
    m = Mirtod(tmp / "m", [])
    try:
        assert "no device is configured" in m.log_text()
        health = requests.get(m.url + "/api/v1/health", timeout=10)
        assert health.status_code == 200, health.text
        assert m.get("/api/v1/devices").status_code == 200
        files = sorted(p for p in CONSOLE_SOURCE.iterdir() if p.is_file())
        assert files, CONSOLE_SOURCE
        for path in files:
            served = requests.get(f"{m.url}/{path.name}", timeout=10)
            assert served.status_code == 200, (path.name, served.text)
            assert served.content == path.read_bytes(), path.name
        root = requests.get(m.url + "/", timeout=10)
        assert root.status_code == 200 and root.content == (CONSOLE_SOURCE / "index.html").read_bytes()
        assert root.headers["Content-Type"].startswith("text/html")
        assert requests.get(m.url + "/no-such-file.js", timeout=10).status_code == 404
    finally:
        m.stop()


def test_console_dir_serves_a_folder_of_its_own(tmp):
    own = tmp / "console"
    own.mkdir()
    (own / "index.html").write_text("<!doctype html><title>own</title>\n")
    m = Mirtod(tmp / "m", [], extra_args=["--console-dir", str(own)])
    try:
        root = requests.get(m.url + "/", timeout=10)
        assert root.status_code == 200 and root.text == "<!doctype html><title>own</title>\n"
        assert requests.get(m.url + "/console.js", timeout=10).status_code == 404, "only that folder's files"
    finally:
        m.stop()
