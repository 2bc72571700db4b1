"""Input that the strict rules refuse: mirto.InputError with the field at fault, nothing sent.
The lenient rules of the batch run send the same input."""

from __future__ import annotations

import re

import pytest

import mirto

# (name, code, fields, field at fault (0: the whole command), message pattern)
REFUSED = [
    ("a number with a space", 0x1F, ["12 ", "1", "1"], 1, r'"12 "'),
    ("a number in hex", 0x1F, ["2", "0x10", "1"], 2, r'"0x10"'),
    ("a number with an exponent", 0x1F, ["2", "1", "1e"], 3, r'"1e"'),
    ("a number too wide for its field", 0x1F, ["300", "1", "1"], 1, r"300"),
    ("a negative number", 0x1F, ["-1", "1", "1"], 1, r"-1"),
    ("too many fields", 0xFC, ["1"], 0, r"field"),
    ("an unknown command code", 0x99, [], 0, r"(?i)99"),
    ("a character the register cannot hold", 0x1E, ["3", "1", "1", "€ and ☃"], 4, r"."),
    ("a command code past a byte", 0x100, [], 0, r"256"),
    ("a negative command code", -1, [], 0, r"-1"),
    ("a command code that is not hex", "zz", [], 0, r"zz"),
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
        assert register.execute(0x11).ok
    assert sim.received().count(0x02) == 1  # only the status request reached the register


def test_a_line_is_held_to_the_same_rules(sim):
    with mirto.Device(sim.path) as register:
        with pytest.raises(mirto.InputError) as raised:
            register.execute(0x1F, line="2,0x10,1")
    assert raised.value.field == 2
    assert 0x02 not in sim.received()


def test_lenient_rules_send_what_strict_rules_refuse(sim):
    with mirto.Device(sim.path, lenient=True) as register:
        assert register.lenient
        answer = register.execute(0xFC, 1)
    assert answer.ok
