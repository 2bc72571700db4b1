"""Fixtures: the virtual register on a pseudo-terminal, and a test's own ports and lock directory.

Every test runs with MIRTO_COM1..MIRTO_COM4 set (to a register or empty) and MIRTO_LOCK_DIR in its
own temporary directory, so nothing outside it is touched and no real serial device is opened.
"""

from __future__ import annotations

import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Iterator, List, Optional

import pytest

SIM_BINARY = os.environ.get("MIRTO_SIM_BINARY", "mirto-sim")
SOURCE_DIR = Path(__file__).resolve().parents[2]


def ports_env(tmp_path: Path, com1: str = "") -> dict:
    """The variables that a child process of a test needs: its ports and its lock directory."""
    return {
        "MIRTO_COM1": com1,
        "MIRTO_COM2": "",
        "MIRTO_COM3": "",
        "MIRTO_COM4": "",
        "MIRTO_LOCK_DIR": str(tmp_path / "locks"),
    }


@pytest.fixture(autouse=True)
def own_ports(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    (tmp_path / "locks").mkdir()
    for name, value in ports_env(tmp_path).items():
        monkeypatch.setenv(name, value)


class Sim:
    """One mirto-sim process; `path` is its slave device, `trace()` what it received and sent."""

    def __init__(self, directory: Path, args: List[str], name: str) -> None:
        self.trace_path = directory / f"{name}.trace"
        with open(self.trace_path, "wb") as trace:
            self.process = subprocess.Popen(
                [SIM_BINARY, "-v", *args], stdout=subprocess.PIPE, stderr=trace, stdin=subprocess.DEVNULL
            )
        assert self.process.stdout is not None
        self.path = self.process.stdout.readline().decode().strip()
        if not self.path:
            self.process.wait(timeout=5)
            raise RuntimeError(f"mirto-sim {' '.join(args)} did not start: {self.trace_path.read_text()}")

    def trace(self) -> str:
        return self.trace_path.read_text(errors="replace")

    def received(self) -> bytes:
        """The bytes the register received, from its trace ("TIME < HEX" lines)."""
        out = bytearray()
        for line in self.trace().splitlines():
            words = line.split()
            if len(words) >= 3 and words[1] == "<" and len(words[2]) == 2:
                out.append(int(words[2], 16))
        return bytes(out)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        if self.process.stdout is not None:
            self.process.stdout.close()


class SimFactory:
    def __init__(self, directory: Path) -> None:
        self.directory = directory
        self.started: List[Sim] = []

    def __call__(self, *args: str, speed: int = 1, link: Optional[Path] = None) -> Sim:
        argv = ["--speed", str(speed), *args]
        if link is not None:
            argv += ["--link", str(link)]
        sim = Sim(self.directory, argv, f"sim{len(self.started)}")
        self.started.append(sim)
        return sim


@pytest.fixture
def start_sim(tmp_path: Path) -> Iterator[SimFactory]:
    """start_sim("--fault", "silent", speed=2) starts a register; all are stopped afterwards."""
    factory = SimFactory(tmp_path)
    yield factory
    for sim in factory.started:
        sim.stop()


@pytest.fixture
def sim(start_sim: SimFactory) -> Sim:
    """A healthy register at speed code 1."""
    return start_sim()


def whole_blocks(received: bytes) -> Optional[int]:
    """The received bytes read as ENQ, ACK, NAK and whole request blocks with a good check byte,
    one after the other: the number of blocks, or None at the first byte that does not fit."""
    blocks = 0
    i = 0
    while i < len(received):
        b = received[i]
        if b in (0x05, 0x06, 0x15):
            i += 1
            continue
        if b != 0x02 or i + 1 >= len(received):
            return None
        count = received[i + 1]
        if i + count + 2 >= len(received):
            return None
        check = 0
        for k in range(count + 1):
            check ^= received[i + 1 + k]
        if received[i + count + 2] != check:
            return None
        blocks += 1
        i += count + 3
    return blocks


def wait_until(condition, timeout: float = 5.0) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()
