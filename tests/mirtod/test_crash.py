"""Idempotency across crashes: a client sends keyed commands, retrying each key until it gets an
answer, while the test kills the service with SIGKILL at random moments and starts it again.
Afterwards the register's trace holds each key's request at most once, every request the register
took has a completed or unknown journal entry, and every answered command a completed one.
Reduced counts by default; MIRTO_LONG_TESTS=1 runs 2,000 commands and 20 kills. And a completion
that a power cut takes before it reaches the disk."""

import random
import signal
import sqlite3
import threading
import time

import pytest
import requests

from conftest import LONG

COMMANDS = 2000 if LONG else 200
KILLS = 20 if LONG else 5
BASE = 100_000


def test_the_registers_trace_reads_a_block_cut_by_a_kill_as_dropped(tmp):
    """A driver killed in the middle of a request block leaves the register a partial block; its
    successor's ENQ and block must not be read as the rest of it, nor a refused block as taken."""
    from conftest import Sim
    sim = Sim.__new__(Sim)
    sim.trace_path = tmp / "cut.trace"
    lines = ["0.1 < 02 STX", "0.1 < 05", "0.1 < 11", "0.1 < A0",            # cut after three bytes
             "0.3   request block stopped: dropped",
             "0.4 < 05 ENQ", "0.4 > 15 NAK",
             "0.5 < 02 STX", "0.5 < 02", "0.5 < 11", "0.5 < 00", "0.5 < 00",   # a bad check byte
             "0.5   request check byte 0x00, expected 0x13: NAK",
             "0.6 < 02 STX", "0.6 < 05", "0.6 < 11", "0.6 < A1", "0.6 < 86", "0.6 < 01", "0.6 < 00", "0.6 < 32",
             "0.6   request 0x11, count 5"]
    sim.trace_path.write_text("\n".join(lines) + "\n")
    assert sim.requests() == [[0x05, 0x11, 0xA1, 0x86, 0x01, 0x00]]


def test_keyed_commands_survive_kills(sims, service):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    sim = sims("a", "--speed", "6", trace=True)
    m = service([("a", sim.path, 6)])
    url = m.url + "/api/v1/devices/a/commands"
    headers = {"Authorization": "Bearer " + m.token}
    answers = {}
    done = threading.Event()
    errors = []

    def client():
        try:
            for i in range(COMMANDS):
                key = f"c-{i}"
                deadline = time.monotonic() + 120
                while True:
                    assert time.monotonic() < deadline, f"{key}: no answer in 120 s"
                    try:
                        r = requests.post(url, json={"code": "11", "fields": [BASE + i]},
                                          headers={**headers, "Idempotency-Key": key}, timeout=30)
                    except requests.RequestException:
                        time.sleep(0.01)   # the service is down: try the same key again
                        continue
                    if r.status_code == 503:
                        time.sleep(0.01)   # stopping or not yet serving
                        continue
                    assert r.status_code in (200, 409), f"{key}: {r.status_code} {r.text}"
                    answers[key] = r
                    break
        except AssertionError as error:
            errors.append(str(error))
        finally:
            done.set()

    thread = threading.Thread(target=client)
    thread.start()
    kills = 0
    per_command = 0.06
    while kills < KILLS and not done.is_set():
        done.wait(rng.uniform(0.0, 2 * per_command * COMMANDS / KILLS))
        if done.is_set():
            break
        m.kill(signal.SIGKILL)
        kills += 1
        m.start()
    thread.join(600)
    assert not thread.is_alive()
    assert not errors, errors
    m.stop()
    assert kills >= KILLS // 2, f"only {kills} kills happened (seed {seed})"

    sent = {}
    for request in sim.requests():
        if request[1] == 0x11:
            number = int.from_bytes(bytes(request[2:6]), "little")
            sent[number] = sent.get(number, 0) + 1
    twice = {n - BASE: c for n, c in sent.items() if c > 1}
    assert not twice, f"sent more than once (seed {seed}): {twice}"

    db = sqlite3.connect(m.state / "journal.sqlite3")
    states = dict(db.execute("SELECT key, state FROM commands"))
    ids = dict(db.execute("SELECT key, id FROM commands"))
    db.close()
    assert len(answers) == COMMANDS
    for number in sent:
        key = f"c-{number - BASE}"
        assert states.get(key) in ("completed", "unknown"), f"{key} reached the register, journal: {states.get(key)}"
    for key, r in answers.items():
        if r.status_code == 200:
            assert states.get(key) == "completed" and ids[key] == r.json()["id"], key
            assert r.json()["ok"], r.text
        else:
            assert r.json()["error"] == "unknown: may have been executed" and states.get(key) == "unknown", r.text
    assert "sending" not in states.values()


def test_a_completion_lost_before_the_disk_comes_back_unknown(sims, service):
    """The completion is committed without waiting for the disk, so a power cut may take it. The
    service is cut where that leaves the journal: the register has answered, the completion is not
    written. The entry comes back "unknown", never absent, and the key never runs again."""
    sim = sims("a", "--speed", "6", trace=True)
    m = service([("a", sim.path, 6)], env={"MIRTOD_TEST_CUT_BEFORE_COMPLETION": "1"})
    body = {"code": "11", "fields": [BASE + 7]}
    with pytest.raises(requests.ConnectionError):
        m.command("a", body, key="cut")
    m.proc.wait(30)
    assert m.proc.returncode == -signal.SIGKILL, m.log_text()[-2000:]
    m.kill()
    m.env = {}
    m.start()

    r = m.command("a", body, key="cut")
    assert r.status_code == 409 and r.json()["error"] == "unknown: may have been executed", r.text
    r = m.command("a", body, key="after")
    assert r.status_code == 200 and r.json()["ok"], r.text
    m.stop()
    db = sqlite3.connect(m.state / "journal.sqlite3")
    states = dict(db.execute("SELECT key, state FROM commands"))
    db.close()
    assert states == {"cut": "unknown", "after": "completed"}
    taken = [q for q in sim.requests() if q[1] == 0x11 and int.from_bytes(bytes(q[2:6]), "little") == BASE + 7]
    assert len(taken) == 2, "the register took the cut command once, and the one under the new key"
