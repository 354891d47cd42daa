# SPDX-License-Identifier: MIT
"""A session on one EEPROM over the C library: fields, blocks, store,
transactions, the lock, commit and the MCU.  One session per process, used
from one thread; a forked child may not use its parent's session."""

from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass
from types import TracebackType
from typing import Callable, Dict, List, Optional, Tuple, Type, Union

from . import _blockfile, _capi, _messages
from .errors import (BadArgumentError, BlockPresentError, IoError, LensunitError, McuError,
                     NotInitialisedError, error_for)
from ._fields import Fields

BLOCK_KINDS: Dict[str, int] = {"dpc": 1, "acc-cal": 2, "acc_cal": 2, "misc": 3}
_COMMIT_FULL = 1
_COMMIT_DRY_RUN = 2
_LOCK_SHARED = 1
_LOCK_EXCLUSIVE = 2

# The session open in this process: (pid, bus, writable), or None.
_open: Optional[Tuple[int, int, bool]] = None


@dataclass(frozen=True)
class CommitReport:
    """What a commit did (on a dry run: would do)."""
    total_size: int
    bytes_read: int
    bytes_written: int
    runs: int
    snapshot_used: bool
    full_copy: bool
    verified: bool


@dataclass(frozen=True)
class BlockVerdict:
    block: str          # "dpc", "acc-cal" or "misc"
    state: str          # absent, match, mismatch, no-checksum, outside, unreadable
    offset: int
    size: int
    recorded: str       # the header's MD5, "" when none
    computed: str       # the MD5 of the image's bytes, "" when not read


@dataclass(frozen=True)
class VerifyReport:
    blocks: List[BlockVerdict]
    checked: int
    failed: int
    unreadable: int

    @property
    def ok(self) -> bool:
        return self.failed == 0


@dataclass(frozen=True)
class McuValues:
    """The MCU's calibration values; None where unset (-1)."""
    calib_temp: Optional[int]
    focus_offset: Optional[int]
    zoom_offset: Optional[int]
    zoom1_offset: Optional[int]
    zoom2_offset: Optional[int]


_VERDICT_STATES = ["absent", "match", "mismatch", "no-checksum", "outside", "unreadable"]


def _failure(what: str, fallback: Type[LensunitError] = IoError) -> LensunitError:
    code = _capi.lensunit_eeprom_last_error()
    lines = _messages.lines()
    message = lines[-1] if lines else f"Failed to {what}"
    return error_for(code, message, errno=_capi.lensunit_eeprom_last_errno() if code else 0,
                     lines=lines, fallback=fallback)


def _refusal(cls: Type[LensunitError], line: str) -> LensunitError:
    _messages.report(line)
    return cls(line, lines=_messages.lines())


def _kind(block: str) -> int:
    try:
        return BLOCK_KINDS[block]
    except KeyError:
        raise _refusal(BadArgumentError,
                       f"Failed to use block: {block!r} is not dpc, acc-cal or misc") from None


def _word(value: int) -> Optional[int]:
    return None if value == -1 else value


class Transaction:
    """Several changes as one: ``with e.transaction():`` ends it when the
    block finishes and aborts it when the block raises.  When end fails, the
    transaction is aborted as well if the library kept it open, and the
    failure is raised: run the whole block again (BusyError, ConflictError).
    end() and abort() may be called inside the block too."""

    def __init__(self, session: "Eeprom") -> None:
        self._session = session
        self._open = False

    def __enter__(self) -> "Transaction":
        self._session._call("begin transaction", _capi.lensunit_eeprom_transaction_begin)
        self._open = True
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        if not self._open:
            return
        if kind is not None:
            self.abort()
            return
        try:
            self.end()
        finally:
            if self._open:
                self.abort()

    @property
    def open(self) -> bool:
        return self._open

    def end(self) -> None:
        """Writes the transaction's changes to the mirror as one change.  On a
        failure the transaction stays open when the library kept it."""
        try:
            self._session._call("end transaction", _capi.lensunit_eeprom_transaction_end)
        finally:
            self._open = bool(_capi.lensunit_eeprom_transaction_open())
        self._session._dirty = False

    def abort(self) -> None:
        if not self._open:
            return
        self._open = False
        self._session._check_owner("abort transaction")
        if _capi.lensunit_eeprom_transaction_open():
            self._session._call("abort transaction", _capi.lensunit_eeprom_transaction_abort)
        self._session._dirty = False


class Lock:
    """The EEPROM lock held across several calls; given back at the end of
    the with block."""

    def __init__(self, session: "Eeprom", exclusive: bool) -> None:
        self._session = session
        self._mode = _LOCK_EXCLUSIVE if exclusive else _LOCK_SHARED

    def __enter__(self) -> "Lock":
        self._session._call("lock EEPROM", _capi.lensunit_eeprom_lock, self._session.bus,
                            self._mode)
        return self

    def __exit__(self, *_: object) -> None:
        if self._session._owner == os.getpid():
            _capi.lensunit_eeprom_unlock()


class Eeprom:
    """The session open() gives.  Use it from one thread; close() (or the
    end of the with block) frees the held blocks and switches EIS back on,
    leaving the mirror and its changes."""

    def __init__(self, bus: int, size: int, writable: bool) -> None:
        self.bus = bus
        self.size = size
        self.writable = writable
        self._owner = os.getpid()
        self._dirty = False  # changes in memory not stored yet
        self.fields = Fields(self)

    # ---- plumbing ----
    def _check_owner(self, what: str) -> None:
        if self._owner == os.getpid():
            return
        if self._owner == 0:
            raise _refusal(NotInitialisedError, f"Failed to {what}: the session is closed")
        raise _refusal(NotInitialisedError,
                       f"Failed to {what}: the session belongs to process {self._owner}, "
                       "not to this one (forked)")

    def _call(self, what: str, function: Callable[..., int], *args: object,
              fallback: Type[LensunitError] = IoError) -> int:
        """function(*args), raising the library's failure for a negative result."""
        self._check_owner(what)
        _messages.start_call()
        result = function(*args)
        if result < 0:
            raise _failure(what, fallback)
        return result

    def _change(self, what: str, function: Callable[..., int], *args: object) -> int:
        result = self._call(what, function, *args, fallback=BadArgumentError)
        self._dirty = True
        return result

    def __enter__(self) -> "Eeprom":
        return self

    def __exit__(self, *_: object) -> None:
        self.close()

    def close(self) -> None:
        global _open
        owner, self._owner = self._owner, 0
        if owner != os.getpid():
            return  # closed already, or the parent's session in a forked child
        _open = None
        _messages.start_call()
        if _capi.lensunit_eeprom_free() < 0:
            raise _failure("release EEPROM")

    @property
    def closed(self) -> bool:
        return self._owner == 0

    # ---- blocks ----
    def import_block(self, block: str, data: bytes) -> int:
        """Imports data as the block; the bytes imported (0 for no data).
        BlockPresentError when the block is there already (nothing changes)."""
        kind = _kind(block)
        setter = {1: _capi.lensunit_eeprom_set_dpc_data, 2: _capi.lensunit_eeprom_set_acc_cal_data,
                  3: _capi.lensunit_eeprom_set_misc_data}[kind]
        return self._through_file("import block", data, setter)

    def replace_block(self, block: str, data: bytes) -> int:
        """Replaces the block keeping its place (imports it when absent)."""
        kind = _kind(block)
        return self._through_file("replace block", data,
                                  lambda f: _capi.lensunit_eeprom_replace_block(kind, f))

    def remove_block(self, block: str) -> None:
        self._change("remove block", _capi.lensunit_eeprom_remove_block, _kind(block))

    def _through_file(self, what: str, data: bytes, call: Callable[[int], int]) -> int:
        self._check_owner(what)
        _messages.start_call()
        result = _blockfile.with_bytes(bytes(data), call)
        if result < 0:
            raise _failure(what)
        if result == 0 and data:
            raise _refusal(BlockPresentError, f"Failed to {what}: the block is present already")
        self._dirty = True
        return result

    def export_block(self, block: str) -> bytes:
        """The block's bytes as the image holds them (b"" when absent)."""
        kind = _kind(block)
        self._check_owner("export block")
        _messages.start_call()
        result, data = _blockfile.to_bytes(lambda out: _capi.write_block_to_file(kind, out))
        if result < 0:
            raise _failure("export block")
        return data

    def checksum(self, block: str) -> Optional[str]:
        """The MD5 the header records for the block: 32 hex digits, "" after
        format until one is imported, None while erased."""
        kind = _kind(block)
        self._check_owner("get checksum")
        getter = {1: _capi.lensunit_eeprom_get_dpc_checksum,
                  2: _capi.lensunit_eeprom_get_acc_cal_checksum,
                  3: _capi.lensunit_eeprom_get_misc_checksum}[kind]
        text = getter()
        return None if text is None else text.decode("ascii", "replace")

    def verify_blocks(self) -> VerifyReport:
        """Each recorded block's image bytes against its MD5.  Raises
        VerifyMismatchError (or IoError when a block cannot be read) with the
        report as its .report; returns the report when every block matches."""
        self._check_owner("verify blocks")
        _messages.start_call()
        record = _capi.VerifyReportRecord()
        result = _capi.lensunit_eeprom_verify_blocks(ctypes.byref(record))
        names = ["dpc", "acc-cal", "misc"]
        report = VerifyReport(
            [BlockVerdict(names[i], _VERDICT_STATES[v.state], v.offset, v.size,
                          v.recorded.decode("ascii", "replace"),
                          v.computed.decode("ascii", "replace"))
             for i, v in enumerate(record.blocks)],
            record.checked, record.failed, record.unreadable)
        if result < 0:
            error = _failure("verify blocks")
            error.report = report  # type: ignore[attr-defined]
            raise error
        return report

    # ---- the image ----
    def store(self) -> None:
        """Writes the in-memory fields and blocks to the mirror (or, in a
        transaction, to its image)."""
        self._call("store EEPROM", _capi.lensunit_eeprom_store)
        self._dirty = False

    def format(self) -> None:
        self._call("format EEPROM", _capi.lensunit_eeprom_format)
        self._dirty = False

    def erase(self) -> None:
        self._call("erase EEPROM", _capi.lensunit_eeprom_erase)

    def discard(self, forced: bool = False) -> None:
        """Throws away the mirror's changes and reloads from the EEPROM."""
        call = _capi.lensunit_eeprom_discard_forced if forced else _capi.lensunit_eeprom_discard
        self._call("discard EEPROM changes", call, self.bus)
        self._dirty = False

    def transaction(self) -> Transaction:
        return Transaction(self)

    def lock(self, exclusive: bool = True) -> Lock:
        """``with e.lock():`` holds the EEPROM lock across the calls inside."""
        return Lock(self, exclusive)

    def commit(self, full: bool = False, dry_run: bool = False) -> CommitReport:
        """Commits the mirror to the EEPROM, storing changes not yet stored
        first (but for a dry run, which changes nothing)."""
        self._check_owner("write back EEPROM")
        if self._dirty and not dry_run and not _capi.lensunit_eeprom_transaction_open():
            self.store()
        flags = (_COMMIT_FULL if full else 0) | (_COMMIT_DRY_RUN if dry_run else 0)
        record = _capi.CommitReportRecord()
        self._call("write back EEPROM", _capi.lensunit_eeprom_commit, self.bus, flags,
                   ctypes.byref(record))
        return CommitReport(record.total_size, record.bytes_read, record.bytes_written,
                            record.runs, bool(record.snapshot_used), bool(record.full_copy),
                            bool(record.verified))

    @property
    def commit_interrupted(self) -> bool:
        """Whether an interrupted commit's record lies beside the mirror."""
        self._check_owner("check for an interrupted commit")
        return bool(_capi.lensunit_eeprom_commit_interrupted())

    @property
    def header_version(self) -> int:
        """The header's version field (0x0102 after format, 0xFFFF erased)."""
        self._check_owner("get version")
        return int(_capi.lensunit_eeprom_get_version())

    # ---- the lens MCU ----
    def mcu_write(self, dev: int) -> None:
        """Brings MCU dev in step with the in-memory calibration values."""
        self._call("write MCU", _capi.lensunit_eeprom_write_mcu_eeprom, dev,
                   fallback=McuError)

    def mcu_read(self, dev: int) -> McuValues:
        values = [ctypes.c_int16(-1) for _ in range(5)]
        self._call("read MCU", _capi.lensunit_eeprom_read_mcu_eeprom,
                   *(ctypes.byref(v) for v in values), dev, fallback=McuError)
        return McuValues(*(_word(v.value) for v in values))


def open(bus: int = 2, size: int = 2048, root: Optional[Union[str, os.PathLike]] = None,
         writable: bool = False, lock_timeout: Optional[int] = None) -> Eeprom:
    """Opens the EEPROM of bus (size bytes) read-only, or read-write with
    writable=True.  root: a directory standing in for the camera (None for the
    camera's own paths).  lock_timeout: milliseconds every lock wait may take
    (None waits without bound, 0 not at all).  One session per process: a
    second open, of any bus, raises BadArgumentError naming the open one."""
    global _open
    _messages.install()
    _messages.start_call()
    if _open is not None and _open[0] == os.getpid():
        raise _refusal(BadArgumentError,
                       f"Failed to open session: a {'read-write' if _open[2] else 'read-only'} "
                       f"session of bus {_open[1]} is open in this process already; "
                       "one session per process")
    root_text = os.fsencode(root) if root is not None else None
    if _capi.lensunit_eeprom_set_root(root_text) != 0:
        raise _failure("set root", BadArgumentError)
    _capi.lensunit_eeprom_set_lock_timeout(-1 if lock_timeout is None else lock_timeout)
    init = _capi.lensunit_eeprom_init if writable else _capi.lensunit_eeprom_init_read_only
    if init(size, bus) != 0:
        raise _failure("initialise EEPROM")
    _open = (os.getpid(), bus, writable)
    return Eeprom(bus, size, writable)


def version() -> str:
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    return _capi.lensunit_eeprom_version().decode()
