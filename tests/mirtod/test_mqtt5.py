"""mirtod and the back office on MQTT 5 (Mosquitto): a removed till's session, and what the broker
held for it, gone after its session expiry; a command the broker drops at its deadline (message
expiry) while the till is away; a keyed command through python3 -m mirto.fleet --mqtt5."""

import time

import pytest

from mqtt_support import BackOffice, Broker, mqtt_section
from test_fleet import fleet_cli, url
from test_mqtt import fields_sent

try:
    from mirto.fleet import Fleet
except ImportError as missing:  # the package is built with -DMIRTO_PYTHON=ON (the default when it can be)
    pytest.skip(f"the package mirto is not built: {missing}", allow_module_level=True)


def wait_state(office, site, state):
    office.wait_for(lambda o: o.snapshot()[1].get(f"mirto/{site}/state") == state, what=f"{site} {state}")


def test_removed_till_session_goes_after_its_expiry(tmp, sims, service):
    broker = Broker(tmp)
    sim = sims("till", "--speed", "6", trace=True)
    m = service([("till", sim.path, 6)], extra_toml=mqtt_section(broker, "gone", protocol="5", session_expiry_s=2))
    office = BackOffice(broker)
    try:
        wait_state(office, "gone", "online")
        m.stop()
        wait_state(office, "gone", "offline")
        left = time.monotonic()
        # Queued in the till's session while it still exists...
        office.send("gone", "till", {"code": "11", "fields": [5], "key": "for-a-gone-till"}).wait_for_publish(10)
        # ...which the broker drops 2 s after the till left, with what it held.
        time.sleep(max(0.0, left + 4.0 - time.monotonic()))
        m.start()
        wait_state(office, "gone", "online")
        office.send("gone", "till", {"code": "11", "fields": [6], "key": "after"})
        after = office.wait_for(lambda o: o.by_key().get("after"), what="result of the command after")[0][1]
        assert after["ok"] is True, after
        time.sleep(1.0)
        assert "for-a-gone-till" not in office.by_key()
        assert fields_sent(sim) == [6]
        assert "mqtt: connected to" in m.log_text()
    finally:
        office.close()
        broker.stop()


def test_command_past_its_deadline_is_dropped_by_the_broker(tmp, sims, service):
    """The session is kept (a command without a near deadline, sent meanwhile, runs on return);
    the one whose deadline passes while the till is away never reaches it, nor mirtod: no
    "expired, not sent" either, the broker dropped it."""
    broker = Broker(tmp)
    sim = sims("till", "--speed", "6", trace=True)
    m = service([("till", sim.path, 6)], extra_toml=mqtt_section(broker, "shop5", protocol="5", session_expiry_s=600))
    fleet = Fleet([url(broker)], str(tmp / "office.db"), mqtt5=True)
    office = BackOffice(broker, client_id="watch", clean_session=True)
    try:
        wait_state(office, "shop5", "online")
        m.stop()
        wait_state(office, "shop5", "offline")
        assert fleet.submit("shop5", "till", {"code": "11", "fields": [1]}, key="soon", expires=int(time.time()) + 1)
        assert fleet.submit("shop5", "till", {"code": "11", "fields": [2]}, key="kept")
        time.sleep(2.5)
        m.start()
        kept = fleet.wait([("shop5", "till", "kept")], until=time.time() + 60)
        assert kept[("shop5", "till", "kept")]["ok"] is True, kept
        time.sleep(1.0)
        assert fleet.result("shop5", "till", "soon") is None
        assert fields_sent(sim) == [2]
    finally:
        office.close()
        fleet.close()
        broker.stop()


def test_keyed_command_through_the_client_on_mqtt5(tmp, sims, service):
    broker = Broker(tmp)
    sim = sims("till", "--speed", "6", trace=True)
    service([("till", sim.path, 6)], extra_toml=mqtt_section(broker, "shop6", protocol="5"))
    office = BackOffice(broker, client_id="watch", clean_session=True)
    try:
        wait_state(office, "shop6", "online")
        rc, lines, err = fleet_cli("--broker", url(broker), "--state", str(tmp / "office.db"), "--mqtt5",
                                   "send", "shop6/till", "k-5", "11", "9")
        assert rc == 0, (lines, err)
        assert lines[-1]["key"] == "k-5" and lines[-1]["result"]["ok"] is True, lines
        assert fields_sent(sim) == [9]
    finally:
        office.close()
        broker.stop()
