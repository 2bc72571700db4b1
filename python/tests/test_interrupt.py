"""Ctrl-C during an exchange with a register that stays silent: KeyboardInterrupt reaches the
caller promptly, the port and its lock are let go, and the next exchange on the same Device works.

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
    register.execute(0x11)
    print("finished without an interrupt", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
sys.stdin.readline()  # the test has moved the link to a healthy register
answer = register.execute(0x11)
print("next", answer.ok, answer.reason, flush=True)
"""


def test_ctrl_c_ends_a_silent_exchange_and_the_next_one_works(start_sim, tmp_path):
    link = tmp_path / "register"
    silent = start_sim("--fault", "silent", link=link)
    env = dict(os.environ, **ports_env(tmp_path))
    child = subprocess.Popen(
        [os.environ.get("MIRTO_PYTHON", sys.executable), "-c", SCRIPT, str(link)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )
    try:
        assert child.stdout.readline() == "waiting\n"
        # Wait until the exchange is under way: the register has been sent ENQ.
        deadline = time.monotonic() + 5
        while 0x05 not in silent.received() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert 0x05 in silent.received()
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        assert words and words[0] == "interrupted", words
        assert float(words[1]) - sent < 0.5

        silent.stop()
        healthy = start_sim(link=link)
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline().strip() == "next True"
        assert child.wait(timeout=10) == 0
        assert 0x02 in healthy.received()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stdin.close()
        child.stderr.close()
