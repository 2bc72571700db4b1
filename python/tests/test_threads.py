"""Exchanges run without the GIL: two threads with a Device each on one register take turns at it
through the device lock, and both get every answer, whole; a Device can be cancelled from another
thread; one Device shared by two threads serialises its exchanges instead of mixing them."""

from __future__ import annotations

import threading
import time

import mirto
from conftest import whole_blocks

EXCHANGES = 25


def run_in_threads(target, count: int):
    results = [None] * count
    errors = []

    def body(index: int) -> None:
        try:
            results[index] = target(index)
        except BaseException as error:  # reported in the main thread
            errors.append(error)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread did not end"
    assert not errors, errors
    return results


def test_two_threads_two_devices_one_register(sim):
    def work(index: int):
        with mirto.Device(sim.path) as register:
            code = (0xFC, 0x11)[index]
            fields = () if code == 0xFC else (30,)
            return [register.execute(code, *fields) for _ in range(EXCHANGES)]

    results = run_in_threads(work, 2)
    for code, answers in zip((0xFC, 0x11), results):
        assert [a.ok for a in answers] == [True] * EXCHANGES, [a.reason for a in answers if not a.ok]
        assert {a.code for a in answers} == {code}
    # The register saw whole blocks one after the other, never bytes of two requests mixed.
    assert whole_blocks(sim.received()) == 2 * EXCHANGES


def test_one_device_shared_by_two_threads_takes_turns(sim):
    register = mirto.Device(sim.path)
    results = run_in_threads(lambda _: [register.execute(0x11, 30) for _ in range(10)], 2)
    assert all(a.ok for answers in results for a in answers)
    assert whole_blocks(sim.received()) == 20


def test_the_gil_is_free_during_an_exchange(start_sim):
    sim = start_sim("--fault", "delay-answer:400")
    ticks = []
    stop = threading.Event()

    def count() -> None:
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    counter = threading.Thread(target=count)
    with mirto.Device(sim.path, timeout_ticks=20) as register:
        counter.start()
        answer = register.execute(0x11, 30)
    stop.set()
    counter.join()
    assert answer.ok, answer.reason
    assert len(ticks) > 20  # the other thread ran all through the 0.4 s wait


def test_cancel_from_another_thread_ends_the_exchange(start_sim):
    sim = start_sim("--fault", "silent")
    register = mirto.Device(sim.path, timeout_ticks=255)
    timer = threading.Timer(0.2, register.cancel)
    started = time.monotonic()
    timer.start()
    answer = run_in_threads(lambda _: register.execute(0x11, 30), 1)[0]
    elapsed = time.monotonic() - started
    timer.join()
    assert answer.failure is mirto.Failure.CANCELLED and answer.reason == "cancelled", answer
    assert elapsed < 0.2 + 0.5
