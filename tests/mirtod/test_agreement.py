"""One vocabulary: the same commands through `mirtoctl --json`, mirtod's HTTP API, its MQTT front (a
real Mosquitto broker) and the Python package give the same objects, keys in the same order, apart
from what each transport adds (mirtoctl's line number; mirtod's key, id, replay, MQTT's status; an
HTTP error's "error" and "detail") and the wall time. So do a trace, the command table and a
search."""

import json
import os
import subprocess

import mirto
import pytest

from conftest import base_env, wait_until
from mqtt_support import BackOffice, Broker, mqtt_section

MIRTOCTL = os.environ.get("MIRTOCTL_BINARY", "")
TRANSPORT = ("line", "key", "id", "replay", "status", "error", "detail")

# (what, device, code, fields): a good command (the device type: an answer that stays the same), one
# the register refuses with its error code (the register "a" answers 0x11 with error code 0x16),
# one refused for its second field before anything is sent, and one on a line where nothing
# answers (the register "b" is silent).
COMMANDS = [
    ("good", "a", "FC", []),
    ("refused by the register", "a", "11", [30]),
    ("refused for a field", "a", "01", [1, 300]),
    ("a failing line", "b", "FC", []),
]


def comparable(obj):
    """The object as (key, value) pairs in its order, without the transport's keys; the wall time
    as whether there is one."""
    return [(k, isinstance(v, (int, float)) if k == "ms" else v) for k, v in obj.items() if k not in TRANSPORT]


def ctl(tmp, *args, stdin=""):
    run = subprocess.run([MIRTOCTL, *args], input=stdin.encode(), capture_output=True, timeout=120,
                         env=base_env(tmp))
    return [json.loads(line) for line in run.stdout.decode().splitlines()]


def python_object(path, code, fields, log=None):
    with mirto.Device(path, speed=6, log=log) as register:
        try:
            return register.execute(code, *fields).as_dict()
        except mirto.InputError as refused:
            return refused.as_dict()


@pytest.fixture
def till(tmp, sims, service, monkeypatch):
    if not MIRTOCTL or not os.path.exists(MIRTOCTL):
        pytest.fail("MIRTOCTL_BINARY must name the built mirtoctl")
    # The package runs in this process: the same ports and device locks as the programs'.
    for name, value in base_env(tmp).items():
        if name.startswith("MIRTO_"):
            monkeypatch.setenv(name, value)
    broker = Broker(tmp)
    a = sims("a", "--speed", "6", "--fault", "error:0x11:0x16")
    b = sims("b", "--speed", "6", "--fault", "silent")
    c = sims("c", "--speed", "0")
    m = service([("a", a.path, 6), ("b", b.path, 6), ("c", c.path, 0)], extra_toml=mqtt_section(broker, "shop"))
    office = BackOffice(broker)
    office.wait_for(lambda o: o.snapshot()[1].get("mirto/shop/state") == "online", what="site online")
    yield {"a": a.path, "b": b.path, "c": c.path}, m, office
    office.close()
    m.stop()
    broker.stop()


def test_every_door_gives_the_same_objects(tmp, till):
    paths, m, office = till
    printed = []
    for number, (what, device, code, fields) in enumerate(COMMANDS):
        command = {"code": code, "fields": fields}
        by_ctl = ctl(tmp, "-d", paths[device], "-s", "6", "--json", "run", stdin=json.dumps(command) + "\n")
        assert len(by_ctl) == 1, (what, by_ctl)
        printed.append(by_ctl[0])
        by_http = m.command(device, command, key=f"http-{number}")
        assert by_http.status_code == (400 if by_ctl[0]["result"] == 2 else 200), (what, by_http.text)
        key = f"mqtt-{number}"
        office.send("shop", device, {**command, "key": key}).wait_for_publish(10)
        by_mqtt = office.wait_for(lambda o: o.by_key().get(key), what=what)[0][1]
        by_python = python_object(paths[device], int(code, 16), fields)

        expected = comparable(by_ctl[0])
        assert expected[0] == ("code", code), (what, by_ctl)
        for door, obj in (("HTTP", by_http.json()), ("MQTT", by_mqtt), ("Python", by_python)):
            assert comparable(obj) == expected, (what, door, obj, by_ctl[0])
        # What each door adds comes after the object, never inside it.
        http_keys = list(by_http.json())
        assert http_keys[:len(expected)] == [k for k, _ in expected], (what, http_keys)

    # The register's answers as the objects say them: ok only with error code 0, everywhere.
    good, by_register, by_field, failing = printed
    assert (good["result"], good["ok"], good["error_code"]) == (0, True, 0)
    assert (by_register["result"], by_register["ok"], by_register["error_code"]) == (0, False, 0x16)
    assert (by_field["result"], by_field["ok"], by_field["field"], by_field["outcome"]) == (2, False, 2, "not sent")
    assert (failing["result"], failing["ok"], failing["outcome"]) == (1, False, "not sent")
    # The device list says ok as the command's own object does.
    m.command("a", {"code": "11", "fields": [30]}, key="last-a")
    last = m.get("/api/v1/devices").json()["devices"][0]["last_exchange"]
    assert (last["code"], last["result"], last["ok"], last["error_code"]) == ("11", 0, False, 0x16), last
    assert last["reason"] == by_register["reason"]


def test_a_trace_the_table_and_a_search_are_the_same_objects(tmp, till):
    paths, m, _ = till
    ctl_log = tmp / "ctl.log"
    python_log = tmp / "python.log"
    ctl(tmp, "-d", paths["a"], "-s", "6", "--log", str(ctl_log), "--json", "FC")
    python_object(paths["a"], 0xFC, [], log=str(python_log))
    assert m.command("a", {"code": "FC"}, key="traced").status_code == 200
    by_http = m.get("/api/v1/commands/traced").json()["trace"]
    by_ctl = ctl(tmp, "--json", "log", str(ctl_log))
    by_python = [entry.as_dict() for entry in mirto.decode_log(python_log)]
    blocks = [e for e in by_ctl if e["kind"] != "event"]
    assert [e["kind"] for e in blocks][:2] == ["ENQ", "NAK"] and "request" in [e["kind"] for e in blocks], by_ctl
    # The log's own lines name the log's file and time; the bytes and what they are must agree.
    def exchanged(trace):
        return [list(e.items()) for e in trace if e["kind"] != "event"]
    assert exchanged(by_http) == exchanged(by_ctl) == exchanged(by_python)
    assert [list(e) for e in by_http if e["kind"] == "event"] == [["record", "kind", "text"]] * len(
        [e for e in by_ctl if e["kind"] == "event"])

    table = [list(c.items()) for c in m.get("/api/v1/codes").json()["codes"]]
    assert table == [list(c.items()) for c in ctl(tmp, "--json", "codes")]
    assert table == [list(c.as_dict().items()) for c in mirto.codes()]

    found_ctl = ctl(tmp, "-d", paths["c"], "--json", "search")
    found_python = [f.as_dict() for f in mirto.search([paths["c"]])]
    assert found_ctl == [{"path": paths["c"], "speed_code": 0}] and [list(f.items()) for f in found_python] == [
        list(f.items()) for f in found_ctl]
    searched = m.post("/api/v1/devices/c/search").json()
    assert searched["found"] is True and (searched["path"], searched["speed_code"]) == (paths["c"], 0)
