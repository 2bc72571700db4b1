"""The back office of a chain of shops: keyed commands to the tills' ``mirtod`` over an MQTT broker
or cluster, and their results, with the bookkeeping every back office needs::

    from mirto.fleet import Fleet

    with Fleet(["mqtt://broker1:1883", "mqtt://broker2:1883"], "back-office.db") as fleet:
        result = fleet.run("shop-042", "till", {"code": "11", "fields": [30]}, key="z-7731")

A command is sent under a key and kept in a small SQLite file until its result is in. A key
without a result is sent again after ``resend_after_s`` until its deadline (``expires``, Unix
time in whole seconds, UTC; ``ttl_s`` from now by default): ``mirtod`` runs a key once, so a
copy is safe, and a command that reaches a till after its deadline is answered "expired, not
sent" and not run. Duplicate results (a broker's redelivery, the answer to a copy) are dropped;
a restarted back office finds its open keys in the file and resends only those. The session is
persistent (a stable client id), so results that come while the back office is away wait at the
broker. With several brokers (nodes of one cluster) the client moves to the next when one goes.

A result handed to a back office that stops before acknowledging it comes again when the broker's
own redelivery time passes (NATS: ``ack_wait``, 30 s by default): keep ``resend_after_s`` above it,
or a key is sent again (safely) before its result comes back.

``python3 -m mirto.fleet --help`` is the same from a shell.
"""

from __future__ import annotations

import argparse
import json
import math
import sqlite3
import sys
import threading
import time
import urllib.parse
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

try:
    import paho.mqtt.client as mqtt
    from paho.mqtt.packettypes import PacketTypes
    from paho.mqtt.properties import Properties
except ImportError as missing:  # pragma: no cover
    raise ImportError("mirto.fleet needs paho-mqtt (Debian: python3-paho-mqtt)") from missing

__all__ = ["Fleet", "FleetError", "Pending", "main"]

DEFAULT_TTL_S = 600
DEFAULT_RESEND_AFTER_S = 30.0
SESSION_NEVER_EXPIRES = 0xFFFFFFFF   # MQTT 5's session expiry interval for "as 3.1.1 kept it"
GRACE_S = 10   # after a deadline, for the result of a command sent just before it

_SCHEMA = """
CREATE TABLE IF NOT EXISTS command (
  site TEXT NOT NULL, device TEXT NOT NULL, key TEXT NOT NULL,
  body TEXT NOT NULL,            -- the JSON published, with its key and expires
  expires INTEGER NOT NULL,      -- Unix time, s
  first_sent REAL NOT NULL, last_sent REAL NOT NULL, attempts INTEGER NOT NULL,
  result TEXT,                   -- the first result received, JSON; NULL while open
  answered REAL,
  duplicates INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (site, device, key));
"""


class FleetError(Exception):
    """A broker that cannot be reached, a state file that cannot be used, a command not sent."""


class Pending(dict):
    """An open key: site, device, key, attempts, expires, expired (its deadline has passed)."""


def parse_broker(url: str) -> Tuple[bool, str, int]:
    """(tls, host, port) of mqtt://HOST[:PORT] or mqtts://HOST[:PORT]."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("mqtt", "mqtts") or not parts.hostname or parts.path not in ("", "/") \
            or parts.username or parts.query:
        raise FleetError(f"{url!r}: expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
    try:
        port = parts.port
    except ValueError as bad:
        raise FleetError(f"{url!r}: {bad}") from None
    tls = parts.scheme == "mqtts"
    return tls, parts.hostname, port or (8883 if tls else 1883)


class Fleet:
    """One back office's client; thread safe. ``brokers``: URLs of one broker or of the nodes of
    one cluster; ``state``: the SQLite file (created when missing)."""

    def __init__(self, brokers: Optional[Sequence[str]], state: str, *, client_id: str = "mirto-back-office",
                 resend_after_s: float = DEFAULT_RESEND_AFTER_S, ttl_s: int = DEFAULT_TTL_S,
                 username: Optional[str] = None, password: Optional[str] = None,
                 ca_file: Optional[str] = None, keepalive_s: int = 30, connect_timeout_s: float = 30.0,
                 mqtt5: bool = False):
        self._brokers = [parse_broker(url) for url in brokers or ()]
        if len({tls for tls, _, _ in self._brokers}) > 1:
            raise FleetError("the brokers are all mqtt:// or all mqtts://")
        self.resend_after_s = resend_after_s
        self.ttl_s = ttl_s
        self.foreign = 0                     # results for keys this back office never sent
        self._lock = threading.Condition()
        try:
            self._db = sqlite3.connect(state, check_same_thread=False, isolation_level=None)
            self._db.execute("PRAGMA journal_mode=WAL")
            self._db.execute("PRAGMA synchronous=FULL")
            self._db.executescript(_SCHEMA)
        except sqlite3.Error as bad:
            raise FleetError(f"{state}: {bad}") from None
        self._next = 0
        self._keepalive = keepalive_s
        self._connected = threading.Event()
        self._connected_at = 0.0
        self._client = None
        if not brokers:
            return   # the state file alone: open keys and results, nothing sent or received
        # clean_session off: the broker keeps the subscription and the results of a back office away.
        # MQTT 5 says it with clean start off and a session that never expires (the back office is
        # not removed as a till is), and lets each command carry its deadline to the broker.
        self._mqtt5 = mqtt5
        if mqtt5:
            self._client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
            session = Properties(PacketTypes.CONNECT)
            session.SessionExpiryInterval = SESSION_NEVER_EXPIRES
            self._connect_options = {"clean_start": False, "properties": session}
        else:
            self._client = mqtt.Client(client_id=client_id, clean_session=False, protocol=mqtt.MQTTv311)
            self._connect_options = {}
        if self._brokers[0][0]:
            self._client.tls_set(ca_certs=ca_file)
        if username:
            self._client.username_pw_set(username, password)
        self._client.max_inflight_messages_set(1000)
        self._client.reconnect_delay_set(min_delay=1, max_delay=10)
        self._client.on_connect = self._on_connect
        self._client.on_disconnect = self._on_disconnect
        self._client.on_connect_fail = lambda client, userdata: self._move_on()
        self._client.on_message = self._on_message
        self._client.on_subscribe = self._on_subscribe
        _, host, port = self._brokers[0]
        self._client.connect_async(host, port, keepalive_s, **self._connect_options)
        self._client.loop_start()
        if not self._connected.wait(connect_timeout_s):
            self.close()
            raise FleetError(f"no broker answered in {connect_timeout_s:g} s: " + ", ".join(brokers))

    # The network thread's side.
    def _on_connect(self, client, userdata, flags, rc, properties=None):
        if rc != 0:
            self._move_on()
            return
        # A session the broker kept has the subscription; subscribing again may start it afresh
        # and drop the results it holds (NATS does).
        self._connected_at = time.time()
        if flags.get("session present"):
            self._connected.set()
        else:
            # Connected once the broker has the subscription (SUBACK), so that a result to a
            # command sent next cannot come before it.
            client.subscribe("mirto/+/+/result", qos=1)

    def _on_subscribe(self, client, userdata, mid, granted_qos, properties=None):
        self._connected.set()

    def _on_disconnect(self, client, userdata, rc, properties=None):
        self._connected.clear()
        if rc != 0:
            self._move_on()

    def _move_on(self):
        """The next broker of the list for the next try, so a dead node is not waited for."""
        self._next = (self._next + 1) % len(self._brokers)
        _, host, port = self._brokers[self._next]
        self._client.connect_async(host, port, self._keepalive, **self._connect_options)

    def _on_message(self, client, userdata, message):
        # Stored before this returns: paho acknowledges the message after that, so a result is
        # never acknowledged and then lost in a crash.
        parts = message.topic.split("/")
        try:
            result = json.loads(message.payload)
            key = result.get("key")
        except (ValueError, AttributeError):
            key = None
        if len(parts) != 4 or not isinstance(key, str):
            with self._lock:
                self.foreign += 1
            return
        with self._lock:
            row = self._db.execute("SELECT result IS NULL FROM command WHERE site=? AND device=? AND key=?",
                                   (parts[1], parts[2], key)).fetchone()
            if row is None:
                self.foreign += 1
            elif row[0]:
                self._db.execute("UPDATE command SET result=?, answered=? WHERE site=? AND device=? AND key=?",
                                 (json.dumps(result), time.time(), parts[1], parts[2], key))
                self._lock.notify_all()
            else:
                self._db.execute("UPDATE command SET duplicates=duplicates+1 WHERE site=? AND device=? AND key=?",
                                 (parts[1], parts[2], key))

    # The back office's side.
    def submit(self, site: str, device: str, command: dict, key: str, expires: Optional[int] = None) -> bool:
        """Records the command under its key and publishes it; False (nothing sent) when the key
        is known already for this command: it is answered, or open and resent by
        :meth:`resend_due`. FleetError when the key is known for another command."""
        if not isinstance(key, str) or not key:
            raise FleetError("a command needs a key (a non-empty string)")
        if not isinstance(command, dict):
            raise FleetError("a command is a JSON object, e.g. {\"code\": \"11\", \"fields\": [30]}")
        now = time.time()
        body = dict(command)
        body["key"] = key
        body["expires"] = int(expires if expires is not None else body.get("expires", now + self.ttl_s))
        text = json.dumps(body)
        with self._lock:
            cursor = self._db.execute(
                "INSERT OR IGNORE INTO command (site, device, key, body, expires, first_sent, last_sent, attempts)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, 1)", (site, device, key, text, body["expires"], now, now))
            if cursor.rowcount == 0:
                stored = self._db.execute("SELECT body FROM command WHERE site=? AND device=? AND key=?",
                                          (site, device, key)).fetchone()
                # The key's result is its first command's: it must not be handed back for another.
                if _command_part(json.loads(stored[0])) != _command_part(body):
                    raise FleetError(f"the key {json.dumps(key)} belongs to another command on {site}/{device}")
                return False
        self._publish(site, device, text, body["expires"])
        return True

    def _publish(self, site, device, text, expires):
        if self._client is None:
            raise FleetError("no broker given: nothing can be sent")
        properties = None
        if self._mqtt5:
            # The broker drops the command at its deadline, so a till that comes back later never
            # sees it; one already past it still goes, for the till's own "expired" answer.
            properties = Properties(PacketTypes.PUBLISH)
            properties.MessageExpiryInterval = max(1, math.ceil(expires - time.time()))
        info = self._client.publish(f"mirto/{site}/{device}/cmd", text, qos=1, properties=properties)
        if info.rc not in (mqtt.MQTT_ERR_SUCCESS, mqtt.MQTT_ERR_NO_CONN):
            raise FleetError(f"mirto/{site}/{device}/cmd: {mqtt.error_string(info.rc)}")
        # Without a connection paho keeps the message and sends it after reconnecting.

    def resend_due(self, now: Optional[float] = None) -> int:
        """Publishes again every open key not answered in resend_after_s and not past its
        deadline; the number sent. Nothing in the first resend_after_s after a connection: the
        results the broker kept for the session come first."""
        now = time.time() if now is None else now
        if not self._connected.is_set() or now - self._connected_at < self.resend_after_s:
            return 0
        with self._lock:
            rows = self._db.execute(
                "SELECT site, device, key, body, expires FROM command"
                " WHERE result IS NULL AND last_sent <= ? AND expires > ?",
                (now - self.resend_after_s, now)).fetchall()
            self._db.executemany("UPDATE command SET last_sent=?, attempts=attempts+1 WHERE site=? AND device=? AND key=?",
                                 [(now, site, device, key) for site, device, key, _, _ in rows])
        for site, device, _, text, expires in rows:
            self._publish(site, device, text, expires)
        return len(rows)

    def result(self, site: str, device: str, key: str) -> Optional[dict]:
        """The first result of a key, or None."""
        return self._lookup(site, device, key)[0]

    def entry(self, site: str, device: str, key: str) -> Optional[dict]:
        """What the state file holds for a key: attempts, duplicates, expires, result (or None)."""
        with self._lock:
            row = self._db.execute("SELECT attempts, duplicates, expires, result FROM command"
                                   " WHERE site=? AND device=? AND key=?", (site, device, key)).fetchone()
        if row is None:
            return None
        return {"attempts": row[0], "duplicates": row[1], "expires": row[2],
                "result": json.loads(row[3]) if row[3] is not None else None}

    def open_keys(self) -> List[Pending]:
        """The keys still without a result, oldest first."""
        now = time.time()
        with self._lock:
            rows = self._db.execute("SELECT site, device, key, attempts, expires FROM command WHERE result IS NULL"
                                    " ORDER BY first_sent").fetchall()
        return [Pending(site=s, device=d, key=k, attempts=a, expires=e, expired=e + GRACE_S <= now)
                for s, d, k, a, e in rows]

    def stats(self) -> Dict[str, int]:
        with self._lock:
            answered, duplicates, sends = self._db.execute(
                "SELECT COUNT(result), COALESCE(SUM(duplicates), 0), COALESCE(SUM(attempts), 0) FROM command").fetchone()
            total = self._db.execute("SELECT COUNT(*) FROM command").fetchone()[0]
        return {"keys": total, "answered": answered, "open": total - answered, "duplicates": duplicates,
                "sent": sends, "foreign": self.foreign}

    def wait(self, keys: Iterable[Tuple[str, str, str]], until: Optional[float] = None) -> Dict[Tuple[str, str, str], dict]:
        """Waits for the results of (site, device, key)s, resending as due, until each is in or
        past its deadline (and GRACE_S more, for one sent just before it), or until ``until``
        (Unix time); the results that came."""
        wanted = set(keys)
        got: Dict[Tuple[str, str, str], dict] = {}
        while True:
            late = []
            for ident in wanted - got.keys():
                result, expires = self._lookup(*ident)
                if result is not None:
                    got[ident] = result
                elif expires is None or expires + GRACE_S <= time.time():
                    late.append(ident)
            if len(got) + len(late) == len(wanted) or (until is not None and time.time() >= until):
                return got
            self.resend_due()
            with self._lock:
                self._lock.wait(0.2)

    def _lookup(self, site, device, key):
        with self._lock:
            row = self._db.execute("SELECT result, expires FROM command WHERE site=? AND device=? AND key=?",
                                   (site, device, key)).fetchone()
        if row is None:
            return None, None
        return (json.loads(row[0]) if row[0] is not None else None), row[1]

    def run(self, site: str, device: str, command: dict, key: str, expires: Optional[int] = None) -> Optional[dict]:
        """Sends (or, for a known key, goes on waiting for) one command; its result, or None
        when none came by its deadline."""
        self.submit(site, device, command, key, expires)
        return self.wait([(site, device, key)]).get((site, device, key))

    def close(self):
        if self._client is not None:
            self._client.disconnect()
            self._client.loop_stop()
        with self._lock:
            self._db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _command_part(body: dict) -> dict:
    """A published body without what a copy of its command may say otherwise: its key and deadline."""
    return {name: value for name, value in body.items() if name not in ("key", "expires")}


def _target(text: str) -> Tuple[str, str]:
    site, sep, device = text.partition("/")
    if not sep or not site or not device or "/" in device:
        raise FleetError(f"{text!r}: expected SITE/DEVICE")
    return site, device


def _command_of(record: dict) -> Tuple[str, str, str, dict, Optional[int]]:
    """A line of `run`: {"to": "SITE/DEVICE", "key": ..., "code": ..., "fields" or "line", "expires"?}."""
    if not isinstance(record, dict):
        raise FleetError("a line is a JSON object")
    command = dict(record)
    site, device = _target(str(command.pop("to", "")))
    key = command.pop("key", None)
    if not isinstance(key, str) or not key:
        raise FleetError("\"key\" is missing")
    expires = command.pop("expires", None)
    if expires is not None and not isinstance(expires, int):
        raise FleetError("\"expires\" is Unix time in whole seconds")
    return site, device, key, command, expires


def _object_once(pairs):
    # As the till reads a command: a key given twice is refused, never the last one taken.
    seen = {}
    for key, value in pairs:
        if key in seen:
            raise FleetError(f"the key {json.dumps(key)} is given twice")
        seen[key] = value
    return seen


def _emit(out, record):
    out.write(json.dumps(record) + "\n")
    out.flush()


def _run_lines(fleet: Fleet, lines, out) -> int:
    """Every command first, then the results as they come (a slow till holds back no other)."""
    wanted = {}
    bad = 0
    for number, text in enumerate(lines, 1):
        if not text.strip():
            continue
        try:
            site, device, key, command, expires = _command_of(json.loads(text, object_pairs_hook=_object_once))
            fleet.submit(site, device, command, key, expires)
            wanted[(site, device, key)] = number
        except (ValueError, FleetError) as fault:
            bad += 1
            _emit(out, {"line": number, "error": str(fault)})
    return bad + _report(fleet, wanted, out)


def _report(fleet: Fleet, wanted: Dict[Tuple[str, str, str], int], out) -> int:
    written = set()
    missing = 0
    while True:
        got = fleet.wait([i for i in wanted if i not in written], until=time.time() + 0.5)
        for ident, result in got.items():
            written.add(ident)
            _emit(out, {"line": wanted[ident], "to": f"{ident[0]}/{ident[1]}", "key": ident[2], "result": result})
        open_now = {(p["site"], p["device"], p["key"]): p for p in fleet.open_keys()}
        rest = [i for i in wanted if i not in written]
        if not rest:
            return missing
        if all(open_now.get(i, {}).get("expired") for i in rest):
            for ident in rest:
                missing += 1
                _emit(out, {"line": wanted[ident], "to": f"{ident[0]}/{ident[1]}", "key": ident[2],
                            "error": "no result by the deadline", "attempts": open_now[ident]["attempts"]})
            return missing


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m mirto.fleet",
        description="Keyed commands to the tills of a chain over MQTT, their results once each, and the keys still open.")
    parser.add_argument("--broker", action="append", metavar="URL",
                        help="mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; repeat for the nodes of a cluster "
                             "(needed but for open)")
    parser.add_argument("--state", required=True, metavar="FILE", help="the SQLite file of keys and results")
    parser.add_argument("--client-id", default="mirto-back-office", help="stable: the broker keeps the session on it")
    parser.add_argument("--resend-after", type=float, default=DEFAULT_RESEND_AFTER_S, metavar="S",
                        help="send a key again when its result has not come in S seconds (default %(default)s)")
    parser.add_argument("--ttl", type=int, default=DEFAULT_TTL_S, metavar="S",
                        help="a command's deadline, S seconds from now unless it names its own (default %(default)s)")
    parser.add_argument("--username")
    parser.add_argument("--password-file", metavar="FILE", help="its first line is the password")
    parser.add_argument("--ca-file", metavar="FILE", help="mqtts: the brokers' CA certificates")
    parser.add_argument("--mqtt5", action="store_true",
                        help="MQTT 5 (Mosquitto; not the NATS or RabbitMQ clusters): each command expires at the "
                             "broker at its deadline")
    commands = parser.add_subparsers(dest="action", required=True)
    send = commands.add_parser("send", help="send one command and wait for its result")
    send.add_argument("to", metavar="SITE/DEVICE")
    send.add_argument("key")
    send.add_argument("code", help="the command code, hex: 11")
    send.add_argument("fields", nargs="*")
    send.add_argument("--expires", type=int, metavar="UNIX_TIME")
    commands.add_parser("run", help="JSON lines of commands on stdin, JSON lines of results on stdout")
    commands.add_parser("open", help="list the keys still without a result")
    commands.add_parser("resume", help="send the open keys again as due and wait for their results")
    args = parser.parse_args(argv)
    if not args.broker and args.action != "open":
        parser.error(f"{args.action} needs --broker")

    password = None
    try:
        if args.password_file:
            with open(args.password_file, encoding="utf-8") as secret:
                password = secret.readline().rstrip("\r\n")
        # open reads the state file only: a connection would take results it then cannot wait for.
        brokers = None if args.action == "open" else args.broker
        if args.action == "resume":
            # The keys open before connecting: the broker hands over the results it kept at once.
            with Fleet(None, args.state) as offline:
                resumed = {(p["site"], p["device"], p["key"]): 0 for p in offline.open_keys()}
        with Fleet(brokers, args.state, client_id=args.client_id, resend_after_s=args.resend_after,
                   ttl_s=args.ttl, username=args.username, password=password, ca_file=args.ca_file,
                   mqtt5=args.mqtt5) as fleet:
            if args.action == "open":
                for pending in fleet.open_keys():
                    _emit(sys.stdout, dict(pending))
                return 0
            if args.action == "resume":
                return 1 if _report(fleet, resumed, sys.stdout) else 0
            if args.action == "run":
                return 1 if _run_lines(fleet, sys.stdin, sys.stdout) else 0
            site, device = _target(args.to)
            # Fields as text, as mirtoctl takes them: the till reads them by the command's own rules.
            result = fleet.run(site, device, {"code": args.code, "fields": args.fields}, args.key, args.expires)
            if result is None:
                _emit(sys.stdout, {"to": args.to, "key": args.key, "error": "no result by the deadline"})
                return 2
            _emit(sys.stdout, {"to": args.to, "key": args.key, "result": result})
            return 0 if result.get("ok") is True else 1
    except (FleetError, OSError) as fault:
        print(f"mirto.fleet: {fault}", file=sys.stderr)
        return 3


if __name__ == "__main__":
    sys.exit(main())
