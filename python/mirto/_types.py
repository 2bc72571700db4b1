"""The values that the register's answers, the command table and the exchange log are made of.

The compiled core builds these objects itself, so they live in a module of their own that it can
import while the package is still being imported.
"""

from __future__ import annotations

import enum
import json
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple, Union

from . import _mirto  # the library's values; it imports this module only once it runs

__all__ = [
    "Error",
    "InputError",
    "DeviceError",
    "ExchangeResult",
    "Failure",
    "Outcome",
    "ExchangeCounts",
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


def _as_dict(kind: str, text: str) -> Dict[str, Any]:
    # The compiled core gives each value the JSON object that mirtoctl --json and mirtod show for
    # it, made by the same code; a value made in Python has none.
    if not text:
        raise ValueError(f"this {kind} was not made by the library: it has no JSON object")
    value: Dict[str, Any] = json.loads(text)
    return value


class Error(Exception):
    """Base class of the errors that this package raises."""


class InputError(Error, ValueError):
    """The strict input rules refuse a command; nothing was sent to the register.

    ``field`` is the 1-based number of the field at fault, 0 when the whole command is (an
    unknown command code, too many fields, a bad line). ``message`` is the text that ``mirtoctl``
    prints for the same input; ``code`` the command code, when it is known.
    """

    def __init__(self, message: str, field: int = 0, code: Optional[int] = None) -> None:
        super().__init__(message)
        self.message = message
        self.field = field
        self.code = code

    def as_dict(self) -> Dict[str, Any]:
        """The refusal object, as ``mirtoctl --json`` prints it and ``mirtod`` answers it:
        ``{"code": "11", "result": 2, "ok": false, "field": 2, "fields": [], "outcome": "not sent",
        "reason": ..., "ms": 0}``."""
        from . import _mirto  # the compiled core imports this module: not at import time

        return _as_dict("refusal", _mirto.refusal_json(self.code, self.message, self.field))


class DeviceError(Error, OSError):
    """The device cannot be used at all: a bad path, speed code or option."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        return self.message


class ExchangeResult(enum.IntEnum):
    """The exchange's result, as the first number of a line in ``out.dat``."""

    OK = _mirto.RESULT_OK                  #: the register answered
    FAILED = _mirto.RESULT_FAILED          #: the register or the line failed; ``Result.reason`` says how
    NO_PORT = _mirto.RESULT_NO_PORT        #: the port is not there or cannot be had
    BAD_SPEED = _mirto.RESULT_BAD_SPEED    #: the speed code is out of range


class Failure(enum.Enum):
    """Why an exchange failed, as a value to compare; ``Result.reason`` says it in words."""

    NONE = "none"                               #: it did not fail
    NO_REPLY_TO_ENQ = "no_reply_to_enq"         #: the register never answered the enquiry
    BAD_REPLY_TO_ENQ = "bad_reply_to_enq"       #: the enquiry got bytes other than ACK or NAK
    REQUEST_REFUSED = "request_refused"         #: NAK or no ACK for the request block, every time
    ANSWER_CHECK_WRONG = "answer_check_wrong"   #: the answer's check byte was wrong every time
    ANSWER_INCOMPLETE = "answer_incomplete"     #: the answer did not start or stopped short
    STALE_ANSWER = "stale_answer"               #: an answer from before came; the request was not sent
    STALE_ANSWER_LIMIT = "stale_answer_limit"   #: the register kept sending answers
    DEVICE_LOST = "device_lost"                 #: hang-up, I/O error, the device went away
    NOT_PRESENT = "not_present"                 #: no device at the path
    NOT_TERMINAL = "not_terminal"               #: the path is no serial device
    BUSY = "busy"                               #: another driver held the device lock too long
    BAD_SPEED = "bad_speed"                     #: the speed code is out of range
    CANCELLED = "cancelled"                     #: Device.cancel() or Ctrl-C ended it
    LOG_FAILED = "log_failed"                   #: the exchange log could not be written; the exchange ended there
    OTHER = "other"                             #: the line settings did not take, or another failure
    ANSWER_NOT_FITTING = "answer_not_fitting"   #: good blocks that cannot answer the request (another code)
    ANSWERS_DIFFER = "answers_differ"           #: two different answers to one request; neither is taken


class Outcome(enum.Enum):
    """What the register may have done with the command."""

    NOT_SENT = "not sent"                              #: the register never took the request
    ANSWERED = "answered"                              #: the register's answer to it is in the result
    #: the register took the request (or may have) and no answer to it was accepted: find out on
    #: the register before running it again
    MAY_HAVE_EXECUTED = "may have been executed"


@dataclass(frozen=True)
class ExchangeCounts:
    """What the command's exchange counted on its way, as numbers: those that ``reason`` and
    ``warning`` put in words ("request refused 11 times")."""

    enq_unanswered: int = 0        #: ENQ passes that got no reply
    enq_other_replies: int = 0     #: ENQ passes answered by a byte other than ACK or NAK
    requests_sent: int = 0         #: request blocks put on the line
    requests_refused: int = 0      #: request blocks answered by something other than ACK
    request_ack_timeouts: int = 0  #: request blocks that got no reply at all
    answers_bad_check: int = 0     #: answer blocks whose check byte was wrong
    answers_incomplete: int = 0    #: answers that did not start, or stopped short
    answers_not_fitting: int = 0   #: good blocks that cannot answer this request
    answers_accepted: int = 0      #: answer blocks taken with ACK


@dataclass(frozen=True)
class Result:
    """What one command came to. A failed exchange is a result with ``ok == False``."""

    code: int                       #: the command code that was run
    result: ExchangeResult          #: 0, 1, 3 or 4
    error_code: Optional[int]       #: the register's error code, when it answered
    fields: List[AnswerField]       #: the answer's fields after the code and the error code
    reason: str                     #: why it is not ok ("the register answered with error code 0x16"), "" when ok
    ms: float                       #: wall time of the exchange(s), in milliseconds
    answer_line: str = ""           #: the text after "0," in ``out.dat``; "" unless ok
    failure: Failure = Failure.NONE  #: why it failed, as a value
    outcome: Outcome = Outcome.NOT_SENT  #: what the register may have done with it
    #: beside an answer whose closing handshake failed (the answer stands); "" when none
    warning: str = ""
    counts: ExchangeCounts = field(default_factory=ExchangeCounts)  #: the exchange's counts
    #: the command's exchanges as they happened, when the Device keeps a trace; () otherwise
    trace: Tuple[LogEntry, ...] = field(default=(), repr=False)
    _json: str = field(default="", repr=False, compare=False)

    def as_dict(self) -> Dict[str, Any]:
        """The result object, as ``mirtoctl --json`` prints it and ``mirtod`` answers it, keys in
        the same order: ``{"code": "11", "result": 0, "ok": true, "error_code": 0, "fields": [...],
        "outcome": "answered", "ms": 12.5}``."""
        return _as_dict("Result", self._json)

    @property
    def ok(self) -> bool:
        """True when the register answered (result 0) and took the command (error code 0), as
        ``mirtoctl --json`` and ``mirtod`` say ``ok``: the library's own rule."""
        return bool(_mirto.succeeded(self.result, self.error_code))


@dataclass(frozen=True)
class FieldInfo:
    """One request field of a command."""

    width: int      #: bytes
    text: bool      #: a text field, else a number
    sized_by_register: bool = False  #: 0x1E's value: as wide as the register's 0x2E answer says


@dataclass(frozen=True)
class CodeInfo:
    """A command code that the tables know: its request fields and its answer's layout."""

    code: int
    request: Tuple[FieldInfo, ...]
    #: The answer's fields after the code and the error code, comma-separated: a number by its
    #: width ("2"), a text "t40", an optional number "o4", a character pair "c2"; widths that the
    #: answer decides: "s1", "wS", "wF", "rest". Empty when the answer has only the two codes.
    answer_layout: str
    special_layout: bool = False  #: one of the layouts whose sizes the answers decide
    _json: str = field(default="", repr=False, compare=False)

    def as_dict(self) -> Dict[str, Any]:
        """The command-table entry, as ``mirtoctl --json codes`` and ``GET /api/v1/codes`` show it."""
        return _as_dict("CodeInfo", self._json)


class Direction(str, enum.Enum):
    """Which way a logged byte or block went."""

    TO_REGISTER = "to_register"
    FROM_REGISTER = "from_register"


class Kind(str, enum.Enum):
    """What a logged entry is."""

    ENQ = "ENQ"
    ACK = "ACK"
    NAK = "NAK"
    REQUEST_BLOCK = "request"
    ANSWER_BLOCK = "answer"
    OTHER = "other"     #: a byte that is no control byte
    EVENT = "event"     #: a line that is no byte (a time-out, the start or end of a record)


@dataclass(frozen=True)
class LogEntry:
    """One entry of an exchange log: a control byte or a block."""

    direction: Direction
    kind: Kind
    data: bytes = field(repr=False)
    code: Optional[int] = None          #: of a block
    error_code: Optional[int] = None    #: of an answer block
    check_ok: Optional[bool] = None     #: of a block whose check byte arrived
    text: str = ""                      #: the log's own line
    record: int = 0                     #: 1 for the log's first exchange record (in a trace: the command's), and so on
    _json: str = field(default="", repr=False, compare=False)

    def as_dict(self) -> Dict[str, Any]:
        """The trace entry, as ``mirtoctl --json log`` prints it and ``mirtod``'s journal shows it."""
        return _as_dict("LogEntry", self._json)

    def __repr__(self) -> str:
        extra = "".join(
            f", {name}={value!r}"
            for name, value in (("code", self.code), ("error_code", self.error_code), ("check_ok", self.check_ok),
                                ("text", self.text or None), ("record", self.record))
            if value is not None
        )
        return f"LogEntry({self.direction.value}, {self.kind.value}, {self.data.hex(' ')}{extra})"


@dataclass(frozen=True)
class Found:
    """A register that answered, and the speed code it answered at."""

    path: str
    speed_code: int  #: 0..6, as Device(speed=...) takes it
    port: int = 0   #: 1..4 when found through MIRTO_COMn, else 0
    _json: str = field(default="", repr=False, compare=False)

    def as_dict(self) -> Dict[str, Any]:
        """The search entry, as ``mirtoctl --json search`` prints it."""
        return _as_dict("Found", self._json)
