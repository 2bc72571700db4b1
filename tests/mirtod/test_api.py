"""The HTTP API against two virtual registers: every endpoint and every error status (the reasons
of register faults are in test_faults.py)."""

import concurrent.futures
import time
import urllib.parse

import requests

from conftest import wait_until


def test_every_endpoint(sims, service):
    a = sims("a", "--speed", "2", trace=True)
    b = sims("b", "--speed", "1")
    m = service([("a", a.path, 2), ("b", b.path, None)])

    health = requests.get(m.url + "/api/v1/health", timeout=10)
    assert health.status_code == 200 and health.json()["status"] == "ok"

    # b has no speed code in the configuration: the search at start finds 1 (after 0 stays silent).
    def b_found():
        devices = m.get("/api/v1/devices").json()["devices"]
        return devices if devices[1]["speed_code"] == 1 and devices[1]["state"] == "idle" else None
    devices = wait_until(b_found)
    assert [d["name"] for d in devices] == ["a", "b"]
    assert devices[0] == {"name": "a", "path": a.path, "speed_code": 2, "state": "idle", "queue_length": 0,
                          "last_exchange": None}

    first = m.command("a", {"code": "11", "fields": [30]}, key="k-1")
    assert first.status_code == 200, first.text
    result = first.json()
    assert result["code"] == "11" and result["result"] == 0 and result["ok"] is True
    assert result["error_code"] == 0 and result["key"] == "k-1" and result["replay"] is False
    assert isinstance(result["id"], int) and isinstance(result["ms"], (int, float))
    assert result["fields"][0] == 30 and "reason" not in result

    second = m.post("/api/v1/devices/b/commands", json={"code": "11", "line": "30", "key": "k-2"})
    assert second.status_code == 200 and second.json()["key"] == "k-2" and second.json()["ok"]

    replay = m.command("a", {"code": "11", "fields": [30]}, key="k-1")
    assert replay.status_code == 200
    assert replay.json()["replay"] is True
    assert {k: v for k, v in replay.json().items() if k != "replay"} == {k: v for k, v in result.items() if k != "replay"}
    assert len([r for r in a.requests() if r[1] == 0x11]) == 1, "the replay must not reach the register"

    entry = m.get("/api/v1/commands/k-1").json()
    assert entry["state"] == "completed" and entry["device"] == "a" and entry["code"] == "11"
    assert entry["id"] == result["id"]
    assert entry["result"] == {k: v for k, v in result.items() if k not in ("key", "id", "replay")}
    kinds = [t["kind"] for t in entry["trace"]]
    assert "ENQ" in kinds and "request" in kinds and "answer" in kinds

    by_id = m.get(f"/api/v1/journal/{result['id']}").json()
    assert by_id["key"] == "k-1" and by_id["trace"] == entry["trace"]
    assert m.get("/api/v1/journal/999999").status_code == 404

    page = m.get("/api/v1/journal", params={"since": 0, "limit": 1}).json()
    assert [e["key"] for e in page["entries"]] == ["k-1"] and page["last_id"] == second.json()["id"]
    later = m.get("/api/v1/journal", params={"since": result["id"]}).json()
    assert [e["key"] for e in later["entries"]] == ["k-2"]

    found = m.post("/api/v1/devices/b/search")
    assert found.status_code == 200 and found.json()["found"] is True and found.json()["speed_code"] == 1

    codes = {c["code"]: c for c in m.get("/api/v1/codes").json()["codes"]}
    assert codes["11"] == {"code": "11", "request": [{"width": 4, "text": False, "sized_by_register": False}],
                           "answer_layout": codes["11"]["answer_layout"], "special_layout": True}
    assert codes["1E"]["request"][-1]["sized_by_register"] is True
    assert "FC" in codes and "1E" in codes

    metrics = m.get("/metrics")
    assert metrics.status_code == 200 and metrics.headers["Content-Type"].startswith("text/plain")
    text = metrics.text
    assert 'mirtod_exchanges_total{device="a",result="0"} 1' in text
    assert 'mirtod_device_up{device="b"} 1' in text
    assert 'mirtod_queue_length{device="a"} 0' in text
    assert 'mirtod_exchange_seconds_bucket{device="a",le="+Inf"} 1' in text
    assert "mirtod_retries_total" in text

    devices = m.get("/api/v1/devices").json()["devices"]
    assert devices[0]["last_exchange"]["code"] == "11" and devices[0]["last_exchange"]["ok"] is True


def test_a_key_that_a_url_must_escape_is_looked_up(sims, service):
    """Any key a command takes is found again under its key, escaped as a browser escapes it."""
    a = sims("a", "--speed", "6")
    m = service([("a", a.path, 6)])
    failures = []
    for key in ["shop-1/till-2/42", "a?b", "50%", "#7", "a+b&c=d"]:
        sent = m.command("a", {"code": "11", "fields": [1]}, key=key)
        escaped = urllib.parse.quote(key, safe="")
        looked_up = m.get("/api/v1/commands/" + escaped)
        found = m.get("/api/v1/journal?key=" + escaped)
        keys = [e["key"] for e in found.json().get("entries", [])]
        if sent.status_code != 200 or looked_up.status_code != 200 or looked_up.json().get("key") != key or keys != [key]:
            failures.append(f"{key}: sent {sent.status_code}, looked up {looked_up.status_code} {looked_up.text[:80]}, "
                            f"journal {found.status_code} {keys}")
    assert not failures, "\n".join(failures)


def test_error_statuses(sims, service):
    a = sims("a", "--speed", "6", trace=True)
    m = service([("a", a.path, 6)])
    url = m.url + "/api/v1/devices/a/commands"
    auth = {"Authorization": "Bearer " + m.token}

    cases = [
        # (what, request kwargs, status, words in the detail)
        ("not JSON", dict(data=b"{code: 11", headers={"Content-Type": "application/json"}), 400, "not valid JSON"),
        ("JSON under another type", dict(data=b'{"code": "11"}', headers={"Content-Type": "text/plain"}), 415,
         "application/json"),
        ("a body of no type", dict(data=b'{"code": "11"}'), 415, "application/json"),
        ("not an object", dict(json=[1]), 400, "object"),
        ("code as a number", dict(json={"code": 17}), 400, "hexadecimal digits"),
        ("code not hex", dict(json={"code": "G1"}), 400, "hexadecimal digits"),
        ("unknown key", dict(json={"code": "11", "feilds": [1]}), 400, "unknown key"),
        ("both forms", dict(json={"code": "11", "fields": [1], "line": "1"}), 400, "not both"),
        ("a float field", dict(json={"code": "11", "fields": [1.5]}), 400, "field 1"),
        ("unreadable number", dict(json={"code": "11", "fields": ["0x10"]}), 400, "field 1"),
        ("number too wide", dict(json={"code": "01", "fields": [1, 300]}), 400, "field 2"),
        ("too many fields", dict(json={"code": "11", "fields": [1, 2]}), 400, "too many"),
        ("too few fields", dict(json={"code": "01", "fields": [30]}), 400, "too few"),
        ("no password", dict(json={"code": "11", "fields": []}), 400, "too few"),
        ("a member twice, the last empty", dict(data=b'{"code":"11","fields":[30],"fields":[]}',
                                                headers={"Content-Type": "application/json"}), 400, "given twice"),
        ("a text the register keeps as other letters", dict(json={"code": "12", "fields": [30, 1, "╬"]}), 400,
         "would come back from the register"),
        ("unknown code", dict(json={"code": "FF"}), 400, "unknown"),
        ("line break in a field", dict(json={"code": "11", "fields": ["1\n2"]}), 400, "line end"),
        ("bad key", dict(json={"code": "11", "fields": [30]}, headers={"Idempotency-Key": "a b"}), 400, "key"),
        ("keys differ", dict(json={"code": "11", "key": "x"}, headers={"Idempotency-Key": "y"}), 400, "differ"),
    ]
    failures = []
    for what, kw, status, words in cases:
        headers = dict(auth)
        headers.update(kw.pop("headers", {}))
        r = requests.post(url, headers=headers, timeout=30, **kw)
        body = r.json()
        if r.status_code != status or words.lower() not in (body.get("error", "") + body.get("detail", "")).lower():
            failures.append(f"{what}: {r.status_code} {r.text}")
    assert not failures, "\n".join(failures)
    assert a.requests() == [], "a refused request must not reach the register"

    # A refusal of the command's input is the refusal object, as mirtoctl prints it: result 2, the
    # field at fault, nothing sent; "error" and "detail" follow it.
    refusals = [
        ({"code": "01", "fields": [1, 300]}, "01", 2),
        ({"code": "11", "fields": [True]}, "11", 1),
        ({"code": "11", "fields": [1, 2]}, "11", 2),
        ({"code": "11", "fields": 30}, "11", None),
        ({"code": "FF"}, "FF", None),
        ([1], None, None),
    ]
    for body, code, field in refusals:
        r = m.post("/api/v1/devices/a/commands", json=body)
        got = r.json()
        assert r.status_code == 400, (body, r.text)
        assert list(got)[:4] == ["code", "result", "ok"] + (["field"] if field else ["fields"]), (body, got)
        assert (got["code"], got["result"], got["ok"], got.get("field"), got["fields"], got["outcome"], got["ms"]) == (
            code, 2, False, field, [], "not sent", 0), (body, got)
        assert got["error"] == "bad request" and got["reason"] in got["detail"], (body, got)

    others = [
        ("unknown key", "GET", "/api/v1/commands/nope", 404),
        ("unknown endpoint", "GET", "/api/v1/nothing", 404),
        ("wrong method", "GET", "/api/v1/devices/a/commands", 405),
        ("journal limit", "GET", "/api/v1/journal?limit=0", 400),
        ("journal since", "GET", "/api/v1/journal?since=x", 400),
        ("metrics without token", "GET-NOAUTH", "/metrics", 401),
    ]
    for what, method, path, status in others:
        if method == "GET-NOAUTH":
            r = requests.get(m.url + path, timeout=10)
        else:
            r = m.session.request(method, m.url + path, json={"code": "11", "fields": [30]}, timeout=10)
        assert r.status_code == status, f"{what}: {r.status_code} {r.text}"
        assert "error" in r.json()

    # The same key for another command: 409, and the first command stays as it was.
    assert m.command("a", {"code": "11", "fields": [30]}, key="same").status_code == 200
    clash = m.command("a", {"code": "11", "fields": [31]}, key="same")
    assert clash.status_code == 409 and "another command" in clash.json()["detail"]
    assert len(a.requests()) == 1


def test_queue_full_and_queue_timeout(sims, service):
    # Each answer takes 400 ms: the queue fills and the commands behind wait.
    slow = sims("slow", "--speed", "6", "--fault", "delay-answer:400", trace=True)
    m = service([("slow", slow.path, 6)], service={"queue_limit": 2, "queue_timeout_ms": 600})
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        futures = [pool.submit(lambda i=i: requests.post(
            m.url + "/api/v1/devices/slow/commands", json={"code": "11", "fields": [1000 + i]},
            headers={"Authorization": "Bearer " + m.token, "Idempotency-Key": f"q-{i}"}, timeout=60))
            for i in range(8)]
        answers = [f.result() for f in futures]
    statuses = sorted(r.status_code for r in answers)
    assert 503 in statuses and 200 in statuses, statuses
    for r in answers:
        if r.status_code == 503:
            assert int(r.headers["Retry-After"]) >= 1 and r.json()["error"] == "queue full"
    # Those that waited longer than 600 ms were never sent.
    timed_out = [r for r in answers if r.status_code == 504]
    assert timed_out, statuses
    sent = {int.from_bytes(bytes(req[2:6]), "little") for req in slow.requests() if req[1] == 0x11}
    for i, r in enumerate(answers):
        if r.status_code in (503, 504):
            assert 1000 + i not in sent, f"q-{i} answered {r.status_code} but was sent"
            # Not in the journal either: the same key may be sent again later.
            assert m.get(f"/api/v1/commands/q-{i}").status_code == 404
        else:
            assert r.status_code == 200 and 1000 + i in sent


def test_too_many_connections_from_one_client(sims, service):
    slow = sims("slow", "--speed", "6", "--fault", "delay-answer:1500")
    m = service([("slow", slow.path, 6)], service={"max_connections_per_client": 2})
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        busy = [pool.submit(requests.post, m.url + "/api/v1/devices/slow/commands",
                            json={"code": "11", "fields": [30]}, headers={"Authorization": "Bearer " + m.token}, timeout=60)
                for _ in range(2)]
        # Both connections must be past their request heads (else they count as idle and one of
        # them would make room); the commands then keep them busy for 1.5 and 3 s.
        time.sleep(0.5)
        refused = requests.get(m.url + "/api/v1/devices", headers={"Authorization": "Bearer " + m.token}, timeout=10)
        assert refused.status_code == 429 and "Retry-After" in refused.headers
        # A request without the token counts against another bound: it is not pushed out.
        assert requests.get(m.url + "/api/v1/health", timeout=10).status_code == 200
        assert all(f.result().status_code == 200 for f in busy)
    assert requests.get(m.url + "/api/v1/health", timeout=10).status_code == 200
