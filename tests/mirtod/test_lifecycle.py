"""Starting, stopping and reloading: configuration faults name file, line and key; SIGTERM lets
the command being sent finish and be answered, and ends at once a wait for another driver's lock
or a search; SIGHUP reads the configuration again; a command
found "sending" at start becomes unknown and is never sent; retention spares unknown entries."""

import fcntl
import os
import signal
import sqlite3
import subprocess
import threading
import time


from conftest import MIRTOD, base_env, wait_until


def run(tmp, *args):
    return subprocess.run([MIRTOD, *args], env=base_env(tmp), capture_output=True, timeout=30)


def test_help_version_and_configuration_faults(tmp):
    help_run = run(tmp, "--help")
    assert help_run.returncode == 0 and b"--device" in help_run.stdout and b"--state-dir" in help_run.stdout
    version = run(tmp, "--version")
    assert version.returncode == 0 and version.stdout.startswith(b"mirtod ")
    assert run(tmp, "--no-such-option").returncode == 2

    config = tmp / "bad.toml"
    cases = [
        # (file text, what stderr must say)
        ('[[device]]\nname = "a"\npath = 5\n', "bad.toml:3: device[1].path: must be a string"),
        ('[[device]]\nname = "a"\npath = "/dev/x"\nsped = 2\n', "bad.toml:4: device[1].sped: unknown key"),
        ('[[device]]\nname = "a"\npath = "/dev/x"\nspeed = 9\n', "bad.toml:4: device[1].speed: must be 0..6"),
        ('[[device]]\nname = "../a"\npath = "/dev/x"\n', "bad.toml:2: device[1].name:"),
        ('[service]\nlisten = "localhost"\n', "bad.toml:2: service.listen: must be ADDRESS:PORT"),
        ('[service]\nqueue_limit = "many"\n', "bad.toml:2: service.queue_limit: must be an integer"),
        ('[journal]\nretention_days = -1\n', "bad.toml:2: journal.retention_days: must be 0..100000"),
        ('[[device]]\nname = "a"\npath = "/x"\n[[device]]\nname = "a"\npath = "/y"\n', "bad.toml:5: device[2].name"),
        ('[service\n', "bad.toml:1:"),
    ]
    for text, words in cases:
        config.write_text(text)
        result = run(tmp, "-c", str(config), "--state-dir", str(tmp / "state"))
        assert result.returncode == 2 and words in result.stderr.decode(), (text, result.stderr)
    for option, words in [("a", "NAME=PATH"), ("a/b=/dev/x", "the name"), ("a=/dev/x:7", "0..6"), ("a=:2", "empty")]:
        result = run(tmp, "--device", option, "--state-dir", str(tmp / "state"))
        assert result.returncode == 2 and words in result.stderr.decode(), (option, result.stderr)
    missing = run(tmp, "-c", str(tmp / "nothing.toml"))
    assert missing.returncode == 2 and b"nothing.toml: cannot be read" in missing.stderr
    assert not (tmp / "state").exists(), "a faulty configuration must not start anything"


def test_sigterm_answers_the_command_being_sent(sims, service):
    slow = sims("slow", "--speed", "6", "--fault", "delay-answer:1000", trace=True)
    m = service([("slow", slow.path, 6)])
    answers = {}

    def send(key):
        answers[key] = m.command("slow", {"code": "11", "fields": [7]}, key=key)

    first = threading.Thread(target=send, args=("t-1",))
    first.start()
    time.sleep(0.3)
    second = threading.Thread(target=send, args=("t-2",))
    second.start()
    time.sleep(0.2)
    m.proc.send_signal(signal.SIGTERM)
    assert m.proc.wait(30) == 0
    first.join(30)
    second.join(30)
    assert answers["t-1"].status_code == 200 and answers["t-1"].json()["ok"]
    assert answers["t-2"].status_code == 503 and "stopping" in answers["t-2"].json()["detail"]
    assert len([r for r in slow.requests() if r[1] == 0x11]) == 1
    assert "stopped" in m.log_text()
    m.log.close()
    m.start()
    entry = m.get("/api/v1/commands/t-1").json()
    assert entry["state"] == "completed"
    assert m.get("/api/v1/commands/t-2").status_code == 404


def test_sigterm_ends_a_wait_for_another_drivers_lock(tmp, sims, service):
    # Another driver holds the register's lock, which a command waits a minute for: a stop must
    # not wait that long, and the command, never sent, is answered and journaled as not sent.
    held = sims("held", "--speed", "6")
    m = service([("held", held.path, 6)])
    rdev = os.stat(held.path).st_rdev
    with open(tmp / "locks" / f"mirto-tty-{os.major(rdev)}-{os.minor(rdev)}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        answers = {}
        sender = threading.Thread(
            target=lambda: answers.update(w=m.command("held", {"code": "11", "fields": [7]}, key="w-1")))
        sender.start()
        wait_until(lambda: m.get("/api/v1/devices").json()["devices"][0]["state"] == "busy", what="waiting for the lock")
        m.proc.send_signal(signal.SIGTERM)
        assert m.proc.wait(20) == 0
        sender.join(30)
    body = answers["w"].json()
    assert answers["w"].status_code == 200 and body["ok"] is False and body["reason"] == "cancelled", body
    assert not [r for r in held.requests() if r[1] == 0x11]
    m.log.close()
    m.start()
    entry = m.get("/api/v1/commands/w-1").json()
    assert entry["state"] == "completed" and entry["result"]["reason"] == "cancelled", entry


def test_a_deadline_that_passes_while_another_driver_holds_the_port(tmp, sims, service):
    # The command's turn came in time, but the port's lock was held past its deadline: it is not
    # sent once the lock is free, and its key keeps that answer.
    held = sims("held", "--speed", "6", trace=True)
    m = service([("held", held.path, 6)])
    rdev = os.stat(held.path).st_rdev
    deadline = int(time.time()) + 2
    with open(tmp / "locks" / f"mirto-tty-{os.major(rdev)}-{os.minor(rdev)}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        answers = {}
        sender = threading.Thread(target=lambda: answers.update(
            late=m.command("held", {"code": "11", "fields": [7], "expires": deadline}, key="late-1")))
        sender.start()
        wait_until(lambda: m.get("/api/v1/devices").json()["devices"][0]["state"] == "busy", what="waiting for the lock")
        while time.time() < deadline + 0.5:
            time.sleep(0.1)
    sender.join(30)
    for reply in (answers["late"], m.command("held", {"code": "11", "fields": [7], "expires": deadline}, key="late-1")):
        assert reply.status_code == 410 and reply.json()["error"] == "expired, not sent", reply.text
    assert m.get("/api/v1/commands/late-1").json()["result"]["error"] == "expired, not sent"
    assert m.command("held", {"code": "11", "fields": [8]}).json()["ok"] is True
    assert len([r for r in held.requests() if r[1] == 0x11]) == 1


def test_sigterm_ends_a_search(sims, service):
    # A search of a register that does not answer tries every speed for half a minute: a stop ends
    # it at once, and what it did not finish says nothing about the register.
    silent = sims("silent", "--speed", "6", "--fault", "silent")
    m = service([("silent", silent.path, 6)])
    answers = {}
    searcher = threading.Thread(target=lambda: answers.update(s=m.post("/api/v1/devices/silent/search")))
    searcher.start()
    wait_until(lambda: m.get("/api/v1/devices").json()["devices"][0]["state"] == "busy", what="searching")
    m.proc.send_signal(signal.SIGTERM)
    assert m.proc.wait(20) == 0
    searcher.join(30)
    assert answers["s"].status_code == 503 and "stopping" in answers["s"].json()["detail"], answers["s"].text
    assert "stopped" in m.log_text() and "no register answered" not in m.log_text()


def test_sighup_reads_the_configuration_again(sims, service):
    a = sims("a", "--speed", "6")
    b = sims("b", "--speed", "6")
    m = service([("a", a.path, 6)])
    original = m.config.read_text()
    m.config.write_text(original + f'[[device]]\nname = "b"\npath = "{b.path}"\nspeed = 6\n')
    m.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len(m.get("/api/v1/devices").json()["devices"]) < 2:
        time.sleep(0.05)
    assert [d["name"] for d in m.get("/api/v1/devices").json()["devices"]] == ["a", "b"]
    assert m.command("b", {"code": "11", "fields": [1]}).json()["ok"]
    # A broken file on SIGHUP keeps what runs.
    m.config.write_text(original + "[[device]]\nname = 1\n")
    m.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and "keeps its old state" not in m.log_text():
        time.sleep(0.05)
    assert "keeps its old state" in m.log_text()
    assert len(m.get("/api/v1/devices").json()["devices"]) == 2
    assert m.command("a", {"code": "11", "fields": [1]}).json()["ok"]


def test_a_device_that_sighup_takes_out_answers_what_waits_for_it(sims, service):
    # The service goes on: what waited for the device is answered as for a device it does not
    # have, not "stopping"; the command on the line finishes.
    a = sims("a", "--speed", "6")
    b = sims("b", "--speed", "6", "--fault", "delay-answer:1000")
    m = service([("a", a.path, 6), ("b", b.path, 6)])
    answers = {}
    senders = [threading.Thread(target=lambda k=k: answers.update({k: m.command("b", {"code": "11", "fields": [1]}, key=k)}))
               for k in ("on-line", "waiting")]
    senders[0].start()
    wait_until(lambda: m.get("/api/v1/commands/on-line").json().get("state") == "sending", what="sending")
    senders[1].start()
    wait_until(lambda: m.get("/api/v1/commands/waiting").status_code == 200, what="queued")
    m.config.write_text(m.config.read_text().split("[[device]]\nname = \"b\"")[0])
    m.proc.send_signal(signal.SIGHUP)
    for sender in senders:
        sender.join(30)
    assert answers["on-line"].json()["ok"] is True, answers["on-line"].text
    waiting = answers["waiting"]
    assert waiting.status_code == 404 and waiting.json()["error"] == "unknown device", waiting.text
    assert "not sent" in waiting.json()["detail"], waiting.text
    assert m.get("/api/v1/health").status_code == 200
    assert m.command("a", {"code": "11", "fields": [1]}).json()["ok"]


def test_sending_at_start_becomes_unknown_and_retention_spares_it(sims, service):
    a = sims("a", "--speed", "6", trace=True)
    m = service([("a", a.path, 6)], journal={"retention_rows": 3})
    for i in range(5):
        assert m.command("a", {"code": "11", "fields": [i]}, key=f"r-{i}").json()["ok"]
    m.stop()
    # As a power cut leaves it: written "sending", never completed.
    db = sqlite3.connect(m.state / "journal.sqlite3")
    db.execute("INSERT INTO commands (key, device, code, line, state, created_ms) "
               "VALUES ('cut', 'a', 17, '99', 'sending', 0)")
    db.commit()
    db.close()
    m.start()
    assert "never sent again" in m.log_text()
    entry = m.get("/api/v1/commands/cut").json()
    assert entry["state"] == "unknown" and entry["status"] == "unknown: may have been executed"
    repeat = m.command("a", {"code": "11", "line": "99"}, key="cut")
    assert repeat.status_code == 409 and repeat.json()["error"] == "unknown: may have been executed"
    assert 99 not in [int.from_bytes(bytes(r[2:6]), "little") for r in a.requests() if r[1] == 0x11]
    # Retention at start (off the event loop, so looked for in the log) kept the newest three
    # completed entries and the unknown one.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and "old entries pruned" not in m.log_text():
        time.sleep(0.05)
    keys = [e["key"] for e in m.get("/api/v1/journal").json()["entries"]]
    assert keys == ["r-2", "r-3", "r-4", "cut"]
    # A pruned key is gone from the journal; the newest are replays.
    assert m.command("a", {"code": "11", "fields": [4]}, key="r-4").json()["replay"] is True
