"""Input that the strict rules refuse: mirto.InputError with the field at fault, nothing sent.
The lenient rules of the batch run send the same input."""

from __future__ import annotations

import re

import pytest

import mirto

# (name, code, fields, field at fault (0: the whole command), message pattern)
REFUSED = [
    ("a number with a space", 0x1F, ["30", "12 ", "1", "1"], 2, r'"12 " is not a number'),
    ("a number in hex", 0x1F, ["30", "2", "0x10", "1"], 3, r'"0x10" is not a number'),
    ("a number with an exponent", 0x1F, ["30", "2", "1", "1e"], 4, r'"1e" is not a number'),
    ("a number too wide for its field", 0x1F, ["30", "300", "1", "1"], 2, r'"300" does not fit in 1 byte'),
    ("a NUL byte", 0x11, ["3\0"], 1, r"NUL"),
    ("too many fields", 0xFC, ["1"], 1, r"too many fields: command 0xFC takes 0, 1 given"),
    ("too many fields after some", 0x11, ["30", "1"], 2, r"too many fields: command 0x11 takes 1, 2 given"),
    ("an unknown command code", 0x04, [], 0, r"unknown command code 0x04"),
    ("a command code past a byte", 0x100, [], 0, r"256"),
    ("a negative command code", -1, [], 0, r"-1"),
    ("a command code that is not hex", "zz", [], 0, r'^command code "zz" is not one or two hexadecimal digits$'),
    ("a command code of three digits", "011", [], 0, r'"011" is not one or two'),
    ("a command code in Python's hex", "0x11", [], 0, r'"0x11" is not one or two'),
    # Shown as mirtoctl and mirtod show it: escaped, so that no input reaches a terminal raw.
    ("a command code with a terminal's control", "\x1b[2J", [], 0,
     r'^command code "\\x1b\[2J" is not one or two hexadecimal digits$'),
    ("a command code with a lone surrogate", "\ud800", [], 0, r'^command code "\\xed\\xa0\\x80" is not'),
]


@pytest.mark.parametrize("code,fields,field,message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_input_raises_and_sends_nothing(sim, code, fields, field, message):
    with mirto.Device(sim.path) as register:
        with pytest.raises(mirto.InputError) as raised:
            register.execute(code, *fields)
        assert raised.value.field == field
        assert re.search(message, raised.value.message), raised.value.message
        assert str(raised.value) == raised.value.message
        assert isinstance(raised.value, ValueError)
        # The refusal object, as mirtoctl --json prints it and mirtod answers it; a field's refusal
        # names its command.
        refused = raised.value
        assert field == 0 or refused.code is not None
        assert refused.as_dict() == {"code": None if refused.code is None else f"{refused.code:02X}", "result": 2,
                                     "ok": False, **({"field": field} if field else {}), "fields": [],
                                     "outcome": "not sent", "reason": refused.message, "ms": 0}
        # The same Device goes on working.
        assert register.execute(0x11, 30).ok
    assert sim.received().count(0x02) == 1  # only the status request reached the register


def test_a_line_is_held_to_the_same_rules(sim):
    with mirto.Device(sim.path) as register:
        with pytest.raises(mirto.InputError) as raised:
            register.execute(0x1F, line="30,2,0x10,1")
    assert raised.value.field == 3
    assert 0x02 not in sim.received()


# A field written with 0x1E is as wide as the register's field structure says (its 0x2E answer),
# so these are refused after that question and before the write.
WRITES = [
    ("a text longer than its field", ["30", "2", "1", "2", "x" * 22], r"the text is 22 bytes long, the field holds 21"),
    ("a character outside the code page", ["30", "3", "1", "1", "5 €"], r"U\+20AC is not a character the register can hold"),
]


@pytest.mark.parametrize("fields,message", [r[1:] for r in WRITES], ids=[r[0] for r in WRITES])
def test_refused_writes_send_no_write(sim, fields, message):
    with mirto.Device(sim.path) as register:
        with pytest.raises(mirto.InputError) as raised:
            register.execute(0x1E, *fields)
    assert raised.value.field == 5
    assert re.search(message, raised.value.message), raised.value.message
    assert "request 0x1E" not in sim.trace()


def test_lenient_rules_send_what_strict_rules_refuse(sim):
    with mirto.Device(sim.path, lenient=True) as register:
        assert register.lenient
        answer = register.execute(0x1F, "30", "2", "1", "2x")
    assert answer.result is mirto.ExchangeResult.OK
    assert "request 0x1F" in sim.trace()


# Arguments of the wrong kind are refused before anything is opened or sent, as Python's own
# functions refuse them: a bool is no speed code, "no" no bool, a NUL no part of a path.
ARGUMENTS = [
    ("lenient as a str", dict(lenient="no"), TypeError, r"^lenient must be bool, not str$"),
    ("lenient as an int", dict(lenient=1), TypeError, r"^lenient must be bool, not int$"),
    ("speed as a bool", dict(speed=True), TypeError, r"^speed must be an int, not bool$"),
    ("speed as a float", dict(speed=1.0), TypeError, r"^speed must be an int, not float$"),
    ("timeout as a bool", dict(timeout_ticks=False), TypeError, r"^timeout_ticks must be an int, not bool$"),
    ("a NUL in the log's path", dict(log="ex\0change.log"), ValueError, r"^log must not hold a NUL character$"),
    ("a log path as bytes", dict(log=b"exchange.log"), TypeError, r"^log must be a str"),
]


@pytest.mark.parametrize("arguments,error,message", [r[1:] for r in ARGUMENTS], ids=[r[0] for r in ARGUMENTS])
def test_arguments_of_the_wrong_kind_are_refused(sim, arguments, error, message):
    with pytest.raises(error, match=message):
        mirto.Device(sim.path, **arguments)
    assert sim.received() == b""


def test_a_path_with_a_nul_is_refused_not_cut(sim, tmp_path):
    # Cut at the NUL, "<pty>\0x" would open the register itself.
    with pytest.raises(ValueError, match=r"^path must not hold a NUL character$"):
        mirto.Device(sim.path + "\0x")
    with mirto.Device(sim.path) as register:
        with pytest.raises(TypeError, match=r"^timeout_ticks must be an int, not bool$"):
            register.timeout_ticks = True
        with pytest.raises(ValueError, match=r"NUL"):
            register.log = "a\0b"
        assert register.timeout_ticks == 3 and register.log is None
    with pytest.raises(ValueError, match=r"^paths must not hold a NUL character$"):
        mirto.search([sim.path + "\0x"])
    assert sim.received() == b""
    log = tmp_path / "exchange.log"
    log.write_bytes(b"kept\r\n")
    with pytest.raises(ValueError, match=r"^path must not hold a NUL character$"):
        mirto.decode_log(str(log) + "\0x")


# A str with lone surrogates (a name read with errors="surrogateescape") is not UTF-8: the field
# at fault is named, as for any other input the rules refuse.
SURROGATES = [
    ("a field", dict(fields=("30", "2", "1", "a\udcff")), 4),
    ("the first field", dict(fields=("\udc80",)), 1),
    ("a line", dict(line="30,2/,x,\udcff1,1"), 3),
]


@pytest.mark.parametrize("given,field", [r[1:] for r in SURROGATES], ids=[r[0] for r in SURROGATES])
def test_a_surrogate_escaped_text_is_an_input_error(sim, given, field):
    with mirto.Device(sim.path) as register:
        with pytest.raises(mirto.InputError) as raised:
            if "line" in given:
                register.execute(0x1F, line=given["line"])
            else:
                register.execute(0x1F, *given["fields"])
    assert raised.value.field == field
    assert raised.value.message == f"field {field}: not valid UTF-8"
    assert sim.received() == b""
