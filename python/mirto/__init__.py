"""The fiscal cash register as a Python object.

A :class:`Device` runs one command at a time on a register at a serial device path, the way a
batch run of the ``mirto`` command runs one line of ``in.dat``, and returns a :class:`Result`::

    import mirto

    with mirto.Device("/dev/ttyUSB0", speed=2) as register:
        answer = register.execute(0x11, 30)
        if answer.ok:
            print(answer.fields)
        else:
            print("failed:", answer.reason)

Input that the strict rules refuse raises :class:`InputError` and sends nothing; a device that
cannot be used raises :class:`DeviceError`; a failed exchange is a result with ``ok == False``.
An exchange runs without the GIL, so other threads go on meanwhile, and Ctrl-C ends it at once
while the register cannot have the request yet (see :meth:`Device.execute`).
"""

from __future__ import annotations

import os
import weakref
from typing import Iterable, List, Optional, Union

from ._types import (
    CodeInfo,
    DeviceError,
    Direction,
    Error,
    ExchangeCounts,
    ExchangeResult,
    Failure,
    FieldInfo,
    Found,
    InputError,
    Kind,
    LogEntry,
    Outcome,
    Result,
)
from . import _mirto

__all__ = [
    "Device",
    "search",
    "codes",
    "decode_log",
    "line_from_fields",
    "Result",
    "ExchangeCounts",
    "ExchangeResult",
    "Failure",
    "Outcome",
    "CodeInfo",
    "FieldInfo",
    "LogEntry",
    "Direction",
    "Kind",
    "Found",
    "Error",
    "InputError",
    "DeviceError",
    "__version__",
]

__version__: str = _mirto.version()

# The types are defined in mirto._types for the compiled core's sake; they belong to the package.
for _type in (CodeInfo, DeviceError, Direction, Error, ExchangeCounts, ExchangeResult, Failure, FieldInfo, Found,
              InputError, Kind, LogEntry, Outcome, Result):
    _type.__module__ = __name__
del _type

PathLike = Union[str, "os.PathLike[str]"]
Field = Union[int, str]


def _command_code(code: Union[int, str]) -> int:
    # A string is the code as mirtoctl takes it: one or two hexadecimal digits ("11", "fc").
    if isinstance(code, bool) or not isinstance(code, (int, str)):
        raise TypeError(f"the command code must be an int or a hexadecimal str, not {type(code).__name__}")
    if isinstance(code, int):
        return code
    # Read, and refused, by the same code as mirtoctl's and mirtod's; a lone surrogate goes as the
    # bytes it stands for, which the message shows escaped.
    return _mirto.command_code(code.encode("utf-8", "surrogatepass"))


def _first_surrogate(text: str) -> Optional[int]:
    # A str from a surrogate-escaped source (os.fsdecode, errors="surrogateescape") holds lone
    # surrogates, which are no characters and have no UTF-8: the index of the first.
    try:
        text.encode("utf-8")
        return None
    except UnicodeEncodeError as error:
        return error.start


def _field_text(number: int, value: Field) -> str:
    if isinstance(value, str):
        if _first_surrogate(value) is not None:
            raise InputError(f"field {number}: not valid UTF-8", number)
        return value
    if isinstance(value, int) and not isinstance(value, bool):
        return str(value)
    raise TypeError(f"field {number}: an int or a str, not {type(value).__name__}")


def _field_at(line: str, offset: int) -> int:
    # The 1-based field that character `offset` of a parameter line falls in, by the library's own
    # reading of commas and escapes; what comes before the character is valid UTF-8.
    before = line[:offset]
    return _mirto.field_at(before, len(before.encode("utf-8")))


def _int_argument(name: str, value: object) -> int:
    # bool is an int to Python, but True is no speed code.
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return value


def _path_argument(name: str, value: PathLike) -> str:
    path = os.fspath(value)
    if not isinstance(path, str):
        raise TypeError(f"{name} must be a str or os.PathLike[str], not {type(path).__name__}")
    if "\0" in path:
        raise ValueError(f"{name} must not hold a NUL character")
    return path


# Every open Device's core, for the child of os.fork(): a thread of the parent inside execute()
# held its Device's turn and port, and that thread is not in the child.
_cores: "weakref.WeakSet[_mirto.Device]" = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for core in list(_cores):
        core.after_fork_in_child()


os.register_at_fork(after_in_child=_after_fork_in_child)


class Device:
    """A register on a serial device path.

    * ``path``: the serial device, such as ``/dev/ttyUSB0`` (or a virtual register's pty).
    * ``speed``: the speed code, 0 to 6 (2400, 4800, 9600, 19200, 38400, 57600, 115200 bit/s).
    * ``timeout_ticks``: the register's time-out in clock ticks (about 55 ms each), 0 to 255.
    * ``log``: a file that every exchange is traced to, in the format of ``downlev.log``.
    * ``trace``: every :class:`Result` carries its command's exchanges in ``Result.trace``, the
      entries that :func:`decode_log` reads from that command's log, kept in memory.
    * ``lenient``: the batch run's rules for input (an unreadable number is 0, a field too wide
      is cut) instead of the strict ones.

    Opening checks the arguments only: the line is opened and closed by every exchange, as the
    protocol does, under the device lock that keeps two users of one device in turn. Raises
    :class:`DeviceError` when the device cannot be used.

    Use it as a context manager, or call :meth:`close`. One thread at a time uses a Device; give
    each thread its own (two Devices on one path take turns at the register). The child of
    ``os.fork()`` may use a Device it inherited, also one that another thread was using at the
    fork: its exchange waits for the parent's to end. Arguments of the wrong type raise
    TypeError (``speed=True``, ``lenient="no"``), a path with a NUL character ValueError.
    """

    def __init__(
        self,
        path: PathLike,
        speed: int = _mirto.DEFAULT_SPEED_CODE,
        timeout_ticks: int = _mirto.DEFAULT_TIMEOUT_TICKS,
        log: Optional[PathLike] = None,
        *,
        lenient: bool = False,
        trace: bool = False,
    ) -> None:
        if not isinstance(lenient, bool):
            raise TypeError(f"lenient must be bool, not {type(lenient).__name__}")
        if not isinstance(trace, bool):
            raise TypeError(f"trace must be bool, not {type(trace).__name__}")
        self._core = _mirto.Device(
            _path_argument("path", path),
            _int_argument("speed", speed),
            _int_argument("timeout_ticks", timeout_ticks),
            None if log is None else _path_argument("log", log),
            lenient,
        )
        self._core.trace = trace
        _cores.add(self._core)

    def execute(self, code: Union[int, str], *fields: Field, line: Optional[str] = None) -> Result:
        """Run one command and return its :class:`Result`.

        ``code`` is the command code: ``0x11``, or ``"11"`` (one or two hexadecimal digits, as
        ``mirtoctl`` takes it).
        The request's fields are given either one by one, each whole (a comma inside a field
        needs no escaping), or as one parameter ``line`` in the syntax of ``in.dat``::

            register.execute(0x1F, 30, 2, 1, 2)   # password 30, table 2, row 1, field 2
            register.execute(0x1F, line="30,2,1,2")

        Commands 0x1E and 0x1F ask the register for the field's structure first (0x2E); a
        successful 0x14 changes this Device's speed code and time-out.

        Raises :class:`InputError` for input that the strict rules refuse (nothing is sent). A
        failed exchange is not an exception: its result has ``ok == False`` and a ``reason``;
        ``Result.outcome`` says whether the register may have carried the command out.
        ``KeyboardInterrupt`` ends a running exchange promptly, with the port released, while the
        register cannot have the request yet. Once it may have it, the exchange finishes first (its
        answer is received and acknowledged) and the ``KeyboardInterrupt`` then raised carries that
        command's :class:`Result` in its ``result`` attribute (``None`` when nothing was sent).
        """
        command = _command_code(code)
        if line is not None:
            if fields:
                raise TypeError("execute() takes the fields or line=, not both")
            if not isinstance(line, str):
                raise TypeError(f"line must be a str, not {type(line).__name__}")
            bad = _first_surrogate(line)
            if bad is not None:
                at = _field_at(line, bad)
                raise InputError(f"field {at}: not valid UTF-8", at, command)
            return self._core.execute_line(command, line)
        try:
            texts = [_field_text(number, value) for number, value in enumerate(fields, start=1)]
        except InputError as refused:
            refused.code = command
            raise
        return self._core.execute_fields(command, texts)

    def cancel(self) -> None:
        """End the exchange that another thread is running on this Device (its result: "cancelled",
        ``Outcome.NOT_SENT``) while the register cannot have its request; once it may have it, the
        exchange finishes first and its result is that exchange's."""
        self._core.cancel()

    def close(self) -> None:
        """Let go of the device; later calls raise ValueError. Closing twice is harmless."""
        self._core.close()

    @property
    def closed(self) -> bool:
        """True after :meth:`close`."""
        return self._core.closed

    @property
    def path(self) -> str:
        """The serial device path."""
        return self._core.path

    @property
    def speed(self) -> int:
        """The speed code now in use (a successful 0x14 changes it)."""
        return self._core.speed

    @property
    def lenient(self) -> bool:
        """True when the batch run's input rules apply instead of the strict ones."""
        return self._core.lenient

    @property
    def timeout_ticks(self) -> int:
        """The register's time-out in clock ticks, 0 to 255 (a successful 0x14 changes it)."""
        return self._core.timeout_ticks

    @timeout_ticks.setter
    def timeout_ticks(self, ticks: int) -> None:
        self._core.timeout_ticks = _int_argument("timeout_ticks", ticks)

    @property
    def log(self) -> Optional[str]:
        """The exchange log's path, or None when exchanges are not logged."""
        return self._core.log

    @log.setter
    def log(self, path: Optional[PathLike]) -> None:
        self._core.log = None if path is None else _path_argument("log", path)

    @property
    def trace(self) -> bool:
        """True when each :class:`Result` carries its exchanges in ``Result.trace``."""
        return self._core.trace

    @trace.setter
    def trace(self, keep: bool) -> None:
        if not isinstance(keep, bool):
            raise TypeError(f"trace must be bool, not {type(keep).__name__}")
        self._core.trace = keep

    def __enter__(self) -> Device:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        if self.closed:
            return "<mirto.Device closed>"
        return f"<mirto.Device {self.path!r} speed={self.speed} timeout_ticks={self.timeout_ticks}>"


def search(paths: Optional[Iterable[PathLike]] = None) -> List[Found]:
    """Probe for registers at every speed code and return each one found, with its speed code.

    ``paths=None`` probes COM1 to COM4, the devices that ``MIRTO_COM1`` .. ``MIRTO_COM4`` name
    (as ``mirto search`` does); otherwise the paths given, in order.
    """
    if paths is None:
        return _mirto.search([])
    wanted = [_path_argument("paths", path) for path in paths]
    return _mirto.search(wanted) if wanted else []


def codes() -> List[CodeInfo]:
    """Every command code that the tables know, with its request fields and its answer layout."""
    return _mirto.codes()


def decode_log(path: PathLike) -> List[LogEntry]:
    """Decode an exchange log (``downlev.log``, or a Device's ``log``) into its entries.

    Raises OSError when the file cannot be read, ValueError for a path with a NUL character.
    """
    return _mirto.decode_log(_path_argument("path", path))


def line_from_fields(fields: Iterable[Field]) -> str:
    """The fields joined into one parameter line of ``in.dat``, commas inside a field escaped."""
    return _mirto.line_from_fields([_field_text(number, value) for number, value in enumerate(fields, start=1)])
