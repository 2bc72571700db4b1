"""The cancel trial through Python: 50 writes, each interrupted by SIGINT (Ctrl-C) at a random
moment, then every cell read back from the virtual register. A write that the interrupt reports
not sent is absent, an answered one present (also when the KeyboardInterrupt carries it), none on
a clean line may have been executed, and no command meets a stale answer."""

from __future__ import annotations

import os
import random
import signal
import threading

import mirto

WRITES = 50


def cell(i: int):
    # Table 2 has 30 rows of a 4-byte number (field 1) and a 21-byte text (field 2).
    return i % 30 + 1, i // 30 + 1, (str(1000 + i) if i < 30 else f"w{i}")


def test_writes_interrupted_at_random_moments(start_sim):
    sim = start_sim(speed=6)
    chance = random.Random(20261220)
    outcomes = []
    outside = object()
    with mirto.Device(sim.path, speed=6) as register:
        for i in range(WRITES):
            row, field, value = cell(i)
            # Up to a little past one write: its 0x2E query and the write, each with its 50 ms
            # pause before the ACK.
            timer = threading.Timer(chance.uniform(0.0, 0.16), os.kill, (os.getpid(), signal.SIGINT))
            result = None
            interrupted = False
            try:
                timer.start()
                try:
                    result = register.execute(0x1E, 30, 2, row, field, value)
                except KeyboardInterrupt as interrupt:
                    interrupted = True
                    # None: nothing was sent; missing: the interrupt came in Python code, outside
                    # the command (before it began, or after its result was returned).
                    result = getattr(interrupt, "result", outside)
                timer.join()
            except KeyboardInterrupt:
                # After the command had returned, its result stands; while the timer was still
                # being started (a very early moment), the command never began.
                if result is None and not interrupted:
                    result = outside
            timer.join()
            if result is outside:
                outcomes.append(None)
                continue
            if result is None:
                assert interrupted
                outcomes.append(mirto.Outcome.NOT_SENT)
                continue
            assert "stale" not in result.reason, result
            assert result.outcome is not mirto.Outcome.MAY_HAVE_EXECUTED, result
            if result.outcome is mirto.Outcome.ANSWERED:
                assert result.ok, result
            else:
                assert result.reason.endswith("cancelled"), result  # the write, or its 0x2E query
            outcomes.append(result.outcome)
        answered = not_sent = 0
        for i in range(WRITES):
            row, field, value = cell(i)
            read = register.execute(0x1F, 30, 2, row, field)
            assert read.ok, read
            present = read.answer_line.endswith("," + value)
            if outcomes[i] is None:
                continue  # not known to the caller: either may hold
            if outcomes[i] is mirto.Outcome.ANSWERED:
                answered += 1
                assert present, (i, read.answer_line)
            else:
                not_sent += 1
                assert not present, (i, read.answer_line)
    assert answered > 0 and not_sent > 0, (answered, not_sent)
