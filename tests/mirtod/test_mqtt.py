"""mirtod on a real Mosquitto broker started by the test: keyed commands from a back-office client,
results at least once, each command on its register at most once, retained states and the last
will, bad messages answered with an error, a broker and a service killed mid-run."""

import json
import os
import signal
import time

from conftest import LONG
from mqtt_support import BackOffice, Broker, mqtt_section


def fields_sent(sim):
    """The field of every 0x11 request the register accepted, in order."""
    return [int.from_bytes(bytes(r[2:6]), "little") for r in sim.requests() if r[1] == 0x11]


def test_bad_messages(tmp, sims, service):
    broker = Broker(tmp)
    sim = sims("till", "--speed", "6", trace=True)
    m = service([("till", sim.path, 6)], extra_toml=mqtt_section(broker, "shop1"))
    office = BackOffice(broker)
    try:
        office.wait_for(lambda o: o.snapshot()[1].get("mirto/shop1/state") == "online", what="site online")
        cases = [
            # (what, device, payload, retain, key in the result, status, words of the error or detail)
            ("not JSON", "till", b"{code: 11", False, None, 400, "not JSON"),
            ("not an object", "till", b"[1, 2]", False, None, 400, "object"),
            ("no key", "till", {"code": "11", "fields": [1]}, False, None, 400, "key"),
            ("key not a string", "till", {"code": "11", "key": 7}, False, None, 400, "key"),
            ("unknown code", "till", {"code": "FF", "key": "bad-code"}, False, "bad-code", 400, "unknown command code"),
            ("too many fields", "till", {"code": "11", "fields": [1, 2], "key": "bad-fields"}, False, "bad-fields",
             400, "too many"),
            ("1 MB payload", "till", b'{"code": "11", "key": "big", "line": "' + b"1" * 1_000_000 + b'"}', False,
             None, 413, "64 KiB"),
            ("unknown device", "nosuch", {"code": "11", "key": "where"}, False, "where", 404, "unknown device"),
            ("device name not allowed", "a.b", {"code": "11", "key": "dotted"}, False, "dotted", 404,
             "unknown device"),
        ]
        for what, device, payload, retain, key, status, words in cases:
            before = len(office.snapshot()[0])
            office.send("shop1", device, payload, retain=retain).wait_for_publish(10)
            results = office.wait_for(lambda o: o.snapshot()[0][before:], what=what)
            topic, result = results[0]
            assert topic == f"mirto/shop1/{device}/result", (what, topic)
            assert result.get("status") == status and result.get("key") == key, (what, result)
            assert words.lower() in (result["error"] + " " + result["detail"]).lower(), (what, result)
        assert fields_sent(sim) == [], "a refused message must not reach the register"

        # A retained command runs when it is published, as any other; the broker delivers it again
        # at every new subscription, flagged as retained: that copy is refused, not run again.
        office.send("shop1", "till", {"code": "11", "fields": [7], "key": "kept"}, retain=True).wait_for_publish(10)
        office.wait_for(lambda o: o.by_key().get("kept"), what="retained command's result")
        m.stop()
        m.start()
        again = office.wait_for(lambda o: o.by_key()["kept"][1:], what="retained copy refused")[0][1]
        assert again["status"] == 400 and "retain" in again["detail"], again
        office.send("shop1", "till", b"", retain=True).wait_for_publish(10)
        assert fields_sent(sim) == [7]

        # The service keeps running: a good command after them all is answered.
        office.send("shop1", "till", {"code": "11", "fields": [42], "key": "good"})
        good = office.wait_for(lambda o: o.by_key().get("good"), what="good result")[0][1]
        assert good["ok"] is True and good["result"] == 0 and good["replay"] is False and isinstance(good["id"], int)
        assert fields_sent(sim) == [7, 42]
        assert m.proc.poll() is None
    finally:
        office.close()
        broker.stop()
