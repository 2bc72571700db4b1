"""What a shop's IT person runs the service by: the device state changes and one access line per
request in the log, readiness beside liveness, the journal filtered and paged back, and the
operator's password (a request line's first field) in no answer, log line, journal row, trace or
MQTT result."""

import json
import re
import sqlite3
from pathlib import Path

import requests

from conftest import raw_request, wait_until
from openapi_check import Checker
from mqtt_support import BackOffice, Broker, mqtt_section


def ready(m):
    r = requests.get(m.url + "/api/v1/ready", timeout=10)
    return r.status_code, r.json()


def test_a_register_unplugged_and_back(tmp, sims, service):
    link = tmp / "till-port"
    sim = sims("till", "--speed", "1", "--link", str(link))
    m = service([("till", str(link), None)])
    status, body = wait_until(lambda: (lambda s: s if s[0] == 200 else None)(ready(m)), what="ready at start")
    assert body["status"] == "ready" and body["devices"] == [{"name": "till", "state": "idle", "up": True}], body
    assert [c["name"] for c in body["checks"]] == ["devices", "journal"], body
    assert all(c["ok"] for c in body["checks"]), body
    health = requests.get(m.url + "/api/v1/health", timeout=10)
    assert health.status_code == 200
    wait_until(lambda: 'device "till": found at speed code 1 on ' + str(link) in m.log_text(), what="found logged")

    # Unplugged: the sim ends and takes its link with it; no command is needed to notice.
    sim.stop()
    status, body = wait_until(lambda: (lambda s: s if s[0] == 503 else None)(ready(m)), what="not ready once lost")
    assert body["status"] == "not ready" and body["devices"] == [{"name": "till", "state": "lost", "up": False}]
    assert "lost: till" in body["checks"][0]["detail"], body
    assert requests.get(m.url + "/api/v1/health", timeout=10).status_code == 200, "liveness stays"

    # Plugged in again on the same link.
    sims("till-again", "--speed", "1", "--link", str(link))
    status, body = wait_until(lambda: (lambda s: s if s[0] == 200 else None)(ready(m)), what="ready once back")
    assert body["devices"][0]["state"] == "idle"
    wait_until(lambda: 'device "till": back at speed code 1 on ' + str(link) in m.log_text(), what="back logged")
    log = m.log_text()
    changes = [line for line in log.splitlines() if line.startswith('mirtod: ') and 'device "till":' in line]
    assert len(changes) == 3, changes  # found, lost, back: each once
    assert "lost on " + str(link) in changes[1], changes
    assert m.command("till", {"code": "11", "fields": [30]}, key="after-back").json()["ok"] is True


def test_access_lines(sims, service):
    sim = sims("till", "--speed", "6")
    m = service([("till", sim.path, 6)])
    assert ready(m)[0] == 200
    assert m.get("/api/v1/devices").status_code == 200
    assert m.get("/api/v1/journal?since=0&limit=5").status_code == 200
    assert requests.get(m.url + "/api/v1/devices", headers={"Authorization": "Bearer wrong"}, timeout=10).status_code == 401
    # A path with bytes that would drive a terminal (as far as the HTTP parser lets them through).
    status, _ = raw_request(b"GET /api/v1/nothing/\x1b[31mred\x7f\xc3 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                            b"Connection: close\r\n\r\n" % m.port, port=m.port)
    assert m.get("/api/v1/nothing").status_code == 404
    # Refused by the server before the router: a head over 16 KiB.
    big, _ = raw_request(b"GET /api/v1/devices HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Fill: %s\r\n\r\n"
                         % (m.port, b"x" * 17000), port=m.port)
    assert big == 431
    log = wait_until(lambda: (lambda t: t if "GET /api/v1/nothing" in t else None)(m.log_text()), what="access lines")
    access = [line for line in log.splitlines() if re.match(r"mirtod: ([A-Z]+ /\S*|- -) \d{3} \d+\.\d ms$", line)]
    shown = [" ".join(line.split()[1:4]) for line in access]
    for expected in ("GET /api/v1/ready 200", "GET /api/v1/devices 200", "GET /api/v1/journal 200",
                     "GET /api/v1/devices 401"):
        assert expected in shown, (expected, shown)
    assert "GET /api/v1/nothing 404" in shown and "- - 431" in shown, shown
    if status == 404:
        assert "GET /api/v1/nothing/?[31mred?? 404" in shown, shown
    assert m.token not in log and "wrong" not in log
    assert "\x1b" not in log, "a client's bytes must not drive the terminal that shows the log"


def test_journal_filters_and_pages_back(sims, service):
    a = sims("a", "--speed", "6")
    b = sims("b", "--speed", "6")
    m = service([("a", a.path, 6), ("b", b.path, 6)])
    sent = []
    for i in range(5):
        for device, prefix in (("a", "sale"), ("b", "refund")):
            key = f"{prefix}-{i}"
            r = m.command(device, {"code": "11", "fields": [30]}, key=key)
            assert r.status_code == 200, r.text
            sent.append((r.json()["id"], device, key))
    unkeyed = m.command("a", {"code": "11", "fields": [30]})  # no key
    assert unkeyed.status_code == 200

    def page(**params):
        r = m.get("/api/v1/journal", params=params)
        assert r.status_code == 200, r.text
        return r.json()

    by_device = page(device="b", since=0)
    assert [e["key"] for e in by_device["entries"]] == [f"refund-{i}" for i in range(5)]
    by_key = page(key="ale-", since=0)
    assert [e["key"] for e in by_key["entries"]] == [f"sale-{i}" for i in range(5)]
    assert page(device="a", key="refund")["entries"] == []
    assert page(device="gone")["entries"] == [], "a device no longer configured is no fault"

    # Back from the newest, two at a time, until the oldest: every entry of a once, newest first.
    seen, before, pages = [], 2**53, 0
    while before is not None:
        p = page(device="a", before=before, limit=2)
        assert len(p["entries"]) <= 2
        seen += [e["id"] for e in p["entries"]]
        before = p["next_before"]
        pages += 1
        assert pages < 10
    assert seen == sorted([i for i, d, _ in sent if d == "a"] + [unkeyed.json()["id"]], reverse=True), seen
    older = page(before=sent[4][0], limit=100)
    assert [e["id"] for e in older["entries"]] == [i for i, _, _ in reversed(sent[:4])] and older["next_before"] is None

    for params, words in (({"since": 0, "before": 5}, "not both"), ({"before": 0}, "before"),
                          ({"device": "a b"}, "device"), ({"key": "a\x01"}, "key"), ({"limit": 1001}, "limit")):
        r = m.get("/api/v1/journal", params=params)
        assert r.status_code == 400 and words in r.json()["detail"], (params, r.text)


PASSWORD = 86420                              # 0x00015194
PASSWORD_HEX = "94 51 01 00"                  # its bytes in a request block, least significant first
PASSWORD_DECIMAL = "148, 81, 1, 0"            # as the exchange log lists them


def holds_password(text):
    return (re.search(rf"(?<![0-9]){PASSWORD}(?![0-9])", text) is not None or PASSWORD_HEX in text
            or "94 51 01" in text or PASSWORD_DECIMAL in text)


def journal_texts(state_dir):
    """Every text of every row of every table of the journal's file."""
    db = sqlite3.connect(f"file:{state_dir / 'journal.sqlite3'}?mode=ro", uri=True)
    try:
        texts = []
        tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        for table in tables:
            for row in db.execute(f'SELECT * FROM "{table}"'):
                texts += [str(v) for v in row if v is not None]
        return texts
    finally:
        db.close()


def test_the_password_is_not_shown(tmp, sims, service):
    broker = Broker(tmp)
    sim = sims("till", "--speed", "6", trace=True)
    m = service([("till", sim.path, 6)], extra_toml=mqtt_section(broker, "shop1"))
    office = BackOffice(broker)
    answers = []
    try:
        office.wait_for(lambda o: o.snapshot()[1].get("mirto/shop1/state") == "online", what="site online")
        answers.append(m.command("till", {"code": "11", "fields": [PASSWORD]}, key="pw-fields"))
        answers.append(m.command("till", {"code": "11", "line": f"{PASSWORD}"}, key="pw-line"))
        answers.append(m.command("till", {"code": "01", "fields": [PASSWORD, 3]}, key="pw-two"))
        # Refused for its first field: the refusal does not quote it.
        answers.append(m.command("till", {"code": "11", "fields": [f"{PASSWORD}x"]}, key="pw-refused"))
        assert answers[-1].status_code == 400 and "field 1" in answers[-1].json()["detail"], answers[-1].text
        assert answers[0].json()["ok"] and answers[1].json()["ok"], [a.text for a in answers]

        office.send("shop1", "till", {"code": "11", "fields": [PASSWORD], "key": "pw-mqtt"}).wait_for_publish(10)
        office.send("shop1", "till", {"code": "11", "fields": [f"{PASSWORD}y"], "key": "pw-mqtt-bad"}).wait_for_publish(10)
        office.wait_for(lambda o: {"pw-mqtt", "pw-mqtt-bad"} <= o.by_key().keys(), what="MQTT results")

        # The idempotency rule still sees the whole line: the same password replays, another is refused.
        replay = m.command("till", {"code": "11", "fields": [PASSWORD]}, key="pw-fields")
        assert replay.status_code == 200 and replay.json()["replay"] is True, replay.text
        other = m.command("till", {"code": "11", "fields": [PASSWORD + 1]}, key="pw-fields")
        assert other.status_code == 409, other.text
        answers += [replay, other]

        entries = m.get("/api/v1/journal", params={"since": 0}).json()["entries"]
        lines = {e["key"]: e["line"] for e in entries}
        assert lines["pw-fields"] == "***" and lines["pw-line"] == "***" and lines["pw-two"] == "***,3", lines
        for key in ("pw-fields", "pw-line", "pw-two", "pw-mqtt"):
            command = m.get(f"/api/v1/commands/{key}")
            answers.append(command)
            requests_shown = [t for t in command.json()["trace"] if t["kind"] == "request"]
            assert requests_shown and all("***" in t["bytes"] for t in requests_shown), command.text
        answers.append(m.get(f"/api/v1/journal/{entries[0]['id']}"))
        answers.append(m.get("/api/v1/journal", params={"key": "pw", "before": 2**53}))
        answers.append(m.get("/api/v1/devices"))

        results, _ = office.snapshot()
        texts = [a.text for a in answers] + [json.dumps(p) for _, p in results]
        texts += journal_texts(m.state) + [m.log_text()]
        texts += [p.read_text(errors="replace") for p in m.state.glob("trace-*.log")]
        assert [t for t in texts if holds_password(t)] == []
        # The register itself got the password, each accepted command once.
        assert [r for r in sim.requests() if r[1] == 0x11 and bytes(r[2:6]) == PASSWORD.to_bytes(4, "little")]
    finally:
        office.close()
        broker.stop()


def test_a_journal_from_before_is_hidden_and_still_keyed(tmp, sims, service):
    sim = sims("till", "--speed", "6", trace=True)
    m = service([("till", sim.path, 6)])
    assert m.command("till", {"code": "11", "fields": [30]}, key="new").status_code == 200
    m.stop()
    # A row as a journal kept it before lines were hidden: the whole line, no digest.
    db = sqlite3.connect(m.state / "journal.sqlite3")
    with db:
        db.execute("UPDATE commands SET line = ?, line_digest = NULL WHERE key = 'new'", (f"{PASSWORD}",))
        db.execute("ALTER TABLE commands DROP COLUMN line_digest")
        result = json.dumps({"code": "01", "result": 0, "ok": True, "error_code": 0, "fields": [], "ms": 1.5})
        db.execute("INSERT INTO commands (key, device, code, line, state, result, created_ms, completed_ms) "
                   "VALUES ('old', 'till', 1, ?, 'completed', ?, 1, 2)", (f"{PASSWORD},7", result))
    db.close()
    m.start()
    assert not [t for t in journal_texts(m.state) if holds_password(t)]
    lines = {e["key"]: e["line"] for e in m.get("/api/v1/journal", params={"since": 0}).json()["entries"]}
    assert lines == {"new": "***", "old": "***,7"}, lines
    replay = m.command("till", {"code": "01", "line": f"{PASSWORD},7"}, key="old")
    assert replay.status_code == 200 and replay.json()["replay"] is True, replay.text
    assert m.command("till", {"code": "01", "line": "1,7"}, key="old").status_code == 409
    assert m.command("till", {"code": "11", "fields": [PASSWORD]}, key="new").json()["replay"] is True
    assert len([r for r in sim.requests() if r[1] == 0x11]) == 1


def test_the_openapi_document_is_served_and_holds(sims, service):
    sim = sims("till", "--speed", "6")
    m = service([("till", sim.path, 6)])
    served = requests.get(m.url + "/api/v1/openapi.json", timeout=10)  # no token: it is no secret
    assert served.status_code == 200 and served.headers["Content-Type"] == "application/json"
    document = json.loads((Path(__file__).parents[2] / "apps" / "mirtod" / "openapi.json").read_text())
    assert served.json() == document and document["openapi"].startswith("3.1")

    # The check that every service test's answers go through finds a body that breaks the document,
    # a status it does not list, and passes a good one.
    checker = Checker()
    url = m.url + "/api/v1/devices"
    good = m.get("/api/v1/devices")
    checker.check("GET", url, 200, "application/json", good.content)
    broken = good.json()
    broken["devices"][0]["name"] = 1
    checker.check("GET", url, 200, "application/json", json.dumps(broken).encode())
    checker.check("GET", m.url + "/api/v1/ready", 204, "application/json", b"")
    sent = m.command("till", {"code": "11", "fields": [30]}).json()
    entry = m.get(f"/api/v1/journal/{sent['id']}").json()
    assert entry["line"] == "***"
    entry["line"] = "30"  # a line with its password shown breaks the document
    checker.check("GET", m.url + f"/api/v1/journal/{sent['id']}", 200, "application/json", json.dumps(entry).encode())
    assert len(checker.faults) == 3 and checker.checked == 3, checker.faults
    assert "devices/0/name" in checker.faults[0] and "not in the document" in checker.faults[1]
    assert "line" in checker.faults[2]
