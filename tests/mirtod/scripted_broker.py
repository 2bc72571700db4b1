"""An MQTT 3.1.1 broker played by the test, for what a real one does only by chance: it answers
each SUBSCRIBE with the next of the grants it is given (0x80: refused, as a cluster node does
while it cannot store the subscription), lets the test look at the client the moment a PUBACK
arrives, and keeps, in order, every packet a client sends. One client at a time, on loopback;
every wait is bounded."""

import socket
import struct
import threading
import time

from conftest import free_port


def packet(kind, body):
    length = len(body)
    encoded = bytearray()
    while True:
        byte, length = length % 128, length // 128
        encoded.append(byte | (0x80 if length else 0))
        if not length:
            return bytes([kind]) + bytes(encoded) + body


def text(value):
    raw = value.encode()
    return struct.pack(">H", len(raw)) + raw


class ScriptedBroker:
    def __init__(self, grants, on_puback=None):
        self.grants = list(grants)   # one per SUBSCRIBE; granted QoS 1 once they run out
        self.on_puback = on_puback   # called with the packet id the moment a PUBACK arrives
        self.port = free_port()
        self.seen = []               # (kind, topic or filter, payload or grant)
        self.lock = threading.Lock()
        self.conn = None
        self.listener = socket.create_server(("127.0.0.1", self.port))
        self.listener.settimeout(0.2)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            conn.settimeout(0.2)
            self.conn = conn
            try:
                self._client(conn)
            except OSError:
                pass
            conn.close()

    def _read(self, conn, count):
        data = b""
        while len(data) < count and self.running:
            try:
                chunk = conn.recv(count - len(data))
            except socket.timeout:
                continue
            if not chunk:
                raise OSError("closed")
            data += chunk
        if len(data) < count:
            raise OSError("stopped")
        return data

    def _client(self, conn):
        while self.running:
            head = self._read(conn, 1)[0]
            length, shift = 0, 0
            while True:
                byte = self._read(conn, 1)[0]
                length += (byte & 0x7F) << shift
                shift += 7
                if not byte & 0x80:
                    break
            body = self._read(conn, length) if length else b""
            kind = head >> 4
            if kind == 1:
                self._note("connect", "", b"")
                conn.sendall(packet(0x20, b"\x00\x00"))
            elif kind == 8:
                pid = body[:2]
                size = struct.unpack(">H", body[2:4])[0]
                grant = self.grants.pop(0) if self.grants else 1
                self._note("subscribe", body[4:4 + size].decode(), grant)
                conn.sendall(packet(0x90, pid + bytes([grant])))
            elif kind == 3:
                size = struct.unpack(">H", body[:2])[0]
                topic = body[2:2 + size].decode()
                rest = body[2 + size:]
                if (head >> 1) & 3:
                    conn.sendall(packet(0x40, rest[:2]))
                    rest = rest[2:]
                self._note("publish", topic, rest)
            elif kind == 4:
                pid = struct.unpack(">H", body[:2])[0]
                if self.on_puback:
                    self.on_puback(pid)
                self._note("puback", "", pid)
            elif kind == 12:
                conn.sendall(packet(0xD0, b""))
            elif kind == 14:
                return

    def _note(self, kind, topic, value):
        with self.lock:
            self.seen.append((kind, topic, value))

    def snapshot(self):
        with self.lock:
            return list(self.seen)

    def send(self, topic, payload, pid=1):
        """A QoS 1 PUBLISH to the client connected now."""
        self.conn.sendall(packet(0x32, text(topic) + struct.pack(">H", pid) + payload.encode()))

    def wait_for(self, predicate, seconds=30, what="condition"):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = predicate(self.snapshot())
            if value:
                return value
            time.sleep(0.05)
        raise AssertionError(f"{what}: not met in {seconds} s: {self.snapshot()[-10:]}")

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.listener.close()
