"""A Mosquitto broker started by the test (loopback, a port free at run time, its configuration,
persistence and log in the test's temporary directory) and a back-office client on paho. Every
wait is bounded."""

import getpass
import json
import shutil
import signal
import socket
import subprocess
import threading
import time

try:
    import paho.mqtt.client as mqtt
except ImportError as missing:  # pragma: no cover
    raise ImportError("the MQTT tests need paho (Debian: python3-paho-mqtt)") from missing

from conftest import free_port


class Broker:
    """mosquitto; kill() and start() keep its port, so clients find it again."""

    def __init__(self, tmp, security=("allow_anonymous true",), listener=()):
        self.dir = tmp / "broker"
        self.dir.mkdir(exist_ok=True)
        self.port = free_port()
        self.conf = self.dir / "mosquitto.conf"
        lines = list(security) + [
            # As root it would change to the mosquitto user, who cannot write the test's folder.
            f"user {getpass.getuser()}",
            "persistence true",
            f"persistence_location {self.dir}/",
            "autosave_interval 1",
            # A till's backlog must fit: no message of a session is dropped.
            "max_queued_messages 0",
            # As the README advises: results go out at once, not held back by Nagle's algorithm.
            "set_tcp_nodelay true",
            f"log_dest file {self.dir}/mosquitto.log",
            "log_type error",
            "log_type warning",
            "log_type notice",
            f"listener {self.port} 127.0.0.1",
        ] + list(listener)
        self.conf.write_text("\n".join(lines) + "\n")
        self.proc = None
        self.start()

    def start(self):
        # Debian puts the broker in /usr/sbin, which a user's PATH may lack.
        binary = shutil.which("mosquitto") or shutil.which("mosquitto", path="/usr/sbin")
        if not binary:
            raise AssertionError("the MQTT tests need the broker (Debian: mosquitto)")
        self.proc = subprocess.Popen([binary, "-c", str(self.conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("mosquitto ended at start:\n" + self.log())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("mosquitto did not start listening")

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    def stop(self):
        self.kill(signal.SIGTERM)

    def log(self):
        path = self.dir / "mosquitto.log"
        return path.read_text(errors="replace") if path.exists() else ""


class BackOffice:
    """One MQTT client that sends keyed commands and gathers every result and retained state."""

    def __init__(self, broker, client_id="back-office", clean_session=False, tls=None, host="127.0.0.1"):
        self.lock = threading.Lock()
        self.results = []          # (topic, payload dict) in arrival order
        self.states = {}           # topic -> last payload text
        self.arrivals = []         # (monotonic time, topic, key) of each result
        self.connected = threading.Event()
        self.client = mqtt.Client(client_id=client_id, clean_session=clean_session, protocol=mqtt.MQTTv311)
        if tls:
            tls(self.client)
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.client.on_subscribe = self._on_subscribe
        self.refused_subscriptions = 0
        self.client.on_disconnect = lambda c, u, rc: self.connected.clear()
        self.client.reconnect_delay_set(min_delay=1, max_delay=2)
        self.client.connect_async(host, broker.port, keepalive=10)
        self.client.loop_start()
        assert self.connected.wait(15), "the back office did not connect"

    TOPICS = [("mirto/+/+/result", 1), ("mirto/+/+/state", 1), ("mirto/+/state", 1)]

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe(self.TOPICS)
            self.connected.set()

    def _on_subscribe(self, client, userdata, mid, granted_qos):
        # A cluster that is still settling may refuse a subscription (0x80): asked again, as the
        # till asks again for its own, or the office would never hear of what it waits for.
        if any(q == 0x80 for q in granted_qos):
            with self.lock:
                self.refused_subscriptions += 1
            timer = threading.Timer(1.0, lambda: client.subscribe(self.TOPICS))
            timer.daemon = True
            timer.start()

    def _on_message(self, client, userdata, msg):
        with self.lock:
            if msg.topic.endswith("/result"):
                try:
                    payload = json.loads(msg.payload)
                except ValueError:
                    payload = {"unreadable": msg.payload.decode(errors="replace")}
                self.results.append((msg.topic, payload))
                self.arrivals.append((time.monotonic(), msg.topic, payload.get("key") if isinstance(payload, dict) else None))
            else:
                self.states[msg.topic] = msg.payload.decode(errors="replace")

    def send(self, site, device, payload, retain=False):
        """Publishes at QoS 1; payload: a dict (as JSON), str or bytes."""
        if isinstance(payload, dict):
            payload = json.dumps(payload)
        return self.client.publish(f"mirto/{site}/{device}/cmd", payload, qos=1, retain=retain)

    def snapshot(self):
        with self.lock:
            return list(self.results), dict(self.states)

    def by_key(self):
        """key -> the results received for it, in order."""
        results, _ = self.snapshot()
        keyed = {}
        for topic, payload in results:
            keyed.setdefault(payload.get("key"), []).append((topic, payload))
        return keyed

    def wait_for(self, predicate, seconds=30, what="condition"):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = predicate(self)
            if value:
                return value
            time.sleep(0.05)
        results, states = self.snapshot()
        raise AssertionError(f"{what}: not met in {seconds} s ({len(results)} result(s), states {states}, "
                             f"{self.refused_subscriptions} subscription(s) refused)")

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def mqtt_section(broker, site, **more):
    lines = ["[mqtt]", f'url = "mqtt://127.0.0.1:{broker.port}"', f'site = "{site}"', "keepalive_s = 5"]
    for key, value in more.items():
        lines.append(f'{key} = "{value}"' if isinstance(value, str) else f"{key} = {value}")
    return "\n".join(lines) + "\n"
