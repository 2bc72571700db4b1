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
