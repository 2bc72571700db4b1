"""The values that the register's answers, the command table and the exchange log are made of.

The compiled core builds these objects itself, so they live in a module of their own that it can
import while the package is still being imported.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import List, Optional, Tuple, Union

__all__ = [
    "Error",
    "InputError",
    "DeviceError",
    "ExchangeResult",
    "Result",
    "FieldInfo",
    "CodeInfo",
    "Direction",
    "Kind",
    "LogEntry",
    "Found",
]

#: One answer field: ``None`` for an optional number that the register left empty.
AnswerField = Union[int, str, None]


class Error(Exception):
    """Base class of the errors that this package raises."""


class InputError(Error, ValueError):
    """The strict input rules refuse a command; nothing was sent to the register.

    ``field`` is the 1-based number of the field at fault, 0 when the whole command is (an
    unknown command code, too many fields, a bad line). ``message`` is the text that ``mirtoctl``
    prints for the same input.
    """

    def __init__(self, message: str, field: int = 0) -> None:
        super().__init__(message)
        self.message = message
        self.field = field


class DeviceError(Error, OSError):
    """The device cannot be used at all: a bad path, speed code or option."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        return self.message


class ExchangeResult(enum.IntEnum):
    """The exchange's result, as the first number of a line in ``out.dat``."""

    OK = 0          #: the register answered
    FAILED = 1      #: the register or the line failed; ``Result.reason`` says how
    NO_PORT = 3     #: the port is not there or cannot be had
    BAD_SPEED = 4   #: the speed code is out of range


@dataclass(frozen=True)
class Result:
    """What one command came to. A failed exchange is a result with ``ok == False``."""

    code: int                       #: the command code that was run
    result: ExchangeResult          #: 0, 1, 3 or 4
    error_code: Optional[int]       #: the register's error code, when it answered
    fields: List[AnswerField]       #: the answer's fields after the code and the error code
    reason: str                     #: why it failed, "" when it succeeded
    ms: float                       #: wall time of the exchange(s), in milliseconds
    answer_line: str = ""           #: the text after "0," in ``out.dat``; "" unless ok

    @property
    def ok(self) -> bool:
        """True when the register answered (result 0)."""
        return self.result == ExchangeResult.OK


@dataclass(frozen=True)
class FieldInfo:
    """One request field of a command."""

    width: int      #: bytes
    text: bool      #: a text field, else a number


@dataclass(frozen=True)
class CodeInfo:
    """A command code that the tables know: its request fields and its answer's layout."""

    code: int
    request: Tuple[FieldInfo, ...]
    answer_layout: str      #: field widths such as "1,2", or the name of a special layout


class Direction(str, enum.Enum):
    """Which way a logged byte or block went."""

    TO_REGISTER = "to_register"
    FROM_REGISTER = "from_register"


class Kind(str, enum.Enum):
    """What a logged entry is."""

    ENQ = "ENQ"
    ACK = "ACK"
    NAK = "NAK"
    REQUEST_BLOCK = "request_block"
    ANSWER_BLOCK = "answer_block"
    OTHER = "other"


@dataclass(frozen=True)
class LogEntry:
    """One entry of an exchange log: a control byte or a block."""

    direction: Direction
    kind: Kind
    data: bytes = field(repr=False)
    code: Optional[int] = None          #: of a block
    error_code: Optional[int] = None    #: of an answer block
    check_ok: Optional[bool] = None     #: of a block whose check byte arrived

    def __repr__(self) -> str:
        extra = "".join(
            f", {name}={value!r}"
            for name, value in (("code", self.code), ("error_code", self.error_code), ("check_ok", self.check_ok))
            if value is not None
        )
        return f"LogEntry({self.direction.value}, {self.kind.value}, {self.data.hex(' ')}{extra})"


@dataclass(frozen=True)
class Found:
    """A register that answered, and the speed code it answered at."""

    path: str
    speed: int
