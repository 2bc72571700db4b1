"""A batch of commands in one request (a receipt's commands): run in order on its device with no
other command between them, each journaled and answered as if sent alone, a failure in the middle
with and without stop_on_failure, a batch sent again, a crash in the middle, the limits, and the
same over MQTT."""

import json
import signal
import sqlite3
import threading
import time

import pytest
import requests

from mqtt_support import BackOffice, Broker, mqtt_section

# 0xFC (the device type) is refused by the register with error code 0x16 on these sims.
REFUSING = ("--fault", "error:0xFC:0x16")


def eleven(number, key):
    return {"code": "11", "fields": [number], "key": key}


def sent(sim):
    """(code, first field or None) of every request the register accepted, in order."""
    return [(r[1], int.from_bytes(bytes(r[2:6]), "little") if r[1] == 0x11 else None) for r in sim.requests()]


def journal(m):
    db = sqlite3.connect(m.state / "journal.sqlite3")
    rows = {key: (state, json.loads(result) if result else None)
            for key, state, result in db.execute("SELECT key, state, result FROM commands")}
    db.close()
    return rows


def batch(m, commands, stop_on_failure=None, **kw):
    body = commands if stop_on_failure is None else {"commands": commands, "stop_on_failure": stop_on_failure}
    return m.post("/api/v1/devices/a/commands", json=body, **kw)


def test_a_batch_runs_in_order_each_journaled_and_a_resend_gets_the_stored_results(sims, service):
    sim = sims("a", "--speed", "6", trace=True)
    m = service([("a", sim.path, 6)])
    commands = [eleven(1, "r-1"), eleven(2, "r-2"), eleven(3, "r-3")]
    r = batch(m, commands)
    assert r.status_code == 200, r.text
    results = r.json()["results"]
    assert [(x["status"], x["ok"], x["key"], x["replay"]) for x in results] == [
        (200, True, "r-1", False), (200, True, "r-2", False), (200, True, "r-3", False)], results
    assert sent(sim) == [(0x11, 1), (0x11, 2), (0x11, 3)]
    rows = journal(m)
    assert {k: s for k, (s, _) in rows.items()} == {"r-1": "completed", "r-2": "completed", "r-3": "completed"}
    assert [rows[x["key"]][1]["code"] for x in results] == ["11", "11", "11"]
    ids = [x["id"] for x in results]
    assert ids == sorted(ids) and len(set(ids)) == 3, "journaled one after another, in the batch's order"
    # Each command is one as if sent alone: its key looks it up, and a single resend replays it.
    assert m.get("/api/v1/commands/r-2").json()["state"] == "completed"
    alone = m.command("a", eleven(2, "r-2"))
    assert alone.status_code == 200 and alone.json()["replay"] is True and alone.json()["id"] == ids[1], alone.text

    again = batch(m, commands)
    assert again.status_code == 200, again.text
    replays = again.json()["results"]
    assert [(x["status"], x["replay"], x["id"]) for x in replays] == [(200, True, i) for i in ids], replays
    assert sent(sim) == [(0x11, 1), (0x11, 2), (0x11, 3)], "a resent batch sends nothing twice"


@pytest.mark.parametrize("stop", [False, True])
def test_a_failure_in_the_middle(sims, service, stop):
    sim = sims("a", "--speed", "6", *REFUSING, trace=True)
    m = service([("a", sim.path, 6)])
    commands = [eleven(1, "f-1"), {"code": "FC", "key": "f-2"}, eleven(3, "f-3")]
    r = batch(m, commands, stop_on_failure=stop)
    assert r.status_code == 200, r.text
    first, middle, last = r.json()["results"]
    assert (first["status"], first["ok"]) == (200, True), first
    assert (middle["status"], middle["ok"], middle["error_code"]) == (200, False, 0x16), middle
    if stop:
        assert (last["status"], last["error"]) == (424, "skipped"), last
        assert "command 3" in last["detail"], last
        assert sent(sim) == [(0x11, 1), (0xFC, None)]
        assert set(journal(m)) == {"f-1", "f-2"}, "a skipped command is not journaled: its key stays free"
        # Sent again once the cause is dealt with, the batch runs only what never ran.
        again = batch(m, [commands[0], commands[2]], stop_on_failure=True).json()["results"]
        assert [(x["status"], x["replay"]) for x in again] == [(200, True), (200, False)], again
        assert sent(sim) == [(0x11, 1), (0xFC, None), (0x11, 3)]
    else:
        assert (last["status"], last["ok"]) == (200, True), last
        assert sent(sim) == [(0x11, 1), (0xFC, None), (0x11, 3)]
        assert set(journal(m)) == {"f-1", "f-2", "f-3"}


def test_a_batch_that_stops_at_a_failure_waits_for_its_key_in_flight(sims, service):
    """The batch's first command is a copy of one on the line, which fails: the batch stops there,
    as it would after its own failure."""
    sim = sims("a", "--speed", "6", *REFUSING, "--fault", "delay-answer:300", trace=True)
    m = service([("a", sim.path, 6)])
    alone = []
    sender = threading.Thread(target=lambda: alone.append(m.command("a", {"code": "FC", "key": "w-1"})))
    sender.start()
    deadline = time.monotonic() + 30
    while not sim.requests() and time.monotonic() < deadline:
        time.sleep(0.005)
    r = batch(m, [{"code": "FC", "key": "w-1"}, eleven(2, "w-2")], stop_on_failure=True)
    sender.join(30)
    assert alone and (alone[0].json()["ok"], alone[0].json()["error_code"]) == (False, 0x16), alone
    first, second = r.json()["results"]
    assert (first["ok"], first["replay"]) == (False, True), first
    assert (second["status"], second.get("error")) == (424, "skipped"), second
    assert sent(sim) == [(0xFC, None)]


def test_each_command_of_a_batch_is_checked_as_if_sent_alone(sims, service):
    """A key in use, a key that belongs to another command, a command without a key or one the
    service cannot read are answered in their place; the others run."""
    sim = sims("a", "--speed", "6", trace=True)
    m = service([("a", sim.path, 6)])
    assert m.command("a", eleven(7, "taken")).status_code == 200
    r = batch(m, [
        eleven(1, "e-1"),
        eleven(8, "taken"),                      # the key of another command
        {"code": "11", "fields": [2]},           # no key
        {"code": "11", "fields": [1.5], "key": "e-4"},   # not readable: field 1
        {"code": "11", "fields": [30, 1], "key": "e-5"},  # too many fields
        eleven(7, "taken"),                      # the key's own command: its stored result
        eleven(6, "e-7"),
    ])
    assert r.status_code == 200, r.text
    results = r.json()["results"]
    assert [x["status"] for x in results] == [200, 409, 400, 400, 400, 200, 200], results
    assert results[1]["error"] == "key in use", results[1]
    assert "key" in results[2]["detail"], results[2]
    assert (results[3]["result"], results[3]["field"]) == (2, 1), results[3]
    assert results[5]["replay"] is True, results[5]
    assert sent(sim) == [(0x11, 7), (0x11, 1), (0x11, 6)]


def test_what_is_refused_as_a_whole(sims, service):
    sim = sims("a", "--speed", "6", trace=True)
    m = service([("a", sim.path, 6)])
    url = "/api/v1/devices/a/commands"
    cases = [
        # (what, request kwargs, status, words in the error or detail)
        ("empty", dict(json=[]), 400, "at least one"),
        ("not objects", dict(json=[eleven(1, "w-1"), 2]), 400, "command 2 of the batch must be a JSON object"),
        ("more than 100", dict(json=[eleven(i, f"w-{i}") for i in range(101)]), 413, "at most 100"),
        ("an unknown option", dict(json={"commands": [eleven(1, "w-1")], "stop": True}), 400, "unknown key"),
        ("an option not a boolean", dict(json={"commands": [eleven(1, "w-1")], "stop_on_failure": 1}), 400,
         "true or false"),
        ("commands not an array", dict(json={"commands": {}}), 400, "array"),
        ("a key in the header", dict(json=[eleven(1, "w-1")], headers={"Idempotency-Key": "h"}), 400,
         "Idempotency-Key"),
        ("a key given twice", dict(data=b'[{"code":"11","fields":[1],"key":"a","key":"b"}]',
                                   headers={"Content-Type": "application/json"}), 400, "given twice"),
    ]
    failures = []
    for what, kw, status, words in cases:
        r = m.post(url, **kw)
        body = r.json()
        if r.status_code != status or words.lower() not in (body.get("error", "") + body.get("detail", "")).lower():
            failures.append(f"{what}: {r.status_code} {r.text}")
    assert not failures, "\n".join(failures)
    r = m.post("/api/v1/devices/nosuch/commands", json=[eleven(1, "w-1")])
    assert r.status_code == 404 and r.json()["error"] == "unknown device", r.text
    assert sim.requests() == [], "a refused batch sends nothing"


def test_no_other_command_runs_between_the_commands_of_a_batch(sims, service):
    """Single commands sent while a batch runs wait for its end: a receipt's lines stay together."""
    sim = sims("a", "--speed", "6", "--fault", "delay-answer:30", trace=True)
    m = service([("a", sim.path, 6)])
    answers = {}

    def single(number):
        answers[number] = m.command("a", eleven(number, f"s-{number}"))

    r = None

    def send_batch():
        nonlocal r
        r = batch(m, [eleven(n, f"b-{n}") for n in range(1, 9)])

    runner = threading.Thread(target=send_batch)
    runner.start()
    # The batch is on the line once its first command is.
    deadline = time.monotonic() + 30
    while not sim.requests() and time.monotonic() < deadline:
        time.sleep(0.005)
    threads = [threading.Thread(target=single, args=(number,)) for number in (101, 102, 103)]
    for thread in threads:
        thread.start()
    runner.join(60)
    for thread in threads:
        thread.join(60)
    assert r is not None and r.status_code == 200, r and r.text
    assert all(a.status_code == 200 for a in answers.values()), answers
    order = [field for code, field in sent(sim)]
    assert order[:8] == list(range(1, 9)), order
    assert sorted(order[8:]) == [101, 102, 103], order


def test_a_crash_in_the_middle_of_a_batch(sims, service):
    """The service dies while its second command completes: the first is completed, the second
    "unknown" (it may have been executed), the third never journaled. Sent again, the first is
    replayed, the second refused (never sent again), the third runs; with stop_on_failure the
    third waits until the second is dealt with."""
    sim = sims("a", "--speed", "6", trace=True)
    m = service([("a", sim.path, 6)], env={"MIRTOD_TEST_CUT_BEFORE_COMPLETION": "2"})
    commands = [eleven(1, "x-1"), eleven(2, "x-2"), eleven(3, "x-3")]
    with pytest.raises(requests.ConnectionError):
        batch(m, commands)
    m.proc.wait(30)
    assert m.proc.returncode == -signal.SIGKILL, m.log_text()[-2000:]
    m.kill()
    m.env = {}
    m.start()
    assert {k: s for k, (s, _) in journal(m).items()} == {"x-1": "completed", "x-2": "unknown"}

    stopped = batch(m, commands, stop_on_failure=True).json()["results"]
    assert [x["status"] for x in stopped] == [200, 409, 424], stopped
    assert stopped[0]["replay"] is True and stopped[1]["error"] == "unknown: may have been executed", stopped
    assert sent(sim) == [(0x11, 1), (0x11, 2)]

    again = batch(m, commands).json()["results"]
    assert [x["status"] for x in again] == [200, 409, 200], again
    assert again[2]["replay"] is False, again
    assert sent(sim) == [(0x11, 1), (0x11, 2), (0x11, 3)], "each command reached the register once"
    m.stop()


def test_a_batch_over_mqtt(tmp, sims, service):
    """The same batch as a message: one result per command on .../result, in order, each as a
    single command's; a copy of the message delivered again replays them."""
    broker = Broker(tmp)
    sim = sims("a", "--speed", "6", *REFUSING, trace=True)
    m = service([("a", sim.path, 6)], extra_toml=mqtt_section(broker, "shop"))
    office = BackOffice(broker)
    try:
        office.wait_for(lambda o: o.snapshot()[1].get("mirto/shop/state") == "online", what="site online")
        commands = [eleven(1, "m-1"), {"code": "FC", "key": "m-2"}, eleven(3, "m-3"), {"code": "11", "fields": [4]}]
        office.send("shop", "a", json.dumps({"commands": commands, "stop_on_failure": True})).wait_for_publish(10)
        results = office.wait_for(lambda o: len(o.snapshot()[0]) >= 4 and o.snapshot()[0], what="four results")
        assert [t for t, _ in results] == ["mirto/shop/a/result"] * 4
        payloads = [p for _, p in results]
        assert [p["key"] for p in payloads] == ["m-1", "m-2", "m-3", None], payloads
        assert payloads[0]["ok"] is True and "status" not in payloads[0], payloads[0]
        assert (payloads[1]["ok"], payloads[1]["error_code"]) == (False, 0x16), payloads[1]
        assert (payloads[2]["status"], payloads[2]["error"]) == (424, "skipped"), payloads[2]
        assert payloads[3]["status"] == 400 and "key" in payloads[3]["detail"], payloads[3]
        assert sent(sim) == [(0x11, 1), (0xFC, None)]

        office.send("shop", "a", json.dumps([commands[0], commands[2]])).wait_for_publish(10)
        more = office.wait_for(lambda o: len(o.snapshot()[0]) >= 6 and o.snapshot()[0][4:], what="two more")
        assert [(p["key"], p.get("replay")) for _, p in more] == [("m-1", True), ("m-3", False)], more
        assert sent(sim) == [(0x11, 1), (0xFC, None), (0x11, 3)]
    finally:
        office.close()
        m.stop()
        broker.stop()


def test_a_stop_lets_the_command_being_sent_finish_not_the_rest_of_its_batch(sims, service):
    """SIGTERM in the middle of a batch: the command on the line finishes, those after it are
    answered 503 "stopping", not sent and not journaled (the batch sent again runs them)."""
    sim = sims("a", "--speed", "6", "--fault", "delay-answer:50", trace=True)
    m = service([("a", sim.path, 6)])
    commands = [eleven(n, f"t-{n}") for n in range(1, 21)]
    answer = []
    runner = threading.Thread(target=lambda: answer.append(batch(m, commands)))
    runner.start()
    deadline = time.monotonic() + 30
    while not sim.requests() and time.monotonic() < deadline:
        time.sleep(0.005)
    m.kill(signal.SIGTERM)
    runner.join(60)
    assert m.proc.returncode == 0, m.log_text()[-2000:]
    assert answer and answer[0].status_code == 200, answer and answer[0].text
    statuses = [x["status"] for x in answer[0].json()["results"]]
    done = statuses.count(200)
    assert 1 <= done < len(commands) and statuses == [200] * done + [503] * (len(commands) - done), statuses
    assert all(x["error"] == "stopping" for x in answer[0].json()["results"][done:])
    assert [field for _, field in sent(sim)] == list(range(1, done + 1))
    m.start()
    assert set(journal(m)) == {f"t-{n}" for n in range(1, done + 1)}
    again = batch(m, commands).json()["results"]
    assert [x["replay"] for x in again] == [True] * done + [False] * (len(commands) - done), again
    assert [field for _, field in sent(sim)] == list(range(1, 21))
