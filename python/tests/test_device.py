"""Device against the virtual register: answers as Python values, the command table, the log,
search, the device's options, and the faults of the register with the reasons they give."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

import mirto


def test_status_answer_is_typed_fields(sim):
    with mirto.Device(sim.path) as register:
        answer = register.execute(0x11, 30)
    assert answer.ok and answer.result is mirto.ExchangeResult.OK
    assert (answer.code, answer.error_code, answer.reason) == (0x11, 0, "")
    assert answer.fields and all(isinstance(f, (int, str)) or f is None for f in answer.fields)
    assert answer.answer_line.startswith("11,00,")
    assert 0 < answer.ms < 5000


def test_device_type_name_comes_as_text(sim):
    with mirto.Device(sim.path) as register:
        answer = register.execute("FC")  # the code as mirtoctl takes it, hexadecimal
    assert answer.ok and answer.code == 0xFC
    texts = [f for f in answer.fields if isinstance(f, str)]
    assert texts and all(t.isprintable() for t in texts)
    # The register's name is in its code page on the line; here it is Cyrillic text.
    assert any(re.search("[А-Яа-я]", t) for t in texts), answer.fields


def test_cyrillic_text_written_reads_back_unchanged(sim):
    text = "Чек №5 ёлка"
    with mirto.Device(sim.path) as register:
        written = register.execute(0x1E, 30, 2, 1, 2, text)
        assert written.ok, written.reason
        read = register.execute(0x1F, line="30,2,1,2")
    assert read.ok, read.reason
    assert read.fields[-1].rstrip() == text


def test_fields_and_line_are_the_same_request(sim):
    with mirto.Device(sim.path) as register:
        assert register.execute(0x1E, 30, 4, 2, 1, 77).ok
        by_fields = register.execute(0x1F, 30, 4, 2, 1)
        by_line = register.execute(0x1F, line="30,4,2,1")
    assert by_fields.ok and by_line.ok
    assert by_fields.fields == by_line.fields
    assert 77 in by_fields.fields


def test_a_comma_inside_a_field_needs_no_escaping(sim):
    text = "Итого, с НДС"
    with mirto.Device(sim.path) as register:
        assert register.execute(0x1E, 30, 3, 1, 1, text).ok
        by_fields = register.execute(0x1F, 30, 3, 1, 1)
        # The same write as one line of in.dat, the comma escaped by line_from_fields.
        line = mirto.line_from_fields([30, 3, 2, 1, text])
        assert line != f"30,3,2,1,{text}"
        assert register.execute(0x1E, line=line).ok
        by_line = register.execute(0x1F, 30, 3, 2, 1)
    assert by_fields.ok and by_line.ok
    assert by_fields.fields[-1].rstrip() == by_line.fields[-1].rstrip() == text


def test_register_error_code_is_a_result_not_an_exception(start_sim):
    sim = start_sim("--fault", "error:0x11:0x33")
    with mirto.Device(sim.path) as register:
        answer = register.execute(0x11, 30)
    # The exchange went through, but the register refused: not ok, in mirtoctl's and mirtod's words.
    assert answer.result is mirto.ExchangeResult.OK and answer.error_code == 0x33
    assert not answer.ok
    assert answer.reason == "the register answered with error code 0x33"


# One row per way the register or the line can fail, and per fault that the exchange rides out:
# (name, sim options, expected failure, reason pattern).
F = mirto.Failure
FAULTS = [
    ("silent", ["--fault", "silent"], F.NO_REPLY_TO_ENQ, r"^no reply to ENQ$"),
    ("every request refused", ["--fault", "nak-request:100"], F.REQUEST_REFUSED, r"^request refused 11 times$"),
    ("every check byte wrong", ["--fault", "bad-check:100"], F.ANSWER_CHECK_WRONG,
     r"^answer check byte wrong 11 times: may have been executed$"),
    ("answers forever", ["--fault", "ack-forever"], F.STALE_ANSWER_LIMIT, r"^stale-answer limit"),
    ("an answer from before", ["--fault", "stale-answer"], F.STALE_ANSWER, r"^stale answer"),
    ("garbage before the answers", ["--fault", "noise-answer:3"], F.BAD_REPLY_TO_ENQ,
     r"^unexpected reply to ENQ \d+ times: may have been executed$"),
    ("hang-up", ["--fault", "hang-up"], F.DEVICE_LOST, r"^device lost: /dev/"),
    ("two refused requests", ["--fault", "nak-request:2"], F.NONE, r"^$"),
    ("two bad check bytes", ["--fault", "bad-check:2"], F.NONE, r"^$"),
    ("a dropped byte", ["--fault", "drop-byte:5"], F.NONE, r"^$"),
    ("noise between exchanges", ["--fault", "noise"], F.NONE, r"^$"),
    ("a late answer", ["--fault", "delay-answer:50"], F.NONE, r"^$"),
]


@pytest.mark.parametrize("sim_args,expected,reason", [row[1:] for row in FAULTS], ids=[row[0] for row in FAULTS])
def test_register_faults_and_their_reasons(start_sim, sim_args, expected, reason):
    sim = start_sim(*sim_args)
    with mirto.Device(sim.path) as register:
        answer = register.execute(0x11, 30)
    assert answer.failure is expected, answer
    assert answer.ok == (expected is F.NONE)
    assert answer.result is (mirto.ExchangeResult.OK if answer.ok else mirto.ExchangeResult.FAILED)
    assert re.search(reason, answer.reason), answer.reason
    # The reason ends in "may have been executed" exactly when the outcome says so.
    if answer.ok:
        assert answer.outcome is mirto.Outcome.ANSWERED
    else:
        assert (answer.outcome is mirto.Outcome.MAY_HAVE_EXECUTED) == answer.reason.endswith("may have been executed")
    if not answer.ok:
        assert answer.fields == [] and answer.answer_line == ""


def test_missing_device_and_non_terminal_are_no_port(tmp_path: Path):
    plain = tmp_path / "plain"
    plain.write_text("")
    for path, failure, reason in ((tmp_path / "missing", F.NOT_PRESENT, "port not present: "),
                                  (plain, F.NOT_TERMINAL, "not a terminal: ")):
        with mirto.Device(path) as register:
            answer = register.execute(0x11, 30)
        assert answer.result is mirto.ExchangeResult.NO_PORT, answer
        assert answer.failure is failure
        assert answer.reason == reason + str(path)
    assert plain.read_text() == ""


@pytest.mark.parametrize("options", [dict(speed=7), dict(speed=-1), dict(timeout_ticks=256), dict(timeout_ticks=-1)])
def test_unusable_options_are_device_errors(tmp_path: Path, options):
    with pytest.raises(mirto.DeviceError) as raised:
        mirto.Device(tmp_path / "dev", **options)
    assert str(raised.value)
    assert isinstance(raised.value, OSError)


def test_options_and_their_changes(sim, tmp_path: Path):
    log = tmp_path / "x.log"
    with mirto.Device(sim.path, speed=1, timeout_ticks=5) as register:
        assert (register.path, register.speed, register.timeout_ticks, register.log) == (sim.path, 1, 5, None)
        register.timeout_ticks = 7
        register.log = log
        assert (register.timeout_ticks, register.log) == (7, str(log))
        with pytest.raises(mirto.DeviceError):
            register.timeout_ticks = 300
        assert register.timeout_ticks == 7
        register.log = None
        assert register.log is None
    assert register.closed
    with pytest.raises(ValueError):
        register.execute(0x11, 30)
    register.close()  # twice is harmless


def test_speed_change_follows_the_register(start_sim):
    sim = start_sim(speed=1)
    with mirto.Device(sim.path, speed=1) as register:
        changed = register.execute(0x14, 30, 1, 4, 100)  # speed code 4, time-out byte 100
        assert changed.ok, changed.reason
        assert (register.speed, register.timeout_ticks) == (4, 2)
        assert register.execute(0x11, 30).ok


def test_arguments_of_the_wrong_type_are_type_errors(sim):
    with mirto.Device(sim.path) as register:
        for call in (
            lambda: register.execute(0x1F, 30, 2.0, 1, 1),
            lambda: register.execute(0x1F, 30, True, 1, 1),
            lambda: register.execute(0x1F, 30, 2, line="30,2,1,1"),
            lambda: register.execute(None),
            lambda: register.execute(0x1F, line=b"30,2,1,1"),
        ):
            with pytest.raises(TypeError):
                call()
    assert b"\x02" not in sim.received()


def test_exchange_log_decodes_into_its_blocks(sim, tmp_path: Path):
    log = tmp_path / "exchange.log"
    with mirto.Device(sim.path, log=log) as register:
        assert register.execute(0x11, 30).ok
    entries = mirto.decode_log(log)
    kinds = [(e.direction, e.kind) for e in entries]
    assert (mirto.Direction.TO_REGISTER, mirto.Kind.ENQ) in kinds
    requests = [e for e in entries if e.kind is mirto.Kind.REQUEST_BLOCK]
    answers = [e for e in entries if e.kind is mirto.Kind.ANSWER_BLOCK]
    assert [r.code for r in requests] == [0x11] and requests[0].check_ok is True
    assert requests[0].direction is mirto.Direction.TO_REGISTER
    # STX, count, code, the password field (empty: 0), check byte
    assert requests[0].data == bytes([0x02, 0x05, 0x11, 0x1E, 0x00, 0x00, 0x00, 0x0A])
    assert [a.code for a in answers] == [0x11] and answers[0].error_code == 0 and answers[0].check_ok is True
    assert answers[0].direction is mirto.Direction.FROM_REGISTER
    # The trace entry that mirtoctl --json log prints and mirtod journals.
    assert requests[0].as_dict() == {"record": requests[0].record, "kind": mirto.Kind.REQUEST_BLOCK.value,
                                     "direction": mirto.Direction.TO_REGISTER.value,
                                     "bytes": "02 05 11 1E 00 00 00 0A", "code": "11", "check_ok": True}


def test_a_trace_is_the_commands_log_kept_in_memory(sim, tmp_path: Path):
    log = tmp_path / "exchange.log"
    with mirto.Device(sim.path, log=log, trace=True) as register:
        assert register.trace
        traced = register.execute(0x11, 30)
        assert traced.ok and traced.trace == tuple(mirto.decode_log(log))
        assert [e.kind for e in traced.trace if e.kind is not mirto.Kind.EVENT][:3] == [
            mirto.Kind.ENQ, mirto.Kind.NAK, mirto.Kind.REQUEST_BLOCK]
        again = register.execute(0x11, 30)
        assert {e.record for e in again.trace} == {1}  # each command's own, counted from 1
        register.trace = False
        assert register.execute(0x11, 30).trace == ()
    with mirto.Device(sim.path) as register:
        assert not register.trace and register.execute(0x11, 30).trace == ()


def test_counts_are_the_numbers_behind_the_reason(start_sim):
    with mirto.Device(start_sim("--fault", "nak-request:100").path) as register:
        refused = register.execute(0x11, 30)
    assert refused.reason == "request refused 11 times"
    assert refused.counts == mirto.ExchangeCounts(requests_sent=11, requests_refused=11)
    with mirto.Device(start_sim("--fault", "bad-check:2").path) as register:
        answered = register.execute(0x11, 30)
    assert answered.ok and answered.counts.answers_bad_check == 2 and answered.counts.answers_accepted == 1


def test_unreadable_log_is_an_os_error(tmp_path: Path):
    with pytest.raises(OSError):
        mirto.decode_log(tmp_path / "none.log")


def test_codes_describe_the_tables():
    table = {info.code: info for info in mirto.codes()}
    assert {0x11, 0xFC, 0x1E, 0x1F, 0x14, 0x2E} <= set(table)
    assert table[0xFC].request == ()
    assert [(f.width, f.text) for f in table[0x1F].request] == [(4, False), (1, False), (2, False), (1, False)]
    assert table[0x11].answer_layout and table[0x14].answer_layout == ""
    assert table[0x1E].request[-1].sized_by_register and not table[0x1F].request[-1].sized_by_register
    assert len(table) == len(mirto.codes())
    assert table[0x1E].as_dict()["request"][-1] == {"width": 0, "text": False, "sized_by_register": True}
    assert list(table[0x14].as_dict()) == ["code", "request", "answer_layout", "special_layout"]
    with pytest.raises(ValueError):
        mirto.CodeInfo(0x14, (), "").as_dict()   # made in Python: no object of the library's


def test_search_finds_each_register_at_its_speed(start_sim, tmp_path: Path, monkeypatch):
    # Speed codes 1 and 0: each probe of a speed that is not the register's costs a silent exchange.
    second = start_sim(speed=1)
    assert mirto.search([tmp_path / "missing", second.path]) == [mirto.Found(second.path, 1, port=0)]
    assert mirto.search([]) == []
    first = start_sim(speed=0)
    monkeypatch.setenv("MIRTO_COM2", first.path)
    found = mirto.search()
    assert found == [mirto.Found(first.path, 0, port=2)]
    assert found[0].as_dict() == {"path": first.path, "port": 2, "speed_code": 0}


def test_version_and_help_read_well():
    assert re.fullmatch(r"\d+\.\d+(\.\d+)?\S*", mirto.__version__)
    assert "execute" in (mirto.Device.__doc__ or "") + (mirto.Device.execute.__doc__ or "")
    assert mirto.Device.execute.__doc__ and "InputError" in mirto.Device.execute.__doc__
    assert mirto.Result.ok.__doc__
