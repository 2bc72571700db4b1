"""mirtod on a real Mosquitto broker started by the test: keyed commands from a back-office client,
results at least once, each command on its register at most once, retained states and the last
will, bad messages answered with an error, a broker and a service killed mid-run."""

import json
import os
import signal
import sqlite3
import ssl
import subprocess
import threading
import time

import pytest

from conftest import LONG, base_env
from mqtt_support import BackOffice, Broker, mqtt_section
from scripted_broker import ScriptedBroker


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
            ("not JSON", "till", b"{code: 11", False, None, 400, "not valid JSON"),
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
        metrics = m.get("/metrics").text
        assert "mirtod_mqtt_connected 1" in metrics
        # Refused before the service: all but the unknown code and the fields, which it refused.
        assert f"mirtod_mqtt_refused_total {len(cases) - 2}" in metrics

        # A retained command runs when it is published, as any other; the broker delivers it again
        # at every new subscription, flagged as retained. Across two restarts each copy is answered
        # with the stored result (a replay of the same journal entry), never run again and never
        # with a refusal that would contradict the result already published.
        office.send("shop1", "till", {"code": "11", "fields": [7], "key": "kept"}, retain=True).wait_for_publish(10)
        first = office.wait_for(lambda o: o.by_key().get("kept"), what="retained command's result")[0][1]
        assert first["ok"] is True and first["replay"] is False, first
        for restart in (1, 2):
            m.stop()
            m.start()
            copies = office.wait_for(lambda o: o.by_key()["kept"][restart:], what=f"copy after restart {restart}")
            again = copies[0][1]
            assert "error" not in again and again["replay"] is True, again
            assert again["id"] == first["id"] and again["result"] == first["result"], (first, again)
        office.send("shop1", "till", b"", retain=True).wait_for_publish(10)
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


UNKNOWN = "unknown: may have been executed"


def retained_states(broker, seconds=5):
    """What the broker keeps retained under mirto/, as a new subscriber sees it."""
    reader = BackOffice(broker, client_id=f"reader-{time.monotonic_ns()}", clean_session=True)
    try:
        time.sleep(0.5)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not reader.snapshot()[1]:
            time.sleep(0.05)
        return reader.snapshot()[1]
    finally:
        reader.close()


@pytest.mark.parametrize("broker_signal", [signal.SIGTERM, signal.SIGKILL], ids=["broker-restarted", "broker-killed"])
def test_fleet_with_faults(tmp, sims, service, broker_signal):
    """Two sites, keyed commands from the back office, while the broker goes down three times, keys
    are published twice and each site's service is killed once: every key gets a result, no request
    reaches a register twice, fresh results arrive in journal order, the states end right.

    A broker stopped with SIGTERM saves its sessions: then nothing may be missing, the back office
    sends no key again. One killed with SIGKILL loses what it took since its last save (its own
    at-least-once ends there): the back office sends a key again once the results stop coming."""
    SIG = broker_signal
    total = 1000 if LONG else 200
    broker = Broker(tmp)
    sites = {}
    for site in ("shop1", "shop2"):
        sim = sims(site, "--speed", "6", trace=True)
        sites[site] = (sim, service([("till", sim.path, 6)], extra_toml=mqtt_section(broker, site)))
    office = BackOffice(broker)
    # Sent before a site has ever subscribed, a command would have no session to wait in.
    for site in sites:
        office.wait_for(lambda o: o.snapshot()[1].get(f"mirto/{site}/state") == "online", what=f"{site} online")
    commands = {}
    for n in range(total):
        site = "shop1" if n % 2 == 0 else "shop2"
        commands[f"{site}-{n}"] = (site, {"code": "11", "fields": [n + 1], "key": f"{site}-{n}"})
    last_sent = {}

    def send(key):
        site, body = commands[key]
        office.send(site, "till", body)
        last_sent[key] = time.monotonic()

    faults = {
        1: ("broker killed", lambda: (broker.kill(SIG), broker.start())),
        2: ("keys published twice", None),
        3: ("shop1's service killed", lambda: (sites["shop1"][1].kill(), sites["shop1"][1].start())),
        4: ("broker killed", lambda: (broker.kill(SIG), broker.start())),
        5: ("shop2's service killed", lambda: (sites["shop2"][1].kill(), sites["shop2"][1].start())),
        6: ("broker killed", lambda: (broker.kill(SIG), broker.start())),
    }
    keys = list(commands)
    chunk = total // 8
    try:
        for i in range(8):
            part = keys[i * chunk:(i + 1) * chunk] if i < 7 else keys[i * chunk:]
            for key in part:
                send(key)
            name, fault = faults.get(i, (None, None))
            if name == "keys published twice":
                for key in part:
                    send(key)
            elif fault:
                # Mid-run: the sites are busy with what was sent so far.
                time.sleep(0.4)
                fault()

        # At least once for the back office too: once the results stop coming, a key without a
        # result is sent again. When nothing may be missing, the wait is long enough for the
        # sites' reconnection back-off, so that a slow machine does not look like a lost result.
        quiet_s = 20 if broker_signal == signal.SIGTERM else 5
        deadline = time.monotonic() + (900 if LONG else 300)
        retries = 0
        while time.monotonic() < deadline:
            answered = office.by_key()
            missing = [k for k in keys if k not in answered]
            if not missing:
                break
            arrivals = office.arrivals
            quiet_since = max([t for t, _, _ in arrivals[-1:]] + list(last_sent.values()))
            if time.monotonic() - quiet_since > quiet_s:
                for key in missing:
                    send(key)
                    retries += 1
            time.sleep(0.2)
        answered = office.by_key()
        missing = [k for k in keys if k not in answered]
        assert not missing, f"{len(missing)} keys without a result, e.g. {missing[:5]}"

        failures = []
        for site, (sim, _) in sites.items():
            sent = fields_sent(sim)
            twice = sorted({f for f in sent if sent.count(f) > 1})
            if twice:
                failures.append(f"{site}: requests sent twice: {twice[:10]}")
            fresh_ids = []
            for topic, result in office.snapshot()[0]:
                if topic != f"mirto/{site}/till/result":
                    continue
                if result.get("error") not in (None, UNKNOWN):
                    failures.append(f"{site}: {result}")
                if result.get("error") is None and result["replay"] is False and result["id"] not in fresh_ids:
                    fresh_ids.append(result["id"])
            if fresh_ids != sorted(fresh_ids):
                failures.append(f"{site}: fresh results out of journal order: {fresh_ids}")
            for key, (key_site, body) in commands.items():
                if key_site != site:
                    continue
                results = [r for _, r in answered[key]]
                n = body["fields"][0]
                # A register's own failure (a stale answer after a kill, say) is a result too.
                if any(r.get("ok") is True for r in results) and sent.count(n) != 1:
                    failures.append(f"{key}: answered ok, but its request reached the register {sent.count(n)} times")
                if sent.count(n) > 1:
                    failures.append(f"{key}: sent {sent.count(n)} times")
        assert not failures, "\n".join(failures[:20])
        if broker_signal == signal.SIGTERM:
            assert retries == 0, f"{retries} keys had to be sent again though the broker kept every message"

        duplicates = sum(len(v) - 1 for v in answered.values())
        unknown = sum(1 for v in answered.values() if all(r.get("error") == UNKNOWN for _, r in v))
        failed = sum(1 for v in answered.values() if all(r.get("ok") is False for _, r in v))
        print(f"\n{total} keys: {duplicates} duplicate results, {unknown} unknown after a kill, "
              f"{failed} failed on the register, {retries} sent again by the back office")

        expected = {"mirto/shop1/state": "online", "mirto/shop2/state": "online",
                    "mirto/shop1/till/state": "idle", "mirto/shop2/till/state": "idle"}
        states = {}
        for _ in range(20):
            states = retained_states(broker)
            if all(states.get(t) == v for t, v in expected.items()):
                break
            time.sleep(0.5)
        assert {t: states.get(t) for t in expected} == expected

        # A service that stops marks its site offline; one that is killed, through its last will.
        sites["shop1"][1].stop()
        sites["shop2"][1].kill()
        office.wait_for(lambda o: o.snapshot()[1].get("mirto/shop1/state") == "offline", what="shop1 offline")
        office.wait_for(lambda o: o.snapshot()[1].get("mirto/shop2/state") == "offline", seconds=30,
                        what="shop2 offline by its will")
    finally:
        office.close()
        broker.stop()


def test_results_made_while_the_broker_is_away_follow_in_order(tmp, sims, service):
    """The broker goes away while a slow register works through its commands: the results wait in
    the outbox and are published after the broker is back, all of them, in the order they were
    made; the device's state is right again too."""
    broker = Broker(tmp)
    slow = sims("slow", "--speed", "6", "--fault", "delay-answer:150", trace=True)
    m = service([("till", slow.path, 6)], extra_toml=mqtt_section(broker, "shop1"))
    office = BackOffice(broker)
    count = 12
    try:
        office.wait_for(lambda o: o.snapshot()[1].get("mirto/shop1/state") == "online", what="site online")
        for n in range(count):
            office.send("shop1", "till", {"code": "11", "fields": [n + 1], "key": f"away-{n}"})
        office.wait_for(lambda o: o.by_key().get("away-0"), what="the first result")
        broker.stop()
        # The commands go on without the broker; the journal shows them done.
        def all_done():
            page = m.get("/api/v1/journal", params={"since": 0, "limit": 100}).json()["entries"]
            return len([e for e in page if e["state"] == "completed"]) == count
        office.wait_for(lambda o: all_done(), what="every command completed while the broker was away")
        received_before = {k for k in office.by_key()}
        assert len(received_before) < count, "the test needs results made while the broker was away"
        broker.start()
        office.wait_for(lambda o: len(o.by_key()) == count, what="every result after the broker came back")
        results, _ = office.snapshot()
        first_seen = []
        for _, r in results:
            if r["key"] not in first_seen:
                first_seen.append(r["key"])
        assert first_seen == [f"away-{n}" for n in range(count)]
        assert all(r["ok"] and not r["replay"] for _, r in results)
        assert fields_sent(slow) == list(range(1, count + 1))
        office.wait_for(lambda o: o.snapshot()[1].get("mirto/shop1/till/state") == "idle", what="idle again")
    finally:
        office.close()
        broker.stop()


def write_tls_files(folder):
    """A CA and a broker certificate for "localhost", made with openssl in the test's folder."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=mirto test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "broker.key", "-out", "broker.csr")
    (folder / "san.ext").write_text("subjectAltName=DNS:localhost\n")
    run("x509", "-req", "-in", "broker.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
        "-extfile", "san.ext", "-out", "broker.pem")


def test_tls_broker_with_user_and_password_file(tmp, sims, service):
    """mqtts:// with the broker's CA, a user and a password file; a password file others may
    read, or a password in the configuration itself, stops the service at start with the reason."""
    tls = tmp / "tls"
    tls.mkdir()
    write_tls_files(tls)
    subprocess.run(["mosquitto_passwd", "-b", "-c", str(tls / "passwords"), "shop1", "s3cret-word"], check=True,
                   capture_output=True)
    broker = Broker(tmp, security=["allow_anonymous false", f"password_file {tls / 'passwords'}"],
                    listener=[f"cafile {tls / 'ca.pem'}", f"certfile {tls / 'broker.pem'}",
                              f"keyfile {tls / 'broker.key'}"])
    password = tmp / "mqtt.pass"
    password.write_text("s3cret-word\n")
    password.chmod(0o600)
    section = (f'[mqtt]\nurl = "mqtts://localhost:{broker.port}"\nsite = "shop1"\nusername = "shop1"\n'
               f'password_file = "{password}"\nca_file = "{tls / "ca.pem"}"\n')
    sim = sims("till", "--speed", "6", trace=True)
    office = None
    try:
        m = service([("till", sim.path, 6)], extra_toml=section)

        def tls_office(client):
            client.tls_set(ca_certs=str(tls / "ca.pem"), tls_version=ssl.PROTOCOL_TLS_CLIENT)
            client.username_pw_set("shop1", "s3cret-word")
        office = BackOffice(broker, tls=tls_office, host="localhost")
        # A command published before the till has ever subscribed has no session to wait in.
        office.wait_for(lambda o: o.snapshot()[1].get("mirto/shop1/state") == "online", what="site online over TLS")
        office.send("shop1", "till", {"code": "11", "fields": [5], "key": "over-tls"})
        result = office.wait_for(lambda o: o.by_key().get("over-tls"), what="result over TLS")[0][1]
        assert result["ok"] is True and fields_sent(sim) == [5]
        assert "connected to localhost" in m.log_text()
        m.stop()

        # The broker's name is checked against its certificate: by address it is not "localhost".
        m.config.write_text(m.config.read_text().replace("mqtts://localhost:", "mqtts://127.0.0.1:"))
        m.start()
        wait = time.monotonic() + 15
        while time.monotonic() < wait and "certificate verify failed" not in m.log_text():
            time.sleep(0.1)
        assert "certificate verify failed" in m.log_text()
        assert "connected to 127.0.0.1" not in m.log_text()
        m.stop()

        for what, mode, extra, words in [
            ("password file others may read", 0o644, "", "others may read it"),
            ("password in the configuration", 0o600, 'password = "s3cret-word"\n', "not in the configuration"),
        ]:
            password.chmod(mode)
            m.config.write_text(m.config.read_text().split("[mqtt]")[0] + section + extra)
            m.log.close()
            m.log = open(m.log_path, "ab")
            mark = m.log_path.stat().st_size
            proc = subprocess.run([os.environ["MIRTOD_BINARY"], "-c", str(m.config)], capture_output=True,
                                  timeout=30, env=base_env(tmp))
            assert proc.returncode != 0, what
            assert words in proc.stderr.decode(), (what, proc.stderr)
            assert "s3cret-word" not in proc.stderr.decode() + m.log_path.read_text()[mark:]
    finally:
        if office:
            office.close()
        broker.stop()


def test_inbox_is_bounded(tmp, sims, service):
    """A device's inbox holds inbox_limit commands; beyond that a command is refused with an error
    result and never sent, and the ones taken in all run."""
    broker = Broker(tmp)
    slow = sims("slow", "--speed", "6", "--fault", "delay-answer:300", trace=True)
    m = service([("till", slow.path, 6)], extra_toml=mqtt_section(broker, "shop1", inbox_limit=3))
    office = BackOffice(broker)
    try:
        office.wait_for(lambda o: o.snapshot()[1].get("mirto/shop1/state") == "online", what="site online")
        count = 12
        for n in range(count):
            office.send("shop1", "till", {"code": "11", "fields": [n + 1], "key": f"b-{n}"})
        answered = office.wait_for(lambda o: o.by_key() if len(o.by_key()) == count else None, seconds=60,
                                   what="a result for every key")
        refused = {k for k, v in answered.items() if v[0][1].get("error") == "inbox full"}
        run = {k for k, v in answered.items() if v[0][1].get("ok") is True}
        assert refused and run and refused | run == set(answered), answered
        assert all(answered[k][0][1]["status"] == 503 for k in refused)
        assert sorted(fields_sent(slow)) == sorted(int(k[2:]) + 1 for k in run)
        assert m.proc.poll() is None
    finally:
        office.close()
        broker.stop()


def test_a_refused_subscription_is_asked_again_before_the_site_is_online(tmp, sims, service):
    """A cluster node refuses a subscription it cannot store yet, and keeps the connection: the
    site must not say it is online (a back office would send it commands nothing is subscribed
    for), and must ask again on that connection rather than wait for a reconnection that may not
    come. Once granted, commands reach the register."""
    broker = ScriptedBroker(grants=[0x80, 0x80])
    sim = sims("till", "--speed", "6", trace=True)
    m = service([("till", sim.path, 6)], extra_toml=mqtt_section(broker, "shop1"))
    try:
        broker.wait_for(lambda s: [e for e in s if e[0] == "subscribe"][2:], what="a third subscription")
        seen = broker.snapshot()
        subscriptions = [e for e in seen if e[0] == "subscribe"]
        assert [e[1:] for e in subscriptions[:3]] == [("mirto/shop1/+/cmd", g) for g in (0x80, 0x80, 1)]
        assert [e for e in seen if e[0] == "connect"] == [("connect", "", b"")], "one connection throughout"
        online = broker.wait_for(lambda s: [i for i, e in enumerate(s) if e[:2] == ("publish", "mirto/shop1/state")],
                                 what="the site online")
        assert seen.index(subscriptions[2]) < online[0], "online only after the grant"
        assert broker.snapshot()[online[0]][2] == b"online"
        # Two refusals, said once.
        assert m.log_text().count("refused the subscription to mirto/shop1/+/cmd") == 1, m.log_text()

        broker.send("mirto/shop1/till/cmd", json.dumps({"code": "11", "fields": [7], "key": "after-grant"}))
        result = broker.wait_for(lambda s: [json.loads(e[2]) for e in s if e[:2] == ("publish", "mirto/shop1/till/result")],
                                 what="the command's result")
        assert result[0]["key"] == "after-grant" and result[0]["ok"] is True, result
        assert fields_sent(sim) == [7]
    finally:
        m.stop()
        broker.stop()


def test_a_command_is_on_disk_before_the_broker_has_its_acknowledgement(tmp, sims, service):
    """The broker forgets a QoS 1 command at its PUBACK; a crash of the till after it must not
    lose the command. So at the moment the PUBACK arrives, the command is in the till's file: in
    its inbox, or already in the journal."""
    journal = tmp / "mirtod0" / "state" / "journal.sqlite3"
    found = {}

    def look(pid):
        key = f"acked-{pid}"
        try:
            with sqlite3.connect(f"file:{journal}?mode=ro", uri=True) as db:
                found[pid] = (db.execute("SELECT count(*) FROM mqtt_inbox WHERE key = ?", (key,)).fetchone()[0] > 0
                              or db.execute("SELECT count(*) FROM commands WHERE key = ?", (key,)).fetchone()[0] > 0)
        except sqlite3.Error as error:
            found[pid] = str(error)

    broker = ScriptedBroker(grants=[], on_puback=look)
    sim = sims("till", "--speed", "6", trace=True)
    m = service([("till", sim.path, 6)], extra_toml=mqtt_section(broker, "shop1"))
    try:
        assert m.state == journal.parent
        broker.wait_for(lambda s: [e for e in s if e[:2] == ("publish", "mirto/shop1/state")], what="the site online")
        for n in range(1, 9):
            broker.send("mirto/shop1/till/cmd", json.dumps({"code": "11", "fields": [n], "key": f"acked-{n}"}), pid=n)
            broker.wait_for(lambda s: ("puback", "", n) in s, what=f"the PUBACK of command {n}")
        assert found == {n: True for n in range(1, 9)}, f"acknowledged before the till had it on disk: {found}"
        broker.wait_for(lambda s: len([e for e in s if e[:2] == ("publish", "mirto/shop1/till/result")]) == 8,
                        what="every result")
        assert fields_sent(sim) == list(range(1, 9))
    finally:
        m.stop()
        broker.stop()


def test_commands_arriving_while_the_till_stops_are_stored_or_not_acknowledged(tmp, sims, service):
    """At a stop the till stops storing commands from the broker before it closes the connection;
    a command that arrives in between must not be acknowledged, or the broker forgets a command
    that the till never had. Commands keep coming while the till stops: each PUBACK must find its
    command in the till's file."""
    journal = tmp / "mirtod0" / "state" / "journal.sqlite3"
    found = {}

    def look(pid):
        try:
            with sqlite3.connect(f"file:{journal}?mode=ro", uri=True) as db:
                key = f"late-{pid}"
                found[pid] = (db.execute("SELECT count(*) FROM mqtt_inbox WHERE key = ?", (key,)).fetchone()[0] > 0
                              or db.execute("SELECT count(*) FROM commands WHERE key = ?", (key,)).fetchone()[0] > 0)
        except sqlite3.Error as error:
            found[pid] = str(error)

    broker = ScriptedBroker(grants=[], on_puback=look)
    sim = sims("till", "--speed", "6")
    m = service([("till", sim.path, 6)], extra_toml=mqtt_section(broker, "shop1"))
    flooding = threading.Event()
    flooding.set()

    def flood():
        pid = 1
        while flooding.is_set() and pid < 60000:
            try:
                broker.send("mirto/shop1/till/cmd", json.dumps({"code": "11", "fields": [1], "key": f"late-{pid}"}),
                            pid=pid)
            except OSError:
                time.sleep(0.001)
                continue
            pid += 1
            time.sleep(0.0005)

    try:
        broker.wait_for(lambda s: [e for e in s if e[:2] == ("publish", "mirto/shop1/state")], what="the site online")
        sender = threading.Thread(target=flood, daemon=True)
        sender.start()
        broker.wait_for(lambda s: len([e for e in s if e[0] == "puback"]) >= 20, what="commands taken")
        m.stop()
        flooding.clear()
        sender.join(10)
        # Or answered instead (a full inbox refuses a command, not sent): the answer went out, or
        # waits in the outbox for the next connection.
        answers = [e[2] for e in broker.snapshot() if e[:2] == ("publish", "mirto/shop1/till/result")]
        with sqlite3.connect(f"file:{journal}?mode=ro", uri=True) as db:
            answers += [row[0] for row in db.execute("SELECT payload FROM mqtt_outbox")]
        answered = b"\n".join(a if isinstance(a, bytes) else str(a).encode() for a in answers)
        unstored = {pid: why for pid, why in found.items()
                    if why is not True and f'"late-{pid}"'.encode() not in answered}
        assert len(found) >= 20 and not unstored, f"acknowledged but neither stored nor answered: {unstored}"
    finally:
        flooding.clear()
        m.stop()
        broker.stop()
