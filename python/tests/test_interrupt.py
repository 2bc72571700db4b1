"""Ctrl-C during an exchange with a register that stays silent: KeyboardInterrupt reaches the
caller promptly, the port and its lock are let go, and the next exchange on the same Device works.
Ctrl-C during a search that probes a silent register ends it just as promptly.

The caller is a child Python process, as a user's script is; the test sends it SIGINT while it
waits for the register. The register's device path is a link that the test moves from the silent
register to a healthy one, so that the next exchange goes to the same path."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time

from conftest import ports_env

SCRIPT = r"""
import sys, time, mirto
register = mirto.Device(sys.argv[1], timeout_ticks=255)
print("waiting", flush=True)
try:
    register.execute(0x11, 30)
    print("finished without an interrupt", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
sys.stdin.readline()  # the test has moved the link to a healthy register
answer = register.execute(0x11, 30)
print("next", answer.ok, answer.reason, flush=True)
"""


SEARCH_SCRIPT = r"""
import sys, time, mirto
print("waiting", flush=True)
try:
    found = mirto.search([sys.argv[1]])
    print("finished without an interrupt", found, flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
"""


def start_child(script: str, path, tmp_path) -> subprocess.Popen:
    env = dict(os.environ, **ports_env(tmp_path))
    return subprocess.Popen(
        [os.environ.get("MIRTO_PYTHON", sys.executable), "-c", script, str(path)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )


def interrupt_when_waiting(child: subprocess.Popen, silent) -> float:
    """SIGINT once the register has been sent ENQ; the seconds until the child caught it."""
    assert child.stdout.readline() == "waiting\n"
    deadline = time.monotonic() + 5
    while 0x05 not in silent.received() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert 0x05 in silent.received()
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    words = child.stdout.readline().split()
    assert words and words[0] == "interrupted", (words, child.stderr.read() if child.poll() is not None else "")
    return float(words[1]) - sent


def close(child: subprocess.Popen) -> None:
    if child.poll() is None:
        child.kill()
        child.wait()
    for stream in (child.stdin, child.stdout, child.stderr):
        stream.close()


def test_ctrl_c_ends_a_silent_exchange_and_the_next_one_works(start_sim, tmp_path):
    link = tmp_path / "register"
    silent = start_sim("--fault", "silent", link=link)
    child = start_child(SCRIPT, link, tmp_path)
    try:
        assert interrupt_when_waiting(child, silent) < 0.5

        silent.stop()
        healthy = start_sim(link=link)
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == "next True"
        assert child.wait(timeout=10) == 0
        assert 0x02 in healthy.received()
    finally:
        close(child)


def test_ctrl_c_ends_a_search(start_sim, tmp_path):
    silent = start_sim("--fault", "silent")
    child = start_child(SEARCH_SCRIPT, silent.path, tmp_path)
    try:
        assert interrupt_when_waiting(child, silent) < 0.5
        assert child.wait(timeout=10) == 0
    finally:
        close(child)
