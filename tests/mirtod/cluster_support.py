"""A three-node NATS cluster with JetStream and its MQTT listener, started by the test: each node
with its own configuration file, store and log in the test's temporary directory, on loopback
ports chosen at run time. kill() and start() keep a node's ports and store, so it rejoins as the
same node and clients find it again. Every wait is bounded."""

import shutil
import signal
import socket
import subprocess
import time
import uuid

from conftest import free_port


def nats_binary():
    # Debian puts the server in /usr/sbin, which a user's PATH may lack.
    binary = shutil.which("nats-server") or shutil.which("nats-server", path="/usr/sbin")
    if not binary:
        raise AssertionError("the cluster tests need the NATS server (Debian: nats-server)")
    return binary


class NatsNode:
    """One node; .port is its MQTT port, the one tills and the back office use."""

    def __init__(self, folder, name, cluster_ports, index, cluster_name, ack_wait_s=30):
        self.dir = folder / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.port = free_port()
        self.client_port = free_port()
        self.monitor_port = free_port()
        routes = ", ".join(f"nats-route://127.0.0.1:{p}" for i, p in enumerate(cluster_ports) if i != index)
        self.conf = self.dir / "nats.conf"
        self.conf.write_text("\n".join([
            f"server_name: {name}",
            f"listen: 127.0.0.1:{self.client_port}",
            f"http: 127.0.0.1:{self.monitor_port}",
            f'log_file: "{self.dir}/nats.log"',
            "jetstream {",
            f'  store_dir: "{self.dir}/store"',
            # A shop's backlog is small; the limits keep a test from filling the disk.
            "  max_memory_store: 64MB",
            "  max_file_store: 1GB",
            "}",
            "cluster {",
            # Its own name: a node of another test's cluster that takes a port this one's routes
            # name (one killed here lets its port go) is refused instead of joining it.
            f"  name: {cluster_name}",
            f"  listen: 127.0.0.1:{cluster_ports[index]}",
            f"  routes: [{routes}]",
            "}",
            "mqtt {",
            f"  listen: 127.0.0.1:{self.port}",
            # A QoS 1 message not acknowledged in this time goes out again (JetStream's redelivery).
            f"  ack_wait: \"{ack_wait_s}s\"",
            "  max_ack_pending: 10000",
            # Sessions, retained messages and QoS 1 messages on every node, whatever the number of
            # nodes that had joined when the first client came.
            f"  stream_replicas: {len(cluster_ports)}",
            "}",
        ]) + "\n")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([nats_binary(), "-c", str(self.conf)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def wait_listening(self, seconds=30):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"{self.name} ended at start:\n" + self.log()[-3000:])
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"{self.name}: the MQTT port did not open in {seconds} s:\n" + self.log()[-3000:])

    def kill(self, sig=signal.SIGKILL):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log(self):
        path = self.dir / "nats.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def cpu_seconds(self):
        """User and system time the node has used so far (from /proc)."""
        with open(f"/proc/{self.proc.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / 100.0

    def varz(self):
        import json
        import urllib.request
        with urllib.request.urlopen(f"http://127.0.0.1:{self.monitor_port}/varz", timeout=5) as reply:
            return json.load(reply)


class NatsCluster:
    """Three nodes that form one JetStream cluster; MQTT sessions, retained messages and QoS 1
    messages are JetStream streams replicated on all three, so a node may go and come back."""

    def __init__(self, tmp, size=3, ack_wait_s=30):
        # A port found free may be taken by another program before a node binds it: then the
        # whole cluster starts again on new ports, a bounded number of times.
        for attempt in range(3):
            folder = tmp / f"cluster{attempt}" if attempt else tmp / "cluster"
            cluster_ports = [free_port() for _ in range(size)]
            name = f"mirto-{uuid.uuid4().hex[:12]}"
            self.nodes = [NatsNode(folder, f"n{i + 1}", cluster_ports, i, name, ack_wait_s) for i in range(size)]
            begin = time.monotonic()
            for node in self.nodes:
                node.start()
            try:
                for node in self.nodes:
                    node.wait_listening()
            except AssertionError:
                self.stop()
                if attempt < 2 and any("address already in use" in n.log() for n in self.nodes):
                    continue
                raise
            break
        self.wait_ready()
        self.started_s = time.monotonic() - begin

    def wait_ready(self, seconds=60):
        """Until every running node follows one JetStream leader and is current with it (before
        that an MQTT session cannot be made, or its streams would get fewer replicas)."""
        deadline = time.monotonic() + seconds
        running = [n for n in self.nodes if n.running()]
        while time.monotonic() < deadline:
            try:
                metas = {n.name: n.varz().get("jetstream", {}).get("meta", {}) for n in running}
            except OSError:
                metas = {}
            leaders = {m.get("leader") for m in metas.values()}
            if len(leaders) == 1 and next(iter(leaders)) in metas:
                leader = next(iter(leaders))
                # Only the leader lists its followers.
                current = {f["name"] for f in metas[leader].get("replicas", []) if f.get("current")}
                if {n.name for n in running} <= current | {leader}:
                    return
            time.sleep(0.1)
        raise AssertionError("the cluster did not settle on a JetStream leader:\n" + self.nodes[0].log()[-3000:])

    def restart(self, node):
        node.start()
        node.wait_listening()
        self.wait_ready()

    def stop(self):
        for node in self.nodes:
            node.kill(signal.SIGTERM)
