"""The reason of each register or line fault in the command's result, and the device states they
leave: one register per fault, all asked at once."""

import concurrent.futures
import fcntl
import os

from conftest import LONG


def test_fault_reasons(tmp, sims, service):
    faults = [
        # (device, sim faults, words of the reason, exchange result)
        ("silent", ["--fault", "silent"], "no reply to ENQ", 1),
        ("refused", ["--fault", "nak-request:1000"], "request refused", 1),
        ("badcheck", ["--fault", "bad-check:1000"], "answer check byte wrong", 1),
        ("hangup", ["--fault", "hang-up"], "device lost", 1),
        ("stale", ["--fault", "ack-forever"], "stale-answer limit", 1),
    ]
    started = [(name, sims(name, "--speed", "6", *args), words, res) for name, args, words, res in faults]
    plain = tmp / "plain-file"
    plain.write_text("not a terminal\n")
    busy = sims("busy", "--speed", "6")
    devices = [(name, sim.path, 6) for name, sim, _, _ in started]
    devices += [("missing", str(tmp / "no-such-tty"), 6), ("file", str(plain), 6), ("busy", busy.path, 6),
                ("refusing", sims("refusing", "--speed", "6", "--fault", "error:0x11:0x05").path, 6)]
    # A held lock is waited for a minute before "port busy": with MIRTO_LONG_TESTS=1 only.
    asked = [d for d in devices if LONG or d[0] != "busy"]
    m = service(devices)
    # Another driver holds the busy register's lock for the whole test.
    rdev = os.stat(busy.path).st_rdev
    lock = open(tmp / "locks" / f"mirto-tty-{os.major(rdev)}-{os.minor(rdev)}.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    expected = [(n, w, r) for n, _, w, r in started] + [
        ("missing", "port not present", 3), ("file", "not a terminal", 3)] + ([("busy", "port busy", 3)] if LONG else [])
    with concurrent.futures.ThreadPoolExecutor(len(asked)) as pool:
        answers = {name: pool.submit(m.command, name, {"code": "11", "fields": [30]}, timeout=120)
                   for name, _, _ in expected + [("refusing", "", 0)]}
        answers = {name: f.result() for name, f in answers.items()}
    lock.close()
    failures = []
    for name, words, result in expected:
        body = answers[name].json()
        if answers[name].status_code != 200 or body.get("result") != result or words not in body.get("reason", ""):
            failures.append(f"{name}: {answers[name].status_code} {body}")
    assert not failures, "\n".join(failures)
    retries = [line for line in m.get("/metrics").text.splitlines()
               if line.startswith('mirtod_retries_total{device="refused"}')]
    assert retries and int(retries[0].split()[1]) > 0, retries
    refusing = answers["refusing"].json()
    assert refusing["error_code"] == 5 and refusing["ok"] is False and refusing["result"] == 0, refusing
    assert refusing["reason"] == "the register answered with error code 0x05"
    states = {d["name"]: d["state"] for d in m.get("/api/v1/devices").json()["devices"]}
    assert states["missing"] == "not found" and states["hangup"] == "lost", states


def test_a_command_that_may_have_been_executed_is_journaled_unknown(tmp, sims, service):
    # The register acknowledges the request and then every answer block is damaged: it may have
    # carried the command out. The journal keeps it "unknown", and a repeat of its key is refused
    # as after a crash; the result says so too.
    sim = sims("damaged", "--speed", "6", "--fault", "bad-check:1000")
    m = service([("damaged", sim.path, 6)])
    first = m.command("damaged", {"code": "11", "fields": [30]}, key="sale-1", timeout=60)
    body = first.json()
    assert first.status_code == 200 and body["result"] == 1, body
    assert body["outcome"] == "may have been executed", body
    assert body["reason"].endswith(": may have been executed"), body
    again = m.command("damaged", {"code": "11", "fields": [30]}, key="sale-1", timeout=60)
    assert again.status_code == 409, again.text
    assert again.json()["error"] == "unknown: may have been executed", again.text
    assert "answer check byte wrong" in again.json()["detail"], again.text
    entry = m.get(f"/api/v1/journal/{body['id']}").json()
    assert entry["state"] == "unknown" and entry["status"] == "unknown: may have been executed", entry
