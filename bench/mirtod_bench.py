#!/usr/bin/env python3
"""mirtod against the same register driven directly, side by side, as ratios:
- overhead per command: 200 commands of 0x11 on a paced virtual register, one after another,
  through mirtod (HTTP, journal; sent by the bench's C++ client, mirtod_bench_client.cc) and
  through the `mirto` batch run (one process, same core); and the same commands sent as batches
  of 10 per request;
- two devices at once: 16 clients over two paced registers, each device's rate against the
  batch run's rate on one register (the wire floor of one exchange after another);
- idle: CPU time over wall time of a service with two devices and nothing to do;
- MQTT: the same command over a Mosquitto broker (Nagle's algorithm off on its sockets) against
  over HTTP, alternately on one service, median round trip against median round trip;
- memory: resident size after N commands against after N/10 (unpaced registers, several at once);
- the prune: the slowest health answer while the keeper prunes a journal of N old entries (a year
  of a busy till's, 3 KB traces), beside the slowest with nothing to prune, against its 50 ms bound.
Usage: bench/mirtod_bench.py BUILD_DIR [--commands N] [--idle SECONDS] [--memory-commands N]
       [--prune-entries N]"""

import argparse
import concurrent.futures
import json
import os
import pathlib
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

try:
    import paho.mqtt.client as mqtt
except ImportError:  # the MQTT row is left out without it
    mqtt = None


# The batch run's command: 0x11 with an empty in.dat line, whose one field reads as 0.
COMMAND_BODY = b'{"code": "11", "fields": [0]}'


# Every process the bench starts, so that a run that fails half-way leaves none behind (a paced
# register spins on a core until it is stopped).
STARTED = []


def started(proc):
    STARTED.append(proc)
    return proc


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def env_for(root, com1=""):
    env = dict(os.environ)
    env.update({"MIRTO_COM1": com1, "MIRTO_COM2": "", "MIRTO_COM3": "", "MIRTO_COM4": "",
                "MIRTO_LOCK_DIR": str(root)})
    return env


class Connection:
    """A keep-alive HTTP/1.1 connection that does no more than these rows need: one request out, the
    status and the body (by its Content-Length) back. Python's http.client spends about half a
    millisecond of its own on each command, as much as the goal allows the service; the rows are
    the service's, so the client is kept this small."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.buffer = b""

    def exchange(self, request):
        self.sock.sendall(request)
        while (end := self.buffer.find(b"\r\n\r\n")) < 0:
            self.receive()
        head, self.buffer = self.buffer[:end].decode("latin-1"), self.buffer[end + 4:]
        status = int(head.split(" ", 2)[1])
        length = 0
        for line in head.split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.lower() == "content-length":
                length = int(value)
        while len(self.buffer) < length:
            self.receive()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, body

    def receive(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise SystemExit("the service closed the connection")
        self.buffer += chunk


class Sim:
    def __init__(self, build, root, *args):
        self.proc = started(subprocess.Popen([str(build / "mirto-sim"), *args], stdout=subprocess.PIPE,
                                             stderr=subprocess.DEVNULL, env=env_for(root)))
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        if not ready:
            raise SystemExit("mirto-sim did not start")
        self.path = self.proc.stdout.readline().decode().strip()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


class Service:
    def __init__(self, build, root, devices, trace=True, more=(), journal=()):
        self.port = free_port()
        self.state = state = root / f"state-{self.port}"
        config = root / f"mirtod-{self.port}.toml"
        lines = ["[service]", f'listen = "127.0.0.1:{self.port}"', f'state_dir = "{state}"', "queue_limit = 1000",
                 "[journal]", f"trace = {'true' if trace else 'false'}", *journal]
        for name, path in devices:
            lines += ["[[device]]", f'name = "{name}"', f'path = "{path}"', "speed = 6"]
        lines += list(more)
        config.write_text("\n".join(lines) + "\n")
        self.build, self.root, self.config = build, root, config
        self.start()

    def start(self):
        self.log_path = self.root / f"mirtod-{self.port}-{time.monotonic_ns()}.log"
        self.log = open(self.log_path, "wb")
        self.proc = started(subprocess.Popen([str(self.build / "mirtod"), "-c", str(self.config)], stderr=self.log,
                                             env=env_for(self.root)))
        # A large journal is checked whole at start.
        deadline = time.monotonic() + 300
        while not (self.state / "token").exists() or b"listening" not in self.log_path.read_bytes():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise SystemExit("mirtod did not start")
            time.sleep(0.02)
        self.token = (self.state / "token").read_text().strip()
        self.session = self.client()

    def health_seconds(self, session):
        started = time.perf_counter()
        status, _ = session.exchange(f"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())
        if status != 200:
            raise SystemExit(f"health: {status}")
        return time.perf_counter() - started

    def client(self):
        return Connection(self.port)

    def post(self, session, device, body, key=None):
        head = (f"POST /api/v1/devices/{device}/commands HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                f"Authorization: Bearer {self.token}\r\nContent-Type: application/json\r\n"
                + (f"Idempotency-Key: {key}\r\n" if key else "") + f"Content-Length: {len(body)}\r\n\r\n")
        status, answer = (session or self.session).exchange(head.encode() + body)
        return status, json.loads(answer)

    def command(self, device, key, session=None):
        status, body = self.post(session, device, COMMAND_BODY, key)
        if status != 200 or not body["ok"]:
            raise SystemExit(f"command failed: {status} {body}")
        return body

    def run_client(self, device, keys, count, batch=0):
        """`count` keyed commands one after another through the bench's C++ client, alone or
        `batch` per request: the seconds they took and each command's own ms."""
        client = self.build / "bench" / "mirtod-bench-client"
        done = subprocess.run([str(client), "--port", str(self.port), "--token-file", str(self.state / "token"),
                               "--device", device, "--keys", keys, "--count", str(count), "--batch", str(batch)],
                              capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise SystemExit(f"the bench's client failed: {done.stderr.strip()}")
        answer = json.loads(done.stdout)
        return answer["seconds"], answer["ms"]

    def cpu_seconds(self):
        """The CPU time of all the service's threads, in the scheduler's own count (nanoseconds):
        /proc/PID/stat counts clock ticks, and a single 10 ms tick in a 10 s idle spell reads 0.1 %."""
        total = 0
        for task in pathlib.Path(f"/proc/{self.proc.pid}/task").iterdir():
            try:
                total += int((task / "schedstat").read_text().split()[0])
            except (FileNotFoundError, ProcessLookupError):  # a thread that ended meanwhile
                pass
        return total / 1e9

    def rss_kb(self):
        for line in pathlib.Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(30)
        self.log.close()


class Broker:
    """A Mosquitto of the bench's own on loopback, configured as the README advises."""

    def __init__(self, root):
        self.port = free_port()
        conf = root / f"mosquitto-{self.port}.conf"
        conf.write_text("\n".join(["allow_anonymous true", "set_tcp_nodelay true", "persistence false",
                                   "max_queued_messages 0", f"listener {self.port} 127.0.0.1"]) + "\n")
        # Debian puts the broker in /usr/sbin, which a user's PATH may lack.
        binary = shutil.which("mosquitto") or shutil.which("mosquitto", path="/usr/sbin")
        if not binary:
            raise FileNotFoundError("mosquitto")
        self.proc = started(subprocess.Popen([binary, "-c", str(conf)], stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL))
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise SystemExit("mosquitto did not start")
                time.sleep(0.05)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


class BackOffice:
    """One MQTT client that publishes a keyed command and waits for its result."""

    def __init__(self, broker, site):
        self.site = site
        self.lock = threading.Lock()
        self.results = {}
        self.arrived = threading.Condition(self.lock)
        subscribed = threading.Event()
        self.client = mqtt.Client(client_id=f"bench-{broker.port}", clean_session=True, protocol=mqtt.MQTTv311)
        self.client.on_message = self._on_message
        self.client.on_subscribe = lambda *_: subscribed.set()
        self.client.connect("127.0.0.1", broker.port, keepalive=30)
        self.client.loop_start()
        # The states too, as a back office follows them: a state message just before a result is
        # what Nagle's algorithm on the broker's socket would hold the result back behind.
        self.client.subscribe([(f"mirto/{site}/+/result", 1), (f"mirto/{site}/+/state", 1), (f"mirto/{site}/state", 1)])
        if not subscribed.wait(10):
            raise SystemExit("the bench's MQTT client did not subscribe")

    def _on_message(self, client, userdata, msg):
        if not msg.topic.endswith("/result"):
            return
        payload = json.loads(msg.payload)
        with self.arrived:
            self.results[payload.get("key")] = payload
            self.arrived.notify_all()

    def command(self, device, key):
        self.client.publish(f"mirto/{self.site}/{device}/cmd", json.dumps({**json.loads(COMMAND_BODY), "key": key}), qos=1)
        with self.arrived:
            if not self.arrived.wait_for(lambda: key in self.results, timeout=60):
                raise SystemExit(f"no MQTT result for {key}")
            body = self.results.pop(key)
        if not body.get("ok"):
            raise SystemExit(f"command over MQTT failed: {body}")

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def mqtt_row(build, root, sim, n):
    """The same command over MQTT and over HTTP, one after the other on one service and device."""
    if mqtt is None:
        print("mirtod_bench: no MQTT row without paho (Debian: python3-paho-mqtt)", file=sys.stderr)
        return None
    try:
        broker = Broker(root)
    except FileNotFoundError:
        print("mirtod_bench: no MQTT row without the broker (Debian: mosquitto)", file=sys.stderr)
        return None
    service = Service(build, root, [("a", sim.path)], True,
                      ["[mqtt]", f'url = "mqtt://127.0.0.1:{broker.port}"', 'site = "bench"', "keepalive_s = 30"])
    # The service subscribes after it connects; a command before that would wait at nobody.
    deadline = time.monotonic() + 15
    while b"mqtt: connected" not in service.log_path.read_bytes():
        if time.monotonic() > deadline:
            raise SystemExit("mirtod did not connect to the bench's broker")
        time.sleep(0.02)
    office = BackOffice(broker, "bench")
    office.command("a", "mqtt-warm-up")
    service.command("a", "http-warm-up")
    over_mqtt, over_http = [], []
    # Alternately, so that whatever else the machine does meanwhile falls on both alike.
    for i in range(n):
        started = time.monotonic()
        office.command("a", f"mqtt-{i}")
        over_mqtt.append(time.monotonic() - started)
        started = time.monotonic()
        service.command("a", f"http-{i}")
        over_http.append(time.monotonic() - started)
    office.close()
    service.stop()
    broker.stop()
    over_mqtt.sort()
    over_http.sort()
    m, h = over_mqtt[n // 2], over_http[n // 2]
    return (f"a command over MQTT against over HTTP, {n} each alternately, one broker (TCP_NODELAY), median",
            f"{m * 1000:.2f} ms", f"{h * 1000:.2f} ms over HTTP", m / h, "<= 1.05")


def prune_row(build, root, sim, entries):
    """Health during the keeper's prune of `entries` entries older than the retention, asked every
    10 ms with a command every 20th time, as a till's programs and the console keep asking: the
    slowest answer against the 50 ms bound, the slowest over as many requests with nothing to prune
    printed beside it."""
    def slowest(service, stop):
        session = service.client()
        times, i = [], 0
        while not stop():
            times.append(service.health_seconds(session))
            if len(times) % 20 == 0:
                service.command("a", f"prune-{time.monotonic_ns()}-{i}", session)
                i += 1
            time.sleep(0.01)
        return max(times), len(times)

    samples = [0]

    def enough():
        samples[0] += 1
        return samples[0] > 2000
    service = Service(build, root, [("a", sim.path)], True, journal=["retention_days = 90"])
    quiet, _ = slowest(service, enough)
    service.stop()
    shutil.rmtree(service.state, ignore_errors=True)
    # The old entries first, as a till's journal has them: entries are pruned in the order made.
    service = Service(build, root, [("a", sim.path)], True, journal=["retention_days = 90"])
    service.stop()
    old_ms = int(time.time() * 1000) - 200 * 86_400_000
    db = sqlite3.connect(service.state / "journal.sqlite3")
    trace, result = "x" * 3000, '{"code":"11","result":0,"ok":true}'
    db.executemany(
        "INSERT INTO commands (key, device, code, line, state, result, trace, created_ms, completed_ms, line_digest) "
        "VALUES (?, 'a', 17, ?, 'completed', ?, ?, ?, ?, '')",
        ((f"old-{i}", str(i), result, trace, old_ms + i, old_ms + i) for i in range(entries)))
    db.commit()
    db.close()
    service.start()
    deadline = time.monotonic() + 1800

    def pruned():
        if time.monotonic() > deadline:
            raise SystemExit("the prune did not end")
        return b"old entries pruned" in service.log_path.read_bytes()
    during, requests = slowest(service, pruned)
    service.stop()
    shutil.rmtree(service.state, ignore_errors=True)
    print(f"mirtod_bench: slowest health with nothing to prune {quiet * 1000:.1f} ms; during the prune "
          f"{during * 1000:.1f} ms over {requests} requests", file=sys.stderr)
    return (f"health during a prune of {entries} entries, slowest of {requests} (nothing to prune: "
            f"{quiet * 1000:.1f} ms)", f"{during * 1000:.1f} ms", "50 ms", during / 0.050, "< 1")


def batch_seconds(build, root, sim, commands):
    work = root / f"batch-{time.monotonic_ns()}"
    work.mkdir()
    (work / "mirtof.cfg").write_bytes(f"DSPEED=6\r\nLOG_ON=0\r\nPATH_D={work / 'mirto.cfg'}\r\n".encode())
    (work / "in.dat").write_bytes(b"\r\n" * commands)
    started = time.monotonic()
    subprocess.run([str(build / "mirto"), "1", "11"], cwd=work, env=env_for(root, sim.path), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    wall = time.monotonic() - started
    ok = sum(1 for line in (work / "out.dat").read_bytes().split(b"\r\n") if line.startswith(b"0,"))
    if ok != commands:
        raise SystemExit(f"batch run: {ok} of {commands} succeeded")
    return wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--commands", type=int, default=200)
    parser.add_argument("--idle", type=float, default=10)
    parser.add_argument("--memory-commands", type=int, default=20_000)
    parser.add_argument("--prune-entries", type=int, default=1_000_000)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    root = pathlib.Path(tempfile.mkdtemp(prefix="mirtod-bench-"))
    rows = []
    try:
        n = args.commands
        a = Sim(build, root, "--speed", "6", "--pace")
        b = Sim(build, root, "--speed", "6", "--pace")
        # Side by side: each round runs the batch run, then the service with its trace on and off,
        # then batches of 10, so that whatever else the machine does meanwhile falls on all alike;
        # each row takes its best round against the batch run's best. Five rounds: with three, a
        # slow spell of the machine moved the ratios by as much as their margins.
        services = {trace: Service(build, root, [("a", a.path), ("b", b.path)], trace) for trace in (True, False)}
        for trace, service in services.items():
            service.command("a", f"warm-up-{trace}")
        direct_runs, batch_runs = [], []
        per_command = {True: [], False: []}
        inside = []
        for run in range(5):
            direct_runs.append(batch_seconds(build, root, a, n))
            for trace, service in services.items():
                # Warmed up untimed, on a connection of its own: the client's is new each round.
                service.session = service.client()
                service.command("a", f"warm-up-{trace}-{run}")
                seconds, ms = service.run_client("a", f"s{trace}-{run}-", n)
                if trace:
                    inside.extend(x / 1000 for x in ms)
                per_command[trace].append(seconds)
            # The same commands as batches of 10, as a till sends a receipt's.
            services[True].session = services[True].client()
            services[True].command("a", f"warm-up-batch-{run}")
            seconds, _ = services[True].run_client("a", f"b-{run}-", n, batch=10)
            batch_runs.append(seconds)
        direct = min(direct_runs)
        inside.sort()
        rows.append((f"the exchange inside the service (its own ms, median of {len(inside)})",
                     f"{inside[len(inside) // 2] * 1000:.2f} ms", f"{direct / n * 1000:.2f} ms (mirto batch run)",
                     inside[len(inside) // 2] / (direct / n), "<= 1.02"))
        for trace in (True, False):
            best = min(per_command[trace])
            rows.append((f"per command, {n} x 0x11 one after another, paced 115200 bit/s, trace "
                         f"{'on' if trace else 'off'}", f"{best / n * 1000:.2f} ms",
                         f"{direct / n * 1000:.2f} ms (mirto batch run)", best / direct, "<= 1.01"))
        best = min(batch_runs)
        rows.append((f"per command, {n} x 0x11 in batches of 10 per request, paced 115200 bit/s, trace on",
                     f"{best / n * 1000:.2f} ms", f"{direct / n * 1000:.2f} ms (mirto batch run)", best / direct,
                     "<= 1.005"))
        services[False].stop()
        service = services[True]
        service.session = service.client()
        # 16 clients over both devices: each device's commands back to back.
        per_device = n
        started = time.monotonic()

        def client(c):
            session = service.client()
            for j in range(per_device // 8):
                service.command("ab"[c % 2], f"p-{c}-{j}", session)
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(client, range(16)))
        wall = time.monotonic() - started
        rate = wall / per_device
        rows.append((f"two devices at once, 16 clients, {per_device} commands per device", f"{rate * 1000:.2f} ms",
                     f"{direct / n * 1000:.2f} ms (one exchange after another)", rate / (direct / n), "<= 1.02"))
        # Idle: nothing to do for a while.
        time.sleep(1)
        cpu0, t0 = service.cpu_seconds(), time.monotonic()
        time.sleep(args.idle)
        idle = (service.cpu_seconds() - cpu0) / (time.monotonic() - t0)
        rows.append((f"idle, two devices, {args.idle:.0f} s", f"{idle * 100:.3f} % CPU", "wall time", idle, "< 0.001"))
        service.stop()
        row = mqtt_row(build, root, a, n)
        if row:
            rows.append(row)
        if args.prune_entries:
            rows.append(prune_row(build, root, a, args.prune_entries))
        a.stop()
        b.stop()

        # Memory: several unpaced registers at once, so that many commands fit in a short run.
        m = args.memory_commands
        sims = [Sim(build, root, "--speed", "6") for _ in range(16)]
        service = Service(build, root, [(f"d{i}", s.path) for i, s in enumerate(sims)])

        def load(count, offset):
            def client(c):
                session = service.client()
                for j in range(count // 16):
                    service.command(f"d{c}", f"m-{offset}-{c}-{j}", session)
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                list(pool.map(client, range(16)))
        # Past the first tenth the caches (SQLite's pages, the allocator's arenas) are warm; what
        # grows after that grows with the number of commands.
        load(m // 10, 0)
        small = service.rss_kb()
        load(m - m // 10, 1)
        large = service.rss_kb()
        rows.append((f"resident memory after {m} commands", f"{large} KiB", f"{small} KiB after {m // 10}",
                     large / small, "<= 1.02"))
        service.stop()
        for s in sims:
            s.stop()
    finally:
        for proc in STARTED:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(root, ignore_errors=True)

    print("| mirtod | measured | reference | ratio | goal |")
    print("|---|---|---|---|---|")
    missed = False
    for name, measured, reference, ratio, goal in rows:
        op, limit = goal.split()
        met = ratio <= float(limit) if op == "<=" else ratio < float(limit)
        missed = missed or not met
        print(f"| {name} | {measured} | {reference} | {ratio:.3f} | {goal}{'' if met else ' (missed)'} |")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
