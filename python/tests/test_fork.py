"""A child of os.fork() made while another thread is inside execute() has its own use of the
Device: the turn and the port that the lost thread held are not held for ever in the child, and
the parent's exchange goes on whole."""

from __future__ import annotations

import os
import signal
import threading
import time

import mirto


def test_a_child_forked_during_an_exchange_can_use_the_device(start_sim):
    sim = start_sim("--fault", "delay-answer:800")
    with mirto.Device(sim.path) as register:
        parent_results = []
        running = threading.Thread(target=lambda: parent_results.append(register.execute(0xFC)))
        running.start()
        time.sleep(0.3)  # inside execute, waiting for the delayed answer
        pid = os.fork()
        if pid == 0:
            # The child: bounded, whatever happens, and it reports by its exit status only.
            signal.alarm(20)
            try:
                result = register.execute(0xFC)
                os._exit(0 if result.ok else 1)
            except BaseException:
                os._exit(2)
        running.join(timeout=30)
        deadline = time.monotonic() + 30
        status = None
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.05)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        assert not running.is_alive()
        assert parent_results and parent_results[0].ok, parent_results
        assert status is not None and os.WIFEXITED(status), status
        assert os.WEXITSTATUS(status) == 0, "the child's exchange failed"
        # The parent's Device goes on as before.
        assert register.execute(0xFC).ok
