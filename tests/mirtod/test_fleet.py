"""The back office's client (mirto.fleet) against real brokers and real mirtod sites: a command
lost at the broker sent again until it is answered, duplicate results dropped, a restarted back
office that resends only what is missing (and moves to another node of the cluster), JSON lines
in and out; and a command's deadline: one that comes too late never reaches the register."""

import json
import subprocess
import sys
import time

import pytest

from cluster_support import NatsCluster
from mqtt_support import BackOffice, Broker, mqtt_section
from test_mqtt import fields_sent

try:
    from mirto.fleet import Fleet, FleetError
except ImportError as missing:  # the package is built with -DMIRTO_PYTHON=ON (the default when it can be)
    pytest.skip(f"the package mirto is not built: {missing}", allow_module_level=True)


def url(node):
    return f"mqtt://127.0.0.1:{node.port}"


def fleet_cli(*args, stdin="", timeout=120):
    """python3 -m mirto.fleet, as a back office's script runs it."""
    proc = subprocess.run([sys.executable, "-m", "mirto.fleet", *args], input=stdin, capture_output=True, text=True,
                          timeout=timeout)
    lines = [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]
    return proc.returncode, lines, proc.stderr


def wait_online(node, sites, seconds=60):
    office = BackOffice(node, client_id=f"watch-{time.monotonic_ns()}", clean_session=True)
    try:
        office.wait_for(lambda o: all(o.snapshot()[1].get(f"mirto/{s}/state") == "online" for s in sites),
                        seconds=seconds, what=f"{sites} online")
    finally:
        office.close()


def test_command_lost_at_the_broker_is_sent_again_and_runs_once(tmp, sims, service):
    """A site the broker knows nothing of yet drops what is published to it (no session holds
    it): the client sends the key again after resend_after_s, once the site is there, and the
    register sees the request once."""
    cluster = NatsCluster(tmp)
    sim = sims("late", "--speed", "6", trace=True)
    fleet = Fleet([url(cluster.nodes[0])], str(tmp / "office.db"), resend_after_s=1.0)
    try:
        assert fleet.submit("late", "till", {"code": "11", "fields": [71]}, key="lost-1")
        time.sleep(1.5)
        assert fleet.result("late", "till", "lost-1") is None
        service([("till", sim.path, 6)], extra_toml=mqtt_section(cluster.nodes[1], "late"))
        result = fleet.run("late", "till", {"code": "11", "fields": [71]}, key="lost-1")
        assert result and result["ok"] is True, result
        pending = fleet.stats()
        assert pending["answered"] == 1 and pending["open"] == 0 and pending["sent"] >= 2, pending
        assert fields_sent(sim) == [71]
        assert fleet.open_keys() == []
    finally:
        fleet.close()
        cluster.stop()


def test_duplicate_results_are_dropped(tmp, sims, service):
    """Copies of a key sent while a slow register works on the first are answered as replays;
    the client keeps the first result of each key and counts the rest."""
    cluster = NatsCluster(tmp)
    slow = sims("slow", "--speed", "6", "--fault", "delay-answer:300", trace=True)
    service([("till", slow.path, 6)], extra_toml=mqtt_section(cluster.nodes[0], "shop1"))
    wait_online(cluster.nodes[1], ["shop1"])
    fleet = Fleet([url(cluster.nodes[1])], str(tmp / "office.db"), resend_after_s=0.3)
    try:
        keys = [("shop1", "till", f"dup-{n}") for n in range(6)]
        for n, (site, device, key) in enumerate(keys):
            fleet.submit(site, device, {"code": "11", "fields": [n + 1]}, key)
        got = fleet.wait(keys, until=time.time() + 120)
        assert set(got) == set(keys)
        assert all(r["ok"] is True and r["replay"] is False for r in got.values()), got
        # The copies' answers come after the results; give them time to arrive.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and fleet.stats()["duplicates"] == 0:
            time.sleep(0.2)
        stats = fleet.stats()
        assert stats["duplicates"] > 0 and stats["sent"] > len(keys), stats
        assert fields_sent(slow) == list(range(1, 7))
    finally:
        fleet.close()
        cluster.stop()


def test_restarted_back_office_resends_only_what_is_missing(tmp, sims, service):
    """A back office sends to a live site and to one the broker drops messages for, and stops
    before any result. Its successor (the command line, same state file and client id) finds
    the live site's results kept by the broker for its session, resends only the dropped keys,
    and does so through the second node, the first given being dead. A result handed to the
    first office as it stopped comes again after the cluster's ack_wait, which the resend time
    must exceed."""
    cluster = NatsCluster(tmp, ack_wait_s=4)
    first, second, _ = cluster.nodes
    # The nodes are stopped whatever happens: a failed run must not leave them to the next.
    try:
        live = sims("live", "--speed", "6", trace=True)
        late = sims("late", "--speed", "6", trace=True)
        service([("till", live.path, 6)], extra_toml=mqtt_section(second, "live"))
        wait_online(second, ["live"])
        state = tmp / "office.db"
        fleet = Fleet([url(first)], str(state), client_id="office", resend_after_s=2.0)
        try:
            for n in range(5):
                fleet.submit("live", "till", {"code": "11", "fields": [n + 1]}, key=f"live-{n}")
            for n in range(3):
                fleet.submit("late", "till", {"code": "11", "fields": [n + 101]}, key=f"late-{n}")
        finally:
            fleet.close()
        code, opened, err = fleet_cli("--state", str(state), "open")
        assert code == 0, err
        assert sorted(p["key"] for p in opened) == sorted([f"live-{n}" for n in range(5)] + [f"late-{n}" for n in range(3)])
        # The live site answers meanwhile; its results wait at the broker for the office's session.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(fields_sent(live)) < 5:
            time.sleep(0.1)
        service([("till", late.path, 6)], extra_toml=mqtt_section(second, "late"))
        wait_online(second, ["late"])
        first.kill()
        # Long enough for the cluster to move the office's session off the killed node and hand out
        # what it kept (seen past 10 s on a loaded machine), so that only the dropped keys are resent.
        code, lines, err = fleet_cli("--broker", url(first), "--broker", url(second), "--state", str(state),
                                     "--client-id", "office", "--resend-after", "20", "resume")
        assert code == 0, (lines, err)
        assert sorted(r["key"] for r in lines) == sorted(p["key"] for p in opened)
        assert all(r["result"]["ok"] is True for r in lines), lines
        fleet = Fleet([url(second)], str(state), client_id="office")
        try:
            live_sends = [fleet.entry("live", "till", f"live-{n}")["attempts"] for n in range(5)]
            late_sends = [fleet.entry("late", "till", f"late-{n}")["attempts"] for n in range(3)]
            assert live_sends == [1] * 5 and all(n >= 2 for n in late_sends), (live_sends, late_sends)
            assert fleet.open_keys() == []
        finally:
            fleet.close()
        assert fields_sent(live) == [1, 2, 3, 4, 5]
        assert fields_sent(late) == [101, 102, 103]
    finally:
        cluster.stop()


def test_json_lines_in_and_out(tmp, sims, service):
    """`run`: JSON lines of commands on stdin, one line per result on stdout with its input line;
    a bad line is answered on its own and the others go on; `send` for one command."""
    broker = Broker(tmp)
    sim = sims("till", "--speed", "6", trace=True)
    service([("till", sim.path, 6)], extra_toml=mqtt_section(broker, "shop1"))
    wait_online(broker, ["shop1"])
    state = str(tmp / "office.db")
    try:
        stdin = "\n".join([
            json.dumps({"to": "shop1/till", "key": "j-1", "code": "11", "fields": [11]}),
            json.dumps({"to": "shop1", "key": "j-2", "code": "11"}),
            "{not json",
            json.dumps({"to": "shop1/till", "key": "j-3", "code": "11", "fields": [13]}),
            # The last of two would be taken by a JSON reader: an empty password sent for 16.
            '{"to": "shop1/till", "key": "j-4", "code": "11", "fields": [16], "fields": []}',
        ]) + "\n"
        code, lines, err = fleet_cli("--broker", url(broker), "--state", state, "run", stdin=stdin)
        assert code == 1, (lines, err)
        by_line = {r["line"]: r for r in lines}
        assert set(by_line) == {1, 2, 3, 4, 5}, lines
        assert "SITE/DEVICE" in by_line[2]["error"] and "error" in by_line[3]
        assert by_line[5]["error"] == 'the key "fields" is given twice', by_line[5]
        assert by_line[1]["result"]["ok"] is True and by_line[4]["result"]["ok"] is True
        assert by_line[1]["key"] == "j-1" and by_line[1]["to"] == "shop1/till"
        # Run again: the keys are answered already, from the state file; nothing is sent.
        code, again, err = fleet_cli("--broker", url(broker), "--state", state, "run", stdin=stdin)
        assert code == 1, (again, err)
        again_by_line = {r["line"]: r for r in again}
        assert again_by_line[1]["result"] == by_line[1]["result"] and again_by_line[4]["result"] == by_line[4]["result"]
        code, one, err = fleet_cli("--broker", url(broker), "--state", state, "send", "shop1/till", "j-5", "11", "15")
        assert code == 0 and one[0]["result"]["ok"] is True, (one, err)
        assert fields_sent(sim) == [11, 13, 15]
    finally:
        broker.stop()


def test_expired_command_never_reaches_the_register(tmp, sims, service):
    """A command whose deadline passes while its till is away is answered "expired, not sent"
    when the till comes back, and journaled; one still in time runs. Over HTTP the same, and a
    copy of the key gets the same answer."""
    broker = Broker(tmp)
    sim = sims("till", "--speed", "6", trace=True)
    m = service([("till", sim.path, 6)], extra_toml=mqtt_section(broker, "shop1"))
    wait_online(broker, ["shop1"])
    fleet = Fleet([url(broker)], str(tmp / "office.db"), resend_after_s=60)
    try:
        m.stop()
        soon = int(time.time()) + 2
        fleet.submit("shop1", "till", {"code": "11", "fields": [1]}, key="too-late", expires=soon)
        fleet.submit("shop1", "till", {"code": "11", "fields": [2]}, key="in-time")
        while time.time() < soon + 1:
            time.sleep(0.1)
        m.start()
        got = fleet.wait([("shop1", "till", "too-late"), ("shop1", "till", "in-time")], until=time.time() + 60)
        late = got[("shop1", "till", "too-late")]
        assert late["error"] == "expired, not sent" and late["status"] == 410, late
        assert str(soon) in late["detail"]
        assert got[("shop1", "till", "in-time")]["ok"] is True
        assert fields_sent(sim) == [2]

        past = int(time.time()) - 1
        for attempt in range(2):
            reply = m.command("till", {"code": "11", "fields": [3], "expires": past}, key="http-late")
            assert reply.status_code == 410, reply.text
            assert reply.json()["error"] == "expired, not sent"
            assert reply.json().get("replay", False) is (attempt == 1)
        entries = m.get("/api/v1/journal", params={"since": 0, "limit": 100}).json()["entries"]
        journaled = {e.get("key"): e for e in entries}
        assert "too-late" in journaled and "http-late" in journaled, entries
        looked_up = m.get("/api/v1/commands/http-late").json()
        assert looked_up["result"]["error"] == "expired, not sent", looked_up
        assert fields_sent(sim) == [2]
    finally:
        fleet.close()
        broker.stop()


@pytest.mark.parametrize("again, taken", [
    ({"code": "11", "fields": [1]}, True),           # a copy of the command: its key goes on as it is
    ({"code": "11", "fields": [2]}, False),          # another password
    ({"code": "12", "fields": [1]}, False),          # another command code
    ({"code": "11", "line": "1"}, False),            # the same fields said another way: not the body sent
])
def test_a_known_key_for_another_command_is_refused(tmp, again, taken):
    """A key stands for the one command sent under it: submitting another one under that key
    would hand back the first command's result as the second's."""
    broker = Broker(tmp)
    fleet = Fleet([url(broker)], str(tmp / "office.db"))
    try:
        assert fleet.submit("shop1", "till", {"code": "11", "fields": [1]}, key="k-1", expires=int(time.time()) + 60)
        if taken:
            assert fleet.submit("shop1", "till", again, key="k-1") is False
        else:
            with pytest.raises(FleetError, match="k-1"):
                fleet.submit("shop1", "till", again, key="k-1")
        assert fleet.entry("shop1", "till", "k-1")["attempts"] == 1
    finally:
        fleet.close()
        broker.stop()
